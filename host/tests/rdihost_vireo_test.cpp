// rdihost against the PolyprobeServer process on the shipped Vireo board: the debug handler
// downloaded at open (after the reset question), memory through the handler's messages, the
// Overwrite-memory vectors, restarts at the reset vector, the handler base's alignment, and run
// control through the agent. What every family does (memory at every alignment, a large load,
// breakpoints, semihosting) is in rdihost_families_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/tapclient/dad_status.h"
#include "host/tests/core_programs.h"
#include "rdi/rdi.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using shelltest::Env;
using testsupport::ExpectInOrder;
using testsupport::HostRun;

constexpr int kYes = RDIAnswer_Yes, kNo = RDIAnswer_No;

class RdiHostVireo : public ::testing::Test {
protected:
    void SetUp() override {
        server_.boardFile = "vireo.board";
        server_.configFile = ConfigFile();
        server_.driverFiles = {&coreprofiles::VireoProfile()};
        std::string error;
        ASSERT_TRUE(server_.Start("rdihost-vireo", "rdihost-vr-", &error, {}, [this](const std::string& text) {
            return EditBoard(text);
        })) << error;
    }
    // Another memory layout for the board's core.
    virtual std::string EditBoard(const std::string& text) const { return text; }
    // Another server configuration for the board.
    virtual std::string ConfigFile() const { return "vireo.cfg"; }
    void TearDown() override { server_.Stop(); }

    // rdihost on the Vireo core with the given settings lines and scripted answers.
    // traceLibrary: a trace capture library to put beside the agent ("" for none).
    HostRun Host(const std::string& commands, const std::vector<int>& answers = {kYes},
                 const std::vector<std::string>& settings = {}, const std::string& traceLibrary = "") {
        std::vector<std::string> argv = HostArgv(answers, settings, traceLibrary);
        argv.insert(argv.end(), {"-c", commands});
        return testsupport::RunHostProgram(argv.front(), argv, server_.dir, 60000);
    }
    // rdihost at its prompt, the user typing `input`.
    HostRun Prompt(const std::string& input) {
        const std::vector<std::string> argv = HostArgv({}, {}, "");
        return testsupport::RunHostProgramWithInput(argv.front(), argv, server_.dir, input, 60000);
    }
    std::vector<std::string> HostArgv(const std::vector<int>& answers, const std::vector<std::string>& settings,
                                      const std::string& traceLibrary) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        std::vector<std::string> argv = {build + "/host/rdihost",
                                         "--agent",
                                         build + "/agent/libPolyprobe.so",
                                         "--server",
                                         "127.0.0.1",
                                         "--tap",
                                         "0",
                                         "--driver",
                                         "Vireo-Cedar"};
        if (!traceLibrary.empty()) argv.insert(argv.end(), {"--trace", traceLibrary});
        if (!settings.empty()) {
            std::ofstream file(server_.dir + "/vireo.settings");
            for (const std::string& s : settings) file << s << "\n";
            argv.insert(argv.end(), {"--config", server_.dir + "/vireo.settings"});
        }
        for (int a : answers) argv.insert(argv.end(), {"--answer", std::to_string(a)});
        argv.insert(argv.end(), options_.begin(), options_.end());
        return argv;
    }
    std::string Program(const std::string& name, const std::vector<uint32_t>& words) {
        return testsupport::WriteProgramFile(server_.dir + "/" + name, words);
    }
    // Opens and loads a program with a SWI at 0x8004, and a SWI vector that returns at once.
    std::string SwiProgram() {
        using namespace tasm;
        const std::string program = Program("swi.bin", {
                                                           Mov(R1, Imm(5)),           // 8000
                                                           Swi(0x11),                 // 8004
                                                           BranchAt(0x8008, 0x8008),  // 8008
                                                       });
        const std::string vectors = Program("vectors.bin", {kNop, kNop, 0xE1B0F00Eu});  // 8: movs pc, lr
        return "open; load " + vectors + " 0; load " + program + " 0x8000; ";
    }

    testsupport::BoardServer server_;
    std::vector<std::string> options_;  // further rdihost options
};

TEST_F(RdiHostVireo, OpenAsksBeforeTheResetThatLoadsTheHandler) {
    HostRun run = Host("open; reg pc; reg cpsr; read 0 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("The debug handler can only be loaded onto the processor by resetting the processor."),
              std::string::npos)
        << run.err;
    ExpectInOrder(run.out, {"Connected to TAP 0, Vireo", "pc = 0x00000000\n", "cpsr = 0x000000d3\n",
                            "0x00000000: fe ff ff ea\n"});
}

TEST_F(RdiHostVireo, DecliningTheResetLeavesNoConnection) {
    HostRun run = Host("open", {kNo});
    EXPECT_NE(run.exitCode, 0) << run.out;
    EXPECT_NE(run.err.find("open processor failed: " +
                           std::to_string(RdiErrorFromDriverStatus(DriverStatus::kResetDeclined))),
              std::string::npos)
        << run.err;
    // Nothing of the refused connection stays: a second open asks again and connects.
    run = Host("open; reg pc");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"pc = 0x00000000\n"});
}

// The reset question by the button's name (any case); with no answer at all the host says how
// to give one, and the question stays unanswered (the open is refused).
TEST_F(RdiHostVireo, QuestionsTakeTheButtonsNameAndANamelessRunSaysHowToAnswer) {
    HostRun run = Host("open", {});
    EXPECT_NE(run.exitCode, 0) << run.out;
    ExpectInOrder(run.err,
                  {"Should the processor be reset?",
                   "rdihost: the question has no answer: give one with "
                   "--answer yes|no\n",
                   "open processor failed: " + std::to_string(RdiErrorFromDriverStatus(DriverStatus::kResetDeclined))});
    options_ = {"--answer", "Yes"};
    run = Host("open; reg pc", {});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"pc = 0x00000000\n"});
    EXPECT_EQ(run.err.find("has no answer"), std::string::npos) << run.err;
}

// At the prompt the question is put to the user, again until one of its buttons is named.
TEST_F(RdiHostVireo, AtThePromptTheUserAnswersTheQuestion) {
    HostRun run = Prompt("open\nmaybe\nyes\nreg pc\nquit\n");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"rdi> ", "answer (yes/no)? ", "the buttons are yes, no\n", "answer (yes/no)? ",
                            "Connected to TAP 0, Vireo", "rdi> pc = 0x00000000\n"});
    EXPECT_NE(run.err.find("Should the processor be reset?"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("has no answer"), std::string::npos) << run.err;
}

// A program that counts in r1 and stores the count at 0x9000.
std::vector<uint32_t> CountingLoop() {
    using namespace tasm;
    return {
        Mov(R0, Imm(0x9000)),      // 8000
        Mov(R1, Imm(0)),           // 8004
        Str(R1, R0),               // 8008 loop
        Add(R1, R1, Imm(1)),       // 800C
        BranchAt(0x8010, 0x8008),  // 8010
    };
}

// Single words one after the other (the handler goes on from the last address), then again after
// a write in between. (Every alignment and width: rdihost_families_test.cpp.)
TEST_F(RdiHostVireo, WordsReadOneAfterTheOtherAndAfterACoprocessorRead) {
    std::string cmds = "open; write 0x3000 1 0 0 0 2 0 0 0 3 0 0 0; read 0x3000 4; read 0x3004 4; read 0x3008 4";
    cmds += "; write 0x3004 9 0 0 0; read 0x3004 4; read 0x3008 4";
    // A coprocessor read runs code through the handler, which takes the registers the next
    // address was kept in: the read after it names its address again.
    cmds += "; read 0x3000 4; cp 15 1; read 0x3004 4";
    HostRun run = Host(cmds);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"0x00003000: 01 00 00 00\n", "0x00003004: 02 00 00 00\n", "0x00003008: 03 00 00 00\n",
                            "0x00003004: 09 00 00 00\n", "0x00003008: 03 00 00 00\n", "0x00003000: 01 00 00 00\n",
                            "cp15 r1 = ", "0x00003004: 09 00 00 00\n"});
}

// A read that runs past the end of RAM aborts; the bytes before the end still read, also right
// after the failed read (which the agent's read-ahead must not make them share).
TEST_F(RdiHostVireo, ReadPastTheEndOfRamFailsButTheBytesBeforeItRead) {
    HostRun run = Host("open; write 0x3ffff8 1 2 3 4 5 6 7 8; read 0x3ffff8 16; read 0x3ffff8 8; read 0x3ffffc 4");
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
    EXPECT_NE(run.err.find("read failed: " + std::to_string(RDIError_DataAbort)), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"0x003ffff8: 01 02 03 04 05 06 07 08\n", "0x003ffffc: 05 06 07 08\n"});
    EXPECT_EQ(run.err.find("read failed", run.err.find("read failed") + 1), std::string::npos) << "one failure\n"
                                                                                               << run.err;
}

TEST_F(RdiHostVireo, BreakpointStopsAtItsAddressAndTheCoreGoesOn) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; go; reg r1; go; reg r1; read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r1 = 0x00000000\n",
                            "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n", "r1 = 0x00000001\n",
                            "0x00009000: 00 00 00 00\n"});
}

// A session that never restarts the core leaves the handler stopped where the reset that loaded
// it stopped it; the next session takes it over without a reset, with the registers as they were
// left, and debugs as usual.
TEST_F(RdiHostVireo, NextSessionAdoptsTheHandlerLeftStoppedAfterItsReset) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host("open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; reg r1=7");
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    run =
        Host("open; reg pc; reg r1; read 0x8000 4; write 0x9000 1 2 3 4; read 0x9000 4; break 0x800c; go; reg r1", {});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_EQ(run.err.find("Should the processor be reset?"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"pc = 0x00008000\n", "r1 = 0x00000007\n", "0x00008000: 09 0a a0 e3\n",
                            "0x00009000: 01 02 03 04\n", "breakpoint reached, pc = 0x0000800c\n", "r1 = 0x00000000\n"});
}

// A data-address comparator stops the core after the access it watches, with the watchpoint
// as the cause; a read watch does not see the store.
TEST_F(RdiHostVireo, WatchpointStopsAfterTheAccess) {
    const std::string program = Program("loop.bin", CountingLoop());
    const std::string setup = "open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; ";
    HostRun run = Host(setup + "write 0x9000 0xff 0xff 0xff 0xff; watch 0x9000 w; go; reg r1; read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"watchpoint 1\n", "stopped: watchpoint accessed, pc = 0x0000800c\n", "r1 = 0x00000000\n",
                            "0x00009000: 00 00 00 00\n"});

    run = Host(setup + "watch 0x9000 r; break 0x8010; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 2: breakpoint reached, pc = 0x00008010\n", "r1 = 0x00000001\n"});
}

// Coprocessor 15 as the debugger sees it: the identification, and the fault status and address
// the program left, which the agent keeps from the stop; a write reaches the core.
TEST_F(RdiHostVireo, Cp15RegistersReadAsTheProgramLeftThem) {
    const std::string program = Program("cp15.bin", {
                                                        0xE3A00035u,  // 8000 mov r0, #0x35
                                                        0xEE050F10u,  // 8004 mcr p15, 0, r0, c5, c0, 0
                                                        0xE3A00A09u,  // 8008 mov r0, #0x9000
                                                        0xEE060F10u,  // 800C mcr p15, 0, r0, c6, c0, 0
                                                        0xEE151F10u,  // 8010 mrc p15, 0, r1, c5, c0, 0
                                                        0xEAFFFFFEu,  // 8014 b .
                                                    });
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8010; go; cp 15 0; cp 15 1; cp 15 5; cp 15 6; "
                       "cp 15 5=0x12; cp 15 5; break 0x8014; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x00008010\n", "cp15 r0 = 0x", "cp15 r1 = 0x00000000\n",
                            "cp15 r5 = 0x00000035\n", "cp15 r6 = 0x00009000\n", "cp15 r5 = 0x00000012\n",
                            "breakpoint reached, pc = 0x00008014\n", "r1 = 0x00000012\n"});
}

// The core records the fault of an access that aborts in debug state too. The fault status and
// address the program left survive a stop in which the debugger's read and write abort (and the
// start reads the empty high vector table, which aborts as well): the program reads back what it
// wrote, and the debugger saw the same values while the core was stopped.
TEST_F(RdiHostVireo, ProgramsFaultRegistersSurviveAbortingDebuggerAccesses) {
    const std::string program = Program("fault.bin", {
                                                         0xE3A00035u,  // 8000 mov r0, #0x35
                                                         0xEE050F10u,  // 8004 mcr p15, 0, r0, c5, c0, 0
                                                         0xE3A00A09u,  // 8008 mov r0, #0x9000
                                                         0xEE060F10u,  // 800C mcr p15, 0, r0, c6, c0, 0
                                                         tasm::kNop,   // 8010
                                                         0xEE151F10u,  // 8014 mrc p15, 0, r1, c5, c0, 0
                                                         0xEE162F10u,  // 8018 mrc p15, 0, r2, c6, c0, 0
                                                         0xEAFFFFFEu,  // 801C b .
                                                     });
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8010; go; read 0x40000000 4; "
                       "write 0x40000004 1 2 3 4; cp 15 5; cp 15 6; break 0x801c; go; reg r1; reg r2");
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
    EXPECT_NE(run.err.find("read failed: " + std::to_string(RDIError_DataAbort)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("write failed"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x00008010\n", "cp15 r5 = 0x00000035\n", "cp15 r6 = 0x00009000\n",
                            "breakpoint reached, pc = 0x0000801c\n", "r1 = 0x00000035\n", "r2 = 0x00009000\n"});
}

// The core's vectors move: the debugger reads and moves the vector base through coprocessor 15's
// control register (bit 13).
TEST_F(RdiHostVireo, VectorBaseMovesThroughTheControlRegister) {
    HostRun run = Host("open; info 406; info 407 0xffff0000; info 406; cp 15 1; info 407 0; info 406; cp 15 1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"info 406: arg1=0x00000000", "info 406: arg1=0xffff0000", "cp15 r1 = 0x00002000\n",
                            "info 406: arg1=0x00000000", "cp15 r1 = 0x00000000\n"});
}

// A program that gives itself a process ID runs at its addresses below 32 MB or-ed with it: a
// breakpoint the debugger sets at such an address while the process ID is in place stops the
// program there (the program's code is at both places; its store goes above 32 MB).
class RdiHostVireoProcessId : public RdiHostVireo {
protected:
    std::string EditBoard(const std::string& text) const override {
        std::string t = text;
        const std::string ram = "ram base=0 size=0x400000";
        t.replace(t.find(ram), ram.size(), ram + "\nram base=0x2000000 size=0x100000");
        return t;
    }
};

TEST_F(RdiHostVireoProcessId, BreakpointAtALowAddressStopsTheProcessThatRuns) {
    using namespace tasm;
    const std::string program = Program("pid.bin", {
                                                       Mov(R0, Imm(0x02000000)),  // 8000
                                                       0xEE0D0F10u,               // 8004 mcr p15, 0, r0, c13
                                                       Mov(R1, Imm(0)),           // 8008 (at 0x2008008 from here)
                                                       Add(R2, R0, Imm(0x9000)),  // 800C
                                                       Str(R1, R2),               // 8010
                                                       Add(R1, R1, Imm(1)),       // 8014
                                                       BranchAt(0x8018, 0x8010),  // 8018
                                                   });
    HostRun run = Host("open; load " + program + " 0x8000; load " + program +
                       " 0x2008000; reg cpsr=0xd3; reg pc=0x8000; watch 0x2009000 w; go; cp 15 13; break 0x8018; go; "
                       "reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped: watchpoint accessed, pc = 0x00008014\n", "cp15 r13 = 0x02000000\n",
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x00008018\n", "r1 = 0x00000001\n"});
}

// Vector catch on the SWI vector: the core stops as it takes the exception, and the stop is
// reported as the SWI, with the core put back on the SWI instruction in its own mode.
TEST_F(RdiHostVireo, CaughtSwiIsReportedAsASoftwareInterrupt) {
    HostRun run =
        Host(SwiProgram() + "break 0x8008; info 384 4; reg cpsr=0x10; reg pc=0x8000; go; reg pc; reg cpsr; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_EQ(run.out.find("breakpoint reached"), std::string::npos) << run.out;
    ExpectInOrder(run.out, {"stopped: software interrupt, pc = 0x00008004\n", "pc = 0x00008004\n",
                            "cpsr = 0x00000010\n", "r1 = 0x00000005\n"});
}

// The core has no single step of its own: rdihost steps it with temporary breakpoints. A step of
// a SWI stops at the SWI vector, in Supervisor mode, as a core that steps would; the next step
// returns from it. With semihosting on, a semihosting SWI that the agent serves steps to the
// instruction after it.
TEST_F(RdiHostVireo, StepOfASwiStopsAtItsVector) {
    HostRun run =
        Host(SwiProgram() + "info 385 0; reg cpsr=0x10; reg pc=0x8004; step; reg cpsr; reg lr; step; reg cpsr");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped, pc = 0x00000008\n", "cpsr = 0x00000093\n", "lr = 0x00008008\n",
                            "stopped, pc = 0x00008008\n", "cpsr = 0x00000010\n"});

    using namespace tasm;
    const std::string writec = Program("writec.bin", {kNop, Swi(0x123456), BranchAt(0x8008, 0x8008)});
    run = Host("open; info 385 1; load " + writec +
               " 0x8000; write 0x9000 0x41; reg r0=3; reg r1=0x9000; reg cpsr=0xd3; reg pc=0x8004; step");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"A", "stopped, pc = 0x00008008\n"});
}

// A call through a null pointer: the core stops at address 0 in the state the program had there
// (its mode, flags and registers), reported as a stop at the reset vector, whether the debugger
// catches that vector or not. Going on from there carries out the program's own reset-vector
// instruction, and a program whose reset vector leads back into it stops there again; a new PC
// starts it afresh. In User mode the same.
TEST_F(RdiHostVireo, BranchToAddressZeroStopsThereAsTheProgramWas) {
    using namespace tasm;
    std::vector<uint32_t> words(0x42, kNop);
    words[0] = Mov(R1, Imm(5));              // 8000
    words[1] = 0xE3510005u;                  // 8004 cmp r1, #5: Z and C set
    words[2] = Mov(R2, Imm(0));              // 8008
    words[3] = 0xE1A0E00Fu;                  // 800C mov lr, pc
    words[4] = 0xE1A0F002u;                  // 8010 mov pc, r2: the call through the null pointer
    words[5] = BranchAt(0x8014, 0x8014);     // 8014
    words[0x40] = Mov(R3, Imm(7));           // 8100 where the reset vector leads
    words[0x41] = BranchAt(0x8104, 0x8104);  // 8104
    const std::string program = Program("null.bin", words);
    const std::string resetVector = Program("reset.bin", {BranchAt(0, 0x8100)});
    for (const char* catching : {"", "info 384 1; "}) {
        SCOPED_TRACE(*catching ? "reset vector caught" : "no vector caught");
        HostRun run = Host("open; " + std::string(catching) + "load " + program + " 0x8000; load " + resetVector +
                           " 0; reg sp=0x9000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc; reg cpsr; reg r1; reg lr; "
                           "break 0x8104; go; reg r3; reg pc=0x8000; break 0x8008; go");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        EXPECT_EQ(run.err.find("go failed"), std::string::npos) << run.err;
        ExpectInOrder(run.out, {"stopped: reset, pc = 0x00000000\n", "pc = 0x00000000\n", "cpsr = 0x600000d3\n",
                                "r1 = 0x00000005\n", "lr = 0x00008014\n",
                                "stopped at breakpoint 1: breakpoint reached, pc = 0x00008104\n", "r3 = 0x00000007\n",
                                "stopped at breakpoint 2: breakpoint reached, pc = 0x00008008\n"});
    }

    // User mode: the stop keeps the User bank, and the Supervisor bank stays as it was.
    HostRun run = Host("open; reg cpsr=0x10; reg sp=0x7000; reg pc=0x8000; go; reg cpsr; reg sp; regs 19");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out,
                  {"stopped: reset, pc = 0x00000000\n", "cpsr = 0x60000010\n", "sp = 0x00007000\n", "sp   0x00009000"});
}

// In halt mode the comms channel carries the debug handler's messages: a request for semihosting
// over it, or for the channel itself, is refused with the reason, and semihosting by SWI goes on
// as it was.
TEST_F(RdiHostVireo, HaltModeKeepsTheCommsChannelFromSemihosting) {
    const std::string hello = Program("hello.bin", hosttest::SemihostedHelloWords());
    HostRun run = Host("open; info 385 1; info 385 2; info 386; dcc 1 5; load " + hello +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; info 386");
    EXPECT_NE(run.exitCode, 0) << run.out;
    const std::string refused =
        std::to_string(RDIError_NoDCCSemihostingHandler) +
        ": Unable to install DCC Semihosting Handler: in halt mode the comms channel "
        "carries the debug handler's messages.\nOpen the processor in monitor mode to use it.\n";
    ExpectInOrder(run.err, {"info failed: " + refused, "dcc failed: " + refused});
    ExpectInOrder(run.out, {"info 386: arg1=0x00000001", "hello\n", "program exited, pc = 0x00008014\n",
                            "info 386: arg1=0x00000001"});
}

// A restart at the reset vector carries out the program's own instruction there (the handler's
// line hides it from the core): a branch and a load of the PC are simulated, a branch with link
// is refused.
TEST_F(RdiHostVireo, RestartAtTheResetVectorSimulatesItsInstruction) {
    using namespace tasm;
    const std::string program = Program("loop.bin", CountingLoop());
    auto bytes = [](uint32_t word) {
        std::string b;
        for (int i = 0; i < 4; ++i) b += " " + std::to_string((word >> (8 * i)) & 0xFF);
        return b;
    };
    const std::string setup = "open; load " + program + " 0x8000; reg cpsr=0xd3; break 0x800c; ";
    HostRun run = Host(setup + "write 0" + bytes(BranchAt(0, 0x8000)) + "; reg pc=0; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x0000800c\n", "r1 = 0x00000000\n"});

    // ldr pc, [pc, #0x18]: the PC comes from the word at 0x20.
    run = Host(setup + "write 0" + bytes(0xE59FF018u) + "; write 0x20" + bytes(0x8000) + "; reg pc=0; go");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x0000800c\n"});

    run = Host(setup + "write 0" + bytes(BranchAt(0, 0x8000, true)) + "; reg pc=0; go");
    EXPECT_NE(run.err.find("go failed: " + std::to_string(RdiErrorFromDriverStatus(DriverStatus::kVectorNotSimulated))),
              std::string::npos)
        << run.err << run.out;
}

// Every handling mode of the low vector table: the program's undefined instruction goes through
// the vector in memory (a load of the PC from the table) to the program's own handler, also
// after the agent ran instruction sequences through the line at address 0 (a coprocessor read,
// the breakpoint unit's write) and the line of a mode that keeps it elsewhere took its place in
// the mini cache's set.
class RdiHostVireoVectorModes : public RdiHostVireo, public ::testing::WithParamInterface<int> {};

TEST_P(RdiHostVireoVectorModes, UndefinedInstructionReachesTheProgramsHandler) {
    using namespace tasm;
    std::vector<uint32_t> words(0x42, kNop);
    words[0] = 0xE321F0DBu;                  // 8000 msr cpsr_c, #0xdb: undefined mode
    words[1] = 0xE3A0DA09u;                  // 8004 mov sp, #0x9000: its stack
    words[2] = 0xE321F0D3u;                  // 8008 msr cpsr_c, #0xd3
    words[3] = Mov(R2, Imm(0));              // 800C
    words[4] = 0xEE000710u;                  // 8010 mcr p7: undefined
    words[5] = BranchAt(0x8014, 0x8014);     // 8014
    words[0x40] = Mov(R2, Imm(0x55));        // 8100 the program's handler
    words[0x41] = BranchAt(0x8104, 0x8104);  // 8104
    const std::string program = Program("undef.bin", words);
    std::vector<uint32_t> table(9, 0xEAFFFFFEu);
    // The program's reset vector leads to the debug handler's entry (0xFF000020): in the modes
    // that leave the table's line elsewhere the core reaches the handler through memory.
    table[0] = 0xEAC00006u;
    table[1] = 0xE59FF014u;  // 0x04: ldr pc, [pc, #0x14]: the word at 0x20
    table[8] = 0x8100;
    const std::string tableFile = Program("table.bin", table);
    HostRun run = Host("open; load " + tableFile + " 0; load " + program +
                           " 0x8000; reg cpsr=0xd3; reg pc=0x8000; cp 15 1; break 0x8104; go; reg r2; cp 15 1; "
                           "reg pc=0x8000; reg cpsr=0xd3; go; reg r2",
                       {kYes, kYes, kYes, kYes}, {"Polyprobe_VRCacheVectors[LO]=" + std::to_string(GetParam())});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x00008104\n", "r2 = 0x00000055\n",
                            "breakpoint reached, pc = 0x00008104\n", "r2 = 0x00000055\n"});
}

std::string VectorModeName(const ::testing::TestParamInfo<int>& i) {
    static const char* const kNames[] = {"Shadow", "Bounce", "Preload", "Overwrite", "Ignore"};
    return kNames[i.param];
}
INSTANTIATE_TEST_SUITE_P(Modes, RdiHostVireoVectorModes, ::testing::Range(0, 5), VectorModeName);

TEST_F(RdiHostVireo, HandlerBaseIsRoundedDownToTwoKilobytes) {
    HostRun run = Host("open; reg pc; read 0 4", {kYes, kYes}, {"Polyprobe_HandlerBaseAddr=0xFF000410"});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("(Rounding address to 0xFF000000.)"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"pc = 0x00000000\n", "0x00000000: fe ff ff ea\n"});
}

// The vector table at address 0 is ROM: the Overwrite-memory word does not stick.
// The module server registered as the agent's RDI proxy with code sequences through it: the
// driver writes the breakpoint units (one instruction for an instruction breakpoint, two for a
// data breakpoint and the shared control register) by a code sequence that the module server
// hands back to the agent (info 0x741 on the module server's view of the core, in the agent's
// log), which runs it on the core. The points stop where they stop without the proxy.
class RdiHostVireoProxy : public RdiHostVireo {
protected:
    void SetUp() override {
        options_ = {"--proxy", "--log"};
        RdiHostVireo::SetUp();
    }
    hosttest::ModuleServerDescriptions descriptions_{Env("POLYPROBE_BUILD_DIR")};
};

TEST_F(RdiHostVireoProxy, BreakpointAndWatchpointUnitsAreWrittenThroughTheModuleServer) {
    const std::string program = Program("loop.bin", CountingLoop());
    const std::string run = "; load " + program +
                            " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; go; reg r1; go; reg r1; clear 1; "
                            "watch 0x9000 w; go; reg r1; read 0x9000 4";
    const std::vector<std::string> stops = {"stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n",
                                            "r1 = 0x00000000\n",
                                            "stopped at breakpoint 1: breakpoint reached, pc = 0x00008008\n",
                                            "r1 = 0x00000001\n",
                                            "stopped: watchpoint accessed, pc = 0x0000800c\n",
                                            "r1 = 0x00000001\n",
                                            "0x00009000: 01 00 00 00\n"};
    for (const hosttest::ProxyCase& c : hosttest::kProxyCases) {
        SCOPED_TRACE(c.name);
        HostRun r = Host(std::string("open") + c.commands + run);
        EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
        ExpectInOrder(r.out, stops);
        // A breakpoint set and cleared, a watchpoint set: at least three unit writes.
        EXPECT_TRUE(hosttest::CodeSequencesAsExpected(c, r.err, 3)) << r.err;
    }
}

// The board with a monitor of the target's own at 0x100, where the reset vector leads.
std::string WithMonitor(const std::string& board, const uint32_t* monitor, size_t words) {
    char line[80];
    std::snprintf(line, sizeof line, "word address=0 value=0x%08x\n", tasm::BranchAt(0, 0x100));
    std::string lines = line;
    for (uint32_t i = 0; i < words; ++i) {
        std::snprintf(line, sizeof line, "word address=0x%x value=0x%08x\n", 0x100 + 4 * i, monitor[i]);
        lines += line;
    }
    std::string t = board;
    const std::string reset = "word address=0 value=0xEAFFFFFE\n";
    t.replace(t.find(reset), reset.size(), lines);
    return t;
}

// A target whose own monitor runs from reset (the debugger has never set halt mode): it takes
// each word from the comms channel, works a while (far longer than the debugger waits for the
// channel to empty, at the fixed pace the board names), and sends the word plus one back.
class RdiHostVireoMonitor : public RdiHostVireo {
protected:
    std::string EditBoard(const std::string& text) const override {
        using namespace tasm;
        const uint32_t monitor[] = {
            0xEE190E10u,             // 100 mrc p14, 0, r0, c9, c0, 0: the next word
            Add(R0, R0, Imm(1)),     // 104
            0xE3A02701u,             // 108 mov r2, #0x40000
            0xE2522001u,             // 10C subs r2, r2, #1
            0x1AFFFFFDu,             // 110 bne 10C
            0xEE080E10u,             // 114 mcr p14, 0, r0, c8, c0, 0: back to the debugger
            BranchAt(0x118, 0x100),  // 118
        };
        std::string t = WithMonitor(text, monitor, std::size(monitor));
        const std::string core = "device kind=vireo\n";
        t.replace(t.find(core), core.size(), "device kind=vireo budget=1000 scan_budget=16\n");
        return t;
    }
};

// Monitor mode: the core runs on from the open to the close, and every word the host queues
// reaches the monitor in order, also those the core could not take as they came.
TEST_F(RdiHostVireoMonitor, CommsChannelCarriesEveryWordToTheMonitorAndBack) {
    options_ = {"--monitor"};
    HostRun run = Host("open; dcc 4 1 2 3 4; dcc 2 0x10 0x20; close", {});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"dcc 0x00000002\n", "dcc 0x00000003\n", "dcc 0x00000004\n", "dcc 0x00000005\n",
                            "released: the core runs on\n", "dcc 0x00000011\n", "dcc 0x00000021\n",
                            "released: the core runs on\n"});
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
}

// A target whose monitor sends one word and then never reads the comms channel.
class RdiHostVireoDeafMonitor : public RdiHostVireo {
protected:
    std::string EditBoard(const std::string& text) const override {
        using namespace tasm;
        const uint32_t monitor[] = {
            Mov(R0, Imm(0x55)),      // 100
            0xEE080E10u,             // 104 mcr p14, 0, r0, c8, c0, 0: to the debugger
            BranchAt(0x108, 0x108),  // 108
        };
        return WithMonitor(text, monitor, std::size(monitor));
    }
    // rdihost in monitor mode, sent `signal` once the monitor's word has come.
    HostRun SignalledWhileWaiting(const std::string& commands, int signal) {
        options_ = {"--monitor"};
        std::vector<std::string> argv = HostArgv({}, {}, "");
        argv.insert(argv.end(), {"-c", commands});
        return testsupport::RunHostProgramSignalledAt(argv.front(), argv, server_.dir, 60000, signal,
                                                      "dcc 0x00000055\n");
    }
};

// A word the monitor never takes: the user's stop ends the wait (the core runs on, as monitor
// mode has it), the session goes on and closes, and the next session opens the core at once.
TEST_F(RdiHostVireoDeafMonitor, TheUsersStopEndsTheWaitForTheChannel) {
    HostRun run = SignalledWhileWaiting("open; dcc 2 0x1234; close", SIGINT);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"dcc 0x00000055\n", "released: the core runs on\n"});
    EXPECT_EQ(run.err.find("Attempt to force processor"), std::string::npos) << run.err;
    options_ = {"--monitor"};
    run = Host("open; close", {});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
}

// A host ended by a signal while it waits closes its session first (one killed outright cannot:
// its connections end with the process, which the server sees): the next session opens the core
// at once, and the ended one's run is over.
class RdiHostVireoDeafMonitorEnded : public RdiHostVireoDeafMonitor, public ::testing::WithParamInterface<int> {};

TEST_P(RdiHostVireoDeafMonitorEnded, AHostEndedWhileWaitingLetsItsConnectionGo) {
    const int signal = GetParam();
    HostRun run = SignalledWhileWaiting("open; dcc 2 0x1234; reg pc; close", signal);
    EXPECT_EQ(run.exitCode, 128 + signal) << run.err << run.out;
    EXPECT_EQ(run.out.find("pc ="), std::string::npos) << "no command after the signal\n" << run.out;
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
    options_ = {"--monitor"};
    run = Host("open; close", {});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, RdiHostVireoDeafMonitorEnded, ::testing::Values(SIGTERM, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(sigabbrev_np(i.param)); });

class RdiHostVireoRomVectors : public RdiHostVireo {
protected:
    std::string EditBoard(const std::string& text) const override {
        std::string t = text;
        const std::string ram = "ram base=0 size=0x400000";
        t.replace(t.find(ram), ram.size(), "rom base=0 size=0x1000\nram base=0x1000 size=0x3FF000");
        return t;
    }
};

TEST_F(RdiHostVireoRomVectors, OverwriteThatDoesNotReadBackRefusesTheStart) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host("open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go", {kYes},
                       {"Polyprobe_VRCacheVectors[LO]=3"});
    EXPECT_NE(run.err.find("go failed: " + std::to_string(RdiErrorFromDriverStatus(DriverStatus::kVectorWriteFailed))),
              std::string::npos)
        << run.err << run.out;
    // The next session adopts the handler the failed start left in debug state; shadow mode copies
    // the table and starts.
    run = Host("open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_EQ(run.err.find("Should the processor be reset?"), std::string::npos) << run.err;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x0000800c\n"});
}

// The Vireo board with a trace macrocell named on the core's TAP: with a trace capture library
// configured, the trace router stands in front of the agent.
class RdiHostVireoTrace : public RdiHostVireo {
protected:
    std::string ConfigFile() const override { return "vireo_trace.cfg"; }
};

// With the trace router in front of the agent, the core's trace buffer is still the agent's:
// tracing switched on through the router, a program runs to a breakpoint, and the buffer read
// through the router holds the branches the core recorded, oldest first. The next stop reads the
// buffer again; a count that would run past the end is cut at the end.
TEST_F(RdiHostVireoTrace, TraceBufferReadThroughTheRouterHoldsTheBranchesTheCoreTook) {
    using namespace tasm;
    const std::string program = Program("branches.bin", {
                                                            Mov(R0, Imm(0)),           // 8000
                                                            BranchAt(0x8004, 0x8010),  // 8004
                                                            kNop,                      // 8008
                                                            kNop,                      // 800C
                                                            Add(R0, R0, Imm(1)),       // 8010
                                                            BranchAt(0x8014, 0x8020),  // 8014
                                                            kNop,                      // 8018
                                                            kNop,                      // 801C
                                                            kNop,                      // 8020
                                                        });
    HostRun run = Host("open; vector; load " + program +
                           " 0x8000; reg cpsr=0xd3; reg pc=0x8000; vtrace clear; vtrace on; break 0x8020; go; "
                           "vtrace read 246 10; reg pc=0x8000; go; vtrace read 236 0x14; vtrace read 250 0xffffffff; "
                           "vtrace clear; vtrace read 0 16; vtrace off",
                       {kYes}, {}, PP_CAPTURE_GOOD);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string twoBranches = "80 00 00 80 10 80 00 00 80 20";
    ExpectInOrder(run.out, {"vector trace, changed\n", "breakpoint reached, pc = 0x00008020\n",
                            "vtrace 10: " + twoBranches + "\n", "breakpoint reached, pc = 0x00008020\n",
                            "vtrace 20: " + twoBranches + " " + twoBranches + "\n", "vtrace 6: 10 80 00 00 80 20\n"});
    EXPECT_NE(run.out.find("vtrace 0:\n"), std::string::npos) << "a clear empties the copy until the next stop\n"
                                                              << run.out;
}

// The trace macrocell beside the Vireo core: its own connection on the core's TAP reaches the
// registers through the TAP's KRX instruction. The configuration words read back as the board
// gave them, a write to the control register is kept, and the port format follows it; the core's
// debug connection on the same TAP still works between the macrocell's scans.
TEST_F(RdiHostVireoTrace, TraceMacrocellRegistersAndFormatThroughTheKrxInstruction) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host(
        "open; treg 0 0x3; tformat; load " + program + " 0x8000; treg 0 0x1=0x2c; treg 0 0x1; read 0x8000 4; tformat",
        {kYes}, {}, PP_CAPTURE_GOOD);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"treg 0: 0x4b520401 0x10000004\n", "trace format 2 0x00020000\n", "treg 0: 0x0000002c\n",
                            "0x00008000: ", "trace format 2 0x00340000\n"});
}

// The trace buffer's registers through the agent: the checkpoint registers keep what is written
// across the handler's own messages and a run, the control register shows and takes only its
// bit 1, and a register outside 10, 12 and 13 is refused.
// The trace buffer's ready events reach the host, on its own thread: with tracing on, one as the
// core starts (0), one as it stops (1), and one for a clear (2).
TEST_F(RdiHostVireo, TraceBufferReadyEventsReachTheHost) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host("open; tready; vtrace on; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go; vtrace clear");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string event = "trace ready: state ";
    ExpectInOrder(run.out, {event + "0 on the host thread\n", event + "1 on the host thread\n",
                            "stopped at breakpoint 1", event + "2 on the host thread\n"});
}

TEST_F(RdiHostVireo, TraceRegistersKeepTheirValuesAcrossARun) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host(
        "open; vtrace reg 0x3400; vtrace reg 0x3000=0x11223344,0x55; vtrace reg 0x400=0xffffffff; "
        "load " +
        program +
        " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8010; go; read 0x9000 4; vtrace reg 0x3400; "
        "vtrace reg 0x400=0; vtrace reg 0x400; vtrace reg 0x800");
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
    ExpectInOrder(run.out, {"vtrace reg 0: 0x00000000 0x00000000 0x00000000\n", "breakpoint reached, pc = 0x00008010\n",
                            "0x00009000: 00 00 00 00\n", "vtrace reg 0: 0x00000002 0x11223344 0x00000055\n",
                            "vtrace reg 0: 0x00000000\n"});
    EXPECT_NE(run.err.find("vtrace reg failed: 164"), std::string::npos) << "register 11 is none of the module's\n"
                                                                         << run.err;
}

// What a user sees of the trace buffer after a clear: nothing recorded before it, whether
// tracing is off for the runs that follow (the core records nothing new) or on (only the new
// run's branches).
TEST_F(RdiHostVireo, TraceBufferShowsNothingFromBeforeAClear) {
    using namespace tasm;
    const std::string program = Program("branches.bin", {
                                                            Mov(R0, Imm(0)),           // 8000
                                                            BranchAt(0x8004, 0x8010),  // 8004
                                                            kNop,                      // 8008
                                                            kNop,                      // 800C
                                                            Add(R0, R0, Imm(1)),       // 8010
                                                            BranchAt(0x8014, 0x8020),  // 8014
                                                            kNop,                      // 8018
                                                            kNop,                      // 801C
                                                            kNop,                      // 8020
                                                        });
    const std::string setup = "open; load " + program +
                              " 0x8000; reg cpsr=0xd3; reg pc=0x8000; vtrace clear; vtrace on; break 0x8020; go; "
                              "vtrace read 246 10; ";
    const std::string twoBranches = "80 00 00 80 10 80 00 00 80 20";
    HostRun run = Host(setup + "vtrace off; vtrace clear; reg pc=0x8000; go; vtrace read 0 256");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"vtrace 10: " + twoBranches + "\n", "breakpoint reached", "vtrace 0:\n"});

    run = Host(setup + "vtrace clear; reg pc=0x8000; go; vtrace read 236 20");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"vtrace 10: " + twoBranches + "\n", "breakpoint reached",
                            "vtrace 20: 00 00 00 00 00 00 00 00 00 00 " + twoBranches + "\n"});
}

// The trace-buffer controls written just before a close reach the core: the next session does
// not find fill-once mode the first one switched off.
TEST_F(RdiHostVireo, TraceControlWrittenBeforeCloseReachesTheCore) {
    const std::string program = Program("loop.bin", CountingLoop());
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; vtrace reg 0x400=2; break 0x8010; go; "
                       "vtrace reg 0x400=0; close");
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    run = Host("open; vtrace reg 0x400", {});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"vtrace reg 0: 0x00000000\n"});
}

}  // namespace
