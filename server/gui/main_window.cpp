/*
 * Builds the server's main window and turns its menu commands into calls on the document and the
 * application. A command that replaces the configuration first asks about open connections, closes
 * them, does its engine work inside a WorkStatus scope and then refreshes the views. Work handed
 * to the document's runEngineWork hook runs on a worker thread while RunOffThread keeps the event
 * loop going, so workDepth_ guards against commands that would start in the middle of it. The
 * constructor installs the window's hooks on the document and the application; Detach takes them
 * off before the window goes.
 */
#include "server/gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/qt/screen_place.h"
#include "platform/settings.h"
#include "protocol/tapop_defs.h"
#include "server/gui/dialogs.h"
#include "server/gui/help.h"
#include "server/gui/icons.h"
#include "server/gui/run_control_sheet.h"
#include "server/shell/rcf_file.h"

namespace gui {
namespace {

constexpr uint32_t kMaxKillEntries = 20;
constexpr int kKillRetries = 100 * 500;
constexpr int kTickMs = 250;
const char* const kConfigFilter = "Config Files (*.cfg);;All Files (*)";
const char* const kLogFilter = "Log Files (*.log);;All Files (*)";
constexpr int kRecentFiles = 8;
constexpr int kRecentMenuChars = 30;
const char* const kRecentSection = "Recent File List";
const char* const kWindowSection = "Window Settings";

// A recent file's menu text: the name cut to 30 characters, keeping its end.
QString MenuName(const QString& path) {
    // A path of 45 characters becomes "..." and its last 27, 30 in all.
    return path.size() <= kRecentMenuChars ? path : "..." + path.right(kRecentMenuChars - 3);
}

QString JoinTaps(const std::vector<uint32_t>& taps) {
    QStringList parts;
    for (uint32_t t : taps) parts << QString::number(t);
    return parts.join(", ");
}

// The question before connections are closed, by purpose and by one or several TAPs.
QString CloseQuestion(ClosePurpose purpose, const std::vector<uint32_t>& taps) {
    // The list must not be empty, as ConfirmCloseConnections sees to: one TAP takes the singular
    // wording, more take the plural with a list such as "0, 2". Loading a configuration and
    // closing the window share the second pair of texts.
    const bool one = taps.size() == 1;
    if (purpose == ClosePurpose::kPortSettings)
        return QString(one ? "There are one or more open connections to TAP %1. Changing the port settings will close "
                             "these connections and lose the currently loaded configuration. Do you wish to proceed ?"
                           : "There are open connections to the following TAPs %1. Changing the port settings will "
                             "close all connections and lose the currently loaded configuration. Do you wish to "
                             "proceed ?")
            .arg(JoinTaps(taps));
    return QString(one ? "There are one or more open connections to TAP %1. These will be closed if you carry out "
                         "this action. Do you wish to proceed ?"
                       : "There are open connections to the following TAPs %1. All connections will be closed if you "
                         "carry out this action. Do you wish to proceed ?")
        .arg(JoinTaps(taps));
}

}  // namespace

// An input bit's LED: lit for a bit that reads 1, dark for 0, framed in the window-text colour.
class LedPane : public QWidget {
public:
    LedPane() { setFixedSize(14, 14); }
    void Set(uint32_t on) {
        on_ = on != 0;
        repaint();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The fill stays one pixel inside the edge. The frame's rectangle is made one smaller each
        // way because a one-pixel pen draws its right and bottom edges just outside the rectangle
        // given.
        p.fillRect(rect().adjusted(1, 1, -1, -1), on_ ? QColor(0, 220, 0) : QColor(0, 70, 0));
        p.setPen(palette().color(QPalette::WindowText));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }

private:
    bool on_ = false;
};

// A command's engine work under way: the status bar says what runs, with a busy bar, the cursor
// waits and the commands rest until it ends (the View and Help menus stay usable); a close asked
// for meanwhile follows it. Nested, the outermost one speaks.
class MainWindow::WorkStatus {
public:
    WorkStatus(MainWindow* w, const QString& text) : w_(w) {
        // Only the step from 0 to 1 changes the display. LoadConfiguration holds a scope while
        // CloseConnections opens its own: the depth goes 1, 2, 1, 0 and the loading text stays
        // throughout.
        if (w_->workDepth_++ != 0) return;
        w_->workLabel_->setText(text);
        w_->workLabel_->show();
        w_->workBar_->show();
        w_->RestCommands(true);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~WorkStatus() {
        // The depth must reach 0 before RestCommands(false), since the menus rebuilt there are
        // enabled only at depth 0.
        if (--w_->workDepth_ != 0) return;
        QApplication::restoreOverrideCursor();
        w_->RestCommands(false);
        w_->workBar_->hide();
        w_->workLabel_->hide();
        w_->workLabel_->clear();
        // Posted, not called: the command that opened this scope may still have steps to do after
        // it, such as laying out the chain. With the window as the timer's context the call is
        // dropped if the window goes first.
        if (w_->closeAfterWork_) QTimer::singleShot(0, w_, [w = w_] { w->close(); });
    }
    WorkStatus(const WorkStatus&) = delete;
    WorkStatus& operator=(const WorkStatus&) = delete;

private:
    MainWindow* w_;
};

MainWindow::MainWindow(shell::ServerApp& app, QWidget* parent) : QMainWindow(parent), app_(app) {
    // Show asks through this function, and several dialogs are given it too, so whatever is
    // assigned here answers in place of the message box.
    ask = [this](const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
        return AskInBox(text, icon, buttons);
    };
    setWindowTitle(QString::fromStdString(Document().WindowTitle()));
    setWindowIcon(ProgramIcon());
    setMinimumSize(300, 300);
    splitter_ = new QSplitter(Qt::Vertical, this);
    chainScroll_ = new ChainPane(splitter_);
    chain_ = new ChainView(Document());
    chainScroll_->setWidget(chain_);
    log_ = new LogView(Document(), splitter_);
    splitter_->addWidget(chainScroll_);
    splitter_->addWidget(log_);
    splitter_->setStretchFactor(0, 2);
    splitter_->setStretchFactor(1, 1);
    setCentralWidget(splitter_);
    // Each layout is of a chain newly loaded (or of none): shown from its origin.
    chain_->laidOut = [this] {
        // The pane gets its height before the scroll to the origin. RebuildDriversMenu needs
        // driversMenu_, so BuildMenus has to run before the first LayoutChain.
        FitChainPane();
        chainScroll_->ScrollToOrigin();
        RebuildDriversMenu();
    };
    BuildMenus();
    BuildStatusBar();
    Document().runEngineWork = [this](const std::function<void()>& work) { RunOffThread(work); };

    // The window side's hooks: messages become boxes, notices update the views.
    shell::ShellWindow& w = app_.Window();
    Document().showMessage = [this](const std::string& text) { Show(QString::fromStdString(text)); };
    w.messageBox = [this](const std::string& text, const std::string&, engine::MessageIcon icon) {
        Show(QString::fromStdString(text),
             icon == engine::MessageIcon::kInformation ? QMessageBox::Information : QMessageBox::Warning);
    };
    Document().observer = this;
    w.notice = [this](const std::string& text, int seconds) { ShowNotice(QString::fromStdString(text), seconds); };
    // What start-up said before the window existed is shown once the window is up.
    QTimer::singleShot(0, this, [this] {
        // The lists are swapped out first because a message box runs its own event loop: whatever
        // is added meanwhile cannot disturb the loops over them, and no entry is shown twice.
        std::vector<shell::ShellWindow::KeptNotice> notices;
        notices.swap(app_.Window().unshownNotices);
        for (const auto& n : notices) ShowNotice(QString::fromStdString(n.text), n.seconds);
        std::vector<std::string> messages;
        messages.swap(Document().unshownMessages);
        for (const std::string& text : messages) Show(QString::fromStdString(text));
    });

    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_.start();
    chain_->openTap = [this](uint32_t tap) {
        if (workDepth_ == 0) OpenDriversForTap(tap);
    };
    // Forced, because the mode comes from the configuration itself and so does not count as
    // changed; without it no mode would be checked at the start.
    SetRunControlMode(Document().config.runControlMode, true);
    chain_->LayoutChain();
    RebuildConnectionMenu(true);
    RebuildRecentFiles();
    RestorePlacement();
    UpdateCommandStates();
}

MainWindow::~MainWindow() { Detach(); }

// The constructor's hooks lead back to this window, so each is cleared or replaced by one that
// needs no window: engine work then runs on the calling thread and messages go to stderr. It may
// run twice, as it does when the destructor follows an earlier Detach. The application must
// outlive the window, since even the destructor reaches it through app_.
void MainWindow::Detach() {
    timer_.stop();
    shell::ShellWindow& w = app_.Window();
    Document().runEngineWork = [](const std::function<void()>& work) { work(); };
    Document().observer = nullptr;
    w.messageBox = nullptr;
    w.notice = nullptr;
    Document().showMessage = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
}

QMessageBox::StandardButton MainWindow::AskInBox(const QString& text, QMessageBox::Icon icon,
                                                 QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromStdString(app_.ProductName()) + " Server", text, buttons, this);
    // With No as the default button, a stray Enter does not agree to the question.
    if (buttons.testFlag(QMessageBox::No)) box.setDefaultButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString MainWindow::WorkText() const { return workDepth_ != 0 ? workLabel_->text() : QString(); }

// The menus whose commands reach the engine and the toolbar rest while engine work runs; a
// command's shortcut then does nothing (Command). The Connection menu follows the open connections
// again afterwards.
void MainWindow::RestCommands(bool rest) {
    for (QMenu* menu : commandMenus_) menu->setEnabled(!rest);
    toolbar_->setEnabled(!rest);
    if (rest) {
        connectionMenu_->setEnabled(false);
        driversMenu_->setEnabled(false);
    } else {
        // These two are rebuilt, not just enabled again, because the work may have changed the
        // connections and the chain they list.
        RebuildConnectionMenu(true);
        RebuildDriversMenu();
    }
}

// The depth is looked at when the command fires, not when the menu is built. Entries that stay
// usable during work, such as Clear Debug Window and Help Topics, are added without this wrapper.
std::function<void()> MainWindow::Command(std::function<void()> command) {
    return [this, command = std::move(command)] {
        if (workDepth_ == 0) command();
    };
}

// The worker wakes this thread's event loop when it has ended. Until then the loop runs every
// event, the engine's notices among them: the work may wait for one of them.
void MainWindow::RunOffThread(const std::function<void()>& work) {
    // Meant for the GUI thread. The call returns only when the work has ended, yet user events are
    // handled meanwhile, so a WorkStatus around it is what keeps a second command from starting
    // inside the first. The worker uses done and work by reference; the join below keeps them
    // alive until it has finished.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        // Set before the wake-up is posted: the loop tests done after each round of events, so a
        // wake-up handled while it was still false could leave the loop asleep until some
        // unrelated event.
        done = true;
        // An empty call whose only use is to end the wait in processEvents, which sleeps until an
        // event arrives.
        QMetaObject::invokeMethod(
            this, [] {}, Qt::QueuedConnection);
    });
    while (!done.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
}

QMessageBox::StandardButton MainWindow::Show(const QString& text, QMessageBox::Icon icon,
                                             QMessageBox::StandardButtons buttons) {
    return ask(text, icon, buttons);
}

void MainWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    QAction* load = file->addAction(ToolbarIcon(ToolPicture::kLoadConfiguration), "&Load Configuration...",
                                    Command([this] { LoadConfiguration(QString(), true); }));
    load->setShortcut(QKeySequence("Ctrl+L"));
    load->setStatusTip("Load a TAP configuration file");
    QAction* autoConfigure = file->addAction(ToolbarIcon(ToolPicture::kAutoConfigure), "&Auto-Configure",
                                             Command([this] { AutoConfigure(true); }));
    autoConfigure->setShortcut(QKeySequence("Ctrl+A"));
    autoConfigure->setStatusTip("Detect the TAPs of the JTAG chain and load the configuration found");
    file->addAction("Auto-&Configure at 20kHz", Command([this] { AutoConfigure(false); }))
        ->setStatusTip("Detect the TAPs of the JTAG chain at 20 kHz and load the configuration found");
    QAction* reset =
        file->addAction(ToolbarIcon(ToolPicture::kResetTarget), "&Reset Target", Command([this] { ResetTarget(); }));
    reset->setShortcut(QKeySequence("Ctrl+R"));
    reset->setStatusTip("Reset the target with the reset lines of the JTAG settings");
    file->addSeparator();
    // Clicking a checkable action flips its mark at once; ToggleLog calls UpdateCommandStates on
    // each of its paths, so the mark goes back to what the document says, also after a cancelled
    // file dialog.
    logAction_ = file->addAction("Lo&g", Command([this] { ToggleLog(); }));
    logAction_->setCheckable(true);
    file->addAction("&Set Log File...", Command([this] { SetLogFile(); }));
    // The recent files stand between two separators (collapsed into one while there are none).
    file->addSeparator();
    recentSeparator_ = file->addSeparator();
    file->addAction("E&xit", [this] { close(); });
    fileMenu_ = file;

    QMenu* view = menuBar()->addMenu("&View");
    // The Drivers For Tap dialog of each TAP, from the keyboard as well as by a double-click.
    driversMenu_ = view->addMenu("&Drivers For TAP");
    driversMenu_->setStatusTip("Show the drivers of a TAP and the details of their connections");
    view->addSeparator();
    toolbar_ = addToolBar("Toolbar");
    toolbar_->setObjectName("toolbar");
    toolbar_->addAction(load);
    toolbar_->addAction(autoConfigure);
    toolbar_->addAction(reset);
    view->addAction(toolbar_->toggleViewAction());
    QAction* status = view->addAction("&Status Bar");
    status->setCheckable(true);
    status->setChecked(true);
    QObject::connect(status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    rpcCallsAction_ = view->addAction("&RPC Calls", [this] {
        Document().ShowRpcCalls(!Document().RpcCallsShown());
        // The mark is taken from the document after the call, so it shows the state reached rather
        // than the one the click assumed.
        rpcCallsAction_->setChecked(Document().RpcCallsShown());
    });
    rpcCallsAction_->setCheckable(true);
    view->addAction("&Clear Debug Window", [this] {
        Document().ClearLog();
        log_->Refill();
    });

    QMenu* run = menuBar()->addMenu("&Run Control");
    const char* const modeNames[4] = {"&Independent", "&All Run/Stop", "All &Run", "&Custom"};
    // The menu shows All Run (mode 2) before All Run/Stop (mode 1), while modeActions_ stays
    // indexed by mode number, which SetRunControlMode and UpdateCommandStates rely on.
    const uint32_t menuOrder[4] = {0, 2, 1, 3};
    for (uint32_t m : menuOrder) {
        modeActions_[m] = run->addAction(modeNames[m], Command([this, m] { SetRunControlMode(m, false); }));
        modeActions_[m]->setCheckable(true);
    }
    run->addAction("&Set-up Custom...", Command([this] { SetupCustomRunControl(); }));
    run->addSeparator();
    loadSettingsAction_ = run->addAction("&Load Settings...", Command([this] { LoadRunControlSettings(QString()); }));
    saveSettingsAction_ = run->addAction("Sa&ve Settings...", Command([this] { SaveRunControlSettings(QString()); }));

    connectionMenu_ = menuBar()->addMenu("&Connection");
    QMenu* settings = menuBar()->addMenu("&Settings");
    settings->addAction("&Port Settings...", Command([this] { OpenPortSettings(); }))
        ->setShortcut(QKeySequence("Ctrl+P"));
    settings->addAction("&User Output Bits...", Command([this] { OpenUserOutputBits(); }))
        ->setShortcut(QKeySequence("Ctrl+U"));
    jtagAction_ = settings->addAction(ToolbarIcon(ToolPicture::kJtagSettings), "&JTAG Settings...",
                                      Command([this] { OpenJtagSettings(); }));
    jtagAction_->setStatusTip("Set the JTAG clock and the reset lines");
    toolbar_->addAction(jtagAction_);
    jtagAction_->setShortcut(QKeySequence("Ctrl+J"));
    settings->addAction("S&tart-up Options...", Command([this] { OpenStartupOptions(); }))
        ->setShortcut(QKeySequence("Ctrl+T"));
    // Connection is left out because RestCommands handles it on its own; View and Help stay usable
    // during work.
    commandMenus_ = {file, run, settings};
    QMenu* help = menuBar()->addMenu("&Help");
    QAction* topics =
        help->addAction(ToolbarIcon(ToolPicture::kHelp), "&Help Topics", [this] { ShowHelp(this, "index"); });
    topics->setStatusTip("Show the contents of the help");
    toolbar_->addSeparator();
    toolbar_->addAction(topics);
    help->addSeparator();
    help->addAction(QString::fromStdString("&About " + app_.ProductName() + " Server..."), [this] { OpenAbout(); });
    // F1 in the window: its own help page.
    auto* f1 = new QShortcut(QKeySequence(QKeySequence::HelpContents), this);
    QObject::connect(f1, &QShortcut::activated, this, [this] { ShowHelp(this, "main_window"); });
}

// One entry per TAP of the chain, named by its drivers; none (and greyed) without a chain.
void MainWindow::RebuildDriversMenu() {
    driversMenu_->clear();
    const shell::ServerDocument& doc = Document();
    const uint32_t taps = doc.ConfigLoaded() ? PresentTapCount(doc) : 0;
    for (uint32_t tap = 0; tap < taps; ++tap) {
        QStringList names;
        for (const shell::TapConnection& e : doc.slots[tap].connections.Entries())
            names << QString::fromStdString(e.driverName);
        // Only single digits get an underlined key: for TAP 10 it would be the 1 that TAP 1
        // already has.
        const QString mnemonic = tap < 10 ? QStringLiteral("&") : QString();
        // The driver names go in last, so a percent sign in one of them is not taken for a place
        // marker. TAP 0 with drivers A and B reads "TAP 0 (A, B)...".
        driversMenu_->addAction(QString("TAP %1%2 (%3)...").arg(mnemonic).arg(tap).arg(names.join(", ")),
                                Command([this, tap] { OpenDriversForTap(tap); }));
    }
    driversMenu_->setEnabled(taps > 0 && workDepth_ == 0);
}

void MainWindow::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    workLabel_ = new QLabel;
    workLabel_->setObjectName("workStatus");
    workBar_ = new QProgressBar;
    workBar_->setRange(0, 0);  // busy: the work says nothing of how far it is
    workBar_->setMaximumWidth(120);
    workBar_->setMaximumHeight(workLabel_->sizeHint().height());
    bar->addWidget(workLabel_);
    bar->addWidget(workBar_);
    workLabel_->hide();
    workBar_->hide();
    // Permanent widgets stay visible while a status tip is shown; the work label and bar, added
    // with addWidget, are covered by it.
    bar->addPermanentWidget(new QLabel("Input bits   "));
    for (int i = 0; i < 2; ++i) {
        leds_[i] = new LedPane;
        bar->addPermanentWidget(leds_[i]);
        bar->addPermanentWidget(new QLabel(i == 0 ? "1    " : "2    "));
    }
}

// Modes 1 to 3 need at least two run-control devices and the settings files at least one;
// Independent is left alone. The log mark follows the document, and setChecked does not trigger
// the action, so this cannot start ToggleLog again.
void MainWindow::UpdateCommandStates() {
    const size_t drivers = Document().runControl.GetRunControlDeviceCount();
    modeActions_[1]->setEnabled(drivers >= 2);
    modeActions_[2]->setEnabled(drivers >= 2);
    modeActions_[3]->setEnabled(drivers >= 2);
    logAction_->setChecked(Document().MenuLogging());
    jtagAction_->setEnabled(Document().ConfigLoaded());
    loadSettingsAction_->setEnabled(drivers >= 1);
    saveSettingsAction_->setEnabled(drivers >= 1);
}

namespace {
const char* const kRunControlFilter = "Run Control Files (*.rcf);;All Files (*)";
}

// An empty path asks the user; a given one is used as it stands. A name from the dialog may get a
// suffix: "bench" becomes "bench.rcf", while "bench.v2" already has one and is kept. Returns false
// on a cancel or a failed write.
bool MainWindow::SaveRunControlSettings(const QString& given) {
    QString path = given;
    if (path.isEmpty()) {
        const QString start =
            lastRunControlFile_.isEmpty() ? QString::fromStdString(app_.InstallDir()) : lastRunControlFile_;
        path = QFileDialog::getSaveFileName(this, "Save Settings", start, kRunControlFilter, nullptr,
                                            QFileDialog::DontConfirmOverwrite);
        if (path.isEmpty()) return false;
        if (QFileInfo(path).suffix().isEmpty()) path += ".rcf";
    }
    // Remembered before the write, so the next dialog starts here even if writing fails; loading
    // remembers its file only on success.
    lastRunControlFile_ = path;
    std::string error;
    if (!shell::WriteRunControlFile(path.toStdString(), Document(), app_.ProductName(), &error)) {
        Show(QString::fromStdString(error));
        return false;
    }
    return true;
}

bool MainWindow::LoadRunControlSettings(const QString& given) {
    QString path = given;
    if (path.isEmpty()) {
        const QString start =
            lastRunControlFile_.isEmpty() ? QString::fromStdString(app_.InstallDir()) : lastRunControlFile_;
        path = QFileDialog::getOpenFileName(this, "Load Settings", start, kRunControlFilter);
        if (path.isEmpty()) return false;
    }
    std::string error;
    if (!shell::ReadRunControlFile(path.toStdString(), Document(), &error)) {
        Show(QString::fromStdString(error));
        return false;
    }
    SetRunControlMode(Document().config.runControlMode, true);
    lastRunControlFile_ = path;
    return true;
}

void MainWindow::SetupCustomRunControl() {
    shell::ServerDocument& doc = Document();
    RunControlSheet sheet(doc.runControl, doc.syncStopPollRate, runControlStartPage_, ask, this);
    // The snapshot is open while the sheet runs and has to be ended on both paths, with 0 after an
    // accepted sheet and 1 otherwise. The poll rate and the page to start on next time are taken
    // only when it was accepted.
    doc.SnapshotRunControlLists();
    RunDialog(&sheet);
    if (sheet.result() == QDialog::Accepted) {
        doc.EndRunControlSnapshot(0);
        doc.SetSyncStopPollRate(sheet.PollRate());
        runControlStartPage_ = sheet.ActivePage();
    } else {
        doc.EndRunControlSnapshot(1);
    }
    // The engine's records take the new settings only in Custom mode.
    if (doc.config.runControlMode == 3) doc.SetRunControlMode(3);
}

void MainWindow::OpenAbout() {
    AboutDialog about(Document().ReadUnitDetails(), app_.ProductName(), this);
    RunDialog(&about);
}

// The Information notice: one at a time, closed by itself after its seconds.
void MainWindow::ShowNotice(const QString& text, int seconds) {
    // A notice arriving while one is up is dropped, not queued.
    if (notice_ != nullptr) return;
    notice_ = new QMessageBox(QMessageBox::Information, "Information", text, QMessageBox::NoButton, this);
    notice_->setObjectName("informationNotice");
    notice_->setAttribute(Qt::WA_DeleteOnClose);
    notice_->setModal(false);
    notice_->show();
    // The notice is the timer's context: if the user closes it first, it deletes itself and the
    // pending call goes with it.
    QTimer::singleShot(seconds * 1000, notice_, [this] { notice_->close(); });
}

// With dialogHook set the dialog is not run here; the hook has to finish it, for callers go by
// result(), which stays Rejected for a dialog that was not accepted.
void MainWindow::RunDialog(QDialog* dialog) {
    if (dialogHook) {
        dialogHook(dialog);
        return;
    }
    dialog->exec();
}

void MainWindow::OpenPortSettings() {
    shell::StartupSettings& s = app_.MutableSettings();
    int32_t port = s.parallelPort;
    int32_t force4 = s.force4Bit;
    PortSettingsDialog d(&port, &force4, app_.PortMode(), this);
    RunDialog(&d);
    // The dialog worked on copies, so the old values in s are still there to compare with, and
    // unchanged settings end here without a question. Otherwise the order matters: the connections
    // are closed, the configuration dropped and the view laid out without it before the engine
    // restarts on the new port.
    if (d.result() != QDialog::Accepted || (port == s.parallelPort && force4 == s.force4Bit)) return;
    std::vector<uint32_t> taps;
    if (!ConfirmCloseConnections(&taps, ClosePurpose::kPortSettings)) return;
    CloseConnections(taps);
    Document().ResetConfiguration(true);
    chain_->LayoutChain();
    app_.RestartEngine(port, force4);
    UpdateCommandStates();
}

void MainWindow::OpenUserOutputBits() {
    UserOutputBitsDialog d(Document(), ask, this);
    RunDialog(&d);
}

void MainWindow::OpenJtagSettings() {
    JtagSettingsDialog d(Document().config, ask, this);
    RunDialog(&d);
    if (d.result() != QDialog::Accepted) return;
    Document().ApplyJTAGTiming();
}

void MainWindow::OpenStartupOptions() {
    StartupOptionsDialog d(app_.MutableSettings(), lastConfigFile_, ask, this);
    RunDialog(&d);
}

void MainWindow::OpenDriversForTap(uint32_t tap) {
    DriversForTapDialog d(Document(), tap, this);
    RunDialog(&d);
}

void MainWindow::AddRecentFile(const QString& path) {
    // Removing the path first moves a known file to the front instead of listing it twice: with A,
    // B, C stored, adding C gives C, A, B. All eight keys are then written or removed, so no old
    // entry stays behind a shorter list. The constructor's RebuildRecentFiles must have read the
    // saved list before this, or it would be overwritten.
    recent_.removeAll(path);
    recent_.prepend(path);
    while (recent_.size() > kRecentFiles) recent_.removeLast();
    pp::Settings reg;
    for (int i = 0; i < kRecentFiles; ++i) {
        const std::string key = "File" + std::to_string(i + 1);
        if (i < recent_.size())
            reg.SetString(kRecentSection, key, recent_[i].toStdString());
        else
            reg.Remove(kRecentSection, key);
    }
    RebuildRecentFiles();
}

void MainWindow::RebuildRecentFiles() {
    // The saved list is read only while the one in memory is empty. Blank or missing keys are
    // skipped, so the entries close up and the menu numbers run from 1 without gaps.
    if (recent_.isEmpty()) {
        pp::Settings reg;
        for (int i = 0; i < kRecentFiles; ++i) {
            const std::string name = reg.GetString(kRecentSection, "File" + std::to_string(i + 1), "");
            if (!name.empty()) recent_ << QString::fromStdString(name);
        }
    }
    for (QAction* a : recentActions_) fileMenu_->removeAction(a);
    recentActions_.clear();
    for (int i = 0; i < recent_.size(); ++i) {
        auto* a = new QAction(QString("&%1 %2").arg(i + 1).arg(MenuName(recent_[i])), fileMenu_);
        // The entry holds an index, not a path; that works because the menu is rebuilt after each
        // change to the list.
        QObject::connect(a, &QAction::triggered, this, [this, i] { OpenRecentFile(i); });
        fileMenu_->insertAction(recentSeparator_, a);
        recentActions_.push_back(a);
    }
}

void MainWindow::OpenRecentFile(int index) {
    if (index < 0 || index >= recent_.size()) return;
    // A copy, since loading the file calls AddRecentFile, which reorders the list this came from.
    const QString path = recent_[index];
    if (QFile::exists(path)) {
        LoadConfiguration(path, true);
        return;
    }
    Show("This file no longer exists and will be removed from the recent file list.");
    recent_.removeAt(index);
    // The keys are rewritten before RebuildRecentFiles: if the list is now empty it reads them
    // again, and the removed file would come back.
    pp::Settings reg;
    for (int i = 0; i < kRecentFiles; ++i) {
        const std::string key = "File" + std::to_string(i + 1);
        if (i < recent_.size())
            reg.SetString(kRecentSection, key, recent_[i].toStdString());
        else
            reg.Remove(kRecentSection, key);
    }
    RebuildRecentFiles();
}

// The chain's pane grows to show the whole chain when it can (up to three quarters of the
// window's height, the log keeping the rest); it never shrinks a pane the user made larger.
void MainWindow::FitChainPane() {
    QScrollArea* scroll = chainScroll_;
    if (scroll == nullptr) return;
    QList<int> sizes = splitter_->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total <= 0) return;
    // The height that shows the whole chain: its own, the frame above and below, and a horizontal
    // scroll bar if the chain is wider than the view.
    const int wanted =
        chain_->height() + 2 * scroll->frameWidth() +
        (chain_->width() > scroll->viewport()->width() ? scroll->horizontalScrollBar()->sizeHint().height() : 0);
    // With 600 in all the limit is 450: a chain wanting 300 in a pane of 200 gets 300, one wanting
    // 700 gets 450, and a pane already at 500 is left alone.
    const int top = std::min(wanted, total * 3 / 4);
    if (sizes.value(0) >= top) return;
    splitter_->setSizes({top, total - top});
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Posted so that the fit runs after the show event has been handled, when the splitter has its
    // real sizes.
    QTimer::singleShot(0, this, [this] { FitChainPane(); });
}

// "Window Settings" "Main": "(top,bottom,left,right),top pane height,show command".
void MainWindow::RestorePlacement() {
    pp::Settings reg;
    const std::string text = reg.GetString(kWindowSection, "Main", "Not Found");
    int top = 0, bottom = 0, left = 0, right = 0, pane = 0, show = 0;
    // All six numbers must be read, so the "Not Found" default and a malformed entry both lead to
    // the default place below. "(100,700,200,1000),400,1" gives a window 800 wide and 600 high at
    // (200, 100) with panes of 400 and 200.
    if (std::sscanf(text.c_str(), "(%d,%d,%d,%d),%d,%d", &top, &bottom, &left, &right, &pane, &show) == 6 &&
        right > left && bottom > top) {
        // A place saved on another display opens where it can be seen (and is saved so again).
        pp::qthelp::RestoreOnScreen(this, QRect(left, top, right - left, bottom - top));
        splitter_->setSizes({pane, std::max(1, bottom - top - pane)});
        // Only 3, maximised, is acted on; a window saved as minimised (2) opens at its normal
        // size.
        if (show == 3) setWindowState(Qt::WindowMaximized);
        return;
    }
    const QRect screen = this->screen() != nullptr ? this->screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    setGeometry(screen.x() + screen.width() / 8, screen.y() + screen.height() / 8, screen.width() * 3 / 4,
                screen.height() * 3 / 4);
}

void MainWindow::SavePlacement() {
    // A maximised window saves the place it returns to, not the full screen.
    const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
    const int pane = splitter_->sizes().value(0);
    const int show = isMaximized() ? 3 : isMinimized() ? 2 : 1;
    char text[96];
    // QRect's bottom() and right() are the last pixels inside, so 1 is added: top 100 and height
    // 600 give 699, saved as 700, and RestorePlacement gets 600 back from the difference. Six ints
    // of at most 11 characters, the punctuation and the end mark take 74 bytes, within the 96.
    std::snprintf(text, sizeof text, "(%d,%d,%d,%d),%d,%d", g.top(), g.bottom() + 1, g.left(), g.right() + 1, pane,
                  show);
    pp::Settings().SetString(kWindowSection, "Main", text);
}

void MainWindow::Tick() {
    uint32_t in[2] = {0, 0};
    // The timer never waits on the chain: while a call holds it the lamps keep their last value.
    if (!Document().TryReadInputBits(&in[0], &in[1])) return;
    for (int i = 0; i < 2; ++i) {
        // Only a changed bit reaches its lamp, so a tick without a change repaints nothing.
        if (in[i] == bits_[i]) continue;
        bits_[i] = in[i];
        leds_[i]->Set(in[i]);
    }
}

void MainWindow::ConnectionsChanged() {
    chain_->update();
    RebuildConnectionMenu(true);
}

void MainWindow::RunControlStatesChanged() { chain_->update(); }

void MainWindow::LoggingChanged() { UpdateCommandStates(); }

void MainWindow::Fatal(const std::string& text) {
    Show(QString::fromStdString(text), QMessageBox::Critical);
    // Set before the exit so that closeEvent accepts without asking about connections.
    closing_ = true;
    QApplication::exit(1);
}

void MainWindow::TitleChanged(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

// Fills the list with the TAPs that have a connection in use and returns whether the action may go
// on; the caller then passes the list to CloseConnections. Without open connections only new port
// settings still ask, because they drop the loaded configuration; the other purposes get true at
// once.
bool MainWindow::ConfirmCloseConnections(std::vector<uint32_t>* taps, ClosePurpose purpose) {
    taps->clear();
    shell::ServerDocument& doc = Document();
    if (doc.ConfigLoaded()) {
        // The scan ends at the first slot that is not present, so the chain's TAPs are taken to
        // fill the slots from 0 without gaps.
        for (uint32_t t = 0; t < shell::kMaxTAPSlots && doc.slots[t].present; ++t) {
            const auto& entries = doc.slots[t].connections.Entries();
            if (std::any_of(entries.begin(), entries.end(), [](const shell::TapConnection& e) { return e.inUse; }))
                taps->push_back(t);
        }
    }
    if (!taps->empty())
        return Show(CloseQuestion(purpose, *taps), QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    if (purpose == ClosePurpose::kPortSettings)
        return Show("Changing the port settings will lose the currently loaded configuration. Do you wish to proceed ?",
                    QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    return true;
}

void MainWindow::CloseConnections(const std::vector<uint32_t>& taps) {
    if (taps.empty()) return;
    {
        // The scope ends before the menu is rebuilt, because the menu can be enabled only at depth
        // 0. Inside another command's scope it stays greyed until that one ends.
        WorkStatus status(this, "Closing the connections...");
        Document().CloseTapConnections(taps);
    }
    RebuildConnectionMenu(true);
}

bool MainWindow::LoadConfiguration(const QString& given, bool addToRecentFiles) {
    std::vector<uint32_t> taps;
    // The question and the file choice both come before anything is closed, so a cancel at either
    // leaves the connections and the configuration as they were.
    if (!ConfirmCloseConnections(&taps, ClosePurpose::kConfiguration)) return false;
    QString path = given;
    if (path.isEmpty()) {
        const QString start = lastConfigFile_.isEmpty() ? QString::fromStdString(app_.InstallDir()) : lastConfigFile_;
        path = QFileDialog::getOpenFileName(this, "Load Configuration", start, kConfigFilter);
        if (path.isEmpty()) return false;
    }
    bool ok = false;
    {
        WorkStatus status(this, QString("Loading the configuration %1...").arg(QFileInfo(path).fileName()));
        CloseConnections(taps);
        ok = app_.LoadConfiguration(path.toStdString()) == 1;
    }
    if (ok) {
        SetRunControlMode(Document().config.runControlMode, true);
        if (addToRecentFiles) {
            lastConfigFile_ = path;
            AddRecentFile(path);
        }
    }
    // Done after a failure too, as the old connections are closed by then and the document may
    // have changed.
    chain_->LayoutChain();
    // Shows the lines written during the load without waiting for the log's own timer.
    log_->Flush();
    UpdateCommandStates();
    return ok;
}

// Follows the steps of LoadConfiguration with the chain itself as the source; false selects the 20
// kHz command. The recent files are untouched, there being no path to remember.
bool MainWindow::AutoConfigure(bool normalSpeed) {
    std::vector<uint32_t> taps;
    if (!ConfirmCloseConnections(&taps, ClosePurpose::kConfiguration)) return false;
    bool ok = false;
    {
        WorkStatus status(
            this, normalSpeed ? "Auto-configuring the JTAG chain..." : "Auto-configuring the JTAG chain at 20 kHz...");
        CloseConnections(taps);
        ok = app_.AutoConfigure(normalSpeed) == 1;
    }
    if (ok) SetRunControlMode(Document().config.runControlMode, true);
    chain_->LayoutChain();
    UpdateCommandStates();
    return ok;
}

void MainWindow::ResetTarget() {
    bool done = false;
    {
        WorkStatus status(this, "Resetting the target...");
        done = Document().ResetTarget();
    }
    // Told after the scope has ended, so the box does not come up under the wait cursor with the
    // commands at rest.
    if (!done)
        Show(
            "The communications link appears to be locked. Use the connection menu to kill the locked connection "
            "and then press the reset button again.");
}

// Modes run from 0 to 3 and others are ignored. The document is told even when the mode is the
// same. The force flag is for callers whose mode is already in the configuration, at the start or
// after a load: the comparison sees no change, yet the menu marks have to be set.
void MainWindow::SetRunControlMode(uint32_t mode, bool force) {
    if (mode > 3) return;
    const bool changed = Document().config.runControlMode != mode;
    Document().SetRunControlMode(mode);
    if (!changed && !force) return;
    for (uint32_t m = 0; m < 4; ++m) modeActions_[m]->setChecked(m == mode);
}

void MainWindow::RebuildConnectionMenu(bool enable) {
    const std::vector<uint32_t> taps = Document().ConnectedTaps();
    connectionMenu_->clear();
    connectionMenu_->setEnabled(enable && !taps.empty() && workDepth_ == 0);
    for (size_t i = 0; i < taps.size() && i < kMaxKillEntries; ++i) {
        // The entry keeps the TAP's number, which need not be its position: with TAPs 1 and 4
        // connected they stand at 0 and 1.
        const uint32_t tap = taps[i];
        connectionMenu_->addAction(QString("Kill connections to TAP &%1").arg(tap),
                                   Command([this, tap] { KillTap(tap); }));
    }
}

void MainWindow::KillTap(uint32_t tap) {
    if (tap >= shell::kMaxTAPSlots || !Document().slots[tap].present) return;
    TAPOp_Error rc = pp::tapop::kOk;
    {
        // While a client holds the chain the close is retried.
        WorkStatus status(this, QString("Closing the connections to TAP %1...").arg(tap));
        rc = Document().TryCloseTapConnections(tap, kKillRetries);
    }
    // Only a chain still held after the retries leads to the question; other results end the
    // command here. On Yes the connections are closed through CloseTapConnections, which takes no
    // retry limit.
    if (rc == pp::tapop::kErrChainSelected &&
        Show("The communications link appears to be locked. Freeing up the link may affect other debugger "
             "connections. Do you wish to continue ?",
             QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        WorkStatus status(this, QString("Closing the connections to TAP %1...").arg(tap));
        Document().CloseTapConnections({tap});
    }
}

void MainWindow::ToggleLog() {
    shell::ServerDocument& doc = Document();
    if (doc.MenuLogging()) {
        doc.SetMenuLogging(false);
        doc.CloseLogFile();
        UpdateCommandStates();
        return;
    }
    bool chosen = false;
    // A name set earlier is used again without asking.
    if (doc.LogFileName().empty()) {
        Show("Please specify a file in which to log output.", QMessageBox::Information);
        const QString name = QFileDialog::getSaveFileName(this, "Set Log File", QString(), kLogFilter);
        if (name.isEmpty()) {
            UpdateCommandStates();
            return;
        }
        doc.SetLogFileName(name.toStdString());
        chosen = true;
    }
    if (doc.OpenLogFile()) {
        doc.SetMenuLogging(true);
        if (chosen)
            Show("Logging will be enabled to file " + QString::fromStdString(doc.LogFileName()),
                 QMessageBox::Information);
    } else {
        Show("The log file could not be opened. Logging will not be enabled. " +
             QString::fromStdString(doc.LogFileName()));
    }
    UpdateCommandStates();
}

void MainWindow::SetLogFile() {
    if (Document().MenuLogging()) {
        Show("The logging file name cannot be changed while logging.");
        return;
    }
    const QString name = QFileDialog::getSaveFileName(this, "Set Log File",
                                                      QString::fromStdString(Document().LogFileName()), kLogFilter);
    if (!name.isEmpty()) Document().SetLogFileName(name.toStdString());
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // Set by Fatal or by an earlier accepted close: nothing is asked a second time.
    if (closing_) {
        e->accept();
        return;
    }
    if (workDepth_ != 0) {
        // The close is refused but remembered, and the outermost WorkStatus posts it again when
        // the engine work ends.
        closeAfterWork_ = true;
        e->ignore();
        return;
    }
    // Cleared before the question, so that after a No the end of some later work does not bring
    // the close back.
    closeAfterWork_ = false;
    std::vector<uint32_t> taps;
    if (!ConfirmCloseConnections(&taps, ClosePurpose::kClose)) {
        e->ignore();
        return;
    }
    CloseConnections(taps);
    timer_.stop();
    SavePlacement();
    closing_ = true;
    e->accept();
}

}  // namespace gui
