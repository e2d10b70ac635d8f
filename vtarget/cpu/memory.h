// Memory system of a virtual Tarn core: a map of RAM, read-only, aborting and device regions.
//
// Storage regions keep their contents as 32-bit words in host order. Sub-word accesses pick
// their byte lane from the address; on a big-endian target the lane is mirrored inside the word
// (byte address ^ 3, halfword address ^ 2), so word accesses cost the same in both byte orders
// and switching the byte order at run time behaves like the real bus: words stay put, bytes move.
//
// The first RAM region added is the fast region: accesses that land in it are resolved inline
// without a call. Every other access goes through the region list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtarget {

static_assert(std::endian::native == std::endian::little, "the virtual bus assumes a little-endian host");

// A device on the bus (peripheral registers and the like). Sizes are 1, 2 or 4 bytes; the value
// is the access's value (already in the core's numeric sense, no lane shuffling). Returning false
// makes the access abort.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual bool Read(uint32_t address, unsigned size, uint32_t& value) = 0;
    virtual bool Write(uint32_t address, unsigned size, uint32_t value) = 0;
};

enum class RegionKind : uint8_t {
    Ram,     // read and write
    Rom,     // read; writes by the core are ignored (loaders may still fill it)
    Abort,   // every access aborts
    Device,  // forwarded to a BusDevice
};

struct RegionDesc {
    uint32_t base = 0;
    uint32_t size = 0;  // bytes; storage regions must be word-aligned multiples of 4
    RegionKind kind = RegionKind::Ram;
    BusDevice* device = nullptr;  // Device regions only; not owned
    std::string name;
};

class MemoryMap {
public:
    // Default map: `ramBytes` of RAM from address 0, nothing else (unmapped addresses abort).
    static constexpr uint32_t kDefaultRamBytes = 4u << 20;
    explicit MemoryMap(bool bigEndian = false);
    static std::unique_ptr<MemoryMap> CreateDefault(uint32_t ramBytes = kDefaultRamBytes, bool bigEndian = false);

    // A map built from a board's region list; null (and the first problem in `error`) when a
    // region is refused. An empty list gives the default map.
    static std::unique_ptr<MemoryMap> FromDescription(const std::vector<RegionDesc>& regions, bool bigEndian,
                                                      std::string* error = nullptr);

    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    // Adds a region. Later regions never overlap earlier ones: an overlapping, empty, misaligned
    // or wrapping region is refused with false and an explanation in `error`.
    bool AddRegion(const RegionDesc& desc, std::string* error = nullptr);
    bool AddRam(uint32_t base, uint32_t size) { return AddRegion({base, size, RegionKind::Ram, nullptr, "ram"}); }
    bool AddRom(uint32_t base, uint32_t size) { return AddRegion({base, size, RegionKind::Rom, nullptr, "rom"}); }
    bool AddAbort(uint32_t base, uint32_t size) { return AddRegion({base, size, RegionKind::Abort, nullptr, "abort"}); }
    bool AddDevice(uint32_t base, uint32_t size, BusDevice* dev) {
        return AddRegion({base, size, RegionKind::Device, dev, "device"});
    }
    std::vector<RegionDesc> Regions() const;
    // The region containing `address`, or null when unmapped.
    const RegionDesc* FindRegion(uint32_t address) const;

    // Accesses that land in `lender`'s fast region go straight to that storage, as the lender's
    // own accesses would, ahead of this map's regions (the map's owner keeps both byte orders the
    // same); null gives the map its own fast region back. The owner of a map in front of a bus
    // lends it the memory behind the bus while that bus would only pass the accesses on.
    void BorrowFastRegion(const MemoryMap* lender);

    // The fast region (the first RAM region added, or the one borrowed): its base and size, 0
    // when there is none.
    uint32_t FastBase() const { return fastBase_; }
    uint32_t FastSize() const { return fastSize_; }
    const uint32_t* FastWords() const { return fastWords_; }

    bool BigEndian() const { return lane_ != 0; }
    void SetBigEndian(bool big) { lane_ = big ? 3u : 0u; }

    // Core-side accesses (false = abort). Unaligned word and halfword addresses are rounded down;
    // the core applies its own rotation rules for unaligned loads.
    inline bool Read32(uint32_t a, uint32_t& v) {
        uint32_t off = a - fastBase_;
        if (off < fastSize_) {
            v = fastWords_[off >> 2];
            return true;
        }
        return SlowRead(a & ~3u, 4, v);
    }
    inline bool Read16(uint32_t a, uint32_t& v) {
        uint32_t off = a - fastBase_;
        if (off < fastSize_) {
            uint16_t h;
            __builtin_memcpy(&h, reinterpret_cast<const uint8_t*>(fastWords_) + ((off & ~1u) ^ (lane_ & 2u)), 2);
            v = h;
            return true;
        }
        return SlowRead(a & ~1u, 2, v);
    }
    inline bool Read8(uint32_t a, uint32_t& v) {
        uint32_t off = a - fastBase_;
        if (off < fastSize_) {
            v = reinterpret_cast<const uint8_t*>(fastWords_)[off ^ lane_];
            return true;
        }
        return SlowRead(a, 1, v);
    }
    inline bool Write32(uint32_t a, uint32_t v) {
        uint32_t off = a - fastBase_;
        if (off < fastSize_) {
            fastWords_[off >> 2] = v;
            return true;
        }
        return SlowWrite(a & ~3u, 4, v);
    }
    inline bool Write16(uint32_t a, uint32_t v) {
        uint32_t off = a - fastBase_;
        if (off < fastSize_) {
            uint16_t h = static_cast<uint16_t>(v);
            __builtin_memcpy(reinterpret_cast<uint8_t*>(fastWords_) + ((off & ~1u) ^ (lane_ & 2u)), &h, 2);
            return true;
        }
        return SlowWrite(a & ~1u, 2, v);
    }
    inline bool Write8(uint32_t a, uint32_t v) {
        uint32_t off = a - fastBase_;
        if (off < fastSize_) {
            reinterpret_cast<uint8_t*>(fastWords_)[off ^ lane_] = static_cast<uint8_t>(v);
            return true;
        }
        return SlowWrite(a, 1, v);
    }
    // Generic form: size 1, 2 or 4.
    bool Read(uint32_t a, unsigned size, uint32_t& v);
    bool Write(uint32_t a, unsigned size, uint32_t v);

    // Loader access (board images, test programs): storage regions only (RAM and ROM alike),
    // bytes in target address order. Returns false when any byte is outside storage.
    bool LoadBytes(uint32_t address, const uint8_t* data, size_t count);
    bool PeekBytes(uint32_t address, uint8_t* data, size_t count) const;
    // Loads 32-bit values at consecutive word addresses (as the core would store them).
    bool LoadWords(uint32_t address, const uint32_t* words, size_t count);
    bool LoadHalfwords(uint32_t address, const uint16_t* halves, size_t count);

private:
    struct Region {
        RegionDesc desc;
        std::vector<uint32_t> words;  // storage regions
    };
    bool SlowRead(uint32_t a, unsigned size, uint32_t& v);
    bool SlowWrite(uint32_t a, unsigned size, uint32_t v);
    Region* Find(uint32_t a);
    const Region* Find(uint32_t a) const;
    static uint32_t ReadStorage(const Region& r, uint32_t off, unsigned size, uint32_t lane);
    static void WriteStorage(Region& r, uint32_t off, unsigned size, uint32_t v, uint32_t lane);

    std::vector<std::unique_ptr<Region>> regions_;
    struct Fast {
        uint32_t* words = nullptr;
        uint32_t base = 0, size = 0;
    };
    Fast own_;               // the map's own first RAM region
    bool borrowed_ = false;  // the fast region below is another map's
    uint32_t* fastWords_ = nullptr;
    uint32_t fastBase_ = 0;
    uint32_t fastSize_ = 0;  // 0 = no fast region
    uint32_t lane_ = 0;      // 0 little-endian, 3 big-endian
};

}  // namespace vtarget
