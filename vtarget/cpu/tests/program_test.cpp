// Whole programs in both states and both byte orders: a division routine driven by a loop with
// calls and block transfers, a recursive function with stack frames, a table-driven sort, and a
// program that moves between the states. Results are checked against values computed here.
#include <algorithm>
#include <random>

#include "vtarget/cpu/tests/core_fixture.h"

namespace vtarget::test {
namespace {

using namespace tasm;
namespace W = tasm::w;

// Runs small assembled programs on the core and compares registers and memory with results
// computed on the host. Each test emits code into a Program at kCode, places its input in memory
// or registers, sets the stack pointer to kStack, and runs until a breakpoint instruction stops
// the core. Most programs exist as a Tarn and a Wren version that must give the same answers, and
// the test parameter repeats all of them in both byte orders. The addresses here keep the division
// table, its results, the sort array and the stack apart.
constexpr uint32_t kTable = 0x3000, kResults = 0x4000, kArray = 0x5000, kStack = 0x80000;

// The bool parameter goes to the base fixture as the byte order: true is big-endian, as the suite
// names at the end show.
class TarnCpuProgramTest : public TarnCpuTest, public ::testing::WithParamInterface<bool> {
protected:
    TarnCpuProgramTest() : TarnCpuTest(TarnArch::Extended, GetParam()) {}

    // Shared end check. R13 must be back at kStack, so a program that pushes more than it pops
    // fails here even if its result is right.
    void ExpectStoppedAtBreakpoint(const TarnRunResult& r) {
        EXPECT_EQ(r.stop, TarnStop::BreakpointInstruction);
        EXPECT_EQ(core.Mode(), TarnMode::Supervisor);
        EXPECT_EQ(core.Reg(13), kStack);
    }
};

// ---- division --------------------------------------------------------------------------------------
std::vector<std::pair<uint32_t, uint32_t>> DivisionCases() {
    // The fixed pairs cover a zero dividend, equal operands, a divisor larger than the dividend,
    // and divisors with the top bit set, where the shift loop must stop at once.
    std::vector<std::pair<uint32_t, uint32_t>> v = {
        {0, 1},
        {1, 1},
        {100, 7},
        {0xFFFFFFFF, 1},
        {0xFFFFFFFF, 0xFFFFFFFF},
        {0x80000000, 3},
        {12345678, 1000},
        {5, 10},
        {0x7FFFFFFF, 0x10000},
        {0xFFFFFFFE, 0x80000000},
        {1000, 0x80000001},
    };
    std::mt19937 rng(42);
    for (int i = 0; i < 40; ++i) {
        // The random right shift of 0 to 31 bits spreads the divisors over many widths; otherwise
        // nearly all quotients would be tiny.
        uint32_t n = rng(), d = rng() >> (rng() % 32);
        // A zero divisor is replaced, since the host check divides by it and the emitted shift
        // loop would not end for a nonzero dividend.
        v.emplace_back(n, d ? d : 3);
    }
    return v;
}

void EmitTarnDivisionProgram(Program& p, uint32_t count) {
    // R4 walks the input pairs, R5 walks the results and R6 counts down. They must survive the
    // call, so udiv leaves R5 and R6 alone and saves R4. The count must be at least 1, because it
    // is tested after the first pass.
    p.Word(Mov(R4, Imm(kTable)));
    p.Word(Mov(R5, Imm(kResults)));
    p.Word(Mov(R6, Imm(count)));
    p.Label("loop");
    p.Word(Block(true, IA, R4, 0x3, true));  // ldmia r4!, {r0, r1}
    p.Bl("udiv");
    p.Word(Block(false, IA, R5, 0x3, true));  // stmia r5!, {r0, r1}
    // This subtraction sets the flags that the NE branch below tests, so nothing that changes
    // flags may come between them.
    p.Word(Dp(SUB, R6, R6, Imm(1), true));
    p.B("loop", NE);
    p.Word(Bkpt(0));
    // udiv: r0 = n, r1 = d -> r0 = n / d, r1 = n % d (shift and subtract)
    p.Label("udiv");
    p.Word(Push((1u << R4) | (1u << LR)));
    p.Word(Mov(R2, Imm(0)));
    p.Word(Mov(R3, Imm(1)));
    p.Label("shift");
    // Stops before the left shift would push the divisor's top bit out. For 100 / 7 the loop
    // instead ends at the next test, with R1 = 112 and R3 = 16.
    p.Word(Cmp(R1, Imm(0x80000000)));
    p.B("subl", CS);
    p.Word(Cmp(R1, R(R0)));
    p.B("subl", CS);
    p.Word(Mov(R1, R(R1, LSL, 1)));
    p.Word(Mov(R3, R(R3, LSL, 1)));
    p.B("shift");
    p.Label("subl");
    // For 100 / 7 the divisor goes through 112, 56, 28, 14 and 7. Subtracting 56, 28 and 14 sets
    // quotient bits 8, 4 and 2, leaving quotient 14 and remainder 2.
    p.Word(Cmp(R0, R(R1)));
    // This conditional subtraction leaves the flags alone, so the ORR after it still sees the
    // carry from the compare.
    p.Word(Dp(SUB, R0, R0, R(R1), false, CS));
    p.Word(Dp(ORR, R2, R2, R(R3), false, CS));
    // R3 is the quotient bit being tried. When it shifts out to zero the loop ends; the
    // conditional move of R1 keeps that zero flag intact for the branch.
    p.Word(Dp(MOV, R3, 0, R(R3, LSR, 1), true));
    p.Word(Dp(MOV, R1, 0, R(R1, LSR, 1), false, NE));
    p.B("subl", NE);
    // The remainder has to be copied out of R0 before the quotient overwrites it.
    p.Word(Mov(R1, R(R0)));
    p.Word(Mov(R0, R(R2)));
    p.Word(Pop((1u << R4) | (1u << PC)));
}

void EmitWrenDivisionProgram(Program& p, uint32_t count) {
    // The table address is built in two steps: 0x3000 >> 8 is 0x30, which the shift by 8 turns
    // back into 0x3000.
    p.Half(W::MovI(R4, kTable >> 8));
    p.Half(W::ShiftI(LSL, R4, R4, 8));
    p.Half(W::MovI(R5, kResults >> 8));
    p.Half(W::ShiftI(LSL, R5, R5, 8));
    p.Half(W::MovI(R6, count));
    p.Label("loop");
    p.Half(W::Block(true, R4, 0x3));
    p.WBl("udiv");
    p.Half(W::Block(false, R5, 0x3));
    p.Half(W::SubI(R6, 1));
    p.WBcond(NE, "loop");
    p.Half(W::Bkpt(0));
    p.Label("udiv");
    p.Half(W::Push(1u << R4, true));
    p.Half(W::MovI(R2, 0));
    p.Half(W::MovI(R3, 1));
    p.Label("shift");
    // Comparing with 0 and branching on MI tests the divisor's top bit, the same stop condition
    // that the Tarn version gets from comparing with 0x80000000.
    p.Half(W::CmpI(R1, 0));
    p.WBcond(MI, "subl");
    p.Half(W::Alu(W::CMP, R1, R0));
    p.WBcond(CS, "subl");
    p.Half(W::ShiftI(LSL, R1, R1, 1));
    p.Half(W::ShiftI(LSL, R3, R3, 1));
    p.WB("shift");
    p.Label("subl");
    p.Half(W::Alu(W::CMP, R0, R1));
    // A branch round the subtract and OR takes the place of the Tarn version's conditional
    // instructions.
    p.WBcond(CC, "skip");
    p.Half(W::AddSub(true, false, R0, R0, R1));
    p.Half(W::Alu(W::ORR, R2, R3));
    p.Label("skip");
    p.Half(W::ShiftI(LSR, R1, R1, 1));
    // R3 must be shifted last, because the NE branch needs its zero result. R1 is therefore
    // shifted once more on the final pass, which does no harm as the remainder replaces it.
    p.Half(W::ShiftI(LSR, R3, R3, 1));
    p.WBcond(NE, "subl");
    // A shift by 0 serves as a register copy; the remainder again goes first.
    p.Half(W::ShiftI(LSL, R1, R0, 0));
    p.Half(W::ShiftI(LSL, R0, R2, 0));
    p.Half(W::Pop(1u << R4, true));
}

TEST_P(TarnCpuProgramTest, DivisionLoopInBothStates) {
    const auto cases = DivisionCases();
    for (bool wren : {false, true}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            // Each case takes eight bytes, dividend then divisor, matching the two-register block
            // load.
            PutWord(kTable + 8 * static_cast<uint32_t>(i), cases[i].first);
            PutWord(kTable + 8 * static_cast<uint32_t>(i) + 4, cases[i].second);
        }
        Program p(kCode);
        if (wren)
            EmitWrenDivisionProgram(p, static_cast<uint32_t>(cases.size()));
        else
            EmitTarnDivisionProgram(p, static_cast<uint32_t>(cases.size()));
        core.SetReg(13, kStack);
        ExpectStoppedAtBreakpoint(RunProgram(p, wren));
        for (size_t i = 0; i < cases.size(); ++i) {
            auto [n, d] = cases[i];
            uint32_t at = kResults + 8 * static_cast<uint32_t>(i);
            EXPECT_EQ(Word(at), n / d) << (wren ? "wren " : "tarn ") << n << " / " << d;
            EXPECT_EQ(Word(at + 4), n % d) << (wren ? "wren " : "tarn ") << n << " % " << d;
            // Results are cleared so that the Wren run cannot pass on values left by the Tarn run.
            PutWord(at, 0);
            PutWord(at + 4, 0);
        }
    }
}

// ---- recursion with stack frames -----------------------------------------------------------------
uint32_t Fib(uint32_t n) { return n < 2 ? n : Fib(n - 1) + Fib(n - 2); }

TEST_P(TarnCpuProgramTest, RecursiveCallsKeepFramesInBothStates) {
    for (bool wren : {false, true}) {
        Program p(kCode);
        if (!wren) {
            p.Bl("fib");
            p.Word(Bkpt(1));
            p.Label("fib");
            p.Word(Cmp(R0, Imm(2)));
            // For n below 2 the result is n itself, already in R0, so the function returns before
            // it builds a frame.
            p.Word(Bx(LR, LT));
            p.Word(Push((1u << R4) | (1u << R5) | (1u << LR)));
            // R4 keeps n across the first call and R5 keeps fib(n - 1) across the second. Both
            // work only because each nested call restores them from its own frame.
            p.Word(Mov(R4, R(R0)));
            p.Word(Sub(R0, R4, Imm(1)));
            p.Bl("fib");
            p.Word(Mov(R5, R(R0)));
            p.Word(Sub(R0, R4, Imm(2)));
            p.Bl("fib");
            p.Word(Add(R0, R0, R(R5)));
            p.Word(Pop((1u << R4) | (1u << R5) | (1u << PC)));
        } else {
            p.WBl("fib");
            p.Half(W::Bkpt(1));
            p.Label("fib");
            p.Half(W::CmpI(R0, 2));
            // The Wren version branches over its early return instead of making the return itself
            // conditional.
            p.WBcond(GE, "rec");
            p.Half(W::Bx(LR));
            p.Label("rec");
            p.Half(W::Push((1u << R4) | (1u << R5), true));
            p.Half(W::ShiftI(LSL, R4, R0, 0));
            p.Half(W::SubI(R0, 1));
            p.WBl("fib");
            p.Half(W::ShiftI(LSL, R5, R0, 0));
            // Computes R0 = R4 - 2: the first flag selects subtraction, the second an immediate
            // operand.
            p.Half(W::AddSub(true, true, R0, R4, 2));
            p.WBl("fib");
            p.Half(W::AddSub(false, false, R0, R0, R5));
            p.Half(W::Pop((1u << R4) | (1u << R5), true));
        }
        core.SetReg(13, kStack);
        core.SetReg(0, 20);
        // Marker values in R4 and R5 show that the outermost call restores its caller's registers
        // too.
        core.SetReg(4, 0x4444);
        core.SetReg(5, 0x5555);
        ExpectStoppedAtBreakpoint(RunProgram(p, wren));
        EXPECT_EQ(core.Reg(0), Fib(20)) << (wren ? "wren" : "tarn");
        EXPECT_EQ(core.Reg(4), 0x4444u);
        EXPECT_EQ(core.Reg(5), 0x5555u);
        // The core must end in the state it started in, since this program never switches.
        EXPECT_EQ(core.Wren(), wren);
    }
}

// ---- table-driven sort ----------------------------------------------------------------------------
void EmitTarnSort(Program& p) {
    p.Bl("isort");
    p.Word(Bkpt(2));
    // isort: r0 = base, r1 = count; ascending signed order
    p.Label("isort");
    p.Word(Push(0xF0 | (1u << LR)));
    // The outer index starts at 1, so tables of 0 or 1 elements go straight to "done" without
    // touching memory.
    p.Word(Mov(R2, Imm(1)));
    p.Label("outer");
    p.Word(Cmp(R2, R(R1)));
    p.B("done", GE);
    p.Word(XferReg(true, false, R3, R0, R2, LSL, 2, true));  // key = a[i]
    p.Word(Sub(R4, R2, Imm(1)));
    p.Label("inner");
    // R4 runs down to -1 when the key is smaller than everything before it, so this test must be
    // signed and come before the load.
    p.Word(Cmp(R4, Imm(0)));
    p.B("place", LT);
    p.Word(XferReg(true, false, R5, R0, R4, LSL, 2, true));
    p.Word(Cmp(R5, R(R3)));
    // Stopping on equality as well keeps equal values from being moved past each other.
    p.B("place", LE);
    p.Word(Add(R6, R4, Imm(1)));
    p.Word(XferReg(false, false, R5, R0, R6, LSL, 2, true));
    p.Word(Sub(R4, R4, Imm(1)));
    p.B("inner");
    p.Label("place");
    // The key goes one above where the scan stopped. Sorting {2, 1}, the 2 moves to index 1, R4
    // becomes -1 and the key 1 lands at index 0.
    p.Word(Add(R6, R4, Imm(1)));
    p.Word(XferReg(false, false, R3, R0, R6, LSL, 2, true));
    p.Word(Add(R2, R2, Imm(1)));
    p.B("outer");
    p.Label("done");
    p.Word(Pop(0xF0 | (1u << PC)));
}

void EmitWrenSort(Program& p) {
    p.WBl("isort");
    p.Half(W::Bkpt(2));
    p.Label("isort");
    p.Half(W::Push(0xF0, true));
    p.Half(W::MovI(R2, 1));
    p.Label("outer");
    p.Half(W::Alu(W::CMP, R2, R1));
    p.WBcond(GE, "done");
    // The index is scaled to a byte offset in R7 by a separate shift, where the Tarn version
    // scales inside the transfer.
    p.Half(W::ShiftI(LSL, R7, R2, 2));
    p.Half(W::XferR(4, R3, R0, R7));  // key = a[i]
    p.Half(W::AddSub(true, true, R4, R2, 1));
    p.Label("inner");
    p.Half(W::CmpI(R4, 0));
    p.WBcond(LT, "place");
    p.Half(W::ShiftI(LSL, R7, R4, 2));
    p.Half(W::XferR(4, R5, R0, R7));
    p.Half(W::Alu(W::CMP, R5, R3));
    p.WBcond(LE, "place");
    // R7 still holds the offset of the element just loaded, so adding 4 gives the slot above it.
    p.Half(W::AddI(R7, 4));
    p.Half(W::XferR(0, R5, R0, R7));
    p.Half(W::SubI(R4, 1));
    p.WB("inner");
    p.Label("place");
    p.Half(W::AddSub(false, true, R6, R4, 1));
    p.Half(W::ShiftI(LSL, R6, R6, 2));
    p.Half(W::XferR(0, R3, R0, R6));
    p.Half(W::AddI(R2, 1));
    p.WB("outer");
    p.Label("done");
    p.Half(W::Pop(0xF0, true));
}

TEST_P(TarnCpuProgramTest, TableDrivenSortInBothStates) {
    std::mt19937 rng(7);
    std::vector<int32_t> random(100);
    for (auto& v : random) v = static_cast<int32_t>(rng());
    // Comparing INT32_MAX with INT32_MIN overflows a 32-bit subtraction, so a core that judged LE
    // by the sign bit alone would leave them in the wrong order.
    const std::vector<std::vector<int32_t>> tables = {
        {},     {42}, {2, 1}, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {3, -1, 3, 0, -1, 3}, {INT32_MAX, INT32_MIN, 0, -1, 1},
        random,
    };
    for (bool wren : {false, true}) {
        for (const auto& t : tables) {
            for (size_t i = 0; i < t.size(); ++i)
                PutWord(kArray + 4 * static_cast<uint32_t>(i), static_cast<uint32_t>(t[i]));
            // For the empty table this guard sits at kArray itself, so any store by the sort would
            // show.
            PutWord(kArray + 4 * static_cast<uint32_t>(t.size()), 0xFEEDFACE);  // guard
            Program p(kCode);
            if (wren)
                EmitWrenSort(p);
            else
                EmitTarnSort(p);
            core.SetReg(13, kStack);
            core.SetReg(0, kArray);
            core.SetReg(1, static_cast<uint32_t>(t.size()));
            ExpectStoppedAtBreakpoint(RunProgram(p, wren));
            std::vector<int32_t> expect = t;
            std::sort(expect.begin(), expect.end());
            std::vector<int32_t> got(t.size());
            for (size_t i = 0; i < t.size(); ++i)
                got[i] = static_cast<int32_t>(Word(kArray + 4 * static_cast<uint32_t>(i)));
            EXPECT_EQ(got, expect) << (wren ? "wren" : "tarn") << " size " << t.size();
            EXPECT_EQ(Word(kArray + 4 * static_cast<uint32_t>(t.size())), 0xFEEDFACEu);
        }
    }
}

// ---- moving between the states --------------------------------------------------------------------
// Tarn code calls a Wren function with branch-link-exchange; the Wren function calls a Tarn helper
// through a register; both return through exchanging returns.
TEST_P(TarnCpuProgramTest, CallsAcrossStates) {
    Program p(kCode);
    p.Word(Mov(R0, Imm(10)));
    p.Blx("wren_triple_plus");
    p.Word(Bkpt(3));
    p.Label("tarn_double");  // r0 *= 2
    p.Word(Mov(R0, R(R0, LSL, 1)));
    p.Word(Bx(LR));
    p.Align(4);
    p.Label("wren_triple_plus");  // r0 = 3 * r0 + 1, using tarn_double
    // The link register has to be saved because the call to tarn_double below overwrites it; R4 is
    // saved because it holds the original argument.
    p.Half(W::Push(1u << R4, true));
    p.Half(W::ShiftI(LSL, R4, R0, 0));
    // The load is at kCode + 24, so the base is kCode + 28 and two words further is kCode + 36,
    // where the literal lands. Adding or removing an instruction between them can break this
    // offset.
    p.Half(W::LdrPc(R3, 2));  // address of tarn_double from the literal below
    p.Half(W::Blx(R3));
    // With 10 as input, the helper returns 20, adding R4 gives 30, and the next instruction makes
    // it 31.
    p.Half(W::AddSub(false, false, R0, R0, R4));
    p.Half(W::AddI(R0, 1));
    p.Half(W::Pop(1u << R4, true));
    p.Align(4);  // the literal sits at (PC + 4 rounded down) + 8 from the load
    p.Word(p.At("tarn_double"));
    core.SetReg(13, kStack);
    TarnRunResult r = RunProgram(p, false);
    ExpectStoppedAtBreakpoint(r);
    // The function's final pop must also have switched the core back to Tarn state.
    EXPECT_FALSE(core.Wren());
    EXPECT_EQ(core.Reg(0), 31u);
    // The core stops with the PC on the breakpoint itself, the third word of the program.
    EXPECT_EQ(core.Pc(), kCode + 8);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, TarnCpuProgramTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("big") : std::string("little"); });

}  // namespace
}  // namespace vtarget::test
