// rdihost against the PolyprobeServer process, one scenario written once and run on a core of
// every family from the table below: memory at every alignment and a large load, the program's
// own breakpoint instruction, breakpoints on Wren instructions and a semihosted program. A new
// family is one line of the table; what only one family does stays in its own file.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "host/tests/core_programs.h"
#include "rdi/rdi.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using testsupport::ExpectInOrder;
using testsupport::HostRun;

struct Family {
    const char* name;
    const char* board;   // a shipped board (vtarget/cores/boards)
    const char* config;  // and its server configuration
    const coreprofiles::CoreProfile& (*profile)();
    const char* tap;
    // The board's text with `from` replaced by `to` (from null: the board as shipped).
    const char* from;
    const char* to;
    std::vector<std::string> options;  // further rdihost options
    size_t loadWords;                  // a load this large reads back identical
    bool breakpointInstruction;        // the core's instruction set has the breakpoint instruction
};

const std::string kAnswerYes = std::to_string(RDIAnswer_Yes);

const Family kFamilies[] = {
    {"Tarn316",
     "tarn3_tarn5.board",
     "tarn3_tarn5.cfg",
     &coreprofiles::Tarn316Profile,
     "0",
     nullptr,
     nullptr,
     {},
     0x40000,
     false},
    {"Tarn512",
     "tarn3_tarn5.board",
     "tarn3_tarn5.cfg",
     &coreprofiles::Tarn512Profile,
     "1",
     nullptr,
     nullptr,
     {},
     0x40000,
     false},
    {"Tarn6Rev0",
     "tarn6.board",
     "tarn6.cfg",
     &coreprofiles::Tarn611Profile,
     "0",
     "revision=1",
     "revision=0",
     {},
     0x40000,
     true},
    {"Tarn6Rev1", "tarn6.board", "tarn6.cfg", &coreprofiles::Tarn611Profile, "0", nullptr, nullptr, {}, 0x40000, true},
    // The Vireo core asks before the reset that loads its debug handler.
    {"Vireo",
     "vireo.board",
     "vireo.cfg",
     &coreprofiles::VireoProfile,
     "0",
     nullptr,
     nullptr,
     {"--answer", kAnswerYes},
     0x10000,
     true},
};

// Every Tarn3 and Tarn5 core of the shipped boards, each on its board: their entry pipelines, and
// so their stop corrections, differ.
Family Tarn35Core(const char* name, const char* board, const char* config,
                  const coreprofiles::CoreProfile& (*profile)(), const char* tap) {
    return Family{name, board, config, profile, tap, nullptr, nullptr, {}, 0, false};
}
const Family kTarn35Cores[] = {
    Tarn35Core("Tarn316", "tarn3_tarn5.board", "tarn3_tarn5.cfg", &coreprofiles::Tarn316Profile, "0"),
    Tarn35Core("Tarn512", "tarn3_tarn5.board", "tarn3_tarn5.cfg", &coreprofiles::Tarn512Profile, "1"),
    Tarn35Core("Tarn316Ieu", "tarn316_ieu.board", "tarn316_ieu.cfg", &coreprofiles::Tarn316Profile, "0"),
    Tarn35Core("Tarn317", "tarn317_tarn318.board", "tarn317_tarn318.cfg", &coreprofiles::Tarn317Profile, "0"),
    Tarn35Core("Tarn318", "tarn317_tarn318.board", "tarn317_tarn318.cfg", &coreprofiles::Tarn318Profile, "1"),
    Tarn35Core("Tarn513", "tarn513_tarn517.board", "tarn513_tarn517.cfg", &coreprofiles::Tarn513Profile, "0"),
    Tarn35Core("Tarn514", "tarn513_tarn517.board", "tarn513_tarn517.cfg", &coreprofiles::Tarn514Profile, "1"),
    Tarn35Core("Tarn517", "tarn513_tarn517.board", "tarn513_tarn517.cfg", &coreprofiles::Tarn517Profile, "2"),
    Tarn35Core("Tarn521", "tarn521_tarn519.board", "tarn521_tarn519.cfg", &coreprofiles::Tarn521Profile, "0"),
    Tarn35Core("Tarn522", "tarn521_tarn519.board", "tarn521_tarn519.cfg", &coreprofiles::Tarn522Profile, "1"),
    Tarn35Core("Tarn519", "tarn521_tarn519.board", "tarn521_tarn519.cfg", &coreprofiles::Tarn519Profile, "2"),
    Tarn35Core("VantorA1", "tarn521_tarn519.board", "tarn521_tarn519.cfg", &coreprofiles::VantorA1Profile, "3"),
    Tarn35Core("Tarn526", "tarn526.board", "tarn526.cfg", &coreprofiles::Tarn526Profile, "0"),
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class RdiHostFamilies : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        const Family& f = GetParam();
        server_.boardFile = f.board;
        server_.configFile = f.config;
        server_.driverFiles = {&f.profile()};
        std::string error;
        const bool started =
            server_.Start("rdihost-families", "rdihost-fam-", &error, {}, [&f](const std::string& text) {
                std::string t = text;
                if (f.from != nullptr) t.replace(t.find(f.from), std::string(f.from).size(), f.to);
                return t;
            });
        ASSERT_TRUE(started) << error;
    }
    void TearDown() override { server_.Stop(); }

    HostRun Host(const std::string& commands) {
        const Family& f = GetParam();
        return testsupport::RunRdiHost(server_, {f.tap, f.profile().header.name, f.options}, commands);
    }
    std::string Program(const std::string& name, const std::vector<uint32_t>& words) {
        return testsupport::WriteProgramFile(server_.dir + "/" + name, words);
    }

    testsupport::BoardServer server_;
};

TEST_P(RdiHostFamilies, MemoryRoundTripsAtEveryAlignment) {
    std::string cmds = "open";
    for (int a = 0; a < 4; ++a) {
        const std::string at = std::to_string(0x2000 + 16 * a + a);
        cmds += "; write " + at + " 0x11 0x22 0x33 0x44 0x55; read " + at + " 5; read " + at + " 3";
    }
    HostRun run = Host(cmds);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    for (int a = 0; a < 4; ++a) ExpectInOrder(run.out, {": 11 22 33 44 55\n", ": 11 22 33\n"});
}

TEST_P(RdiHostFamilies, LargeLoadReadsBackIdentical) {
    const std::vector<uint32_t> words = hosttest::BlockWords(GetParam().loadWords);
    const std::string file = Program("block.bin", words);
    HostRun run = Host("open; load " + file + " 0x100000; read 0x100000 " + std::to_string(4 * words.size()));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(hosttest::DumpText(0x100000, words)), std::string::npos);
}

// The program's own breakpoint instruction, in Tarn and in Wren code, stops the core there, and
// the stop is a breakpoint's, though the debugger set none.
class RdiHostBreakpointInstruction : public RdiHostFamilies {};

TEST_P(RdiHostBreakpointInstruction, TheProgramsOwnBreakpointInstructionIsABreakpointStop) {
    using namespace tasm;
    const std::string tarn = Program("bkpt.bin", {
                                                     Mov(R1, Imm(5)),           // 8000
                                                     Bkpt(0x123),               // 8004
                                                     Mov(R1, Imm(6)),           // 8008
                                                     BranchAt(0x800C, 0x800C),  // 800C
                                                 });
    const std::string wren =
        Program("bkptw.bin", {
                                 Add(R0, PC, Imm(1)),  // 8000 r0 = 0x8009: Wren code at 0x8008
                                 Bx(R0),               // 8004
                                 uint32_t{w::MovI(R1, 5)} | uint32_t{0xBE12u} << 16,                 // 8008, 800A bkpt
                                 uint32_t{w::MovI(R1, 6)} | uint32_t{w::BAt(0x800E, 0x800E)} << 16,  // 800C, 800E
                             });
    HostRun run = Host("open; load " + tarn + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg r1; load " + wren +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped: breakpoint reached, pc = 0x00008004\n", "r1 = 0x00000005\n",
                            "stopped: breakpoint reached, pc = 0x0000800a\n", "r1 = 0x00000005\n"});
    EXPECT_EQ(run.out.find("watchpoint"), std::string::npos) << run.out;
}

// Breakpoints on Wren (16-bit) instructions: one between two words (bit 1 set) needs no width,
// one on a word boundary is given its width.
TEST_P(RdiHostFamilies, BreakpointsOnWrenInstructions) {
    const std::string program = Program("wrenloop.bin", hosttest::WrenLoopProgram());
    HostRun run = Host("open; load " + program +
                       " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x800a; break 0x800c 16; go; reg r1; go; "
                       "reg r1; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x0000800a\n", "r1 = 0x00000005\n",
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x0000800c\n", "r1 = 0x00000006\n",
                            "stopped at breakpoint 1: breakpoint reached, pc = 0x0000800a\n", "r1 = 0x00000006\n"});
}

// A semihosted program writes through the SWI path to the host's console and exits.
TEST_P(RdiHostFamilies, SemihostedHelloPrintsThroughTheHostConsole) {
    const std::string hello = Program("hello.bin", hosttest::SemihostedHelloWords());
    HostRun run = Host("open; info 385 1; load " + hello + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"hello\n", "program exited, pc = 0x00008014\n", "pc = 0x00008014\n"});
}

// Code right after the vector table: a watched store there stops the core after the store, as
// anywhere else, and the next go runs on from there (the store is not made again). On every shipped
// Tarn3 and Tarn5 core, and the other families' cores with watchpoint units (a Tarn6 of revision 0
// has none).
class RdiHostWatchpoints : public RdiHostFamilies {};

TEST_P(RdiHostWatchpoints, AWatchedStoreRightAfterTheVectorsStopsAfterIt) {
    using namespace tasm;
    const std::string program = Program("aftervectors.bin", {
                                                                Str(R1, R0),           // 20
                                                                Add(R2, R2, Imm(1)),   // 24
                                                                BranchAt(0x28, 0x28),  // 28
                                                            });
    HostRun run = Host("open; load " + program +
                       " 0x20; reg r0=0x9000; reg r1=5; reg r2=0; reg cpsr=0xd3; reg pc=0x20; watch 0x9000 w; "
                       "break 0x28; go; reg pc; go; reg r2; read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"watchpoint accessed, pc = 0x00000024\n", "pc = 0x00000024\n",
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x00000028\n", "r2 = 0x00000001\n",
                            ": 05 00 00 00\n"});
}

// A watched store that aborts: the core takes the data abort first and stops at the abort vector,
// in abort mode, with the abort's return address (every shipped Tarn3 and Tarn5 core, whose driver
// file carries a correction for this stop of its own).
class RdiHostAbortedWatch : public RdiHostFamilies {};

TEST_P(RdiHostAbortedWatch, AWatchedStoreThatAbortsStopsAtTheAbortVector) {
    using namespace tasm;
    const std::string vector = Program("abortvector.bin", {BranchAt(0x10, 0x10)});
    const std::string program = Program("aborting.bin", {
                                                            Str(R1, R0),               // 8000
                                                            BranchAt(0x8004, 0x8004),  // 8004
                                                        });
    HostRun run = Host("open; load " + vector + " 0x10; load " + program +
                       " 0x8000; reg r0=0x40000000; reg r1=5; reg cpsr=0xd3; reg pc=0x8000; watch 0x40000000 w; go; "
                       "reg cpsr; reg lr");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"watchpoint accessed, pc = 0x00000010\n", "cpsr = 0x000000d7\n", "lr = 0x00008008\n"});
}

std::string FamilyName(const ::testing::TestParamInfo<Family>& i) { return i.param.name; }

bool Tarn3OrTarn5(const Family& f) { return f.profile().header.family == '7' || f.profile().header.family == '9'; }

std::vector<Family> WithWatchpointUnits() {
    std::vector<Family> cores(std::begin(kTarn35Cores), std::end(kTarn35Cores));
    for (const Family& f : kFamilies)
        if (!Tarn3OrTarn5(f) && (f.from == nullptr || std::string(f.to) != "revision=0")) cores.push_back(f);
    return cores;
}

std::vector<Family> WithBreakpointInstruction() {
    std::vector<Family> families;
    for (const Family& f : kFamilies)
        if (f.breakpointInstruction) families.push_back(f);
    return families;
}

INSTANTIATE_TEST_SUITE_P(Families, RdiHostFamilies, ::testing::ValuesIn(kFamilies), FamilyName);
INSTANTIATE_TEST_SUITE_P(Cores, RdiHostWatchpoints, ::testing::ValuesIn(WithWatchpointUnits()), FamilyName);
INSTANTIATE_TEST_SUITE_P(Cores, RdiHostAbortedWatch, ::testing::ValuesIn(kTarn35Cores), FamilyName);
INSTANTIATE_TEST_SUITE_P(Families, RdiHostBreakpointInstruction, ::testing::ValuesIn(WithBreakpointInstruction()),
                         FamilyName);

}  // namespace
