// The Trace tab (hosts that support trace): the user's capture libraries, the one chosen (or
// none), and its configuration. Trace is offered only for a processor whose TAP has a trace
// macrocell (a device named "KRX").
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <cstring>
#include <string>
#include <utility>

#include "agent/config/trace_tab.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

using ConfigProc = int (*)(toolconf, void*);
using InfoProc = int (*)(toolconf, unsigned, void*, void*);

// What the library is given to embed its page: the page's window and the area it covers.
struct EmbedArea {
    // The library receives this structure through an untyped pointer, so the order and width of
    // the fields are part of the interface with it.
    void* page;
    int32_t left, top, right, bottom;
};

const char* const kLocationTags[2] = {"TARGET_LOCATION_TYPE", "TARGET_LOCATION"};

// Walks the linked list of the driver's devices. The name must match exactly, including case, and
// a device without a name is passed over. With no driver the answer is false, which makes the page
// show that trace isn't available.
bool HasTraceMacrocell(const DriverListEntry* driver) {
    if (driver == nullptr) return false;
    for (const DriverListEntry* d = driver->devices; d != nullptr; d = d->next)
        if (d->name != nullptr && std::strcmp(d->name, "KRX") == 0) return true;
    return false;
}

// The message string of each refusal to add a library (no message when out of memory).
int RefusalString(int result) {
    struct Entry {
        int result;
        int string;
    };
    static const Entry kTable[] = {{kTraceDllCannotLoad, 10013}, {kTraceDllNotValid, 10014},
                                   {kTraceDllBadVersion, 10015}, {kTraceDllNotFound, 10012},
                                   {kTraceDllNoTrace, 10016},    {kTraceDllAlreadyListed, 10017}};
    // A result without an entry gives 0, which Browse takes as a sign to stay silent. A library
    // that is already listed, for instance, gives message 10017.
    for (const Entry& e : kTable)
        if (e.result == result) return e.string;
    return 0;
}

class TracePage : public SheetPage {
public:
    explicit TracePage(SheetEnv* env) : SheetPage(env), data_(TabTrace_Data(env->context)) {
        setObjectName(QStringLiteral("tracePage"));
        auto* layout = new QVBoxLayout(this);
        auto* top = new QGridLayout;
        auto* icon = new QLabel(this);
        icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
        top->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
        top->addWidget(
            new QLabel(QStringLiteral("Select a Trace Capture DLL to use trace features in the debugger:"), this), 0, 1,
            1, 3);
        list_ = new QComboBox(this);
        list_->setObjectName(QStringLiteral("traceDlls"));
        add_ = new QPushButton(QStringLiteral("&Add..."), this);
        add_->setObjectName(QStringLiteral("addTraceDll"));
        remove_ = new QPushButton(QStringLiteral("&Remove"), this);
        remove_->setObjectName(QStringLiteral("removeTraceDll"));
        top->addWidget(list_, 1, 1);
        top->addWidget(add_, 1, 2);
        top->addWidget(remove_, 1, 3);
        top->setColumnStretch(1, 1);
        layout->addLayout(top);

        group_ = new QGroupBox(QStringLiteral("Configuration"), this);
        group_->setObjectName(QStringLiteral("traceConfiguration"));
        auto* groupLayout = new QGridLayout(group_);
        auto* groupIcon = new QLabel(group_);
        groupIcon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(32, 32));
        auto* text = new QLabel(QStringLiteral("Click on the configure button to display the configuration dialog for "
                                               "the Trace Capture DLL you have selected. This allows you to change "
                                               "settings for trace capture."),
                                group_);
        text->setWordWrap(true);
        configure_ = new QPushButton(QStringLiteral("&Configure..."), group_);
        configure_->setObjectName(QStringLiteral("configureTraceDll"));
        groupLayout->addWidget(groupIcon, 0, 0, Qt::AlignTop);
        groupLayout->addWidget(text, 0, 1);
        groupLayout->addWidget(configure_, 1, 1, Qt::AlignLeft);
        group_->hide();
        layout->addWidget(group_);
        layout->addStretch(1);

        chooser_ = [this] {
            return QFileDialog::getOpenFileName(this, QStringLiteral("Select Trace Capture DLL"), QString(),
                                                QStringLiteral("Trace Capture DLL (*.so *.DLL)"));
        };
        // Filling the list also changes its current index and so fires this signal; the flag keeps
        // half-built contents from being taken as the user's choice.
        connect(list_, &QComboBox::currentIndexChanged, this, [this](int) {
            if (!filling_) SelectDll();
        });
        connect(add_, &QPushButton::clicked, this, [this] { Browse(); });
        connect(remove_, &QPushButton::clicked, this, [this] { RemoveChosen(); });
        connect(configure_, &QPushButton::clicked, this, [this] { Configure(); });
        if (data_ != nullptr && IsShown()) {
            TabTrace_ReadList(env_->context);
            // The location is written into the root while the page is used (the library reads it
            // there); Cancel puts back what was there.
            toolconf root = env_->Root();
            for (size_t i = 0; i < 2 && root != nullptr && !env_->Multiprocessor(); ++i) {
                const char* value = ToolConf_FlatLookup(root, kLocationTags[i]);
                // Whether the key existed is kept apart from its value, so that Cancel can tell a
                // missing key from an empty one. The value is copied because the page may later
                // overwrite the key in the root.
                saved_[i] = {value != nullptr, value != nullptr ? value : ""};
            }
        }
    }

    void Cancel() override {
        toolconf root = env_->Root();
        // In multiprocessor mode the constructor saves nothing from the root, so there is nothing
        // to put back.
        if (root == nullptr || env_->Multiprocessor()) return;
        for (size_t i = 0; i < 2; ++i) {
            // A key that was absent before is deleted, not written back empty.
            if (saved_[i].first)
                ToolConf_UpdateTagged(root, kLocationTags[i], saved_[i].second.c_str());
            else
                ToolConf_Delete(root, kLocationTags[i]);
        }
    }

    QString Caption() const override { return QStringLiteral("Trace"); }
    int DialogId() const override { return kTabTrace; }
    // Without trace data the page is not shown; otherwise the tab entry's own procedure decides,
    // and only a result of exactly 1 counts as shown.
    bool IsShown() const override {
        WinRDIConfigTabEntry* entry = WinRDIConfig_FindTabData(env_->context, kTabTrace);
        return data_ != nullptr && entry != nullptr && entry->procs->IsPageShown(entry) == 1;
    }
    void SetChooser(std::function<QString()> chooser) { chooser_ = std::move(chooser); }

    void Activate() override {
        if (env_->Multiprocessor()) {
            Processor* p = env_->sheet->CurrentProcessor();
            driver_ = p != nullptr ? p->driver : nullptr;
            block_ = p != nullptr ? p->block : nullptr;
            // The processor's choice has to be found before Refill, because FillList puts the
            // combo box on whatever data_ says is chosen.
            data_->FindSelected(block_);
        } else {
            driver_ = env_->sheet->CurrentDriver();
            block_ = env_->Root();
        }
        Refill();
    }

    // In multiprocessor mode the choice is stored in the processor's block on leaving; with one
    // processor it stays in data_ until Apply.
    bool Leave() override {
        if (env_->Multiprocessor()) data_->WriteProcessorChoice(block_);
        return true;
    }

    bool Apply() override {
        if (!env_->Multiprocessor()) {
            // The page may never have been shown: the Connect tab's choice and the root.
            driver_ = env_->sheet->CurrentDriver();
            block_ = env_->Root();
        } else if (active) {
            data_->WriteProcessorChoice(block_);
        }
        // Every processor's block is handed over, not just the current one. Location reads
        // driver_, which is why the driver is refreshed above before this save.
        std::vector<toolconf> blocks;
        for (const Processor& p : env_->sheet->Processors()) blocks.push_back(p.block);
        data_->Save(env_->Root(), blocks, Location());
        env_->sheet->SetSheetResult(1);
        return true;
    }

    // The choice is written while block_ is still the old processor's. The new block is then
    // searched for its own choice before Refill, which would otherwise select the previous
    // processor's library.
    bool SwitchProcessor(Processor* next) override {
        if (!active || next == nullptr) return true;
        data_->WriteProcessorChoice(block_);
        driver_ = next->driver;
        block_ = next->block;
        data_->FindSelected(block_);
        Refill();
        return true;
    }

private:
    // The trace target: the server the Connect tab lists now (not the saved one, which OK may
    // be about to change), the processor's driver and its TAP.
    std::string Location() const {
        return TraceTabData::FormatLocation(env_->sheet->CurrentServer().toStdString(), driver_);
    }

    // Brings the page in line with driver_ and block_. With a trace macrocell the list is filled;
    // without one the controls are disabled and the choice is cleared.
    void Refill() {
        if (HasTraceMacrocell(driver_)) {
            const std::string where = Location();
            // When the target has changed, the embedded page is forgotten so that SelectDll
            // doesn't stop early on finding the same library, but asks it to embed again with the
            // new location.
            if (!env_->Multiprocessor() && where != data_->location) {
                data_->location = where;
                CloseEmbedded();
                TraceTabData::WriteLocation(ConfigBlock(), where);
            }
            FillList();
            return;
        }
        CloseEmbedded();
        // Without the flag, replacing the items would run SelectDll in the middle of the change.
        filling_ = true;
        list_->clear();
        list_->addItem(QStringLiteral("Trace not available"));
        list_->setCurrentIndex(0);
        filling_ = false;
        list_->setEnabled(false);
        add_->setEnabled(false);
        remove_->setEnabled(false);
        group_->hide();
        data_->Choose(nullptr);
    }

    toolconf ConfigBlock() const { return TraceTabData::ConfigurationBlock(block_, env_->Multiprocessor()); }

    void FillList() {
        filling_ = true;
        list_->clear();
        add_->setEnabled(true);
        remove_->setEnabled(true);
        const auto& records = data_->Records();
        // The placeholder item carries no record, so SelectDll at the end reads a null pointer
        // from it and clears the choice.
        if (records.empty()) {
            list_->addItem(QStringLiteral("No DLLs added"));
            list_->setCurrentIndex(0);
            list_->setEnabled(false);
        } else {
            // The list is sorted by display name, "No Trace" at the top.
            for (const auto& record : records) {
                // Each name goes after those that compare less or equal, ignoring case. Adding
                // "Beta" to "Alpha", "beta" passes both and lands at index 2, so equal names keep
                // the order of the records.
                const QString name = QString::fromStdString(record->displayName);
                int at = 0;
                while (at < list_->count() && QString::compare(list_->itemText(at), name, Qt::CaseInsensitive) <= 0)
                    ++at;
                // The item holds a bare pointer to a record that data_ owns, so the list must be
                // rebuilt whenever a record is removed.
                list_->insertItem(at, name, QVariant::fromValue(static_cast<void*>(record.get())));
            }
            // Added after the sorting so that it stays first whatever the libraries are called. It
            // has no record attached, which is how SelectDll recognises it.
            list_->insertItem(0, QStringLiteral("No Trace"));
            // Stays 0, "No Trace", when no listed record is the chosen one. The records' positions
            // start at 1 because index 0 is taken.
            int chosenAt = 0;
            for (int i = 1; i < list_->count(); ++i) {
                auto* record = static_cast<TraceDLLRecord*>(list_->itemData(i).value<void*>());
                record->position = i;
                if (record == data_->Chosen()) chosenAt = i;
            }
            list_->setEnabled(true);
            list_->setCurrentIndex(chosenAt);
        }
        filling_ = false;
        // The signal was ignored during filling, so the selection has to be applied by hand once
        // the list is complete.
        SelectDll();
    }

    void SelectDll() {
        auto* record = static_cast<TraceDLLRecord*>(list_->currentData().value<void*>());
        // A listed library that isn't loaded counts as no choice, although the combo box still
        // shows its name.
        data_->Choose(record != nullptr && record->module.IsLoaded() ? record : nullptr);
        TraceDLLRecord* chosen = data_->Chosen();
        if (chosen == nullptr) {
            CloseEmbedded();
            group_->hide();
            return;
        }
        // Refilling the list often ends on the same library; its embedded page is then left in
        // place and not requested a second time.
        if (data_->embedded == chosen) return;
        CloseEmbedded();
        toolconf config = ConfigBlock();
        // The location must be in the block before the library is called, because the library
        // reads it there.
        TraceTabData::WriteLocation(config, Location());
        auto info = chosen->module.SymbolAs<InfoProc>("WinRDI_Info");
        EmbedArea area{reinterpret_cast<void*>(winId()), kTraceEmbedArea[0], kTraceEmbedArea[1], kTraceEmbedArea[2],
                       kTraceEmbedArea[3]};
        // A result of 0 means the library has embedded its page, which replaces the Configuration
        // group. If it lacks the function or returns anything else, the window handle is cleared
        // and the group appears only when the library exports a configuration function.
        if (info != nullptr && info(config, 0x1002, &area, &chosen->embeddedWindow) == 0) {
            data_->embedded = chosen;
            group_->hide();
            return;
        }
        chosen->embeddedWindow = nullptr;
        group_->setVisible(chosen->module.Symbol("WinRDI_Config") != nullptr);
    }

    // The embedded page belongs to its library: the page only forgets it.
    void CloseEmbedded() {
        // The window is cleared through the embedded record, so this must come before that pointer
        // is dropped.
        if (data_->embedded != nullptr) data_->embedded->embeddedWindow = nullptr;
        data_->embedded = nullptr;
    }

    void Browse() {
        const QString file = chooser_ ? chooser_() : QString();
        // An empty name means that the user closed the file dialog without choosing.
        if (file.isEmpty()) return;
        std::unique_ptr<TraceDLLRecord> record;
        const int result = data_->AddCandidate(env_->Root(), file.toStdString(), &record);
        if (result == kTraceDllAccepted) {
            // An accepted record passes to data_, and the list is then rebuilt to include it.
            // After a refusal the local pointer releases whatever it holds on return.
            data_->Insert(std::move(record));
            FillList();
            return;
        }
        const int id = RefusalString(result);
        if (id == 0) return;
        QString text = env_->sheet->Text(id);
        // The message names only the part after the last slash: "/opt/lib/cap.so" becomes
        // "cap.so".
        env_->sheet->ErrorBox(text.replace(QStringLiteral("%1"), file.section(QLatin1Char('/'), -1)));
    }

    void RemoveChosen() {
        TraceDLLRecord* chosen = data_->Chosen();
        if (chosen == nullptr) return;
        // The question is put together from the record's display name before the removal, as the
        // record must not be used after it. FillList then drops the list item that still points to
        // it.
        QString text = env_->sheet->Text(10011);
        text.replace(QStringLiteral("%1"), QString::fromStdString(chosen->displayName));
        if (!env_->sheet->AskYesNo(env_->sheet->Text(10010), text)) return;
        data_->Remove(chosen);
        FillList();
    }

    void Configure() {
        TraceDLLRecord* chosen = data_->Chosen();
        if (chosen == nullptr) return;
        // The function is looked up at each click and is optional; a library without it makes the
        // click do nothing.
        if (auto config = chosen->module.SymbolAs<ConfigProc>("WinRDI_Config"))
            config(ConfigBlock(), reinterpret_cast<void*>(winId()));
    }

    // Belongs to the context, not to the page, so the chosen and embedded libraries are kept
    // outside the page's own fields.
    TraceTabData* data_;
    DriverListEntry* driver_ = nullptr;
    toolconf block_ = nullptr;
    // True while the code itself changes the list; SelectDll must then not run from the list's
    // signal.
    bool filling_ = false;
    QComboBox* list_;
    QPushButton* add_;
    QPushButton* remove_;
    QGroupBox* group_;
    QPushButton* configure_;
    std::function<QString()> chooser_;
    std::pair<bool, std::string> saved_[2];  // the root's location keys when the page was made
};

}  // namespace

SheetPage* MakeTracePage(SheetEnv* env) { return new TracePage(env); }

void SetTraceLibraryChooser(SheetPage* tracePage, std::function<QString()> chooser) {
    // The cast is unchecked, so the page passed in must be one that MakeTracePage returned.
    static_cast<TracePage*>(tracePage)->SetChooser(std::move(chooser));
}

}  // namespace configsheet
