// The auto-detected file loads back through the server's configuration reader: the driver list is
// what the chain holds, unknown devices keep their IR length (also lengths of 10 and more), the
// file's timing is taken, core identification is switched on by the auto-detection flag, and the
// chain configured from the file identifies the same devices.
#include <ostream>
#include <string>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/tests/autodetect_boards.h"
#include "server/engine/tests/autodetect_fixture.h"
#include "server/shell/config_file.h"

namespace autodetect_test {
namespace {

// One driver entry in a flat form, so that a whole list can be compared in a single check. Two
// entries may share a tap: in the trace case Tarn316 and IEU both stand on TAP 0, and irLength 0
// is what sets the second apart from the device that has an instruction register.
struct Driver {
    int tap;
    std::string name;
    std::string options;
    int irLength;
    bool operator==(const Driver& o) const {
        return tap == o.tap && name == o.name && options == o.options && irLength == o.irLength;
    }
};

// gtest prints the two lists through this when they differ; the quotes keep an empty options
// string visible.
std::ostream& operator<<(std::ostream& os, const Driver& d) {
    return os << "{" << d.tap << " " << d.name << " '" << d.options << "' " << d.irLength << "}";
}

// drivers is compared in order, so it must follow the sequence of the file. normal goes to the
// auto-detection and also selects the expected title; low, high and adaptive are what the reader
// must take from the file.
struct RoundTripCase {
    const char* label;
    const char* board;
    int normal;
    std::vector<Driver> drivers;
    int low, high, adaptive;
};
// gtest finds this by argument-dependent lookup; without it a failing case would be shown as raw
// bytes.
inline void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class AutodetectRoundTrip : public AutodetectFixture, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(AutodetectRoundTrip, LoadsBackThroughTheReader) {
    const RoundTripCase& c = GetParam();
    ASSERT_EQ(Start(c.board), pp::tapop::kOk);
    std::string out = Path(engine::kAutoconfFileName);
    ASSERT_EQ(Autodetect(out, c.normal), engine::kAutodetectOk);

    // This goes into the directory that serves as installDir below, so it has to exist before the
    // load. UNKNOWN has no entry here, so its lengths of 11 and 63 cannot come from this table.
    WriteFile(Path("IRlength.tarn"),
              "; drivers of the virtual boards\nTarn316=4\nTarn512=4\nIEU=0\nKRX=0\nKRXBUF=5\n"
              "Tarn_BS3_A7=3\nTarn_CTI2=2\n");
    std::vector<std::string> errors;
    shell::ConfigEnvironment env;
    env.installDir = dir_;
    env.report = [&](const std::string& e) { errors.push_back(e); };
    // Hands the engine's flag to the reader; the readCoreInfo check further down depends on it.
    env.takeAutodetectFlag = [&] { return engine::Autodetect_TakeFileWritten(eng); };
    shell::TapConfiguration cfg;
    // The message tests for an empty list first, because a failed load need not have reported an
    // error.
    ASSERT_EQ(shell::LoadConfigFile(out, cfg, env), 1) << (errors.empty() ? "" : errors[0]);

    std::vector<Driver> got;
    // driverIRLength runs parallel to drivers, so both are read with the same index.
    for (size_t i = 0; i < cfg.drivers.size(); ++i)
        got.push_back({cfg.drivers[i].tapPosition, cfg.drivers[i].name, cfg.drivers[i].options, cfg.driverIRLength[i]});
    EXPECT_EQ(got, c.drivers);
    EXPECT_EQ(cfg.title, c.normal ? "Auto-detected TAP Configuration" : "Auto-detected TAP Configuration (20kHz)");
    EXPECT_EQ(cfg.fileTiming.low, c.low);
    EXPECT_EQ(cfg.fileTiming.high, c.high);
    EXPECT_EQ(cfg.fileTiming.adaptive, c.adaptive);
    EXPECT_EQ(cfg.readCoreInfo, 1u) << "the auto-detection flag switches identification on";

    // The chain configured from the file: IR lengths in TAP order, identification on.
    std::vector<uint8_t> irs;
    // Entries of length 0 must be skipped, or they would overwrite the length of the device on the
    // same TAP. The five entries of the trace case become {4, 4, 5}.
    for (const Driver& d : got) {
        if (d.irLength == 0) continue;
        // The array grows to the highest TAP seen, so the order of the entries does not matter.
        if (irs.size() <= static_cast<size_t>(d.tap)) irs.resize(static_cast<size_t>(d.tap) + 1, 0);
        irs[static_cast<size_t>(d.tap)] = static_cast<uint8_t>(d.irLength);
    }
    std::vector<engine::DeviceIdentity> ids(irs.size());
    ASSERT_EQ(window.Call([&] {
        return engine::TAPOp_ConfigTAPs(eng, static_cast<uint32_t>(irs.size()), irs.data(), 1, ids.data());
    }),
              pp::tapop::kOk);
    for (const Driver& d : got) {
        // UNKNOWN is a placeholder in the file, not a device name that identification could
        // confirm.
        if (d.irLength == 0 || d.name == "UNKNOWN") continue;
        EXPECT_EQ(std::string(ids[static_cast<size_t>(d.tap)].deviceName), d.name) << "TAP " << d.tap;
    }
}

// The labels become test names through the lambda at the end, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Boards, AutodetectRoundTrip,
    ::testing::Values(
        RoundTripCase{"OneCore", kOneCoreBoard, 1, {{0, "Tarn316", "", 4}}, 0, 0, 0},
        RoundTripCase{"OneCore20kHz", kOneCoreBoard, 0, {{0, "Tarn316", "", 4}}, 158, 158, 0},
        RoundTripCase{"TwoCoresWithTrace",
                      kTwoCoresTraceBoard,
                      1,
                      {{0, "Tarn316", "", 4},
                       {0, "IEU", "*6", 0},
                       {1, "Tarn512", "", 4},
                       {1, "KRX", "*Small", 0},
                       {2, "KRXBUF", "*1", 5}},
                      9,
                      9,
                      0},
        RoundTripCase{"NoIdcodeAndBoundaryScan",
                      kNoIdcodeBoundaryBoard,
                      1,
                      {{0, "UNKNOWN", "", 11}, {1, "Tarn_BS3_A7", "", 3}, {2, "Tarn_CTI2", "", 2}},
                      9,
                      9,
                      0},
        RoundTripCase{"UnknownLongIR", kUnit "tap name=long irlen=63\n", 1, {{0, "UNKNOWN", "", 63}}, 0, 0, 0},
        RoundTripCase{"Adaptive", kAdaptiveBoard, 1, {{0, "Tarn316", "", 4}, {1, "Tarn512", "", 4}}, 0, 0, 1}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace autodetect_test
