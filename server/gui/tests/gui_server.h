// The server with its window in this process, on the shipped two-core virtual board (Tarn316 on
// TAP 0, Tarn512 on TAP 1) at a free fixed port, with the shipped configurations in a scratch
// directory that the settings point at; and a TAPOp client that opens and closes connections
// over RPC from its own thread while the window thread keeps running. One per test process: the
// programs' main (one_server_main.cpp) runs each test in a process of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tapop.h"
#include "server/gui/main_window.h"
#include "server/gui/owner_loop.h"
#include "server/shell/shell.h"
#include "server/shell/tests/server_process.h"
#include "tests/support/tapop_rpc_client.h"
#include "vtarget/cores/registration.h"
#include "vtarget/system.h"

namespace guitest {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "servergui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the window thread's events until done() or the time is up; done()'s last answer.
inline bool PumpUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return done();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs fn on a thread of its own while the window thread keeps handling the engine's notices.
template <typename F>
auto OffThread(F fn) -> decltype(fn()) {
    auto f = std::async(std::launch::async, fn);
    PumpUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return f.get();
}

// The auto-detection's pause after it has measured the chain (the engine's 1000 ms probe wait),
// held while the test looks at the window at work: at most ten seconds, so that a window that
// cannot be seen at work fails rather than hangs. Install with engine::SetProbeSleeper.
struct HeldPause {
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool held = false;
    static inline bool released = false;
    static void Sleep(uint32_t ms) {
        if (ms != 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        std::unique_lock<std::mutex> l(m);
        held = true;
        cv.wait_for(l, std::chrono::seconds(10), [] { return released; });
        held = false;
    }
    static void Release() {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    static bool Held() {
        std::lock_guard<std::mutex> l(m);
        return held;
    }
};

struct GuiServer {
    std::string dir;
    uint16_t port = 0;
    std::unique_ptr<gui::GuiOwnerLoop> loop;
    std::unique_ptr<shell::ServerApp> app;
    std::unique_ptr<gui::MainWindow> window;
    // The server's engine and its board, which the window reaches only through its document.
    engine::Engine* engine = nullptr;
    vtarget::System* target = nullptr;
    // Every box and question the window showed; questions are answered with `answer`.
    std::vector<QString> messages;
    QMessageBox::StandardButton answer = QMessageBox::Yes;

    // Starts the server with `config` (a file of the shipped configurations, "" for none) on the
    // shipped two-core board or on `board` (a path).
    void Start(const std::string& config = "tarn3_tarn5.cfg", const std::string& board = "") {
        App();
        dir = shelltest::ScratchServerSettings("gui");
        ASSERT_FALSE(dir.empty());
        const std::string source = shelltest::Env("POLYPROBE_SOURCE_DIR");
        port = shelltest::FreePort();
        ASSERT_NE(port, 0);
        shell::CommandLine cl;
        cl.port = port;
        cl.boardFile = board.empty() ? source + "/vtarget/cores/boards/tarn3_tarn5.board" : board;
        if (!config.empty()) cl.configFile = dir + "/" + config;
        loop = std::make_unique<gui::GuiOwnerLoop>();
        // The board and the engine live as long as the test program, as the server's do: the RPC
        // service's threads are never joined.
        static vtarget::System virtualBoard(vcores::CoreBoardKit());
        static shell::ServerEngine server;
        app = std::make_unique<shell::ServerApp>(server, virtualBoard, cl, "PolyprobeServer");
        app->SetOwnerLoop(loop.get());
        ASSERT_EQ(app->Startup(), 0);
        engine = &server.engine;
        target = &virtualBoard;
        window = std::make_unique<gui::MainWindow>(*app);
        window->ask = [this](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons buttons) {
            messages.push_back(text);
            return buttons.testFlag(answer) ? answer : QMessageBox::Ok;
        };
        window->resize(1000, 700);
        window->show();
    }

    void Stop() {
        if (!app) return;
        window.reset();
        loop->Stop();
        app->Shutdown();
        app.reset();
        loop.reset();
        std::filesystem::remove_all(dir);
    }
    ~GuiServer() { Stop(); }

    // Opens a connection over RPC on a TAP for a driver; the connection id, or -1.
    int Open(uint32_t tap, const char* driver, const char* debugger) {
        const uint16_t p = port;
        return OffThread([=] {
            testsupport::RpcClient c(p);
            return c.ok() ? c.OpenConnection(static_cast<uint8_t>(tap), driver, debugger) : -1;
        });
    }
    bool Close(int id) {
        const uint16_t p = port;
        return OffThread([=] {
            testsupport::RpcClient c(p);
            uint8_t connectId = static_cast<uint8_t>(id);
            TAPOp_Error err = pp::tapop::FromCode(-1);
            return c.Call(2, &connectId, &err) == RPC_SUCCESS && err == pp::tapop::kOk;
        });
    }
};

}  // namespace guitest
