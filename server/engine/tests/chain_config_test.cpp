// Engine start-up and TAP chain configuration against the scripted driver.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/reset_signals.h"
#include "server/engine/resets.h"
#include "server/engine/ring.h"
#include "server/engine/startup.h"
#include "server/engine/tests/fake_driver.h"
#include "tests/support/headless_window.h"

namespace {

using namespace engine;
using enginetest::FakeUnit;

// Stands in for the reset delays, so that the tests do not spend real time waiting.
void NoWait(uint32_t) {}

// Gives each test its own engine, a scripted unit in place of hardware and a headless window. The
// engine is wired up but not initialised: a test sets the unit's behaviour first and then calls
// Init, and Config after that.
class EngineTest : public ::testing::Test {
protected:
    // The unit and the sleeper are in place before the window starts. The timing triple is
    // deliberately uneven, so that a swap of the two values would show when the chain test reads
    // them back from the unit.
    void SetUp() override {
        unit = std::make_shared<FakeUnit>();
        unit->Install(eng);
        SetResetSleeper(eng, &NoWait);
        window.SetJTAGTiming({0x21, 0x43, 1});
        window.Start();
    }
    // The connections are cleared first, because Finalise refuses while one is open, and the
    // window stops only after Finalise has run through it. The identifier is removed too, since a
    // test may have installed a lambda that refers to locals of its finished body.
    void TearDown() override {
        for (Connection& c : eng.state().connections) c = Connection{};
        window.Call([&] { return TAPOp_Finalise(eng); });
        window.Stop();
        SetResetSleeper(eng, nullptr);
        SetDeviceIdentifier(eng, nullptr);
    }
    TAPOp_Error Init() {
        uint32_t mode = 0;
        return window.Call([&] { return TAPOp_Initialise(eng, 0, 0, &mode); });
    }
    // Lengths are given in TAP position order. The record array is resized to one entry per TAP,
    // since ConfigTAPs receives only a bare pointer to it; callers that do not care about the
    // records get a local one.
    TAPOp_Error Config(std::vector<uint8_t> irs, uint8_t identify, std::vector<DeviceIdentity>* out = nullptr) {
        std::vector<DeviceIdentity> local(irs.size());
        std::vector<DeviceIdentity>& d = out ? *out : local;
        d.resize(irs.size());
        return window.Call(
            [&] { return TAPOp_ConfigTAPs(eng, static_cast<uint32_t>(irs.size()), irs.data(), identify, d.data()); });
    }
    // Members are destroyed in reverse order, so the window, the unit and the opener reset all go
    // while the engine they refer to still exists.
    Engine eng;
    enginetest::DriverOpenerReset reset{eng};
    std::shared_ptr<FakeUnit> unit;
    HeadlessWindow window{eng, "PolyprobeServer", 1000};
};

TEST_F(EngineTest, StartupWithoutUnitReportsAndStillComesUp) {
    unit->openError = EACCES;
    uint32_t smInit = 0, syncInit = 0;
    // Both hooks only count their calls: a failed open must not keep these later start-up steps
    // from running once each.
    SetEngineThreadHooks(eng, {[&] {
                                   ++smInit;
                                   return HwError::kOk;
                               },
                               nullptr,
                               [&] {
                                   ++syncInit;
                                   return kOk;
                               },
                               nullptr});
    EXPECT_EQ(Init(), kErrInterfaceOpen);
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.boxes.size(), 1u);
    // A refused open reads as a driver failure, whereas a silent or absent unit gives the "Could
    // not find" text, although Init returns the same code for all three.
    EXPECT_NE(st.boxes[0].text.find("device driver failure"), std::string::npos);
    EXPECT_EQ(smInit, 1u);
    EXPECT_EQ(syncInit, 1u);
    EXPECT_EQ(eng.state().readiness.interfaceReady.load(), 0u);
    // The hooks refer to local counters, so they are dropped before the body returns and TearDown
    // calls the engine again.
    SetEngineThreadHooks(eng, {});
}

TEST_F(EngineTest, StartupWithSilentUnitShowsHardwareNotFound) {
    // openError is left alone here, so the start-up fails on the missing loopback and not on the
    // open.
    unit->loopbackModes = 0;
    EXPECT_EQ(Init(), kErrInterfaceOpen);
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.boxes.size(), 1u);
    EXPECT_EQ(st.boxes[0].caption, "Warning");
    EXPECT_NE(st.boxes[0].text.find("Could not find the PolyprobeServer hardware"), std::string::npos);
}

// Nothing bound to the hardware port: the engine has no unit to open and says so, it does not
// fall back to any unit of its own.
TEST_F(EngineTest, StartupWithNoPortBoundShowsHardwareNotFound) {
    SetHwPortOpener(eng, nullptr);
    EXPECT_EQ(Driver_Open(eng), ENODEV);
    EXPECT_FALSE(Driver_IsOpen(eng));
    uint8_t value = 0;
    EXPECT_FALSE(Ring_Read8(eng, 0x98, &value));
    EXPECT_EQ(Init(), kErrInterfaceOpen);
    // The fixture's unit still exists, so a count of zero shows that the engine did not reach it
    // by another way.
    EXPECT_EQ(unit->Opens(), 0);
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.boxes.size(), 1u);
    EXPECT_NE(st.boxes[0].text.find("Could not find the PolyprobeServer hardware"), std::string::npos);
    EXPECT_EQ(eng.state().readiness.interfaceReady.load(), 0u);
}

// Three start-ups run on one engine: an unknown model, a failing hook, then success. The last one
// shows that the earlier failures leave nothing behind that blocks a retry, and the first that the
// driver is closed again when the model is rejected.
TEST_F(EngineTest, StartupFailuresOfLaterStepsAreReported) {
    unit->model = 0x3F;
    EXPECT_EQ(Init(), kErrUnknownUnit);
    EXPECT_FALSE(Driver_IsOpen(eng));
    unit->model = 0x85;
    // Only the first hook fails, and its hardware code must come back converted to a TAPOp error.
    SetEngineThreadHooks(eng, {[] { return HwError::kNotInitialised; }, nullptr, [] { return kOk; }, nullptr});
    EXPECT_EQ(Init(), TapOpFromHw(HwError::kNotInitialised));
    SetEngineThreadHooks(eng, {});
    EXPECT_EQ(Init(), kOk);
    EXPECT_EQ(eng.state().readiness.interfaceReady.load(), 1u);
    window.Sync();
    EXPECT_GE(window.Snapshot().titleUpdates, 1u);
}

TEST_F(EngineTest, FinaliseRefusesWhileConnectionOpen) {
    ASSERT_EQ(Init(), kOk);
    // A slot counts as open once it has a TAP index; assigning a default Connection closes it
    // again.
    eng.state().connections[0].tapIndex = 0;
    EXPECT_EQ(window.Call([&] { return TAPOp_Finalise(eng); }), kErrConnectionOpen);
    EXPECT_TRUE(Driver_IsOpen(eng));
    eng.state().connections[0] = Connection{};
    EXPECT_EQ(window.Call([&] { return TAPOp_Finalise(eng); }), kOk);
    EXPECT_FALSE(Driver_IsOpen(eng));
}

// The chain table counts from TDO while callers count by position, so the order is reversed.
// Lengths {4, 5} put position 1 in entry 0 with 5 bits at offset 0, and position 0 in entry 1 with
// 4 bits at offset 5, 9 bits in total.
TEST_F(EngineTest, TwoTAPChainOffsetsAndIDCodesInPositionOrder) {
    ASSERT_EQ(Init(), kOk);
    std::vector<uint32_t> seen(2);
    SetDeviceIdentifier(eng, [&](uint32_t idcode, DeviceIdentity* rec, int index, int total, int numTAPs, int*, int*) {
        // Turns the chain index back into a position: with two TAPs, index 0 gives 2 - 1 - 0 = 1.
        // An index out of range throws instead of writing past the vector.
        seen.at(static_cast<size_t>(numTAPs - 1 - index)) = idcode;
        EXPECT_EQ(total, 9);
        std::snprintf(rec->deviceName, sizeof rec->deviceName, "dev%08X", idcode);
    });
    // TDO delivers the TAP nearest TDO (position 1) first.
    unit->PushTdoBits(0x2B900F0F, 32);
    unit->PushTdoBits(0x1F0F0F0F, 32);
    std::vector<DeviceIdentity> d;
    ASSERT_EQ(Config({4, 5}, 1, &d), kOk);
    const TAPChainTable& c = eng.state().chain;
    ASSERT_EQ(c.numTAPs, 2u);
    EXPECT_EQ(c.irLength[0], 5);
    EXPECT_EQ(c.irOffset[0], 0u);
    EXPECT_EQ(c.irLength[1], 4);
    EXPECT_EQ(c.irOffset[1], 5u);
    EXPECT_EQ(c.totalIRBits, 9u);
    EXPECT_EQ(seen[0], 0x1F0F0F0Fu);
    EXPECT_EQ(seen[1], 0x2B900F0Fu);
    // Records come back in position order, so the ID code that was shifted out second belongs to
    // d[0].
    EXPECT_STREQ(d[0].deviceName, "dev1F0F0F0F");
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    EXPECT_EQ(eng.state().readiness.configAccepted.load(), 1u);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    // Timing: slowed to 0x9E for the reset and the reads, then the saved values are back.
    bool slowed = false;
    // The slow value is replaced before Config returns, so it can be found only in the record of
    // sent commands.
    for (const auto& s : unit->Sent()) slowed |= (s.command == 0xB8 && s.data == 0x9E);
    EXPECT_TRUE(slowed);
    EXPECT_EQ(unit->Timing(0), 0x43);
    EXPECT_EQ(unit->Timing(1), 0x21);
    EXPECT_TRUE(unit->Adaptive());
}

TEST_F(EngineTest, ConfigRefusals) {
    ASSERT_EQ(Init(), kOk);
    struct Refusal {
        const char* what;
        std::vector<uint8_t> irs;
        TAPOp_Error result;
    };
    // Each case breaks one limit: 1 to 65 TAPs, 1 to 63 bits per TAP, at most 255 bits in all. The
    // last uses five legal lengths of 63, which add up to 315; the first has 66 TAPs but only 132
    // bits.
    const Refusal cases[] = {
        {"66 TAPs", std::vector<uint8_t>(66, 2), kErrTooManyTAPs},
        {"no TAPs", {}, kErrTooManyTAPs},
        {"IR length 64", {4, 64}, kErrIRLength},
        {"IR length 0", {0, 4}, kErrIRLength},
        {"total above 255", std::vector<uint8_t>(5, 63), kErrIRLength},
    };
    for (const Refusal& r : cases) {
        // Cleared for each case, so that traffic from Init does not count against the check that a
        // refusal sends nothing.
        unit->ClearSent();
        EXPECT_EQ(Config(r.irs, 0), r.result) << r.what;
        EXPECT_FALSE(eng.state().chain.Allocated()) << r.what;
        EXPECT_EQ(eng.state().readiness.configAccepted.load(), 0u) << r.what;
        // Starts at -1, so that a zero must have come from the query. The query goes through the
        // window because Config ran there too.
        int32_t count = -1;
        window.Call([&] { QueryHWSection(eng, &count, nullptr); });
        EXPECT_EQ(count, 0) << r.what;
        EXPECT_TRUE(unit->Sent().empty()) << r.what;
    }
    // 65 TAPs of 3 bits: 195 bits, accepted, and every offset fits the 65-entry table.
    std::vector<DeviceIdentity> d;
    EXPECT_EQ(Config(std::vector<uint8_t>(65, 3), 0, &d), kOk);
    // Entry 64 has 64 TAPs of 3 bits before it, which gives 192.
    EXPECT_EQ(eng.state().chain.irOffset.at(64), 192u);
    EXPECT_STREQ(d[64].deviceName, "UNDETECTED (Disabled)");
    EXPECT_STREQ(d[0].manufacturerName, "UNDETECTED (Disabled)");

    // Uses a slot other than the first, so the check for open connections has to look beyond slot
    // 0.
    eng.state().connections[3].tapIndex = 1;
    EXPECT_EQ(Config({4, 5}, 0), kErrConnectionOpen);
    EXPECT_EQ(eng.state().chain.numTAPs, 65u) << "an open connection keeps its chain";
    eng.state().connections[3] = Connection{};
}

TEST_F(EngineTest, ConfigWithTargetPoweredOff) {
    ASSERT_EQ(Init(), kOk);
    // Set after Init, so that the start-up succeeds and only the configuration meets the unpowered
    // target.
    unit->status = 0x03;
    EXPECT_EQ(Config({4, 5}, 1), kErrTargetPowerOff);
    int32_t count = -1;
    window.Call([&] { QueryHWSection(eng, &count, nullptr); });
    EXPECT_EQ(count, 0);
    EnterLeaveHWSection(eng, 1, "test");  // would block if the window thread still held it
    EnterLeaveHWSection(eng, 0, "test");
    EXPECT_EQ(eng.state().readiness.configAccepted.load(), 0u);
}

}  // namespace

namespace {

using namespace engine;

class ResetSignalTest : public EngineTest {
protected:
    // Init and Config come before the connections are filled in, since Config refuses while one is
    // open. The log and the sent commands are cleared last, so a test sees only what its own calls
    // cause.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(Init(), kOk);
        ASSERT_EQ(Config({4, 5}, 0), kOk);
        // Two connections as an open would leave them: id 0 on position 0, id 1 on position 1.
        for (int id = 0; id < 2; ++id) {
            Connection& c = eng.state().connections[id];
            // The table index counts from TDO: id 0 on position 0 gets index 1, the 4-bit TAP, and
            // id 1 gets index 0, the 5-bit one.
            c.tapIndex = 1 - id;
            c.lastIR = ~uint64_t{0};
            c.startState = 0;
        }
        window.ClearLog();
        unit->ClearSent();
    }
};

TEST_F(ResetSignalTest, AssertingNTRSTDisturbsOthersAndWarnsOnDeselect) {
    // After the connection id come the level of the line and whether to deselect afterwards.
    // Deselecting with the line still asserted is what brings the warning.
    EXPECT_EQ(TAPOp_TestResetSignal(eng, 0, 1, 1), kOk);
    EXPECT_EQ(eng.state().ownership.tapResetSeen.load(), 1u);
    // The mark goes to the other connection only; the one that caused the reset does not get it.
    EXPECT_EQ(eng.state().connections[1].privateFlags & kPrivDisturbed, kPrivDisturbed);
    EXPECT_EQ(eng.state().connections[0].privateFlags & kPrivDisturbed, 0u);
    EXPECT_EQ(eng.state().ownership.othersDisturbed.load(), 0u) << "spread at the deselect";
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.log.size(), 1u);
    EXPECT_EQ(st.log[0].text, "WARNING: Connection 0 has deselected with nTRST asserted!\n");
    EXPECT_EQ(st.log[0].flag, 1u);

    // The switch wrote the 9-bit chain IR (TAP 0's five bits all ones, its own four bits),
    // then nTRST went out with command 8.
    auto sent = unit->Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].command, 0x48);
    EXPECT_EQ(sent[0].data & 0x1FF, 0x1FFu);
    EXPECT_EQ(sent[1].command, 0x01);
    EXPECT_EQ(sent[2].command, 0x08);

    // Releasing restores the IR of the connection and forgets the reset.
    unit->ClearSent();
    EXPECT_EQ(TAPOp_TestResetSignal(eng, 0, 0, 0), kOk);
    EXPECT_EQ(eng.state().ownership.tapResetSeen.load(), 0u);
    // The fixture set all 64 bits; the restored value has just the four ones of this TAP's
    // register width.
    EXPECT_EQ(eng.state().connections[0].lastIR, 0xFu) << "the standing instruction of its TAP";
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainRunTestIdle);
    // Queued commands reach the unit at the flush, so the list is read after it.
    ASSERT_TRUE(Ring_Flush(eng));
    sent = unit->Sent();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0].command, 0x00);
    EXPECT_EQ(sent[2].command, 0x28) << "Test-Logic-Reset to Run-Test/Idle";
    EXPECT_EQ(sent[3].command, 0x2A) << "to Select-DR-Scan";
    EXPECT_EQ(sent[4].command, 0x48);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 1u) << "no deselect asked";
    // The last call kept the chain selected on purpose, so the selection is cleared by hand before
    // teardown.
    eng.state().ownership.chainSelected = 0;
}

TEST_F(ResetSignalTest, SystemResetDrivesOnlyNSRSTAndChecksTheId) {
    EXPECT_EQ(TAPOp_SystemResetSignal(eng, 1, 1, 1), kOk);
    uint32_t lines = 0;
    HW_GetResetLines(eng, &lines);
    // Compares the whole mask, so nTRST being driven as well would fail the test.
    EXPECT_EQ(lines, kLineNSRST);
    EXPECT_EQ(TAPOp_SystemResetSignal(eng, 1, 0, 1), kOk);
    HW_GetResetLines(eng, &lines);
    EXPECT_EQ(lines, 0u);
    // The fixture opens only ids 0 and 1, so id 5 has no connection behind it.
    EXPECT_EQ(TAPOp_SystemResetSignal(eng, 5, 1, 1), kErrClosedConnection);
    EXPECT_EQ(TAPOp_TestResetSignal(eng, 100, 1, 1), kErrClosedConnection);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

TEST_F(ResetSignalTest, ChainHeldByAnotherConnectionAnswersBusy) {
    // Asserts nothing; its purpose is the final 0, which leaves the chain selected for connection
    // 0 so that the next call finds it taken.
    EXPECT_EQ(TAPOp_SystemResetSignal(eng, 0, 0, 0), kOk);  // connection 0 keeps the chain
    EXPECT_EQ(TAPOp_TestResetSignal(eng, 1, 1, 1), kErrBusy);
    // The busy answer must also give the hardware section back, or later callers would be blocked.
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    eng.state().ownership.chainSelected = 0;
}

}  // namespace
