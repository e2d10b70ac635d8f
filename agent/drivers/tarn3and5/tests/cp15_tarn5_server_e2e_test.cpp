// Across processes, on the board with the three Tarn5 cache cores: the PolyprobeServer process,
// rdihost and the agent library debug each core, whose caches the program turns on itself. Code
// and data that the debugger patches while the core is stopped are what the core runs and loads
// when it goes again: a one-word patch, and a patch of the whole program large enough for the
// Tarn514 to clean the range with code it runs inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;

struct CoreCase {
    const char* name;
    const char* tap;
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.name; }

// 0x8000 MOV r0, #0x1000; ORR r0, r0, #5; MCR p15, 0, r0, c1, c0, 0 (both caches on);
// MOV r4, #1; MOV r3, #0x9000; LDR r5, [r3]; B 0x8100, where B . holds the core (the breakpoint).
const char* const kProgram =
    "write 0x8000 0x01 0x0A 0xA0 0xE3 0x05 0x00 0x80 0xE3 0x10 0x0F 0x01 0xEE 0x01 0x40 0xA0 0xE3 "
    "0x09 0x3A 0xA0 0xE3 0x00 0x50 0x93 0xE5 0x38 0x00 0x00 0xEA; "
    "write 0x8100 0xFE 0xFF 0xFF 0xEA; write 0x9000 0x11 0x00 0x00 0x00; break 0x8100; ";
const char* const kRun = "reg pc=0x8000; go; reg r4; reg r5; ";

// The same program with MOV r4, #2, followed by no-operations up to 128 bytes.
std::string WholePatch() {
    std::string patch =
        "write 0x8000 0x01 0x0A 0xA0 0xE3 0x05 0x00 0x80 0xE3 0x10 0x0F 0x01 0xEE 0x02 0x40 0xA0 0xE3 "
        "0x09 0x3A 0xA0 0xE3 0x00 0x50 0x93 0xE5 0x38 0x00 0x00 0xEA";
    for (int i = 7; i < 32; ++i) patch += " 0x00 0x00 0xA0 0xE1";
    return patch + "; ";
}

class Tarn5CacheServerEndToEnd : public ::testing::TestWithParam<CoreCase> {
protected:
    void SetUp() override {
        server_.boardFile = "tarn513_tarn517.board";
        server_.configFile = "tarn513_tarn517.cfg";
        server_.driverFiles = {&vcores::Tarn513Profile(), &vcores::Tarn514Profile(), &vcores::Tarn517Profile()};
        std::string error;
        ASSERT_TRUE(server_.Start("cache5-server", "cache5-", &error)) << error;
    }
    void TearDown() override { server_.Stop(); }

    testsupport::HostRun Host(const std::string& commands) {
        return testsupport::RunRdiHost(server_, {GetParam().tap, GetParam().name}, commands);
    }

    // Runs the program, applies `patch` and runs it again: r4 and r5 show the patched values.
    void ExpectPatchRuns(const std::string& patch) {
        std::string commands = "open; ";
        for (const std::string& part : {std::string(kProgram), std::string(kRun), patch, std::string(kRun)})
            commands += part;
        commands += "close";
        testsupport::HostRun run = Host(commands);
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        const size_t first = run.out.find("r4 = 0x00000001");
        ASSERT_NE(first, std::string::npos) << run.out;
        EXPECT_NE(run.out.find("r5 = 0x00000011", first), std::string::npos) << run.out;
        const size_t second = run.out.find("r4 = 0x00000002", first);
        ASSERT_NE(second, std::string::npos) << run.out;
        EXPECT_NE(run.out.find("r5 = 0x00000022", second), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Could not clean"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("Could not clean"), std::string::npos) << run.err;
    }

    testsupport::BoardServer server_;
};

TEST_P(Tarn5CacheServerEndToEnd, PatchedWordAndDataReachTheCachedCore) {
    ExpectPatchRuns("write 0x800C 0x02 0x40 0xA0 0xE3; write 0x9000 0x22 0x00 0x00 0x00; ");
}

TEST_P(Tarn5CacheServerEndToEnd, PatchedProgramReachesTheCachedCore) {
    ExpectPatchRuns(WholePatch() + "write 0x9000 0x22 0x00 0x00 0x00; ");
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn5CacheServerEndToEnd,
                         ::testing::Values(CoreCase{"Tarn513", "0"}, CoreCase{"Tarn514", "1"},
                                           CoreCase{"Tarn517", "2"}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

}  // namespace
