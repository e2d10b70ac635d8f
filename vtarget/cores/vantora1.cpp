#include "vtarget/cores/vantora1.h"

namespace vcores {

namespace {

constexpr uint32_t kValid = 0xC0000000u;
constexpr uint32_t kTagBits = 0xFFFFF;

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
    tags_.fill(0);
}

uint32_t VantorA1Cache::ValidLines() const {
    uint32_t n = 0;
    for (uint32_t t : tags_) n += (t & kValid) ? 1 : 0;
    return n;
}

uint32_t* VantorA1Cache::Hit(uint32_t address) {
    const uint32_t i = Index(address);
    if ((tags_[i] & kValid) == 0 || (tags_[i] & kTagBits) != (address >> 12)) return nullptr;
    return &lines_[i][(address % kLineBytes) / 4];
}

bool VantorA1Cache::Read(uint32_t address, unsigned size, uint32_t& value) {
    if (address - kConfigAddress < kSpecialBytes) {
        const uint32_t offset = (address & ~3u) - kConfigAddress;
        value = offset == 0 ? config_ : SpecialWord(offset);
        return true;
    }
    if (address >= kTagBase && address < kTagBase + 4 * kLines) {
        value = tags_[(address - kTagBase) / 4];
        return true;
    }
    if (!On()) return memoryA1_.Read(address, size, value);
    uint32_t* word = Hit(address);
    if (!word) {
        const uint32_t line = address & ~(kLineBytes - 1), i = Index(address);
        for (uint32_t k = 0; k < kLineBytes / 4; ++k)
            if (!memoryA1_.Read(line + 4 * k, 4, lines_[i][k])) return memoryA1_.Read(address, size, value);
        tags_[i] = kValid | (address >> 12);
        word = Hit(address);
    }
    const uint32_t v = *word >> LaneShift(address, size, memoryA1_.BigEndian());
    value = size == 4 ? *word : size == 2 ? v & 0xFFFF : v & 0xFF;
    return true;
}

bool VantorA1Cache::Write(uint32_t address, unsigned size, uint32_t value) {
    if (address - kConfigAddress < kSpecialBytes) {
        if ((address & ~3u) == kConfigAddress) config_ = value;
        return true;
    }
    if (address >= kTagBase && address < kTagBase + 4 * kLines) {
        tags_[(address - kTagBase) / 4] = value;
        return true;
    }
    if (!memoryA1_.Write(address, size, value)) return false;
    if (On())
        if (uint32_t* word = Hit(address)) memoryA1_.Read(address & ~3u, 4, *word);
    return true;
}

}  // namespace vcores
