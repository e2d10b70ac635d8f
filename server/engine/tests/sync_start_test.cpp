// Synchronised start and stop against register devices of the virtual board: the merged start's
// single whole-chain IR scan, stop modes, pending stops and the poll thread.
#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/flags.h"
#include "server/engine/locks.h"
#include "server/engine/macro_store.h"
#include "server/engine/sync_start.h"
#include "server/engine/tarn_tap.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

constexpr uint8_t kExec = 1, kEvent = 2, kStop = 3, kPre = 4;

class SyncTest : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kCoreBoard, {4, 5});
        a = Connect(kCorePos, {1});
        b = Connect(kOtherPos, {1});
        c = Connect(kCorePos, {2});
        for (uint32_t id : {a, b, c}) {
            // Execute: one IR write with one Run-Test/Idle clock. Event: read the 40-bit (core) or
            // 32-bit (other) register. Stop: select the register again.
            ASSERT_EQ(Def(id, kExec, "TarnTAP_AccessIR_1Clk:12", {12, 0, 0}), kOk);
            ASSERT_EQ(Def(id, kEvent, "TarnTAP_AccessIR_nClks:123", {12, 0, 0, 0}), kOk);
            uint8_t len = id == b ? 32 : 40;
            ASSERT_EQ(Def(id, kEvent, "TarnTAP_AccessDR_RW:123456789A",
                          {0, 0, 0, 0, 0, 0, 0, len, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                      kOk);
            ASSERT_EQ(Def(id, kStop, "TarnTAP_AccessIR_nClks:123", {6, 0, 0, 0}), kOk);
        }
        std::vector<RunControlDevice> devices(3);
        devices[0].connectionId = static_cast<int32_t>(a);
        devices[0].tapNumber = static_cast<int32_t>(kCoreIndex);
        devices[1].connectionId = static_cast<int32_t>(b);
        devices[1].tapNumber = static_cast<int32_t>(kOtherIndex);
        devices[2].connectionId = static_cast<int32_t>(c);
        devices[2].tapNumber = static_cast<int32_t>(kCoreIndex);
        SetRunControlDevices(eng, devices);
    }
    void TearDown() override {
        SetRunControlDevices(eng, {});
        EngineBoard::TearDown();
    }
    TAPOp_Error Def(uint32_t id, uint32_t macro, const char* d, std::vector<uint8_t> block) {
        return TAPOp_DefineMacro(eng, id, macro, d, 1, block.data(), static_cast<uint32_t>(block.size()));
    }
    TAPOp_Error Control(uint32_t id, uint32_t flags, uint32_t eventLow = 0xFF, uint32_t xorLow = 0x5A) {
        ScanData40 mask{eventLow, 0}, xorv{xorLow, 0};
        return TAPOp_SetControlMacros(eng, id, flags, kEvent, kPre, kExec, kExec, kStop, &mask, &xorv);
    }
    uint32_t Flags(uint32_t id) { return eng.state().connections[id].privateFlags; }
    void SetFlagsDirect(uint32_t id, uint32_t f) {
        pp::CriticalSectionLock l(SyncStartLock(eng));
        eng.state().connections[id].privateFlags = f;
    }
    void Device(size_t i, const std::function<void(RunControlDevice&)>& fn) {
        WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) { fn(t[i]); });
    }
    uint32_t a = 0, b = 0, c = 0;
};

TEST_F(SyncTest, ControlMacrosAreCheckedAndTheSingleInstructionStartIsRecognised) {
    EXPECT_EQ(Control(a, 0x04 | 0x02, 0xFF), kErrUndefinedMacro);  // pre-execute macro 4 undefined
    EXPECT_FALSE(HWHeld());
    ASSERT_EQ(Control(a, 0x02), kOk);
    Device(0, [](RunControlDevice& d) {
        EXPECT_EQ(d.executeIsOneIR, 1u);
        EXPECT_EQ(d.executeIR, 12u);
        EXPECT_EQ(d.flags, 0x02);
        EXPECT_EQ(d.eventXOR[0], 0x5Au);
    });
    // nClks 1 counts as a single instruction write, nClks 2 does not.
    ASSERT_EQ(TAPOp_DeleteMacro(eng, a, kExec), kOk);
    ASSERT_EQ(Def(a, kExec, "TarnTAP_AccessIR_nClks:123", {0x0B, 0, 1, 2}), kOk);
    ASSERT_EQ(Control(a, 0x02), kOk);
    Device(0, [](RunControlDevice& d) { EXPECT_EQ(d.executeIsOneIR, 0u); });
    // A connection without a device: accepted, nothing stored.
    SetRunControlDevices(eng, {});
    EXPECT_EQ(Control(a, 0x02), kOk);
}

TEST_F(SyncTest, MergedStartCarriesEveryInstructionInOneIRScan) {
    ASSERT_EQ(TAPOp_DeleteMacro(eng, b, kExec), kOk);
    ASSERT_EQ(Def(b, kExec, "TarnTAP_AccessIR_1Clk:12", {9, 0, 0}), kOk);
    for (uint32_t id : {a, b}) ASSERT_EQ(Control(id, 0x02), kOk);
    // The window's TAP numbers are positions here, not indices: the start must not depend on them.
    Device(0, [](RunControlDevice& d) {
        d.syncStart = 1;
        d.tapNumber = kCorePos;
    });
    Device(1, [](RunControlDevice& d) {
        d.syncStart = 1;
        d.tapNumber = kOtherPos;
    });
    // Park the TAPs in other instructions.
    ScanData40 ir{6, 0};
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, a, &ir, 0, 0, 1), kOk);
    ASSERT_EQ(Instruction(kCoreIndex), 6u);

    // One member ready: nothing happens.
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x10), kOk);
    EXPECT_EQ(Instruction(kCoreIndex), 6u);
    EXPECT_EQ(Flags(a) & 0x420, 0u);

    // The cost of one whole-chain IR scan from Select-DR-Scan to Select-DR-Scan.
    uint64_t t0 = Tcks(kCoreIndex);
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, a, &ir, 0, 0, 1), kOk);
    uint64_t oneScan = Tcks(kCoreIndex) - t0;

    SetFlagsDirect(b, Flags(b) | 0x10);
    t0 = Tcks(kCoreIndex);
    Sync_Start_Merge(eng);
    uint64_t merged = Tcks(kCoreIndex) - t0;
    EXPECT_EQ(merged, oneScan + 1) << "one IR scan ending in Run-Test/Idle, one TCK to Select-DR-Scan";
    EXPECT_EQ(Instruction(kCoreIndex), 12u);
    EXPECT_EQ(Instruction(kOtherIndex), 9u);
    for (uint32_t id : {a, b}) {
        EXPECT_EQ(Flags(id) & 0x420, 0x420u) << id;
        EXPECT_EQ(Flags(id) & 0x6, 0u) << id;
    }
    EXPECT_EQ(eng.state().ownership.currentConnection.load(), -1);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
}

// The group's members may belong to different peers: the merge that the last ready write starts
// acts for the engine, so it runs every member's control macros, not only the writer's.
TEST_F(SyncTest, MergedStartRunsTheMacrosOfEveryPeersMembers) {
    const char* const peerA = "192.0.2.60";
    const char* const peerB = "192.0.2.61";
    eng.book().peers[a] = peerA;
    eng.book().peers[b] = peerB;
    // b starts with an instruction write of two clocks: a macro run, not the merged IR scan.
    ASSERT_EQ(TAPOp_DeleteMacro(eng, b, kExec), kOk);
    ASSERT_EQ(Def(b, kExec, "TarnTAP_AccessIR_nClks:123", {9, 0, 0, 2}), kOk);
    for (uint32_t id : {a, b}) ASSERT_EQ(Control(id, 0x02), kOk);
    Device(0, [](RunControlDevice& d) { d.syncStart = 1; });
    Device(1, [](RunControlDevice& d) { d.syncStart = 1; });
    ScanData40 ir{6, 0};
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, b, &ir, 0, 0, 1), kOk);
    ASSERT_EQ(Instruction(kOtherIndex), 6u);

    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x10, peerB), kOk);
    EXPECT_EQ(Flags(b) & 0x420, 0u) << "a is not ready yet";
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x10, peerA), kOk);
    // a was started by the merged IR scan; b's macro came after it (and put a's TAP in bypass).
    EXPECT_EQ(Instruction(kOtherIndex), 9u) << "b's execute macro ran for a's write";
    for (uint32_t id : {a, b}) EXPECT_EQ(Flags(id) & 0x420, 0x420u) << id;
    EXPECT_FALSE(HWHeld());
}

TEST_F(SyncTest, MergedStartNeverTakesTheChainFromItsHolder) {
    for (uint32_t id : {a, b}) ASSERT_EQ(Control(id, 0x02), kOk);
    Device(0, [](RunControlDevice& d) { d.syncStart = 1; });
    Device(1, [](RunControlDevice& d) { d.syncStart = 1; });
    ScanData40 ir{5, 0};
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, c, &ir, 0, 0, 0), kOk);  // c keeps the chain
    SetFlagsDirect(a, 0x10);
    SetFlagsDirect(b, 0x10);
    Sync_Start_Merge(eng);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 1u);
    EXPECT_EQ(eng.state().ownership.currentConnection.load(), static_cast<int32_t>(c));
    EXPECT_EQ(Flags(a) & 0x420, 0u);
    EXPECT_EQ(Instruction(kCoreIndex), 5u);

    // Once the holder lets go, the poll thread's pass starts the group.
    ASSERT_EQ(TarnTAP_AccessIR_nClks(eng, c, &ir, 0, 0, 1), kOk);
    SyncStart_PollPass(eng);
    EXPECT_EQ(Flags(a) & 0x420, 0x420u);
    EXPECT_EQ(Flags(b) & 0x420, 0x420u);
    EXPECT_EQ(Instruction(kCoreIndex), 12u);
}

TEST_F(SyncTest, MergedStartScanFailureIsReportedAndStartsNobody) {
    for (uint32_t id : {a, b}) ASSERT_EQ(Control(id, 0x02), kOk);
    Device(0, [](RunControlDevice& d) { d.syncStart = 1; });
    Device(1, [](RunControlDevice& d) { d.syncStart = 1; });
    SetFlagsDirect(a, 0x10);
    SetFlagsDirect(b, 0x10);
    Flush();
    vboard.FailNextBatch();
    Sync_Start_Merge(eng);
    EXPECT_EQ(Flags(a) & 0x420, 0u);
    EXPECT_EQ(Flags(b) & 0x420, 0u);
    EXPECT_EQ(Flags(a) & 0x10, 0x10u);
    EXPECT_EQ(Count(Log(), "Synchronised start: IR scan failed"), 1u);
    EXPECT_FALSE(HWHeld());
}

struct StopCase {
    uint32_t stopMode;
    uint32_t cFlagsBefore;
    uint32_t expectB, expectC;
};

class StopModeTest : public SyncTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopModeTest, EventStopsDependantsByMode) {
    const StopCase& k = GetParam();
    ASSERT_EQ(Control(a, 0x01), kOk);  // event polling
    Device(0, [&](RunControlDevice& d) {
        d.stopMode = k.stopMode;
        d.dependants = {1};
    });
    Device(1, [](RunControlDevice& d) {
        d.stopMode = 1;
        d.dependants = {2};
    });
    SetReg(kCoreIndex, "dr40", 0x5A);  // a's event: low byte 0x5A
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x1), kOk);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1), kOk);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, c, 0x1), kOk);
    SetFlagsDirect(c, Flags(c) | k.cFlagsBefore);
    Device(0, [](RunControlDevice& d) { EXPECT_EQ(d.pollPending, 1u); });

    // A device without a stop mode is not polled at all.
    EXPECT_EQ(SyncStart_PollPass(eng), k.stopMode != 0);
    EXPECT_EQ(Flags(a) & 0x6, k.stopMode != 0 ? 0x2u : 0u);
    EXPECT_EQ(Flags(b) & 0x206, k.expectB);
    EXPECT_EQ(Flags(c) & 0x206, k.expectC);
    Device(0, [&](RunControlDevice& d) { EXPECT_EQ(d.pollPending, k.stopMode != 0 ? 0u : 1u); });
}

INSTANTIATE_TEST_SUITE_P(Modes, StopModeTest,
                         ::testing::Values(StopCase{0, 0, 0, 0},          // no dependant stop
                                           StopCase{1, 0, 0x6, 0},        // direct dependants only
                                           StopCase{2, 0, 0x6, 0x6},      // cascade
                                           StopCase{2, 0x4, 0x6, 0x4}));  // already stopped: left alone

TEST_F(SyncTest, NoEventNoStop) {
    ASSERT_EQ(Control(a, 0x01), kOk);
    Device(0, [](RunControlDevice& d) {
        d.stopMode = 1;
        d.dependants = {1};
    });
    SetReg(kCoreIndex, "dr40", 0x11);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x1), kOk);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1), kOk);
    EXPECT_TRUE(SyncStart_PollPass(eng));
    EXPECT_EQ(Flags(a) & 0x6, 0u);
    EXPECT_EQ(Flags(b) & 0x206, 0u);
    Device(0, [](RunControlDevice& d) { EXPECT_EQ(d.pollPending, 1u); });
}

TEST_F(SyncTest, StopOfANonExecutingDependantIsPendingUntilItRuns) {
    ASSERT_EQ(Control(a, 0x01), kOk);
    ASSERT_EQ(Control(b, 0x00, 0xFF, 0x77), kOk);  // b's own event never happens
    Device(0, [](RunControlDevice& d) {
        d.stopMode = 1;
        d.dependants = {1};
    });
    SetReg(kCoreIndex, "dr40", 0x5A);
    SetReg(kOtherIndex, "other32", 0x11);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x1), kOk);
    SetFlagsDirect(b, 0x400);  // started, not yet executing
    EXPECT_TRUE(SyncStart_PollPass(eng));
    EXPECT_EQ(Flags(b) & 0x206, 0x200u);

    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1), kOk);
    EXPECT_EQ(Flags(b) & 0x200, 0x200u);
    EXPECT_TRUE(SyncStart_PollPass(eng));
    EXPECT_EQ(Flags(b) & 0x206, 0x6u);
    EXPECT_EQ(Instruction(kOtherIndex), 6u);  // its stop macro ran
}

TEST_F(SyncTest, PollIntervalFollowsTheRate) {
    SetRunControlPollRate(eng, 50);
    EXPECT_EQ(SyncStart_PollIntervalFor(eng, static_cast<int32_t>(a)), 25u);
    SetRunControlPollRate(eng, 100);
    EXPECT_EQ(SyncStart_PollIntervalFor(eng, static_cast<int32_t>(a)), 1u);
    SetRunControlPollRate(eng, 0);
    EXPECT_EQ(SyncStart_PollIntervalFor(eng, static_cast<int32_t>(a)), 50u);
    EXPECT_EQ(SyncStart_PollIntervalFor(eng, static_cast<int32_t>((c + 1) % 100)), kPollIntervalInfinite);
    SyncStart_SetPollInterval(eng, 0);
    EXPECT_EQ(SyncStart_PollInterval(eng), 1u);
    SyncStart_SetPollInterval(eng, kPollIntervalInfinite);
    EXPECT_EQ(SyncStart_PollInterval(eng), kPollIntervalInfinite);
    SetRunControlPollRate(eng, 50);
}

// A pass that handled nobody leaves the thread asleep until a change; a device table from the
// window that gives a running core a stop mode is such a change.
TEST_F(SyncTest, PollThreadWakesForANewDeviceTable) {
    ASSERT_EQ(Control(a, 0x01), kOk);
    SetReg(kCoreIndex, "dr40", 0x5A);
    SyncStart_RegisterEngineHooks(eng, {});
    ASSERT_EQ(SyncStart_Initialise(eng), kOk);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1), kOk);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x1), kOk);  // polled, but without a stop mode: nothing to do
    std::vector<RunControlDevice> table;
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) { table = t; });
    table[0].stopMode = 1;
    table[0].dependants = {1};
    SetRunControlDevices(eng, table);
    uint32_t deadline = pp::MonotonicMs() + 20000;
    while ((Flags(b) & 0x6) != 0x6 && static_cast<int32_t>(deadline - pp::MonotonicMs()) > 0) pp::SleepMs(1);
    EXPECT_EQ(Flags(b) & 0x6, 0x6u) << "the thread slept through the new table";
    EXPECT_EQ(Flags(a) & 0x6, 0x2u);

    for (uint32_t id : {a, b, c}) ASSERT_EQ(TAPOp_CloseConnection(eng, id), kOk);
    ASSERT_EQ(window.Call([&] { return TAPOp_Finalise(eng); }), pp::tapop::kOk);
    SetEngineThreadHooks(eng, {});
}

TEST_F(SyncTest, PollThreadStopsDependantsOnItsOwnAndEndsWithTheEngine) {
    ASSERT_EQ(Control(a, 0x01), kOk);
    Device(0, [](RunControlDevice& d) {
        d.stopMode = 1;
        d.dependants = {1};
    });
    SetReg(kCoreIndex, "dr40", 0x5A);
    SyncStart_RegisterEngineHooks(eng, {});
    ASSERT_EQ(SyncStart_Initialise(eng), kOk);
    ASSERT_TRUE(SyncStart_Running(eng));
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1), kOk);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x1), kOk);  // sets the poll interval and wakes the thread
    uint32_t deadline = pp::MonotonicMs() + 5000;
    while ((Flags(b) & 0x6) != 0x6 && static_cast<int32_t>(deadline - pp::MonotonicMs()) > 0) pp::SleepMs(1);
    EXPECT_EQ(Flags(b) & 0x6, 0x6u);
    EXPECT_EQ(Flags(a) & 0x6, 0x2u);

    for (uint32_t id : {a, b, c}) ASSERT_EQ(TAPOp_CloseConnection(eng, id), kOk);
    ASSERT_EQ(window.Call([&] { return TAPOp_Finalise(eng); }), pp::tapop::kOk);
    EXPECT_FALSE(SyncStart_Running(eng));
    SetEngineThreadHooks(eng, {});
}

}  // namespace
}  // namespace enginetest
