// The hardware section: recursion, owner tracking, complete release by error exits, its guards.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "server/engine/chain_hold.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/locks.h"

namespace {

using namespace engine;

bool OtherThreadCanEnter(Engine& eng) {
    std::atomic<bool> entered{false};
    std::thread t([&] {
        EnterLeaveHWSection(eng, 1, "other");
        entered = true;
        EnterLeaveHWSection(eng, 0, "other");
    });
    t.join();
    return entered;
}

TEST(HWSection, ErrorExitReleasesEveryLevelOfTheThread) {
    Engine eng;
    InitialiseMultiThreading(eng);
    for (int i = 0; i < 3; ++i) EnterLeaveHWSection(eng, 1, "caller");
    int32_t count = 0;
    uint32_t mine = 0;
    QueryHWSection(eng, &count, &mine);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(mine, 1u);

    // An operation on an unknown connection fails inside: the id check releases completely.
    EXPECT_EQ(ConvertConnectIdToTAPPos(eng, 150, nullptr), kErrClosedConnection);
    QueryHWSection(eng, &count, &mine);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mine, 0u);
    EXPECT_TRUE(OtherThreadCanEnter(eng));

    // ReturnErrorAndDeselect does the same; it gives up the chain only for the connection the
    // chain is switched to, and leaves another connection's hold alone.
    eng.state().ownership.currentConnection = 3;
    eng.state().ownership.chainSelected = 1;
    for (const uint32_t failing : {4u, 3u}) {
        EnterLeaveHWSection(eng, 1, "caller");
        EnterLeaveHWSection(eng, 1, "caller");
        EXPECT_EQ(ReturnErrorAndDeselect(eng, failing, pp::tapop::FromInterfaceError(8)),
                  pp::tapop::FromInterfaceError(8));
        EXPECT_EQ(eng.state().ownership.chainSelected.load(), failing == 3 ? 0u : 1u) << failing;
        EXPECT_FALSE(HWSectionHeldByMe(eng));
        EXPECT_TRUE(OtherThreadCanEnter(eng));
    }
    FinaliseMultiThreading(eng);
}

// A caller that holds the section around its calls (a macro run around its steps) keeps its levels
// when a call inside fails: the error exit releases only what was entered above the floor. Giving
// way releases every level and brings the floor back with them; once the floor ends, an error exit
// releases everything again.
TEST(HWSection, AnErrorExitUnderAFloorLeavesTheCallersLevels) {
    Engine eng;
    EnterLeaveHWSection(eng, 1, "caller");
    EnterLeaveHWSection(eng, 1, "caller");
    int32_t count = 0;
    {
        HWSectionFloor floor(eng);
        for (int i = 0; i < 3; ++i) EnterLeaveHWSection(eng, 1, "step");
        EXPECT_EQ(ConvertConnectIdToTAPPos(eng, 150, nullptr), kErrClosedConnection);
        QueryHWSection(eng, &count, nullptr);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(ReleaseHWSectionCompletely(eng), 0) << "nothing above the floor is left";

        GiveWayFor(eng, 0);
        QueryHWSection(eng, &count, nullptr);
        EXPECT_EQ(count, 2);
        EnterLeaveHWSection(eng, 1, "step");
        EXPECT_EQ(ReturnErrorAndDeselect(eng, 7, kErrChainState), kErrChainState);
        QueryHWSection(eng, &count, nullptr);
        EXPECT_EQ(count, 2);
    }
    EXPECT_EQ(ConvertConnectIdToTAPPos(eng, 150, nullptr), kErrClosedConnection);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    EXPECT_TRUE(OtherThreadCanEnter(eng));
}

int32_t Depth(Engine& eng) {
    int32_t count = 0;
    QueryHWSection(eng, &count, nullptr);
    return count;
}

// Whether another thread finds the section free to take without waiting.
bool OtherThreadFindsItFree(Engine& eng) {
    bool free = false;
    std::thread t([&] { free = HWSectionGuard::TryEnter(eng, "other").has_value(); });
    t.join();
    return free;
}

// A guard's level is the floor of the error exits inside its scope: whatever its calls answer, the
// guard leaves exactly the level it entered, and the levels below it (a caller's by hand, a caller's
// under a floor as a macro run holds them, an outer guard's) stay held.
TEST(HWSectionGuard, LeavesExactlyItsOwnLevelWhateverTheCallsInsideAnswer) {
    struct Below {
        const char* what;
        int levels;
        bool floor;
    };
    const Below cases[] = {{"nothing", 0, false}, {"a caller by hand", 2, false}, {"a caller under a floor", 2, true}};
    for (const Below& c : cases) {
        SCOPED_TRACE(c.what);
        Engine eng;
        for (int i = 0; i < c.levels; ++i) EnterLeaveHWSection(eng, 1, "caller");
        std::optional<HWSectionFloor> floor;
        if (c.floor) floor.emplace(eng);
        {
            HWSectionGuard outer(eng, "operation");
            {
                HWSectionGuard inner(eng, "switch");
                EnterLeaveHWSection(eng, 1, "by hand");
                EXPECT_EQ(ConvertConnectIdToTAPPos(eng, 150, nullptr), kErrClosedConnection);
                EXPECT_EQ(Depth(eng), c.levels + 2) << "only the level above the innermost guard is gone";
                EXPECT_EQ(ReturnErrorAndDeselect(eng, 7, kErrChainState), kErrChainState);
                EXPECT_EQ(Depth(eng), c.levels + 2);
            }
            EXPECT_EQ(Depth(eng), c.levels + 1);
            EXPECT_TRUE(HWSectionHeldByMe(eng));
            EXPECT_EQ(ReleaseHWSectionCompletely(eng), 0);
        }
        EXPECT_EQ(Depth(eng), c.levels);
        floor.reset();
        EXPECT_EQ(ReleaseHWSectionCompletely(eng), c.levels) << "the floors went with the guards";
        EXPECT_TRUE(OtherThreadCanEnter(eng));
    }
}

std::optional<HWSectionGuard> HoldIf(Engine& eng, bool hold) {
    if (!hold) return std::nullopt;
    return HWSectionGuard(eng, "helper");
}

TEST(HWSectionGuard, MovesOutOfAHelperAndTriesWithoutWaiting) {
    Engine eng;
    {
        std::optional<HWSectionGuard> held = HoldIf(eng, true);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(Depth(eng), 1) << "the moved-from guard left nothing";
        EXPECT_FALSE(OtherThreadFindsItFree(eng));
        // The holder itself may always take another level.
        std::optional<HWSectionGuard> again = HWSectionGuard::TryEnter(eng, "again");
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(Depth(eng), 2);
    }
    EXPECT_EQ(Depth(eng), 0);
    EXPECT_FALSE(HoldIf(eng, false).has_value());
    EXPECT_TRUE(OtherThreadFindsItFree(eng));
    EXPECT_EQ(Depth(eng), 0) << "a guard another thread tried leaves nothing behind here";
}

// A pause leaves the guard's level and takes it back (waiting for the thread that took the section
// meanwhile); the guard is the floor again afterwards.
TEST(HWSectionGuard, APauseLetsOthersInAndTakesTheLevelBack) {
    Engine eng;
    HWSectionGuard hw(eng, "long call");
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    std::thread other;
    {
        HWSectionPause pause(hw);
        EXPECT_FALSE(HWSectionHeldByMe(eng));
        other = std::thread([&] {
            HWSectionGuard g(eng, "other");
            entered = true;
            while (!release) std::this_thread::yield();
        });
        while (!entered) std::this_thread::yield();
        release = true;
    }  // waits for the other thread to leave
    other.join();
    EXPECT_EQ(Depth(eng), 1);
    EXPECT_EQ(ReleaseHWSectionCompletely(eng), 0) << "the guard is the floor again";
}

// Stepping aside gives up every level, guards' and callers' alike, so the thread may take an outer
// lock; the levels and the floor come back with the end of the step.
TEST(HWSectionGuard, SteppingAsideGivesUpEveryLevelAndTakesThemBack) {
    Engine eng;
    EnterLeaveHWSection(eng, 1, "caller");
    {
        HWSectionGuard hw(eng, "operation");
        {
            HWSectionStepAside aside(eng);
            EXPECT_FALSE(HWSectionHeldByMe(eng));
            EXPECT_TRUE(OtherThreadCanEnter(eng));
            pp::CriticalSectionLock macro(MacroLock(eng));
        }
        EXPECT_EQ(Depth(eng), 2);
        EXPECT_EQ(ReleaseHWSectionCompletely(eng), 0) << "the guard's floor is back";
    }
    EXPECT_EQ(Depth(eng), 1);
    EnterLeaveHWSection(eng, 0, "caller");
    EXPECT_TRUE(OtherThreadCanEnter(eng));
}

TEST(HWSection, LeaveByNonHolderChangesNothing) {
    Engine eng;
    EnterLeaveHWSection(eng, 1, "holder");
    std::thread t([&] {
        EnterLeaveHWSection(eng, 0, "stranger");
        EXPECT_EQ(ReleaseHWSectionCompletely(eng), 0);
        int32_t count = -1;
        uint32_t mine = 1;
        QueryHWSection(eng, &count, &mine);
        EXPECT_EQ(mine, 0u);
        EXPECT_EQ(count, 1);
    });
    t.join();
    EXPECT_TRUE(HWSectionHeldByMe(eng));
    EnterLeaveHWSection(eng, 0, "holder");
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    // An extra leave is harmless as well.
    EnterLeaveHWSection(eng, 0, "holder");
    EXPECT_TRUE(OtherThreadCanEnter(eng));
}

TEST(HWSection, ErrorExitSpreadsDisturbanceOfTheChainHolder) {
    Engine eng;
    EngineState& s = eng.state();
    s.connections[1].tapIndex = 0;
    s.connections[2].tapIndex = 0;
    s.connections[1].privateFlags = 0;
    s.connections[2].privateFlags = 0;
    s.ownership.currentConnection = 1;
    s.ownership.othersDisturbed = 1;
    EnterLeaveHWSection(eng, 1, "op");
    ReturnErrorAndDeselect(eng, 1, kErrChainState);
    EXPECT_EQ(s.connections[1].privateFlags & kPrivDisturbed, 0u);
    EXPECT_EQ(s.connections[2].privateFlags & kPrivDisturbed, kPrivDisturbed);
    EXPECT_EQ(s.ownership.othersDisturbed.load(), 0u);
    s.connections[1] = Connection{};
    s.connections[2] = Connection{};
    for (Connection& c : s.connections) c.privateFlags = 0;
    ClearSelectedConnection(eng);
}

}  // namespace
