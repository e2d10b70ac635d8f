// The hardware section: recursion, owner tracking, complete release by error exits.
#include <gtest/gtest.h>

#include <atomic>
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
