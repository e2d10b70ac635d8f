// The Wren-state (16-bit) instruction executor.
#include "vtarget/cpu/alu.h"
#include "vtarget/cpu/tarn_core.h"

namespace vtarget {

using alu::AddWithCarry;
using alu::Ror;

void TarnCore::ExecWren(uint32_t op) {
    auto setNZ = [this](uint32_t r) {
        n_ = r >> 31;
        z_ = r == 0;
    };
    auto setNZCV = [this](uint32_t r, uint32_t cf, uint32_t vf) {
        n_ = r >> 31;
        z_ = r == 0;
        c_ = cf;
        v_ = vf;
    };
    const bool v5 = arch_ == TarnArch::V5TE;

    switch (op >> 11) {
        case 0x00:
        case 0x01:
        case 0x02: {  // shift by immediate
            unsigned rd = op & 7, rm = (op >> 3) & 7;
            uint32_t cf;
            uint32_t r = alu::ShiftImm(r_[rm], op >> 11, (op >> 6) & 31, c_, cf);
            r_[rd] = r;
            setNZ(r);
            c_ = cf;
            return;
        }
        case 0x03: {  // add / subtract, register or 3-bit immediate
            unsigned rd = op & 7, rn = (op >> 3) & 7, x = (op >> 6) & 7;
            uint32_t b = (op & 0x400) ? x : r_[x];
            uint32_t cf, vf, r;
            if (op & 0x200)
                r = AddWithCarry(r_[rn], ~b, 1, cf, vf);
            else
                r = AddWithCarry(r_[rn], b, 0, cf, vf);
            r_[rd] = r;
            setNZCV(r, cf, vf);
            return;
        }
        case 0x04:  // move immediate
        {
            unsigned rd = (op >> 8) & 7;
            r_[rd] = op & 0xFF;
            setNZ(op & 0xFF);
            return;
        }
        case 0x05:
        case 0x06:
        case 0x07: {  // compare / add / subtract immediate
            unsigned rd = (op >> 8) & 7;
            uint32_t imm = op & 0xFF, cf, vf, r;
            if ((op >> 11) == 0x06)
                r = AddWithCarry(r_[rd], imm, 0, cf, vf);
            else
                r = AddWithCarry(r_[rd], ~imm, 1, cf, vf);
            if ((op >> 11) != 0x05) r_[rd] = r;
            setNZCV(r, cf, vf);
            return;
        }
        case 0x08:
            if (!(op & 0x400)) {  // register ALU operations
                unsigned rd = op & 7, rm = (op >> 3) & 7;
                uint32_t a = r_[rd], b = r_[rm], r, cf = c_, vf = v_;
                switch ((op >> 6) & 15) {
                    case 0x0:
                        r_[rd] = r = a & b;
                        setNZ(r);
                        return;
                    case 0x1:
                        r_[rd] = r = a ^ b;
                        setNZ(r);
                        return;
                    case 0x2:
                        r = alu::ShiftReg(a, 0, b & 0xFF, c_, cf);
                        break;
                    case 0x3:
                        r = alu::ShiftReg(a, 1, b & 0xFF, c_, cf);
                        break;
                    case 0x4:
                        r = alu::ShiftReg(a, 2, b & 0xFF, c_, cf);
                        break;
                    case 0x5:
                        r_[rd] = r = AddWithCarry(a, b, c_, cf, vf);
                        setNZCV(r, cf, vf);
                        return;
                    case 0x6:
                        r_[rd] = r = AddWithCarry(a, ~b, c_, cf, vf);
                        setNZCV(r, cf, vf);
                        return;
                    case 0x7:
                        r = alu::ShiftReg(a, 3, b & 0xFF, c_, cf);
                        break;
                    case 0x8:
                        setNZ(a & b);
                        return;
                    case 0x9:
                        r_[rd] = r = AddWithCarry(0, ~b, 1, cf, vf);
                        setNZCV(r, cf, vf);
                        return;
                    case 0xA:
                        r = AddWithCarry(a, ~b, 1, cf, vf);
                        setNZCV(r, cf, vf);
                        return;
                    case 0xB:
                        r = AddWithCarry(a, b, 0, cf, vf);
                        setNZCV(r, cf, vf);
                        return;
                    case 0xC:
                        r_[rd] = r = a | b;
                        setNZ(r);
                        return;
                    case 0xD:
                        r_[rd] = r = a * b;
                        setNZ(r);
                        return;
                    case 0xE:
                        r_[rd] = r = a & ~b;
                        setNZ(r);
                        return;
                    default:
                        r_[rd] = r = ~b;
                        setNZ(r);
                        return;
                }
                r_[rd] = r;  // the shifts
                setNZ(r);
                c_ = cf;
                return;
            } else {  // high-register operations and exchange
                unsigned rd = (op & 7) | ((op >> 4) & 8), rm = (op >> 3) & 15;
                uint32_t b = r_[rm];
                switch ((op >> 8) & 3) {
                    case 0: {
                        uint32_t r = r_[rd] + b;
                        if (rd == 15)
                            pc_ = r & ~1u;
                        else
                            r_[rd] = r;
                        return;
                    }
                    case 1: {
                        uint32_t cf, vf, r = AddWithCarry(r_[rd], ~b, 1, cf, vf);
                        setNZCV(r, cf, vf);
                        return;
                    }
                    case 2:
                        if (rd == 15)
                            pc_ = b & ~1u;
                        else
                            r_[rd] = b;
                        return;
                    default:
                        if (op & 0x80) {  // branch-link-exchange through a register
                            if (!v5) break;
                            r_[14] = (curPc_ + 2) | 1;
                        }
                        wren_ = b & 1;
                        pc_ = wren_ ? (b & ~1u) : (b & ~3u);
                        return;
                }
                UndefinedInstr();
                return;
            }
        case 0x09: {  // load relative to the PC
            uint32_t addr = (r_[15] & ~3u) + ((op & 0xFF) << 2), v;
            if (!Load(addr, 4, v)) {
                DataAbort();
                return;
            }
            r_[(op >> 8) & 7] = v;
            return;
        }
        case 0x0A:
        case 0x0B: {  // register-offset transfers
            unsigned rd = op & 7;
            uint32_t addr = r_[(op >> 3) & 7] + r_[(op >> 6) & 7], v;
            switch ((op >> 9) & 7) {
                case 0:
                    if (!Store(addr, 4, r_[rd])) DataAbort();
                    return;
                case 1:
                    if (!Store(addr, 2, r_[rd])) DataAbort();
                    return;
                case 2:
                    if (!Store(addr, 1, r_[rd])) DataAbort();
                    return;
                case 3:
                    if (!Load(addr, 1, v)) break;
                    r_[rd] = alu::SignExtend8(v);
                    return;
                case 4:
                    if (!Load(addr, 4, v)) break;
                    r_[rd] = Ror(v, (addr & 3) * 8);
                    return;
                case 5:
                    if (!Load(addr, 2, v)) break;
                    r_[rd] = v;
                    return;
                case 6:
                    if (!Load(addr, 1, v)) break;
                    r_[rd] = v;
                    return;
                default:
                    if (!Load(addr, 2, v)) break;
                    r_[rd] = static_cast<uint32_t>(static_cast<int16_t>(v));
                    return;
            }
            DataAbort();
            return;
        }
        case 0x0C:
        case 0x0D:
        case 0x0E:
        case 0x0F:
        case 0x10:
        case 0x11: {  // immediate-offset word, byte and halfword transfers
            unsigned rd = op & 7, top = op >> 11;
            unsigned size = top >= 0x10 ? 2 : (top & 2) ? 1 : 4;
            bool load = op & 0x800;
            uint32_t addr = r_[(op >> 3) & 7] + ((op >> 6) & 31) * size, v;
            if (load) {
                if (!Load(addr, size, v)) {
                    DataAbort();
                    return;
                }
                r_[rd] = size == 4 ? Ror(v, (addr & 3) * 8) : v;
            } else if (!Store(addr, size, r_[rd])) {
                DataAbort();
            }
            return;
        }
        case 0x12:
        case 0x13: {  // stack-pointer relative
            unsigned rd = (op >> 8) & 7;
            uint32_t addr = r_[13] + ((op & 0xFF) << 2), v;
            if (op & 0x800) {
                if (!Load(addr, 4, v)) {
                    DataAbort();
                    return;
                }
                r_[rd] = Ror(v, (addr & 3) * 8);
            } else if (!Store(addr, 4, r_[rd])) {
                DataAbort();
            }
            return;
        }
        case 0x14:  // address from the PC
            r_[(op >> 8) & 7] = (r_[15] & ~3u) + ((op & 0xFF) << 2);
            return;
        case 0x15:  // address from the SP
            r_[(op >> 8) & 7] = r_[13] + ((op & 0xFF) << 2);
            return;
        case 0x16:
        case 0x17:  // miscellaneous
            switch ((op >> 8) & 15) {
                case 0x0: {
                    uint32_t imm = (op & 0x7F) << 2;
                    r_[13] = (op & 0x80) ? r_[13] - imm : r_[13] + imm;
                    return;
                }
                case 0x4:
                case 0x5:  // push, optionally with the LR
                    BlockTransfer(13, (op & 0xFF) | ((op & 0x100) ? 0x4000u : 0u), false, true, true, false, false);
                    return;
                case 0xC:
                case 0xD:  // pop, optionally into the PC
                    BlockTransfer(13, (op & 0xFF) | ((op & 0x100) ? 0x8000u : 0u), true, false, true, true, false);
                    return;
                case 0xE:
                    if (v5) {
                        Breakpoint(op & 0xFF);
                        return;
                    }
                    break;
                default:
                    break;
            }
            UndefinedInstr();
            return;
        case 0x18:
        case 0x19: {  // multiple transfers, increment after, with write-back
            unsigned rn = (op >> 8) & 7;
            bool load = op & 0x800;
            uint32_t list = op & 0xFF;
            // A load that includes the base keeps the loaded value (no write-back).
            BlockTransfer(rn, list, true, false, !(load && (list & (1u << rn))), load, false);
            return;
        }
        case 0x1A:
        case 0x1B: {  // conditional branch, software interrupt
            unsigned cond = (op >> 8) & 15;
            if (cond == 15) {
                Enter(TarnException::SoftwareInterrupt, curPc_ + 2);
                return;
            }
            if (cond == 14) {
                UndefinedInstr();
                return;
            }
            if (CondPassed(cond)) pc_ = r_[15] + (static_cast<uint32_t>(static_cast<int8_t>(op & 0xFF)) << 1);
            return;
        }
        case 0x1C: {  // unconditional branch
            int32_t off = static_cast<int32_t>(op << 21) >> 20;
            pc_ = r_[15] + static_cast<uint32_t>(off);
            return;
        }
        case 0x1D: {  // second half of a long branch-link-exchange
            if (!v5 || (op & 1)) {
                UndefinedInstr();
                return;
            }
            uint32_t target = (r_[14] + ((op & 0x7FF) << 1)) & ~3u;
            r_[14] = (curPc_ + 2) | 1;
            pc_ = target;
            wren_ = false;
            return;
        }
        case 0x1E: {  // first half of a long branch-link: upper offset into the LR
            int32_t off = static_cast<int32_t>(op << 21) >> 9;
            r_[14] = r_[15] + static_cast<uint32_t>(off);
            return;
        }
        default: {  // second half of a long branch-link
            uint32_t target = r_[14] + ((op & 0x7FF) << 1);
            r_[14] = (curPc_ + 2) | 1;
            pc_ = target & ~1u;
            return;
        }
    }
}

}  // namespace vtarget
