// Compiled programs for the Tarn6 generation (tests/programs/tarn6_ops.c, built in Tarn and in
// Wren code) through rdihost and the PolyprobeServer process: on a Tarn6 core they run to their
// semihosted exit and print what the build machine printed; on the Tarn5 core of the mixed
// board the same images stop at the undefined-instruction vector, at the generation's first
// instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using shelltest::Env;
using testsupport::ExpectInOrder;
using testsupport::HostRun;

std::string ProgramPath(const std::string& file) { return Env("POLYPROBE_SOURCE_DIR") + "/tests/programs/" + file; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value rdihost printed for "reg NAME" ("NAME = 0x........"), or -1.
int64_t RegisterValue(const std::string& out, const std::string& name) {
    const std::string key = name + " = 0x";
    const size_t at = out.rfind(key);
    if (at == std::string::npos) return -1;
    return static_cast<int64_t>(std::stoull(out.substr(at + key.size(), 8), nullptr, 16));
}

struct BoardCase {
    const char* board;
    const char* config;
    const char* tap;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.board; }

class Tarn6Programs : public ::testing::TestWithParam<BoardCase> {
protected:
    void SetUp() override {
        server_.boardFile = GetParam().board;
        server_.configFile = GetParam().config;
        server_.driverFiles = {&coreprofiles::Tarn512Profile(), &coreprofiles::Tarn611Profile()};
        std::string error;
        ASSERT_TRUE(server_.Start("rdihost-t6prog", "rdihost-t6p-", &error)) << error;
    }
    void TearDown() override { server_.Stop(); }

    // Loads an image at 0x8000 and runs it from there with semihosting on (1 through the SWI
    // vector, 2 over the comms channel); `before` runs just before the "go", `after` just after it.
    HostRun Run(const char* tap, const char* driver, const std::string& image, const std::string& before,
                const std::string& after, int semihosting = 1) {
        return testsupport::RunRdiHost(server_, {tap, driver, {}},
                                       "open; info 385 " + std::to_string(semihosting) + "; load " +
                                           ProgramPath(image) + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; " + before +
                                           "go; " + after);
    }

    testsupport::BoardServer server_;
};

// A program that prints a string starting between two words (so that the first read of it starts
// inside a word) and reports its exit, in Tarn code at 0x8000.
std::vector<uint32_t> UnalignedStringProgram(const std::string& text) {
    std::vector<uint32_t> words = {
        0xE3A00004,  // 8000 mov r0, #4 (write a string)
        0xE28F1015,  // 8004 add r1, pc, #0x15: the string at 0x8021
        0xEF123456,  // 8008 swi 0x123456
        0xE3A00018,  // 800C mov r0, #0x18 (report an exception)
        0xE59F1004,  // 8010 ldr r1, [pc, #4]
        0xEF123456,  // 8014 swi 0x123456
        0xEAFFFFFE,  // 8018 b .
        0x00020026,  // 801C application exit
    };
    const std::string bytes = "x" + text + std::string(1, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && i + b < bytes.size(); ++b)
            word |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + b])) << (8 * b);
        words.push_back(word);
    }
    return words;
}

// Through the SWI vector, and over the comms channel, where the agent's handler on the core reads
// the program's strings and blocks for the agent a run of words at a time; over the channel also a
// short program whose string starts between two words.
TEST_P(Tarn6Programs, RunToTheirExitWithTheExpectedOutput) {
    const std::string ops = ReadFile(ProgramPath("tarn6_ops.out"));
    ASSERT_FALSE(ops.empty());
    const std::string text = "read in runs of two words\n";
    const std::string unaligned =
        testsupport::WriteProgramFile(server_.dir + "/unaligned_string.bin", UnalignedStringProgram(text));
    struct Case {
        int semihosting;
        std::string image;
        const std::string& expected;
    };
    for (const Case& c :
         {Case{1, ProgramPath("tarn6_ops.tarn.bin"), ops}, Case{1, ProgramPath("tarn6_ops.wren.bin"), ops},
          Case{2, ProgramPath("tarn6_ops.tarn.bin"), ops}, Case{2, unaligned, text}}) {
        SCOPED_TRACE(c.image + " semihosting " + std::to_string(c.semihosting));
        HostRun run = testsupport::RunRdiHost(server_, {GetParam().tap, "Tarn611", {}},
                                              "open; info 385 " + std::to_string(c.semihosting) + "; load " + c.image +
                                                  " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out << run.err;
        ExpectInOrder(run.out, {c.expected, "program exited"});
    }
}

// The control register's unaligned-access bit, set by the program through coprocessor 15,
// decides what a word load at an odd address reads; the data-endianness instruction reverses a
// word load until it is set back.
TEST_P(Tarn6Programs, ControlRegisterSelectsUnalignedAccess) {
    using namespace tasm;
    struct Case {
        uint32_t setBits;
        const char* r0;
    };
    for (const Case& c : {Case{0, "r0 = 0x11443322\n"}, Case{1u << 22, "r0 = 0x55443322\n"}}) {
        const std::string program =
            testsupport::WriteProgramFile(server_.dir + "/unaligned.bin", {
                                                                              Mrc(15, 0, R4, 1, 0, 0),          // 8000
                                                                              Dp(ORR, R4, R4, Imm(c.setBits)),  // 8004
                                                                              Mcr(15, 0, R4, 1, 0, 0),          // 8008
                                                                              Ldr(R0, R1),                      // 800C
                                                                              Setend(true),                     // 8010
                                                                              Ldr(R2, R3),                      // 8014
                                                                              Setend(false),                    // 8018
                                                                              BranchAt(0x801C, 0x801C)          // 801C
                                                                          });
        HostRun run = testsupport::RunRdiHost(
            server_, {GetParam().tap, "Tarn611", {}},
            "open; write 0x9000 0x11 0x22 0x33 0x44 0x55 0x66 0x77 0x88; load " + program +
                " 0x8000; reg cpsr=0xd3; reg r1=0x9001; reg r3=0x9000; reg pc=0x8000; break 0x801c; go; "
                "reg r0; reg r2; reg cpsr");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out, {"breakpoint reached, pc = 0x0000801c\n", c.r0, "r2 = 0x11223344\n"});
        EXPECT_EQ(RegisterValue(run.out, "cpsr") & 0x200, 0) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, Tarn6Programs,
                         ::testing::Values(BoardCase{"tarn6.board", "tarn6.cfg", "0"},
                                           BoardCase{"tarn6_r0.board", "tarn6.cfg", "0"},
                                           BoardCase{"tarn5_tarn6.board", "tarn5_tarn6.cfg", "1"}));

// The mixed board with its cores in one run-control group (All Run/Stop). The Tarn6 driver
// registers no control macros, so the server can neither start nor watch its core: its debugger
// starts and watches the core itself, and the Tarn5 core, the group's only member, starts with
// no one else to wait for.
class MixedBoardUnderRunControl : public ::testing::Test {
protected:
    void SetUp() override {
        server_.boardFile = "tarn5_tarn6.board";
        server_.configFile = "tarn5_tarn6.cfg";
        server_.driverFiles = {&coreprofiles::Tarn512Profile(), &coreprofiles::Tarn611Profile()};
        std::string error;
        ASSERT_TRUE(server_.Start("rdihost-t6rc", "rdihost-t6rc-", &error, {"--run-control", "1"})) << error;
    }
    void TearDown() override { server_.Stop(); }
    testsupport::BoardServer server_;
};

TEST_F(MixedBoardUnderRunControl, EachCoreRunsToItsBreakpoint) {
    using namespace tasm;
    const std::string loop =
        testsupport::WriteProgramFile(server_.dir + "/count.bin", {
                                                                      Mov(R0, Imm(0x9000)),  // 8000
                                                                      Mov(R1, Imm(0)),       // 8004
                                                                      Str(R1, R0),           // 8008
                                                                      Add(R1, R1, Imm(1)),   // 800C
                                                                      BranchAt(0x8010, 0x8008),
                                                                  });
    struct Core {
        const char* tap;
        const char* driver;
    };
    for (const Core& c : {Core{"1", "Tarn611"}, Core{"0", "Tarn512"}}) {
        SCOPED_TRACE(c.driver);
        testsupport::RdiHostSession session{c.tap, c.driver, {}};
        HostRun run = testsupport::RunRdiHost(server_, session,
                                              "open; load " + loop +
                                                  " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x800c; go; reg r1; "
                                                  "go; reg r1");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x0000800c\n", "r1 = 0x00000000\n",
                                "stopped at breakpoint 1: breakpoint reached, pc = 0x0000800c\n", "r1 = 0x00000001\n"});
    }
}

// The Tarn5 core of the mixed board: the images' first instruction of the Tarn6 generation takes
// the undefined-instruction exception, before any result is printed; a breakpoint on the vector
// shows it.
class Tarn5RunsTarn6Programs : public Tarn6Programs {};

uint32_t ImageWord(const std::string& image, uint32_t address) {
    const size_t off = address - 0x8000;
    uint32_t w = 0;
    for (int b = 0; b < 4 && off + b < image.size(); ++b)
        w |= uint32_t(static_cast<uint8_t>(image[off + b])) << (8 * b);
    return w;
}

TEST_P(Tarn5RunsTarn6Programs, StopAtTheUndefinedInstructionVector) {
    struct Image {
        const char* file;
        unsigned instructionBytes;
    };
    for (const Image& im : {Image{"tarn6_ops.tarn.bin", 4}, Image{"tarn6_ops.wren.bin", 2}}) {
        HostRun run = Run("0", "Tarn512", im.file, "break 4; ", "reg pc; reg cpsr; reg r14");
        EXPECT_EQ(run.exitCode, 0) << im.file << run.err << run.out;
        ExpectInOrder(run.out, {"breakpoint reached, pc = 0x00000004\n"});
        EXPECT_EQ(run.out.find("reversal 0x"), std::string::npos) << "no result printed: " << run.out;
        EXPECT_EQ(RegisterValue(run.out, "cpsr") & 0x1F, 0x1B) << run.out;
        const int64_t lr = RegisterValue(run.out, "lr");
        ASSERT_GT(lr, 0x8000) << run.out;
        const std::string image = ReadFile(ProgramPath(im.file));
        const uint32_t at = static_cast<uint32_t>(lr) - im.instructionBytes;
        const uint32_t op = ImageWord(image, at & ~3u);
        if (im.instructionBytes == 4) {  // the media space
            EXPECT_EQ(op & 0x0E000010u, 0x06000010u) << std::hex << "at 0x" << at << ": " << op;
        } else {  // extension, change state / set endianness, reversal
            const uint32_t top = ((at & 2) ? op >> 16 : op & 0xFFFF) >> 8;
            EXPECT_TRUE(top == 0xB2 || top == 0xB6 || top == 0xBA) << std::hex << "at 0x" << at << ": " << op;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MixedBoard, Tarn5RunsTarn6Programs,
                         ::testing::Values(BoardCase{"tarn5_tarn6.board", "tarn5_tarn6.cfg", "0"}));

}  // namespace
