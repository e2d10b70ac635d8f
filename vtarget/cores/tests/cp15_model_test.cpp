// The virtual system control coprocessor: its two chain-15 layouts as the debugger scans them,
// and the unified cache in front of the core's memory.
#include <gtest/gtest.h>

#include "vtarget/cores/cp15_model.h"

namespace vcores {
namespace {

// A 33-bit word as the debugger shifts it bit-reversed: word bit i at chain bit 32 - i.
uint64_t Reversed33(uint32_t word, bool flag) {
    uint64_t chain = flag ? 1 : 0;
    for (unsigned i = 0; i < 32; ++i)
        if (word & (1u << i)) chain |= uint64_t{1} << (32 - i);
    return chain;
}
uint32_t FromReversed33(uint64_t chain) {
    uint32_t word = 0;
    for (unsigned i = 0; i < 32; ++i)
        if (chain & (uint64_t{1} << (32 - i))) word |= 1u << i;
    return word;
}

class Cp15ModelTest : public ::testing::Test {
protected:
    void SetUp() override { memory.AddRam(0, 0x10000); }
    void Scan(Cp15Model& m, uint64_t bits) {
        m.Capture();
        m.Chain().Write(bits, 0, m.Chain().Length());
        m.Update();
    }
    vtarget::MemoryMap memory;
};

TEST_F(Cp15ModelTest, InterpretedTransfers) {
    Cp15Model m(Cp15ChainLayout::Interpreted, 0x54017100, memory);
    const uint32_t nop = 0xE1A00000;
    // Write of CRn 13: the transfer, two fillers, the value (the third word after it).
    for (auto [w, f] : {std::pair{0xEE0D0F10u, true}, {nop, true}, {nop, false}, {0x1234u, false}, {nop, true}})
        Scan(m, Reversed33(w, f));
    uint32_t v = 0;
    ASSERT_TRUE(m.ReadRegister(13, 0, &v));
    EXPECT_EQ(v, 0x1234u);
    // Read: the register reaches the chain only in the capture after the third word that follows
    // the transfer (as macro 67 and the identification read take it); a read that clocks fewer
    // words, or one more, captures a filler.
    Scan(m, Reversed33(0xEE1D0F10, true));
    for (auto [w, f] : {std::pair{nop, true}, {nop, false}, {nop, true}}) {
        m.Capture();
        EXPECT_NE(FromReversed33(m.Chain().Read(0, 33)), 0x1234u) << "before the third word";
        m.Chain().Write(Reversed33(w, f), 0, 33);
        m.Update();
    }
    m.Capture();
    EXPECT_EQ(FromReversed33(m.Chain().Read(0, 33)), 0x1234u);
    m.Chain().Write(Reversed33(nop, true), 0, 33);
    m.Update();
    m.Capture();
    EXPECT_NE(FromReversed33(m.Chain().Read(0, 33)), 0x1234u) << "one word too many";
    // A transfer word scanned without the flag is data, not a transfer; the ID is read-only.
    Scan(m, Reversed33(0xEE010F10, false));
    EXPECT_EQ(m.Control(), 0u);
    for (auto [w, f] : {std::pair{0xEE000F10u, true}, {nop, true}, {nop, false}, {0u, false}})
        Scan(m, Reversed33(w, f));
    ASSERT_TRUE(m.ReadRegister(0, 0, &v));
    EXPECT_EQ(v, 0x54017100u);
}

TEST_F(Cp15ModelTest, IndexedAccesses) {
    Cp15Model m(Cp15ChainLayout::Indexed, 0x54027100, memory);
    const uint64_t write = uint64_t{1} << 36;
    Scan(m, write | (uint64_t{7} << 32) | 0xAB);  // index 7: the second process id
    Scan(m, write | (uint64_t{1} << 32) | 0x7D);  // control
    uint32_t v = 0;
    ASSERT_TRUE(m.ReadRegister(13, 1, &v));
    EXPECT_EQ(v, 0xABu);
    EXPECT_EQ(m.Control(), 0x7Du);
    Scan(m, uint64_t{0} << 32);  // latch index 0 for reading
    m.Capture();
    EXPECT_EQ(static_cast<uint32_t>(m.Chain().Read(0, 32)), 0x54027100u);
    Scan(m, uint64_t{7} << 32);
    m.Capture();
    EXPECT_EQ(static_cast<uint32_t>(m.Chain().Read(0, 32)), 0xABu);
}

// Lines filled while the cache is on hide writes made while it is off, until an invalidation.
TEST_F(Cp15ModelTest, CacheLinesGoStaleWhileTheCacheIsOff) {
    Cp15Model m(Cp15ChainLayout::Indexed, 0, memory);
    ASSERT_TRUE(memory.Write(0x100, 4, 1));
    m.WriteRegister(1, 0, Cp15Model::kControlCache);
    uint32_t v = 0;
    ASSERT_TRUE(m.Read(0x100, 4, v));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(m.CachedLines(), 1u);
    ASSERT_TRUE(m.Write(0x104, 4, 5));  // a hit with the cache on updates line and memory
    ASSERT_TRUE(m.Read(0x104, 4, v));
    EXPECT_EQ(v, 5u);
    m.WriteRegister(1, 0, 0);
    ASSERT_TRUE(m.Write(0x100, 4, 2));
    m.WriteRegister(1, 0, Cp15Model::kControlCache);
    ASSERT_TRUE(m.Read(0x100, 4, v));
    EXPECT_EQ(v, 1u);  // stale
    m.WriteRegister(7, 0, 0);
    ASSERT_TRUE(m.Read(0x100, 4, v));
    EXPECT_EQ(v, 2u);
    ASSERT_TRUE(m.Read(0x102, 2, v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(m.Read(0x20000, 4, v));  // unmapped: aborts, nothing cached
}

}  // namespace
}  // namespace vcores
