// Exceptions (vectors, modes, return addresses, returns) in both states, interrupts, high
// vectors, and the debug attachment points (fetch hook, data-access observation, breakpoint
// instruction interception, halt requests, instructions executed from outside).
#include <map>

#include "vtarget/cpu/tests/core_fixture.h"

namespace vtarget::test {
namespace {

using namespace tasm;
namespace W = tasm::w;

// Drives a core through exceptions and debug stops, checking its registers, status and stop reason
// after each. Every test places a few instructions in memory, sets status and PC, then calls Step,
// Run or ExecuteOpcode. Faults come from a 4 KiB aborting region at 2 MiB, above the 1 MiB of RAM.
// The order of setup matters: the status is set before the registers, because some registers are
// banked by mode. The last group gives fetches a map of their own, whose read counter shows which
// path each fetch took.
constexpr uint32_t kAbortBase = 0x200000;

class TarnCpuExceptionTest : public TarnCpuTest {
protected:
    TarnCpuExceptionTest() { mem->AddAbort(kAbortBase, 0x1000); }
};

struct ExcCase {
    const char* name;
    bool wren;
    uint32_t op;  // instruction at `at`
    uint32_t at;  // its address
    TarnException exc;
    TarnMode mode;
    uint32_t lr;  // expected return address
};

// Return addresses depend on the kind of exception. Undefined and software interrupt give the next
// instruction: +4 in Tarn state, +2 in Wren state. Fetch aborts and breakpoints give +4 and data
// aborts +8 in both states. Most Wren cases sit at kCode + 2, an address that is not word aligned,
// so a result wrongly rounded to a word would show.
const ExcCase kExcCases[] = {
    {"tarn undefined", false, 0xE7F000F0, kCode, TarnException::Undefined, TarnMode::Undefined, kCode + 4},
    {"tarn software interrupt", false, 0xEF123456, kCode, TarnException::SoftwareInterrupt, TarnMode::Supervisor,
     kCode + 4},
    {"tarn breakpoint without debugger", false, 0xE120BE70, kCode, TarnException::PrefetchAbort, TarnMode::Abort,
     kCode + 4},
    {"tarn data abort", false, Ldr(R0, R1, 4, false), kCode, TarnException::DataAbort, TarnMode::Abort, kCode + 8},
    {"tarn store abort", false, Block(false, IA, R1, 0x0C, true), kCode, TarnException::DataAbort, TarnMode::Abort,
     kCode + 8},
    {"tarn fetch abort", false, 0, kAbortBase + 8, TarnException::PrefetchAbort, TarnMode::Abort, kAbortBase + 12},
    {"wren undefined", true, 0xDE00, kCode + 2, TarnException::Undefined, TarnMode::Undefined, kCode + 4},
    {"wren software interrupt", true, 0xDFAB, kCode + 2, TarnException::SoftwareInterrupt, TarnMode::Supervisor,
     kCode + 4},
    {"wren breakpoint without debugger", true, 0xBE70, kCode + 2, TarnException::PrefetchAbort, TarnMode::Abort,
     kCode + 6},
    {"wren data abort", true, W::XferI(0, true, R0, R1, 0), kCode + 2, TarnException::DataAbort, TarnMode::Abort,
     kCode + 10},
    {"wren pop abort", true, W::Pop(0x3, true), kCode + 2, TarnException::DataAbort, TarnMode::Abort, kCode + 10},
    {"wren fetch abort", true, 0, kAbortBase + 2, TarnException::PrefetchAbort, TarnMode::Abort, kAbortBase + 6},
};

class TarnCpuExceptionEntry : public TarnCpuExceptionTest, public ::testing::WithParamInterface<ExcCase> {};

TEST_P(TarnCpuExceptionEntry, VectorModeAndReturnAddress) {
    const ExcCase& c = GetParam();
    // The fetch-abort cases run inside the aborting region, where there is no instruction to load.
    if (c.at < kAbortBase) {
        if (c.wren) {
            uint16_t h = static_cast<uint16_t>(c.op);
            mem->LoadHalfwords(c.at, &h, 1);
        } else {
            mem->LoadWords(c.at, &c.op, 1);
        }
    }
    // The hook is attached but declines to stop, so a breakpoint instruction goes on to raise its
    // prefetch abort.
    hooks.stopAtBkpt = false;
    core.SetDebugHooks(&hooks);
    core.SetCpsr(0x10 | (c.wren ? cpsr::T : 0) | cpsr::C);  // User mode, interrupts enabled
    // Registers 1 and 13 are the bases used by the transfers and the pop; both point into the
    // aborting region.
    core.SetReg(1, kAbortBase);
    core.SetReg(13, kAbortBase);
    core.SetPc(c.at);
    // Captured before the step, with carry set, so the saved status can be compared in full, flags
    // and state bit included.
    uint32_t before = core.Cpsr();
    TarnRunResult r = core.Step();
    EXPECT_EQ(r.stop, TarnStop::None);
    // An instruction that raises an exception still counts as executed.
    EXPECT_EQ(r.executed, 1u);
    EXPECT_EQ(core.LastException(), c.exc);
    EXPECT_EQ(core.Mode(), c.mode);
    EXPECT_EQ(core.Pc(), VectorOffset(c.exc));
    EXPECT_EQ(core.Reg(14), c.lr);
    EXPECT_EQ(core.Spsr(), before);
    EXPECT_FALSE(core.Wren());
    EXPECT_TRUE(core.Cpsr() & cpsr::I);
    // Entry to these exceptions masks ordinary interrupts but leaves fast ones enabled.
    EXPECT_FALSE(core.Cpsr() & cpsr::F);
    // Aborted transfers leave their base register alone.
    EXPECT_EQ(core.RegInMode(TarnMode::User, 1), kAbortBase);
    // Register 13 is banked, so the User copy has to be asked for by mode; the core is now in the
    // handler's mode.
    EXPECT_EQ(core.RegInMode(TarnMode::User, 13), kAbortBase);
    ASSERT_EQ(hooks.exceptions.size(), 1u);
    EXPECT_EQ(hooks.exceptions[0], c.exc);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuExceptionEntry, ::testing::ValuesIn(kExcCases));

// A software interrupt from Wren state and the handler's return to the next instruction.
TEST_F(TarnCpuExceptionTest, SoftwareInterruptRoundTripFromWren) {
    // With the S bit and the PC as destination, the move also restores the saved status. The state
    // must come back before the address is aligned: kCode + 2 would be cut to kCode under Tarn
    // alignment.
    const uint32_t handler = Dp(MOV, PC, 0, R(LR), true);  // movs pc, lr
    mem->LoadWords(0x08, &handler, 1);
    const uint16_t prog[] = {W::Swi(0xAB), W::MovI(R0, 7)};
    mem->LoadHalfwords(kCode, prog, 2);
    core.SetCpsr(0x10 | cpsr::T);
    core.SetPc(kCode);
    // Two instructions: the software interrupt and the handler's return.
    core.Run(2);
    EXPECT_EQ(core.Mode(), TarnMode::User);
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Pc(), kCode + 2);
    core.Step();
    EXPECT_EQ(core.Reg(0), 7u);
}

struct IrqCase {
    const char* name;
    bool fiq, wren;
};
class TarnCpuInterruptEntry : public TarnCpuExceptionTest, public ::testing::WithParamInterface<IrqCase> {};
TEST_P(TarnCpuInterruptEntry, ReturnAddressAndResume) {
    const IrqCase& c = GetParam();
    const uint32_t vector = c.fiq ? 0x1C : 0x18;
    // The nop gives the first step something to run at the vector, so the entry state can be
    // examined before the second word returns.
    const uint32_t handler[] = {kNop, Dp(SUB, PC, LR, Imm(4), true)};  // nop; subs pc, lr, #4
    mem->LoadWords(vector, handler, 2);
    if (c.wren) {
        const uint16_t prog[] = {W::MovI(R0, 1), W::MovI(R1, 2), W::MovI(R2, 3)};
        mem->LoadHalfwords(kCode, prog, 3);
    } else {
        const uint32_t prog[] = {Mov(R0, Imm(1)), Mov(R1, Imm(2)), Mov(R2, Imm(3))};
        mem->LoadWords(kCode, prog, 3);
    }
    const uint32_t step = c.wren ? 2 : 4;
    core.SetCpsr(0x10 | (c.wren ? cpsr::T : 0));
    core.SetPc(kCode);
    core.Step();
    if (c.fiq)
        core.SetFiqLine(true);
    else
        core.SetIrqLine(true);
    core.Step();  // interrupt taken before the second instruction, then the handler's nop
    EXPECT_EQ(core.LastException(), c.fiq ? TarnException::Fiq : TarnException::Irq);
    EXPECT_EQ(core.Mode(), c.fiq ? TarnMode::Fiq : TarnMode::Irq);
    // The link register holds the address of the interrupted instruction plus 4 in either state,
    // which is why the handler subtracts 4. From kCode = 0x1000 it is 0x1008 in Tarn state and
    // 0x1006 in Wren state, returning to 0x1004 and 0x1002.
    EXPECT_EQ(core.Reg(14), kCode + step + 4);
    EXPECT_EQ(core.Pc(), vector + 4);
    EXPECT_TRUE(core.Cpsr() & cpsr::I);
    // A fast interrupt masks both kinds; an ordinary one leaves fast interrupts enabled.
    EXPECT_EQ((core.Cpsr() & cpsr::F) != 0, c.fiq);
    // Still zero: the second instruction was held back by the interrupt, not run before it.
    EXPECT_EQ(core.Reg(1), 0u);
    // Both lines drop before the return to User mode, where interrupts are unmasked, so the three
    // instructions below run without another entry.
    core.SetFiqLine(false);
    core.SetIrqLine(false);
    core.Run(3);  // return, then the second and third instructions
    EXPECT_EQ(core.Mode(), TarnMode::User);
    EXPECT_EQ(core.Wren(), c.wren);
    EXPECT_EQ(core.Reg(1), 2u);
    EXPECT_EQ(core.Reg(2), 3u);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuInterruptEntry,
                         ::testing::Values(IrqCase{"irq_tarn", false, false}, IrqCase{"irq_wren", false, true},
                                           IrqCase{"fiq_tarn", true, false}, IrqCase{"fiq_wren", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TarnCpuExceptionTest, InterruptMasksAndPriority) {
    struct Case {
        uint32_t cpsr;
        bool irq, fiq;
        TarnException taken;
    };
    // In the status values 0x80 masks IRQ and 0x40 masks FIQ, with the mode in the low five bits:
    // 0x90 is User mode with IRQ masked, 0x50 User mode with FIQ masked.
    const Case cases[] = {
        {0xD0, true, true, TarnException::None},  // both masked
        {0x10, true, true, TarnException::Fiq},   // FIQ wins
        {0x90, true, true, TarnException::Fiq},   // IRQ masked only
        {0x50, true, true, TarnException::Irq},   // FIQ masked only
        {0x10, true, false, TarnException::Irq},
        {0xD1, true, true, TarnException::None},  // FIQ mode as entered: both masked
    };
    const uint32_t nops[] = {kNop, kNop};
    mem->LoadWords(kCode, nops, 2);
    for (const Case& c : cases) {
        // Each case sets the status and PC anew, since the previous one may have left the core in
        // a handler's mode.
        core.SetCpsr(c.cpsr);
        core.SetPc(kCode);
        core.SetIrqLine(c.irq);
        core.SetFiqLine(c.fiq);
        uint32_t mode = c.cpsr & 0x1F;
        core.Step();
        if (c.taken == TarnException::None) {
            EXPECT_EQ(static_cast<uint32_t>(core.Mode()), mode) << std::hex << c.cpsr;
            EXPECT_EQ(core.Pc(), kCode + 4) << std::hex << c.cpsr;
        } else {
            EXPECT_EQ(core.LastException(), c.taken) << std::hex << c.cpsr;
            // The extra 4 is there because one step both takes the interrupt and runs the word at
            // the vector.
            EXPECT_EQ(core.Pc(), VectorOffset(c.taken) + 4) << std::hex << c.cpsr;
        }
    }
}

TEST_F(TarnCpuExceptionTest, HighVectors) {
    // The high vectors need memory behind them; this block runs to the very top of the 32-bit
    // address space.
    ASSERT_TRUE(mem->AddRam(0xFFFF0000, 0x10000));
    core.SetHighVectors(true);
    RunTarn(Swi(0x123456));
    EXPECT_EQ(core.Pc(), 0xFFFF0008u);
    // Reset keeps the high-vector setting and starts at the base of the table, in Supervisor mode
    // with both interrupts masked.
    core.Reset();
    EXPECT_EQ(core.Pc(), 0xFFFF0000u);
    EXPECT_EQ(core.Mode(), TarnMode::Supervisor);
    EXPECT_EQ(core.Cpsr() & 0xFF, 0xD3u);
    core.SetHighVectors(false);
    core.Reset();
    EXPECT_EQ(core.Pc(), 0u);
}

// ---- debug attachment points ---------------------------------------------------------------------
TEST_F(TarnCpuExceptionTest, FetchHookStopsBeforeTheInstruction) {
    const uint32_t prog[] = {Mov(R0, Imm(1)), Mov(R0, Imm(2)), Mov(R0, Imm(3))};
    mem->LoadWords(kCode, prog, 3);
    // The hook names the third move. That instruction is neither run nor counted, so two are
    // executed and R0 still holds 2.
    hooks.fetchStop = kCode + 8;
    core.SetDebugHooks(&hooks);
    core.SetPc(kCode);
    TarnRunResult r = core.Run(100);
    EXPECT_EQ(r.stop, TarnStop::FetchHook);
    EXPECT_EQ(r.executed, 2u);
    EXPECT_EQ(core.Pc(), kCode + 8);
    EXPECT_EQ(core.Reg(0), 2u);
}

TEST_F(TarnCpuExceptionTest, BreakpointInstructionIntercepted) {
    for (bool wren : {false, true}) {
        hooks.bkptComments.clear();
        core.SetDebugHooks(&hooks);
        core.SetCpsr(0xD3);
        TarnRunResult r = wren ? RunWren(0xBE70) : RunTarn(0xE120BE70);
        EXPECT_EQ(r.stop, TarnStop::BreakpointInstruction);
        // An intercepted breakpoint is not counted and leaves the PC on itself, and no exception
        // is entered, so the mode is unchanged.
        EXPECT_EQ(r.executed, 0u);
        EXPECT_EQ(core.Pc(), kCode);
        EXPECT_EQ(core.Mode(), TarnMode::Supervisor);
        // Wren state carries the comment in the low byte of 0xBE70. Tarn state joins bits 19-8 and
        // 3-0 of 0xE120BE70, giving 0xBE0.
        EXPECT_EQ(hooks.bkptComments, (std::vector<uint32_t>{wren ? 0x70u : 0xBE0u}));
    }
}

TEST_F(TarnCpuExceptionTest, DataAccessesAreObservedAndWatchpointsStopAfterTheInstruction) {
    // In little-endian order the byte at 0x2001 is 0x33, the value expected from the byte load.
    PutWord(0x2000, 0x11223344);
    const uint32_t prog[] = {
        Xfer(true, true, R0, R1, 1),  // ldrb r0, [r1, #1]
        XferH(false, 1, R2, R1, 6),   // strh r2, [r1, #6]
        Block(false, IA, R1, 0x0C),   // stmia r1, {r2, r3}
        Swp(R4, R3, R1),              // swp r4, r3, [r1]
        Mov(R5, Imm(5)),
    };
    mem->LoadWords(kCode, prog, 5);
    core.SetReg(1, 0x2000);
    core.SetReg(2, 0xABCD1234);
    core.SetReg(3, 0x33);
    // The hook compares exact addresses, so the halfword store to 0x2006 does not trigger it
    // although it lies in the same word.
    hooks.watchAddr = 0x2004;  // the second word of the block store
    core.SetDebugHooks(&hooks);
    core.SetPc(kCode);
    TarnRunResult r = core.Run(100);
    EXPECT_EQ(r.stop, TarnStop::Watchpoint);
    // The instruction that hit the watchpoint counts as executed, and the PC is already past it.
    EXPECT_EQ(r.executed, 3u);
    EXPECT_EQ(core.Pc(), kCode + 12);  // the block store completed
    const std::vector<Access> expect = {
        {0x2001, 0x33, 1, false},
        {0x2006, 0x1234, 2, true},
        {0x2000, 0xABCD1234, 4, true},
        {0x2004, 0x33, 4, true},
    };
    EXPECT_EQ(hooks.accesses, expect);
    hooks.watchAddr.reset();
    hooks.accesses.clear();
    core.Run(1);
    // The swap reports its load first, returning the word left by the block store, and then its
    // store of R3 to the same address.
    const std::vector<Access> swap = {{0x2000, 0xABCD1234, 4, false}, {0x2000, 0x33, 4, true}};
    EXPECT_EQ(hooks.accesses, swap);
}

TEST_F(TarnCpuExceptionTest, ObservationSwitchesGateTheCallbacks) {
    const uint32_t prog[] = {Str(R0, R1), Ldr(R2, R1), 0xE120BE70};
    mem->LoadWords(kCode, prog, 3);
    core.SetReg(1, 0x2000);
    hooks.fetchStop = kCode + 4;
    // The two switches are fetch observation and data observation, in that order. With both off,
    // the fetch stop set above is passed over.
    core.SetDebugHooks(&hooks, false, false);
    core.SetPc(kCode);
    TarnRunResult r = core.Run(10);
    EXPECT_EQ(r.stop, TarnStop::BreakpointInstruction);  // still reported
    EXPECT_EQ(core.Pc(), kCode + 8);
    EXPECT_TRUE(hooks.accesses.empty());
    core.SetHookObservation(false, true);
    core.SetPc(kCode);
    core.Run(2);
    EXPECT_EQ(hooks.accesses.size(), 2u);
    // Now only fetches are observed: the first store runs again but the access count stays at 2,
    // and the run stops before the load.
    core.SetHookObservation(true, false);
    core.SetPc(kCode);
    r = core.Run(10);
    EXPECT_EQ(r.stop, TarnStop::FetchHook);
    EXPECT_EQ(core.Pc(), kCode + 4);
    EXPECT_EQ(hooks.accesses.size(), 2u);
}

TEST_F(TarnCpuExceptionTest, HaltRequestAndBudget) {
    std::vector<uint32_t> loop = {Add(R0, R0, Imm(1)), BranchAt(kCode + 4, kCode)};
    mem->LoadWords(kCode, loop.data(), loop.size());
    core.SetPc(kCode);
    core.SetReg(0, 0);
    TarnRunResult r = core.Run(1001);
    EXPECT_EQ(r.executed, 1001u);
    EXPECT_EQ(r.stop, TarnStop::None);
    // The loop is two instructions long, so 1001 of them make 500 full passes and one more
    // addition.
    EXPECT_EQ(core.Reg(0), 501u);
    core.RequestHalt();
    r = core.Run(10);
    EXPECT_EQ(r.stop, TarnStop::HaltRequest);
    // The request was made before the run and takes effect before any instruction.
    EXPECT_EQ(r.executed, 0u);
    r = core.Run(10);  // the request is consumed
    EXPECT_EQ(r.executed, 10u);
    // 1001 from the first run, none from the halted one and 10 from the last.
    EXPECT_EQ(core.InstructionCount(), 1011u);
}

TEST_F(TarnCpuExceptionTest, ExecuteOpcodeReportsTheExceptionItRaised) {
    // The word is passed in, not fetched, yet it behaves as if it stood at the current PC: the
    // abort's link register is 0x100 + 8.
    core.SetPc(0x100);
    core.SetReg(1, kAbortBase);
    EXPECT_EQ(core.ExecuteOpcode(Ldr(R0, R1)), TarnException::DataAbort);
    EXPECT_EQ(core.Reg(14), 0x108u);
    EXPECT_EQ(core.Pc(), 0x10u);
    // The abort left the core in Abort mode, so Supervisor is restored before the second opcode.
    core.SetCpsr(0xD3);
    core.SetReg(0, 0x2000);
    core.SetReg(1, 0x1234);
    // The result covers this call alone; the earlier data abort is not reported again.
    EXPECT_EQ(core.ExecuteOpcode(Str(R1, R0)), TarnException::None);
    EXPECT_EQ(Word(0x2000), 0x1234u);
}

// ---- instruction fetches -------------------------------------------------------------------------

// A bus that answers fetches from its own words (a no-op elsewhere) and counts them.
struct FetchSource : BusDevice {
    std::map<uint32_t, uint32_t> words;
    unsigned reads = 0;
    bool Read(uint32_t address, unsigned size, uint32_t& value) override {
        ++reads;
        // The table is keyed by word addresses, so a halfword fetch looks up its containing word
        // and then picks a half by bit 1 of the address.
        const auto it = words.find(address & ~3u);
        const uint32_t w = it == words.end() ? kNop : it->second;
        value = size == 4 ? w : (address & 2) ? w >> 16 : w & 0xFFFF;
        return true;
    }
    bool Write(uint32_t, unsigned, uint32_t) override { return false; }
};

class TarnCpuFetchTest : public TarnCpuExceptionTest {
protected:
    TarnCpuFetchTest() {
        // Two devices of 2 GiB each put the same source behind the whole 32-bit address space, so
        // no fetch through this map goes unanswered.
        fetchMap.AddDevice(0, 0x80000000u, &source);
        fetchMap.AddDevice(0x80000000u, 0x80000000u, &source);
    }
    // Declared before the map that points to it, so it is destroyed after that map.
    FetchSource source;
    MemoryMap fetchMap;
};

// A map of the fetches' own takes the fetches; loads and stores stay on the memory map.
TEST_F(TarnCpuFetchTest, FetchesGoThroughTheirOwnMapAndDataThroughTheMemory) {
    // Memory and source hold different words at kCode, and R5 points there. The load can therefore
    // show which of the two served it.
    PutWord(kCode, Mov(R3, Imm(1)));
    source.words = {{kCode, Ldr(R4, R5)}, {kCode + 4, Mov(R3, Imm(7))}};
    core.SetFetchMemory(&fetchMap);
    core.SetReg(5, kCode);
    core.SetPc(kCode);
    EXPECT_EQ(core.Run(2).executed, 2u);
    EXPECT_EQ(core.Reg(4), Mov(R3, Imm(1))) << "the load reads memory, not the fetches' map";
    EXPECT_EQ(core.Reg(3), 7u);
    // Just the two fetches were counted; the data load did not touch the source.
    EXPECT_EQ(source.reads, 2u);
    // A null map sends fetches back to the memory map, where kCode holds the move of 1.
    core.SetFetchMemory(nullptr);
    core.SetPc(kCode);
    core.Step();
    EXPECT_EQ(core.Reg(3), 1u);
}

// A window is read directly over its span only, and never past the storage's first RAM region.
TEST_F(TarnCpuFetchTest, AWindowIsReadDirectlyOverItsSpanOnly) {
    const uint32_t prog[] = {Mov(R3, Imm(1)), Mov(R3, Imm(2))};
    mem->LoadWords(kCode, prog, 2);
    source.words = {{kCode + 4, Mov(R3, Imm(9))}, {0x200000, Mov(R6, Imm(6))}};
    core.SetFetchMemory(&fetchMap);
    // Four bytes cover only the first instruction. The source holds a different word at kCode + 4,
    // so R3 tells which path the second fetch took.
    core.SetFetchWindow(mem.get(), kCode, 4);
    core.SetPc(kCode);
    core.Step();
    EXPECT_EQ(core.Reg(3), 1u);
    EXPECT_EQ(source.reads, 0u);
    core.Step();
    EXPECT_EQ(core.Reg(3), 9u) << "past the window the fetch takes the map";
    EXPECT_EQ(source.reads, 1u);

    core.SetFetchWindow(mem.get(), 0, 0xFFFFFFFFu);  // cut to the 1 MiB of RAM
    // This address lies beyond RAM and in the memory map's aborting region, so only a fetch
    // through the source can set R6.
    core.SetPc(0x200000);
    core.Step();
    EXPECT_EQ(core.Reg(6), 6u);
    EXPECT_EQ(source.reads, 2u);
    core.SetPc(kCode + 4);
    core.Step();
    // Inside the wide window the word comes from memory, giving 2 and not the source's 9, and the
    // read count does not move.
    EXPECT_EQ(core.Reg(3), 2u);
    EXPECT_EQ(source.reads, 2u);

    core.SetFetchWindow(nullptr, 0, 0);
    core.SetPc(kCode);
    core.Step();
    // With the window removed, even kCode is fetched through the source again.
    EXPECT_EQ(source.reads, 3u);
}

// The core remembers its last fetch in Tarn state while it runs; words fed to it are no fetch.
TEST_F(TarnCpuFetchTest, TheLastFetchIsTheLastTarnInstructionRun) {
    uint32_t at = 0, word = 0;
    EXPECT_FALSE(core.LastFetch(&at, &word));
    // The second word branches to itself, so three instructions are the move and the branch twice,
    // leaving the branch as the last fetch.
    const uint32_t prog[] = {Mov(R0, Imm(1)), 0xEAFFFFFE};
    mem->LoadWords(kCode, prog, 2);
    core.SetPc(kCode);
    core.Run(3);
    ASSERT_TRUE(core.LastFetch(&at, &word));
    EXPECT_EQ(at, kCode + 4);
    EXPECT_EQ(word, 0xEAFFFFFEu);
    core.ForgetFetch();
    // The record was cleared just before, so a true result below could come only from this
    // directly executed word.
    core.ExecuteOpcode(Mov(R0, Imm(2)));
    EXPECT_FALSE(core.LastFetch(&at, &word));
    const uint16_t nop = w::kNop;
    mem->LoadHalfwords(0x3000, &nop, 1);
    core.SetWren(true);
    core.SetPc(0x3000);
    core.Step();
    EXPECT_FALSE(core.LastFetch(&at, &word)) << "Wren fetches are not kept";
}

}  // namespace
}  // namespace vtarget::test
