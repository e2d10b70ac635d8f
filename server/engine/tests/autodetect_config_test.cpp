// Chain auto-detection end to end against virtual boards: the AUTOCONF.CFG text byte for byte
// against golden files, the error results and what they leave on disk, the timing and adaptive
// clocking the run leaves in the unit, and the engine caches it invalidates.
#include <ostream>
#include <string>

#include "server/engine/engine.h"
#include "server/engine/tests/autodetect_boards.h"
#include "server/engine/tests/autodetect_fixture.h"

namespace autodetect_test {
namespace {

class AutodetectTest : public AutodetectFixture {
protected:
    // Compares the written file with a golden file (POLYPROBE_UPDATE_GOLDEN=1 rewrites it).
    void ExpectGolden(const std::string& written, const std::string& golden) {
        std::string path = GoldenPath(golden);
        std::string text = ReadFile(written);
        if (const char* u = std::getenv("POLYPROBE_UPDATE_GOLDEN"); u && std::string(u) == "1") WriteFile(path, text);
        EXPECT_EQ(text, ReadFile(path)) << "golden " << path;
    }
};

struct GoldenCase {
    const char* label;
    const char* board;
    int normal;
    const char* golden;
};
inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.label; }

class AutodetectGoldenTest : public AutodetectTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(AutodetectGoldenTest, WritesTheConfigurationFile) {
    const GoldenCase& c = GetParam();
    // No board: the shipped two-core board of the virtual cores.
    ASSERT_EQ(Start(c.board ? std::string(c.board) : vcores::TwoCoreBoardText()), pp::tapop::kOk);
    std::string out = Path(engine::kAutoconfFileName);
    EXPECT_EQ(Autodetect(out, c.normal), engine::kAutodetectOk);
    ExpectGolden(out, c.golden);
    EXPECT_TRUE(engine::Autodetect_TakeFileWritten(eng));
    EXPECT_FALSE(engine::Autodetect_TakeFileWritten(eng)) << "taking the flag clears it";
    EXPECT_FALSE(HWHeldAnywhere());
    EXPECT_GE(g_probeWaitMs.load(), 1000u) << "the pause after the chain was measured";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AutodetectGoldenTest,
    ::testing::Values(GoldenCase{"OneCore", kOneCoreBoard, 1, "one_core.cfg"},
                      GoldenCase{"OneCore20kHz", kOneCoreBoard, 0, "one_core_20khz.cfg"},
                      GoldenCase{"ShippedTwoCores", nullptr, 1, "two_cores.cfg"},
                      GoldenCase{"TwoCoresWithTrace", kTwoCoresTraceBoard, 1, "two_cores_trace.cfg"},
                      GoldenCase{"NoIdcodeAndBoundaryScan", kNoIdcodeBoundaryBoard, 1, "no_idcode_boundary.cfg"},
                      GoldenCase{"Adaptive", kAdaptiveBoard, 1, "adaptive.cfg"}),
    [](const ::testing::TestParamInfo<GoldenCase>& i) { return std::string(i.param.label); });

// The run leaves the detected timing and adaptive setting in the unit.
TEST_F(AutodetectTest, LeavesDetectedTimingInTheUnit) {
    ASSERT_EQ(Start(kAdaptiveBoard), pp::tapop::kOk);
    ASSERT_EQ(Autodetect(Path("a.cfg")), engine::kAutodetectOk);
    EXPECT_TRUE(vboard.AdaptiveClocking());

    ASSERT_EQ(Start(kTwoCoresTraceBoard), pp::tapop::kOk);
    ASSERT_EQ(Autodetect(Path("b.cfg")), engine::kAutodetectOk);
    EXPECT_FALSE(vboard.AdaptiveClocking());
    uint64_t t0 = 0, t1 = 0;
    window.Call([&] {
        engine::EnterLeaveHWSection(eng, 1, "test");
        engine::HW_ReadRegister(eng, 0, 3, engine::kKindPlain, &t0, 0);
        engine::HW_ReadRegister(eng, 1, 3, engine::kKindPlain, &t1, 0);
        engine::EnterLeaveHWSection(eng, 0, "test");
        return 0;
    });
    EXPECT_EQ(t0, 9u);
    EXPECT_EQ(t1, 9u);
}

// A trace buffer before any trace macrocell stands alone; a known device whose chains 5, 7 and 9
// have the Marlin lengths gets the Marlin line; a Vireo core gets no probes.
TEST_F(AutodetectTest, TraceBufferFirstMarlinAndVireo) {
    ASSERT_EQ(Start(kUnit "tap name=buf irlen=5 idcode=0x10C10F2F\n"
                          "device kind=boundary\n"
                          "tap name=dsp irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
                          "device kind=register\n"
                          "reg ir=12 chain=5 length=40\nreg ir=12 chain=7 length=36\nreg ir=12 chain=9 length=29\n"
                          "tap name=vireo irlen=4 idcode=0x1A1000B7 scan_n=2 scsr=4\n"
                          "device kind=register\n"
                          "reg ir=12 chain=5 length=40\nreg ir=12 chain=7 length=36\nreg ir=12 chain=9 length=29\n"),
              pp::tapop::kOk);
    std::string out = Path(engine::kAutoconfFileName);
    ASSERT_EQ(Autodetect(out), engine::kAutodetectOk);
    EXPECT_EQ(ReadFile(out),
              ";Total IR length = 13\n\n"
              "[TITLE]\nAuto-detected TAP Configuration\n\n"
              "[TAP 0]  ;IR_len=5, ID_code=10C10F2F\nKRXBUF\n\n"
              "[TAP 1]  ;IR_len=4, ID_code=13160F2F\nTarn316\nMarlin\n\n"
              "[TAP 2]  ;IR_len=4, ID_code=1A1000B7\nVireo-Alder\n\n"
              "[Timing]\nLow=9\nHigh=9\nAdaptive=OFF\n");
}

TEST_F(AutodetectTest, UnpoweredTargetKeepsTheOldFile) {
    ASSERT_EQ(Start(kOneCoreBoard), pp::tapop::kOk);
    std::string out = Path(engine::kAutoconfFileName);
    WriteFile(out, "old contents\n");
    vboard.SetTargetPower(false);
    EXPECT_EQ(Autodetect(out), engine::kAutodetectPowerOff);
    EXPECT_EQ(ReadFile(out), "old contents\n");
    EXPECT_FALSE(engine::Autodetect_TakeFileWritten(eng));
    EXPECT_FALSE(HWHeldAnywhere());
}

TEST_F(AutodetectTest, UnwritableDirectory) {
    ASSERT_EQ(Start(kOneCoreBoard), pp::tapop::kOk);
    EXPECT_EQ(Autodetect(Path("missing/dir/AUTOCONF.CFG")), engine::kAutodetectCannotCreate);
    EXPECT_FALSE(engine::Autodetect_TakeFileWritten(eng));
    EXPECT_FALSE(HWHeldAnywhere());
}

TEST_F(AutodetectTest, UnknownInterfaceUnit) {
    EXPECT_EQ(Start(std::string(kUnknownUnitBoard)), pp::tapop::kErrUnknownUnit);
    std::string out = Path(engine::kAutoconfFileName);
    EXPECT_EQ(Autodetect(out), engine::kAutodetectUnknownUnit);
    EXPECT_EQ(ReadFile(out), "<missing>");
    EXPECT_FALSE(HWHeldAnywhere());
}

struct FailureCase {
    const char* label;
    const char* board;
    const char* text;
};
inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class AutodetectFailureTest : public AutodetectTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AutodetectFailureTest, WritesTheReason) {
    const FailureCase& c = GetParam();
    ASSERT_EQ(Start(c.board), pp::tapop::kOk);
    std::string out = Path(engine::kAutoconfFileName);
    EXPECT_EQ(Autodetect(out), engine::kAutodetectFailed);
    EXPECT_EQ(ReadFile(out), c.text);
    EXPECT_FALSE(engine::Autodetect_TakeFileWritten(eng));
    EXPECT_FALSE(HWHeldAnywhere());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AutodetectFailureTest,
    ::testing::Values(
        FailureCase{"TotalIRBelowThree", kUnit "tap name=a irlen=2\n",
                    ";ERROR: The detected total IR length is less than the minimum allowed.\n"
                    ";       Detected total IR length=2, Minimum allowed=3\n"},
        FailureCase{"NoTAPs", kUnit,
                    ";ERROR: The detected total IR length is less than the minimum allowed.\n"
                    ";       Detected total IR length=0, Minimum allowed=3\n"},
        FailureCase{"ShortIRWithoutIdcode", kUnit "tap name=a irlen=2\ntap name=b irlen=4\n",
                    ";Total IR length = 6\n\n"
                    ";ERROR: The detected IR length of TAP controller 0 is less than the minimum allowed.\n"
                    ";       Detected IR length=2, Minimum allowed=3\n"},
        FailureCase{"ShortIRWithOtherIdcode",
                    kUnit "tap name=a irlen=4\ntap name=b irlen=2 idcode=0x1F380F2F\ndevice kind=boundary\n",
                    ";Total IR length = 6\n\n"
                    ";ERROR: The detected IR length of TAP controller 1 is less than the minimum allowed.\n"
                    ";       Detected IR length=2, Minimum allowed=3\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.label); });

// Auto-detection rewrites the unit's scan parameters and the TAPs' instructions behind the
// engine's back: the engine forgets what it had cached about them.
TEST_F(AutodetectTest, InvalidatesTheEngineScanCaches) {
    ASSERT_EQ(Start(kOneCoreBoard), pp::tapop::kOk);
    engine::EngineState& s = eng.state();
    window.Call([&] {
        s.caches.scanParams.active = 0;
        s.caches.scanParams.set[0].length = 33;
        s.caches.tdiCache = {true, 0x12345, 0};
        s.connections[3].lastIR = 0xC;
        return 0;
    });
    ASSERT_EQ(Autodetect(Path("c.cfg")), engine::kAutodetectOk);
    window.Call([&] {
        EXPECT_EQ(s.caches.scanParams.active, -1);
        EXPECT_EQ(s.caches.scanParams.set[0].length, -1);
        EXPECT_FALSE(s.caches.tdiCache.valid);
        EXPECT_EQ(s.connections[3].lastIR, ~uint64_t{0});
        EXPECT_EQ(s.ownership.chainState.load(), engine::kChainSelectDR);
        return 0;
    });
}

}  // namespace
}  // namespace autodetect_test
