// The driver statuses: what the family drivers and the scan-chain select and register layers
// under them return and leave in a connection's last-error word. The agent reports status N as
// its RDI error 256 + N (the texts live with the agent's error messages), so this is the agent's
// own numbering, not the server's; TAPOp errors keep their protocol/tapop_defs.h names and
// arrive here moved up by kTapOpBase.
#pragma once

#include "protocol/tapop_defs.h"

namespace dadstatus {
inline constexpr int kOk = 0;
inline constexpr int kOutOfMemory = 1;
inline constexpr int kNoDebugEntry = 3;  // the core did not enter debug state after its handler was loaded
// The target status of the scan-chain register layer (from the interface status byte).
inline constexpr int kPowerOff = 6;   // target power is off
inline constexpr int kResetHeld = 7;  // the board is held in reset
inline constexpr int kMacroSpaceFull = 9;
inline constexpr int kBadTapCommand = 10;     // a TAP command of the image cannot be macroised
inline constexpr int kInvalidScanChain = 11;  // an invalid scan chain or selection argument
inline constexpr int kUnsupportedFamily = 24;
inline constexpr int kNotInitialised = 25;     // a null handle, or nothing to reinstate
inline constexpr int kBadCacheSelection = 26;  // a cache selection the core does not have
inline constexpr int kUnsupported = 27;
inline constexpr int kBank2ReadOnly = kUnsupported;  // a Marlin bank 2 write in mode 0 (no load path)
inline constexpr int kPowerWasOff = 31;              // power went off during the session
inline constexpr int kResetDuringSession = 32;       // the board was reset during the session
inline constexpr int kNoCommsChannel = 37;
inline constexpr int kIllegalBank = 39;           // a Marlin bank number above the last bank; cp15 selector
                                                  // bytes that name no operation of the register
inline constexpr int kCacheOperationFailed = 42;  // the data cache was not cleaned, or a cache operation failed
inline constexpr int kCoprocessorUnreachable = 43;
inline constexpr int kDataAbortWithDetails = 44;  // the fault address and status are readable
inline constexpr int kDataAbort = 45;
inline constexpr int kInstructionIncomplete = 48;  // a Tarn6 instruction in debug state never completed; code the
                                                   // driver ran did not reach its stop
inline constexpr int kRegisterReadOnly = 49;       // a write of a read-only register (Tarn6 revision 0, cp15)
inline constexpr int kCleanCodeNotWritten = 50;    // the cache-clean code could not be written or read back
inline constexpr int kResetUnrecovered = 52;       // a reset the driver could not recover from
inline constexpr int kRestartFailed = 53;          // the Tarn6 core did not restart
inline constexpr int kWrenAndJBothSet = 54;        // a restart with both Wren and J state set
inline constexpr int kNotInDebugState = 56;
// The Vireo driver and its debug handler.
inline constexpr int kHandlerNoAnswer = 55;       // no, too few or a refusing answer from the handler
inline constexpr int kResetDeclined = 58;         // the user refused the reset a download needs
inline constexpr int kReloadHandler = 59;         // the user chose to reload the handler (inside the open)
inline constexpr int kBadHandlerAddress = 60;     // a handler base the vector lines cannot reach
inline constexpr int kStoppedThroughVector = 61;  // the handler entered with method of entry 7
inline constexpr int kVectorNotSimulated = 62;    // the instruction at a restart vector
inline constexpr int kCleanCodeDiffers = 63;      // downloaded cache-clean code read back different
inline constexpr int kVectorWrenState = 64;       // a restart at a vector in Wren state
inline constexpr int kVectorWriteFailed = 65;     // an Overwrite-memory vector word did not stick
inline constexpr int kIgnoreDeclined = 66;        // the user declined an Ignore-vectors warning
inline constexpr int kTapOpBase = 96;             // a TAPOp error E becomes E + 96
// An interface time-out, reported without a target check.
inline constexpr int kInterfaceTimeout = pp::tapop::kErrInterfaceTimeout + kTapOpBase;  // 180
// Bounded waits that ran out (the core never reached the awaited state).
inline constexpr int kWaitTimedOut = 25 + kTapOpBase;  // as the server's failed test step
}  // namespace dadstatus
