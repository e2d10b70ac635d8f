// The Tarn6 generation's additions to the instruction set (TarnArch::Tarn6): the media space
// (parallel arithmetic, packing, extension, reversal, saturation, dual and most-significant-word
// multiplies, sums of absolute differences), the exclusive transfers, the unsigned multiply with
// double accumulate, change processor state, set endianness, save return state and return from
// exception, and the Wren forms of reversal, extension, change state and set endianness.
//
// Where the generation leaves a result unpredictable, the simulator's choices are:
// - a result aimed at r15 is computed from the register file as it reads and written to no
//   register (the PC moves on); r15 as an operand reads as it does for data processing;
// - fields that should be all ones (reversal) or zero (extension bits 9-8) otherwise make the
//   instruction undefined;
// - change state with imod 01 changes no mask; an invalid mode number leaves the mode;
// - save return state from User or System mode stores 0 for the SPSR; return from exception in
//   User mode takes only the flags of the loaded status word;
// - the exclusive monitor tags one word; an exclusive store to another address fails;
// - with unaligned access on, block, doubleword and swap transfers still round the address
//   down as before (only the exclusives check their alignment); a misaligned single transfer is
//   made of byte accesses, which is what the data-access hook then sees.
#include "vtarget/cpu/media_exec.h"

#include "vtarget/cpu/alu.h"
#include "vtarget/cpu/tarn_core.h"

namespace vtarget {

using alu::Ror;

namespace {

inline uint32_t Bits(uint32_t op, unsigned hi, unsigned lo) { return (op >> lo) & ((1u << (hi - lo + 1)) - 1); }

// Saturation to an n-bit signed (1..32) or unsigned (0..31) range; `sat` set when clipped.
inline int64_t SatSigned(int64_t v, unsigned n, bool& sat) {
    const int64_t hi = (int64_t{1} << (n - 1)) - 1, lo = -(int64_t{1} << (n - 1));
    if (v > hi) {
        sat = true;
        return hi;
    }
    if (v < lo) {
        sat = true;
        return lo;
    }
    return v;
}
inline int64_t SatUnsigned(int64_t v, unsigned n, bool& sat) {
    const int64_t hi = (int64_t{1} << n) - 1;
    if (v > hi) {
        sat = true;
        return hi;
    }
    if (v < 0) {
        sat = true;
        return 0;
    }
    return v;
}

inline int32_t Lane(uint32_t v, unsigned i, unsigned width, bool isSigned) {
    const uint32_t raw = (v >> (i * width)) & ((1u << width) - 1);
    if (!isSigned) return static_cast<int32_t>(raw);
    return width == 8 ? static_cast<int8_t>(raw) : static_cast<int16_t>(raw);
}

inline int32_t Low16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFF); }
inline int32_t High16(uint32_t v) { return static_cast<int16_t>(v >> 16); }

// The parallel add and subtract forms (bits 7-5): lane width, and for each result lane the
// operand lanes it combines and whether it subtracts.
struct LaneOp {
    uint8_t a, b;
    bool sub;
};
struct ParallelForm {
    unsigned width, lanes;
    LaneOp op[4];
};
constexpr ParallelForm kParallelForms[8] = {
    {16, 2, {{0, 0, false}, {1, 1, false}, {}, {}}},                       // add 16
    {16, 2, {{0, 1, true}, {1, 0, false}, {}, {}}},                        // add-subtract exchange
    {16, 2, {{0, 1, false}, {1, 0, true}, {}, {}}},                        // subtract-add exchange
    {16, 2, {{0, 0, true}, {1, 1, true}, {}, {}}},                         // subtract 16
    {8, 4, {{0, 0, false}, {1, 1, false}, {2, 2, false}, {3, 3, false}}},  // add 8
    {0, 0, {}},                                                            // undefined
    {0, 0, {}},                                                            // undefined
    {8, 4, {{0, 0, true}, {1, 1, true}, {2, 2, true}, {3, 3, true}}},      // subtract 8
};

// The prefix (bits 22-20): signed or not, and what is done with each lane's exact result.
enum class LaneRule : uint8_t { Modular, Saturating, Halving };
struct ParallelPrefix {
    bool valid, isSigned;
    LaneRule rule;
};
constexpr ParallelPrefix kParallelPrefixes[8] = {
    {false, false, LaneRule::Modular},   {true, true, LaneRule::Modular},   {true, true, LaneRule::Saturating},
    {true, true, LaneRule::Halving},     {false, false, LaneRule::Modular}, {true, false, LaneRule::Modular},
    {true, false, LaneRule::Saturating}, {true, false, LaneRule::Halving},
};

}  // namespace

struct MediaExec {
    static bool Tarn6(const TarnCore& c) { return c.AtLeast(TarnArch::Tarn6); }

    static void Write(TarnCore& c, unsigned rd, uint32_t v) {
        if (rd != 15) c.r_[rd] = v;
    }

    // ---- Parallel add and subtract -------------------------------------------------------------
    static void Parallel(TarnCore& c, uint32_t op) {
        const ParallelPrefix& p = kParallelPrefixes[Bits(op, 22, 20)];
        const ParallelForm& f = kParallelForms[Bits(op, 7, 5)];
        if (!p.valid || f.width == 0) {
            c.UndefinedInstr();
            return;
        }
        const uint32_t a = c.r_[Bits(op, 19, 16)], b = c.r_[Bits(op, 3, 0)];
        const unsigned geStep = 4 / f.lanes;
        const uint32_t laneMask = (1u << f.width) - 1;
        uint32_t result = 0, ge = 0;
        for (unsigned i = 0; i < f.lanes; ++i) {
            const LaneOp& l = f.op[i];
            const int32_t x = Lane(a, l.a, f.width, p.isSigned), y = Lane(b, l.b, f.width, p.isSigned);
            int32_t r = l.sub ? x - y : x + y;
            // Greater-or-equal: a signed result not negative; an unsigned sum that carried out or
            // an unsigned difference that did not borrow.
            const bool geLane = p.isSigned || l.sub ? r >= 0 : r >= (1 << f.width);
            if (geLane) ge |= ((1u << geStep) - 1) << (i * geStep);
            bool sat = false;
            if (p.rule == LaneRule::Saturating)
                r = static_cast<int32_t>(p.isSigned ? SatSigned(r, f.width, sat) : SatUnsigned(r, f.width, sat));
            else if (p.rule == LaneRule::Halving)
                r >>= 1;
            result |= (static_cast<uint32_t>(r) & laneMask) << (i * f.width);
        }
        if (p.rule == LaneRule::Modular) c.ge_ = ge;
        Write(c, Bits(op, 15, 12), result);
    }

    // ---- Packing, extension, selection, saturation, reversal ---------------------------------
    static void PackHalfwords(TarnCore& c, uint32_t op) {
        const uint32_t n = c.r_[Bits(op, 19, 16)], m = c.r_[Bits(op, 3, 0)];
        const unsigned amt = Bits(op, 11, 7);
        uint32_t v;
        if (op & (1u << 6)) {  // top from the first operand, bottom from the second shifted right
            const uint32_t shifted = static_cast<uint32_t>(static_cast<int32_t>(m) >> (amt == 0 ? 31 : amt));
            v = (n & 0xFFFF0000u) | (shifted & 0xFFFF);
        } else {  // bottom from the first operand, top from the second shifted left
            v = (n & 0xFFFF) | ((m << amt) & 0xFFFF0000u);
        }
        Write(c, Bits(op, 15, 12), v);
    }

    // Sign or zero extension of a byte, a halfword or a byte pair (bits 22-20: 0/4 byte pair,
    // 2/6 byte, 3/7 halfword; bit 22 unsigned), of the operand rotated right by 0, 8, 16 or 24,
    // with r15 in the Rn field meaning no added register.
    static uint32_t Extend(uint32_t v, unsigned kind) {
        const bool u = kind & 4;
        switch (kind & 3) {
            case 0: {
                const uint32_t lo = u ? (v & 0xFF) : (alu::SignExtend8(v) & 0xFFFF);
                const uint32_t hi = u ? ((v >> 16) & 0xFF) : (alu::SignExtend8(v >> 16) & 0xFFFF);
                return lo | (hi << 16);
            }
            case 2:
                return u ? (v & 0xFF) : alu::SignExtend8(v);
            default:
                return u ? (v & 0xFFFF) : alu::SignExtend16(v);
        }
    }
    static void ExtendOp(TarnCore& c, uint32_t op) {
        const unsigned kind = Bits(op, 22, 20), rn = Bits(op, 19, 16);
        if (kind == 1 || kind == 5 || Bits(op, 9, 8) != 0) {
            c.UndefinedInstr();
            return;
        }
        const uint32_t x = Extend(Ror(c.r_[Bits(op, 3, 0)], Bits(op, 11, 10) * 8), kind);
        uint32_t v = x;
        if (rn != 15) {
            const uint32_t a = c.r_[rn];
            if ((kind & 3) == 0)  // byte pairs add halfword by halfword
                v = ((a + x) & 0xFFFF) | (((a >> 16) + (x >> 16)) << 16);
            else
                v = a + x;
        }
        Write(c, Bits(op, 15, 12), v);
    }

    static void Select(TarnCore& c, uint32_t op) {
        const uint32_t n = c.r_[Bits(op, 19, 16)], m = c.r_[Bits(op, 3, 0)];
        uint32_t mask = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (c.ge_ & (1u << i)) mask |= 0xFFu << (8 * i);
        Write(c, Bits(op, 15, 12), (n & mask) | (m & ~mask));
    }

    // Saturate a word shifted left or arithmetically right (a right shift by 0 encodes 32).
    static void SaturateWord(TarnCore& c, uint32_t op, bool isSigned) {
        const uint32_t n = c.r_[Bits(op, 3, 0)];
        const unsigned amt = Bits(op, 11, 7);
        int64_t x;
        if (op & (1u << 6))
            x = static_cast<int32_t>(n) >> (amt == 0 ? 31 : amt);
        else
            x = static_cast<int32_t>(n << amt);
        bool sat = false;
        const unsigned width = Bits(op, 20, 16);
        const int64_t r = isSigned ? SatSigned(x, width + 1, sat) : SatUnsigned(x, width, sat);
        if (sat) c.q_ = 1;
        Write(c, Bits(op, 15, 12), static_cast<uint32_t>(r));
    }

    static void SaturateHalves(TarnCore& c, uint32_t op, bool isSigned) {
        const uint32_t n = c.r_[Bits(op, 3, 0)];
        const unsigned width = Bits(op, 19, 16);
        bool sat = false;
        uint32_t v = 0;
        for (unsigned i = 0; i < 2; ++i) {
            const int64_t h = Lane(n, i, 16, true);
            const int64_t r = isSigned ? SatSigned(h, width + 1, sat) : SatUnsigned(h, width, sat);
            v |= (static_cast<uint32_t>(r) & 0xFFFF) << (16 * i);
        }
        if (sat) c.q_ = 1;
        Write(c, Bits(op, 15, 12), v);
    }

public:
    // Byte reversal: 0 the word, 1 each halfword, 3 the low halfword sign-extended.
    static uint32_t Reverse(uint32_t v, unsigned kind) {
        switch (kind) {
            case 0:
                return __builtin_bswap32(v);
            case 1:
                return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
            default:
                return alu::SignExtend16(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
        }
    }

private:
    static void ReverseOp(TarnCore& c, uint32_t op, unsigned kind) {
        if (Bits(op, 19, 16) != 15 || Bits(op, 11, 8) != 15) {
            c.UndefinedInstr();
            return;
        }
        Write(c, Bits(op, 15, 12), Reverse(c.r_[Bits(op, 3, 0)], kind));
    }

    // Media space op1 = 01xxx, selected by op1 (bits 22-20) and op2 (bits 7-5).
    static void PackSatRev(TarnCore& c, uint32_t op) {
        const unsigned op1 = Bits(op, 22, 20), op2 = Bits(op, 7, 5);
        if (op2 == 3) {
            ExtendOp(c, op);
            return;
        }
        if ((op1 & 2) && !(op2 & 1)) {  // saturate a shifted word: bits 22-21 01 signed, 11 unsigned
            SaturateWord(c, op, !(op1 & 4));
            return;
        }
        switch (op1 << 3 | op2) {
            case 0 << 3 | 0:
            case 0 << 3 | 2:
            case 0 << 3 | 4:
            case 0 << 3 | 6:
                PackHalfwords(c, op);
                return;
            case 0 << 3 | 5:
                Select(c, op);
                return;
            case 2 << 3 | 1:
                SaturateHalves(c, op, true);
                return;
            case 6 << 3 | 1:
                SaturateHalves(c, op, false);
                return;
            case 3 << 3 | 1:
                ReverseOp(c, op, 0);
                return;
            case 3 << 3 | 5:
                ReverseOp(c, op, 1);
                return;
            case 7 << 3 | 5:
                ReverseOp(c, op, 3);
                return;
            default:
                c.UndefinedInstr();
                return;
        }
    }

    // ---- Multiplies of the media space ---------------------------------------------------------
    // Fields: Rd (or RdHi) bits 19-16, Ra (or RdLo) bits 15-12, Rm bits 11-8, Rn bits 3-0.
    static void DualMultiply(TarnCore& c, uint32_t op, bool longForm) {
        const uint32_t n = c.r_[Bits(op, 3, 0)];
        uint32_t m = c.r_[Bits(op, 11, 8)];
        if (op & (1u << 5)) m = Ror(m, 16);  // exchange the halves of the second operand
        const int64_t p1 = int64_t{Low16(n)} * Low16(m), p2 = int64_t{High16(n)} * High16(m);
        const int64_t sum = (op & (1u << 6)) ? p1 - p2 : p1 + p2;
        const unsigned rd = Bits(op, 19, 16), ra = Bits(op, 15, 12);
        if (longForm) {
            const uint64_t acc = (uint64_t{c.r_[rd]} << 32 | c.r_[ra]) + static_cast<uint64_t>(sum);
            Write(c, ra, static_cast<uint32_t>(acc));
            Write(c, rd, static_cast<uint32_t>(acc >> 32));
            return;
        }
        int64_t r = sum;
        if (ra != 15) r += static_cast<int32_t>(c.r_[ra]);
        if (r != static_cast<int32_t>(r)) c.q_ = 1;  // the sticky overflow flag; the result wraps
        Write(c, rd, static_cast<uint32_t>(r));
    }

    // Most significant word: the top 32 bits of a 32x32 signed product, plus or minus an
    // accumulator in the top word, rounded when bit 5 is set.
    static void MostSignificant(TarnCore& c, uint32_t op) {
        const unsigned op2 = Bits(op, 7, 5), ra = Bits(op, 15, 12);
        const bool subtract = (op2 & 6) == 6;
        if ((op2 & 6) != 0 && !subtract) {
            c.UndefinedInstr();
            return;
        }
        if (subtract && ra == 15) {  // no "without accumulator" form of the subtracting one
            c.UndefinedInstr();
            return;
        }
        const int64_t prod =
            int64_t{static_cast<int32_t>(c.r_[Bits(op, 3, 0)])} * static_cast<int32_t>(c.r_[Bits(op, 11, 8)]);
        uint64_t acc = ra == 15 ? 0 : uint64_t{c.r_[ra]} << 32;
        acc = subtract ? acc - static_cast<uint64_t>(prod) : acc + static_cast<uint64_t>(prod);
        if (op & (1u << 5)) acc += 0x80000000u;
        Write(c, Bits(op, 19, 16), static_cast<uint32_t>(acc >> 32));
    }

    static void AbsoluteDifferences(TarnCore& c, uint32_t op) {
        const uint32_t n = c.r_[Bits(op, 3, 0)], m = c.r_[Bits(op, 11, 8)];
        const unsigned ra = Bits(op, 15, 12);
        uint32_t sum = ra == 15 ? 0 : c.r_[ra];
        for (unsigned i = 0; i < 4; ++i) {
            const int32_t d = Lane(n, i, 8, false) - Lane(m, i, 8, false);
            sum += static_cast<uint32_t>(d < 0 ? -d : d);
        }
        Write(c, Bits(op, 19, 16), sum);
    }

    static void Multiplies(TarnCore& c, uint32_t op) {
        const unsigned op1 = Bits(op, 22, 20), op2 = Bits(op, 7, 5);
        if ((op1 == 0 || op1 == 4) && op2 < 4) {
            DualMultiply(c, op, op1 == 4);
            return;
        }
        if (op1 == 5) {
            MostSignificant(c, op);
            return;
        }
        c.UndefinedInstr();
    }

public:
    // cond != 1111, bits 27-25 = 011, bit 4 = 1.
    static void Media(TarnCore& c, uint32_t op) {
        if (!Tarn6(c)) {
            c.UndefinedInstr();
            return;
        }
        switch (Bits(op, 24, 23)) {
            case 0:
                Parallel(c, op);
                return;
            case 1:
                PackSatRev(c, op);
                return;
            case 2:
                Multiplies(c, op);
                return;
            default:
                if (Bits(op, 22, 20) == 0 && Bits(op, 7, 5) == 0) {
                    AbsoluteDifferences(c, op);
                    return;
                }
                c.UndefinedInstr();
                return;
        }
    }

    // ---- Exclusive transfers -------------------------------------------------------------------
    // The local monitor tags the word the exclusive load read. The exclusive store writes only
    // while the monitor holds that word; it reports 0 on success and 1 on failure, and it always
    // clears the monitor. A store to the tagged word, an exception entry or an exception return
    // clears it too. A misaligned address aborts whatever the unaligned-access setting.
    static void LoadExclusive(TarnCore& c, uint32_t op) {
        const uint32_t addr = c.r_[Bits(op, 19, 16)];
        uint32_t v = 0;
        if ((addr & 3) != 0 || !c.Load(addr, 4, v)) {
            c.DataAbort();
            return;
        }
        c.exclusiveOpen_ = true;
        c.exclusiveAddr_ = addr;
        Write(c, Bits(op, 15, 12), v);
    }

    static void StoreExclusive(TarnCore& c, uint32_t op) {
        const uint32_t addr = c.r_[Bits(op, 19, 16)];
        if ((addr & 3) != 0) {
            c.DataAbort();
            return;
        }
        const bool pass = c.exclusiveOpen_ && c.exclusiveAddr_ == addr;
        if (pass && !c.Store(addr, 4, c.r_[Bits(op, 3, 0)])) {
            c.DataAbort();  // the monitor stays as it was: the store did not happen
            return;
        }
        c.exclusiveOpen_ = false;
        Write(c, Bits(op, 15, 12), pass ? 0 : 1);
    }

    // Unsigned multiply double-accumulate long: RdHi:RdLo = Rm * Rs + RdHi + RdLo (never carries
    // out of 64 bits).
    static void MultiplyDoubleAccumulate(TarnCore& c, uint32_t op) {
        const unsigned hi = Bits(op, 19, 16), lo = Bits(op, 15, 12);
        const uint64_t r = uint64_t{c.r_[Bits(op, 3, 0)]} * c.r_[Bits(op, 11, 8)] + c.r_[hi] + c.r_[lo];
        Write(c, lo, static_cast<uint32_t>(r));
        Write(c, hi, static_cast<uint32_t>(r >> 32));
    }

    // Multiply-space and swap-space words of the generation; false when `op` is none of them.
    static bool MulSpace(TarnCore& c, uint32_t op) {
        if ((op & 0x0FF000F0) == 0x00400090) {
            MultiplyDoubleAccumulate(c, op);
            return true;
        }
        if ((op & 0x0FF00FFF) == 0x01900F9F) {
            LoadExclusive(c, op);
            return true;
        }
        if ((op & 0x0FF00FF0) == 0x01800F90) {
            StoreExclusive(c, op);
            return true;
        }
        return false;
    }

    // ---- Processor state -----------------------------------------------------------------------
    // Change processor state: `imod` 2 clears (enables), 3 sets (disables) the A, I and F masks
    // named in `aif` (bits 2-0); `changeMode` switches to `mode`. In User mode nothing changes.
    // An invalid mode number leaves the mode as it is.
    static void ChangeState(TarnCore& c, unsigned imod, unsigned aif, bool changeMode, unsigned mode) {
        if (c.mode_ == 0x10) return;
        uint32_t v = c.Cpsr();
        const uint32_t bits = ((aif & 4) ? cpsr::A : 0) | ((aif & 2) ? cpsr::I : 0) | ((aif & 1) ? cpsr::F : 0);
        if (imod == 2) v &= ~bits;
        if (imod == 3) v |= bits;
        if (changeMode && IsValidMode(mode)) v = (v & ~cpsr::ModeMask) | mode;
        c.SetCpsr(v);
    }

    static void SetEndianness(TarnCore& c, bool big) { c.bigData_ = big; }

    // Save return state: the LR and SPSR of the current mode to the stack of `mode` (addressing as
    // a two-register block store; write-back to that mode's r13). From User or System mode the
    // SPSR word is 0; an invalid mode number is an undefined instruction.
    static void SaveReturnState(TarnCore& c, uint32_t op) {
        const uint32_t mode = Bits(op, 4, 0);
        if (!IsValidMode(mode)) {
            c.UndefinedInstr();
            return;
        }
        const auto m = static_cast<TarnMode>(mode);
        const uint32_t sp = c.RegInMode(m, 13);
        uint32_t start, newSp;
        TwoWordSpan(op, sp, start, newSp);
        if (!c.Store(start, 4, c.r_[14]) || !c.Store(start + 4, 4, c.Spsr())) {
            c.DataAbort();
            return;
        }
        if (op & (1u << 21)) c.SetRegInMode(m, 13, newSp);
    }

    // Return from exception: PC from the lower word, CPSR from the upper one. Clears the exclusive
    // monitor like every exception return. In User mode only the flags of the loaded CPSR are
    // taken (as a status write there would).
    static void ReturnFromException(TarnCore& c, uint32_t op) {
        const unsigned rn = Bits(op, 19, 16);
        uint32_t start, newBase, pc = 0, psr = 0;
        TwoWordSpan(op, c.r_[rn], start, newBase);
        if (!c.Load(start, 4, pc) || !c.Load(start + 4, 4, psr)) {
            c.DataAbort();
            return;
        }
        if (op & (1u << 21)) Write(c, rn, newBase);
        c.exclusiveOpen_ = false;
        if (c.mode_ == 0x10)
            c.SetCpsr((c.Cpsr() & 0x07FFFFFF) | (psr & 0xF8000000));
        else
            c.SetCpsr(psr);
        c.pc_ = pc & (c.wren_ ? ~1u : ~3u);
    }

    // Two words at increment/decrement, before/after (bits 24 P, 23 U) from `base`.
    static void TwoWordSpan(uint32_t op, uint32_t base, uint32_t& start, uint32_t& newBase) {
        const bool p = op & (1u << 24), u = op & (1u << 23);
        newBase = u ? base + 8 : base - 8;
        start = u ? base + (p ? 4 : 0) : base - 8 + (p ? 0 : 4);
    }

    // cond == 1111 words of the generation; false when `op` is none of them.
    static bool Unconditional(TarnCore& c, uint32_t op) {
        if ((op & 0xFFFFFDFF) == 0xF1010000) {
            SetEndianness(c, op & (1u << 9));
            return true;
        }
        if ((op & 0xFFF10020) == 0xF1000000) {
            ChangeState(c, Bits(op, 19, 18), Bits(op, 8, 6), op & (1u << 17), Bits(op, 4, 0));
            return true;
        }
        if ((op & 0x0E5FFFE0) == 0x084D0500) {
            SaveReturnState(c, op);
            return true;
        }
        if ((op & 0x0E50FFFF) == 0x08100A00) {
            ReturnFromException(c, op);
            return true;
        }
        return false;
    }

    // ---- Wren forms ----------------------------------------------------------------------------
    // 1011 0010 kk mmm ddd: extension (kk 0 signed halfword, 1 signed byte, 2 unsigned halfword,
    // 3 unsigned byte); 1011 1010 kk mmm ddd: reversal (kk 0 word, 1 halfwords, 3 signed low
    // halfword; 2 undefined); 1011 0110 0101 e000 set endianness; 1011 0110 011 m 0aif change
    // state.
    static bool WrenMisc(TarnCore& c, uint32_t op) {
        if (!Tarn6(c)) return false;
        const unsigned rd = op & 7, rm = (op >> 3) & 7, kind = (op >> 6) & 3;
        switch ((op >> 8) & 15) {
            case 0x2: {
                static constexpr unsigned kExtendKinds[4] = {3, 2, 7, 6};
                c.r_[rd] = Extend(c.r_[rm], kExtendKinds[kind]);
                return true;
            }
            case 0xA:
                if (kind == 2) return false;
                c.r_[rd] = Reverse(c.r_[rm], kind);
                return true;
            case 0x6:
                if ((op & 0xFFF7) == 0xB650) {
                    SetEndianness(c, op & 8);
                    return true;
                }
                if ((op & 0xFFE8) == 0xB660) {
                    ChangeState(c, (op & 0x10) ? 3 : 2, op & 7, false, 0);
                    return true;
                }
                return false;
            default:
                return false;
        }
    }
};

void ExecuteMedia(TarnCore& core, uint32_t op) { MediaExec::Media(core, op); }

bool ExecuteGenerationMulSpace(TarnCore& core, uint32_t op) {
    return MediaExec::Tarn6(core) && MediaExec::MulSpace(core, op);
}

bool ExecuteGenerationUnconditional(TarnCore& core, uint32_t op) {
    return MediaExec::Tarn6(core) && MediaExec::Unconditional(core, op);
}

bool ExecuteGenerationWrenMisc(TarnCore& core, uint32_t op) { return MediaExec::WrenMisc(core, op); }

}  // namespace vtarget
