// The virtual Tarn3 and Tarn5 cores driven with raw scans through the JTAG chain, using the
// drivers' own sequences and the numbers of each core's profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/peripherals.h"
#include "vtarget/cores/tests/chain_driver.h"
#include "vtarget/system.h"

namespace vcores::testing {
namespace {

constexpr uint32_t kSafe = 0x10000;
// The VantorA1 chip's Tarn3 core, whose data-bus chain runs the other way round from the
// Tarn316's (the breakpoint flag first, the word from the far end).
constexpr const char* kVantorA1Board =
    "tap name=VantorA1 irlen=4 idcode=0x1F0F0F0F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=VantorA1 cp15=vantora1 cp15_id=0x07FF0000\n"
    "ram base=0 size=0x400000\n"
    "abort base=0x40000000 size=0x1000\n";

// '7' a Tarn316, '9' a Tarn512, 'V' a VantorA1.
std::string SingleCoreBoard(char family) {
    if (family == 'V') return kVantorA1Board;
    if (family == '7') return DefaultCoreBoardText() + "abort base=0x40000000 size=0x1000\n";
    return "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
           "device kind=tarn5 profile=Tarn512\n"
           "ram base=0 size=0x400000\n"
           "abort base=0x40000000 size=0x1000\n"
           "device kind=tarn_ieu chain=10 units=2 version=3\n";
}

// A counting loop: r2 counts, each count is stored at 0x9000. Address 0 branches to it.
void LoadLoop(TarnCoreDevice& core) {
    const uint32_t boot = 0xEA001FFE;  // B 0x8000
    core.Memory().LoadWords(0, &boot, 1);
    const uint32_t loop[] = {
        0xE3A03A09,  // 8000 MOV r3, #0x9000
        0xE2822001,  // 8004 ADD r2, r2, #1
        0xE5832000,  // 8008 STR r2, [r3]
        0xEAFFFFFC,  // 800C B 8004
    };
    core.Memory().LoadWords(kLoop, loop, 4);
}

uint32_t Peek(TarnCoreDevice& core, uint32_t address) {
    uint32_t v = 0;
    core.Memory().Read(address, 4, v);
    return v;
}

class CoreTest : public ::testing::TestWithParam<char> {
protected:
    void SetUp() override { Load(SingleCoreBoard(GetParam())); }
    // The single-core board with `keys` (a pace, a Debugcell version) put before its profile.
    void LoadWith(const char* keys) {
        std::string text = SingleCoreBoard(GetParam());
        text.insert(text.find(" profile="), std::string(" ") + keys);
        Load(text);
    }
    void Load(const std::string& text) {
        board_ = LoadBoard(text);
        ASSERT_TRUE(board_);
        jtag_ = std::make_unique<Jtag>(board_->chain);
        core_ = dynamic_cast<TarnCoreDevice*>(board_->chain.TapAt(0).DeviceAt(0));
        ASSERT_NE(core_, nullptr);
        drv_ = std::make_unique<CoreDriver>(*jtag_, 0, *core_);
        LoadLoop(*core_);
    }
    void Run(int calls = 1) {
        for (int i = 0; i < calls; ++i) board_->chain.DriverCall();
    }
    // Runs the loop a little and stops it with a halt request.
    uint32_t RunAndHalt() {
        Run(2);
        EXPECT_FALSE(drv_->InDebugState());
        drv_->WriteCell(0, 2);  // debug control: request
        EXPECT_TRUE(drv_->InDebugState());
        return drv_->ProcessEntry(true);
    }
    bool Tarn5() const { return GetParam() == '9'; }

    std::unique_ptr<vtarget::Board> board_;
    std::unique_ptr<Jtag> jtag_;
    TarnCoreDevice* core_ = nullptr;
    std::unique_ptr<CoreDriver> drv_;
};

TEST_P(CoreTest, TapReportsIdcodeAndChainLengthsOfTheProfile) {
    const CoreLayout& l = core_->Layout();
    jtag_->IrScan(0, l.idcode);
    const uint32_t id = static_cast<uint32_t>(FromBits(jtag_->DrScan(0, Bits(32)), 0, 32));
    EXPECT_EQ(id >> 28, Tarn5() ? 2u : 1u);  // revision
    for (const coreprofiles::Chain& c : core_->Profile().scanChains->chains) {
        // The VantorA1's driver file keeps the coprocessor chain record of its family; the chip
        // has no coprocessor, and no scan chain 15.
        if (GetParam() == 'V' && c.number == 15) continue;
        drv_->SelectChain(c.number);
        Bits marker(160);
        marker[0] = true;
        const Bits out = jtag_->DrScan(0, marker);
        size_t last = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i]) last = i;
        EXPECT_EQ(last, c.bits) << c.name;
    }
}

TEST_P(CoreTest, HaltReadsAndWritesRegistersWithTheDriversClockCounts) {
    const uint32_t pc = RunAndHalt();
    EXPECT_EQ(pc, core_->EntryAddress());
    EXPECT_GE(pc, kLoop + 4);
    EXPECT_LE(pc, kLoop + 12);

    vtarget::TarnCore& cpu = core_->Cpu();
    const auto regs = drv_->ReadRegs(0x7FFF);
    ASSERT_EQ(regs.size(), 15u);
    for (unsigned r = 0; r < 15; ++r) EXPECT_EQ(regs[r], cpu.Reg(r)) << "r" << r;
    EXPECT_EQ(regs[3], 0x9000u);

    std::vector<uint32_t> values;
    for (uint32_t r = 1; r < 15; ++r) values.push_back(0x1000 * r + 7);
    drv_->WriteRegs(0x7FFE, values);
    for (uint32_t r = 1; r < 15; ++r) EXPECT_EQ(cpu.Reg(r), 0x1000 * r + 7) << "r" << r;
    EXPECT_EQ(drv_->ReadRegs(0x7FFE), values);
    EXPECT_TRUE(drv_->InDebugState());
}

TEST_P(CoreTest, StatusRegisterWriteLeavesUserModeInDebugState) {
    RunAndHalt();
    drv_->WriteCpsr(0x10);  // User mode
    EXPECT_EQ(core_->Cpu().Mode(), vtarget::TarnMode::User);
    drv_->WriteCpsr(0xD3);
    EXPECT_EQ(core_->Cpu().Mode(), vtarget::TarnMode::Supervisor);
    EXPECT_EQ(drv_->ReadCpsr() & 0xFF, 0xD3u);
}

TEST_P(CoreTest, SystemSpeedLoadAndStoreRunAgainstMemory) {
    RunAndHalt();
    const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    core_->Memory().LoadWords(0x20000, words, 4);
    drv_->WriteRegs(0x8001, {0x20000, kSafe});
    drv_->SystemSpeed(0xE8B0001E);  // block load of r1..r4 from r0 with write-back
    EXPECT_TRUE(drv_->InDebugState());
    const auto v = drv_->ReadRegs(0x801F);
    EXPECT_EQ(v[0], 0x20010u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[1 + i], words[i]);
    EXPECT_GE(v[5], kSafe);
    EXPECT_LE(v[5], kSafe + 80);

    drv_->WriteRegs(0x0006, {0xCAFE0001, 0xCAFE0002});
    drv_->SystemSpeed(0xE8A00006);  // block store of r1, r2 to r0 with write-back
    EXPECT_EQ(Peek(*core_, 0x20010), 0xCAFE0001u);
    EXPECT_EQ(Peek(*core_, 0x20014), 0xCAFE0002u);
    // The flagged instruction was not run again when the core came back.
    EXPECT_EQ(drv_->ReadRegs(0x1)[0], 0x20018u);
}

TEST_P(CoreTest, SystemSpeedAbortEntersAbortModeAndDebugState) {
    RunAndHalt();
    drv_->WriteRegs(0x8001, {0x40000000, kSafe});
    drv_->SystemSpeed(0xE8B00002);
    EXPECT_TRUE(drv_->InDebugState());
    const uint32_t pc = drv_->ReadRegs(0x8000)[0];
    EXPECT_TRUE(pc < kSafe || pc > kSafe + 49152) << std::hex << pc;
    EXPECT_EQ(drv_->ReadCpsr() & 0x1F, 0x17u);
}

TEST_P(CoreTest, RestartResumesAtTheRestartAddress) {
    RunAndHalt();
    const uint32_t before = Peek(*core_, 0x9000);
    drv_->RestartTarn(kLoop + 4);
    EXPECT_FALSE(core_->InDebugState());
    EXPECT_EQ(core_->Cpu().Pc(), kLoop + 4);
    Run();
    EXPECT_GT(Peek(*core_, 0x9000), before);
    EXPECT_FALSE(drv_->InDebugState());
}

TEST_P(CoreTest, BreakpointAndWatchpointStopAddresses) {
    // Unit 0: instruction fetch from 0x8008 (the store).
    drv_->WriteCell(8, kLoop + 8);
    drv_->WriteCell(9, 3);
    drv_->WriteCell(11, 0xFFFFFFFF);
    drv_->WriteCell(13, 0xF7);
    drv_->WriteCell(12, 0x100);
    EXPECT_EQ(drv_->ReadCell(12), 0x100u);
    Run();
    ASSERT_TRUE(drv_->InDebugState());
    EXPECT_EQ(core_->LastEntryCause(), EntryCause::Breakpoint);
    bool hit = true;
    EXPECT_EQ(drv_->ProcessEntry(false, nullptr, &hit), kLoop + 8);
    EXPECT_FALSE(hit);

    // Unit 0 off, unit 1: a write to 0x9000. The core stops after the store.
    drv_->WriteCell(12, 0);
    drv_->WriteCell(16, 0x9000);
    drv_->WriteCell(17, 0);
    drv_->WriteCell(19, 0xFFFFFFFF);
    drv_->WriteCell(21, 0xF6);
    drv_->WriteCell(20, 0x109);
    drv_->RestartTarn(kLoop + 8);
    Run();
    ASSERT_TRUE(drv_->InDebugState());
    EXPECT_EQ(core_->LastEntryCause(), EntryCause::Watchpoint);
    EXPECT_EQ(drv_->ProcessEntry(false, nullptr, &hit), kLoop + 12);
    EXPECT_TRUE(hit);
}

TEST_P(CoreTest, SoftwareBreakpointPatternComparator) {
    const uint32_t pattern = 0xEEEEEEEE;
    core_->Memory().LoadWords(kLoop + 8, &pattern, 1);
    drv_->WriteCell(9, 0xFFFFFFFF);
    drv_->WriteCell(10, 0xEEEEEEEE);
    drv_->WriteCell(11, 0);
    drv_->WriteCell(13, 0xF7);
    drv_->WriteCell(12, 0x100);
    Run();
    ASSERT_TRUE(drv_->InDebugState());
    EXPECT_EQ(drv_->ProcessEntry(false), kLoop + 8);
}

TEST_P(CoreTest, VectorCatchStopsAtTheVector) {
    const uint32_t swi = 0xEF000000;
    core_->Memory().LoadWords(kLoop + 4, &swi, 1);
    drv_->WriteCell(core_->Layout().vectorCatchRegister, 1u << 2);
    Run();
    ASSERT_TRUE(drv_->InDebugState());
    EXPECT_EQ(core_->LastEntryCause(), EntryCause::VectorCatch);
    EXPECT_EQ(drv_->ProcessEntry(false), 0x8u);
}

// A caught vector stops the core at the vector also when the exception ends a run (the third
// instruction of a budget of three: the core takes the stop at the start of the next run), as a
// core in real time does when the exception ends the clock thread's slice.
TEST_P(CoreTest, VectorCatchStopsAtTheVectorWhereverARunEnds) {
    const uint32_t swi = 0xEF000000;
    for (const char* pace : {"budget=2", "budget=3", "budget=4"}) {
        SCOPED_TRACE(pace);
        ASSERT_NO_FATAL_FAILURE(LoadWith(pace));
        core_->Memory().LoadWords(kLoop + 4, &swi, 1);  // B 0x8000; MOV; SWI
        drv_->WriteCell(core_->Layout().vectorCatchRegister, 1u << 2);
        Run(3);
        ASSERT_TRUE(drv_->InDebugState());
        EXPECT_EQ(core_->LastEntryCause(), EntryCause::VectorCatch);
        EXPECT_EQ(drv_->ProcessEntry(false), 0x8u);
    }
}

TEST_P(CoreTest, BreakOnResetStopsAtAddressZero) {
    Run();
    drv_->WriteCell(16, 0);
    drv_->WriteCell(17, 0xFFFF0003);
    drv_->WriteCell(19, 0xFFFFFFFF);
    drv_->WriteCell(21, 0xF7);
    drv_->WriteCell(20, 0x100);
    board_->chain.SetSystemReset(true);
    board_->chain.SetSystemReset(false);
    Run();
    ASSERT_TRUE(drv_->InDebugState());
    EXPECT_EQ(drv_->ProcessEntry(false), 0u);
    EXPECT_EQ(core_->Cpu().Mode(), vtarget::TarnMode::Supervisor);
}

TEST_P(CoreTest, CommsChannelCarriesWordsBothWays) {
    const uint32_t program[] = {
        0xEE101E10,  // 8000 MRC p14, 0, r1, c0, c0    comms control
        0xE3110001,  // 8004 TST r1, #1                 our last word still unread?
        0x1AFFFFFC,  // 8008 BNE 8000
        0xEE012E10,  // 800C MCR p14, 0, r2, c1, c0    send r2
        0xE2822001,  // 8010 ADD r2, r2, #1
        0xE3110002,  // 8014 TST r1, #2                 a word from the debugger?
        0x1E115E10,  // 8018 MRCNE p14, 0, r5, c1, c0
        0x15835000,  // 801C STRNE r5, [r3]
        0xEAFFFFF6,  // 8020 B 8000
    };
    core_->Memory().LoadWords(kLoop + 4, program, 9);
    const uint32_t bootFix[] = {0xE3A03A09, 0xE3A02005};  // r3 := 0x9000, r2 := 5, then the loop
    core_->Memory().LoadWords(kLoop - 4, bootFix, 2);
    const uint32_t boot = 0xEA001FFD;  // B 0x7FFC
    core_->Memory().LoadWords(0, &boot, 1);
    Run();
    const uint32_t control = drv_->ReadCell(4);
    EXPECT_EQ(control >> 28, 4u);  // Debugcell version
    EXPECT_EQ(control & 1, 1u);    // a word waits for the debugger
    bool valid = false;
    EXPECT_EQ(drv_->ReadCommsData(&valid), 5u);
    EXPECT_TRUE(valid);
    EXPECT_EQ(drv_->ReadCell(4) & 1, 0u);
    drv_->ReadCommsData(&valid);
    EXPECT_FALSE(valid);  // nothing new until the core ran again
    Run();
    EXPECT_EQ(drv_->ReadCommsData(&valid), 6u);
    EXPECT_TRUE(valid);

    drv_->WriteCell(5, 0xABCD1234);
    EXPECT_EQ(drv_->ReadCell(4) & 2, 2u);  // not yet taken by the core
    Run();
    EXPECT_EQ(drv_->ReadCell(4) & 2, 0u);
    EXPECT_EQ(Peek(*core_, 0x9000), 0xABCD1234u);
}

// Programs that wait for the comms channel at 0x8004 besides kSendWhenRead: the semihosting
// handler's receive loop (r3 = 0x9000), and two loops whose turns change what the program holds.
constexpr uint32_t kTakeWhenWritten[] = {
    0xE3A03A09,  // 8000 MOV r3, #0x9000
    0xEE101E10,  // 8004 MRC p14, 0, r1, c0, c0
    0xE3110002,  // 8008 TST r1, #2                 a word from the debugger?
    0x0AFFFFFC,  // 800C BEQ 8004
    0xEE112E10,  // 8010 MRC p14, 0, r2, c1, c0    take it
    0xE5832000,  // 8014 STR r2, [r3]
    0xEAFFFFF9,  // 8018 B 8004
};
constexpr uint32_t kSendCountingTurns[] = {
    0xE3A02005,  // 8000 MOV r2, #5
    0xEE101E10,  // 8004 MRC p14, 0, r1, c0, c0
    0xE2844001,  // 8008 ADD r4, r4, #1
    0xE3110001,  // 800C TST r1, #1
    0x1AFFFFFB,  // 8010 BNE 8004
    0xEE012E10,  // 8014 MCR p14, 0, r2, c1, c0
    0xEAFFFFF9,  // 8018 B 8004
};
constexpr uint32_t kSendStoringStatus[] = {
    0xE3A03A09,  // 8000 MOV r3, #0x9000
    0xEE101E10,  // 8004 MRC p14, 0, r1, c0, c0
    0xE5831000,  // 8008 STR r1, [r3]
    0xE3110001,  // 800C TST r1, #1
    0x1AFFFFFB,  // 8010 BNE 8004
    0xEE012E10,  // 8014 MCR p14, 0, r2, c1, c0
    0xEAFFFFF9,  // 8018 B 8004
};

void LoadProgram(TarnCoreDevice& core, const uint32_t (&program)[7]) { core.Memory().LoadWords(kLoop, program, 7); }

// The comms read macro of a Debugcell of version 4: the data register addressed, then captured in
// each of six scans of one run (the last one addresses the control register); the valid words.
std::vector<uint32_t> ReadCommsMacro(CoreDriver& drv) {
    const uint32_t validBit = drv.Layout().cellAddressLow.bits[0];
    drv.CellScan(5, 0, false);
    std::vector<uint32_t> words;
    for (int i = 0; i < 6; ++i) {
        const Bits b = drv.CellScan(i < 5 ? 5 : 4, 0, false);
        if (b[validBit]) words.push_back(static_cast<uint32_t>(FromBits(b, 0, 32)));
    }
    return words;
}

// A scan reaches a running core between instructions: before it takes effect the core runs what
// is due up to it (here one instruction per TCK), so the program refills the channel between the
// scans of one read, as a real core does, and a single read macro takes six words in order.
TEST_P(CoreTest, AScanReachesARunningCoreBetweenInstructions) {
    ASSERT_NO_FATAL_FAILURE(LoadWith("per_tck=1"));
    LoadProgram(*core_, kSendWhenRead);
    EXPECT_EQ(ReadCommsMacro(*drv_), (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(ReadCommsMacro(*drv_), (std::vector<uint32_t>{11, 12, 13, 14, 15, 16}));
    // In debug state nothing runs: the word sent last stays the last.
    drv_->WriteCell(0, 2);
    ASSERT_TRUE(drv_->InDebugState());
    const std::vector<uint32_t> left = ReadCommsMacro(*drv_);
    EXPECT_LE(left.size(), 1u);
    EXPECT_TRUE(ReadCommsMacro(*drv_).empty());
}

// A program waiting in a loop for the comms channel (its status read repeats with nothing else
// changed) is not run while it waits: its driver calls' budgets pass. It runs again once the
// debugger reads or writes the channel; a loop that changes anything on each turn is never held.
// A core with a cache is not held either (a turn may change its lines).
TEST_P(CoreTest, AProgramWaitingForTheCommsChannelIsHeldUntilTheChannelChanges) {
    struct Case {
        const char* name;
        const uint32_t (&program)[7];
        bool waits;
        bool sends;  // else it takes the debugger's words
    } cases[] = {
        {"send", kSendWhenRead, true, true},
        {"receive", kTakeWhenWritten, true, false},
        {"send counting turns", kSendCountingTurns, false, true},
        {"send storing the status", kSendStoringStatus, false, true},
    };
    const bool mayHold = GetParam() != 'V';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(LoadWith("budget=500"));
        LoadProgram(*core_, c.program);
        Run(2);
        const uint64_t waiting = core_->Cpu().InstructionCount();
        Run(3);
        const bool held = core_->Cpu().InstructionCount() == waiting;
        EXPECT_EQ(held, c.waits && mayHold);
        EXPECT_EQ(core_->WaitingOnComms(), c.waits && mayHold);
        if (!c.waits) continue;
        // The debugger serves the channel: the program goes on, and waits again.
        bool valid = false;
        if (c.sends) {
            EXPECT_EQ(drv_->ReadCommsData(&valid), 5u);
        } else {
            drv_->WriteCell(5, 0xC0FFEE);
        }
        Run();
        EXPECT_GT(core_->Cpu().InstructionCount(), waiting);
        if (c.sends) {
            EXPECT_EQ(drv_->ReadCommsData(&valid), 6u);
            EXPECT_TRUE(valid);
        } else {
            EXPECT_EQ(Peek(*core_, 0x9000), 0xC0FFEEu);
        }
        Run();
        EXPECT_EQ(core_->WaitingOnComms(), mayHold);
        // A debug request stops the waiting core at its loop.
        drv_->WriteCell(0, 2);
        ASSERT_TRUE(drv_->InDebugState());
        EXPECT_GE(core_->EntryAddress(), kLoop + 4);
        EXPECT_LE(core_->EntryAddress(), kLoop + 12);
    }
}

// In real time a core waiting for the channel is at rest (the clock thread may sleep), and its
// time passes without running it; a scan that takes its word lets it run again. (The Tarn512's
// board loses its external breakpoint unit here: a core beside one runs at driver calls.)
TEST_P(CoreTest, ARealTimeCoreWaitingForTheChannelRestsUntilTheDebuggerTakesItsWord) {
    std::string text = SingleCoreBoard(GetParam());
    if (const size_t unit = text.find("device kind=tarn_ieu"); unit != std::string::npos) text.erase(unit);
    text.insert(text.find(" profile="), " clock=128000000");
    ASSERT_NO_FATAL_FAILURE(Load(text));
    LoadProgram(*core_, kSendWhenRead);
    // Times of the clock's passes far ahead of now: the scans' own look at the clock finds nothing due.
    const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1);
    while (board_->chain.TimePasses(start)) {
    }
    const vtarget::Tap& tap = board_->chain.TapAt(0);
    const bool mayHold = GetParam() != 'V';
    EXPECT_EQ(core_->AtRest(tap), mayHold);
    const uint64_t waiting = core_->Cpu().InstructionCount();
    EXPECT_EQ(board_->chain.TimePasses(start + std::chrono::milliseconds(1)), !mayHold);
    if (mayHold) {
        EXPECT_EQ(core_->Cpu().InstructionCount(), waiting);
    }
    bool valid = false;
    EXPECT_EQ(drv_->ReadCommsData(&valid), 5u);
    EXPECT_FALSE(core_->AtRest(tap));
    while (board_->chain.TimePasses(start + std::chrono::milliseconds(2))) {
    }
    EXPECT_EQ(drv_->ReadCommsData(&valid), 6u);
    EXPECT_TRUE(valid);
}

TEST_P(CoreTest, WrenStateEntryAndRestartAtBothAlignments) {
    Run();
    drv_->WriteCell(0, 2);
    drv_->WriteCell(0, 0);
    // Put the core into a Wren-state loop at 0x8100 and let it run.
    const uint16_t wren[] = {0x3201, 0x601A, 0xE7FC};  // ADD r2, #1; STR r2, [r3]; B 8100
    core_->Memory().LoadHalfwords(0x8100, wren, 3);
    drv_->WriteRegs(0x0008, {0x9000});
    for (uint32_t target : {0x8100u, 0x8102u}) {
        drv_->RestartWren(target, 0x5150);
        EXPECT_FALSE(core_->InDebugState());
        EXPECT_EQ(core_->Cpu().Pc(), target);
        EXPECT_TRUE(core_->Cpu().Wren());
        EXPECT_EQ(core_->Cpu().Reg(0), 0x5150u);
        Run();
        drv_->WriteCell(0, 2);
        uint32_t r0 = 0;
        EXPECT_EQ(drv_->ProcessEntry(true, &r0), core_->EntryAddress());
        EXPECT_EQ(r0, 0x5150u);
        EXPECT_FALSE(core_->Cpu().Wren());  // the entry sequence left Wren state
    }
    // A breakpoint on the Wren store: the stop-entry corrections in Wren state.
    drv_->WriteCell(8, 0x8102);
    drv_->WriteCell(9, 1);
    drv_->WriteCell(11, 0xFFFFFFFF);
    drv_->WriteCell(13, 0xF7);
    drv_->WriteCell(12, 0x100);
    drv_->RestartWren(0x8100, 0);
    Run();
    ASSERT_TRUE(drv_->InDebugState());
    EXPECT_EQ(core_->LastEntryCause(), EntryCause::Breakpoint);
    EXPECT_EQ(drv_->ProcessEntry(false), 0x8102u);
}

TEST_P(CoreTest, OlderDebugcellHasNoValidBitAndBudgetBoundsARun) {
    ASSERT_NO_FATAL_FAILURE(LoadWith("budget=3 debugcell=3"));
    const uint64_t before = core_->Cpu().InstructionCount();
    Run();
    EXPECT_EQ(core_->Cpu().InstructionCount() - before, 3u);
    EXPECT_EQ(drv_->ReadCell(4) >> 28, 3u);
    EXPECT_TRUE(core_->CoreWritesComms(0x600D));
    EXPECT_EQ(drv_->ReadCell(4) & 1, 1u);  // older drivers test this bit before reading
    bool valid = false;
    EXPECT_EQ(drv_->ReadCommsData(&valid), 0x600Du);
    EXPECT_EQ(drv_->ReadCell(4) & 1, 0u);
}

TEST_P(CoreTest, CloseCorrectionsResumeWhereTheCoreStopped) {
    const uint32_t pc = RunAndHalt();
    const auto& d = core_->Profile().desc;
    drv_->WriteRegs(0x8000, {pc + d.tarnCloseCorrection});
    drv_->Restart();
    EXPECT_EQ(core_->Cpu().Pc(), pc);
    EXPECT_FALSE(core_->Cpu().Wren());

    // Stopped in Wren state at 0x8102: the close sequence of each family.
    Run();
    drv_->WriteCell(0, 2);
    drv_->WriteCell(0, 0);
    const uint32_t target = 0x8102, closing = target + d.wrenCloseCorrection;
    if (!Tarn5()) {
        drv_->WriteRegs(0x8000, {closing - 28});
        drv_->EnterWren(0x77);
    } else {
        const uint32_t p = closing - 30;
        drv_->WriteRegs(0x8000, {p});
        drv_->EnterWren(0x77);
        if (p & 2) drv_->Instr(0x46C046C0, 1);
    }
    drv_->Restart();
    EXPECT_EQ(core_->Cpu().Pc(), target);
    EXPECT_TRUE(core_->Cpu().Wren());
    EXPECT_EQ(core_->Cpu().Reg(0), 0x77u);
}

INSTANTIATE_TEST_SUITE_P(Families, CoreTest, ::testing::Values('7', '9', 'V'), [](const auto& info) {
    return std::string(info.param == '7' ? "Tarn316" : info.param == '9' ? "Tarn512" : "VantorA1");
});

// The VantorA1's data-bus chain bit by bit, as a debugger that knows the chip (and not the driver
// file) scans it: bit 0, the first bit out, is the breakpoint flag, and the word's bit m is chain
// bit 32 - m. A register the core stores comes out that way, and an instruction scanned that way
// runs.
TEST(VantorA1Core, DataBusChainCarriesTheFlagFirstAndTheWordFromTheFarEnd) {
    auto board = LoadBoard(kVantorA1Board);
    Jtag jtag(board->chain);
    auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
    CoreDriver drv(jtag, 0, core);
    LoadLoop(core);
    board->chain.DriverCall();
    drv.WriteCell(0, 2);
    drv.ProcessEntry(true);
    ASSERT_EQ(core.Layout().busBits, 33u);
    auto chainBits = [](uint32_t word, bool flag) {
        Bits b(33);
        b[0] = flag;
        for (uint32_t m = 0; m < 32; ++m) b[32 - m] = (word >> m) & 1;
        return b;
    };
    auto wordOf = [](const Bits& b) {
        uint32_t w = 0;
        for (uint32_t m = 0; m < 32; ++m) w |= uint32_t{b[32 - m]} << m;
        return w;
    };
    const auto& a = *core.Profile().nodeArrayA;
    const uint32_t nop = core.Profile().desc.nop;

    // MOV r5, #0x2A scanned bit by bit, then r5 read back through the driver file's layout.
    drv.Select(1);
    jtag.DrScan(0, chainBits(0xE3A0502A, false), 1);
    jtag.DrScan(0, chainBits(nop, false), core.Profile().desc.clocksAfterInstruction + 1);
    EXPECT_EQ(core.Cpu().Reg(5), 0x2Au);

    // r5 := 0x80000001 (the two end bits of the word), stored, and captured bit by bit.
    drv.WriteRegs(0x20, {0x80000001});
    drv.Instr(0xE8800020, 1);  // block store of r5 to [r0]
    drv.Nop(a.word0 - 1);
    drv.Select(1);
    const Bits out = jtag.DrScan(0, chainBits(nop, false), a.word1);
    EXPECT_EQ(wordOf(out), 0x80000001u);
    EXPECT_FALSE(out[0]) << "no watchpoint: the flag bit reads 0";
    EXPECT_TRUE(drv.InDebugState());
}

// The Tarn317's scan chain 15 through its TAP, scanned as macro 67 scans it (TDI and TDO
// bit-reversed: the flag at chain bit 0, word bit m at chain bit 32 - m): the control register
// the core's own MCR set comes out in the capture after the third word that follows the MRC,
// and in no capture before it.
TEST(Tarn317Core, Chain15ReadsARegisterThreeWordsAfterTheTransfer) {
    auto board = LoadBoard(
        "tap name=Tarn317 irlen=4 idcode=0x13170F2F idcode_ir=14 scan_n=2 scsr=4\n"
        "device kind=tarn3 profile=Tarn317 cp15=interpreted cp15_id=0x54017100\n"
        "ram base=0 size=0x400000\n");
    Jtag jtag(board->chain);
    auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
    CoreDriver drv(jtag, 0, core);
    // MOV r0, #0x7D; MCR p15, 0, r0, c1, c0, 0; B .
    for (auto [address, word] : {std::pair{0x0u, 0xE3A0007Du}, {0x4u, 0xEE010F10u}, {0x8u, 0xEAFFFFFEu}})
        ASSERT_TRUE(core.Memory().Write(address, 4, word));
    board->chain.DriverCall();
    auto chainBits = [](uint32_t word, bool flag) {
        Bits b(33);
        b[0] = flag;
        for (uint32_t m = 0; m < 32; ++m) b[32 - m] = (word >> m) & 1;
        return b;
    };
    auto wordOf = [](const Bits& b) {
        uint32_t w = 0;
        for (uint32_t m = 0; m < 32; ++m) w |= uint32_t{b[32 - m]} << m;
        return w;
    };
    const uint32_t nop = core.Profile().desc.nop;
    drv.Select(15);
    jtag.DrScan(0, chainBits(0xEE110F10, true), 1);  // MRC p15, 0, r0, c1, c0, 0
    const struct {
        bool flag;
        unsigned clocks;
    } fillers[] = {{true, 1}, {false, 1}, {true, 2}};
    for (const auto& f : fillers) EXPECT_NE(wordOf(jtag.DrScan(0, chainBits(nop, f.flag), f.clocks)), 0x7Du);
    EXPECT_EQ(wordOf(jtag.DrScan(0, chainBits(nop, true), 1)), 0x7Du);
    EXPECT_NE(wordOf(jtag.DrScan(0, chainBits(nop, true), 1)), 0x7Du);
}

TEST(Tarn5Core, HardwareSingleStepStopsAfterOneInstruction) {
    auto board = LoadBoard(SingleCoreBoard('9'));
    Jtag jtag(board->chain);
    auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
    CoreDriver drv(jtag, 0, core);
    LoadLoop(core);
    board->chain.DriverCall();
    drv.WriteCell(0, 2);
    drv.ProcessEntry(true);
    drv.RestartTarn(kLoop + 4, true, 8);  // debug control: single step
    board->chain.DriverCall();
    ASSERT_TRUE(drv.InDebugState());
    EXPECT_EQ(core.LastEntryCause(), EntryCause::SingleStep);
    EXPECT_EQ(drv.ProcessEntry(false), kLoop + 8);
}

TEST(TwoCores, RestartOnOneTck) {
    auto board = LoadBoard(TwoCoreBoardText());
    ASSERT_EQ(board->chain.TapCount(), 2u);
    Jtag jtag(board->chain);
    std::vector<std::unique_ptr<CoreDriver>> drv;
    for (size_t i = 0; i < 2; ++i) {
        auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(i).DeviceAt(0));
        LoadLoop(core);
        drv.push_back(std::make_unique<CoreDriver>(jtag, i, core));
    }
    board->chain.DriverCall();
    for (auto& d : drv) {
        d->WriteCell(0, 2);
        d->ProcessEntry(true);
        d->RestartTarn(kLoop + 4, false);  // the pre-execute part only
    }
    const uint64_t restart = drv[0]->Layout().restart;
    jtag.IrScanAll({restart, restart}, 0);  // loaded, no Run-Test/Idle yet
    for (auto& d : drv) EXPECT_TRUE(d->Core().InDebugState());
    jtag.IrScanAll({restart, restart}, 1);
    for (auto& d : drv) {
        EXPECT_FALSE(d->Core().InDebugState());
        EXPECT_EQ(d->Core().Cpu().Pc(), kLoop + 4);
    }
}

// ---- Pace: how a running core's time passes ----

TEST(CorePace, DeterministicPacesRunWhatIsDueAtEachDriverCall) {
    struct Case {
        const char* pace;
        uint64_t tcks;
        uint64_t expected;
    } cases[] = {
        {"budget=7", 0, 7}, {"budget=7", 500, 7}, {"per_tck=3", 0, 0}, {"per_tck=3", 100, 300}, {"per_tck=1", 257, 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pace + std::string(", TCKs ") + std::to_string(c.tcks));
        std::string text = DefaultCoreBoardText();
        text.insert(text.find(" profile="), std::string(" ") + c.pace);
        auto board = LoadBoard(text);
        ASSERT_TRUE(board);
        auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
        LoadLoop(core);
        board->chain.DriverCall();
        const uint64_t before = core.Cpu().InstructionCount();
        for (uint64_t i = 0; i < c.tcks; ++i) board->chain.Clock(false, false);
        board->chain.DriverCall();
        EXPECT_EQ(core.Cpu().InstructionCount() - before, c.expected);
    }
}

TEST(CorePace, BoardLinesNameAtMostOnePaceAndAClockAboveZero) {
    for (const char* pace : {"clock=1000 budget=5", "per_tck=2 clock=1000", "budget=1 per_tck=1", "clock=0"}) {
        SCOPED_TRACE(pace);
        std::string text = DefaultCoreBoardText();
        text.insert(text.find(" profile="), std::string(" ") + pace);
        std::string error;
        EXPECT_FALSE(vtarget::ParseBoard(text, "test board", vcores::CoreBoardKit().kinds, &error));
        EXPECT_NE(error.find(std::string(pace).find("clock=0") == 0 ? "'clock'" : "at most one"), std::string::npos)
            << error;
    }
}

// A core in real time runs with nobody clocking the chain, and never ahead of its clock.
TEST(CorePace, RealTimeCoreRunsWithoutDriverCallsAndNotAheadOfItsClock) {
    constexpr uint64_t kHz = 2'000'000;
    std::string text = DefaultCoreBoardText();
    text.insert(text.find(" profile="), " clock=" + std::to_string(kHz));
    vtarget::System system(vcores::CoreBoardKit());
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(system.LoadBoardText(text, "test board", &error)) << error;
    auto core = [&](vtarget::Board& b) -> TarnCoreDevice& {
        return dynamic_cast<TarnCoreDevice&>(*b.chain.TapAt(0).DeviceAt(0));
    };
    system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
        LoadLoop(core(b));
        core(b).Cpu().SetPc(kLoop);  // it may have run from address 0 already
    });
    uint32_t count = 0;
    uint64_t executed = 0;
    for (int i = 0; i < 400 && count < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            count = Peek(core(b), 0x9000);
            executed = core(b).Cpu().InstructionCount();
        });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(count, 100u);
    const double slice = static_cast<double>(kHz) * 1e-6 * static_cast<double>(CoreOptions::kMaxLag.count());
    EXPECT_LE(static_cast<double>(executed), static_cast<double>(kHz) * seconds + slice);
}

// The board text with `pace` on every core's device line.
std::string WithPace(std::string text, const std::string& pace) {
    for (size_t at = text.find(" profile="); at != std::string::npos; at = text.find(" profile=", at + pace.size() + 2))
        text.insert(at, " " + pace);
    return text;
}

// The clock thread's passes: every core runs one slice per call, in turn, up to the same moment;
// a core far behind runs no more than the lag it may keep.
TEST(CorePace, RealTimeCoresTakeTheTimeDueInTurnsOfOneSlice) {
    constexpr uint64_t kHz = 128'000'000;  // a slice is a whole number of nanoseconds
    auto board = LoadBoard(WithPace(TwoCoreBoardText(), "clock=" + std::to_string(kHz)));
    ASSERT_TRUE(board);
    std::vector<TarnCoreDevice*> cores;
    std::vector<uint64_t> before;
    for (size_t i = 0; i < 2; ++i) {
        cores.push_back(&dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(i).DeviceAt(0)));
        LoadLoop(*cores.back());
        before.push_back(cores.back()->Cpu().InstructionCount());
    }
    const auto now = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    EXPECT_TRUE(board->chain.TimePasses(now));
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(cores[i]->Cpu().InstructionCount() - before[i], CoreOptions::kSliceInstructions) << i;
    int calls = 1;
    for (bool due = true; due; ++calls) due = board->chain.TimePasses(now);
    const uint64_t lag = kHz / 1'000'000 * static_cast<uint64_t>(CoreOptions::kMaxLag.count());
    EXPECT_EQ(calls, static_cast<int>((lag + CoreOptions::kSliceInstructions - 1) / CoreOptions::kSliceInstructions));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cores[i]->Cpu().InstructionCount() - before[i], lag) << i;
        EXPECT_FALSE(cores[i]->InDebugState());
    }
    EXPECT_FALSE(board->chain.TimePasses(now));  // nothing more is due
}

// A core on a branch to itself is not run while nothing watches it; once it leaves the branch
// its time is due again from the moment it left.
TEST(CorePace, ParkedRealTimeCoreLetsItsTimePass) {
    auto board = LoadBoard(WithPace(DefaultCoreBoardText(), "clock=128000000"));
    ASSERT_TRUE(board);
    auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
    const uint32_t branchSelf = 0xEAFFFFFE;
    core.Memory().LoadWords(0, &branchSelf, 1);
    const uint64_t before = core.Cpu().InstructionCount();
    const auto now = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    EXPECT_FALSE(board->chain.TimePasses(now));
    EXPECT_EQ(core.Cpu().InstructionCount(), before);
    LoadLoop(core);                              // address 0 now branches to the counting loop
    EXPECT_FALSE(board->chain.TimePasses(now));  // the time up to `now` has passed already
    EXPECT_TRUE(board->chain.TimePasses(now + std::chrono::milliseconds(1)));
    EXPECT_EQ(core.Cpu().InstructionCount() - before, CoreOptions::kSliceInstructions);
}

// A debug request finds a core in real time where its clock has taken it, whether or not the
// clock thread caught it up meanwhile (here there is none).
TEST(CorePace, DebugRequestStopsARealTimeCoreWhereItsClockTookIt) {
    constexpr uint64_t kHz = 10'000'000;
    auto board = LoadBoard(WithPace(SingleCoreBoard('7'), "clock=" + std::to_string(kHz)));
    ASSERT_TRUE(board);
    Jtag jtag(board->chain);
    auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
    CoreDriver drv(jtag, 0, core);
    LoadLoop(core);
    board->chain.DriverCall();
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = core.Cpu().InstructionCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto elapsed =
        std::min<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start, CoreOptions::kMaxLag);
    drv.WriteCell(0, 2);  // debug control: request
    EXPECT_TRUE(drv.InDebugState());
    const uint64_t due = static_cast<uint64_t>(elapsed.count()) * kHz / 1'000'000'000u;
    EXPECT_GE(core.Cpu().InstructionCount() - before, due);
    EXPECT_GT(Peek(core, 0x9000), 0u);
}

TEST(Peripherals, ExternalUnitIdentifiesAndBreaks) {
    auto board = LoadBoard(SingleCoreBoard('9'));
    Jtag jtag(board->chain);
    auto& core = dynamic_cast<TarnCoreDevice&>(*board->chain.TapAt(0).DeviceAt(0));
    CoreDriver drv(jtag, 0, core);
    LoadLoop(core);
    drv.SelectChain(10);
    jtag.DrScan(0, ToBits(uint64_t{1} << 32, 40));
    const uint64_t id = FromBits(jtag.DrScan(0, ToBits(uint64_t{1} << 32, 40)), 0, 32);
    EXPECT_EQ((id >> 5) & 0xF, 0xAu);
    EXPECT_EQ(id & 31, 2u);
    EXPECT_EQ((id >> 9) & 15, 3u);
    // External unit 1 (the core's unit 2): address value, control mask, control value.
    jtag.DrScan(0, ToBits(uint64_t{0x80 | 4 | 0} << 32 | (kLoop + 8), 40));
    jtag.DrScan(0, ToBits(uint64_t{0x80 | 4 | 3} << 32 | 0x16, 40));
    jtag.DrScan(0, ToBits(uint64_t{0x80 | 4 | 2} << 32 | 0x100, 40));
    board->chain.DriverCall();
    ASSERT_TRUE(drv.InDebugState());
    EXPECT_EQ(drv.ProcessEntry(false), kLoop + 8);
}

TEST(Peripherals, TraceMacrocellRegistersOnItsOwnTap) {
    auto board = LoadBoard(DefaultCoreBoardText() +
                           "tap name=trace irlen=4 idcode=0x1000F2F1 idcode_ir=14 scan_n=2 scsr=4\n"
                           "device kind=tarn_trace config=0x12345678 code=0x10000004\n");
    ASSERT_EQ(board->chain.TapCount(), 2u);
    Jtag jtag(board->chain);
    const size_t tap = 0;  // the trace TAP is nearest TDO
    jtag.IrScan(tap, 2);
    jtag.DrScan(tap, ToBits(6, 4));
    jtag.IrScan(tap, 12);
    auto read = [&](uint32_t reg) {
        jtag.DrScan(tap, ToBits(uint64_t{reg} << 32, 40));
        return static_cast<uint32_t>(FromBits(jtag.DrScan(tap, ToBits(uint64_t{reg} << 32, 40)), 0, 32));
    };
    EXPECT_EQ(read(0), 0x12345678u);
    EXPECT_EQ(read(1), 0x10000004u);
    jtag.DrScan(tap, ToBits(uint64_t{0x80 | 9} << 32 | 0xFEED, 40));
    EXPECT_EQ(read(9), 0xFEEDu);
    // The control register takes writes; the configuration code does not.
    jtag.DrScan(tap, ToBits(uint64_t{0x80 | 0} << 32 | 0x1400, 40));
    jtag.DrScan(tap, ToBits(uint64_t{0x80 | 1} << 32 | 0xBAD, 40));
    EXPECT_EQ(read(0), 0x1400u);
    EXPECT_EQ(read(1), 0x10000004u);
}

}  // namespace
}  // namespace vcores::testing
