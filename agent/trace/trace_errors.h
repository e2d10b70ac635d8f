// The trace router's error numbering. RDI errors of 256 and more are numbered per party so
// that each keeps its origin on the way to the debugger:
//   the router's own          256 .. 355
//   the trace capture library  its error + 100   (356 .. 1379)
//   run control (the agent)    its error + 1124  (1380 and up)
// Errors below 256 pass through unchanged.
#pragma once

#include <cstddef>

#include "rdi/rdi.h"

namespace trace_router {

// The router's own errors.
enum RouterError : int {
    kInsufficientInitialisation = 256,
    kCommsLinkFailed = 257,
    kRunControlNotLoaded = 258,
    kTraceCaptureNotLoaded = 259,
    kRunControlInvalid = 260,
    kTraceCaptureInvalid = 261,
    kRunControlVersion = 262,
    kTraceCaptureVersion = 263,
    kRunControlConfigMethod = 264,
    kTraceCaptureConfigMethod = 265,
};

inline constexpr int kPartyBase = RDIError_AgentBase;  // numbers below pass unchanged
inline constexpr int kRouterLast = 355;
inline constexpr int kCaptureOffset = 100;
inline constexpr int kRunControlOffset = 1124;
inline constexpr int kLastNumbered = 4094;  // the last number errmess and info 58 sort by party

// Other router results (RDI numbers).
inline constexpr int kNoVector = 162;                               // the slot has no vector
inline constexpr int kNoProcedure = RDIError_UnimplementedMessage;  // 254: no procedure in that slot
inline constexpr int kMissingArgument = RDIError_BadValue;          // 164

enum class Party : int { kRouter = 0, kTraceCapture = 1, kRunControl = 2 };

struct ResolvedError {
    Party party;
    int number;  // as the party gave it
};

// Which party an error number of 256 or more came from, and its own number.
constexpr ResolvedError tri_ResolveGenericTargetError(int number) {
    const int d = number - kPartyBase;
    if (d < kCaptureOffset) return {Party::kRouter, number};
    if (d >= kRunControlOffset) return {Party::kRunControl, number - kRunControlOffset};
    return {Party::kTraceCapture, number - kCaptureOffset};
}

// A party's result as the debugger sees it: 256 and more moved into the party's range.
constexpr int FromRunControl(int result) { return result >= kPartyBase ? result + kRunControlOffset : result; }
constexpr int FromTraceCapture(int result) { return result >= kPartyBase ? result + kCaptureOffset : result; }

// The text of one of the router's own numbers ("Unknown error in trace router." for others).
const char* tri_GetDLLErrorStringForNum(int number);

}  // namespace trace_router
