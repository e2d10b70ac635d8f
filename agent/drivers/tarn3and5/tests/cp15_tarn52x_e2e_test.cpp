// The Tarn521/522, Tarn519 and VantorA1 cache tables against the server's engine and a virtual
// core with its caches, in one process: Tarn5 cores with a protection unit (Tarn521, Tarn522) or
// a memory management unit (Tarn519) and separate data and instruction caches, and the VantorA1
// chip's Tarn3 core with its memory-mapped cache controller. What the debugger reads and writes
// in debug state must be what the core finds when it runs again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/tarn3and5/tests/cache_board_fixture.h"

// The cores of this file, apart from the other cache tests built with it.
namespace cp15_tarn52x {
namespace {

using cachetest::Board;
using cachetest::kBranchSelf;

struct CoreCase {
    const char* name;
    const char* board;
    const coreprofiles::CoreProfile& (*profile)();
    char family = '9';
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.name; }

// Revision 1 (idcode bits 28-31), whose instruction-cache invalidation takes three captures.
const std::string kTarn521Board =
    Board("Tarn521", 0x15210F2F, "kind=tarn5 cp15=coded39 cp15_id=0x54055210 cp15_delay=3");
// An instruction-cache invalidation that never finishes.
const std::string kTarn521StuckBoard =
    Board("Tarn521", 0x15210F2F, "kind=tarn5 cp15=coded39 cp15_id=0x54055210 cp15_delay=never");
const std::string kTarn522Board = Board("Tarn522", 0x15220F2F, "kind=tarn5 cp15=coded39 cp15_id=0x54055210");
const std::string kTarn519Board =
    Board("Tarn519", 0x15190F2F, "kind=tarn5 cp15=transfer48 cp15_id=0x54055190 cp15_delay=2");
// Transfers that never finish.
const std::string kTarn519StuckBoard =
    Board("Tarn519", 0x15190F2F, "kind=tarn5 cp15=transfer48 cp15_id=0x54055190 cp15_delay=never");
const std::string kVantorA1Board = Board("VantorA1", 0x1A100F2F, "kind=tarn3 cp15=vantora1 cp15_id=0");

// Region 0 (both sides) the whole address space, cacheable and bufferable; then the control
// register: protection unit, data cache and instruction cache on. (In one process there is no
// breakpoint manager for the Tarn521's data-cache clean at entry: its programs leave the data
// cache off, and the server-process tests turn it on.)
const std::vector<uint32_t> kCachesOn = {
    0xE3A0003F,  // MOV r0, #0x3F
    0xEE060F10,  // MCR p15, 0, r0, c6, c0, 0
    0xEE060F30,  // MCR p15, 0, r0, c6, c0, 1
    0xE3A00001,  // MOV r0, #1
    0xEE020F10,  // MCR p15, 0, r0, c2, c0, 0
    0xEE020F30,  // MCR p15, 0, r0, c2, c0, 1
    0xEE030F10,  // MCR p15, 0, r0, c3, c0, 0
    0xE3A00A01,  // MOV r0, #0x1000
    0xE3800005,  // ORR r0, r0, #5
    0xEE010F10,  // MCR p15, 0, r0, c1, c0, 0
    kBranchSelf,
};
constexpr uint32_t kOrrUnitOnly = 0xE3800001;  // ORR r0, r0, #1: no data cache

class CacheCoreEndToEnd : public cachetest::CacheBoardTest, public ::testing::WithParamInterface<CoreCase> {
protected:
    void SetUp() override { Start(GetParam().board); }
    void Start(const char* boardText) { StartBoard(boardText, GetParam().profile(), GetParam().family, &transport); }

    bool Is522() const { return std::string(GetParam().name) == "Tarn522"; }
    // The Tarn522 with both caches on, the Tarn521 with its instruction cache.
    uint32_t Control() const { return Is522() ? 0x1005 : 0x1001; }
    void CachesOn() {
        std::vector<uint32_t> code = kCachesOn;
        if (!Is522()) code[8] = kOrrUnitOnly;
        Run(0x8000, code);
    }

    testsupport::RecordingTransport transport;
};

class Tarn52xEndToEnd : public CacheCoreEndToEnd {};

TEST_P(Tarn52xEndToEnd, TableComesFromTheDriverFileFlag) {
    OpenAndStop();
    EXPECT_EQ(h.state->cp15, &cp15_Tarn521FunctionTable);
    uint32_t type = 0, valid = 0, id = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &type), DriverStatus::kOk);
    EXPECT_EQ(type, 3u);  // a protection unit
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, 2, &valid), DriverStatus::kOk);
    EXPECT_EQ(valid, Is522() ? 1u : 0u);  // the second register-9 pair is the Tarn522's
    ASSERT_EQ(ReadCp15(0, &id), 0);
    EXPECT_EQ(id, 0x54055210u);
    EXPECT_EQ(ReadCp15(13, &id), Is522() ? 27 : 26);
    EXPECT_EQ(ReadCp15(15, &id), 43);
}

// In debug state the instruction cache is off and the region registers hold the debug-state
// settings; the debugger sees (and sets) what the user's program will find when it runs again.
TEST_P(Tarn52xEndToEnd, DebuggerSeesAndSetsTheUsersRegisters) {
    OpenAndStop();
    CachesOn();
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, Control());
    ASSERT_EQ(ReadCp15(1, &v, 0, 0), 0);
    EXPECT_EQ(v & 0x1000u, 0u) << "the instruction cache is off in debug state";
    ASSERT_EQ(ReadCp15(2, &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(ReadCp15(3, &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(ReadCp15(2, &v, 0, 0), 0);
    if (Is522()) {
        EXPECT_EQ(v, 0xFFu) << "debug-state region setting";
    }

    // New region bits and the instruction cache turned off by the debugger reach the core.
    ASSERT_EQ(WriteCp15(2, 0x3), 0);
    ASSERT_EQ(WriteCp15(3, 0x2), 0);
    const uint32_t instrOff = Control() & ~0x1000u;
    ASSERT_EQ(WriteCp15(1, instrOff), 0);
    ASSERT_EQ(ReadCp15(3, &v), 0);
    EXPECT_EQ(v, 2u);
    // MRC p15, 0, r1, c1, c0, 0; MRC r2, c2; MRC r3, c3; B .
    Run(0x8100, {0xEE111F10, 0xEE122F10, 0xEE133F10, kBranchSelf});
    EXPECT_EQ(Reg(1), instrOff);
    EXPECT_EQ(Reg(2), 0x3u);
    EXPECT_EQ(Reg(3), 0x2u);
}

// The core runs its code from the instruction cache; what the debugger writes over it is what
// runs after the restart.
TEST_P(Tarn52xEndToEnd, PatchedCodeRunsAfterTheRestart) {
    OpenAndStop();
    CachesOn();
    // MOV r4, #1; B . — run once so that the lines sit in the instruction cache.
    Run(0x8100, {0xE3A04001, kBranchSelf});
    ASSERT_EQ(Reg(4), 1u);
    ASSERT_EQ(WriteWords(0x8100, {0xE3A04002}), 0);  // MOV r4, #2
    RunFrom(0x8100);
    EXPECT_EQ(Reg(4), 2u);
}

// Data the core leaves in dirty lines of the write-back cache and data the debugger writes
// are both seen: the debugger reads the core's data, and the core loads the debugger's. (The
// Tarn521's data cache, cleaned with the agent's breakpoint unit, is the server-process test's.)
class Tarn522EndToEnd : public CacheCoreEndToEnd {};

TEST_P(Tarn522EndToEnd, DataWrittenByTheDebuggerIsSeenByTheCore) {
    OpenAndStop();
    CachesOn();
    // MOV r3, #0x9000; MOV r0, #0x11; STR r0, [r3]; B .
    Run(0x8100, {0xE3A03A09, 0xE3A00011, 0xE5830000, kBranchSelf});
    uint32_t w = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(w, 0x11u);
    ASSERT_EQ(WriteWords(0x9000, {0x22}), 0);
    // MOV r3, #0x9000; LDR r5, [r3]; B .
    Run(0x8200, {0xE3A03A09, 0xE5935000, kBranchSelf});
    EXPECT_EQ(Reg(5), 0x22u);
}

TEST_P(Tarn52xEndToEnd, RegisterAccessesAfterADataAbort) {
    OpenAndStop();
    CachesOn();
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    ASSERT_EQ(WriteWords(0x1000, {0xA5A5A5A5}), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(w, 0xA5A5A5A5u);
    ASSERT_EQ(ReadCp15(1, &w), 0);
    EXPECT_EQ(w, Control());
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn52xEndToEnd,
                         ::testing::Values(CoreCase{"Tarn521", kTarn521Board.c_str(), coreprofiles::Tarn521Profile},
                                           CoreCase{"Tarn522", kTarn522Board.c_str(), coreprofiles::Tarn522Profile}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

// The code each register address is read with (chain bits 32-37, bit 38 clear).
TEST_P(Tarn522EndToEnd, RegisterReadsUseTheCodeMap) {
    OpenAndStop();
    const struct {
        uint32_t reg, selection;
        uint8_t a;
        uint32_t code;
    } cases[] = {{0, 0, 0, 0},  {0, 1, 0, 1},  {0, 2, 0, 8},  {1, 0, 0, 2},  {2, 0, 0, 4},  {2, 1, 0, 5},
                 {3, 1, 0, 6},  {5, 0, 0, 10}, {5, 3, 0, 11}, {6, 0, 3, 38}, {6, 1, 3, 38}, {9, 0, 0, 18},
                 {9, 1, 0, 19}, {9, 2, 0, 49}, {9, 3, 0, 51}, {7, 1, 5, 15}, {7, 0, 6, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE("register " + std::to_string(c.reg) + " selection " + std::to_string(c.selection));
        transport.Clear();
        uint32_t v = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, c.reg, c.selection, c.a, static_cast<uint8_t>(c.reg), 0, &v),
                  DriverStatus::kOk);
        ASSERT_FALSE(cachetest::ChainWords(transport).empty());
        EXPECT_EQ((cachetest::ChainWords(transport)[0].tdi >> 32) & 0x7F, c.code);
    }
    uint32_t v = 0;
    // Register 7 names two operations only; register 13 is not the Tarn522's.
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 7, 0, 0x20, 7, 0, &v), DriverStatus::kCoprocessorUnreachable);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 7, 2, 0x05, 7, 0, &v), DriverStatus::kBadCacheSelection);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 13, 0, 0, 13, 0, &v), DriverStatus::kUnsupported);
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn522EndToEnd,
                         ::testing::Values(CoreCase{"Tarn522", kTarn522Board.c_str(), coreprofiles::Tarn522Profile}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

// A Tarn521 whose instruction-cache invalidation never finishes: the restart after a write ends
// with the time-out status instead of waiting for ever, and the core stays in debug state.
class Tarn521StuckFlush : public CacheCoreEndToEnd {
protected:
    void SetUp() override { Start(kTarn521StuckBoard.c_str()); }
};

TEST_P(Tarn521StuckFlush, RestartEndsWithTheTimeOutStatus) {
    OpenAndStop();
    CachesOn();
    ASSERT_EQ(WriteWords(0x8100, {0xE3A04002, kBranchSelf}), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, 0x8100), DriverStatus::kOk);
    EXPECT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kWaitTimedOut);
    uint32_t running = 1;
    ASSERT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), DriverStatus::kOk);
    EXPECT_EQ(running, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn521StuckFlush,
                         ::testing::Values(CoreCase{"Tarn521", kTarn521StuckBoard.c_str(),
                                                    coreprofiles::Tarn521Profile}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

// ---- Tarn519 ----

class Tarn519EndToEnd : public CacheCoreEndToEnd {
protected:
    // MMU, data cache and instruction cache on.
    void CachesOn() { Run(0x8000, {0xE3A00A01, 0xE3800005, 0xEE010F10, kBranchSelf}); }
};

TEST_P(Tarn519EndToEnd, TableComesFromTheDriverFileFlag) {
    OpenAndStop();
    EXPECT_EQ(h.state->cp15, &cp15_Tarn519FunctionTable);
    uint32_t type = 0, valid = 0, id = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &type), DriverStatus::kOk);
    EXPECT_EQ(type, 2u);
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, 3, &valid), DriverStatus::kOk);
    EXPECT_EQ(valid, 1u);
    ASSERT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, 16, &valid), DriverStatus::kOk);
    EXPECT_EQ(valid, 0u);
    ASSERT_EQ(ReadCp15(0, &id), 0);
    EXPECT_EQ(id, 0x54055190u);
    EXPECT_EQ(ReadCp15(0, &id, 16), 26);
}

// The control register and the fault registers are kept at entry: the debugger reads and writes
// the user's values, which the core has again when it runs.
TEST_P(Tarn519EndToEnd, DebuggerRegisterValuesReachTheRunningCore) {
    OpenAndStop();
    CachesOn();
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, 0x1005u);
    ASSERT_EQ(ReadCp15(1, &v, 0, 0), 0);
    EXPECT_EQ(v & 0x1000u, 0u) << "the instruction cache is off in debug state";
    ASSERT_EQ(WriteCp15(5, 0x0F5), 0);
    ASSERT_EQ(WriteCp15(6, 0x1234), 0);
    ASSERT_EQ(ReadCp15(5, &v), 0);
    EXPECT_EQ(v, 0x0F5u);
    // Instruction cache bit kept for the restart, data cache turned off by the debugger.
    ASSERT_EQ(WriteCp15(1, 0x1001), 0);
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, 0x1001u);
    // MRC p15, 0, r1, c1, c0, 0; MRC r2, c5; MRC r3, c6; B .
    Run(0x8100, {0xEE111F10, 0xEE152F10, 0xEE163F10, kBranchSelf});
    EXPECT_EQ(Reg(1), 0x1001u);
    EXPECT_EQ(Reg(2), 0x0F5u);
    EXPECT_EQ(Reg(3), 0x1234u);
}

// One patched word invalidates its instruction line; a longer patch the whole cache at the
// restart. The data the core left dirty is what the debugger reads.
TEST_P(Tarn519EndToEnd, PatchedCodeAndDataReachTheCore) {
    OpenAndStop();
    CachesOn();
    // MOV r4, #1; MOV r5, #1; MOV r3, #0x9000; MOV r0, #0x33; STR r0, [r3]; B .
    Run(0x8100, {0xE3A04001, 0xE3A05001, 0xE3A03A09, 0xE3A00033, 0xE5830000, kBranchSelf});
    uint32_t w = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(w, 0x33u);
    ASSERT_EQ(WriteWords(0x8100, {0xE3A04002}), 0);  // MOV r4, #2: one word
    RunFrom(0x8100);
    EXPECT_EQ(Reg(4), 2u);
    ASSERT_EQ(WriteWords(0x8100, {0xE3A04003, 0xE3A05003}), 0);  // two words
    RunFrom(0x8100);
    EXPECT_EQ(Reg(4), 3u);
    EXPECT_EQ(Reg(5), 3u);
}

// After a data abort the fault registers may be read (44), and the next access works.
TEST_P(Tarn519EndToEnd, DataAbortReportsTheFaultRegisters) {
    OpenAndStop();
    CachesOn();
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged),
              DriverStatus::kDataAbortWithDetails);
    ASSERT_EQ(WriteWords(0x1000, {0x5A5A5A5A}), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(w, 0x5A5A5A5Au);
}

// The transfer code of each access (command at chain bit 32: code x 2 + 1, bit 47 for a write).
TEST_P(Tarn519EndToEnd, AccessesCarryTheirTransferCode) {
    OpenAndStop();
    const struct {
        uint32_t reg, selection;
        uint8_t a, b, origin;
        uint32_t code;
    } cases[] = {
        {15, 1, 0, 15, 1, 0x0F2},    // the debugger's register 15, second word: CRn 15, CRm 2
        {15, 0, 0, 15, 1, 0x8F1},    // and first word: opcode 1 1, CRm 1
        {15, 0, 1, 239, 0, 0x38F1},  // the agent's debug override word: opcode 1 7, CRm 1
        {0, 2, 0, 0, 0, 0x200},      // register 0, selection 2: opcode 2 2
        {9, 3, 0, 9, 0, 0x191},      // register 9, selection 3: opcode 2 1, CRm 1
        {5, 1, 0, 5, 0, 0x150},      // register 5, instruction side: opcode 2 1
        {7, 0, 0x6A, 7, 0, 0x37A},   // test and clean, a read: opcode 2 3, CRm 10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("register " + std::to_string(c.reg) + " code " + std::to_string(c.code));
        transport.Clear();
        uint32_t v = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, c.reg, c.selection, c.a, c.b, c.origin, &v),
                  DriverStatus::kOk);
        ASSERT_FALSE(cachetest::ChainWords(transport).empty());
        EXPECT_EQ(cachetest::ChainWords(transport)[0].offset, 32);
        EXPECT_EQ(cachetest::ChainWords(transport)[0].tdi & 0xFFFF, c.code * 2 + 1);
    }
    transport.Clear();
    ASSERT_EQ(WriteCp15(13, 0x77), 0);
    ASSERT_GE(cachetest::ChainWords(transport).size(), 2u);
    EXPECT_EQ(cachetest::ChainWords(transport)[0].offset, 0);  // the data word first
    EXPECT_EQ(cachetest::ChainWords(transport)[0].tdi & 0xFFFFFFFFu, 0x77u);
    EXPECT_EQ(cachetest::ChainWords(transport)[1].tdi & 0xFFFF, (0xD0u * 2 + 1) | 0x8000u);
    uint32_t v = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 1, 16, 0, 1, 1, &v), DriverStatus::kBadCacheSelection);
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn519EndToEnd,
                         ::testing::Values(CoreCase{"Tarn519", kTarn519Board.c_str(), coreprofiles::Tarn519Profile}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

// A Tarn519 that never raises its ready bit: the debug-state entry ends with the time-out status
// instead of waiting for ever.
class Tarn519NeverReady : public CacheCoreEndToEnd {};

TEST_P(Tarn519NeverReady, EntryEndsWithTheTimeOutStatus) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(TryHalt(), StatusCode(DriverStatus::kWaitTimedOut));
    uint32_t v = 0;
    EXPECT_EQ(ReadCp15(0, &v, 0, 0), StatusCode(DriverStatus::kWaitTimedOut));
}

INSTANTIATE_TEST_SUITE_P(Cores, Tarn519NeverReady,
                         ::testing::Values(CoreCase{"Tarn519", kTarn519StuckBoard.c_str(),
                                                    coreprofiles::Tarn519Profile}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

// ---- VantorA1 ----

class VantorA1EndToEnd : public CacheCoreEndToEnd {
protected:
    // MOV r0, #2; MOV r1, #0x3F00000; ORR r1, r1, #0xF0000; STR r0, [r1]: the cache on.
    void CacheOn() { Run(0x8000, {0xE3A00002, 0xE3A0163F, 0xE381180F, 0xE5810000, kBranchSelf}); }
    uint32_t ReadWord(uint32_t address) {
        uint32_t w = 0;
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, address, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
        return w;
    }
};

TEST_P(VantorA1EndToEnd, TheConfigurationWordIsRegisterOne) {
    OpenAndStop();
    EXPECT_EQ(h.state->cp15, &cp15_VantorA1FunctionTable);
    uint32_t type = 0, v = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &type), DriverStatus::kOk);
    EXPECT_EQ(type, 254u);
    CacheOn();
    ASSERT_EQ(ReadCp15(1, &v, 16), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(ReadCp15(2, &v, 16), 27);
    EXPECT_EQ(ReadCp15(1, &v, 0), 26);
    // The agent's reads run with the cache off; the debugger still sees the user's word.
    EXPECT_EQ(ReadWord(0x9000), 0u);
    EXPECT_EQ(ReadWord(0x3FF0000), 2u);
    // Turned off by the debugger, the cache stays off when the core runs.
    ASSERT_EQ(WriteCp15(1, 0, 16), 0);
    // MOV r1, #0x3F00000; ORR r1, r1, #0xF0000; LDR r2, [r1]; B .
    Run(0x8100, {0xE3A0163F, 0xE381180F, 0xE5912000, kBranchSelf});
    EXPECT_EQ(Reg(2), 0u);
}

// Code the core ran from its cache, patched by the debugger, runs patched after the restart;
// the debugger's write of the configuration word through memory is the user's word.
TEST_P(VantorA1EndToEnd, PatchedCodeRunsAndTheWrittenWordCounts) {
    OpenAndStop();
    CacheOn();
    Run(0x8100, {0xE3A04001, kBranchSelf});  // MOV r4, #1
    ASSERT_EQ(Reg(4), 1u);
    ASSERT_EQ(ReadWord(0x9000), 0u);  // the agent's read turns the cache off
    ASSERT_EQ(WriteWords(0x8100, {0xE3A04002}), 0);
    RunFrom(0x8100);
    EXPECT_EQ(Reg(4), 2u);
    ASSERT_EQ(WriteWords(0x3FF0000, {0x22}), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(1, &v, 16), 0);
    EXPECT_EQ(v, 0x22u);
}

INSTANTIATE_TEST_SUITE_P(Cores, VantorA1EndToEnd,
                         ::testing::Values(CoreCase{"VantorA1", kVantorA1Board.c_str(), coreprofiles::VantorA1Profile,
                                                    '7'}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace cp15_tarn52x
