/*
 * Runs the configuration dialog: tabbed pages, a processor panel, and the OK, Cancel and Help
 * buttons. The constructor builds only the frame; BuildPages must follow before the dialog is
 * shown, as it makes the pages and activates the first. A tab change, a processor change and OK
 * each ask a page first (Leave, SwitchProcessor, Apply), and a refusal brings back the earlier
 * state. The pages are made with a pointer to env_, while the sheet itself owns the list of
 * processors and their blocks. On OK the pages write into the debugger's tree, followed in
 * multiprocessor mode by the processor list when the result is 1.
 */
#include "agent/config_sheet/sheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWhatsThis>
#include <algorithm>
#include <iterator>

#include "agent/config_sheet/help.h"
#include "agent/config_sheet/icons.h"

namespace configsheet {
namespace {

struct StringEntry {
    int id;
    const char* text;
};
// Looked up by id, so the order of the entries does not matter, but an id used twice would hide
// the later text. ConfigSheet::Text fills in "%s"; "%1" is left for the caller to replace.
const StringEntry kStrings[] = {
    {2, "You must select a driver."},
    {3,
     "The server on %s cannot be found.\nIf you wish to use this server you should check\nthat it has been started "
     "and the location given correctly."},
    {4, "The %s Server on this computer\ncould not be started."},
    {5, "The server found on %s has not been initialised."},
    {9,
     "The server on %s returned too much driver information.  The version of the server software may not be "
     "compatible with your current debugger."},
    {15, "Please enter a server location"},
    {20, "Unknown"},
    {23, "The %s Server could not be found\non this computer."},
    {24,
     "The server on %s could not be found.\nWould you like to start a server on this computer\ninstead and "
     "connect to it?\nWarning: answering Yes will cause a server to be started\nand auto-configured, unless you "
     "have changed the startup\noptions. This will cause the target to stop."},
    {27, "The server on %s is too old to be used with this version of the DLL."},
    {34, "Out of memory"},
    {35, "The server on %s returned an unexpected error. The server version may be incompatible."},
    {36,
     "The server on %s has no drivers that can be debugged with this DLL.\nPlease select a different server or "
     "reconfigure."},
    {38,
     "There appears to be no server running on this computer.\nWould you like to start one and connect to it?\n"
     "Warning: answering Yes will cause a server to be started\nand auto-configured, unless you have changed the "
     "startup\noptions. This will cause the target to stop."},
    {39, "Failed to connect"},
    {40, "Cache clean data address"},
    {41,
     "The address of a 32KB region of cacheable memory that %s uses when cleaning the processor cache. Physical "
     "memory is not required to exist at this address."},
    {42, "Cache clean code address"},
    {45,
     "The address of a 128 byte region of readable, writable memory that %s uses to clean the processor cache, "
     "and to restart some cores. Your application must not use this region."},
    {46, "An address you have entered is invalid"},
    {48,
     "If selected, %s will assert System Reset with a breakpoint on address 0 when a debugger connects. This will "
     "affect the other processors in a multi-processor system."},
    {256, "Location of %s"},
    {257, "Debug using the %s connected to:"},
    {258, "A location has not been specified"},
    {260, "Select a new location (or update):"},
    {261, "Select a location:"},
    {262, "This computer"},
    {263, "Another computer"},
    {264, "Device selection"},
    {265, "Debug the processor:"},
    {266, "Device not selected"},
    {267, "&Details"},
    {268, "&Select a new processor:"},
    {269, "&Connection name"},
    {270, "Devices"},
    {271, "Device details:"},
    {272, "&Available devices:"},
    {10010, "Error"},
    // The Trace tab's messages: "%1" is the library's file name.
    {10011, "Are you sure you want to\nremove %1 from the list?"},
    {10012, "Unable to locate the file %1"},
    {10013, "Unable to load the DLL %1"},
    {10014, "The file %1\nis not a valid Trace Capture DLL"},
    {10015, "The DLL %1\nuses an incompatible RDI version"},
    {10016, "The file %1\ndoes not support Trace Capture functions"},
    {10017, "The file %1\nhas already been added"},
};

// The processor panel: an icon view, one picture a processor with its name below, top to bottom,
// arranged by itself; a single selection, always shown.
constexpr int kPanelWidth = 76 + 40;  // the panel's 76 pixels, and room for a name of a line
constexpr int kPanelIcon = 32;

void SetUpPanel(QListWidget* panel) {
    panel->setFixedWidth(kPanelWidth);
    panel->setViewMode(QListView::IconMode);
    panel->setIconSize(QSize(kPanelIcon, kPanelIcon));
    panel->setFlow(QListView::TopToBottom);
    panel->setWrapping(false);
    panel->setMovement(QListView::Static);
    panel->setResizeMode(QListView::Adjust);
    panel->setWordWrap(true);
    panel->setFrameShadow(QFrame::Sunken);
    const int text = panel->fontMetrics().height();
    // A cell holds the icon, two lines of name and 12 pixels of space. With a font 15 pixels high
    // and a frame of 1, that is 110 wide and 32 + 30 + 12 = 74 high.
    panel->setGridSize(QSize(kPanelWidth - 2 * panel->frameWidth() - 4, kPanelIcon + 2 * text + 12));
    panel->setSelectionMode(QAbstractItemView::SingleSelection);
    panel->setSelectionRectVisible(false);
}

}  // namespace

// An unknown id gives an empty text, never null, so the result can be converted to a QString
// without a test.
const char* SheetString(int id) {
    for (const StringEntry& entry : kStrings)
        if (entry.id == id) return entry.text;
    return "";
}

QString ConfigSheet::Text(int id) const {
    QString text = QString::fromUtf8(SheetString(id));
    // Each "%s" in the text becomes the product name. A caller that wants something else in that
    // place, such as a host, has to start from SheetString.
    return text.contains(QStringLiteral("%s")) ? text.replace(QStringLiteral("%s"), env_.ProductName()) : text;
}

ConfigSheet::ConfigSheet(const ConfigSheetServices* services, WinRDIConfigContext* context, const QString& caption,
                         QWidget* parent)
    : QDialog(parent), env_{services, context, this} {
    setObjectName(QStringLiteral("configSheet"));
    setWindowTitle(caption);
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    panel_ = new QListWidget(this);
    panel_->setObjectName(QStringLiteral("processorPanel"));
    SetUpPanel(panel_);
    // Stays hidden until AddProcessor has added a second processor.
    panel_->hide();
    tabs_ = new QTabWidget(this);
    row->addWidget(panel_);
    row->addWidget(tabs_, 1);
    outer->addLayout(row);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    outer->addWidget(buttons_);
    // Help: the current page's topic; F1 and "?" on a control give its own help, except on the
    // pages that have none.
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    connect(buttons_, &QDialogButtonBox::helpRequested, this, [this] { ShowPageHelp(); });
    auto* f1 = new QShortcut(QKeySequence(QKeySequence::HelpContents), this);
    connect(f1, &QShortcut::activated, this, [this] {
        QWidget* focus = focusWidget();
        const SheetPage* page = CurrentPage();
        // These two pages have no help for single controls, so F1 there goes straight to the
        // page's topic, as it does for a control without a help text.
        const bool controlHelp =
            page != nullptr && page->DialogId() != kTabAbout && page->DialogId() != kTabProcsettings;
        if (controlHelp && focus != nullptr && !focus->whatsThis().isEmpty()) {
            QWhatsThis::showText(focus->mapToGlobal(focus->rect().bottomLeft()), focus->whatsThis(), focus);
            return;
        }
        ShowPageHelp();
    });

    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { OnTabChanged(index); });
    // The dialog closes only when TryAccept succeeds; after a refusal it stays open on the page
    // that refused.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
        if (TryAccept()) accept();
    });
    connect(buttons_, &QDialogButtonBox::rejected, this, [this] { reject(); });
    connect(panel_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row -1 means that nothing is selected, and the current processor needs no switch.
        // SelectProcessor blocks the panel's signals when it sets the row itself, so this does not
        // call it again.
        if (row >= 0 && row != currentProcessor_) SelectProcessor(row);
    });
}

void ConfigSheet::BuildPages() {
    // This order is both the order of the tabs and the order in which TryAccept applies the pages.
    SheetPage* all[] = {MakeConnectPage(&env_), MakeProcsettingsPage(&env_), MakeAdvancedPage(&env_),
                        MakeBoardPage(&env_),   MakeChanviewPage(&env_),     MakeTracePage(&env_),
                        MakeAboutPage(&env_)};
    for (SheetPage* page : all) {
        if (!page->IsShown()) {
            // Every page is constructed before it is asked whether it is shown. One that is not
            // never reaches addTab, which would make tabs_ its owner, so it is deleted here;
            // Page() then returns null for its id.
            delete page;
            continue;
        }
        pages_.push_back(page);
        tabs_->addTab(page, page->Caption());
    }
    if (!pages_.empty()) {
        // Marks the page as the one in use, since OnTabChanged calls Leave only on a page whose
        // active flag is set.
        pages_.front()->active = true;
        pages_.front()->Activate();
    }
    // Every tab stays in view: the sheet is at least as wide as its whole row of tabs.
    tabs_->tabBar()->setUsesScrollButtons(false);
    tabs_->setElideMode(Qt::ElideNone);
    // Done last because the size hint depends on the tabs that were added.
    resize(sizeHint().expandedTo(minimumSizeHint()));
}

ConfigSheet::~ConfigSheet() {
    // The pages go first: the Connect page's driver list outlives the processors that name it.
    delete tabs_;
    // CurrentPage tests for this null. The pages were deleted with tabs_, so pages_ must not be
    // walked from here on; ClearProcessors touches only the processors and the panel, which still
    // exists.
    tabs_ = nullptr;
    ClearProcessors();
}

// An id that is not in the table leads to the help's index page.
QString HelpPageOf(int dialogId) {
    struct PageName {
        int dialogId;
        const char* page;
    };
    static const PageName kPages[] = {{kTabConnect, "connect"},   {kTabProcsettings, "procsettings"},
                                      {kTabAdvanced, "advanced"}, {kTabBoard, "board"},
                                      {kTabChanview, "chanview"}, {kTabTrace, "trace"},
                                      {kTabAbout, "about"}};
    for (const PageName& p : kPages)
        if (p.dialogId == dialogId) return QString::fromLatin1(p.page);
    return QStringLiteral("index");
}

void ConfigSheet::ShowPageHelp() {
    const SheetPage* page = CurrentPage();
    ShowHelp(this, HelpPageOf(page != nullptr ? page->DialogId() : 0));
}

void ConfigSheet::ErrorBox(const QString& text, const QString& caption) {
    // A sink takes the place of the box: it gets the text without the caption, and the call
    // returns without waiting for a user.
    if (sink_) {
        sink_(text);
        return;
    }
    QMessageBox::warning(BoxOwner(), caption.isEmpty() ? Text(10010) : caption, text, QMessageBox::Ok);
}

bool ConfigSheet::AskYesNo(const QString& caption, const QString& text) {
    if (askSink_) return askSink_(text);
    // No is the default button and only an explicit Yes returns true, so pressing Enter by habit
    // does not agree to the question.
    return QMessageBox::question(BoxOwner(), caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// A box is placed over the sheet. While the pages are being made the sheet is not on the screen
// yet: the box is then placed where the sheet will open, in the middle of the screen.
QWidget* ConfigSheet::BoxOwner() {
    if (!isVisible()) return nullptr;
    return CurrentPage() != nullptr ? static_cast<QWidget*>(CurrentPage()) : this;
}

void ConfigSheet::BringToFront() {
    if (!isVisible()) return;
    raise();
    activateWindow();
}

void SetReadOnly(QLineEdit* field, bool readOnly) {
    field->setReadOnly(readOnly);
    // The colours come from the application's palette, not from the field's, whose Base may
    // already have been changed by an earlier call. That is how switching back to editable finds
    // the normal background again.
    const QPalette normal = QApplication::palette(field);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, normal.color(readOnly ? QPalette::Window : QPalette::Base));
    field->setPalette(palette);
}

SheetPage* ConfigSheet::Page(int dialogId) const {
    for (SheetPage* page : pages_)
        if (page->DialogId() == dialogId) return page;
    return nullptr;
}

bool ConfigSheet::Asking() const {
    return std::any_of(pages_.begin(), pages_.end(), [](const SheetPage* page) { return page->Asking(); });
}

SheetPage* ConfigSheet::CurrentPage() const {
    // The cast holds because BuildPages adds nothing but SheetPage objects as tabs. The result is
    // null when there are no tabs.
    return tabs_ != nullptr ? static_cast<SheetPage*>(tabs_->currentWidget()) : nullptr;
}

bool ConfigSheet::ShowPage(int dialogId) {
    SheetPage* page = Page(dialogId);
    if (page == nullptr) return false;
    tabs_->setCurrentWidget(page);
    // Setting the widget runs OnTabChanged before it returns, and the page being left may refuse
    // there and take the tab back. Comparing afterwards is how that refusal reaches the caller.
    return CurrentPage() == page;
}

void ConfigSheet::OnTabChanged(int index) {
    if (revertingTab_) return;
    // The tab widget has already switched when this signal arrives, so the page being left is
    // found through lastTab_.
    auto* old = static_cast<SheetPage*>(tabs_->widget(lastTab_));
    if (old != nullptr && old->active && !old->Leave()) {
        // The flag makes the nested call from setCurrentIndex return at once; otherwise the page
        // would be asked to leave a second time. If page 0 refuses a move to tab 2, tab 0 is shown
        // again, lastTab_ stays 0 and page 0 remains active without a new Activate.
        revertingTab_ = true;
        tabs_->setCurrentIndex(lastTab_);
        revertingTab_ = false;
        return;
    }
    // Cleared before the new page's flag is set, because both can be the same page when index
    // equals lastTab_; it must then end up active.
    if (old != nullptr) old->active = false;
    lastTab_ = index;
    auto* page = static_cast<SheetPage*>(tabs_->widget(index));
    if (page != nullptr) {
        page->active = true;
        page->Activate();
    }
}

void ConfigSheet::ClearProcessors() {
    // The blocks are the sheet's own copies, made in AddProcessor, and are released before the
    // list forgets them. The driver entries are not owned here and are left alone.
    for (Processor& processor : processors_) ToolConf_Reset(processor.block);
    processors_.clear();
    currentProcessor_ = -1;
    // Signals are blocked so that emptying the panel is not taken for a choice by the user.
    panel_->blockSignals(true);
    panel_->clear();
    panel_->blockSignals(false);
    panel_->hide();
}

// Adds a processor with its own copy of block, or with a new block when it is null; the caller
// keeps the one it passed. Outside multiprocessor mode, without a driver or when no block can be
// made, nothing is added. With select the new entry becomes current, but the pages are not told:
// SwitchProcessor is not called here.
void ConfigSheet::AddProcessor(DriverListEntry* driver, toolconf block, bool select) {
    if (!env_.Multiprocessor() || driver == nullptr) return;
    toolconf own = block != nullptr ? ToolConf_Clone(block) : ToolConf_New(-1);
    if (own == nullptr) return;
    processors_.push_back({driver, own});
    panel_->blockSignals(true);
    // A driver named "Core" on TAP 2 is shown as "Core (TAP 2)". Both arguments go into one arg
    // call, so a "%2" within a name is not replaced.
    auto* item = new QListWidgetItem(
        PanelIcon(), QStringLiteral("%1 (TAP %2)").arg(QString::fromUtf8(driver->name), QString::number(driver->tap)));
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
    panel_->addItem(item);
    if (select) {
        currentProcessor_ = static_cast<int>(processors_.size()) - 1;
        panel_->setCurrentRow(currentProcessor_);
    }
    panel_->blockSignals(false);
    // A single processor leaves nothing to choose, so the panel appears with the second.
    if (processors_.size() >= 2) panel_->show();
}

// Null when no processor is selected. The pointer leads into processors_ and must not be used
// after ClearProcessors.
Processor* ConfigSheet::CurrentProcessor() const {
    if (currentProcessor_ < 0 || currentProcessor_ >= static_cast<int>(processors_.size())) return nullptr;
    return const_cast<Processor*>(&processors_[static_cast<size_t>(currentProcessor_)]);
}

bool ConfigSheet::SelectProcessor(int index) {
    if (index < 0 || index >= static_cast<int>(processors_.size())) return false;
    Processor* next = &processors_[static_cast<size_t>(index)];
    bool allowed = true;
    // The active page saves into the old processor first; the others follow the switch.
    SheetPage* current = CurrentPage();
    // Only the page in view can refuse. It is asked before the others, so after a refusal none of
    // them has moved to the new processor.
    if (current != nullptr && !current->SwitchProcessor(next)) allowed = false;
    if (allowed)
        for (SheetPage* page : pages_)
            if (page != current) page->SwitchProcessor(next);
    panel_->blockSignals(true);
    // Changed only after the pages have switched, so during SwitchProcessor CurrentProcessor still
    // returns the old one, while the page receives the new one as its argument.
    if (allowed) currentProcessor_ = index;
    // The panel may already show the row the user clicked. When a move from 0 to 1 is refused,
    // this puts the selection back on 0.
    panel_->setCurrentRow(currentProcessor_);
    panel_->blockSignals(false);
    return allowed;
}

bool ConfigSheet::TryAccept() {
    toolconf root = env_.Root();
    // The pages write into the debugger's tree as they apply; a page that refuses takes back
    // what the pages before it wrote, so that a Cancel after it changes nothing.
    toolconf before = root != nullptr ? ToolConf_Clone(root) : nullptr;
    // Kept along with the tree, so that a refused OK also leaves the sheet's result as it was.
    const int resultBefore = sheetResult_;
    for (SheetPage* page : pages_) {
        // Pages after the one that refuses are not asked. The next OK starts again from the first
        // page, so Apply has to bear being called repeatedly.
        if (!page->Apply()) {
            // The tree is restored from the copy before the copy is released.
            if (before != nullptr) WinRDIConfig_RestoreBlock(root, before);
            ToolConf_Reset(before);
            sheetResult_ = resultBefore;
            revertingTab_ = true;
            tabs_->setCurrentWidget(page);
            // OnTabChanged returns at once while revertingTab_ is set, so lastTab_ is brought up
            // to date by hand; it would otherwise name a tab that is no longer in view.
            lastTab_ = tabs_->currentIndex();
            revertingTab_ = false;
            return false;
        }
    }
    ToolConf_Reset(before);
    if (env_.Multiprocessor() && sheetResult_ == 1) {
        std::vector<WinRDIConfigSelectedProcessor> list;
        // The entries borrow the driver names and the blocks, which stay in the sheet's hands, so
        // processors_ must not change before the rewrite is done. The list keeps the order in
        // which the processors were added.
        for (const Processor& processor : processors_)
            list.push_back({processor.driver->name, processor.driver->tap, processor.block});
        WinRDIConfig_RewriteProcessors(root, list.data(), static_cast<int>(list.size()));
    }
    // Comes last so that it covers both what the pages wrote and the rewritten processors.
    if (root != nullptr) ToolConf_Tidy(root);
    return true;
}

void ConfigSheet::Cancel() {
    // Every page is told, not just the one in view. The result is set after them, so it ends as 0
    // whatever they do.
    for (SheetPage* page : pages_) page->Cancel();
    sheetResult_ = 0;
}

// The Cancel button, Escape and closing the window all arrive here, so the pages are told in each
// case before the dialog closes.
void ConfigSheet::reject() {
    Cancel();
    QDialog::reject();
}

}  // namespace configsheet
