// The system control coprocessor (coprocessor 15) of a virtual Tarn3 core: its registers as the
// core's own code reaches them (MRC and MCR), its scan chain 15 as the debugger reaches them, and
// a unified cache in front of the core's memory.
//
// Registers (CRn): 0 ID (read-only), 1 control (bit 2 cache on, bit 7 big-endian), 2 translation
// table base, 3 domain access, 5 fault status, 6 fault address, 7 cache operations (any write
// invalidates the whole cache), 8 TLB operations (writes accepted, nothing kept), 13 process id
// (opcode 2 bit 0 set: a second process-id word).
//
// Scan chain 15 comes in one of two layouts:
//   interpreted (33 bits, shifted bit-reversed by the debugger: chain bit 0 is the flag, chain
//   bits 1-32 the word, most significant first): the word scanned in is on the core's bus for
//   every Run-Test/Idle clock that follows it, one cycle each; the flag says whether the core
//   fetches it as an instruction (1) or takes it as data (0). A coprocessor-15 register transfer
//   fetched in a cycle starts an access that goes on at the first cycle of each word after it:
//   the first decodes it; the second executes it, and must not fetch (with the flag set the
//   core goes past it and nothing happens); the third moves the data. A read (MRC) drives the
//   register onto the bus in that cycle, so the capture of the scan after it (and only that one)
//   holds the register; a write (MCR) needs that word as data (flag clear) for two cycles and
//   takes it in the second: a word given one cycle, or with the flag set, writes nothing. A word
//   scanned with no clock after it is no cycle at all, and further cycles of a word change
//   nothing else. Any other capture holds the word last scanned in.
//   indexed (37 bits, not reversed): bits 0-31 data, bits 32-35 register index, bit 36 write.
//   An update with the write bit writes the indexed register; without it the index is latched
//   and each capture loads bits 0-31 with that register. Indices: 0 ID, 1 control, 2 table base,
//   3 domains, 4 fault status, 5 fault address, 6 and 7 the process ids, 8 cache operation,
//   9 and 10 TLB operations.
//
// The cache: 16-byte lines, read-allocate, write-through (a write that hits updates the line),
// consulted only while control bit 2 is set. Lines stay when the cache is turned off, and a write
// made while it is off does not reach them: code or data that the debugger writes with the cache
// off is seen by the core only after the cache is invalidated.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/jtag.h"

namespace vcores {

enum class Cp15ChainLayout : uint8_t { Interpreted, Indexed, Coded39, Transfer48, VantorA1, Tarn513, Tarn517, Tarn526 };

class Cp15Model : public vtarget::TarnCoprocessor {
public:
    static constexpr uint32_t kChainNumber = 15;
    static constexpr uint32_t kControlCache = 0x4;
    static constexpr uint32_t kLineBytes = 16;

    Cp15Model(Cp15ChainLayout layout, uint32_t idRegister, vtarget::MemoryMap& memory);
    virtual ~Cp15Model() = default;

    // "interpreted", "indexed", "coded39" (Tarn521/522), "transfer48" (Tarn519), "vantora1"
    // (no coprocessor: the VantorA1's memory-mapped cache controller), "tarn513" or "tarn517"
    // (Tarn513/514 and Tarn517), "tarn526" (no caches); false for anything else.
    static bool ParseLayout(const std::string& text, Cp15ChainLayout* out);

    // Scan chain 15; a core without the coprocessor has none.
    virtual bool HasChain() const { return true; }
    virtual vtarget::DataRegister& Chain() { return chain_; }
    virtual void Capture();
    virtual void Update();
    // A Run-Test/Idle clock with the chain selected: one cycle of the word last scanned in.
    virtual void Clock();

    // The core's bus accesses outside debug state, through the cache.
    virtual bool Read(uint32_t address, unsigned size, uint32_t& value);
    virtual bool Write(uint32_t address, unsigned size, uint32_t value);

    // Registers by CRn and opcode 2 (as MRC and MCR address them); false for one that does not exist.
    bool ReadRegister(unsigned crn, unsigned opc2, uint32_t* value) const;
    bool WriteRegister(unsigned crn, unsigned opc2, uint32_t value);
    virtual void Reset();

    // Views for tests.
    uint32_t Control() const { return control_; }
    size_t CachedLines() const { return lines_.size(); }
    uint64_t Invalidations() const { return invalidations_; }

    // TarnCoprocessor.
    bool Mcr(vtarget::TarnCore& core, uint32_t instr, uint32_t value) override;
    bool Mrc(vtarget::TarnCore& core, uint32_t instr, uint32_t& value) override;

private:
    static constexpr uint32_t kIndexBits = 37;
    static constexpr uint32_t kInterpretedBits = 33;

    bool CacheOn() const { return (control_ & kControlCache) != 0; }
    void Invalidate();
    bool FillLine(uint32_t line, uint32_t* words);
    void UpdateInterpreted();
    void TransferCycle();
    void UpdateIndexed();
    bool IndexToRegister(uint32_t index, unsigned* crn, unsigned* opc2) const;

    Cp15ChainLayout layout_;
    vtarget::MemoryMap& memory_;
    vtarget::DataRegister chain_;
    uint32_t id_;
    uint32_t control_ = 0, tableBase_ = 0, domains_ = 0, faultStatus_ = 0, faultAddress_ = 0;
    uint32_t processId_[2] = {};
    std::map<uint32_t, std::array<uint32_t, kLineBytes / 4>> lines_;  // line address -> words
    uint64_t invalidations_ = 0;

    // Chain state. An interpreted transfer goes through its phases at the first cycle of each
    // word after it.
    enum class Phase : uint8_t { None, Decode, Execute, Data };
    Phase phase_ = Phase::None;
    uint32_t transfer_ = 0;     // its instruction
    bool dataStarted_ = false;  // a write's data word has had its first cycle
    uint32_t word_ = 0;         // the word last scanned in, its flag and its cycles so far
    bool flag_ = false;
    unsigned cycles_ = 0;
    uint32_t captured_ = 0;  // what captures load (interpreted: a read's register)
    uint32_t latchedIndex_ = 0;
};

}  // namespace vcores
