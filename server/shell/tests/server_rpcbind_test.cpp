// The server registers program 858993459 (0x33333333) version 5 with the port mapper over TCP and
// UDP, and removes the registration when it shuts down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
