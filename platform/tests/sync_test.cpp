// Events, WaitAny, the critical section and the thread wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace pp {
namespace {

constexpr uint32_t kLong = 5000;  // generous bound for things that must happen

// Polls cond until true or kLong ms passed.
template <typename Cond>
bool Eventually(Cond cond) {
    const uint32_t start = MonotonicMs();
    while (!cond()) {
        if (MonotonicMs() - start > kLong) return false;
        SleepMs(1);
    }
    return true;
}

TEST(PlatformEvent, AutoResetReleasesExactlyOneOfTwoWaiters) {
    Event ev(false, false);
    std::atomic<int> woken{0};
    Thread a([&] {
        if (ev.Wait(kLong)) ++woken;
    });
    Thread b([&] {
        if (ev.Wait(kLong)) ++woken;
    });
    SleepMs(10);  // let both reach the wait (the outcome must not depend on it)
    ev.Set();
    ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
    SleepMs(30);
    EXPECT_EQ(woken.load(), 1) << "one Set released two waiters";
    EXPECT_FALSE(ev.IsSet()) << "the woken waiter must reset the event";
    ev.Set();
    EXPECT_TRUE(a.Join(kLong));
    EXPECT_TRUE(b.Join(kLong));
    EXPECT_EQ(woken.load(), 2);
}

TEST(PlatformEvent, AutoResetStaysSetUntilOneWaitTakesIt) {
    Event ev(false, false);
    ev.Set();
    ev.Set();  // not a counter
    EXPECT_TRUE(ev.IsSet());
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));
    Event initially(false, true);
    EXPECT_TRUE(initially.Wait(0));
    EXPECT_FALSE(initially.IsSet());
}

TEST(PlatformEvent, ManualResetReleasesAllWaitersAndStaysSet) {
    Event ev(true, false);
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(std::make_unique<Thread>([&] {
            if (ev.Wait(kLong)) ++woken;
        }));
    SleepMs(10);
    ev.Set();
    for (auto& t : threads) EXPECT_TRUE(t->Join(kLong));
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_TRUE(ev.IsSet());
    ev.Reset();
    EXPECT_FALSE(ev.Wait(20));
}

TEST(PlatformEvent, TimedWaitReturnsFalseWhenNotSignalled) {
    Event autoEv(false, false), manualEv(true, false);
    EXPECT_FALSE(autoEv.Wait(20));
    EXPECT_FALSE(manualEv.Wait(20));
    EXPECT_FALSE(autoEv.Wait(0));
}

TEST(PlatformEvent, WaitAnyReportsWhichEventAndTakesOnlyThatOne) {
    struct Case {
        bool aSet, bSet;
        int expect;
        bool aAfter, bAfter;  // state after the wait (both events auto-reset)
    } cases[] = {
        {false, true, 1, false, false},
        {true, false, 0, false, false},
        {true, true, 0, false, true},  // a wins, b keeps its signal
        {false, false, -1, false, false},
    };
    for (const auto& c : cases) {
        Event a(false, c.aSet), b(false, c.bSet);
        EXPECT_EQ(WaitAny(a, b, 20), c.expect);
        EXPECT_EQ(a.IsSet(), c.aAfter);
        EXPECT_EQ(b.IsSet(), c.bAfter);
    }
    Event manual(true, true), other(false, false);
    EXPECT_EQ(WaitAny(other, manual, 0), 1);
    EXPECT_TRUE(manual.IsSet()) << "a manual-reset event stays set";
}

TEST(PlatformEvent, WaitAnyWakesOnASetFromAnotherThread) {
    Event a(false, false), b(false, false);
    std::atomic<int> result{-2};
    Thread waiter([&] { result = WaitAny(a, b, kLong); });
    SleepMs(10);
    b.Set();
    ASSERT_TRUE(waiter.Join(kLong));
    EXPECT_EQ(result.load(), 1);
    EXPECT_FALSE(b.IsSet());
    // A plain waiter and a WaitAny caller on the same auto-reset event: one Set
    // lets exactly one of them through.
    std::atomic<int> passed{0};
    Thread plain([&] {
        if (a.Wait(kLong)) ++passed;
    });
    Thread any([&] {
        if (WaitAny(a, b, kLong) == 0) ++passed;
    });
    SleepMs(10);
    a.Set();
    ASSERT_TRUE(Eventually([&] { return passed.load() == 1; }));
    SleepMs(30);
    EXPECT_EQ(passed.load(), 1);
    a.Set();
    EXPECT_TRUE(plain.Join(kLong));
    EXPECT_TRUE(any.Join(kLong));
    EXPECT_EQ(passed.load(), 2);
}

TEST(PlatformCriticalSection, RecursiveAndExclusive) {
    CriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());
    cs.Enter();
    EXPECT_EQ(cs.Depth(), 3);
    EXPECT_TRUE(cs.OwnedByCurrentThread());
    bool otherGot = true, otherOwns = true;
    Thread t([&] {
        otherGot = cs.TryEnter();
        otherOwns = cs.OwnedByCurrentThread();
    });
    ASSERT_TRUE(t.Join(kLong));
    EXPECT_FALSE(otherGot);
    EXPECT_FALSE(otherOwns);
    cs.Leave();
    cs.Leave();
    EXPECT_TRUE(cs.OwnedByCurrentThread());
    cs.Leave();
    EXPECT_EQ(cs.Depth(), 0);
    EXPECT_FALSE(cs.OwnedByCurrentThread());
}

TEST(PlatformCriticalSection, SerialisesThreads) {
    CriticalSection cs;
    long counter = 0;  // deliberately not atomic
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(std::make_unique<Thread>([&] {
            for (int n = 0; n < 20000; ++n) {
                CriticalSectionLock outer(cs);
                CriticalSectionLock inner(cs);
                ++counter;
            }
        }));
    }
    for (auto& t : threads) ASSERT_TRUE(t->Join(60000));
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_EQ(cs.Depth(), 0);
}

// Threads that enter by waiting, by trying and by nesting: inside, each sees itself as the one
// owner at the depth it entered; outside (and while another holds the section) never as owner.
TEST(PlatformCriticalSection, OnlyTheOwnerSeesItselfAsOwnerUnderContention) {
    CriticalSection cs;
    std::atomic<int> inside{0};
    std::atomic<int> faults{0};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(std::make_unique<Thread>([&, i] {
            for (int n = 0; n < 5000; ++n) {
                if (cs.OwnedByCurrentThread()) faults.fetch_add(1);
                if (i == 0) {
                    if (!cs.TryEnter()) continue;
                } else {
                    cs.Enter();
                }
                if (i == 1) cs.Enter();
                const int depth = i == 1 ? 2 : 1;
                if (inside.fetch_add(1) != 0 || !cs.OwnedByCurrentThread() || cs.Depth() != depth) faults.fetch_add(1);
                inside.fetch_sub(1);
                if (i == 1) cs.Leave();
                cs.Leave();
                if (cs.OwnedByCurrentThread()) faults.fetch_add(1);
            }
        }));
    }
    for (auto& t : threads) ASSERT_TRUE(t->Join(60000));
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(cs.Depth(), 0);
    EXPECT_TRUE(cs.TryEnter()) << "the section is free again";
    cs.Leave();
}

// A stray Leave of a free section leaves its depth at 0: the next Enter is an ordinary first
// entry that one Leave undoes.
TEST(PlatformCriticalSection, StrayLeaveOfAFreeSectionChangesNothing) {
    CriticalSection cs;
    cs.Leave();
    EXPECT_EQ(cs.Depth(), 0);
    EXPECT_FALSE(cs.OwnedByCurrentThread());
    cs.Enter();
    EXPECT_EQ(cs.Depth(), 1);
    cs.Leave();
    EXPECT_EQ(cs.Depth(), 0);
    bool otherGot = false;
    Thread t([&] {
        otherGot = cs.TryEnter();
        if (otherGot) cs.Leave();
    });
    ASSERT_TRUE(t.Join(kLong));
    EXPECT_TRUE(otherGot);
}

TEST(PlatformCriticalSection, ReleaseCompletelyFromANonOwnerDoesNothing) {
    CriticalSection cs;
    cs.Enter();
    cs.Enter();
    int released = -1;
    Thread t([&] {
        released = cs.ReleaseCompletely();
        cs.Leave();  // a stray Leave is ignored as well
    });
    ASSERT_TRUE(t.Join(kLong));
    EXPECT_EQ(released, 0);
    EXPECT_EQ(cs.Depth(), 2);
    EXPECT_TRUE(cs.OwnedByCurrentThread());
    cs.Leave();
    cs.Leave();
    EXPECT_EQ(cs.ReleaseCompletely(), 0) << "a free section has nothing to release";
}

// A holder that gives the section up and lets its waiters in gets it back only after each waiter
// that waited at that moment has had it: several rounds, each with a waiter blocked in Enter.
TEST(PlatformCriticalSection, LetWaitersInHandsTheSectionToTheWaiterFirst) {
    CriticalSection cs;
    for (int round = 0; round < 50; ++round) {
        cs.Enter();
        cs.Enter();
        EXPECT_FALSE(cs.Awaited());
        std::atomic<bool> had{false};
        Thread waiter([&] {
            cs.Enter();
            had = true;
            cs.Leave();
        });
        while (!cs.Awaited()) std::this_thread::yield();
        const int levels = cs.ReleaseCompletely();
        cs.LetWaitersIn();
        cs.Reacquire(levels);
        EXPECT_TRUE(had.load()) << "round " << round << ": the holder took the section back first";
        EXPECT_EQ(cs.Depth(), 2);
        cs.Leave();
        cs.Leave();
        ASSERT_TRUE(waiter.Join(kLong));
    }
    cs.LetWaitersIn();  // nobody waits: returns at once
}

TEST(PlatformCriticalSection, ReleaseCompletelyLetsAnotherThreadInAndReacquireRestores) {
    CriticalSection cs;
    for (int i = 0; i < 3; ++i) cs.Enter();
    const int levels = cs.ReleaseCompletely();
    EXPECT_EQ(levels, 3);
    EXPECT_FALSE(cs.OwnedByCurrentThread());

    // Another thread enters and holds the section until told to leave; our
    // Reacquire must wait for it.
    Event entered(true, false), leave(true, false);
    Thread other([&] {
        cs.Enter();
        entered.Set();
        leave.Wait(kLong);
        cs.Leave();
    });
    ASSERT_TRUE(entered.Wait(kLong));
    std::atomic<bool> reacquired{false};
    Thread back([&] {
        cs.Reacquire(levels);
        reacquired = true;
        EXPECT_EQ(cs.Depth(), 3);
        EXPECT_TRUE(cs.OwnedByCurrentThread());
        EXPECT_EQ(cs.ReleaseCompletely(), 3);
    });
    SleepMs(20);
    EXPECT_FALSE(reacquired.load()) << "Reacquire entered a section another thread holds";
    leave.Set();
    ASSERT_TRUE(other.Join(kLong));
    ASSERT_TRUE(back.Join(kLong));
    EXPECT_TRUE(reacquired.load());
    EXPECT_EQ(cs.Depth(), 0);
    cs.Reacquire(0);
    EXPECT_EQ(cs.Depth(), 0);
}

TEST(PlatformThread, JoinIsBoundedAndNeverKills) {
    Event go(true, false);
    std::atomic<bool> finished{false};
    Thread t;
    EXPECT_TRUE(t.Join(0)) << "nothing to join";
    ASSERT_TRUE(t.Start(
        [&] {
            go.Wait(kLong);
            finished = true;
        },
        "pp-test"));
    EXPECT_FALSE(t.Start([] {})) << "one thread per object";
    EXPECT_FALSE(t.Join(20));
    EXPECT_TRUE(t.Running());
    EXPECT_TRUE(t.Joinable());
    go.Set();
    EXPECT_TRUE(t.Join(kLong));
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(t.Joinable());
    EXPECT_FALSE(t.Running());
    // The object can run another thread after a join.
    std::atomic<int> runs{0};
    ASSERT_TRUE(t.Start([&] { ++runs; }));
    EXPECT_TRUE(t.Join(kInfinite));
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace pp
