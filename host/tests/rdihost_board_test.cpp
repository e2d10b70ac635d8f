// rdihost against the PolyprobeServer process on the shipped two-core board: the Tarn316 core
// on TAP 0 (no single step) and the Tarn512 core on TAP 1 (single step in hardware). Covers
// going and stepping on from a breakpoint that stays set, the cores' state before anything is
// loaded, and the addresses of memory dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/tests/core_programs.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cpu/tests/tasm.h"

namespace {

using shelltest::Env;
using testsupport::HostRun;

struct Core {
    const char* tap;
    const char* driver;
};
constexpr Core kCores[] = {{"0", "Tarn316"}, {"1", "Tarn512"}};

class RdiHostBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        const bool started = server_.Start("rdihost-board", "rdihost-", &error);
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
        // The server's directory holds the Tarn316 driver file; the Tarn512 core needs its own.
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(dir_ + "/Tarn512.ppd", std::ios::binary)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    }
    static void TearDownTestSuite() { server_.Stop(); }

    // With log the agent writes every RDI call to the host's error output.
    HostRun Host(const Core& core, const std::string& commands, bool log = false) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server", "127.0.0.1", "--tap",
                                         core.tap,   "--driver",  core.driver,
                                         "-c",       commands};
        if (log) argv.insert(argv.begin() + 1, "--log");
        return testsupport::RunHostProgram(host, argv, dir_, 60000);
    }

    // Writes a program (Tarn words, little-endian) to a file for "load".
    static std::string Program(const std::string& name, const std::vector<uint32_t>& words) {
        return testsupport::WriteProgramFile(dir_ + "/" + name, words);
    }

    static std::string dir_;
    static testsupport::BoardServer server_;
};
std::string RdiHostBoard::dir_;
testsupport::BoardServer RdiHostBoard::server_;

using testsupport::ExpectInOrder;

// First in the file: the cores have not been touched since the server started.
TEST_F(RdiHostBoard, CoresWaitAtTheResetVectorInSupervisorMode) {
    for (const Core& core : kCores) {
        SCOPED_TRACE(core.driver);
        HostRun run = Host(core, "open; reg pc; reg cpsr; read 0 4");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Supervisor mode (0x13) with IRQ and FIQ off, at the branch to itself at address 0.
        ExpectInOrder(run.out, {"pc = 0x00000000\n", "cpsr = 0x000000d3\n", "0x00000000: fe ff ff ea\n"});
    }
}

// A counting loop with a breakpoint on the instruction that stores the count: every go runs one
// more iteration, and the instruction under the breakpoint runs exactly once each time.
TEST_F(RdiHostBoard, GoAndStepMoveOnFromABreakpointThatStaysSet) {
    using namespace tasm;
    const std::string loop = Program("count.bin", {
                                                      Mov(R0, Imm(0x9000)),      // 8000
                                                      Mov(R1, Imm(0)),           // 8004
                                                      Str(R1, R0),               // 8008 loop: the count to memory
                                                      Add(R1, R1, Imm(1)),       // 800C
                                                      BranchAt(0x8010, 0x8008),  // 8010
                                                  });
    for (const Core& core : kCores) {
        SCOPED_TRACE(core.driver);
        HostRun run = Host(core, "open; write 0x9000 0xff 0xff 0xff 0xff; load " + loop +
                                     " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; "
                                     "go; read 0x9000 4; go; read 0x9000 4; go; read 0x9000 4; "
                                     "step; read 0x9000 4; step 3; reg r1");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string atBreak = "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n";
        ExpectInOrder(run.out,
                      {atBreak, "0x00009000: ff ff ff ff\n", atBreak, "0x00009000: 00 00 00 00\n", atBreak,
                       "0x00009000: 01 00 00 00\n",
                       // One step off the breakpoint stores the count; three more come
                       // back round to the breakpoint after two.
                       "stopped, pc = 0x0000800c\n", "0x00009000: 02 00 00 00\n", atBreak, "r1 = 0x00000003\n"});
    }
}

// A watchpoint on a store that aborts (the Tarn512 has an aborting region) stops the core in its
// abort vector, and the debugger is shown that vector as the PC, where the core goes on.
TEST_F(RdiHostBoard, AWatchpointOnAnAbortingStoreStopsInTheAbortVector) {
    using namespace tasm;
    const std::string store = Program("abort.bin", {
                                                       Mov(R1, Imm(0x40000000)),  // 8000
                                                       Str(R0, R1),               // 8004 aborts
                                                       BranchAt(0x8008, 0x8008),  // 8008
                                                   });
    HostRun run =
        Host(kCores[1],
             "open; load " + store + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; watch 0x40000000 w; go; reg pc; reg cpsr");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectInOrder(run.out, {"watchpoint accessed, pc = 0x00000010\n", "pc = 0x00000010\n", "cpsr = 0x000000d7\n"});
}

// A go from a PC without a breakpoint is one execute, with no step first (a core of a
// synchronised-start group must start once, with its group); a go from a breakpoint steps off it
// first (the Tarn316's step is refused by the agent and made with a temporary breakpoint).
TEST_F(RdiHostBoard, GoStepsFirstOnlyFromABreakpoint) {
    using namespace tasm;
    const std::string loop = Program("plain.bin", {
                                                      Mov(R0, Imm(0x9000)),      // 8000
                                                      Mov(R1, Imm(0)),           // 8004
                                                      Str(R1, R0),               // 8008 loop
                                                      Add(R1, R1, Imm(1)),       // 800C
                                                      BranchAt(0x8010, 0x8008),  // 8010
                                                  });
    for (const Core& core : kCores) {
        SCOPED_TRACE(core.driver);
        HostRun run = Host(
            core, "open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; go; go; reg r1", true);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string atBreak = "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n";
        ExpectInOrder(run.out, {atBreak, atBreak, "r1 = 0x00000001\n"});
        const size_t firstGo = run.err.find("RDI_Execute(");
        ASSERT_NE(firstGo, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("RDI_Step("), run.err.find("RDI_Step(", firstGo)) << "a step before the first go";
        EXPECT_NE(run.err.find("RDI_Step(", firstGo), std::string::npos) << "no step off the breakpoint";
    }
}

// A breakpoint on a conditional branch back: each go runs one iteration, and the last falls
// through onto a breakpoint on a branch to itself, from which a step leaves the PC where it is.
TEST_F(RdiHostBoard, SteppingOffBranches) {
    using namespace tasm;
    const std::string countdown = Program("countdown.bin", {
                                                               Mov(R2, Imm(3)),                      // 8000
                                                               Subs(R2, R2, Imm(1)),                 // 8004
                                                               BranchAt(0x8008, 0x8004, false, NE),  // 8008
                                                               BranchAt(0x800C, 0x800C),             // 800C b .
                                                           });
    for (const Core& core : kCores) {
        SCOPED_TRACE(core.driver);
        HostRun run = Host(core, "open; load " + countdown +
                                     " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; break 0x800c; "
                                     "go; reg r2; go; reg r2; go; reg r2; go; step");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ExpectInOrder(run.out,
                      {"stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r2 = 0x00000002\n",
                       "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r2 = 0x00000001\n",
                       "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r2 = 0x00000000\n",
                       "stopped at breakpoint 2: breakpoint reached, pc = 0x0000800c\n", "stopped, pc = 0x0000800c\n"});
    }
}

// Stepping into and through Wren (16-bit) code: a branch-and-exchange from Tarn code, then a
// Wren loop.
TEST_F(RdiHostBoard, SteppingThroughWrenCode) {
    using namespace tasm;
    const std::string mixed = Program("mixed.bin", hosttest::WrenLoopProgram());
    for (const Core& core : kCores) {
        SCOPED_TRACE(core.driver);
        HostRun run = Host(core, "open; load " + mixed +
                                     " 0x8000; reg cpsr=0xd3; reg pc=0x8000; step 2; reg cpsr; step; step; reg r1; "
                                     "step 2; reg r1; step 5; reg r1");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ExpectInOrder(run.out, {"stopped, pc = 0x00008008\n", "cpsr = 0x000000f3\n", "stopped, pc = 0x0000800a\n",
                                "stopped, pc = 0x0000800c\n", "r1 = 0x00000006\n", "stopped, pc = 0x0000800c\n",
                                "r1 = 0x00000007\n", "stopped, pc = 0x0000800a\n", "r1 = 0x00000009\n"});
    }
}

// A breakpoint width no instruction has is refused. (Breakpoints on Wren instructions on every
// family: rdihost_families_test.cpp.)
TEST_F(RdiHostBoard, ABreakpointWidthNoInstructionHasIsRefused) {
    HostRun run = Host(kCores[0], "open; break 0x8008 8");
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.err.find("break ADDR [16|32]"), std::string::npos) << run.err;
}

TEST_F(RdiHostBoard, MemoryDumpLinesStartWithTheirAddress) {
    HostRun run = Host(kCores[0],
                       "open; write 0x8001 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19; read 0x8001 20; "
                       "read 0x8001 16");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string sixteen = "0x00008001: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n";
    // Twenty bytes take a second line at the address of its first byte; sixteen take one line.
    const std::string tail = sixteen + "0x00008011: 10 11 12 13\n" + sixteen;
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
}

// ---- a big-endian target: the shipped board with its Tarn316 core made big-endian ----

class RdiHostBigEndian : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        const bool started = server_.Start("rdihost-big", "rdihost-big-", &error, {}, [](const std::string& text) {
            std::string board = text;
            const std::string device = "profile=Tarn316";
            board.insert(board.find(device) + device.size(), " big_endian=yes");
            return board;
        });
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    HostRun Host(const std::vector<std::string>& options, const std::string& commands) {
        return testsupport::RunRdiHost(server_, {"0", "Tarn316", options}, commands);
    }
    // A program file whose words are in the target's byte order (most significant byte first).
    static std::string BigEndianProgram(const std::string& name, const std::vector<uint32_t>& words) {
        const std::string path = server_.dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (uint32_t w : words)
            for (int b = 3; b >= 0; --b) out.put(static_cast<char>(w >> (8 * b)));
        return path;
    }

    static testsupport::BoardServer server_;
};
testsupport::BoardServer RdiHostBigEndian::server_;

// The byte order configured (in a --config file, as BYTESEX, or with --bytesex) is the one the
// processor is opened with: the open succeeds, a program in the target's byte order runs, and
// memory reads show the bytes as the target holds them.
TEST_F(RdiHostBigEndian, TheProcessorOpensWithTheByteOrderConfigured) {
    using namespace tasm;
    const std::string program = BigEndianProgram("store.bin", {
                                                                  Mov(R0, Imm(0x9000)),      // 8000
                                                                  Ldr(R1, PC, 8),            // 8004 the word at 8014
                                                                  Str(R1, R0),               // 8008
                                                                  BranchAt(0x800C, 0x800C),  // 800C
                                                                  kNop,                      // 8010
                                                                  0x11223344u,               // 8014
                                                              });
    const std::string config = server_.dir + "/big.cfg";
    std::ofstream(config) << "BYTESEX=Big\n";
    const std::vector<std::vector<std::string>> ways = {{"--config", config}, {"--bytesex", "big"}};
    for (const std::vector<std::string>& options : ways) {
        SCOPED_TRACE(options.front());
        HostRun run = Host(options, "open; load " + program +
                                        " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go; read 0x9000 4; "
                                        "reg r1; read 0x8000 4");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out,
                      {"Big-Endian target.\n", "stopped at breakpoint 1: breakpoint reached, pc = 0x0000800c\n",
                       "0x00009000: 11 22 33 44\n", "r1 = 0x11223344\n", "0x00008000: e3 a0 0a 09\n"});
    }
}

}  // namespace
