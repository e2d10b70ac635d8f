// The system control coprocessor of the virtual Tarn5 cache cores: separate data and
// instruction caches in front of the core's memory, a memory management unit's registers, and
// scan chain 15 in one of two layouts.
//
// Registers (CRn, opcode 2): 0 ID (0) and cache type (1), 1 control (bit 0 memory management unit
// on, bit 2 data cache on, bit 7 big-endian, bit 12 instruction cache on), 2 table base, 3 domains, 5 fault status (0
// data, 1 instruction), 6 fault address, 7 cache operations, 8 TLB operations (accepted, nothing kept), 9 and 10
// lockdown (0 data, 1 instruction), 13 process id, 15 test register (Tarn513 layout).
//
// The caches: 32-byte lines, 8 KB, 4 ways (the cache type register says so); no line is ever
// evicted. The data cache is write-back: a write that hits updates the line and marks it dirty,
// unless test register bit 0x20 is set (write-through: memory is written too); a write that
// misses goes to memory. Reads allocate. The instruction cache fills from memory, not from the
// data cache: code that sits dirty in the data cache, or that was written after its line was
// fetched, is not what the core runs until the lines are cleaned and invalidated. The data cache
// serves the core only while the memory management unit is on as well (control bits 0 and 2): the
// unit's tables are what make an address cacheable. A cache that is off is bypassed and keeps its
// lines. Instruction fetches are the reads at the core's PC.
// A data access that aborts sets the data fault status (0x8) and the fault address.
//
// Cache operations (MCR c7, by CRm and opcode 2): c5 0 invalidate the instruction cache, c5 1 one
// instruction line, c6 0 invalidate the data cache, c6 1 one data line, c7 0 both, c10 0 clean the
// data cache, c10 1 clean one data line, c10 2 clean a data set (value: set offset, way bits
// ignored), c14 1 and c14 2 clean and invalidate a data line or set, c10 4 drain (nothing).
//
// Tarn513 layout (40 bits, not reversed): bit 0 access kind (1 physical, 0 interpreted), bits
// 1-32 data, bits 33-38 physical index, bit 39 write. A physical update with the write bit writes
// the indexed register, without it latches the index; captures load bits 1-32 with the latched
// register. Physical indices: 0 ID, 1 cache type, 2 control, 18 and 19 data and instruction
// lockdown, 26 process id, 30 test register. An interpreted update latches its data as a
// coprocessor-15 transfer instruction: with test register bit 0 set, the core's next data access
// performs it (a load answers the register read, a store writes the register).
//
// Tarn517 layout (39 bits, not reversed): bits 0-31 data, bits 32-37 a 6-bit code, bit 38 write.
// A write performs the coded operation; a read latches the code, and captures load bits 0-31
// with its register. Code 0 read is the completion word: 0 for `delay` captures after a write
// (kNeverCompletes: for ever), then 1.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "vtarget/cores/cp15_model.h"

namespace vcores {

class Cp15Tarn5xx : public Cp15Model {
public:
    static constexpr uint32_t kNeverCompletes = 0xFFFFFFFFu;
    static constexpr uint32_t kLineBytes = 32;
    static constexpr uint32_t kSets = 64;
    static constexpr uint32_t kCacheType = (4u << 18) | (2u << 15) | (2u << 12) | (4u << 6) | (2u << 3) | 2u;
    static constexpr uint32_t kMmuOn = 0x1;
    static constexpr uint32_t kDataCacheOn = 0x4;
    static constexpr uint32_t kInstructionCacheOn = 0x1000;
    static constexpr uint32_t kTestInterpreted = 0x1;
    static constexpr uint32_t kTestWriteThrough = 0x20;

    // `cpu`: the core whose reads at its own PC are instruction fetches.
    Cp15Tarn5xx(Cp15ChainLayout layout, uint32_t idRegister, uint32_t delay, vtarget::MemoryMap& memory,
                const vtarget::TarnCore& cpu);

    vtarget::DataRegister& Chain() override { return chain5xx_; }
    void Capture() override;
    void Update() override;
    bool Read(uint32_t address, unsigned size, uint32_t& value) override;
    bool Write(uint32_t address, unsigned size, uint32_t value) override;
    void Reset() override;

    bool Mcr(vtarget::TarnCore& core, uint32_t instr, uint32_t value) override;
    bool Mrc(vtarget::TarnCore& core, uint32_t instr, uint32_t& value) override;

    // Views for tests.
    uint32_t ControlWord() const { return control_; }
    uint32_t Test() const { return test_; }
    uint32_t FaultAddress() const { return faultAddress_; }
    size_t DataLines() const { return dlines_.size(); }
    size_t DirtyLines() const;
    size_t InstructionLines() const { return ilines_.size(); }

private:
    using Words = std::array<uint32_t, kLineBytes / 4>;
    struct DataLine {
        Words words{};
        bool dirty = false;
    };

    bool DataCacheServes() const { return (control_ & (kMmuOn | kDataCacheOn)) == (kMmuOn | kDataCacheOn); }
    bool Transfer(uint32_t instr, bool read, uint32_t* value);
    bool CacheOperation(unsigned crm, unsigned opc2, uint32_t value);
    bool ReadPhysical(uint32_t index, uint32_t* value) const;
    void WritePhysical(uint32_t index, uint32_t value);
    bool CodeRegister(uint32_t code, unsigned* crn, unsigned* opc2) const;
    void WriteCode(uint32_t code, uint32_t value);
    void UpdateTarn513();
    void UpdateTarn517();
    bool FillLine(uint32_t line, Words* words) const;
    void CleanLine(uint32_t line, DataLine& l);
    void CleanSet(uint32_t value, bool invalidate);
    void CleanAll();

    Cp15ChainLayout layout_;
    vtarget::MemoryMap& memory_;
    const vtarget::TarnCore& cpu_;
    vtarget::DataRegister chain5xx_;
    uint32_t id_;
    uint32_t delay_;
    uint32_t control_ = 0, tableBase_ = 0, domains_ = 0, faultAddress_ = 0, processId_ = 0, test_ = 0;
    uint32_t faultStatus_[2] = {}, lockdown9_[2] = {}, lockdown10_[2] = {};
    std::map<uint32_t, DataLine> dlines_;
    std::map<uint32_t, Words> ilines_;

    uint32_t latched_ = 0;  // Tarn513: physical index; Tarn517: code of the last read
    bool interpreted_ = false;
    uint32_t instruction_ = 0;
    uint32_t pending_ = 0;  // Tarn517: completion polls still to answer 0
};

}  // namespace vcores
