// A PolyprobeServer child process on the shipped two-core virtual board (Tarn316 on TAP 0,
// Tarn512 on TAP 1) at a free fixed port, with the shipped configuration and a Tarn316 driver
// file in a scratch directory that the agent's settings point at. Header-only: the tests that
// use it link the driver-file builder and the core profiles themselves.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/shell/tests/server_process.h"
#include "tests/support/host_run.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POLYPROBE_SANITIZER_INTERCEPTS_XDR 1
// The file of the library that holds `symbol` ("" when none does).
inline std::string LibraryOf(void* handle, const char* symbol) {
    void* address = dlsym(handle, symbol);
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}
#endif

// Under AddressSanitizer and ThreadSanitizer the runtime binds its interceptors of the XDR
// routines when the program starts; rdihost loads the RPC library only later, with the agent,
// so the child gets it preloaded right after the runtime.
inline void PreloadRpcLibraryForSanitizer() {
#if defined(POLYPROBE_SANITIZER_INTERCEPTS_XDR)
#if defined(__SANITIZE_ADDRESS__)
    const char* const runtimeInit = "__asan_init";
#else
    const char* const runtimeInit = "__tsan_init";
#endif
    void* tirpc = dlopen("libtirpc.so.3", RTLD_NOW | RTLD_GLOBAL);
    const std::string runtime = LibraryOf(RTLD_DEFAULT, runtimeInit);
    const std::string rpc = tirpc != nullptr ? LibraryOf(tirpc, "clnt_create") : "";
    if (rpc.empty()) return;
    // A runtime of its own (a shared library, as GCC links it) goes first; a runtime linked into
    // each program (as clang links it) is already there, and the program itself cannot be preloaded.
    const bool sharedRuntime = runtime.find(".so") != std::string::npos;
    setenv("LD_PRELOAD", (sharedRuntime ? runtime + ":" + rpc : rpc).c_str(), 1);
#endif
}

struct BoardServer {
    std::string dir;
    uint16_t port = 0;
    shelltest::ServerProcess* server = nullptr;

    // tag names the scratch directory (/tmp/pp-<tag>-XXXXXX) and prefixes the instance name;
    // extraArgs go to the server before its configuration file (e.g. --log FILE); edit, when
    // given, rewrites the shipped board's text first (same chain, other device settings). On
    // failure says why in *error and returns false.
    // The board (under vtarget/cores/boards), the server configuration (under
    // server/shell/configs) and the cores whose driver files the scratch directory gets; set
    // before Start to run another shipped board.
    std::string boardFile = "tarn3_tarn5.board";
    std::string configFile = "tarn3_tarn5.cfg";
    std::vector<const coreprofiles::CoreProfile*> driverFiles = {&vcores::Tarn316Profile()};

    bool Start(const std::string& tag, const std::string& instancePrefix, std::string* error,
               const std::vector<std::string>& extraArgs = {},
               const std::function<std::string(const std::string&)>& edit = nullptr) {
        namespace fs = std::filesystem;
        std::string pattern = "/tmp/pp-" + tag + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "mkdtemp failed";
            return false;
        }
        dir = pattern;
        const std::string configs = shelltest::Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs";
        for (const auto& e : fs::directory_iterator(configs))
            fs::copy(e.path(), dir + "/" + e.path().filename().string());
        for (const coreprofiles::CoreProfile* profile : driverFiles) {
            auto built = ppdbuild::BuildPpdImage(*profile, ppdbuild::ByteOrder::kLittle);
            if (!built.ok()) {
                *error = built.error;
                return false;
            }
            std::ofstream(dir + "/" + profile->header.name + ".ppd", std::ios::binary)
                .write(reinterpret_cast<const char*>(built.image.data()),
                       static_cast<std::streamsize>(built.image.size()));
        }
        setenv("POLYPROBE_INSTANCE", (instancePrefix + std::to_string(getpid())).c_str(), 1);
        setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
        setenv("POLYPROBE_MACHINE_CONFIG", (dir + "/machine.ini").c_str(), 1);
        setenv("POLYPROBE_POLYPROBE_PPDPATH", dir.c_str(), 1);
        setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
        server = new shelltest::ServerProcess;
        std::string board = shelltest::Env("POLYPROBE_SOURCE_DIR") + "/vtarget/cores/boards/" + boardFile;
        if (edit) {
            std::ifstream in(board);
            std::stringstream text;
            text << in.rdbuf();
            board = dir + "/edited.board";
            std::ofstream(board) << edit(text.str());
        }
        const auto args = [&](uint16_t p) {
            std::vector<std::string> a = {"--headless", "--port", std::to_string(p), "--board", board};
            a.insert(a.end(), extraArgs.begin(), extraArgs.end());
            a.push_back(dir + "/" + configFile);
            return a;
        };
        if (!shelltest::StartOnFreePort(*server, args, &port, error)) return false;
        setenv("POLYPROBE_TAPOP_PORT", std::to_string(port).c_str(), 1);
        PreloadRpcLibraryForSanitizer();  // after the server started: it links the library itself
        return true;
    }

    void Stop() {
        if (server != nullptr) {
            server->Stop();
            delete server;
            server = nullptr;
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
        unsetenv("POLYPROBE_TAPOP_PORT");
        unsetenv("LD_PRELOAD");
        unsetenv("POLYPROBE_POLYPROBE_PPDPATH");
    }
};

// What rdihost is asked to do against a BoardServer on this machine.
struct RdiHostSession {
    RdiHostSession(std::string tapPosition, std::string driverName, std::vector<std::string> hostOptions = {})
        : tap(std::move(tapPosition)), driver(std::move(driverName)), options(std::move(hostOptions)) {}

    std::string tap;
    std::string driver;
    std::vector<std::string> options;  // rdihost options before the commands
    std::string agent;                 // the build's agent library when empty
    int timeoutMs = 60000;
};

// rdihost with the agent library against `server`: the session's TAP, driver and options, then
// the host commands `commands`.
inline HostRun RunRdiHost(const BoardServer& server, const RdiHostSession& session, const std::string& commands) {
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    std::vector<std::string> argv = {
        host,        "--agent",   session.agent.empty() ? build + "/agent/libPolyprobe.so" : session.agent,
        "--server",  "127.0.0.1", "--tap",
        session.tap, "--driver",  session.driver};
    argv.insert(argv.end(), session.options.begin(), session.options.end());
    argv.insert(argv.end(), {"-c", commands});
    return RunHostProgram(host, argv, server.dir, session.timeoutMs);
}

}  // namespace testsupport
