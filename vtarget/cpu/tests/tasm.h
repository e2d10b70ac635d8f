// A tiny assembler for the core tests: encoders for the Tarn (32-bit) and Wren (16-bit)
// instructions the tests use, and a program builder with labels.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tasm {

// The order is the encoding: each value goes into bits 31-28 as it is, from EQ = 0 to NV = 15.
// Wren conditional branches use the same numbers.
enum Cond : uint32_t { EQ, NE, CS, CC, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, AL, NV };
// The values are the opcodes in bits 24-21. TST to CMN must stay next to each other (8 to 11),
// because Dp tests for them as a range.
enum DpOp : uint32_t { AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };
enum Shift : uint32_t { LSL, LSR, ASR, ROR };
enum Reg : uint32_t { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC };

// Second operand of a data-processing instruction (bits 25 and 11-0).
struct Op2 {
    // Holds bit 25 as well as the low twelve bits, so Dp can OR it in without knowing which
    // operand form it got.
    uint32_t bits;
};
inline Op2 Imm(uint32_t v) {
    // Looks for an 8-bit value and an even right rotation that give v, by rotating v left by 0, 2,
    // 4 and so on. 0xF000000F fits at rot = 2: rotated left by 4 it is 0xFF. The smallest rotation
    // wins, which matters for the carry: 5 gets rotation 0 and leaves C alone.
    for (uint32_t rot = 0; rot < 16; ++rot) {
        // With rot = 0 the right shift would be by 32, which is undefined for a 32-bit value.
        uint32_t r = (v << (2 * rot)) | (rot ? v >> (32 - 2 * rot) : 0);
        if (r <= 0xFF) return {(1u << 25) | (rot << 8) | r};
    }
    throw std::invalid_argument("immediate not encodable");
}
// Lets the caller pick one of several encodings of a value. The arguments are not masked, so keep
// imm8 to 8 bits and rot4 to 4.
inline Op2 ImmRot(uint32_t imm8, uint32_t rot4) { return {(1u << 25) | (rot4 << 8) | imm8}; }
// An amount of 32 is masked to 0, the encoding that LSR and ASR read as 32. ROR with 0 does not
// mean a rotation by zero: it is the encoding of RRX.
inline Op2 R(uint32_t rm, Shift s = LSL, uint32_t amt = 0) { return {((amt & 31) << 7) | (uint32_t(s) << 5) | rm}; }
inline Op2 RRX(uint32_t rm) { return {(uint32_t(ROR) << 5) | rm}; }
inline Op2 RS(uint32_t rm, Shift s, uint32_t rs) { return {(rs << 8) | (uint32_t(s) << 5) | 0x10 | rm}; }

inline uint32_t Dp(DpOp op, uint32_t rd, uint32_t rn, Op2 o, bool s = false, Cond c = AL) {
    // Without S these four opcodes belong to other instructions, such as the status register moves
    // encoded by Mrs and MsrReg.
    if (op >= TST && op <= CMN) s = true;
    return (uint32_t(c) << 28) | (uint32_t(op) << 21) | (s ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | o.bits;
}
inline uint32_t Mov(uint32_t rd, Op2 o, Cond c = AL) { return Dp(MOV, rd, 0, o, false, c); }
inline uint32_t Movs(uint32_t rd, Op2 o, Cond c = AL) { return Dp(MOV, rd, 0, o, true, c); }
inline uint32_t Add(uint32_t rd, uint32_t rn, Op2 o, Cond c = AL) { return Dp(ADD, rd, rn, o, false, c); }
inline uint32_t Sub(uint32_t rd, uint32_t rn, Op2 o, Cond c = AL) { return Dp(SUB, rd, rn, o, false, c); }
inline uint32_t Subs(uint32_t rd, uint32_t rn, Op2 o, Cond c = AL) { return Dp(SUB, rd, rn, o, true, c); }
inline uint32_t Cmp(uint32_t rn, Op2 o, Cond c = AL) { return Dp(CMP, 0, rn, o, true, c); }

inline uint32_t Mul(uint32_t rd, uint32_t rm, uint32_t rs, bool s = false) {
    // The destination is in bits 19-16 here, not in 15-12 as for data processing.
    return 0xE0000090 | (s ? 1u << 20 : 0) | (rd << 16) | (rs << 8) | rm;
}
inline uint32_t Mla(uint32_t rd, uint32_t rm, uint32_t rs, uint32_t rn, bool s = false) {
    return 0xE0200090 | (s ? 1u << 20 : 0) | (rd << 16) | (rn << 12) | (rs << 8) | rm;
}
// Long multiplies: sign / accumulate selectable.
inline uint32_t MulLong(bool sign, bool acc, uint32_t lo, uint32_t hi, uint32_t rm, uint32_t rs, bool s = false) {
    // The arguments take the low word first, but the high word sits in the upper register field,
    // bits 19-16.
    return 0xE0800090 | (sign ? 1u << 22 : 0) | (acc ? 1u << 21 : 0) | (s ? 1u << 20 : 0) | (hi << 16) | (lo << 12) |
           (rs << 8) | rm;
}

// Word/byte transfer with an immediate offset (negative = down).
inline uint32_t Xfer(bool load, bool byte, uint32_t rd, uint32_t rn, int32_t off, bool pre = true, bool wb = false,
                     Cond c = AL) {
    // Zero counts as up, so a plain [rn] is encoded with the U bit set.
    uint32_t u = off >= 0;
    // The instruction holds a magnitude plus the U bit. The field is 12 bits wide and masked, so
    // offsets must stay within 4095 either way.
    uint32_t mag = static_cast<uint32_t>(off >= 0 ? off : -off);
    return (uint32_t(c) << 28) | 0x04000000 | (pre ? 1u << 24 : 0) | (u << 23) | (byte ? 1u << 22 : 0) |
           (wb ? 1u << 21 : 0) | (load ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | (mag & 0xFFF);
}
inline uint32_t Ldr(uint32_t rd, uint32_t rn, int32_t off = 0, bool pre = true, bool wb = false) {
    return Xfer(true, false, rd, rn, off, pre, wb);
}
inline uint32_t Str(uint32_t rd, uint32_t rn, int32_t off = 0, bool pre = true, bool wb = false) {
    return Xfer(false, false, rd, rn, off, pre, wb);
}
// Register-offset form: rn +/- (rm shifted by an immediate).
inline uint32_t XferReg(bool load, bool byte, uint32_t rd, uint32_t rn, uint32_t rm, Shift s, uint32_t amt, bool up,
                        bool pre = true, bool wb = false) {
    // Bit 25 marks the register offset. The shift amount follows the same rule as in R: 32 becomes
    // 0.
    return 0xE6000000 | (pre ? 1u << 24 : 0) | (up ? 1u << 23 : 0) | (byte ? 1u << 22 : 0) | (wb ? 1u << 21 : 0) |
           (load ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | ((amt & 31) << 7) | (uint32_t(s) << 5) | rm;
}
// Halfword and signed transfers: sh 1 = H, 2 = SB, 3 = SH (loads); store uses sh 1.
inline uint32_t XferH(bool load, uint32_t sh, uint32_t rd, uint32_t rn, int32_t off, bool pre = true, bool wb = false) {
    uint32_t u = off >= 0;
    uint32_t mag = static_cast<uint32_t>(off >= 0 ? off : -off);
    // Bit 22 marks an immediate offset, which is split into two nibbles: 0x12 puts 1 in bits 11-8
    // and 2 in bits 3-0. The limit is 255.
    return 0xE0400090 | (pre ? 1u << 24 : 0) | (u << 23) | (wb ? 1u << 21 : 0) | (load ? 1u << 20 : 0) | (rn << 16) |
           (rd << 12) | ((mag & 0xF0) << 4) | (sh << 5) | (mag & 0xF);
}
inline uint32_t XferHReg(bool load, uint32_t sh, uint32_t rd, uint32_t rn, uint32_t rm, bool up, bool pre = true,
                         bool wb = false) {
    return 0xE0000090 | (pre ? 1u << 24 : 0) | (up ? 1u << 23 : 0) | (wb ? 1u << 21 : 0) | (load ? 1u << 20 : 0) |
           (rn << 16) | (rd << 12) | (sh << 5) | rm;
}

enum BlockMode : uint32_t { DA = 0, IA = 1, DB = 2, IB = 3 };  // (P << 1) | U
inline uint32_t Block(bool load, BlockMode m, uint32_t rn, uint32_t list, bool wb = false, bool s = false,
                      Cond c = AL) {
    // Bit n of list stands for register n. The two bits of the mode land on P (bit 24) and U (bit
    // 23).
    return (uint32_t(c) << 28) | 0x08000000 | (uint32_t(m) << 23) | (s ? 1u << 22 : 0) | (wb ? 1u << 21 : 0) |
           (load ? 1u << 20 : 0) | (rn << 16) | list;
}
// Push moves SP down before storing and Pop moves it up after loading, so equal lists cancel out:
// two registers take SP from 0x2010 to 0x2008 and back.
inline uint32_t Push(uint32_t list) { return Block(false, DB, SP, list, true); }
inline uint32_t Pop(uint32_t list) { return Block(true, IA, SP, list, true); }

inline uint32_t BranchAt(uint32_t from, uint32_t to, bool link = false, Cond c = AL) {
    // Counts words from eight bytes past the branch. Unsigned wrap handles backward branches:
    // going back by 0x200 gives -0x208, which is 0xFFFF7E after the shift and the 24-bit mask.
    uint32_t off = ((to - (from + 8)) >> 2) & 0xFFFFFF;
    return (uint32_t(c) << 28) | 0x0A000000 | (link ? 1u << 24 : 0) | off;
}
inline uint32_t BlxImmAt(uint32_t from, uint32_t to) {
    uint32_t d = to - (from + 8);
    // Bit 1 of the distance moves to bit 24, which lets the target be a halfword. For a target
    // 0x102 ahead d is 0xFA, so bit 24 is set and the word offset is 0x3E.
    return 0xFA000000 | ((d & 2) << 23) | ((d >> 2) & 0xFFFFFF);
}
inline uint32_t Bx(uint32_t rm, Cond c = AL) { return (uint32_t(c) << 28) | 0x012FFF10 | rm; }
inline uint32_t BlxReg(uint32_t rm) { return 0xE12FFF30 | rm; }
inline uint32_t Mrs(uint32_t rd, bool spsr = false) { return 0xE10F0000 | (spsr ? 1u << 22 : 0) | (rd << 12); }
inline uint32_t MsrReg(uint32_t fields, uint32_t rm, bool spsr = false) {
    // Bit 3 of fields selects the byte with the flags and bit 0 the control byte with the mode.
    return 0xE120F000 | (spsr ? 1u << 22 : 0) | (fields << 16) | rm;
}
inline uint32_t MsrImm(uint32_t fields, uint32_t imm8, uint32_t rot4, bool spsr = false) {
    // The value written is imm8 rotated right by twice rot4: 0xF with 2 gives 0xF0000000.
    return 0xE320F000 | (spsr ? 1u << 22 : 0) | (fields << 16) | (rot4 << 8) | imm8;
}
inline uint32_t Swp(uint32_t rd, uint32_t rm, uint32_t rn, bool byte = false) {
    return 0xE1000090 | (byte ? 1u << 22 : 0) | (rn << 16) | (rd << 12) | rm;
}
inline uint32_t Swi(uint32_t imm24, Cond c = AL) { return (uint32_t(c) << 28) | 0x0F000000 | (imm24 & 0xFFFFFF); }
// The immediate is split: 0x1234 puts 0x123 in bits 19-8 and 4 in bits 3-0.
inline uint32_t Bkpt(uint32_t imm16) { return 0xE1200070 | ((imm16 & 0xFFF0) << 4) | (imm16 & 0xF); }
inline uint32_t Clz(uint32_t rd, uint32_t rm) { return 0xE16F0F10 | (rd << 12) | rm; }
inline uint32_t Mcr(uint32_t cp, uint32_t opc1, uint32_t rd, uint32_t crn, uint32_t crm, uint32_t opc2) {
    return 0xEE000010 | (opc1 << 21) | (crn << 16) | (rd << 12) | (cp << 8) | (opc2 << 5) | crm;
}
inline uint32_t Mrc(uint32_t cp, uint32_t opc1, uint32_t rd, uint32_t crn, uint32_t crm, uint32_t opc2) {
    return Mcr(cp, opc1, rd, crn, crm, opc2) | (1u << 20);
}
inline uint32_t LdcStc(bool load, uint32_t cp, uint32_t crd, uint32_t rn, int32_t wordsOff, bool pre, bool wb) {
    uint32_t u = wordsOff >= 0;
    uint32_t mag = static_cast<uint32_t>(wordsOff >= 0 ? wordsOff : -wordsOff);
    // The offset is given in words, so 2 means 8 bytes, and the field holds up to 255. Bit 22
    // stays clear, which gives the short form.
    return 0xEC000000 | (pre ? 1u << 24 : 0) | (u << 23) | (wb ? 1u << 21 : 0) | (load ? 1u << 20 : 0) | (rn << 16) |
           (crd << 12) | (cp << 8) | (mag & 0xFF);
}
// The same word as Mov(R0, R(R0)).
inline constexpr uint32_t kNop = 0xE1A00000;

// ---- Tarn6-generation encoders ----------------------------------------------------------------
// Parallel add/subtract: prefix (bits 22-20) 1 signed, 2 saturating, 3 halving, 5 unsigned,
// 6 unsigned saturating, 7 unsigned halving; form (bits 7-5) 0 add16, 1 add-sub exchange,
// 2 sub-add exchange, 3 sub16, 4 add8, 7 sub8.
enum ParPrefix : uint32_t { PS = 1, PQ = 2, PSH = 3, PU = 5, PUQ = 6, PUH = 7 };
enum ParForm : uint32_t { ADD16 = 0, ASX = 1, SAX = 2, SUB16 = 3, ADD8 = 4, SUB8 = 7 };
inline uint32_t Par(uint32_t prefix, uint32_t form, uint32_t rd, uint32_t rn, uint32_t rm) {
    return 0xE6000F10 | (prefix << 20) | (rn << 16) | (rd << 12) | (form << 5) | rm;
}
// Halfword pack: top = false keeps rn's bottom half and takes rm LSL amt's top; true the reverse
// with rm ASR amt (0 = 32).
inline uint32_t Pkh(bool top, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t amt) {
    return 0xE6800010 | (rn << 16) | (rd << 12) | ((amt & 31) << 7) | (top ? 1u << 6 : 0) | rm;
}
// Extension kinds (bits 22-20): 0 signed byte pair, 2 signed byte, 3 signed halfword, 4 unsigned
// byte pair, 6 unsigned byte, 7 unsigned halfword. rn = PC: no added register. rot in bytes.
enum ExtKind : uint32_t { SB16 = 0, SB = 2, SH = 3, UB16 = 4, UB = 6, UH = 7 };
inline uint32_t Ext(uint32_t kind, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t rot = 0) {
    // rot has two bits, so it ranges from 0 to 3; 2 rotates rm right by 16 bits.
    return 0xE6800070 | (kind << 20) | (rn << 16) | (rd << 12) | (rot << 10) | rm;
}
inline uint32_t Sel(uint32_t rd, uint32_t rn, uint32_t rm) { return 0xE6800FB0 | (rn << 16) | (rd << 12) | rm; }
// Saturate to `bits` (signed 1-32, unsigned 0-31) of rn shifted (asr: arithmetic right, 0 = 32).
inline uint32_t Ssat(uint32_t rd, uint32_t bits, uint32_t rn, bool asr = false, uint32_t amt = 0) {
    // The field holds bits - 1, so widths 1 to 32 fit in five bits. Usat stores the width itself,
    // because zero is a legal width there.
    return 0xE6A00010 | ((bits - 1) << 16) | (rd << 12) | ((amt & 31) << 7) | (asr ? 1u << 6 : 0) | rn;
}
inline uint32_t Usat(uint32_t rd, uint32_t bits, uint32_t rn, bool asr = false, uint32_t amt = 0) {
    return 0xE6E00010 | (bits << 16) | (rd << 12) | ((amt & 31) << 7) | (asr ? 1u << 6 : 0) | rn;
}
inline uint32_t Ssat16(uint32_t rd, uint32_t bits, uint32_t rn) {
    return 0xE6A00F30 | ((bits - 1) << 16) | (rd << 12) | rn;
}
inline uint32_t Usat16(uint32_t rd, uint32_t bits, uint32_t rn) { return 0xE6E00F30 | (bits << 16) | (rd << 12) | rn; }
inline uint32_t Rev(uint32_t rd, uint32_t rm) { return 0xE6BF0F30 | (rd << 12) | rm; }
inline uint32_t Rev16(uint32_t rd, uint32_t rm) { return 0xE6BF0FB0 | (rd << 12) | rm; }
inline uint32_t Revsh(uint32_t rd, uint32_t rm) { return 0xE6FF0FB0 | (rd << 12) | rm; }
// Dual 16-bit multiplies: op1 0 (32-bit accumulate; ra = PC: none) or 4 (64-bit, rd = high,
// ra = low); sub: difference of the products; x: exchange rm's halves.
inline uint32_t Dual(uint32_t op1, bool sub, bool x, uint32_t rd, uint32_t ra, uint32_t rm, uint32_t rn) {
    return 0xE7000010 | (op1 << 20) | (rd << 16) | (ra << 12) | (rm << 8) | (sub ? 1u << 6 : 0) | (x ? 1u << 5 : 0) |
           rn;
}
// Most-significant-word multiply (ra = PC: none), optionally subtracting, optionally rounded.
inline uint32_t Smm(bool sub, bool round, uint32_t rd, uint32_t ra, uint32_t rm, uint32_t rn) {
    // Subtraction sets bits 7 and 6 together.
    return 0xE7500010 | (rd << 16) | (ra << 12) | (rm << 8) | (sub ? 3u << 6 : 0) | (round ? 1u << 5 : 0) | rn;
}
inline uint32_t Usad(uint32_t rd, uint32_t ra, uint32_t rm, uint32_t rn) {
    return 0xE7800010 | (rd << 16) | (ra << 12) | (rm << 8) | rn;
}
inline uint32_t Umaal(uint32_t lo, uint32_t hi, uint32_t rm, uint32_t rn) {
    return 0xE0400090 | (hi << 16) | (lo << 12) | (rm << 8) | rn;
}
inline uint32_t Ldrex(uint32_t rt, uint32_t rn) { return 0xE1900F9F | (rn << 16) | (rt << 12); }
inline uint32_t Strex(uint32_t rd, uint32_t rt, uint32_t rn) { return 0xE1800F90 | (rn << 16) | (rd << 12) | rt; }
// Change state: imod 2 enable (clear masks), 3 disable; aif bit 2 A, 1 I, 0 F; mode when set.
inline uint32_t Cps(uint32_t imod, uint32_t aif, bool changeMode = false, uint32_t mode = 0) {
    return 0xF1000000 | (imod << 18) | (changeMode ? 1u << 17 : 0) | (aif << 6) | mode;
}
inline uint32_t Setend(bool big) { return 0xF1010000 | (big ? 1u << 9 : 0); }
inline uint32_t Srs(BlockMode m, bool wb, uint32_t mode) {
    // The base register is fixed to SP, the 0xD in bits 19-16, whereas Rfe takes its base as an
    // argument.
    return 0xF84D0500 | (uint32_t(m) << 23) | (wb ? 1u << 21 : 0) | mode;
}
inline uint32_t Rfe(BlockMode m, bool wb, uint32_t rn) {
    return 0xF8100A00 | (uint32_t(m) << 23) | (wb ? 1u << 21 : 0) | (rn << 16);
}

// ---- Wren (16-bit) encoders -----------------------------------------------------------------
namespace w {
// Inside w these names hide those of the outer enums, so a bare LSL here is an ALU opcode (2) and
// not the shift type (0).
enum AluOp : uint16_t { AND, EOR, LSL, LSR, ASR, ADC, SBC, ROR, TST, NEG, CMP, CMN, ORR, MUL, BIC, MVN };
inline uint16_t ShiftI(Shift s, uint32_t rd, uint32_t rm, uint32_t amt) {
    // Takes LSL, LSR or ASR. ROR would give 0x1800, which is the group that AddSub encodes.
    return static_cast<uint16_t>((uint32_t(s) << 11) | ((amt & 31) << 6) | (rm << 3) | rd);
}
inline uint16_t AddSub(bool sub, bool imm, uint32_t rd, uint32_t rn, uint32_t rmOrImm) {
    // The last operand has three bits and is not masked: 8 would land on bit 9 and turn an add
    // into a subtract.
    return static_cast<uint16_t>(0x1800 | (imm ? 0x400 : 0) | (sub ? 0x200 : 0) | (rmOrImm << 6) | (rn << 3) | rd);
}
inline uint16_t Imm8(uint32_t op /*0 MOV 1 CMP 2 ADD 3 SUB*/, uint32_t rd, uint32_t imm) {
    return static_cast<uint16_t>(0x2000 | (op << 11) | (rd << 8) | (imm & 0xFF));
}
inline uint16_t MovI(uint32_t rd, uint32_t imm) { return Imm8(0, rd, imm); }
inline uint16_t CmpI(uint32_t rd, uint32_t imm) { return Imm8(1, rd, imm); }
inline uint16_t AddI(uint32_t rd, uint32_t imm) { return Imm8(2, rd, imm); }
inline uint16_t SubI(uint32_t rd, uint32_t imm) { return Imm8(3, rd, imm); }
inline uint16_t Alu(AluOp op, uint32_t rd, uint32_t rm) {
    return static_cast<uint16_t>(0x4000 | (uint32_t(op) << 6) | (rm << 3) | rd);
}
inline uint16_t Hi(uint32_t op /*0 ADD 1 CMP 2 MOV 3 BX*/, uint32_t rd, uint32_t rm) {
    // rd is split: its low three bits stay in place and bit 3 moves to bit 7, which lets r8 to r15
    // be named. With op 3 and rm = PC the result is 0x4778.
    return static_cast<uint16_t>(0x4400 | (op << 8) | ((rd & 8) << 4) | (rm << 3) | (rd & 7));
}
inline uint16_t Bx(uint32_t rm) { return Hi(3, 0, rm); }
// Bit 7 tells BLX from BX. It is free because Bx passes 0 for rd.
inline uint16_t Blx(uint32_t rm) { return static_cast<uint16_t>(Hi(3, 0, rm) | 0x80); }
// words ranges from 0 to 255; a larger value would run into the rd field.
inline uint16_t LdrPc(uint32_t rd, uint32_t words) { return static_cast<uint16_t>(0x4800 | (rd << 8) | words); }
// Register offset: op 0 STR 1 STRH 2 STRB 3 LDRSB 4 LDR 5 LDRH 6 LDRB 7 LDRSH
inline uint16_t XferR(uint32_t op, uint32_t rd, uint32_t rn, uint32_t rm) {
    return static_cast<uint16_t>(0x5000 | (op << 9) | (rm << 6) | (rn << 3) | rd);
}
// Immediate offset (scaled units): kind 0 word, 1 byte, 2 halfword.
inline uint16_t XferI(uint32_t kind, bool load, uint32_t rd, uint32_t rn, uint32_t units) {
    uint32_t base = kind == 0 ? 0x6000 : kind == 1 ? 0x7000 : 0x8000;
    // The offset scales with the access size: 3 units are 12 bytes for a word, 6 for a halfword
    // and 3 for a byte.
    return static_cast<uint16_t>(base | (load ? 0x800 : 0) | ((units & 31) << 6) | (rn << 3) | rd);
}
inline uint16_t XferSp(bool load, uint32_t rd, uint32_t words) {
    return static_cast<uint16_t>(0x9000 | (load ? 0x800 : 0) | (rd << 8) | words);
}
inline uint16_t Adr(bool sp, uint32_t rd, uint32_t words) {
    return static_cast<uint16_t>(0xA000 | (sp ? 0x800 : 0) | (rd << 8) | words);
}
inline uint16_t AddSp(int32_t bytes) {
    // Stored as a sign bit and a magnitude in words, so bytes must be a multiple of four, at most
    // 508 either way: -16 gives 0xB084.
    return static_cast<uint16_t>(0xB000 | (bytes < 0 ? 0x80 : 0) | (((bytes < 0 ? -bytes : bytes) >> 2) & 0x7F));
}
// list covers r0 to r7; LR has a bit of its own, as PC has in Pop.
inline uint16_t Push(uint32_t list, bool lr) { return static_cast<uint16_t>(0xB400 | (lr ? 0x100 : 0) | list); }
inline uint16_t Pop(uint32_t list, bool pc) { return static_cast<uint16_t>(0xBC00 | (pc ? 0x100 : 0) | list); }
inline uint16_t Block(bool load, uint32_t rn, uint32_t list) {
    return static_cast<uint16_t>(0xC000 | (load ? 0x800 : 0) | (rn << 8) | list);
}
inline uint16_t BcondAt(Cond c, uint32_t from, uint32_t to) {
    // Counts halfwords from four bytes past the branch; eight signed bits reach from -256 to +254
    // bytes. c must be below AL, since 15 in this field is the Swi encoding.
    return static_cast<uint16_t>(0xD000 | (uint32_t(c) << 8) | (((to - (from + 4)) >> 1) & 0xFF));
}
inline uint16_t BAt(uint32_t from, uint32_t to) {
    return static_cast<uint16_t>(0xE000 | (((to - (from + 4)) >> 1) & 0x7FF));
}
inline uint16_t Swi(uint32_t imm) { return static_cast<uint16_t>(0xDF00 | (imm & 0xFF)); }
inline uint16_t Bkpt(uint32_t imm) { return static_cast<uint16_t>(0xBE00 | (imm & 0xFF)); }
// Tarn6 generation: extension kind 0 signed half, 1 signed byte, 2 unsigned half, 3 unsigned
// byte; reversal kind 0 word, 1 halfwords, 3 signed low halfword.
inline uint16_t Ext(uint32_t kind, uint32_t rd, uint32_t rm) {
    return static_cast<uint16_t>(0xB200 | (kind << 6) | (rm << 3) | rd);
}
inline uint16_t Rev(uint32_t kind, uint32_t rd, uint32_t rm) {
    return static_cast<uint16_t>(0xBA00 | (kind << 6) | (rm << 3) | rd);
}
inline uint16_t Setend(bool big) { return static_cast<uint16_t>(0xB650 | (big ? 8 : 0)); }
inline uint16_t Cps(bool disable, uint32_t aif) { return static_cast<uint16_t>(0xB660 | (disable ? 0x10 : 0) | aif); }
inline constexpr uint16_t kNop = 0x46C0;
// Long branch-link pair (exchange = the second half switches to Tarn state).
inline void BlPairAt(uint32_t from, uint32_t to, uint16_t out[2], bool exchange = false) {
    uint32_t d = to - (from + 4);
    // From 0x1002 to 0x2000 d is 0xFFA and becomes 0xFFC; 0x1006 + 0xFFC = 0x2002 then rounds down
    // to 0x2000.
    if (exchange && (d & 2)) d += 2;  // the exchanging half rounds its target down to a word
    // The first half carries the upper 11 bits of the distance and the second the lower 11, in
    // halfwords: d = 0x1234 gives 0xF001 and, without exchange, 0xF91A.
    out[0] = static_cast<uint16_t>(0xF000 | ((d >> 12) & 0x7FF));
    out[1] = static_cast<uint16_t>((exchange ? 0xE800 : 0xF800) | ((d >> 1) & 0x7FF));
}
}  // namespace w

// Program builder: emits Tarn words and Wren halfwords from a base address, with labels for
// branches. Items keep their width, so a program mixing both states loads correctly in either
// byte order.
class Program {
public:
    struct Item {
        uint32_t address;
        uint32_t value;
        unsigned size;  // 2 or 4
    };
    explicit Program(uint32_t base) : base_(base), here_(base) {}
    // Address of the next item before alignment; Word may still move it up.
    uint32_t Here() const { return here_; }
    uint32_t Base() const { return base_; }
    void Word(uint32_t w) {
        Align(4);
        items_.push_back({here_, w, 4});
        here_ += 4;
    }
    void Half(uint16_t h) {
        items_.push_back({here_, h, 2});
        here_ += 2;
    }
    // Pads two bytes at a time, and the padding becomes items of its own. n must not be zero, and
    // an even n needs an even address, or the loop never reaches a multiple.
    void Align(uint32_t n) {
        while (here_ % n) Half(0);
    }
    // Marks the address as it stands. If that is not a multiple of four, a following Word is
    // aligned past the label, so call Align(4) first. Reusing a name replaces the old address,
    // also for branches not resolved yet.
    void Label(const std::string& name) { labels_[name] = Here(); }
    uint32_t At(const std::string& name) const {
        auto it = labels_.find(name);
        // Branches may name a label that comes later, since they look it up in Resolve, but a
        // direct call needs the label to exist already.
        if (it == labels_.end()) throw std::invalid_argument("unknown label " + name);
        return it->second;
    }
    // Tarn branch (optionally with link / condition) to a label, resolved when the items are taken.
    void B(const std::string& l, Cond c = AL) { Fix(l, 0, c); }
    void Bl(const std::string& l) { Fix(l, 1, AL); }
    void Blx(const std::string& l) { Fix(l, 2, AL); }
    // Wren branches.
    void WB(const std::string& l) { Fix(l, 3, AL); }
    void WBcond(Cond c, const std::string& l) { Fix(l, 4, c); }
    void WBl(const std::string& l) { Fix(l, 5, AL); }
    void WBlx(const std::string& l) { Fix(l, 6, AL); }
    // Patches the pending branches first, so their labels must be defined by now. The reference is
    // to the live list: branches added later hold zero until the next call.
    const std::vector<Item>& Items() {
        Resolve();
        return items_;
    }

private:
    struct Fixup {
        // An index and not a pointer, because growing the vector can move the items.
        size_t item;
        std::string label;
        // 0 is B, 1 Bl, 2 Blx, 3 WB, 4 WBcond, 5 WBl and 6 WBlx. The order matters: kinds up to 2
        // are Tarn words, and from 5 on a branch takes two halfwords.
        int kind;
        Cond cond;
    };
    void Fix(const std::string& l, int kind, Cond c) {
        if (kind <= 2) {
            // Must come before items_.size() is read: padding added later by Word would make the
            // fixup point at a padding item.
            Align(4);
            fixups_.push_back({items_.size(), l, kind, c});
            Word(0);
        } else {
            fixups_.push_back({items_.size(), l, kind, c});
            Half(0);
            // Reserves the second half right after the first, where Resolve expects it at item +
            // 1.
            if (kind >= 5) Half(0);
        }
    }
    void Resolve() {
        for (const auto& f : fixups_) {
            Item& it = items_[f.item];
            // At throws for an undefined label before fixups_ is cleared, so the caller can define
            // the label and ask for the items again; patching a branch twice is harmless.
            uint32_t from = it.address, to = At(f.label);
            if (f.kind <= 2) {
                it.value = f.kind == 2 ? BlxImmAt(from, to) : BranchAt(from, to, f.kind == 1, f.cond);
            } else if (f.kind == 3) {
                it.value = w::BAt(from, to);
            } else if (f.kind == 4) {
                it.value = w::BcondAt(f.cond, from, to);
            } else {
                uint16_t pair[2];
                w::BlPairAt(from, to, pair, f.kind == 6);
                it.value = pair[0];
                items_[f.item + 1].value = pair[1];
            }
        }
        // From here on these branches are settled: moving a label later does not change them.
        fixups_.clear();
    }
    uint32_t base_, here_;
    std::vector<Item> items_;
    std::map<std::string, uint32_t> labels_;
    std::vector<Fixup> fixups_;
};

}  // namespace tasm
