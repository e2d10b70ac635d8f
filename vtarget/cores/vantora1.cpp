/*
 * Serves a core's reads and writes from memory through a direct-mapped, write-through cache, with
 * its registers mapped into the same address space. Read and Write try the special-register page
 * first, then the tag words, then the cache or memory, so those two windows hide any memory
 * beneath them. Both organisations share one line array, which SetConfig rearranges when bit 1
 * changes. Lookups happen only with that bit set, so Index can count over 256 lines throughout.
 */
#include "vtarget/cores/vantora1.h"

#include <utility>

namespace vcores {

namespace {

constexpr uint32_t kValid = 0xC0000000u;
constexpr uint32_t kLargeTagBits = 0xFFFFF;   // address bits 12-31
constexpr uint32_t kSmallTagBits = 0x1FFFFF;  // address bits 11-31
constexpr uint32_t kUpperHalf = 0x800;        // the address bit that picks a line among the 256 but not among the 128

// The read-only registers of the special-register page (offset, value).
struct FixedWord {
    uint32_t offset, value;
};
constexpr FixedWord kFixedWords[] = {
    {0x4024, 0x54}, {0x6010, 0xFFFFFFFFu}, {0x703C, 0xFFFFFFFFu}, {0x900C, 0xFFFFFFFFu}, {0xD008, 0xC0},
};

uint32_t SpecialWord(uint32_t offset) {
    for (const FixedWord& w : kFixedWords)
        if (w.offset == offset) return w.value;
    return 0;
}

uint32_t Index(uint32_t address) { return (address / VantorA1Cache::kLineBytes) % VantorA1Cache::kLines; }

// Gives the right shift that brings a byte or halfword down to bit 0 of its word. A big-endian
// byte at address 1 has lane 1 ^ 3 = 2, so the shift is 16.
uint32_t LaneShift(uint32_t address, unsigned size, bool big) {
    uint32_t lane = address & 3;
    if (big) lane ^= size == 2 ? 2 : size == 1 ? 3 : 0;
    return 8 * (size == 2 ? (lane & 2) : lane);
}

}  // namespace

VantorA1Cache::VantorA1Cache(uint32_t resetConfig, vtarget::MemoryMap& memory)
    : Cp15Model(Cp15ChainLayout::Interpreted, 0, memory),
      memoryA1_(memory),
      resetConfig_(resetConfig),
      config_(resetConfig) {}

void VantorA1Cache::Reset() {
    config_ = resetConfig_;
    lines_.fill(Line{});
}

uint32_t VantorA1Cache::ValidLines() const {
    uint32_t n = 0;
    for (const Line& l : lines_) n += l.valid ? 1 : 0;
    return n;
}

void VantorA1Cache::SetConfig(uint32_t value) {
    const bool wasLarge = Large();
    config_ = value;
    if (wasLarge && !Large()) {
        // Emptying the upper half here, while SetTagWord refuses to fill it, means the moves made
        // on turning the bit on overwrite nothing.
        for (uint32_t i = kLinesOff; i < kLines; ++i) lines_[i] = Line{};
    } else if (!wasLarge && Large()) {
        for (uint32_t i = 0; i < kLinesOff; ++i)
            if (lines_[i].address & kUpperHalf) lines_[i + kLinesOff] = std::exchange(lines_[i], Line{});
    }
}

uint32_t VantorA1Cache::TagWord(uint32_t i) const {
    if (Large()) return lines_[i].valid | ((lines_[i].address >> 12) & kLargeTagBits);
    return i < kLinesOff ? lines_[i].valid | ((lines_[i].address >> 11) & kSmallTagBits) : 0;
}

// Changes only the tag: the line's data words stay, and a later hit returns them.
void VantorA1Cache::SetTagWord(uint32_t i, uint32_t value) {
    if (!Large() && i >= kLinesOff) return;
    Line& l = lines_[i];
    l.valid = value & kValid;
    l.address = Large() ? ((value & kLargeTagBits) << 12) | (kLineBytes * i)
                        : ((value & kSmallTagBits) << 11) | (kLineBytes * i);
}

uint32_t* VantorA1Cache::Hit(uint32_t address) {
    Line& l = lines_[Index(address)];
    if (!l.valid || l.address != (address & ~(kLineBytes - 1))) return nullptr;
    return &l.words[(address % kLineBytes) / 4];
}

bool VantorA1Cache::Read(uint32_t address, unsigned size, uint32_t& value) {
    // The unsigned subtraction wraps for addresses below the page, so one comparison checks both
    // ends.
    if (address - kConfigAddress < kSpecialBytes) {
        const uint32_t offset = (address & ~3u) - kConfigAddress;
        value = offset == 0 ? config_ : SpecialWord(offset);
        return true;
    }
    if (address >= kTagBase && address < kTagBase + 4 * kLines) {
        value = TagWord((address - kTagBase) / 4);
        return true;
    }
    if (!On()) return memoryA1_.Read(address, size, value);
    uint32_t* word = Hit(address);
    if (!word) {
        Line& l = lines_[Index(address)];
        l.address = address & ~(kLineBytes - 1);
        // Stays invalid until all four words are in; if one read fails, the access goes straight
        // to memory and no half-filled line can hit.
        l.valid = 0;
        for (uint32_t k = 0; k < kLineBytes / 4; ++k)
            if (!memoryA1_.Read(l.address + 4 * k, 4, l.words[k])) return memoryA1_.Read(address, size, value);
        l.valid = kValid;
        word = Hit(address);
    }
    const uint32_t v = *word >> LaneShift(address, size, memoryA1_.BigEndian());
    value = size == 4 ? *word : size == 2 ? v & 0xFFFF : v & 0xFF;
    return true;
}

bool VantorA1Cache::Write(uint32_t address, unsigned size, uint32_t value) {
    if (address - kConfigAddress < kSpecialBytes) {
        if ((address & ~3u) == kConfigAddress) SetConfig(value);
        return true;
    }
    if (address >= kTagBase && address < kTagBase + 4 * kLines) {
        SetTagWord((address - kTagBase) / 4, value);
        return true;
    }
    if (!memoryA1_.Write(address, size, value)) return false;
    // Rereading the whole word leaves byte lanes and endianness to the memory. A write that misses
    // loads no line.
    if (On())
        if (uint32_t* word = Hit(address)) memoryA1_.Read(address & ~3u, 4, *word);
    return true;
}

}  // namespace vcores
