// Notification bridge with the headless window: ordering, no waiting under the hardware section,
// private notice blocks and the message boxes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/engine/errors.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "tests/support/headless_window.h"

namespace {

using namespace engine;

// Starts the headless window before a test body and stops it afterwards, while eng still exists.
// Tests send from their own threads, then read copies of what the window received.
class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override { window.Start(); }
    void TearDown() override { window.Stop(); }
    // Must stay above window, which is constructed from it: members are destroyed in reverse
    // order, so the window goes before the engine it refers to.
    Engine eng;
    HeadlessWindow window{eng, "PolyprobeServer", 10};
};

TEST_F(NotifyTest, SenderUnderHardwareSectionNeverWaitsForWindow) {
    // 1 enters the section and 0 leaves it. The test thread holds it across the sends below, so a
    // send that waited for the window thread would hang the test instead of failing an
    // expectation.
    EnterLeaveHWSection(eng, 1, "engine op");
    // The window thread now blocks on the section, as its timer tick would.
    std::atomic<bool> windowEntered{false};
    window.PostToOwner([&] {
        EnterLeaveHWSection(eng, 1, "tick");
        windowEntered = true;
        EnterLeaveHWSection(eng, 0, "tick");
    });
    Notify_LogText(eng, "first\n", 1);
    Notify_ConnectionOpened(eng, 2, "dbg", "drv", 7);
    Notify_LogText(eng, "second\n", 0);
    Notify_UpdateTitle(eng);
    ServerWarningBox(eng, "careful");
    // 9 is none of the expected values, so an output left unwritten fails. The four bits set below
    // all differ, so two swapped outputs fail as well.
    uint32_t s1 = 9, t1 = 9, s2 = 9, t2 = 9;
    window.SetUserOutputBits({1, 3, 4, 2});
    Notify_GetUserOutputBits(eng, &s1, &t1, &s2, &t2);  // from the snapshot
    EXPECT_EQ(s1, 1u);
    EXPECT_EQ(t1, 3u);
    EXPECT_EQ(s2, 4u);
    EXPECT_EQ(t2, 2u);
    EXPECT_FALSE(windowEntered.load());
    EnterLeaveHWSection(eng, 0, "engine op");

    // Lets the window thread finish what was queued while it was blocked. The posted closure
    // refers to the local windowEntered, so it must also have run before this function returns.
    window.Sync();
    EXPECT_TRUE(windowEntered.load());
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.log.size(), 2u);
    EXPECT_EQ(st.log[0].text, "first\n");
    EXPECT_EQ(st.log[0].flag, 1u);
    EXPECT_EQ(st.log[1].text, "second\n");
    // Entries are keyed by the last argument of Notify_ConnectionOpened, 7 here, while the 2
    // arrives as tapNumber. The count is asserted first because indexing a map with a missing key
    // would create an empty entry.
    ASSERT_EQ(st.connections.count(7), 1u);
    EXPECT_EQ(st.connections[7].debuggerName, "dbg");
    EXPECT_EQ(st.connections[7].driverName, "drv");
    EXPECT_EQ(st.connections[7].tapNumber, 2u);
    EXPECT_EQ(st.titleUpdates, 1u);
    ASSERT_EQ(st.boxes.size(), 1u);
    EXPECT_EQ(st.boxes[0].caption, "Warning");
}

TEST_F(NotifyTest, ConcurrentSendersKeepTheirOwnBlocksAndOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // This string dies at the end of the pass, often before the window handles the
                // notice, so the notice needs its own copy of the characters.
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                Notify_LogText(eng, text.c_str(), 0);
                // True for i = 0, 50, 100 and 150, so connection notices are mixed in with the log
                // lines. A thread repeats the same key and names.
                if (i % 50 == 0) {
                    std::string dbg = "debugger" + std::to_string(t);
                    std::string drv = "driver" + std::to_string(t);
                    Notify_ConnectionOpened(eng, static_cast<uint32_t>(t), dbg.c_str(), drv.c_str(),
                                            static_cast<uint32_t>(t));
                }
            }
        });
    }
    // Joining comes before Sync, otherwise a thread could still send after the queue was drained
    // and the line count would fall short.
    for (auto& th : threads) th.join();
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.log.size(), static_cast<size_t>(kThreads * kEach));
    // next[t] is the index expected next from thread t. Lines of different threads may interleave
    // freely: "2:17" passes when next[2] is 17, whatever stands between it and "2:16".
    std::vector<int> next(kThreads, 0);
    for (const ShellLogLine& l : st.log) {
        int t = std::stoi(l.text.substr(0, l.text.find(':')));
        int i = std::stoi(l.text.substr(l.text.find(':') + 1));
        EXPECT_EQ(i, next[t]) << "thread " << t << " lines out of order";
        // Taken from i instead of counted up, so one gap is reported once and not again for the
        // lines after it.
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(st.connections[t].debuggerName, "debugger" + std::to_string(t));
        EXPECT_EQ(st.connections[t].driverName, "driver" + std::to_string(t));
    }
}

TEST_F(NotifyTest, SynchronousCallFromOwnerThreadRunsInline) {
    int depth = window.Call([&] {
        // A notice sent by the window thread itself is handled at once.
        Notify_LogText(eng, "inline", 1);
        Notify_Redraw(eng);
        // Already on the window thread, the inner call has to run directly, since queueing it and
        // waiting would wait on itself. Its 2 comes back through both calls.
        return window.Call([&] { return 2; });
    });
    EXPECT_EQ(depth, 2);
    // No Sync is needed here, because the notices were handled before the outer call returned.
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.log.size(), 1u);
    EXPECT_EQ(st.redraws, 1u);
}

TEST_F(NotifyTest, LongTextIsCutAtTheBlockSize) {
    // Needs to be at least kNoticeTextMaxChars long, or there would be nothing to cut and the size
    // check would fail.
    std::string longText(1500, 'x');
    Notify_LogText(eng, longText.c_str(), 0);
    window.Sync();
    EXPECT_EQ(window.Snapshot().log.at(0).text.size(), kNoticeTextMaxChars);
}

TEST_F(NotifyTest, InitialiseErrorBoxes) {
    // Neither this error nor the empty warning opens a box, so four calls leave two boxes: index 0
    // for kNoPort and index 1 for kDriverTooOld.
    ShowInitialiseError(eng, HwError::kCloseFailed);  // no text of its own
    ServerWarningBox(eng, "");
    ShowInitialiseError(eng, HwError::kNoPort);
    ShowInitialiseError(eng, HwError::kDriverTooOld);
    window.Sync();
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.boxes.size(), 2u);
    EXPECT_EQ(st.boxes[0].text,
              "Could not find the PolyprobeServer hardware. Please check that the hardware is properly connected to "
              "the parallel port and powered up.");
    EXPECT_EQ(st.boxes[0].caption, "Warning");
    EXPECT_EQ(st.boxes[0].icon, MessageIcon::kExclamation);
    EXPECT_EQ(st.boxes[1].caption, "Error");
    EXPECT_EQ(st.boxes[1].icon, MessageIcon::kStop);
}

TEST(NotifyNoWindow, SendsWithoutWindowHaveNoEffect) {
    Engine eng;
    SetNotificationWindow(eng, nullptr);
    Notify_LogText(eng, "lost", 0);
    ShowInitialiseError(eng, HwError::kNoPort);
    // Nothing may stay queued for a window that does not exist, and the error box call has to
    // return without waiting for one.
    EXPECT_EQ(PendingNotifications(eng), 0u);
}

}  // namespace
