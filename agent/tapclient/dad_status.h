// The driver statuses: what the family drivers and the scan-chain select and register layers
// under them return and leave in a connection's last-error word. This is the agent's own
// numbering, not the server's. Two other numbering spaces meet it, each through a named
// conversion below and nowhere else:
//   - a TAPOp error E (protocol/tapop_defs.h) arrives as DriverStatusFromTapOp(E), E moved up by
//     kTapOpStatusBase (an interface error n, which the server sends as TAPOp error
//     kInterfaceErrorBase + n, becomes 160 + n);
//   - the agent reports a status as its RDI error RdiErrorFromDriverStatus(N), 256 + N with the
//     few exceptions named there (the texts live with the agent's error messages).
// The driver tables (generic operations, the Tarn3 and Tarn5 family table, the cache and MMU table,
// the Marlin table) and the last-error word carry a DriverStatus; the debug-state test and halt,
// whose int is shared with the entry codes, the scan-chain register layer, the agent core and the
// contracts that take an int (the handler-code runner, the trace-buffer slot, the agent services'
// answers) still carry a status as an int (StatusCode, and back AsDriverStatus); the family
// drivers' own helpers carry the DriverStatus.
#pragma once

#include <iterator>

#include "protocol/tapop_defs.h"
#include "rdi/rdi.h"

// A TAPOp error E becomes driver status E + kTapOpStatusBase. Only the conversions below and the
// catalogue's own entries for TAPOp errors use it.
inline constexpr int kTapOpStatusBase = 96;

enum class DriverStatus : int {
    kOk = 0,
    kOutOfMemory = 1,
    kNoDebugEntry = 3,  // the core did not enter debug state after its handler was loaded
    // The target status of the scan-chain register layer (from the interface status byte).
    kPowerOff = 6,   // target power is off
    kResetHeld = 7,  // the board is held in reset
    kMacroSpaceFull = 9,
    kBadTapCommand = 10,     // a TAP command of the image cannot be macroised
    kInvalidScanChain = 11,  // an invalid scan chain or selection argument
    kUnsupportedFamily = 24,
    kNotInitialised = 25,     // a null handle, or nothing to reinstate
    kBadCacheSelection = 26,  // a cache selection the core does not have
    kUnsupported = 27,
    kBank2ReadOnly = kUnsupported,  // a Marlin bank 2 write in mode 0 (no load path)
    kPowerWasOff = 31,              // power went off during the session
    kResetDuringSession = 32,       // the board was reset during the session
    kNoCommsChannel = 37,
    kNoVectorCatchBreaks = 38,   // the vector-catch breakpoints could not be set again
    kIllegalBank = 39,           // a Marlin bank number above the last bank; cp15 selector
                                 // bytes that name no operation of the register
    kCacheOperationFailed = 42,  // the data cache was not cleaned, or a cache operation failed
    kCoprocessorUnreachable = 43,
    kDataAbortWithDetails = 44,  // the fault address and status are readable
    kDataAbort = 45,
    kInstructionIncomplete = 48,  // a Tarn6 instruction in debug state never completed; code the
                                  // driver ran did not reach its stop
    kRegisterReadOnly = 49,       // a write of a read-only register (Tarn6 revision 0, cp15)
    kCleanCodeNotWritten = 50,    // the cache-clean code could not be written or read back
    kResetUnrecovered = 52,       // a reset the driver could not recover from
    kRestartFailed = 53,          // the Tarn6 core did not restart
    kWrenAndJBothSet = 54,        // a restart with both Wren and J state set
    kNotInDebugState = 56,
    // The Vireo driver and its debug handler.
    kHandlerNoAnswer = 55,       // no, too few or a refusing answer from the handler
    kResetDeclined = 58,         // the user refused the reset a download needs
    kReloadHandler = 59,         // the user chose to reload the handler (inside the open)
    kBadHandlerAddress = 60,     // a handler base the vector lines cannot reach
    kStoppedThroughVector = 61,  // the handler entered with method of entry 7
    kVectorNotSimulated = 62,    // the instruction at a restart vector
    kCleanCodeDiffers = 63,      // downloaded cache-clean code read back different
    kVectorWrenState = 64,       // a restart at a vector in Wren state
    kVectorWriteFailed = 65,     // an Overwrite-memory vector word did not stick
    kIgnoreDeclined = 66,        // the user declined an Ignore-vectors warning
    // TAPOp errors the drivers also make themselves. Every other TAPOp error E arrives as the
    // unnamed status DriverStatusFromTapOp(E).
    // Bounded waits that ran out (the core never reached the awaited state): as the server's
    // failed test step.
    kWaitTimedOut = kTapOpStatusBase + pp::tapop::Code(pp::tapop::kErrPollFailed),  // 121
    // An interface time-out, reported without a target check.
    kInterfaceTimeout = kTapOpStatusBase + pp::tapop::Code(pp::tapop::kErrInterfaceTimeout),  // 180
};

// Debug-state entry codes of TestForDebugStateEntry and HaltExecution (dadgenop.h), carried in
// the same int as a status.
namespace entrycode {
inline constexpr int kEnteredByItself = 0;
inline constexpr int kEnteredOnRequest = 2;
inline constexpr int kNotInDebugState = 3;
inline constexpr int kStoppedByServer = 36;
inline constexpr int kSyncStartCancelled = 40;
inline constexpr bool IsEntry(int r) {
    return r == kEnteredByItself || r == kEnteredOnRequest || r == kStoppedByServer || r == kSyncStartCancelled;
}
}  // namespace entrycode

// The status as the int that the debug-state test and halt (which share it with the entry codes),
// the scan-chain register layer, the agent core and the int contracts the drivers meet
// carry, and the status such an int carries.
constexpr int StatusCode(DriverStatus status) { return static_cast<int>(status); }
constexpr DriverStatus AsDriverStatus(int code) { return static_cast<DriverStatus>(code); }
constexpr bool Failed(DriverStatus status) { return status != DriverStatus::kOk; }

// A TAPOp result as a driver status: kOk for success, else E + kTapOpStatusBase.
constexpr DriverStatus DriverStatusFromTapOp(TAPOp_Error e) {
    return e == pp::tapop::kOk ? DriverStatus::kOk : static_cast<DriverStatus>(pp::tapop::Code(e) + kTapOpStatusBase);
}
// The same as the int the status-carrying layers return.
constexpr int StatusCodeFromTapOp(TAPOp_Error e) { return StatusCode(DriverStatusFromTapOp(e)); }

// The RDI errors of the statuses 0 to 3 (a debug-state entry code shares these numbers): 1 (out
// of memory) and 2 (entered on request) are the RDI's own errors; 3 (the core would not stop)
// is the agent's own error, as every status from 3 on.
inline constexpr int rdi_errors[4] = {0, RDIError_OutOfStore, RDIError_UserInterrupt,
                                      RDIError_AgentBase + entrycode::kNotInDebugState};

// The agent's RDI error for a status or an entry code: 0 to 3 through rdi_errors, every other
// positive N the agent's own error RDIError_AgentBase + N. Negative numbers pass through.
constexpr int RdiErrorFromDriverStatus(int status) {
    if (status <= 0) return status;
    if (status < static_cast<int>(std::size(rdi_errors))) return rdi_errors[status];
    return RDIError_AgentBase + status;
}
constexpr int RdiErrorFromDriverStatus(DriverStatus status) { return RdiErrorFromDriverStatus(StatusCode(status)); }

// The status behind an agent-level RDI error (RDIError_AgentBase + N gives N), for the answers
// of the agent core's breakpoint manager that a driver passes on; numbers below
// RDIError_AgentBase (0, the RDI's own errors) pass through.
constexpr int DriverStatusFromRdiError(int rdiError) {
    return rdiError >= RDIError_AgentBase ? rdiError - RDIError_AgentBase : rdiError;
}
