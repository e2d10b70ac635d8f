// Across processes, on the board with the two cache cores: the PolyprobeServer process, rdihost
// and the agent library debug the Tarn317 on TAP 0, whose cache the program turns on itself.
// Code and data that the debugger patches while the core is stopped are what the core runs and
// loads when it goes again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;

class CacheServerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        server_.boardFile = "tarn317_tarn318.board";
        server_.configFile = "tarn317_tarn318.cfg";
        server_.driverFiles = {&vcores::Tarn317Profile(), &vcores::Tarn318Profile()};
        std::string error;
        ASSERT_TRUE(server_.Start("cache-server", "cache-", &error)) << error;
    }
    void TearDown() override { server_.Stop(); }

    testsupport::HostRun Host(const std::string& commands) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        const std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                               "--server", "127.0.0.1", "--tap",
                                               "0",        "--driver",  "Tarn317",
                                               "-c",       commands};
        return testsupport::RunHostProgram(host, argv, server_.dir, 60000);
    }

    testsupport::BoardServer server_;
};

TEST_F(CacheServerEndToEnd, PatchedCodeAndDataReachTheCachedCore) {
    // 0x8000 MOV r0, #0x7D; MCR p15, 0, r0, c1, c0, 0 (cache on); MOV r4, #1; MOV r3, #0x9000;
    // LDR r5, [r3]; B . (the breakpoint).
    const std::string program =
        "write 0x8000 0x7D 0x00 0xA0 0xE3 0x10 0x0F 0x01 0xEE 0x01 0x40 0xA0 0xE3 "
        "0x09 0x3A 0xA0 0xE3 0x00 0x50 0x93 0xE5 0xFE 0xFF 0xFF 0xEA; "
        "write 0x9000 0x11 0x00 0x00 0x00; break 0x8014; reg pc=0x8000; go; reg r4; reg r5; ";
    // The patch: MOV r4, #2 and the data word 0x22, then the same run again.
    const std::string patch =
        "write 0x8008 0x02 0x40 0xA0 0xE3; write 0x9000 0x22 0x00 0x00 0x00; "
        "reg pc=0x8000; go; reg r4; reg r5; close";
    testsupport::HostRun run = Host("open; " + program + patch);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const size_t first = run.out.find("r4 = 0x00000001");
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("r5 = 0x00000011", first), std::string::npos) << run.out;
    const size_t second = run.out.find("r4 = 0x00000002", first);
    ASSERT_NE(second, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("r5 = 0x00000022", second), std::string::npos) << run.out;
}

// The debugger reaches coprocessor-15 registers by number: the ID register and the control
// register the program wrote, with the cache bit set although the agent keeps the cache off in
// debug state.
TEST_F(CacheServerEndToEnd, TheDebuggerReadsCoprocessorRegistersByNumber) {
    // 0x8000 MOV r0, #0x7D; MCR p15, 0, r0, c1, c0, 0; B . (breakpoint).
    const std::string program =
        "write 0x8000 0x7D 0x00 0xA0 0xE3 0x10 0x0F 0x01 0xEE 0xFE 0xFF 0xFF 0xEA; "
        "break 0x8008; reg pc=0x8000; go; cp 15 0; cp 15 1; close";
    testsupport::HostRun run = Host("open; " + program);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("cp15 r0 = 0x41017100"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cp15 r1 = 0x0000007d"), std::string::npos) << run.out;
}

}  // namespace
