// The system control coprocessor of the virtual Tarn521 and Tarn522 cores: a protection unit,
// separate data and instruction caches, and scan chain 15 addressed by a 6-bit code.
//
// Registers as the core's own code reaches them (MRC and MCR, opcode 1 zero): CRn 0 ID (opcode 2
// 0) and cache type (opcode 2 1); 1 control (bit 0 protection unit, bit 2 data cache, bit 12
// instruction cache); 2 cacheable bits, one per region (opcode 2 0 data side, 1 instruction side);
// 3 bufferable bits (data side); 5 fault status (opcode 2 0 data, 1 instruction); 6 region n = CRm
// (opcode 2 0 data, 1 instruction; bit 0 enable, bits 1-5 size N for 2^(N+1) bytes, bits 12-31
// base); 7 cache operations (CRm 5 invalidate the instruction cache, 6 the data cache, 7 both, 10
// clean the data line at an address (opcode 2 1) or a set and way (opcode 2 2), 14 clean and
// invalidate, 10 with opcode 2 4 drains the write buffer); 9 lockdown words; 15 the test register.
//
// The protection unit (control bit 0) decides every access of the core: the highest-numbered
// enabled region that holds the address gives its cacheable and bufferable bits; an address in no
// region aborts. The instruction side uses its own region (opcode 2 1) when that one is enabled.
// Without the unit nothing is cached.
//
// The data cache (16-byte lines, 64 sets of 4 ways, lines allocated by cacheable reads): a write that hits a
// line of a cacheable and bufferable region stays in the line (write-back, the line is dirty); any
// other write goes to memory and updates a line it hits. Reads of uncacheable regions go to memory.
// With test-register bit 0x400 set, a read miss allocates no line. Dirty lines reach memory only
// when they are cleaned. The instruction cache (32-byte lines, 32 sets of 4 ways) holds the lines
// fetched from cacheable regions while control bit 12 is set; nothing but an invalidation removes
// them. (A read of the core at its own PC counts as a fetch.)
//
// Scan chain 15, 39 bits, not reversed: bits 0-31 data, bits 32-37 code, bit 38 write. An update
// with the write bit writes the coded register; without it the code is latched and each capture
// loads the data bits with the latched register. Codes: 0 and 8 ID, 1 cache type, 2 control, 4 and
// 5 cacheable bits (data, instruction), 6 bufferable bits, 10 and 11 fault status, 14 invalidate
// the data cache, 15 invalidate the instruction cache, 18, 19, 49, 51 lockdown, 23 tag of the
// line the tag index names (line address, bit 4 valid), 29 invalidate that line, 30 test
// register, 58 tag index (way in the top two bits, the set in address bits 5-9), 32 + 2n and 33 +
// 2n region n data and instruction side.
//
// Code 15 takes `flushDelay` captures of the code to finish an invalidation: until then bit 31
// reads set. kNeverCompletes keeps it set for ever (and the cache is never invalidated).
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "vtarget/cores/cp15_model.h"

namespace vcores {

class Cp15Tarn52x : public Cp15Model {
public:
    static constexpr uint32_t kBits = 39;
    static constexpr uint32_t kNeverCompletes = 0xFFFFFFFFu;
    // 4 KB, 4 ways on both sides; 16-byte data lines, 32-byte instruction lines.
    static constexpr uint32_t kCacheType = 0xD10D2;
    static constexpr uint32_t kSets = 64;

    Cp15Tarn52x(uint32_t idRegister, uint32_t flushDelay, vtarget::MemoryMap& memory, const vtarget::TarnCore& cpu);

    vtarget::DataRegister& Chain() override { return chain52_; }
    void Capture() override;
    void Update() override;
    bool Read(uint32_t address, unsigned size, uint32_t& value) override;
    bool Write(uint32_t address, unsigned size, uint32_t value) override;
    void Reset() override;
    bool Mcr(vtarget::TarnCore& core, uint32_t instr, uint32_t value) override;
    bool Mrc(vtarget::TarnCore& core, uint32_t instr, uint32_t& value) override;

    // Views for tests.
    uint32_t ControlWord() const { return control_; }
    uint32_t Cacheable(unsigned side) const { return cacheable_[side & 1]; }
    uint32_t Bufferable() const { return bufferable_; }
    uint32_t TestRegister() const { return test_; }
    size_t DirtyLines() const;
    size_t InstructionLines() const { return instr_.size(); }
    bool FlushBusy() const { return flushLeft_ != 0; }

protected:
    using Words = std::array<uint32_t, 4>;
    using InstrWords = std::array<uint32_t, 8>;
    struct DataLine {
        Words words{};
        bool dirty = false;
    };
    struct Attributes {
        bool mapped = false, cacheable = false, bufferable = false;
    };

    // What an access of the core meets: mapped (else it aborts), cacheable, bufferable.
    virtual Attributes Decide(uint32_t address, bool fetch) const;
    // A data access of the core at `address` aborted (nothing recorded here).
    virtual void DataAborted(uint32_t) {}
    bool ReadCode(uint32_t code, uint32_t* value);
    void WriteCode(uint32_t code, uint32_t value);
    bool ReadCp(unsigned crn, unsigned crm, unsigned opc2, uint32_t* value) const;
    bool WriteCp(unsigned crn, unsigned crm, unsigned opc2, uint32_t value);
    bool CacheOperation(unsigned crm, unsigned opc2, uint32_t value);
    bool ReadAccess(uint32_t address, unsigned size, uint32_t& value, bool fetch);
    bool WriteAccess(uint32_t address, unsigned size, uint32_t value);
    bool FillLine(uint32_t line, Words* words) const;
    void CleanLine(uint32_t line, DataLine& d);
    void CleanSet(uint32_t set);
    uint32_t TagRead() const;
    void TagInvalidate();

    vtarget::DataRegister chain52_;
    vtarget::MemoryMap& memory52_;
    const vtarget::TarnCore& cpu_;
    uint32_t id52_;
    uint32_t flushDelay_;
    uint32_t control_ = 0, bufferable_ = 0, test_ = 0, tagIndex_ = 0;
    uint32_t cacheable_[2] = {};
    uint32_t faultStatus_[2] = {};
    uint32_t regions_[32] = {};  // 2n data side, 2n + 1 instruction side
    uint32_t lockdown_[4] = {};
    uint32_t flushLeft_ = 0;  // captures of code 15 until the invalidation finishes
    uint32_t latched_ = 0;
    std::map<uint32_t, DataLine> data_;
    std::map<uint32_t, InstrWords> instr_;
};

// The system control coprocessor of the virtual Tarn526: no caches and no memory management unit,
// only the ID (CRn 0) and the control register (CRn 1, bit 7 big-endian), as the core's own code
// reaches them (MRC, MCR) and through scan chain 15. The core's accesses go straight to memory.
//
// Scan chain 15, 39 bits, not reversed, as the Tarn521's: bits 0-31 data, bits 32-37 code, bit 38
// write. Codes: 0 the ID, 2 the control register, 15 an operation (accepted, nothing done). An
// update with the write bit writes the coded register; without it the code is latched and each
// capture loads the data bits with the latched register (0 for a code that names none).
class Cp15Tarn526 : public Cp15Model {
public:
    static constexpr uint32_t kBits = 39;

    Cp15Tarn526(uint32_t idRegister, vtarget::MemoryMap& memory);

    vtarget::DataRegister& Chain() override { return chain526_; }
    void Capture() override;
    void Update() override;
    bool Read(uint32_t address, unsigned size, uint32_t& value) override;
    bool Write(uint32_t address, unsigned size, uint32_t value) override;
    void Reset() override;
    bool Mcr(vtarget::TarnCore& core, uint32_t instr, uint32_t value) override;
    bool Mrc(vtarget::TarnCore& core, uint32_t instr, uint32_t& value) override;

    // Views for tests.
    uint32_t ControlWord() const { return control526_; }
    uint32_t ControlWrites() const { return controlWrites_; }  // through the chain

private:
    vtarget::DataRegister chain526_;
    vtarget::MemoryMap& memory526_;
    uint32_t id526_;
    uint32_t control526_ = 0;
    uint32_t latched_ = 0;
    uint32_t controlWrites_ = 0;
};

}  // namespace vcores
