/*
 * Takes the server from its command line and saved settings to a running engine with a TAP
 * configuration loaded, and back down again. ServerApp::Startup works through numbered steps, some
 * of which set a flag that Shutdown tests, so a start-up that broke off is undone only as far as
 * it got. ShellWindow holds the document and the thread that works on it, either its own or a
 * toolkit's loop, and ServerApp hands work to that thread through Call. A fatal notice shows up
 * there as FatalCode, which Startup and WaitForEnd look at. Settings are read at the start,
 * changed in memory during the run and written back by Shutdown.
 */
#include "server/shell/shell.h"

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/settings.h"
#include "platform/shm.h"
#include "protocol/tapop_defs.h"
#include "server/engine/autodetect.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/resets.h"
#include "server/engine/service/service.h"
#include "server/engine/service/shm_server.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "vtarget/system.h"

namespace shell {
namespace {

// Also goes into the environment names that SaveStartupSettings looks up, so renaming the section
// changes both the place in the file and the overrides.
constexpr const char* kSection = "StartupOptions";
// The window's timer, without a window toolkit.
constexpr uint32_t kTickMs = 250;
constexpr const char* kMachineSection = "Polyprobe";
// How long the notice that the port mapper is starting stays up.
constexpr int kPortMapperNoticeSeconds = 5;
// Only an upper bound: Startup stops waiting as soon as the service is ready or a fatal code is
// set. Reaching the bound is not treated as an error, and start-up goes on.
constexpr uint32_t kRpcServiceReadyWaitMs = 60000;
// How long a port mapper the server started has to answer before the service registers with it
// (it answers within moments; a busy machine may keep it from running for a while).
constexpr int kPortMapperAnswerWaitMs = 10000;
constexpr const char* kPortChangeBlocked =
    "The port settings could not be changed: connections to the server are still open, so the interface cannot be "
    "re-initialised. Close the connections (Connection menu) and change the port settings again.";

// Accepts decimal digits only, from 1 to 65535, and writes *port only on success. Leading zeros
// pass ("00080" gives 80), while a sign or a blank is refused.
bool ParsePort(const std::string& s, uint16_t* port) {
    // Five digits at most keep v at or below 99999, so the sum below cannot overflow before the
    // range is tested.
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        // The cast matters: isdigit is undefined for a negative char other than EOF, which a byte
        // above 127 would be where char is signed.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// The message string for a failed auto-detection.
ShellText AutodetectFailureString(int rc) {
    struct Entry {
        int rc;
        ShellText string;
    };
    static const Entry kStrings[] = {
        {engine::kAutodetectCannotCreate, ShellText::kAutoConfigCannotWrite},
        {engine::kAutodetectPowerOff, ShellText::kAutoConfigPowerOff},
        {engine::kAutodetectUnknownUnit, ShellText::kUnitNotCompatible},
        {engine::kAutodetectResetFailed, ShellText::kAutoConfigUnitFailed},
    };
    for (const Entry& e : kStrings)
        if (e.rc == rc) return e.string;
    // A failure code without a row of its own gets the general text, so a new engine code still
    // produces a message.
    return ShellText::kAutoConfigFailed;
}

}  // namespace

// Looks the id up row by row and returns a string literal, which the caller may keep and must not
// free. An id without a row gives "" and not null, so callers can build a std::string from the
// result unchecked.
const char* ShellString(ShellText id) {
    struct Entry {
        ShellText id;
        const char* text;
    };
    static const Entry kTable[] = {
        {ShellText::kPortOpenFailed, "An error occurred whilst opening the specified port."},
        {ShellText::kAutoConfigFailed,
         "Auto-Configuration failed. Check the target power is on. Your chip may require manual "
         "configuration."},
        {ShellText::kAutoConfigCannotWrite,
         "Auto-Configuration failed - Failed to open a file for writing configuration information. Your "
         "directory structure may have changed."},
        {ShellText::kAutoConfigPowerOff, "Auto-Configuration failed - The target power appears to be off."},
        {ShellText::kAutoConfigUnitFailed, "Auto-Configuration failed - Failed to initialize interface unit."},
        {ShellText::kUnitNotCompatible, "The attached device is not compatible with this server."},
        {ShellText::kNoNetworkStack,
         "The current Start-up Options have 'Allow Network Connections' enabled but there is no TCP/IP stack "
         "installed on this machine.  Network connections have been disabled."},
        {ShellText::kPortMapperStarting, "Initializing the portmap service..."},
        {ShellText::kPortMapperMissing,
         "The portmap application was not found.  This application requires a portmapping utility to be "
         "running."},
        {ShellText::kInstallationDamaged,
         "The server installation is incomplete or damaged. You may wish to re-install the software. "},
    };
    for (const Entry& e : kTable)
        if (e.id == id) return e.text;
    return "";
}

// Printed on stdout for --help and on stderr after a refused command line. The text is separate
// from ParseCommandLine, so a new option has to be added in both places.
std::string UsageText() {
    return "Usage: PolyprobeServer [-A|/A] [--headless] [--minimised] [--board FILE] [--log FILE] [--port N] "
           "[--run-control MODE] [--help] [CONFIG.cfg]\n"
           "  -A, /A        auto-configure at start-up when no configuration is chosen\n"
           "  CONFIG.cfg    TAP configuration file to load at start-up\n"
           "  --headless    run without a window (also without a display, or in a build without one)\n"
           "  --minimised   start with the window minimised\n"
           "  --board FILE  virtual board file to use instead of the built-in board\n"
           "  --log FILE    write the protocol log to FILE\n"
           "  --port N      test mode: serve TCP and UDP on 127.0.0.1:N, no port mapper registration\n"
           "  --run-control MODE  run-control mode after every configuration load: 0 Independent,\n"
           "                1 All Run/Stop, 2 All Run, 3 Custom\n"
           "  --help        show this text\n";
}

// Collects everything in a local CommandLine and copies it to *out only at the end, so a refused
// command line leaves *out as it was and sets *error. A repeated option replaces its earlier
// value, but a second configuration file is refused.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop does not
        // read it again: for "--port 8080" at i = 0, i becomes 1 and the loop goes on at 2. An
        // empty value counts as missing.
        auto value = [&](const char* what, std::string* v) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                *error = std::string(what) + " needs a value";
                return false;
            }
            *v = args[++i];
            return true;
        };
        // The switch is exactly "A" behind its flag character; "-a" is no switch and "/a" a file name.
        if (a == "-A" || a == "/A") {
            cl.switchA = true;
        } else if (a == "--headless") {
            cl.headless = true;
        } else if (a == "--minimised") {
            cl.minimised = true;
        } else if (a == "--help" || a == "-h") {
            cl.help = true;
        } else if (a == "--board") {
            if (!value("--board", &cl.boardFile)) return false;
        } else if (a == "--log") {
            if (!value("--log", &cl.logFile)) return false;
        } else if (a == "--run-control") {
            std::string v;
            if (!value("--run-control", &v)) return false;
            // Exactly one character is allowed, which lets the digit be converted by subtraction
            // below: "3" gives 3, while "03" and "4" are refused.
            if (v.size() != 1 || v[0] < '0' || v[0] > '3') {
                *error = "--run-control needs a mode 0-3";
                return false;
            }
            cl.runControlMode = v[0] - '0';
        } else if (a == "--port") {
            std::string v;
            if (!value("--port", &v)) return false;
            if (!ParsePort(v, &cl.port)) {
                *error = "--port needs a port number 1-65535";
                return false;
            }
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        } else if (cl.configFile.empty()) {
            cl.configFile = a;
        } else {
            *error = "more than one configuration file given";
            return false;
        }
    }
    *out = cl;
    return true;
}

// The product name is what stands before "server" in the program's file name, found without regard
// to case but returned in the original spelling. "/opt/PolyprobeServer" has the base
// "PolyprobeServer", the match is at 9, and the result is "Polyprobe". A name without "server"
// gives the fixed default, and the result is cut at 51 characters.
std::string ProductNameFromExecutable(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    std::string lower = base;
    // Changes each character in place, so the lower-case copy keeps its length and a position
    // found in it is valid in base as well.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("server");
    if (at == std::string::npos) return "Polyprobe";
    return base.substr(0, std::min<size_t>(at, 51));
}

// Starts from the defaults of StartupSettings and replaces a field only where the settings give a
// usable value, so an empty settings file is a valid one.
StartupSettings LoadStartupSettings() {
    pp::Settings reg;
    StartupSettings s;
    std::string file = reg.GetString(kSection, "ConfigFile", "Not Found");
    // The file name and its option are taken together or not at all: with no ConfigFile, or with
    // option 0, both fields keep their defaults.
    if (file != "Not Found") {
        int option = reg.GetInt(kSection, "ConfigOption", 0);
        if (option != 0) {
            s.configOption = option;
            s.configFile = file;
        }
    }
    // 255 stands for "no such key" here and for StartPortmap, and leaves the default alone. Other
    // values are reduced to on or off: 7 counts as on, 0 and -1 as off.
    int remote = reg.GetInt(kSection, "RemoteAccessAllowed", 255);
    if (remote != 255) s.remoteAccessAllowed = remote > 0;
    int portmap = reg.GetInt(kSection, "StartPortmap", 255);
    if (portmap != 255) s.startPortmap = portmap > 0;
    std::string port = reg.GetString(kSection, "ParallelPort", "AUTO");
    // Any text other than the two port names means 0, which is saved again as "AUTO".
    s.parallelPort = port == "LPT1" ? 1 : port == "LPT2" ? 2 : 0;
    s.force4Bit = reg.GetInt(kSection, "Force4Bit", 0);
    // A negative value becomes 0 because Startup casts the number to unsigned, where -1 would turn
    // into 4294967295. This key has no row in kSavedSettings, so the server reads it but does not
    // write it back.
    s.maxConnectionsPerHost = std::max(0, reg.GetInt(kSection, "MaxConnectionsPerHost", s.maxConnectionsPerHost));
    return s;
}

namespace {

// The saved start-up settings: each value's key and its text as the settings file holds it.
struct SavedSetting {
    const char* key;
    // Gives the text from any StartupSettings, so that the same row can format both the current
    // and the loaded settings for comparison.
    std::string (*text)(const StartupSettings& s);
};
// SaveStartupSettings writes just these rows. A setting that is to survive the run needs a row
// here, with a text that LoadStartupSettings reads back to the same value.
const SavedSetting kSavedSettings[] = {
    {"ConfigFile", [](const StartupSettings& s) { return s.configFile; }},
    {"ConfigOption", [](const StartupSettings& s) { return std::to_string(s.configOption); }},
    {"StartPortmap", [](const StartupSettings& s) { return std::to_string(s.startPortmap); }},
    {"RemoteAccessAllowed", [](const StartupSettings& s) { return std::to_string(s.remoteAccessAllowed); }},
    {"ParallelPort",
     [](const StartupSettings& s) {
         return std::string(s.parallelPort == 1 ? "LPT1" : s.parallelPort == 2 ? "LPT2" : "AUTO");
     }},
    {"Force4Bit", [](const StartupSettings& s) { return std::to_string(s.force4Bit); }},
};

}  // namespace

// The second argument is the copy taken straight after loading, and it shows which values the run
// changed. If the environment gave ParallelPort as LPT2 and nobody touched it, both texts are
// "LPT2" and the row is skipped. After a change to port 1 the texts differ and "LPT1" is written.
void SaveStartupSettings(const StartupSettings& s, const StartupSettings& loaded) {
    pp::Settings reg;
    for (const SavedSetting& row : kSavedSettings) {
        const std::string text = row.text(s);
        // An environment override holds for the run it was given to: unless the run changed the
        // value itself, the file keeps its own.
        if (std::getenv(pp::Settings::EnvName(kSection, row.key).c_str()) != nullptr && text == row.text(loaded))
            continue;
        reg.SetString(kSection, row.key, text);
    }
}

// ---- window side ----

ShellWindow::ShellWindow(engine::Engine& eng, std::string productName, PublishedDriverList* driverList)
    : engine_(eng), doc_(eng, driverList), product_(std::move(productName)) {
    doc_.productName = product_;
    // Until a window shows them, messages are printed and kept for the window (start-up).
    doc_.showMessage = [this](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        doc_.KeepUnshown(text);
    };
    // The engine's snapshot starts from the document's settings.
    doc_.PublishOutputBits();
    doc_.PublishRunControl();
}

ShellWindow::~ShellWindow() { Stop(); }

// The set-up without a toolkit: ShellWindow runs its own thread. The thread starts before the
// engine is told of this window, so a notice sent from then on finds a thread to run it. A second
// call while the thread runs does nothing.
void ShellWindow::Start() {
    if (thread_.Running()) return;
    thread_.Start(
        [this] {
            // The frame timer of a window: the input bits, while the interface is ready. It never
            // waits on the chain: while a call holds it the bits are not read.
            uint32_t in1 = 0, in2 = 0;
            doc_.TryReadInputBits(&in1, &in2);
        },
        kTickMs);
    engine::SetNotificationWindow(engine_, this);
    doc_.PublishOutputBits();
    doc_.PublishRunControl();
    doc_.PublishJTAGTiming();
}

// Runs more than once at the end of a run (Shutdown, then the destructors), and after StartOn with
// a thread that was not started here, so both steps must bear that. The registration is withdrawn
// before the thread stops, and only if it is still this window's.
void ShellWindow::Stop() {
    if (engine::NotificationWindow(engine_) == this) engine::SetNotificationWindow(engine_, nullptr);
    thread_.Stop();
}

// Runs the waiting engine notices on the owner thread. Startup reads FatalCode straight afterwards
// and relies on the drain being finished when this returns.
void ShellWindow::Sync() {
    SendToOwner([this] { engine::DrainNotifications(engine_); });
}

// The set-up with a toolkit: its loop takes the place of the thread. loop_ has to be set before
// the engine learns of this window, because until then work for the owner would go to thread_,
// which is not running.
void ShellWindow::StartOn(OwnerLoop* loop) {
    loop_ = loop;
    doc_.viewFlushesLog = true;  // the log view's timer
    engine::SetNotificationWindow(engine_, this);
    doc_.PublishOutputBits();
    doc_.PublishRunControl();
}

// loop_ decides between the two set-ups, here and in the two methods below: StartOn sets it, and
// after Start it stays null.
bool ShellWindow::IsOwnerThread() const { return loop_ != nullptr ? loop_->IsOwnerThread() : thread_.IsOwnerThread(); }

void ShellWindow::SendToOwner(const std::function<void()>& fn) {
    if (loop_ != nullptr)
        loop_->Send(fn);
    else
        thread_.Send(fn);
}

void ShellWindow::PostToOwner(std::function<void()> fn) {
    if (loop_ != nullptr)
        loop_->Post(std::move(fn));
    else
        thread_.Post(std::move(fn));
}

// With a messageBox hook the text goes there and nowhere else. Without one it goes to stderr, to
// the messages kept for a later window and to the log; the icon is then dropped.
void ShellWindow::ShowMessageBox(const std::string& text, const std::string& caption, engine::MessageIcon icon) {
    if (messageBox) {
        messageBox(text, caption, icon);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    doc_.KeepUnshown(text);
    doc_.AppendLogText((text + "\n").c_str(), 1);
    doc_.FlushPendingLines();
}

// Without a hook the notice is queued, up to the same limit as unshown messages. Once the queue is
// full, further notices are dropped and the earliest ones stay.
void ShellWindow::ShowNotice(const std::string& text, int seconds) {
    if (notice) {
        notice(text, seconds);
        return;
    }
    if (unshownNotices.size() < ServerDocument::kMaxUnshownMessages) unshownNotices.push_back({text, seconds});
}

// ---- application ----

ServerApp::ServerApp(ServerEngine& server, vtarget::System& board, CommandLine cl, std::string executablePath)
    : cl_(std::move(cl)),
      executable_(std::move(executablePath)),
      engine_(server.engine),
      driverList_(server.driverList),
      board_(board),
      rpc_(server.engine) {}

ServerApp::~ServerApp() {
    // window_ is still null when Startup did not run or gave up on the board file.
    if (window_) window_->Stop();
}

// The callback holds this pointer, so the result must not outlive the ServerApp. installDir_ is
// filled by step 6 of Startup and is empty before that.
ConfigEnvironment ServerApp::Environment() {
    ConfigEnvironment env;
    env.installDir = installDir_;
    env.takeAutodetectFlag = [this] { return engine::Autodetect_TakeFileWritten(engine_); };
    return env;
}

// Closes the open TAP connections, lets the engine detect the chain and write a configuration
// file, then loads that file. Returns 1 if the file was loaded and 0 otherwise. The whole sequence
// runs inside one Call on the window's thread.
int ServerApp::AutoConfigure(bool normalSpeed) {
    return window_->Call([&] {
        ServerDocument& doc = window_->Document();
        // Without an install directory the bare file name is used, which puts the file in the
        // working directory.
        std::string path = installDir_.empty() ? std::string(engine::kAutoconfFileName)
                                               : installDir_ + "/" + engine::kAutoconfFileName;
        const int rc = doc.EngineWork([&] {
            uint32_t count = 0;
            uint32_t* taps = nullptr;
            engine::GetConnectedTAPList(engine_, &count, &taps);
            for (uint32_t i = 0; i < count; ++i) engine::TAPOp_CloseTapConnection(engine_, taps[i], 1);
            // The engine allocated the list, so it goes back through the engine's own function,
            // after the last use of taps.
            engine::FreeConnectedTAPList(taps);
            return engine::Autodetect_config(engine_, path.c_str(), normalSpeed ? 1 : 0);
        });
        if (rc != engine::kAutodetectOk) {
            doc.ReportMessage(ShellString(AutodetectFailureString(rc)));
            return 0;
        }
        // Comes after the check of rc, so a failed detection leaves the document's present
        // configuration in place, although the connections are closed by then.
        doc.ResetConfiguration(true);
        int ok = LoadConfiguration(path);
        // Done whether or not the load succeeded; the return value still reports the load.
        doc.runEngineWork([&] { engine::Reset_target(engine_, 0); });
        return ok;
    });
}

// Returns 1 on success. A file that cannot be applied gives 0, and neither the run-control mode
// nor the JTAG timing is touched. AutoConfigure calls this from inside its own Call, so Call must
// also work when it is already on the owner thread.
int ServerApp::LoadConfiguration(const std::string& path) {
    return window_->Call([&] {
        ServerDocument& doc = window_->Document();
        if (!doc.LoadAndApply(path, Environment())) return 0;
        // Without a Run Control menu the command line chooses the mode a new configuration gets.
        if (cl_.runControlMode >= 0) doc.SetRunControlMode(static_cast<uint32_t>(cl_.runControlMode));
        doc.ApplyJTAGTiming();
        return 1;
    });
}

// Picks one source, in this order: the file on the command line, saved option 3 (a file), option 4
// (detection not at normal speed), then option 2 or the -A switch (normal speed). With option 3
// saved, -A therefore has no effect. The results are not passed on, so a failed load does not stop
// the server.
void ServerApp::StartupConfiguration() {
    if (settings_.commandLineFileFlag) {
        LoadConfiguration(settings_.commandLineFile);
        return;
    }
    int option = settings_.configOption;
    if (option == 3) {
        LoadConfiguration(settings_.configFile);
    } else if (option == 4) {
        AutoConfigure(false);
    } else if (option == 2 || settings_.switchA) {
        AutoConfigure(true);
    }
}

// Returns 0 when the server is ready, 2 when the board file cannot be loaded, and 1 after a fatal
// notice, in which case FatalExit has already run Shutdown.
int ServerApp::Startup() {
    // 1. Settings.
    settings_ = LoadStartupSettings();
    // Must be copied before anything below changes settings_, for instance when step 7 turns
    // network access off; SaveStartupSettings compares against it.
    loadedSettings_ = settings_;
    settingsLoaded_ = true;
    // 2. The engine's locks; the product name.
    engine::InitialiseMultiThreading(engine_);
    engine::SetConnectionsPerPeer(engine_, static_cast<uint32_t>(settings_.maxConnectionsPerHost));
    locksCreated_ = true;
    product_ = ProductNameFromExecutable(executable_);
    // 3. The virtual board (stands in for the hardware) behind the engine's port, the command
    //    line, the window side.
    virtualport::Install(engine_, board_);
    if (!cl_.boardFile.empty()) {
        std::string error;
        if (!board_.LoadBoardFile(cl_.boardFile, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    // These three fields have no row in kSavedSettings, so a file or -A given on the command line
    // holds for this run only.
    settings_.commandLineFileFlag = cl_.configFile.empty() ? 0 : 1;
    settings_.commandLineFile = cl_.configFile;
    settings_.switchA = cl_.switchA ? 1 : 0;
    window_ = std::make_unique<ShellWindow>(engine_, product_, &driverList_);
    if (loop_ != nullptr)
        window_->StartOn(loop_);
    else
        window_->Start();
    window_->Call([&] {
        window_->Document().SetTitle(window_->Document().WindowTitle());
        return 0;
    });
    // 4. Only one server per user. The protocol log is opened only after that: a second server
    //    given the running one's log file must not empty it.
    presence_.Check(engine_, kEndingServerWaitMs);
    // Delivers what the check has posted; without it FatalCode could be read before the notice of
    // a running server had arrived.
    window_->Sync();
    if (window_->FatalCode()) return FatalExit(window_->FatalCode());
    if (!cl_.logFile.empty()) {
        window_->Call([&] {
            ServerDocument& doc = window_->Document();
            doc.SetLogFileName(cl_.logFile);
            engine::service::Switches(engine_).menu = 1;
            if (!doc.OpenLogFile()) std::fprintf(stderr, "cannot open the log file %s\n", cl_.logFile.c_str());
            return 0;
        });
    }
    // 5. The engine (its start-up brings up the shared-memory server).
    engine::service::RegisterSharedMemoryWithEngine(engine_);
    uint32_t mode = 0;
    TAPOp_Error rc = window_->Call([&] {
        return engine::TAPOp_Initialise(engine_, static_cast<uint32_t>(settings_.parallelPort),
                                        static_cast<uint32_t>(settings_.force4Bit), &mode);
    });
    // Set whatever rc says, so Shutdown closes connections and finalises the engine after a failed
    // initialise too. The failure is only reported, and start-up goes on.
    engineStarted_ = true;
    portMode_ = mode;
    ReportInitialiseResult(rc);
    // 6. The install directory.
    pp::Settings reg;
    installDir_ = reg.GetString(kMachineSection, "ppdpath", "");
    if (installDir_.empty())
        window_->Call([&] { window_->Document().ReportMessage(ShellString(ShellText::kInstallationDamaged)); });
    // 7. Network services, behind the crash guard.
    if (settings_.remoteAccessAllowed) {
        bool ok = false;
        // The flag is written before the probe and cleared after it. If the process dies inside
        // the probe, the 1 stays in the file; the next start reads it, skips the probe, runs
        // without network access and clears the flag.
        if (reg.GetInt(kSection, "NetworkStartupFail", 0) == 0) {
            reg.SetInt(kSection, "NetworkStartupFail", 1);
            ok = engine::service::ProbeNetworkServices() != 0;
        }
        if (!ok) {
            window_->Call([&] { window_->Document().ReportMessage(ShellString(ShellText::kNoNetworkStack)); });
            // Changed in settings_ itself, so Shutdown writes both values to the file and later
            // starts find network access off as well.
            settings_.remoteAccessAllowed = 0;
            settings_.startPortmap = 0;
        }
    }
    reg.SetInt(kSection, "NetworkStartupFail", 0);
    // The port mapper, when the options ask for it, before the service registers with it (never in
    // the fixed-port test mode, which registers nothing).
    if (settings_.startPortmap && settings_.remoteAccessAllowed && cl_.port == 0) StartPortMapper();
    if (settings_.remoteAccessAllowed) {
        rpc_.SetTestPort(cl_.port);
        std::thread([this] { rpc_.Run(); }).detach();
        // The server is not ready before its transports listen: a client that connects as soon
        // as it sees the ready signal must find them. A thread that fails ends the server through
        // its fatal notice; the bound is only against a service thread that never comes back,
        // and generous, since on a busy machine the thread may wait long to run.
        const uint32_t waitStart = pp::MonotonicMs();
        while (pp::MonotonicMs() - waitStart < kRpcServiceReadyWaitMs && !rpc_.Ready() && !window_->FatalCode()) {
            if (loop_ != nullptr) loop_->Pump();  // the window thread answers the service's notices
            pp::SleepMs(5);
        }
        // This only adds a hint for the user. The fatal code itself is acted on at the end of
        // Startup. With a fixed test port nothing is registered, so the hint would not apply.
        if (window_->FatalCode() && cl_.port == 0 && !PortMapperAnswers())
            std::fprintf(stderr,
                         "PolyprobeServer: no port mapper (rpcbind) answers on this machine, so network clients "
                         "cannot find the server; start rpcbind, or let the server start it (start-up option "
                         "StartPortmap)\n");
    }
    // 8. The start-up configuration.
    StartupConfiguration();
    // 9. Ready.
    {
        pp::NamedEvent ready;
        if (ready.Create("POLYPROBE_SERVER_READY", false, false) && !ready.Created()) ready.Set();
    }
    window_->Sync();
    return window_->FatalCode() ? FatalExit(window_->FatalCode()) : 0;
}

// Turns the engine's result into at most one message and changes nothing else. kOk and
// kErrInterfaceOpen pass silently, an unknown unit has its own text, and any other code is shown
// as a failure to open the port.
void ServerApp::ReportInitialiseResult(TAPOp_Error rc) {
    if (rc == engine::kErrUnknownUnit) {
        window_->Call([&] { window_->Document().ReportMessage(ShellString(ShellText::kUnitNotCompatible)); });
    } else if (rc != engine::kOk && rc != engine::kErrInterfaceOpen) {
        window_->Call([&] { window_->Document().ReportMessage(ShellString(ShellText::kPortOpenFailed)); });
    }
}

// Stops the engine and starts it again with other port settings. When a connection is still open
// it returns early, with settings_ and portMode_ unchanged.
TAPOp_Error ServerApp::RestartEngine(int32_t parallelPort, int32_t force4Bit) {
    uint32_t mode = portMode_;
    // The engine stops only when no connection is open; one opened after the question (or one
    // the forced close could not end) keeps it running on the old port, and the user is told so.
    if (window_->Call([this] { return engine::TAPOp_Finalise(engine_); }) == pp::tapop::kErrConnectionOpen) {
        window_->Call([&] { window_->Document().ReportMessage(kPortChangeBlocked); });
        return pp::tapop::kErrConnectionOpen;
    }
    const TAPOp_Error rc = window_->Call([&] {
        return engine::TAPOp_Initialise(engine_, static_cast<uint32_t>(parallelPort), static_cast<uint32_t>(force4Bit),
                                        &mode);
    });
    ReportInitialiseResult(rc);
    // Stored even if the new initialise failed, so the user's choice is what Shutdown saves.
    settings_.parallelPort = parallelPort;
    settings_.force4Bit = force4Bit;
    portMode_ = mode;
    return rc;
}

void ServerApp::StartPortMapper() {
    pp::Settings reg;
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is not set, and a std::string must not be built from null, hence
    // the "" in its place.
    const std::string program =
        FindPortMapper(reg.GetString(kMachineSection, "servpath", ""), path != nullptr ? path : "");
    std::string error;
    // None of the outcomes stops the start-up; apart from a mapper that was already running, each
    // one is shown to the user.
    switch (portMapper_.StartIfNeeded(program, PortMapperAnswers, kPortMapperAnswerWaitMs, &error)) {
        case PortMapper::Result::kNotFound:
            window_->Call([&] {
                window_->ShowMessageBox(ShellString(ShellText::kPortMapperMissing), "Warning",
                                        engine::MessageIcon::kExclamation);
            });
            break;
        case PortMapper::Result::kStarted:
            window_->Call([&] {
                window_->ShowNotice(ShellString(ShellText::kPortMapperStarting), kPortMapperNoticeSeconds);
                window_->Document().AppendLogText(
                    (std::string(ShellString(ShellText::kPortMapperStarting)) + "\n").c_str(), 1);
            });
            break;
        case PortMapper::Result::kFailed:
            window_->Call([&] {
                window_->Document().ReportMessage("The port mapper could not be started (" + error +
                                                  "); network clients cannot find this server.");
            });
            break;
        case PortMapper::Result::kAlreadyRunning:
            break;
    }
}

// The code is not used: whatever the fatal reason, the server is shut down and the exit code is 1.
int ServerApp::FatalExit(uint32_t) {
    Shutdown();
    return 1;
}

// The three signals must already be blocked, as RunServer does, or their default action would end
// the process instead of waking this wait. A timeout or an interruption returns -1 and the loop
// goes round, so a fatal code is noticed within about 100 ms. Returns 1 for a fatal code and 0 for
// a signal.
int ServerApp::WaitForEnd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    timespec wait{0, 100 * 1000 * 1000};
    for (;;) {
        if (window_->FatalCode()) return 1;
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig > 0) return 0;
    }
}

// Reached from the normal end of a run, from FatalExit and from the exit guard, possibly after a
// start-up that broke off. The flags keep the engine, the settings and the locks from being closed
// down twice or without having been set up. The window's thread has to last until the log is
// closed, because the engine and the document are worked on there.
void ServerApp::Shutdown() {
    // A server started meanwhile waits for this one to have gone.
    presence_.MarkEnding();
    if (window_ && engineStarted_) {
        window_->Call([&] {
            // Without a window to ask, closing the server closes the agents' connections first.
            uint32_t count = 0;
            uint32_t* taps = nullptr;
            engine::GetConnectedTAPList(engine_, &count, &taps);
            for (uint32_t i = 0; i < count; ++i) engine::TAPOp_CloseTapConnection(engine_, taps[i], 1);
            engine::FreeConnectedTAPList(taps);
            return engine::TAPOp_Finalise(engine_);
        });
        engineStarted_ = false;
    }
    engine::service::FreeDriverDetailsBuffer(engine_);
    if (settingsLoaded_) {
        // Runs after the engine has closed, so it saves the values as the run left them, including
        // those set by RestartEngine.
        SaveStartupSettings(settings_, loadedSettings_);
        settingsLoaded_ = false;
    }
    // Has to come before portMapper_.Stop() below: a registration can only be withdrawn while the
    // port mapper still answers.
    rpc_.Unregister();
    presence_.Release();
    if (window_) {
        // Last chance for notices still waiting to be handled, while the thread runs and the log
        // is open.
        window_->Sync();
        window_->Call([&] {
            window_->Document().CloseLogFile();
            return 0;
        });
        window_->Stop();
    }
    // A port mapper this server started goes with it; one that was running before stays.
    portMapper_.Stop();
    // Last of all, since the steps above still call into the engine, which uses these locks.
    if (locksCreated_) {
        engine::FinaliseMultiThreading(engine_);
        locksCreated_ = false;
    }
}

}  // namespace shell
