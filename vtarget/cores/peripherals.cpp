/*
 * Models two debug peripherals reached by scan: a set of external breakpoint units that match
 * fetches by address and signals, and a trace macrocell that is a plain register file. Both use
 * the same exchange: an update takes 32 data bits, a register number and a write bit, and latches
 * the number; the next capture returns the latched register. A read therefore needs one scan to
 * name the register and another to fetch it.
 */
#include "vtarget/cores/peripherals.h"

namespace vcores {

ExternalBreakUnit::ExternalBreakUnit(uint32_t chain, uint32_t units, uint32_t version, uint64_t intest, uint64_t extest)
    : chain_(chain), version_(version), intest_(intest), extest_(extest), units_(units) {}

vtarget::DataRegister* ExternalBreakUnit::SelectDataRegister(const vtarget::Tap&, uint64_t instruction,
                                                             uint32_t chain) {
    return UsesScanChain(instruction) && chain == chain_ ? &reg_ : nullptr;
}

uint32_t ExternalBreakUnit::Read(unsigned unit, unsigned reg) const {
    // Unit 0 holds only the identification word, so the breakpoint units count from 1 and unit n
    // is units_[n - 1].
    if (unit == 0) return reg == 1 ? IdentificationWord() : 0;
    if (unit > units_.size()) return 0;
    const Unit& u = units_[unit - 1];
    return reg == 0 ? u.address : reg == 2 ? u.control : reg == 3 ? u.mask : 0;
}

void ExternalBreakUnit::OnCaptureDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg == &reg_) reg_.Write(Read(latchedUnit_, latchedReg_), 0, 32);
}

void ExternalBreakUnit::OnUpdateDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg != &reg_) return;
    const uint32_t data = static_cast<uint32_t>(reg_.Read(0, 32));
    const unsigned byte = static_cast<unsigned>(reg_.Read(32, 8));
    // Bit 7 is the write bit, bits 2-6 the unit and bits 0-1 the register: 0x8A writes register 2,
    // the control, of unit 2. The latch is set before the write is checked, so a refused write
    // still selects what the next capture reads.
    latchedUnit_ = (byte >> 2) & 31;
    latchedReg_ = byte & 3;
    if (!(byte & 0x80) || latchedUnit_ == 0 || latchedUnit_ > units_.size()) return;
    Unit& u = units_[latchedUnit_ - 1];
    if (latchedReg_ == 0)
        u.address = data;
    else if (latchedReg_ == 2)
        u.control = data & 0x1FF;
    else if (latchedReg_ == 3)
        u.mask = data & 0xFF;
}

void ExternalBreakUnit::OnPowerChange(const vtarget::Tap&, bool on) {
    if (on)
        for (Unit& u : units_) u = Unit{};
}

bool ExternalBreakUnit::AnyEnabled() const {
    for (const Unit& u : units_)
        if (u.control & 0x100) return true;
    return false;
}

bool ExternalBreakUnit::MatchFetch(uint32_t address, uint32_t signals) const {
    for (const Unit& u : units_)
        if ((u.control & 0x100) && u.address == address && ((signals ^ u.control) & ~u.mask & 0xFF) == 0) return true;
    return false;
}

TraceMacrocell::TraceMacrocell(uint64_t intest, uint32_t configuration, uint32_t code, uint64_t krx)
    : intest_(intest), krx_(krx), configuration_(configuration), code_(code) {
    regs_[0] = configuration_;
    regs_[1] = code_;
}

vtarget::DataRegister* TraceMacrocell::SelectDataRegister(const vtarget::Tap&, uint64_t instruction, uint32_t chain) {
    // With an instruction of its own the macrocell ignores the chain number; otherwise it is chain
    // 6 under INTEST.
    if (krx_ != kNoInstruction) return instruction == krx_ ? &reg_ : nullptr;
    return instruction == intest_ && chain == 6 ? &reg_ : nullptr;
}

void TraceMacrocell::OnCaptureDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg == &reg_) reg_.Write(regs_[latched_], 0, 32);
}

void TraceMacrocell::OnUpdateDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg != &reg_) return;
    latched_ = static_cast<unsigned>(reg_.Read(32, 7));
    // Register 1 cannot be written. Register 0 can, and gets its configuration back at power-on.
    if (reg_.Bit(39) && latched_ != 1) regs_[latched_] = static_cast<uint32_t>(reg_.Read(0, 32));
}

void TraceMacrocell::OnPowerChange(const vtarget::Tap&, bool on) {
    if (!on) return;
    regs_.fill(0);
    regs_[0] = configuration_;
    regs_[1] = code_;
    latched_ = 0;
}

}  // namespace vcores
