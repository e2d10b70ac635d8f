// A configured two-TAP virtual board with register devices, an engine started against it and a
// headless window, for the Tarn-TAP scan, macro and synchronised-start tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/locks.h"
#include "server/engine/resets.h"
#include "server/engine/ring.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/devices.h"
#include "vtarget/system.h"

namespace engine3test {

// Position 0 ("core", index 1) nearest TDI; position 1 ("other", index 0) nearest TDO.
inline const char* kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=core irlen=4 idcode=0x1A5E0F1F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=register\n"
    "reg ir=12 length=40 name=dr40\n"
    "reg ir=6 length=8 name=dr8\n"
    "reg ir=5 length=8 name=status capture=0xA5\n"
    "reg ir=7 chain=1 length=33 name=chain1\n"
    "tap name=other irlen=5 idcode=0x2B900F0F idcode_ir=30\n"
    "device kind=register\n"
    "reg ir=12 length=32 name=other32\n";

// Open takes a position, counted from TDI, while the instruction, clock and register helpers take
// an index, counted from TDO. With two TAPs the index is 1 - position, so passing one for the
// other silently picks the wrong TAP.
inline constexpr uint8_t kCorePos = 0;
inline constexpr uint8_t kOtherPos = 1;
inline constexpr uint32_t kCoreIndex = 1;
inline constexpr uint32_t kOtherIndex = 0;

// Takes the place of the reset delays, so that starting and configuring the engine for each test
// costs no waiting time.
inline void NoSleep(uint32_t) {}

// SetUp leaves the chain configured and no connection open. Tests then call the engine from the
// test thread and use the helpers to look at the board, flushing the ring first where queued scans
// could still change the answer.
class BoardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vtarget::System& sys = vboard;
        std::string error;
        ASSERT_TRUE(sys.LoadBoardText(kBoard, "engine3.board", &error)) << error;
        sys.SetUnitAttached(true);
        sys.SetTargetPower(true);
        virtualport::Install(eng, vboard);
        engine::SetResetSleeper(eng, &NoSleep);
        engine::SetEngineThreadHooks(eng, {});
        window.Start();
        uint32_t mode = 0;
        ASSERT_EQ(window.Call([&] { return engine::TAPOp_Initialise(eng, 0, 0, &mode); }), pp::tapop::kOk);
        // By position, so core's 4 bits come first; the lengths must agree with kBoard.
        // Identification is off, which is why no identity records are passed.
        std::vector<uint8_t> irs{4, 5};
        ASSERT_EQ(window.Call([&] { return engine::TAPOp_ConfigTAPs(eng, 2, irs.data(), 0, nullptr); }),
                  pp::tapop::kOk);
    }
    void TearDown() override {
        // Connections are closed while the window thread still runs. Finalise needs that thread
        // too, so Stop follows it, and the sleeper goes last to keep the whole shutdown free of
        // delays.
        for (uint32_t id = 0; id < engine::kMaxConnections; ++id) {
            if (eng.state().connections[id].InUse()) engine::TAPOp_CloseConnection(eng, id);
        }
        engine::ClearSelectedConnection(eng);
        window.Call([&] { return engine::TAPOp_Finalise(eng); });
        window.Stop();
        engine::SetResetSleeper(eng, nullptr);
    }

    // Opens a connection on a TAP position using the given scan chains; returns its id.
    uint32_t Open(uint8_t pos, std::vector<uint8_t> chains = {1}, uint8_t startState = 1) {
        // Remains 0xFF if the open fails without setting it. The result is checked with EXPECT
        // because a function that returns a value cannot use ASSERT, so a failed open still
        // returns to the test.
        uint8_t id = 0xFF;
        uint8_t irLen = pos == kCorePos ? 4 : 5;
        // Only core has a scan-chain select register, 4 bits long in kBoard; 0 says that the other
        // TAP has none.
        uint8_t scsr = pos == kCorePos ? 4 : 0;
        TAPOp_Error rc = engine::TAPOp_OpenConnection(eng, pos, &id, static_cast<uint8_t>(chains.size()), chains.data(),
                                                      startState, irLen, 0xC, scsr, 0x2, 0, "test", "drv");
        EXPECT_EQ(rc, pp::tapop::kOk);
        return id;
    }

    // Queued scans run before the board is looked at.
    void Flush() { engine::Ring_Flush(eng); }
    uint64_t Instruction(size_t tapIndex) {
        Flush();
        return vboard.InstructionOfTap(tapIndex);
    }
    uint64_t Tcks(size_t tapIndex) {
        Flush();
        return vboard.TckCount(tapIndex);
    }
    uint64_t Register(size_t tapIndex, const std::string& name) {
        Flush();
        return vboard.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) -> uint64_t {
            vtarget::Tap& tap = b.chain.TapAt(tapIndex);
            // The cast is unchecked and relies on the first device of either TAP being a register
            // device, as kBoard sets it up.
            auto* dev = static_cast<vtarget::RegisterDevice*>(tap.DeviceAt(0));
            vtarget::DataRegister* r = dev->Find(name);
            // Reads at most the low 64 bits; dr40 gives all its 40. An unknown name gives all
            // ones, which no register in kBoard can return, the longest being 40 bits.
            return r ? r->Read(0, r->Length() < 64 ? r->Length() : 64) : ~uint64_t{0};
        });
    }
    // Does not flush: call Flush first if scans already queued must not land after this write. The
    // name must exist on the device, as the result of Find is used directly.
    void SetRegister(size_t tapIndex, const std::string& name, uint64_t value) {
        vboard.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* dev = static_cast<vtarget::RegisterDevice*>(b.chain.TapAt(tapIndex).DeviceAt(0));
            dev->Find(name)->Write(value);
        });
    }
    uint64_t RtiClocks(size_t tapIndex) {
        // Clocks of queued scans are counted only once those scans have run.
        Flush();
        return vboard.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* dev = static_cast<vtarget::RegisterDevice*>(b.chain.TapAt(tapIndex).DeviceAt(0));
            return dev->RunTestIdleClocks();
        });
    }
    std::vector<std::string> Log() {
        // The first Sync lets the window finish what it already has, the drain passes on notices
        // still held by the engine, and the second Sync waits until those have reached the log as
        // well.
        window.Sync();
        engine::DrainNotifications(eng);
        window.Sync();
        std::vector<std::string> out;
        for (const auto& l : window.Snapshot().log) out.push_back(l.text);
        return out;
    }
    static size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
        size_t n = 0;
        // Counts lines, not occurrences: a line that contains the text twice adds one.
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    // True only if the calling thread holds the section; a hold by another thread shows up in the
    // count, which is ignored here.
    bool HWHeld() {
        int32_t count = 0;
        uint32_t mine = 0;
        engine::QueryHWSection(eng, &count, &mine);
        return mine != 0;
    }

    vtarget::System vboard;  // made before the engine, gone after it
    engine::Engine eng;
    // Destroyed before the engine it refers to, being declared after it.
    engine::HeadlessWindow window{eng, "PolyprobeServer", 5};
};

}  // namespace engine3test
