// The virtual Vireo core driven through its TAP with raw scans: DCSR, the two comms registers,
// instruction-cache loading, reset sequencing, debug events and code that runs in debug state
// from the mini instruction cache.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vtarget/cores/tests/chain_driver.h"
#include "vtarget/cores/vireo.h"
#include "vtarget/cpu/tests/tasm.h"

namespace vcores::testing {
namespace {

using namespace tasm;
using Entry = VireoCoreDevice::Entry;

constexpr uint32_t kIdcode = 0x1A0E1013;
constexpr uint32_t kBranchToSelf = 0xEAFFFFFE;

std::string VireoBoard(const std::string& deviceKeys) {
    return "tap name=Vireo irlen=5 idcode=0x1A0E1013 idcode_ir=30\n"
           "device kind=vireo " +
           deviceKeys +
           "\n"
           "ram base=0 size=0x100000\n"
           "abort base=0x40000000 size=0x1000\n"
           "word address=0 value=0xEAFFFFFE\n";
}

uint32_t Mcr14(uint32_t rd, uint32_t crn, Cond c = AL) { return (Mcr(14, 0, rd, crn, 0, 0) & 0x0FFFFFFF) | (c << 28); }
uint32_t Mrc14(uint32_t rd, uint32_t crn, Cond c = AL) { return (Mrc(14, 0, rd, crn, 0, 0) & 0x0FFFFFFF) | (c << 28); }
// A branch back over `instructions` instructions before it.
uint32_t BranchBack(uint32_t instructions, Cond c) {
    return (uint32_t(c) << 28) | 0x0A000000 | ((0u - (instructions + 2)) & 0xFFFFFF);
}

class VireoTest : public ::testing::Test {
protected:
    void Load(const std::string& keys = "") {
        board_ = LoadBoard(VireoBoard(keys));
        ASSERT_TRUE(board_);
        jtag_ = std::make_unique<Jtag>(board_->chain);
        core_ = dynamic_cast<VireoCoreDevice*>(board_->chain.TapAt(0).DeviceAt(0));
        ASSERT_NE(core_, nullptr);
    }
    void SetUp() override { Load(); }

    void Ir(uint64_t v) { jtag_->IrScan(0, v); }
    uint64_t Dr(uint64_t v, uint32_t n, const Bits* window = nullptr) {
        return FromBits(jtag_->DrScan(0, ToBits(v, n), 0, window), 0, n);
    }
    void WriteDcsr(uint32_t v, bool brk = false, bool hold = false) {
        Ir(9);
        Dr((uint64_t{v} << 3) | (brk ? 4 : 0) | (hold ? 2 : 0), 36);
    }
    uint32_t ReadDcsr() {
        Ir(9);
        Bits window(36, false);
        window[1] = true;  // only hold reset is written (0); the rest shifts back what it captured
        return static_cast<uint32_t>(Dr(0, 36, &window) >> 3);
    }
    // Waits (at most 50 reads) for the receive register to be empty, then writes the word.
    bool Send(uint32_t w) {
        Ir(2);
        for (int i = 0; i < 50; ++i) {
            if ((Dr(0, 36) & 1) == 0) {
                Dr((uint64_t{w} << 3) | (uint64_t{1} << 35), 36);
                return true;
            }
        }
        return false;
    }
    bool Poll(uint32_t* w) {
        Ir(16);
        const uint64_t v = Dr(0, 36);
        *w = static_cast<uint32_t>(v >> 3);
        return (v & 1) != 0;
    }
    uint32_t Receive() {
        uint32_t w = 0;
        for (int i = 0; i < 50; ++i)
            if (Poll(&w)) return w;
        ADD_FAILURE() << "no word from the core";
        return 0;
    }
    void LoadLine(uint32_t address, const std::vector<uint32_t>& words, int badParity = -1) {
        Ir(7);
        Dr((uint64_t{address >> 5} << 6) | 3, 33);
        for (size_t i = 0; i < 8; ++i) {
            const uint32_t w = i < words.size() ? words[i] : kNop;
            uint64_t parity = std::popcount(w) & 1;
            if (static_cast<int>(i) == badParity) parity ^= 1;
            Dr(w | (parity << 32), 33);
        }
    }
    void Poke(uint32_t address, const std::vector<uint32_t>& words) {
        ASSERT_TRUE(core_->Memory().LoadWords(address, words.data(), words.size()));
    }
    uint32_t Moe() const { return (core_->Dcsr() >> 2) & 7; }
    void Reset(bool asserted) { board_->chain.TapAt(0).SystemReset(asserted); }

    std::unique_ptr<vtarget::Board> board_;
    std::unique_ptr<Jtag> jtag_;
    VireoCoreDevice* core_ = nullptr;
};

TEST_F(VireoTest, TapIdentifiesAndDcsrKeepsOnlyTheDebuggersBits) {
    Ir(30);
    EXPECT_EQ(Dr(0, 32), kIdcode);
    Ir(31);
    EXPECT_EQ(Dr(0b10, 2) & 1, 0u);  // one-bit bypass: the 0 captured comes out first

    EXPECT_EQ(ReadDcsr(), 0u);  // cleared at power-on
    WriteDcsr(0xFFFFFFFF);
    EXPECT_EQ(ReadDcsr(), VireoCoreDevice::kDcsrDebuggerWritable);  // no method of entry from the debugger
    EXPECT_FALSE(core_->InDebugState());                            // halt mode alone stops nothing
    WriteDcsr(0);

    // The debugger's scan of 0x40010000 with the break request: the core stops at once.
    Ir(9);
    Dr(0x200080004, 36);
    EXPECT_EQ(core_->Dcsr() & ~VireoCoreDevice::kDcsrEntryMask, 0x40010000u);
    core_->RunFor(10);
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(Moe(), static_cast<uint32_t>(Entry::BreakRequest));
    EXPECT_EQ(core_->DebugLink(), 4u);  // stopped at 0 (branch to itself) plus 4
    EXPECT_EQ(core_->DebugSpsr() & 0xFF, 0xD3u);
    EXPECT_EQ(core_->Cpu().Cpsr() & 0xFF, 0xD3u);
    EXPECT_EQ(ReadDcsr() & 0x1C, 0x10u);

    // Without halt mode a break request is not a debug event.
    Load();
    WriteDcsr(0, true);
    core_->RunFor(100);
    EXPECT_FALSE(core_->InDebugState());
}

TEST_F(VireoTest, CommsRegistersFollowTheirFullAndConsumeRules) {
    Load("budget=0 scan_budget=0");  // the core runs only when the test says so
    // Code that echoes every received word plus one.
    Poke(0, {BranchAt(0, 0x100)});
    Poke(0x100, {Mrc14(PC, 14), BranchAt(0x104, 0x100, false, PL), Mrc14(R0, 9), Add(R0, R0, Imm(1)), Mcr14(R0, 8),
                 BranchAt(0x114, 0x100)});

    Ir(2);
    EXPECT_EQ(Dr(0, 36) & 1, 0u);
    Dr((uint64_t{41} << 3) | (uint64_t{1} << 35), 36);
    EXPECT_EQ(Dr(0, 36) & 1, 1u);  // full until the core reads it; the read scan itself writes nothing
    Dr((uint64_t{99} << 3) | (uint64_t{1} << 35), 36);
    EXPECT_EQ(core_->DroppedReceiveWords(), 1u);  // a word written onto a full register is lost
    Dr(2, 36);                                    // bit 1 alone empties it
    EXPECT_EQ(Dr(0, 36) & 1, 0u);

    Dr((uint64_t{41} << 3) | (uint64_t{1} << 35), 36);
    core_->RunFor(20);
    Ir(2);
    EXPECT_EQ(Dr(0, 36) & 1, 0u);  // taken by the core
    uint32_t w = 0;
    ASSERT_TRUE(Poll(&w));  // this scan takes the word...
    EXPECT_EQ(w, 42u);
    EXPECT_FALSE(Poll(&w));  // ...so the next one finds the register empty

    // Without polling, the core waits at a read of the empty receive register and at a write
    // to the full transmit register.
    Poke(0x200, {Mrc14(R0, 9), Mcr14(R0, 8), Mcr14(R0, 8), Mov(R9, Imm(9)), kBranchToSelf});
    core_->Cpu().SetPc(0x200);
    core_->RunFor(50);
    EXPECT_EQ(core_->Cpu().Pc(), 0x200u);
    Ir(2);
    Dr((uint64_t{5} << 3) | (uint64_t{1} << 35), 36);
    core_->RunFor(50);
    EXPECT_EQ(core_->Cpu().Pc(), 0x208u);  // the second write waits for the first word to go
    EXPECT_EQ(Receive(), 5u);
    core_->RunFor(50);
    EXPECT_EQ(core_->Cpu().Reg(9), 9u);
    EXPECT_EQ(Receive(), 5u);

    // With the core running between scans the echo answers within a few reads.
    Load();
    Poke(0, {BranchAt(0, 0x100)});
    Poke(0x100, {Mrc14(PC, 14), BranchAt(0x104, 0x100, false, PL), Mrc14(R0, 9), Add(R0, R0, Imm(1)), Mcr14(R0, 8),
                 BranchAt(0x114, 0x100)});
    for (uint32_t v : {0u, 7u, 0xFFFFFFFEu}) {
        ASSERT_TRUE(Send(v));
        EXPECT_EQ(Receive(), v + 1);
    }
}

// A system reset empties both comms registers: a word the core left for the debugger, or one the
// debugger left for the core, is gone once the reset is asserted, whether or not it is held.
TEST_F(VireoTest, SystemResetEmptiesTheCommsRegisters) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held after the reset" : "released at once");
        Load("budget=0 scan_budget=0");
        Poke(0x100, {Mov(R0, Imm(0x77)), Mcr14(R0, 8), kBranchToSelf});
        core_->Cpu().SetPc(0x100);
        core_->RunFor(10);
        Ir(2);
        Dr((uint64_t{41} << 3) | (uint64_t{1} << 35), 36);
        ASSERT_EQ(Dr(0, 36) & 1, 1u);  // the debugger's word waits for the core
        Reset(true);
        if (hold) WriteDcsr(0x40000000, false, true);
        Reset(false);
        uint32_t w = 0;
        EXPECT_FALSE(Poll(&w)) << std::hex << w;
        Ir(2);
        EXPECT_EQ(Dr(0, 36) & 1, 0u);
        if (hold) WriteDcsr(0x40000000);
    }
}

TEST_F(VireoTest, LdicLoadsMiniCacheLinesWhenTheirParityIsRight) {
    const std::vector<uint32_t> words = {1, 2, 3, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0, 0xE1A00000};
    LoadLine(0x11C, words);  // the address's low five bits are not scanned
    const VireoCoreDevice::Line* line = core_->MiniCacheLine(0x100);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(line->begin(), line->end()), words);

    LoadLine(0xFFFF0000, words);  // address bit 31 travels in scan bit 32
    EXPECT_NE(core_->MiniCacheLine(0xFFFF001C), nullptr);
    EXPECT_EQ(core_->MiniCacheLine(0x7FFF0000), nullptr);

    LoadLine(0x200, words, 5);
    EXPECT_EQ(core_->MiniCacheLine(0x200), nullptr);
    EXPECT_EQ(core_->ParityErrors(), 1u);
    EXPECT_EQ(core_->MiniCacheLines(), 2u);

    Ir(7);
    Dr((uint64_t{0x100 >> 5} << 6) | 0, 33);  // main-cache line invalidation leaves the mini cache alone
    EXPECT_EQ(core_->MainCacheInvalidations(), 1u);
    EXPECT_EQ(core_->MiniCacheLines(), 2u);
    Dr(1, 33);  // invalidate the whole mini cache
    EXPECT_EQ(core_->MiniCacheLines(), 0u);
}

// Two ways of 32 sets: lines 1 KB apart share a set. A reload of a line in place keeps both;
// a third line replaces the way the set's round-robin pointer names, which only allocations move.
TEST_F(VireoTest, MiniCacheHoldsTwoLinesASetAndReplacesRoundRobin) {
    const std::vector<uint32_t> a = {1, 1, 1, 1, 1, 1, 1, 1}, b = {2, 2, 2, 2, 2, 2, 2, 2},
                                c = {3, 3, 3, 3, 3, 3, 3, 3};
    auto has = [this](uint32_t address) { return core_->MiniCacheLine(address) != nullptr; };
    LoadLine(0, a);
    LoadLine(0xFFFF0000, b);
    LoadLine(0, c);  // in place: the pointer stays at the first way
    EXPECT_EQ((*core_->MiniCacheLine(0))[0], 3u);
    LoadLine(0xFF000000, a);  // replaces the first way, the line at 0
    EXPECT_FALSE(has(0));
    EXPECT_TRUE(has(0xFFFF0000));
    EXPECT_TRUE(has(0xFF000000));
    LoadLine(0, b);  // then the second way
    EXPECT_FALSE(has(0xFFFF0000));
    EXPECT_TRUE(has(0xFF000000));
    EXPECT_TRUE(has(0));

    // A 2 KB block at a 2 KB boundary fills every set; lines of other sets stay.
    Ir(7);
    Dr(1, 33);
    for (uint32_t line = 0; line < 64; ++line) LoadLine(0xFF000000 + 32 * line, a);
    EXPECT_EQ(core_->MiniCacheLines(), 64u);
    LoadLine(0xFF000020 + 0x800, c);  // set 1: one of the block's lines goes
    EXPECT_EQ(core_->MiniCacheLines(), 64u);
    EXPECT_FALSE(has(0xFF000020));
    EXPECT_TRUE(has(0xFF000420));
    EXPECT_TRUE(has(0xFF000040));
}

TEST_F(VireoTest, MiniCacheOverlaysFetchesOnlyAndSurvivesReset) {
    Poke(0, {BranchAt(0, 0x200)});
    Poke(0x200, {Mov(R0, Imm(1)), kBranchToSelf});
    // Fetched from the line: r0 = 2, then a load of the line's own first address reads memory.
    LoadLine(0x200, {Mov(R0, Imm(2)), Xfer(true, false, R1, PC, -12), kBranchToSelf});
    core_->RunFor(20);
    EXPECT_EQ(core_->Cpu().Reg(0), 2u);
    EXPECT_EQ(core_->Cpu().Reg(1), Mov(R0, Imm(1)));
    EXPECT_EQ(core_->Cpu().Pc(), 0x208u);

    core_->Cpu().SetReg(0, 0);
    Reset(true);
    Reset(false);
    EXPECT_EQ(core_->MiniCacheLines(), 1u);
    core_->RunFor(20);
    EXPECT_EQ(core_->Cpu().Reg(0), 2u);
}

// While the core runs from memory its fetches still see a line loaded meanwhile, the process ID
// its own code sets (fetches and loads below 32 MB move up with it) and the trace enable its own
// code sets.
TEST_F(VireoTest, FetchesFollowLinesLoadedMeanwhileAndWhatTheCodeSets) {
    board_ = LoadBoard(
        "tap name=Vireo irlen=5 idcode=0x1A0E1013 idcode_ir=30\n"
        "device kind=vireo scan_budget=0\n"
        "ram base=0 size=0x100000\n"
        "ram base=0x02000000 size=0x1000\n");
    ASSERT_TRUE(board_);
    jtag_ = std::make_unique<Jtag>(board_->chain);
    core_ = dynamic_cast<VireoCoreDevice*>(board_->chain.TapAt(0).DeviceAt(0));
    ASSERT_NE(core_, nullptr);

    Poke(0x100, {Mov(R7, Imm(0)), Add(R7, R7, Imm(1)), BranchAt(0x108, 0x104)});
    core_->Cpu().SetPc(0x100);
    core_->RunFor(21);
    EXPECT_EQ(core_->Cpu().Reg(7), 10u);
    LoadLine(0x100, {Mov(R5, Imm(0x55)), kBranchToSelf});
    core_->Cpu().SetPc(0x100);
    core_->RunFor(5);
    EXPECT_EQ(core_->Cpu().Reg(5), 0x55u) << "the line overlays the memory the core ran from";
    EXPECT_EQ(core_->Cpu().Reg(7), 10u);

    Poke(0x300, {Mov(R0, Imm(VireoCoreDevice::kDcsrTraceEnable)), Mcr14(R0, 10), BranchAt(0x308, 0x400)});
    Poke(0x400, {kBranchToSelf});
    core_->Cpu().SetPc(0x300);
    core_->RunFor(5);  // mov, the enable, b, the branch to itself twice
    const std::vector<uint8_t> expected = {0x80, 0, 0, 0x04, 0x00, 0x80, 0, 0, 0x04, 0x00};
    EXPECT_EQ(core_->TraceBytes(), expected);

    Poke(0x200, {Mov(R0, Imm(0x02000000)), Mcr(15, 0, R0, 13, 0, 0), Mov(R6, Imm(0x11)), Ldr(R8, R9), kBranchToSelf});
    Poke(0x02000208, {Mov(R6, Imm(0x66)), Ldr(R8, R9), kBranchToSelf});
    Poke(0x500, {0x33});
    Poke(0x02000500, {0x77});
    core_->Cpu().SetReg(9, 0x500);
    core_->Cpu().SetPc(0x200);
    core_->RunFor(5);
    EXPECT_EQ(core_->Cpu().Reg(6), 0x66u) << "the fetch after the write is moved by the process ID";
    EXPECT_EQ(core_->Cpu().Reg(8), 0x77u) << "and so is the load";
    EXPECT_EQ(core_->Cpu().Pc(), 0x210u);
}

struct ResetCase {
    const char* name;
    uint32_t dcsr;
    bool hold;
    bool runsAfterRelease;  // the core leaves reset when nSRST goes
    bool debugAtRelease;    // ...and stops at once with the reset trap
};

TEST_F(VireoTest, HoldResetKeepsTheCoreInResetUntilTheDcsrReleasesIt) {
    const ResetCase cases[] = {
        {"no hold", 0x40000000, false, true, false},
        {"no hold, reset trap", 0x40010000, false, true, true},
        {"hold", 0x40000000, true, false, false},
        {"hold, reset trap", 0x40010000, true, false, true},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Load();
        Reset(true);
        WriteDcsr(c.dcsr, false, c.hold);
        EXPECT_TRUE(core_->InReset());
        Reset(false);
        EXPECT_EQ(core_->InReset(), !c.runsAfterRelease);
        if (!c.runsAfterRelease) {
            WriteDcsr(c.dcsr, false, true);  // still held
            EXPECT_TRUE(core_->InReset());
            WriteDcsr(c.dcsr, false, false);
            EXPECT_FALSE(core_->InReset());
        }
        EXPECT_EQ(core_->InDebugState(), c.debugAtRelease);
        if (c.debugAtRelease) {
            EXPECT_EQ(Moe(), static_cast<uint32_t>(Entry::Reset));
            EXPECT_EQ(core_->DebugLink(), 4u);
            EXPECT_EQ(core_->Cpu().Pc(), 0u);
        }
    }
}

struct EventCase {
    const char* name;
    uint32_t dcsr;                // besides halt mode
    std::vector<uint32_t> setup;  // run first (r0 = 0x1008)
    Entry entry;
    uint32_t link;
};

// The program: r1 = 0x2000; store at 0x2000 (0x1008); SWI (0x100C); breakpoint instruction
// (0x1014); spin. The SWI vector at 8 returns past the SWI.
TEST_F(VireoTest, DebugEventsEnterDebugStateWithTheirMethodOfEntry) {
    const EventCase cases[] = {
        {"instruction breakpoint",
         0,
         {Add(R0, R0, Imm(1)), Mcr(15, 0, R0, 14, 8, 0)},
         Entry::InstructionBreakpoint,
         0x100C},
        {"store to a watched word",
         0,
         {Mov(R1, Imm(0x2000)), Mcr(15, 0, R1, 14, 0, 0), Mov(R1, Imm(1)), Mcr(15, 0, R1, 14, 4, 0)},
         Entry::DataBreakpoint,
         0x1010},
        {"load-only watch ignores the store",
         0,
         {Mov(R1, Imm(0x2000)), Mcr(15, 0, R1, 14, 3, 0), Mov(R1, Imm(0xC)), Mcr(15, 0, R1, 14, 4, 0)},
         Entry::BreakInstruction,
         0x1018},
        {"vector trap", 1u << 18, {}, Entry::VectorTrap, 0x0C},
        {"breakpoint instruction", 0, {}, Entry::BreakInstruction, 0x1018},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        Load();
        std::vector<uint32_t> setup = {Mov(R0, Imm(0x1000)), Add(R0, R0, Imm(8))};
        setup.insert(setup.end(), c.setup.begin(), c.setup.end());
        setup.push_back(BranchAt(0x800 + 4 * static_cast<uint32_t>(setup.size()), 0x1000));
        // Vectors (a line, as a handler's would be): debug state waits at the reset vector, the
        // SWI vector returns past the SWI.
        LoadLine(0, {kBranchToSelf, kBranchToSelf, Mov(PC, R(LR))});
        Poke(0x800, setup);
        Poke(0x1000, {Mov(R1, Imm(0x2000)), Mov(R2, Imm(7)), Str(R2, R1), Swi(0), kNop, Bkpt(0), kBranchToSelf});
        WriteDcsr(VireoCoreDevice::kDcsrHaltMode | c.dcsr);  // (the core spins at 0 meanwhile)
        core_->Cpu().SetPc(0x800);
        core_->RunFor(200);
        ASSERT_TRUE(core_->InDebugState());
        EXPECT_EQ(Moe(), static_cast<uint32_t>(c.entry));
        EXPECT_EQ(core_->DebugLink(), c.link);
        EXPECT_EQ(core_->Cpu().Pc(), 0u);  // fetching from the reset vector
    }
}

TEST_F(VireoTest, HighVectorsComeFromTheMiniCacheWhereNoMemoryIs) {
    // Set CP15 c1 bit 13, then an undefined instruction.
    Poke(0, {BranchAt(0, 0x100)});
    Poke(0x100, {Mov(R0, Imm(0x2000)), Mcr(15, 0, R0, 1, 0, 0), 0xE7F000F0 /* undefined */, kBranchToSelf});
    LoadLine(0xFFFF0000, {kBranchToSelf, Mov(R5, Imm(0x55)), kBranchToSelf});
    core_->RunFor(50);
    EXPECT_EQ(core_->Cpu().Reg(5), 0x55u);
    EXPECT_EQ(core_->Cpu().Pc(), 0xFFFF0008u);
    EXPECT_EQ(core_->Cp15Register(1), 0x2000u);

    WriteDcsr(VireoCoreDevice::kDcsrHaltMode, true);
    core_->RunFor(10);
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(core_->Cpu().Pc(), 0xFFFF0000u);  // the debug entry fetches the high reset vector
}

TEST_F(VireoTest, CodeInDebugStateReportsTheStopAndLeavesThroughCoprocessor14) {
    // The reset-vector line leads to a routine in a line at 0x400 (memory there stays zero).
    LoadLine(0, {BranchAt(0, 0x400)});
    const uint32_t wait = Mrc14(PC, 14);
    const uint32_t waitTx = BranchBack(1, VS);  // while the transmit register is full
    std::vector<uint32_t> code = {
        Mrc14(R0, 11),
        Mcr14(R0, 8),  // link
        wait,
        waitTx,
        Mrc14(R0, 4),
        Mcr14(R0, 8),  // debug SPSR
        Mov(R1, Imm(0x40000000)),
        Xfer(true, false, R2, R1, 0),
        Mrc14(R3, 10),  // an aborting load
        wait,
        waitTx,
        Mcr14(R3, 8),
        Mrc14(R0, 11),
        Sub(R0, R0, Imm(4)),
        Mcr14(R0, 11),
        Mcr14(R0, 15),  // resume at the stopped address
    };
    LoadLine(0x400, {code.begin(), code.begin() + 8});
    LoadLine(0x420, {code.begin() + 8, code.end()});
    Poke(0, {BranchAt(0, 0x100)});
    Poke(0x100, {Mov(R7, Imm(1)), Add(R7, R7, Imm(1)), BranchAt(0x108, 0x104)});
    core_->Cpu().SetPc(0x100);  // the line at 0 would lead into the routine
    core_->RunFor(21);          // r7 counts in the loop at 0x104

    WriteDcsr(VireoCoreDevice::kDcsrHaltMode, true);
    const uint32_t link = Receive();
    EXPECT_TRUE(link == 0x108 || link == 0x10C) << std::hex << link;
    EXPECT_EQ(Receive() & 0xFF, 0xD3u);
    const uint32_t dcsr = Receive();
    EXPECT_NE(dcsr & VireoCoreDevice::kDcsrStickyAbort, 0u);  // the abort stuck, no exception taken
    EXPECT_EQ(core_->Cp15Register(5), 0x8u);                  // and its fault is recorded as outside
    EXPECT_EQ(core_->Cp15Register(6), 0x40000000u);
    EXPECT_EQ((dcsr >> 2) & 7, static_cast<uint32_t>(Entry::BreakRequest));
    core_->RunFor(10);
    EXPECT_FALSE(core_->InDebugState());
    const uint32_t r7 = core_->Cpu().Reg(7);
    core_->RunFor(20);
    EXPECT_GT(core_->Cpu().Reg(7), r7);  // back in the loop
    EXPECT_EQ(core_->Cpu().Cpsr() & 0xFF, 0xD3u);
}

// The trace buffer records each taken branch (0x80 and the target) and exception (0x90 + the
// vector's offset / 4) while DCSR bit 0 is set and the core is not in debug state; the handler
// reads it newest first through c6, a write to c6 clears it, and c12/c13 keep what is written.
TEST_F(VireoTest, TraceBufferRecordsChangesOfFlowAndIsReadNewestFirst) {
    Load("scan_budget=0");                // the core runs only when told to
    Poke(0x08, {BranchAt(0x08, 0x300)});  // the SWI vector
    Poke(0x100, {BranchAt(0x100, 0x200)});
    Poke(0x200, {Mov(R0, Imm(1)), Swi(0)});
    Poke(0x300, {Mov(R1, Imm(2)), kBranchToSelf});
    core_->Cpu().SetPc(0x100);
    core_->RunFor(3);
    EXPECT_TRUE(core_->TraceBytes().empty()) << "nothing is recorded while the enable is clear";

    core_->Cpu().SetPc(0x100);
    WriteDcsr(VireoCoreDevice::kDcsrTraceEnable);
    core_->RunFor(7);  // b, mov, swi, b, mov, b to itself, and that branch again
    const std::vector<uint8_t> expected = {0x80, 0,    0,    0x02, 0x00, 0x92, 0x80, 0,
                                           0,    0x03, 0x00, 0x80, 0,    0,    0x03, 0x04};
    EXPECT_EQ(core_->TraceBytes(), expected);

    // The handler's view: enter debug state, read the bytes newest first, then clear; the
    // checkpoint registers keep what the code wrote.
    LoadLine(0, {BranchAt(0, 0x400)});
    const uint32_t wait = Mrc14(PC, 14);
    const uint32_t waitTx = BranchBack(1, VS);
    LoadLine(0x400,
             {Mrc14(R0, 6), Mcr14(R0, 8), wait, waitTx, Mrc14(R0, 6), Mcr14(R0, 8), Mov(R2, Imm(0x55)), Mcr14(R2, 12)});
    LoadLine(0x420, {Mcr14(R2, 6), Mrc14(R0, 12), wait, waitTx, Mcr14(R0, 8), kBranchToSelf});
    WriteDcsr(VireoCoreDevice::kDcsrHaltMode | VireoCoreDevice::kDcsrTraceEnable, true);
    const uint32_t words[] = {0x04, 0x03, 0x55};  // the newest byte first; checkpoint 0 as written
    for (uint32_t w : words) {
        core_->RunFor(50);
        EXPECT_EQ(Receive(), w);
    }
    EXPECT_TRUE(core_->InDebugState());
    EXPECT_TRUE(core_->TraceBytes().empty()) << "the write to c6 cleared the buffer";
    EXPECT_EQ(core_->TraceCheckpoint(0), 0x55u);
}

// Round the buffer the newest bytes overwrite the oldest; with fill-once (DCSR bit 1) the first
// 256 stay.
TEST_F(VireoTest, TraceBufferWrapsOrFillsOnce) {
    for (const bool once : {false, true}) {
        SCOPED_TRACE(once ? "fill-once" : "wrapping");
        Load("scan_budget=0");
        Poke(0x100, {Mov(R0, Imm(0)), kBranchToSelf});
        core_->Cpu().SetPc(0x100);
        WriteDcsr(VireoCoreDevice::kDcsrTraceEnable | (once ? VireoCoreDevice::kDcsrTraceFillOnce : 0));
        core_->RunFor(2 + 52);  // 52 records of five bytes: 260 bytes
        const std::vector<uint8_t> bytes = core_->TraceBytes();
        ASSERT_EQ(bytes.size(), 256u);
        // Wrapping keeps bytes 4 to 259 (the first record's last byte first); fill-once 0 to 255.
        EXPECT_EQ(bytes[0], once ? 0x80 : 0x04);
        EXPECT_EQ(bytes[1], once ? 0x00 : 0x80);
        EXPECT_EQ(bytes[255], once ? 0x80 : 0x04);
    }
}

TEST(VireoBoardTest, ShippedBoardHoldsTheCoreQuietlyAtTheResetVector) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string error;
    auto board = vtarget::LoadBoardFile(std::string(src) + "/vtarget/cores/boards/vireo.board",
                                        vcores::CoreBoardKit().kinds, &error);
    ASSERT_TRUE(board) << error;
    auto* core = dynamic_cast<VireoCoreDevice*>(board->chain.TapAt(0).DeviceAt(0));
    ASSERT_NE(core, nullptr);
    for (int i = 0; i < 3; ++i) board->chain.DriverCall();
    EXPECT_EQ(core->Cpu().Pc(), 0u);
    EXPECT_EQ(core->Cpu().Cpsr() & 0xFF, 0xD3u);
    EXPECT_FALSE(core->InDebugState());
    EXPECT_EQ(core->Dcsr(), 0u);
}

TEST(VireoBoardTest, RefusesTapsAndInstructionsItCannotServe) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"tap irlen=4 idcode=0x1A0E1013 idcode_ir=14\ndevice kind=vireo\n", "IR length must be 5"},
        {"tap irlen=5\ndevice kind=vireo\n", "needs an idcode"},
        {"tap irlen=5 idcode=0x1A0E1013 idcode_ir=30\ndevice kind=vireo ldic=9\n", "must all differ"},
        {"tap irlen=5 idcode=0x1A0E1013 idcode_ir=30\ndevice kind=vireo\nflash base=0 size=4\n", "unknown statement"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(vtarget::ParseBoard(c.text, "b", vcores::CoreBoardKit().kinds, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace vcores::testing
