// Private flags, the disturbance spread by nTRST, the reset and power latches, common data, user
// output bits and model details, on the virtual two-TAP board.
#include "server/engine/engine.h"
#include "server/engine/sync_start.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

class Flags : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kTwoTapBoard, {4, 5});
        ASSERT_EQ(Open(0, 4, &a), kOk);
        ASSERT_EQ(Open(1, 5, &b), kOk);
    }
    void TearDown() override {
        SetRunControlDevices(eng, {});
        EngineBoard::TearDown();
    }
    uint32_t Flags_(uint8_t id) {
        uint32_t f = 0;
        EXPECT_EQ(TAPOp_ReadPrivateFlags(eng, id, &f), kOk);
        return f;
    }
    uint8_t PPB(uint8_t id) {
        uint8_t flags = 0;
        EXPECT_EQ(TAPOp_ReadPPBFlags(eng, id, &flags), kOk);
        return flags;
    }
    uint8_t a = 0, b = 0;
};

TEST_F(Flags, NTRSTWithDeselectDisturbsTheOthersUntilTheyAcknowledge) {
    ASSERT_EQ(IR(b, 6), kOk);
    ASSERT_EQ(WriteDR(b, 0x4321, 16), kOk);
    window.Sync();
    window.ClearLog();

    ASSERT_EQ(TAPOp_TestResetSignal(eng, a, 1, 1), kOk);
    EXPECT_EQ(Log(), std::vector<std::string>{"WARNING: Connection 0 has deselected with nTRST asserted!\n"});
    EXPECT_EQ(Flags_(b) & kPrivDisturbed, kPrivDisturbed);
    EXPECT_EQ(Flags_(a) & kPrivDisturbed, 0u);
    uint64_t v = 0;
    EXPECT_EQ(IR(b, 6), kErrChainState);
    EXPECT_EQ(ReadDR(b, 16, &v), kErrChainState);
    uint32_t tdi[8] = {}, tms[8] = {};
    EXPECT_EQ(TAPOp_AnySequence_W(eng, b, 1, tdi, tms, 1), kErrChainState);
    EXPECT_FALSE(HWSectionHeldByMe(eng));

    ASSERT_EQ(TAPOp_TestResetSignal(eng, a, 0, 1), kOk);
    EXPECT_EQ(IR(b, 6), kErrChainState) << "still disturbed until acknowledged";
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1000), kOk);
    EXPECT_EQ(Flags_(b) & (kPrivDisturbed | kPrivDisturbanceAcknowledged), 0u);
    ASSERT_EQ(IR(b, 6), kOk);
    ASSERT_EQ(ReadDR(b, 16, &v), kOk);
    EXPECT_EQ(v, 0x4321u) << "a TAP reset keeps the register; the IR came back";
}

TEST_F(Flags, PowerOffIsLatchedPerConnectionUntilAcknowledged) {
    vboard.SetTargetPower(false);
    EXPECT_EQ(PPB(a) & 0x03, 0x03) << "power off now, and has been off";
    EXPECT_TRUE(eng.state().connections[b].resetLatch);
    EXPECT_EQ(eng.state().ownership.hwResetPending.load(), 1u);

    vboard.SetTargetPower(true);
    EXPECT_EQ(PPB(a) & 0x03, 0x01) << "the latch stays after power returns";
    EXPECT_EQ(PPB(b) & 0x03, 0x01);

    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x100), kOk);
    EXPECT_EQ(eng.state().connections[a].resetLatch, 0u);
    EXPECT_EQ(PPB(a) & 0x21, 0x00);
    EXPECT_EQ(PPB(b) & 0x03, 0x01) << "b has not acknowledged";
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x100), kOk);
    EXPECT_EQ(PPB(b) & 0x03, 0x00);
}

TEST_F(Flags, AgentWritesKeepServerBitsAndClearWhatTheyAcknowledge) {
    struct Case {
        const char* what;
        uint32_t before;  // stored word
        uint32_t write;
        uint32_t after;
    };
    const Case cases[] = {
        {"0x1000 clears 0x800 and itself", 0x800, 0x1000, 0x0},
        {"0x800 is the server's", 0x0, 0x800, 0x0},
        {"executing clears the stop bits", 0x2 | 0x4 | 0x400 | 0x200, 0x1, 0x201},
        {"0x20 goes with 0x10", 0x20 | 0x10, 0x0, 0x0},
        {"0x20 stays while ready", 0x20 | 0x10, 0x10, 0x30},
        {"computed bits are not stored", 0x0, 0xC8, 0x8},
    };
    for (const Case& c : cases) {
        eng.state().connections[a].privateFlags = c.before;
        ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, c.write), kOk) << c.what;
        EXPECT_EQ(eng.state().connections[a].privateFlags, c.after) << c.what;
    }
    SetPrivateFlagsRaw(eng, a, 0x2);
    EXPECT_EQ(eng.state().connections[a].privateFlags, 0x2u | 0x8u) << "raw writes keep the agent bits";
}

// 0x40: the merged start takes the device in (the window's group word and the member flag its
// agent registered); 0x80: the poll thread watches the device for stops (a stop mode and event
// polling). A device whose agent registered neither (a core without control macros) reads
// neither, so its agent starts and watches its core itself rather than wait for the server.
TEST_F(Flags, ComputedBitsComeFromTheRunControlDevice) {
    struct Case {
        uint32_t stopMode, syncStart;
        uint8_t flags;
        uint32_t computed;
    };
    const Case cases[] = {
        {2, 1, kRcEventPolling | kRcSyncGroupMember, 0xC0}, {1, 1, kRcSyncGroupMember, 0x40},
        {2, 0, kRcEventPolling | kRcSyncGroupMember, 0x80}, {2, 1, 0, 0x00},
        {0, 0, kRcEventPolling | kRcSyncGroupMember, 0x00},
    };
    for (const Case& c : cases) {
        RunControlDevice d;
        d.connectionId = a;
        d.stopMode = c.stopMode;
        d.syncStart = c.syncStart;
        SetRunControlDevices(eng, {d});
        WithDeviceOfConnection(eng, a, [&](RunControlDevice& dev) { dev.flags = c.flags; });
        eng.state().connections[a].privateFlags = 0x1;
        EXPECT_EQ(Flags_(a), 0x1u | c.computed) << c.stopMode << " " << c.syncStart << " " << int(c.flags);
        EXPECT_EQ(Flags_(b), 0x0u);
    }
}

// The window's table of a two-TAP chain (position 0 is engine index 1) with one "TestDriver"
// device per TAP (the name in another case), each the other's dependant, bound to nothing.
std::vector<RunControlDevice> WindowTable(uint32_t stopMode) {
    std::vector<RunControlDevice> t(2);
    for (int32_t i = 0; i < 2; ++i) {
        t[i].tapNumber = 1 - i;
        t[i].driverName = "testdriver";
        t[i].stopMode = stopMode;
        t[i].syncStart = 1;
        t[i].dependants = {static_cast<uint32_t>(1 - i)};
    }
    return t;
}

TEST_F(Flags, OpenConnectionsBindTheirDeviceAndKeepItWhenTheWindowHandsTheTableOverAgain) {
    // The table arrives after a and b were opened: the window's notices bind them.
    std::vector<RunControlDevice> t = WindowTable(1);
    t[0].connectionId = a;
    t[1].connectionId = b;
    SetRunControlDevices(eng, t);
    ASSERT_EQ(TAPOp_CloseConnection(eng, b), kOk);
    uint8_t c = 0;
    ASSERT_EQ(Open(1, 5, &c), kOk);
    // The engine binds the new connection itself, before the window has heard of it: what the
    // connection registers lands on the device.
    ASSERT_TRUE(WithDeviceOfConnection(eng, c, [](RunControlDevice& d) {
        d.eventMacro = 16;
        d.stopMacro = 19;
        d.eventMask[0] = 0x9;
        d.flags = kRcEventPolling | kRcSyncGroupMember;
    }));
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, c, 0x1), kOk);
    EXPECT_EQ(Flags_(c) & 0xC0, 0xC0u) << "sync member with a stop mode";

    // A mode change hands the same devices over again; the window has not heard of c yet.
    t = WindowTable(2);
    t[0].connectionId = a;
    SetRunControlDevices(eng, t);
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& d) {
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[1].connectionId, c);
        EXPECT_EQ(d[1].stopMode, 2u) << "the window's choices are taken";
        EXPECT_EQ(d[1].eventMacro, 16);
        EXPECT_EQ(d[1].stopMacro, 19);
        EXPECT_EQ(d[1].eventMask[0], 0x9u);
        EXPECT_EQ(d[1].pollPending, 1u);
        EXPECT_EQ(d[1].viewState, 2u);
    });

    // Closing unbinds the device and clears its display state.
    ASSERT_EQ(TAPOp_CloseConnection(eng, c), kOk);
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& d) {
        EXPECT_EQ(d[1].connectionId, -1);
        EXPECT_EQ(d[1].viewState, 0u);
        EXPECT_EQ(d[0].connectionId, a);
    });

    // Another table (a new configuration) starts from the window's records alone.
    std::vector<RunControlDevice> other(1);
    other[0].tapNumber = 0;
    other[0].driverName = "Other";
    SetRunControlDevices(eng, other);
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& d) { EXPECT_EQ(d[0].connectionId, -1); });
}

TEST_F(Flags, UserOutputBitsFollowTheFlagsAndTheDebugger) {
    // Bit 1 follows 0x8 of TAP 0's connections; bit 2 follows "executing" of TAP 1's.
    window.SetUserOutputBits({kUserBitFollowsFlag8, 0, kUserBitFollowsExecuting, 1});
    vtarget::System& sys = vboard;
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x8 | 0x100), kOk);
    EXPECT_TRUE(sys.OutputBit(1));
    EXPECT_FALSE(sys.OutputBit(2));
    EXPECT_EQ(PPB(a) & 0x84, 0x04);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, b, 0x1), kOk);
    EXPECT_TRUE(sys.OutputBit(2));
    uint32_t has = 0;
    TAPHasPrivateFlag1(eng, 1, &has);
    EXPECT_EQ(has, 1u);
    TAPHasPrivateFlag8(eng, 1, &has);
    EXPECT_EQ(has, 0u);
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x0), kOk);
    EXPECT_FALSE(sys.OutputBit(1));

    // Only the debugger of the TAP a bit is assigned to (setting 4) may write it.
    EXPECT_EQ(TAPOp_WritePPBUser1(eng, a, 1), kErrUserBitNotOwned);
    window.SetUserOutputBits({kUserBitDebugger, 0, kUserBitDebugger, 0});
    ASSERT_EQ(TAPOp_WritePPBUser1(eng, a, 1), kOk);
    EXPECT_TRUE(sys.OutputBit(1));
    EXPECT_EQ(TAPOp_WritePPBUser2(eng, b, 1), kErrUserBitNotOwned);
    uint32_t remembered = 0;
    TAPOp_GiveCurrentDriverBitSetting(eng, 0, 1, &remembered);
    EXPECT_EQ(remembered, 1u);
    remembered = 7;
    TAPOp_GiveCurrentDriverBitSetting(eng, 2, 1, &remembered);  // no such position: nothing read
    EXPECT_EQ(remembered, 7u);
}

TEST_F(Flags, CommonDataAndModelDetails) {
    const uint32_t written[4] = {1, 2, 3, 0xDEADBEEF};
    ASSERT_EQ(TAPOp_WriteCommonData(eng, a, written, 1), kOk);
    uint32_t common[4] = {};
    ASSERT_EQ(TAPOp_ReadCommonData(eng, b, common, 1), kOk) << "shared by every connection";
    EXPECT_EQ(common[3], 0xDEADBEEFu);
    EXPECT_EQ(common[0], 1u);
    EXPECT_EQ(TAPOp_ReadCommonData(eng, b, nullptr, 1), kErrBadParameter);

    uint32_t md[4] = {};
    ASSERT_EQ(TAPOp_GetModelDetails(eng, a, md, 1), kOk);
    EXPECT_EQ(md[0], 0x0985u);
    EXPECT_EQ(md[1], 2u);
    EXPECT_EQ(md[2], 0u);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

}  // namespace
}  // namespace enginetest
