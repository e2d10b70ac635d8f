// The Tarn6 generic operations against the server's engine and a virtual Tarn6 core in one
// process, on both core revisions: open, debug-state entry and exit, the register cache,
// memory, run control, breakpoints, watchpoints and vector catch.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

const DADGenOp& G = Tarn6_DADGenOp;

std::string Board(uint32_t revision) {
    return "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=Tarn610 irlen=4 idcode=0x16100F0F idcode_ir=14 scan_n=2 scsr=5\n"
           "device kind=tarn6 profile=Tarn610 revision=" +
           std::to_string(revision) +
           "\n"
           "ram base=0 size=0x100000\n"
           "abort base=0x40000000 size=0x1000\n"
           "word address=0 value=0xEAFFFFFE\n";
}

uint8_t g_byteOrder = 255;

class Tarn6Driver : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        std::string error;
        const std::string text = Board(GetParam());
        ASSERT_TRUE(board.Start(text.c_str(), "tarn6.board", {4}, &transport, &error)) << error;
        ServerVersion = 37;
        services.agent.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "Tarn610");
            *type = 'A';
            return 0;
        };
        services.agent.targetByteOrder = [] { return g_byteOrder; };
        auto built = ppdbuild::BuildPpdImage(coreprofiles::Tarn610Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        if (h.state) G.Finalise(h);
        ServerVersion = 0;
        g_byteOrder = 255;
        board.Stop();
    }
    void Open() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        ASSERT_EQ(G.Initialise(0, nullptr, &desc, 'A', &scr, 0, 0, &h, &wpbp, nullptr, 0, &services), 0);
        ASSERT_NE(h.state, nullptr);
    }
    void OpenAndStop() {
        Open();
        uint32_t entered = 0, cause = 0, hit = 0;
        ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), 0);
        ASSERT_EQ(entered, 1u);
        EXPECT_EQ(cause, 2u);
    }
    // Runs from `start` until the core stops by itself (or gives up after a few polls).
    uint32_t RunUntilStopped(uint32_t* cause, uint32_t* hit) {
        uint32_t entered = 0;
        for (int i = 0; i < 20 && !entered; ++i)
            EXPECT_EQ(G.TestForDebugStateEntry(h, 0, &entered, cause, hit, &pc, &cpsr), 0);
        return entered;
    }
    void WriteWords(uint32_t address, const std::vector<uint32_t>& words) {
        ASSERT_EQ(
            G.WriteMemoryWords(h, address, words.data(), static_cast<uint32_t>(words.size()), kAccessModeUnchanged), 0);
    }

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    DriverServices services{};
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
    uint32_t pc = 0, cpsr = 0;
};

TEST_P(Tarn6Driver, OpensIdentifiesAndStopsAtTheResetVector) {
    OpenAndStop();
    EXPECT_EQ(pc, 0u);
    EXPECT_EQ(cpsr & 0x1F, 0x13u);
    char name[kChipTypeNameBytes];
    uint32_t rev = 9, dc = 0;
    ASSERT_EQ(G.GetChipType(h, name, &rev, &dc), 0);
    EXPECT_STREQ(name, "Tarn610");
    EXPECT_EQ(rev, GetParam());
    EXPECT_EQ(dc, 0xFFFFFFFFu);
    uint32_t w = 0, b = 0, first = 0;
    ASSERT_EQ(G.GetBreakDetails(h, 0, 0, &w, &b, &first), 0);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(w, GetParam() >= 1 ? 2u : 0u);
    EXPECT_EQ(first, 16u);
}

TEST_P(Tarn6Driver, RegisterCacheOfEveryModeGoesBackToTheCoreAtRestart) {
    OpenAndStop();
    // Indexes: 0-15 user, 16 CPSR, 17-19 supervisor r13, r14, SPSR, 20-22 abort, 23-25
    // undefined, 26-28 IRQ, 29-33 FIQ r8-r12, 34-36 FIQ r13, r14, SPSR.
    for (uint32_t i = 0; i < 37; ++i) {
        if (i == 15 || i == 16) continue;
        ASSERT_EQ(G.WriteTarnReg(h, i, 0x5000 + i), 0) << i;
    }
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), 0);
    ASSERT_EQ(G.WriteTarnReg(h, 16, 0xD3), 0);
    const uint32_t loop = 0xEAFFFFFE;
    WriteWords(0x8000, {loop});
    ASSERT_EQ(G.StartExecution(h, 0, 0), 0);
    uint32_t entered = 0, cause = 0, hit = 0;
    ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), 0);
    ASSERT_EQ(entered, 1u);
    EXPECT_EQ(pc, 0x8000u);
    for (uint32_t i = 0; i < 37; ++i) {
        if (i == 15 || i == 16) continue;
        if (GetParam() == 0 && (i == 19 || i == 22 || i == 25 || i == 28 || i == 36)) continue;  // no SPSR writes
        uint32_t v = 0;
        ASSERT_EQ(G.ReadTarnReg(h, i, &v), 0) << i;
        EXPECT_EQ(v, 0x5000 + i) << i;
    }
    // Indexes past the cache are refused.
    uint32_t v = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 37, &v), dadstatus::kUnsupported);
    EXPECT_EQ(G.WriteTarnReg(h, 1000, 1), dadstatus::kUnsupported);
}

TEST_P(Tarn6Driver, MemoryRoundTripsAtEveryAlignment) {
    OpenAndStop();
    std::vector<uint32_t> words(1024);
    for (uint32_t i = 0; i < 1024; ++i) words[i] = 0x9E3779B9u * (i + 1);
    WriteWords(0x20000, words);
    std::vector<uint32_t> back(1024);
    ASSERT_EQ(G.ReadMemoryWords(h, 0x20000, back.data(), 1024, kAccessModeUnchanged), 0);
    EXPECT_EQ(back, words);
    EXPECT_EQ(G.ReadMemoryWords(h, 0x20000, back.data(), 1025, kAccessModeUnchanged), dadstatus::kUnsupported);
    for (uint32_t offset = 0; offset < 4; ++offset) {
        const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, static_cast<uint8_t>(offset)};
        uint8_t bback[7] = {};
        ASSERT_EQ(G.WriteMemoryBytes(h, 0x30000 + offset, bytes, 7, kAccessModeSavedCpsr), 0);
        ASSERT_EQ(G.ReadMemoryBytes(h, 0x30000 + offset, bback, 7, kAccessModeSavedCpsr), 0);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), std::vector<uint8_t>(bback, bback + 7)) << offset;
    }
    const uint16_t halves[3] = {0x1234, 0xBEEF, 0x0F0F};
    uint16_t hback[3] = {};
    ASSERT_EQ(G.WriteMemoryHalfwords(h, 0x30012, halves, 3, 0x10), 0);
    ASSERT_EQ(G.ReadMemoryHalfwords(h, 0x30012, hback, 3, 0x10), 0);
    EXPECT_EQ(std::vector<uint16_t>(halves, halves + 3), std::vector<uint16_t>(hback, hback + 3));
}

TEST_P(Tarn6Driver, AnAbortingAccessIsADataAbortAndTheCoreStaysUsable) {
    OpenAndStop();
    uint32_t w = 0;
    EXPECT_EQ(G.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), dadstatus::kDataAbort);
    EXPECT_EQ(G.WriteMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), dadstatus::kDataAbort);
    const uint32_t v = 0x600DF00D;
    ASSERT_EQ(G.WriteMemoryWords(h, 0x1000, &v, 1, kAccessModeUnchanged), 0);
    ASSERT_EQ(G.ReadMemoryWords(h, 0x1000, &w, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(w, v);
}

// A write in the configured byte order while the core runs in the other one switches bit 7 of
// the control register for the write and back afterwards, also when the write aborts.
TEST_P(Tarn6Driver, ByteOrderIsRestoredOnEveryWayOutOfAWrite) {
    g_byteOrder = 0;  // configured big-endian; the core runs little-endian
    OpenAndStop();
    auto control = [&] {
        uint32_t c = 0;
        EXPECT_EQ(G.ReadCPRegister(h, 15, 1, 1, 0, 0, 0, &c), 0);
        return c;
    };
    EXPECT_EQ(control() & 0x80, 0u);
    const uint8_t b = 0x11;
    ASSERT_EQ(G.WriteMemoryBytes(h, 0x2000, &b, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(control() & 0x80, 0u);
    EXPECT_EQ(G.WriteMemoryBytes(h, 0x40000000, &b, 1, kAccessModeUnchanged), dadstatus::kDataAbort);
    EXPECT_EQ(control() & 0x80, 0u);
    // The byte went in big-endian: it is the top byte of the little-endian word.
    uint32_t w = 0;
    ASSERT_EQ(G.ReadMemoryWords(h, 0x2000, &w, 1, kAccessModeUnchanged), 0);
    EXPECT_EQ(w >> 24, 0x11u);
}

struct StopCase {
    const char* name;
    uint32_t unit;
    uint32_t control;
    uint32_t address;
    uint32_t stopPc;
    uint32_t hit;
};

TEST_P(Tarn6Driver, BreakpointsWatchpointsAndVectorCatchStopAtTheRightPlace) {
    OpenAndStop();
    // 8000: MOV r3, #0x9000; 8004: ADD r2, #1; 8008: STR r2, [r3]; 800C: B 8004
    WriteWords(0x8000, {0xE3A03A09, 0xE2822001, 0xE5832000, 0xEAFFFFFC});
    std::vector<StopCase> cases = {{"breakpoint unit 3", 3, 31, 0x8008, 0x8008, 0}};
    if (GetParam() >= 1) cases.push_back({"watchpoint unit 16", 16, 239, 0x9000, 0x800C, 1});
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), 0);
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t set[14] = {c.address, 0, 0, 0, c.control, 0, 0, 1, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(G.SetBreak(h, c.unit, set), 0);
        ASSERT_EQ(G.StartExecution(h, 0, 0), 0);
        uint32_t cause = 9, hit = 9;
        ASSERT_EQ(RunUntilStopped(&cause, &hit), 1u);
        EXPECT_EQ(pc, c.stopPc);
        EXPECT_EQ(cause, 0u);
        EXPECT_EQ(hit, c.hit);
        const uint32_t clear[14] = {c.address, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(G.SetBreak(h, c.unit, clear), 0);
    }
    // The breakpoint instruction (the agent's software breakpoint) stops at itself.
    WriteWords(0x800C, {0xE120BE70});
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), 0);
    ASSERT_EQ(G.StartExecution(h, 0, 0), 0);
    {
        uint32_t cause = 9, hit = 9;
        ASSERT_EQ(RunUntilStopped(&cause, &hit), 1u);
        EXPECT_EQ(pc, 0x800Cu);
    }
    WriteWords(0x800C, {0xEAFFFFFC});
    // Vector catch on SWI: a SWI at 8004 stops at the vector in supervisor mode.
    WriteWords(0x8004, {0xEF000011});
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8004), 0);
    ASSERT_EQ(G.SetVectorCatch(h, 0xFF), 0);
    ASSERT_EQ(G.StartExecution(h, 0, 0), 0);
    uint32_t cause = 9, hit = 9;
    ASSERT_EQ(RunUntilStopped(&cause, &hit), 1u);
    EXPECT_EQ(pc, 0x8u);
    EXPECT_EQ(cpsr & 0x1F, 0x13u);
}

// Closing a connection whose core was never stopped writes nothing into the core.
TEST_P(Tarn6Driver, FinaliseWithoutADebugEntryLeavesTheRegistersAlone) {
    Open();
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x1234), 0);
    G.Finalise(h);
    h.state = nullptr;
    // A fresh connection finds the core where it was: at the reset vector's branch.
    OpenAndStop();
    EXPECT_EQ(pc, 0u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6Driver, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

}  // namespace
