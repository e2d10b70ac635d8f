#include "platform/owner_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Work handed over runs on the owner thread in the order given; a Send from the owner thread
// itself runs at once (waiting for its own queue would never end).
TEST(OwnerThread, SendAndPostRunOnTheOwnerInOrder) {
    pp::OwnerThread owner;
    owner.Start(nullptr, 1000);
    std::vector<int> order;
    std::thread::id ranOn;
    owner.Post([&] { order.push_back(1); });
    owner.Send([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(owner.IsOwnerThread());
        order.push_back(2);
        owner.Send([&] { order.push_back(3); });
    });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(owner.IsOwnerThread());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(OwnerThread, TicksWhileIdleAndDropsWorkAfterStop) {
    pp::OwnerThread owner;
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    owner.Start(
        [&] {
            std::lock_guard<std::mutex> l(m);
            ++ticks;
            cv.notify_all();
        },
        1);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ticks >= 3; }));
    }
    owner.Stop();
    EXPECT_FALSE(owner.Running());
    bool ran = false;
    owner.Send([&] { ran = true; });  // returns without a thread to run it
    owner.Post([&] { ran = true; });
    EXPECT_FALSE(ran);
}

}  // namespace
