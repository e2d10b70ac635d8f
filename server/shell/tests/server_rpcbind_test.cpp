// The server registers program 858993459 (0x33333333) version 5 with the port mapper over TCP and
// UDP, and removes the registration when it shuts down; on a machine where no port mapper runs it
// starts one first (and ends it again at exit).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <rpc/rpc.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tapop.h"
#include "server/shell/tests/port_mapper.h"
#include "server/shell/tests/server_process.h"

namespace {

using namespace std::chrono_literals;
using shelltest::EnsureRpcbind;
using shelltest::RpcInfo;

// The registrations of program 858993459 version 5, as "proto port".
std::vector<std::string> Registrations(const std::string& text) {
    std::vector<std::string> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string program, version, proto, port;
        if (f >> program >> version >> proto >> port && program == "858993459" && version == "5")
            entries.push_back(proto + " " + port);
    }
    return entries;
}

bool HasProtocol(const std::vector<std::string>& entries, const std::string& proto) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return e.rfind(proto + " ", 0) == 0; });
}

TEST(ServerRpcbind, RegistersProgramOnTcpAndUdp) {
    std::string why;
    if (!EnsureRpcbind(&why)) GTEST_SKIP() << why;
    const shelltest::PortMapperClaim claim;

    char tmpl[] = "/tmp/pp-server-rpcbind-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string instance = "rpcbind-" + std::to_string(getpid());
    setenv("POLYPROBE_INSTANCE", instance.c_str(), 1);
    setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
    setenv("POLYPROBE_POLYPROBE_PPDPATH", dir.c_str(), 1);

    shelltest::ServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({"--headless"}, &error)) << error;
    ASSERT_TRUE(server.WaitReady(60)) << server.stderrText;

    std::string out;
    std::vector<std::string> entries;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(RpcInfo(&out), 0) << out;
        entries = Registrations(out);
        if (HasProtocol(entries, "tcp") && HasProtocol(entries, "udp")) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(HasProtocol(entries, "tcp")) << out;
    EXPECT_TRUE(HasProtocol(entries, "udp")) << out;

    // The server's own entries (its ports) go with it; a server of another user or session that
    // registers the program meanwhile does not count.
    EXPECT_EQ(server.Stop(), 0) << server.stderrText;
    ASSERT_EQ(RpcInfo(&out), 0);
    for (const std::string& e : Registrations(out))
        EXPECT_EQ(std::find(entries.begin(), entries.end(), e), entries.end())
            << "the registration goes with the server: " << e << "\n"
            << out;
    std::filesystem::remove_all(dir);
}

// A machine of its own without a port mapper: a network namespace with only its loopback
// interface up, and a mount namespace whose /run (where the port mapper keeps its lock and socket)
// is empty. False when this process may not make them (not root, or no namespaces here).
bool EnterMachineWithoutPortMapper() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may reach the machine's own mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    const bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    close(s);
    return up;
}

bool_t NoArguments(XDR*, ...) { return TRUE; }

// The server's program answers through the port mapper (a client that asks it for the port).
bool ProgramAnswersThroughThePortMapper() {
    CLIENT* c = clnt_create("127.0.0.1", pp::tapop::kProgram, pp::tapop::kVersion, "tcp");
    if (c == nullptr) return false;
    timeval tv{10, 0};
    const bool ok = clnt_call(c, 0, NoArguments, nullptr, NoArguments, nullptr, tv) == RPC_SUCCESS;
    clnt_destroy(c);
    return ok;
}

// With the default start-up options on a machine where no port mapper runs, the server starts the
// port mapper before its service registers, serves through it, and ends it again at exit.
TEST(ServerRpcbind, WithoutARunningPortMapperTheServerStartsOneFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    char tmpl[] = "/tmp/pp-server-noportmap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // 10: no namespaces here; 11: a port mapper answers already; 12: no start; 13: not served
        // through the port mapper; 14: bad exit; 15: the port mapper outlived the server.
        if (!EnterMachineWithoutPortMapper()) _exit(10);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("POLYPROBE_INSTANCE", ("noportmap-" + std::to_string(getpid())).c_str(), 1);
        setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
        setenv("POLYPROBE_POLYPROBE_PPDPATH", dir.c_str(), 1);
        setenv("POLYPROBE_POLYPROBE_SERVPATH", "/usr/sbin", 1);
        unsetenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP");
        unsetenv("POLYPROBE_STARTUPOPTIONS_REMOTEACCESSALLOWED");
        shelltest::ServerProcess server;
        const auto fail = [&](int code, const std::string& text) {
            if (server.pid > 0) server.Stop();  // it ends the port mapper it started
            (void)!write(report[1], text.data(), text.size());
            _exit(code);
        };
        std::string out;
        if (shelltest::RpcInfo(&out) == 0) fail(11, out);
        std::string error;
        if (!server.Start({"--headless"}, &error) || !server.WaitReady(60)) fail(12, error + server.stderrText);
        if (!ProgramAnswersThroughThePortMapper()) fail(13, server.stderrText);
        if (server.Stop() != 0) fail(14, server.stderrText);
        if (shelltest::RpcInfo(&out) == 0) fail(15, out);
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no network and mount namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: a port mapper answers already, 12: no start, 13: not served through "
                                         "the port mapper, 14: bad exit, 15: the port mapper outlived the server\n"
                                      << text;
}

}  // namespace
