// The program of PolyprobeServer (shell::RunServer): serves TAP operations over ONC RPC and the
// shared-memory channel, with a window or headless.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "server/shell/server_main.h"
#include "vtarget/cores/registration.h"
#include "vtarget/system.h"

namespace {

// Watches the termination signals while the server starts. The start-up may wait long (a large
// board, a slow file); a termination signal then ends the process as it would end any program,
// after saying so. Once the start-up is over the watch ends and hands a signal that it took
// late back to the process, for the main thread's wait.
class StartupSignalWatch {
public:
    explicit StartupSignalWatch(const sigset_t& set) : set_(set), thread_([this] { Watch(); }) {}
    ~StartupSignalWatch() { End(); }
    StartupSignalWatch(const StartupSignalWatch&) = delete;
    StartupSignalWatch& operator=(const StartupSignalWatch&) = delete;

    void End() {
        if (!thread_.joinable()) return;
        over_ = true;
        thread_.join();
    }

private:
    void Watch() {
        const timespec poll{0, 50 * 1000 * 1000};
        while (!over_) {
            const int sig = sigtimedwait(&set_, nullptr, &poll);
            if (sig <= 0) continue;
            if (over_) {
                kill(getpid(), sig);  // the start-up is over: the main thread takes it
                return;
            }
            std::fprintf(stderr, "PolyprobeServer: start-up ended by signal %d\n", sig);
            std::fflush(stderr);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
        }
    }

    sigset_t set_;
    std::atomic<bool> over_{false};
    std::thread thread_;
};

// Bounds the shutdown. The orderly shutdown closes the engine, which waits for a call in progress;
// should one never end, or a second termination signal arrive meanwhile, the process ends at once
// after saying so (the shared-memory objects left behind are replaced at the next start).
class ShutdownBound {
public:
    explicit ShutdownBound(const sigset_t& set) : set_(set), thread_([this] { Watch(); }) {}
    ~ShutdownBound() {
        over_ = true;
        thread_.join();
    }
    ShutdownBound(const ShutdownBound&) = delete;
    ShutdownBound& operator=(const ShutdownBound&) = delete;

private:
    void Watch() {
        const timespec poll{0, 50 * 1000 * 1000};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(shell::kShutdownBoundMs);
        while (!over_) {
            const int sig = sigtimedwait(&set_, nullptr, &poll);
            if (over_) return;
            if (sig > 0 || std::chrono::steady_clock::now() >= end) {
                static const char kMessage[] = "PolyprobeServer: shutdown did not finish; ending at once\n";
                (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
                _exit(1);
            }
        }
    }

    sigset_t set_;
    std::atomic<bool> over_{false};
    std::thread thread_;
};

// Ends the run in order when the process exits from inside it. A window toolkit ends the process
// itself when its display goes away (the X server ended, an ssh session closed), from the middle of
// the window's loop: the exit handlers would then destroy the engine while its threads still run.
// Registered after the engine was made, the guard's handler runs before that: it shuts the server
// down as the end of a run does (the engine's threads stopped in order, the settings saved, the
// presence flag and the channel's objects released), within the shutdown bound, and ends the
// process there, without the destructors of what the service's threads still use.
class RunExitGuard {
public:
    RunExitGuard(shell::ServerApp& app, shell::WindowFrontEnd* window, const sigset_t& set)
        : app_(app), window_(window), set_(set) {
        // Once per process: the handler looks for the run that is armed.
        static const bool registered = std::atexit(OnExit) == 0;
        static_cast<void>(registered);
        Armed().store(this);
    }
    ~RunExitGuard() { Disarm(); }
    RunExitGuard(const RunExitGuard&) = delete;
    RunExitGuard& operator=(const RunExitGuard&) = delete;

    // The run ends by its own path from here.
    void Disarm() {
        RunExitGuard* self = this;
        Armed().compare_exchange_strong(self, nullptr);
    }

private:
    static std::atomic<RunExitGuard*>& Armed() {
        // The armed run: process-wide because the exit handler takes no argument.
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
        static std::atomic<RunExitGuard*> armed{nullptr};
        return armed;
    }

    static void OnExit() {
        RunExitGuard* guard = Armed().exchange(nullptr);
        if (guard == nullptr) return;
        std::fprintf(stderr, "PolyprobeServer: the process is ending while the server runs; shutting down\n");
        std::fflush(stderr);
        if (guard->window_ != nullptr) guard->window_->Abandon();
        {
            ShutdownBound bound(guard->set_);
            guard->app_.Shutdown();
        }
        std::fflush(nullptr);
        _exit(1);
    }

    shell::ServerApp& app_;
    shell::WindowFrontEnd* window_;
    sigset_t set_;
};

}  // namespace

namespace shell {

int RunServer(int argc, char** argv, WindowFrontEnd* frontEnd) {
    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine cl;
    std::string error;
    if (!ParseCommandLine(args, &cl, &error)) {
        std::fprintf(stderr, "PolyprobeServer: %s\n%s", error.c_str(), UsageText().c_str());
        return 2;
    }
    if (cl.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    // The window unless --headless; without a display (or in a build without a window) the
    // server says so once and runs headless.
    bool window = false;
    if (!cl.headless) {
        std::string why = "this build has no window";
        window = frontEnd != nullptr && frontEnd->DisplayAvailable(&why);
        if (!window) std::fprintf(stderr, "PolyprobeServer: %s; running headless\n", why.c_str());
    }
    // Termination signals are taken by the main thread only; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The virtual board and the server's one engine (with the driver list it offers). They live to
    // the end of the process: the RPC service's threads are never joined, and a call they run may
    // still reach the engine, and through its port the board, while the process exits (the board,
    // made first, goes last). They are the program's edge: every part below gets them passed in.
    // The board is built from the virtual cores' kit: their device kinds, and one Tarn316 core as
    // the board used when none is named.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static vtarget::System board(vcores::CoreBoardKit());
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the engine, beside the board
    static ServerEngine server;
    ServerApp app(server, board, cl, argv[0]);
    if (window) app.SetOwnerLoop(frontEnd->Open(argc, argv));
    RunExitGuard exitGuard(app, window ? frontEnd : nullptr, set);
    StartupSignalWatch watch(set);
    int rc = app.Startup();
    watch.End();
    if (rc != 0) {
        exitGuard.Disarm();
        if (window) {
            frontEnd->StartupFailed(app);
            frontEnd->Close();
        }
        return rc;
    }
    std::printf("PolyprobeServer ready\n");
    std::fflush(stdout);
    rc = window ? frontEnd->Run(app) : app.WaitForEnd();
    {
        ShutdownBound bound(set);
        app.Shutdown();
        exitGuard.Disarm();
        if (window) frontEnd->Close();
    }
    return rc;
}

}  // namespace shell
