#include "host/next_pc.h"

#include <bit>

namespace rdihost {

namespace {

constexpr uint32_t kFlagN = 1u << 31;
constexpr uint32_t kFlagZ = 1u << 30;
constexpr uint32_t kFlagC = 1u << 29;
constexpr uint32_t kFlagV = 1u << 28;
constexpr uint32_t kCondAlways = 14;
constexpr uint32_t kCondExtension = 15;  // Tarn: the unconditional extension space; Wren: SWI
constexpr uint32_t kPc = 15;

uint32_t Bits(uint32_t word, unsigned high, unsigned low) { return (word >> low) & ((2u << (high - low)) - 1u); }
bool Bit(uint32_t word, unsigned n) { return ((word >> n) & 1u) != 0; }
uint32_t SignExtend(uint32_t value, unsigned bits) {
    const uint32_t sign = 1u << (bits - 1);
    return (value ^ sign) - sign;
}

// Whether condition code `cond` (0 to 14) holds for the flags of `cpsr`.
bool ConditionHolds(uint32_t cond, uint32_t cpsr) {
    const bool n = (cpsr & kFlagN) != 0, z = (cpsr & kFlagZ) != 0, c = (cpsr & kFlagC) != 0, v = (cpsr & kFlagV) != 0;
    const bool holds[15] = {z,       !z,     c,      !c,           n,           !n,  v, !v, c && !z,
                            !c || z, n == v, n != v, !z && n == v, z || n != v, true};
    return cond < 15 && holds[cond];
}

// A value loaded into the PC: bit 0 chooses Wren state.
NextAddress Exchange(uint32_t value) {
    if (value & 1u) return {value & ~1u, true};
    return {value & ~3u, false};
}

// ---- Tarn state ----

// The value of register n as an operand; the PC reads as the instruction's address plus
// `pcOffset` (8, or 12 for a register-specified shift).
uint32_t Operand(const CoreView& view, uint32_t n, uint32_t pcOffset) {
    return n == kPc ? view.r[kPc] + pcOffset : view.r[n];
}

// The second operand of a data-processing instruction.
uint32_t ShifterOperand(uint32_t i, const CoreView& view) {
    if (Bit(i, 25)) return std::rotr(Bits(i, 7, 0), static_cast<int>(2 * Bits(i, 11, 8)));
    const bool byRegister = Bit(i, 4);
    const uint32_t rm = Operand(view, Bits(i, 3, 0), byRegister ? 12 : 8);
    const uint32_t type = Bits(i, 6, 5);
    uint32_t amount = byRegister ? (Operand(view, Bits(i, 11, 8), 12) & 0xFFu) : Bits(i, 11, 7);
    if (byRegister && amount == 0) return rm;
    if (!byRegister && amount == 0) {
        if (type == 0) return rm;                                                  // LSL #0
        if (type == 3) return ((view.cpsr & kFlagC) ? 1u << 31 : 0u) | (rm >> 1);  // RRX
        amount = 32;                                                               // LSR/ASR #32
    }
    switch (type) {
        case 0:
            return amount >= 32 ? 0u : rm << amount;
        case 1:
            return amount >= 32 ? 0u : rm >> amount;
        case 2:
            return amount >= 32 ? ((rm & (1u << 31)) ? ~0u : 0u)
                                : static_cast<uint32_t>(static_cast<int32_t>(rm) >> amount);
        default:
            return std::rotr(rm, static_cast<int>(amount & 31u));
    }
}

// The result of data-processing opcode `op` (not the four compares, which write no register).
uint32_t AluResult(uint32_t op, uint32_t a, uint32_t b, uint32_t carry) {
    switch (op) {
        case 0:
            return a & b;
        case 1:
            return a ^ b;
        case 2:
            return a - b;
        case 3:
            return b - a;
        case 4:
            return a + b;
        case 5:
            return a + b + carry;
        case 6:
            return a - b - (1u - carry);
        case 7:
            return b - a - (1u - carry);
        case 12:
            return a | b;
        case 13:
            return b;
        case 14:
            return a & ~b;
        default:
            return ~b;
    }
}

bool IsDataProcessing(uint32_t i) {
    if (Bits(i, 27, 26) != 0) return false;
    if (Bit(i, 25)) return true;
    return !(Bit(i, 7) && Bit(i, 4));  // multiplies, swaps and halfword transfers
}

// The address of the word a single load of the PC reads.
uint32_t SingleLoadAddress(uint32_t i, const CoreView& view) {
    const uint32_t base = Operand(view, Bits(i, 19, 16), 8);
    uint32_t offset = Bits(i, 11, 0);
    if (Bit(i, 25)) offset = ShifterOperand(i & ~(1u << 25), view);  // register offset, immediate shift
    if (!Bit(i, 24)) return base;                                    // post-indexed: the base as it is
    return Bit(i, 23) ? base + offset : base - offset;
}

// The address of the PC's word in a multiple load (the highest register of the list).
uint32_t MultipleLoadPcAddress(uint32_t i, const CoreView& view) {
    const uint32_t base = view.r[Bits(i, 19, 16)];
    const uint32_t count = static_cast<uint32_t>(std::popcount(Bits(i, 15, 0)));
    const bool up = Bit(i, 23), before = Bit(i, 24);
    if (up) return before ? base + 4 * count : base + 4 * (count - 1);
    return before ? base - 4 : base;
}

bool TarnNext(uint32_t i, const CoreView& view, NextAddress* next) {
    const uint32_t pc = view.r[kPc];
    const uint32_t cond = Bits(i, 31, 28);
    *next = {pc + 4, false};
    if (cond == kCondExtension) {
        if (Bits(i, 27, 25) == 5)  // BLX to a Wren target
            *next = {pc + 8 + (SignExtend(Bits(i, 23, 0), 24) << 2) + (Bit(i, 24) ? 2u : 0u), true};
        return true;
    }
    if (!ConditionHolds(cond, view.cpsr)) return true;
    uint32_t word = 0;
    if (Bits(i, 27, 24) == 0xF) {  // SWI
        next->vector = kSwiVector;
    } else if (Bits(i, 27, 20) == 0x7F && Bits(i, 7, 4) == 0xF) {  // permanently undefined
        next->vector = kUndefinedVector;
    } else if ((i & 0x0FFFFFD0u) == 0x012FFF10u) {  // BX, BLX register
        *next = Exchange(Operand(view, Bits(i, 3, 0), 8));
    } else if (Bits(i, 27, 25) == 5) {  // B, BL
        *next = {pc + 8 + (SignExtend(Bits(i, 23, 0), 24) << 2), false};
    } else if (Bits(i, 27, 26) == 1 && Bit(i, 20) && !Bit(i, 22) && Bits(i, 15, 12) == kPc &&
               !(Bit(i, 25) && Bit(i, 4))) {  // LDR pc
        if (!view.readWord(SingleLoadAddress(i, view) & ~3u, &word)) return false;
        *next = Exchange(word);
    } else if (Bits(i, 27, 25) == 4 && Bit(i, 20) && Bit(i, 15)) {  // LDM with the PC in its list
        if (!view.readWord(MultipleLoadPcAddress(i, view) & ~3u, &word)) return false;
        *next = Exchange(word);
    } else if (IsDataProcessing(i) && Bits(i, 15, 12) == kPc && (Bits(i, 24, 21) < 8 || Bits(i, 24, 21) > 11)) {
        const uint32_t pcOffset = (!Bit(i, 25) && Bit(i, 4)) ? 12 : 8;
        const uint32_t result = AluResult(Bits(i, 24, 21), Operand(view, Bits(i, 19, 16), pcOffset),
                                          ShifterOperand(i, view), (view.cpsr & kFlagC) ? 1u : 0u);
        *next = {result & ~3u, false};
    }
    return true;
}

// ---- Wren state ----

uint32_t WrenRegister(const CoreView& view, uint32_t n) { return n == kPc ? view.r[kPc] + 4 : view.r[n]; }

bool WrenNext(uint32_t i, const CoreView& view, NextAddress* next) {
    const uint32_t pc = view.r[kPc];
    *next = {pc + 2, true};
    if (Bits(i, 15, 12) == 0xD) {  // conditional branch (14 undefined, 15 SWI)
        const uint32_t cond = Bits(i, 11, 8);
        if (cond == kCondExtension) next->vector = kSwiVector;
        if (cond == kCondAlways) next->vector = kUndefinedVector;
        if (cond < kCondAlways && ConditionHolds(cond, view.cpsr))
            *next = {pc + 4 + (SignExtend(Bits(i, 7, 0), 8) << 1), true};
    } else if (Bits(i, 15, 11) == 0x1C) {  // B
        *next = {pc + 4 + (SignExtend(Bits(i, 10, 0), 11) << 1), true};
    } else if (Bits(i, 15, 11) == 0x1F) {  // BL, second half
        *next = {(view.r[14] + (Bits(i, 10, 0) << 1)) & ~1u, true};
    } else if (Bits(i, 15, 11) == 0x1D) {  // BLX, second half
        *next = {(view.r[14] + (Bits(i, 10, 0) << 1)) & ~3u, false};
    } else if (Bits(i, 15, 8) == 0x47) {  // BX, BLX register
        *next = Exchange(WrenRegister(view, Bits(i, 6, 3)));
    } else if ((Bits(i, 15, 8) == 0x44 || Bits(i, 15, 8) == 0x46) && (Bit(i, 7) ? 8u : 0u) + Bits(i, 2, 0) == kPc) {
        const uint32_t value = WrenRegister(view, Bits(i, 6, 3));  // ADD pc, Rm or MOV pc, Rm
        *next = {(Bits(i, 15, 8) == 0x44 ? pc + 4 + value : value) & ~1u, true};
    } else if (Bits(i, 15, 8) == 0xBD) {  // POP with the PC
        const uint32_t address = view.r[13] + 4 * static_cast<uint32_t>(std::popcount(Bits(i, 7, 0)));
        uint32_t word = 0;
        if (!view.readWord(address & ~3u, &word)) return false;
        *next = Exchange(word);
    }
    return true;
}

}  // namespace

bool NextInstructionAddress(uint32_t instruction, const CoreView& view, NextAddress* next) {
    if (view.cpsr & kCpsrWren) return WrenNext(instruction & 0xFFFFu, view, next);
    return TarnNext(instruction, view, next);
}

}  // namespace rdihost
