// Test helpers: a PolyprobeServer child process with its output collected, and a free local port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace shelltest {

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether a port is free for both the stream and the datagram socket a server binds.
inline bool PortIsFree(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool free = true;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int t = socket(AF_INET, type, 0);
        free = free && t >= 0 && bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (t >= 0) close(t);
    }
    return free;
}

// A port no socket uses now, for a server a test starts. It is drawn at random below the system's
// range of ephemeral ports: a port the system handed out for a moment (the usual "bind to 0")
// may be handed to any client's outgoing connection before the server binds it, and the tests
// run many clients at once.
inline uint16_t FreePort() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the ephemeral range where it leaves room, else above it, else anywhere.
    constexpr int kLowest = 10000, kRoom = 1000;
    int first = kLowest, last = 65535;
    if (low - kLowest > kRoom) {
        last = low - 1;
    } else if (65535 - high > kRoom) {
        first = high + 1;
    }
    std::random_device seed;
    std::mt19937 draw(seed() ^ static_cast<uint32_t>(getpid()));
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(draw));
        if (PortIsFree(port)) return port;
    }
    return 0;
}

// A scratch folder holding the shipped configurations, with the server's settings pointed at it
// (its own instance name, settings and install folder; the port mapper is not started). Returns
// the folder, or "" when it cannot be made.
inline std::string ScratchServerSettings(const std::string& instance) {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/pp-" + instance + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    for (const auto& e : fs::directory_iterator(Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs"))
        fs::copy(e.path(), pattern + "/" + e.path().filename().string());
    setenv("POLYPROBE_INSTANCE", (instance + std::to_string(getpid())).c_str(), 1);
    setenv("POLYPROBE_CONFIG_DIR", pattern.c_str(), 1);
    setenv("POLYPROBE_MACHINE_CONFIG", (pattern + "/machine.ini").c_str(), 1);
    setenv("POLYPROBE_POLYPROBE_PPDPATH", pattern.c_str(), 1);
    setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
    return pattern;
}

// A running server process; stdout and stderr are collected through pipes.
struct ServerProcess {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string stdoutText, stderrText;

    bool Start(const std::vector<std::string>& args, std::string* error) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return false;
        pp::SpawnOptions opt;
        opt.stdoutFd = o[1];
        opt.stderrFd = e[1];
        std::string path = Env("POLYPROBE_BUILD_DIR") + "/server/shell/PolyprobeServer";
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        bool ok = pp::SpawnProcess(path, argv, &pid, opt, error);
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
        return ok;
    }
    void Drain(int ms) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) return;
        char buf[4096];
        if (fds[0].revents) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) stdoutText.append(buf, static_cast<size_t>(n));
        }
        if (fds[1].revents) {
            ssize_t n = read(err, buf, sizeof buf);
            if (n > 0) stderrText.append(buf, static_cast<size_t>(n));
        }
    }
    bool WaitReady(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (stdoutText.find("PolyprobeServer ready") != std::string::npos) return true;
            int code;
            if (pp::WaitProcess(pid, 0, &code)) {
                pid = -1;
                return false;
            }
            Drain(50);
        }
        return false;
    }
    // Waits for the end; the exit code, or -1 on time-out.
    int WaitExit(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int code = -1;
        while (std::chrono::steady_clock::now() < end) {
            Drain(20);
            if (pp::WaitProcess(pid, 0, &code)) {
                for (int i = 0; i < 5; ++i) Drain(10);
                pid = -1;
                return code;
            }
        }
        return -1;
    }
    int Stop() {
        if (pid <= 0) return -2;
        kill(pid, SIGTERM);
        int code = WaitExit(30);
        if (code == -1) pp::TerminateProcess(pid, 100);
        return code;
    }
    ~ServerProcess() {
        if (pid > 0) pp::TerminateProcess(pid, 2000);
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
};

// Starts a server on a free port and waits until it is ready; args(port) gives its command line.
// The port is free when chosen but nothing holds it until the server binds it: under load another
// process can take it in between (any outgoing connection draws from the same range). A server that
// ends because it could not bind its port is started again on another one.
inline bool StartOnFreePort(ServerProcess& s, const std::function<std::vector<std::string>(uint16_t)>& args,
                            uint16_t* port, std::string* error, int readySeconds = 60) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *port = FreePort();
        if (*port == 0) {
            *error = "no free port";
            return false;
        }
        s.stdoutText.clear();
        s.stderrText.clear();
        if (s.out >= 0) close(s.out);
        if (s.err >= 0) close(s.err);
        s.out = s.err = -1;
        if (!s.Start(args(*port), error)) return false;
        if (s.WaitReady(readySeconds)) return true;
        *error = s.stderrText;
        const bool portTaken = s.pid < 0 && s.stderrText.find("cannot create") != std::string::npos;
        if (!portTaken) return false;
    }
    return false;
}

}  // namespace shelltest
