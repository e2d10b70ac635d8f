// Tarn-state instruction classes, table-driven: data processing and the shifter, multiplies,
// single and block transfers, branches and exchange, status moves, swap, coprocessors.
#include "vtarget/cpu/tests/core_fixture.h"

namespace vtarget::test {
namespace {

using namespace tasm;

// ---- data processing: results, flags, shifter carry-out ----------------------------------------
// Rd = r0 (preset 0xDEAD), Rn = r1, Rm = r2, Rs = r3.
struct DpCase {
    // The text becomes the GoogleTest case name once the generator below has replaced its
    // punctuation, so two rows must still differ after that replacement.
    const char* name;
    uint32_t op;
    uint32_t r1, r2, r3;
    // Flag sets are four bits in the order N, Z, C, V, so 0b0110 means Z and C. Giving the flags
    // on entry lets a row show that a flag was kept: "movs lsl #1" starts with V set and must
    // still have it at the end.
    uint32_t nzcvIn;
    // 0xDEAD here means that the instruction must not have written Rd, because the test presets r0
    // to that value.
    uint32_t r0;
    uint32_t nzcv;
};

// Subtraction sets C when there is no borrow: 1 - 2 gives 0xFFFFFFFF with C clear, 5 - 5 gives
// zero with C set. SBC takes one more away when C is clear, so 10 - 3 is 6 without carry and 7
// with it. For moves and logical operations C comes from the shifter, as in ANDS, where 1 LSR 1
// leaves 0 and carries out a 1. Register shifts use the bottom byte, so 0x101 shifts by 1 and
// 0x100 by 0.
const DpCase kDpCases[] = {
    {"adds unsigned wrap sets Z and C", Dp(ADD, R0, R1, R(R2), true), 0xFFFFFFFF, 1, 0, 0, 0, 0b0110},
    {"adds signed overflow sets N and V", Dp(ADD, R0, R1, R(R2), true), 0x7FFFFFFF, 1, 0, 0, 0x80000000, 0b1001},
    {"subs borrow clears C", Dp(SUB, R0, R1, R(R2), true), 1, 2, 0, 0, 0xFFFFFFFF, 0b1000},
    {"subs equal sets Z and C", Dp(SUB, R0, R1, R(R2), true), 5, 5, 0, 0, 0, 0b0110},
    {"subs signed overflow", Dp(SUB, R0, R1, R(R2), true), 0x80000000, 1, 0, 0, 0x7FFFFFFF, 0b0011},
    {"rsbs reverses the operands", Dp(RSB, R0, R1, R(R2), true), 3, 10, 0, 0, 7, 0b0010},
    {"adcs adds the carry", Dp(ADC, R0, R1, R(R2), true), 1, 2, 0, 0b0010, 4, 0b0000},
    {"adcs carry chain wraps", Dp(ADC, R0, R1, R(R2), true), 0xFFFFFFFF, 0, 0, 0b0010, 0, 0b0110},
    {"sbcs without carry subtracts one more", Dp(SBC, R0, R1, R(R2), true), 10, 3, 0, 0, 6, 0b0010},
    {"sbcs with carry", Dp(SBC, R0, R1, R(R2), true), 10, 3, 0, 0b0010, 7, 0b0010},
    {"rscs without carry", Dp(RSC, R0, R1, R(R2), true), 3, 10, 0, 0, 6, 0b0010},
    {"movs lsl #1 carries bit 31 out, keeps V", Movs(R0, R(R2, LSL, 1)), 0, 0x80000001, 0, 0b0001, 2, 0b0011},
    {"movs lsl #0 keeps the carry", Movs(R0, R(R2, LSL, 0)), 0, 0x80000000, 0, 0b0010, 0x80000000, 0b1010},
    {"movs lsr #32 (encoded 0)", Movs(R0, R(R2, LSR, 0)), 0, 0x80000000, 0, 0, 0, 0b0110},
    {"movs asr #32 (encoded 0)", Movs(R0, R(R2, ASR, 0)), 0, 0x80000000, 0, 0, 0xFFFFFFFF, 0b1010},
    {"movs rrx shifts the carry in", Movs(R0, RRX(R2)), 0, 3, 0, 0b0010, 0x80000001, 0b1010},
    {"movs rrx without carry", Movs(R0, RRX(R2)), 0, 2, 0, 0b0000, 1, 0b0000},
    {"movs ror #4", Movs(R0, R(R2, ROR, 4)), 0, 0xF, 0, 0, 0xF0000000, 0b1010},
    {"asr #1 keeps the sign", Movs(R0, R(R2, ASR, 1)), 0, 0x80000003, 0, 0, 0xC0000001, 0b1010},
    {"rotated immediate carries bit 31", Movs(R0, Imm(0xF000000F)), 0, 0, 0, 0, 0xF000000F, 0b1010},
    {"unrotated immediate keeps the carry", Movs(R0, Imm(5)), 0, 0, 0, 0b0010, 5, 0b0010},
    {"lsl by register 32", Movs(R0, RS(R2, LSL, R3)), 0, 1, 32, 0, 0, 0b0110},
    {"lsl by register 33", Movs(R0, RS(R2, LSL, R3)), 0, 1, 33, 0b0010, 0, 0b0100},
    {"lsr by register 32", Movs(R0, RS(R2, LSR, R3)), 0, 0x80000000, 32, 0, 0, 0b0110},
    {"lsr by register 40", Movs(R0, RS(R2, LSR, R3)), 0, 0x80000000, 40, 0b0010, 0, 0b0100},
    {"asr by register 40", Movs(R0, RS(R2, ASR, R3)), 0, 0x80000000, 40, 0, 0xFFFFFFFF, 0b1010},
    {"ror by register 32", Movs(R0, RS(R2, ROR, R3)), 0, 0x80000001, 32, 0, 0x80000001, 0b1010},
    {"ror by register 36", Movs(R0, RS(R2, ROR, R3)), 0, 0x10, 36, 0, 0x1, 0b0000},
    {"register shift uses the bottom byte", Movs(R0, RS(R2, LSL, R3)), 0, 0x40000000, 0x101, 0, 0x80000000, 0b1000},
    {"register shift of zero keeps the carry", Movs(R0, RS(R2, LSL, R3)), 0, 7, 0x100, 0b0010, 7, 0b0010},
    {"ands takes the shifter carry", Dp(AND, R0, R1, R(R2, LSR, 1), true), 0xFFFFFFFF, 1, 0, 0, 0, 0b0110},
    {"bics", Dp(BIC, R0, R1, Imm(0xFF), true), 0x1FF, 0, 0, 0, 0x100, 0},
    {"mvns", Dp(MVN, R0, 0, R(R2), true), 0, 0, 0, 0, 0xFFFFFFFF, 0b1000},
    {"eors", Dp(EOR, R0, R1, R(R2), true), 0xF0F0, 0xFFFF, 0, 0, 0x0F0F, 0},
    {"orr without S leaves flags", Dp(ORR, R0, R1, R(R2)), 1, 2, 0, 0b1111, 3, 0b1111},
    {"tst leaves Rd", Dp(TST, 0, R1, R(R2)), 1, 2, 0, 0, 0xDEAD, 0b0100},
    {"teq equal", Dp(TEQ, 0, R1, R(R2)), 5, 5, 0, 0, 0xDEAD, 0b0100},
    {"cmp less", Cmp(R1, R(R2)), 1, 2, 0, 0, 0xDEAD, 0b1000},
    {"cmn wraps", Dp(CMN, 0, R1, R(R2)), 0xFFFFFFFF, 1, 0, 0, 0xDEAD, 0b0110},
    {"condition false does nothing", Dp(ADD, R0, R1, R(R2), true, EQ), 1, 2, 0, 0, 0xDEAD, 0},
    {"pc reads instruction + 8", Add(R0, PC, Imm(0)), 0, 0, 0, 0, kCode + 8, 0},
    {"pc with a register shift reads + 12", Add(R0, PC, RS(R2, LSL, R3)), 0, 0, 0, 0, kCode + 12, 0},
};

class TarnCpuTarnDataProcessing : public TarnCpuTest, public ::testing::WithParamInterface<DpCase> {};

// Loads registers and flags from the row, runs one instruction and checks the result, the flags
// and that the PC moved on by four. The PC check also covers the row whose condition fails.
TEST_P(TarnCpuTarnDataProcessing, ResultAndFlags) {
    const DpCase& c = GetParam();
    // No row that writes r0 expects this value, so a compare or a skipped instruction that wrote
    // r0 by mistake would show.
    core.SetReg(0, 0xDEAD);
    core.SetReg(1, c.r1);
    core.SetReg(2, c.r2);
    core.SetReg(3, c.r3);
    SetNzcv(c.nzcvIn);
    RunTarn(c.op);
    EXPECT_EQ(core.Reg(0), c.r0);
    EXPECT_EQ(Nzcv(), c.nzcv);
    EXPECT_EQ(core.Pc(), kCode + 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuTarnDataProcessing, ::testing::ValuesIn(kDpCases), [](const auto& info) {
    std::string n = info.param.name;
    // GoogleTest wants case names made of letters, digits and underscores: "movs lsr #32 (encoded
    // 0)" becomes movs_lsr__32__encoded_0_. The cast is needed because isalnum is undefined for a
    // negative char.
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Every condition code against every flag combination, compared with the definitions.
TEST_F(TarnCpuTest, ConditionFieldMatchesFlagDefinitions) {
    // Stops at 14 (AL), the last condition that expect has an entry for.
    for (uint32_t cond = 0; cond < 15; ++cond) {
        for (uint32_t f = 0; f < 16; ++f) {
            // f has the same bit order as the tables: bit 3 is N, bit 2 Z, bit 1 C, bit 0 V.
            bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
            // Indexed by condition number, so the entries must stay in the order of the Cond enum.
            // Entry 8 (HI) needs C set and Z clear: flags 0b0010 pass and 0b0110 fail.
            const bool expect[15] = {z,       !z,     c,      !c,           n,           !n,  v, !v, c && !z,
                                     !c || z, n == v, n != v, !z && n == v, z || n != v, true};
            // Must be cleared each time, or a 1 left by an earlier passing condition would make a
            // skipped move look executed.
            core.SetReg(0, 0);
            SetNzcv(f);
            RunTarn(Dp(MOV, R0, 0, Imm(1), false, Cond(cond)));
            EXPECT_EQ(core.Reg(0), expect[cond] ? 1u : 0u) << "cond " << cond << " flags " << f;
        }
    }
}

// An S-suffixed write to the PC returns from an exception: CPSR := SPSR, including the state.
TEST_F(TarnCpuTest, DataProcessingToPcWithSRestoresCpsr) {
    // The mode has to be set first, because the SPSR and r14 are banked and the next two writes go
    // to the current mode.
    core.SetCpsr(0x92);            // IRQ mode
    core.SetSpsr(0x30 | cpsr::Z);  // User mode, Wren state
    core.SetReg(14, 0x3005);
    // 0x3005 - 4 gives 0x3001, and the PC ends at 0x3000 with bit 0 dropped. The flags must come
    // from the SPSR: the subtraction itself would set C, not Z.
    RunTarn(Dp(SUB, PC, LR, Imm(4), true));
    EXPECT_EQ(core.Pc(), 0x3000u);
    EXPECT_EQ(core.Mode(), TarnMode::User);
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(Nzcv(), 0b0100u);
}

// ---- multiplies ----------------------------------------------------------------------------------
struct MulCase {
    const char* name;
    uint32_t op;
    // r0In and r4In preload the destination pair. The long forms use r0 as the low word and r4 as
    // the high word, which makes them the 64-bit accumulator of umlal and smlal. For mla the
    // addend is r3.
    uint32_t r0In, r4In, r1, r2, r3;
    uint32_t nzcvIn;
    // r4 is compared for the 32-bit products too, which shows that they leave it alone.
    uint32_t r0, r4, nzcv;
};
// umlal starts from 0x1FFFFFFFF and adds 1 * 1, giving 0x200000000: low word 0, high word 2. smlal
// adds -2 * 3 to 10 and gets 4. For long results N is bit 63 and Z needs all 64 bits to be zero,
// so 0x80000000 * 2 = 0x100000000 sets neither, although its low word is zero.
const MulCase kMulCases[] = {
    {"mul", Mul(R0, R1, R2), 0, 0, 7, 6, 0, 0, 42, 0, 0},
    {"muls negative keeps C and V", Mul(R0, R1, R2, true), 0, 0, 0xFFFFFFFF, 5, 0, 0b0011, 0xFFFFFFFB, 0, 0b1011},
    {"muls zero", Mul(R0, R1, R2, true), 0, 0, 0, 5, 0, 0, 0, 0, 0b0100},
    {"mla", Mla(R0, R1, R2, R3), 0, 0, 7, 6, 100, 0, 142, 0, 0},
    {"umull full width", MulLong(false, false, R0, R4, R1, R2), 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1, 0xFFFFFFFE, 0},
    {"smull minus one squared", MulLong(true, false, R0, R4, R1, R2), 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1, 0, 0},
    {"smull negative", MulLong(true, false, R0, R4, R1, R2), 0, 0, 0xFFFFFFFE, 3, 0, 0, 0xFFFFFFFA, 0xFFFFFFFF, 0},
    {"umlal carries into the high word", MulLong(false, true, R0, R4, R1, R2), 0xFFFFFFFF, 1, 1, 1, 0, 0, 0, 2, 0},
    {"smlal adds a negative product", MulLong(true, true, R0, R4, R1, R2), 10, 0, 0xFFFFFFFE, 3, 0, 0, 4, 0, 0},
    {"umulls sets N from bit 63", MulLong(false, false, R0, R4, R1, R2, true), 0, 0, 0x80000000, 2, 0, 0, 0, 1, 0},
    {"smulls sets N", MulLong(true, false, R0, R4, R1, R2, true), 0, 0, 0xFFFFFFFF, 1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF,
     0b1000},
    {"umulls zero sets Z", MulLong(false, false, R0, R4, R1, R2, true), 0, 0, 0, 5, 0, 0, 0, 0, 0b0100},
};

class TarnCpuTarnMultiply : public TarnCpuTest, public ::testing::WithParamInterface<MulCase> {};
TEST_P(TarnCpuTarnMultiply, Result) {
    const MulCase& c = GetParam();
    core.SetReg(0, c.r0In);
    core.SetReg(4, c.r4In);
    core.SetReg(1, c.r1);
    core.SetReg(2, c.r2);
    core.SetReg(3, c.r3);
    SetNzcv(c.nzcvIn);
    RunTarn(c.op);
    EXPECT_EQ(core.Reg(0), c.r0);
    EXPECT_EQ(core.Reg(4), c.r4);
    EXPECT_EQ(Nzcv(), c.nzcv);
}
// No name generator is given, so GoogleTest numbers the cases by their place in the table, and
// inserting a row renames those after it.
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuTarnMultiply, ::testing::ValuesIn(kMulCases));

// ---- single transfers: every addressing mode ----------------------------------------------------
// Memory: 0x1FFC 0xCAFEF00D, 0x2000 0x11223344, 0x2004 0x55667788, 0x2008 0x99AABBCC; r1 = 0x2004.
struct LoadCase {
    const char* name;
    uint32_t op;
    // Index register for the register-offset rows; the others leave it at zero.
    uint32_t r2;
    uint32_t r0, r1;
};
// An unaligned word load reads the aligned word and rotates it right by eight bits per byte of
// misalignment, so 0x55667788 at offset 1 gives 0x88556677. Bytes count from the low end: byte 1
// of that word is 0x77 and the halfword at offset 2 is 0x5566. The signed forms extend the top
// bit, so 0xBB becomes 0xFFFFFFBB. Post-index rows use the old base for the access and move r1
// afterwards.
const LoadCase kLoadCases[] = {
    {"ldr offset 0", Ldr(R0, R1), 0, 0x55667788, 0x2004},
    {"ldr positive offset", Ldr(R0, R1, 4), 0, 0x99AABBCC, 0x2004},
    {"ldr negative offset", Ldr(R0, R1, -8), 0, 0xCAFEF00D, 0x2004},
    {"ldr pre-index write-back", Ldr(R0, R1, 4, true, true), 0, 0x99AABBCC, 0x2008},
    {"ldr post-index", Ldr(R0, R1, 4, false), 0, 0x55667788, 0x2008},
    {"ldr register lsl", XferReg(true, false, R0, R1, R2, LSL, 2, true), 1, 0x99AABBCC, 0x2004},
    {"ldr minus register lsl", XferReg(true, false, R0, R1, R2, LSL, 3, false), 1, 0xCAFEF00D, 0x2004},
    {"ldr post-index minus register", XferReg(true, false, R0, R1, R2, LSL, 2, false, false), 1, 0x55667788, 0x2000},
    {"ldr register asr write-back", XferReg(true, false, R0, R1, R2, ASR, 1, true, true, true), 8, 0x99AABBCC, 0x2008},
    {"ldr unaligned rotates", Ldr(R0, R1, 1), 0, 0x88556677, 0x2004},
    {"ldr unaligned by two", Ldr(R0, R1, 2), 0, 0x77885566, 0x2004},
    {"ldrb", Xfer(true, true, R0, R1, 1), 0, 0x77, 0x2004},
    {"ldrb top byte", Xfer(true, true, R0, R1, 3), 0, 0x55, 0x2004},
    {"ldrh", XferH(true, 1, R0, R1, 2), 0, 0x5566, 0x2004},
    {"ldrsh negative", XferH(true, 3, R0, R1, 6), 0, 0xFFFF99AA, 0x2004},
    {"ldrsb negative", XferH(true, 2, R0, R1, 5), 0, 0xFFFFFFBB, 0x2004},
    {"ldrsb positive", XferH(true, 2, R0, R1, 2), 0, 0x66, 0x2004},
    {"ldrh post-index", XferH(true, 1, R0, R1, 2, false), 0, 0x7788, 0x2006},
    {"ldrh register pre-index write-back", XferHReg(true, 1, R0, R1, R2, false, true, true), 4, 0x3344, 0x2000},
    {"ldrh negative immediate write-back", XferH(true, 1, R0, R1, -4, true, true), 0, 0x3344, 0x2000},
    {"load into the base keeps the loaded value", Ldr(R1, R1, 4, false), 0, 0xDEAD, 0x55667788},
};

class TarnCpuTarnLoad : public TarnCpuTest, public ::testing::WithParamInterface<LoadCase> {};
TEST_P(TarnCpuTarnLoad, AddressingMode) {
    const LoadCase& c = GetParam();
    // The four neighbouring words all differ, so a wrong address shows up as a wrong value.
    PutWord(0x1FFC, 0xCAFEF00D);
    PutWord(0x2000, 0x11223344);
    PutWord(0x2004, 0x55667788);
    PutWord(0x2008, 0x99AABBCC);
    core.SetReg(0, 0xDEAD);
    core.SetReg(1, 0x2004);
    core.SetReg(2, c.r2);
    RunTarn(c.op);
    EXPECT_EQ(core.Reg(0), c.r0);
    EXPECT_EQ(core.Reg(1), c.r1);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuTarnLoad, ::testing::ValuesIn(kLoadCases));

struct StoreCase {
    const char* name;
    uint32_t op;
    uint32_t r0;
    // addr is the aligned address of the word to inspect, and word is its full content after the
    // store, so the bytes that must stay untouched are checked as well.
    uint32_t addr, word;
    uint32_t r1;
};
// strb puts 0xAB into byte 1 of 0x55667788 and must leave 0x5566AB88. The unaligned store is aimed
// at 0x2007 but writes the whole word at 0x2004, without the rotation that a load has. A stored PC
// reads 12 ahead, against 8 when it is an immediate-form operand.
const StoreCase kStoreCases[] = {
    {"str pre-index write-back", Str(R0, R1, 4, true, true), 0xA1B2C3D4, 0x2008, 0xA1B2C3D4, 0x2008},
    {"str post-index down", Str(R0, R1, -4, false), 0xA1B2C3D4, 0x2004, 0xA1B2C3D4, 0x2000},
    {"strb replaces one lane", Xfer(false, true, R0, R1, 1), 0x123456AB, 0x2004, 0x5566AB88, 0x2004},
    {"strh replaces the upper half", XferH(false, 1, R0, R1, 2), 0x1234BEEF, 0x2004, 0xBEEF7788, 0x2004},
    {"str unaligned writes the aligned word", Str(R0, R1, 3), 0xA1B2C3D4, 0x2004, 0xA1B2C3D4, 0x2004},
    {"str pc stores instruction + 12", Str(PC, R1), 0, 0x2004, kCode + 12, 0x2004},
};
class TarnCpuTarnStore : public TarnCpuTest, public ::testing::WithParamInterface<StoreCase> {};
TEST_P(TarnCpuTarnStore, AddressingMode) {
    const StoreCase& c = GetParam();
    PutWord(0x2000, 0x11223344);
    PutWord(0x2004, 0x55667788);
    PutWord(0x2008, 0x99AABBCC);
    core.SetReg(0, c.r0);
    core.SetReg(1, 0x2004);
    RunTarn(c.op);
    EXPECT_EQ(Word(c.addr), c.word);
    EXPECT_EQ(core.Reg(1), c.r1);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuTarnStore, ::testing::ValuesIn(kStoreCases));

TEST_F(TarnCpuTest, DoublewordTransfers) {
    core.SetReg(1, 0x2000);
    core.SetReg(2, 0x11111111);
    core.SetReg(3, 0x22222222);
    // Doubleword transfers use the encoding with the load bit clear, sh 3 to store and sh 2 to
    // load, which is why load is false in both directions.
    RunTarn(XferH(false, 3, R2, R1, 8, true, true));  // strd r2, r3, [r1, #8]!
    EXPECT_EQ(Word(0x2008), 0x11111111u);
    EXPECT_EQ(Word(0x200C), 0x22222222u);
    EXPECT_EQ(core.Reg(1), 0x2008u);
    // Post-index by zero reads at the base that the store wrote back, 0x2008.
    RunTarn(XferH(false, 2, R4, R1, 0, false));  // ldrd r4, r5, [r1], #0
    EXPECT_EQ(core.Reg(4), 0x11111111u);
    EXPECT_EQ(core.Reg(5), 0x22222222u);
    // An odd first register is undefined.
    RunTarn(XferH(false, 2, R5, R1, 0));
    EXPECT_EQ(core.Mode(), TarnMode::Undefined);
}

// ---- block transfers -----------------------------------------------------------------------------
struct BlockCase {
    BlockMode mode;
    uint32_t firstAddr;  // of r2 (base 0x2010)
    // Three registers move the base by 12 from 0x2010, so the before and after variants of one
    // direction end at the same address.
    uint32_t newBase;
};
class TarnCpuTarnBlockModes : public TarnCpuTest, public ::testing::WithParamInterface<BlockCase> {};
// Registers go to rising addresses in register order whichever way the base moves. For DA the
// block covers 0x2008 to 0x2010, so r2 is at the bottom and r4 at the old base; for DB it covers
// 0x2004 to 0x200C.
TEST_P(TarnCpuTarnBlockModes, StoreAndLoadAddresses) {
    const BlockCase& c = GetParam();
    core.SetReg(1, 0x2010);
    core.SetReg(2, 0xA2);
    core.SetReg(3, 0xA3);
    core.SetReg(4, 0xA4);
    // Mask 0x1C selects r2, r3 and r4. Write-back is on, so the base has to be set again before
    // the load.
    RunTarn(Block(false, c.mode, R1, 0x1C, true));
    EXPECT_EQ(core.Reg(1), c.newBase);
    EXPECT_EQ(Word(c.firstAddr), 0xA2u);
    EXPECT_EQ(Word(c.firstAddr + 4), 0xA3u);
    EXPECT_EQ(Word(c.firstAddr + 8), 0xA4u);
    // Load back through the same mode without write-back into other registers.
    core.SetReg(1, 0x2010);
    RunTarn(Block(true, c.mode, R1, 0xE0));  // r5-r7
    EXPECT_EQ(core.Reg(5), 0xA2u);
    EXPECT_EQ(core.Reg(6), 0xA3u);
    EXPECT_EQ(core.Reg(7), 0xA4u);
    EXPECT_EQ(core.Reg(1), 0x2010u);
}
INSTANTIATE_TEST_SUITE_P(Modes, TarnCpuTarnBlockModes,
                         ::testing::Values(BlockCase{IA, 0x2010, 0x201C}, BlockCase{IB, 0x2014, 0x201C},
                                           BlockCase{DA, 0x2008, 0x2004}, BlockCase{DB, 0x2004, 0x2004}));

TEST_F(TarnCpuTest, BlockStoreWithBaseInList) {
    // Base is the lowest register: the original base is stored.
    core.SetReg(1, 0x2000);
    core.SetReg(2, 0x22);
    // List 0x06 is r1 and r2. r1 goes to 0x2000 with its old value, and the register ends up as
    // 0x2008.
    RunTarn(Block(false, IA, R1, 0x06, true));
    EXPECT_EQ(Word(0x2000), 0x2000u);
    EXPECT_EQ(core.Reg(1), 0x2008u);
    // Base is not the lowest: the written-back value is stored.
    core.SetReg(1, 0x11);
    core.SetReg(2, 0x2100);
    // r1 goes to 0x2100 and r2 to 0x2104. The value stored for r2 is the updated base, 0x2100 + 8.
    RunTarn(Block(false, IA, R2, 0x06, true));
    EXPECT_EQ(Word(0x2100), 0x11u);
    EXPECT_EQ(Word(0x2104), 0x2108u);
}

TEST_F(TarnCpuTest, BlockLoadWithBaseInListKeepsLoadedValue) {
    PutWord(0x2000, 0x77);
    PutWord(0x2004, 0x88);
    core.SetReg(1, 0x2000);
    // Write-back alone would leave 0x2008 in r1; the word loaded from 0x2004 must win.
    RunTarn(Block(true, IA, R1, 0x03, true));  // ldmia r1!, {r0, r1}
    EXPECT_EQ(core.Reg(0), 0x77u);
    EXPECT_EQ(core.Reg(1), 0x88u);
}

TEST_F(TarnCpuTest, BlockLoadOfPcWithSRestoresCpsr) {
    core.SetCpsr(0xD7);                      // Abort mode
    core.SetSpsr(0x10 | cpsr::T | cpsr::C);  // User, Wren state, carry
    core.SetReg(13, 0x2000);
    PutWord(0x2000, 0x4443);
    PutWord(0x2004, 0x3001);
    // With the PC in the list, S makes the load also copy SPSR to CPSR. The loaded 0x3001 becomes
    // 0x3000 in Wren state.
    RunTarn(Block(true, IA, SP, 0x8001, true, true));  // ldmia sp!, {r0, pc}^
    EXPECT_EQ(core.Reg(0), 0x4443u);
    EXPECT_EQ(core.Mode(), TarnMode::User);
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Pc(), 0x3000u);
    EXPECT_EQ(Nzcv(), 0b0010u);
    // Read through the Abort bank because the core is in User mode by now. The write-back of
    // 0x2000 + 8 must reach the stack pointer of the mode that ran the instruction.
    EXPECT_EQ(core.RegInMode(TarnMode::Abort, 13), 0x2008u);
}

TEST_F(TarnCpuTest, BlockTransferUserBankFromFiq) {
    core.SetCpsr(0xD1);  // FIQ
    // FIQ mode has its own r8 and r13, so giving the two banks different values lets the stored
    // words tell which bank was read.
    core.SetRegInMode(TarnMode::User, 8, 0x1008);
    core.SetRegInMode(TarnMode::User, 13, 0x1013);
    core.SetReg(8, 0xF008);
    core.SetReg(13, 0xF013);
    core.SetReg(0, 0x2000);
    // S without the PC in the list selects the User bank while the mode stays FIQ. r0 is not
    // banked, so the base is the same either way.
    RunTarn(Block(false, IA, R0, (1u << 8) | (1u << 13), false, true));  // stmia r0, {r8, sp}^
    EXPECT_EQ(Word(0x2000), 0x1008u);
    EXPECT_EQ(Word(0x2004), 0x1013u);
    PutWord(0x2000, 0x5555);
    RunTarn(Block(true, IA, R0, 1u << 8, false, true));  // ldmia r0, {r8}^
    EXPECT_EQ(core.RegInMode(TarnMode::User, 8), 0x5555u);
    // The FIQ copy of r8 must survive the load into the User copy.
    EXPECT_EQ(core.Reg(8), 0xF008u);
}

TEST_F(TarnCpuTest, BlockLoadOfPcExchangesOnlyOnTheLaterSet) {
    PutWord(0x2000, 0x3001);
    core.SetReg(1, 0x2000);
    RunTarn(Block(true, IA, R1, 0x8000));
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Pc(), 0x3000u);

    // mem4 is declared before the core that runs from it, so it is destroyed after it.
    auto mem4 = MemoryMap::CreateDefault(1u << 20);
    TarnCore old(*mem4, TarnArch::Base);
    uint32_t prog[] = {Block(true, IA, R1, 0x8000)};
    mem4->LoadWords(kCode, prog, 1);
    uint32_t v = 0x3001;
    mem4->LoadWords(0x2000, &v, 1);
    old.SetReg(1, 0x2000);
    old.SetPc(kCode);
    old.Step();
    // The base set drops bit 0 of the loaded 0x3001 but stays in Tarn state, so the target is the
    // same and the state differs.
    EXPECT_FALSE(old.Wren());
    EXPECT_EQ(old.Pc(), 0x3000u);
}

// ---- branches and state exchange -------------------------------------------------------------------
TEST_F(TarnCpuTest, BranchesAndLinks) {
    RunTarn(BranchAt(kCode, kCode + 0x100, true));
    EXPECT_EQ(core.Pc(), kCode + 0x100);
    EXPECT_EQ(core.Reg(14), kCode + 4);
    // Runs from kCode + 0x200, the address the offset was computed for. The encoded distance is
    // -0x208 bytes, because it counts from eight bytes ahead.
    RunTarn(BranchAt(kCode + 0x200, kCode), kCode + 0x200);  // backwards
    EXPECT_EQ(core.Pc(), kCode);
    // Z clear makes EQ fail, so the PC must just step to the next instruction.
    SetNzcv(0);
    RunTarn(BranchAt(kCode, kCode + 0x40, false, EQ));
    EXPECT_EQ(core.Pc(), kCode + 4);
}

struct ExchangeCase {
    const char* name;
    uint32_t op;
    uint32_t r0;
    bool wren;
    uint32_t pc;
    uint32_t lr;  // 0 = unchanged
};
// Bit 0 of a register or loaded target picks the state and is not part of the address: 0x3001
// enters Wren at 0x3000, while 0x3000 stays in Tarn. The immediate BLX has no such bit; it
// switches by itself and can reach a halfword, here kCode + 0x102.
const ExchangeCase kExchangeCases[] = {
    {"bx to Wren", Bx(R0), 0x3001, true, 0x3000, 0},
    {"bx to Tarn", Bx(R0), 0x3000, false, 0x3000, 0},
    {"blx register links", BlxReg(R0), 0x3001, true, 0x3000, kCode + 4},
    {"blx immediate to Wren, halfword offset", BlxImmAt(kCode, kCode + 0x102), 0, true, kCode + 0x102, kCode + 4},
    {"ldr pc exchanges", Ldr(PC, R1), 0, true, 0x4000, 0},
};
class TarnCpuTarnExchange : public TarnCpuTest, public ::testing::WithParamInterface<ExchangeCase> {};
TEST_P(TarnCpuTarnExchange, StateAndTarget) {
    const ExchangeCase& c = GetParam();
    PutWord(0x2000, 0x4001);
    core.SetReg(0, c.r0);
    core.SetReg(1, 0x2000);
    // Zero is what the rows without a link expect to find again.
    core.SetReg(14, 0);
    RunTarn(c.op);
    EXPECT_EQ(core.Wren(), c.wren);
    EXPECT_EQ(core.Pc(), c.pc);
    EXPECT_EQ(core.Reg(14), c.lr);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuTarnExchange, ::testing::ValuesIn(kExchangeCases));

// The two-instruction sequence that switches a core to Wren state from debug state.
TEST_F(TarnCpuTest, DebugSequenceEntersWrenState) {
    // ExecuteOpcode gets the opcodes directly, with no program in memory, but the PC still matters
    // because the sequence computes its targets from it.
    core.SetPc(kCode);
    EXPECT_EQ(core.ExecuteOpcode(0xE28F0001), TarnException::None);  // r0 := PC + 1
    // The PC reads as kCode + 8, and the added 1 is the bit that BX turns into a switch to Wren.
    EXPECT_EQ(core.Reg(0), kCode + 9);
    EXPECT_EQ(core.ExecuteOpcode(0xE12FFF10), TarnException::None);  // bx r0
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Pc(), kCode + 8);
    // In Wren state the PC reads four ahead, so at kCode + 8 it gives kCode + 12 with bit 0 clear,
    // which returns to Tarn.
    EXPECT_EQ(core.ExecuteOpcode(0x4778), TarnException::None);  // bx pc back to Tarn
    EXPECT_FALSE(core.Wren());
    EXPECT_EQ(core.Pc(), kCode + 12);
}

// ---- status registers --------------------------------------------------------------------------------
TEST_F(TarnCpuTest, StatusRegisterMoves) {
    // 0xF rotated right by 4 bits is 0xF0000000. Field mask 0x8 covers the top byte alone, so the
    // mode must not change.
    RunTarn(MsrImm(0x8, 0xF, 2));  // cpsr_f := 0xF0000000
    EXPECT_EQ(Nzcv(), 0xFu);
    EXPECT_EQ(core.Mode(), TarnMode::Supervisor);

    core.SetReg(13, 0x5555);
    core.SetReg(2, 0x1F);  // System mode through the control field only
    RunTarn(MsrReg(0x1, R2));
    EXPECT_EQ(core.Mode(), TarnMode::System);
    EXPECT_EQ(Nzcv(), 0xFu);
    EXPECT_FALSE(core.Cpsr() & cpsr::I);
    EXPECT_EQ(core.RegInMode(TarnMode::Supervisor, 13), 0x5555u);

    RunTarn(Mrs(R3));
    EXPECT_EQ(core.Reg(3), core.Cpsr());

    core.SetCpsr(0x10);  // User: only the flags may change
    core.SetReg(2, 0x600000D3);
    // The value asks for Supervisor mode and flags 0x6, and mask 0x9 selects both bytes. In User
    // mode the control byte is ignored and the flags alone get through.
    RunTarn(MsrReg(0x9, R2));
    EXPECT_EQ(core.Mode(), TarnMode::User);
    EXPECT_EQ(Nzcv(), 0x6u);
}

TEST_F(TarnCpuTest, SavedStatusRegisterMoves) {
    core.SetCpsr(0xDB);  // Undefined
    core.SetReg(2, 0xA0000030);
    RunTarn(MsrReg(0xF, R2, true));
    EXPECT_EQ(core.SpsrInMode(TarnMode::Undefined), 0xA0000030u);
    // Replaces the top byte 0xA0 with 0x40 and keeps the low 0x30 from the previous write.
    RunTarn(MsrImm(0x8, 0x4, 2, true));  // spsr_f := 0x40000000
    EXPECT_EQ(core.Spsr(), 0x40000030u);
    RunTarn(Mrs(R4, true));
    EXPECT_EQ(core.Reg(4), 0x40000030u);
}

TEST_F(TarnCpuTest, BankedRegistersFollowTheMode) {
    const TarnMode modes[] = {TarnMode::User,       TarnMode::Fiq,   TarnMode::Irq,
                              TarnMode::Supervisor, TarnMode::Abort, TarnMode::Undefined};
    // Writes each copy of r8 to r14 once, with a value that names its owner. r8 to r12 have a
    // second copy in FIQ mode alone, so the other modes are skipped there; they would overwrite
    // the User value.
    for (TarnMode m : modes)
        for (unsigned r = 8; r < 15; ++r)
            if (r >= 13 || m == TarnMode::User || m == TarnMode::Fiq)
                core.SetRegInMode(m, r, static_cast<uint32_t>(m) << 8 | r);
    for (TarnMode m : modes) {
        core.SetCpsr(0xC0 | static_cast<uint32_t>(m));
        for (unsigned r = 8; r < 15; ++r) {
            // The mode sees its own r13 and r14, and in FIQ its own r8 to r12 as well; anything
            // else comes from the User bank.
            bool banked = r >= 13 || m == TarnMode::Fiq;
            uint32_t owner = banked ? static_cast<uint32_t>(m) : static_cast<uint32_t>(TarnMode::User);
            EXPECT_EQ(core.Reg(r), owner << 8 | r) << ModeName(m) << " r" << r;
        }
    }
    core.SetCpsr(0xDF);  // System shares the User bank
    EXPECT_EQ(core.Reg(13), 0x10u << 8 | 13);
    EXPECT_EQ(core.Spsr(), 0u);
}

// ---- swap, count leading zeros, saturating arithmetic, 16-bit multiplies -------------------------
TEST_F(TarnCpuTest, SwapWordAndByte) {
    PutWord(0x2000, 0x11223344);
    core.SetReg(1, 0x2000);
    core.SetReg(2, 0xAABBCCDD);
    RunTarn(Swp(R0, R2, R1));
    EXPECT_EQ(core.Reg(0), 0x11223344u);
    EXPECT_EQ(Word(0x2000), 0xAABBCCDDu);
    core.SetReg(2, 0x99);
    // The byte form loads 0xDD zero-extended and replaces that byte alone, so the upper three
    // bytes in memory stay.
    RunTarn(Swp(R0, R2, R1, true));
    EXPECT_EQ(core.Reg(0), 0xDDu);
    EXPECT_EQ(Word(0x2000), 0xAABBCC99u);
}

TEST_F(TarnCpuTest, LaterSetArithmetic) {
    struct Case {
        uint32_t op, r1, r2, r0;
        bool q;
    };
    // In the raw saturating opcodes the first source is in bits 3-0 and the second in bits 19-16.
    // qdadd saturates twice: 2 * 0x40000000 is clipped to 0x7FFFFFFF, and adding 1 is clipped
    // again.
    const Case cases[] = {
        {Clz(R0, R1), 0x00010000, 0, 15, false},
        {Clz(R0, R1), 0, 0, 32, false},
        {0xE1020051, 0x7FFFFFFF, 1, 0x7FFFFFFF, true},  // qadd r0, r1, r2: saturates
        {0xE1220051, 0x80000000, 1, 0x80000000, true},  // qsub r0, r1, r2
        {0xE1020051, 5, 6, 11, false},                  // qadd without saturation
        {0xE1420051, 1, 0x40000000, 0x7FFFFFFF, true},  // qdadd: doubling saturates
    };
    for (const Case& c : cases) {
        // Q is sticky, so it has to be cleared before each case or one saturation would show in
        // the next.
        core.SetCpsr(0xD3);
        core.SetReg(1, c.r1);
        core.SetReg(2, c.r2);
        RunTarn(c.op);
        EXPECT_EQ(core.Reg(0), c.r0) << std::hex << c.op;
        EXPECT_EQ((core.Cpsr() & cpsr::Q) != 0, c.q) << std::hex << c.op;
    }
    // smulxy r0, r1, r2 with x = top (bit 5), y = bottom: (-2) * 5 = -10
    core.SetReg(1, 0xFFFE0003);
    core.SetReg(2, 0x00000005);
    RunTarn(0xE16002A1);  // smultb r0, r1, r2
    EXPECT_EQ(core.Reg(0), static_cast<uint32_t>(-10));
    // smlabb r0, r1, r2, r3: 3 * 5 + 100
    core.SetReg(3, 100);
    RunTarn(0xE1003281);
    EXPECT_EQ(core.Reg(0), 115u);
}

// ---- coprocessors ----------------------------------------------------------------------------------
struct RecordingCoprocessor : TarnCoprocessor {
    uint32_t lastMcr = 0, lastValue = 0, mrcValue = 0;
    std::vector<uint32_t> loaded;
    // Sets both the length and the data of a store. StoreWord indexes it without a check, so i
    // must stay below StoreCount.
    std::vector<uint32_t> toStore{0x51, 0x52, 0x53};
    // Cleared to make the coprocessor refuse a register transfer, which the core must turn into an
    // undefined-instruction exception.
    bool accept = true;
    bool Mcr(TarnCore&, uint32_t instr, uint32_t value) override {
        lastMcr = instr;
        lastValue = value;
        return accept;
    }
    bool Mrc(TarnCore&, uint32_t, uint32_t& value) override {
        value = mrcValue;
        return accept;
    }
    // The coprocessor decides how many words a load moves: 4 for the long form and 2 otherwise.
    unsigned LoadCount(TarnCore&, uint32_t instr) override { return CoprocFields::LongForm(instr) ? 4 : 2; }
    void LoadWord(TarnCore&, uint32_t, unsigned, uint32_t v) override { loaded.push_back(v); }
    unsigned StoreCount(TarnCore&, uint32_t) override { return static_cast<unsigned>(toStore.size()); }
    uint32_t StoreWord(TarnCore&, uint32_t, unsigned i) override { return toStore[i]; }
};

TEST_F(TarnCpuTest, CoprocessorRegisterTransfersRouteByNumber) {
    RecordingCoprocessor cp14;
    core.AttachCoprocessor(14, &cp14);
    core.SetReg(3, 0x12345678);
    RunTarn(Mcr(14, 0, R3, 1, 0, 0));
    EXPECT_EQ(cp14.lastValue, 0x12345678u);
    EXPECT_EQ(CoprocFields::CRn(cp14.lastMcr), 1u);
    EXPECT_EQ(CoprocFields::CRd(cp14.lastMcr), 3u);
    cp14.mrcValue = 0xCAFE;
    RunTarn(Mrc(14, 0, R5, 0, 0, 0));
    EXPECT_EQ(core.Reg(5), 0xCAFEu);
    // Into r15: only the flags are written.
    cp14.mrcValue = 0x60000000;
    // Bits 31-28 of 0x60000000 become NZCV 0b0110, and the PC moves on by four instead of taking
    // the value.
    RunTarn(Mrc(14, 0, PC, 0, 0, 0));
    EXPECT_EQ(Nzcv(), 0b0110u);
    EXPECT_EQ(core.Pc(), kCode + 4);
}

TEST_F(TarnCpuTest, CoprocessorLoadStoreForms) {
    RecordingCoprocessor cp;
    core.AttachCoprocessor(6, &cp);
    PutWord(0x2008, 1);
    PutWord(0x200C, 2);
    core.SetReg(1, 0x2000);
    RunTarn(LdcStc(true, 6, 0, R1, 2, true, true));  // ldc p6, c0, [r1, #8]!
    EXPECT_EQ(cp.loaded, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(core.Reg(1), 0x2008u);
    // Post-index: three words are stored upwards from 0x2008, then the base drops by 8 to 0x2000.
    // The number of words does not affect the base.
    RunTarn(LdcStc(false, 6, 0, R1, -2, false, true));  // stc p6, c0, [r1], #-8
    EXPECT_EQ(Word(0x2008), 0x51u);
    EXPECT_EQ(Word(0x200C), 0x52u);
    EXPECT_EQ(Word(0x2010), 0x53u);
    EXPECT_EQ(core.Reg(1), 0x2000u);
}

TEST_F(TarnCpuTest, CoprocessorAbsentOrRefusingIsUndefined) {
    RunTarn(Mrc(15, 0, R0, 1, 0, 0));
    EXPECT_EQ(core.Mode(), TarnMode::Undefined);
    // 0x04 is the undefined-instruction vector, and r14 holds the address after the failing
    // instruction.
    EXPECT_EQ(core.Pc(), 0x04u);
    EXPECT_EQ(core.Reg(14), kCode + 4);

    RecordingCoprocessor cp;
    cp.accept = false;
    core.AttachCoprocessor(15, &cp);
    // Leaves Undefined mode, which the first half entered; otherwise the last check would pass
    // without a new exception.
    core.SetCpsr(0xD3);
    RunTarn(Mcr(15, 0, R0, 1, 0, 0));
    EXPECT_EQ(core.Mode(), TarnMode::Undefined);
}

TEST_F(TarnCpuTest, BaseSetRefusesLaterInstructions) {
    auto m = MemoryMap::CreateDefault(1u << 20);
    TarnCore old(*m, TarnArch::Base);
    // The LDRD entry names r4, an even register, so it is refused because of the instruction set
    // and not because of its operand.
    const uint32_t laterOnly[] = {Clz(R0, R1), BlxReg(R0), Bkpt(0), 0xE1020051, XferH(false, 2, R4, R1, 0)};
    for (uint32_t op : laterOnly) {
        // Back to Supervisor before each opcode, so that Undefined mode has to come from this one.
        old.SetCpsr(0xD3);
        m->LoadWords(kCode, &op, 1);
        old.SetPc(kCode);
        old.Step();
        EXPECT_EQ(old.Mode(), TarnMode::Undefined) << std::hex << op;
        EXPECT_EQ(old.Pc(), 4u) << std::hex << op;
    }
}

}  // namespace
}  // namespace vtarget::test
