// The engine against the process's virtual board: start-up, identification, chain configuration,
// resets and the post-reset sequence, all through the real kernel-driver calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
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
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/system.h"

namespace {

using namespace engine;

// Resets run on the window thread or on the test thread, hence the lock around the recorded
// delays.
std::mutex g_waitsMutex;
std::vector<uint32_t> g_waits;
// Stands in for the engine's sleep during resets: it notes the requested milliseconds and returns
// at once, so tests can compare the exact delays without spending them.
void RecordWait(uint32_t ms) {
    std::lock_guard<std::mutex> l(g_waitsMutex);
    g_waits.push_back(ms);
}
// Empties the list by swapping, so each call returns only the delays since the previous one.
std::vector<uint32_t> TakeWaits() {
    std::lock_guard<std::mutex> l(g_waitsMutex);
    std::vector<uint32_t> w;
    w.swap(g_waits);
    return w;
}

const char* kTwoTapBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=first irlen=4 idcode=0x1A5E0F1F idcode_ir=14\n"
    "tap name=second irlen=5 idcode=0x2B900F0F idcode_ir=30\n";

// Each test gets its own board, engine and window. Init and Config run the operation on the window
// thread and wait for its result, while the board is inspected directly from the test thread.
class VirtualBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtarget::System& sys = vboard;
        std::string error;
        ASSERT_TRUE(sys.LoadDefaultBoard(&error)) << error;
        sys.SetUnitAttached(true);
        sys.SetTargetPower(true);
        virtualport::Install(eng, vboard);
        SetResetSleeper(eng, &RecordWait);
        // The list is global, so delays left by an earlier test are dropped here.
        TakeWaits();
        window.Start();
    }
    void TearDown() override {
        // Some tests fill connection slots by hand instead of opening them. The slots go back to
        // their defaults before Finalise, which should not meet half-made connections.
        for (Connection& c : eng.state().connections) c = Connection{};
        // Finalise goes through the window thread and so has to come before Stop.
        window.Call([&] { return TAPOp_Finalise(eng); });
        window.Stop();
        SetResetSleeper(eng, nullptr);
        SetDeviceIdentifier(eng, nullptr);
        // The environment belongs to the whole process. The variable is removed first and the
        // sequence reset after it, so the next test does not inherit a sequence.
        unsetenv("PPB_POST_TRST_SEQ");
        ResetPostResetSequenceForTest(eng);
        vboard.SetUnitAttached(true);
        vboard.SetTargetPower(true);
    }
    // The mode is handed out even when the start fails, overwriting whatever the caller had stored
    // there.
    TAPOp_Error Init(uint32_t* modeOut = nullptr) {
        uint32_t mode = 0;
        TAPOp_Error rc = window.Call([&] { return TAPOp_Initialise(eng, 0, 0, &mode); });
        if (modeOut) *modeOut = mode;
        return rc;
    }
    // The IR lengths are given by position, the TAP nearest TDI first, and the number of TAPs is
    // taken from their count. A caller's identity vector is resized to match; without one, a local
    // vector receives the records.
    TAPOp_Error Config(std::vector<uint8_t> irs, uint8_t identify, std::vector<DeviceIdentity>* out = nullptr) {
        std::vector<DeviceIdentity> local(irs.size());
        std::vector<DeviceIdentity>& d = out ? *out : local;
        d.resize(irs.size());
        return window.Call(
            [&] { return TAPOp_ConfigTAPs(eng, static_cast<uint32_t>(irs.size()), irs.data(), identify, d.data()); });
    }
    std::vector<std::string> Log() {
        // Notices reach the log through the window thread, so the snapshot waits until those
        // already queued are handled.
        window.Sync();
        std::vector<std::string> out;
        for (const auto& l : window.Snapshot().log) out.push_back(l.text);
        return out;
    }
    vtarget::System vboard;  // made before the engine, gone after it
    Engine eng;
    // Declared last and therefore destroyed first, while the engine it refers to still exists.
    HeadlessWindow window{eng, "PolyprobeServer", 5};
};

TEST_F(VirtualBoardTest, StartupWithoutUnitStillBringsTheEngineUp) {
    vboard.SetUnitAttached(false);
    int smStarted = 0, syncStarted = 0;
    // The two counters show that a failed interface open does not keep the engine's threads from
    // being started, once each.
    SetEngineThreadHooks(eng, {[&] {
                                   ++smStarted;
                                   return HwError::kOk;
                               },
                               nullptr,
                               [&] {
                                   ++syncStarted;
                                   return kOk;
                               },
                               nullptr});
    uint32_t mode = 9;
    EXPECT_EQ(Init(&mode), kErrInterfaceOpen);
    EXPECT_EQ(mode, 0u);
    // The hooks refer to local counters, so they are removed before the second start at the end of
    // the test.
    SetEngineThreadHooks(eng, {});
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.boxes.size(), 1u);
    EXPECT_EQ(st.boxes[0].text,
              "Could not find the PolyprobeServer hardware. Please check that the hardware is properly connected to "
              "the parallel port and powered up.");
    EXPECT_EQ(st.boxes[0].caption, "Warning");
    EXPECT_EQ(smStarted, 1);
    EXPECT_EQ(syncStarted, 1);
    EXPECT_EQ(eng.state().readiness.interfaceReady.load(), 0u);
    EXPECT_FALSE(Driver_IsOpen(eng));
    // The window keeps running and a later start finds the unit.
    vboard.SetUnitAttached(true);
    EXPECT_EQ(Init(), kOk);
}

TEST_F(VirtualBoardTest, DefaultBoardIsIdentified) {
    uint32_t mode = 0;
    ASSERT_EQ(Init(&mode), kOk);
    EXPECT_EQ(mode, kModeECP);
    EXPECT_EQ(eng.state().readiness.interfaceReady.load(), 1u);
    EXPECT_EQ(UnitName(eng), "Polyprobe");
    window.Sync();
    EXPECT_GE(window.Snapshot().titleUpdates, 1u);
    std::vector<DeviceIdentity> d;
    ASSERT_EQ(Config({4}, 1, &d), kOk);
    // These three values are the fields of IDCODE 0x1A5E0F1F: the top 4 bits give version 1, the
    // next 16 give part 0xA5E0, and bits 11 to 1 of 0xF1F give 0x78F, bit 0 being the fixed 1.
    EXPECT_EQ(d[0].partNumber, 0xA5E0);
    EXPECT_EQ(d[0].version, 1);
    EXPECT_EQ(d[0].manufacturer, 0x78F);
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);
}

TEST_F(VirtualBoardTest, TwoTapChainConfiguration) {
    std::string error;
    ASSERT_TRUE(vboard.LoadBoardText(kTwoTapBoard, "two-tap", &error)) << error;
    ASSERT_EQ(Init(), kOk);
    std::vector<uint32_t> idcodes(2);
    SetDeviceIdentifier(eng, [&](uint32_t idcode, DeviceIdentity* rec, int index, int, int numTAPs, int*, int*) {
        // The index counts from TDO, the board text from TDI. With two TAPs, index 1 becomes 2 - 1
        // - 1 = 0, so idcodes follows the order of the board text.
        idcodes.at(static_cast<size_t>(numTAPs - 1 - index)) = idcode;
        DecodeIDCode(idcode, rec);
    });
    ASSERT_EQ(Config({4, 5}, 1), kOk);
    const TAPChainTable& c = eng.state().chain;
    // Offsets count IR bits from the TDO end: index 0 is the 5-bit TAP at offset 0, index 1 the
    // 4-bit TAP behind it at offset 5, which makes 9 bits in all.
    EXPECT_EQ(c.irOffset[0], 5u - 5u);
    EXPECT_EQ(c.irLength[0], 5);
    EXPECT_EQ(c.irOffset[1], 5u);
    EXPECT_EQ(c.totalIRBits, 9u);
    EXPECT_EQ(idcodes[0], 0x1A5E0F1Fu);
    EXPECT_EQ(idcodes[1], 0x2B900F0Fu);
    // Three TAP resets: after the configuration, after the IDCODE reads and after identification.
    auto waits = TakeWaits();
    // Each of the three resets accounts for two waits of 10 ms.
    EXPECT_EQ(waits, (std::vector<uint32_t>{10, 10, 10, 10, 10, 10}));
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);
    EXPECT_EQ(vboard.StateOfTap(1), vtarget::TapState::SelectDRScan);
    EXPECT_EQ(vboard.ResetLines(), 0);
    EXPECT_EQ(eng.state().readiness.configAccepted.load(), 1u);
}

TEST_F(VirtualBoardTest, UnpoweredTargetRefusesConfigurationAndFreesTheSection) {
    ASSERT_EQ(Init(), kOk);
    // Power goes off only after a successful start, so the refusal comes from the configuration
    // step itself.
    vboard.SetTargetPower(false);
    EXPECT_EQ(Config({4}, 1), kErrTargetPowerOff);
    // Starts at -1 so that a query which leaves the count alone cannot pass for a free section.
    int32_t count = -1;
    window.Call([&] { QueryHWSection(eng, &count, nullptr); });
    EXPECT_EQ(count, 0);
    EnterLeaveHWSection(eng, 1, "test");  // would block if the section were still held
    EnterLeaveHWSection(eng, 0, "test");
    EXPECT_EQ(eng.state().readiness.configAccepted.load(), 0u);
}

TEST_F(VirtualBoardTest, PostResetSequenceRunsAfterEveryTapReset) {
    // The sequence is reset after the variable is set and before the engine starts. The underscore
    // only groups digits: 1_110 is logged as the four bits 1110 and leaves instruction 14 in the
    // TAP.
    setenv("PPB_POST_TRST_SEQ", "IR=1_110, RTI=3", 1);
    ResetPostResetSequenceForTest(eng);
    ASSERT_EQ(Init(), kOk);
    window.ClearLog();
    ASSERT_EQ(Config({4}, 0), kOk);
    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Resetting Polyprobe hardware\n");
    EXPECT_EQ(log[1], "Applying post-reset sequence IR[4]=b'1110\n");
    EXPECT_EQ(log[2], "Applying post-reset sequence RTI-spin=3\n");
    EXPECT_EQ(vboard.InstructionOfTap(0), 14u);
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);

    // The window's Reset Target: nTRST and nSRST pulse, the TAP reset, the sequence again.
    window.ClearLog();
    // Drops the delays of the start and the configuration, so only those of the reset are
    // compared.
    TakeWaits();
    EXPECT_EQ(window.Call([&] { return PerformReset(eng, 1, 1); }), kResetDone);
    // The 100 and 200 belong to the pulse on the reset lines, as nSRST alone produces the same
    // pair below; the 10 comes with the TAP reset.
    EXPECT_EQ(TakeWaits(), (std::vector<uint32_t>{100, 200, 10}));
    log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Resetting target using nTRST and nSRST");
    EXPECT_EQ(log[1], "Applying post-reset sequence IR[4]=b'1110\n");
    EXPECT_EQ(vboard.ResetLines(), 0);
    EXPECT_EQ(vboard.InstructionOfTap(0), 14u);

    // nSRST alone leaves the TAP controllers alone.
    window.ClearLog();
    EXPECT_EQ(window.Call([&] { return PerformReset(eng, 0, 1); }), kResetDone);
    EXPECT_EQ(TakeWaits(), (std::vector<uint32_t>{100, 200}));
    EXPECT_EQ(Log(), std::vector<std::string>{"Resetting target using nSRST"});
}

TEST_F(VirtualBoardTest, NTRSTFromAConnectionDisturbsTheOthers) {
    std::string error;
    ASSERT_TRUE(vboard.LoadBoardText(kTwoTapBoard, "two-tap", &error)) << error;
    ASSERT_EQ(Init(), kOk);
    ASSERT_EQ(Config({4, 5}, 0), kOk);
    // Connection 0 gets index 1 (4-bit IR, instruction 14) and connection 1 gets index 0 (5-bit
    // IR, instruction 14 + 16 = 30).
    for (int id = 0; id < 2; ++id) {
        Connection& c = eng.state().connections[id];
        c.tapIndex = 1 - id;
        c.lastIR = 14 + id * 16;  // each TAP's IDCODE instruction
        c.startState = 0;
    }
    window.ClearLog();
    EXPECT_EQ(TAPOp_TestResetSignal(eng, 0, 1, 1), kOk);
    EXPECT_EQ(vboard.ResetLines() & 1, 1);
    // nTRST is shared by the whole chain, so connection 1 loses its TAP state through a reset that
    // connection 0 asked for, and is marked for it.
    EXPECT_EQ(eng.state().connections[1].privateFlags & kPrivDisturbed, kPrivDisturbed);
    EXPECT_EQ(Log(), std::vector<std::string>{"WARNING: Connection 0 has deselected with nTRST asserted!\n"});
    EXPECT_EQ(TAPOp_TestResetSignal(eng, 0, 0, 1), kOk);
    EXPECT_EQ(vboard.ResetLines(), 0);
    // Scans may still be queued in the ring; the board shows their effect only after the flush.
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.StateOfTap(1), vtarget::TapState::RunTestIdle);
    // All ones is BYPASS: 0xF in the 4-bit register here and 0x1F in the 5-bit one below.
    EXPECT_EQ(vboard.InstructionOfTap(1), 0xFu) << "back to its standing instruction";
    EXPECT_EQ(vboard.InstructionOfTap(0), 0x1Fu);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

TEST_F(VirtualBoardTest, SwitchSelectsTheScanChainOfATapFarFromTDO) {
    // Position 0 has a scan-chain select register; 30 plain TAPs sit between it and TDO.
    std::string board =
        "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
        "tap name=core irlen=4 idcode=0x1A5E0F1F idcode_ir=14 scan_n=2 scsr=4\n";
    for (int i = 0; i < 30; ++i) board += "tap irlen=2\n";
    std::string error;
    ASSERT_TRUE(vboard.LoadBoardText(board, "long", &error)) << error;
    ASSERT_EQ(Init(), kOk);
    // The 30 plain TAPs put 30 * 2 = 60 IR bits between position 0 and TDO, and its own 4 bring
    // the chain to 64.
    std::vector<uint8_t> irs(31, 2);
    irs[0] = 4;
    ASSERT_EQ(Config(irs, 0), kOk);
    // Connection 0 on position 0 (index 30) using scan chain 2, as an open and a select leave it.
    eng.state().chain.scsrLength[30] = 4;
    eng.state().chain.scanN[30] = 2;
    Connection& c = eng.state().connections[0];
    c.tapIndex = 30;
    c.lastIR = 12;
    c.startState = 0;
    c.currentScanChain = 2;
    // No reset is asserted (the level is 0). The call serves to make the engine switch to
    // connection 0, which has to select chain 2 first and then bring back instruction 12.
    EXPECT_EQ(TAPOp_SystemResetSignal(eng, 0, 0, 1), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.ScanChainOfTap(30), 2u);
    EXPECT_EQ(vboard.InstructionOfTap(30), 12u);
    EXPECT_EQ(vboard.InstructionOfTap(0), 3u) << "the others stay in BYPASS";
}

TEST_F(VirtualBoardTest, InterfaceResetRestoresWindowSettingsAndTicksReadInputs) {
    // Both settings are made before the start, so finding them on the unit later shows that the
    // engine wrote them again.
    window.SetUserOutputBits({1, 0, 3, 0});  // bit 1 high; bit 2 follows "executing", not written
    window.SetJTAGTiming({0x12, 0x34, 1});
    ASSERT_EQ(Init(), kOk);
    ASSERT_EQ(Config({4}, 0), kOk);
    vtarget::System& sys = vboard;
    EXPECT_TRUE(sys.OutputBit(1));
    EXPECT_FALSE(sys.OutputBit(2));
    EXPECT_TRUE(sys.AdaptiveClocking()) << "the saved adaptive setting is back after configuration";
    uint64_t t0 = 0, t1 = 0;
    window.Call([&] {
        // Register reads need the hardware section; the guard gives it back when the lambda ends.
        HWSectionGuard hw(eng, "test");
        HW_ReadRegister(eng, 0, 3, kKindPlain, &t0, 0);
        HW_ReadRegister(eng, 1, 3, kKindPlain, &t1, 0);
    });
    // Register 0 holds the second timing value and register 1 the first.
    EXPECT_EQ(t0, 0x34u);
    EXPECT_EQ(t1, 0x12u);

    sys.SetInputBits(true, false);
    uint32_t ticks = window.Snapshot().ticks;
    // A tick already under way may have read the old inputs, so two more are awaited. After about
    // 400 * 5 ms = 2 s the loop gives up and the checks below decide.
    for (int i = 0; i < 400 && window.Snapshot().ticks < ticks + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ShellState st = window.Snapshot();
    EXPECT_EQ(st.inputBit1, 1u);
    EXPECT_EQ(st.inputBit2, 0u);
}

}  // namespace
