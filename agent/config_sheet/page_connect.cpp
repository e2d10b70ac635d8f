// The Connect tab: where the server is, which processor driver and TAP to debug, and the
// connection name the server shows.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <mutex>
#include <string>
#include <thread>

#include "agent/config_sheet/help.h"
#include "agent/config_sheet/icons.h"
#include "agent/config_sheet/net_browser.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// Query failures and the string shown for each (none: no message).
struct QueryMessage {
    int status;
    int stringId;
};
// Unlisted statuses are treated differently by the two users of this table: Query stays silent,
// while FailureText falls back to a general "does not answer" line. The strings may hold a %s,
// which both replace with the server's name.
const QueryMessage kQueryMessages[] = {{1, 34}, {5, 3}, {16, 5}, {17, 9}, {18, 35}, {33, 27}};

// Returns 0 when the status has no row, so 0 must not be used as a string id in the table. Status
// 16, for example, gives string 5, and status 2 gives 0.
int QueryMessageId(int status) {
    for (const QueryMessage& m : kQueryMessages)
        if (m.status == status) return m.stringId;
    return 0;
}

// The type field of the Driver Details dialog: the type's registered name, else its character.
QString TypeText(const ConfigSheetServices& services, uint8_t type) {
    // A type without a registered name is shown as the character with that code: 65 appears as
    // "A".
    const char* name = DriverTypeOf(services.driverType, type).name;
    return name != nullptr ? QString::fromUtf8(name) : QString(QChar(type));
}

// A driver held by this debugger's own connection also carries the busy flag, so both flags are
// tested. Busy alone gives true; busy together with connected-by-us gives false, and the driver
// gets no busy mark.
bool IsBusyNotOurs(const DriverListEntry* e) {
    return (e->flags & kDriverBusy) != 0 && (e->flags & kDriverConnectedByUs) == 0;
}

// With a null name the first processor driver of the list is returned and tap is ignored. With a
// name, both name and TAP must match, because the same driver can sit at several positions: asking
// for a driver at TAP 1 skips its namesake at TAP 0. Only the top-level drivers are searched, not
// the devices below them. The result points into the list and is valid only as long as the list
// is.
DriverListEntry* FirstProcessorDriver(const SheetEnv& env, DriverListEntry* list, const char* name, int tap) {
    for (DriverListEntry* e = list; e != nullptr; e = e->next) {
        if (!env.IsProcessor(e->type)) continue;
        if (name == nullptr || (std::strcmp(e->name, name) == 0 && e->tap == tap)) return e;
    }
    return nullptr;
}

// The page owns the driver list a server returned. The tree items, the sheet's current driver and
// its processors hold pointers into that list, so a new answer goes through SetList, which drops
// the sheet's pointers first, and then through FillTree, which rebuilds the items. The sheet's
// current driver is the one record of the choice; the tree follows it, and a click in the tree
// updates it.
class ConnectPage : public SheetPage {
public:
    explicit ConnectPage(SheetEnv* env) : SheetPage(env) {
        setObjectName(QStringLiteral("connectPage"));
        ConfigSheet* sheet = env->sheet;
        auto* layout = new QVBoxLayout(this);
        auto* where = new QGroupBox(sheet->Text(256), this);
        auto* whereLayout = new QGridLayout(where);
        intro_ = new QLabel(where);
        intro_->setObjectName(QStringLiteral("intro"));
        intro_->setWordWrap(true);
        location_ = new QLabel(where);
        QFont bold = location_->font();
        bold.setBold(true);
        location_->setFont(bold);
        location_->setObjectName(QStringLiteral("location"));
        prompt_ = new QLabel(where);
        thisComputer_ = new QPushButton(QStringLiteral("&%1...").arg(sheet->Text(262)), where);
        thisComputer_->setObjectName(QStringLiteral("thisComputer"));
        another_ = new QPushButton(QStringLiteral("&%1...").arg(sheet->Text(263)), where);
        another_->setObjectName(QStringLiteral("anotherComputer"));
        whereLayout->addWidget(intro_, 0, 0, 1, 2);
        whereLayout->addWidget(location_, 1, 0, 1, 2);
        whereLayout->addWidget(prompt_, 2, 0, 1, 2);
        whereLayout->addWidget(thisComputer_, 3, 0);
        whereLayout->addWidget(another_, 3, 1);
        layout->addWidget(where);

        // The mode is read here to pick the group's captions, so these two texts stay as built.
        // The methods below ask for the mode again each time they need it.
        bool mp = env->Multiprocessor();
        auto* devices = new QGroupBox(sheet->Text(mp ? 270 : 264), this);
        auto* devLayout = new QGridLayout(devices);
        chosenIntro_ = new QLabel(devices);
        chosen_ = new QLabel(devices);
        chosen_->setFont(bold);
        chosen_->setObjectName(QStringLiteral("chosenDriver"));
        details_ = new QPushButton(QStringLiteral("%1...").arg(sheet->Text(267)), devices);
        details_->setObjectName(QStringLiteral("details"));
        tree_ = new QTreeWidget(devices);
        tree_->setObjectName(QStringLiteral("driverTree"));
        tree_->setHeaderHidden(true);
        devLayout->addWidget(chosenIntro_, 0, 0);
        devLayout->addWidget(details_, 0, 1);
        devLayout->addWidget(chosen_, 1, 0, 1, 2);
        auto* choose = new QLabel(sheet->Text(mp ? 272 : 268), devices);
        choose->setBuddy(tree_);
        devLayout->addWidget(choose, 2, 0, 1, 2);
        devLayout->addWidget(tree_, 3, 0, 1, 2);
        layout->addWidget(devices, 1);

        auto* conn = new QGroupBox(sheet->Text(269), this);
        auto* connLayout = new QHBoxLayout(conn);
        connectionName_ = new QLineEdit(conn);
        connectionName_->setObjectName(QStringLiteral("connectionName"));
        connectionName_->setMaxLength(static_cast<int>(kMaxConnectionNameLength));
        connLayout->addWidget(connectionName_);
        layout->addWidget(conn);

        thisComputer_->setWhatsThis(
            QStringLiteral("Uses the server on this computer; when none runs you are asked "
                           "whether to start one."));
        another_->setWhatsThis(QStringLiteral("Looks for servers on the network, or asks for a server's address."));
        details_->setWhatsThis(QStringLiteral("Shows the chosen driver's name, type and driver file versions."));
        tree_->setWhatsThis(
            QStringLiteral("The drivers the server offers, by TAP position. Choose the processor to "
                           "debug; a red mark means another debugger holds the driver."));
        connectionName_->setWhatsThis(QStringLiteral("The name the server shows for this debugger's connection."));
        connect(thisComputer_, &QPushButton::clicked, this, [this] { Query("localhost", nullptr, 0); });
        connect(another_, &QPushButton::clicked, this, [this] { BrowseNetwork(); });
        connect(details_, &QPushButton::clicked, this, [this] { ShowDetails(); });
        connect(tree_, &QTreeWidget::currentItemChanged, this,
                [this](QTreeWidgetItem* now, QTreeWidgetItem* before) { OnSelection(now, before); });
        // This comes last because it fills the widgets made above, and because selecting the
        // chosen driver in the tree must already reach OnSelection. It may wait for the local
        // server or ask the user to start one, all before the constructor returns.
        Initialise();
    }
    ~ConnectPage() override {
        // A question still out is waited for; an answer never taken is freed.
        if (worker_.joinable()) worker_.join();
        // The list is still here when the thread finished but TakeAnswer did not run. Once taken,
        // answer_ is empty and the list belongs to list_, so it isn't freed twice.
        if (answer_.list != nullptr) env_->services->freeDriverList(answer_.list);
        // The sheet outlives the page's list, so its processors and current driver, which point
        // into the list, are cleared before the list is freed below.
        env_->sheet->ClearProcessors();
        env_->sheet->SetCurrentDriver(nullptr);
        env_->sheet->SetCurrentServer(QString());
        if (list_ != nullptr) env_->services->freeDriverList(list_);
    }

    QString Caption() const override { return QStringLiteral("Connect"); }
    int DialogId() const override { return kTabConnect; }

    // Leaving the tab makes the same checks as Apply but writes nothing to the configuration.
    bool Leave() override { return Validate(); }
    bool Asking() const override { return asking_; }
    bool Apply() override {
        // Save relies on this check: in single-processor mode it uses the current driver without
        // testing it for null.
        if (!Validate()) return false;
        Save();
        env_->sheet->SetSheetResult(1);
        return true;
    }
    bool SwitchProcessor(Processor* next) override {
        // When the driver is already current nothing is rebuilt. That is also the state after a
        // click in the tree, since OnSelection sets the driver before it selects the processor.
        if (next != nullptr && next->driver != env_->sheet->CurrentDriver()) {
            // FillTree selects the new driver's item, which calls OnSelection. With this flag set,
            // OnSelection doesn't select a processor on the sheet again while the sheet is already
            // switching to one.
            updating_ = true;
            env_->sheet->SetCurrentDriver(next->driver);
            FillTree();
            updating_ = false;
        }
        return true;
    }

    // Asks server for its drivers; on success the tree shows them (name: the driver to choose).
    void Query(const char* server, const char* name, int tap) {
        DriverListEntry* list = nullptr;
        int status = Ask(server, &list);
        // This computer has no server: it may be started from here (never for another computer).
        if (status == kSpecNoServer && IsLocal(server) && !LocalServerRuns()) {
            if (!OfferLocalServer()) return;
            status = Ask(server, &list);
        }
        // SetList has not run yet, so a failed question leaves the former list, location and
        // choice as they were; the user only gets the message.
        if (status != 0) {
            int id = QueryMessageId(status);
            if (id != 0) env_->sheet->ErrorBox(QString(SheetString(id)).replace("%s", QString::fromUtf8(server)));
            return;
        }
        // From here the page owns the new list and the old one is gone. The processors, the
        // current driver and the tree must all be set up again from it, in that order, because
        // FillTree looks for the current driver.
        SetList(list, server);
        DriverListEntry* choice = nullptr;
        // In multiprocessor mode the name and TAP are not used: new processors are made for the
        // list, and the first processor driver becomes the current one, the same one
        // FillProcessors adds as its first.
        if (env_->Multiprocessor())
            FillProcessors(false);
        else if (name != nullptr && name[0] != '\0')
            choice = FirstProcessorDriver(*env_, list_, name, tap);
        if (choice == nullptr) choice = FirstProcessorDriver(*env_, list_, nullptr, 0);
        env_->sheet->SetCurrentDriver(choice);
        FillTree();
        // The list stays on the page even without a processor driver, so the user can see what the
        // server offers. In single-processor mode Validate then refuses to go on.
        if (choice == nullptr) env_->sheet->ErrorBox(QString(SheetString(36)).replace("%s", QString::fromUtf8(server)));
    }

private:
    static bool IsLocal(const char* server) {
        return QString::fromUtf8(server).compare("localhost", Qt::CaseInsensitive) == 0;
    }

    int Ask(const char* server, DriverListEntry** list) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // This call blocks the calling thread until the server answers or the service gives up,
        // hence the wait cursor. AskInBackground calls the service directly instead, as the cursor
        // belongs to the user interface's thread.
        int status = env_->services->getServerDriverDetails(env_->context, server, list);
        QApplication::restoreOverrideCursor();
        return status;
    }

    // A server runs on this computer (it may not answer): there is none to start.
    bool LocalServerRuns() const {
        // A host without this service counts as having no server running, so starting one can
        // still be offered.
        return env_->services->isServerRunning != nullptr && env_->services->isServerRunning() != 0;
    }

    // Asks whether to start the server on this computer and starts it; false when not started
    // (the user said No, or the start failed and said why).
    bool OfferLocalServer() {
        ConfigSheet* sheet = env_->sheet;
        if (!sheet->AskYesNo(sheet->Text(39), sheet->Text(38))) return false;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        int result = env_->services->startLocalServer();
        QApplication::restoreOverrideCursor();
        // The server's window may have come up in front of the sheet.
        sheet->BringToFront();
        // A non-zero result of the start is itself the id of the string that explains the failure.
        if (result != 0) sheet->ErrorBox(sheet->Text(result));
        return result == 0;
    }

    void Initialise() {
        const char* name = nullptr;
        if (WinRDIConfig_GetConnectionName(env_->context, &name) == 0 && name != nullptr)
            connectionName_->setText(QString::fromUtf8(name));
        // No location configured means this computer, whose server may be started from here. A
        // configured location that does not answer stays the location: the page shows no list
        // and the user chooses (it is never replaced by a server on this computer).
        const char* server = ConfiguredLocation(env_->context);
        const bool configured = server != nullptr;
        // The location is copied into a string because the background question outlives this
        // method and the configuration's pointer may not.
        const std::string location = configured ? server : "localhost";
        // Another computer may take long to answer, or never: the sheet shows at once that it asks.
        if (!IsLocal(location.c_str())) {
            // The page is finished later by TakeAnswer; until then Validate refuses to leave or
            // apply it.
            AskInBackground(location);
            return;
        }
        DriverListEntry* list = nullptr;
        int status = Ask(location.c_str(), &list);
        // This computer's server may be started from here, configured or not, when none runs.
        if (status == kSpecNoServer && !LocalServerRuns() && OfferLocalServer()) status = Ask(location.c_str(), &list);
        Answered(location, configured, status, list);
    }

    // The answer of the location asked at the start (configured: named in the settings).
    void Answered(const std::string& location, bool configured, int status, DriverListEntry* list) {
        // When no location was configured, a failure leaves location_text_ empty. ShowWithoutList
        // then shows its text for no location, and Validate asks for one instead of reporting a
        // server that failed.
        if (status != 0 && configured) {
            // The configured server stays the location: the page says it does not answer.
            location_text_ = QString::fromStdString(location).left(static_cast<int>(kMaxServerNameLength));
            failedStatus_ = status;
        }
        if (status == 0) {
            SetList(list, location.c_str());
            if (configured) {
                ChooseConfigured();
            } else {
                if (env_->Multiprocessor()) FillProcessors(false);
                // This is null when the list has no processor driver; FillTree then shows the list
                // with nothing chosen.
                env_->sheet->SetCurrentDriver(FirstProcessorDriver(*env_, list_, nullptr, 0));
            }
        }
        FillTree();
    }

    // The configured server is asked on a thread of its own; the page says so meanwhile and its
    // buttons rest, so that nothing else asks the agent until the answer is taken.
    void AskInBackground(const std::string& location) {
        // Set before FillTree, which reads it to disable the two buttons and to show the waiting
        // text. Only the user interface's thread touches this flag; the worker leaves it alone.
        asking_ = true;
        location_text_ = QString::fromStdString(location).left(static_cast<int>(kMaxServerNameLength));
        FillTree();
        // The location is captured by value, since the caller's string is gone before the thread
        // ends. The thread touches no widget: it leaves its result in answer_ and has the rest
        // done by TakeAnswer.
        worker_ = std::thread([this, location] {
            DriverListEntry* list = nullptr;
            const int status = env_->services->getServerDriverDetails(env_->context, location.c_str(), &list);
            {
                std::lock_guard<std::mutex> lock(answerLock_);
                answer_ = {status, list};
            }
            // The queued connection runs TakeAnswer in the thread the page lives in, where widgets
            // may be changed. It is posted after the answer is stored, so TakeAnswer finds it
            // complete. If the page is destroyed first, Qt drops the call and the destructor frees
            // the list.
            QMetaObject::invokeMethod(
                this, [this, location] { TakeAnswer(location); }, Qt::QueuedConnection);
        });
    }

    void TakeAnswer(const std::string& location) {
        // The thread has already posted this call and is about to end, so the join is short. It
        // also leaves worker_ free to be assigned again.
        if (worker_.joinable()) worker_.join();
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(answerLock_);
            // The swap leaves answer_ with a null list, which hands ownership over: the destructor
            // must not free a list that SetList has stored.
            std::swap(answer, answer_);
        }
        // Cleared before Answered, whose FillTree would otherwise still show the waiting text and
        // keep the buttons disabled.
        asking_ = false;
        Answered(location, true, answer.status, answer.list);
    }

    // Takes ownership of list. The order matters: the sheet's processors and current driver point
    // into the old list and go first, then the old list is freed. The tree's items still hold old
    // pointers afterwards, so callers must call FillTree before the user can click in it.
    void SetList(DriverListEntry* list, const char* location) {
        env_->sheet->ClearProcessors();
        env_->sheet->SetCurrentDriver(nullptr);
        if (list_ != nullptr) env_->services->freeDriverList(list_);
        list_ = list;
        failedStatus_ = 0;
        location_text_ = QString::fromUtf8(location).left(static_cast<int>(kMaxServerNameLength));
        env_->sheet->SetCurrentServer(location_text_);
    }

    void ChooseConfigured() {
        DriverListEntry* choice = nullptr;
        if (!env_->Multiprocessor()) {
            const char* driver = nullptr;
            uint8_t tap = 0;
            // The configured driver is looked for by name and TAP together. If the server no
            // longer offers it at that position, the choice falls to the first processor driver
            // below, without a message.
            if (WinRDIConfig_GetDriver(env_->context, &driver, &tap) == 0)
                choice = FirstProcessorDriver(*env_, list_, driver, tap);
        } else {
            FillProcessors(true);
        }
        // In multiprocessor mode choice is still null here, so the first processor driver becomes
        // current.
        if (choice == nullptr) choice = FirstProcessorDriver(*env_, list_, nullptr, 0);
        env_->sheet->SetCurrentDriver(choice);
    }

    // Multiprocessor mode: one processor per processor driver of the list, reusing the
    // configured blocks when every one of them names a driver of the list.
    void FillProcessors(bool reuse) {
        ConfigSheet* sheet = env_->sheet;
        WinRDIConfigProcessorNode* blocks = reuse ? env_->context->processorBlocks : nullptr;
        // Reuse is all or nothing. With three configured blocks of which one names a driver the
        // server no longer has, all three are set aside and every processor gets a null block.
        for (WinRDIConfigProcessorNode* n = blocks; n != nullptr; n = n->next) {
            const char* name = ToolConf_FlatLookup(n->block, "Polyprobe_Driver0_Name");
            // A block without a TAP position yields -1, which the test below rejects, as it does a
            // block without a driver name.
            long tap = ToolConf_DLookupInt(n->block, "Polyprobe_Tap0_Position", -1);
            if (name == nullptr || tap < 0 ||
                FirstProcessorDriver(*env_, list_, name, static_cast<int>(tap)) == nullptr) {
                blocks = nullptr;
                break;
            }
        }
        sheet->ClearProcessors();
        bool first = true;
        for (DriverListEntry* e = list_; e != nullptr; e = e->next) {
            if (!env_->IsProcessor(e->type)) continue;
            toolconf block = nullptr;
            // Name and TAP must both match, so two drivers of the same name at TAP 0 and TAP 1
            // each find their own block. A driver in the list that no block names is added with a
            // null block.
            for (WinRDIConfigProcessorNode* n = blocks; n != nullptr && block == nullptr; n = n->next) {
                const char* name = ToolConf_FlatLookup(n->block, "Polyprobe_Driver0_Name");
                if (name != nullptr && std::strcmp(name, e->name) == 0 &&
                    ToolConf_DLookupInt(n->block, "Polyprobe_Tap0_Position", -1) == e->tap)
                    block = n->block;
            }
            sheet->AddProcessor(e, block, first);
            first = false;
        }
    }

    QString LocationText() const {
        return location_text_.compare("localhost", Qt::CaseInsensitive) == 0 ? env_->sheet->Text(262) : location_text_;
    }

    void FillTree() {
        ConfigSheet* sheet = env_->sheet;
        bool mp = env_->Multiprocessor();
        // Clearing and refilling the tree can change its current item. Without this flag
        // OnSelection would take those changes for the user's choice and overwrite the sheet's
        // current driver.
        updating_tree_ = true;
        tree_->clear();
        details_->setEnabled(false);
        thisComputer_->setEnabled(!asking_);
        another_->setEnabled(!asking_);
        // The waiting state wins even if a list exists. Both early exits and the full path must
        // reset updating_tree_, or clicks in the tree would be ignored from then on.
        if (asking_ || list_ == nullptr) {
            ShowWithoutList();
            updating_tree_ = false;
            return;
        }
        intro_->setText(sheet->Text(257));
        location_->setText(LocationText());
        prompt_->setText(sheet->Text(260));
        tree_->setEnabled(true);
        // The tree has three levels: the computer, its drivers, and the devices of each driver.
        // OnSelection tells them apart by depth and by the entry stored in the item; the root
        // stores none.
        auto* root = new QTreeWidgetItem(tree_, QStringList{LocationText()});
        root->setIcon(0, TreeIcon(TreeImage::kComputer));
        QTreeWidgetItem* chosenItem = nullptr;
        for (DriverListEntry* e = list_; e != nullptr; e = e->next) {
            auto* item = new QTreeWidgetItem(root, QStringList{QStringLiteral("TAP %1: %2").arg(e->tap).arg(e->name)});
            // The item borrows the entry from list_ and doesn't own it.
            item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(e)));
            QFont font = item->font(0);
            const bool processor = env_->IsProcessor(e->type);
            font.setBold(processor);
            item->setFont(0, font);
            item->setIcon(0, DriverIcon(processor, IsBusyNotOurs(e)));
            if (IsBusyNotOurs(e)) item->setToolTip(0, QStringLiteral("busy"));
            for (DriverListEntry* d = e->devices; d != nullptr; d = d->next) {
                auto* dev = new QTreeWidgetItem(item, QStringList{QString::fromUtf8(d->name)});
                dev->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(d)));
                dev->setIcon(0, TreeIcon(TreeImage::kDevice, IsBusyNotOurs(d)));
            }
            if (e == sheet->CurrentDriver()) chosenItem = item;
        }
        tree_->expandAll();
        updating_tree_ = false;
        if (chosenItem == nullptr) {
            chosenIntro_->setText(sheet->Text(266));
            chosen_->clear();
        } else {
            // The flag is already off, so this reaches OnSelection, which in multiprocessor mode
            // also selects the matching processor unless SwitchProcessor is at work. ShowChosen is
            // called as well, so the text is right even if no change is signalled.
            tree_->setCurrentItem(chosenItem);
            ShowChosen(static_cast<DriverListEntry*>(chosenItem->data(0, Qt::UserRole).value<void*>()));
        }
        (void)mp;
    }

    // The page without a driver list: while the named location is asked, once it did not answer
    // (it stays the location, named as such), or without any location.
    void ShowWithoutList() {
        ConfigSheet* sheet = env_->sheet;
        const bool named = !location_text_.isEmpty();
        if (asking_)
            intro_->setText(QStringLiteral("Asking the server on %1 for its drivers...").arg(location_text_));
        else
            intro_->setText(named ? FailureText(false) : sheet->Text(258));
        if (named)
            location_->setText(LocationText());
        else
            location_->clear();
        prompt_->setText(sheet->Text(named ? 260 : 261));
        chosenIntro_->setText(sheet->Text(266));
        chosen_->clear();
        tree_->setEnabled(false);
    }

    // Apart from the text, this enables the Details button, which FillTree disables on each
    // rebuild; it therefore works only while a driver is chosen.
    void ShowChosen(DriverListEntry* e) {
        chosenIntro_->setText(env_->sheet->Text(env_->Multiprocessor() ? 271 : 265));
        QString text = QStringLiteral("%1 on TAP %2").arg(QString::fromUtf8(e->name), QString::number(e->tap));
        if (IsBusyNotOurs(e)) text += QStringLiteral(" (busy)");
        chosen_->setText(text);
        details_->setEnabled(true);
    }

    // The tree takes only processor drivers: a device selects its processor driver, anything
    // else keeps the previous selection.
    void OnSelection(QTreeWidgetItem* now, QTreeWidgetItem* before) {
        if (updating_tree_ || now == nullptr) return;
        auto* entry = static_cast<DriverListEntry*>(now->data(0, Qt::UserRole).value<void*>());
        QTreeWidgetItem* target = now;
        // Only a device has a grandparent item, so this test recognises one. Its owner, the item
        // above, becomes the selection if it is a processor driver; otherwise entry becomes null
        // and the choice is rejected below.
        if (entry != nullptr && now->parent() != nullptr && now->parent()->parent() != nullptr) {
            auto* owner = static_cast<DriverListEntry*>(now->parent()->data(0, Qt::UserRole).value<void*>());
            entry = owner != nullptr && env_->IsProcessor(owner->type) ? owner : nullptr;
            target = now->parent();
        }
        // Reached with the computer's item, a driver that is no processor, or a device of such a
        // driver. The flag keeps the step back to the former item from calling this method's work
        // again.
        if (entry == nullptr || !env_->IsProcessor(entry->type)) {
            updating_tree_ = true;
            tree_->setCurrentItem(before);
            updating_tree_ = false;
            return;
        }
        if (target != now) {
            updating_tree_ = true;
            tree_->setCurrentItem(target);
            updating_tree_ = false;
        }
        // Set before the processor is selected, so that SwitchProcessor finds this driver already
        // current and leaves the tree alone.
        env_->sheet->SetCurrentDriver(entry);
        ShowChosen(entry);
        if (env_->Multiprocessor() && !updating_) {
            const auto& processors = env_->sheet->Processors();
            for (size_t i = 0; i < processors.size(); ++i)
                if (processors[i].driver == entry) env_->sheet->SelectProcessor(static_cast<int>(i));
        }
    }

    // Why the kept location has no list: a line for the page, or the full message.
    QString FailureText(bool message) const {
        const QString where = location_text_;
        // The page has its own short line for a server that is not there; the message box uses the
        // table's string for the same status. For other statuses both show the same text.
        if (failedStatus_ == kSpecNoServer && !message)
            return QStringLiteral("The server on %1 does not answer.").arg(where);
        const int id = QueryMessageId(failedStatus_);
        if (id == 0) return QStringLiteral("The server on %1 does not answer.").arg(where);
        return QString::fromUtf8(SheetString(id)).replace(QStringLiteral("%s"), where);
    }

    // The order goes from the most to the least basic obstacle: no answer yet, no list, no driver.
    // In multiprocessor mode the driver is not checked, as Save writes the processors instead.
    bool Validate() {
        if (asking_) {
            env_->sheet->ErrorBox(QStringLiteral("The server on %1 has not answered yet.").arg(location_text_));
            return false;
        }
        if (list_ == nullptr) {
            env_->sheet->ErrorBox(location_text_.isEmpty() ? env_->sheet->Text(15) : FailureText(true));
            return false;
        }
        if (!env_->Multiprocessor() && env_->sheet->CurrentDriver() == nullptr) {
            env_->sheet->ErrorBox(env_->sheet->Text(2));
            return false;
        }
        return true;
    }

    void Save() {
        toolconf root = env_->Root();
        QByteArray name = connectionName_->text().left(static_cast<int>(kMaxConnectionNameLength)).toUtf8();
        QByteArray location = location_text_.toUtf8();
        // With one processor the settings go into the root, under tag names that depend on the
        // host: for RDI version 150, TAP 2 is stored as PPBTAPPOS0, for others as
        // Polyprobe_Tap0_Position.
        if (!env_->Multiprocessor()) {
            if (root == nullptr) return;
            DriverListEntry* e = env_->sheet->CurrentDriver();
            bool rdi150 = env_->HostRdiVersion() == 150;
            ToolConf_UpdateTagged(root, rdi150 ? "PPBSERVER" : "Polyprobe_Server_Location", location.constData());
            ToolConf_UpdateTagged(root, rdi150 ? "PPBDBGCONN" : "Polyprobe_Connection_Name", name.constData());
            ToolConf_UpdateTagged(root, rdi150 ? "PPBDRIVER0" : "Polyprobe_Driver0_Name", e->name);
            ToolConf_UpdateTyped(root, rdi150 ? "PPBTAPPOS0" : "Polyprobe_Tap0_Position", tc_unsigned | tc_replace,
                                 static_cast<uint32_t>(e->tap));
            return;
        }
        // Each processor's own block gets the shared location and connection name, plus its own
        // driver and TAP.
        for (const Processor& p : env_->sheet->Processors()) {
            ToolConf_UpdateTagged(p.block, "Polyprobe_Server_Location", location.constData());
            ToolConf_UpdateTagged(p.block, "Polyprobe_Connection_Name", name.constData());
            ToolConf_UpdateTagged(p.block, "Polyprobe_Driver0_Name", p.driver->name);
            ToolConf_UpdateTyped(p.block, "Polyprobe_Tap0_Position", tc_unsigned | tc_replace,
                                 static_cast<uint32_t>(p.driver->tap));
        }
    }

    // Another computer: the network browser first; typing the address when there is nothing
    // to browse. A server picked in the browser is asked at once, its driver chosen.
    void BrowseNetwork() {
        QString location, driver;
        int tap = 0;
        int result = SelectServer(this, *env_->services, &location, &driver, &tap);
        // The browser's result steers the rest: 1 ends here with nothing changed, 2 leads to
        // typing an address, and anything else queries the server that was picked. An empty driver
        // name becomes null, so that Query takes the first processor driver.
        if (result == 1) return;
        if (result == 2) {
            AskLocation();
            return;
        }
        QByteArray server = location.toUtf8();
        QByteArray name = driver.toUtf8();
        Query(server.constData(), name.isEmpty() ? nullptr : name.constData(), tap);
    }

    void AskLocation() {
        // The location shown (also one that did not answer) is offered for correction.
        QString typed;
        // "localhost" is not offered, as the button for this computer covers it; the field then
        // starts empty and OK is disabled.
        if (location_text_.compare("localhost", Qt::CaseInsensitive) != 0) typed = location_text_;
        LocationDialog dialog(this, typed);
        if (dialog.exec() != QDialog::Accepted) return;
        QByteArray server = dialog.Location().toUtf8();
        Query(server.constData(), nullptr, 0);
    }

    void ShowDetails() {
        DriverListEntry* e = env_->sheet->CurrentDriver();
        if (e == nullptr) return;
        DriverDetailsDialog dialog(this, *env_->services, e);
        dialog.exec();
    }

    // The answer of the question asked in the background.
    struct Answer {
        int status = 0;
        DriverListEntry* list = nullptr;
    };

    // Owned by the page and freed through the service that supplied it. Null means no server has
    // answered successfully so far.
    DriverListEntry* list_ = nullptr;
    std::thread worker_;
    std::mutex answerLock_;
    Answer answer_;  // under answerLock_ until taken
    bool asking_ = false;
    // The location as saved, cut to kMaxServerNameLength; LocationText gives the form shown. Empty
    // means that no location is known, which ShowWithoutList and Validate tell apart from a server
    // that failed.
    QString location_text_;
    int failedStatus_ = 0;  // the kept location's query failed with this status (no list)
    // Stops OnSelection from selecting a processor, but still lets it update the driver and the
    // text; updating_tree_ stops it altogether.
    bool updating_ = false;
    bool updating_tree_ = false;
    QLabel* intro_;
    QLabel* location_;
    QLabel* prompt_;
    QLabel* chosenIntro_;
    QLabel* chosen_;
    QPushButton* thisComputer_;
    QPushButton* another_;
    QPushButton* details_;
    QTreeWidget* tree_;
    QLineEdit* connectionName_;
};

}  // namespace

// Asks for a server's address, starting from the one given. OK is enabled only while the field
// holds text, so an accepted dialog returns a location that is not empty; whether a server is
// there is found out by the caller's query.
LocationDialog::LocationDialog(QWidget* parent, const QString& location) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Select Server Location"));
    setObjectName(QStringLiteral("locationDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral("Type in the network address of the computer where the server is running. "
                                           "You can enter an IP address, or a host name:"),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);
    edit_ = new QLineEdit(location.left(static_cast<int>(kMaxServerNameLength)), this);
    edit_->setMaxLength(static_cast<int>(kMaxServerNameLength));
    layout->addWidget(edit_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons_);
    auto update = [this] { buttons_->button(QDialogButtonBox::Ok)->setEnabled(!edit_->text().isEmpty()); };
    // Run once by hand, because the text set in the constructor came before the connection and
    // signalled no change.
    update();
    connect(edit_, &QLineEdit::textChanged, this, update);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    edit_->setWhatsThis(
        QStringLiteral("The network address (an IP address or a host name) of the computer whose "
                       "server you want to use."));
    AddHelp(this, buttons_, QStringLiteral("server_address"));
}

QString LocationDialog::Location() const { return edit_->text(); }
QLineEdit* LocationDialog::Edit() const { return edit_; }
QPushButton* LocationDialog::OkButton() const { return buttons_->button(QDialogButtonBox::Ok); }

// Shows a driver's details in read-only fields. Name and type come from the entry, the version
// from the driver file's header; when the header can't be read, both version rows show the sheet's
// string 20 instead.
DriverDetailsDialog::DriverDetailsDialog(QWidget* parent, const ConfigSheetServices& services,
                                         const DriverListEntry* entry)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Driver Details"));
    setObjectName(QStringLiteral("driverDetails"));
    auto* layout = new QFormLayout(this);
    uint8_t header[64] = {};
    bool readable = services.readDriverHeader != nullptr && services.readDriverHeader(entry->name, header) == 0;
    QString version = QString::fromUtf8(SheetString(20));
    QString required = version;
    if (readable) {
        bool little = header[0] == 0x67 && header[1] == 0x45 && header[2] == 0x23 && header[3] == 0x01;
        // Joins two header bytes in the order the first four bytes indicate. Bytes 01 00 give 1
        // when little is true and 256 when it is not; with 1 at offset 40 and 5 at offset 42 the
        // version reads "1.5".
        auto field = [&](int at) {
            return little ? header[at] | (header[at + 1] << 8) : (header[at] << 8) | header[at + 1];
        };
        version = QStringLiteral("%1.%2").arg(field(40)).arg(field(42));
        required = QStringLiteral("%1.0").arg(entry->versionRequired);
    }
    const std::pair<const char*, QString> rows[] = {{"Driver Name", QString::fromUtf8(entry->name)},
                                                    {"Type", TypeText(services, entry->type)},
                                                    {"Version", version},
                                                    {"Server Requires", required}};
    for (const auto& [label, value] : rows) {
        auto* field = new QLineEdit(value, this);
        SetReadOnly(field, true);
        // The label doubles as the object name, which is how Field finds the value; changing a
        // label changes what Field must be asked for.
        field->setObjectName(QString::fromUtf8(label));
        layout->addRow(QString::fromUtf8(label), field);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    layout->addRow(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    AddHelp(this, buttons, QStringLiteral("driver_details"));
}

// Returns an empty string for a label that has no row.
QString DriverDetailsDialog::Field(const char* label) const {
    auto* field = findChild<QLineEdit*>(QString::fromUtf8(label));
    return field != nullptr ? field->text() : QString();
}

// Returns null when no location is configured, which Initialise takes as this computer. The host's
// server name comes first; the tag in the root is read only in multiprocessor mode, where Save
// writes the location into the processors' blocks. The pointer is borrowed, so callers that keep
// the text must copy it.
const char* ConfiguredLocation(WinRDIConfigContext* context) {
    const char* server = nullptr;
    if (WinRDIConfig_GetServerName(context, &server) == kCfgOk && server != nullptr) return server;
    const toolconf root = WinRDIConfig_GetToolConf(context);
    const bool multiprocessor =
        context != nullptr && context->host.multiprocessorMode != nullptr && context->host.multiprocessorMode() != 0;
    return multiprocessor && root != nullptr ? ToolConf_Lookup(root, "Polyprobe_Server_Location") : nullptr;
}

SheetPage* MakeConnectPage(SheetEnv* env) { return new ConnectPage(env); }

// The page must come from MakeConnectPage, as the cast is not checked. No driver is named, so the
// first processor driver is chosen.
void QueryServer(SheetPage* connectPage, const char* server) {
    static_cast<ConnectPage*>(connectPage)->Query(server, nullptr, 0);
}

}  // namespace configsheet
