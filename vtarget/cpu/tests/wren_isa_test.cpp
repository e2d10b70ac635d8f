// Wren-state (16-bit) instruction classes, table-driven.
#include "vtarget/cpu/tests/core_fixture.h"

namespace vtarget::test {
namespace {

using namespace tasm;
namespace W = tasm::w;

// Registers in: r0 (preset 0xDEAD unless given), r1, r2, r3; out: the named register and flags.
struct WrenCase {
    const char* name;
    uint16_t op;
    uint32_t r0, r1, r2;
    // Flag values hold N, Z, C and V from bit 3 down to bit 0, so 0b0010 is carry alone and 0b1001
    // is N with V.
    uint32_t nzcvIn;
    // For compares and tst this names an operand, so the row proves that the instruction left it
    // unchanged while setting flags.
    unsigned outReg;
    uint32_t out;
    uint32_t nzcv;
};

// Subtractions set C when there is no borrow: 2 - 3 gives 0xFFFFFFFF with C clear, while 7
// compared with 7 gives Z and C. Rows that start with C set and expect it back check that logical
// operations, mul and mov leave it alone.
const WrenCase kWrenCases[] = {
    {"lsl immediate carries out", W::ShiftI(LSL, R0, R1, 1), 0, 0x80000001, 0, 0, R0, 2, 0b0010},
    {"lsl #0 keeps the carry", W::ShiftI(LSL, R0, R1, 0), 0, 0x80000000, 0, 0b0010, R0, 0x80000000, 0b1010},
    {"lsr #32 encoded as 0", W::ShiftI(LSR, R0, R1, 0), 0, 0x80000000, 0, 0, R0, 0, 0b0110},
    {"asr #32 encoded as 0", W::ShiftI(ASR, R0, R1, 0), 0, 0x80000000, 0, 0, R0, 0xFFFFFFFF, 0b1010},
    {"add register sets C and Z", W::AddSub(false, false, R0, R1, R2), 0, 0xFFFFFFFF, 1, 0, R0, 0, 0b0110},
    {"sub 3-bit immediate", W::AddSub(true, true, R0, R1, 3), 0, 2, 0, 0, R0, 0xFFFFFFFF, 0b1000},
    {"mov immediate clears N and Z, keeps C", W::MovI(R0, 0x80), 0, 0, 0, 0b1110, R0, 0x80, 0b0010},
    {"cmp immediate equal", W::CmpI(R1, 7), 0xDEAD, 7, 0, 0, R1, 7, 0b0110},
    {"add immediate signed overflow", W::AddI(R1, 1), 0, 0x7FFFFFFF, 0, 0, R1, 0x80000000, 0b1001},
    {"sub immediate", W::SubI(R1, 1), 0, 0, 0, 0, R1, 0xFFFFFFFF, 0b1000},
    {"and", W::Alu(W::AND, R0, R1), 0xF0, 0x3C, 0, 0, R0, 0x30, 0},
    {"eor to zero", W::Alu(W::EOR, R0, R1), 0x55, 0x55, 0, 0, R0, 0, 0b0100},
    {"lsl by register 32", W::Alu(W::LSL, R0, R1), 1, 32, 0, 0, R0, 0, 0b0110},
    {"lsr by register 33", W::Alu(W::LSR, R0, R1), 0x80000000, 33, 0, 0b0010, R0, 0, 0b0100},
    {"asr by register", W::Alu(W::ASR, R0, R1), 0x80000000, 4, 0, 0, R0, 0xF8000000, 0b1000},
    {"ror by register", W::Alu(W::ROR, R0, R1), 0x11, 4, 0, 0, R0, 0x10000001, 0},
    {"adc", W::Alu(W::ADC, R0, R1), 1, 2, 0, 0b0010, R0, 4, 0},
    {"sbc borrows", W::Alu(W::SBC, R0, R1), 5, 5, 0, 0, R0, 0xFFFFFFFF, 0b1000},
    {"tst", W::Alu(W::TST, R0, R1), 1, 2, 0, 0, R0, 1, 0b0100},
    {"neg", W::Alu(W::NEG, R0, R1), 0, 5, 0, 0, R0, 0xFFFFFFFB, 0b1000},
    {"neg zero sets C", W::Alu(W::NEG, R0, R1), 0, 0, 0, 0, R0, 0, 0b0110},
    {"cmp register", W::Alu(W::CMP, R0, R1), 3, 3, 0, 0, R0, 3, 0b0110},
    {"cmn register", W::Alu(W::CMN, R0, R1), 0xFFFFFFFF, 1, 0, 0, R0, 0xFFFFFFFF, 0b0110},
    {"orr", W::Alu(W::ORR, R0, R1), 1, 2, 0, 0, R0, 3, 0},
    {"mul keeps C", W::Alu(W::MUL, R0, R1), 0xFFFFFFFF, 3, 0, 0b0010, R0, 0xFFFFFFFD, 0b1010},
    {"bic", W::Alu(W::BIC, R0, R1), 0xFF, 0x0F, 0, 0, R0, 0xF0, 0},
    {"mvn", W::Alu(W::MVN, R0, R1), 0, 0, 0, 0, R0, 0xFFFFFFFF, 0b1000},
    {"add high register, no flags", W::Hi(0, R8, R1), 0, 5, 0, 0b0101, R8, 5 + 8, 0b0101},
    {"mov from pc reads + 4", W::Hi(2, R0, PC), 0, 0, 0, 0, R0, kCode + 4, 0},
    {"cmp high registers", W::Hi(1, R1, R8), 0, 8, 0, 0, R1, 8, 0b0110},
    {"address from pc is word aligned", W::Adr(false, R0, 1), 0, 0, 0, 0, R0, kCode + 8, 0},
    {"address from sp", W::Adr(true, R0, 3), 0, 0, 0, 0, R0, 0x8000C, 0},
    {"sp adjust down", W::AddSp(-16), 0, 0, 0, 0, SP, 0x80000 - 16, 0},
    {"sp adjust up", W::AddSp(508), 0, 0, 0, 0, SP, 0x80000 + 508, 0},
};

class TarnCpuWrenAlu : public TarnCpuTest, public ::testing::WithParamInterface<WrenCase> {};
TEST_P(TarnCpuWrenAlu, ResultAndFlags) {
    const WrenCase& c = GetParam();
    core.SetReg(0, c.r0);
    core.SetReg(1, c.r1);
    core.SetReg(2, c.r2);
    // The rows have no field for r8 or sp, so the expected values depend on these two constants: 5
    // + 8 for the high-register add, and 0x80000 + 3 * 4 = 0x8000C for the address from sp.
    core.SetReg(8, 8);
    core.SetReg(13, 0x80000);
    // Flags are loaded before the run so that an instruction which must not touch them can be
    // caught: the high-register add starts with 0b0101 and has to end with it.
    SetNzcv(c.nzcvIn);
    RunWren(c.op);
    EXPECT_EQ(core.Reg(c.outReg), c.out);
    EXPECT_EQ(Nzcv(), c.nzcv);
    // No row writes the PC, so each one must fall through to the next halfword and stay in Wren
    // state.
    EXPECT_EQ(core.Pc(), kCode + 2);
    EXPECT_TRUE(core.Wren());
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuWrenAlu, ::testing::ValuesIn(kWrenCases));

// Same memory as the Tarn load table: 0x2000 0x11223344, 0x2004 0x55667788, 0x2008 0x99AABBCC.
struct WrenXferCase {
    const char* name;
    uint16_t op;
    // Offset register for the register-offset forms; the immediate, sp and PC forms do not read it
    // and leave it 0.
    uint32_t r2;
    uint32_t r0;
};
// The base r1 is 0x2004 and memory is little-endian. For example, ldrsb with offset 5 reads the
// byte at 0x2009, which is 0xBB, and extends it to 0xFFFFFFBB; ldrh with immediate 3 reads 3 * 2 =
// 6 bytes on, at 0x200A, and gets 0x99AA.
const WrenXferCase kWrenLoads[] = {
    {"ldr register offset", W::XferR(4, R0, R1, R2), 4, 0x99AABBCC},
    {"ldrh register offset", W::XferR(5, R0, R1, R2), 2, 0x5566},
    {"ldrb register offset", W::XferR(6, R0, R1, R2), 1, 0x77},
    {"ldrsb register offset", W::XferR(3, R0, R1, R2), 5, 0xFFFFFFBB},
    {"ldrsh register offset", W::XferR(7, R0, R1, R2), 6, 0xFFFF99AA},
    {"ldr immediate scaled by 4", W::XferI(0, true, R0, R1, 1), 0, 0x99AABBCC},
    {"ldrb immediate unscaled", W::XferI(1, true, R0, R1, 3), 0, 0x55},
    {"ldrh immediate scaled by 2", W::XferI(2, true, R0, R1, 3), 0, 0x99AA},
    {"ldr sp relative", W::XferSp(true, R0, 1), 0, 0x55667788},
    {"ldr pc relative is word aligned", W::LdrPc(R0, 0), 0, 0x0BAD0BAD},
};
class TarnCpuWrenLoad : public TarnCpuTest, public ::testing::WithParamInterface<WrenXferCase> {};
TEST_P(TarnCpuWrenLoad, Forms) {
    const WrenXferCase& c = GetParam();
    PutWord(0x2000, 0x11223344);
    PutWord(0x2004, 0x55667788);
    PutWord(0x2008, 0x99AABBCC);
    // The instruction sits at kCode + 2, where the PC reads as kCode + 6 and rounds down to kCode
    // + 4. The literal therefore starts just after the opcode and does not overlap it.
    PutWord(kCode + 4, 0x0BAD0BAD);
    core.SetReg(1, 0x2004);
    core.SetReg(2, c.r2);
    // sp is one word below r1, so the sp-relative row with immediate 1 reads 0x2004 and would show
    // a mix-up of the two bases.
    core.SetReg(13, 0x2000);
    RunWren(c.op, kCode + 2);  // PC-relative loads round PC + 4 down to a word
    EXPECT_EQ(core.Reg(0), c.r0);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuWrenLoad, ::testing::ValuesIn(kWrenLoads));

// The stores build on each other in the word at 0x2004. The halfword goes to 0x2006 and replaces
// the upper half with 0xC3D4, then the byte at 0x2004 replaces 0x88 with 0xD4; the neighbouring
// bytes must survive both times.
TEST_F(TarnCpuTest, WrenStores) {
    PutWord(0x2004, 0x55667788);
    core.SetReg(0, 0xA1B2C3D4);
    core.SetReg(1, 0x2004);
    core.SetReg(2, 2);
    RunWren(W::XferR(1, R0, R1, R2));  // strh r0, [r1, r2]
    EXPECT_EQ(Word(0x2004), 0xC3D47788u);
    RunWren(W::XferI(1, false, R0, R1, 0));  // strb r0, [r1]
    EXPECT_EQ(Word(0x2004), 0xC3D477D4u);
    RunWren(W::XferI(0, false, R0, R1, 2));  // str r0, [r1, #8]
    EXPECT_EQ(Word(0x200C), 0xA1B2C3D4u);
    core.SetReg(13, 0x2100);
    RunWren(W::XferSp(false, R0, 2));  // str r0, [sp, #8]
    EXPECT_EQ(Word(0x2108), 0xA1B2C3D4u);
}

// Push and pop are checked as a pair, with the pop taking its values from the words the push left.
// Three registers move sp down 12 bytes, from 0x2100 to 0x20F4, with the lowest register at the
// lowest address.
TEST_F(TarnCpuTest, WrenPushPopAndMultiple) {
    core.SetReg(13, 0x2100);
    core.SetReg(1, 0x11);
    core.SetReg(2, 0x22);
    core.SetReg(14, 0x3001);
    RunWren(W::Push(0x06, true));  // push {r1, r2, lr}
    EXPECT_EQ(core.Reg(13), 0x20F4u);
    EXPECT_EQ(Word(0x20F4), 0x11u);
    EXPECT_EQ(Word(0x20F8), 0x22u);
    EXPECT_EQ(Word(0x20FC), 0x3001u);
    // The word pushed from lr is 0x3001. Its bit 0 keeps the core in Wren state and is cleared
    // from the address, hence PC 0x3000.
    RunWren(W::Pop(0x18, true));  // pop {r3, r4, pc}
    EXPECT_EQ(core.Reg(3), 0x11u);
    EXPECT_EQ(core.Reg(4), 0x22u);
    EXPECT_EQ(core.Pc(), 0x3000u);
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Reg(13), 0x2100u);

    core.SetReg(5, 0x2200);
    // r1 and r2 still hold 0x11 and 0x22 from the setup above, and this store supplies the words
    // that the ldmia below reads back.
    RunWren(W::Block(false, R5, 0x06));  // stmia r5!, {r1, r2}
    EXPECT_EQ(core.Reg(5), 0x2208u);
    EXPECT_EQ(Word(0x2204), 0x22u);
    core.SetReg(5, 0x2200);
    // List 0x21 loads r0 from 0x2200 and r5 from 0x2204. Had write-back won, r5 would be 0x2208
    // instead of 0x22.
    RunWren(W::Block(true, R5, 0x21));  // ldmia r5!, {r0, r5}: the loaded base wins
    EXPECT_EQ(core.Reg(0), 0x11u);
    EXPECT_EQ(core.Reg(5), 0x22u);
}

// The popped word 0x3000 has bit 0 clear, so the pop switches to Tarn state. The low-register list
// is empty here, which shows that the PC alone is a valid pop.
TEST_F(TarnCpuTest, WrenPopPcToTarnStateOnLaterSet) {
    core.SetReg(13, 0x2000);
    PutWord(0x2000, 0x3000);
    RunWren(W::Pop(0, true));
    EXPECT_FALSE(core.Wren());
    EXPECT_EQ(core.Pc(), 0x3000u);
}

struct WrenBranchCase {
    const char* name;
    uint16_t op;
    // Flags before the branch; the test does not check them afterwards.
    uint32_t nzcv;
    uint32_t pc;
};
// Offsets count from the instruction address + 4. The last row is thus an offset of exactly
// -0x800, the lowest the 11-bit field can hold. With flags 0, bgt is taken because Z is clear and
// N equals V.
const WrenBranchCase kWrenBranches[] = {
    {"beq taken", W::BcondAt(EQ, kCode, kCode + 0x40), 0b0100, kCode + 0x40},
    {"beq not taken", W::BcondAt(EQ, kCode, kCode + 0x40), 0, kCode + 2},
    {"bgt backwards", W::BcondAt(GT, kCode, kCode - 0x80), 0, kCode - 0x80},
    {"blt not taken when N == V", W::BcondAt(LT, kCode, kCode + 8), 0b1001, kCode + 2},
    {"unconditional forward", W::BAt(kCode, kCode + 0x7FE), 0, kCode + 0x7FE},
    {"unconditional backward", W::BAt(kCode, kCode - 0x800 + 4), 0, kCode - 0x800 + 4},
};
class TarnCpuWrenBranch : public TarnCpuTest, public ::testing::WithParamInterface<WrenBranchCase> {};
TEST_P(TarnCpuWrenBranch, Target) {
    const WrenBranchCase& c = GetParam();
    SetNzcv(c.nzcv);
    // The opcodes were encoded for a branch located at kCode, so they reach the listed targets
    // only when run from there.
    RunWren(c.op);
    EXPECT_EQ(core.Pc(), c.pc);
}
INSTANTIATE_TEST_SUITE_P(Cases, TarnCpuWrenBranch, ::testing::ValuesIn(kWrenBranches));

// A long branch is two halfwords executed one after the other, with lr carrying the partial target
// between them. The pair starts at kCode + 2 so that the PC base is not word aligned.
TEST_F(TarnCpuTest, WrenLongBranchWithLinkPair) {
    for (bool exchange : {false, true}) {
        // The exchanging form lands on a word boundary, so its target must be a multiple of 4;
        // 0x40FFE is only halfword aligned and suits the plain form.
        uint32_t target = exchange ? 0x41000 : 0x40FFE;
        uint16_t pair[2];
        W::BlPairAt(kCode + 2, target, pair, exchange);
        mem->LoadHalfwords(kCode + 2, pair, 2);
        core.SetWren(true);
        core.SetPc(kCode + 2);
        core.Run(2);
        EXPECT_EQ(core.Pc(), target);
        // The return address follows the second halfword, (kCode + 2) + 4, and bit 0 marks it as
        // Wren code.
        EXPECT_EQ(core.Reg(14), (kCode + 6) | 1);
        EXPECT_EQ(core.Wren(), !exchange);
    }
    // Backwards.
    uint16_t pair[2];
    W::BlPairAt(0x40000, 0x100, pair);
    mem->LoadHalfwords(0x40000, pair, 2);
    // The exchanging pass of the loop ended in Tarn state, so Wren state has to be set again
    // before the backward pair runs.
    core.SetWren(true);
    core.SetPc(0x40000);
    core.Run(2);
    EXPECT_EQ(core.Pc(), 0x100u);
}

// Bit 0 of the target picks the state for bx and blx, whereas a mov to the PC drops that bit and
// keeps the state.
TEST_F(TarnCpuTest, WrenExchangeForms) {
    core.SetReg(3, 0x3000);
    RunWren(W::Bx(R3));
    EXPECT_FALSE(core.Wren());
    EXPECT_EQ(core.Pc(), 0x3000u);
    core.SetReg(3, 0x3001);
    RunWren(W::Blx(R3));
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Pc(), 0x3000u);
    EXPECT_EQ(core.Reg(14), (kCode + 2) | 1);
    // bx pc (0x4778) at a word-aligned address lands in Tarn state two instructions on.
    RunWren(0x4778);
    EXPECT_FALSE(core.Wren());
    EXPECT_EQ(core.Pc(), kCode + 4);
    // mov pc, r3 stays in Wren state.
    core.SetReg(3, 0x3005);
    // 0x3005 would pick Wren state in a bx as well; what matters here is that bit 0 is cleared
    // from the PC, giving 0x3004.
    RunWren(W::Hi(2, PC, R3));
    EXPECT_TRUE(core.Wren());
    EXPECT_EQ(core.Pc(), 0x3004u);
}

}  // namespace
}  // namespace vtarget::test
