// The system control coprocessor of the virtual Tarn519 core: a memory management unit (every
// address mapped, cacheable and bufferable while it is on: control bits 0 and 2 turn the
// write-back data cache on, bit 12 the instruction cache), the caches of the Tarn521/522 model,
// and a debug override register. The translation table base (CRn 2), the domain access control
// (CRn 3), the fault address (CRn 6) and the process id (CRn 13) hold whole words as written. A
// data access that aborts sets the data fault status (CRn 5, 0x8) and the fault address.
//
// Scan chain 15, 48 bits, not reversed: bits 0-31 data, bit 32 command / ready, bits 33-46 the
// transfer code (CRm bits 0-3, CRn bits 4-7, opcode 2 bits 8-10, opcode 1 bits 11-13), bit 47
// write. An update with bit 32 set performs the coded transfer: a write takes the data bits as
// they are (what was captured, or what the debugger wrote there); a read leaves the register in
// the data latch. An update with bit 32 clear sets the data latch to the data bits, unless a
// transfer is under way. Each capture loads the data latch and, once the transfer has finished,
// bit 32. A transfer finishes after
// `readyDelay` captures (kNeverCompletes: never).
//
// Transfers besides the model's registers: CRn 15 opcode 1 7 CRm 1 the debug override word, CRm 0
// the override control. While the word has bits 0-5 set and the control is 5, data accesses are
// write-through and a read miss allocates no line (the debugger's accesses meet the dirty lines
// and leave them). CRn 7 CRm 10 opcode 2 3 (test and clean, a read) cleans one dirty line, or all
// of them while bit 19 of CRn 15 (opcode 1 0, CRm 0) is set.
#pragma once

#include <map>

#include "vtarget/cores/cp15_tarn52x.h"

namespace vcores {

class Cp15Tarn519 : public Cp15Tarn52x {
public:
    static constexpr uint32_t kBits519 = 48;

    Cp15Tarn519(uint32_t idRegister, uint32_t readyDelay, vtarget::MemoryMap& memory, const vtarget::TarnCore& cpu);

    vtarget::DataRegister& Chain() override { return chain519_; }
    void Capture() override;
    void Update() override;
    void Reset() override;
    bool Mcr(vtarget::TarnCore& core, uint32_t instr, uint32_t value) override;
    bool Mrc(vtarget::TarnCore& core, uint32_t instr, uint32_t& value) override;

    // Views for tests.
    bool DebugOverride() const { return (override_ & 63) == 63 && overrideControl_ == 5; }
    uint32_t OverrideWord() const { return override_; }

protected:
    Attributes Decide(uint32_t address, bool fetch) const override;
    void DataAborted(uint32_t address) override;

private:
    bool Transfer(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2, bool write, uint32_t* value);
    void TestAndClean();

    vtarget::DataRegister chain519_;
    uint32_t readyDelay_;
    uint32_t override_ = 0, overrideControl_ = 0, crn15_ = 0, faultAddress_ = 0;
    std::map<uint32_t, uint32_t> others_;  // registers the model only keeps, by transfer code
    uint32_t latch_ = 0;
    uint32_t readyLeft_ = 0;
    bool pending_ = false;  // a transfer is under way (bit 32 reads clear)
};

}  // namespace vcores
