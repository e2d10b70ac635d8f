// Core registers by mode and mask, coprocessor access, the coprocessor instructions run
// on the virtual core's instruction set, and code run in debug state, against the fake driver.
#include <gtest/gtest.h>

#include "agent/core/base/core_seams.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/memory/memory.h"
#include "agent/core/registers/registers.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_driver.h"
#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"

namespace {

using fakedriver::TheTarget;

class RegistersTest : public ::testing::Test {
protected:
    void SetUp() override {
        desc_ = std::make_unique<fakedriver::FakeDesc>(true);
        Edge_Agent() = fakedriver::NewStoppedState(*desc_, true);
        for (uint32_t i = 0; i < 42; ++i) TheTarget().regs[i] = 0x1000 + i;
    }
    void TearDown() override {
        DAD_SetCoreSeams(Edge_Agent(), nullptr);
        DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
    }
    std::unique_ptr<fakedriver::FakeDesc> desc_;
};

TEST_F(RegistersTest, DriverIndicesByModeAndRegister) {
    struct Case {
        uint32_t mode, reg, index;
    } cases[] = {
        {0, 3, 3},
        {0, 15, 15},
        {1, 0x10000, 15},
        {2, 0x20000, 16},
        {1, 0x40000, 36},
        {2, 0x40000, 28},
        {3, 0x40000, 19},
        {7, 0x40000, 22},
        {11, 0x40000, 25},
        {0, 0x40000, kNoDriverRegister},
        {3, 13, 17},
        {3, 14, 18},
        {7, 13, 20},
        {11, 14, 24},
        {2, 13, 26},
        {1, 8, 29},
        {1, 14, 35},
        {0, 8, kNoDriverRegister},
        {3, 12, kNoDriverRegister},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConvertTarnModeAndRegToDADReg(c.mode, c.reg), c.index) << c.mode << " " << std::hex << c.reg;
}

TEST_F(RegistersTest, ReadsByModeAndMask) {
    RDI_Word values[19] = {};
    // FIQ mode: r0-r7 direct, r8-r14 banked (29-35), then the PC twice.
    TheTarget().regReads.clear();
    ASSERT_EQ(DAD_RDI_CPUreadproc(Edge_Agent(), MH_TARN_CORE, 1, 0x1FFFF, values), 0);
    std::vector<uint32_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 29, 30, 31, 32, 33, 34, 35, 15, 15};
    EXPECT_EQ(TheTarget().regReads, expected);
    EXPECT_EQ(values[8], 0x1000u + 29);
    // The current mode from the CPSR: system mode reads the user bank; its SPSR does not exist.
    TheTarget().regs[16] = 0xDF;
    TheTarget().regReads.clear();
    EXPECT_EQ(DAD_RDI_CPUreadproc(Edge_Agent(), MH_TARN_CORE, RDIMode_Curr, 0x7FFFF, values),
              RDIError_BadCPUStateSetting);
    ASSERT_EQ(DAD_RDI_CPUreadproc(Edge_Agent(), MH_TARN_CORE, RDIMode_Curr, 0x3FFFF, values), 0);
    EXPECT_EQ(values[13], 0x1000u + 13);
    EXPECT_EQ(values[17], 0xDFu);
    // Supervisor mode: its own r13, r14 and SPSR.
    ASSERT_EQ(DAD_RDI_CPUreadproc(Edge_Agent(), MH_TARN_CORE, 3, 0x46000, values), 0);
    EXPECT_EQ(values[0], 0x1000u + 17);
    EXPECT_EQ(values[1], 0x1000u + 18);
    EXPECT_EQ(values[2], 0x1000u + 19);
    EXPECT_EQ(DAD_RDI_CPUreadproc(Edge_Agent(), MH_TARN_CORE, 0, 0x80000, values), RDIError_BadCPUStateSetting);
    Edge_Agent()->exec.coreRunning = 1;
    EXPECT_EQ(DAD_RDI_CPUreadproc(Edge_Agent(), MH_TARN_CORE, 0, 1, values), RDIError_NotAllowedWhilstExecuting);
}

TEST_F(RegistersTest, WritesAndThePcWriteBack) {
    // An unchanged PC is not written.
    RDI_Word same[2] = {0x1000 + 15, 0x1000 + 15};
    TheTarget().regWrites.clear();
    ASSERT_EQ(DAD_RDI_CPUwriteproc(Edge_Agent(), MH_TARN_CORE, 0, 0x18000, same), 0);
    EXPECT_TRUE(TheTarget().regWrites.empty());
    // Both PC bits: the second value wins and is written once.
    RDI_Word pcs[3] = {0xAA, 0x8000, 0x9000};
    ASSERT_EQ(DAD_RDI_CPUwriteproc(Edge_Agent(), MH_TARN_CORE, 1, 0x18100, pcs), 0);
    EXPECT_EQ(TheTarget().regWrites, (std::vector<uint32_t>{29, 15}));
    EXPECT_EQ(TheTarget().regs[15], 0x9000u);
    EXPECT_EQ(TheTarget().regs[29], 0xAAu);
    RDI_Word spsr = 0x10;
    EXPECT_EQ(DAD_RDI_CPUwriteproc(Edge_Agent(), MH_TARN_CORE, 0, 0x40000, &spsr), RDIError_BadCPUStateSetting);
    ASSERT_EQ(DAD_RDI_CPUwriteproc(Edge_Agent(), MH_TARN_CORE, 2, 0x40000, &spsr), 0);
    EXPECT_EQ(TheTarget().regs[28], 0x10u);
}

TEST_F(RegistersTest, DebugCodeRunsWithInterruptsOffAndStops) {
    // The interrupt bits are set, never added: a CPSR that has them keeps its mode.
    EXPECT_EQ(DebugCodeCpsr(0xDF, 0), 0xDFu);
    EXPECT_EQ(DebugCodeCpsr(0x10, 0), 0xD0u);
    EXPECT_EQ(DebugCodeCpsr(0x10, 1), 0xD3u);
    TheTarget().regs[16] = 0xD3;
    TheTarget().pollsUntilStop = 3;
    TheTarget().stopPc = 0x24;
    EXPECT_EQ(ExecuteDebugCode(Edge_Agent(), 0, 0x20, 0), 0);
    EXPECT_EQ(TheTarget().startCpsr, 0xD3u);
    EXPECT_EQ(TheTarget().startAddress, 0x20u);
    TheTarget().stopPc = 0x4;  // stopped on the undefined-instruction vector: the core refused the code
    EXPECT_EQ(ExecuteDebugCode(Edge_Agent(), 1, 0x20, 0), RDIError_UndefinedInstruction);
    TheTarget().stopPc = 0x10;  // stopped anywhere else before the code
    EXPECT_EQ(ExecuteDebugCode(Edge_Agent(), 1, 0x20, 0), RdiErrorFromDriverStatus(2));
    TheTarget().stopCause = 36;  // the server stopped it
    EXPECT_EQ(ExecuteDebugCode(Edge_Agent(), 1, 0x20, 0), 292);
}

struct PointLog {
    std::vector<uint32_t> set;
    int cleared = 0;
} g_points;

TEST_F(RegistersTest, CodeSequencesAndCoprocessorReads) {
    AgentCoreSeams seams{};
    seams.setBreakpoint = [](DAD_AgentState*, uint32_t address, RDI_PointHandle* h) {
        g_points.set.push_back(address);
        *h = reinterpret_cast<RDI_PointHandle>(static_cast<uintptr_t>(address + 1));
        return 0;
    };
    seams.clearBreakpoint = [](DAD_AgentState*, RDI_PointHandle) {
        ++g_points.cleared;
        return 0;
    };
    DAD_SetCoreSeams(Edge_Agent(), &seams);
    g_points = {};
    const std::vector<uint8_t> before(TheTarget().memory.begin() + 0x20, TheTarget().memory.begin() + 0x48);
    TheTarget().stopPc = 0x24;
    // Coprocessor 15 register 1: one transfer into r2 in the code area.
    CoProDescription& cp15 = Edge_Agent()->ident.coproDesc[15];
    cp15.present = true;
    CoProRange r;
    r.first = 0;
    r.last = 2;
    r.size = 4;
    r.bytes[0] = kCoProReadable;
    r.bytes[1] = 0x10;  // A
    r.bytes[2] = 1;     // B
    cp15.ranges.push_back(r);
    CoProRange ro = r;
    ro.first = ro.last = 3;
    ro.bytes[0] = 0;
    cp15.ranges.push_back(ro);
    TheTarget().regs[2] = 0xC0FFEE;
    RDI_Word value = 0;
    ASSERT_EQ(DAD_RDI_CPreadproc(Edge_Agent(), MH_TARN_CORE, 15, 0x2, &value), 0);
    EXPECT_EQ(value, 0xC0FFEEu);
    EXPECT_EQ(g_points.set, (std::vector<uint32_t>{0x24, 0x4}));
    EXPECT_EQ(g_points.cleared, 2);
    // The code area holds the user's memory again.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), TheTarget().memory.begin() + 0x20));
    // Refusals that never touch the target.
    TheTarget().starts = 0;
    EXPECT_EQ(DAD_RDI_CPreadproc(Edge_Agent(), MH_TARN_CORE, 15, 0x8, &value), 137);
    EXPECT_EQ(DAD_RDI_CPreadproc(Edge_Agent(), MH_TARN_CORE, 15, 0x10, &value), 136);
    EXPECT_EQ(DAD_RDI_CPreadproc(Edge_Agent(), MH_TARN_CORE, 14, 0x1, &value), 135);
    EXPECT_EQ(DAD_RDI_CPreadproc(Edge_Agent(), MH_TARN_CORE, 16, 0x1, &value), 135);
    EXPECT_EQ(TheTarget().starts, 0);
    // A sequence longer than the code area is refused as code the agent cannot run.
    uint32_t code[10] = {};
    EXPECT_EQ(RunCodeSequence(Edge_Agent(), 10, code, 1, 0, 0, nullptr, nullptr, 0, nullptr),
              RDIError_IllegalInstruction);
    EXPECT_EQ(RunCodeSequence(Edge_Agent(), 8, code, 1, 0, 0, nullptr, nullptr, 8, &value),
              RDIError_IllegalInstruction);
}

TEST_F(RegistersTest, CoprocessorReadsTakeTheirPath) {
    AgentCoreSeams seams{};
    seams.setBreakpoint = [](DAD_AgentState*, uint32_t, RDI_PointHandle* h) {
        *h = reinterpret_cast<RDI_PointHandle>(1);
        return 0;
    };
    DAD_SetCoreSeams(Edge_Agent(), &seams);
    TheTarget().stopPc = 0x24;
    const uint32_t userWord = TheTarget().Get(0x28, 4);
    struct Case {
        char family;
        unsigned cp;
        uint8_t access;
        int driverResult;
        const char* path;  // "driver", "mrc", "stc", "stopgate"
    } cases[] = {
        {'7', 15, kCoProReadable, 0, "mrc"},     // Tarn3: a transfer in the code area
        {'S', 15, kCoProReadable, 0, "driver"},  // Vireo: the driver first
        {'S', 15, kCoProReadable, StatusCode(DriverStatus::kCoprocessorUnreachable), "mrc"},  // ... which may decline
        {'7', 15, kCoProReadable | kCoProThroughDriver, 0, "driver"},
        {'7', 14, kCoProReadable | kCoProThroughDriver, 0, "mrc"},  // bit 3 is for coprocessor 15 only
        {'9', 6, kCoProReadable | kCoProLoadStore, 0, "stc"},
        {'7', 0, kCoProReadable, 0, "stopgate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.family) + " cp" + std::to_string(c.cp) + " " + c.path);
        Edge_Agent()->ident.familyCharacter = static_cast<uint8_t>(c.family);
        for (CoProDescription& d : Edge_Agent()->ident.coproDesc) d = CoProDescription{};
        CoProRange r;
        r.first = 0;
        r.last = 7;
        r.size = 4;
        r.bytes[0] = c.access;
        r.bytes[1] = 0x20;  // A
        r.bytes[2] = 2;     // B
        Edge_Agent()->ident.coproDesc[c.cp].present = true;
        Edge_Agent()->ident.coproDesc[c.cp].ranges.push_back(r);
        TheTarget().cpCalls.clear();
        TheTarget().stopgateReads.clear();
        TheTarget().starts = 0;
        TheTarget().cpResult = c.driverResult;
        TheTarget().cpValue = 0xD71;
        TheTarget().regs[2] = 0x3E2;
        RDI_Word value = 0;
        ASSERT_EQ(DAD_RDI_CPreadproc(Edge_Agent(), MH_TARN_CORE, c.cp, 1u << 5, &value), 0);
        const std::string path = c.path;
        if (path == "driver") {
            EXPECT_EQ(value, 0xD71u);
            EXPECT_EQ(TheTarget().starts, 0);
            EXPECT_EQ(TheTarget().cpCalls, std::vector<uint32_t>{2});  // B & 15
        } else if (path == "mrc") {
            EXPECT_EQ(value, 0x3E2u);
            EXPECT_EQ(TheTarget().lastCodeWord, CoProToR2(c.cp, 0x20, 2));
        } else if (path == "stc") {
            EXPECT_EQ(value, userWord);  // the word the store placed after the breakpoint word
            EXPECT_EQ(TheTarget().lastCodeWord, CoProStoreToCodeArea(c.cp, 5, 0x20));
            EXPECT_TRUE(TheTarget().cpCalls.empty());
        } else {
            EXPECT_EQ(value, 0x5705u);
            EXPECT_EQ(TheTarget().stopgateReads, std::vector<uint32_t>{5});
            EXPECT_EQ(TheTarget().starts, 0);
        }
    }
    // Writes: the value reaches the driver; a read-only register is refused untouched.
    Edge_Agent()->ident.familyCharacter = 'S';
    CoProRange stc;
    stc.last = 7;
    stc.size = 4;
    stc.bytes[0] = kCoProReadable | kCoProLoadStore;
    Edge_Agent()->ident.coproDesc[6].present = true;
    Edge_Agent()->ident.coproDesc[6].ranges = {stc};
    RDI_Word value = 0xABC;
    TheTarget().cpResult = 0;
    ASSERT_EQ(DAD_RDI_CPwriteproc(Edge_Agent(), MH_TARN_CORE, 6, 1u << 5, &value),
              137);  // the stc range is not writable
    Edge_Agent()->ident.coproDesc[6].ranges[0].bytes[0] |= kCoProWritable;
    Edge_Agent()->ident.coproDesc[6].ranges[0].bytes[0] &= static_cast<uint8_t>(~kCoProLoadStore);
    ASSERT_EQ(DAD_RDI_CPwriteproc(Edge_Agent(), MH_TARN_CORE, 6, 1u << 5, &value), 0);
    EXPECT_EQ(TheTarget().cpValue, 0xABCu);
}

// Error 300's text gives the fault address and status of coprocessor 15 (registers 6 and 5)
// where the core has them, and the plain text where it has not.
TEST_F(RegistersTest, DataAbortTextGivesTheFaultRegisters) {
    Edge_Agent()->ident.familyCharacter = '7';
    // One range per register: the driver is given CRn (selector B) 5 and 6.
    CoProRange status;
    status.first = status.last = 5;
    status.size = 4;
    status.bytes[0] = kCoProReadable | kCoProThroughDriver;
    status.bytes[2] = 5;
    CoProRange address = status;
    address.first = address.last = 6;
    address.bytes[2] = 6;
    const std::vector<CoProRange> faults = {status, address};
    TheTarget().cpRegisterValues = std::vector<uint32_t>(7, 0);
    TheTarget().cpRegisterValues[5] = 0x000000F5;
    TheTarget().cpRegisterValues[6] = 0x4000ABCC;
    char text[80];
    struct Case {
        bool described;  // coprocessor 15 has registers 5 and 6
        int driverResult;
        bool running;
        const char* expected;
    } cases[] = {
        {true, 0, false, "Data Abort - FAR=0x4000ABCC, FSR=0x000000F5"},
        {false, 0, false, "Data Abort"},
        {true, StatusCode(DriverStatus::kUnsupported), false, "Data Abort"},  // the read failed
        {true, 0, true, "Data Abort"},                                        // nothing is read from a running core
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CoProDescription& cp15 = Edge_Agent()->ident.coproDesc[15];
        cp15 = CoProDescription{};
        cp15.present = c.described;
        if (c.described) cp15.ranges = faults;
        TheTarget().cpResult = c.driverResult;
        TheTarget().cpCalls.clear();
        Edge_Agent()->exec.coreRunning = c.running ? 1 : 0;
        const int n = DAD_RDI_errmessproc(nullptr, text, sizeof text, RDIError_DataAbortFault);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
    }
    Edge_Agent()->exec.coreRunning = 0;
    // Cut to the buffer like every formatted text.
    TheTarget().cpResult = 0;
    Edge_Agent()->ident.coproDesc[15].present = true;
    Edge_Agent()->ident.coproDesc[15].ranges = faults;
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, text, 12, RDIError_DataAbortFault), 11);
    EXPECT_STREQ(text, "Data Abort ");
    EXPECT_EQ(TheTarget().cpCalls, (std::vector<uint32_t>{5, 6}));
    TheTarget().cpRegisterValues.clear();
}

// A coprocessor that records what the core's load and store instructions give it.
struct RecordingCp : vtarget::TarnCoprocessor {
    uint32_t lastInstr = 0;
    std::vector<uint32_t> loaded;
    unsigned LoadCount(vtarget::TarnCore&, uint32_t instr) override {
        lastInstr = instr;
        return 1;
    }
    void LoadWord(vtarget::TarnCore&, uint32_t, unsigned, uint32_t v) override { loaded.push_back(v); }
    unsigned StoreCount(vtarget::TarnCore&, uint32_t instr) override {
        lastInstr = instr;
        return 1;
    }
    uint32_t StoreWord(vtarget::TarnCore&, uint32_t, unsigned) override { return 0xFEEDF00D; }
};

TEST(CoprocessorEncodings, LoadAndStoreReachTheWordAfterTheirBreakpoint) {
    auto memory = vtarget::MemoryMap::CreateDefault(1u << 16);
    vtarget::TarnCore core(*memory, vtarget::TarnArch::Base);
    RecordingCp cp;
    core.AttachCoprocessor(6, &cp);
    core.SetCpsr(0xD3);
    // Store of register 5: the word lands at the code area + 8.
    const uint32_t store = CoProStoreToCodeArea(6, 5, 0);
    EXPECT_EQ(store & (1u << 20), 0u);
    memory->LoadWords(0x20, &store, 1);
    core.SetPc(0x20);
    core.Step();
    uint32_t word = 0;
    ASSERT_TRUE(memory->Read32(0x28, word));
    EXPECT_EQ(word, 0xFEEDF00Du);
    EXPECT_EQ(vtarget::CoprocFields::CRd(cp.lastInstr), 5u);
    EXPECT_EQ(core.Pc(), 0x24u);
    // Load of register 7 from the code area + 8.
    const uint32_t load = CoProLoadFromCodeArea(6, 7, 0);
    EXPECT_NE(load & (1u << 20), 0u);
    const uint32_t data = 0x01234567;
    memory->LoadWords(0x28, &data, 1);
    memory->LoadWords(0x20, &load, 1);
    core.SetPc(0x20);
    core.Step();
    EXPECT_EQ(cp.loaded, std::vector<uint32_t>{0x01234567u});
    EXPECT_EQ(vtarget::CoprocFields::CRd(cp.lastInstr), 7u);
}

}  // namespace
