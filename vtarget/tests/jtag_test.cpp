// TAP controllers, shift registers and the Device interface, clocked directly on a chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vtarget/devices.h"
#include "vtarget/jtag.h"

namespace vtarget {
namespace {

// Records what the TAP tells its device.
class Recorder : public Device {
public:
    const char* Kind() const override { return "recorder"; }
    uint32_t Wants() const override { return kWantsEveryTck | kWantsRunTestIdleClocks; }
    DataRegister* SelectDataRegister(const Tap&, uint64_t instruction, uint32_t) override {
        return instruction == 6 ? &reg : nullptr;
    }
    void OnCaptureDR(const Tap&, DataRegister& r) override { Log("capture", &r); }
    void OnUpdateDR(const Tap&, DataRegister& r) override { Log("update", &r); }
    void OnUpdateIR(const Tap& t) override { events.push_back("ir" + std::to_string(t.Instruction())); }
    void OnTapReset(const Tap&) override { events.push_back("reset"); }
    void OnRunTestIdleClock(const Tap&) override { events.push_back("rti"); }
    void OnTck(const Tap&, bool, bool) override { ++tcks; }
    void OnSystemReset(const Tap&, bool a) override { events.push_back(a ? "srst1" : "srst0"); }

    void Log(const char* what, DataRegister* r) {
        events.push_back(std::string(what) + (r == &reg ? "-own" : "-other"));
    }

    DataRegister reg{12, "rec"};
    std::vector<std::string> events;
    int tcks = 0;
};

class ChainTest : public ::testing::Test {
protected:
    // One TAP (6-bit IR, IDCODE, SCAN_N with a 3-bit select register) with a register device and a
    // recorder.
    void SetUp() override {
        TapConfig cfg;
        cfg.irLength = 6;
        cfg.hasIdcode = true;
        cfg.idcode = 0x0E0E0E0F;
        cfg.idcodeInstruction = 1;
        cfg.hasScanN = true;
        cfg.scanNInstruction = 2;
        cfg.scanChainSelectLength = 3;
        auto tap = std::make_unique<Tap>(cfg, 0, 0);
        auto regs = std::make_unique<RegisterDevice>();
        regs->Add("chain1", 33, 12, true, 1, 0, false, 0);
        regs->Add("chain5", 70, 12, true, 5, 0, false, 0);
        regs_ = regs.get();
        tap->AddDevice(std::move(regs));
        auto rec = std::make_unique<Recorder>();
        rec_ = rec.get();
        tap->AddDevice(std::move(rec));
        std::vector<std::unique_ptr<Tap>> taps;
        taps.push_back(std::move(tap));
        chain_.SetTaps(std::move(taps));
        tap_ = &chain_.TapAt(0);
    }

    void Tms(const std::vector<int>& seq) {
        for (int t : seq) chain_.Clock(t != 0, false);
    }
    // From Select-DR-Scan: loads an instruction and returns to Select-DR-Scan; returns the
    // captured IR bits.
    uint64_t Ir(uint64_t value) {
        Tms({1, 0, 0});
        uint64_t out = 0;
        for (uint32_t i = 0; i < 6; ++i) {
            if (chain_.Tdo()) out |= uint64_t{1} << i;
            chain_.Clock(i == 5, ((value >> i) & 1) != 0);
        }
        Tms({1, 1});
        return out;
    }
    // From Select-DR-Scan: an n-bit DR scan (n <= 64); returns the bits shifted out.
    uint64_t Dr(uint32_t n, uint64_t value) {
        Tms({0, 0});
        uint64_t out = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (chain_.Tdo()) out |= uint64_t{1} << i;
            chain_.Clock(i + 1 == n, ((value >> i) & 1) != 0);
        }
        Tms({1, 1});
        return out;
    }

    Chain chain_;
    Tap* tap_ = nullptr;
    RegisterDevice* regs_ = nullptr;
    Recorder* rec_ = nullptr;
};

TEST(TapStateMachine, WalkVisitsEveryStateAlongTheStandardArcs) {
    const std::vector<std::pair<int, TapState>> walk = {
        {0, TapState::RunTestIdle},  {1, TapState::SelectDRScan},  {0, TapState::CaptureDR},
        {0, TapState::ShiftDR},      {1, TapState::Exit1DR},       {0, TapState::PauseDR},
        {1, TapState::Exit2DR},      {0, TapState::ShiftDR},       {1, TapState::Exit1DR},
        {1, TapState::UpdateDR},     {1, TapState::SelectDRScan},  {1, TapState::SelectIRScan},
        {0, TapState::CaptureIR},    {1, TapState::Exit1IR},       {0, TapState::PauseIR},
        {1, TapState::Exit2IR},      {0, TapState::ShiftIR},       {1, TapState::Exit1IR},
        {1, TapState::UpdateIR},     {0, TapState::RunTestIdle},   {1, TapState::SelectDRScan},
        {1, TapState::SelectIRScan}, {1, TapState::TestLogicReset}};
    TapState s = TapState::TestLogicReset;
    for (auto [tms, expected] : walk) {
        s = NextTapState(s, tms != 0);
        EXPECT_EQ(s, expected) << TapStateName(s);
    }
    // Five TCKs with TMS 1 reach Test-Logic-Reset from anywhere.
    for (int i = 0; i < kTapStateCount; ++i) {
        TapState t = static_cast<TapState>(i);
        for (int k = 0; k < 5; ++k) t = NextTapState(t, true);
        EXPECT_EQ(t, TapState::TestLogicReset) << TapStateName(static_cast<TapState>(i));
    }
}

TEST_F(ChainTest, ResetSelectsIdcodeAndTheIrCapturesZeroOne) {
    Tms({0, 1});
    EXPECT_EQ(tap_->Instruction(), 1u);
    EXPECT_EQ(Dr(32, 0), 0x0E0E0E0Fu);
    EXPECT_EQ(Ir(0x3F), 0x01u);       // BYPASS loaded
    EXPECT_EQ(Dr(3, 0b111), 0b110u);  // one bypass bit, captured 0, delays the data by one clock
    EXPECT_EQ(Ir(9), 0x01u);          // an instruction no one claims: bypass as well
    EXPECT_EQ(Dr(2, 0b11), 0b10u);
}

TEST_F(ChainTest, ScanNPicksTheChainAndUnknownChainsGiveOneBit) {
    Tms({0, 1});
    Ir(2);
    Dr(3, 5);
    EXPECT_EQ(tap_->ScanChain(), 5u);
    Ir(12);
    EXPECT_EQ(tap_->SelectedRegister(), regs_->Find("chain5"));
    // The 70-bit register keeps its contents between scans and shifts across its word boundary.
    const uint64_t v = 0xFEDCBA9876543210;
    Dr(64, v);
    EXPECT_EQ(Dr(64, 0), v << 6);
    EXPECT_EQ(Dr(6, 0), v >> 58);

    // Chain 3 is nobody's: a 1-bit register that keeps its bit.
    Ir(2);
    Dr(3, 3);
    Ir(12);
    EXPECT_EQ(tap_->SelectedRegister(), &tap_->UnknownChainRegister());
    EXPECT_EQ(Dr(1, 1), 0u);
    EXPECT_EQ(Dr(1, 0), 1u);
    // Test-Logic-Reset forgets the chain number.
    Tms({1, 1, 1, 1, 1, 0, 1});
    EXPECT_EQ(tap_->ScanChain(), 0u);
}

TEST_F(ChainTest, ShiftResumesAfterPause) {
    Tms({0, 1});
    Ir(2);
    Dr(3, 1);
    Ir(12);
    const uint64_t v = 0x1DEADBEEF;  // 33 bits
    Tms({0, 0});
    for (int i = 0; i < 11; ++i) chain_.Clock(i == 10, ((v >> i) & 1) != 0);  // ends in Exit1-DR
    Tms({0, 0, 1, 0});                                                        // Pause, Pause, Exit2, Shift
    for (int i = 11; i < 33; ++i) chain_.Clock(i == 32, ((v >> i) & 1) != 0);
    Tms({1, 1});
    EXPECT_EQ(regs_->Find("chain1")->Read(), v);
    EXPECT_EQ(tap_->State(), TapState::SelectDRScan);
}

TEST_F(ChainTest, DeviceSeesTheControllersEvents) {
    Tms({0, 1});
    Ir(6);
    rec_->reg.Write(0xABC);
    EXPECT_EQ(Dr(12, 0x123), 0xABCu);
    Tms({0, 1, 1, 0, 0, 0, 1});  // capture, update, then three clocks in Run-Test/Idle
    Tms({1, 1, 1});              // Select-IR-Scan, Test-Logic-Reset
    chain_.SetSystemReset(true);
    const std::vector<std::string> expected = {"rti", "ir6", "capture-own", "update-own", "capture-own", "update-own",
                                               "rti", "rti", "rti",         "reset",      "srst1"};
    EXPECT_EQ(rec_->events, expected);
    EXPECT_EQ(rec_->reg.Read(), 0x123u);
    EXPECT_EQ(static_cast<uint64_t>(rec_->tcks), tap_->TckCount());
    EXPECT_EQ(regs_->RunTestIdleClocks(), 4u);
    EXPECT_TRUE(tap_->SystemResetAsserted());
}

TEST(DataRegisterTest, ReadWriteAcrossWords) {
    DataRegister r(100);
    r.Write(0xFFFFFFFFFFFFFFFF, 50, 64);
    EXPECT_EQ(r.Read(0, 64), 0xFFFC000000000000u);
    EXPECT_EQ(r.Read(64, 64), (uint64_t{1} << 36) - 1);  // bits 64-99
    EXPECT_EQ(r.Read(99, 64), 1u);
    EXPECT_FALSE(r.Bit(100));
    for (int i = 0; i < 100; ++i) r.Shift(false);
    EXPECT_EQ(r.Read(0, 64), 0u);
    EXPECT_EQ(r.Read(64, 64), 0u);
}

}  // namespace
}  // namespace vtarget
