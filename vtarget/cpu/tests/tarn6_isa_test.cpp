// The Tarn6 generation's instructions (TarnArch::Tarn6), table-driven: results, greater-or-equal
// flags and the sticky overflow flag at their edge values; the Wren forms; the exclusive monitor;
// processor-state instructions; data endianness and unaligned access. Every encoding is also run
// on the earlier levels, which must keep taking the undefined instruction exception.
#include "vtarget/cpu/tests/core_fixture.h"

namespace vtarget::test {
namespace {

using namespace tasm;
namespace W = tasm::w;

// Only the r3 check in ResultAndFlags translates this value back to the input. The r0 result is
// compared literally, so kSame must not be used for out0. Rows that do not use r3 load it with
// this pattern as well, which makes a stray write to r3 show up.
inline constexpr uint32_t kSame = 0xA5A5A5A5;  // "register left as it was"

// A Tarn6-generation core whose exceptions are recorded.
class Tarn6Test : public TarnCpuTest {
protected:
    // The hooks go in before a test body runs, so a test can require hooks.exceptions to be empty
    // and catch an instruction that trapped instead of executing.
    Tarn6Test() : TarnCpuTest(TarnArch::Tarn6) { core.SetDebugHooks(&hooks, false, false); }
};

// Operands: r1 = Rn, r2 = Rm, r3 = Ra (or the low accumulator), r0 = Rd (or the high one).
// Out: r0, r3 (kSame = the input), the greater-or-equal flags and Q.
struct MediaCase {
    // Printed by PrintTo and streamed into the failure messages, because a row is otherwise hard
    // to identify from its operands.
    const char* name;
    uint32_t op;
    uint32_t r0, r1, r2, r3;
    // Four bits, one per byte lane, shifted into CPSR bits 16 to 19 before the instruction runs.
    // For an instruction that does not write these flags, geOut has to repeat this value.
    uint32_t geIn;
    uint32_t out0, out3;
    uint32_t geOut;
    // Expected Q after a run that starts with Q clear, so true means that this very instruction
    // saturated or overflowed.
    bool q;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// MediaCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

// Columns follow MediaCase: r0 to r3, geIn, out0, out3, geOut, q. In the first row the upper lanes
// give 0x7FFF + 1 = 32768, which is not negative before wrapping, so GE bits 3 and 2 are set; the
// lower lanes give 1 - 2 = -1, so bits 1 and 0 stay clear, hence 0b1100. The long multiplies keep
// the high word in r0 and the low word in r3: 0xFFFFFFFF + 2*4 + 3*5 = 0x100000016 gives r0 = 1
// and r3 = 0x16.
const MediaCase kMediaCases[] = {
    // Parallel 16-bit: signed, saturating, halving; unsigned ones; the exchange forms.
    {"signed add16 lanes wrap, ge per lane", Par(PS, ADD16, R0, R1, R2), 0, 0x7FFF0001, 0x0001FFFE, kSame, 0,
     0x8000FFFF, kSame, 0b1100, false},
    {"saturating add16 clips, ge kept", Par(PQ, ADD16, R0, R1, R2), 0, 0x7FFF0001, 0x0001FFFE, kSame, 0b0101,
     0x7FFFFFFF, kSame, 0b0101, false},
    {"halving add16 keeps the 17th bit", Par(PSH, ADD16, R0, R1, R2), 0, 0x7FFF0001, 0x0001FFFE, kSame, 0, 0x4000FFFF,
     kSame, 0, false},
    {"unsigned add16 ge is the carry", Par(PU, ADD16, R0, R1, R2), 0, 0xFFFF0001, 0x00020003, kSame, 0, 0x00010004,
     kSame, 0b1100, false},
    {"unsigned saturating add16", Par(PUQ, ADD16, R0, R1, R2), 0, 0xFFFF0001, 0x00020003, kSame, 0, 0xFFFF0004, kSame,
     0, false},
    {"unsigned halving add16", Par(PUH, ADD16, R0, R1, R2), 0, 0xFFFF0001, 0x00020003, kSame, 0, 0x80000002, kSame, 0,
     false},
    {"signed sub16 wraps below -32768", Par(PS, SUB16, R0, R1, R2), 0, 0x80000005, 0x00010007, kSame, 0xF, 0x7FFFFFFE,
     kSame, 0, false},
    {"saturating sub16 clips to -32768", Par(PQ, SUB16, R0, R1, R2), 0, 0x80000005, 0x00010007, kSame, 0, 0x8000FFFE,
     kSame, 0, false},
    {"unsigned sub16 ge is no borrow", Par(PU, SUB16, R0, R1, R2), 0, 0x00050007, 0x00060003, kSame, 0, 0xFFFF0004,
     kSame, 0b0011, false},
    {"unsigned saturating sub16 clips to 0", Par(PUQ, SUB16, R0, R1, R2), 0, 0x00050007, 0x00060003, kSame, 0,
     0x00000004, kSame, 0, false},
    {"unsigned halving sub16 goes negative", Par(PUH, SUB16, R0, R1, R2), 0, 0, 1, kSame, 0, 0x0000FFFF, kSame, 0,
     false},
    {"signed add-sub exchange", Par(PS, ASX, R0, R1, R2), 0, 0x00100002, 0x00030005, kSame, 0, 0x0015FFFF, kSame,
     0b1100, false},
    {"unsigned add-sub exchange", Par(PU, ASX, R0, R1, R2), 0, 0x00100002, 0x00030005, kSame, 0xF, 0x0015FFFF, kSame, 0,
     false},
    {"signed sub-add exchange", Par(PS, SAX, R0, R1, R2), 0, 0x00100002, 0x00030005, kSame, 0, 0x000B0005, kSame, 0xF,
     false},
    {"unsigned sub-add exchange", Par(PU, SAX, R0, R1, R2), 0, 0x0001FFFF, 0x00050001, kSame, 0, 0x00000004, kSame, 0xF,
     false},
    {"saturating add-sub exchange", Par(PQ, ASX, R0, R1, R2), 0, 0x7FFF8000, 0x00010001, kSame, 0, 0x7FFF8000, kSame, 0,
     false},
    // Parallel 8-bit.
    {"signed add8", Par(PS, ADD8, R0, R1, R2), 0, 0x7F80FF01, 0x01FF0101, kSame, 0, 0x807F0002, kSame, 0b1011, false},
    {"saturating add8", Par(PQ, ADD8, R0, R1, R2), 0, 0x7F80FF01, 0x01FF0101, kSame, 0, 0x7F800002, kSame, 0, false},
    {"unsigned add8 ge is each carry", Par(PU, ADD8, R0, R1, R2), 0, 0xFF0180FF, 0x01017F01, kSame, 0, 0x0002FF00,
     kSame, 0b1001, false},
    {"unsigned sub8", Par(PU, SUB8, R0, R1, R2), 0, 0x01020304, 0x02020202, kSame, 0, 0xFF000102, kSame, 0b0111, false},
    {"unsigned saturating sub8", Par(PUQ, SUB8, R0, R1, R2), 0, 0x10203040, 0x20102050, kSame, 0, 0x00101000, kSame, 0,
     false},
    {"signed halving sub8 at the limits", Par(PSH, SUB8, R0, R1, R2), 0, 0x0000807F, 0x00007F80, kSame, 0, 0x0000807F,
     kSame, 0, false},
    {"unsigned halving add8", Par(PUH, ADD8, R0, R1, R2), 0, 0xFF0000FF, 0xFF0000FF, kSame, 0, 0xFF0000FF, kSame, 0,
     false},
    // Pack, select.
    {"pack bottom-top", Pkh(false, R0, R1, R2, 16), 0, 0x1111AAAA, 0x0000BBBB, kSame, 0, 0xBBBBAAAA, kSame, 0, false},
    {"pack top-bottom shifts arithmetically", Pkh(true, R0, R1, R2, 16), 0, 0xAAAA1111, 0x80000000, kSame, 0,
     0xAAAA8000, kSame, 0, false},
    {"pack top-bottom shift 0 means 32", Pkh(true, R0, R1, R2, 0), 0, 0xAAAA1111, 0x80000000, kSame, 0, 0xAAAAFFFF,
     kSame, 0, false},
    {"select bytes by ge", Sel(R0, R1, R2), 0, 0x11223344, 0xAABBCCDD, kSame, 0b0101, 0xAA22CC44, kSame, 0b0101, false},
    // Extension, with rotation and with an added register.
    {"sign-extend byte", Ext(SB, R0, PC, R2), 0, 0, 0x00000080, kSame, 0, 0xFFFFFF80, kSame, 0, false},
    {"sign-extend byte rotated 8", Ext(SB, R0, PC, R2, 1), 0, 0, 0x00008000, kSame, 0, 0xFFFFFF80, kSame, 0, false},
    {"sign-extend halfword rotated 16", Ext(SH, R0, PC, R2, 2), 0, 0, 0x80001234, kSame, 0, 0xFFFF8000, kSame, 0,
     false},
    {"zero-extend byte rotated 24", Ext(UB, R0, PC, R2, 3), 0, 0, 0x80FFFFFF, kSame, 0, 0x00000080, kSame, 0, false},
    {"zero-extend halfword", Ext(UH, R0, PC, R2), 0, 0, 0xFFFF8001, kSame, 0, 0x00008001, kSame, 0, false},
    {"sign-extend byte pair", Ext(SB16, R0, PC, R2), 0, 0, 0x00800080, kSame, 0, 0xFF80FF80, kSame, 0, false},
    {"zero-extend byte pair", Ext(UB16, R0, PC, R2), 0, 0, 0xAABBCCDD, kSame, 0, 0x00BB00DD, kSame, 0, false},
    {"sign-extend byte and add", Ext(SB, R0, R1, R2), 0, 0x100, 0xFF, kSame, 0, 0xFF, kSame, 0, false},
    {"sign-extend halfword and add", Ext(SH, R0, R1, R2), 0, 0x10000, 0x8000, kSame, 0, 0x8000, kSame, 0, false},
    {"zero-extend byte and add wraps", Ext(UB, R0, R1, R2), 0, 0xFFFFFFFF, 0x101, kSame, 0, 0, kSame, 0, false},
    {"zero-extend halfword and add", Ext(UH, R0, R1, R2), 0, 1, 0xFFFFFFFF, kSame, 0, 0x10000, kSame, 0, false},
    {"zero-extend pair and add: no carry between halves", Ext(UB16, R0, R1, R2), 0, 0x0000FFFF, 0x00010001, kSame, 0,
     0x00010000, kSame, 0, false},
    {"sign-extend pair and add", Ext(SB16, R0, R1, R2), 0, 0x00050001, 0x00FF00FF, kSame, 0, 0x00040000, kSame, 0,
     false},
    // Saturation.
    {"signed saturate 8 above", Ssat(R0, 8, R1), 0, 200, 0, kSame, 0, 127, kSame, 0, true},
    {"signed saturate 8 below", Ssat(R0, 8, R1), 0, static_cast<uint32_t>(-200), 0, kSame, 0, 0xFFFFFF80, kSame, 0,
     true},
    {"signed saturate 8 at the limit", Ssat(R0, 8, R1), 0, 127, 0, kSame, 0, 127, kSame, 0, false},
    {"signed saturate 32 never clips", Ssat(R0, 32, R1), 0, 0x80000000, 0, kSame, 0, 0x80000000, kSame, 0, false},
    {"signed saturate 1", Ssat(R0, 1, R1), 0, 1, 0, kSame, 0, 0, kSame, 0, true},
    {"signed saturate of a left shift", Ssat(R0, 16, R1, false, 4), 0, 0x1000, 0, kSame, 0, 0x7FFF, kSame, 0, true},
    {"signed saturate of asr 32", Ssat(R0, 16, R1, true, 0), 0, 0x80000000, 0, kSame, 0, 0xFFFFFFFF, kSame, 0, false},
    {"unsigned saturate 8 above", Usat(R0, 8, R1), 0, 300, 0, kSame, 0, 255, kSame, 0, true},
    {"unsigned saturate 8 of a negative", Usat(R0, 8, R1), 0, static_cast<uint32_t>(-5), 0, kSame, 0, 0, kSame, 0,
     true},
    {"unsigned saturate 0", Usat(R0, 0, R1), 0, 5, 0, kSame, 0, 0, kSame, 0, true},
    {"unsigned saturate 31 at the limit", Usat(R0, 31, R1), 0, 0x7FFFFFFF, 0, kSame, 0, 0x7FFFFFFF, kSame, 0, false},
    {"unsigned saturate of asr", Usat(R0, 8, R1, true, 8), 0, 0x0000FF00, 0, kSame, 0, 0xFF, kSame, 0, false},
    {"signed saturate halves", Ssat16(R0, 8, R1), 0, 0x7FFF8000, 0, kSame, 0, 0x007FFF80, kSame, 0, true},
    {"signed saturate halves within", Ssat16(R0, 16, R1), 0, 0x7FFF8000, 0, kSame, 0, 0x7FFF8000, kSame, 0, false},
    {"unsigned saturate halves", Usat16(R0, 8, R1), 0, 0xFFFF0100, 0, kSame, 0, 0x000000FF, kSame, 0, true},
    {"unsigned saturate halves 15", Usat16(R0, 15, R1), 0, 0x7FFF0000, 0, kSame, 0, 0x7FFF0000, kSame, 0, false},
    // Reversal.
    {"reverse word", Rev(R0, R2), 0, 0, 0x12345678, kSame, 0, 0x78563412, kSame, 0, false},
    {"reverse halfwords", Rev16(R0, R2), 0, 0, 0x12345678, kSame, 0, 0x34127856, kSame, 0, false},
    {"reverse signed halfword negative", Revsh(R0, R2), 0, 0, 0x12345680, kSame, 0, 0xFFFF8056, kSame, 0, false},
    {"reverse signed halfword positive", Revsh(R0, R2), 0, 0, 0xFFFF1234, kSame, 0, 0x00003412, kSame, 0, false},
    // Dual 16-bit multiplies.
    {"dual multiply add", Dual(0, false, false, R0, PC, R2, R1), 0, 0x00020003, 0x00040005, kSame, 0, 23, kSame, 0,
     false},
    {"dual multiply add exchanged", Dual(0, false, true, R0, PC, R2, R1), 0, 0x00020003, 0x00040005, kSame, 0, 22,
     kSame, 0, false},
    {"dual multiply add overflows at -32768 squared", Dual(0, false, false, R0, PC, R2, R1), 0, 0x80008000, 0x80008000,
     kSame, 0, 0x80000000, kSame, 0, true},
    {"dual multiply accumulate", Dual(0, false, false, R0, R3, R2, R1), 0, 0x00020003, 0x00040005, 10, 0, 33, 10, 0,
     false},
    {"dual multiply accumulate overflow", Dual(0, false, false, R0, R3, R2, R1), 0, 0x00007FFF, 0x00007FFF, 0x7FFFFFFF,
     0, 0xBFFF0000, 0x7FFFFFFF, 0, true},
    {"dual multiply subtract", Dual(0, true, false, R0, PC, R2, R1), 0, 0x00020003, 0x00040005, kSame, 0, 7, kSame, 0,
     false},
    {"dual multiply subtract exchanged", Dual(0, true, true, R0, PC, R2, R1), 0, 0x00020003, 0x00040005, kSame, 0, 2,
     kSame, 0, false},
    {"dual multiply subtract accumulate", Dual(0, true, false, R0, R3, R2, R1), 0, 0x00020003, 0x00040005, 100, 0, 107,
     100, 0, false},
    {"dual multiply add long carries into the top", Dual(4, false, false, R0, R3, R2, R1), 0, 0x00020003, 0x00040005,
     0xFFFFFFFF, 0, 1, 0x16, 0, false},
    {"dual multiply subtract long goes negative", Dual(4, true, false, R0, R3, R2, R1), 0, 0x00010001, 0x00020001, 0, 0,
     0xFFFFFFFF, 0xFFFFFFFF, 0, false},
    {"dual multiply add long exchanged", Dual(4, false, true, R0, R3, R2, R1), 5, 0x00020003, 0x00040005, 0, 0, 5, 22,
     0, false},
    // Most-significant-word multiplies.
    {"top word of product", Smm(false, false, R0, PC, R2, R1), 0, 0x40000000, 6, kSame, 0, 1, kSame, 0, false},
    {"top word rounded", Smm(false, true, R0, PC, R2, R1), 0, 0x40000000, 6, kSame, 0, 2, kSame, 0, false},
    {"top word of -1", Smm(false, false, R0, PC, R2, R1), 0, 0xFFFFFFFF, 1, kSame, 0, 0xFFFFFFFF, kSame, 0, false},
    {"top word of -1 rounded", Smm(false, true, R0, PC, R2, R1), 0, 0xFFFFFFFF, 1, kSame, 0, 0, kSame, 0, false},
    {"top word accumulate", Smm(false, false, R0, R3, R2, R1), 0, 0x40000000, 6, 5, 0, 6, 5, 0, false},
    {"top word subtract", Smm(true, false, R0, R3, R2, R1), 0, 0x40000000, 6, 5, 0, 3, 5, 0, false},
    {"top word subtract rounded", Smm(true, true, R0, R3, R2, R1), 0, 0x40000000, 6, 5, 0, 4, 5, 0, false},
    // Sums of absolute differences; unsigned multiply double-accumulate long.
    {"sum of absolute byte differences", Usad(R0, PC, R2, R1), 0, 0x01FF0010, 0xFF010020, kSame, 0, 0x20C, kSame, 0,
     false},
    {"sum of absolute byte differences accumulated", Usad(R0, R3, R2, R1), 0, 0x01FF0010, 0xFF010020, 1, 0, 0x20D, 1, 0,
     false},
    {"multiply double-accumulate at the maximum", Umaal(R3, R0, R2, R1), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
     0, 0xFFFFFFFF, 0xFFFFFFFF, 0, false},
    {"multiply double-accumulate", Umaal(R3, R0, R2, R1), 2, 0x10000, 0x10000, 3, 0, 1, 5, 0, false},
};

// WithParamInterface adds the parameter to a fixture that is already a GoogleTest class.
// TestWithParam would bring in a second Test base.
class Tarn6Media : public Tarn6Test, public ::testing::WithParamInterface<MediaCase> {};

// Loads the four operands, runs one instruction and compares both possible destination registers,
// the GE flags, Q and the PC.
TEST_P(Tarn6Media, ResultAndFlags) {
    const MediaCase& c = GetParam();
    // 0xD3 is Supervisor mode with both interrupt masks set. The condition flags and Q start at
    // zero, so a Q seen afterwards was set by the instruction under test.
    core.SetCpsr(0x000000D3 | (c.geIn << 16));
    core.SetReg(0, c.r0);
    core.SetReg(1, c.r1);
    core.SetReg(2, c.r2);
    core.SetReg(3, c.r3);
    RunTarn(c.op);
    // Checked separately from the results, because a trapped instruction leaves the registers
    // alone and could still match a row whose output equals its input.
    EXPECT_TRUE(hooks.exceptions.empty()) << c.name;
    EXPECT_EQ(core.Reg(0), c.out0) << c.name;
    // kSame stands for the row's own r3 input, so accumulate rows may either use it or repeat the
    // accumulator value. The long forms give the new low word here.
    EXPECT_EQ(core.Reg(3), c.out3 == kSame ? c.r3 : c.out3) << c.name;
    EXPECT_EQ((core.Cpsr() >> 16) & 0xF, c.geOut) << c.name;
    EXPECT_EQ((core.Cpsr() & cpsr::Q) != 0, c.q) << c.name;
    // One four-byte instruction was executed and nothing branched; an exception would have left
    // the PC at a vector.
    EXPECT_EQ(core.Pc(), kCode + 4);
}

// Starts with Q already set and runs each row, including those that do not saturate. An
// implementation that assigned Q from its own result, instead of only ever setting it, would fail
// on the rows with q false.
TEST_P(Tarn6Media, SaturationFlagIsSticky) {
    const MediaCase& c = GetParam();
    core.SetCpsr(0x000000D3 | cpsr::Q);
    // Only the two source operands are loaded. r0 and r3 do not matter here, since Q is the one
    // thing checked and it must stay set whatever the accumulator holds.
    core.SetReg(1, c.r1);
    core.SetReg(2, c.r2);
    RunTarn(c.op);
    EXPECT_NE(core.Cpsr() & cpsr::Q, 0u) << c.name;
}

// Each row has r0 among its destinations, so a marker in r0 is enough to reveal an instruction
// that ignored its condition.
TEST_P(Tarn6Media, ConditionFailedChangesNothing) {
    const MediaCase& c = GetParam();
    core.SetCpsr(0x000000D3);  // Z clear: EQ fails
    core.SetReg(0, 0x600D);
    // Swaps the condition field in bits 28 to 31 for EQ and keeps the rest of the encoding. This
    // only works while the table holds conditional instructions, because an encoding from the
    // unconditional space would turn into a different instruction.
    RunTarn((c.op & 0x0FFFFFFF) | (uint32_t(EQ) << 28));
    EXPECT_EQ(core.Reg(0), 0x600Du) << c.name;
    // A failed condition still consumes the instruction, so the PC moves on by four.
    EXPECT_EQ(core.Pc(), kCode + 4);
}

// Runs each Tarn6Media test on each row. A new row must therefore also hold up with Q preset and
// with its condition replaced by EQ.
INSTANTIATE_TEST_SUITE_P(Tarn6, Tarn6Media, ::testing::ValuesIn(kMediaCases));

// ---- Wren forms ---------------------------------------------------------------------------------

struct WrenMediaCase {
    const char* name;
    // A single halfword; the tables that mix both instruction sets widen it to 32 bits.
    uint16_t op;
    // The input goes into r2 and the result is read from r0, so the encodings in the table must
    // use exactly these two registers.
    uint32_t in, out;
};
void PrintTo(const WrenMediaCase& c, std::ostream* os) { *os << c.name; }

// The first argument of W::Ext selects signed halfword, signed byte, unsigned halfword or unsigned
// byte, as 0 to 3. W::Rev uses 0, 1 and 3; kind 2 is reserved and is tested as undefined further
// down. For the signed reversal, 0x12345680 keeps only its low half 0x5680, which becomes 0x8056
// and is then sign-extended to 0xFFFF8056.
const WrenMediaCase kWrenMediaCases[] = {
    {"sign-extend halfword", W::Ext(0, R0, R2), 0x12348000, 0xFFFF8000},
    {"sign-extend byte", W::Ext(1, R0, R2), 0x1234567F, 0x0000007F},
    {"sign-extend byte negative", W::Ext(1, R0, R2), 0x00000080, 0xFFFFFF80},
    {"zero-extend halfword", W::Ext(2, R0, R2), 0xFFFF8001, 0x00008001},
    {"zero-extend byte", W::Ext(3, R0, R2), 0xFFFFFF80, 0x00000080},
    {"reverse word", W::Rev(0, R0, R2), 0x12345678, 0x78563412},
    {"reverse halfwords", W::Rev(1, R0, R2), 0x12345678, 0x34127856},
    {"reverse signed halfword", W::Rev(3, R0, R2), 0x12345680, 0xFFFF8056},
    {"reverse signed halfword positive", W::Rev(3, R0, R2), 0x00001234, 0x00003412},
};

class Tarn6WrenMedia : public Tarn6Test, public ::testing::WithParamInterface<WrenMediaCase> {};

TEST_P(Tarn6WrenMedia, Result) {
    const WrenMediaCase& c = GetParam();
    // All four condition flags start set, so an instruction that wrongly updates them from its
    // result would clear at least one, as no result is both negative and zero.
    core.SetCpsr(0xF00000D3);
    core.SetReg(2, c.in);
    RunWren(c.op);
    EXPECT_TRUE(hooks.exceptions.empty()) << c.name;
    EXPECT_EQ(core.Reg(0), c.out) << c.name;
    EXPECT_EQ(core.Cpsr() >> 28, 0xFu) << c.name << ": flags are not touched";
    // Wren instructions are two bytes long, so the PC advances by two.
    EXPECT_EQ(core.Pc(), kCode + 2);
}

INSTANTIATE_TEST_SUITE_P(Tarn6, Tarn6WrenMedia, ::testing::ValuesIn(kWrenMediaCases));

// ---- The earlier levels keep these encodings undefined ----------------------------------------

struct LevelCase {
    const char* name;
    // Holds either kind of encoding. For a Wren row only the low 16 bits count, and they are
    // narrowed again before being loaded into memory.
    uint32_t op;
    bool wren;
};

// Gathers the encodings from both result tables and adds the exclusive, processor-state and
// return-state instructions, which have no row there. A row added to either table is thus also
// tried on the earlier levels.
std::vector<LevelCase> GenerationEncodings() {
    std::vector<LevelCase> v;
    // The mask looks at bits 20 to 27 and 4 to 7 and ignores the condition and register fields, so
    // one multiply encoding is left out whatever registers its rows use.
    for (const auto& c : kMediaCases)
        if ((c.op & 0x0FF000F0) != 0x00400090) v.push_back({c.name, c.op, false});  // see below for the multiply
    for (const auto& c : kWrenMediaCases) v.push_back({c.name, c.op, true});
    v.push_back({"exclusive load", Ldrex(R0, R1), false});
    v.push_back({"exclusive store", Strex(R0, R2, R1), false});
    v.push_back({"change state", Cps(3, 2), false});
    v.push_back({"set endianness", Setend(true), false});
    v.push_back({"save return state", Srs(DB, true, 0x13), false});
    v.push_back({"return from exception", Rfe(IA, true, R1), false});
    v.push_back({"wren change state", W::Cps(true, 2), true});
    v.push_back({"wren set endianness", W::Setend(true), true});
    return v;
}

// Derives from TestWithParam directly, since the test builds its own cores and needs nothing from
// the Tarn6 fixture.
class EarlierLevels : public ::testing::TestWithParam<TarnArch> {};

// Runs each encoding as a single step on an older level and checks the full exception entry: the
// kind, the vector, the return address and an untouched destination register.
TEST_P(EarlierLevels, TakeTheUndefinedInstructionException) {
    for (const LevelCase& c : GenerationEncodings()) {
        // Memory and core are rebuilt for each encoding. LastException and the banked registers
        // would otherwise still hold the previous encoding's results and hide one that failed to
        // trap.
        auto mem = MemoryMap::CreateDefault(1u << 20);
        TarnCore core(*mem, GetParam());
        core.SetCpsr(0xD3);
        // Gives r0 to r3 distinct addresses in the data area, so an encoding that is wrongly
        // executed as a load or store touches data and not the vectors or the code. r0 = kData
        // also serves as the marker checked at the end.
        for (unsigned r = 0; r < 4; ++r) core.SetReg(r, kData + 0x100 * r);
        // The save-return-state encoding names Supervisor mode, the mode set above, so its stack
        // pointer gets a valid data address too.
        core.SetReg(13, kData + 0x800);
        if (c.wren) {
            uint16_t h = static_cast<uint16_t>(c.op);
            mem->LoadHalfwords(kCode, &h, 1);
        } else {
            mem->LoadWords(kCode, &c.op, 1);
        }
        core.SetWren(c.wren);
        core.SetPc(kCode);
        core.Step();
        // On the base level a condition field of 0xF means the instruction is never executed. Such
        // an encoding is stepped over with no exception and an unchanged CPSR, while the Extended
        // level traps it. Wren encodings have no such field and are excluded first.
        if (!c.wren && (c.op >> 28) == 0xF && GetParam() == TarnArch::Base) {  // "never" on the base set
            EXPECT_EQ(core.Pc(), kCode + 4) << c.name;
            EXPECT_EQ(core.Cpsr(), 0xD3u) << c.name;
            continue;
        }
        EXPECT_EQ(core.LastException(), TarnException::Undefined) << c.name;
        EXPECT_EQ(core.Pc(), 0x04u) << c.name;
        // The banked link register holds the address of the following instruction, so the offset
        // is the instruction size: two bytes for Wren, four for Tarn.
        EXPECT_EQ(core.RegInMode(TarnMode::Undefined, 14), kCode + (c.wren ? 2u : 4u)) << c.name;
        // r0 is not banked for Undefined mode, so this reads the ordinary register and shows that
        // the trapped instruction wrote no result.
        EXPECT_EQ(core.RegInMode(TarnMode::Undefined, 0), kData) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tarn6, EarlierLevels, ::testing::Values(TarnArch::Base, TarnArch::Extended));

// Encodings inside the generation's spaces that it leaves undefined.
TEST(Tarn6Undefined, ReservedEncodingsTakeTheException) {
    // Several entries are one field away from a valid encoding. Rev, for example, has a field at
    // bits 16 to 19 cleared, and the subtracting top-word multiply takes PC as its accumulator,
    // which kMediaCases uses only with the adding form.
    const LevelCase cases[] = {
        {"parallel prefix 0", Par(0, ADD16, R0, R1, R2), false},
        {"parallel prefix 4", Par(4, ADD16, R0, R1, R2), false},
        {"parallel form 5", Par(PS, 5, R0, R1, R2), false},
        {"parallel form 6", Par(PU, 6, R0, R1, R2), false},
        {"extension kind 1", Ext(1, R0, PC, R2), false},
        {"reverse with a non-one field", Rev(R0, R2) & ~0x000F0000u, false},
        {"most-significant-word form 2", 0xE7500050u, false},
        {"subtracting top word without accumulator", Smm(true, false, R0, PC, R2, R1), false},
        {"permanently undefined", 0xE7F000F0u, false},
        {"wren reversal kind 2", W::Rev(2, R0, R1), true},
    };
    for (const LevelCase& c : cases) {
        // A new core for each entry, so that LastException cannot be left over from the one
        // before.
        auto mem = MemoryMap::CreateDefault(1u << 20);
        TarnCore core(*mem, TarnArch::Tarn6);
        core.SetCpsr(0xD3);
        if (c.wren) {
            uint16_t h = static_cast<uint16_t>(c.op);
            mem->LoadHalfwords(kCode, &h, 1);
        } else {
            mem->LoadWords(kCode, &c.op, 1);
        }
        core.SetWren(c.wren);
        core.SetPc(kCode);
        core.Step();
        EXPECT_EQ(core.LastException(), TarnException::Undefined) << c.name;
    }
}

// ---- Exclusive load and store -----------------------------------------------------------------

// ldrex r0, [r1]; <between>; strex r2, r3, [r1]; bkpt. r1 = kData, r5 = kData + 4.
struct ExclusiveCase {
    const char* name;
    // Tarn instructions placed after the exclusive load. They have to leave r1 and r3 alone, and
    // r0 must end up holding the tagged word again, because the test reads it after the program
    // stops.
    std::vector<uint32_t> between;
    // Value the exclusive store puts in r2: 0 when it wrote memory, 1 when it was refused.
    uint32_t status;
};
void PrintTo(const ExclusiveCase& c, std::ostream* os) { *os << c.name; }

// The tag covers one word: a byte at offset 3 or a halfword at offset 2 breaks it, but a plain
// store to kData + 4 does not. An exclusive store breaks it at any address. In the last row the
// mov sits at kCode + 4 and reads PC as kCode + 12, which is the address of the final exclusive
// store, so the return lands exactly there.
const ExclusiveCase kExclusiveCases[] = {
    {"nothing between: the store succeeds", {}, 0},
    {"unrelated work between", {Add(R6, R6, Imm(1)), Ldr(R7, R1)}, 0},
    {"a store to the tagged word", {Str(R4, R1)}, 1},
    {"a byte store into the tagged word", {Xfer(false, true, R4, R1, 3)}, 1},
    {"a halfword store into the tagged word", {XferH(false, 1, R4, R1, 2)}, 1},
    {"a swap on the tagged word", {Swp(R4, R4, R1)}, 1},
    {"a store to another word", {Str(R4, R5)}, 0},
    {"an exclusive store elsewhere clears the monitor", {Strex(R8, R4, R5)}, 1},
    {"a second exclusive load re-arms", {Ldrex(R0, R5), Ldrex(R0, R1)}, 0},
    {"an exception and its return", {Swi(1)}, 1},
    {"an exception return alone", {Mov(LR, R(PC)), Movs(PC, R(LR))}, 1},
};

class Tarn6Exclusive : public Tarn6Test, public ::testing::WithParamInterface<ExclusiveCase> {};

// Builds the program around the row's instructions, runs it to the breakpoint and checks that the
// status in r2 agrees with what happened to memory.
TEST_P(Tarn6Exclusive, StoreStatusAndMemory) {
    const ExclusiveCase& c = GetParam();
    // 0x08 is the software interrupt vector; only the row with Swi gets there. The handler does
    // nothing, so entry and return are the only events that can clear the monitor.
    Program vectors(0x08);
    vectors.Word(Movs(PC, R(LR)));  // software interrupt: straight back
    Load(vectors);
    Program p(kCode);
    p.Word(Ldrex(R0, R1));
    for (uint32_t w : c.between) p.Word(w);
    p.Word(Strex(R2, R3, R1));
    p.Word(Bkpt(0));
    // The initial word, the value in r3 and the value in r4 all differ, so the final contents tell
    // which store took effect.
    PutWord(kData, 0x11111111);
    core.SetReg(1, kData);
    core.SetReg(3, 0xC0FFEE);
    core.SetReg(4, 0x44444444);
    core.SetReg(5, kData + 4);
    // The row that returns without a preceding exception copies SPSR into CPSR. Nothing has filled
    // SPSR at that point, so it needs a valid mode here; 0xD3 keeps the program in Supervisor
    // mode.
    core.SetSpsr(0xD3);
    // An assertion, because the registers mean nothing if the program never reached its
    // breakpoint.
    ASSERT_EQ(RunProgram(p, false, 100).stop, TarnStop::BreakpointInstruction) << c.name;
    EXPECT_EQ(core.Reg(0), 0x11111111u) << c.name;
    EXPECT_EQ(core.Reg(2), c.status) << c.name;
    if (c.status == 0) {
        EXPECT_EQ(Word(kData), 0xC0FFEEu) << c.name;
    } else {
        // The check is for inequality only, since several rows change the tagged word themselves
        // and leave different values behind.
        EXPECT_NE(Word(kData), 0xC0FFEEu) << c.name;
    }
    EXPECT_FALSE(core.ExclusiveOpen()) << c.name << ": the exclusive store always clears the monitor";
}

INSTANTIATE_TEST_SUITE_P(Tarn6, Tarn6Exclusive, ::testing::ValuesIn(kExclusiveCases));

// Gives the tests without parameters a suite name of their own on the same fixture.
class Tarn6Core : public Tarn6Test {};

// No exclusive load has run, so the monitor is clear: the store must report 1 in r2 and leave the
// 7 in memory.
TEST_F(Tarn6Core, ExclusiveStoreWithoutLoadFailsAndWritesNothing) {
    PutWord(kData, 7);
    core.SetReg(1, kData);
    core.SetReg(3, 9);
    RunTarn(Strex(R2, R3, R1));
    EXPECT_EQ(core.Reg(2), 1u);
    EXPECT_EQ(Word(kData), 7u);
}

// Unaligned access support covers ordinary loads and stores only. An address of kData + 2 is
// halfword-aligned but not word-aligned, which is enough for both exclusive forms to abort.
TEST_F(Tarn6Core, ExclusiveAccessesAbortWhenMisalignedEvenWithUnalignedAccessOn) {
    core.SetUnalignedAccess(true);
    for (uint32_t op : {Ldrex(R0, R1), Strex(R2, R3, R1)}) {
        // The abort taken by the first access changes the processor state, so mode and masks are
        // put back before the second one.
        core.SetCpsr(0xD3);
        core.SetReg(1, kData + 2);
        RunTarn(op);
        EXPECT_EQ(core.LastException(), TarnException::DataAbort) << std::hex << op;
    }
}

// Steps by hand so that the interrupt arrives exactly between the two exclusives. The handler does
// not touch memory, which leaves the interrupt itself as the reason for the refused store.
TEST_F(Tarn6Core, InterruptBetweenExclusivesMakesTheStoreFail) {
    Program vectors(0x18);
    // The interrupted instruction is the exclusive store at kCode + 4, so LR holds kCode + 8 and
    // subtracting 4 resumes at that store. The flag-setting form with PC as destination also
    // restores CPSR from SPSR.
    vectors.Word(Subs(PC, LR, Imm(4)));  // IRQ: return to the interrupted instruction
    Load(vectors);
    Program p(kCode);
    p.Word(Ldrex(R0, R1));
    p.Word(Strex(R2, R3, R1));
    p.Word(Bkpt(0));
    Load(p);
    core.SetCpsr(0x13);  // interrupts enabled
    core.SetReg(1, kData);
    core.SetPc(kCode);
    core.SetDebugHooks(&hooks);
    core.Step();  // the exclusive load
    EXPECT_TRUE(core.ExclusiveOpen());
    core.SetIrqLine(true);
    core.Step();  // the interrupt is taken
    // The line has to drop before the handler returns. The return enables interrupts again, and a
    // line still high would re-enter the handler and keep the store from running.
    core.SetIrqLine(false);
    ASSERT_EQ(core.Run(10).stop, TarnStop::BreakpointInstruction);
    EXPECT_EQ(core.Reg(2), 1u);
}

// ---- Change processor state and set endianness ---------------------------------------------------

struct StateCase {
    const char* name;
    uint32_t op;
    bool wren;
    // Complete CPSR values, so a row also fails if the instruction disturbs a bit it should leave
    // alone.
    uint32_t cpsrIn, cpsrOut;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// In Cps the first argument is 3 to set masks, 2 to clear them and 0 to leave them. The second
// picks the masks: 1 is CPSR bit 0x40, 2 is 0x80 and 4 is 0x100. Disabling with 2 while changing
// to mode 0x12 turns 0x13 into 0x12 + 0x80 = 0x92. Setend moves bit 0x200 and, unlike Cps, also
// works in User mode, 0x10.
const StateCase kStateCases[] = {
    {"disable interrupts", Cps(3, 2), false, 0x13, 0x93},
    {"enable both interrupt masks", Cps(2, 3), false, 0xD3, 0x13},
    {"disable imprecise aborts", Cps(3, 4), false, 0x13, 0x113},
    {"change mode only", Cps(0, 0, true, 0x1F), false, 0xD3, 0xDF},
    {"disable and change mode at once", Cps(3, 2, true, 0x12), false, 0x13, 0x92},
    {"an invalid mode is ignored", Cps(0, 0, true, 0x15), false, 0xD3, 0xD3},
    {"nothing changes in User mode", Cps(3, 7, true, 0x13), false, 0x10, 0x10},
    {"set big-endian data", Setend(true), false, 0xD3, 0x2D3},
    {"set little-endian data", Setend(false), false, 0x2D3, 0xD3},
    {"set endianness works in User mode", Setend(true), false, 0x10, 0x210},
    {"wren disable interrupts", W::Cps(true, 2), true, 0x33, 0xB3},
    {"wren enable fast interrupts", W::Cps(false, 1), true, 0x73, 0x33},
    {"wren disable aborts", W::Cps(true, 4), true, 0x33, 0x133},
    {"wren nothing in User mode", W::Cps(true, 3), true, 0x30, 0x30},
    {"wren set big-endian data", W::Setend(true), true, 0x33, 0x233},
    {"wren set little-endian data", W::Setend(false), true, 0x233, 0x33},
};

class Tarn6State : public Tarn6Test, public ::testing::WithParamInterface<StateCase> {};

TEST_P(Tarn6State, Cpsr) {
    const StateCase& c = GetParam();
    // Wren rows already carry the state bit 0x20 in cpsrIn and must still have it in cpsrOut.
    core.SetCpsr(c.cpsrIn);
    if (c.wren)
        RunWren(static_cast<uint16_t>(c.op));
    else
        RunTarn(c.op);
    EXPECT_TRUE(hooks.exceptions.empty()) << c.name;
    EXPECT_EQ(core.Cpsr(), c.cpsrOut) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Tarn6, Tarn6State, ::testing::ValuesIn(kStateCases));

// Writes the status register once from a privileged mode and once from User mode, to show which of
// the new bits each may change.
TEST_F(Tarn6Core, StatusWritesReachTheGenerationBitsOnlyWhereAllowed) {
    core.SetReg(0, 0xF80F0300);
    RunTarn(MsrReg(0xF, R0));  // privileged: flags, GE, E and A all written
    // Masked, because r0 has a zero low byte and that byte covers the mode and interrupt masks.
    // The next line restores a complete status before the User half.
    EXPECT_EQ(core.Cpsr() & 0xF80F0300u, 0xF80F0300u);
    core.SetCpsr(0x10);
    core.SetReg(0, 0xF80F03C0);
    RunTarn(MsrReg(0xF, R0));  // User: flags, GE and E; not A, I or F
    // Of 0xF80F03C0, User mode drops 0x100, 0x80 and 0x40. What remains is 0xF80F0200, joined by
    // the unchanged mode 0x10.
    EXPECT_EQ(core.Cpsr(), 0xF80F0210u);
}

// On the Extended level the GE bits (0x000F0000) and the E and A bits (0x300) do not stick, even
// when the CPSR is set directly. Q, bit 0x08000000, does exist there and is kept.
TEST(Tarn6Levels, GenerationStatusBitsReadAsZeroBelowIt) {
    auto mem = MemoryMap::CreateDefault(1u << 20);
    TarnCore old(*mem, TarnArch::Extended);
    old.SetCpsr(0xF80F03D3);
    EXPECT_EQ(old.Cpsr(), 0xF80000D3u);
}

// ---- Data endianness ---------------------------------------------------------------------------

TEST_F(Tarn6Core, BigEndianDataReversesWordAndHalfwordAccessesButNotFetches) {
    // Memory holds the bytes 44 33 22 11 in ascending order. Read big-endian, the word is
    // 0x44332211, the halfword at offset 0 is 0x4433 and the one at offset 2 is 0x2211, whose sign
    // bit is clear.
    PutWord(kData, 0x11223344);
    core.SetReg(1, kData);
    Program p(kCode);
    p.Word(Setend(true));
    p.Word(Ldr(R0, R1));
    p.Word(XferH(true, 1, R2, R1, 0));    // halfword
    p.Word(Xfer(true, true, R3, R1, 0));  // byte: no lanes to swap
    p.Word(XferH(true, 3, R4, R1, 2));    // signed halfword
    p.Word(Str(R0, R1, 4));
    // Back to little-endian before the last load, so that r5 shows the byte order the big-endian
    // store really left in memory.
    p.Word(Setend(false));
    p.Word(Ldr(R5, R1, 4));
    p.Word(Bkpt(0));
    ASSERT_EQ(RunProgram(p, false, 100).stop, TarnStop::BreakpointInstruction);
    EXPECT_EQ(core.Reg(0), 0x44332211u);
    EXPECT_EQ(core.Reg(2), 0x4433u);
    EXPECT_EQ(core.Reg(3), 0x44u);
    EXPECT_EQ(core.Reg(4), 0x2211u);
    EXPECT_EQ(core.Reg(5), 0x11223344u) << "a big-endian store of a reversed word restores the bytes";
}

// Uses opposite settings before and after entry in both halves, so the new E bit can only come
// from the configuration and not from the interrupted code. SPSR must still hold the old value for
// the return.
TEST_F(Tarn6Core, ExceptionEntryTakesTheConfiguredDataEndianness) {
    core.SetCpsr(0x2D3);
    core.SetExceptionBigEndian(false);
    RunTarn(Swi(0));
    EXPECT_EQ(core.Cpsr() & cpsr::E, 0u);
    EXPECT_EQ(core.Spsr() & cpsr::E, cpsr::E);
    core.SetExceptionBigEndian(true);
    core.SetCpsr(0xD3);
    RunTarn(Swi(0));
    EXPECT_EQ(core.Cpsr() & cpsr::E, cpsr::E);
}

// ---- Save return state, return from exception ------------------------------------------------

// srs<mode> sp of Supervisor mode = 0x8000, from IRQ mode with LR 0x1234 and SPSR 0x10.
struct SrsCase {
    BlockMode m;
    bool wb;
    // lrAt is where the saved LR lands; SPSR follows at lrAt + 4 in each addressing mode. newSp is
    // Supervisor's r13 afterwards, still 0x8000 in the row without write-back.
    uint32_t lrAt, newSp;
};

// Two words are stored, so the pointer moves by 8. Decrement-before from 0x8000 fills 0x7FF8 and
// 0x7FFC; decrement-after fills 0x7FFC and 0x8000 but still ends at 0x7FF8. Increment-before
// starts one word up, at 0x8004.
const SrsCase kSrsCases[] = {
    {DB, true, 0x7FF8, 0x7FF8}, {DB, false, 0x7FF8, 0x8000}, {IA, true, 0x8000, 0x8008},
    {IB, true, 0x8004, 0x8008}, {DA, true, 0x7FFC, 0x7FF8},
};

class Tarn6SaveReturnState : public Tarn6Test, public ::testing::WithParamInterface<SrsCase> {};

TEST_P(Tarn6SaveReturnState, StoresToTheNamedModesStack) {
    const SrsCase& c = GetParam();
    core.SetRegInMode(TarnMode::Supervisor, 13, 0x8000);
    // Must come before the three writes below: r13, r14 and SPSR are banked, and those calls act
    // on the mode that is current at that moment.
    core.SetCpsr(0xD2);
    core.SetReg(13, 0x9000);  // IRQ mode's own stack: not used
    core.SetReg(14, 0x1234);
    core.SetSpsr(0x10);
    RunTarn(Srs(c.m, c.wb, 0x13));
    EXPECT_EQ(Word(c.lrAt), 0x1234u);
    EXPECT_EQ(Word(c.lrAt + 4), 0x10u);
    EXPECT_EQ(core.RegInMode(TarnMode::Supervisor, 13), c.newSp);
    // IRQ's own stack pointer must not move, since the instruction works on the stack of the mode
    // it names, here 0x13.
    EXPECT_EQ(core.Reg(13), 0x9000u);
    EXPECT_EQ(core.Mode(), TarnMode::Irq);
}

INSTANTIATE_TEST_SUITE_P(Tarn6, Tarn6SaveReturnState, ::testing::ValuesIn(kSrsCases));

// Returns to User mode in Wren state from a two-word frame, and checks the PC, CPSR, written-back
// stack pointer and exclusive monitor together.
TEST_F(Tarn6Core, ReturnFromExceptionRestoresPcAndCpsr) {
    // Saved by srsdb into Supervisor's stack, then returned with rfeia sp!.
    PutWord(0x7FF8, 0x3001);      // a Wren return address
    PutWord(0x7FFC, 0x20000030);  // User mode, Wren state, C set
    core.SetReg(13, 0x7FF8);
    core.SetReg(1, kData);
    // Opens the monitor first, so that finding it closed after the return proves something.
    RunTarn(Ldrex(R0, R1));
    ASSERT_TRUE(core.ExclusiveOpen());
    RunTarn(Rfe(IA, true, SP));
    EXPECT_TRUE(hooks.exceptions.empty());
    EXPECT_EQ(core.Cpsr(), 0x20000030u);
    // The saved address 0x3001 loses its low bit. Wren state comes from bit 0x20 of the restored
    // CPSR.
    EXPECT_EQ(core.Pc(), 0x3000u);
    EXPECT_TRUE(core.Wren());
    // The core is now in User mode, which has its own r13, so Supervisor's copy is read by mode:
    // 0x7FF8 plus two words is 0x8000.
    EXPECT_EQ(core.RegInMode(TarnMode::Supervisor, 13), 0x8000u);
    EXPECT_FALSE(core.ExclusiveOpen()) << "an exception return clears the monitor";
}

// With base 0x8000 the frame is read from 0x7FF8 (PC) and 0x7FFC (CPSR, System mode). r5 keeps its
// value because write-back is off.
TEST_F(Tarn6Core, ReturnFromExceptionDecrementBefore) {
    PutWord(0x7FF8, 0x4000);
    PutWord(0x7FFC, 0x1F);
    core.SetReg(5, 0x8000);
    RunTarn(Rfe(DB, false, R5));
    EXPECT_EQ(core.Pc(), 0x4000u);
    EXPECT_EQ(core.Mode(), TarnMode::System);
    EXPECT_EQ(core.Reg(5), 0x8000u);
}

// ---- Unaligned access --------------------------------------------------------------------------

TEST_F(Tarn6Core, UnalignedAccessOffKeepsTheLegacyRotation) {
    PutWord(kData, 0x44332211);
    core.SetReg(1, kData + 1);
    RunTarn(Ldr(R0, R1));
    EXPECT_EQ(core.Reg(0), 0x11443322u);
}

struct UnalignedCase {
    const char* name;
    uint32_t op;
    bool wren;
    // Sets the CPSR E bit before the access.
    bool bigData;
    uint32_t out;  // r0 for loads; for stores the two words at kData, kData + 4 packed as below
};
void PrintTo(const UnalignedCase& c, std::ostream* os) { *os << c.name; }

// Memory: kData = 0x44332211, kData + 4 = 0x88776655. r1 = kData + 1 or + 3; r2 = 0.
const UnalignedCase kUnalignedLoads[] = {
    {"word load at +1", Ldr(R0, R1), false, false, 0x55443322},
    {"halfword load at +3", XferH(true, 1, R0, R1, 2), false, false, 0x5544},
    {"signed halfword load at +3", XferH(true, 3, R0, R1, 2), false, false, 0x5544},
    {"word load at +1 big-endian data", Ldr(R0, R1), false, true, 0x22334455},
    {"wren word load register offset", W::XferR(4, R0, R1, R2), true, false, 0x55443322},
    {"wren halfword load register offset", W::XferR(5, R0, R1, R2), true, false, 0x3322},
    {"wren signed halfword load register offset", W::XferR(7, R0, R1, R2), true, false, 0x3322},
    {"wren word load immediate offset", W::XferI(0, true, R0, R1, 0), true, false, 0x55443322},
};

class Tarn6Unaligned : public Tarn6Test, public ::testing::WithParamInterface<UnalignedCase> {};

// The bytes from kData upwards are 11 22 33 44 55 66 77 88. A word at +1 takes 22 33 44 55, giving
// 0x55443322, or 0x22334455 with big-endian data. The +3 rows reach their address through an
// offset of 2 in the instruction.
TEST_P(Tarn6Unaligned, LoadsReadTheBytesNamed) {
    const UnalignedCase& c = GetParam();
    core.SetUnalignedAccess(true);
    PutWord(kData, 0x44332211);
    // The second word matters because the word loads at +1 and the halfwords at +3 take their last
    // byte from it.
    PutWord(kData + 4, 0x88776655);
    core.SetCpsr(0xD3 | (c.bigData ? cpsr::E : 0));
    core.SetReg(1, kData + 1);
    // Zero offset for the Wren register-offset forms, so they address the same kData + 1 as the
    // others.
    core.SetReg(2, 0);
    if (c.wren)
        RunWren(static_cast<uint16_t>(c.op));
    else
        RunTarn(c.op);
    EXPECT_TRUE(hooks.exceptions.empty()) << c.name;
    EXPECT_EQ(core.Reg(0), c.out) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Tarn6, Tarn6Unaligned, ::testing::ValuesIn(kUnalignedLoads));

// The three stores build on each other's memory contents, so their order matters and each check
// also shows that neighbouring bytes were kept.
TEST_F(Tarn6Core, UnalignedStoresWriteTheBytesNamed) {
    core.SetUnalignedAccess(true);
    PutWord(kData, 0);
    PutWord(kData + 4, 0);
    core.SetReg(1, kData + 3);
    core.SetReg(0, 0xAABBCCDD);
    RunTarn(Str(R0, R1));
    // The lowest byte, DD, goes to kData + 3, the top byte of the first word. CC, BB and AA spill
    // into the low three bytes of the next word.
    EXPECT_EQ(Word(kData), 0xDD000000u);
    EXPECT_EQ(Word(kData + 4), 0x00AABBCCu);
    core.SetReg(1, kData + 1);
    core.SetReg(0, 0x1234);
    RunTarn(XferH(false, 1, R0, R1, 0));
    // 34 goes to kData + 1 and 12 to kData + 2, between the untouched byte 0 and the DD from the
    // first store.
    EXPECT_EQ(Word(kData), 0xDD123400u);
    core.SetReg(2, 2);
    core.SetReg(0, 0x5678);
    RunWren(W::XferR(1, R0, R1, R2));  // halfword at kData + 3
    // The halfword 0x5678 straddles the words: 78 replaces DD at kData + 3 and 56 replaces CC at
    // kData + 4.
    EXPECT_EQ(Word(kData), 0x78123400u);
    EXPECT_EQ(Word(kData + 4), 0x00AABB56u);
}

}  // namespace
}  // namespace vtarget::test
