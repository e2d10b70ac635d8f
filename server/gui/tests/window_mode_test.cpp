// PolyprobeServer chooses its window or headless mode: a window when a display is available,
// headless with --headless, and headless (saying so once) without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/shm.h"
#include "platform/spawn.h"
#include "protocol/tapop.h"
#include "server/shell/tests/server_process.h"
#include "tests/support/host_run.h"
#include "tests/support/tapop_rpc_client.h"

namespace {

using shelltest::ServerProcess;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WindowMode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/pp-guimode-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("POLYPROBE_INSTANCE", ("guimode" + std::to_string(getpid())).c_str(), 1);
        setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
        setenv("POLYPROBE_MACHINE_CONFIG", (dir_ + "/machine.ini").c_str(), 1);
        setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
        port_ = std::to_string(shelltest::FreePort());
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string dir_;
    std::string port_;
};

TEST_F(WindowMode, WithoutADisplayRunsHeadlessAndSaysSoOnce) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(s.Start({"--port", port_}, &error)) << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_EQ(Count(s.stderrText, "no display available; running headless"), 1u) << s.stderrText;
}

TEST_F(WindowMode, HeadlessSwitchNeverOpensTheWindow) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(s.Start({"--headless", "--port", port_}, &error)) << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_EQ(s.stderrText.find("running headless"), std::string::npos);
    EXPECT_EQ(s.stderrText.find("qt."), std::string::npos) << s.stderrText;  // Qt never started
}

TEST_F(WindowMode, WithADisplayShowsTheWindowAndEndsOnSignal) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(s.Start({"--port", port_}, &error)) << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    EXPECT_EQ(s.Stop(), 0) << s.stderrText;
    EXPECT_EQ(s.stderrText.find("running headless"), std::string::npos) << s.stderrText;
}

// An X server of the test's own (Xvfb on a free display); Display() is empty when none runs.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // Xvfb chooses a free display and writes its number to its standard output.
        pp::SpawnOptions opt;
        opt.stdoutFd = fds[1];
        opt.stderrFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool started =
            pp::SpawnProcess("/usr/bin/Xvfb", {"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, &pid_, opt, nullptr);
        close(fds[1]);
        if (opt.stderrFd >= 0) close(opt.stderrFd);
        std::string number;
        char c;
        while (started && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() { End(); }
    const std::string& Display() const { return display_; }
    void End() {
        if (pid_ > 0) pp::TerminateProcess(pid_, 5000);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The window server's display is x's alone.
void UseDisplay(const XServer& x) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", x.Display().c_str(), 1);
}

// The display of a running window server goes away: the server shuts down in order and ends (and
// its presence goes with it, so a new server starts), rather than waiting for ever.
TEST_F(WindowMode, TheWindowServerEndsWhenItsDisplayGoesAway) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    UseDisplay(x);
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(s.Start({"--port", port_}, &error)) << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    x.End();
    EXPECT_EQ(s.WaitExit(60), 1) << "the server still runs without its display\n" << s.stderrText;
    EXPECT_NE(s.stderrText.find("shutting down"), std::string::npos) << s.stderrText;

    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ServerProcess next;
    ASSERT_TRUE(next.Start({"--port", std::to_string(shelltest::FreePort())}, &error)) << error;
    EXPECT_TRUE(next.WaitReady(60)) << next.stderrText;
    EXPECT_EQ(next.Stop(), 0) << next.stderrText;
}

// The runtime objects (shared memory, events, the presence flag) of this test's servers. The
// file of the flag that a server is ending stays by design: the flag is held until the process has
// gone, and its file is the next server's to take.
std::vector<std::string> InstanceObjects(const std::string& instance) {
    std::vector<std::string> found;
    const std::string dir = pp::UserRuntimeDir();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(instance) != std::string::npos && name.find("SERVER_ENDING") == std::string::npos)
            found.push_back(name);
    }
    return found;
}

// The same with a debugger's connection open: the shutdown closes it, and the close reaches the
// window's document while no widget may be drawn any more. The server ends in order all the same:
// no crash, its settings saved, nothing of its own left in the runtime folder.
TEST_F(WindowMode, TheWindowServerWithAConnectionEndsInOrderWhenItsDisplayGoesAway) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    namespace fs = std::filesystem;
    const std::string source = shelltest::Env("POLYPROBE_SOURCE_DIR");
    for (const auto& e : fs::directory_iterator(source + "/server/shell/configs"))
        fs::copy(e.path(), dir_ + "/" + e.path().filename().string());
    setenv("POLYPROBE_POLYPROBE_PPDPATH", dir_.c_str(), 1);
    const std::string instance = "guimode" + std::to_string(getpid());
    XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    UseDisplay(x);
    ServerProcess s;
    std::string error;
    ASSERT_TRUE(s.Start(
        {"--port", port_, "--board", source + "/vtarget/cores/boards/tarn3_tarn5.board", dir_ + "/tarn3_tarn5.cfg"},
        &error))
        << error;
    ASSERT_TRUE(s.WaitReady(60)) << s.stderrText;
    EXPECT_FALSE(InstanceObjects(instance).empty());

    testsupport::RpcClient c(static_cast<uint16_t>(std::stoi(port_)));
    ASSERT_TRUE(c.ok());
    ASSERT_GE(c.OpenConnection(0, "Tarn316", "display-gone", 2), 0);

    x.End();
    EXPECT_EQ(s.WaitExit(60), 1) << s.stderrText;
    EXPECT_NE(s.stderrText.find("shutting down"), std::string::npos) << s.stderrText;
    EXPECT_NE(testsupport::ReadTextFile(dir_ + "/polyprobe.ini").find("ConfigOption="), std::string::npos)
        << "the settings were not saved\n"
        << s.stderrText;
    EXPECT_EQ(InstanceObjects(instance), std::vector<std::string>{}) << s.stderrText;
    unsetenv("POLYPROBE_POLYPROBE_PPDPATH");
}

}  // namespace
