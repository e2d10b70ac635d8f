// Sustained load on the command ring and the hardware worker: several engine threads queue
// commands and wait for reads on the virtual unit while the window thread ticks every
// millisecond (taking the hardware section) and log texts flow to it from inside the section.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/resets.h"
#include "server/engine/ring.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/system.h"

namespace {

using namespace engine;

// Checks that register data and log texts survive concurrent use of one engine. Each worker writes
// a value unique to its thread and round, reads it back at once and again through a deferred read,
// and counts differences in a shared atomic. It also logs "thread:round", and the main thread
// parses those lines after the joins to check that none is lost or out of order. Initialise,
// configure and finalise run on the window thread, so the window must start before them and stop
// after them.
void NoWait(uint32_t) {}

TEST(EngineStress, WorkerUnderSustainedLoad) {
    std::string error;
    vtarget::System vboard;
    ASSERT_TRUE(vboard.LoadDefaultBoard(&error)) << error;
    Engine eng;
    virtualport::Install(eng, vboard);
    SetResetSleeper(eng, &NoWait);
    HeadlessWindow window(eng, "PolyprobeServer", 1);
    window.Start();
    uint32_t mode = 0;
    ASSERT_EQ(window.Call([&] { return TAPOp_Initialise(eng, 0, 0, &mode); }), kOk);
    uint8_t ir = 4;
    ASSERT_EQ(window.Call([&] { return TAPOp_ConfigTAPs(eng, 1, &ir, 1, nullptr); }), kOk);

    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Held for the whole round: another thread's write between this write and its
                // reads would count as a mismatch.
                HWSectionGuard hw(eng, "stress");
                // Enough entries to wrap the ring and make the producer wait for the worker.
                for (int k = 0; k < 120; ++k) HW_ClockSequence(eng, 2, 0b11, 0);  // stays in Select-DR/IR
                HW_ClockSequence(eng, 2, 0b01, 0);                                // back to Select-DR-Scan
                // Thread 2, round 1 gives 0x200001EF0: the thread sits above bit 31 and the round
                // term stays below it, so no two rounds share a value.
                uint64_t value = (static_cast<uint64_t>(t) << 32) | static_cast<uint64_t>(r * 7919 + 1);
                HW_WriteRegisterValue(eng, 7, 3, kKindPlain, value);
                uint64_t back = 0;
                if (HW_ReadRegister(eng, 7, 3, kKindPlain, &back, 0) != 0 || back != (value & 0xFFFFFFFFFFull))
                    ++mismatches;
                uint8_t deferred[5] = {};
                HW_SetScanOption(eng, deferred);
                HW_ReadRegister(eng, 7, 3, kKindDeferred | kKindPlain, nullptr, 8);
                // The deferred bytes may be examined only after this flush.
                HW_Flush(eng);
                // Detaches the buffer before it goes out of scope at the end of the round.
                HW_SetScanOption(eng, nullptr);
                uint64_t shifted = 0;
                for (int b = 4; b >= 0; --b) shifted = (shifted << 8) | deferred[b];
                // The deferred read starts at bit 8, so 0x200001EF0 must come back as 0x200001E,
                // lowest byte first.
                if (shifted != (value & 0xFFFFFFFFFFull) >> 8) ++mismatches;
                std::string line = std::to_string(t) + ":" + std::to_string(r);
                Notify_LogText(eng, line.c_str(), 0);
            }
        });
    }
    std::thread kicker([&] {
        while (!done.load()) {
            Ring_Kick(eng);
            (void)Ring_PendingCount(eng);
            std::this_thread::yield();
        }
    });
    for (auto& th : threads) th.join();
    // Set only after the workers end, so kicks from outside the section overlap the whole load;
    // the kicker's join would otherwise never return.
    done = true;
    kicker.join();

    EXPECT_EQ(mismatches.load(), 0);
    window.Sync();
    ShellState st = window.Snapshot();
    EXPECT_GT(st.ticks, 0u);
    std::vector<int> next(kThreads, 0);
    size_t lines = 0;
    for (const ShellLogLine& l : st.log) {
        size_t colon = l.text.find(':');
        // Engine messages share the log and would make stoi throw.
        if (colon == std::string::npos || l.text.find("Resetting") != std::string::npos) continue;
        int t = std::stoi(l.text.substr(0, colon));
        int r = std::stoi(l.text.substr(colon + 1));
        EXPECT_EQ(r, next[t]);
        // Continues from the line seen, so one gap fails once and not for every later round.
        next[t] = r + 1;
        ++lines;
    }
    // Catches lines missing from a thread's tail, which the order check cannot see.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(window.Call([&] { return TAPOp_Finalise(eng); }), kOk);
    window.Stop();
    SetResetSleeper(eng, nullptr);
}

}  // namespace
