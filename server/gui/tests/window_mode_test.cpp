// PolyprobeServer chooses its window or headless mode: a window when a display is available,
// headless with --headless, and headless (saying so once) without a display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "server/shell/tests/server_process.h"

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

}  // namespace
