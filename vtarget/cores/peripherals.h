// Devices that accompany the virtual cores: the external breakpoint unit, which sits behind a
// core's TAP on scan chain 10 or 11, and a thin trace macrocell on a TAP of its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vtarget/jtag.h"

namespace vcores {

// External breakpoint unit. Its chain (40 bits): data 0..31 and an address byte: bit 7 write,
// bits 2..6 the unit (1 for the first), bits 0..1 the register (0 address value, 2 control
// value, 3 control mask). Reading unit 0, register 1 gives the identification word: the unit
// count in bits 0..4, 0xA in bits 5..8 and the version in bits 9..12. A unit whose control value
// has bit 8 set stops its core before an instruction fetched from its address.
class ExternalBreakUnit : public vtarget::Device {
public:
    ExternalBreakUnit(uint32_t chain, uint32_t units, uint32_t version, uint64_t intest, uint64_t extest);

    const char* Kind() const override { return "tarn_ieu"; }
    vtarget::DataRegister* SelectDataRegister(const vtarget::Tap& tap, uint64_t instruction, uint32_t chain) override;
    bool UsesScanChain(uint64_t instruction) const override { return instruction == intest_ || instruction == extest_; }
    void OnCaptureDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnUpdateDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnPowerChange(const vtarget::Tap& tap, bool on) override;

    uint32_t Chain() const { return chain_; }
    uint32_t IdentificationWord() const { return (units_.size() & 31) | 0xA << 5 | (version_ & 15) << 9; }
    bool AnyEnabled() const;
    // `signals` are the Stopgate control signals of the fetch (size, privilege).
    bool MatchFetch(uint32_t address, uint32_t signals) const;

private:
    struct Unit {
        uint32_t address = 0, control = 0, mask = 0;
    };
    uint32_t Read(unsigned unit, unsigned reg) const;

    uint32_t chain_;
    uint32_t version_;
    uint64_t intest_, extest_;
    std::vector<Unit> units_;
    vtarget::DataRegister reg_{40, "external breakpoint unit"};
    unsigned latchedUnit_ = 0, latchedReg_ = 0;
};

// Trace macrocell: scan chain 6 (40 bits: data 0..31, register 32..38, write bit 39) of its own
// TAP, reached with SCAN_N and INTEST. Update-DR writes the register when the write bit is set
// and latches its number; Capture-DR loads the data bits with the latched register. 128
// registers of 32 bits. Register 0, the control register, starts with the configuration word given
// on the board line and takes writes; register 1, the configuration code (version in bits 31-28),
// is the board line's code and read-only.
class TraceMacrocell : public vtarget::Device {
public:
    static constexpr uint64_t kNoInstruction = ~uint64_t{0};
    // `krx`: an instruction of the TAP that selects the register directly, without SCAN_N (a core
    // whose TAP has no scan chains names one); kNoInstruction for none.
    TraceMacrocell(uint64_t intest, uint32_t configuration, uint32_t code = 0, uint64_t krx = kNoInstruction);

    const char* Kind() const override { return "tarn_trace"; }
    vtarget::DataRegister* SelectDataRegister(const vtarget::Tap& tap, uint64_t instruction, uint32_t chain) override;
    bool UsesScanChain(uint64_t instruction) const override { return instruction == intest_; }
    void OnCaptureDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnUpdateDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnPowerChange(const vtarget::Tap& tap, bool on) override;

    uint32_t Register(unsigned n) const { return n < regs_.size() ? regs_[n] : 0; }

private:
    uint64_t intest_;
    uint64_t krx_;
    uint32_t configuration_;
    uint32_t code_;
    std::array<uint32_t, 128> regs_{};
    vtarget::DataRegister reg_{40, "trace"};
    unsigned latched_ = 0;
};

}  // namespace vcores
