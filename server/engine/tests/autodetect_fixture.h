// A virtual board (virtual cores, register devices, boundary-scan parts), the engine started
// against it and a headless window on whose thread the identification and detection run. The
// probes' and resets' waits are counted instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/engine/autodetect.h"
#include "server/engine/device_identity.h"
#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"
#include "server/engine/identify.h"
#include "server/engine/locks.h"
#include "server/engine/probes.h"
#include "server/engine/resets.h"
#include "server/engine/ring.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/cores/registration.h"
#include "vtarget/devices.h"
#include "vtarget/system.h"

namespace autodetect_test {

inline std::atomic<uint64_t> g_probeWaitMs{0};
inline void CountProbeWait(uint32_t ms) { g_probeWaitMs += ms; }
inline void NoResetWait(uint32_t) {}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

class AutodetectFixture : public ::testing::Test {
protected:
    void SetUp() override {
        virtualport::Install(eng, vboard);
        engine::SetResetSleeper(eng, &NoResetWait);
        engine::SetProbeSleeper(eng, &CountProbeWait);
        engine::SetEngineThreadHooks(eng, {});
        engine::SetDeviceIdentifier(eng, nullptr);
        g_probeWaitMs = 0;
        engine::Autodetect_TakeFileWritten(eng);  // a flag a run of an earlier test left
        char tmpl[] = "/tmp/autodetect_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        window.Start();
    }
    void TearDown() override {
        if (started_) window.Call([&] { return engine::TAPOp_Finalise(eng); });
        window.Stop();
        vboard.SetTargetPower(true);
        vboard.SetReturnClock(false);
        engine::SetResetSleeper(eng, nullptr);
        engine::SetProbeSleeper(eng, nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // Loads a board and starts the engine on it; returns TAPOp_Initialise's result.
    TAPOp_Error Start(const std::string& board) {
        vtarget::System& sys = vboard;
        std::string error;
        EXPECT_TRUE(sys.LoadBoardText(board, "autodetect.board", &error)) << error;
        sys.SetUnitAttached(true);
        sys.SetTargetPower(true);
        uint32_t mode = 0;
        TAPOp_Error rc = window.Call([&] { return engine::TAPOp_Initialise(eng, 0, 0, &mode); });
        started_ = true;
        return rc;
    }

    int Autodetect(const std::string& path, int normal = 1) {
        return window.Call([&] { return engine::Autodetect_config(eng, path.c_str(), normal); });
    }

    // Runs fn on the window thread inside the hardware section, the TAPs reset to Select-DR-Scan
    // and the IR offsets set for a chain of the given IR lengths (index 0 nearest TDO).
    template <typename F>
    auto Probe(const std::vector<int>& irByIndex, F&& fn) -> decltype(fn()) {
        return window.Call([&] {
            engine::EnterLeaveHWSection(eng, 1, "test");
            int offset = 0;
            for (size_t i = 0; i < irByIndex.size(); ++i) {
                engine::SetTAPIROffset(eng, static_cast<int>(i), offset);
                offset += irByIndex[i];
            }
            engine::ResetTAPController(eng);
            auto r = fn();
            engine::HW_Flush(eng);
            engine::EnterLeaveHWSection(eng, 0, "test");
            return r;
        });
    }

    // A register of the register device on a TAP index.
    uint64_t Register(size_t tapIndex, const std::string& name) {
        engine::Ring_Flush(eng);
        return vboard.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) -> uint64_t {
            auto* dev = static_cast<vtarget::RegisterDevice*>(b.chain.TapAt(tapIndex).DeviceAt(0));
            vtarget::DataRegister* r = dev->Find(name);
            return r ? r->Read(0, r->Length() < 64 ? r->Length() : 64) : ~uint64_t{0};
        });
    }

    // No thread holds the hardware section.
    bool HWHeldAnywhere() {
        int32_t count = 0;
        window.Call([&] {
            engine::QueryHWSection(eng, &count, nullptr);
            return 0;
        });
        return count != 0;
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    vtarget::System vboard{vcores::CoreBoardKit()};  // made before the engine, gone after it
    engine::Engine eng;
    engine::HeadlessWindow window{eng, "PolyprobeServer", 5};
    std::string dir_;
    bool started_ = false;
};

}  // namespace autodetect_test
