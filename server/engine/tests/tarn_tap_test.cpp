// The Tarn-TAP scans against register devices of the virtual board, through the real unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/tarn_tap.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

constexpr ScanData40 kAllOnes{0xFFFFFFFFu, 0xFF};

class TarnTapTest : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kCoreBoard, {4, 5});
        id = Connect(kCorePos);
    }
    TAPOp_Error SelectIR(uint32_t ir, uint8_t deselect = 0) {
        ScanData40 tdi{ir, 0};
        return TarnTAP_AccessIR_nClks(eng, id, &tdi, 0, 0, deselect);
    }
    uint32_t id = 0;
};

TEST_F(TarnTapTest, WriteThenReadBackFortyBitsThroughTheWindows) {
    ASSERT_EQ(SelectIR(12), kOk);
    ScanData40 tdi{0x12345678u, 0xAB};
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &tdi, 0, 40, 0, &kAllOnes, 0, 0), kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), 0xAB12345678ull);

    ScanData40 tdo{};
    ScanData40 none{0, 0};
    ASSERT_EQ(TarnTAP_AccessDR_RW(eng, id, &tdi, 0, &tdo, 0, 40, 0, &none, 0, 0, 1), kOk);
    EXPECT_EQ(tdo.low, 0x12345678u);
    EXPECT_EQ(tdo.high, 0xABu);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    EXPECT_FALSE(HWHeld());
}

struct WindowCase {
    const char* name;
    uint64_t start;  // register contents before
    uint32_t tdi;
    uint8_t tdiRev, tdoRev, len, wrOffset, rdOffset;
    uint64_t expectRegister;
    uint64_t expectTDO;  // 40 bits read through the read window
};

class TarnWindowTest : public TarnTapTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TarnWindowTest, WindowsOffsetsAndReversal) {
    const WindowCase& c = GetParam();
    SetReg(kCoreIndex, "dr40", c.start);
    ASSERT_EQ(SelectIR(12), kOk);
    ScanData40 tdi{c.tdi, 0};
    ScanData40 tdo{};
    ASSERT_EQ(
        TarnTAP_AccessDR_RW(eng, id, &tdi, c.tdiRev, &tdo, c.tdoRev, c.len, c.wrOffset, &kAllOnes, c.rdOffset, 0, 1),
        kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), c.expectRegister) << c.name;
    EXPECT_EQ((static_cast<uint64_t>(tdo.high) << 32) | tdo.low, c.expectTDO) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnWindowTest,
    ::testing::Values(
        // TDIrev with 8 window bits: TDI bit 0 arrives as the last window bit (0x80 of the field).
        WindowCase{"rev8", 0, 0x01, 1, 0, 40, 32, 32, 0x8000000000ull, 0},
        // A read window at offset 8, write window at 0: separate read and write scans.
        WindowCase{"rd8wr0", 0xAA55AA55AAull, 0x3C, 0, 0, 40, 0, 8, 0x3C, 0x00AA55AA55ull},
        // Reversed read of the 32 window bits from offset 8: register bit 8 comes back as TDO bit 31.
        WindowCase{"tdoRev32", 0x0000000100ull, 0, 0, 1, 40, 8, 8, 0, 0x80000000ull},
        // Reversed write and read of all 40 bits.
        WindowCase{"bothRev40", 0x1, 0x1, 1, 1, 40, 0, 0, 0x8000000000ull, 0x8000000000ull}));

TEST_F(TarnTapTest, HighByteIgnoredUpToThirtyTwoBitsButStillReturned) {
    uint32_t other = Connect(kOtherPos);
    ScanData40 ir{12, 0};
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, other, &ir, 0, 0, 0), kOk);
    SetReg(kOtherIndex, "other32", 0x01020304u);
    ScanData40 tdi{0xCAFEF00Du, 0xEE};
    ScanData40 tdo{0xFFFFFFFFu, 0xFF};
    ASSERT_EQ(TarnTAP_AccessDR_RW(eng, other, &tdi, 0, &tdo, 0, 32, 0, &kAllOnes, 0, 0, 0), kOk);
    EXPECT_EQ(Reg(kOtherIndex, "other32"), 0xCAFEF00Du);
    EXPECT_EQ(tdo.low, 0x01020304u);
    // Bits 39-32 of the read window are returned as well: the core's bypass bit and the end of
    // the path, all zero.
    EXPECT_EQ(tdo.high, 0u);
}

TEST_F(TarnTapTest, RunTestIdleClocksFollowNclks) {
    ASSERT_EQ(SelectIR(12), kOk);
    ScanData40 tdi{1, 0};
    uint64_t before = RtiClocks(kCoreIndex);
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &tdi, 0, 40, 0, &kAllOnes, 0, 0), kOk);
    uint64_t none = RtiClocks(kCoreIndex) - before;
    before = RtiClocks(kCoreIndex);
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &tdi, 0, 40, 0, &kAllOnes, 1, 0), kOk);
    uint64_t one = RtiClocks(kCoreIndex) - before;
    before = RtiClocks(kCoreIndex);
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &tdi, 0, 40, 0, &kAllOnes, 31, 0), kOk);
    uint64_t many = RtiClocks(kCoreIndex) - before;
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(many, 31u);

    // 32 clocks are refused and the chain is released.
    EXPECT_EQ(TarnTAP_AccessDR_W(eng, id, &tdi, 0, 40, 0, &kAllOnes, 32, 0), kErrBadParameter);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWHeld());
}

TEST_F(TarnTapTest, ShortPathWritesTheWholeRegisterIgnoringOffsetAndMask) {
    ASSERT_EQ(SelectIR(6), kOk);
    ScanData40 tdi{0xC3, 0};
    ScanData40 zeroMask{0, 0};
    // 8 + 2 TAPs <= 17 and no reversal: the short shift; WRoffset 4 and a zero mask do not apply.
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &tdi, 0, 8, 4, &zeroMask, 0, 1), kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr8"), 0xC3u);
    EXPECT_FALSE(eng.state().caches.tdiCache.valid);
}

TEST_F(TarnTapTest, RepeatedAndSingleByteWritesLandCorrectly) {
    ASSERT_EQ(SelectIR(12), kOk);
    ScanData40 a{0x11223344u, 0x55};
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &a, 0, 40, 0, &kAllOnes, 0, 0), kOk);
    SetReg(kCoreIndex, "dr40", 0);
    // Same value again: the cached data register is rescanned, not reloaded.
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &a, 0, 40, 0, &kAllOnes, 0, 0), kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), 0x5511223344ull);
    // Only bits 15-8 change: one byte register reloaded.
    ScanData40 b{0x1122AA44u, 0x55};
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &b, 0, 40, 0, &kAllOnes, 0, 0), kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), 0x551122AA44ull);
    // Reversed write whose change lies in one byte, after a reversed write of another value.
    ScanData40 c{0x1, 0};
    ASSERT_EQ(TarnTAP_AccessDR_1Clk_W(eng, id, &c, 1, 40, 0, &kAllOnes, 0), kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), 0x8000000000ull);
    ScanData40 d{0x3, 0};
    ASSERT_EQ(TarnTAP_AccessDR_NoClk_W(eng, id, &d, 1, 40, 0, &kAllOnes, 1), kOk);
    EXPECT_EQ(Reg(kCoreIndex, "dr40"), 0xC000000000ull);
}

TEST_F(TarnTapTest, ScanChainSelectIsTrackedReversedOverItsLength) {
    ASSERT_EQ(SelectIR(2), kOk);  // scan_n
    ScanData40 chain{0x2, 0};
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &chain, 1, 4, 0, &kAllOnes, 0, 1), kOk);
    EXPECT_EQ(eng.state().connections[id].currentScanChain, 4u);
    Flush();
    EXPECT_EQ(vboard.ScanChainOfTap(kCoreIndex), 4u);
    ASSERT_EQ(SelectIR(2), kOk);
    ASSERT_EQ(TarnTAP_AccessDR_W(eng, id, &chain, 0, 4, 0, &kAllOnes, 1, 1), kOk);
    EXPECT_EQ(eng.state().connections[id].currentScanChain, 2u);
}

TEST_F(TarnTapTest, ReadAndTestMatchesOrGivesUpWithTheChainReleased) {
    SetReg(kCoreIndex, "status", 0);
    ASSERT_EQ(SelectIR(5), kOk);  // 8-bit register capturing 0xA5
    ScanData40 tdi{0, 0}, mask{0x0F, 0}, good{0x05, 0}, bad{0x0A, 0}, zero{0, 0};
    EXPECT_EQ(TarnTAP_AccessDR_RW_And_Test(eng, id, &tdi, 0, 0, 8, &mask, &good, 0, &zero, 0, 3, 0), kOk);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 1u);
    EXPECT_EQ(TarnTAP_AccessDR_RW_And_Test(eng, id, &tdi, 0, 0, 8, &mask, &bad, 0, &zero, 0, 3, 0), kErrPollFailed);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWHeld());
    EXPECT_EQ(TarnTAP_AccessDR_RW_And_Test(eng, id, &tdi, 0, 0, 8, &mask, &good, 0, &zero, 0, 0, 1), kErrBadParameter);
}

// A poll that can never match, asked for 2^32 - 1 tries, stops at its bound with 25 and the chain
// released.
TEST_F(TarnTapTest, AnEndlessPollIsBounded) {
    ASSERT_EQ(SelectIR(5), kOk);
    ScanData40 tdi{0, 0}, none{0, 0}, one{1, 0};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TarnTAP_AccessDR_RW_And_Test(eng, id, &tdi, 0, 0, 8, &none, &one, 0, &kAllOnes, 0, 0xFFFFFFFFu, 0),
              kErrPollFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kPollBudgetMs + 5000));
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWHeld());
}

// While a call holds the chain for seconds the window's thread goes on: its timer does not wait
// for the hardware section, so a call to the window thread is answered at once throughout, and
// the input bits are read again once the chain is free.
TEST_F(TarnTapTest, TheWindowNeverWaitsForTheChain) {
    std::atomic<bool> held{false}, done{false};
    std::thread call([&] {
        {
            HWSectionGuard hw(eng, "a long call");
            held = true;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        done = true;
    });
    while (!held) std::this_thread::yield();
    const uint32_t ticksBefore = window.Snapshot().ticks;
    std::vector<long> waits;
    while (!done) {
        const auto c0 = std::chrono::steady_clock::now();
        window.Call([] { return 0; });
        waits.push_back(static_cast<long>((std::chrono::steady_clock::now() - c0) / std::chrono::milliseconds(1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    call.join();
    EXPECT_GT(window.Snapshot().ticks, ticksBefore + 10) << "the timer went on meanwhile";
    ASSERT_FALSE(waits.empty());
    std::sort(waits.begin(), waits.end());
    // A timer that waited would hold the window for the whole call (2 s); the bounds leave room
    // for a busy machine.
    EXPECT_LE(waits[waits.size() * 9 / 10], 500) << "90th percentile of the window thread's answers, ms";
    EXPECT_LT(waits.back(), 1500) << "slowest answer of the window thread, ms";
}

TEST_F(TarnTapTest, ClockTarnLoadsIntestAndClocks) {
    uint64_t before = RtiClocks(kCoreIndex);
    EXPECT_EQ(TarnTAP_ClockTarn(eng, id, 0, 0), kOk);
    EXPECT_EQ(RtiClocks(kCoreIndex), before);
    ASSERT_EQ(TarnTAP_ClockTarn(eng, id, 5, 1), kOk);
    EXPECT_EQ(Instruction(kCoreIndex), 0xCu);  // intest of the open
    EXPECT_EQ(eng.state().connections[id].lastIR, 0xCu);
    EXPECT_EQ(TarnTAP_ClockTarn(eng, id, 32, 0), kErrBadParameter);
}

TEST_F(TarnTapTest, ErrorsOfTheFrame) {
    ScanData40 tdi{0, 0}, tdo{};
    EXPECT_EQ(TarnTAP_AccessDR_RW(eng, 100, &tdi, 0, &tdo, 0, 8, 0, &kAllOnes, 0, 0, 0), kErrClosedConnection);
    EXPECT_EQ(TarnTAP_AccessDR_W(eng, 77, &tdi, 0, 8, 0, &kAllOnes, 0, 0), kErrClosedConnection);
    EXPECT_EQ(TarnTAP_AccessDR_RW(eng, id, &tdi, 0, &tdo, 0, 0, 0, &kAllOnes, 0, 0, 0), kErrBadParameter);
    EXPECT_EQ(TarnTAP_AccessDR_RW(eng, id, &tdi, 0, &tdo, 0, 8, 0, &kAllOnes, 8, 0, 0), kErrBadParameter);
    EXPECT_EQ(TarnTAP_AccessDR_RW(eng, id, &tdi, 0, nullptr, 0, 8, 0, &kAllOnes, 0, 0, 0), kErrBadParameter);
    EXPECT_FALSE(HWHeld());

    eng.state().connections[id].privateFlags |= kPrivDisturbed;
    EXPECT_EQ(TarnTAP_AccessIR_nClks(eng, id, &tdi, 0, 0, 0), kErrChainState);
    EXPECT_EQ(TarnTAP_AccessDR_RW(eng, id, &tdi, 0, &tdo, 0, 8, 0, &kAllOnes, 0, 0, 0), kErrChainState);
    eng.state().connections[id].privateFlags &= ~kPrivDisturbed;

    // A connection holding the chain makes every other connection busy until it deselects.
    uint32_t other = Connect(kOtherPos);
    ASSERT_EQ(SelectIR(12, 0), kOk);
    EXPECT_EQ(TarnTAP_AccessDR_W(eng, other, &tdi, 0, 32, 0, &kAllOnes, 0, 1), kErrBusy);
    EXPECT_FALSE(HWHeld());
    ASSERT_EQ(SelectIR(12, 1), kOk);
    ScanData40 ir{12, 0};
    EXPECT_EQ(TarnTAP_AccessIR_nClks(eng, other, &ir, 0, 0, 0), kOk);
    ScanData40 v{0xDEADBEEFu, 0};
    EXPECT_EQ(TarnTAP_AccessDR_W(eng, other, &v, 0, 32, 0, &kAllOnes, 2, 1), kOk);
    EXPECT_EQ(Reg(kOtherIndex, "other32"), 0xDEADBEEFu);
}

TEST_F(TarnTapTest, DeprecatedOperationsWarnOncePerConnection) {
    ScanData40 tdi{12, 0};
    ASSERT_EQ(TarnTAP_AccessIR(eng, id, &tdi, 0, 0), kOk);
    ASSERT_EQ(TarnTAP_AccessIR(eng, id, &tdi, 0, 0), kOk);
    ASSERT_EQ(TarnTAP_AccessIR_1Clk(eng, id, &tdi, 1, 1), kOk);
    std::vector<std::string> log = Log();
    std::string warn = "WARNING: Connection " + std::to_string(id) + " called deprecated function TarnTAP_AccessIR!";
    EXPECT_EQ(Count(log, warn), 1u);
    EXPECT_EQ(Count(log, "called deprecated function TarnTAP_AccessIR_1Clk!"), 1u);
    // The IR forms load the instruction unreversed.
    EXPECT_EQ(Instruction(kCoreIndex), 12u);

    ASSERT_EQ(TAPOp_CloseConnection(eng, id), kOk);
    window.ClearLog();
    uint8_t fresh = 0xFF;
    std::vector<uint8_t> chains{1};
    ASSERT_EQ(TAPOp_OpenConnection(eng, kCorePos, &fresh, 1, chains.data(), 1, 4, 0xC, 4, 2, 0, "t", "d"), kOk);
    ASSERT_EQ(TarnTAP_AccessIR(eng, fresh, &tdi, 0, 1), kOk);
    EXPECT_EQ(Count(Log(), "called deprecated function TarnTAP_AccessIR!"), 1u);
}

}  // namespace
}  // namespace enginetest
