// The virtual system control coprocessor: its two chain-15 layouts as the debugger scans them,
// and the unified cache in front of the core's memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// One word of an interpreted sequence: the word, its flag and the Run-Test/Idle clocks after it.
struct Word {
    uint32_t word;
    bool flag;
    unsigned clocks;
};
constexpr uint32_t kNop = 0xE1A00000;

// Scans the words as the debugger does (capture, shift, update, clocks); what each capture held.
std::vector<uint32_t> Scans(Cp15Model& m, const std::vector<Word>& words) {
    std::vector<uint32_t> captured;
    for (const Word& w : words) {
        m.Capture();
        captured.push_back(FromReversed33(m.Chain().Read(0, 33)));
        m.Chain().Write(Reversed33(w.word, w.flag), 0, 33);
        m.Update();
        for (unsigned c = 0; c < w.clocks; ++c) m.Clock();
    }
    return captured;
}

// The driver's write of CRn 13 and its read (macro 67): the transfer, a filler, a filler as data,
// then the value as data for two clocks (a read: a filler fetched for two clocks), then fillers.
std::vector<Word> WriteSequence(uint32_t value) {
    return {{0xEE0D0F10, true, 1}, {kNop, true, 1}, {kNop, false, 1}, {value, false, 2},
            {kNop, true, 1},       {kNop, true, 1}, {kNop, true, 1}};
}
std::vector<Word> ReadSequence() {
    return {{0xEE1D0F10, true, 1}, {kNop, true, 1}, {kNop, false, 1}, {kNop, true, 2},
            {kNop, true, 1},       {kNop, true, 1}, {kNop, true, 1}};
}
constexpr size_t kReadCapture = 4;  // the scan whose capture holds the register

TEST_F(Cp15ModelTest, InterpretedTransfersTakeTheirFlagsAndClocks) {
    Cp15Model m(Cp15ChainLayout::Interpreted, 0x54017100, memory);
    Scans(m, WriteSequence(0x1234));
    uint32_t v = 0;
    ASSERT_TRUE(m.ReadRegister(13, 0, &v));
    EXPECT_EQ(v, 0x1234u);
    // Only the capture after the data cycle holds the register.
    const std::vector<uint32_t> captured = Scans(m, ReadSequence());
    for (size_t i = 0; i < captured.size(); ++i)
        EXPECT_EQ(captured[i] == 0x1234u, i == kReadCapture) << "capture " << i << ": " << std::hex << captured[i];
    // The identification read: one clock a word, the register in the capture after the data cycle.
    EXPECT_EQ(Scans(m, {{0xEE100F10, true, 1}, {kNop, true, 1}, {kNop, false, 1}, {kNop, true, 1}, {kNop, true, 1}})[4],
              0x54017100u);
    // A transfer word scanned without the flag is data, not a transfer; the ID is read-only.
    Scans(m, {{0xEE010F10, false, 1}, {kNop, true, 1}, {kNop, false, 1}, {0x7D, false, 2}});
    EXPECT_EQ(m.Control(), 0u);
    Scans(m, {{0xEE000F10, true, 1}, {kNop, true, 1}, {kNop, false, 1}, {0, false, 2}});
    ASSERT_TRUE(m.ReadRegister(0, 0, &v));
    EXPECT_EQ(v, 0x54017100u);
}

// A sequence whose flags or clocks differ from the driver's in one word reaches no register:
// the flag and the clock count of every word after the transfer matter.
TEST_F(Cp15ModelTest, AWrongFlagOrClockCountReachesNoRegister) {
    struct Change {
        const char* what;
        size_t word;
        bool flag;
        unsigned clocks;
    };
    const Change writes[] = {
        {"the transfer not fetched", 0, false, 1},
        {"the transfer without its cycle", 0, true, 0},
        {"the decode word without its cycle", 1, true, 0},
        {"the execute cycle fetches", 2, true, 1},
        {"the value fetched", 3, true, 2},
        {"the value for one clock only", 3, false, 1},
        {"the value without its cycles", 3, false, 0},
    };
    // The driver's sequence with the word of the change scanned with its flag and clocks.
    const auto changed = [](std::vector<Word> sequence, const Change& c) {
        sequence[c.word].flag = c.flag;
        sequence[c.word].clocks = c.clocks;
        return sequence;
    };
    for (const Change& c : writes) {
        SCOPED_TRACE(std::string("write: ") + c.what);
        Cp15Model m(Cp15ChainLayout::Interpreted, 0x54017100, memory);
        Scans(m, changed(WriteSequence(0x1234), c));
        uint32_t v = 0;
        ASSERT_TRUE(m.ReadRegister(13, 0, &v));
        EXPECT_NE(v, 0x1234u);
    }
    const Change reads[] = {
        {"the transfer not fetched", 0, false, 1},
        {"the execute cycle fetches", 2, true, 1},
        {"the data word without its cycle", 3, true, 0},
    };
    for (const Change& c : reads) {
        SCOPED_TRACE(std::string("read: ") + c.what);
        Cp15Model m(Cp15ChainLayout::Interpreted, 0x54017100, memory);
        Scans(m, WriteSequence(0x1234));
        EXPECT_NE(Scans(m, changed(ReadSequence(), c))[kReadCapture], 0x1234u);
    }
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
