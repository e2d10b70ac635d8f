// The read-ahead cache in front of the RDI read procedure, against the fake driver.
#include <gtest/gtest.h>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_driver.h"

namespace {

using fakedriver::TheTarget;

class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        desc_ = std::make_unique<fakedriver::FakeDesc>(true);
        Edge_Agent() = fakedriver::NewStoppedState(*desc_, true);
        for (size_t i = 0; i < TheTarget().memory.size(); ++i)
            TheTarget().memory[i] = static_cast<uint8_t>(i ^ (i >> 8));
        initialise_region_table(Edge_Agent());
    }
    void TearDown() override {
        DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
    }
    // Reads through the RDI procedure; the number of driver calls it caused.
    size_t ReadCalls(uint32_t address, unsigned count, unsigned type = 0) {
        TheTarget().calls.clear();
        std::vector<uint8_t> buffer(count);
        unsigned n = count;
        EXPECT_EQ(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, address, buffer.data(), &n, type), 0);
        EXPECT_EQ(n, count);
        for (unsigned i = 0; i < count; ++i) EXPECT_EQ(buffer[i], TheTarget().memory[address + i]) << i;
        return TheTarget().calls.size();
    }
    std::unique_ptr<fakedriver::FakeDesc> desc_;
};

TEST_F(ReadAheadTest, HitsAppendsAndTheLengthLimit) {
    EXPECT_EQ(ReadCalls(0x1000, 4), 1u);
    EXPECT_EQ(ReadCalls(0x1004, 4), 1u);  // appended to the same region
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].length, 8u);
    EXPECT_EQ(ReadCalls(0x1000, 8), 0u);  // a hit
    EXPECT_EQ(ReadCalls(0x1002, 3), 0u);
    EXPECT_EQ(ReadCalls(0x3000, 65), 2u);  // 16 words and a byte
    EXPECT_EQ(ReadCalls(0x3000, 65), 2u);  // never cached
    EXPECT_EQ(ReadCalls(0x5000, 64), 1u);
    EXPECT_EQ(ReadCalls(0x5000, 64), 0u);
}

TEST_F(ReadAheadTest, WritesAndDisablingGoToTheTarget) {
    EXPECT_EQ(ReadCalls(0x1000, 4), 1u);
    uint8_t byte = 0x77;
    unsigned n = 1;
    ASSERT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, &byte, 0x1001, &n, 0), 0);
    EXPECT_EQ(ReadCalls(0x1000, 4), 1u);  // refilled, same region
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].start, 0x1000u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].valid, 1u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[1].length, 0u);
    // A zero-length write invalidates as well.
    n = 0;
    ASSERT_EQ(DAD_RDI_writeproc(Edge_Agent(), MH_TARN_CORE, &byte, 0x1001, &n, 0), 0);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].valid, 0u);
    Edge_Agent()->memory.readAheadEnabled = 0;
    EXPECT_EQ(ReadCalls(0x1000, 4), 1u);
    EXPECT_EQ(ReadCalls(0x1000, 4), 1u);
}

TEST_F(ReadAheadTest, HitsIgnoreTheAccessTypeButKeysDoNot) {
    EXPECT_EQ(ReadCalls(0x1000, 2, 1), 1u);
    EXPECT_EQ(ReadCalls(0x1000, 2, 3), 0u);  // a hit whatever the type
    EXPECT_EQ(ReadCalls(0x1000, 4, 3), 1u);  // a miss: a region of its own
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[1].type, 3u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[1].length, 4u);
}

TEST_F(ReadAheadTest, UseCountsAgeAndTheLeastUsedIsEvicted) {
    EXPECT_EQ(ReadCalls(0x1000, 4), 1u);
    for (int i = 0; i < 200; ++i) ReadCalls(0x1000, 4);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].useCount, 200u);
    ReadCalls(0x1000, 4);  // hit 201: every count divided by 4
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].useCount, 201u / 4);
    EXPECT_EQ(ReadAhead_TotalHits(Edge_Agent()), 0u);
    // Fill the table: region 0 is used, the others are not; the first unused one goes.
    for (uint32_t i = 1; i < kReadAheadRegions; ++i) ReadCalls(0x2000 + i * 0x40, 4);
    for (int i = 0; i < 3; ++i) ReadCalls(0x2000 + 1 * 0x40, 4);  // region 1 now has uses
    EXPECT_EQ(ReadCalls(0x8000, 4), 1u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].start, 0x1000u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[1].start, 0x2040u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[2].start, 0x8000u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[2].useCount, 8u);
}

// A halfword or word read rounds its count down: the region holds, and the caller is told, only
// the bytes that were read, so the bytes after them come from the target later.
TEST_F(ReadAheadTest, ShortenedReadsCacheOnlyTheBytesRead) {
    struct Case {
        unsigned count, type;
        unsigned got;  // what the driver's width lets through
    } cases[] = {{6, 3, 4}, {7, 2, 6}, {3, 3, 0}, {5, 11, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " bytes, type " << c.type);
        initialise_region_table(Edge_Agent());
        std::vector<uint8_t> buffer(c.count, 0xEE);
        unsigned n = c.count;
        ASSERT_EQ(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, 0x3000, buffer.data(), &n, c.type), 0);
        EXPECT_EQ(n, c.got);
        for (unsigned i = 0; i < c.got; ++i) EXPECT_EQ(buffer[i], TheTarget().memory[0x3000 + i]) << i;
        for (unsigned i = c.got; i < c.count; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;  // never written
        EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].length, c.got);
        EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].valid, c.got != 0 ? 1u : 0u);
        // The bytes after what was read are read from the target, not from the region.
        TheTarget().memory[0x3000 + c.got] ^= 0xFF;
        EXPECT_EQ(ReadCalls(0x3000 + c.got, 2), 1u);
    }
    // Appending to a valid region keeps only what the appended read gave.
    initialise_region_table(Edge_Agent());
    EXPECT_EQ(ReadCalls(0x4000, 4, 3), 1u);
    uint8_t buffer[6];
    unsigned n = sizeof buffer;
    ASSERT_EQ(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, 0x4004, buffer, &n, 3), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].length, 8u);
    EXPECT_EQ(ReadCalls(0x4008, 2), 1u);
}

// A read that fails part-way (a data abort inside the region) leaves the region holding only
// what was read before the failure: those bytes are served again, and a later, shorter read that
// stays before the failure reaches the target and succeeds instead of failing on the old length.
TEST_F(ReadAheadTest, AReadThatFailsPartWayKeepsOnlyTheBytesRead) {
    struct Case {
        const char* what;
        uint32_t address;
        unsigned count;
        unsigned got;       // the pieces before the failing one
        size_t shortCalls;  // the driver calls of an 8-byte read at the address
    } cases[] = {
        {"the first piece fails", 0x1000, 32, 0, 1},
        {"a halfword, then the words fail", 0x1002, 16, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        initialise_region_table(Edge_Agent());
        TheTarget().abortAt = 0x100C;
        std::vector<uint8_t> buffer(c.count);
        unsigned n = c.count;
        EXPECT_NE(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, c.address, buffer.data(), &n, 0), 0);
        EXPECT_EQ(n, c.got);
        EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].length, c.got);
        if (c.got != 0) {
            EXPECT_EQ(ReadCalls(c.address, c.got), 0u);  // what was read is served
        }
        TheTarget().abortAt = -1;
        EXPECT_EQ(ReadCalls(c.address, 8), c.shortCalls);  // before the failure: read, and read whole
        EXPECT_EQ(ReadCalls(c.address, 8), 0u);
    }
    // Appending: the bytes read before the failure join the region.
    initialise_region_table(Edge_Agent());
    EXPECT_EQ(ReadCalls(0x1000, 2, 0), 1u);
    TheTarget().abortAt = 0x1004;
    uint8_t buffer[8];
    unsigned n = sizeof buffer;
    EXPECT_NE(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, 0x1002, buffer, &n, 0), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ReadAhead_Table(Edge_Agent())[0].length, 4u);
    TheTarget().abortAt = -1;
    EXPECT_EQ(ReadCalls(0x1000, 4), 0u);
}

TEST_F(ReadAheadTest, ModuleServerReadsBypassTheCache) {
    std::vector<uint8_t> buffer(4);
    for (int i = 0; i < 2; ++i) {
        TheTarget().calls.clear();
        unsigned n = 4;
        ASSERT_EQ(Read_readahead(Edge_Agent(), MH_SDM_CORE, 0x1000, buffer.data(), &n, 0, DAD_RDI_readproc_internal),
                  0);
        EXPECT_EQ(TheTarget().calls.size(), 1u);
    }
}

}  // namespace

// An access type the agent does not know (the RDI's are 0 to 3 and 8 to 11) is refused with 141
// and nothing read, also where the cache holds the range; the known ones are served from it.
TEST(ReadAheadAccessTypes, AnUnknownTypeIsRefusedEvenWhereTheCacheHoldsTheRange) {
    fakedriver::FakeDesc desc(true);
    Edge_Agent() = fakedriver::NewStoppedState(desc, true);
    initialise_region_table(Edge_Agent());
    uint8_t buffer[4] = {};
    unsigned n = sizeof buffer;
    ASSERT_EQ(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, 0x1000, buffer, &n, 0), 0);
    struct Case {
        unsigned type;
        int result;
    } cases[] = {{4, RDIError_BadAccessType},
                 {5, RDIError_BadAccessType},
                 {7, RDIError_BadAccessType},
                 {12, RDIError_BadAccessType},
                 {0xFFFFFFFFu, RDIError_BadAccessType},
                 {1, 0},
                 {3, 0},
                 {8, 0},
                 {11, 0}};
    for (const Case& c : cases) {
        TheTarget().calls.clear();
        n = sizeof buffer;
        EXPECT_EQ(DAD_RDI_readproc(Edge_Agent(), MH_TARN_CORE, 0x1000, buffer, &n, c.type), c.result) << c.type;
        EXPECT_EQ(n, c.result == 0 ? sizeof buffer : 0u) << c.type;
        EXPECT_TRUE(TheTarget().calls.empty()) << c.type << ": answered from the cache, or refused";
    }
    DeallocateStateMemory(Edge_Agent());
    Edge_Agent() = nullptr;
}
