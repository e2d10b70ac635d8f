// The busy rule's bound: a call the server keeps answering busy (its chain held by another
// connection that never lets go) gives up with the busy answer once the bound has passed, while
// an answer that comes within the bound is taken.
#include <gtest/gtest.h>

#include "agent/tapclient/busy_retry.h"
#include "platform/clock.h"

namespace {

using namespace pp::tapop;

TEST(BusyRetry, GivesUpWithTheBusyAnswerOnceTheBoundHasPassed) {
    const uint64_t start = pp::MonotonicUs();
    int calls = 0;
    // Busy for two seconds, then an answer: by then a caller bound to 50 ms has given up.
    auto busyForAWhile = [&] {
        ++calls;
        return pp::MonotonicUs() - start < 2'000'000 ? kErrBusy : kOk;
    };
    EXPECT_EQ(tapclient::RetryBusy(busyForAWhile, 50), kErrBusy);
    EXPECT_GE(pp::MonotonicUs() - start, 50'000u);
    EXPECT_GT(calls, 1);
}

TEST(BusyRetry, AnAnswerWithinTheBoundIsTaken) {
    int calls = 0;
    auto busyThrice = [&] { return ++calls <= 3 ? kErrBusy : kErrClosedConnection; };
    EXPECT_EQ(tapclient::RetryBusy(busyThrice), kErrClosedConnection);
    EXPECT_EQ(calls, 4);
}

}  // namespace
