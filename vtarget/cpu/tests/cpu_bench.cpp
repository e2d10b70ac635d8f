// Instructions per second of a running core, in Tarn and Wren state, with and without debug hooks
// attached. Each program is an endless mix of ALU work, loads and stores, calls and branches.
#include <benchmark/benchmark.h>

#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/cpu/tests/tasm.h"

namespace {

using namespace tasm;
namespace W = tasm::w;
using vtarget::MemoryMap;
using vtarget::TarnCore;

// Assembles an endless guest program for one of the two instruction states, runs it in slices of a
// million instructions and reports the rate. RunCore does the setup for every benchmark: memory,
// core, program, optional hooks, then status, stack and start address. The guest state carries
// over from one slice to the next, so setup stays outside the timed loop.
constexpr uint32_t kCode = 0x1000, kArray = 0x10000, kStack = 0x80000;

void Load(MemoryMap& m, Program& p) {
    for (const auto& it : p.Items()) {
        if (it.size == 4) {
            m.LoadWords(it.address, &it.value, 1);
        } else {
            uint16_t h = static_cast<uint16_t>(it.value);
            m.LoadHalfwords(it.address, &h, 1);
        }
    }
}

// Checksums and rewrites a 256-word array, calling a mixing function per element, forever.
void TarnWorkload(Program& p) {
    p.Label("outer");
    p.Word(Mov(R4, Imm(kArray)));
    p.Word(Mov(R5, Imm(256)));
    p.Label("inner");
    p.Word(Ldr(R0, R4));
    p.Bl("mix");
    // Post-indexed store: it writes the mixed value back and moves R4 on to the next element.
    p.Word(Str(R0, R4, 4, false));  // str r0, [r4], #4
    p.Word(Dp(ADD, R6, R6, R(R0, ROR, 3)));
    // Sets the flags that the NE branch below tests, ending the inner loop after 256 passes.
    p.Word(Dp(SUB, R5, R5, Imm(1), true));
    p.B("inner", NE);
    p.B("outer");
    p.Label("mix");
    p.Word(Push((1u << R4) | (1u << LR)));
    p.Word(Dp(EOR, R0, R0, R(R0, LSL, 7)));
    p.Word(Dp(ADD, R0, R0, Imm(0x9E)));
    p.Word(Mul(R1, R0, R0));
    p.Word(Dp(EOR, R0, R0, R(R1, LSR, 11)));
    // Popping the saved link register straight into the PC is the return from the call.
    p.Word(Pop((1u << R4) | (1u << PC)));
}

void WrenWorkload(Program& p) {
    p.Label("outer");
    p.Half(W::MovI(R4, kArray >> 8));
    p.Half(W::ShiftI(LSL, R4, R4, 8));
    // Gives 255 passes, one fewer than the Tarn loop.
    p.Half(W::MovI(R5, 255));
    p.Label("inner");
    p.Half(W::XferI(0, true, R0, R4, 0));
    p.WBl("mix");
    p.Half(W::XferI(0, false, R0, R4, 0));
    p.Half(W::AddI(R4, 4));
    p.Half(W::AddSub(false, false, R6, R6, R0));
    p.Half(W::SubI(R5, 1));
    p.WBcond(NE, "inner");
    p.WB("outer");
    p.Label("mix");
    p.Half(W::Push(1u << R4, true));
    p.Half(W::ShiftI(LSL, R1, R0, 7));
    p.Half(W::Alu(W::EOR, R0, R1));
    p.Half(W::AddI(R0, 0x9E));
    // A shift by zero copies R0 into R1. The two-operand multiply below overwrites its first
    // register, so R1 becomes R0 squared while R0 survives for the final exclusive-or.
    p.Half(W::ShiftI(LSL, R1, R0, 0));
    p.Half(W::Alu(W::MUL, R1, R0));
    p.Half(W::ShiftI(LSR, R1, R1, 11));
    p.Half(W::Alu(W::EOR, R0, R1));
    p.Half(W::Pop(1u << R4, true));
}

struct CountingHooks : vtarget::TarnDebugHooks {
    uint64_t accesses = 0;
    // This address lies outside the 1 MiB of RAM holding the programs, so their fetches pay for
    // the call and the compare without being stopped.
    bool BeforeFetch(TarnCore&, uint32_t address, bool) override { return address == 0xFFFFFFF0; }
    bool OnDataAccess(TarnCore&, uint32_t, uint32_t, unsigned, bool) override {
        ++accesses;
        return false;
    }
};

void RunCore(benchmark::State& state, bool wren, bool hooks, bool observe = true) {
    auto mem = MemoryMap::CreateDefault(1u << 20);
    TarnCore core(*mem);
    Program p(kCode);
    if (wren)
        WrenWorkload(p);
    else
        TarnWorkload(p);
    Load(*mem, p);
    CountingHooks h;
    if (hooks) core.SetDebugHooks(&h, observe, observe);
    // The status goes in first: it selects the mode, and the stack pointer set next belongs to
    // that mode's bank.
    core.SetCpsr(0xD3 | (wren ? vtarget::cpsr::T : 0));
    core.SetReg(13, kStack);
    core.SetPc(kCode);
    constexpr uint64_t kBudget = 1'000'000;
    uint64_t total = 0;
    for (auto _ : state) {
        // Adds up what actually ran instead of assuming the full budget, since a run may stop
        // early.
        total += core.Run(kBudget).executed;
    }
    benchmark::DoNotOptimize(core.Reg(6));
    // kIsRate makes the library divide the total by the elapsed time.
    state.counters["instructions_per_second"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_TarnState(benchmark::State& s) { RunCore(s, false, false); }
void BM_WrenState(benchmark::State& s) { RunCore(s, true, false); }
void BM_TarnStateWithDebugHooks(benchmark::State& s) { RunCore(s, false, true); }
void BM_WrenStateWithDebugHooks(benchmark::State& s) { RunCore(s, true, true); }
// Hooks attached (breakpoint instructions and exceptions reported) with fetch/data observation off.
void BM_TarnStateHooksIdle(benchmark::State& s) { RunCore(s, false, true, false); }
BENCHMARK(BM_TarnStateHooksIdle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrenState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarnStateWithDebugHooks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrenStateWithDebugHooks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
