// For the drivers' stress tests of two connections in one process: the words each connection
// writes (never one of the other's), what each saw, and the two sessions run at the same time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent/drivers/dadgenop.h"

namespace twoconnections {

// What connection `core` writes in round `round` at word `i`.
inline uint32_t Pattern(int core, int round, uint32_t i) {
    return (core == 0 ? 0xA0000000u : 0x50000000u) | static_cast<uint32_t>(round) << 16 | i;
}

// What one connection saw: calls that failed (and the first failure), words that came back wrong.
struct Tally {
    int failedCalls = 0;
    int wrongWords = 0;
    DriverStatus firstFailure = DriverStatus::kOk;

    void Failure(DriverStatus r) {
        if (failedCalls++ == 0) firstFailure = r;
    }
    // Counts the words of `back` that differ from `words`, and the bytes read from the start of
    // the same area (`bytes`, little-endian words) that differ from what was written there.
    void Compare(const std::vector<uint32_t>& words, const std::vector<uint32_t>& back, const uint8_t (&bytes)[16]) {
        for (size_t i = 0; i < words.size(); ++i) wrongWords += back[i] != words[i];
        for (uint32_t i = 0; i < 16; ++i) wrongWords += bytes[i] != static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
};

// Runs session(0) on this thread and session(1) on another, at the same time.
template <class Session>
void RunBoth(Session session) {
    std::thread other(session, 1);
    session(0);
    other.join();
}

// Every call of both connections succeeded and each read back only its own words.
inline void ExpectEachSawOnlyItsOwn(const Tally (&tally)[2]) {
    for (int core = 0; core < 2; ++core) {
        SCOPED_TRACE("core " + std::to_string(core));
        EXPECT_EQ(tally[core].failedCalls, 0) << "first failure " << static_cast<int>(tally[core].firstFailure);
        EXPECT_EQ(tally[core].wrongWords, 0);
    }
}

// Opens connection `tap` of a driver table and halts its core; expects both to succeed.
inline void OpenHalted(const DADGenOp& g, uint8_t tap, ppd::ProcDesc* desc, char family, DriverServices* services,
                       DADDriverHandle* handle) {
    SCRMan* scr = nullptr;
    WPBP_State* wpbp = nullptr;
    ASSERT_EQ(g.Initialise(tap, nullptr, desc, family, &scr, 0, 0, handle, &wpbp, nullptr, 0, services),
              DriverStatus::kOk);
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    ASSERT_EQ(g.HaltExecution(*handle, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    ASSERT_EQ(entered, 1u);
}

}  // namespace twoconnections
