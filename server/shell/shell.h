// The headless application shell of PolyprobeServer: command line, start-up settings, the window
// side (an owner thread with the document, the log and the engine's notifications), start-up in
// its fixed order and shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/owner_thread.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/notify.h"
#include "server/engine/service/service.h"
#include "server/shell/document.h"
#include "server/shell/portmap.h"

namespace vtarget {
class System;
}  // namespace vtarget

namespace shell {

// The entries of the server's string table that the shell shows (the values are the table's
// numbers).
enum class ShellText : uint32_t {
    kPortOpenFailed = 194,
    kAutoConfigFailed = 195,
    kUnitNotCompatible = 202,
    kAutoConfigCannotWrite = 203,
    kAutoConfigPowerOff = 210,
    kAutoConfigUnitFailed = 211,
    kNoNetworkStack = 227,
    kInstallationDamaged = 527,
    kPortMapperStarting = 546,
    kPortMapperMissing = 547,
};

// The text of a string-table entry ("" for one the table does not hold).
const char* ShellString(ShellText id);

struct CommandLine {
    bool switchA = false;
    std::string configFile;
    bool headless = false;   // --headless: no window even when a display is available
    bool minimised = false;  // --minimised: the window starts minimised (a program starting the server asks so)
    std::string boardFile;
    std::string logFile;
    uint16_t port = 0;            // fixed-port test mode when non-zero
    int32_t runControlMode = -1;  // the run-control mode applied after each configuration load; -1 none
    bool help = false;
};

// After the end was asked for, the shutdown takes at most this long; then the process ends at once.
inline constexpr int kShutdownBoundMs = 10000;
// A server started while another one of this user is ending waits this long for it to go.
inline constexpr uint32_t kEndingServerWaitMs = kShutdownBoundMs + 5000;

// Parses the arguments after the program name. False with *error on a bad command line.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error);
std::string UsageText();

// "PolyprobeServer" gives "Polyprobe": the executable's characters in front of "server" (found
// without regard to case); without it "Polyprobe".
std::string ProductNameFromExecutable(const std::string& path);

struct StartupSettings {
    std::string configFile;
    int32_t configOption = 1;  // 1 none, 2 auto-configure, 3 load ConfigFile, 4 auto-configure at 20 kHz
    int32_t startPortmap = 1;
    int32_t remoteAccessAllowed = 1;
    int32_t parallelPort = 0;
    int32_t force4Bit = 0;
    // The most TAPOp connections one peer host may hold ("MaxConnectionsPerHost"; 0: no limit).
    int32_t maxConnectionsPerHost = static_cast<int32_t>(engine::kDefaultConnectionsPerPeer);
    int32_t commandLineFileFlag = 0;
    std::string commandLineFile;
    int32_t switchA = 0;
};
StartupSettings LoadStartupSettings();
// Saves the settings at the end of a run; `loaded` is what LoadStartupSettings gave at its start. A
// value overridden by the environment (POLYPROBE_STARTUPOPTIONS_<KEY>) is saved only when the run
// changed it: an override holds for its run alone.
void SaveStartupSettings(const StartupSettings& s, const StartupSettings& loaded);

// The owner thread of a window toolkit: when the server runs with a window, the toolkit's own
// thread is the window thread and runs the engine's notifications.
class OwnerLoop {
public:
    virtual ~OwnerLoop() = default;
    virtual bool IsOwnerThread() const = 0;
    // Runs fn on the owner thread and waits for it; on the owner thread itself runs it at once.
    virtual void Send(const std::function<void()>& fn) = 0;
    // Runs fn later on the owner thread; never waits.
    virtual void Post(std::function<void()> fn) = 0;
    // On the owner thread: handles what is waiting for it (start-up waits call it).
    virtual void Pump() = 0;
};

// The window side: the engine's notifications, handled on the owner thread, land in the document.
class ShellWindow : public engine::EngineWindow {
public:
    // `driverList`: where the document keeps the driver table for the engine's peers (none: it
    // keeps none).
    ShellWindow(engine::Engine& eng, std::string productName, PublishedDriverList* driverList = nullptr);
    ~ShellWindow() override;

    // Runs the window side on a thread of its own, whose 250 ms tick reads the input bits while
    // the interface is ready, and records this window for the engine's notifications.
    void Start();
    // Runs the window side on a toolkit's owner thread instead of its own thread (instead of Start).
    void StartOn(OwnerLoop* loop);
    // Forgets the window for notifications and ends its own thread after its queue ran.
    void Stop();
    bool IsOwnerThread() const override;
    void SendToOwner(const std::function<void()>& fn) override;
    void PostToOwner(std::function<void()> fn) override;
    std::string ProductName() const override { return product_; }

    // Waits until everything posted so far, queued notices included, has been handled.
    void Sync();

    // Hooks of a window, run on the owner thread in place of the printed message box.
    std::function<void(const std::string& text, const std::string& caption, engine::MessageIcon icon)> messageBox;
    // The Information notice: a text shown for some seconds, then closed by itself.
    std::function<void(const std::string& text, int seconds)> notice;

    // Shows the notice through the hook; without one it is kept (start-up, before the window)
    // for the window to show when it opens. Owner thread.
    void ShowNotice(const std::string& text, int seconds);
    struct KeptNotice {
        std::string text;
        int seconds = 0;
    };
    std::vector<KeptNotice> unshownNotices;

    // The document takes the engine's notices.
    engine::EngineObserver& Observer() override { return doc_; }
    void ShowMessageBox(const std::string& text, const std::string& caption, engine::MessageIcon icon) override;

    // Owner thread only (use Call from elsewhere).
    ServerDocument& Document() { return doc_; }
    // Fatal code requested by a notice (0: none).
    uint32_t FatalCode() const { return doc_.FatalCode(); }

private:
    engine::Engine& engine_;
    ServerDocument doc_;
    std::string product_;
    pp::OwnerThread thread_;
    OwnerLoop* loop_ = nullptr;
};

// The server's one engine, built with the driver list that the document keeps for the engine's
// peers. A server makes it once and keeps it to the end of the process: the RPC service's threads
// are never joined, and a call they run may still reach the engine and, through it, the list.
struct ServerEngine {
    PublishedDriverList driverList;
    engine::Engine engine{&driverList};
};

class ServerApp {
public:
    // `server` holds the server's one engine, which the application drives and hands to the
    // service; `board` is the virtual board behind the engine's port. Both outlive the application.
    ServerApp(ServerEngine& server, vtarget::System& board, CommandLine cl, std::string executablePath);
    ~ServerApp();

    // A window's owner loop (set before Startup): the window side then runs on it.
    void SetOwnerLoop(OwnerLoop* loop) { loop_ = loop; }
    const CommandLine& Options() const { return cl_; }
    const std::string& ProductName() const { return product_; }
    StartupSettings& MutableSettings() { return settings_; }
    // The port mode TAPOp_Initialise reported.
    uint32_t PortMode() const { return portMode_; }
    // The Port Settings command: the engine restarts on the new port (the start-up messages on
    // failure); the new values and the port mode are kept whatever the result.
    TAPOp_Error RestartEngine(int32_t parallelPort, int32_t force4Bit);

    // Start-up in its fixed order. Returns 0 when the server runs, else the exit code.
    int Startup();
    // Waits until a termination signal (SIGINT, SIGTERM, SIGHUP) or a fatal notice; the exit code.
    int WaitForEnd();
    void Shutdown();

    ShellWindow& Window() { return *window_; }
    const StartupSettings& Settings() const { return settings_; }
    const std::string& InstallDir() const { return installDir_; }
    // Loads a configuration file on the owner thread (the main frame's load). 1 on success.
    int LoadConfiguration(const std::string& path);
    // Detects the chain into AUTOCONF.CFG in the install directory and loads it. 1 on success.
    int AutoConfigure(bool normalSpeed);

private:
    int FatalExit(uint32_t code);
    void ReportInitialiseResult(TAPOp_Error rc);
    void StartPortMapper();
    void StartupConfiguration();
    ConfigEnvironment Environment();

    CommandLine cl_;
    std::string executable_;
    std::string product_;
    StartupSettings settings_;
    StartupSettings loadedSettings_;  // as loaded at start-up, before the run changed anything
    std::string installDir_;
    // The server's one engine: the window side, the service and the shared-memory server drive it.
    engine::Engine& engine_;
    // The driver table the window's document keeps for the engine's peers.
    PublishedDriverList& driverList_;
    // The virtual board the engine's port opens (the --board file is loaded into it).
    vtarget::System& board_;
    // The RPC service of the engine and the server's presence flag.
    engine::service::RpcService rpc_;
    engine::service::PresenceFlag presence_;
    std::unique_ptr<ShellWindow> window_;
    bool engineStarted_ = false;
    bool locksCreated_ = false;
    bool settingsLoaded_ = false;
    OwnerLoop* loop_ = nullptr;
    PortMapper portMapper_;
    uint32_t portMode_ = 0;
};

}  // namespace shell
