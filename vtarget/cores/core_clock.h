// The time of a core that runs at its board clock: how many instructions are due since it last
// ran. A core that falls further behind than CoreOptions::kMaxLag drops the rest rather than owing
// it; a core that does not run (halted, in reset, parked) lets its time pass.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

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
