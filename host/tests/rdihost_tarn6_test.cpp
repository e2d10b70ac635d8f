// rdihost against the PolyprobeServer process on the shipped Tarn6 board, for both revisions of
// the core's debug logic: the connection, registers of every mode, the core left running at
// close, and run control through the agent's breakpoint manager: breakpoints in Tarn and Wren
// state, watchpoints, vector catch and steps. What every family does (memory, the program's own
// breakpoint instruction, semihosting) is in rdihost_families_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "host/tests/core_programs.h"
#include "rdi/rdi.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

// At 0x8000: r1 counts up from 0x7700, stored to 0x9000 at 0x8008 on every round (the loop
// 0x8008-0x8010).
std::vector<uint32_t> StoreAndCountLoop() {
    using namespace tasm;
    return {
        Mov(R0, Imm(0x9000)),      // 8000
        Mov(R1, Imm(0x7700)),      // 8004
        Str(R1, R0),               // 8008 loop
        Add(R1, R1, Imm(1)),       // 800C
        BranchAt(0x8010, 0x8008),  // 8010
    };
}

using shelltest::Env;
using testsupport::ExpectInOrder;
using testsupport::HostRun;

class RdiHostTarn6 : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        server_.boardFile = "tarn6.board";
        server_.configFile = "tarn6.cfg";
        server_.driverFiles = {&coreprofiles::Tarn611Profile()};
        const std::string revision = GetParam();
        std::string error;
        const std::string device = "revision=" + revision + DeviceOptions();
        const bool started = server_.Start("rdihost-tarn6", "rdihost-t6-", &error, {}, [&](const std::string& text) {
            std::string t = text;
            const std::string key = "revision=1";
            t.replace(t.find(key), key.size(), device);
            return t;
        });
        ASSERT_TRUE(started) << error;
    }
    void TearDown() override { server_.Stop(); }
    // Further options of the board's core device line.
    virtual std::string DeviceOptions() const { return ""; }
    bool Revision0() const { return std::string(GetParam()) == "0"; }

    HostRun Host(const std::string& commands, const std::vector<std::string>& options = {}) {
        return testsupport::RunRdiHost(server_, {"0", "Tarn611", options}, commands);
    }
    std::string Program(const std::string& name, const std::vector<uint32_t>& words) {
        return testsupport::WriteProgramFile(server_.dir + "/" + name, words);
    }

    testsupport::BoardServer server_;
};

TEST_P(RdiHostTarn6, OpensAtTheResetVectorAndKeepsTheRegistersOfEveryMode) {
    HostRun run = Host(
        "open; reg pc; reg cpsr; read 0 4; "
        "reg cpsr=0xd2; reg r13=0x1213; reg r14=0x1214; "
        "reg cpsr=0xd1; reg r8=0x1108; reg r12=0x1112; reg r13=0x1113; "
        "reg cpsr=0xdb; reg r13=0x1b13; reg cpsr=0xd7; reg r13=0x1713; "
        "reg cpsr=0xdf; reg r8=0x1f08; reg r13=0x1f13; reg cpsr=0xd3; reg r13=0x1313; "
        "regs 0x12; regs 0x11; regs 0x1b; regs 0x17; regs 0x10; regs 0x13");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    // Reset leaves Supervisor mode with IRQ, FIQ and imprecise aborts masked; the server's
    // identification of the core (the floating-point unit's maker) then writes the status
    // register as 0xD3 in debug state, so the debugger first sees that.
    ExpectInOrder(run.out, {"Connected to TAP 0, Tarn611", "pc = 0x00000000\n", "cpsr = 0x000000d3\n",
                            "0x00000000: fe ff ff ea\n"});
    ExpectInOrder(run.out, {"sp   0x00001213", "lr   0x00001214",                     // IRQ
                            "r8   0x00001108", "r12  0x00001112", "sp   0x00001113",  // FIQ
                            "sp   0x00001b13", "sp   0x00001713",                     // undefined, abort
                            "r8   0x00001f08", "sp   0x00001f13",                     // user
                            "r8   0x00001f08", "sp   0x00001313"});                   // supervisor
}

// With no byte order configured, the debugger's writes leave the byte order the core's program
// chose as it is: after the program switched the core to big-endian, bytes written one by one
// read back where they were written.
TEST_P(RdiHostTarn6, WithNoByteOrderConfiguredWritesKeepTheProgramsByteOrder) {
    using namespace tasm;
    const std::string program = Program("big.bin", {
                                                       Mrc(15, 0, R0, 1, 0, 0),     // 8000 the control register
                                                       Dp(ORR, R0, R0, Imm(0x80)),  // 8004 big-endian
                                                       Mcr(15, 0, R0, 1, 0, 0),     // 8008
                                                       BranchAt(0x800C, 0x800C),    // 800C
                                                   });
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go; "
                       "write 0x9001 0x11 0x22; read 0x9001 2; close");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x0000800c\n", "0x00009001: 11 22\n"});
}

// Close writes the registers the debugger set back into the core and leaves it halted: the next
// session finds it stopped there, and the program has not run.
TEST_P(RdiHostTarn6, CloseLeavesTheCoreHaltedWithTheRegistersTheDebuggerSet) {
    using namespace tasm;
    const std::string loop = Program("run.bin", {
                                                    Mov(R0, Imm(0x9000)),      // 8000
                                                    Mov(R1, Imm(1)),           // 8004
                                                    Str(R1, R0),               // 8008 loop
                                                    Add(R1, R1, Imm(1)),       // 800C
                                                    BranchAt(0x8010, 0x8008),  // 8010
                                                });
    HostRun run = Host("open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; reg r5=0x1234; close");
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    run = Host("open; reg pc; reg r5; read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"pc = 0x00008000\n", "r5 = 0x00001234\n", "0x00009000: 00 00 00 00\n"});
}

// Coprocessor registers through the driver: the identification and control registers; the fault
// status and address the program's aborted load left, as saved at the stop (the debugger's own
// aborted read does not change what it is shown, a write is); a control register write is kept
// across a run.
TEST_P(RdiHostTarn6, CoprocessorRegistersAndTheSavedFaultValues) {
    using namespace tasm;
    const std::string program = Program("abort.bin", {
                                                         Mov(R0, Imm(0x40000000)),  // 8000
                                                         Ldr(R1, R0, 0x10),         // 8004 aborts
                                                         BranchAt(0x8008, 0x8008),  // 8008
                                                     });
    const std::string vector = Program("vector.bin", {BranchAt(0x10, 0x10)});
    HostRun run = Host("open; cp 15 0; cp 15 1; load " + program + " 0x8000; load " + vector +
                       " 0x10; reg cpsr=0xd3; reg pc=0x8000; break 0x10; go; cp 15 5; cp 15 6; "
                       "read 0x40000020 4; cp 15 5; cp 15 6; cp 15 6=0x1234; cp 15 6; cp 15 1=0x7a; "
                       "reg cpsr=0xd3; reg pc=0x8000; go; cp 15 1; cp 15 6; cp 14 1");
    EXPECT_EQ(run.exitCode, 1) << "the read of the aborting region fails\n" << run.err << run.out;
    EXPECT_NE(run.err.find("read failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("cp failed"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"cp15 r0 = 0x", "cp15 r1 = 0x00000078\n", "breakpoint reached, pc = 0x00000010\n",
                            "cp15 r5 = 0x00000008\n", "cp15 r6 = 0x40000010\n", "cp15 r5 = 0x00000008\n",
                            "cp15 r6 = 0x40000010\n", "cp15 r6 = 0x00001234\n", "breakpoint reached, pc = 0x00000010\n",
                            "cp15 r1 = 0x0000007a\n", "cp15 r6 = 0x40000010\n", "cp14 r1 = 0x"});
}

// Counts in r1 and stores it at 0x9000, then goes on in Wren state in a loop that counts in r3.
std::vector<uint32_t> TarnThenWrenProgram() {
    using namespace tasm;
    return {
        Mov(R0, Imm(0x9000)),                                               // 8000
        Mov(R1, Imm(0)),                                                    // 8004
        Str(R1, R0),                                                        // 8008
        Add(R1, R1, Imm(1)),                                                // 800C
        Add(R2, PC, Imm(1)),                                                // 8010 r2 = 0x8019
        Bx(R2),                                                             // 8014
        uint32_t{w::MovI(R3, 7)} | uint32_t{w::kNop} << 16,                 // 8018, 801A
        uint32_t{w::AddI(R3, 1)} | uint32_t{w::BAt(0x801E, 0x801C)} << 16,  // 801C, 801E b 801C
    };
}

TEST_P(RdiHostTarn6, BreakpointsStopAtTheirAddressInTarnAndWrenState) {
    const std::string program = Program("tw.bin", TarnThenWrenProgram());
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; break 0x801c; "
                       "go; reg r1; go; reg cpsr; reg r3; go; reg r3; clear 2; reg pc=0x8000; go");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r1 = 0x00000000\n",
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x0000801c\n", "cpsr = 0x000000f3\n",
                            "r3 = 0x00000007\n", "stopped at breakpoint 2: breakpoint reached, pc = 0x0000801c\n",
                            "r3 = 0x00000008\n", "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n"});
    // The Wren loop's second instruction sits between two words: a 16-bit breakpoint without a
    // width; its first is given its width.
    run = Host("open; load " + program +
               " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x801e; break 0x801c 16; go; reg r3; go; reg r3; go; "
               "reg r3");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 2: breakpoint reached, pc = 0x0000801c\n", "r3 = 0x00000007\n",
                            "stopped at breakpoint 1: breakpoint reached, pc = 0x0000801e\n", "r3 = 0x00000008\n",
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x0000801c\n", "r3 = 0x00000008\n"});
}

// A stop in FIQ mode: the debugger sees FIQ's own r8-r12 and the other modes' r8-r12 apart, and
// the program finds its FIQ registers as it left them when it goes on; a stop in another mode
// keeps them as well.
TEST_P(RdiHostTarn6, FiqRegistersSurviveAStopInFiqMode) {
    using namespace tasm;
    const std::string program = Program("fiq.bin", {
                                                       MsrImm(1, 0xD1, 0),        // 8000 FIQ mode
                                                       Mov(R8, Imm(0x81)),        // 8004
                                                       Mov(R12, Imm(0x8C)),       // 8008
                                                       MsrImm(1, 0xD3, 0),        // 800C stop here, in FIQ
                                                       Mov(R8, Imm(0x38)),        // 8010 supervisor
                                                       BranchAt(0x8014, 0x8014),  // 8014 stop here
                                                       MsrImm(1, 0xD1, 0),        // 8018 FIQ mode
                                                       Mov(R0, R(R8)),            // 801C
                                                       Mov(R1, R(R12)),           // 8020
                                                       MsrImm(1, 0xD3, 0),        // 8024
                                                       BranchAt(0x8028, 0x8028),  // 8028 stop here
                                                   });
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg r8=0x11; reg r12=0x12; reg pc=0x8000; break 0x800c; "
                       "break 0x8014; break 0x8028; go; reg cpsr; regs 0x11; regs 0x13; go; regs 0x11; "
                       "reg pc=0x8018; go; reg r0; reg r1; reg r8; reg r12");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x0000800c\n", "cpsr = 0x000000d1\n",
                            "r8   0x00000081", "r12  0x0000008c",  // FIQ
                            "r8   0x00000011", "r12  0x00000012",  // supervisor
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x00008014\n", "r8   0x00000081",
                            "r12  0x0000008c",  // FIQ
                            "stopped at breakpoint 3: breakpoint reached, pc = 0x00008028\n", "r0 = 0x00000081\n",
                            "r1 = 0x0000008c\n", "r8 = 0x00000038\n", "r12 = 0x00000012\n"});
}

// The program's abort-mode registers are its own after the debugger's accesses that abort: the
// program, back in abort mode, finds the SPSR and r14 it left there.
TEST_P(RdiHostTarn6, TheProgramsAbortModeRegistersSurviveAbortingAccesses) {
    using namespace tasm;
    const std::string program = Program("abt.bin", {
                                                       MsrImm(1, 0xD7, 0),        // 8000 abort mode
                                                       MsrImm(1, 0xD2, 0, true),  // 8004 SPSR 0xA00000D2
                                                       MsrImm(8, 0xA0, 4, true),  // 8008
                                                       Mov(LR, Imm(0x4400)),      // 800C
                                                       MsrImm(1, 0xD3, 0),        // 8010 supervisor
                                                       BranchAt(0x8014, 0x8014),  // 8014 stop here
                                                       MsrImm(1, 0xD7, 0),        // 8018 abort mode
                                                       Mrs(R5, true),             // 801C
                                                       Mov(R6, R(LR)),            // 8020
                                                       MsrImm(1, 0xD3, 0),        // 8024
                                                       BranchAt(0x8028, 0x8028),  // 8028 stop here
                                                   });
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8014; break 0x8028; go; read 0x40000000 4; "
                       "write 0x40000002 0x11; read 0x9000 4; reg pc=0x8018; go; reg r5; reg r6");
    // The two aborting accesses fail; everything after them works.
    EXPECT_NE(run.err.find("read failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("write failed"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x00008014\n",
                            "0x00009000:", "stopped at breakpoint 2: breakpoint reached, pc = 0x00008028\n",
                            "r5 = 0xa00000d2\n", "r6 = 0x00004400\n"});
}

// Sets SPSR_abt and SPSR_und from the words at 0x8044 and 0x8048, stops (at 0x801C in Tarn state,
// or at 0x8024 in Wren state), then reads both back into r5 and r6 and stops at 0x8040.
std::vector<uint32_t> ExceptionSpsrsProgram() {
    using namespace tasm;
    return {
        MsrImm(1, 0xD7, 0),        // 8000 abort mode
        Ldr(R0, PC, 0x38),         // 8004 the word at 8044
        MsrReg(0xF, R0, true),     // 8008 SPSR_abt, every field
        MsrImm(1, 0xDB, 0),        // 800C undefined mode
        Ldr(R0, PC, 0x30),         // 8010 the word at 8048
        MsrReg(0xF, R0, true),     // 8014 SPSR_und
        MsrImm(1, 0xD3, 0),        // 8018 supervisor
        Add(R7, PC, Imm(1)),       // 801C stop in Tarn state; r7 = 0x8025
        Bx(R7),                    // 8020 to Wren state
        0x46C046C0u,               // 8024 stop in Wren state; 8026 nop
        0x46C04778u,               // 8028 bx pc (to Tarn state at 802C); 802A nop
        MsrImm(1, 0xD7, 0),        // 802C
        Mrs(R5, true),             // 8030 SPSR_abt
        MsrImm(1, 0xDB, 0),        // 8034
        Mrs(R6, true),             // 8038 SPSR_und
        MsrImm(1, 0xD3, 0),        // 803C
        BranchAt(0x8040, 0x8040),  // 8040 stop here
        0,                         // 8044 SPSR_abt's value
        0,                         // 8048 SPSR_und's value
    };
}

// The rdihost command that writes a word as the little-endian target holds it.
std::string WriteWord(uint32_t address, uint32_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "write 0x%x 0x%x 0x%x 0x%x 0x%x", address, value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    return text;
}

std::string RegLine(const char* name, uint32_t value) {
    char text[40];
    std::snprintf(text, sizeof text, "%s = 0x%08x\n", name, value);
    return text;
}

// Every bit of SPSR_abt and SPSR_und is the program's after a stop and a restart, whether the
// program stopped in Tarn or in Wren state: with no access of the debugger in between, and after
// an access that aborted (which overwrites SPSR_abt, so that the restart puts it back: every bit
// a status register holds; a revision-0 core can do so only through its CPSR).
TEST_P(RdiHostTarn6, TheExceptionModesSpsrsSurviveAStopInEitherState) {
    const std::string program = Program("spsrs.bin", ExceptionSpsrsProgram());
    struct Pair {
        uint32_t abort, undefined;
    };
    // The values of the report (the state bit with user and system modes), and every bit set and
    // clear in each register.
    const Pair quiet[] = {{0x20000030u, 0x8000003Fu}, {0xFFFFFFFFu, 0x00000000u}, {0x00000000u, 0xFFFFFFFFu}};
    // Every bit a status register holds, set and clear.
    const Pair aborted[] = {{0x20000030u, 0x8000003Fu}, {0xF80F03FFu, 0x00000010u}, {0x000000F0u, 0xF80F03FFu}};
    struct State {
        const char* name;
        const char* stop;
    } states[] = {{"Tarn", "break 0x801c 32"}, {"Wren", "break 0x8024 16"}};
    for (const State& state : states) {
        for (bool access : {false, true}) {
            SCOPED_TRACE(std::string(state.name) + (access ? ", an aborted access" : ", no access"));
            std::string commands = "open; load " + program + " 0x8000; " + state.stop + "; break 0x8040";
            std::vector<std::string> expected;
            for (const Pair& p : access ? std::vector<Pair>(std::begin(aborted), std::end(aborted))
                                        : std::vector<Pair>(std::begin(quiet), std::end(quiet))) {
                commands += "; " + WriteWord(0x8044, p.abort) + "; " + WriteWord(0x8048, p.undefined) +
                            "; reg cpsr=0xd3; reg pc=0x8000; go; " + (access ? "read 0x40000000 4; " : "") +
                            "go; reg r5; reg r6";
                expected.push_back("stopped at breakpoint 2: breakpoint reached, pc = 0x00008040\n");
                expected.push_back(RegLine("r5", p.abort));
                expected.push_back(RegLine("r6", p.undefined));
            }
            HostRun run = Host(commands);
            if (!access) {
                EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
            }
            ExpectInOrder(run.out, expected);
        }
    }
}

// A debugger's write of an SPSR reaches the core, which the program then reads; a revision-0 core
// cannot write its SPSRs in debug state, so there the write is refused and the program finds the
// value it had.
TEST_P(RdiHostTarn6, AnSpsrTheDebuggerWritesIsTheOneTheProgramFinds) {
    using namespace tasm;
    const std::string program = Program("spsr.bin", {
                                                        MsrImm(1, 0xD1, 0, true),  // 8000 SPSR_svc 0x1D1
                                                        BranchAt(0x8004, 0x8004),  // 8004 stop here
                                                        Mrs(R5, true),             // 8008
                                                        BranchAt(0x800C, 0x800C),  // 800C stop here
                                                    });
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8004; break 0x800c; go; reg spsr=0x600000d2; "
                       "reg spsr; reg pc=0x8008; go; reg r5");
    if (Revision0()) {
        EXPECT_NE(run.err.find("reg failed: " + std::to_string(RDIError_AgentBase + 49)), std::string::npos) << run.err;
        ExpectInOrder(run.out, {"spsr = 0x000001d1\n", "stopped at breakpoint 2", "r5 = 0x000001d1\n"});
    } else {
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out, {"spsr = 0x600000d2\n", "stopped at breakpoint 2", "r5 = 0x600000d2\n"});
    }
}

// A watchpoint stops the core after the access, on the next instruction; a revision-0 core has no
// watchpoint units and refuses one.
TEST_P(RdiHostTarn6, WatchpointsStopAfterTheAccess) {
    const std::string program = Program("tw.bin", TarnThenWrenProgram());
    if (Revision0()) {
        HostRun run = Host("open; watch 0x9000 w");
        EXPECT_NE(run.exitCode, 0) << run.out;
        EXPECT_NE(run.err.find("watch failed: " + std::to_string(RDIError_NoMorePoints)), std::string::npos) << run.err;
        return;
    }
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; write 0x9000 0xff 0xff 0xff 0xff; watch 0x9000 w; go; "
                       "read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"watchpoint accessed, pc = 0x0000800c\n", "0x00009000: 00 00 00 00\n"});
    // A read watchpoint does not see the store.
    run = Host("open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; watch 0x9000 r; break 0x801c; go");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 2: breakpoint reached, pc = 0x0000801c\n"});
}

// Vector catch on the SWI vector stops the core at the vector; the agent reports the SWI and
// puts the core back on the SWI instruction in User mode. Without the catch the vector's branch
// would run into the breakpoint.
TEST_P(RdiHostTarn6, VectorCatchStopsAtTheVector) {
    using namespace tasm;
    const std::string program = Program("swi.bin", {
                                                       Mov(R1, Imm(5)),           // 8000
                                                       Swi(0x11),                 // 8004
                                                       BranchAt(0x8008, 0x8008),  // 8008
                                                       BranchAt(0x800C, 0x800C),  // 800C
                                                   });
    const uint32_t vector = BranchAt(8, 0x800C);
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += " " + std::to_string((vector >> (8 * i)) & 0xFF);
    HostRun run = Host("open; load " + program + " 0x8000; write 8" + bytes +
                       "; break 0x800c; info 384 4; reg cpsr=0x10; reg pc=0x8000; go; reg pc; reg cpsr; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_EQ(run.out.find("breakpoint reached"), std::string::npos) << run.out;
    ExpectInOrder(run.out, {"stopped: software interrupt, pc = 0x00008004\n", "pc = 0x00008004\n",
                            "cpsr = 0x00000010\n", "r1 = 0x00000005\n"});
}

// A step runs one instruction: in Tarn state, across the change to Wren state, and in Wren state.
TEST_P(RdiHostTarn6, StepRunsExactlyOneInstruction) {
    const std::string program = Program("tw.bin", TarnThenWrenProgram());
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; reg r0=0x55; reg r1=0x66; step; reg r0; reg r1; "
                       "step 5; reg cpsr; step; reg r3; step; step; reg r3; read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out,
                  {"stopped, pc = 0x00008004\n", "r0 = 0x00009000\n", "r1 = 0x00000066\n", "stopped, pc = 0x00008018\n",
                   "cpsr = 0x000000f3\n", "stopped, pc = 0x0000801a\n", "r3 = 0x00000007\n",
                   "stopped, pc = 0x0000801e\n", "r3 = 0x00000008\n", "0x00009000: 00 00 00 00\n"});
}

// With comms-channel semihosting the agent puts its handler on the target and a branch to it on
// the SWI vector: the program's write0 goes to the host over the comms channel while the core
// runs; its exit is left to the SWI path, which stops it at its SWI.
TEST_P(RdiHostTarn6, CommsChannelSemihostedHelloPrintsThroughTheChannel) {
    const std::string hello = Program("hello.bin", hosttest::SemihostedHelloWords());
    HostRun run = Host("open; info 385 2; read 8 4; load " + hello +
                       " 0x8000; reg cpsr=0xd3; reg r13=0x30000; reg pc=0x8000; go; reg pc");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    // The SWI vector branches to the handler (not the plain SWI path's unchanged vector).
    const std::string vector = "0x00000008: ";
    const size_t at = run.out.find(vector);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(at + vector.size() + 9, 2), "ea") << run.out;
    ExpectInOrder(run.out, {"hello\n", "program exited, pc = 0x00008014\n", "pc = 0x00008014\n"});
}

// A core with only breakpoint units 0 and 1, whose value registers a revision-0 core also uses as
// scratch registers at debug-state entry and exit: the breakpoints still stop the core after
// every stop.
class RdiHostTarn6TwoUnits : public RdiHostTarn6 {
protected:
    std::string DeviceOptions() const override { return " breakpoints=2"; }
};

TEST_P(RdiHostTarn6TwoUnits, BreakpointsSurviveEveryStop) {
    using namespace tasm;
    const std::string loop = Program("loop.bin", StoreAndCountLoop());
    HostRun run = Host("open; load " + loop +
                       " 0x8000; reg cpsr=0xd3; reg r0=0x800c; reg r1=0x8010; reg pc=0x8000; break 0x8008; "
                       "break 0x800c; go; go; go; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string at8008 = "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n";
    const std::string at800c = "stopped at breakpoint 2: breakpoint reached, pc = 0x0000800c\n";
    ExpectInOrder(run.out, {at8008, at800c, at8008, at800c, "r1 = 0x00007701\n"});
}

// The module server registered as the agent's RDI proxy with code sequences through it: the
// driver writes the breakpoint units by a code sequence that the module server hands back to the
// agent (info 0x741 on the module server's view of the core, in the agent's log), which runs it
// on the core. The breakpoints stop where they stop without the proxy.
class RdiHostTarn6Proxy : public RdiHostTarn6 {
protected:
    hosttest::ModuleServerDescriptions descriptions_{Env("POLYPROBE_BUILD_DIR")};
};

TEST_P(RdiHostTarn6Proxy, BreakpointUnitsAreWrittenThroughTheModuleServer) {
    const std::string program = Program("tw.bin", TarnThenWrenProgram());
    const std::string run8008 = "; load " + program +
                                " 0x8000; reg cpsr=0xd3; reg pc=0x8000; reg r2=0x2222; break 0x8008; break 0x801c; "
                                "go; reg r1; reg r2; go; reg cpsr; reg r3; clear 2; reg pc=0x8000; go";
    const std::vector<std::string> stops = {
        "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r1 = 0x00000000\n",   "r2 = 0x00002222\n",
        "stopped at breakpoint 2: breakpoint reached, pc = 0x0000801c\n", "cpsr = 0x000000f3\n", "r3 = 0x00000007\n",
        "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n"};
    for (const hosttest::ProxyCase& c : hosttest::kProxyCases) {
        SCOPED_TRACE(c.name);
        HostRun run = Host(std::string("open") + c.commands + run8008, {"--proxy", "--log"});
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out, stops);
        // Two breakpoints set and one cleared: at least three unit writes.
        EXPECT_TRUE(hosttest::CodeSequencesAsExpected(c, run.err, 3)) << run.err;
    }
}

// A core with only breakpoint units 0 and 1, which a revision-0 core also uses as scratch
// registers at every debug-state entry and exit: units written through the module server stay
// written after every stop.
class RdiHostTarn6ProxyTwoUnits : public RdiHostTarn6Proxy {
protected:
    std::string DeviceOptions() const override { return " breakpoints=2"; }
};

TEST_P(RdiHostTarn6ProxyTwoUnits, UnitsWrittenThroughTheModuleServerSurviveEveryStop) {
    using namespace tasm;
    const std::string loop = Program("loop.bin", StoreAndCountLoop());
    HostRun run = Host("open; proxy; load " + loop +
                           " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; break 0x800c; go; go; go; go; reg r1",
                       {"--proxy", "--log"});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string at8008 = "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n";
    const std::string at800c = "stopped at breakpoint 2: breakpoint reached, pc = 0x0000800c\n";
    ExpectInOrder(run.out, {at8008, at800c, at8008, at800c, "r1 = 0x00007701\n"});
    EXPECT_GE(hosttest::CodeSequencesRun(run.err), 2u) << run.err;
}

// A core whose caches are on out of reset, with words of its own where the agent's cache-clean
// code goes (0x50 to 0x7F).
class RdiHostTarn6Caches : public RdiHostTarn6 {
protected:
    std::string DeviceOptions() const override {
        std::string lines = " caches=yes";
        for (uint32_t i = 0; i < 12; ++i)
            lines += "\nword address=" + std::to_string(0x50 + 4 * i) + " value=" + std::to_string(0xC0DE0050 + i);
        return lines;
    }
    static std::string OwnWordsDump() {
        std::string dump;
        char line[16];
        for (uint32_t i = 0; i < 48; ++i) {
            if (i % 16 == 0) {
                std::snprintf(line, sizeof line, "%s0x%08x:", i ? "\n" : "", 0x50 + i);
                dump += line;
            }
            std::snprintf(line, sizeof line, " %02x", ((0xC0DE0050 + i / 4) >> (8 * (i % 4))) & 0xFF);
            dump += line;
        }
        return dump + "\n";
    }
};

// A program's store sits in the data cache until the stop cleans it; code the debugger writes
// then runs at the next go. The words the clean code borrows are the program's again after every
// stop and after close. When the program's data shares a cache line with its code, the debugger's
// patch reaches the instructions the core fetches only because the stop cleaned that line out of
// the data cache. With the data cache off (no clean at the stop) and the instruction cache on, the
// core runs the patch only because the start invalidated the instruction cache.
TEST_P(RdiHostTarn6Caches, StopsCleanTheDataCacheAndNewCodeRunsAfterAWrite) {
    using namespace tasm;
    struct Case {
        uint32_t data;
        const char* setUp;
    };
    for (const Case& c : {Case{0x9000u, ""}, Case{0x8018u, ""}, Case{0x9000u, "cp 15 1=0x1078; "}}) {
        SCOPED_TRACE(std::to_string(c.data) + " " + c.setUp);
        const uint32_t data = c.data;
        const std::string program = Program("store.bin", {
                                                             Mov(R0, Imm(data & ~0xFFu)),        // 8000
                                                             Mov(R1, Imm(0x55)),                 // 8004
                                                             Str(R1, R0, int32_t(data & 0xFF)),  // 8008
                                                             BranchAt(0x800C, 0x800C),           // 800C
                                                         });
        const uint32_t newCode = Mov(R1, Imm(0x66));
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes += " " + std::to_string((newCode >> (8 * i)) & 0xFF);
        char read[32];
        std::snprintf(read, sizeof read, "read 0x%x 4", data);
        char dump[2][32];
        std::snprintf(dump[0], sizeof dump[0], "0x%08x: 55 00 00 00\n", data);
        std::snprintf(dump[1], sizeof dump[1], "0x%08x: 66 00 00 00\n", data);
        HostRun run = Host("open; read 0x50 48; load " + program + " 0x8000; " + c.setUp +
                           "reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go; " + read + "; write 0x8004" + bytes +
                           "; reg pc=0x8000; go; " + read + "; read 0x50 48; close");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out, {OwnWordsDump(), "breakpoint reached, pc = 0x0000800c\n", dump[0],
                                "breakpoint reached, pc = 0x0000800c\n", dump[1], OwnWordsDump()});
        EXPECT_EQ(run.out.find("Unable to clean the cache"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("Unable to clean the cache"), std::string::npos) << run.err;
        run = Host("open; read 0x50 48");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out, {OwnWordsDump()});
    }
}

INSTANTIATE_TEST_SUITE_P(Revisions, RdiHostTarn6Caches, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("Rev") + i.param; });

INSTANTIATE_TEST_SUITE_P(Revisions, RdiHostTarn6ProxyTwoUnits, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("Rev") + i.param; });

INSTANTIATE_TEST_SUITE_P(Revisions, RdiHostTarn6Proxy, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("Rev") + i.param; });

INSTANTIATE_TEST_SUITE_P(Revisions, RdiHostTarn6TwoUnits, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("Rev") + i.param; });

INSTANTIATE_TEST_SUITE_P(Revisions, RdiHostTarn6, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("Rev") + i.param; });

}  // namespace
