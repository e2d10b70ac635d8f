/*
 * Puts a 48-bit debug chain and a debug override on top of the Cp15Tarn52x cache model. MRC, MCR
 * and the chain's Update all reach registers through Transfer, which handles the ones special to
 * this core, offers others to the base class and keeps the rest in a plain map. A chain transfer
 * takes effect inside Update; the captures that follow only hold back its ready bit.
 */
#include "vtarget/cores/cp15_tarn519.h"

namespace vcores {

namespace {

using F = vtarget::CoprocFields;

constexpr uint64_t kCommand = uint64_t{1} << 32;
constexpr uint64_t kWrite = uint64_t{1} << 47;
constexpr uint32_t kCleanAll = 0x80000;  // CRn 15 bit 19: test and clean cleans every line
constexpr uint32_t kFaultStatusData = 0x8;

}  // namespace

Cp15Tarn519::Cp15Tarn519(uint32_t idRegister, uint32_t readyDelay, vtarget::MemoryMap& memory,
                         const vtarget::TarnCore& cpu)
    : Cp15Tarn52x(idRegister, 0, memory, cpu), chain519_(kBits519, "coprocessor 15"), readyDelay_(readyDelay) {}

void Cp15Tarn519::Reset() {
    Cp15Tarn52x::Reset();
    override_ = overrideControl_ = crn15_ = faultAddress_ = latch_ = readyLeft_ = 0;
    pending_ = false;
    others_.clear();
}

// The address and the kind of access do not matter: control bit 0 and the debug override alone
// decide.
Cp15Tarn52x::Attributes Cp15Tarn519::Decide(uint32_t, bool) const {
    if (!(control_ & 1)) return Attributes{true, false, false};
    return Attributes{true, true, !DebugOverride()};
}

void Cp15Tarn519::DataAborted(uint32_t address) {
    faultStatus_[0] = kFaultStatusData;
    faultAddress_ = address;
}

void Cp15Tarn519::TestAndClean() {
    for (auto& [line, d] : data_) {
        if (!d.dirty) continue;
        CleanLine(line, d);
        if (!(crn15_ & kCleanAll)) return;
    }
}

// value is input for a write and output for a read. The special registers must be tested first, or
// the base class or the map would take them.
bool Cp15Tarn519::Transfer(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2, bool write, uint32_t* value) {
    if (crn == 15 && opc1 == 7 && crm <= 1 && opc2 == 0) {
        uint32_t& r = crm == 1 ? override_ : overrideControl_;
        if (write)
            r = *value;
        else
            *value = r;
        // The override changes how accesses meet the data cache: no line fills meanwhile.
        test_ = DebugOverride() ? 0x400u : 0u;
        return true;
    }
    if (crn == 15 && opc1 == 0 && crm == 0 && opc2 == 0) {
        if (write)
            crn15_ = *value;
        else
            *value = crn15_;
        return true;
    }
    if (crn == 6 && opc1 == 0 && crm == 0 && opc2 == 0) {
        if (write)
            faultAddress_ = *value;
        else
            *value = faultAddress_;
        return true;
    }
    if (crn == 7 && crm == 10 && opc2 == 3 && opc1 == 0 && !write) {
        TestAndClean();
        *value = 0;
        return true;
    }
    // CRn 2 and 3 are the translation table base and the domains here, not the protection unit's
    // region bits; they, the fault address and the process id are whole words the model keeps.
    if (opc1 == 0 && crn != 15 && crn != 13 && crn != 6 && crn != 2 && crn != 3) {
        if (write ? WriteCp(crn, crm, opc2, *value) : ReadCp(crn, crm, opc2, value)) return true;
    }
    // Same packing as the chain's code field: CRn 2 with the rest 0 is 0x20. A register never
    // written reads as 0.
    const uint32_t code = crm | crn << 4 | opc2 << 8 | opc1 << 11;
    if (write)
        others_[code] = *value;
    else
        *value = others_.count(code) ? others_[code] : 0;
    return crn != 0;
}

bool Cp15Tarn519::Mrc(vtarget::TarnCore&, uint32_t instr, uint32_t& value) {
    return Transfer(F::Opc1(instr), F::CRn(instr), F::CRm(instr), F::Opc2(instr), false, &value);
}

bool Cp15Tarn519::Mcr(vtarget::TarnCore&, uint32_t instr, uint32_t value) {
    return F::CRn(instr) != 0 && Transfer(F::Opc1(instr), F::CRn(instr), F::CRm(instr), F::Opc2(instr), true, &value);
}

void Cp15Tarn519::Capture() {
    // With a delay of 2, two captures count down and show the ready bit clear, and the third shows
    // it set; with 0 the first does. kNeverCompletes leaves pending_ set until Reset.
    if (pending_ && readyLeft_ != kNeverCompletes) {
        if (readyLeft_ == 0)
            pending_ = false;
        else
            --readyLeft_;
    }
    const bool ready = !pending_;
    chain519_.Write(uint64_t{latch_} | (ready ? kCommand : 0), 0, kBits519);
}

void Cp15Tarn519::Update() {
    const uint64_t bits = chain519_.Read(0, kBits519);
    uint32_t data = static_cast<uint32_t>(bits);
    if (!(bits & kCommand)) {
        // The scans that poll for the end of a transfer leave its result alone.
        if (!pending_) latch_ = data;
        return;
    }
    // Bits 33 to 46 hold the code: 0x10 unpacks to CRn 1 with the rest 0.
    const uint32_t code = static_cast<uint32_t>(bits >> 33) & 0x3FFF;
    const bool write = (bits & kWrite) != 0;
    Transfer((code >> 11) & 7, (code >> 4) & 15, code & 15, (code >> 8) & 7, write, &data);
    // The result is latched at once, so captures carry it even before the ready bit is set.
    latch_ = data;
    pending_ = true;
    readyLeft_ = readyDelay_;
}

}  // namespace vcores
