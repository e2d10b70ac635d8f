// Memory access against the fake driver: splitting by width and transfer limits for every
// alignment, byte-order conversion in image and value modes, the code area's put-back,
// download bracketing, the cache-clean warning and data aborts.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_target.h"

namespace {

using faketarget::Call;
using faketarget::FakeDesc;
using faketarget::TheTarget;

class MemoryTest : public ::testing::Test {
protected:
    void Open(bool halfwords, bool littleEndian) {
        Close();
        desc_ = std::make_unique<FakeDesc>(halfwords);
        Edge_Agent() = faketarget::NewStoppedState(*desc_, littleEndian);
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

}  // namespace
