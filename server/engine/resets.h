// Reset lines of the target (nTRST, nSRST), the TAP controller reset and the optional post-reset
// sequence from PPB_POST_TRST_SEQ.
#pragma once

#include <cstdint>
#include <string>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

inline constexpr uint32_t kLineNTRST = 1;
inline constexpr uint32_t kLineNSRST = 2;

// The server's own reset (not a protocol operation): kResetDone, or kResetChainHeld when a
// connection kept the chain selected through 50 waits of 100 ms.
inline constexpr uint32_t kResetDone = 0;
inline constexpr uint32_t kResetChainHeld = 1;
uint32_t PerformReset(Engine& eng, uint32_t nTRST, uint32_t nSRST);

// Callers of these three hold no lock requirement: Reset_target and Reset_targetSRST take the
// hardware section themselves; PulseNTRST expects the caller to hold it.
void Reset_target(Engine& eng, uint32_t useCommand9);
void Reset_targetSRST(Engine& eng, uint32_t useCommand9);
void PulseNTRST(Engine& eng, uint32_t useCommand9);
uint32_t SetResetLinesWithCommand(Engine& eng, uint32_t useCommand9, uint32_t lines);
void ResetTAPController(Engine& eng);
void ApplyPostResetSequence(Engine& eng);
void ClockRunTestIdle(Engine& eng, uint8_t n);
void FormatBits(std::string& text, uint32_t value, uint32_t n);

// Parser helpers of the post-reset sequence.
const char* SkipBlanks(const char* text);
const char* SkipSeparator(const char* text, char c);
const char* ParseBitString(const char* text, uint32_t* value, uint32_t* count);
char* BoundedStrCopy(char* dst, const char* dstEnd, const char* src);

// The waits of the pulses, in milliseconds. Tests record them instead of sleeping.

void SetResetSleeper(Engine& eng, ResetSleeper sleeper);  // null: real sleeps

// Tests: forget the sequence read from the environment so the next reset reads it again.
void ResetPostResetSequenceForTest(Engine& eng);

}  // namespace engine
