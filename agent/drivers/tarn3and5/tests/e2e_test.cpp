// The driver against the server's engine and a virtual Tarn3 core, in one process: the TAPOp
// client's transport hands every request, XDR-encoded as on the wire, to the server procedures,
// which run it on the virtual board. Memory and register round trips, and a data abort.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "agent/core/ppd/ppd_relocate.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_transport.h"
#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/resets.h"
#include "server/engine/window_host.h"
#include "server/engine/service/service.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/registration.h"
#include "vtarget/system.h"

namespace {

// Requests travel as XDR images into the server procedures and back.
class InProcessTransport : public TAPOpTransport {
public:
    bool Available(TAPOpRole, uint32_t) override { return true; }
    bool Call(TAPOpRole, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override {
        std::vector<uint8_t> wire;
        if (!pp::tapop::XdrEncode(in, inRec, wire)) return false;
        std::vector<std::max_align_t> args(pp::tapop::MaxRecordSize() / sizeof(std::max_align_t) + 1);
        if (!pp::tapop::XdrDecode(in, wire.data(), wire.size(), args.data())) return false;
        void* result = engine::service::ServerProcedure(proc, args.data(), engine::service::kTransportSharedMemory);
        pp::tapop::FreeRecord(in, args.data());
        if (!result) return false;
        std::vector<uint8_t> back;
        if (!pp::tapop::XdrEncode(out, result, back)) return false;
        return pp::tapop::XdrDecode(out, back.data(), back.size(), outRec);
    }
};

void NoSleep(uint32_t) {}

const char* kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316\n"
    "ram base=0 size=0x400000\n"
    "abort base=0x40000000 size=0x1000\n";

class Tarn3EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        vcores::RegisterDeviceKinds();
        vtarget::System& sys = vtarget::TheSystem();
        std::string error;
        ASSERT_TRUE(sys.LoadBoardText(kBoard, "e2e.board", &error)) << error;
        sys.SetUnitAttached(true);
        sys.SetTargetPower(true);
        engine::SetResetSleeper(&NoSleep);
        engine::SetEngineThreadHooks({});
        window.Start();
        uint32_t mode = 0;
        ASSERT_EQ(window.Call([&] { return engine::TAPOp_Initialise(0, 0, &mode); }), 0u);
        uint8_t ir = 4;
        ASSERT_EQ(window.Call([&] { return engine::TAPOp_ConfigTAPs(1, &ir, 0, nullptr); }), 0u);
        TAPOp_SetTransportForTesting(&transport);
        ServerVersion = 37;
        DriverAgentServices svc{};
        svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "Tarn316");
            *type = '7';
            return 0;
        };
        Tarn35_SetAgentServices(&svc);

        auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        TAPOp_SetTransportForTesting(nullptr);
        ServerVersion = 0;
        Tarn35_SetAgentServices(nullptr);
        for (uint32_t id = 0; id < engine::kMaxConnections; ++id)
            if (engine::State().connections[id].InUse()) engine::TAPOp_CloseConnection(id);
        engine::ClearSelectedConnection();
        window.Call([] { return engine::TAPOp_Finalise(); });
        window.Stop();
        engine::SetResetSleeper(nullptr);
    }

    // Opens the core and stops it.
    void OpenAndStop() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        ASSERT_EQ(Tarn3and5_DADGenOp.Initialise(0, nullptr, &desc, '7', &scr, 0, 0, &h, &wpbp, nullptr, 0), 0);
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), 0);
        ASSERT_EQ(entered, 1u);
    }

    engine::HeadlessWindow window;
    InProcessTransport transport;
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
};

TEST_F(Tarn3EndToEnd, OpensIdentifiesAndStops) {
    OpenAndStop();
    uint32_t rev = 0, dc = 0;
    char name[256];
    ASSERT_EQ(Tarn3and5_DADGenOp.GetChipType(h, name, &rev, &dc), 0);
    EXPECT_STREQ(name, "Tarn316");
    EXPECT_EQ(rev, 0x1u);  // IDCODE 0x13160F2F
    uint32_t running = 9;
    ASSERT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), 0);
    EXPECT_EQ(running, 0u);
}

TEST_F(Tarn3EndToEnd, RegistersRoundTrip) {
    OpenAndStop();
    const uint32_t v[8] = {0x10, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnRegs(h, 0xFF, v), 0);
    uint32_t got[8] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 0xFF, got), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], v[i]) << i;
}

TEST_F(Tarn3EndToEnd, MemoryRoundTrips) {
    OpenAndStop();
    for (uint32_t count : {1u, 13u, 14u, 15u, 3584u}) {
        std::vector<uint32_t> out(count), in(count, 0);
        for (uint32_t i = 0; i < count; ++i) out[i] = 0x9E3779B9u * (i + count);
        const uint32_t address = 0x20000;
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, address, out.data(), count, kAccessModeUnchanged), 0) << count;
        // Reads are limited to 4096 words per call as well.
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, address, in.data(), count, kAccessModeUnchanged), 0) << count;
        EXPECT_EQ(in, out) << count;
    }
    // The reads are really addressed: one word further on gives the list shifted by one.
    std::vector<uint32_t> shifted(14, 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x20004, shifted.data(), 14, kAccessModeUnchanged), 0);
    EXPECT_EQ(shifted[0], 0x9E3779B9u * (1 + 3584));
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    uint8_t bback[5] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryBytes(h, 0x30001, bytes, 5, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryBytes(h, 0x30001, bback, 5, kAccessModeUnchanged), 0);
    EXPECT_EQ(std::memcmp(bytes, bback, 5), 0);
    const uint16_t halves[3] = {0x1234, 0xBEEF, 0x0F0F};
    uint16_t hback[3] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryHalfwords(h, 0x30010, halves, 3, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryHalfwords(h, 0x30010, hback, 3, kAccessModeUnchanged), 0);
    EXPECT_EQ(std::memcmp(halves, hback, sizeof halves), 0);
}

TEST_F(Tarn3EndToEnd, RunsAProgramAndStopsItAgain) {
    OpenAndStop();
    const uint32_t loop[2] = {0xE2800001, 0xEAFFFFFD};  // r0 += 1; branch back to it
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, loop, 2, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, 0x8000), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 0, 0), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), 0);
    uint32_t running = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), 0);
    EXPECT_EQ(running, 1u);
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), 0);
    ASSERT_EQ(entered, 1u);
    EXPECT_EQ(cause, 2u);  // stopped on this agent's request
    EXPECT_TRUE(pc == 0x8000 || pc == 0x8004) << std::hex << pc;
    uint32_t r0 = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 0, &r0), 0);
    EXPECT_GT(r0, 0u);  // the loop ran
}

TEST_F(Tarn3EndToEnd, AbortingAccessReportsADataAbort) {
    OpenAndStop();
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), 45);
    // The core is left stopped and usable.
    uint32_t out = 0xA5A5A5A5, in = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x1000, &out, 1, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &in, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(in, out);
}

}  // namespace
