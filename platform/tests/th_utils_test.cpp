// The th_ threads, locks and events and the hash_ table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/hash_table.h"
#include "platform/th_utils.h"

namespace {

// Exercises the hash table, then locks and events, then threads, whose registry is itself such a
// hash table. Threads started through th_CreateThread are detached and cannot be joined, so the
// tests poll th_ThreadCount until their entries are gone. The registry is shared by the whole
// process: each thread test brings it back to 0 before it ends, because others expect an exact
// count. kLong is in milliseconds and bounds waits that should succeed.
constexpr uint32_t kLong = 5000;

template <typename Cond>
bool Eventually(Cond cond) {
    // Unsigned subtraction keeps the elapsed time right when the counter wraps: from 4294967280 to
    // 16 is 32 ms.
    const uint32_t start = pp::MonotonicMs();
    while (!cond()) {
        if (pp::MonotonicMs() - start > kLong) return false;
        pp::SleepMs(1);
    }
    return true;
}

// ---- hash table ----

struct HashTableDeleter {
    void operator()(HashTable* t) const { hash_Destroy(t); }
};
using Table = std::unique_ptr<HashTable, HashTableDeleter>;

TEST(HashTable, KeysSharingABucketAreKeptApart) {
    EXPECT_EQ(hash_Key(0x00010002u), 3u);
    EXPECT_EQ(hash_Key(0x00020001u), 3u);
    // Both keys hash to 3, so they meet in one bucket at each of these sizes; 37 is the size the
    // thread table uses.
    for (uint16_t buckets : {1, 2, 7, 37}) {
        Table t(hash_Create(buckets));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(hash_Add(t.get(), 0x00010002u, 10), 1);
        ASSERT_EQ(hash_Add(t.get(), 0x00020001u, 20), 1);
        EXPECT_EQ(hash_Get(t.get(), 0x00010002u), 10u) << buckets;
        EXPECT_EQ(hash_Get(t.get(), 0x00020001u), 20u) << buckets;
        EXPECT_EQ(hash_Delete(t.get(), 0x00010002u), 1);
        EXPECT_EQ(hash_Get(t.get(), 0x00010002u), 0u);
        EXPECT_EQ(hash_Get(t.get(), 0x00020001u), 20u) << "deleting a bucket neighbour took the wrong entry";
    }
    EXPECT_EQ(hash_Create(0), nullptr);
}

TEST(HashTable, NewestOfEqualKeysIsFoundSetAndDeletedFirst) {
    Table t(hash_Create(37));
    hash_Add(t.get(), 5, 1);
    // Adding does not replace: the second entry hides the first, and hash_Set changes only the
    // visible one, so 1 is back after one delete.
    hash_Add(t.get(), 5, 2);
    EXPECT_EQ(hash_Get(t.get(), 5), 2u);
    EXPECT_EQ(hash_Set(t.get(), 5, 3), 1);
    EXPECT_EQ(hash_Get(t.get(), 5), 3u);
    EXPECT_EQ(hash_Delete(t.get(), 5), 1);
    EXPECT_EQ(hash_Get(t.get(), 5), 1u) << "the older entry comes back after the newer goes";
    EXPECT_EQ(hash_Delete(t.get(), 5), 1);
    EXPECT_EQ(t->entryCount, 0u);
    EXPECT_EQ(hash_Delete(t.get(), 5), 0);
    EXPECT_EQ(hash_Set(t.get(), 5, 9), 0);
    // Values are pointer-wide.
    const uintptr_t wide = static_cast<uintptr_t>(~uintptr_t{0}) - 1;
    // The thread table stores pthread_t handles as values, so a value cut to 32 bits could break
    // th_KillThread.
    hash_Add(t.get(), 6, wide);
    EXPECT_EQ(hash_Get(t.get(), 6), wide);
}

TEST(HashTable, IterationDeliversEveryEntryOnceAndSaysWhichIsLast) {
    Table t(hash_Create(4));
    HashIterator it{};
    EXPECT_EQ(hash_FirstPosition(t.get(), &it), 0);
    uint32_t key = 99;
    EXPECT_EQ(hash_Iter(&it, &key, nullptr), 0);
    EXPECT_EQ(key, 99u) << "an empty table delivers nothing";

    const std::map<uint32_t, uintptr_t> entries = {{1, 11}, {5, 55}, {0x00010002u, 7}};  // 1 and 5 share bucket 1
    for (auto [k, v] : entries) hash_Add(t.get(), k, v);
    ASSERT_EQ(hash_FirstPosition(t.get(), &it), 1);
    std::map<uint32_t, uintptr_t> seen;
    std::vector<int> results;
    for (int i = 0; i < 3; ++i) {
        uintptr_t value = 0;
        // The result says whether more entries follow, not whether this call delivered one: the
        // third call returns 0 and still fills in a valid entry, which a caller stopping on 0
        // would lose.
        results.push_back(hash_Iter(&it, &key, &value));
        seen[key] = value;
    }
    EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(seen, entries);
    key = 99;
    EXPECT_EQ(hash_Iter(&it, &key, nullptr), 0);
    EXPECT_EQ(key, 99u) << "a call after the last entry delivers nothing";
}

// ---- locks and events ----

TEST(ThLock, IsRecursiveAndCountsItsDepth) {
    ThLock* lock = th_CreateLock();
    ASSERT_NE(lock, nullptr);
    th_Lock(lock);
    th_Lock(lock);
    EXPECT_EQ(th_LockDepth(lock), 2u);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        th_Lock(lock);
        entered = true;
        th_Unlock(lock);
    });
    th_Unlock(lock);
    pp::SleepMs(20);
    EXPECT_FALSE(entered.load()) << "another thread entered while the owner still held one level";
    th_Unlock(lock);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(th_LockDepth(lock), 0u);
    // Only after the join: the other thread may still be inside th_Unlock when entered turns true.
    th_DestroyLock(lock);
}

TEST(ThEvent, ManualResetWaitsAndTimesOut) {
    ThEvent* unset = th_CreateEvent(0);
    const uint32_t start = pp::MonotonicMs();
    // 0 means signalled and 1 timed out, the reverse of the bool that pp::Event::Wait returns.
    EXPECT_EQ(th_WaitEvent(unset, 0), 1);
    EXPECT_LT(pp::MonotonicMs() - start, 1000u) << "a zero time-out must not wait";
    th_SetEvent(unset);
    EXPECT_EQ(th_WaitEvent(unset, 0), 0);
    EXPECT_EQ(th_WaitEvent(unset, 0), 0) << "a manual-reset event stays signalled";
    th_ResetEvent(unset);
    EXPECT_EQ(th_WaitEvent(unset, 10), 1);
    th_DestroyEvent(unset);

    ThEvent* set = th_CreateEvent(1);
    EXPECT_EQ(th_WaitEvent(set, 0), 0);
    th_DestroyEvent(set);
}

TEST(ThUtilsDeathTest, NullHandleIsAFatalProgrammingError) {
    EXPECT_DEATH(th_Lock(nullptr), "");
    EXPECT_DEATH(th_WaitEvent(nullptr, 0), "");
}

// ---- threads ----

TEST(ThThread, RunsItsFunctionAndIsKeptUntilItEnds) {
    ThEvent* release = th_CreateEvent(0);
    struct Args {
        ThEvent* release;
        std::atomic<uint32_t> self{0};
    } args{release};
    const uint32_t id = th_CreateThread(
        64 * 1024,
        [](void* raw) {
            auto* a = static_cast<Args*>(raw);
            a->self = th_CurrentThread();
            th_WaitEvent(a->release, kLong);
        },
        &args);
    ASSERT_NE(id, 0u);
    // th_CreateThread returns once the thread has recorded its id, which can be before the
    // function stores self, hence the polling.
    ASSERT_TRUE(Eventually([&] { return args.self.load() != 0; }));
    EXPECT_EQ(args.self.load(), id) << "the id given out is the thread's own";
    EXPECT_NE(id, th_CurrentThread());
    EXPECT_EQ(th_ThreadCount(), 1u);
    th_SetEvent(release);
    // The entry goes only after the function has returned, so a count of 0 means the thread is
    // done with release and args.
    EXPECT_TRUE(Eventually([] { return th_ThreadCount() == 0; }));
    th_DestroyEvent(release);
    EXPECT_EQ(th_CreateThread(0, nullptr, nullptr), 0u);
}

TEST(ThThread, ThreadsThatEndAtOnceLeaveNoStaleEntry) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i)
        ASSERT_NE(th_CreateThread(
                      0, [](void* raw) { ++*static_cast<std::atomic<int>*>(raw); }, &ran),
                  0u);
    EXPECT_TRUE(Eventually([&] { return ran.load() == 200; }));
    // The counter rises inside the function and the removal follows later, so the count needs a
    // wait of its own.
    EXPECT_TRUE(Eventually([] { return th_ThreadCount() == 0; }))
        << th_ThreadCount() << " threads that had ended are still registered";
}

TEST(ThThread, TableSurvivesManyCreatorsComingAndGoing) {
    // The table goes away each time its last thread ends and comes back with the next: creators
    // on several threads race that all the time.
    std::atomic<int> ran{0};
    std::vector<std::thread> creators;
    for (int c = 0; c < 6; ++c)
        creators.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                th_CreateThread(
                    0, [](void* raw) { ++*static_cast<std::atomic<int>*>(raw); }, &ran);
        });
    for (auto& c : creators) c.join();
    // 6 creators times 100 threads. Their results are not checked above, so a failed start shows
    // here as a smaller total.
    EXPECT_TRUE(Eventually([&] { return ran.load() == 600; }));
    EXPECT_TRUE(Eventually([] { return th_ThreadCount() == 0; }));
}

TEST(ThThread, ExitAndKillRemoveTheThread) {
    // th_ExitThread removes the entry itself, because pthread_exit skips the removal ThreadEntry
    // does after the function returns.
    const uint32_t exiting = th_CreateThread(
        0, [](void*) { th_ExitThread(); }, nullptr);
    ASSERT_NE(exiting, 0u);
    EXPECT_TRUE(Eventually([] { return th_ThreadCount() == 0; }));

    const uint32_t looping = th_CreateThread(
        0,
        [](void*) {
            // Cancellation is deferred by default and takes effect at a call like this; an empty
            // loop would run on.
            for (;;) usleep(1000);  // a cancellation point
        },
        nullptr);
    ASSERT_NE(looping, 0u);
    EXPECT_EQ(th_ThreadCount(), 1u);
    EXPECT_EQ(th_KillThread(looping), 1);
    // No polling here: th_KillThread removes the entry before it requests the cancellation, so the
    // count drops even if the thread has not ended yet.
    EXPECT_EQ(th_ThreadCount(), 0u);
    EXPECT_EQ(th_KillThread(looping), 0) << "a killed thread is no longer in the table";
    EXPECT_EQ(th_KillThread(th_CurrentThread()), 0) << "a thread not started here is not in the table";
}

}  // namespace
