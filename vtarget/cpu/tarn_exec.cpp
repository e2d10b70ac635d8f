// The Tarn-state (32-bit) instruction executor.
#include <bit>

#include "vtarget/cpu/alu.h"
#include "vtarget/cpu/media_exec.h"
#include "vtarget/cpu/tarn_core.h"

namespace vtarget {

using alu::AddWithCarry;
using alu::Ror;
using alu::SignedSat;

namespace {
// Executes one 32-bit instruction on a core whose registers, flags and program counter it changes
// directly. ExecTarn tests the condition, switches on bits 27-25 and hands the word to a static
// decoder in TarnExec. The data-processing space forks again, because multiplies, halfword
// transfers, swaps and status moves are encoded inside it. Branches take effect by writing pc_,
// while curPc_ gives the return address and r_[15] the PC as an operand. Loads and stores access
// memory first and write registers only once that has succeeded, so an aborted transfer leaves the
// registers as they were.
inline uint32_t Bit(uint32_t op, unsigned n) { return (op >> n) & 1; }
inline int32_t Half(uint32_t v, bool top) {
    return top ? static_cast<int16_t>(v >> 16) : static_cast<int16_t>(v & 0xFFFF);
}
}  // namespace

// Friend of TarnCore: the decoders of the less frequent instruction groups.
struct TarnExec {
    // Bits 16-19 each enable one byte of the write, and bit 22 picks the saved status instead of
    // the current one. With bits 16 and 19 set the mask is 0xFF0000FF, so the middle two bytes
    // keep their old contents.
    static void Msr(TarnCore& c, uint32_t op, uint32_t value) {
        uint32_t mask = 0;
        if (op & (1u << 16)) mask |= 0x000000FF;
        if (op & (1u << 17)) mask |= 0x0000FF00;
        if (op & (1u << 18)) mask |= 0x00FF0000;
        if (op & (1u << 19)) mask |= 0xFF000000;
        if (op & (1u << 22)) {
            // The kUsr bank takes no saved-status write, so the instruction does nothing there
            // rather than raising an exception.
            if (c.bank_ != TarnCore::kUsr) c.spsr_[c.bank_] = (c.spsr_[c.bank_] & ~mask) | (value & mask);
            return;
        }
        // User mode may change the flags only (on Tarn6 also the greater-or-equal and endianness bits).
        if (c.mode_ == 0x10) mask &= c.AtLeast(TarnArch::Tarn6) ? 0xF80F0200u : 0xFF000000u;
        // The masked User-mode bits are dropped silently: a User-mode write to the mode byte
        // reaches this line with a zero mask for that byte and keeps the mode.
        c.SetCpsr((c.Cpsr() & ~mask) | (value & mask));
    }

    // Bit 0 of the target chooses the state and is not part of the address. A target of 0x2001
    // enters Wren state at 0x2000; 0x2002 stays in or enters Tarn state and is aligned down to
    // 0x2000.
    static void BranchExchange(TarnCore& c, uint32_t target) {
        c.wren_ = target & 1;
        c.pc_ = c.wren_ ? (target & ~1u) : (target & ~3u);
    }

    // Status moves, exchange branches, count leading zeros, saturating arithmetic, breakpoint and
    // 16-bit multiplies: the data-processing test opcodes without the S bit.
    static void Misc(TarnCore& c, uint32_t op) {
        bool v5 = c.AtLeast(TarnArch::Extended);
        if (op & (1u << 25)) {
            if (!(op & (1u << 21))) {
                c.UndefinedInstr();
                return;
            }
            // Shifting by 7 instead of 8 doubles the four-bit rotate field, since rotations come
            // in steps of two. A field of 4 rotates by 8, turning 0xFF into 0xFF000000.
            Msr(c, op, Ror(op & 0xFF, (op >> 7) & 0x1E));
            return;
        }
        unsigned op21 = (op >> 21) & 3;
        unsigned rd = (op >> 12) & 15, rm = op & 15, rn = (op >> 16) & 15;
        switch ((op >> 4) & 15) {
            case 0x0:
                // Bit 21 separates a status write from a status read, and bit 22 selects the saved
                // status in both directions. A read aimed at register 15 is ignored, so it cannot
                // act as a branch.
                if (op & (1u << 21))
                    Msr(c, op, c.r_[rm]);
                else if (rd != 15)
                    c.r_[rd] = (op & (1u << 22)) ? c.Spsr() : c.Cpsr();
                return;
            case 0x1:
                if (op21 == 1) {
                    BranchExchange(c, c.r_[rm]);
                    return;
                }
                if (op21 == 3 && v5) {
                    // countl_zero is defined for zero and returns 32, so an empty register needs
                    // no special case.
                    c.r_[rd] = static_cast<uint32_t>(std::countl_zero(c.r_[rm]));
                    return;
                }
                break;
            case 0x2:  // exchange to the third state: without it, an ordinary exchange
                if (op21 == 1 && v5) {
                    BranchExchange(c, c.r_[rm]);
                    return;
                }
                break;
            case 0x3:
                if (op21 == 1 && v5) {
                    // The target is read before the link register is written, because rm may be
                    // register 14 itself; the other order would branch to the return address.
                    uint32_t target = c.r_[rm];
                    c.r_[14] = c.curPc_ + 4;
                    BranchExchange(c, target);
                    return;
                }
                break;
            case 0x5:
                if (v5) {
                    int64_t a = static_cast<int32_t>(c.r_[rm]);
                    int64_t b = static_cast<int32_t>(c.r_[rn]);
                    // Bit 1 of op21 doubles rn, and the doubled value is saturated before the sum
                    // is saturated again. Doubling 0x40000000 gives 2^31, which clamps to
                    // 0x7FFFFFFF. The 64-bit type keeps both intermediate results exact until they
                    // are clamped.
                    if (op21 & 2) b = SignedSat(2 * b, c.q_);
                    int64_t r = (op21 & 1) ? a - b : a + b;
                    c.r_[rd] = static_cast<uint32_t>(SignedSat(r, c.q_));
                    return;
                }
                break;
            case 0x7:
                if (op21 == 1 && v5) {
                    // The comment number is split around the opcode bits: bits 19-8 become its
                    // upper twelve bits and bits 3-0 its lowest four. For 0xE120BE70 this gives
                    // 0xBE0.
                    c.Breakpoint(((op >> 4) & 0xFFF0) | (op & 0xF));
                    return;
                }
                break;
            // These four values have bit 7 set and bit 4 clear; the two bits between them select
            // register halves and are decoded by SignedMultiply16.
            case 0x8:
            case 0xA:
            case 0xC:
            case 0xE:
                if (v5) {
                    SignedMultiply16(c, op);
                    return;
                }
                break;
            default:
                break;
        }
        // Each case that lacks its required architecture or op21 value breaks out to here, so an
        // unmatched encoding raises the undefined exception instead of passing as a no-op.
        c.UndefinedInstr();
    }

    static void SignedMultiply16(TarnCore& c, uint32_t op) {
        // The destination sits in bits 19-16 and the accumulator in bits 15-12, the reverse of the
        // rd and rn positions in data processing.
        unsigned rd = (op >> 16) & 15, rn = (op >> 12) & 15, rs = (op >> 8) & 15, rm = op & 15;
        bool x = Bit(op, 5), y = Bit(op, 6);
        int64_t ys = Half(c.r_[rs], y);
        switch ((op >> 21) & 3) {
            case 0: {  // multiply-accumulate halves
                int64_t p = int64_t(Half(c.r_[rm], x)) * ys;
                int64_t sum = p + static_cast<int32_t>(c.r_[rn]);
                // An accumulate that leaves the signed 32-bit range wraps instead of clamping and
                // only sets q_. Adding a product of 1 to 0x7FFFFFFF stores 0x80000000 with q_ set.
                // Nothing here clears q_, so it stays set across later multiplies.
                if (sum != static_cast<int32_t>(sum)) c.q_ = 1;
                c.r_[rd] = static_cast<uint32_t>(sum);
                return;
            }
            case 1: {  // word by half, top 32 bits of the 48-bit product
                // In this form bit 5 does not select a half of rm, which is used whole; it decides
                // whether rn is added. For rm = 0x00020000 and a half of 3, the product 0x60000
                // shifts down to 6.
                int64_t p = (int64_t(static_cast<int32_t>(c.r_[rm])) * ys) >> 16;
                if (!x) {
                    int64_t sum = p + static_cast<int32_t>(c.r_[rn]);
                    if (sum != static_cast<int32_t>(sum)) c.q_ = 1;
                    c.r_[rd] = static_cast<uint32_t>(sum);
                } else {
                    c.r_[rd] = static_cast<uint32_t>(p);
                }
                return;
            }
            case 2: {  // long accumulate: RdHi = bits 19-16, RdLo = bits 15-12
                int64_t p = int64_t(Half(c.r_[rm], x)) * ys;
                // The sum wraps modulo 2^64 and leaves q_ alone. Converting a negative product to
                // unsigned keeps its sign extension, so a product of -1 lowers the accumulator by
                // one.
                uint64_t acc = (uint64_t(c.r_[rd]) << 32) | c.r_[rn];
                acc += static_cast<uint64_t>(p);
                c.r_[rn] = static_cast<uint32_t>(acc);
                c.r_[rd] = static_cast<uint32_t>(acc >> 32);
                return;
            }
            default:
                // The largest magnitude, -32768 times -32768, is 2^30, so a plain product always
                // fits and needs no overflow check.
                c.r_[rd] = static_cast<uint32_t>(int64_t(Half(c.r_[rm], x)) * ys);
                return;
        }
    }

    // Multiplies, swap, and the halfword / signed / doubleword transfers.
    static void MulOrExtra(TarnCore& c, uint32_t op) {
        unsigned sh = (op >> 5) & 3;
        // The generation-specific decoder gets the first look at encodings with a zero sh field. A
        // true result means that it dealt with the instruction, so the decoding below must not run
        // as well.
        if (sh == 0 && ExecuteGenerationMulSpace(c, op)) [[unlikely]]
            return;
        if (sh != 0) {
            ExtraTransfer(c, op, sh);
            return;
        }
        if ((op & 0x0F000000) == 0) {
            if (op & (1u << 23))
                MultiplyLong(c, op);
            else
                Multiply(c, op);
            return;
        }
        // The mask leaves out bit 22, so word and byte swaps both match, and it requires bits 11-8
        // to be zero.
        if ((op & 0x0FB00FF0) == 0x01000090) {
            Swap(c, op);
            return;
        }
        c.UndefinedInstr();
    }

    static void Multiply(TarnCore& c, uint32_t op) {
        unsigned rd = (op >> 16) & 15, rn = (op >> 12) & 15, rs = (op >> 8) & 15, rm = op & 15;
        // The low 32 bits of a product are the same for signed and unsigned operands, so one
        // unsigned multiply serves both, and overflow wraps.
        uint32_t r = c.r_[rm] * c.r_[rs];
        if (op & (1u << 21)) r += c.r_[rn];
        c.r_[rd] = r;
        // Only the negative and zero flags follow the result; carry and overflow keep their
        // values.
        if (Bit(op, 20)) {
            c.n_ = r >> 31;
            c.z_ = r == 0;
        }
    }

    static void MultiplyLong(TarnCore& c, uint32_t op) {
        unsigned rd = (op >> 16) & 15, rn = (op >> 12) & 15, rs = (op >> 8) & 15, rm = op & 15;
        uint64_t r;
        // Bit 22 selects signed operands, which changes the high word. 0xFFFFFFFF times 2 is
        // 0x1FFFFFFFE unsigned, but -2 signed, with a high word of 0xFFFFFFFF.
        if (op & (1u << 22))
            r = static_cast<uint64_t>(int64_t(static_cast<int32_t>(c.r_[rm])) *
                                      int64_t(static_cast<int32_t>(c.r_[rs])));
        else
            r = uint64_t(c.r_[rm]) * c.r_[rs];
        // The old 64-bit accumulator is read from rd:rn here, before the two writes below
        // overwrite it.
        if (op & (1u << 21)) r += (uint64_t(c.r_[rd]) << 32) | c.r_[rn];
        c.r_[rn] = static_cast<uint32_t>(r);
        c.r_[rd] = static_cast<uint32_t>(r >> 32);
        if (Bit(op, 20)) {
            c.n_ = static_cast<uint32_t>(r >> 63);
            c.z_ = r == 0;
        }
    }

    // Addressing of the halfword / signed / doubleword transfers.
    struct ExtraAddress {
        unsigned rn, rd;
        // addr is where the transfer happens; offAddr is the base with the offset applied, the
        // value that write-back stores.
        uint32_t addr, offAddr;
        bool wb;
    };
    static ExtraAddress DecodeExtra(const TarnCore& c, uint32_t op) {
        bool p = Bit(op, 24), u = Bit(op, 23), w = Bit(op, 21);
        // The immediate offset is split into two nibbles around the opcode bits: bits 11-8 are the
        // high one and bits 3-0 the low one, so 1 and 6 give 0x16.
        uint32_t off = Bit(op, 22) ? (((op >> 4) & 0xF0) | (op & 0xF)) : c.r_[op & 15];
        uint32_t base = c.r_[(op >> 16) & 15];
        uint32_t offAddr = u ? base + off : base - off;
        // Post-indexing (p clear) uses the plain base and always writes back. With base 0x2000 and
        // offset 6 upwards, the pre-indexed form accesses 0x2006, while the post-indexed one
        // accesses 0x2000 and leaves 0x2006 in the base.
        return {(op >> 16) & 15, (op >> 12) & 15, p ? offAddr : base, offAddr, !p || w};
    }

    static void ExtraTransfer(TarnCore& c, uint32_t op, unsigned sh) {
        ExtraAddress x = DecodeExtra(c, op);
        bool l = Bit(op, 20);
        // The load bit alone does not tell the direction: with it clear, sh = 2 is still a load,
        // of a doubleword.
        if (l)
            ExtraLoad(c, x, sh);
        else if (sh == 2)
            DoubleLoad(c, x);
        else if (sh == 1)
            HalfStore(c, x);
        else
            DoubleStore(c, x);
    }

    // Unsigned halfword, signed byte and signed halfword loads (sh = 1, 2, 3).
    static void ExtraLoad(TarnCore& c, const ExtraAddress& x, unsigned sh) {
        uint32_t v = 0;
        if (!c.LoadSingle(x.addr, sh == 2 ? 1 : 2, v)) {
            c.DataAbort();
            return;
        }
        if (sh == 2) v = alu::SignExtend8(v);
        if (sh == 3) v = alu::SignExtend16(v);
        // Write-back comes before the destination write, so the loaded value wins when both name
        // the same register. A load into register 15 aligns to a word and keeps the current state.
        if (x.wb) c.r_[x.rn] = x.offAddr;
        if (x.rd == 15)
            c.pc_ = v & ~3u;
        else
            c.r_[x.rd] = v;
    }

    // Requires the Extended set and an even first register. On refusal it has already raised the
    // undefined exception, so callers only return.
    static bool DoublewordAllowed(TarnCore& c, unsigned rd) {
        if (c.AtLeast(TarnArch::Extended) && !(rd & 1)) return true;
        c.UndefinedInstr();
        return false;
    }

    static void DoubleLoad(TarnCore& c, const ExtraAddress& x) {
        if (!DoublewordAllowed(c, x.rd)) return;
        uint32_t v = 0, v2 = 0;
        // Both words are fetched into locals first; an abort on the second must not leave half of
        // the register pair changed.
        if (!c.Load(x.addr, 4, v) || !c.Load(x.addr + 4, 4, v2)) {
            c.DataAbort();
            return;
        }
        if (x.wb) c.r_[x.rn] = x.offAddr;
        c.r_[x.rd] = v;
        if (x.rd + 1 == 15)
            c.WritePcInterworking(v2);
        else
            c.r_[x.rd + 1] = v2;
    }

    static void HalfStore(TarnCore& c, const ExtraAddress& x) {
        // Register 15 is stored one word beyond the value that it has as an ordinary operand.
        uint32_t v = x.rd == 15 ? c.r_[15] + 4 : c.r_[x.rd];
        if (!c.StoreSingle(x.addr, 2, v)) {
            c.DataAbort();
            return;
        }
        if (x.wb) c.r_[x.rn] = x.offAddr;
    }

    static void DoubleStore(TarnCore& c, const ExtraAddress& x) {
        if (!DoublewordAllowed(c, x.rd)) return;
        uint32_t hi = x.rd + 1 == 15 ? c.r_[15] + 4 : c.r_[x.rd + 1];
        if (!c.Store(x.addr, 4, c.r_[x.rd]) || !c.Store(x.addr + 4, 4, hi)) {
            c.DataAbort();
            return;
        }
        if (x.wb) c.r_[x.rn] = x.offAddr;
    }

    static void Swap(TarnCore& c, uint32_t op) {
        unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15, rm = op & 15;
        bool byte = Bit(op, 22);
        uint32_t addr = c.r_[rn], old;
        if (!c.Load(addr, byte ? 1 : 4, old)) {
            c.DataAbort();
            return;
        }
        // A word read from an unaligned address is rotated to bring the addressed byte lowest: at
        // offset 1, 0x11223344 becomes 0x44112233.
        if (!byte) old = Ror(old, (addr & 3) * 8);
        if (!c.Store(addr, byte ? 1 : 4, c.r_[rm])) {
            c.DataAbort();
            return;
        }
        // Written last, so a swap with rd equal to rm stores the old register value, and an abort
        // on the store leaves rd untouched.
        c.r_[rd] = old;
    }

    static void SingleTransfer(TarnCore& c, uint32_t op) {
        uint32_t off;
        if (op & (1u << 25)) {
            // A register shifted by a register is not a valid offset here, so bit 4 marks the
            // media instructions.
            if (op & 0x10) {
                ExecuteMedia(c, op);
                return;
            }
            uint32_t dummy;
            // The shifter's carry-out goes to a throwaway variable because transfers leave the
            // flags alone.
            off = alu::ShiftImm(c.r_[op & 15], (op >> 5) & 3, (op >> 7) & 31, c.c_, dummy);
        } else {
            off = op & 0xFFF;
        }
        bool p = Bit(op, 24), u = Bit(op, 23), b = Bit(op, 22), w = Bit(op, 21), l = Bit(op, 20);
        unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
        uint32_t base = c.r_[rn];
        uint32_t offAddr = u ? base + off : base - off;
        uint32_t addr = p ? offAddr : base;
        bool wb = !p || w;
        if (l) {
            uint32_t v;
            if (!c.LoadSingle(addr, b ? 1 : 4, v)) {
                c.DataAbort();
                return;
            }
            if (wb) c.r_[rn] = offAddr;
            if (rd == 15)
                c.WritePcInterworking(v);
            else
                c.r_[rd] = v;
            return;
        }
        // The value is taken before write-back, so storing the base register itself stores its old
        // value.
        uint32_t v = rd == 15 ? c.r_[15] + 4 : c.r_[rd];
        if (!c.StoreSingle(addr, b ? 1 : 4, v)) {
            c.DataAbort();
            return;
        }
        if (wb) c.r_[rn] = offAddr;
    }

    // cond == 0b1111: branch-link-exchange to an immediate, preload, the second coprocessor space.
    static void Unconditional(TarnCore& c, uint32_t op) {
        if (!c.AtLeast(TarnArch::Extended)) return;  // "never" on the base set
        if ((op & 0x0E000000) == 0x0A000000) {
            // Moving the 24-bit offset to the top and shifting back arithmetically by 6 extends
            // its sign and multiplies it by 4: 0xFFFFFE becomes -8.
            int32_t off = static_cast<int32_t>(op << 8) >> 6;
            c.r_[14] = c.curPc_ + 4;
            // Wren targets are halfword aligned, so bit 24 supplies the extra 2 bytes that the
            // word-scaled offset cannot express.
            c.pc_ = c.r_[15] + static_cast<uint32_t>(off) + (Bit(op, 24) << 1);
            c.wren_ = true;
            return;
        }
        if ((op & 0x0D70F000) == 0x0550F000) return;  // preload hint: nothing to do
        // Asked before the coprocessor test, so encodings that it accepts never reach Coproc.
        if (ExecuteGenerationUnconditional(c, op)) return;
        if ((op & 0x0E000000) == 0x0C000000 || (op & 0x0F000000) == 0x0E000000) {
            c.Coproc(op);
            return;
        }
        c.UndefinedInstr();
    }
    // Second operand of a data-processing instruction with the shifter's carry, and the first.
    static void DpOperands(const TarnCore& c, uint32_t op, uint32_t& a, uint32_t& b, uint32_t& sc) {
        unsigned rn = (op >> 16) & 15;
        if (op & (1u << 25)) {
            unsigned rot = (op >> 7) & 0x1E;
            b = Ror(op & 0xFF, rot);
            // A zero rotation leaves the shifter carry equal to the current flag; otherwise it is
            // the top bit of the rotated value. 0xFF rotated by 8 yields carry 1.
            sc = rot ? b >> 31 : c.c_;
            a = c.r_[rn];
        } else if (!(op & 0x10)) {
            b = alu::ShiftImm(c.r_[op & 15], (op >> 5) & 3, (op >> 7) & 31, c.c_, sc);
            a = c.r_[rn];
        } else {
            // Register-specified shift: the PC reads one word further on.
            unsigned rm = op & 15;
            uint32_t m = c.r_[rm] + (rm == 15 ? 4 : 0);
            b = alu::ShiftReg(m, (op >> 5) & 3, c.r_[(op >> 8) & 15] & 0xFF, c.c_, sc);
            a = c.r_[rn] + (rn == 15 ? 4 : 0);
        }
    }

    // The sixteen data-processing operations: logical ones take the shifter's carry, the others
    // compute a carry and an overflow.
    struct DpResult {
        uint32_t r, cf, vf;
        bool logical;
    };
    // Subtraction is done as a + ~b + 1, so carry set means no borrow: 5 - 3 gives 2 with carry 1,
    // and 3 - 5 gives 0xFFFFFFFE with carry 0. The forms with carry replace the 1 with cin, and
    // the reversed ones swap the operands.
    static DpResult DpCompute(uint32_t opc, uint32_t a, uint32_t b, uint32_t cin) {
        DpResult d{0, 0, 0, false};
        switch (opc) {
            case 0x2:
            case 0xA:
                d.r = AddWithCarry(a, ~b, 1, d.cf, d.vf);
                return d;
            case 0x3:
                d.r = AddWithCarry(b, ~a, 1, d.cf, d.vf);
                return d;
            case 0x4:
            case 0xB:
                d.r = AddWithCarry(a, b, 0, d.cf, d.vf);
                return d;
            case 0x5:
                d.r = AddWithCarry(a, b, cin, d.cf, d.vf);
                return d;
            case 0x6:
                d.r = AddWithCarry(a, ~b, cin, d.cf, d.vf);
                return d;
            case 0x7:
                d.r = AddWithCarry(b, ~a, cin, d.cf, d.vf);
                return d;
            default:
                d.r = Logical(opc, a, b);
                d.logical = true;
                return d;
        }
    }
    static uint32_t Logical(uint32_t opc, uint32_t a, uint32_t b) {
        switch (opc) {
            case 0x0:
            case 0x8:
                return a & b;
            case 0x1:
            case 0x9:
                return a ^ b;
            case 0xC:
                return a | b;
            case 0xD:
                return b;
            case 0xE:
                return a & ~b;
            default:
                return ~b;
        }
    }

    static void SetFlags(TarnCore& c, const DpResult& d, uint32_t sc) {
        c.n_ = d.r >> 31;
        c.z_ = d.r == 0;
        // Logical operations take the shifter's carry and leave the overflow flag as it was.
        if (d.logical) {
            c.c_ = sc;
        } else {
            c.c_ = d.cf;
            c.v_ = d.vf;
        }
    }

    // Data processing, with the multiplies, extra transfers and miscellaneous instructions that
    // share its encoding space.
    static void DataProcessing(TarnCore& c, uint32_t op) {
        bool imm = op & (1u << 25);
        // This test must come before the one for Misc. A swap such as 0x01000090 has opcode 8 and
        // no S bit, and would otherwise be taken for a status instruction.
        if (!imm && (op & 0x90) == 0x90) {
            MulOrExtra(c, op);
            return;
        }
        uint32_t opc = (op >> 21) & 15;
        bool s = op & (1u << 20);
        if (!s && (opc & 0xC) == 0x8) {
            Misc(c, op);
            return;
        }
        uint32_t a, b, sc;
        DpOperands(c, op, a, b, sc);
        DpResult d = DpCompute(opc, a, b, c.c_);
        if ((opc & 0xC) == 0x8) {  // compare and test: flags only
            SetFlags(c, d, sc);
            return;
        }
        unsigned rd = (op >> 12) & 15;
        if (rd == 15) {
            // The status is restored before pc_ is written because the restored state decides the
            // alignment below. Returning to Wren code at 0x1002 with the Tarn mask would land on
            // 0x1000.
            if (s) c.RestoreCpsrFromSpsr();  // exception return
            c.pc_ = d.r & (c.wren_ ? ~1u : ~3u);
            return;
        }
        c.r_[rd] = d.r;
        if (s) SetFlags(c, d, sc);
    }
};

void TarnCore::ExecTarn(uint32_t op) {
    uint32_t cond = op >> 28;
    if (cond != 0xE) {
        // Condition 0xF does not mean a test that can pass or fail; it selects a separate
        // instruction space, so it must not reach CondPassed.
        if (cond == 0xF) [[unlikely]] {
            TarnExec::Unconditional(*this, op);
            return;
        }
        if (!CondPassed(cond)) return;
    }
    switch ((op >> 25) & 7) {
        case 0:
        case 1:
            TarnExec::DataProcessing(*this, op);
            return;
        case 2:
        case 3:
            TarnExec::SingleTransfer(*this, op);
            return;
        case 4:
            BlockTransfer((op >> 16) & 15, op & 0xFFFF, Bit(op, 23), Bit(op, 24), Bit(op, 21), Bit(op, 20),
                          Bit(op, 22));
            return;
        case 5: {
            int32_t off = static_cast<int32_t>(op << 8) >> 6;
            // Bit 24 asks for a link. The return address comes from curPc_, not r_[15], which
            // already reads ahead of this instruction.
            if (op & (1u << 24)) r_[14] = curPc_ + 4;
            pc_ = r_[15] + static_cast<uint32_t>(off);
            return;
        }
        case 6:
            Coproc(op);
            return;
        default:
            // Bit 24 divides this group between software interrupts, which return to the following
            // instruction, and coprocessor operations.
            if (op & (1u << 24)) {
                Enter(TarnException::SoftwareInterrupt, curPc_ + 4);
                return;
            }
            Coproc(op);
            return;
    }
}

}  // namespace vtarget
