// The coprocessors of the cores with separate caches and the VantorA1 cache controller: what
// the core's accesses meet (protection regions, write-back lines, the tags in memory) and their
// chain-15 protocols as the debugger scans them, slow operations included.
#include <gtest/gtest.h>

#include "vtarget/cores/cp15_tarn519.h"
#include "vtarget/cores/cp15_tarn52x.h"
#include "vtarget/cores/vantora1.h"

namespace vcores {
namespace {

constexpr uint64_t kWrite39 = uint64_t{1} << 38;

class Cp15VariantsTest : public ::testing::Test {
protected:
    void SetUp() override { memory.AddRam(0, 0x10000); }
    // One DR scan: capture, the new bits shifted in, update; the captured bits are returned.
    static uint64_t Scan(Cp15Model& m, uint64_t bits) {
        m.Capture();
        const uint64_t captured = m.Chain().Read(0, m.Chain().Length());
        m.Chain().Write(bits, 0, m.Chain().Length());
        m.Update();
        return captured;
    }
    static void WriteCode(Cp15Model& m, uint32_t code, uint32_t value) {
        Scan(m, uint64_t{value} | (uint64_t{code} << 32) | kWrite39);
    }
    static uint32_t ReadCode(Cp15Model& m, uint32_t code) {
        Scan(m, uint64_t{code} << 32);
        return static_cast<uint32_t>(Scan(m, 0));
    }
    uint32_t MemoryWord(uint32_t a) {
        uint32_t v = 0;
        memory.Read(a, 4, v);
        return v;
    }

    // Region 0 at 0 of 4 KB (write-back), region 1 at 0x1000 of 4 KB (write-through); the protection
    // unit and the data cache on.
    static void TwoRegions(Cp15Model& c) {
        WriteCode(c, 32, 0x00000017);  // region 0: base 0, 2^12 bytes, enabled
        WriteCode(c, 34, 0x00001017);  // region 1: base 0x1000
        WriteCode(c, 4, 0x3);          // both cacheable
        WriteCode(c, 6, 0x1);          // region 0 bufferable
        WriteCode(c, 2, 0x5);
    }

    vtarget::MemoryMap memory;
    vtarget::MemoryMap coreView;
    vtarget::TarnCore cpu{coreView, vtarget::TarnArch::Extended};
};

TEST_F(Cp15VariantsTest, ProtectionRegionsDecideAbortsAndWriteBack) {
    Cp15Tarn52x m(0x54055210, 0, memory, cpu);
    uint32_t v = 0;
    EXPECT_TRUE(m.Read(0x3000, 4, v)) << "without the protection unit every address is mapped";
    TwoRegions(m);
    EXPECT_FALSE(m.Read(0x3000, 4, v)) << "an address in no region aborts";
    EXPECT_FALSE(m.Write(0x3000, 4, 1));
    memory.Write(0x800, 4, 0x11);
    memory.Write(0x1800, 4, 0x11);
    ASSERT_TRUE(m.Read(0x800, 4, v));  // both lines allocated
    ASSERT_TRUE(m.Read(0x1800, 4, v));
    ASSERT_TRUE(m.Write(0x800, 4, 0x22));
    ASSERT_TRUE(m.Write(0x1800, 4, 0x22));
    EXPECT_EQ(MemoryWord(0x800), 0x11u) << "write-back: the line is dirty";
    EXPECT_EQ(MemoryWord(0x1800), 0x22u) << "write-through";
    EXPECT_EQ(m.DirtyLines(), 1u);
    ASSERT_TRUE(m.Read(0x800, 4, v));
    EXPECT_EQ(v, 0x22u);
    // A clean of another set leaves the line; a clean of its set (any way) writes it back.
    m.Mcr(cpu, 0xEE070F5A, 0x40000000u | 0x810);  // MCR p15, 0, r0, c7, c10, 2: set 0x81 % 64
    EXPECT_EQ(MemoryWord(0x800), 0x11u);
    m.Mcr(cpu, 0xEE070F5A, 0x80000000u | 0x800);
    EXPECT_EQ(MemoryWord(0x800), 0x22u);
    EXPECT_EQ(m.DirtyLines(), 0u);
}

// Uncacheable accesses go to memory but keep a line they hit up to date; with test-register bit
// 0x400 a read miss allocates nothing.
TEST_F(Cp15VariantsTest, DebugStateSettingsKeepTheLinesCoherent) {
    Cp15Tarn52x m(0x54055210, 0, memory, cpu);
    TwoRegions(m);
    uint32_t v = 0;
    ASSERT_TRUE(m.Read(0x800, 4, v));
    ASSERT_TRUE(m.Write(0x804, 4, 0x33));  // dirty
    WriteCode(m, 4, 0);                    // nothing cacheable (the Tarn521 in debug state)
    ASSERT_TRUE(m.Write(0x808, 4, 0x44));
    EXPECT_EQ(MemoryWord(0x808), 0x44u);
    WriteCode(m, 4, 0x3);
    ASSERT_TRUE(m.Read(0x808, 4, v));
    EXPECT_EQ(v, 0x44u);
    WriteCode(m, 30, 0x400);
    memory.Write(0x900, 4, 0x55);
    ASSERT_TRUE(m.Read(0x900, 4, v));
    EXPECT_EQ(v, 0x55u);
    memory.Write(0x900, 4, 0x66);
    ASSERT_TRUE(m.Read(0x900, 4, v));
    EXPECT_EQ(v, 0x66u) << "no line was allocated";
}

// Code 15 reads bit 31 set until the invalidation has taken its captures; a core that never
// finishes keeps it set and its instruction lines.
TEST_F(Cp15VariantsTest, InstructionFlushTakesItsDelay) {
    for (uint32_t delay : {0u, 3u, Cp15Tarn52x::kNeverCompletes}) {
        SCOPED_TRACE(delay);
        Cp15Tarn52x m(0x54055210, delay, memory, cpu);
        WriteCode(m, 15, 0xFFFFFFFF);
        int busy = 0;
        for (int i = 0; i < 20 && (ReadCode(m, 15) & 0x80000000u); ++i) ++busy;
        if (delay == Cp15Tarn52x::kNeverCompletes) {
            EXPECT_EQ(busy, 20);
            EXPECT_TRUE(m.FlushBusy());
        } else {
            EXPECT_GE(busy, delay == 0 ? 0 : 1);
            EXPECT_LE(busy, static_cast<int>(delay));
            EXPECT_FALSE(m.FlushBusy());
        }
    }
}

// Tarn519: a command at bit 32 runs the transfer; bit 32 reads set once it is done, and the polls
// in between leave its result alone. The data word of a write is written first.
TEST_F(Cp15VariantsTest, Tarn519TransfersAndTheReadyBit) {
    constexpr uint64_t kCommand = uint64_t{1} << 32, kWrite = uint64_t{1} << 47;
    const uint32_t code13 = 0xD0;  // CRn 13
    for (uint32_t delay : {0u, 2u}) {
        SCOPED_TRACE(delay);
        Cp15Tarn519 m(0x54055190, delay, memory, cpu);
        Scan(m, 0xCAFE);
        Scan(m, (uint64_t{0xCAFE}) | ((uint64_t{code13} * 2 + 1) << 32) | kWrite);
        Scan(m, (uint64_t{code13} * 2 + 1) << 32);  // read it back
        uint64_t tdo = 0;
        int polls = 0;
        while (!((tdo = Scan(m, 0)) & kCommand) && polls < 10) ++polls;
        EXPECT_EQ(polls, static_cast<int>(delay));
        EXPECT_EQ(static_cast<uint32_t>(tdo), 0xCAFEu);
    }
    Cp15Tarn519 never(0x54055190, Cp15Tarn52x::kNeverCompletes, memory, cpu);
    Scan(never, (uint64_t{0x10} * 2 + 1) << 32);  // read of the control register
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(Scan(never, 0) & kCommand);
}

// Tarn519: the debug override makes data accesses write-through without line fills; test and
// clean with CRn 15 bit 19 set cleans every dirty line.
TEST_F(Cp15VariantsTest, Tarn519OverrideAndTestAndClean) {
    Cp15Tarn519 m(0x54055190, 0, memory, cpu);
    m.Mcr(cpu, 0xEE010F10, 0x5);  // MMU and data cache on
    uint32_t v = 0;
    ASSERT_TRUE(m.Read(0x100, 4, v));
    ASSERT_TRUE(m.Write(0x100, 4, 0x77));
    ASSERT_TRUE(m.Read(0x200, 4, v));
    ASSERT_TRUE(m.Write(0x200, 4, 0x88));
    EXPECT_EQ(m.DirtyLines(), 2u);
    m.Mcr(cpu, 0xEEEF0F11, 63);  // MCR p15, 7, r0, c15, c1, 0: the override word
    m.Mcr(cpu, 0xEEEF0F10, 5);   // the override control
    ASSERT_TRUE(m.DebugOverride());
    ASSERT_TRUE(m.Write(0x104, 4, 0x99));
    EXPECT_EQ(MemoryWord(0x104), 0x99u) << "write-through under the override";
    m.Mcr(cpu, 0xEE0F0F10, 0x80000);         // CRn 15 bit 19
    ASSERT_TRUE(m.Mrc(cpu, 0xEE170F7A, v));  // MRC p15, 0, r0, c7, c10, 3: test and clean
    EXPECT_EQ(m.DirtyLines(), 0u);
    EXPECT_EQ(MemoryWord(0x100), 0x77u);
    EXPECT_EQ(MemoryWord(0x200), 0x88u);
}

// VantorA1: the configuration word and the tags lie in the memory map; clearing a tag's valid
// bits drops its line; a write made with the cache off does not reach the lines.
TEST_F(Cp15VariantsTest, VantorA1ConfigurationAndTags) {
    VantorA1Cache m(0, memory);
    uint32_t v = 0;
    memory.Write(0x2010, 4, 0x11);
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, VantorA1Cache::kCacheOn));
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    EXPECT_EQ(m.ValidLines(), 1u);
    ASSERT_TRUE(m.Read(VantorA1Cache::kTagBase + 4 * 1, 4, v));  // line 1
    EXPECT_EQ(v, 0xC0000002u);
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, 0));
    ASSERT_TRUE(m.Write(0x2010, 4, 0x22));
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, VantorA1Cache::kCacheOn));
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    EXPECT_EQ(v, 0x11u) << "the stale line";
    ASSERT_TRUE(m.Write(VantorA1Cache::kTagBase + 4, 4, 0x2));
    EXPECT_EQ(m.ValidLines(), 0u);
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    EXPECT_EQ(v, 0x22u);
    // Cache mode 2: no cache at all.
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, 0x22));
    memory.Write(0x2010, 4, 0x33);
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    EXPECT_EQ(v, 0x33u);
}

// VantorA1: the cache's organisation follows the cache-on bit. On, 256 lines whose tags hold the
// address from bit 12; off, 128 lines whose tags hold it from bit 11, the later tag words reading 0:
// a line of the second 2 KB is gone once the bit goes off, one of the first stays and answers
// again when the bit comes back on.
TEST_F(Cp15VariantsTest, VantorA1TagAreaFollowsTheCacheOnBit) {
    VantorA1Cache m(0, memory);
    uint32_t v = 0;
    memory.Write(0x2010, 4, 0x11);  // line 1
    memory.Write(0x2810, 4, 0x12);  // line 129
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, VantorA1Cache::kCacheOn));
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    ASSERT_TRUE(m.Read(0x2810, 4, v));
    ASSERT_EQ(m.ValidLines(), 2u);
    ASSERT_TRUE(m.Read(VantorA1Cache::kTagBase + 4 * 129, 4, v));
    EXPECT_EQ(v, 0xC0000002u);

    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, 0));
    EXPECT_EQ(m.ValidLines(), 1u);
    const struct { uint32_t word, value; } off[] = {{1, 0xC0000004u}, {129, 0}, {255, 0}};
    for (const auto& t : off) {
        SCOPED_TRACE(t.word);
        ASSERT_TRUE(m.Read(VantorA1Cache::kTagBase + 4 * t.word, 4, v));
        EXPECT_EQ(v, t.value);
    }
    ASSERT_TRUE(m.Write(VantorA1Cache::kTagBase + 4 * 129, 4, 0xC0000002u));  // not a tag word now
    memory.Write(0x2010, 4, 0x21);
    memory.Write(0x2810, 4, 0x22);
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, VantorA1Cache::kCacheOn));
    EXPECT_EQ(m.ValidLines(), 1u);
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    EXPECT_EQ(v, 0x11u) << "a line of the first 2 KB survives";
    ASSERT_TRUE(m.Read(0x2810, 4, v));
    EXPECT_EQ(v, 0x22u) << "a line of the second 2 KB does not";

    // With the bit off, tag word 1 names its line from address bit 11: clearing its valid bits
    // there drops the line for the cache turned on again.
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, 0));
    ASSERT_TRUE(m.Write(VantorA1Cache::kTagBase + 4, 4, 0x4));
    ASSERT_TRUE(m.Write(VantorA1Cache::kConfigAddress, 4, VantorA1Cache::kCacheOn));
    ASSERT_TRUE(m.Read(0x2010, 4, v));
    EXPECT_EQ(v, 0x21u);
}

// VantorA1: the special-register page's fixed registers, which tell the chip from its relatives,
// read their values and ignore writes; the other words read 0; there is no scan chain 15.
TEST_F(Cp15VariantsTest, VantorA1FixedSpecialRegisters) {
    VantorA1Cache m(0, memory);
    EXPECT_FALSE(m.HasChain());
    const struct {
        uint32_t address, value;
    } words[] = {{0x03FF4024, 0x54},       {0x03FF6010, 0xFFFFFFFF}, {0x03FF703C, 0xFFFFFFFF},
                 {0x03FF900C, 0xFFFFFFFF}, {0x03FFD008, 0xC0},       {0x03FF7020, 0},
                 {0x03FF8020, 0},          {0x03FF701C, 0},          {0x03FFF000, 0}};
    for (const auto& w : words) {
        SCOPED_TRACE(w.address);
        uint32_t v = 1;
        ASSERT_TRUE(m.Write(w.address, 4, 0x12345678));
        ASSERT_TRUE(m.Read(w.address, 4, v));
        EXPECT_EQ(v, w.value);
    }
}

}  // namespace
}  // namespace vcores
