// The Wren-state (16-bit) instruction executor: the top five bits of an instruction select its
// group in a table of executors.
#include "vtarget/cpu/alu.h"
#include "vtarget/cpu/media_exec.h"
#include "vtarget/cpu/tarn_core.h"

namespace vtarget {

using alu::AddWithCarry;
using alu::Ror;

// Friend of TarnCore: one executor per instruction group.
struct WrenExec {
    using Executor = void (*)(TarnCore&, uint32_t);

    // Leaves C and V as they were, which the logical operations, mul, tst and the immediate move
    // rely on.
    static void SetNZ(TarnCore& c, uint32_t r) {
        c.n_ = r >> 31;
        c.z_ = r == 0;
    }
    // For arithmetic, where the adder supplies both carry and overflow.
    static void SetNZCV(TarnCore& c, uint32_t r, uint32_t cf, uint32_t vf) {
        SetNZ(c, r);
        c.c_ = cf;
        c.v_ = vf;
    }
    // Gates the register blx, the breakpoint and the long branch-link-exchange; on lower
    // architectures these raise the undefined-instruction exception.
    static bool V5(const TarnCore& c) { return c.AtLeast(TarnArch::Extended); }

    // Serves the first three groups, so op >> 11 is 0, 1 or 2 and doubles as the shift type. This
    // needs op to have nothing set above bit 15.
    static void ShiftImm(TarnCore& c, uint32_t op) {
        unsigned rd = op & 7, rm = (op >> 3) & 7;
        uint32_t cf;
        // The current carry goes in because lsl #0 must return it unchanged. An encoded amount of
        // 0 means 32 for lsr and asr: 0x80000000 shifted by lsr gives 0 with carry 1.
        uint32_t r = alu::ShiftImm(c.r_[rm], op >> 11, (op >> 6) & 31, c.c_, cf);
        c.r_[rd] = r;
        SetNZ(c, r);
        c.c_ = cf;
    }

    // Add / subtract, register or 3-bit immediate.
    static void AddSub(TarnCore& c, uint32_t op) {
        unsigned rd = op & 7, rn = (op >> 3) & 7, x = (op >> 6) & 7;
        // Bits 8-6 are either the value itself or a register number, chosen by bit 10.
        uint32_t b = (op & 0x400) ? x : c.r_[x];
        uint32_t cf, vf, r;
        // Subtraction is a + ~b + 1, which makes C mean "no borrow": 2 - 3 gives 0xFFFFFFFF with C
        // clear.
        if (op & 0x200)
            r = AddWithCarry(c.r_[rn], ~b, 1, cf, vf);
        else
            r = AddWithCarry(c.r_[rn], b, 0, cf, vf);
        c.r_[rd] = r;
        SetNZCV(c, r, cf, vf);
    }

    // The value is at most 0xFF, so N always ends up clear; C and V keep their old values.
    static void MovImm(TarnCore& c, uint32_t op) {
        c.r_[(op >> 8) & 7] = op & 0xFF;
        SetNZ(c, op & 0xFF);
    }

    // Compare / add / subtract immediate.
    static void ArithImm(TarnCore& c, uint32_t op) {
        unsigned rd = (op >> 8) & 7;
        uint32_t imm = op & 0xFF, cf, vf, r;
        // The top five bits are 5 for compare, 6 for add and 7 for subtract, so compare and
        // subtract share the second branch.
        if ((op >> 11) == 0x06)
            r = AddWithCarry(c.r_[rd], imm, 0, cf, vf);
        else
            r = AddWithCarry(c.r_[rd], ~imm, 1, cf, vf);
        // Compare stops at the flags and leaves the register alone.
        if ((op >> 11) != 0x05) c.r_[rd] = r;
        SetNZCV(c, r, cf, vf);
    }

    // Register ALU operations, one executor per opcode (bits 9-6).
    static void AluShift(TarnCore& c, uint32_t op, unsigned type) {
        unsigned rd = op & 7;
        uint32_t cf;
        // Just the low byte of the count register matters, so a count of 0x100 acts as 0. Counts
        // of 32 and above are passed on as they are: 1 shifted left by 32 gives 0 with carry 1.
        uint32_t r = alu::ShiftReg(c.r_[rd], type, c.r_[(op >> 3) & 7] & 0xFF, c.c_, cf);
        c.r_[rd] = r;
        SetNZ(c, r);
        c.c_ = cf;
    }
    // The operation is a template argument, so each instance has the plain Executor signature and
    // fits into the table below. V and C stay untouched, even for mul.
    template <uint32_t (*F)(uint32_t, uint32_t)>
    static void AluLogical(TarnCore& c, uint32_t op) {
        unsigned rd = op & 7;
        uint32_t r = F(c.r_[rd], c.r_[(op >> 3) & 7]);
        c.r_[rd] = r;
        SetNZ(c, r);
    }
    // Arithmetic a + (invert ? ~b : b) + carry-in; `keep` writes the result back.
    template <bool invert, int carry, bool keep>
    static void AluArith(TarnCore& c, uint32_t op) {
        unsigned rd = op & 7;
        uint32_t b = c.r_[(op >> 3) & 7];
        uint32_t cf, vf;
        // A carry argument of -1 stands for the current C flag, as adc and sbc need. With C clear,
        // sbc of 5 and 5 is 5 + ~5 + 0 = 0xFFFFFFFF, a borrow.
        uint32_t cin = carry < 0 ? c.c_ : static_cast<uint32_t>(carry);
        uint32_t r = AddWithCarry(c.r_[rd], invert ? ~b : b, cin, cf, vf);
        // False for cmp and cmn, which set flags without changing rd.
        if (keep) c.r_[rd] = r;
        SetNZCV(c, r, cf, vf);
    }
    // Kept apart from AluArith because rd is not an input here: the sum is 0 + ~b + 1. Negating 0
    // carries out, so it sets both Z and C.
    static void AluNeg(TarnCore& c, uint32_t op) {
        unsigned rd = op & 7;
        uint32_t cf, vf;
        uint32_t r = AddWithCarry(0, ~c.r_[(op >> 3) & 7], 1, cf, vf);
        c.r_[rd] = r;
        SetNZCV(c, r, cf, vf);
    }
    static void AluTst(TarnCore& c, uint32_t op) { SetNZ(c, c.r_[op & 7] & c.r_[(op >> 3) & 7]); }
    static void AluLsl(TarnCore& c, uint32_t op) { AluShift(c, op, 0); }
    static void AluLsr(TarnCore& c, uint32_t op) { AluShift(c, op, 1); }
    static void AluAsr(TarnCore& c, uint32_t op) { AluShift(c, op, 2); }
    static void AluRor(TarnCore& c, uint32_t op) { AluShift(c, op, 3); }
    static uint32_t And(uint32_t a, uint32_t b) { return a & b; }
    static uint32_t Eor(uint32_t a, uint32_t b) { return a ^ b; }
    static uint32_t Orr(uint32_t a, uint32_t b) { return a | b; }
    static uint32_t Mul(uint32_t a, uint32_t b) { return a * b; }
    static uint32_t Bic(uint32_t a, uint32_t b) { return a & ~b; }
    static uint32_t Mvn(uint32_t, uint32_t b) { return ~b; }

    // The position is the opcode, so the order must not change: and, eor, lsl, lsr, asr, adc, sbc,
    // ror, tst, neg, cmp, cmn, orr, mul, bic, mvn.
    static constexpr Executor kAluOps[16] = {
        AluLogical<And>,           AluLogical<Eor>,           AluLsl,          AluLsr,          AluAsr,
        AluArith<false, -1, true>, AluArith<true, -1, true>,  AluRor,          AluTst,          AluNeg,
        AluArith<true, 1, false>,  AluArith<false, 0, false>, AluLogical<Orr>, AluLogical<Mul>, AluLogical<Bic>,
        AluLogical<Mvn>,
    };

    // High-register operations and exchange.
    static void HighReg(TarnCore& c, uint32_t op) {
        // The destination number is split: bit 7 of the instruction supplies its bit 3, above the
        // low three bits. The source is a plain four-bit field in bits 6-3.
        unsigned rd = (op & 7) | ((op >> 4) & 8), rm = (op >> 3) & 15;
        // Read before anything is written, so a branch-link-exchange through r14 still uses the
        // old value after Exchange replaces the link. Reading r15 gives the instruction address +
        // 4.
        uint32_t b = c.r_[rm];
        switch ((op >> 8) & 3) {
            case 0:
                WriteHigh(c, rd, c.r_[rd] + b);
                return;
            case 1: {
                // The compare is the one operation in this group that changes flags.
                uint32_t cf, vf, r = AddWithCarry(c.r_[rd], ~b, 1, cf, vf);
                SetNZCV(c, r, cf, vf);
                return;
            }
            case 2:
                WriteHigh(c, rd, b);
                return;
            default:
                Exchange(c, op, b);
                return;
        }
    }
    // Writes to r15 go to pc_, the address to run next, while r_[15] serves as the operand value.
    // Bit 0 is dropped and the state stays Wren, so 0x3005 becomes 0x3004.
    static void WriteHigh(TarnCore& c, unsigned rd, uint32_t v) {
        if (rd == 15)
            c.pc_ = v & ~1u;
        else
            c.r_[rd] = v;
    }
    static void Exchange(TarnCore& c, uint32_t op, uint32_t target) {
        if (op & 0x80) {  // branch-link-exchange through a register
            // Checked before the link is written, so r14 is intact when the instruction is
            // undefined.
            if (!V5(c)) {
                c.UndefinedInstr();
                return;
            }
            // Bit 0 is set so that a later bx through r14 returns to Wren state.
            c.r_[14] = (c.curPc_ + 2) | 1;
        }
        c.wren_ = target & 1;
        // Wren targets are aligned to a halfword and Tarn targets to a word, so both low bits are
        // cleared for the latter.
        c.pc_ = c.wren_ ? (target & ~1u) : (target & ~3u);
    }

    static void AluOrHighReg(TarnCore& c, uint32_t op) {
        if (op & 0x400)
            HighReg(c, op);
        else
            kAluOps[(op >> 6) & 15](c, op);
    }

    // Loads a word rotated by the address's byte offset, as unaligned word loads do.
    static void LoadWordTo(TarnCore& c, uint32_t addr, unsigned rd, bool rotate) {
        uint32_t v;
        // On a failed load the destination register keeps its value.
        if (!c.Load(addr, 4, v)) {
            c.DataAbort();
            return;
        }
        c.r_[rd] = rotate ? Ror(v, (addr & 3) * 8) : v;
    }

    // Load relative to the PC.
    static void LoadLiteral(TarnCore& c, uint32_t op) {
        // The PC is rounded down to a word first: at an address ending in 2 it reads as 4 more,
        // ending in 6, and the base ends in 4. The eight-bit offset counts words, so it reaches up
        // to 1020 bytes forward.
        LoadWordTo(c, (c.r_[15] & ~3u) + ((op & 0xFF) << 2), (op >> 8) & 7, false);
    }

    // Register-offset transfers: size and sign by bits 11-9.
    struct RegOffsetForm {
        unsigned size;
        bool load;
        // Applied to loads; the store rows carry Plain merely to fill the field, since RegOffset
        // returns before using it.
        uint32_t (*extend)(uint32_t addr, uint32_t v);
    };
    static uint32_t Plain(uint32_t, uint32_t v) { return v; }
    static uint32_t Signed8(uint32_t, uint32_t v) { return alu::SignExtend8(v); }
    static uint32_t Signed16(uint32_t, uint32_t v) { return static_cast<uint32_t>(static_cast<int16_t>(v)); }
    // Indexed by bits 11-9. The signed byte load sits at 3, among the stores, so no single bit
    // tells loads from stores and each row needs its own flag.
    static constexpr RegOffsetForm kRegOffsetForms[8] = {
        {4, false, Plain}, {2, false, Plain}, {1, false, Plain}, {1, true, Signed8},
        {4, true, Plain},  {2, true, Plain},  {1, true, Plain},  {2, true, Signed16},
    };
    static void RegOffset(TarnCore& c, uint32_t op) {
        unsigned rd = op & 7;
        uint32_t addr = c.r_[(op >> 3) & 7] + c.r_[(op >> 6) & 7];
        const RegOffsetForm& f = kRegOffsetForms[(op >> 9) & 7];
        if (!f.load) {
            if (!c.StoreSingle(addr, f.size, c.r_[rd])) c.DataAbort();
            return;
        }
        uint32_t v;
        // The value goes through a local, so an abort leaves rd intact, which matters when rd is
        // also the base or offset register.
        if (!c.LoadSingle(addr, f.size, v)) {
            c.DataAbort();
            return;
        }
        c.r_[rd] = f.extend(addr, v);
    }

    // Shared by the immediate-offset and sp-relative forms, which have no sign-extending variants.
    static void TransferTo(TarnCore& c, uint32_t addr, unsigned size, unsigned rd, bool load) {
        if (!load) {
            if (!c.StoreSingle(addr, size, c.r_[rd])) c.DataAbort();
            return;
        }
        uint32_t v;
        if (!c.LoadSingle(addr, size, v)) {
            c.DataAbort();
            return;
        }
        c.r_[rd] = v;
    }

    // Immediate-offset word, byte and halfword transfers.
    static void ImmOffset(TarnCore& c, uint32_t op) {
        unsigned top = op >> 11;
        // The groups are 0x0C-0x0D for words, 0x0E-0x0F for bytes and 0x10-0x11 for halfwords. The
        // halfword test comes first because the other test would take 0x10 and 0x11 for words.
        unsigned size = top >= 0x10 ? 2 : (top & 2) ? 1 : 4;
        // The offset counts units of the transfer size, so field value 3 means 12 bytes for a
        // word, 6 for a halfword and 3 for a byte.
        uint32_t addr = c.r_[(op >> 3) & 7] + ((op >> 6) & 31) * size;
        TransferTo(c, addr, size, op & 7, op & 0x800);
    }

    // Stack-pointer relative.
    static void SpRelative(TarnCore& c, uint32_t op) {
        TransferTo(c, c.r_[13] + ((op & 0xFF) << 2), 4, (op >> 8) & 7, op & 0x800);
    }

    // Uses the same word-aligned base as LoadLiteral, but yields the address itself and leaves the
    // flags alone.
    static void AddressFromPc(TarnCore& c, uint32_t op) { c.r_[(op >> 8) & 7] = (c.r_[15] & ~3u) + ((op & 0xFF) << 2); }
    static void AddressFromSp(TarnCore& c, uint32_t op) { c.r_[(op >> 8) & 7] = c.r_[13] + ((op & 0xFF) << 2); }

    // Miscellaneous: stack adjust, push, pop, breakpoint.
    static void Misc(TarnCore& c, uint32_t op) {
        switch ((op >> 8) & 15) {
            case 0x0: {
                // Seven bits count words, giving 0 to 508 bytes, and bit 7 is the direction: -16
                // is encoded as 4 with bit 7 set.
                uint32_t imm = (op & 0x7F) << 2;
                c.r_[13] = (op & 0x80) ? c.r_[13] - imm : c.r_[13] + imm;
                return;
            }
            case 0x4:
            case 0x5:  // push, optionally with the LR
                // Bit 8 adds r14 to the list, so {r1, r2, lr} becomes 0x4006. The flags ask for
                // decrement before with write-back, which leaves sp on the lowest stored word.
                c.BlockTransfer(13, (op & 0xFF) | ((op & 0x100) ? 0x4000u : 0u), false, true, true, false, false);
                return;
            case 0xC:
            case 0xD:  // pop, optionally into the PC
                // Bit 8 adds r15 here, so {r3, r4, pc} becomes 0x8018. Increment after with
                // write-back is the mirror image of push, so a matching pair restores sp.
                c.BlockTransfer(13, (op & 0xFF) | ((op & 0x100) ? 0x8000u : 0u), true, false, true, true, false);
                return;
            case 0xE:
                if (V5(c)) {
                    c.Breakpoint(op & 0xFF);
                    return;
                }
                break;
            default:
                // Returns true when it has handled the instruction; otherwise control falls out of
                // the switch to the undefined-instruction exception.
                if (ExecuteGenerationWrenMisc(c, op)) return;
                break;
        }
        c.UndefinedInstr();
    }

    // Multiple transfers, increment after, with write-back.
    static void Multiple(TarnCore& c, uint32_t op) {
        unsigned rn = (op >> 8) & 7;
        bool load = op & 0x800;
        uint32_t list = op & 0xFF;
        // A load that includes the base keeps the loaded value (no write-back).
        c.BlockTransfer(rn, list, true, false, !(load && (list & (1u << rn))), load, false);
    }

    // Conditional branch, software interrupt.
    static void CondBranch(TarnCore& c, uint32_t op) {
        unsigned cond = (op >> 8) & 15;
        // Condition values 15 and 14 are not conditions in this encoding, so both are dealt with
        // before CondPassed sees the field.
        if (cond == 15) {
            c.Enter(TarnException::SoftwareInterrupt, c.curPc_ + 2);
            return;
        }
        if (cond == 14) {
            c.UndefinedInstr();
            return;
        }
        // The signed byte counts halfwords from the instruction address + 4, reaching -256 to +254
        // bytes. If the condition fails, pc_ is left alone and execution falls through.
        if (c.CondPassed(cond)) c.pc_ = c.r_[15] + (static_cast<uint32_t>(static_cast<int8_t>(op & 0xFF)) << 1);
    }

    static void Branch(TarnCore& c, uint32_t op) {
        // Shifting left by 21 puts the sign, bit 10, at bit 31 and discards the group bits;
        // shifting back by 20 rather than 21 doubles the offset. A field of 0x400 becomes -2048.
        int32_t off = static_cast<int32_t>(op << 21) >> 20;
        c.pc_ = c.r_[15] + static_cast<uint32_t>(off);
    }

    // Second half of a long branch-link-exchange.
    static void LongLinkExchange(TarnCore& c, uint32_t op) {
        if (!V5(c) || (op & 1)) {
            c.UndefinedInstr();
            return;
        }
        // r14 holds the partial target from LongLinkHigh and must be read before the next line
        // replaces it with the return address. The target is a Tarn instruction, hence the word
        // alignment.
        uint32_t target = (c.r_[14] + ((op & 0x7FF) << 1)) & ~3u;
        c.r_[14] = (c.curPc_ + 2) | 1;
        c.pc_ = target;
        c.wren_ = false;
    }

    // First half of a long branch-link: upper offset into the LR.
    static void LongLinkHigh(TarnCore& c, uint32_t op) {
        // The same sign extension as in Branch, but the net shift is 12 to the left, so a field of
        // 0x7FF becomes -4096.
        int32_t off = static_cast<int32_t>(op << 21) >> 9;
        // The link register holds this sum until the second half runs. For a pair at 0x40000 aimed
        // at 0x100, the upper part is -0x40000 and r14 becomes 4; the second half adds 0xFC.
        c.r_[14] = c.r_[15] + static_cast<uint32_t>(off);
    }

    // Second half of a long branch-link.
    static void LongLink(TarnCore& c, uint32_t op) {
        uint32_t target = c.r_[14] + ((op & 0x7FF) << 1);
        // curPc_ is the address of this second half, so the link points just past the pair.
        c.r_[14] = (c.curPc_ + 2) | 1;
        c.pc_ = target & ~1u;
    }

    // Indexed by bits 15-11 of the instruction.
    static constexpr Executor kGroups[32] = {
        ShiftImm,     ShiftImm,    ShiftImm,   AddSub,     MovImm,        ArithImm,         ArithImm,     ArithImm,
        AluOrHighReg, LoadLiteral, RegOffset,  RegOffset,  ImmOffset,     ImmOffset,        ImmOffset,    ImmOffset,
        ImmOffset,    ImmOffset,   SpRelative, SpRelative, AddressFromPc, AddressFromSp,    Misc,         Misc,
        Multiple,     Multiple,    CondBranch, CondBranch, Branch,        LongLinkExchange, LongLinkHigh, LongLink,
    };
};

// The executors change pc_ only to branch, so the caller must have set pc_ to the next
// instruction, as well as r_[15] and curPc_, before this call.
void TarnCore::ExecWren(uint32_t op) { WrenExec::kGroups[(op >> 11) & 31](*this, op); }

}  // namespace vtarget
