// Millisecond and microsecond clocks and sleeping.
#pragma once

#include <cstdint>

namespace pp {

// Infinite time-out for every wait of the platform layer.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// CLOCK_MONOTONIC in milliseconds, truncated to 32 bits. Callers compare
// times by unsigned difference (now - start), which is correct across the wrap.
uint32_t MonotonicMs();

// CLOCK_MONOTONIC_COARSE in milliseconds, truncated to 32 bits: a few times cheaper to read, and
// behind MonotonicMs by up to one scheduler tick. For bounds checked very often; compare its
// values only with each other.
uint32_t MonotonicCoarseMs();

// CLOCK_MONOTONIC in microseconds (does not wrap in practice).
uint64_t MonotonicUs();

// Sleeps for ms milliseconds; 0 only yields the processor.
void SleepMs(uint32_t ms);

}  // namespace pp
