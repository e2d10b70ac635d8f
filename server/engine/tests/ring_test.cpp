// Command ring and hardware worker against a scripted driver.
#include <gtest/gtest.h>
#include <algorithm>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/ring.h"
#include "server/engine/tests/fake_driver.h"

namespace {

using namespace engine;
using enginetest::FakeUnit;

struct SentWrite {
    int thread;
    int round;
    int k;
};

class RingTest : public ::testing::Test {
protected:
    void SetUp() override {
        unit = std::make_shared<FakeUnit>();
        unit->Install(eng);
        ASSERT_EQ(Driver_Open(eng), 0);
        ASSERT_EQ(Driver_SelectPort(eng, 0, 1), 0);
        EnterLeaveHWSection(eng, 1, "test");
    }
    void TearDown() override { ReleaseHWSectionCompletely(eng); }
    Engine eng;
    enginetest::DriverOpenerReset reset{eng};
    std::shared_ptr<FakeUnit> unit;
};

TEST_F(RingTest, FullRingWaitsForWorkerAndKeepsOrder) {
    unit->Block(true);  // hold the worker so the ring really fills
    std::thread releaser([&] {
        while (Ring_PendingCount(eng) < 255) std::this_thread::yield();
        unit->Block(false);
    });
    for (int i = 0; i < 300; ++i) Ring_QueueWrite8(eng, 0xB8, static_cast<uint8_t>(i));
    releaser.join();
    ASSERT_TRUE(Ring_Flush(eng));
    auto sent = unit->Sent();
    ASSERT_EQ(sent.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(sent[i].data, static_cast<uint64_t>(i & 0xFF)) << i;
    EXPECT_LE(unit->MaxBatch(), 255);
    EXPECT_EQ(Ring_PendingCount(eng), 0u);
}

// After a while with nothing to do the worker stops polling; an entry queued with neither a
// flush nor a kick still wakes it and runs.
TEST_F(RingTest, AWorkerAtRestStillRunsEntriesQueuedWithoutAWakeUp) {
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerPollMs * (kWorkerPollsBeforeRest + 5)));
        const uint64_t before = unit->Batches();
        Ring_QueueWrite8(eng, 0xB8, static_cast<uint8_t>(0x40 + round));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((Ring_PendingCount(eng) != 0 || unit->Batches() == before) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(Ring_PendingCount(eng), 0u) << "round " << round << ": the entry never ran";
        EXPECT_EQ(unit->Sent().back().data, static_cast<uint64_t>(0x40 + round));
    }
}

TEST_F(RingTest, FlushOfEmptyRingMakesNoDriverCall) {
    ASSERT_TRUE(Ring_Flush(eng));
    uint64_t before = unit->Batches();
    EXPECT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(unit->Batches(), before);
}

TEST_F(RingTest, FailedPollingScanDiscardsUpToMarker) {
    uint8_t deferred = 0xEE;
    unit->FailNextScan();
    Ring_QueueScan(eng, 0xC7, 1, 2, 11, 22, 33, 0x1234);
    ASSERT_TRUE(Ring_Sync(eng));
    unit->ClearSent();
    Ring_QueueWrite8(eng, 0xB8, 1);
    Ring_QueueWrite8(eng, 0xB8, 2);
    Ring_QueueRead8Deferred(eng, 0x98, 0, &deferred);
    Ring_QueueWrite8(eng, 0xB8, 3);
    Ring_QueueMarker(eng);
    Ring_QueueWrite8(eng, 0xB8, 4);
    ASSERT_TRUE(Ring_Sync(eng));
    auto sent = unit->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, 4u);
    EXPECT_EQ(deferred, 0xEE) << "a deferred read after the failed scan must not be delivered";
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(Ring_GetScanError(eng, &a, &b, &c));
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 22u);
    EXPECT_EQ(c, 33u);
    Ring_ClearScanError(eng);
    EXPECT_FALSE(Ring_GetScanError(eng, &a, &b, &c));
}

TEST_F(RingTest, DeferredReadsDeliverShiftedValues) {
    uint8_t byte = 0;
    uint8_t wide[5] = {};
    Ring_QueueWrite40(eng, 0xBF, std::array<uint8_t, 5>{0x00, 0x00, 0x00, 0x80, 0xAB}.data());
    Ring_QueueRead40Deferred(eng, 0x9F, 8, wide);
    Ring_QueueRead8Deferred(eng, 0x99, 1, &byte);  // FPGA revision 9, shifted right once
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(byte, 4);
    EXPECT_EQ(wide[2], 0x80);
    EXPECT_EQ(wide[3], 0xAB);
    EXPECT_EQ(wide[4], 0x00);
}

TEST_F(RingTest, FailedBatchMakesEveryLaterResultTwenty) {
    unit->FailBatches(true);
    EXPECT_EQ(HW_Command(eng, 0x0A), HwCode(HwError::kOk));  // nothing has run yet
    EXPECT_EQ(HW_Flush(eng), HwCode(HwError::kDriverFailed));
    unit->FailBatches(false);
    EXPECT_EQ(HW_Command(eng, 0x0A), HwCode(HwError::kDriverFailed));
    // Every queueing form answers the failure, not only the plain command.
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    uint64_t value = 0;
    EXPECT_EQ(HW_WriteRegister(eng, 7, 0, kKindPlain, five), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(HW_WriteRegister(eng, 0, 0, kKindPlain, five), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(HW_ShiftIRShort(eng, 4, 0, 0x5), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(HW_ShiftDRShort(eng, 12, 1, 0x123), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(HW_ClockSequence(eng, 3, 4, 0), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(HW_ReadRegister(eng, 7, 0, kKindPlain | kKindDeferred, &value, 0), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(HW_SetResetLines(eng, 0), HwCode(HwError::kDriverFailed));
    uint8_t status = 0;
    EXPECT_EQ(HW_ReadStatus(eng, &status), HwCode(HwError::kDriverFailed));
    // Reopening clears the failure.
    ASSERT_EQ(Driver_Open(eng), 0);
    EXPECT_EQ(HW_ReadStatus(eng, &status), HwCode(HwError::kOk));
}

TEST_F(RingTest, ReadsFailOnceTheWorkerHasStopped) {
    ASSERT_EQ(Driver_Close(eng), 0);
    uint8_t v = 0x5A;
    EXPECT_FALSE(Ring_Read8(eng, 0x24, &v));
    EXPECT_EQ(v, 0x5A);
    uint64_t value = 7;
    EXPECT_EQ(HW_ReadRegister(eng, 0, 3, kKindPlain, &value, 0), HwCode(HwError::kDriverFailed));
    EXPECT_EQ(value, 7u);
    uint32_t tdo = 0;
    EXPECT_FALSE(Ring_Reserve(eng));
    EXPECT_EQ(HW_ClockSequenceRead(eng, 4, 0, 0, &tdo, nullptr), HwCode(HwError::kDriverFailed));
}

// Queued entries were answered as done when they were queued: closing the port (a reset of the
// unit, say) still sends them, in order, before the device closes.
TEST_F(RingTest, CloseSendsWhatIsStillQueued) {
    unit->ClearSent();
    for (int i = 0; i < 5; ++i) Ring_QueueWrite8(eng, 0xB8, static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(Driver_Close(eng), 0);
    auto sent = unit->Sent();
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sent[i].data, static_cast<uint64_t>(0x40 + i)) << i;
    EXPECT_EQ(unit->Closes(), 1);
}

TEST_F(RingTest, CloseWithStuckWorkerReturnsAndKeepsDriverAlive) {
    unit->Block(true);
    Ring_QueueCommand(eng, 0x0A);
    Ring_Kick(eng);
    while (unit->BatchesEntered() == 0) std::this_thread::yield();  // the worker is inside the call
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Driver_Close(eng), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_FALSE(Driver_IsOpen(eng));
    EXPECT_EQ(unit->Closes(), 0) << "the device is closed by the worker once its call returns";
    unit->Block(false);
    for (int i = 0; i < 500 && unit->Closes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(unit->Closes(), 1);
}

// A flush that finds the worker idle runs the ring on the calling thread; one that finds it busy
// with a kicked batch leaves the rest to it. Either way the unit sees one order.
TEST_F(RingTest, KickedWorkerAndFlushingProducerKeepOneOrder) {
    ASSERT_TRUE(Ring_Flush(eng));
    unit->ClearSent();
    const size_t batchesBefore = unit->BatchThreads().size();
    unit->Block(true);
    for (int i = 0; i < 5; ++i) Ring_QueueWrite8(eng, 0xB8, static_cast<uint8_t>(i));
    Ring_Kick(eng);
    while (unit->BatchesEntered() == batchesBefore) std::this_thread::yield();  // the worker is inside the call
    for (int i = 5; i < 10; ++i) Ring_QueueWrite8(eng, 0xB8, static_cast<uint8_t>(i));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        unit->Block(false);
    });
    EXPECT_TRUE(Ring_Flush(eng));
    releaser.join();
    EXPECT_EQ(Ring_PendingCount(eng), 0u);
    // Later flushes with the worker idle send their batches on this thread. The idle worker also
    // wakes on its own now and then and may take one of them, so each is a separate try.
    const size_t batchesAfterKick = unit->BatchThreads().size();
    for (int i = 10; i < 30; ++i) {
        Ring_QueueWrite8(eng, 0xB8, static_cast<uint8_t>(i));
        ASSERT_TRUE(Ring_Flush(eng));
    }

    auto sent = unit->Sent();
    ASSERT_EQ(sent.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(sent[i].data, static_cast<uint64_t>(i)) << i;
    auto threads = unit->BatchThreads();
    ASSERT_GE(threads.size(), batchesAfterKick + 1);
    EXPECT_NE(threads[batchesBefore], std::this_thread::get_id()) << "the kicked batch runs on the worker";
    const auto here = std::count(threads.begin() + static_cast<std::ptrdiff_t>(batchesAfterKick), threads.end(),
                                 std::this_thread::get_id());
    EXPECT_GT(here, 0) << "a flush with the worker idle runs here";
}

// Two engine threads (two connections' requests) take the hardware section in turn; each kicks the
// worker in some rounds and reads back through the ring in others. Every hold's entries reach the
// unit together and in order, and every read answers its own write.
TEST_F(RingTest, TwoProducersKickingAndFlushingKeepEachHoldTogether) {
    ReleaseHWSectionCompletely(eng);
    ASSERT_TRUE(Ring_Flush(eng));
    unit->ClearSent();
    constexpr int kThreads = 2;
    constexpr int kRounds = 200;
    constexpr int kWrites = 12;
    std::atomic<int> wrongReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                HWSectionGuard hw(eng, "producer");
                for (int k = 0; k < kWrites; ++k) {
                    const uint64_t tag = (static_cast<uint64_t>(t) << 32) | (static_cast<uint64_t>(r) << 8) | k;
                    std::array<uint8_t, 5> bytes{};
                    for (int b = 0; b < 5; ++b) bytes[b] = static_cast<uint8_t>(tag >> (8 * b));
                    Ring_QueueWrite40(eng, 0xBF, bytes.data());
                    if (k == kWrites / 2 && r % 3 == 0) Ring_Kick(eng);
                }
                if (r % 2 == 0) {
                    std::array<uint8_t, 5> back{};
                    const uint64_t last =
                        (static_cast<uint64_t>(t) << 32) | (static_cast<uint64_t>(r) << 8) | (kWrites - 1);
                    if (!Ring_Read40(eng, 0x9F, back.data()) || back[0] != static_cast<uint8_t>(last) ||
                        back[1] != static_cast<uint8_t>(last >> 8) || back[4] != static_cast<uint8_t>(t))
                        ++wrongReads;
                } else if (!Ring_Flush(eng)) {
                    ++wrongReads;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EnterLeaveHWSection(eng, 1, "test");
    EXPECT_EQ(wrongReads.load(), 0);

    std::vector<SentWrite> writes;
    for (const auto& c : unit->Sent())
        if (c.command == 0xBF)
            writes.push_back({static_cast<int>(c.data >> 32), static_cast<int>((c.data >> 8) & 0xFFFFFF),
                              static_cast<int>(c.data & 0xFF)});
    ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kRounds * kWrites));
    std::vector<int> nextRound(kThreads, 0);
    for (size_t i = 0; i < writes.size(); i += kWrites) {
        const SentWrite& head = writes[i];
        ASSERT_EQ(head.round, nextRound[head.thread]) << "thread " << head.thread;
        ++nextRound[head.thread];
        for (int k = 0; k < kWrites; ++k) {
            EXPECT_EQ(writes[i + k].thread, head.thread) << "a hold was split at " << i + k;
            EXPECT_EQ(writes[i + k].round, head.round) << i + k;
            EXPECT_EQ(writes[i + k].k, k) << i + k;
        }
    }
}

// A batch that fails on the calling thread is an interface failure like one on the worker: the
// chain configuration gives up and leaves every level of the hardware section it entered; its
// caller's level stays the caller's to leave.
TEST_F(RingTest, FailedBatchOnTheCallingThreadLeavesTheSectionToTheCaller) {
    ASSERT_TRUE(Ring_Flush(eng));
    EnterLeaveHWSection(eng, 1, "caller");
    unit->FailBatches(true);
    const uint8_t irLength = 4;
    EXPECT_NE(TAPOp_ConfigTAPs(eng, 1, &irLength, 0, nullptr), kOk);
    unit->FailBatches(false);
    int32_t count = -1;
    uint32_t mine = 0;
    QueryHWSection(eng, &count, &mine);
    EXPECT_EQ(count, 2) << "the fixture's level and the caller's";
    EXPECT_EQ(mine, 1u);
    EXPECT_EQ(ReleaseHWSectionCompletely(eng), 2);
    std::thread other([&] {
        HWSectionGuard hw(eng, "other");
        EXPECT_TRUE(HWSectionHeldByMe(eng));
    });
    other.join();
}

}  // namespace
