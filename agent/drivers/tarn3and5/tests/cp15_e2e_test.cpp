// The cache tables against the server's engine and a virtual Tarn3 core with a system control
// coprocessor and a unified cache, in one process: the Tarn317 (Tarn3 table, transfer
// instructions shifted through chain 15) and the Tarn318 revision 4 (Tarn318r4 table, chain 15
// addressing the registers). The debugger's register and memory accesses must be what the core
// sees when it runs again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/tests/cache_board_fixture.h"

// The cores of this file, apart from the other cache tests built with it.
namespace cp15_tarn3 {
namespace {

using cachetest::kBranchSelf;

struct CoreCase {
    const char* name;
    const char* board;
    const coreprofiles::CoreProfile& (*profile)();
    const cp15FunctionTable* table;
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.name; }

const std::string kTarn317Board =
    cachetest::Board("Tarn317", 0x13170F2F, "kind=tarn3 cp15=interpreted cp15_id=0x54017100");

const std::string kTarn318Board = cachetest::Board("Tarn318", 0x43180F2F, "kind=tarn3 cp15=indexed cp15_id=0x54027100");

constexpr uint32_t kMrcControlR1 = 0xEE111F10;  // MRC p15, 0, r1, c1, c0, 0
constexpr uint32_t kMrcPidR2 = 0xEE1D2F10;      // MRC p15, 0, r2, c13, c0, 0
constexpr uint32_t kLdrR0R3 = 0xE5930000;       // LDR r0, [r3]
constexpr uint32_t kControlCacheOn = 0x7D;      // MMU, cache, write buffer on
constexpr uint32_t kControlCacheOff = 0x79;

class Cp15EndToEnd : public cachetest::CacheBoardTest, public ::testing::WithParamInterface<CoreCase> {
protected:
    void SetUp() override {
        selection = cp15sel::kUnified;
        StartBoard(GetParam().board, GetParam().profile(), '7', &transport);
    }

    testsupport::RecordingTransport transport;
};

TEST_P(Cp15EndToEnd, TableComesFromTheDriverFileAndTheChip) {
    OpenAndStop();
    EXPECT_EQ(h.state->cp15, GetParam().table);
    uint32_t id = 0, type = 0;
    ASSERT_EQ(ReadCp15(0, &id), 0);
    EXPECT_EQ(id & 0xFFFFFF00u, GetParam().table == &cp15_Tarn3FunctionTable ? 0x54017100u : 0x54027100u);
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &type), DriverStatus::kOk);
    EXPECT_EQ(type, 1u + (GetParam().table == &cp15_Tarn318r4FunctionTable ? 1u : 0u));
}

// The debugger's values are the core's when it runs again: the process id at once, the cache
// bit of the control register (kept off in debug state on the Tarn317) at the restart.
TEST_P(Cp15EndToEnd, DebuggerRegisterValuesReachTheRunningCore) {
    OpenAndStop();
    ASSERT_EQ(WriteCp15(13, 0x00C0FFEE), 0);
    ASSERT_EQ(WriteCp15(1, kControlCacheOn), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(13, &v), 0);
    EXPECT_EQ(v, 0x00C0FFEEu);
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, kControlCacheOn);
    Run({kMrcControlR1, kMrcPidR2, kBranchSelf});
    EXPECT_EQ(Reg(1), kControlCacheOn);
    EXPECT_EQ(Reg(2), 0x00C0FFEEu);
    // Stopped again, the debugger still sees the cache on.
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, kControlCacheOn);
    // Turned off by the debugger, it stays off when the core runs.
    ASSERT_EQ(WriteCp15(1, kControlCacheOff), 0);
    RunAgain();
    EXPECT_EQ(Reg(1), kControlCacheOff);
}

// With the cache on, the core has the code and the data of its first run in cache lines; what the
// debugger writes over them in debug state is what the core finds when it runs again.
TEST_P(Cp15EndToEnd, WhatTheDebuggerWritesIsWhatTheCoreRuns) {
    OpenAndStop();
    ASSERT_EQ(WriteCp15(1, kControlCacheOn), 0);
    const uint32_t data = 0x11111111;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x9000, &data, 1, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 3, 0x9000), DriverStatus::kOk);
    // MOV r4, #1; LDR r0, [r3]; B .
    Run({0xE3A04001, kLdrR0R3, kBranchSelf});
    ASSERT_EQ(Reg(4), 1u);
    ASSERT_EQ(Reg(0), data);
    // Patch the code (MOV r4, #2) and the data, then run from the start again.
    const uint32_t patch = 0xE3A04002, newData = 0x22222222;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, &patch, 1, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x9000, &newData, 1, kAccessModeUnchanged), DriverStatus::kOk);
    RunAgain();
    EXPECT_EQ(Reg(4), 2u);
    EXPECT_EQ(Reg(0), newData);
}

TEST_P(Cp15EndToEnd, RegisterAccessesAfterADataAbort) {
    OpenAndStop();
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    uint32_t out = 0xA5A5A5A5, in = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x1000, &out, 1, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &in, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(in, out);
    ASSERT_EQ(WriteCp15(13, 0x77), 0);
    ASSERT_EQ(ReadCp15(13, &in), 0);
    EXPECT_EQ(in, 0x77u);
}

// Macro 67 is defined at the first Tarn317 register read and only run after that, also across
// debug-state entries.
TEST_P(Cp15EndToEnd, Macro67IsDefinedOncePerConnection) {
    OpenAndStop();
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadCp15(0, &v), 0);
    RunAgain();
    ASSERT_EQ(ReadCp15(13, &v), 0);
    const bool tarn3 = GetParam().table == &cp15_Tarn3FunctionTable;
    EXPECT_EQ(transport.Definitions(tapmacro::kCp15Tarn3), tarn3 ? 7 : 0);  // seven steps, one definition
}

INSTANTIATE_TEST_SUITE_P(Cores, Cp15EndToEnd,
                         ::testing::Values(CoreCase{"Tarn317", kTarn317Board.c_str(), coreprofiles::Tarn317Profile,
                                                    &cp15_Tarn3FunctionTable},
                                           CoreCase{"Tarn318r4", kTarn318Board.c_str(), coreprofiles::Tarn318Profile,
                                                    &cp15_Tarn318r4FunctionTable}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace cp15_tarn3
