// The cache tables against the server's engine and a virtual Tarn3 core with a system control
// coprocessor and a unified cache, in one process: the Tarn317 (Tarn3 table, transfer
// instructions shifted through chain 15) and the Tarn318 revision 4 (Tarn318r4 table, chain 15
// addressing the registers). The debugger's register and memory accesses must be what the core
// sees when it runs again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/cp15_table.h"
#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

struct CoreCase {
    const char* name;
    const char* board;
    const coreprofiles::CoreProfile& (*profile)();
    const cp15FunctionTable* table;
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.name; }

const char* const kTarn317Board =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn317 irlen=4 idcode=0x13170F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn317 cp15=interpreted cp15_id=0x41017100\n"
    "ram base=0 size=0x400000\n"
    "abort base=0x40000000 size=0x1000\n";

const char* const kTarn318Board =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn318 irlen=4 idcode=0x43180F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn318 cp15=indexed cp15_id=0x41027100\n"
    "ram base=0 size=0x400000\n"
    "abort base=0x40000000 size=0x1000\n";

const char* g_driver = "";

// Counts the definitions of macro 67 the client sends.
class CountingTransport : public testsupport::InProcessTransport {
public:
    int macro67Definitions = 0;
    void OnRequest(uint32_t proc, const void* in) override {
        if (proc == pp::tapop::kProcDefineMacro &&
            static_cast<const TAPOp_DefineMacroIn*>(in)->macroNo == tapmacro::kCp15Tarn3)
            ++macro67Definitions;
    }
};

constexpr uint32_t kMrcControlR1 = 0xEE111F10;  // MRC p15, 0, r1, c1, c0, 0
constexpr uint32_t kMrcPidR2 = 0xEE1D2F10;      // MRC p15, 0, r2, c13, c0, 0
constexpr uint32_t kBranchSelf = 0xEAFFFFFE;    // B .
constexpr uint32_t kLdrR0R3 = 0xE5930000;       // LDR r0, [r3]
constexpr uint32_t kControlCacheOn = 0x7D;      // MMU, cache, write buffer on
constexpr uint32_t kControlCacheOff = 0x79;

class Cp15EndToEnd : public ::testing::TestWithParam<CoreCase> {
protected:
    void SetUp() override {
        const CoreCase& c = GetParam();
        std::string error;
        ASSERT_TRUE(board.Start(c.board, "cp15.board", {4}, &transport, &error)) << error;
        ServerVersion = 37;
        g_driver = c.profile().header.name.c_str();
        DriverAgentServices svc{};
        svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "%s", g_driver);
            *type = '7';
            return 0;
        };
        SetTestAgentServices(&svc);
        auto built = ppdbuild::BuildPpdImage(c.profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        ServerVersion = 0;
        SetTestAgentServices(nullptr);
        board.Stop();
    }

    void OpenAndStop() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        ASSERT_EQ(
            Tarn3and5_DADGenOp.Initialise(0, nullptr, &desc, '7', &scr, 0, 0, &h, &wpbp, nullptr, 0, &TestServices()),
            0);
        Halt();
    }
    void Halt() {
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), 0);
        ASSERT_EQ(entered, 1u);
    }
    // Runs the words placed at 0x8000 (ending in a branch to itself) and stops the core again.
    void Run(const std::vector<uint32_t>& code) {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, code.data(), static_cast<uint32_t>(code.size()),
                                                      kAccessModeUnchanged),
                  0);
        RunAgain();
    }
    void RunAgain() {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, 0x8000), 0);
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), 0);
        Halt();
    }
    uint32_t Reg(uint32_t n) {
        uint32_t v = 0;
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, n, &v), 0);
        return v;
    }
    int ReadCp15(uint32_t reg, uint32_t* v, uint8_t origin = 1) {
        return Tarn3and5_DADGenOp.ReadCPRegister(h, 15, reg, 16, 0, static_cast<uint8_t>(reg), origin, v);
    }
    int WriteCp15(uint32_t reg, uint32_t v) {
        return Tarn3and5_DADGenOp.WriteCPRegister(h, 15, reg, 16, 0, static_cast<uint8_t>(reg), 1, &v);
    }

    testsupport::InProcessBoard board;
    CountingTransport transport;
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
};

TEST_P(Cp15EndToEnd, TableComesFromTheDriverFileAndTheChip) {
    OpenAndStop();
    EXPECT_EQ(h.state->cp15, GetParam().table);
    uint32_t id = 0, type = 0;
    ASSERT_EQ(ReadCp15(0, &id), 0);
    EXPECT_EQ(id & 0xFFFFFF00u, GetParam().table == &cp15_Tarn3FunctionTable ? 0x41017100u : 0x41027100u);
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &type), 0);
    EXPECT_EQ(type, 1u + (GetParam().table == &cp15_Tarn318r4FunctionTable ? 1u : 0u));
}

// The debugger's values are the core's when it runs again: the process id at once, the cache
// bit of the control register (kept off in debug state on the Tarn317) at the restart.
TEST_P(Cp15EndToEnd, DebuggerRegisterValuesReachTheRunningCore) {
    OpenAndStop();
    ASSERT_EQ(WriteCp15(13, 0x00C0FFEE), 0);
    ASSERT_EQ(WriteCp15(1, kControlCacheOn), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCp15(13, &v), 0);
    EXPECT_EQ(v, 0x00C0FFEEu);
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, kControlCacheOn);
    Run({kMrcControlR1, kMrcPidR2, kBranchSelf});
    EXPECT_EQ(Reg(1), kControlCacheOn);
    EXPECT_EQ(Reg(2), 0x00C0FFEEu);
    // Stopped again, the debugger still sees the cache on.
    ASSERT_EQ(ReadCp15(1, &v), 0);
    EXPECT_EQ(v, kControlCacheOn);
    // Turned off by the debugger, it stays off when the core runs.
    ASSERT_EQ(WriteCp15(1, kControlCacheOff), 0);
    RunAgain();
    EXPECT_EQ(Reg(1), kControlCacheOff);
}

// With the cache on, the core has the code and the data of its first run in cache lines; what the
// debugger writes over them in debug state is what the core finds when it runs again.
TEST_P(Cp15EndToEnd, WhatTheDebuggerWritesIsWhatTheCoreRuns) {
    OpenAndStop();
    ASSERT_EQ(WriteCp15(1, kControlCacheOn), 0);
    const uint32_t data = 0x11111111;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x9000, &data, 1, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 3, 0x9000), 0);
    // MOV r4, #1; LDR r0, [r3]; B .
    Run({0xE3A04001, kLdrR0R3, kBranchSelf});
    ASSERT_EQ(Reg(4), 1u);
    ASSERT_EQ(Reg(0), data);
    // Patch the code (MOV r4, #2) and the data, then run from the start again.
    const uint32_t patch = 0xE3A04002, newData = 0x22222222;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, &patch, 1, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x9000, &newData, 1, kAccessModeUnchanged), 0);
    RunAgain();
    EXPECT_EQ(Reg(4), 2u);
    EXPECT_EQ(Reg(0), newData);
}

TEST_P(Cp15EndToEnd, RegisterAccessesAfterADataAbort) {
    OpenAndStop();
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), 45);
    uint32_t out = 0xA5A5A5A5, in = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x1000, &out, 1, kAccessModeUnchanged), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &in, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(in, out);
    ASSERT_EQ(WriteCp15(13, 0x77), 0);
    ASSERT_EQ(ReadCp15(13, &in), 0);
    EXPECT_EQ(in, 0x77u);
}

// Macro 67 is defined at the first Tarn317 register read and only run after that, also across
// debug-state entries.
TEST_P(Cp15EndToEnd, Macro67IsDefinedOncePerConnection) {
    OpenAndStop();
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadCp15(0, &v), 0);
    RunAgain();
    ASSERT_EQ(ReadCp15(13, &v), 0);
    const bool tarn3 = GetParam().table == &cp15_Tarn3FunctionTable;
    EXPECT_EQ(transport.macro67Definitions, tarn3 ? 7 : 0);  // seven steps, one definition
}

INSTANTIATE_TEST_SUITE_P(
    Cores, Cp15EndToEnd,
    ::testing::Values(CoreCase{"Tarn317", kTarn317Board, coreprofiles::Tarn317Profile, &cp15_Tarn3FunctionTable},
                      CoreCase{"Tarn318r4", kTarn318Board, coreprofiles::Tarn318Profile, &cp15_Tarn318r4FunctionTable}),
    [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.name); });

}  // namespace
