// Constants, error codes and the procedure table of the TAPOp protocol (see protocol/tapop.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/tapop_procedures.h"

// The 32-bit result of every TAPOp procedure (an XDR enumeration on the wire), kOk for success:
// the one catalogue of this numbering space, for the server and the agent alike. The server's
// interface-layer error n arrives as kInterfaceErrorBase + n.
enum class TAPOp_Error : int32_t {
    kOk = 0,
    kErrOutOfStore = 1,
    kErrBusy = 2,  // connection could not be selected
    kErrBadTAPPosition = 3,
    kErrNoChain = 4,  // server not initialised / not configured
    kErrNoFreeConnection = 5,
    kErrConnectionOpen = 6,  // clients still connected
    kErrClosedConnection = 7,
    kErrChainState = 8,  // TAP controller in the wrong state
    kErrBadParameter = 9,
    kErrChainSelected = 10,  // connection still connected
    kErrIRLength = 11,       // combined IR length too long
    kErrTooManyTAPs = 12,    // combined scan-chain select length too long
    kErrInUse = 13,          // chain claimed by another debugger
    kErrBadConfiguration = 14,
    kErrTooManyDrivers = 15,  // no room for the driver details
    kErrUnknownDriver = 16,
    kErrInterfaceOpen = 17,     // the interface could not be opened
    kErrIRLengthMismatch = 18,  // a parameter conflicts with the configuration
    kErrCommsFailure = 19,      // made by the client
    kErrUndefinedMacro = 20,
    kErrTooManyMacros = 21,
    kErrTooManySteps = 22,
    kErrBadFixedParameter = 23,
    kErrResultSpace = 24,
    kErrPollFailed = 25,       // no debug state after a system-speed access
    kErrUserBitNotOwned = 26,  // the user output bits prevent access
    kErrNoLogging = 27,
    kErrUnknownUnit = 29,       // interface unit not supported
    kErrShiftReentered = 32,    // AnySequence: banned TMS sequence
    kErrSequenceIRLength = 33,  // AnySequence: wrong IR length implied
    kErrUnknownProcedureName = 34,
    kErrNotMacroProcedure = 35,
    kErrIncompleteParameters = 36,
    kErrNotConfigured = 37,  // a driver is not compatible with the target
    kErrServerTooOld = 38,   // made by the client
    kErrWaitTooLong = 39,
    kInterfaceErrorBase = 64,
    kErrTargetPowerOff = 66,    // interface error 2: no unit answers
    kErrInterfaceTimeout = 84,  // interface error 20: the driver failed
};

namespace pp::tapop {

// ONC RPC binding.
inline constexpr uint32_t kProgram = 0x33333333u;
inline constexpr uint32_t kVersion = 5;
inline constexpr const char* kProgramName = "POLYPROBE";
inline constexpr const char* kVersionName = "PPBVERS";

// Protocol version this server reports, and the agent's version gates.
inline constexpr uint32_t kServerProtocolVersion = 37;
inline constexpr uint32_t kMinServerVersion = 19;    // older servers are refused
inline constexpr uint32_t kWaitGateVersion = 34;     // procedures 39, 40, 41
inline constexpr uint32_t kIRnClksGateVersion = 37;  // procedure 42; below: 9 / 10

// Connection ids are 0..99.
inline constexpr uint32_t kMaxConnections = 100;

// Private flags of a connection (TAPOp_ReadPrivateFlags, TAPOp_WritePrivateFlags): the one
// catalogue of this word, for the server and the agent alike. The agent writes its own bits; a
// write keeps the server's (kPrivServerMask) as they were.
inline namespace privateflags {
inline constexpr uint32_t kPrivExecuting = 0x1;               // agent: the core is executing
inline constexpr uint32_t kPrivStopped = 0x2;                 // server: the device's stop event was seen
inline constexpr uint32_t kPrivStoppedByServer = 0x4;         // server: stopped with the device's stop macro
inline constexpr uint32_t kPrivUserBitsFollowDebugger = 0x8;  // agent: user bits of setting 2 follow it
inline constexpr uint32_t kPrivReadyForSyncStart = 0x10;      // agent: ready for a synchronised start
inline constexpr uint32_t kPrivSyncStarted = 0x20;            // server: started; cleared with kPrivReadyForSyncStart
inline constexpr uint32_t kPrivSyncMember = 0x40;             // read only: a member of the start group
inline constexpr uint32_t kPrivHasStopMode = 0x80;            // read only: run control watches for stops
inline constexpr uint32_t kPrivResetAcknowledged = 0x100;     // agent: clears the connection's reset latch
inline constexpr uint32_t kPrivStopPending = 0x200;           // server: a synchronised stop is pending
inline constexpr uint32_t kPrivStartedBySync = 0x400;         // server: started by the synchronised start
inline constexpr uint32_t kPrivDisturbed = 0x800;             // server: another connection reset the TAPs
inline constexpr uint32_t kPrivDisturbanceAcknowledged = 0x1000;  // agent: clears kPrivDisturbed and itself
// The server's bits, which an agent's write leaves as they were.
inline constexpr uint32_t kPrivServerMask = kPrivStopped | kPrivStoppedByServer | kPrivSyncStarted | kPrivSyncMember |
                                            kPrivHasStopMode | kPrivStopPending | kPrivStartedBySync | kPrivDisturbed;
static_assert(kPrivServerMask == 0xEE6);
}  // namespace privateflags

// Interface status byte of TAPOp_ReadPPBFlags.
inline constexpr uint8_t kPPBPowerHasBeenOff = 0x01;
inline constexpr uint8_t kPPBPowerOff = 0x02;
inline constexpr uint8_t kPPBResetSeen = 0x20;
inline constexpr uint8_t kPPBResetAsserted = 0x40;

// The catalogue under its names in this namespace, and the two conversions to and from the plain
// 32-bit number (a wire word, a log line's %d, an index into a table).
inline namespace results {
inline constexpr TAPOp_Error kOk = TAPOp_Error::kOk;
inline constexpr TAPOp_Error kErrOutOfStore = TAPOp_Error::kErrOutOfStore;
inline constexpr TAPOp_Error kErrBusy = TAPOp_Error::kErrBusy;
inline constexpr TAPOp_Error kErrBadTAPPosition = TAPOp_Error::kErrBadTAPPosition;
inline constexpr TAPOp_Error kErrNoChain = TAPOp_Error::kErrNoChain;
inline constexpr TAPOp_Error kErrNoFreeConnection = TAPOp_Error::kErrNoFreeConnection;
inline constexpr TAPOp_Error kErrConnectionOpen = TAPOp_Error::kErrConnectionOpen;
inline constexpr TAPOp_Error kErrClosedConnection = TAPOp_Error::kErrClosedConnection;
inline constexpr TAPOp_Error kErrChainState = TAPOp_Error::kErrChainState;
inline constexpr TAPOp_Error kErrBadParameter = TAPOp_Error::kErrBadParameter;
inline constexpr TAPOp_Error kErrChainSelected = TAPOp_Error::kErrChainSelected;
inline constexpr TAPOp_Error kErrIRLength = TAPOp_Error::kErrIRLength;
inline constexpr TAPOp_Error kErrTooManyTAPs = TAPOp_Error::kErrTooManyTAPs;
inline constexpr TAPOp_Error kErrInUse = TAPOp_Error::kErrInUse;
inline constexpr TAPOp_Error kErrBadConfiguration = TAPOp_Error::kErrBadConfiguration;
inline constexpr TAPOp_Error kErrTooManyDrivers = TAPOp_Error::kErrTooManyDrivers;
inline constexpr TAPOp_Error kErrUnknownDriver = TAPOp_Error::kErrUnknownDriver;
inline constexpr TAPOp_Error kErrInterfaceOpen = TAPOp_Error::kErrInterfaceOpen;
inline constexpr TAPOp_Error kErrIRLengthMismatch = TAPOp_Error::kErrIRLengthMismatch;
inline constexpr TAPOp_Error kErrCommsFailure = TAPOp_Error::kErrCommsFailure;
inline constexpr TAPOp_Error kErrUndefinedMacro = TAPOp_Error::kErrUndefinedMacro;
inline constexpr TAPOp_Error kErrTooManyMacros = TAPOp_Error::kErrTooManyMacros;
inline constexpr TAPOp_Error kErrTooManySteps = TAPOp_Error::kErrTooManySteps;
inline constexpr TAPOp_Error kErrBadFixedParameter = TAPOp_Error::kErrBadFixedParameter;
inline constexpr TAPOp_Error kErrResultSpace = TAPOp_Error::kErrResultSpace;
inline constexpr TAPOp_Error kErrPollFailed = TAPOp_Error::kErrPollFailed;
inline constexpr TAPOp_Error kErrUserBitNotOwned = TAPOp_Error::kErrUserBitNotOwned;
inline constexpr TAPOp_Error kErrNoLogging = TAPOp_Error::kErrNoLogging;
inline constexpr TAPOp_Error kErrUnknownUnit = TAPOp_Error::kErrUnknownUnit;
inline constexpr TAPOp_Error kErrShiftReentered = TAPOp_Error::kErrShiftReentered;
inline constexpr TAPOp_Error kErrSequenceIRLength = TAPOp_Error::kErrSequenceIRLength;
inline constexpr TAPOp_Error kErrUnknownProcedureName = TAPOp_Error::kErrUnknownProcedureName;
inline constexpr TAPOp_Error kErrNotMacroProcedure = TAPOp_Error::kErrNotMacroProcedure;
inline constexpr TAPOp_Error kErrIncompleteParameters = TAPOp_Error::kErrIncompleteParameters;
inline constexpr TAPOp_Error kErrNotConfigured = TAPOp_Error::kErrNotConfigured;
inline constexpr TAPOp_Error kErrServerTooOld = TAPOp_Error::kErrServerTooOld;
inline constexpr TAPOp_Error kErrWaitTooLong = TAPOp_Error::kErrWaitTooLong;
inline constexpr TAPOp_Error kInterfaceErrorBase = TAPOp_Error::kInterfaceErrorBase;
inline constexpr TAPOp_Error kErrTargetPowerOff = TAPOp_Error::kErrTargetPowerOff;
inline constexpr TAPOp_Error kErrInterfaceTimeout = TAPOp_Error::kErrInterfaceTimeout;
}  // namespace results

constexpr int32_t Code(TAPOp_Error e) { return static_cast<int32_t>(e); }
constexpr TAPOp_Error FromCode(int32_t code) { return static_cast<TAPOp_Error>(code); }
// The TAPOp result for the server's interface-layer error n (n > 0): kInterfaceErrorBase + n.
constexpr TAPOp_Error FromInterfaceError(uint32_t n) {
    return FromCode(Code(kInterfaceErrorBase) + static_cast<int32_t>(n));
}

// The agent's text for a TAPOp error code, or nullptr when the table does not list it.
const char* ErrorText(TAPOp_Error code);

// Server log warnings for the deprecated procedures 7 to 11 (connection id, procedure name).
inline constexpr const char* kDeprecatedCallWarning = "WARNING: Connection %d called deprecated function %s!\n";
inline constexpr const char* kDeprecatedMacroWarning =
    "WARNING: Connection %d added deprecated function %s to macro!\n";

struct RecordCodec;  // protocol/tapop_records.h

// How a procedure may appear in a macro definition.
enum class MacroUse : uint8_t {
    Step,     // may be a macro step
    Refused,  // named in a descriptor: kErrNotMacroProcedure
    Other,    // named in a descriptor: kErrUnknownProcedureName
};

// Flags of a procedure row (protocol/tapop_procedures.h).
inline constexpr uint32_t kDeprecated = 0x1;  // logged once per connection
inline constexpr uint32_t kBulkReply = 0x2;   // the client copies no outputs when the answer is busy
inline constexpr uint32_t kKick = 0x4;        // the server starts the scan ring after it when many scans wait
inline constexpr uint32_t kFrequent = 0x8;    // over shared memory to a local server from version 20 on

// The numbers of the table, and the highest of them.
inline constexpr uint32_t kProcedureNumbers[] = {
#define PP_TAPOP_NUMBER_OF(n, ...) (n),
    PP_TAPOP_PROCEDURES(PP_TAPOP_NUMBER_OF)
#undef PP_TAPOP_NUMBER_OF
};
constexpr uint32_t LastProcedureNumber() {
    uint32_t last = 0;
    for (uint32_t n : kProcedureNumbers) last = n > last ? n : last;
    return last;
}

// Procedure numbers.
enum Procedure : uint32_t {
    kProcNull = 0,
#define PP_TAPOP_NUMBER(n, Id, ...) kProc##Id = (n),
    PP_TAPOP_PROCEDURES(PP_TAPOP_NUMBER)
#undef PP_TAPOP_NUMBER
        kProcLast = LastProcedureNumber(),
};

struct ProcedureInfo {
    uint32_t number;
    const char* name;        // exactly as in descriptors and the server log
    const RecordCodec* in;   // argument record (a bare id, int or packed word included)
    const RecordCodec* out;  // result record (a bare TAPOp_Error included)
    bool macroStep;          // may be a macro step
    bool refusedInMacro;     // named in a descriptor: 35 (other non-steps: 34)
    uint32_t minVersion;     // lowest ServerVersion the agent sends it to (0: any)
    bool deprecated;         // 7..11: logged once per connection
    bool outputsOnBusy;      // the client copies outputs even when err is 2
    uint32_t shmReplyWords;  // 32-bit words of the reply image at offset 4 (from the result record)
};

// Every procedure of the table (41), in number order.
const ProcedureInfo* Procedures(size_t* count);
// nullptr for 0, 35 and numbers above 42.
const ProcedureInfo* FindProcedure(uint32_t number);
// Exact, case-sensitive name match; nullptr when unknown.
const ProcedureInfo* FindProcedureByName(const char* name);

// An index by procedure number over a table whose rows carry `number` (rows numbered above
// kProcLast are left out), for tables looked up on every request.
template <class Row, size_t N>
std::array<const Row*, kProcLast + 1> IndexByNumber(const Row (&table)[N]) {
    std::array<const Row*, kProcLast + 1> index{};
    for (const Row& r : table)
        if (r.number <= kProcLast) index[r.number] = &r;
    return index;
}

}  // namespace pp::tapop
