/*
 * Reads the kernel's clocks, scaling seconds and nanoseconds to one integer in 64-bit arithmetic,
 * and sleeps through nanosleep.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace pp {

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {
uint32_t Milliseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the count returns to 0 after 4294967295 ms, about 49.7 days.
    return static_cast<uint32_t>(ms);
}
}  // namespace

uint32_t MonotonicMs() { return Milliseconds(CLOCK_MONOTONIC); }

uint32_t MonotonicCoarseMs() { return Milliseconds(CLOCK_MONOTONIC_COARSE); }

void SleepMs(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into req, so the next round sleeps only the
    // rest.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

}  // namespace pp
