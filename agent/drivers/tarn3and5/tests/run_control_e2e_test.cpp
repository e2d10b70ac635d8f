// The Tarn3 and Tarn5 drivers against the server's engine and a board with a virtual Tarn3 core
// (TAP position 0) and a virtual Tarn5 core (position 1), in one process: execution control,
// single step, breakpoints and watchpoints through the breakpoint units, halts in Tarn and Wren
// state, and the buffered download.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/breakunits.h"
#include "agent/drivers/tarn3and5/debugcell_regs.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/drivers/tarn3and5/tarn3family.h"
#include "agent/drivers/tarn3and5/tarncom.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine_state.h"
#include "server/engine/resets.h"
#include "server/engine/service/service.h"
#include "server/engine/startup.h"
#include "server/engine/sync_start.h"
#include "tests/support/headless_window.h"
#include "tests/support/inprocess_board.h"
#include "tests/support/recording_transport.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/board.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/registration.h"
#include "vtarget/cores/tarn_core.h"
#include "vtarget/system.h"

namespace {

// The cores run a fixed budget per driver call: the polls below count on it.
const char* kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=20000\n"
    "ram base=0 size=0x400000\n"
    "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn5 profile=Tarn512 budget=20000\n"
    "ram base=0 size=0x400000\n"
    "abort base=0x40000000 size=0x1000\n";

// Unit record of the breakpoint hardware abstraction with every register of the unit dirty.
struct UnitRecords {
    uint32_t words[kUnitRecords * kUnitRecordWords] = {};
    void Set(uint32_t unit, uint32_t address, uint32_t control, uint32_t controlMask) {
        uint32_t* r = words + unit * kUnitRecordWords;
        const uint32_t v[7] = {address, 0, 0, 0xFFFFFFFFu, control, controlMask, 0};
        for (int k = 0; k < 7; ++k) {
            r[kUnitValue + k] = v[k];
            r[kUnitRegDirty + k] = 1;
        }
        r[kUnitDirty] = 1;
    }
    void Clear(uint32_t unit) { Set(unit, 0, 0, 0xFF); }
};

// Control values of the virtual units: instruction fetches (signal bit 3 clear) or data accesses.
constexpr uint32_t kEnable = 0x100;
constexpr uint32_t kFetch = kEnable, kFetchMask = 0xF7;
constexpr uint32_t kData = kEnable | 0x08, kDataMask = 0xF7;

class DriversEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const std::string text = BoardText();
        ASSERT_TRUE(board.Start(text.c_str(), "run_control.board", {4, 4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        TestServices().tapop = &client;
    }
    void TearDown() override {
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        client.SetServerVersionForTesting(0);
        TestServices().tapop = nullptr;
        SetTestAgentServices(nullptr);
        board.Stop();
    }

    virtual std::string BoardText() { return kBoard; }

    static int Tarn3Driver(char* n, size_t size, char* type) {
        std::snprintf(n, size, "Tarn316");
        *type = '7';
        return 0;
    }
    static int Tarn5Driver(char* n, size_t size, char* type) {
        std::snprintf(n, size, "Tarn512");
        *type = '9';
        return 0;
    }

    // Opens the core of the family ('7' Tarn3 at position 0, '9' Tarn5 at position 1) and stops it.
    void OpenAndStop(char family) {
        DriverAgentServices svc{};
        svc.getConfiguredDriver = family == '9' ? &Tarn5Driver : &Tarn3Driver;
        SetTestAgentServices(&svc);
        coreprofiles::CoreProfile profile = family == '9' ? vcores::Tarn512Profile() : vcores::Tarn316Profile();
        if (editProfile) editProfile(profile);
        auto built = ppdbuild::BuildPpdImage(profile, ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        if (image) kept.push_back(std::move(image));  // a driver opened earlier still reads its image
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        const uint8_t pos = family == '9' ? 1 : 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.Initialise(pos, nullptr, &desc, family, &scr, 0, 0, &h, &wpbp, nullptr, 0,
                                                &TestServices()),
                  DriverStatus::kOk);
        uint32_t entered = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
    }

    void Write(uint32_t address, std::vector<uint32_t> words) {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, address, words.data(), static_cast<uint32_t>(words.size()),
                                                      kAccessModeUnchanged),
                  DriverStatus::kOk);
    }
    uint32_t Reg(uint32_t index) {
        uint32_t v = 0xDEAD;
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, index, &v), DriverStatus::kOk);
        return v;
    }
    void SetReg(uint32_t index, uint32_t value) {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, index, value), DriverStatus::kOk);
    }

    // Polls for debug-state entry (the virtual core runs a budget of instructions per call).
    bool WaitForEntry(int polls = 200) {
        for (int i = 0; i < polls; ++i) {
            uint32_t entered = 0;
            EXPECT_EQ(Tarn3and5_DADGenOp.TestForDebugStateEntry(h, 0, &entered, &cause, &hit, &pc, &cpsr), 0);
            if (entered) return true;
        }
        return false;
    }
    void Halt() {
        uint32_t entered = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
    }
    void Breaks(UnitRecords& u, uint32_t b = 2) {
        ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, b, b, 0, u.words), DriverStatus::kOk) << StatusCode(DAD_LastError(h));
    }
    // Finds the core's breakpoint units (before the first SetBreaks).
    void FindUnits() {
        uint32_t b = 0, a = 0, c = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.GetBreakDetails(h, 1, 0, &b, &a, &c), DriverStatus::kOk)
            << StatusCode(DAD_LastError(h));
    }
    // Sets unit 0 on the fetch at `address` and runs from `start` with r0 = 0 until the core stops.
    void RunToBreakpoint(UnitRecords& u, uint32_t start, uint32_t address) {
        u.Set(0, address, kFetch, kFetchMask);
        Breaks(u);
        SetReg(15, start);
        SetReg(0, 0);
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
        ASSERT_TRUE(WaitForEntry());
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::RecordingTransport transport;
    std::function<void(coreprofiles::CoreProfile&)> editProfile;  // changes the driver file's profile
    std::vector<std::unique_ptr<ppd::PpdImage>> kept;
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
    uint32_t cause = 0, hit = 0, pc = 0, cpsr = 0;
};

// Straight-line code: r0 += 1 eight times, then a branch to itself.
const std::vector<uint32_t> kCounting = {0xE2800001, 0xE2800001, 0xE2800001, 0xE2800001, 0xE2800001,
                                         0xE2800001, 0xE2800001, 0xE2800001, 0xEAFFFFFE};

TEST_F(DriversEndToEnd, Tarn5OpensIdentifiesAndKeepsRegistersAndMemory) {
    OpenAndStop('9');
    char name[256];
    uint32_t rev = 0, dc = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.GetChipType(h, name, &rev, &dc), DriverStatus::kOk);
    EXPECT_STREQ(name, "Tarn512");
    EXPECT_EQ(rev, 2u);  // IDCODE 0x25120F2F, read with the image's IDCODE instruction
    const uint32_t v[8] = {0x10, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnRegs(h, 0xFF, v), DriverStatus::kOk);
    uint32_t got[8] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 0xFF, got), DriverStatus::kOk);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], v[i]) << i;
    std::vector<uint32_t> out(29), in(29);
    for (uint32_t i = 0; i < out.size(); ++i) out[i] = 0x01020304u * (i + 1);
    Write(0x20000, out);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x20000, in.data(), 29, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(in, out);
}

TEST_F(DriversEndToEnd, Tarn5SingleStepRunsExactlyOneInstruction) {
    OpenAndStop('9');
    ASSERT_EQ(Tarn3and5_DADGenOp.CheckSingleStepSupport(h), DriverStatus::kOk);
    Write(0x8000, kCounting);
    SetReg(15, 0x8000);
    SetReg(0, 0);
    for (uint32_t step = 1; step <= 3; ++step) {
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 1), DriverStatus::kOk);
        ASSERT_TRUE(WaitForEntry());
        EXPECT_EQ(pc, 0x8000 + 4 * step) << step;
        EXPECT_EQ(Reg(0), step);
    }
    // Without single step the core runs on until it is stopped.
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
    Halt();
    EXPECT_EQ(cause, 2u);
    EXPECT_EQ(pc, 0x8020u);
    EXPECT_EQ(Reg(0), 8u);
}

TEST_F(DriversEndToEnd, Tarn3AnswersSingleStepUnsupported) {
    OpenAndStop('7');
    EXPECT_EQ(Tarn3and5_DADGenOp.CheckSingleStepSupport(h), DriverStatus::kUnsupported);
    Write(0x8000, kCounting);
    SetReg(15, 0x8000);
    EXPECT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 1), DriverStatus::kUnsupported);
    uint32_t running = 1;
    ASSERT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), DriverStatus::kOk);
    EXPECT_EQ(running, 0u);  // refused before the core was touched
}

class BothFamilies : public DriversEndToEnd, public ::testing::WithParamInterface<char> {};

TEST_P(BothFamilies, FindsTheTwoCoreUnits) {
    OpenAndStop(GetParam());
    uint32_t b = 9, a = 9, c = 9;
    ASSERT_EQ(Tarn3and5_DADGenOp.GetBreakDetails(h, 1, 0, &b, &a, &c), DriverStatus::kOk)
        << StatusCode(DAD_LastError(h));
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(c, 0u);
}

TEST_P(BothFamilies, BreakpointAndWatchpointStopAtTheRightPlace) {
    OpenAndStop(GetParam());
    FindUnits();
    Write(0x8000, kCounting);
    UnitRecords u;
    RunToBreakpoint(u, 0x8000, 0x8010);
    EXPECT_EQ(cause, 0u);
    EXPECT_EQ(hit, 0u);
    EXPECT_EQ(pc, 0x8010u);
    EXPECT_EQ(Reg(0), 4u);  // the instruction at the breakpoint has not run

    // A watchpoint on a store: r1 := 0x9000; str r0, [r1]; then counting on.
    u.Clear(0);
    u.Set(1, 0x9000, kData, kDataMask);
    Breaks(u);
    Write(0x8100, {0xE3A01A09, 0xE5810000, 0xE2800001, 0xE2800001, 0xE2800001, 0xEAFFFFFE});
    SetReg(15, 0x8100);
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
    ASSERT_TRUE(WaitForEntry());
    EXPECT_EQ(cause, 0u);
    EXPECT_EQ(hit, 1u);
    // The store has completed; the core stops within the next instructions.
    EXPECT_GE(pc, 0x8108u);
    EXPECT_LE(pc, 0x810Cu);
    uint32_t stored = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, &stored, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(stored, 4u);
}

TEST_P(BothFamilies, HaltsAndBreaksInWrenState) {
    OpenAndStop(GetParam());
    FindUnits();
    // Compact code: adds r0, #1 (x4), then a branch to itself.
    const uint16_t code[6] = {0x3001, 0x3001, 0x3001, 0x3001, 0xE7FE, 0x46C0};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryHalfwords(h, 0x8200, code, 6, kAccessModeUnchanged), DriverStatus::kOk);
    for (uint32_t start : {0x8200u, 0x8202u}) {
        SCOPED_TRACE(start);
        SetReg(16, (cpsr & ~0xFFu) | 0xD3 | 0x20);  // supervisor, interrupts off, Wren state
        SetReg(15, start);
        SetReg(0, 0);
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
        Halt();
        EXPECT_EQ(cause, 2u);
        EXPECT_EQ(pc, 0x8208u);
        EXPECT_NE(cpsr & 0x20, 0u);
        EXPECT_EQ(Reg(0), (0x8208 - start) / 2);  // it started where it was told to
    }
    // A breakpoint in Wren state.
    UnitRecords u;
    RunToBreakpoint(u, 0x8200, 0x8204);
    EXPECT_EQ(cause, 0u);
    EXPECT_EQ(pc, 0x8204u);
    EXPECT_NE(cpsr & 0x20, 0u);
    EXPECT_EQ(Reg(0), 2u);
}

TEST_P(BothFamilies, VectorCatchStopsOnTheVector) {
    OpenAndStop(GetParam());
    // Catch the software interrupt (vector 0x08); the vector holds a branch to itself.
    Write(0x0, {0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE});
    Write(0x8400, {0xE2800001, 0xEF000000, 0xE2800001, 0xEAFFFFFE});
    ASSERT_EQ(Tarn3and5_DADGenOp.SetVectorCatch(h, 0x04), DriverStatus::kOk);
    SetReg(16, (cpsr & ~0xFFu) | 0xD3);
    SetReg(15, 0x8400);
    SetReg(0, 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
    ASSERT_TRUE(WaitForEntry());
    EXPECT_EQ(cause, 0u);
    EXPECT_EQ(pc, 0x08u);
    EXPECT_EQ(Reg(0), 1u);
    EXPECT_EQ(cpsr & 0x1F, 0x13u);  // supervisor mode, entered through the vector
}

// After a close the core runs on from where it stopped, in the state it stopped in: the close
// writes the registers back with the PC correction and restarts the core, and the restart reaches
// the core even when the next open follows at once.
TEST_P(BothFamilies, CloseLetsTheCoreRunOnFromWhereItStopped) {
    struct Case {
        bool wren;
        uint32_t breakAt;
        uint32_t countAtBreak;
        uint32_t loop;
        uint32_t finalCount;
    };
    const Case cases[] = {
        {false, 0x8010, 4, 0x8020, 8},
        {true, 0x8204, 2, 0x820C, 6},  // Wren, PC bit 1 clear
        {true, 0x8206, 3, 0x820C, 6},  // Wren, PC bit 1 set
    };
    // Compact code: adds r0, #1 (x6), then a branch to itself.
    const uint16_t compact[8] = {0x3001, 0x3001, 0x3001, 0x3001, 0x3001, 0x3001, 0xE7FE, 0x46C0};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.breakAt);
        OpenAndStop(GetParam());
        FindUnits();
        Write(0x8000, kCounting);
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryHalfwords(h, 0x8200, compact, 8, kAccessModeUnchanged),
                  DriverStatus::kOk);
        UnitRecords u;
        SetReg(16, (cpsr & ~0xFFu) | 0xD3 | (k.wren ? 0x20 : 0));
        RunToBreakpoint(u, k.wren ? 0x8200 : 0x8000, k.breakAt);
        ASSERT_EQ(pc, k.breakAt);
        ASSERT_EQ(Reg(0), k.countAtBreak);
        u.Clear(0);
        Breaks(u);
        Tarn3and5_DADGenOp.Finalise(h);
        h.state = nullptr;

        OpenAndStop(GetParam());
        EXPECT_EQ(cause, 2u);  // stopped by the halt request, not by a breakpoint
        EXPECT_EQ(pc, k.loop);
        EXPECT_EQ(Reg(0), k.finalCount);
        EXPECT_EQ((cpsr & 0x20) != 0, k.wren);
        Tarn3and5_DADGenOp.Finalise(h);
        h.state = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, BothFamilies, ::testing::Values('7', '9'),
                         [](const ::testing::TestParamInfo<char>& i) { return i.param == '9' ? "Tarn5" : "Tarn3"; });

// Each kind of stop leaves the core's prefetch somewhere else, and the driver file carries a
// correction for each: a breakpoint, a watchpoint on an access that aborted (the core stops in
// its abort vector) and a halt request. The driver file from the profile reports every stop where
// the core resumes; one that gives a kind of stop another kind's correction reports it elsewhere.
class StopCorrections : public DriversEndToEnd, public ::testing::WithParamInterface<char> {
protected:
    // The Tarn3 core gets an aborting region as well.
    std::string BoardText() override {
        std::string text = kBoard;
        const std::string ram = "ram base=0 size=0x400000\n";
        text.insert(text.find(ram) + ram.size(), "abort base=0x40000000 size=0x1000\n");
        return text;
    }

    using Word = uint32_t coreprofiles::ProcDescWords::*;
    struct Stop {
        const char* what;
        Word correction;
    };
    static constexpr Stop kStops[] = {
        {"breakpoint", &coreprofiles::ProcDescWords::stopPcCorrectionA},
        {"watchpoint on an aborted access", &coreprofiles::ProcDescWords::stopPcCorrectionB},
        {"halt request", &coreprofiles::ProcDescWords::requestedStopPcCorrection},
    };

    // Opens the core with the driver file `edit` makes and stops it the way `stop` names; the PC
    // reported.
    uint32_t StopAndReport(size_t stop, const std::function<void(coreprofiles::CoreProfile&)>& edit) {
        editProfile = edit;
        OpenAndStop(GetParam());
        if (::testing::Test::HasFatalFailure()) return 0;
        FindUnits();
        Write(0x0, {0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE});
        Write(0x8000, kCounting);
        // r1 := 0x40000000; str r0, [r1] (aborts); b .
        Write(0x8100, {0xE3A01101, 0xE5810000, 0xEAFFFFFE});
        SetReg(16, (cpsr & ~0xFFu) | 0xD3);
        UnitRecords u;  // no unit left from the last stop
        u.Clear(0);
        u.Clear(1);
        Breaks(u);
        switch (stop) {
            case 0:
                RunToBreakpoint(u, 0x8000, 0x8010);
                EXPECT_EQ(hit, 0u);
                break;
            case 1:
                u.Set(1, 0x40000000, kData, kDataMask);
                Breaks(u);
                SetReg(15, 0x8100);
                EXPECT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
                EXPECT_TRUE(WaitForEntry());
                EXPECT_EQ(hit, 1u);
                EXPECT_EQ(cpsr & 0x1F, 0x17u) << "in abort mode";
                break;
            default:
                SetReg(15, 0x8000);
                EXPECT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
                Halt();
                EXPECT_EQ(cause, 2u);
                break;
        }
        const uint32_t reported = pc;
        Tarn3and5_DADGenOp.Finalise(h);
        h.state = nullptr;
        return reported;
    }
};

TEST_P(StopCorrections, EachKindOfStopTakesItsOwnCorrection) {
    const uint32_t resumesAt[3] = {0x8010, 0x10, 0x8020};
    for (size_t stop = 0; stop < 3; ++stop) {
        SCOPED_TRACE(kStops[stop].what);
        EXPECT_EQ(StopAndReport(stop, nullptr), resumesAt[stop]);
        for (size_t other = 0; other < 3; ++other) {
            if (other == stop) continue;
            SCOPED_TRACE(std::string("with the correction of a ") + kStops[other].what);
            const auto swap = [&](coreprofiles::CoreProfile& p) {
                p.desc.*kStops[stop].correction = p.desc.*kStops[other].correction;
                p.entryPipeline.reset();  // the file no longer follows the core
            };
            EXPECT_NE(StopAndReport(stop, swap), resumesAt[stop]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, StopCorrections, ::testing::Values('7', '9'),
                         [](const ::testing::TestParamInfo<char>& i) { return i.param == '9' ? "Tarn5" : "Tarn3"; });

// The server stops a core when a core it depends on stops: the Tarn5 core reports 36.
TEST_F(DriversEndToEnd, StopByTheServerIsReported) {
    OpenAndStop('7');
    DADDriverHandle h3 = h;
    h.state = nullptr;
    OpenAndStop('9');
    DADDriverHandle h5 = h;
    auto* s3 = reinterpret_cast<DADDriverState*>(h3.state);
    auto* s5 = reinterpret_cast<DADDriverState*>(h5.state);
    const TarnComContext* com3 = static_cast<Tarn3FamilyContext*>(s3->common.familyContext)->com;

    // Both cores count in a loop; the Tarn3 core meets a breakpoint after a while.
    const std::vector<uint32_t> loop = {0xE2800001, 0xEAFFFFFD};
    h = h3;
    Write(0x8000, loop);
    SetReg(15, 0x8000);
    SetReg(0, 0);
    FindUnits();
    UnitRecords u;
    u.Set(0, 0x8000, kFetch, kFetchMask);
    u.words[kUnitValue + 1] = 0;
    Breaks(u);
    h = h5;
    Write(0x8000, loop);
    SetReg(15, 0x8000);
    SetReg(0, 0);
    h = DADDriverHandle{nullptr};

    engine::RunControlDevice d3, d5;
    d3.tapNumber = 1;
    d3.connectionId = s3->common.connectId;
    d3.eventMacro = tapmacro::kRunControlEvent;
    d3.stopMacro = tapmacro::kRunControlStop;
    d3.flags = engine::kRcEventPolling;
    d3.eventMask[0] = com3->debugMask[0];
    d3.eventMask[1] = com3->debugMask[1] & 0xFF;
    d3.eventXOR[0] = com3->debugValue[0];
    d3.eventXOR[1] = com3->debugValue[1] & 0xFF;
    d3.dependants = {1};
    d3.stopMode = 1;
    d5.tapNumber = 0;
    d5.connectionId = s5->common.connectId;
    d5.stopMacro = tapmacro::kRunControlStop;
    engine::SetRunControlDevices(board.Engine(), {d3, d5});

    // The Tarn5 core runs first; then the Tarn3 core, which stops at once on its breakpoint.
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h5, 0, 0), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WritePrivateFlags(h5, 0x1), DriverStatus::kOk);  // executing, as the agent marks it
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h3, 0, 0), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WritePrivateFlags(h3, 0x1), DriverStatus::kOk);
    bool handled = false;
    for (int i = 0; i < 50 && !handled; ++i) handled = engine::SyncStart_PollPass(board.Engine());
    ASSERT_TRUE(handled);

    uint32_t entered = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.TestForDebugStateEntry(h5, 0, &entered, &cause, &hit, &pc, &cpsr), 0);
    EXPECT_EQ(entered, 1u);
    EXPECT_EQ(cause, 36u);
    EXPECT_TRUE(pc == 0x8000 || pc == 0x8004) << std::hex << pc;
    ASSERT_EQ(Tarn3and5_DADGenOp.TestForDebugStateEntry(h3, 0, &entered, &cause, &hit, &pc, &cpsr), 0);
    EXPECT_EQ(entered, 1u);
    EXPECT_EQ(cause, 0u);
    EXPECT_EQ(pc, 0x8000u);
    engine::SetRunControlDevices(board.Engine(), {});
    Tarn3and5_DADGenOp.Finalise(h3);
    Tarn3and5_DADGenOp.Finalise(h5);
}

TEST_F(DriversEndToEnd, DebugcellRegistersAndTheirLimits) {
    OpenAndStop('9');
    uint32_t v = 0;
    // Vector catch goes to the Debugcell register the image names; only the low 8 bits count.
    const uint32_t reg = desc.Extension().EntryByte(2, 1);
    ASSERT_EQ(Tarn3and5_DADGenOp.SetVectorCatch(h, 0x31B), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadStopgateRegister(h, reg, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0x1Bu) << reg;
    for (uint32_t reg : {15u, 23u, 24u}) {
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadStopgateRegister(h, reg, &v), DriverStatus::kUnsupported) << reg;
        EXPECT_EQ(Tarn3and5_DADGenOp.WriteStopgateRegister(h, reg, &v), DriverStatus::kUnsupported) << reg;
    }
}

TEST_F(DriversEndToEnd, DownloadReadsBackIdenticalWithAlternatingBuffers) {
    OpenAndStop('9');
    const uint32_t total = (256u << 10) / 4, perCall = 3584, base = 0x100000;
    std::vector<uint32_t> data(total);
    for (uint32_t i = 0; i < total; ++i) data[i] = (i * 0x9E3779B9u) ^ (i >> 3);
    for (uint32_t done = 0; done < total; done += perCall) {
        const uint32_t n = std::min(perCall, total - done);
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, base + 4 * done, data.data() + done, n, kAccessModeUnchanged),
                  DriverStatus::kOk)
            << done;
    }
    // The board's memory holds every word; the driver reads the ends back the same way.
    std::vector<uint32_t> back(total);
    board.System().WithBoard([&](vtarget::Board& board, vtarget::InterfaceUnit&) {
        auto* core = dynamic_cast<vcores::TarnCoreDevice*>(board.chain.TapAt(0).DeviceAt(0));
        ASSERT_NE(core, nullptr);
        for (uint32_t i = 0; i < total; ++i) core->Memory().Read(base + 4 * i, 4, back[i]);
    });
    EXPECT_TRUE(back == data);
    for (uint32_t first : {0u, total - 4096}) {
        std::vector<uint32_t> part(4096);
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, base + 4 * first, part.data(), 4096, kAccessModeUnchanged),
                  DriverStatus::kOk);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + first)) << first;
    }

    // The first download measured the speed with a single repetition; direct runs stay within
    // the remote limit of 128, and the buffered runs alternate buffers, each filled beforehand.
    const std::vector<testsupport::RecordingTransport::Request> requests = transport.Requests();
    std::vector<uint32_t> macro6Runs;  // nTimes of each direct run of macro 6
    for (const auto& r : requests)
        if (r.proc == pp::tapop::kProcRunMacro && r.macroNo == 6) macro6Runs.push_back(r.nTimes);
    ASSERT_FALSE(macro6Runs.empty());
    EXPECT_EQ(macro6Runs.front(), 1u);
    for (uint32_t n : macro6Runs) EXPECT_LE(n, 128u);
    int lastRun = -1;
    uint32_t runs = 0;
    bool filled[2] = {false, false};
    for (const auto& e : requests) {
        if (e.proc == pp::tapop::kProcFillMacroBuffer) {
            filled[e.bufferNo] = true;
            continue;
        }
        if (e.proc != pp::tapop::kProcRunBufferedMacro) continue;
        ++runs;
        EXPECT_LE(e.nTimes, 128u);
        EXPECT_TRUE(filled[e.bufferNo]);
        filled[e.bufferNo] = false;
        if (lastRun >= 0) {
            EXPECT_NE(lastRun, e.bufferNo);
        }
        lastRun = e.bufferNo;
    }
    EXPECT_GT(runs, 20u);
}

// A revision-0 Tarn5 core whose driver file asks for the exception-return restart: single step
// is refused, and a restart runs the cache-clean code area, which the driver has filled with r0,
// r1 and the PC and which returns to the program with its status register restored.
class Revision0Tarn5 : public DriversEndToEnd {
protected:
    std::string BoardText() override {
        std::string text = kBoard;
        const std::string id = "idcode=0x25120F2F";
        text.replace(text.find(id), id.size(), "idcode=0x05120F2F");
        return text;
    }
    void TearDown() override {
        DriversEndToEnd::TearDown();
        SetTestBreakServices(nullptr);
    }
};

TEST_F(Revision0Tarn5, RestartsThroughTheExceptionReturn) {
    constexpr uint32_t kArea = 0x7000;
    Tarn35BreakServices services{};
    services.cacheCleanCodeAddress = [] { return kArea; };
    SetTestBreakServices(&services);
    editProfile = [](coreprofiles::CoreProfile& p) { p.desc.flags2 |= ppd::kFlags2Rev0CacheClean; };
    OpenAndStop('9');
    EXPECT_EQ(Tarn3and5_DADGenOp.CheckSingleStepSupport(h), DriverStatus::kUnsupported);

    // The area: r0 from +8, on to +20; r0 += 0x100 (the mark that the area ran); r1 from +12;
    // the PC from +16 into lr; return with the saved status register.
    Write(kArea, {0xE59F0000, 0xEA000002, 0, 0, 0, 0xE2800C01, 0xE51F1014, 0xE51FE014, 0xE1B0F00E});
    Write(0x8000, kCounting);
    SetReg(16, (cpsr & ~0xFFu) | 0x13);  // supervisor, interrupts on: the exception return applies
    SetReg(15, 0x8000);
    SetReg(0, 5);
    SetReg(1, 0x1234);
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
    Halt();
    EXPECT_EQ(pc, 0x8020u);
    EXPECT_EQ(Reg(0), 5u + 0x100 + 8);
    EXPECT_EQ(Reg(1), 0x1234u);
    EXPECT_EQ(cpsr & 0xFF, 0x13u);
    uint32_t saved[3] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, kArea + 8, saved, 3, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(saved[0], 5u);
    EXPECT_EQ(saved[1], 0x1234u);
    EXPECT_EQ(saved[2], 0x8000u);
}

}  // namespace
