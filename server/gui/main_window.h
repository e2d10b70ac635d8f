// The server's main window: menus, toolbar and commands, the status bar with the two input-bit
// LEDs on the 250 ms timer, the splitter with the chain view above the log view, the Connection
// menu through which a TAP's connections are killed, configuration loading and auto-configuration,
// and the question before the window closes while connections are open.
//
// A command's engine work that may take long (auto-configuration, the chain set-up of a load,
// closing connections, the Kill TAP retries, a reset) runs on a thread of its own while the window
// keeps painting and taking the engine's notices; the status bar says what runs, and the commands
// wait for it (a close asked for meanwhile follows it). The window thread takes no engine lock
// while such work runs.
#pragma once

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "server/gui/chain_view.h"
#include "server/gui/log_view.h"
#include "server/shell/shell.h"

namespace gui {

class LedPane;

// What a close of connections is for (the question's wording differs).
enum class ClosePurpose { kClose = 0, kPortSettings = 1, kConfiguration = 2 };

// The window observes the document: the engine's notices reach it after the document took them in.
class MainWindow : public QMainWindow, private shell::DocumentObserver {
public:
    explicit MainWindow(shell::ServerApp& app, QWidget* parent = nullptr);
    ~MainWindow() override;
    // The window lets go of the server: the document's notices, messages and engine work no longer
    // reach it, and its timer stops. Run by the destructor, and when the display has gone, where no
    // widget may be drawn any more while the server shuts down.
    void Detach();

    // Every message box and question of the window goes through here (tests answer it).
    std::function<QMessageBox::StandardButton(const QString& text, QMessageBox::Icon icon,
                                              QMessageBox::StandardButtons buttons)>
        ask;
    // The box `ask` shows: a question with No among its answers (every one of the window's asks
    // before something is closed or lost) has No as the answer Enter gives.
    QMessageBox::StandardButton AskInBox(const QString& text, QMessageBox::Icon icon,
                                         QMessageBox::StandardButtons buttons);

    shell::ServerDocument& Document() { return app_.Window().Document(); }
    ChainView* Chain() { return chain_; }
    ChainPane* ChainScroll() { return chainScroll_; }
    LogView* Log() { return log_; }
    QMenu* ConnectionMenu() { return connectionMenu_; }
    // View, Drivers For TAP: one entry per TAP of the loaded chain.
    QMenu* DriversMenu() { return driversMenu_; }
    QSplitter* Splitter() { return splitter_; }
    QToolBar* Toolbar() { return toolbar_; }
    // What the engine work under way is doing, as the status bar says it (empty: none runs).
    QString WorkText() const;

    // Commands.
    bool LoadConfiguration(const QString& path, bool addToRecentFiles);
    bool AutoConfigure(bool normalSpeed);
    void ResetTarget();
    void SetRunControlMode(uint32_t mode, bool force);
    void KillTap(uint32_t tap);
    void RebuildConnectionMenu(bool enable);
    // Asks before connections are closed; false when the user declined. *taps: the TAPs with a
    // connection.
    bool ConfirmCloseConnections(std::vector<uint32_t>* taps, ClosePurpose purpose);
    void CloseConnections(const std::vector<uint32_t>& taps);
    // Settings menu and the chain view's double-click.
    void OpenPortSettings();
    void OpenUserOutputBits();
    void OpenJtagSettings();
    void OpenStartupOptions();
    void OpenDriversForTap(uint32_t tap);
    // The run-control set-up sheet (Run Control, Set-up Custom).
    void SetupCustomRunControl();
    int RunControlStartPage() const { return runControlStartPage_; }
    // Run-control settings files; the path is asked for when empty. True when done.
    bool SaveRunControlSettings(const QString& path);
    bool LoadRunControlSettings(const QString& path);
    // Recent configuration files, most recent first (at most 8).
    const QStringList& RecentFiles() const { return recent_; }
    void OpenRecentFile(int index);
    // Help, About: the About box (through dialogHook when set).
    void OpenAbout();
    // The Information notice: shown for seconds, then closed by itself; the one shown, or null.
    void ShowNotice(const QString& text, int seconds);
    QMessageBox* Notice() const { return notice_; }
    // Runs a dialog in place of its modal loop (tests and the screenshots fill and close it here).
    std::function<void(QDialog* dialog)> dialogHook;

    // The timer's work: the input bits.
    void Tick();
    uint32_t InputBit(int bit) const { return bits_[bit - 1]; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    class WorkStatus;
    // Runs a command's engine work on a thread of its own while this thread handles its events.
    void RunOffThread(const std::function<void()>& work);
    // While engine work runs the commands rest (true), and afterwards take again (false).
    void RestCommands(bool rest);
    // A menu command that does nothing while engine work runs (its shortcut may still be pressed).
    std::function<void()> Command(std::function<void()> command);
    void BuildMenus();
    void RunDialog(QDialog* dialog);
    void AddRecentFile(const QString& path);
    void RebuildRecentFiles();
    void RebuildDriversMenu();
    void RestorePlacement();
    void FitChainPane();
    void showEvent(QShowEvent* event) override;
    void SavePlacement();
    void BuildStatusBar();
    // shell::DocumentObserver
    void ConnectionsChanged() override;
    void RunControlStatesChanged() override;
    void LoggingChanged() override;
    void Fatal(const std::string& text) override;
    void TitleChanged(const std::string& title) override;
    void UpdateCommandStates();
    void ToggleLog();
    void SetLogFile();
    QMessageBox::StandardButton Show(const QString& text, QMessageBox::Icon icon = QMessageBox::Warning,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    shell::ServerApp& app_;
    QSplitter* splitter_ = nullptr;
    ChainPane* chainScroll_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLabel* workLabel_ = nullptr;
    QProgressBar* workBar_ = nullptr;
    int workDepth_ = 0;
    bool closeAfterWork_ = false;
    QPointer<QMessageBox> notice_;
    ChainView* chain_ = nullptr;
    LogView* log_ = nullptr;
    QMenu* connectionMenu_ = nullptr;
    QMenu* driversMenu_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    std::vector<QMenu*> commandMenus_;  // the menus that rest while engine work runs
    QAction* recentSeparator_ = nullptr;
    QAction* jtagAction_ = nullptr;
    QAction* loadSettingsAction_ = nullptr;
    QAction* saveSettingsAction_ = nullptr;
    QString lastRunControlFile_;
    int runControlStartPage_ = 0;
    std::vector<QAction*> recentActions_;
    QStringList recent_;
    QAction* logAction_ = nullptr;
    QAction* rpcCallsAction_ = nullptr;
    std::array<QAction*, 4> modeActions_{};
    std::array<LedPane*, 2> leds_{};
    std::array<uint32_t, 2> bits_{};
    QTimer timer_;
    QString lastConfigFile_;
    bool closing_ = false;
};

}  // namespace gui
