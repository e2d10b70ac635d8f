// The memory map: regions, read-only and aborting regions, devices, byte order.
#include <gtest/gtest.h>

#include <cstring>

#include "vtarget/cpu/memory.h"

namespace vtarget {
namespace {

// Checks that a MemoryMap refuses malformed regions and that RAM, read-only, aborting and device
// regions each answer accesses in their own way. Maps are built region by region, from a
// description list or by default; an access then reports success or an abort through its bool
// result and hands read data back in an out parameter. FakeDevice sits behind device regions and
// records what reaches it, which tells an access to the device from one to storage. The lane tests
// repeat the same accesses in both byte orders and on two regions.
TEST(TarnCpuMemoryMap, RefusesBadRegions) {
    MemoryMap m;
    std::string why;
    EXPECT_TRUE(m.AddRam(0, 0x10000));
    // The range 0x8000 to 0x17FFF collides with the upper half of the RAM, which ends at 0xFFFF.
    EXPECT_FALSE(m.AddRegion({0x8000, 0x10000, RegionKind::Rom, nullptr, "rom"}, &why));
    EXPECT_NE(why.find("overlap"), std::string::npos);
    EXPECT_FALSE(m.AddRegion({0x20002, 0x100, RegionKind::Ram, nullptr, "odd"}, &why));
    EXPECT_FALSE(m.AddRegion({0x30000, 0, RegionKind::Ram, nullptr, "empty"}, &why));
    // The base plus 0x2000 passes 2^32, so this region would wrap round to address 0.
    EXPECT_FALSE(m.AddRegion({0xFFFFF000, 0x2000, RegionKind::Abort, nullptr, "wrap"}, &why));
    EXPECT_FALSE(m.AddRegion({0x40000, 0x10, RegionKind::Device, nullptr, "nodev"}, &why));
    // Ends exactly at 2^32, where a 32-bit end address becomes 0; the range check must still
    // accept it.
    EXPECT_TRUE(m.AddRegion({0xFFFFF000, 0x1000, RegionKind::Abort, nullptr, "top"}, &why));
    ASSERT_NE(m.FindRegion(0xFFFFFFFF), nullptr);
    EXPECT_EQ(m.FindRegion(0xFFFFFFFF)->name, "top");
    // The first address past the RAM lies inside the refused "rom" range, so a null result also
    // shows that a refused region leaves nothing behind.
    EXPECT_EQ(m.FindRegion(0x10000), nullptr);
    EXPECT_EQ(m.Regions().size(), 2u);
}

TEST(TarnCpuMemoryMap, BuiltFromADescription) {
    std::string why;
    auto m = MemoryMap::FromDescription({{0, 0x100000, RegionKind::Ram, nullptr, "sram"},
                                         {0x100000, 0x10000, RegionKind::Rom, nullptr, "flash"},
                                         {0x110000, 0x1000, RegionKind::Abort, nullptr, "hole"}},
                                        true, &why);
    ASSERT_NE(m, nullptr) << why;
    EXPECT_TRUE(m->BigEndian());
    EXPECT_EQ(m->FindRegion(0x100004)->kind, RegionKind::Rom);
    uint32_t v;
    EXPECT_FALSE(m->Read8(0x110000, v));
    // "b" starts at 0x800, inside "a", so the whole description yields no map rather than a
    // partial one.
    auto bad = MemoryMap::FromDescription(
        {{0, 0x1000, RegionKind::Ram, nullptr, "a"}, {0x800, 0x1000, RegionKind::Ram, nullptr, "b"}}, false, &why);
    EXPECT_EQ(bad, nullptr);
    // rfind with position 0 is a prefix test: the message must start with the name of the region
    // that was refused.
    EXPECT_EQ(why.rfind("b: ", 0), 0u) << why;
    // An empty description gives the default RAM map, so its last word is readable.
    auto def = MemoryMap::FromDescription({}, false);
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->Read32(MemoryMap::kDefaultRamBytes - 4, v));
}

TEST(TarnCpuMemoryMap, DefaultMapIsRamFromZero) {
    auto m = MemoryMap::CreateDefault();
    uint32_t v = 0;
    // The last whole word of the default RAM; the word after it must already abort.
    EXPECT_TRUE(m->Write32(MemoryMap::kDefaultRamBytes - 4, 0x5A5A5A5A));
    EXPECT_TRUE(m->Read32(MemoryMap::kDefaultRamBytes - 4, v));
    EXPECT_EQ(v, 0x5A5A5A5Au);
    EXPECT_FALSE(m->Read32(MemoryMap::kDefaultRamBytes, v));  // unmapped aborts
    EXPECT_FALSE(m->Write8(0xFFFFFFFF, 1));
}

TEST(TarnCpuMemoryMap, ReadOnlyAndAbortingRegions) {
    MemoryMap m;
    m.AddRom(0x10000, 0x1000);
    m.AddAbort(0x20000, 0x1000);
    const uint8_t image[] = {1, 2, 3, 4};
    EXPECT_TRUE(m.LoadBytes(0x10000, image, 4));  // loaders may fill read-only memory
    uint32_t v = 0;
    EXPECT_TRUE(m.Write32(0x10000, 0xFFFFFFFF));  // the core's write is accepted and lost
    EXPECT_TRUE(m.Read32(0x10000, v));
    EXPECT_EQ(v, 0x04030201u);
    // The aborting region has to refuse each access width, here near its start and at its last
    // word.
    for (unsigned size : {1u, 2u, 4u}) {
        EXPECT_FALSE(m.Read(0x20000 + 4, size, v)) << size;
        EXPECT_FALSE(m.Write(0x20FFC, size, 0)) << size;
    }
    EXPECT_FALSE(m.LoadBytes(0x20000, image, 4));
    // 0x10FFE + 4 is 0x11002, two bytes past the end at 0x11000; a load that fits just partly must
    // fail.
    EXPECT_FALSE(m.LoadBytes(0x10FFE, image, 4));  // runs off the end of storage
}

// Records the last access and answers reads with 0xD0 plus the access size, so 0xD2 means a
// halfword read and 0xD4 a word read. Clearing ok makes both methods report an abort, though the
// access is still recorded.
struct FakeDevice : BusDevice {
    uint32_t lastAddr = 0, lastValue = 0;
    unsigned lastSize = 0;
    bool ok = true;
    bool Read(uint32_t a, unsigned size, uint32_t& v) override {
        lastAddr = a;
        lastSize = size;
        v = 0xD0 + size;
        return ok;
    }
    bool Write(uint32_t a, unsigned size, uint32_t v) override {
        lastAddr = a;
        lastSize = size;
        lastValue = v;
        return ok;
    }
};

TEST(TarnCpuMemoryMap, DevicesSeeAccessesAndCanAbort) {
    MemoryMap m(true);
    FakeDevice dev;
    m.AddRam(0, 0x1000);
    m.AddDevice(0x80000000, 0x100, &dev);
    uint32_t v;
    EXPECT_TRUE(m.Read16(0x80000012, v));
    EXPECT_EQ(v, 0xD2u);
    // The device is given the full bus address, not an offset from its region's base.
    EXPECT_EQ(dev.lastAddr, 0x80000012u);
    // The value is wider than a byte on purpose: the map hands it to the device uncut, together
    // with the size.
    EXPECT_TRUE(m.Write8(0x80000013, 0x1AB));
    EXPECT_EQ(dev.lastSize, 1u);
    EXPECT_EQ(dev.lastValue, 0x1ABu);
    dev.ok = false;
    EXPECT_FALSE(m.Read32(0x80000000, v));
}

// Byte lanes in both byte orders, on the fast region and on a second (slow-path) region.
struct LaneCase {
    bool big;
    uint32_t base;
};
class TarnCpuMemoryLanes : public ::testing::TestWithParam<LaneCase> {};
TEST_P(TarnCpuMemoryLanes, SubWordAccessesPickTheRightLane) {
    const LaneCase& c = GetParam();
    MemoryMap m(c.big);
    m.AddRam(0, 0x1000);
    m.AddRam(0x100000, 0x1000);
    // The same offset is used in both regions, so the two bases differ just in which region serves
    // the access.
    const uint32_t a = c.base + 0x40;
    ASSERT_TRUE(m.Write32(a, 0x11223344));
    uint32_t v;
    const uint32_t bytesLE[4] = {0x44, 0x33, 0x22, 0x11}, bytesBE[4] = {0x11, 0x22, 0x33, 0x44};
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(m.Read8(a + i, v));
        EXPECT_EQ(v, c.big ? bytesBE[i] : bytesLE[i]) << i;
    }
    ASSERT_TRUE(m.Read16(a, v));
    EXPECT_EQ(v, c.big ? 0x1122u : 0x3344u);
    ASSERT_TRUE(m.Read16(a + 2, v));
    EXPECT_EQ(v, c.big ? 0x3344u : 0x1122u);
    ASSERT_TRUE(m.Write8(a + 1, 0xAA));
    ASSERT_TRUE(m.Write16(a + 2, 0xBBCC));
    ASSERT_TRUE(m.Read32(a, v));
    // Big-endian bytes 11 22 33 44 become 11 AA BB CC. Little-endian bytes 44 33 22 11 become 44
    // AA CC BB, which reads back as 0xBBCCAA44.
    EXPECT_EQ(v, c.big ? 0x11AABBCCu : 0xBBCCAA44u);
    // Loader bytes go in target address order.
    const uint8_t image[] = {1, 2, 3, 4};
    ASSERT_TRUE(m.LoadBytes(a, image, 4));
    ASSERT_TRUE(m.Read32(a, v));
    EXPECT_EQ(v, c.big ? 0x01020304u : 0x04030201u);
    uint8_t back[4];
    ASSERT_TRUE(m.PeekBytes(a, back, 4));
    // Peeking must undo loading in either byte order, so both work in target address order.
    EXPECT_EQ(0, memcmp(back, image, 4));
}
INSTANTIATE_TEST_SUITE_P(Orders, TarnCpuMemoryLanes,
                         ::testing::Values(LaneCase{false, 0}, LaneCase{true, 0}, LaneCase{false, 0x100000},
                                           LaneCase{true, 0x100000}));

TEST(TarnCpuMemoryMap, SwitchingByteOrderKeepsWordsMovesBytes) {
    MemoryMap m;
    m.AddRam(0, 0x100);
    m.Write32(0, 0x11223344);
    // Stored words keep their value across the switch, while byte 0 moves from the low lane (0x44)
    // to the high one (0x11).
    m.SetBigEndian(true);
    uint32_t v;
    m.Read32(0, v);
    EXPECT_EQ(v, 0x11223344u);
    m.Read8(0, v);
    EXPECT_EQ(v, 0x11u);
}

// A map in front of a bus borrows the memory behind it: accesses in the lender's RAM reach that
// storage (bytes in the shared byte order), everything else still reaches the map's own device.
TEST(TarnCpuMemoryMap, ABorrowedFastRegionTakesTheAccessesInItsRange) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        MemoryMap memory(big), view(big);
        memory.AddRam(0x1000, 0x100);
        FakeDevice dev;
        // The device covers the lower 2 GB, including 0x1000 to 0x10FF, so the borrowed RAM has to
        // take precedence over the view's own region.
        view.AddDevice(0, 0x80000000u, &dev);
        view.BorrowFastRegion(&memory);
        EXPECT_TRUE(view.Write32(0x1010, 0x11223344));
        EXPECT_TRUE(view.Write8(0x1014, 0xAB));
        // lastSize starts at 0 and an access of any width would change it, so 0 proves the device
        // was not reached.
        EXPECT_EQ(dev.lastSize, 0u) << "the device saw an access to the borrowed RAM";
        uint32_t v = 0;
        EXPECT_TRUE(memory.Read32(0x1010, v));
        EXPECT_EQ(v, 0x11223344u);
        EXPECT_TRUE(memory.Read8(0x1014, v));
        EXPECT_EQ(v, 0xABu);
        EXPECT_TRUE(view.Read16(0x1012, v));
        uint32_t direct = 0;
        // The expected halfword depends on the byte order (0x3344 big, 0x1122 little), so the
        // lender's own answer is the reference.
        memory.Read16(0x1012, direct);
        EXPECT_EQ(v, direct);
        EXPECT_TRUE(view.Read16(0x2000, v));
        EXPECT_EQ(v, 0xD2u);  // past the RAM: the device
        // Passing null ends the loan; the same address then falls through to the device, which
        // answers 0xD4 for a word.
        view.BorrowFastRegion(nullptr);
        EXPECT_TRUE(view.Read32(0x1010, v));
        EXPECT_EQ(v, 0xD4u);
        EXPECT_EQ(dev.lastAddr, 0x1010u);
    }
}

}  // namespace
}  // namespace vtarget
