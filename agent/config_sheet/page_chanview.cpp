// The Channel Viewers tab (shown to hosts that offer channel viewers): the master switch and the
// user's viewer libraries, a selected item being an enabled viewer. Add and Remove work on the
// page; OK hands the list, the flags and the switch to the context, which starts the enabled
// viewers when the debugger connects and writes the list to the user's settings when it goes.
// Cancel leaves the list as it was.
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/config/channel_viewers.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

const char* const kCaption = "Channel Viewers";

class ChanviewPage : public SheetPage {
public:
    explicit ChanviewPage(SheetEnv* env) : SheetPage(env), viewers_(TabChanview_Viewers(env->context)) {
        setObjectName(QStringLiteral("chanviewPage"));
        auto* layout = new QVBoxLayout(this);
        auto* group = new QGroupBox(QStringLiteral("Channel &Viewers"), this);
        auto* grid = new QGridLayout(group);
        enabled_ = new QCheckBox(QStringLiteral("&Enabled"), group);
        enabled_->setObjectName(QStringLiteral("viewersEnabled"));
        list_ = new QListWidget(group);
        list_->setObjectName(QStringLiteral("viewers"));
        list_->setSelectionMode(QAbstractItemView::MultiSelection);
        add_ = new QPushButton(QStringLiteral("&Add..."), group);
        add_->setObjectName(QStringLiteral("addViewer"));
        remove_ = new QPushButton(QStringLiteral("&Remove"), group);
        remove_->setObjectName(QStringLiteral("removeViewer"));
        auto* hint = new QLabel(
            QStringLiteral("Selected viewers start when the debugger connects, and close when it disconnects."), group);
        hint->setWordWrap(true);
        grid->addWidget(enabled_, 0, 0, 1, 2);
        grid->addWidget(list_, 1, 0, 3, 1);
        grid->addWidget(add_, 1, 1);
        grid->addWidget(remove_, 2, 1);
        grid->addWidget(hint, 4, 0, 1, 2);
        grid->setRowStretch(3, 1);
        layout->addWidget(group);
        layout->addStretch(1);
        // The viewers shipped with the agent lie beside it: the dialog opens there.
        chooser_ = [this] {
            return QFileDialog::getOpenFileName(this, QStringLiteral("Add Channel Viewer"),
                                                QString::fromUtf8(env_->context->moduleDirectory),
                                                QStringLiteral("Channel Viewers (*.so);;All Files (*)"));
        };
        connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { EnableControls(on); });
        connect(add_, &QPushButton::clicked, this, [this] {
            QString path = chooser_();
            if (!path.isEmpty()) AddViewer(path);
        });
        connect(remove_, &QPushButton::clicked, this, [this] { RemoveSelected(); });
        Initialise();
    }

    QString Caption() const override { return QString::fromUtf8(kCaption); }
    int DialogId() const override { return kTabChanview; }
    bool IsShown() const override {
        WinRDIConfigTabEntry* tab = WinRDIConfig_FindTabData(env_->context, kTabChanview);
        return viewers_ != nullptr && tab != nullptr && tab->procs->IsPageShown(tab) == 1;
    }
    bool Apply() override {
        Commit();
        env_->sheet->SetSheetResult(1);
        return true;
    }

    void SetChooser(std::function<QString()> chooser) { chooser_ = std::move(chooser); }

    // Adds the library at path to the page's list, not selected, when it is a viewer.
    void AddViewer(const QString& path) {
        QString full = QFileInfo(path).absoluteFilePath();
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->data(Qt::UserRole).toString() == full) {
                Say("Channel Viewer already present!");
                return;
            }
        ChanViewCheck check = ChannelViewers::Check(full.toStdString());
        if (check == ChanViewCheck::NotLoaded) Say("Failed to load Channel Viewer library!");
        if (check != ChanViewCheck::Valid) {
            Say("Not a valid Channel Viewer!");
            return;
        }
        AddItem(full, false);
    }

private:
    void Say(const char* text) { env_->sheet->ErrorBox(QString::fromUtf8(text), QString::fromUtf8(kCaption)); }

    void AddItem(const QString& path, bool selected) {
        auto* item = new QListWidgetItem(QFileInfo(path).fileName(), list_);
        item->setData(Qt::UserRole, path);
        item->setToolTip(path);
        item->setSelected(selected);
    }

    void EnableControls(bool on) {
        list_->setEnabled(on);
        add_->setEnabled(on);
        remove_->setEnabled(on);
    }

    void Initialise() {
        if (viewers_ == nullptr) return;
        enabled_->setChecked(viewers_->MasterEnabled());
        EnableControls(viewers_->MasterEnabled());
        for (const auto& node : viewers_->Nodes()) AddItem(QString::fromStdString(node->path), node->enabled);
    }

    void RemoveSelected() {
        QList<QListWidgetItem*> chosen = list_->selectedItems();
        if (chosen.isEmpty()) {
            Say("Nothing selected.");
            return;
        }
        for (QListWidgetItem* item : chosen) delete item;
    }

    // The page's list becomes the context's: viewers no longer listed go (a running one is
    // closed first), new ones are appended, every flag follows its item's selection.
    void Commit() {
        if (viewers_ == nullptr) return;
        std::vector<std::string> paths;
        paths.reserve(static_cast<size_t>(list_->count()));
        for (int i = 0; i < list_->count(); ++i)
            paths.push_back(list_->item(i)->data(Qt::UserRole).toString().toStdString());
        std::vector<const ChanViewNode*> gone;
        for (const auto& node : viewers_->Nodes())
            if (std::find(paths.begin(), paths.end(), node->path) == paths.end()) gone.push_back(node.get());
        for (const ChanViewNode* node : gone) viewers_->Remove(node);
        for (int i = 0; i < list_->count(); ++i) {
            const std::string& path = paths[static_cast<size_t>(i)];
            ChanViewNode* node = nullptr;
            for (const auto& n : viewers_->Nodes())
                if (n->path == path) node = n.get();
            if (node == nullptr) node = viewers_->Add(path);
            if (node == nullptr) {
                Say("Could not add DLL to list of \nChannel Viewers.  Sorry!");
                continue;
            }
            node->enabled = list_->item(i)->isSelected();
        }
        viewers_->SetMasterEnabled(enabled_->isChecked());
        viewers_->MarkChanged();
    }

    ChannelViewers* viewers_;
    QCheckBox* enabled_;
    QListWidget* list_;
    QPushButton* add_;
    QPushButton* remove_;
    std::function<QString()> chooser_;
};

}  // namespace

SheetPage* MakeChanviewPage(SheetEnv* env) { return new ChanviewPage(env); }

void SetChannelViewerChooser(SheetPage* page, std::function<QString()> chooser) {
    static_cast<ChanviewPage*>(page)->SetChooser(std::move(chooser));
}

}  // namespace configsheet
