// Arithmetic and shifter primitives shared by the Tarn and Wren instruction executors.
#pragma once

#include <bit>
#include <cstdint>

namespace vtarget::alu {

inline uint32_t Ror(uint32_t v, unsigned n) { return std::rotr(v, static_cast<int>(n & 31)); }

// Shift by an immediate amount as encoded in an instruction (0 means 32 for LSR/ASR and RRX for ROR).
inline uint32_t ShiftImm(uint32_t rm, unsigned type, unsigned amt, uint32_t cin, uint32_t& cout) {
    switch (type & 3) {
        case 0:
            if (amt == 0) {
                cout = cin;
                return rm;
            }
            cout = (rm >> (32 - amt)) & 1;
            return rm << amt;
        case 1:
            if (amt == 0) {
                cout = rm >> 31;
                return 0;
            }
            cout = (rm >> (amt - 1)) & 1;
            return rm >> amt;
        case 2:
            if (amt == 0) {
                cout = rm >> 31;
                return static_cast<uint32_t>(static_cast<int32_t>(rm) >> 31);
            }
            cout = (rm >> (amt - 1)) & 1;
            return static_cast<uint32_t>(static_cast<int32_t>(rm) >> amt);
        default:
            if (amt == 0) {  // rotate right extended through the carry
                cout = rm & 1;
                return (cin << 31) | (rm >> 1);
            }
            cout = (rm >> (amt - 1)) & 1;
            return Ror(rm, amt);
    }
}

// Shift by a register amount (bottom byte of the register, 0 to 255).
inline uint32_t ShiftReg(uint32_t rm, unsigned type, unsigned amt, uint32_t cin, uint32_t& cout) {
    if (amt == 0) {
        cout = cin;
        return rm;
    }
    switch (type & 3) {
        case 0:
            if (amt < 32) {
                cout = (rm >> (32 - amt)) & 1;
                return rm << amt;
            }
            cout = amt == 32 ? (rm & 1) : 0;
            return 0;
        case 1:
            if (amt < 32) {
                cout = (rm >> (amt - 1)) & 1;
                return rm >> amt;
            }
            cout = amt == 32 ? (rm >> 31) : 0;
            return 0;
        case 2:
            if (amt < 32) {
                cout = (rm >> (amt - 1)) & 1;
                return static_cast<uint32_t>(static_cast<int32_t>(rm) >> amt);
            }
            cout = rm >> 31;
            return static_cast<uint32_t>(static_cast<int32_t>(rm) >> 31);
        default:
            amt &= 31;
            if (amt == 0) {
                cout = rm >> 31;
                return rm;
            }
            cout = (rm >> (amt - 1)) & 1;
            return Ror(rm, amt);
    }
}

// The low byte or halfword of v, sign-extended to 32 bits.
inline uint32_t SignExtend8(uint32_t v) { return (v & 0x80u) ? (v | 0xFFFFFF00u) : (v & 0xFFu); }
inline uint32_t SignExtend16(uint32_t v) { return (v & 0x8000u) ? (v | 0xFFFF0000u) : (v & 0xFFFFu); }

// a + b + cin with carry-out and signed overflow. Subtraction a - b is AddWithCarry(a, ~b, 1).
inline uint32_t AddWithCarry(uint32_t a, uint32_t b, uint32_t cin, uint32_t& cout, uint32_t& vout) {
    uint64_t sum = uint64_t(a) + b + cin;
    uint32_t r = static_cast<uint32_t>(sum);
    cout = static_cast<uint32_t>(sum >> 32);
    vout = ((a ^ r) & (b ^ r)) >> 31;
    return r;
}

inline int32_t SignedSat(int64_t v, uint32_t& q) {
    if (v > INT32_MAX) {
        q = 1;
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        q = 1;
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

}  // namespace vtarget::alu
