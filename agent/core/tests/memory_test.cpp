// Memory access against the fake driver: splitting by width and transfer limits for every
// alignment, byte-order conversion in image and value modes, the code area's put-back,
// download bracketing, the cache-clean warning, data aborts and the words placed in place of
// the program's.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/placed_words.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_driver.h"

namespace {

using fakedriver::Call;
using fakedriver::FakeDesc;
using fakedriver::TheTarget;

class MemoryTest : public ::testing::Test {
protected:
    void Open(bool halfwords, bool littleEndian) {
        Close();
        desc_ = std::make_unique<FakeDesc>(halfwords);
        Edge_Agent() = fakedriver::NewStoppedState(*desc_, littleEndian);
        for (size_t i = 0; i < TheTarget().memory.size(); ++i) TheTarget().memory[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    void Close() {
        if (Edge_Agent() != nullptr) DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
    }
    void TearDown() override { Close(); }
    std::unique_ptr<FakeDesc> desc_;
};

// The widths every transfer used, in order, as text ("B1 H1 W1": kind and unit count).
std::string Pieces() {
    std::string s;
    for (const Call& c : TheTarget().calls) {
        if (!s.empty()) s += ' ';
        s += c.width == 4 ? 'W' : c.width == 2 ? 'H' : 'B';
        s += std::to_string(c.count);
    }
    return s;
}

TEST_F(MemoryTest, DefaultAccessSplitsByAlignmentAndHalfwordSupport) {
    struct Case {
        bool halfwords;
        uint32_t address;
        unsigned count;
        const char* pieces;
    } cases[] = {
        {true, 0x101, 7, "B1 H1 W1"},  // one byte, one halfword, one word
        {false, 0x101, 7, "B3 W1"},    // bytes up to the word boundary, then a word
        {true, 0x100, 8, "W2"},       {true, 0x102, 7, "H1 W1 B1"},
        {true, 0x103, 6, "B1 W1 B1"}, {true, 0x101, 2, "B1 B1"},  // too short for the halfword
        {true, 0x100, 3, "H1 B1"},    {false, 0x100, 3, "B3"},
        {false, 0x102, 1, "B1"},      {true, 0x101, 0, ""},
    };
    for (bool write : {false, true}) {
        for (const Case& c : cases) {
            for (bool little : {true, false}) {
                SCOPED_TRACE(std::to_string(c.address) + "+" + std::to_string(c.count) + (write ? " write" : " read") +
                             (little ? " LE" : " BE") + (c.halfwords ? " hw" : ""));
                Open(c.halfwords, little);
                std::vector<uint8_t> before = TheTarget().memory;
                std::vector<uint8_t> data(c.count);
                std::iota(data.begin(), data.end(), 0xA0);
                unsigned n = c.count;
                int status = write ? Write(Edge_Agent(), data.data(), c.address, &n, 0, true, kAccessModeAgent)
                                   : Read(Edge_Agent(), c.address, data.data(), &n, 0, true, kAccessModeAgent);
                ASSERT_EQ(status, 0);
                EXPECT_EQ(n, c.count);
                EXPECT_EQ(Pieces(), c.pieces);
                // Image mode: the buffer is exactly target memory, in either byte order.
                for (unsigned i = 0; i < c.count; ++i) {
                    if (write)
                        ASSERT_EQ(TheTarget().memory[c.address + i], data[i]) << i;
                    else
                        ASSERT_EQ(data[i], before[c.address + i]) << i;
                }
                if (write) {  // nothing outside the range changed
                    EXPECT_EQ(TheTarget().memory[c.address - 1], before[c.address - 1]);
                    EXPECT_EQ(TheTarget().memory[c.address + c.count], before[c.address + c.count]);
                }
            }
        }
    }
}

TEST_F(MemoryTest, TransfersStayWithinTheDriverLimits) {
    Open(true, true);
    TheTarget().limits = {3, 2, 2, 2, 5, 5, 16};
    std::vector<uint8_t> data(41);
    unsigned n = 41;
    ASSERT_EQ(Read(Edge_Agent(), 0x201, data.data(), &n, 0, true, kAccessModeAgent), 0);
    EXPECT_EQ(Pieces(), "B1 H1 W3 W3 W3 H1");  // 1 + 2 + 36 + 2
    TheTarget().calls.clear();
    n = 12;
    ASSERT_EQ(Write(Edge_Agent(), data.data(), 0x300, &n, 1, true, kAccessModeAgent), 0);
    EXPECT_EQ(Pieces(), "B5 B5 B2");
    TheTarget().calls.clear();
    n = 16;
    ASSERT_EQ(Write(Edge_Agent(), data.data() + 1, 0x300, &n, 3, true, kAccessModeAgent), 0);  // unaligned source
    EXPECT_EQ(Pieces(), "W2 W2");
    EXPECT_EQ(std::memcmp(TheTarget().memory.data() + 0x300, data.data() + 1, 16), 0);
}

TEST_F(MemoryTest, ExplicitWidthsAndValueMode) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "LE" : "BE");
        Open(false, little);
        TheTarget().Put(0x400, 4, 0x11223344);
        TheTarget().Put(0x404, 2, 0x5566);
        uint32_t word = 0;
        unsigned n = 4;
        // Value mode: host-order numbers whatever the target's byte order.
        ASSERT_EQ(Read(Edge_Agent(), 0x400, &word, &n, 3, false, kAccessModeAgent), 0);
        EXPECT_EQ(word, 0x11223344u);
        uint16_t half = 0;
        n = 2;
        ASSERT_EQ(Read(Edge_Agent(), 0x404, &half, &n, 2, false, kAccessModeAgent), 0);  // bytes, pair swapped
        EXPECT_EQ(half, 0x5566u);
        EXPECT_EQ(Pieces(), "W1 B2");
        half = 0xA1B2;
        n = 2;
        ASSERT_EQ(Write(Edge_Agent(), &half, 0x404, &n, 2, false, kAccessModeAgent), 0);
        EXPECT_EQ(TheTarget().Get(0x404, 2), 0xA1B2u);
        // Types 8 to 11 are 0 to 3; other types and value-mode defaults are refused.
        n = 4;
        EXPECT_EQ(Read(Edge_Agent(), 0x400, &word, &n, 11, false, kAccessModeAgent), 0);
        EXPECT_EQ(word, 0x11223344u);
        n = 4;
        EXPECT_EQ(Read(Edge_Agent(), 0x400, &word, &n, 4, true, kAccessModeAgent), 141);
        EXPECT_EQ(n, 0u);
        n = 4;
        EXPECT_EQ(Read(Edge_Agent(), 0x400, &word, &n, 0, false, kAccessModeAgent), 141);
        n = 4;
        EXPECT_EQ(Read(Edge_Agent(), 0x401, &word, &n, 3, false, kAccessModeAgent), 141);
        // An unaligned word access in image mode is done in bytes.
        TheTarget().calls.clear();
        n = 6;
        uint8_t bytes[8];
        EXPECT_EQ(Read(Edge_Agent(), 0x401, bytes, &n, 3, true, kAccessModeAgent), 0);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(Pieces(), "B4");
    }
}

TEST_F(MemoryTest, DataAbortIsRdiFive) {
    Open(true, true);
    TheTarget().abortAt = 0x1004;
    uint8_t data[16];
    unsigned n = 16;
    EXPECT_EQ(Read(Edge_Agent(), 0x1000, data, &n, 0, true, kAccessModeAgent), RDIError_DataAbort);
    n = 16;
    EXPECT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, data, 0x1000, &n, 0), RDIError_DataAbort);
}

TEST_F(MemoryTest, TheDebuggerNeverSeesTheAgentsCodeArea) {
    Open(true, true);
    const std::vector<uint8_t> original(TheTarget().memory.begin() + 0x18, TheTarget().memory.begin() + 0x50);
    // The agent reserves 8 bytes and places its code there.
    ASSERT_EQ(SaveCodeArea(Edge_Agent(), 8), 0);
    const uint32_t code[2] = {0xE1A00000, 0xE1A00000};
    unsigned n = 8;
    ASSERT_EQ(Write(Edge_Agent(), code, 0x20, &n, 3, false, kAccessModeAgent), 0);
    EXPECT_EQ(TheTarget().Get(0x20, 4), 0xE1A00000u);
    // A read that ends exactly at the end of the agent code still sees the old bytes.
    uint8_t buffer[16] = {};
    n = 16;
    ASSERT_EQ(DAD_RDI_readproc_internal(Edge_Agent(), MH_TARN_CORE, 0x18, buffer, &n, 0), 0);
    EXPECT_EQ(std::memcmp(buffer, original.data(), 16), 0);
    EXPECT_EQ(Edge_Agent()->memory.codeAreaInUse, 0u);
    // A larger reservation saves only what was not saved yet, from memory that is the user's.
    ASSERT_EQ(SaveCodeArea(Edge_Agent(), 12), 0);
    EXPECT_EQ(std::memcmp(Edge_Agent()->memory.codeAreaBytes, original.data() + 8, 12), 0);
    EXPECT_EQ(SaveCodeArea(Edge_Agent(), 41), 153);
    // A debugger write over the area makes the agent forget its saved copy.
    uint8_t mine[4] = {1, 2, 3, 4};
    n = 4;
    ASSERT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, mine, 0x24, &n, 0), 0);
    EXPECT_EQ(Edge_Agent()->memory.codeAreaSaved, 0u);
    EXPECT_EQ(TheTarget().Get(0x24, 4), 0x04030201u);
}

TEST_F(MemoryTest, LargeWritesAreDownloadsAndTheCacheCleanAreaWarns) {
    Open(true, true);
    std::vector<uint8_t> data(100, 0x5A);
    for (unsigned size : {99u, 100u}) {
        TheTarget().downloadFlags.clear();
        unsigned n = size;
        ASSERT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, data.data(), 0x2000, &n, 0), 0);
        EXPECT_EQ(TheTarget().downloadFlags, size >= 100 ? std::vector<uint32_t>({1, 0}) : std::vector<uint32_t>{});
    }
    static int messages = 0;
    static RDI_HostIF hostif{};
    hostif.message = [](void*, const char* text, int) {
        if (std::strstr(text, "cache_clean_code_address")) ++messages;
        return -1;
    };
    Edge_Agent()->processorHostIF = &hostif;
    Edge_Agent()->memory.cacheCleanCodeInUse = 1;
    unsigned n = 8;
    ASSERT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, data.data(),
                                Edge_Agent()->memory.cacheCleanCodeAddress + 80, &n, 0),
              0);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(TheTarget().memory[Edge_Agent()->memory.cacheCleanCodeAddress + 80], 0x5A);  // written all the same
    n = 8;
    ASSERT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, data.data(),
                                Edge_Agent()->memory.cacheCleanCodeAddress + 84, &n, 0),
              0);
    EXPECT_EQ(messages, 1);
}

TEST_F(MemoryTest, RestartCodeIsVerified) {
    Open(true, true);
    EXPECT_EQ(DownloadRestartCode(Edge_Agent()), 0);
    EXPECT_EQ(TheTarget().Get(Edge_Agent()->memory.cacheCleanCodeAddress, 4), 0xE28F0000u);
    TheTarget().abortAt = static_cast<int>(Edge_Agent()->memory.cacheCleanCodeAddress);
    EXPECT_EQ(DownloadRestartCode(Edge_Agent()), 297);
}

// A placed word (a breakpoint's) at 0x104 of each size: the target holds the pattern, the program
// its own word.
constexpr uint32_t kPlacedAt = 0x104;
uint32_t PatternOfSize(uint32_t size) { return size == 4 ? 0xE7F001F0u : size == 2 ? 0xBE01u : 0xFDu; }
void Place(uint32_t size) {
    const uint32_t original = TheTarget().Get(kPlacedAt, static_cast<int>(size));
    TheTarget().Put(kPlacedAt, static_cast<int>(size), PatternOfSize(size));
    Memory_NotePlacedWord(Edge_Agent(), kPlacedAt, size, original, PatternOfSize(size));
}
bool AnyWrite() {
    return std::any_of(TheTarget().calls.begin(), TheTarget().calls.end(), [](const Call& c) { return c.op == 'w'; });
}

// Every access width and view, in both byte orders, over the whole word or a part of it: the
// read shows what it showed before the word was placed, and writes nothing.
TEST_F(MemoryTest, PlacedWordsReadAsTheProgramsOwnWithoutATargetWrite) {
    struct Case {
        bool littleEndian;
        uint32_t size;
        unsigned type;  // 0 mixed (image), 1 bytes, 2 halfwords, 3 words
        bool image;
        uint32_t address;
        unsigned count;
    } cases[] = {
        {true, 4, 3, false, 0x100, 12}, {false, 4, 3, false, 0x100, 12}, {true, 4, 0, true, 0x101, 9},
        {false, 4, 0, true, 0x106, 6},  {true, 4, 2, false, 0x102, 4},   {false, 4, 2, false, 0x106, 4},
        {false, 4, 1, false, 0x105, 2}, {true, 2, 2, false, 0x104, 2},   {false, 2, 0, true, 0x103, 2},
        {false, 2, 3, false, 0x104, 4}, {true, 1, 1, false, 0x100, 8},   {false, 1, 3, true, 0x104, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.littleEndian << " size " << c.size << " type " << c.type
                                        << " at " << std::hex << c.address);
        Open(true, c.littleEndian);
        uint8_t before[16] = {}, after[16] = {};
        unsigned n = c.count;
        ASSERT_EQ(Read(Edge_Agent(), c.address, before, &n, c.type, c.image, kAccessModeAgent), 0);
        Place(c.size);
        TheTarget().calls.clear();
        n = c.count;
        ASSERT_EQ(Read(Edge_Agent(), c.address, after, &n, c.type, c.image, kAccessModeAgent), 0);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(std::vector<uint8_t>(before, before + c.count), std::vector<uint8_t>(after, after + c.count));
        EXPECT_FALSE(AnyWrite());
        EXPECT_EQ(TheTarget().Get(kPlacedAt, static_cast<int>(c.size)), PatternOfSize(c.size)) << "still placed";
    }
}

// A write over a placed word becomes the program's word: memory keeps the pattern, reads show the
// new word, and the breakpoint code gets the new word back when it takes its own out. A word the
// target no longer holds as placed reads as memory holds it.
TEST_F(MemoryTest, AWriteOverAPlacedWordBecomesTheProgramsWord) {
    for (bool littleEndian : {true, false}) {
        SCOPED_TRACE(littleEndian);
        Open(true, littleEndian);
        Place(4);
        const uint32_t words[2] = {0x11223344u, 0x55667788u};
        unsigned n = 8;
        ASSERT_EQ(Write(Edge_Agent(), words, kPlacedAt - 4, &n, 3, false, kAccessModeAgent), 0);
        EXPECT_EQ(TheTarget().Get(kPlacedAt - 4, 4), 0x11223344u);
        EXPECT_EQ(TheTarget().Get(kPlacedAt, 4), PatternOfSize(4));
        uint32_t back[2] = {};
        n = 8;
        ASSERT_EQ(Read(Edge_Agent(), kPlacedAt - 4, back, &n, 3, false, kAccessModeAgent), 0);
        EXPECT_EQ(back[1], 0x55667788u);
        // A byte written into it changes that byte of the program's word only.
        const uint8_t byte = 0xA5;
        n = 1;
        ASSERT_EQ(Write(Edge_Agent(), &byte, kPlacedAt + 3, &n, 1, true, kAccessModeAgent), 0);
        EXPECT_EQ(TheTarget().Get(kPlacedAt, 4), PatternOfSize(4));
        uint32_t original = 0;
        ASSERT_TRUE(Memory_ForgetPlacedWord(Edge_Agent(), kPlacedAt, &original));
        EXPECT_EQ(original, littleEndian ? 0xA5667788u : 0x556677A5u);
        EXPECT_FALSE(Memory_ForgetPlacedWord(Edge_Agent(), kPlacedAt, &original));
        // The target lost the pattern (a program wrote there): memory shows what it holds.
        Place(4);
        TheTarget().Put(kPlacedAt, 4, 0xCAFEF00Du);
        uint32_t now = 0;
        n = 4;
        ASSERT_EQ(Read(Edge_Agent(), kPlacedAt, &now, &n, 3, false, kAccessModeAgent), 0);
        EXPECT_EQ(now, 0xCAFEF00Du);
    }
}

}  // namespace
