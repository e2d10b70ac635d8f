/*
 * Resolves bus addresses to regions and moves data between the core and the regions' word storage.
 * AddRegion keeps regions in range and disjoint, so an address belongs to at most one of them. The
 * header's inline accessors handle the fast region and fall back to SlowRead and SlowWrite, which
 * act on the region's kind. The load and peek functions bypass the fast path and accept storage
 * regions only, so they can fill read-only memory and do not touch devices. Byte order is a lane
 * mask shared by all these paths.
 */
#include "vtarget/cpu/memory.h"

#include <cstring>

namespace vtarget {

MemoryMap::MemoryMap(bool bigEndian) { SetBigEndian(bigEndian); }

std::unique_ptr<MemoryMap> MemoryMap::CreateDefault(uint32_t ramBytes, bool bigEndian) {
    auto map = std::make_unique<MemoryMap>(bigEndian);
    map->AddRam(0, ramBytes);
    return map;
}

std::unique_ptr<MemoryMap> MemoryMap::FromDescription(const std::vector<RegionDesc>& regions, bool bigEndian,
                                                      std::string* error) {
    if (regions.empty()) return CreateDefault(kDefaultRamBytes, bigEndian);
    auto map = std::make_unique<MemoryMap>(bigEndian);
    for (const auto& r : regions) {
        std::string why;
        if (!map->AddRegion(r, &why)) {
            if (error) *error = r.name + ": " + why;
            return nullptr;
        }
    }
    return map;
}

static bool Storage(RegionKind k) { return k == RegionKind::Ram || k == RegionKind::Rom; }

bool MemoryMap::AddRegion(const RegionDesc& desc, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (desc.size == 0) return fail("region has no size");
    // The end is formed in 64 bits so a region may reach the very top: base 0xFFFFF000 with size
    // 0x1000 gives exactly 2^32 and is accepted, where a 32-bit sum would have become 0.
    uint64_t end = uint64_t(desc.base) + desc.size;
    if (end > (uint64_t(1) << 32)) return fail("region wraps past the top of the address space");
    // ORing base and size checks both for a multiple of 4 at once: base 0x1000 with size 6 leaves
    // bit 1 set and is refused.
    if (Storage(desc.kind) && ((desc.base | desc.size) & 3u)) return fail("storage region is not word aligned");
    if (desc.kind == RegionKind::Device && desc.device == nullptr) return fail("device region without a device");
    for (const auto& r : regions_) {
        uint64_t rEnd = uint64_t(r->desc.base) + r->desc.size;
        // Half-open ranges overlap when each starts before the other ends, so regions that merely
        // touch, such as 0 to 0x1000 and 0x1000 to 0x2000, are both accepted.
        if (desc.base < rEnd && r->desc.base < end) return fail("region overlaps another region");
    }
    auto region = std::make_unique<Region>();
    region->desc = desc;
    if (Storage(desc.kind)) region->words.assign(desc.size / 4, 0);
    // The pointer kept here stays valid because the words are sized once and the Region lives on
    // the heap, so growth of regions_ does not move them.
    if (desc.kind == RegionKind::Ram && own_.size == 0) {
        own_ = {region->words.data(), desc.base, desc.size};
        // While a region is borrowed, only own_ is recorded; returning the loan later brings it
        // into use.
        if (!borrowed_) BorrowFastRegion(nullptr);
    }
    regions_.push_back(std::move(region));
    return true;
}

// Takes the lender's own_, not a region the lender is itself borrowing, so loans do not chain. The
// three fields are a snapshot: a lender that gains its first RAM later has to be lent again, and
// it must outlive the loan.
void MemoryMap::BorrowFastRegion(const MemoryMap* lender) {
    borrowed_ = lender != nullptr;
    const Fast& f = lender ? lender->own_ : own_;
    fastWords_ = f.words;
    fastBase_ = f.base;
    fastSize_ = f.size;
}

std::vector<RegionDesc> MemoryMap::Regions() const {
    std::vector<RegionDesc> out;
    for (const auto& r : regions_) out.push_back(r->desc);
    return out;
}

// The unsigned subtraction tests both bounds with one comparison: for base 0x1000 and size 0x100,
// address 0xFFF gives offset 0xFFFFFFFF, which is not below the size.
MemoryMap::Region* MemoryMap::Find(uint32_t a) {
    for (auto& r : regions_)
        if (a - r->desc.base < r->desc.size) return r.get();
    return nullptr;
}

const MemoryMap::Region* MemoryMap::Find(uint32_t a) const {
    for (const auto& r : regions_)
        if (a - r->desc.base < r->desc.size) return r.get();
    return nullptr;
}

const RegionDesc* MemoryMap::FindRegion(uint32_t address) const {
    const Region* r = Find(address);
    return r ? &r->desc : nullptr;
}

// The lane is applied to the offset within the region, which equals applying it to the address
// because storage bases are word aligned. With lane 3, byte offset 1 is host byte 2 and halfword
// offset 0 is host bytes 2 and 3.
uint32_t MemoryMap::ReadStorage(const Region& r, uint32_t off, unsigned size, uint32_t lane) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r.words.data());
    switch (size) {
        case 4:
            return r.words[off >> 2];
        case 2: {
            uint16_t h;
            std::memcpy(&h, bytes + ((off & ~1u) ^ (lane & 2u)), 2);
            return h;
        }
        default:
            return bytes[off ^ lane];
    }
}

void MemoryMap::WriteStorage(Region& r, uint32_t off, unsigned size, uint32_t v, uint32_t lane) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(r.words.data());
    switch (size) {
        case 4:
            r.words[off >> 2] = v;
            break;
        case 2: {
            uint16_t h = static_cast<uint16_t>(v);
            std::memcpy(bytes + ((off & ~1u) ^ (lane & 2u)), &h, 2);
            break;
        }
        default:
            bytes[off ^ lane] = static_cast<uint8_t>(v);
            break;
    }
}

bool MemoryMap::SlowRead(uint32_t a, unsigned size, uint32_t& v) {
    Region* r = Find(a);
    if (!r) return false;
    switch (r->desc.kind) {
        case RegionKind::Ram:
        case RegionKind::Rom:
            // A sub-word access never straddles a word, so staying inside the region is enough.
            v = ReadStorage(*r, a - r->desc.base, size, lane_);
            return true;
        case RegionKind::Device:
            // A device gets the full bus address, not an offset into its region.
            return r->desc.device->Read(a, size, v);
        case RegionKind::Abort:
            break;
    }
    return false;
}

bool MemoryMap::SlowWrite(uint32_t a, unsigned size, uint32_t v) {
    Region* r = Find(a);
    if (!r) return false;
    switch (r->desc.kind) {
        case RegionKind::Ram:
            WriteStorage(*r, a - r->desc.base, size, v, lane_);
            return true;
        case RegionKind::Rom:
            return true;  // the write is lost, as on a real read-only bus
        case RegionKind::Device:
            return r->desc.device->Write(a, size, v);
        case RegionKind::Abort:
            break;
    }
    return false;
}

bool MemoryMap::Read(uint32_t a, unsigned size, uint32_t& v) {
    switch (size) {
        case 4:
            return Read32(a, v);
        case 2:
            return Read16(a, v);
        case 1:
            return Read8(a, v);
        default:
            return false;
    }
}

bool MemoryMap::Write(uint32_t a, unsigned size, uint32_t v) {
    switch (size) {
        case 4:
            return Write32(a, v);
        case 2:
            return Write16(a, v);
        case 1:
            return Write8(a, v);
        default:
            return false;
    }
}

// Each byte is looked up separately, so a load may run across adjoining storage regions. On
// failure the bytes before the failing one stay written.
bool MemoryMap::LoadBytes(uint32_t address, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        Region* r = Find(a);
        if (!r || !Storage(r->desc.kind)) return false;
        WriteStorage(*r, a - r->desc.base, 1, data[i], lane_);
    }
    return true;
}

bool MemoryMap::PeekBytes(uint32_t address, uint8_t* data, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        const Region* r = Find(a);
        if (!r || !Storage(r->desc.kind)) return false;
        data[i] = static_cast<uint8_t>(ReadStorage(*r, a - r->desc.base, 1, lane_));
    }
    return true;
}

bool MemoryMap::LoadWords(uint32_t address, const uint32_t* words, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The start is rounded down to a word, so a misaligned address loads the word that
        // contains it and those after it.
        uint32_t a = (address & ~3u) + static_cast<uint32_t>(i * 4);
        Region* r = Find(a);
        if (!r || !Storage(r->desc.kind)) return false;
        WriteStorage(*r, a - r->desc.base, 4, words[i], lane_);
    }
    return true;
}

bool MemoryMap::LoadHalfwords(uint32_t address, const uint16_t* halves, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t a = (address & ~1u) + static_cast<uint32_t>(i * 2);
        Region* r = Find(a);
        if (!r || !Storage(r->desc.kind)) return false;
        WriteStorage(*r, a - r->desc.base, 2, halves[i], lane_);
    }
    return true;
}

}  // namespace vtarget
