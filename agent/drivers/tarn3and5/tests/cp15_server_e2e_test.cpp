// Across processes, on the shipped cache boards: the PolyprobeServer process, rdihost and the
// agent library debug the Tarn317 on TAP 0 of the board with the two cache cores, whose cache the
// program turns on itself, and the Tarn526 on its own board. Code and data that the debugger
// patches while the core is stopped are what the core runs and loads when it goes again; the
// coprocessor-15 registers the debugger reads and writes are the ones the program sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;

// A shipped board with its server configuration, and the driver rdihost opens on TAP 0.
struct ShippedBoard {
    const char* board;
    const char* config;
    std::vector<const coreprofiles::CoreProfile*> driverFiles;
    const char* driver;
};

const ShippedBoard kTarn317Board{
    "tarn317_tarn318.board", "tarn317_tarn318.cfg", {&vcores::Tarn317Profile(), &vcores::Tarn318Profile()}, "Tarn317"};
const ShippedBoard kTarn526Board{"tarn526.board", "tarn526.cfg", {&vcores::Tarn526Profile()}, "Tarn526"};

class ShippedBoardServer : public ::testing::Test {
protected:
    void Start(const ShippedBoard& board) {
        board_ = &board;
        server_.boardFile = board.board;
        server_.configFile = board.config;
        server_.driverFiles = board.driverFiles;
        std::string error;
        ASSERT_TRUE(server_.Start("cache-server", "cache-", &error)) << error;
    }
    void TearDown() override { server_.Stop(); }

    testsupport::HostRun Host(const std::string& commands) {
        return testsupport::RunRdiHost(server_, {"0", board_->driver}, commands);
    }

    const ShippedBoard* board_ = nullptr;
    testsupport::BoardServer server_;
};

class CacheServerEndToEnd : public ShippedBoardServer {
protected:
    void SetUp() override { Start(kTarn317Board); }
};

class Tarn526ServerEndToEnd : public ShippedBoardServer {
protected:
    void SetUp() override { Start(kTarn526Board); }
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
    EXPECT_NE(run.out.find("cp15 r0 = 0x54017100"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cp15 r1 = 0x0000007d"), std::string::npos) << run.out;
}

// The Tarn526 has no caches: its ID and control registers are reached through the coded scan
// chain. What the program writes to the control register the debugger reads, and what the
// debugger writes the program reads.
TEST_F(Tarn526ServerEndToEnd, TheDebuggerAndTheProgramShareTheControlRegister) {
    // 0x8000 MOV r0, #0x78; MCR p15, 0, r0, c1, c0, 0; B . (breakpoint).
    // 0x8100 MRC p15, 0, r4, c1, c0, 0; B . (breakpoint).
    const std::string program =
        "write 0x8000 0x78 0x00 0xA0 0xE3 0x10 0x0F 0x01 0xEE 0xFE 0xFF 0xFF 0xEA; "
        "write 0x8100 0x10 0x4F 0x11 0xEE 0xFE 0xFF 0xFF 0xEA; "
        "break 0x8008; break 0x8104; reg pc=0x8000; go; cp 15 0; cp 15 1; "
        "cp 15 1=0x70; reg pc=0x8100; go; reg r4; close";
    testsupport::HostRun run = Host("open; " + program);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("cp15 r0 = 0x54155260"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cp15 r1 = 0x00000078"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("r4 = 0x00000070"), std::string::npos) << run.out;
}

}  // namespace
