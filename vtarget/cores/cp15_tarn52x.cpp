/*
 * Models two system control coprocessors for an emulated core: one with a protection unit and
 * caches, one that passes accesses straight to memory. In the first, Read and Write ask Decide for
 * the attributes of an address and then use the line maps or memory, so data_ can be newer than
 * memory until a clean. Its registers are one set of fields with two routes in: coprocessor
 * instructions through Mrc and Mcr, and scan chain 15 through Capture and Update. On the chain a
 * read needs an update that latches a code and then a capture, while a write needs a single
 * update.
 */
#include "vtarget/cores/cp15_tarn52x.h"

namespace vcores {

namespace {

using F = vtarget::CoprocFields;

constexpr uint32_t kLine = 16;   // data lines
constexpr uint32_t kILine = 32;  // instruction lines
constexpr uint32_t kISets = 32;
constexpr uint32_t kUnit = 0x1, kDataOn = 0x4, kInstrOn = 0x1000;
constexpr uint32_t kTestNoAllocate = 0x400;
constexpr uint32_t kFlushBusy = 0x80000000u;
constexpr uint32_t kTagValid = 0x10;
constexpr uint32_t kRegionCodes = 32;  // 32 + 2n and 33 + 2n: region n, data and instruction side

uint32_t LineOf(uint32_t address) { return address & ~(kLine - 1); }
// With 16-byte lines and 64 sets the set is address bits 4-9: 0x1230 / 16 is 0x123, and modulo 64
// that is set 35.
uint32_t SetOf(uint32_t address) { return (address / kLine) % Cp15Tarn52x::kSets; }
uint32_t ISetOf(uint32_t address) { return (address / kILine) % kISets; }

// The lane of a byte or halfword inside its word.
uint32_t LaneShift(uint32_t address, unsigned size, bool big) {
    // Big-endian order mirrors the lane within the word: a byte at offset 1 moves to lane 2 (1 ^
    // 3) and a shift of 16, a halfword at offset 2 moves to lane 0.
    uint32_t lane = address & 3;
    if (big) lane ^= size == 2 ? 2 : size == 1 ? 3 : 0;
    return 8 * (size == 2 ? (lane & 2) : lane);
}

uint32_t Extract(uint32_t word, uint32_t address, unsigned size, bool big) {
    if (size == 4) return word;
    // In 0x11223344 the byte at offset 1 is 0x33 in little-endian order (shift 8) and 0x22 in
    // big-endian order (shift 16).
    const uint32_t v = word >> LaneShift(address, size, big);
    return size == 2 ? v & 0xFFFF : v & 0xFF;
}

uint32_t Merge(uint32_t word, uint32_t address, unsigned size, uint32_t value, bool big) {
    if (size == 4) return value;
    // The mask keeps value bits beyond the access size out of the neighbouring lanes: a
    // little-endian halfword 0xAABB at offset 2 turns 0x11223344 into 0xAABB3344.
    const uint32_t shift = LaneShift(address, size, big), mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

}  // namespace

// Memory and core are kept by reference and must outlive this object.
Cp15Tarn52x::Cp15Tarn52x(uint32_t idRegister, uint32_t flushDelay, vtarget::MemoryMap& memory,
                         const vtarget::TarnCore& cpu)
    : Cp15Model(Cp15ChainLayout::Interpreted, idRegister, memory),
      chain52_(kBits, "coprocessor 15"),
      memory52_(memory),
      cpu_(cpu),
      id52_(idRegister),
      flushDelay_(flushDelay) {}

// Dirty lines are dropped here without being written to memory. The ID and flushDelay_ are
// construction settings and survive.
void Cp15Tarn52x::Reset() {
    control_ = bufferable_ = test_ = tagIndex_ = 0;
    cacheable_[0] = cacheable_[1] = faultStatus_[0] = faultStatus_[1] = 0;
    for (uint32_t& r : regions_) r = 0;
    for (uint32_t& r : lockdown_) r = 0;
    flushLeft_ = latched_ = 0;
    data_.clear();
    instr_.clear();
}

size_t Cp15Tarn52x::DirtyLines() const {
    size_t n = 0;
    for (const auto& [line, d] : data_) n += d.dirty ? 1 : 0;
    return n;
}

// ---- the protection unit and the caches ---------------------------------------------------

Cp15Tarn52x::Attributes Cp15Tarn52x::Decide(uint32_t address, bool fetch) const {
    if (!(control_ & kUnit)) return Attributes{true, false, false};
    for (int n = 7; n >= 0; --n) {
        uint32_t region = regions_[2 * n];
        // Without an enabled instruction-side word, fetches share the data-side region but still
        // use the instruction side's cacheable bits.
        if (fetch && (regions_[2 * n + 1] & 1)) region = regions_[2 * n + 1];
        if (!(region & 1)) continue;
        // The word 0x00200017 has a size field of 11, giving 2^12 bytes (4 KB) at base 0x00200000.
        // A field of 31 means 2^32 bytes, which is why the size is 64 bits wide; the base then
        // becomes 0.
        const uint32_t sizeBits = ((region >> 1) & 0x1F) + 1;
        const uint64_t size = uint64_t{1} << sizeBits;
        const uint32_t base = region & ~0xFFFu & static_cast<uint32_t>(~(size - 1));
        // An address below the base wraps to a huge 64-bit difference, so this one comparison
        // rejects both ends.
        if (uint64_t{address} - base >= size) continue;
        const uint32_t bit = 1u << n;
        return Attributes{true, (cacheable_[fetch ? 1 : 0] & bit) != 0, !fetch && (bufferable_ & bit) != 0};
    }
    return Attributes{};
}

// A false return can leave words partly filled, so callers must not insert the line.
bool Cp15Tarn52x::FillLine(uint32_t line, Words* words) const {
    for (uint32_t i = 0; i < 4; ++i)
        if (!memory52_.Read(line + 4 * i, 4, (*words)[i])) return false;
    return true;
}

// The line stays in the map as a clean copy; dropping it is up to the caller. Clean lines are
// skipped so that their possibly older words do not overwrite memory.
void Cp15Tarn52x::CleanLine(uint32_t line, DataLine& d) {
    if (!d.dirty) return;
    for (uint32_t i = 0; i < 4; ++i) memory52_.Write(line + 4 * i, 4, d.words[i]);
    d.dirty = false;
}

// Takes a set number, not an address, and covers the held lines of that set whatever their way.
void Cp15Tarn52x::CleanSet(uint32_t set) {
    for (auto& [line, d] : data_)
        if (SetOf(line) == set) CleanLine(line, d);
}

bool Cp15Tarn52x::Read(uint32_t address, unsigned size, uint32_t& value) {
    // The core fetches the instruction at its PC; every other read is data.
    const bool fetch = cpu_.Pc() == address && (size == 4 || size == 2);
    if (ReadAccess(address, size, value, fetch)) return true;
    // A failed fetch is only returned as false; the hook is for data accesses.
    if (!fetch) DataAborted(address);
    return false;
}

bool Cp15Tarn52x::Write(uint32_t address, unsigned size, uint32_t value) {
    if (WriteAccess(address, size, value)) return true;
    DataAborted(address);
    return false;
}

bool Cp15Tarn52x::ReadAccess(uint32_t address, unsigned size, uint32_t& value, bool fetch) {
    const Attributes at = Decide(address, fetch);
    // This check precedes any lookup, so a line cached earlier cannot satisfy an access that the
    // regions now refuse.
    if (!at.mapped) return false;
    const bool big = memory52_.BigEndian();
    const uint32_t line = LineOf(address), index = (address & (kLine - 1)) / 4;
    if (fetch) {
        // Held lines are bypassed here but kept, so they can serve again once caching is back on.
        if (!(control_ & kInstrOn) || !at.cacheable) return memory52_.Read(address, size, value);
        const uint32_t iline = address & ~(kILine - 1);
        auto it = instr_.find(iline);
        if (it == instr_.end()) {
            InstrWords w{};
            // One unreadable word abandons the fill before anything is inserted. Only the
            // requested unit is then read, so a fetch can still succeed next to unreadable memory.
            for (uint32_t i = 0; i < w.size(); ++i)
                if (!memory52_.Read(iline + 4 * i, 4, w[i])) return memory52_.Read(address, size, value);
            it = instr_.emplace(iline, w).first;
        }
        value = Extract(it->second[(address & (kILine - 1)) / 4], address, size, big);
        return true;
    }
    if (!(control_ & kDataOn) || !at.cacheable) return memory52_.Read(address, size, value);
    auto it = data_.find(line);
    if (it == data_.end()) {
        // Tested only on a miss: lines already held go on serving reads while this bit is set.
        if (test_ & kTestNoAllocate) return memory52_.Read(address, size, value);
        DataLine d;
        if (!FillLine(line, &d.words)) return memory52_.Read(address, size, value);
        it = data_.emplace(line, d).first;
    }
    value = Extract(it->second.words[index], address, size, big);
    return true;
}

bool Cp15Tarn52x::WriteAccess(uint32_t address, unsigned size, uint32_t value) {
    const Attributes at = Decide(address, false);
    if (!at.mapped) return false;
    const bool big = memory52_.BigEndian();
    // The data cache bit is not tested here, so held lines keep following writes while that cache
    // is off. A miss allocates nothing.
    auto it = (control_ & kUnit) ? data_.find(LineOf(address)) : data_.end();
    if (it != data_.end()) {
        uint32_t& word = it->second.words[(address & (kLine - 1)) / 4];
        word = Merge(word, address, size, value, big);
        // Only this combination may skip memory. Otherwise the write goes on to memory after
        // updating the line, and an earlier dirty flag stays set because other words may still be
        // newer.
        if ((control_ & kDataOn) && at.cacheable && at.bufferable) {
            it->second.dirty = true;
            return true;
        }
    }
    return memory52_.Write(address, size, value);
}

// ---- registers ----------------------------------------------------------------------------

bool Cp15Tarn52x::ReadCp(unsigned crn, unsigned crm, unsigned opc2, uint32_t* value) const {
    switch (crn) {
        case 0:
            *value = opc2 == 1 ? kCacheType : id52_;
            return true;
        case 1:
            *value = control_;
            return true;
        case 2:
            *value = cacheable_[opc2 & 1];
            return true;
        case 3:
            *value = bufferable_;
            return true;
        case 5:
            *value = faultStatus_[opc2 & 1];
            return true;
        // Region 3 on the instruction side is index 2 * 3 + 1 = 7. The masks keep the index within
        // 0-15.
        case 6:
            *value = regions_[2 * (crm & 7) + (opc2 & 1)];
            return true;
        case 9:
            *value = lockdown_[opc2 & 1];
            return true;
        case 15:
            *value = test_;
            return true;
        default:
            return false;
    }
}

bool Cp15Tarn52x::CacheOperation(unsigned crm, unsigned opc2, uint32_t value) {
    switch (crm) {
        case 5:
            instr_.clear();
            return true;
        case 6:
            // Invalidation does not clean: dirty words vanish and memory keeps its older contents.
            data_.clear();
            return true;
        case 7:
            instr_.clear();
            data_.clear();
            return true;
        case 10:
        case 14: {
            // Stores reach the line or memory at once, so there is no queue to empty.
            if (opc2 == 4) return true;  // drain the write buffer
            if (opc2 == 2) {
                CleanSet(SetOf(value));
            } else if (auto it = data_.find(LineOf(value)); it != data_.end()) {
                CleanLine(it->first, it->second);
            }
            // The clean above must come before this erase, or the unwritten words of the line
            // would be lost.
            if (crm == 14 && opc2 != 2) data_.erase(LineOf(value));
            return true;
        }
        default:
            return false;
    }
}

bool Cp15Tarn52x::WriteCp(unsigned crn, unsigned crm, unsigned opc2, uint32_t value) {
    switch (crn) {
        case 1:
            control_ = value;
            return true;
        case 2:
            cacheable_[opc2 & 1] = value & 0xFF;
            return true;
        case 3:
            bufferable_ = value & 0xFF;
            return true;
        case 5:
            faultStatus_[opc2 & 1] = value;
            return true;
        case 6:
            regions_[2 * (crm & 7) + (opc2 & 1)] = value;
            return true;
        case 7:
            return CacheOperation(crm, opc2, value);
        case 9:
            lockdown_[opc2 & 1] = value;
            return true;
        case 15:
            test_ = value;
            return true;
        default:
            return false;
    }
}

bool Cp15Tarn52x::Mrc(vtarget::TarnCore&, uint32_t instr, uint32_t& value) {
    return F::Opc1(instr) == 0 && ReadCp(F::CRn(instr), F::CRm(instr), F::Opc2(instr), &value);
}

bool Cp15Tarn52x::Mcr(vtarget::TarnCore&, uint32_t instr, uint32_t value) {
    // The read-only CRn 0 is refused before WriteCp runs, as is a nonzero opcode 1.
    return F::Opc1(instr) == 0 && F::CRn(instr) != 0 && WriteCp(F::CRn(instr), F::CRm(instr), F::Opc2(instr), value);
}

// ---- scan chain 15 ------------------------------------------------------------------------

uint32_t Cp15Tarn52x::TagRead() const {
    // The map is ordered by address, so a way is the position of a line among the held lines of
    // its set: index 0x80000040 names set 2, way 2, the third lowest line. A set with fewer lines
    // gives 0, without the valid bit.
    const uint32_t way = tagIndex_ >> 30, set = ISetOf(tagIndex_);
    uint32_t n = 0;
    for (const auto& [line, words] : instr_) {
        if (ISetOf(line) != set) continue;
        // Line addresses have their low five bits clear, which leaves bit 4 free for the flag.
        if (n++ == way) return line | kTagValid;
    }
    return 0;
}

void Cp15Tarn52x::TagInvalidate() {
    const uint32_t tag = TagRead();
    // The mask strips the valid bit to recover the map key. Removing a line moves the later ones
    // of its set down a way, so the same tag index then names the next line.
    if (tag & kTagValid) instr_.erase(tag & ~(kILine - 1));
}

bool Cp15Tarn52x::ReadCode(uint32_t code, uint32_t* value) {
    // Codes 32-47 index regions_ directly: 37 gives index 5, region 2 on the instruction side.
    if (code >= kRegionCodes && code < kRegionCodes + 16) {
        *value = regions_[code - kRegionCodes];
        return true;
    }
    switch (code) {
        case 0:
        case 8:
            *value = id52_;
            return true;
        case 1:
            *value = kCacheType;
            return true;
        case 15:
            *value = flushLeft_ ? kFlushBusy : 0;
            return true;
        case 23:
            *value = TagRead();
            return true;
        default:
            break;
    }
    static constexpr struct {
        uint32_t code;
        uint32_t Cp15Tarn52x::*field;
    } kPlain[] = {{2, &Cp15Tarn52x::control_}, {6, &Cp15Tarn52x::bufferable_}, {30, &Cp15Tarn52x::test_}};
    for (const auto& p : kPlain)
        if (p.code == code) {
            *value = this->*p.field;
            return true;
        }
    // The second number picks the target: 0-1 cacheable_, 2-3 faultStatus_, 4-7 lockdown_. Code 51
    // thus gives 7 and lockdown_[3].
    static constexpr uint32_t kPairs[][2] = {{4, 0}, {5, 1}, {10, 2}, {11, 3}, {18, 4}, {19, 5}, {49, 6}, {51, 7}};
    for (const auto& p : kPairs) {
        if (p[0] != code) continue;
        const uint32_t i = p[1];
        *value = i < 2 ? cacheable_[i] : i < 4 ? faultStatus_[i - 2] : lockdown_[i - 4];
        return true;
    }
    *value = 0;
    return false;
}

// Read-only codes such as 0, 1, 8 and 23 fall to the default, and the write is dropped.
void Cp15Tarn52x::WriteCode(uint32_t code, uint32_t value) {
    if (code >= kRegionCodes && code < kRegionCodes + 16) {
        regions_[code - kRegionCodes] = value;
        return;
    }
    switch (code) {
        case 2:
            control_ = value;
            return;
        case 4:
        case 5:
            cacheable_[code - 4] = value & 0xFF;
            return;
        case 6:
            bufferable_ = value & 0xFF;
            return;
        case 10:
        case 11:
            faultStatus_[code - 10] = value;
            return;
        case 14:
            data_.clear();
            return;
        case 15:
            // Finished at once, after flushDelay captures, or never.
            flushLeft_ = flushDelay_;
            // With a nonzero delay the lines keep serving fetches until Capture counts down to
            // zero. Writing the code again restarts the count.
            if (flushLeft_ == 0) instr_.clear();
            return;
        case 18:
        case 19:
            lockdown_[code - 18] = value;
            return;
        case 49:
        case 51:
            lockdown_[2 + (code - 49) / 2] = value;
            return;
        case 29:
            TagInvalidate();
            return;
        case 30:
            test_ = value;
            return;
        case 58:
            tagIndex_ = value;
            return;
        default:
            return;
    }
}

void Cp15Tarn52x::Capture() {
    uint32_t v = 0;
    ReadCode(latched_, &v);
    // The value was read before this countdown, so with a delay of 2 the first two captures show
    // busy, the second clears the cache and the third reads 0. Captures of other codes do not
    // advance the count.
    if (latched_ == 15 && flushLeft_ != 0 && flushLeft_ != kNeverCompletes && --flushLeft_ == 0) instr_.clear();
    // The code goes out in bits 32-37 with the write bit clear, so shifting the same word back in
    // merely selects that code again.
    chain52_.Write(uint64_t{v} | (uint64_t{latched_} << 32), 0, kBits);
}

void Cp15Tarn52x::Update() {
    const uint64_t bits = chain52_.Read(0, kBits);
    const uint32_t code = static_cast<uint32_t>(bits >> 32) & 0x3F;
    // The word 0x4200000005 has bit 38 set, code 2 and data 5, so it writes 5 to control_. A write
    // leaves latched_ alone, and later captures still show the code selected before it.
    if ((bits >> 38) & 1)
        WriteCode(code, static_cast<uint32_t>(bits));
    else
        latched_ = code;
}

// ---- Tarn526 --------------------------------------------------------------------------------

namespace {
constexpr uint32_t k526Id = 0, k526Control = 2;
}  // namespace

Cp15Tarn526::Cp15Tarn526(uint32_t idRegister, vtarget::MemoryMap& memory)
    : Cp15Model(Cp15ChainLayout::Tarn526, idRegister, memory),
      chain526_(kBits, "coprocessor 15"),
      memory526_(memory),
      id526_(idRegister) {}

void Cp15Tarn526::Reset() { control526_ = latched_ = controlWrites_ = 0; }

bool Cp15Tarn526::Read(uint32_t address, unsigned size, uint32_t& value) {
    return memory526_.Read(address, size, value);
}

bool Cp15Tarn526::Write(uint32_t address, unsigned size, uint32_t value) {
    return memory526_.Write(address, size, value);
}

bool Cp15Tarn526::Mrc(vtarget::TarnCore&, uint32_t instr, uint32_t& value) {
    // Only CRn 0 and 1 exist here; CRm and opcode 2 are not looked at.
    if (F::Opc1(instr) != 0 || F::CRn(instr) > 1) return false;
    value = F::CRn(instr) == 0 ? id526_ : control526_;
    return true;
}

bool Cp15Tarn526::Mcr(vtarget::TarnCore&, uint32_t instr, uint32_t value) {
    if (F::Opc1(instr) != 0 || F::CRn(instr) != 1) return false;
    control526_ = value;
    return true;
}

void Cp15Tarn526::Capture() {
    const uint32_t v = latched_ == k526Id ? id526_ : latched_ == k526Control ? control526_ : 0;
    chain526_.Write(uint64_t{v} | (uint64_t{latched_} << 32), 0, kBits);
}

void Cp15Tarn526::Update() {
    const uint64_t bits = chain526_.Read(0, kBits);
    // Unlike in Cp15Tarn52x, a write latches its code too, so the next capture reads back the
    // register just written.
    latched_ = static_cast<uint32_t>(bits >> 32) & 0x3F;
    if (((bits >> 38) & 1) && latched_ == k526Control) {
        control526_ = static_cast<uint32_t>(bits);
        ++controlWrites_;
    }
}

}  // namespace vcores
