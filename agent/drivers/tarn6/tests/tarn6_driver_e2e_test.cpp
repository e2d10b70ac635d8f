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
#include "agent/drivers/tests/fake_proxy.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tests/support/recording_transport.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

const DADGenOp& G = Tarn6_DADGenOp;

// `device` goes on the core's device line, `memory` after its memory lines. The core runs a fixed
// budget per driver call, so that a test's polls see it stop within a known number of calls (a
// budget of 0: in real time).
std::string Board(uint32_t revision, const std::string& device = "", const std::string& memory = "",
                  uint32_t budget = 20000) {
    return "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=Tarn611 irlen=4 idcode=0x16100F0F idcode_ir=14 scan_n=2 scsr=5\n"
           "device kind=tarn6 profile=Tarn611" +
           (budget != 0 ? " budget=" + std::to_string(budget) : std::string()) +
           " revision=" + std::to_string(revision) + device +
           "\n"
           "ram base=0 size=0x100000\n"
           "abort base=0x40000000 size=0x1000\n"
           "word address=0 value=0xEAFFFFFE\n" +
           memory;
}

uint8_t g_byteOrder = 255;
uint32_t g_cleanCodeAddress = 0;
std::vector<std::string> g_messages;

class Tarn6Driver : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        std::string error;
        const std::string text = Board(GetParam(), DeviceOptions(), MemoryLines(), Budget());
        ASSERT_TRUE(board.Start(text.c_str(), "tarn6.board", {4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        services.agent.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "Tarn611");
            *type = 'A';
            return 0;
        };
        services.agent.targetByteOrder = [] { return g_byteOrder; };
        services.breaks.cacheCleanCodeAddress = [] { return g_cleanCodeAddress; };
        services.client.displayMessage = [](void*, const char* text, const char*) {
            g_messages.emplace_back(text);
            return 0;
        };
        auto built = ppdbuild::BuildPpdImage(coreprofiles::Tarn611Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        if (h.state) G.Finalise(h);
        client.SetServerVersionForTesting(0);
        g_byteOrder = 255;
        g_cleanCodeAddress = 0;
        g_messages.clear();
        board.Stop();
    }
    virtual std::string DeviceOptions() const { return ""; }
    virtual std::string MemoryLines() const { return ""; }
    // Instructions the core runs per driver call while running.
    virtual uint32_t Budget() const { return 20000; }
    void Open() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        ASSERT_EQ(G.Initialise(0, nullptr, &desc, 'A', &scr, 0, 0, &h, &wpbp, nullptr, 0, &services),
                  DriverStatus::kOk);
        ASSERT_NE(h.state, nullptr);
    }
    void OpenAndStop() {
        Open();
        uint32_t entered = 0, cause = 0, hit = 0;
        ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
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
    std::vector<uint32_t> ReadWords(uint32_t address, uint32_t count) {
        std::vector<uint32_t> words(count);
        EXPECT_EQ(G.ReadMemoryWords(h, address, words.data(), count, kAccessModeUnchanged), DriverStatus::kOk);
        return words;
    }
    // Runs a program at 0x8000 that sends 1 to `last` over the comms channel, each as soon as the
    // last was taken, then waits on a branch to itself.
    void RunSender(uint32_t last) {
        using namespace tasm;
        WriteWords(0x8000, {
                               Mov(R1, Imm(0)),                      // 8000
                               Mrc(14, 0, R2, 0, 0, 0),              // 8004 the channel's status
                               Dp(TST, 0, R2, Imm(1)),               // 8008 the last word not yet taken
                               BranchAt(0x800C, 0x8004, false, NE),  // 800C
                               Add(R1, R1, Imm(1)),                  // 8010
                               Mcr(14, 0, R1, 1, 0, 0),              // 8014 the next word
                               Cmp(R1, Imm(last)),                   // 8018
                               BranchAt(0x801C, 0x8004, false, NE),  // 801C
                               BranchAt(0x8020, 0x8020),             // 8020
                           });
        ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
        ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
    }
    void WriteWords(uint32_t address, const std::vector<uint32_t>& words) {
        ASSERT_EQ(
            G.WriteMemoryWords(h, address, words.data(), static_cast<uint32_t>(words.size()), kAccessModeUnchanged),
            DriverStatus::kOk);
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::RecordingTransport transport;
    DriverServices services{.tapop = &client};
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
    ASSERT_EQ(G.GetChipType(h, name, &rev, &dc), DriverStatus::kOk);
    EXPECT_STREQ(name, "Tarn611");
    EXPECT_EQ(rev, GetParam());
    EXPECT_EQ(dc, 0xFFFFFFFFu);
    uint32_t w = 0, b = 0, first = 0;
    ASSERT_EQ(G.GetBreakDetails(h, 0, 0, &w, &b, &first), DriverStatus::kOk);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(w, GetParam() >= 1 ? 2u : 0u);
    EXPECT_EQ(first, 16u);
}

TEST_P(Tarn6Driver, RegisterCacheOfEveryModeGoesBackToTheCoreAtRestart) {
    OpenAndStop();
    // Indexes: 0-15 user, 16 CPSR, 17-19 supervisor r13, r14, SPSR, 20-22 abort, 23-25
    // undefined, 26-28 IRQ, 29-33 FIQ r8-r12, 34-36 FIQ r13, r14, SPSR.
    // A revision-0 core cannot write its SPSRs in debug state: the debugger's writes are refused.
    const auto spsr = [](uint32_t i) { return i == 19 || i == 22 || i == 25 || i == 28 || i == 36; };
    for (uint32_t i = 0; i < 37; ++i) {
        if (i == 15 || i == 16) continue;
        ASSERT_EQ(G.WriteTarnReg(h, i, 0x5000 + i),
                  GetParam() == 0 && spsr(i) ? DriverStatus::kRegisterReadOnly : DriverStatus::kOk)
            << i;
    }
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
    ASSERT_EQ(G.WriteTarnReg(h, 16, 0xD3), DriverStatus::kOk);
    const uint32_t loop = 0xEAFFFFFE;
    WriteWords(0x8000, {loop});
    ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
    uint32_t entered = 0, cause = 0, hit = 0;
    ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    ASSERT_EQ(entered, 1u);
    EXPECT_EQ(pc, 0x8000u);
    for (uint32_t i = 0; i < 37; ++i) {
        if (i == 15 || i == 16) continue;
        if (GetParam() == 0 && spsr(i)) continue;
        uint32_t v = 0;
        ASSERT_EQ(G.ReadTarnReg(h, i, &v), DriverStatus::kOk) << i;
        EXPECT_EQ(v, 0x5000 + i) << i;
    }
    // Indexes past the cache are refused.
    uint32_t v = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 37, &v), DriverStatus::kUnsupported);
    EXPECT_EQ(G.WriteTarnReg(h, 1000, 1), DriverStatus::kUnsupported);
}

TEST_P(Tarn6Driver, MemoryRoundTripsAtEveryAlignment) {
    OpenAndStop();
    std::vector<uint32_t> words(1024);
    for (uint32_t i = 0; i < 1024; ++i) words[i] = 0x9E3779B9u * (i + 1);
    WriteWords(0x20000, words);
    std::vector<uint32_t> back(1024);
    ASSERT_EQ(G.ReadMemoryWords(h, 0x20000, back.data(), 1024, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(back, words);
    EXPECT_EQ(G.ReadMemoryWords(h, 0x20000, back.data(), 1025, kAccessModeUnchanged), DriverStatus::kUnsupported);
    for (uint32_t offset = 0; offset < 4; ++offset) {
        const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, static_cast<uint8_t>(offset)};
        uint8_t bback[7] = {};
        ASSERT_EQ(G.WriteMemoryBytes(h, 0x30000 + offset, bytes, 7, kAccessModeSavedCpsr), DriverStatus::kOk);
        ASSERT_EQ(G.ReadMemoryBytes(h, 0x30000 + offset, bback, 7, kAccessModeSavedCpsr), DriverStatus::kOk);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), std::vector<uint8_t>(bback, bback + 7)) << offset;
    }
    const uint16_t halves[3] = {0x1234, 0xBEEF, 0x0F0F};
    uint16_t hback[3] = {};
    ASSERT_EQ(G.WriteMemoryHalfwords(h, 0x30012, halves, 3, 0x10), DriverStatus::kOk);
    ASSERT_EQ(G.ReadMemoryHalfwords(h, 0x30012, hback, 3, 0x10), DriverStatus::kOk);
    EXPECT_EQ(std::vector<uint16_t>(halves, halves + 3), std::vector<uint16_t>(hback, hback + 3));
}

TEST_P(Tarn6Driver, AnAbortingAccessIsADataAbortAndTheCoreStaysUsable) {
    OpenAndStop();
    uint32_t w = 0;
    EXPECT_EQ(G.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    EXPECT_EQ(G.WriteMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    const uint32_t v = 0x600DF00D;
    ASSERT_EQ(G.WriteMemoryWords(h, 0x1000, &v, 1, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(G.ReadMemoryWords(h, 0x1000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(w, v);
}

// A write in the configured byte order while the core runs in the other one switches bit 7 of
// the control register for the write and back afterwards, also when the write aborts.
TEST_P(Tarn6Driver, ByteOrderIsRestoredOnEveryWayOutOfAWrite) {
    g_byteOrder = 0;  // configured big-endian; the core runs little-endian
    OpenAndStop();
    auto control = [&] {
        uint32_t c = 0;
        EXPECT_EQ(G.ReadCPRegister(h, 15, 1, 1, 0, 0, 0, &c), DriverStatus::kOk);
        return c;
    };
    EXPECT_EQ(control() & 0x80, 0u);
    const uint8_t b = 0x11;
    ASSERT_EQ(G.WriteMemoryBytes(h, 0x2000, &b, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(control() & 0x80, 0u);
    EXPECT_EQ(G.WriteMemoryBytes(h, 0x40000000, &b, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    EXPECT_EQ(control() & 0x80, 0u);
    // The byte went in big-endian: it is the top byte of the little-endian word.
    uint32_t w = 0;
    ASSERT_EQ(G.ReadMemoryWords(h, 0x2000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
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
    // The agent numbers the watchpoint units from 0 and the breakpoint units from 16.
    std::vector<StopCase> cases = {{"breakpoint unit 3", 16 + 3, 31, 0x8008, 0x8008, 0}};
    if (GetParam() >= 1) cases.push_back({"watchpoint unit 0", 0, 239, 0x9000, 0x800C, 1});
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t set[14] = {c.address, 0, 0, 0, c.control, 0, 0, 1, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(G.SetBreak(h, c.unit, set), DriverStatus::kOk);
        ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
        uint32_t cause = 9, hit = 9;
        ASSERT_EQ(RunUntilStopped(&cause, &hit), 1u);
        EXPECT_EQ(pc, c.stopPc);
        EXPECT_EQ(cause, 0u);
        EXPECT_EQ(hit, c.hit);
        const uint32_t clear[14] = {c.address, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(G.SetBreak(h, c.unit, clear), DriverStatus::kOk);
    }
    // The breakpoint instruction (the agent's software breakpoint) stops at itself.
    WriteWords(0x800C, {0xE120BE70});
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
    ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
    {
        uint32_t cause = 9, hit = 9;
        ASSERT_EQ(RunUntilStopped(&cause, &hit), 1u);
        EXPECT_EQ(pc, 0x800Cu);
    }
    WriteWords(0x800C, {0xEAFFFFFC});
    // Vector catch on SWI: a SWI at 8004 stops at the vector in supervisor mode.
    WriteWords(0x8004, {0xEF000011});
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8004), DriverStatus::kOk);
    ASSERT_EQ(G.SetVectorCatch(h, 0xFF), DriverStatus::kOk);
    ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
    uint32_t cause = 9, hit = 9;
    ASSERT_EQ(RunUntilStopped(&cause, &hit), 1u);
    EXPECT_EQ(pc, 0x8u);
    EXPECT_EQ(cpsr & 0x1F, 0x13u);
}

using fakeproxy::g_proxy;

class Tarn6DriverProxy : public Tarn6Driver {
protected:
    void SetUp() override {
        Tarn6Driver::SetUp();
        fakeproxy::Install(services);
    }
    // Runs the loop at 0x8000 and tells whether it stopped at 0x8008 within a few polls.
    bool StopsAt8008() {
        EXPECT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
        EXPECT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
        uint32_t cause = 9, hit = 9;
        const bool stopped = RunUntilStopped(&cause, &hit) != 0;
        if (!stopped) {
            uint32_t entered = 0;
            EXPECT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        }
        return stopped && pc == 0x8008;
    }
};

struct ProxyCase {
    const char* name;
    uint32_t unit;
    uint32_t values[14];
    std::vector<RDI_Word> inputs, instructions;
};

// The three writes of a unit go to the proxy as one code sequence, with the calling-proxy flag
// set around the call; the proxy's answer is the result and the driver writes nothing itself.
TEST_P(Tarn6DriverProxy, UnitWritesGoToTheProxyAsOneCodeSequence) {
    OpenAndStop();
    const ProxyCase cases[] = {
        // Below 32 MB the address is combined with register 6.
        {"breakpoint unit 3",
         16 + 3,
         {0x8008, 0, 0, 0, 31, 0, 0x1, 1, 0, 0, 0, 1, 0, 0},
         {0, 0x8009, 31},
         {0xEE000EF3, 0xEE001ED3, 0xEE002EF3}},
        {"watchpoint unit 1 above 32 MB",
         1,
         {0x42000000, 0, 0, 0, 239, 0, 0x3, 0, 0, 0, 0, 1, 0, 0},
         {0, 0x42000000, 239},
         {0xEE000EB1, 0xEE001E91, 0xEE002EB1}},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakeproxy::ExpectOneRegisterWrite([&] { return G.SetBreak(h, c.unit, c.values); }, c.inputs, c.instructions);
    }
    // Nothing reached the core: the loop runs past 0x8008.
    WriteWords(0x8000, {0xE3A03A09, 0xE2822001, 0xE5832000, 0xEAFFFFFC});
    EXPECT_FALSE(StopsAt8008());
    // An unchanged unit asks nothing of the proxy.
    g_proxy.requests.clear();
    const uint32_t unchanged[14] = {0x8008, 0, 0, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(G.SetBreak(h, 16 + 3, unchanged), DriverStatus::kOk);
    EXPECT_TRUE(g_proxy.requests.empty());
}

// The proxy's failure comes back unchanged, with the flag put back as it was.
TEST_P(Tarn6DriverProxy, TheProxysFailureIsTheResult) {
    OpenAndStop();
    const uint32_t set[14] = {0x8008, 0, 0, 0, 31, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    for (int answer : {RDIError_IllegalInstruction, RDIError_ProxyCallInProgress, 128}) {
        g_proxy.answer = answer;
        g_proxy.callingFlag = 0;
        EXPECT_EQ(G.SetBreak(h, 16 + 3, set), AsDriverStatus(answer));
        EXPECT_EQ(g_proxy.callingFlag, 0);
    }
    EXPECT_EQ(g_proxy.requests.size(), 3u);
}

// Without the code-sequence flag, or with a proxy that has no info procedure, the driver writes
// the unit itself and the breakpoint stops the core.
TEST_P(Tarn6DriverProxy, WithoutCodeSequencesTheDriverWritesTheUnit) {
    OpenAndStop();
    WriteWords(0x8000, {0xE3A03A09, 0xE2822001, 0xE5832000, 0xEAFFFFFC});
    const uint32_t set[14] = {0x8008, 0, 0, 0, 31, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    g_proxy.codeSequences = 0;
    ASSERT_EQ(G.SetBreak(h, 16 + 3, set), DriverStatus::kOk);
    EXPECT_TRUE(StopsAt8008());
    const uint32_t clear[14] = {0x8008, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(G.SetBreak(h, 16 + 3, clear), DriverStatus::kOk);
    g_proxy.codeSequences = 1;
    g_proxy.vector.info = nullptr;
    ASSERT_EQ(G.SetBreak(h, 16 + 3, set), DriverStatus::kOk);
    EXPECT_TRUE(StopsAt8008());
    EXPECT_TRUE(g_proxy.requests.empty());
}

// The comms channel while the core runs: a poll takes every word the core has ready (its program
// writes five, each as soon as the last was taken), and a poll of the empty channel costs one scan
// (on revision 0 the read of its status register, which says the channel is empty).
TEST_P(Tarn6Driver, APollTakesEveryWordTheCoreHasReadyAndAnEmptyOneCostsOneScan) {
    OpenAndStop();
    ASSERT_NO_FATAL_FAILURE(RunSender(5));
    uint32_t words[64] = {}, count = 0;
    ASSERT_EQ(G.ReadDCCData(h, words, 64, &count), DriverStatus::kOk);
    EXPECT_EQ(std::vector<uint32_t>(words, words + count), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    transport.Clear();
    ASSERT_EQ(G.ReadDCCData(h, words, 64, &count), DriverStatus::kOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(transport.Requests().size(), 1u);
}

// Closing a connection whose core was never stopped writes nothing into the core.
// Coprocessors 10 and 11 answer only while their enable bit (coprocessor 10, opcode-1 7,
// register 8, bit 30) is set: a debugger access (flag set) turns it on for the one transfer and
// leaves the enable register as it was; the driver's own access (flag clear) is refused.
TEST_P(Tarn6Driver, TheNumericCoprocessorIsEnabledForTheDebuggersAccessOnly) {
    OpenAndStop();
    constexpr uint8_t kOpc1Seven = 7u << 5;
    uint32_t v = 0;
    EXPECT_EQ(G.ReadCPRegister(h, 10, 1, 0, 0, kOpc1Seven | 1, 0, &v), DriverStatus::kUnsupported);
    const uint32_t w = 0x00C0FFEE;
    ASSERT_EQ(G.WriteCPRegister(h, 11, 1, 0, 0, kOpc1Seven | 1, 1, &w), DriverStatus::kOk);
    ASSERT_EQ(G.ReadCPRegister(h, 10, 1, 0, 0, kOpc1Seven | 1, 1, &v), DriverStatus::kOk);
    EXPECT_EQ(v, w);
    ASSERT_EQ(G.ReadCPRegister(h, 10, 8, 0, 0, kOpc1Seven | 8, 1, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0u);
    // Enabled by the debugger, the register stays enabled.
    const uint32_t on = 1u << 30;
    ASSERT_EQ(G.WriteCPRegister(h, 10, 8, 0, 0, kOpc1Seven | 8, 1, &on), DriverStatus::kOk);
    ASSERT_EQ(G.ReadCPRegister(h, 10, 1, 0, 0, kOpc1Seven | 1, 0, &v), DriverStatus::kOk);
    EXPECT_EQ(v, w);
    ASSERT_EQ(G.ReadCPRegister(h, 10, 8, 0, 0, kOpc1Seven | 8, 1, &v), DriverStatus::kOk);
    EXPECT_EQ(v, on);
}

// A prefetch abort's address (register 6, variant 1): saved at the stop and read live, on both
// revisions (revision 0 shows the register only after a write to it).
TEST_P(Tarn6Driver, TheInstructionFaultAddressIsSavedAndReadLive) {
    OpenAndStop();
    WriteWords(0x8000, {0xE3A0F101});  // MOV pc, #0x40000000 (an aborting region)
    WriteWords(0xC, {0xEAFFFFFE});     // the prefetch abort vector: B .
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
    ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
    uint32_t entered = 0, cause = 0, hit = 0;
    ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    ASSERT_EQ(entered, 1u);
    EXPECT_EQ(pc, 0xCu);
    uint32_t saved = 0, live = 0;
    ASSERT_EQ(G.ReadCPRegister(h, 15, 6, 1, 0x20, 6, 1, &saved), DriverStatus::kOk);
    ASSERT_EQ(G.ReadCPRegister(h, 15, 6, 1, 0x20, 6, 0, &live), DriverStatus::kOk);
    EXPECT_EQ(saved, 0x40000000u);
    EXPECT_EQ(live, 0x40000000u);
    const uint32_t v = 0x1234;
    EXPECT_EQ(G.WriteCPRegister(h, 15, 6, 1, 0x20, 6, 1, &v),
              GetParam() == 0 ? DriverStatus::kRegisterReadOnly : DriverStatus::kOk);
}

// The operations every family shares work on the Tarn6 connection: the download flag is the
// server's private flag 0x8 of the connection, the private flags read back what was written, the
// interface bits answer, and a log string reaches the server.
TEST_P(Tarn6Driver, TheCommonOperationsWorkOnTheConnection) {
    OpenAndStop();
    uint32_t flags = 0;
    ASSERT_EQ(G.IndicateDownloadInProgress(h, 1), DriverStatus::kOk);
    ASSERT_EQ(G.ReadPrivateFlags(h, &flags), DriverStatus::kOk);
    EXPECT_EQ(flags & 0x8u, 0x8u);
    ASSERT_EQ(G.IndicateDownloadInProgress(h, 0), DriverStatus::kOk);
    ASSERT_EQ(G.ReadPrivateFlags(h, &flags), DriverStatus::kOk);
    EXPECT_EQ(flags & 0x8u, 0u);
    ASSERT_EQ(G.WritePrivateFlags(h, flags | 0x8), DriverStatus::kOk);
    ASSERT_EQ(G.ReadPrivateFlags(h, &flags), DriverStatus::kOk);
    EXPECT_EQ(flags & 0x8u, 0x8u);
    ASSERT_EQ(G.WritePrivateFlags(h, flags & ~0x8u), DriverStatus::kOk);
    uint32_t bit = 9;
    EXPECT_EQ(G.ReadIOBit(h, 1, &bit), DriverStatus::kOk);
    EXPECT_LE(bit, 1u);
    EXPECT_EQ(G.ReadIOBit(h, 5, &bit), DriverStatus::kUnsupported);
    EXPECT_EQ(G.SetLogging(h, 1), DriverStatus::kOk);
    EXPECT_EQ(G.LogString(h, "a line from the Tarn6 driver"), DriverStatus::kOk);
    // After a test-logic reset the driver selects its chains afresh: the core still answers.
    ASSERT_EQ(G.AssertTestLogicResetBit(h, 1), DriverStatus::kOk);
    uint32_t w = 0, b = 0, first = 0;
    ASSERT_EQ(G.GetBreakDetails(h, 0, 0, &w, &b, &first), DriverStatus::kOk);
    EXPECT_EQ(b, 6u);
}

TEST_P(Tarn6Driver, FinaliseWithoutADebugEntryLeavesTheRegistersAlone) {
    Open();
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x1234), DriverStatus::kOk);
    G.Finalise(h);
    h.state = nullptr;
    // A fresh connection finds the core where it was: at the reset vector's branch.
    OpenAndStop();
    EXPECT_EQ(pc, 0u);
}

// A core whose caches are on out of reset, with 12 words of its own at 0xFFFE0 (8 in RAM, the
// last 4 in a ROM page that follows it) and at 0x50.
const std::vector<uint32_t> kStoreLoop = {0xE3A03A09, 0xE2822001, 0xE5832000, 0xEAFFFFFC};

class Tarn6DriverCaches : public Tarn6Driver {
protected:
    std::string DeviceOptions() const override { return " caches=yes" + cacheType_; }
    std::string MemoryLines() const override {
        std::string lines = "rom base=0x100000 size=0x1000\n";
        for (uint32_t a : {0x50u, 0xFFFE0u})
            for (uint32_t i = 0; i < 12; ++i)
                lines += "word address=" + std::to_string(a + 4 * i) + " value=" + std::to_string(Own(a, i)) + "\n";
        return lines;
    }
    static uint32_t Own(uint32_t area, uint32_t i) { return 0xC0DE0000u + area + i; }
    static std::vector<uint32_t> OwnWords(uint32_t area, uint32_t count) {
        std::vector<uint32_t> w;
        for (uint32_t i = 0; i < count; ++i) w.push_back(Own(area, i));
        return w;
    }
    // Runs the store loop (r2 counts up and is stored at 0x9000) for a while and stops it; the
    // counter's value at the stop.
    uint32_t RunStoreLoopAndStop() {
        uint32_t entered = 0, cause = 0, hit = 0;
        EXPECT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
        EXPECT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
        EXPECT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        EXPECT_EQ(entered, 1u);
        uint32_t r2 = 0;
        EXPECT_EQ(G.ReadTarnReg(h, 2, &r2), DriverStatus::kOk);
        return r2;
    }
    // A word as memory holds it, behind the data cache: read with the data cache switched off
    // (coprocessor 15 register 1, bit 2) and on again.
    uint32_t BehindTheCache(uint32_t address) {
        uint32_t control = 0;
        EXPECT_EQ(G.ReadCPRegister(h, 15, 1, 0, 0, 1, 0, &control), DriverStatus::kOk);
        const uint32_t off = control & ~4u;
        EXPECT_EQ(G.WriteCPRegister(h, 15, 1, 0, 0, 1, 0, &off), DriverStatus::kOk);
        const uint32_t word = ReadWords(address, 1)[0];
        EXPECT_EQ(G.WriteCPRegister(h, 15, 1, 0, 0, 1, 0, &control), DriverStatus::kOk);
        return word;
    }
    // Opens with the clean code at 0x50 and stops the store loop twice: the program's store is in
    // memory when the stop cleaned the data cache; the borrowed words are always given back; the
    // warning shows once when the clean could not be done.
    void StopTwice(bool cleaned) {
        g_cleanCodeAddress = 0x50;
        OpenAndStop();
        WriteWords(0x8000, kStoreLoop);
        for (int stop = 0; stop < 2; ++stop) {
            const uint32_t r2 = RunStoreLoopAndStop();
            const uint32_t stored = BehindTheCache(0x9000);
            if (cleaned)
                EXPECT_TRUE(stored == r2 || stored == r2 - 1) << stored << " " << r2;
            else
                EXPECT_EQ(stored, 0u);
            EXPECT_EQ(ReadWords(0x50, 12), OwnWords(0x50, 12));
        }
        EXPECT_EQ(Warnings(), cleaned ? 0u : 1u);
    }
    size_t Warnings() const {
        size_t n = 0;
        for (const std::string& m : g_messages) n += m.rfind("Unable to clean the cache", 0) == 0;
        return n;
    }
    std::string cacheType_;
};

// Every stop cleans the data cache with the code at the clean-code address: what the program
// stored is in memory for the debugger, and the 12 words there are the program's again.
TEST_P(Tarn6DriverCaches, EveryStopCleansTheDataCacheAndGivesTheBorrowedWordsBack) {
    g_cleanCodeAddress = 0x50;
    OpenAndStop();
    EXPECT_EQ(ReadWords(0x50, 12), OwnWords(0x50, 12));
    WriteWords(0x8000, kStoreLoop);
    for (int stop = 0; stop < 2; ++stop) {
        const uint32_t r2 = RunStoreLoopAndStop();
        ASSERT_GT(r2, 1u);
        // The core stopped after the store of the counter or before the next one.
        const uint32_t stored = BehindTheCache(0x9000);
        EXPECT_TRUE(stored == r2 || stored == r2 - 1) << stored << " " << r2 << " stop " << stop;
        EXPECT_EQ(ReadWords(0x50, 12), OwnWords(0x50, 12)) << stop;
    }
    // The stop reports the program's PC and registers, not the clean code's.
    EXPECT_GE(pc, 0x8004u);
    EXPECT_LE(pc, 0x800Cu);
    EXPECT_EQ(Warnings(), 0u);
    // After close the words are still the program's (the core stays halted: the next session
    // finds it stopped).
    G.Finalise(h);
    h.state = nullptr;
    g_cleanCodeAddress = 0;
    Open();
    uint32_t entered = 0, cause = 0, hit = 0;
    ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    ASSERT_EQ(entered, 1u);
    EXPECT_EQ(ReadWords(0x50, 12), OwnWords(0x50, 12));
}

// Clean code that does not read back (its last 4 words fall in ROM, where writes are lost): the 8
// words that did change in RAM are written back, the stop still succeeds and the warning is shown once.
TEST_P(Tarn6DriverCaches, ACleanThatCouldNotBeWrittenStillGivesTheWordsBackAndWarnsOnce) {
    g_cleanCodeAddress = 0xFFFE0;
    OpenAndStop();
    EXPECT_EQ(Warnings(), 1u);
    EXPECT_EQ(ReadWords(0xFFFE0, 12), OwnWords(0xFFFE0, 12));
    WriteWords(0x8000, kStoreLoop);
    const uint32_t r2 = RunStoreLoopAndStop();
    EXPECT_EQ(ReadWords(0xFFFE0, 12), OwnWords(0xFFFE0, 12));
    EXPECT_EQ(Warnings(), 1u);
    // Nothing was cleaned: the program's store is only in the cache, where the debugger sees it.
    const uint32_t seen = ReadWords(0x9000, 1)[0];
    EXPECT_TRUE(seen == r2 || seen == r2 - 1) << seen << " " << r2;
    EXPECT_EQ(BehindTheCache(0x9000), 0u);
}

// With cleaning switched off (address 0) the program's store stays in the cache, out of memory,
// and no warning is shown.
TEST_P(Tarn6DriverCaches, WithTheCleanCodeAddressZeroNothingIsCleaned) {
    OpenAndStop();
    WriteWords(0x8000, kStoreLoop);
    EXPECT_NE(RunStoreLoopAndStop(), 0u);
    EXPECT_EQ(BehindTheCache(0x9000), 0u);
    EXPECT_EQ(Warnings(), 0u);
}

// Data caches of other sizes than 16 and 32 KB: the clean code walks the geometry the cache type
// register gives (an 8 KB cache); one it cannot walk (a way smaller than a line) is shown once as
// the warning, and the core stays debuggable.
class Tarn6DriverSmallCache : public Tarn6DriverCaches {
protected:
    Tarn6DriverSmallCache() { cacheType_ = " cache_type=0x0F112152"; }
};
class Tarn6DriverTinyCache : public Tarn6DriverCaches {
protected:
    Tarn6DriverTinyCache() { cacheType_ = " cache_type=0x0F012152"; }
};

// A core slow to run the clean code (two instructions per driver call: the clean needs far more
// than 500 tests): the stop waits for it rather than giving up after a count of tests, which a
// quick link makes before a busy host has run the core.
class Tarn6DriverSlowCore : public Tarn6DriverCaches {
protected:
    uint32_t Budget() const override { return 2; }
};

// A core in real time, whose program refills the comms channel between two scans of one macro.
class Tarn6DriverRealTime : public Tarn6Driver {
protected:
    uint32_t Budget() const override { return 0; }
};

// A poll takes the words of a program that sends them as fast as they are taken: in order, each
// once, in fewer requests than words from revision 1 on (the captures go in runs of one macro).
TEST_P(Tarn6DriverRealTime, APollTakesAProgramsRunOfWordsInFewRequests) {
    OpenAndStop();
    ASSERT_NO_FATAL_FAILURE(RunSender(40));
    transport.Clear();
    std::vector<uint32_t> words;
    for (int poll = 0; poll < 200 && words.size() < 40; ++poll) {
        uint32_t got[64] = {}, count = 0;
        ASSERT_EQ(G.ReadDCCData(h, got, 64, &count), DriverStatus::kOk);
        words.insert(words.end(), got, got + count);
    }
    std::vector<uint32_t> expected(40);
    for (uint32_t i = 0; i < 40; ++i) expected[i] = i + 1;
    EXPECT_EQ(words, expected);
    if (GetParam() >= 1) {
        EXPECT_LT(transport.Requests().size(), 20u);
    }
}

TEST_P(Tarn6DriverSmallCache, AnEightKilobyteDataCacheIsCleanedByItsGeometry) { StopTwice(true); }
TEST_P(Tarn6DriverSlowCore, TheStopWaitsForACleanThatTakesMoreThanFiveHundredTests) { StopTwice(true); }
TEST_P(Tarn6DriverTinyCache, ACacheTheCleanCannotWalkIsShownOnceAndTheCoreStaysDebuggable) { StopTwice(false); }

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6DriverSmallCache, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });
INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6DriverSlowCore, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });
INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6DriverTinyCache, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6DriverCaches, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6DriverProxy, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6DriverRealTime, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6Driver, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

}  // namespace
