// The time of a core that runs at its board clock: how many instructions are due since it last
// ran. A core that falls further behind than CoreOptions::kMaxLag drops the rest rather than owing
// it; a core that does not run (halted, in reset, parked) lets its time pass.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "vtarget/cores/tarn_core.h"
#include "vtarget/cpu/memory.h"

namespace vcores {

class CoreClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit CoreClock(uint64_t hz = CoreOptions::kDefaultClockHz) : hz_(hz == 0 ? 1 : hz) {}

    // Time up to `now` passes without the core running.
    void Skip(TimePoint now) { last_ = std::max(last_, now); }
    // The instructions due up to `now`, at most `most`, counted as run; *more tells whether some
    // are still due after them.
    uint64_t Take(TimePoint now, uint64_t most, bool* more) {
        using std::chrono::nanoseconds;
        *more = false;
        if (now <= last_) return 0;
        if (now - last_ > CoreOptions::kMaxLag) last_ = now - CoreOptions::kMaxLag;  // dropped, not owed
        const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<nanoseconds>(now - last_).count());
        const uint64_t due = ns * hz_ / 1'000'000'000u;
        const uint64_t run = std::min(due, most);
        last_ += nanoseconds(run * 1'000'000'000u / hz_);
        *more = run < due;
        return run;
    }

private:
    uint64_t hz_;
    TimePoint last_ = std::chrono::steady_clock::now();
};

// The lock of a core that the clock thread runs beside the driver batches (Device::kWantsTime,
// which the clock thread calls without the system's lock): its slices run under the lock, and every
// chain callback takes it with Hold. A callback that finds it taken says that it waits, and the
// clock thread then leaves the core to that batch before its next slice, so a batch waits at most
// one slice for a running core.
class CoreLock {
public:
    class Hold {
    public:
        explicit Hold(CoreLock& lock) : lock_(lock) {
            if (lock_.mu_.try_lock()) return;  // free, as it mostly is: nobody to tell
            lock_.waiting_.fetch_add(1, std::memory_order_relaxed);
            lock_.mu_.lock();
            lock_.waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
        ~Hold() { lock_.mu_.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CoreLock& lock_;
    };

    // The clock thread's turn: the lock, or none while a batch waits for it (the core's time then
    // stays due for a later slice).
    std::unique_lock<std::mutex> ForClock() {
        if (waiting_.load(std::memory_order_relaxed) != 0) return {};
        return std::unique_lock<std::mutex>(mu_);
    }

private:
    std::mutex mu_;
    std::atomic<int> waiting_{0};
};

// The instruction word of a branch to itself in Tarn state (any condition: one that held once holds
// again, as the branch leaves the flags alone); with or without a link, which it sets the same each
// time.
inline bool IsBranchToItself(uint32_t word) { return (word & 0x0EFFFFFFu) == 0x0AFFFFFEu && (word >> 28) != 0xF; }

// The word at `address` of `memory` (a core's view of it without its caches) is a branch to itself.
inline bool MemoryHoldsBranchToItself(const vtarget::MemoryMap& memory, uint32_t address, bool bigEndian) {
    uint8_t b[4];
    if (!memory.PeekBytes(address, b, 4)) return false;
    const uint32_t word = bigEndian ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                                    : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
    return IsBranchToItself(word);
}

}  // namespace vcores
