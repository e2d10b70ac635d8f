// The macro store and the macro runner against register devices of the virtual board.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/macro.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/flags.h"
#include "server/engine/locks.h"
#include "server/engine/macro_runner.h"
#include "server/engine/macro_store.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/tarn_tap.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

// Little-endian parameter block builder.
struct Block {
    std::vector<uint8_t> b;
    Block& u8(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Block& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Block& u32(uint32_t v) { return u16(v).u16(v >> 16); }
};

// The fixed parameters of a TarnTAP_AccessDR_RW step: everything but the positions left out.
Block DR_RWFixed(uint32_t tdi, uint8_t len, uint8_t wr, uint32_t mask, uint8_t rd, uint8_t nclks, bool withRd = true) {
    Block k;
    k.u32(tdi).u8(0).u8(0).u8(0).u8(len).u8(wr).u32(mask).u8(mask ? 0xFF : 0);
    if (withRd) k.u8(rd);
    k.u8(nclks);
    return k;
}

class MacroTest : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kCoreBoard, {4, 5});
        id = Connect(kCorePos);
    }
    TAPOp_Error Define(uint32_t macro, const char* d, const Block& k, uint32_t nTimes = 1, uint32_t conn = ~0u) {
        return TAPOp_DefineMacro(eng, conn == ~0u ? id : conn, macro, d, nTimes, k.b.empty() ? nullptr : k.b.data(),
                                 static_cast<uint32_t>(k.b.size()));
    }
    // Defines macro `m` as one IR step selecting the 40-bit register of the core TAP.
    void DefineSelect40(uint32_t m) {
        ASSERT_EQ(Define(m, "TarnTAP_AccessIR_nClks:123", Block().u16(12).u8(0).u8(0)), kOk);
    }

    struct Run {
        TAPOp_Error rc = kOk;
        uint32_t line = 0, loop = 0, size = 0;
        std::vector<uint8_t> result;
    };
    Run RunIt(uint32_t macro, const std::vector<uint8_t>& block, int32_t nTimes, uint32_t capacity, uint8_t deselect,
              uint32_t conn = ~0u) {
        Run r;
        // Exactly sized heap copies: a read past the block or a write past the capacity is caught.
        std::unique_ptr<uint8_t[]> in(block.empty() ? nullptr : new uint8_t[block.size()]);
        if (!block.empty()) std::memcpy(in.get(), block.data(), block.size());
        r.result.assign(capacity + 16, 0xEE);
        r.size = capacity;
        r.rc = TAPOp_RunMacro(eng, conn == ~0u ? id : conn, macro, in.get(), static_cast<uint32_t>(block.size()),
                              &r.line, &r.loop, r.result.data(), &r.size, nTimes, deselect);
        return r;
    }
    uint32_t id = 0;
};

TEST_F(MacroTest, DefinitionErrors) {
    struct Case {
        const char* descriptor;
        std::vector<uint8_t> block;
        TAPOp_Error expect;
    };
    const Case cases[] = {
        {"TAPOp_Wait:2", {0, 0, 0, 0}, kErrBadFixedParameter},
        {"TAPOp_ReadPrivateFlags:1", {0}, kErrBadFixedParameter},
        {"TarnTAP_AccessIR:1-", {0, 0, 0}, kErrBadFixedParameter},
        {"TarnTAP_AccessIR:11", {0, 0, 0}, kErrBadFixedParameter},
        {"TAPOp_RunMacro:1", {0}, kErrNotMacroProcedure},
        {"TAPOp_DefineMacro", {}, kErrNotMacroProcedure},
        {"TAPOp_PingServer", {}, kErrUnknownProcedureName},
        {"tarntap_accessir", {}, kErrUnknownProcedureName},
        // Fixed parameters named but no block, or a block shorter than the values it must hold.
        {"TarnTAP_AccessIR:12", {}, kErrIncompleteParameters},
        {"TarnTAP_AccessDR_W:12345678", {1, 2, 3, 4, 5}, kErrIncompleteParameters},
    };
    for (const Case& c : cases) {
        Block k;
        k.b = c.block;
        EXPECT_EQ(Define(1, c.descriptor, k), c.expect) << c.descriptor;
        EXPECT_FALSE(HWHeld());
    }
    // None of them created a macro.
    EXPECT_EQ(MacroKeys(eng).size(), 0u);
    EXPECT_EQ(Define(1, "TAPOp_ReadPrivateFlags", Block(), 1, 100), kErrClosedConnection);
}

TEST_F(MacroTest, FixedValuesAreTakenInParameterOrder) {
    // Positions 3 then 1 take the same bytes as 1 then 3: TDI bits 31-0, then TDIrev; 5 bytes.
    ASSERT_EQ(Define(2, "TarnTAP_AccessDR_W:31", Block().u32(0xA1B2C3D4).u8(1)), kOk);
    ASSERT_EQ(Define(3, "TarnTAP_AccessIR:12", Block().u8(0x0C).u8(0).u8(0)), kOk);
    pp::CriticalSectionLock l(MacroLock(eng));
    const MacroStep& w = *FindMacro(eng, id, 2)->steps[0];
    EXPECT_EQ(w.params[0], 0xA1B2C3D4u);
    EXPECT_EQ(w.params[2], 1u);
    EXPECT_EQ(w.fixedMask, 0b101u);
    EXPECT_EQ(w.fixedCount, 2u);
    EXPECT_EQ(FindMacro(eng, id, 3)->steps[0]->params[0], 0x000Cu);
}

TEST_F(MacroTest, StoreLimitsDeleteOrderAndDisplay) {
    // A connection's share of macros, then 21 for it; another connection still defines all of its own.
    uint32_t other = Connect(kOtherPos);
    for (uint32_t m = 0; m < kMacrosPerConnection; ++m) ASSERT_EQ(Define(m, "TAPOp_FlushScanQueue", Block()), kOk) << m;
    EXPECT_EQ(Define(kMacrosPerConnection, "TAPOp_FlushScanQueue", Block()), kErrTooManyMacros);
    for (uint32_t m = 0; m < kMacrosPerConnection; ++m)
        ASSERT_EQ(Define(m, "TAPOp_FlushScanQueue", Block(), 1, other), kOk) << m;
    EXPECT_EQ(TAPOp_DeleteAllMacros(eng, id), kOk);
    EXPECT_EQ(MacroKeys(eng).size(), kMacrosPerConnection);
    EXPECT_EQ(Define(kMacrosPerConnection, "TAPOp_FlushScanQueue", Block()), kOk) << "the deleted ones count no more";
    EXPECT_EQ(TAPOp_DeleteAllMacros(eng, other), kOk);
    EXPECT_EQ(TAPOp_DeleteMacro(eng, id, kMacrosPerConnection), kOk);

    // 1000 steps per macro, then 22.
    for (int s = 0; s < 1000; ++s) ASSERT_EQ(Define(7, "TAPOp_FlushScanQueue", Block()), kOk);
    EXPECT_EQ(Define(7, "TAPOp_FlushScanQueue", Block()), kErrTooManySteps);
    EXPECT_EQ(TAPOp_DeleteMacro(eng, id, 7), kOk);

    // Deleting the first of three keeps the order of the others.
    for (uint32_t m : {10u, 11u, 12u}) ASSERT_EQ(Define(m, "TAPOp_FlushScanQueue", Block()), kOk);
    ASSERT_EQ(TAPOp_DeleteMacro(eng, id, 10), kOk);
    std::vector<uint16_t> keys = MacroKeys(eng);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], MacroKey(id, 11));
    EXPECT_EQ(keys[1], MacroKey(id, 12));
    EXPECT_EQ(TAPOp_DeleteMacro(eng, id, 10), kErrUndefinedMacro);

    window.ClearLog();
    ASSERT_EQ(Define(11, "TarnTAP_AccessDR_RW:12345678", DR_RWFixed(0, 40, 0, 0, 0, 0, false), 3), kOk);
    EXPECT_EQ(TAPOp_DisplayMacro(eng, id, 11), kOk);
    EXPECT_EQ(TAPOp_DisplayMacro(eng, id, 10), kOk);
    std::vector<std::string> log = Log();
    std::string all;
    for (const auto& l : log) all += l;
    EXPECT_NE(all.find("-------------- Macro no. 11 --------------"), std::string::npos);
    EXPECT_NE(all.find("  1: TAPOp_FlushScanQueue, plist=0x0, nTimes=1\n"), std::string::npos);
    EXPECT_NE(all.find("  2: TarnTAP_AccessDR_RW, plist=0xFF, nTimes=3\n"), std::string::npos);
    EXPECT_NE(all.find("Specified macro not found\n"), std::string::npos);
}

TEST_F(MacroTest, DefinitionWarningForDeprecatedStepsOncePerConnection) {
    ASSERT_EQ(Define(1, "TarnTAP_ClockTarn:1", Block().u8(3)), kOk);
    ASSERT_EQ(Define(2, "TarnTAP_ClockTarn:1", Block().u8(3)), kOk);
    std::string warn =
        "WARNING: Connection " + std::to_string(id) + " added deprecated function TarnTAP_ClockTarn to macro!";
    EXPECT_EQ(Count(Log(), warn), 1u);
}

TEST_F(MacroTest, ErrorsUnrelatedToTheChainKeepAnotherConnectionsHold) {
    uint32_t other = Connect(kOtherPos);
    ScanData40 ir{12, 0};
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, other, &ir, 0, 0, 0), kOk);  // `other` keeps the chain
    ASSERT_EQ(eng.state().ownership.chainSelected.load(), 1u);
    Block fillTooLong;
    fillTooLong.b.assign(kMacroBufferBytes + 1, 0);
    EXPECT_EQ(Define(1, "TAPOp_PingServer", Block()), kErrUnknownProcedureName);
    EXPECT_EQ(TAPOp_DeleteMacro(eng, id, 99), kErrUndefinedMacro);
    EXPECT_EQ(TAPOp_SetControlMacros(eng, id, 0, 1, 2, 3, 4, 5, nullptr, nullptr), kErrUndefinedMacro);
    EXPECT_EQ(TAPOp_FillMacroBuffer(eng, id, 0, fillTooLong.b.data(), kMacroBufferBytes + 1), kErrBadParameter);
    EXPECT_EQ(TAPOp_FillMacroBuffer(eng, id, 2, fillTooLong.b.data(), 4), kErrBadParameter);
    uint32_t line, loop, size = 9000;
    EXPECT_EQ(TAPOp_RunMacro(eng, id, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 1), kErrResultSpace);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 1u);
    EXPECT_EQ(eng.state().ownership.currentConnection.load(), static_cast<int32_t>(other));
    EXPECT_FALSE(HWHeld());
    // A run of this connection waits for the chain like any other operation.
    ASSERT_EQ(Define(1, "TAPOp_FlushScanQueue", Block()), kOk);
    EXPECT_EQ(RunIt(1, {}, 1, 0, 1).rc, kErrBusy);
}

TEST_F(MacroTest, ReadOffsetRunReturnsFifteenBytes) {
    SetReg(kCoreIndex, "dr40", 0x8877665544ull);
    DefineSelect40(1);
    ASSERT_EQ(RunIt(1, {}, 1, 0, 0).rc, kOk);
    // Only RDoffset (position 9) is variable; the write mask is 0, so nothing is written.
    ASSERT_EQ(Define(2, "TarnTAP_AccessDR_RW:12345678A", DR_RWFixed(0, 40, 0, 0, 0, 0, false)), kOk);
    Run r = RunIt(2, {0, 8, 16}, 3, 8192, 1);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), 0x8877665544ull);
    ASSERT_EQ(r.rc, kOk);
    ASSERT_EQ(r.size, 15u);
    EXPECT_EQ(r.line, 1u);
    EXPECT_EQ(r.loop, 3u);
    const uint8_t expect[15] = {0x44, 0x55, 0x66, 0x77, 0x88, 0x55, 0x66, 0x77,
                                0x88, 0x00, 0x66, 0x77, 0x88, 0x00, 0x00};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(r.result[i], expect[i]) << i;
    EXPECT_EQ(r.result[15], 0xEE);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWHeld());
}

TEST_F(MacroTest, RunThatOverflowsTheCapacityStopsAtTheLastWholeResult) {
    DefineSelect40(1);
    ASSERT_EQ(Define(2, "TarnTAP_AccessDR_RW:123456789A", DR_RWFixed(0, 40, 0, 0, 0, 0)), kOk);
    ASSERT_EQ(RunIt(1, {}, 1, 0, 0).rc, kOk);
    Run r = RunIt(2, {}, 1639, 8192, 0);
    EXPECT_EQ(r.rc, kErrResultSpace);
    EXPECT_EQ(r.size, 8190u);
    EXPECT_EQ(r.line, 1u);
    EXPECT_EQ(r.loop, 1639u);
    for (size_t i = 8190; i < r.result.size(); ++i) ASSERT_EQ(r.result[i], 0xEE) << i;
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWHeld());
}

TEST_F(MacroTest, FailedQueuedPollReportsLineLoopAndSize) {
    SetReg(kCoreIndex, "dr40", 0x00000000A5ull);
    DefineSelect40(1);
    ASSERT_EQ(RunIt(1, {}, 1, 0, 0).rc, kOk);
    // Steps 1 and 2 read 5 bytes each; step 3 polls the low byte for the value each pass names
    // (resBits low, position 8, is the only variable parameter).
    ASSERT_EQ(Define(2, "TarnTAP_AccessDR_RW:123456789A", DR_RWFixed(0, 40, 0, 0, 0, 0)), kOk);
    ASSERT_EQ(Define(2, "TarnTAP_AccessDR_RW:123456789A", DR_RWFixed(0, 40, 0, 0, 0, 0)), kOk);
    Block fixed;  // TDI, TDIrev, TDOrev, len, maskBits, resBits high, WRoffset, WRmask, RDoffset, nTries
    fixed.u32(0).u8(0).u8(0).u8(0).u8(40).u32(0xFF).u8(0).u8(0).u8(0).u32(0).u8(0).u8(0).u32(4);
    ASSERT_EQ(Define(2, "TarnTAP_AccessDR_RW_And_Test:12345679ABCDE", fixed), kOk);

    // Pass 1 expects 0xA5 (matches), pass 2 expects 0x5A (never), pass 3 would match again.
    Run r = RunIt(2, {0xA5, 0, 0, 0, 0x5A, 0, 0, 0, 0xA5, 0, 0, 0}, 3, 8192, 1);
    EXPECT_EQ(r.rc, kErrPollFailed);
    EXPECT_EQ(r.line, 3u);
    EXPECT_EQ(r.loop, 2u);
    EXPECT_EQ(r.size, 20u);
    // Results of pass 3 were queued behind the failed poll but never delivered.
    EXPECT_EQ(r.result[20], 0xEE);
    EXPECT_EQ(r.result[0], 0xA5);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWHeld());

    // The chain and the ring are usable again afterwards.
    r = RunIt(2, {0xA5, 0, 0, 0}, 1, 8192, 1);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.size, 10u);
}

TEST_F(MacroTest, EdgeRunsNoPassesUndefinedAndRepeatZero) {
    ASSERT_EQ(Define(1, "TAPOp_FlushScanQueue", Block()), kOk);
    Run r = RunIt(1, {}, 0, 8192, 1);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.line, 0u);
    EXPECT_EQ(r.loop, 1u);
    EXPECT_EQ(RunIt(9, {}, 0, 8192, 1).rc, kErrUndefinedMacro);
    EXPECT_EQ(RunIt(1, {}, -5, 8192, 1).rc, kOk);

    // A last step with repeat count 0 takes no values; the run lets the chain go when asked to
    // deselect all the same, and keeps it otherwise.
    DefineSelect40(2);
    ASSERT_EQ(Define(2, "TarnTAP_AccessIR_nClks", Block(), 0), kOk);
    r = RunIt(2, {}, 2, 0, 0);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 1u);
    r = RunIt(2, {}, 2, 0, 1);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    // The run's deselect reaches only the last performance.
    ASSERT_EQ(Define(3, "TarnTAP_AccessIR_nClks:23", Block().u8(0).u8(0), 2), kOk);
    r = RunIt(3, {12, 0, 12, 0, 12, 0, 12, 0}, 2, 0, 1);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
}

TEST_F(MacroTest, ShortParameterBlocksAnswer36WithoutReadingPastThem) {
    ASSERT_EQ(Define(1, "TarnTAP_AccessIR_nClks:23", Block().u8(0).u8(0)), kOk);
    // Two passes need 4 bytes; 3 are given: pass 2 fails before its step runs.
    Run r = RunIt(1, {12, 0, 12}, 2, 0, 1);
    EXPECT_EQ(r.rc, kErrIncompleteParameters);
    EXPECT_EQ(r.loop, 2u);
    EXPECT_EQ(r.line, 1u);
    EXPECT_EQ(RunIt(1, {}, 1, 0, 1).rc, kErrIncompleteParameters);
    EXPECT_FALSE(HWHeld());

    // The buffered form never reads past the filled length, even inside the 32 KiB buffer.
    std::vector<uint8_t> fill{12, 0, 12};
    ASSERT_EQ(TAPOp_FillMacroBuffer(eng, id, 1, fill.data(), 3), kOk);
    uint32_t line = 0, loop = 0, size = 0;
    EXPECT_EQ(TAPOp_RunBufferedMacro(eng, id, 1, 1, 2, 1, &line, &loop, nullptr, &size), kErrIncompleteParameters);
    EXPECT_EQ(loop, 2u);
    EXPECT_EQ(TAPOp_RunBufferedMacro(eng, id, 1, 1, 1, 1, &line, &loop, nullptr, &size), kOk);
    EXPECT_EQ(TAPOp_RunBufferedMacro(eng, id, 1, 2, 1, 1, &line, &loop, nullptr, &size), kErrBadParameter);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(loop, 0u);
    std::vector<uint8_t> big(kMacroBufferBytes, 0);
    EXPECT_EQ(TAPOp_FillMacroBuffer(eng, id, 0, big.data(), kMacroBufferBytes), kOk);
    EXPECT_EQ(eng.state().connections[id].macroBuffer[0].fill, kMacroBufferBytes);
}

// The records as the server's procedures hand them over: a definition's parameter block, a run's
// block of words (only blockLen bytes of it read) and the result bytes.
TEST_F(MacroTest, ServiceFormsCarryWordsAndResults) {
    SetReg(kCoreIndex, "dr40", 0x0102030405ull);
    DefineSelect40(1);
    ASSERT_EQ(RunIt(1, {}, 1, 0, 0).rc, kOk);
    TAPOp_DefineMacroIn def{};
    def.connectId = static_cast<uint8_t>(id);
    def.macroNo = 2;
    def.nTimes = 1;
    std::strcpy(def.callDetails, "TarnTAP_AccessDR_RW:12345678A");
    Block k = DR_RWFixed(0, 40, 0, 0, 0, 0, false);
    def.ParamBlock = {static_cast<uint32_t>(k.b.size()), k.b.data()};
    TAPOp_Error defined = pp::tapop::FromCode(-1);
    engine::service::Serve_DefineMacro(def, defined, engine::service::CallContext{eng, 0});
    ASSERT_EQ(defined, kOk);

    uint32_t words[2] = {0x00000800u, 0};  // RDoffset 0, then 8; the 7 bytes after are ignored
    TAPOp_RunMacroIn in{};
    in.connectId = static_cast<uint8_t>(id);
    in.macroNo = 2;
    in.nTimes = 2;
    in.deselect = 1;
    in.resultSize = 100;
    in.ParamBlock = {2, words};
    std::vector<uint8_t> result(100, 0xEE);
    uint32_t produced = 0, line = 9, loop = 9;
    ASSERT_EQ(engine::service::Engine_RunMacro(eng, in, 8, result.data(), in.resultSize, &produced, &line, &loop), kOk);
    EXPECT_EQ(produced, 10u);
    EXPECT_EQ(std::vector<uint8_t>(result.begin(), result.begin() + 7),
              (std::vector<uint8_t>{0x05, 0x04, 0x03, 0x02, 0x01, 0x04, 0x03}))
        << "the first pass reads at bit 0, the second at bit 8";

    // A run block shorter than the steps need: the run stops before the step that would read past it.
    produced = 0;
    EXPECT_EQ(engine::service::Engine_RunMacro(eng, in, 1, result.data(), in.resultSize, &produced, &line, &loop),
              kErrIncompleteParameters);

    line = loop = 9;
    uint32_t size = 100;
    EXPECT_EQ(TAPOp_RunBufferedMacro(eng, static_cast<uint8_t>(id), 2, 2, 1, 1, &line, &loop, result.data(), &size),
              kErrBadParameter);
    EXPECT_EQ(size, 0u);
}

TEST_F(MacroTest, StepsOfTheGenericOperationsAndFlagsRunInsideAMacro) {
    // Generic scan, private-flag write and read, common data: results in order.
    ASSERT_EQ(Define(1, "TAPOp_WritePrivateFlags", Block()), kOk);
    ASSERT_EQ(Define(1, "TAPOp_ReadPrivateFlags", Block()), kOk);
    ASSERT_EQ(Define(1, "TAPOp_WriteCommonData:1234", Block().u32(1).u32(2).u32(3).u32(4)), kOk);
    ASSERT_EQ(Define(1, "TAPOp_ReadCommonData", Block()), kOk);
    Run r = RunIt(1, {0x08, 0, 0, 0}, 1, 64, 1);
    ASSERT_EQ(r.rc, kOk);
    ASSERT_EQ(r.size, 20u);
    EXPECT_EQ(r.result[0] & 0x08, 0x08);
    EXPECT_EQ(r.result[4], 1);
    EXPECT_EQ(r.result[16], 4);
}

struct LockProbe {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> syncHeld{false}, macroHeld{false}, hwHeld{false};
    static TAPOp_Error Handler(Engine& eng, const MacroStepContext&, const uint32_t*, uint8_t, uint8_t*) {
        ++calls;
        syncHeld = SyncStartLock(eng).OwnedByCurrentThread();
        macroHeld = MacroLock(eng).OwnedByCurrentThread();
        hwHeld = HWSectionHeldByMe(eng);
        return kOk;
    }
};

TEST_F(MacroTest, EveryRunHoldsSyncStartMacroAndHardwareLocks) {
    LockProbe::calls = 0;
    MacroStepHandler original = GetMacroStepHandler(eng, pp::tapop::kProcFlushScanQueue);
    SetMacroStepHandler(eng, pp::tapop::kProcFlushScanQueue, &LockProbe::Handler);
    ASSERT_EQ(Define(1, "TAPOp_FlushScanQueue", Block()), kOk);
    Run r = RunIt(1, {}, 2, 0, 1);
    SetMacroStepHandler(eng, pp::tapop::kProcFlushScanQueue, original);
    ASSERT_EQ(r.rc, kOk);
    EXPECT_EQ(LockProbe::calls.load(), 2);
    EXPECT_TRUE(LockProbe::syncHeld.load());
    EXPECT_TRUE(LockProbe::macroHeld.load());
    EXPECT_TRUE(LockProbe::hwHeld.load());
    EXPECT_FALSE(SyncStartLock(eng).OwnedByCurrentThread());
    EXPECT_FALSE(MacroLock(eng).OwnedByCurrentThread());
}

// A budget of two seconds stands in for the engine's minutes.
constexpr uint32_t kTestBudgetMs = 2000;

struct SlowStep {
    static inline std::atomic<int> calls{0};
    static TAPOp_Error Handler(Engine&, const MacroStepContext&, const uint32_t*, uint8_t, uint8_t*) {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTestBudgetMs * 6 / 10));
        return kOk;
    }
};

TEST_F(MacroTest, RunStopsBeforeTheFirstStepThatCanWaitAfterItsTimeBudget) {
    // Steps that can wait, of 60 % of the budget each: the third starts after it and is not performed.
    SlowStep::calls = 0;
    SetMacroRunBudget(eng, kTestBudgetMs);
    MacroStepHandler original = GetMacroStepHandler(eng, pp::tapop::kProcFlushScanQueue);
    SetMacroStepHandler(eng, pp::tapop::kProcFlushScanQueue, &SlowStep::Handler);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Define(1, "TAPOp_FlushScanQueue", Block()), kOk);
    Run r = RunIt(1, {}, 1, 0, 1);
    SetMacroStepHandler(eng, pp::tapop::kProcFlushScanQueue, original);
    SetMacroRunBudget(eng, 0);
    EXPECT_EQ(r.rc, kErrWaitTooLong);
    EXPECT_EQ(SlowStep::calls.load(), 2);
    EXPECT_EQ(r.line, 3u);
    EXPECT_EQ(r.loop, 1u);
}

// A queued scan whose first performance outlasts the run's budget.
struct SlowFirstScan {
    static inline std::atomic<int> calls{0};
    static TAPOp_Error Handler(Engine&, const MacroStepContext&, const uint32_t*, uint8_t, uint8_t*) {
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kTestBudgetMs + 100));
        return kOk;
    }
};

TEST_F(MacroTest, QueuedScansPastTheBudgetStopAtTheNextClockRead) {
    // Steps that only queue scans read the clock every kQueuedScansPerClockRead performances: the
    // first outlasts the budget, the run stops before the one that reads the clock.
    SlowFirstScan::calls = 0;
    SetMacroRunBudget(eng, kTestBudgetMs);
    MacroStepHandler original = GetMacroStepHandler(eng, pp::tapop::kProcTarnAccessIR_nClks);
    SetMacroStepHandler(eng, pp::tapop::kProcTarnAccessIR_nClks, &SlowFirstScan::Handler);
    for (uint32_t i = 0; i < 2 * kQueuedScansPerClockRead; ++i) DefineSelect40(1);
    Run r = RunIt(1, {}, 1, 0, 1);
    SetMacroStepHandler(eng, pp::tapop::kProcTarnAccessIR_nClks, original);
    SetMacroRunBudget(eng, 0);
    EXPECT_EQ(r.rc, kErrWaitTooLong);
    EXPECT_EQ(SlowFirstScan::calls.load(), static_cast<int>(kQueuedScansPerClockRead) - 1);
    EXPECT_EQ(r.line, kQueuedScansPerClockRead);
    EXPECT_EQ(r.loop, 1u);
}

TEST_F(MacroTest, DefineAndDeleteWaitForARunningMacro) {
    ASSERT_EQ(Define(1, "TAPOp_FlushScanQueue", Block()), kOk);
    MacroLock(eng).Enter();  // as a run of the synchronised-start thread would
    auto define = std::async(std::launch::async, [&] { return Define(1, "TAPOp_FlushScanQueue", Block()); });
    auto remove = std::async(std::launch::async, [&] { return TAPOp_DeleteMacro(eng, id, 1); });
    EXPECT_EQ(define.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(remove.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    MacroLock(eng).Leave();
    EXPECT_EQ(define.get(), kOk);
    EXPECT_EQ(remove.get(), kOk);
}

TEST_F(MacroTest, RunFromInsideTheHardwareSectionKeepsTheLockOrder) {
    ASSERT_EQ(Define(1, "TAPOp_FlushScanQueue", Block()), kOk);
    // Another thread takes SyncStartLock and then waits for the hardware section, which this thread
    // holds; the run must give the section up while it takes the outer locks.
    EnterLeaveHWSection(eng, 1, "test");
    std::promise<void> syncTaken;
    std::thread other([&] {
        pp::CriticalSectionLock sync(SyncStartLock(eng));
        syncTaken.set_value();
        EnterLeaveHWSection(eng, 1, "other");
        EnterLeaveHWSection(eng, 0, "other");
    });
    syncTaken.get_future().wait();
    Run r = RunIt(1, {}, 1, 0, 1);
    other.join();
    EXPECT_EQ(r.rc, kOk);
    // The run restored this thread's level; the error-free path leaves it held once.
    EXPECT_TRUE(HWHeld());
    EnterLeaveHWSection(eng, 0, "test");
    EXPECT_FALSE(HWHeld());
}

}  // namespace
}  // namespace enginetest
