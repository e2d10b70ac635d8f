/*
 * Models a control coprocessor with an instruction cache and a write-back data cache, reachable
 * through scan chain 15 in two layouts. Read and Write serve the core from ilines_, dlines_ or
 * memory and record failed data accesses in the fault registers. Transfer is the common register
 * decoder for the core's own Mrc and Mcr, for instructions armed through the chain and for coded
 * chain accesses. Update acts on the word shifted in and Capture loads the next one out, with
 * latched_ carrying the selected register between them. A dirty line holds the only current copy
 * of its data until it is cleaned.
 */
#include "vtarget/cores/cp15_tarn5xx.h"

namespace vcores {

namespace {

using F = vtarget::CoprocFields;

// One form bit, 32 data bits, 6 index bits and a write bit make 40; the other layout has no form
// bit, which leaves 39.
constexpr uint32_t kTarn513Bits = 40;
constexpr uint32_t kTarn517Bits = 39;
constexpr uint32_t kFaultStatusData = 0x8;

// A word of a line with one lane of `size` bytes at `address` replaced.
uint32_t Merge(uint32_t word, uint32_t address, unsigned size, uint32_t value, bool bigEndian) {
    if (size == 4) return value;
    uint32_t lane = address & 3;
    // Big-endian order mirrors the lane: a byte at offset 0 moves to lane 3, so storing 0xAA there
    // turns 0x11223344 into 0xAA223344.
    if (bigEndian) lane ^= size == 2 ? 2 : 3;
    const uint32_t shift = 8 * (size == 2 ? (lane & 2) : lane);
    const uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

uint32_t Extract(uint32_t word, uint32_t address, unsigned size, bool bigEndian) {
    if (size == 4) return word;
    uint32_t lane = address & 3;
    if (bigEndian) lane ^= size == 2 ? 2 : 3;
    return size == 2 ? (word >> (8 * (lane & 2))) & 0xFFFF : (word >> (8 * lane)) & 0xFF;
}

// The mask works only while kLineBytes is a power of two.
uint32_t LineOf(uint32_t address) { return address & ~(Cp15Tarn5xx::kLineBytes - 1); }
uint32_t WordOf(uint32_t address) { return (address & (Cp15Tarn5xx::kLineBytes - 1)) / 4; }

// Tarn517 codes of the register-7 operations and the selector A (opcode 2, CRm) each performs.
struct CodeOp {
    uint32_t code;
    // CRm sits in the low four bits and opcode 2 from bit 5 up: 0x3A is CRm 10 with opcode 2 of 1.
    uint8_t selectorA;
};
constexpr CodeOp kCacheCodes[] = {{33, 0x15}, {35, 0x16}, {32, 0x17}, {42, 0x1A}, {34, 0x35}, {36, 0x36},
                                  {37, 0x3A}, {38, 0x3E}, {39, 0x56}, {40, 0x5A}, {41, 0x5E}, {43, 0x9A}};

}  // namespace

// Any layout other than Tarn513 gets the 39-bit chain, and Capture and Update then handle it as
// Tarn517.
Cp15Tarn5xx::Cp15Tarn5xx(Cp15ChainLayout layout, uint32_t idRegister, uint32_t delay, vtarget::MemoryMap& memory,
                         const vtarget::TarnCore& cpu)
    : Cp15Model(layout, idRegister, memory),
      layout_(layout),
      memory_(memory),
      cpu_(cpu),
      chain5xx_(layout == Cp15ChainLayout::Tarn513 ? kTarn513Bits : kTarn517Bits, "coprocessor 15"),
      id_(idRegister),
      delay_(delay) {}

// Dirty lines are discarded, not written back. interpreted_ must be cleared or a leftover armed
// instruction could take over a later data access; instruction_ may stay, as it is read only while
// that flag is set.
void Cp15Tarn5xx::Reset() {
    control_ = tableBase_ = domains_ = faultAddress_ = processId_ = test_ = 0;
    faultStatus_[0] = faultStatus_[1] = lockdown9_[0] = lockdown9_[1] = lockdown10_[0] = lockdown10_[1] = 0;
    dlines_.clear();
    ilines_.clear();
    latched_ = 0;
    interpreted_ = false;
    pending_ = 0;
}

size_t Cp15Tarn5xx::DirtyLines() const {
    size_t n = 0;
    for (const auto& [line, l] : dlines_) n += l.dirty ? 1 : 0;
    return n;
}

// ---- registers ---------------------------------------------------------------------------------

bool Cp15Tarn5xx::Transfer(uint32_t instr, bool read, uint32_t* value) {
    const unsigned crn = F::CRn(instr), opc2 = F::Opc2(instr), crm = F::CRm(instr), opc1 = F::Opc1(instr);
    const unsigned side = opc2 & 1;
    // The instruction-side and data-side forms of the table base and domains (opcode 1 = 5, CRn 15).
    uint32_t* reg = nullptr;
    if (opc1 == 5 && crn == 15) {
        reg = opc2 == 2 ? &tableBase_ : opc2 == 3 ? &domains_ : nullptr;
    } else if (opc1 == 0) {
        switch (crn) {
            case 0:
                if (!read) return false;
                *value = opc2 == 1 ? kCacheType : id_;
                return true;
            case 1:
                reg = &control_;
                break;
            case 2:
                reg = &tableBase_;
                break;
            case 3:
                reg = &domains_;
                break;
            case 5:
                reg = &faultStatus_[side];
                break;
            case 6:
                reg = &faultAddress_;
                break;
            case 7:
                // Cache operations exist only as writes, so reading CRn 7 is refused.
                return !read && CacheOperation(crm, opc2, *value);
            case 8:
                // Writes are accepted without effect and reads are refused.
                return !read;
            case 9:
                reg = &lockdown9_[side];
                break;
            case 10:
                reg = &lockdown10_[side];
                break;
            case 13:
                reg = &processId_;
                break;
            case 15:
                reg = &test_;
                break;
            default:
                return false;
        }
    }
    // The pointer is still null for an opcode 1 other than 0 or 5, and for opcode 1 of 5 with a
    // register it does not list.
    if (reg == nullptr) return false;
    if (read)
        *value = *reg;
    else
        *reg = *value;
    return true;
}

bool Cp15Tarn5xx::Mrc(vtarget::TarnCore&, uint32_t instr, uint32_t& value) { return Transfer(instr, true, &value); }

bool Cp15Tarn5xx::Mcr(vtarget::TarnCore&, uint32_t instr, uint32_t value) { return Transfer(instr, false, &value); }

// ---- the caches --------------------------------------------------------------------------------

bool Cp15Tarn5xx::CacheOperation(unsigned crm, unsigned opc2, uint32_t value) {
    const uint32_t line = LineOf(value);
    // CRm forms the high digit and opcode 2 the low one, so CRm 14 with opcode 2 of 1 is 0xE1.
    switch (crm << 4 | opc2) {
        case 0x50:
            ilines_.clear();
            return true;
        case 0x51:
            ilines_.erase(line);
            return true;
        case 0x60:
            // Invalidating does not clean, so unwritten words in dirty lines are lost.
            dlines_.clear();
            return true;
        case 0x61:
            dlines_.erase(line);
            return true;
        case 0x70:
            ilines_.clear();
            dlines_.clear();
            return true;
        case 0xA0:
            CleanAll();
            return true;
        case 0xA1:
        case 0xE1: {
            auto it = dlines_.find(line);
            if (it == dlines_.end()) return true;
            // This must come before the erase, which would otherwise discard the unwritten words.
            CleanLine(line, it->second);
            if (crm == 14) dlines_.erase(it);
            return true;
        }
        case 0xA2:
        case 0xE2:
            CleanSet(value, crm == 14);
            return true;
        default:
            return true;  // drain and the other operations: nothing to model
    }
}

// Callers insert the line only on true, because a failure can leave words partly filled.
bool Cp15Tarn5xx::FillLine(uint32_t line, Words* words) const {
    for (uint32_t i = 0; i < kLineBytes / 4; ++i)
        if (!memory_.Read(line + 4 * i, 4, (*words)[i])) return false;
    return true;
}

void Cp15Tarn5xx::CleanLine(uint32_t line, DataLine& l) {
    if (!l.dirty) return;
    for (uint32_t i = 0; i < kLineBytes / 4; ++i) memory_.Write(line + 4 * i, 4, l.words[i]);
    l.dirty = false;
}

void Cp15Tarn5xx::CleanSet(uint32_t value, bool invalidate) {
    // The set comes from the address bits of value and no way is decoded, so the loop cleans each
    // held line of that set.
    const uint32_t set = (value / kLineBytes) % kSets;
    for (auto it = dlines_.begin(); it != dlines_.end();) {
        if ((it->first / kLineBytes) % kSets != set) {
            ++it;
            continue;
        }
        CleanLine(it->first, it->second);
        // Erasing invalidates the current iterator, so the loop continues from the one erase
        // returns.
        it = invalidate ? dlines_.erase(it) : std::next(it);
    }
}

void Cp15Tarn5xx::CleanAll() {
    for (auto& [line, l] : dlines_) CleanLine(line, l);
}

bool Cp15Tarn5xx::Read(uint32_t address, unsigned size, uint32_t& value) {
    const bool fetch = address == cpu_.Pc();
    // An armed instruction replaces one data access: the load receives the register's contents and
    // memory is not touched. Fetches pass through so the core can still obtain its instructions.
    // Clearing the flag makes this one-shot, and a refused transfer yields 0.
    if (!fetch && interpreted_ && (test_ & kTestInterpreted)) {
        interpreted_ = false;
        value = 0;
        Transfer(instruction_, true, &value);
        return true;
    }
    const bool on = fetch ? (control_ & kInstructionCacheOn) != 0 : DataCacheServes();
    if (!on) {
        if (memory_.Read(address, size, value)) return true;
        if (!fetch) faultStatus_[0] = kFaultStatusData, faultAddress_ = address;
        return false;
    }
    const uint32_t line = LineOf(address);
    const uint32_t* words = nullptr;
    if (fetch) {
        auto it = ilines_.find(line);
        if (it == ilines_.end()) {
            Words w{};
            // A fetch whose line cannot be filled falls back to the requested unit alone and
            // caches nothing.
            if (!FillLine(line, &w)) return memory_.Read(address, size, value);
            it = ilines_.emplace(line, w).first;
        }
        words = it->second.data();
    } else {
        auto it = dlines_.find(line);
        if (it == dlines_.end()) {
            DataLine l;
            // For data, one unreadable word fails the whole access. The fault address is the one
            // requested, not that of the unreadable word.
            if (!FillLine(line, &l.words)) {
                faultStatus_[0] = kFaultStatusData;
                faultAddress_ = address;
                return false;
            }
            it = dlines_.emplace(line, l).first;
        }
        words = it->second.words.data();
    }
    value = Extract(words[WordOf(address)], address, size, memory_.BigEndian());
    return true;
}

bool Cp15Tarn5xx::Write(uint32_t address, unsigned size, uint32_t value) {
    // For a store, the armed instruction's register takes the stored value and memory stays as it
    // was. The result of Transfer is ignored, so the core sees success even when the instruction
    // is refused.
    if (interpreted_ && (test_ & kTestInterpreted)) {
        interpreted_ = false;
        Transfer(instruction_, false, &value);
        return true;
    }
    auto it = DataCacheServes() ? dlines_.find(LineOf(address)) : dlines_.end();
    // Memory is written on a miss, which allocates no line, and in write-through mode. It comes
    // before the line update so that a failed write leaves the cached copy unchanged.
    if (it == dlines_.end() || (test_ & kTestWriteThrough)) {
        if (!memory_.Write(address, size, value)) {
            faultStatus_[0] = kFaultStatusData;
            faultAddress_ = address;
            return false;
        }
    }
    if (it != dlines_.end()) {
        uint32_t& word = it->second.words[WordOf(address)];
        word = Merge(word, address, size, value, memory_.BigEndian());
        // Write-through leaves an earlier dirty flag in place, since other words of the line may
        // still be newer than memory.
        if (!(test_ & kTestWriteThrough)) it->second.dirty = true;
    }
    return true;
}

// ---- scan chain 15 -----------------------------------------------------------------------------

bool Cp15Tarn5xx::ReadPhysical(uint32_t index, uint32_t* value) const {
    switch (index) {
        case 0:
            *value = id_;
            return true;
        case 1:
            *value = kCacheType;
            return true;
        case 2:
            *value = control_;
            return true;
        case 18:
        case 19:
            *value = lockdown9_[index - 18];
            return true;
        case 26:
            *value = processId_;
            return true;
        case 30:
            *value = test_;
            return true;
        default:
            *value = 0;
            return false;
    }
}

// Writes to the ID and cache type, indexes 0 and 1, reach the default and are dropped.
void Cp15Tarn5xx::WritePhysical(uint32_t index, uint32_t value) {
    switch (index) {
        case 2:
            control_ = value;
            break;
        case 18:
        case 19:
            lockdown9_[index - 18] = value;
            break;
        case 26:
            processId_ = value;
            break;
        case 30:
            test_ = value;
            break;
        default:
            break;
    }
}

// Serves both directions, WriteCode and Capture. The outputs are left untouched when the code
// names no register.
bool Cp15Tarn5xx::CodeRegister(uint32_t code, unsigned* crn, unsigned* opc2) const {
    static constexpr struct {
        uint32_t code;
        unsigned crn, opc2;
    } kCodes[] = {{48, 0, 0}, {56, 0, 1}, {49, 1, 0},  {50, 2, 0},  {51, 3, 0},
                  {53, 5, 0}, {54, 6, 0}, {58, 10, 0}, {55, 10, 1}, {61, 13, 0}};
    for (const auto& c : kCodes) {
        if (c.code != code) continue;
        *crn = c.crn;
        *opc2 = c.opc2;
        return true;
    }
    return false;
}

void Cp15Tarn5xx::WriteCode(uint32_t code, uint32_t value) {
    unsigned crn = 0, opc2 = 0;
    if (CodeRegister(code, &crn, &opc2)) {
        // The write is packed as an MCR word so that Transfer can decode it: code 55 is CRn 10
        // with opcode 2 of 1 and gives 0xEE0A0F30. CRn 0 is read-only and skipped.
        if (crn != 0) Transfer(0xEE000F10u | (crn << 16) | (opc2 << 5), false, &value);
        return;
    }
    // Code 42 has selector 0x1A, CRm 10 with opcode 2 of 0, and so cleans the whole data cache. A
    // code in neither table does nothing.
    for (const CodeOp& op : kCacheCodes)
        if (op.code == code) CacheOperation(op.selectorA & 0xF, op.selectorA >> 5, value);
}

void Cp15Tarn5xx::Capture() {
    uint32_t v = 0;
    if (layout_ == Cp15ChainLayout::Tarn513) {
        ReadPhysical(latched_, &v);
        // Data goes to bits 1-32, and bit 0 is set, the form that UpdateTarn513 takes as a
        // register access. The index is not echoed.
        chain5xx_.Write((uint64_t{v} << 1) | 1, 0, kTarn513Bits);
        return;
    }
    unsigned crn = 0, opc2 = 0;
    if (latched_ == 0) {
        // Code 0 reads as a ready flag. With a delay of 2, the first two captures of it after a
        // write read 0 and the third reads 1; captures of other codes do not advance the count,
        // and kNeverCompletes holds it at 0.
        if (pending_ == 0) {
            v = 1;
        } else if (pending_ != kNeverCompletes) {
            --pending_;
        }
    } else if (CodeRegister(latched_, &crn, &opc2)) {
        Transfer(0xEE100F10u | (crn << 16) | (opc2 << 5), true, &v);
    }
    chain5xx_.Write(uint64_t{v} | (uint64_t{latched_} << 32), 0, kTarn517Bits);
}

void Cp15Tarn5xx::Update() {
    if (layout_ == Cp15ChainLayout::Tarn513)
        UpdateTarn513();
    else
        UpdateTarn517();
}

void Cp15Tarn5xx::UpdateTarn513() {
    const uint64_t bits = chain5xx_.Read(0, kTarn513Bits);
    const uint32_t data = static_cast<uint32_t>(bits >> 1);
    const uint32_t index = static_cast<uint32_t>(bits >> 33) & 0x3F;
    // With bit 0 clear, the data is an instruction to arm. It waits until a data access of the
    // core finds kTestInterpreted set in test_. A nonzero index in this form is ignored.
    if ((bits & 1) == 0) {
        if (index == 0) {
            interpreted_ = true;
            instruction_ = data;
        }
        return;
    }
    // The word 0x840000000B has bit 39 set, index 2, data 5 and bit 0 set, so it writes 5 to
    // control_. A write does not change the index that captures read.
    if ((bits >> 39) & 1)
        WritePhysical(index, data);
    else
        latched_ = index;
}

void Cp15Tarn5xx::UpdateTarn517() {
    const uint64_t bits = chain5xx_.Read(0, kTarn517Bits);
    const uint32_t code = static_cast<uint32_t>(bits >> 32) & 0x3F;
    if ((bits >> 38) & 1) {
        WriteCode(code, static_cast<uint32_t>(bits));
        // Any write restarts the countdown, even one to a plain register. The write has already
        // taken effect by now; only the ready flag lags behind. Latching the code as well lets the
        // next capture read the register back.
        pending_ = delay_;
        latched_ = code;
        return;
    }
    latched_ = code;
}

}  // namespace vcores
