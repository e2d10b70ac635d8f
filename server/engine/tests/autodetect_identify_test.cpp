// Device identification and the probe primitives against virtual boards: plain table rows, the
// boundary-scan family, manufacturer names, and the probe-driven names through register devices
// that answer like the cores' scan chains, and through a virtual Tarn3 core.
#include <ostream>
#include <string>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/tests/autodetect_fixture.h"

namespace autodetect_test {
namespace {

using engine::DeviceIdentity;

constexpr const char* kUnit = "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n";

uint32_t IdCode(uint32_t version, uint32_t part, uint32_t maker) { return version << 28 | part << 12 | maker << 1 | 1; }

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

struct Identified {
    DeviceIdentity rec;
    int known = -1;
    int limit = -1;
};

class IdentifyTest : public AutodetectFixture {
protected:
    Identified Identify(uint32_t idcode, int tapIndex = 0, int total = 4, int numTAPs = 1, std::vector<int> irs = {4}) {
        return Probe(irs, [&] {
            Identified r;
            engine::IdentifyDevice(eng, idcode, &r.rec, tapIndex, total, numTAPs, &r.known, &r.limit);
            return r;
        });
    }
};

TEST_F(IdentifyTest, TableRowsFamilyNamesAndConditions) {
    ASSERT_EQ(Start(std::string(kUnit) + "tap name=a irlen=4\n"), pp::tapop::kOk);
    struct Case {
        uint32_t idcode;
        const char* name;
        const char* maker;
        int known, limit;
    } cases[] = {
        {IdCode(1, 0x7200, engine::kTarnMakerCode), "KalmQ", "Tarn", 1, 0},
        {IdCode(2, 0x7200, engine::kTarnMakerCode), "KalmQ2", "Tarn", 1, 0},
        {IdCode(1, 0xD551, engine::kMossopMakerCode), "Mossop51", nullptr, 0, 0},
        {IdCode(1, 0xD551, engine::kTarnMakerCode), "UNKNOWN", "Tarn", 0, 0},
        {IdCode(0, 0x6110, engine::kMossopMakerCode), "Mossop52", nullptr, 1, 0},
        {IdCode(0, 0x5130, engine::kVantorMakerCode), "Tarn513", nullptr, 0, 0},
        {IdCode(0, 0x5130, engine::kTarnAltMakerCode), "UNKNOWN", "Tarn", 0, 0},
        {IdCode(0, 0x5220, engine::kTarnMakerCode), "Tarn522", "Tarn", 1, 1},
        {IdCode(0, 0x3270, engine::kTarnMakerCode), "Tarn327", "Tarn", 1, 0},
        {IdCode(0, 0x3271, engine::kTarnMakerCode), "Tarn327", "Tarn", 1, 1},
        {IdCode(0, 0xA30A, engine::kVireoMakerCode), "Vireo-Cedar", nullptr, 1, 0},
        {IdCode(0, 0xA30A, engine::kTarnMakerCode), "UNKNOWN", "Tarn", 0, 0},
        {IdCode(0, engine::kPartTarn316, engine::kTarnAltMakerCode), "Tarn316", "Tarn", 1, 0},
        {IdCode(0, engine::kPartKRXBUF, engine::kTarnAltMakerCode), "KRXBUF", "Tarn", 0, 0},
        {IdCode(0, 0x0D12, engine::kTarnAltMakerCode), "TarnTAP-C", "Tarn", 0, 0},
        {IdCode(0, 0xD370, 0x001), "Cadge70", "AMD", 0, 0},
        {IdCode(0, 0xF3A7, engine::kTarnMakerCode), "Tarn_BS3_A7", "Tarn", 0, 0},
        {IdCode(0, 0xF480, engine::kTarnMakerCode), "Tarn_CTI4", "Tarn", 0, 0},
        {IdCode(0, 0xF222, engine::kTarnMakerCode), "Tarn522_BS2", "Tarn", 0, 0},
        {IdCode(0, 0xFF1E, engine::kTarnMakerCode), "Tarn326r4_BS15", "Tarn", 0, 0},
        {IdCode(0, 0xF1A7, engine::kTarnMakerCode), "UNKNOWN", "Tarn", 0, 0},
        {IdCode(0, 0x1234, engine::kGenericTarnMakerCode), "UNKNOWN", "UNKNOWN (Generic Tarn)", 0, 0},
        {0, "UNKNOWN", "UNKNOWN", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.idcode));
        Identified r = Identify(c.idcode);
        EXPECT_STREQ(r.rec.deviceName, c.name);
        if (c.maker) {
            EXPECT_STREQ(r.rec.manufacturerName, c.maker);
        }
        EXPECT_EQ(r.known, c.known);
        EXPECT_EQ(r.limit, c.limit);
        EXPECT_EQ(r.rec.partNumber, (c.idcode >> 12) & 0xFFFF);
        EXPECT_EQ(r.rec.version, c.idcode >> 28);
        EXPECT_EQ(r.rec.manufacturer, (c.idcode >> 1) & 0x7FF);
    }
}

TEST(ManufacturerNames, BanksAndSpecialCodes) {
    struct Case {
        uint16_t code;
        const char* name;
    } cases[] = {
        {0x000, "UNKNOWN"},
        {0x001, "AMD"},
        {0x07E, "Numonyx Corporation"},
        {0x07F, "UNKNOWN"},
        {0x080, "UNKNOWN"},
        {0x081, "Cirrus Logic"},
        {0x0FE, "3COM"},
        {0x0FF, "UNKNOWN"},
        {0x101, "Camintonn Corporation"},
        {0x155, "Elektrobit"},
        {0x156, "UNKNOWN"},
        {0x17E, "UNKNOWN"},
        {0x518, "LG Semiconductor"},
        {0x787, "UNKNOWN (Generic Tarn)"},
        {0x797, "Tarn"},
        {engine::kTarnMakerCode, "Tarn"},
        {0x7FF, "UNKNOWN"},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::ManufacturerName(c.code), c.name) << std::hex << c.code;
}

TEST(CaptureArrays, LastIndexOf) {
    engine::CaptureArray a{};
    EXPECT_EQ(engine::LastIndexOf(a, 1), -1);
    EXPECT_EQ(engine::LastIndexOf(a, 0), 0) << "a line stuck at the value reads as index 0";
    a[5] = 1;
    a[700] = 1;
    EXPECT_EQ(engine::LastIndexOf(a, 1), 700);
    a.fill(1);
    a[3] = 0;
    EXPECT_EQ(engine::LastIndexOf(a, 0), 3);
}

TEST(IROffsets, SixtyFiveEntries) {
    engine::Engine eng;
    engine::SetTAPIROffset(eng, 64, 250);
    EXPECT_EQ(engine::GetTAPIROffset(eng, 64), 250) << "the 65th TAP of a configured chain keeps its offset";
    engine::SetTAPIROffset(eng, 65, 7);
    EXPECT_EQ(engine::GetTAPIROffset(eng, 65), 0);
    engine::SetTAPIROffset(eng, 64, 0);
}

// Two TAPs with 4-bit IRs: instruction 12 for TAP 1 shifts 1,1,1,1,0,0,1,1 and ends in
// Select-DR-Scan; a selected register's length comes out of the capture arrays.
TEST_F(IdentifyTest, SelectInstructionAndMeasureLengths) {
    ASSERT_EQ(Start(std::string(kUnit) + "tap name=p0 irlen=4\n"
                                         "device kind=register\n"
                                         "reg ir=6 length=9\n"
                                         "tap name=p1 irlen=4 scan_n=2 scsr=5\n"
                                         "device kind=register\n"
                                         "reg ir=5 length=5\n"
                                         "reg ir=12 chain=2 length=38\n"
                                         "tap name=p2 irlen=4\n"),
              pp::tapop::kOk);
    vtarget::System& sys = vboard;
    Probe({4, 4, 4}, [&] {
        engine::SelectTAPInstruction(eng, 1, 12, 12, 0);
        engine::HW_Flush(eng);
        return 0;
    });
    EXPECT_EQ(sys.InstructionOfTap(1), 12u);
    EXPECT_EQ(sys.InstructionOfTap(0), 0xFu);
    EXPECT_EQ(sys.InstructionOfTap(2), 0xFu);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sys.StateOfTap(i), vtarget::TapState::SelectDRScan);

    EXPECT_EQ(Probe({4, 4, 4},
                    [&] {
                        engine::SelectTAPInstruction(eng, 1, 5, 12, 0);
                        return engine::MeasureDRLength(eng, 3);
                    }),
              5);
    EXPECT_EQ(Probe({4, 4, 4},
                    [&] {
                        engine::SelectTAPInstruction(eng, 2, 6, 12, 0);
                        return engine::MeasureDRLength(eng, 3);
                    }),
              9);
    EXPECT_EQ(Probe({4, 4, 4}, [&] { return engine::MeasureScanChainSelectLength(eng, 1, 12, 3); }), 5);
    // The callers write the write mask with all ones before they select scan chains.
    EXPECT_EQ(Probe({4, 4, 4},
                    [&] {
                        engine::WriteMaskAllOnes(eng);
                        return engine::MeasureScanChainLength(eng, 1, 2, 12, 3);
                    }),
              38);
    EXPECT_EQ(Probe({4, 4, 4},
                    [&] {
                        engine::WriteMaskAllOnes(eng);
                        return engine::MeasureScanChainLength(eng, 1, 9, 12, 3);
                    }),
              1)
        << "a chain nobody has is a 1-bit register";
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sys.StateOfTap(i), vtarget::TapState::SelectDRScan);
}

// A Debugcell that never reports debug state: about 2 s of 10 ms polls, result 0, and the last
// write is debug control := 5.
TEST_F(IdentifyTest, DebugStateEntryGivesUpOnSilentCore) {
    ASSERT_EQ(Start(std::string(kUnit) + "tap name=c irlen=4 scan_n=2 scsr=4\n"
                                         "device kind=register\n"
                                         "reg ir=12 chain=2 length=38 capture=0 name=cell\n"),
              pp::tapop::kOk);
    EXPECT_EQ(Probe({4}, [&] { return engine::EnterDebugStateDebugcell(eng, 4, 1, 0); }), 0);
    EXPECT_EQ(g_probeWaitMs.load(), 2000u);
    EXPECT_EQ(Register(0, "cell"), 0x20'00000005ull);
}

struct ProbeCase {
    const char* label;
    uint32_t idcode;
    const char* board;  // devices of the single TAP
    int scsr;
    const char* name;
    int known;
    uint16_t maker = 0;  // expected manufacturer field when non-zero
};
inline void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

class ProbeRowTest : public IdentifyTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeRowTest, NamesTheDevice) {
    const ProbeCase& c = GetParam();
    std::string board = std::string(kUnit) + "tap name=c irlen=4 idcode=" + Hex(c.idcode) +
                        " idcode_ir=14 scan_n=2 scsr=" + std::to_string(c.scsr) + "\n" + c.board;
    ASSERT_EQ(Start(board), pp::tapop::kOk);
    Identified r = Identify(c.idcode);
    EXPECT_STREQ(r.rec.deviceName, c.name);
    EXPECT_EQ(r.known, c.known);
    EXPECT_EQ(r.limit, 0);
    if (c.maker) {
        EXPECT_EQ(r.rec.manufacturer, c.maker);
    }
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);
}

// Register devices stand in for the cores' chains: chain 2 is the Debugcell (its captured status
// says whether the core is in debug state), chain 15 the coprocessor, chain 1 the debug status of
// cores with instruction transfer, chains 4 and 5 their instruction and data transfer registers.
INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeRowTest,
    ::testing::Values(ProbeCase{"Shared511_Tarn514", 0x05110F2F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x9\n"
                                "reg ir=12 chain=15 length=40 capture=0xA280\n",  // 0x514 << 5
                                5, "Tarn514", 1},
                      ProbeCase{"Shared511_Tarn511", 0x05110F2F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x9\n"
                                "reg ir=12 chain=15 length=40 capture=0xA220\n",  // 0x511 << 5
                                5, "Tarn511", 1},
                      ProbeCase{"Shared511_OtherCoprocessor", 0x05110F2F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x9\n"
                                "reg ir=12 chain=15 length=40 capture=0x2220\n",
                                5, "UNKNOWN", 0},
                      ProbeCase{"Generic_NoWatchpointMask_Tarn312", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x9\n", 4, "Tarn312", 1},
                      ProbeCase{"Generic_SilentDebugcell", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x80\n", 4, "UNKNOWN", 0},
                      ProbeCase{"Generic_Coprocessor_Tarn318", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x89\n"
                                "reg ir=12 chain=15 length=33 capture=0x3180000\n",  // read bit-reversed: id 0x318
                                4, "Tarn318", 1},
                      // Memory words through the data-bus chain (chain 1, read bit-reversed: word bit m at chain
                      // bit 32 - m); every address reads the captured word.
                      ProbeCase{"Generic_MemoryWord_VantorB1", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x89\n"
                                "reg ir=12 chain=1 length=33 capture=0x100100000\n",  // 0x00001001
                                4, "VantorB1", 1, engine::kVantorMakerCode},
                      ProbeCase{"Generic_MemoryWord_VantorA0", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x89\n"
                                "reg ir=12 chain=1 length=33 capture=0x113FFFF80\n",  // 0x03FFFF91
                                4, "VantorA0", 1, engine::kVantorMakerCode},
                      ProbeCase{"Generic_MemoryWord_Tarn326", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x89\n"
                                "reg ir=12 chain=1 length=33 capture=0\n",
                                4, "Tarn326", 1, engine::kGenericTarnMakerCode},
                      ProbeCase{"Generic_SelectLength5_Tarn531", 0x0F0F0F0F, "device kind=register\n", 5, "Tarn531", 1},
                      ProbeCase{"Generic_SelectLength5_Tarn521", 0x0F0F0F0F,
                                "device kind=register\nreg ir=12 chain=2 length=38 capture=0x9\n"
                                "reg ir=12 chain=15 length=39 capture=0x5210\n",
                                5, "Tarn521", 1},
                      ProbeCase{"Generic_SelectLength3", 0x0F0F0F0F, "device kind=register\n", 3, "UNKNOWN", 0},
                      ProbeCase{
                          "Implementer_OwnMaker_Tarn615", 0x06150F2F,
                          "device kind=register\nreg ir=12 chain=1 length=32 capture=1\n"
                          "reg ir=0 chain=4 length=33 capture=1\nreg ir=12 chain=5 length=33 capture=0xA80001A7\n",
                          5, "Tarn615", 1},
                      ProbeCase{"Implementer_OtherMaker_Tarn616", 0x06150F2F,
                                "device kind=register\nreg ir=12 chain=1 length=32 capture=1\n"
                                "reg ir=0 chain=4 length=33 capture=1\nreg ir=12 chain=5 length=33 capture=0x1A7\n",
                                5, "Tarn616", 1},
                      // A core that never halts counts as another maker's: the part number still names it.
                      ProbeCase{"Implementer_NeverHalts_Tarn613", 0x06120F2F,
                                "device kind=register\nreg ir=12 chain=1 length=32 capture=0\n", 5, "Tarn613", 1}),
    [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.label); });

// A core that never reaches debug state keeps running: the debug request is withdrawn (debug
// control := 0), and a halt-request instruction does not stay in its IR. The shared part number
// of Tarn511 gives up on the name; the core-implementer pair names the other maker's core.
TEST_F(IdentifyTest, NeverHaltingCoreIsLeftRunning) {
    ASSERT_EQ(Start(std::string(kUnit) + "tap name=c irlen=4 idcode=0x05110F2F idcode_ir=14 scan_n=2 scsr=5\n"
                                         "device kind=register\nreg ir=12 chain=2 length=38 capture=0 name=cell\n"),
              pp::tapop::kOk);
    Identified r = Identify(0x05110F2F);
    EXPECT_STREQ(r.rec.deviceName, "UNKNOWN");
    EXPECT_EQ(r.known, 0);
    EXPECT_EQ(Register(0, "cell"), 0x20'00000000ull) << "debug request withdrawn";

    ASSERT_EQ(Start(std::string(kUnit) + "tap name=c irlen=4 idcode=0x06110F2F idcode_ir=14 scan_n=2 scsr=5\n"
                                         "device kind=register\nreg ir=12 chain=1 length=32 capture=0\n"),
              pp::tapop::kOk);
    g_probeWaitMs = 0;
    r = Identify(0x06110F2F);
    EXPECT_STREQ(r.rec.deviceName, "Tarn614");
    EXPECT_EQ(r.known, 1);
    EXPECT_EQ(g_probeWaitMs.load(), 2000u);
    EXPECT_NE(vboard.InstructionOfTap(0), 8u) << "no halt request left in the IR";
}

// The virtual cores through the chain configuration's identification.
TEST_F(IdentifyTest, ChainConfigurationNamesVirtualCores) {
    ASSERT_EQ(Start(vcores::TwoCoreBoardText()), pp::tapop::kOk);
    std::vector<uint8_t> irs{4, 4};
    DeviceIdentity d[2];
    ASSERT_EQ(window.Call([&] { return engine::TAPOp_ConfigTAPs(eng, 2, irs.data(), 1, d); }), pp::tapop::kOk);
    EXPECT_STREQ(d[0].deviceName, "Tarn316");
    EXPECT_STREQ(d[1].deviceName, "Tarn512");
    EXPECT_STREQ(d[0].manufacturerName, "Tarn");
    EXPECT_EQ(d[1].partNumber, engine::kPartTarn512);
    EXPECT_EQ(d[1].version, 2);
}

// The chip without a part number of its own, as a virtual VantorA1 core (its cache controller's
// configuration register at 0x3FF0000 starts with the reset value given): the probe reads the
// configuration register and the special-register page through the core's data-bus chain,
// running loads at system speed. Only the first reset value is the VantorA1's; the second has the
// relative's configuration bits, whose page the VantorA1's fixed registers also score; with the
// third the configuration tells no Vantor chip, and the word at 0x1000000 (RAM, 0) leaves the
// Tarn326.
TEST_F(IdentifyTest, MemoryProbeNamesVirtualVantorChips) {
    struct Case {
        uint32_t resetConfig;
        const char* name;
        uint16_t maker;
    } cases[] = {
        {0x07FF0000, "VantorA1", engine::kVantorMakerCode},
        {0x67FF0000, "VantorC10B", engine::kVantorMakerCode},
        {0x00000000, "Tarn326", engine::kGenericTarnMakerCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(std::string(kUnit) +
                        "tap name=VantorA1 irlen=4 idcode=0x1F0F0F0F idcode_ir=14 scan_n=2 scsr=4\n"
                        "device kind=tarn3 profile=VantorA1 cp15=vantora1 cp15_id=" +
                        Hex(c.resetConfig) +
                        "\n"
                        "ram base=0 size=0x2000000\n"
                        "word address=0 value=0xEAFFFFFE\n"),
                  pp::tapop::kOk);
        Identified r = Identify(0x1F0F0F0F);
        EXPECT_STREQ(r.rec.deviceName, c.name);
        EXPECT_EQ(r.known, 1);
        EXPECT_EQ(r.rec.manufacturer, c.maker);
        EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);
    }
}

}  // namespace
}  // namespace autodetect_test

namespace autodetect_test {
namespace {

// A word read through the data-bus chain, and 0xDEADBEEF when the core does not come back to
// debug state after the system-speed load.
TEST_F(IdentifyTest, ReadTargetWord) {
    auto read = [&](const char* status) {
        EXPECT_EQ(Start(std::string(kUnit) +
                        "tap name=x irlen=5\n"
                        "tap name=c irlen=4 scan_n=2 scsr=4\n"
                        "device kind=register\n"
                        "reg ir=12 chain=2 length=38 capture=" +
                        status +
                        "\n"
                        "reg ir=12 chain=1 length=33 capture=0x113FFFF80\n"),
                  pp::tapop::kOk);
        return Probe({4, 5}, [&] {
            engine::WriteMaskAllOnes(eng);
            return engine::ReadTargetWord(eng, 9, 2, 0, 0x01000000);
        });
    };
    EXPECT_EQ(read("0x9"), 0x03FFFF91u);
    EXPECT_EQ(read("0x1"), 0xDEADBEEFu);
}

}  // namespace
}  // namespace autodetect_test
