// Execution across processes: the PolyprobeServer process runs the shipped two-core virtual
// board; rdihost loads the agent library, which reaches the server over ONC RPC on a fixed
// test port, and runs programs on the Tarn316 core on TAP 0: semihosted console output, the
// program's exit, breakpoints, watchpoints and the user's stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;
using testsupport::HostRun;

class ExecServerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        const bool started = server_.Start("exec-server", "exec-", &error);
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    // rdihost with the agent, the server on the test port and the core on TAP 0; with
    // interruptAfterMs the host gets SIGINT (its user's stop) that long after it started.
    HostRun Host(const std::string& commands, int interruptAfterMs = 0) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server", "127.0.0.1", "--tap",
                                         "0",        "--driver",  "Tarn316",
                                         "-c",       commands};
        return testsupport::RunHostProgram(host, argv, dir_, 60000, interruptAfterMs);
    }

    // Writes a program image (little-endian words, then bytes) to a file for "load".
    static std::string Program(const std::string& name, const std::vector<uint32_t>& words,
                               const std::string& tail = "") {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b) out.put(static_cast<char>(w >> (8 * b)));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        out.put('\0');
        return path;
    }

    static std::string dir_;
    static testsupport::BoardServer server_;
};
std::string ExecServerEndToEnd::dir_;
testsupport::BoardServer ExecServerEndToEnd::server_;

constexpr uint32_t kSwi = 0xEF123456u;
constexpr uint32_t kLoop = 0xEAFFFFFEu;  // b .

TEST_F(ExecServerEndToEnd, SemihostedHelloPrintsThroughTheHostConsole) {
    const std::string hello = Program("hello.bin",
                                      {0xE3A00004u,  // mov r0, #4          write0
                                       0xE28F1014u,  // add r1, pc, #0x14   the string at 0x8020
                                       kSwi,
                                       0xE3A00018u,  // mov r0, #0x18       report exception
                                       0xE59F1004u,  // ldr r1, [pc, #4]    application exit
                                       kSwi, kLoop, 0x00020026u},
                                      "hello\n");
    HostRun run = Host("open; info 385 1; load " + hello + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc");
    EXPECT_NE(run.out.find("hello\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("program exited, pc = 0x00008014"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("pc = 0x00008014"), std::string::npos) << run.out;
}

TEST_F(ExecServerEndToEnd, BreakpointAndWatchpointStops) {
    const std::string prog = Program("points.bin",
                                     {0xE3A00A09u,  // mov r0, #0x9000
                                      0xE3A01005u,  // mov r1, #5
                                      0xE1A00000u,  // nop
                                      0xE5801000u,  // str r1, [r0]
                                      0xE1A00000u, 0xE1A00000u, kLoop});
    HostRun run = Host("open; load " + prog + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; go; reg pc");
    EXPECT_NE(run.out.find("breakpoint reached, pc = 0x00008008"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("pc = 0x00008008"), std::string::npos) << run.out;
    run = Host("open; load " + prog + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; watch 0x9000 w; go; read 0x9000 4");
    EXPECT_NE(run.out.find("watchpoint accessed"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("05 00 00 00"), std::string::npos) << run.out;
}

TEST_F(ExecServerEndToEnd, TheUsersStopEndsExecution) {
    const std::string loop = Program("loop.bin", {kLoop});
    HostRun run = Host("open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc", 3000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("interrupted"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("pc = 0x00008000"), std::string::npos) << run.out;
}

}  // namespace
