// The Vireo debug handler the driver downloads into the core's mini instruction cache: our own
// handler (handler/vireo_handler.s, assembled into handler/vireo_handler.inc by
// handler/vireo_handler.py), which keeps the message protocol the driver speaks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vireo {

inline constexpr size_t kHandlerWords = 512;  // 2048 bytes: two halves of 32 lines of 8 words
inline constexpr size_t kHandlerLineWords = 8;
inline constexpr size_t kHandlerHalfWords = 256;
inline constexpr uint32_t kHandlerEntryOffset = 0x20;         // line 1 of the first half
inline constexpr uint32_t kHandlerBounceAbortOffset = 0x700;  // the data-abort bounce entry
inline constexpr uint32_t kHandlerBounceOffset = 0x710;       // every other vector's bounce entry
inline constexpr uint32_t kNopWord = 0xE1A00000;              // line 0 of each half holds eight

// The handler's words, in address order from its base.
const uint32_t* DebugHandlerWords();

}  // namespace vireo
