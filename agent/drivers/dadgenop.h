// The generic-operations table (DADGenOp): the contract between the agent core, which calls
// the 52 slots, and the core-family drivers, which implement them. One static table per core
// family, written with designated initialisers (a slot left out is null); a null slot means the
// operation is not provided. The agent core calls the slots through its facade
// (agent/core/base/driver.h), which tests the slot.
//
// Every slot returns a DriverStatus, kOk for success, except TestForDebugStateEntry, whose int
// carries a debug-state entry code or a status (the two share their numbers). A failing status is
// also left in the connection's last-error word (DADCommonState::lastError, read with
// DAD_LastError).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/dad_status.h"

struct DAD_AgentState;
struct RDI_HostIF;
struct BPHAL_Block;
struct SCSelect;
struct SCRMan;
struct TarnDadOp;
struct cp15FunctionTable;
struct DriverServices;
namespace pp::tapop {
struct MacroBlocks;
}
namespace wpbp {
class PointManager;
}
// The agent's point manager of a connection (agent/core/points/point_manager.h) as a driver holds
// it: opaque, made and freed through the agent's services and handed back to its breakpoint
// services.
using WPBP_State = wpbp::PointManager;
namespace pp::tapclient {
class TAPOpClient;
}

// The driver statuses (DriverStatus) are catalogued in agent/tapclient/dad_status.h.

// The prefix every family's per-connection driver state begins with; the common interface
// services read it whatever the family.
struct DADCommonState {
    uint8_t connectId;
    void* familyContext;
    const TarnDadOp* familyTable;
    SCSelect* scselect;
    SCRMan* scrman;
    BPHAL_Block* bphal;
    const cp15FunctionTable* cp15;
    void* cp15Context;
    ppd::ProcDesc procDesc;  // accessor of the relocated image (owned by the agent core)
    uint32_t downloadInProgress;
    uint32_t chipRevision;
    uint32_t debugcellVersion;
    // The connection's last-error word: the driver slots clear it on entry and leave a failing
    // status in it beside their result; the scan-chain select and register layers of the
    // connection write the same word (they are handed its address when they are created).
    DriverStatus lastError;
    // What the agent core gave the connection at Initialise (agent_services.h); never null once
    // the connection is open (the neutral services when it was given none).
    const DriverServices* services;
    // The TAPOp client the connection's requests go through (DriverServices::tapop, as given at
    // Initialise); it outlives the connection. Never null once the connection is open.
    pp::tapclient::TAPOpClient* client;
    // The connection's macro parameter stream and result buffer, kept in the family's state (null
    // for a family that builds its blocks where it sends them).
    pp::tapop::MacroBlocks* macro;
};

// The driver handle: one word, passed by value, pointing at the driver state.
struct DADDriverHandle {
    DADCommonState* state;
};

// The last error of a connection's driver calls (kOk without a driver state).
inline DriverStatus DAD_LastError(DADDriverHandle h) { return h.state ? h.state->lastError : DriverStatus::kOk; }
// Sets the connection's last-error word (nothing without a driver state).
inline void DAD_SetLastError(DADDriverHandle h, DriverStatus status) {
    if (h.state) h.state->lastError = status;
}
// Keeps `status` in the last-error word unless an error is already there; returns what the word
// then holds (`status` without a driver state).
inline DriverStatus DAD_KeepFirstError(DADDriverHandle h, DriverStatus status) {
    if (!h.state) return status;
    if (!Failed(h.state->lastError)) h.state->lastError = status;
    return h.state->lastError;
}

// The largest transfers one memory slot call accepts, and the comms-channel transfer size.
struct MaxTransferSizes {
    uint32_t wordsRead;
    uint32_t wordsWritten;
    uint32_t halfwordsRead;
    uint32_t halfwordsWritten;
    uint32_t bytesRead;
    uint32_t bytesWritten;
    uint32_t commsWords;  // at most 64
};

// The room a GetChipType caller gives the name (the longest name it hands back is one less).
inline constexpr size_t kChipTypeNameBytes = 64;

// Access modes of the memory slots.
inline constexpr uint32_t kAccessModeUnchanged = 0xFFFF0000u;
inline constexpr uint32_t kAccessModeSavedCpsr = 0xFFFFFFFFu;

struct KRXHandle {
    void* context;
};

// Common to every slot taking a handle: the handle is one Initialise gave out and Finalise has
// not yet taken back. Most slots clear the connection's last-error word on entry, and failures
// of the scan layers are left in it beside the result. Results are kOk, a named driver status,
// DriverStatusFromTapOp(E) for a TAPOp error E (kInterfaceTimeout at once for an interface
// time-out), or the target status of the scan-chain register layer (kPowerOff, kResetHeld,
// kPowerWasOff, kResetUnrecovered). A null slot means the family does not provide the operation:
// the caller's facade treats the operation as not supported (kUnsupported) unless stated
// otherwise below.
struct DADGenOp {
    // Opens a connection to the core at TAP position tapPos whose driver image is procDesc and
    // family character `family`: the TAPOp connection, the scan-chain layers (their SCRMan into
    // *scrmanOut), the family's context and its macros. word1/word2 pass on to the family;
    // *wpbpLocation receives the breakpoint manager; hostif is the debugger's host interface for
    // messages; monitorMode non-zero for monitor-mode debugging; services are what the agent core
    // offers the connection (kept by pointer: the caller keeps them until Finalise; null: the
    // neutral answers of agent_services.h). kOk with *handleOut set, else
    // kOutOfMemory, kUnsupportedFamily or the first failure of the open, with handleOut->state
    // null and nothing left open. Never null in a registered table.
    DriverStatus (*Initialise)(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                               SCRMan** scrmanOut, uint32_t word1, uint32_t word2, DADDriverHandle* handleOut,
                               WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
                               const DriverServices* services) = nullptr;
    // Closes the connection (a core left in debug state leaves it first) and frees the state; a
    // null state is ignored. Always kOk. May be null (nothing to close).
    DriverStatus (*Finalise)(DADDriverHandle h) = nullptr;
    // Debugcell register `reg`: 0..7 through the Stopgate chain, 8..23 the watchpoint-unit
    // registers (15 and 23 do not exist: kUnsupported, as are registers above 23).
    DriverStatus (*ReadStopgateRegister)(DADDriverHandle h, uint32_t reg, uint32_t* value) = nullptr;
    DriverStatus (*WriteStopgateRegister)(DADDriverHandle h, uint32_t reg, const uint32_t* value) = nullptr;
    // The core registers chosen by `mask` (bit i: register i of the current mode), in register
    // order, from or into values[]. Debug state only (else kNotInDebugState).
    DriverStatus (*ReadTarnRegs)(DADDriverHandle h, uint32_t mask, uint32_t* values) = nullptr;
    DriverStatus (*WriteTarnRegs)(DADDriverHandle h, uint32_t mask, const uint32_t* values) = nullptr;
    // Memory transfers of `count` items at `address`, in the processor mode `mode` names
    // (kAccessModeUnchanged: as it is; kAccessModeSavedCpsr: the mode of the saved CPSR). Debug
    // state only. count 0 or above the GetMaxTransferSizes limit: kUnsupported; an access that
    // aborted: kDataAbort.
    DriverStatus (*ReadMemoryWords)(DADDriverHandle h, uint32_t address, uint32_t* buffer, uint32_t count,
                                    uint32_t mode) = nullptr;
    DriverStatus (*WriteMemoryWords)(DADDriverHandle h, uint32_t address, const uint32_t* data, uint32_t count,
                                     uint32_t mode) = nullptr;
    DriverStatus (*ReadMemoryBytes)(DADDriverHandle h, uint32_t address, uint8_t* buffer, uint32_t count,
                                    uint32_t mode) = nullptr;
    DriverStatus (*WriteMemoryBytes)(DADDriverHandle h, uint32_t address, const uint8_t* data, uint32_t count,
                                     uint32_t mode) = nullptr;
    DriverStatus (*ReadMemoryHalfwords)(DADDriverHandle h, uint32_t address, uint16_t* buffer, uint32_t count,
                                        uint32_t mode) = nullptr;
    DriverStatus (*WriteMemoryHalfwords)(DADDriverHandle h, uint32_t address, const uint16_t* data, uint32_t count,
                                         uint32_t mode) = nullptr;
    // Restarts the core at the saved PC with the saved registers written back; syncStart
    // non-zero arms it for the server's synchronised start instead; singleStep non-zero
    // executes one instruction. Debug state only.
    DriverStatus (*StartExecution)(DADDriverHandle h, uint8_t syncStart, uint32_t singleStep) = nullptr;
    // Restarts the core at `address` with CPSR `cpsr` to run agent code (the saved user state
    // stays for the return). Debug state only.
    DriverStatus (*StartCodeExecution)(DADDriverHandle h, uint32_t address, uint32_t singleStep,
                                       uint32_t cpsr) = nullptr;
    // Sets the driver's logging flags (passed to the family). kOk. May be null (no logging).
    DriverStatus (*SetLogging)(DADDriverHandle h, uint32_t flags) = nullptr;
    // Tells the driver (and the server's private flags, bit 3) that a download is (on non-zero)
    // or is no longer in progress. Always kOk. May be null.
    DriverStatus (*IndicateDownloadInProgress)(DADDriverHandle h, uint32_t on) = nullptr;
    // Interface unit bits: ReadIOBit reads bit 1..4 of the interface status (*value 0 or 1;
    // another bit: kUnsupported; a TAPOp error E gives DriverStatusFromTapOp(E) without the word); WriteIOBit
    // sets user bit 1 or 2 to `value` (other bits: nothing written, kOk).
    DriverStatus (*ReadIOBit)(DADDriverHandle h, uint32_t bit, uint32_t* value) = nullptr;
    DriverStatus (*WriteIOBit)(DADDriverHandle h, uint32_t bit, uint32_t value) = nullptr;
    // Drives the target's system reset line (asserted non-zero).
    DriverStatus (*WriteSystemResetBit)(DADDriverHandle h, uint32_t asserted) = nullptr;
    // Holds the TAP's test-logic reset for `milliseconds`.
    DriverStatus (*AssertTestLogicResetBit)(DADDriverHandle h, uint32_t milliseconds) = nullptr;
    // Asks a running core to enter debug state and waits a bounded time. *entered non-zero
    // when it did, with the entry cause (an entry code), watchpoint hit, PC and CPSR of the
    // entry; kOk and *entered 0 when it did not stop in time. May be null: the caller reports that
    // the core could not be stopped and goes on.
    DriverStatus (*HaltExecution)(DADDriverHandle h, uint32_t* entered, uint32_t* cause, uint32_t* watchpointHit,
                                  uint32_t* pc, uint32_t* cpsr) = nullptr;
    // Comms channel: reads at most maxWords waiting words (*count of them; maxWords below the
    // transfer size: kOutOfMemory), writes at most `count` words (*sent of them; what the core
    // did not take stays unsent), or resets the channel. Null: no comms channel (the
    // semihosting and channel code then stay off).
    DriverStatus (*ReadDCCData)(DADDriverHandle h, uint32_t* buffer, uint32_t maxWords, uint32_t* count) = nullptr;
    DriverStatus (*WriteDCCData)(DADDriverHandle h, const uint32_t* words, uint32_t count, uint32_t* sent) = nullptr;
    DriverStatus (*ResetDCC)(DADDriverHandle h) = nullptr;
    // kOk when the core can single-step in hardware, else kUnsupported. Null: single-stepping is
    // done in software.
    DriverStatus (*CheckSingleStepSupport)(DADDriverHandle h) = nullptr;
    // The transfer limits of the memory slots and the comms-channel size. Always kOk.
    DriverStatus (*GetMaxTransferSizes)(DADDriverHandle h, MaxTransferSizes* sizes) = nullptr;
    // Sets the vector-catch bits (one per exception vector, low byte); kUnsupported when the
    // driver image has no vector catch.
    DriverStatus (*SetVectorCatch)(DADDriverHandle h, uint32_t vectorBits) = nullptr;
    // Hands the driver the connection's breakpoint block (kept in the common state). kOk. May be
    // null (the driver does not use the block).
    DriverStatus (*ProvideBPHALState)(DADDriverHandle h, BPHAL_Block* block) = nullptr;
    // One saved register by index into the driver's saved state (0..41: r0..r15, CPSR, then the
    // banked registers and SPSRs); index 42 or above: kUnsupported. The value is the one saved at
    // debug-state entry (or written since); WriteBackRegisters puts written values in the core.
    DriverStatus (*ReadTarnReg)(DADDriverHandle h, uint32_t index, uint32_t* value) = nullptr;
    DriverStatus (*WriteTarnReg)(DADDriverHandle h, uint32_t index, uint32_t value) = nullptr;
    DriverStatus (*WriteBackRegisters)(DADDriverHandle h) = nullptr;
    // Tests whether a running core has entered debug state. syncCancelled non-zero: the
    // synchronised start was cancelled. Returns an entry code (entrycode::kEnteredByItself,
    // kEnteredOnRequest, kStoppedByServer, kSyncStartCancelled) with *entered set and the entry's
    // cause, watchpoint hit, PC and CPSR; entrycode::kNotInDebugState when still running; or the
    // StatusCode of a failure. An int, not a DriverStatus: the entry codes share its numbers.
    int (*TestForDebugStateEntry)(DADDriverHandle h, uint32_t syncCancelled, uint32_t* entered, uint32_t* cause,
                                  uint32_t* watchpointHit, uint32_t* pc, uint32_t* cpsr) = nullptr;
    // The connection's private flag word on the server (the run state the agent keeps there).
    DriverStatus (*ReadPrivateFlags)(DADDriverHandle h, uint32_t* flags) = nullptr;
    DriverStatus (*WritePrivateFlags)(DADDriverHandle h, uint32_t flags) = nullptr;
    // Arms or clears a break on the reset vector (through the breakpoint manager and the
    // Debugcell); failures of the manager come back as driver statuses.
    DriverStatus (*SetBreakOnReset)(DADDriverHandle h) = nullptr;
    DriverStatus (*ClearBreakOnReset)(DADDriverHandle h) = nullptr;
    // The configured driver's name (into `name`, room for kChipTypeNameBytes bytes: a longer name
    // is cut to fit and always terminated), the chip revision and the Debugcell version
    // (0xFFFFFFFF for other than Tarn3 and Tarn5 drivers); each out pointer may be null. Fails
    // only when the configured driver cannot be read. Null: the core is not identified (generic
    // names are used).
    DriverStatus (*GetChipType)(DADDriverHandle h, char* name, uint32_t* revision,
                                uint32_t* debugcellVersion) = nullptr;
    // Coprocessor register access: coprocessor `cp`, register `reg`, word `word` of it and the
    // three selectors. Coprocessor 15 goes to the connection's cp15 table; another coprocessor,
    // a read without a cp15 table and a table without the register slot give
    // kCoprocessorUnreachable (the caller runs the transfer instruction itself); a write without
    // a cp15 table gives kUnsupported.
    DriverStatus (*ReadCPRegister)(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1,
                                   uint8_t sel2, uint8_t sel3, uint32_t* value) = nullptr;
    DriverStatus (*WriteCPRegister)(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1,
                                    uint8_t sel2, uint8_t sel3, const uint32_t* value) = nullptr;
    // The cp15 table's answers (flag non-zero when the cache type is valid; the memory
    // controller type); kUnsupported while there is no cp15 table or its slot is empty.
    DriverStatus (*IsCacheTypeValid)(DADDriverHandle h, uint32_t type, uint32_t* flag) = nullptr;
    DriverStatus (*GetMemoryControllerType)(DADDriverHandle h, uint32_t* type) = nullptr;
    // Writes "ConId <id>: <text>" (text cut at 300 characters) to the server's protocol log.
    // May be null (nothing logged).
    DriverStatus (*LogString)(DADDriverHandle h, const char* text) = nullptr;
    // After a target reset: defines the macros again and brings the core back to the debug
    // state the agent expects. May be null (nothing to reinstate).
    DriverStatus (*ReinstateAfterReset)(DADDriverHandle h) = nullptr;
    DriverStatus (*ReservedSlot43)(DADDriverHandle h) = nullptr;  // always null
    // *running non-zero while the core is not in debug state (the family's debug-state test).
    DriverStatus (*IsProcessorRunning)(DADDriverHandle h, uint32_t* running) = nullptr;
    // The breakpoint units: *watchUnits watchpoint units, *breakUnits breakpoint units, the
    // first of them at *firstBreakUnit. probe non-zero looks for an external unit on the chain;
    // scanCheck non-zero reads back what it writes. May be null: no units (all counts 0).
    DriverStatus (*GetBreakDetails)(DADDriverHandle h, uint8_t probe, uint32_t scanCheck, uint32_t* watchUnits,
                                    uint32_t* breakUnits, uint32_t* firstBreakUnit) = nullptr;
    // Writes one unit's seven register values. A table provides SetBreak or SetBreaks (callers
    // prefer SetBreaks); with neither the breakpoint block cannot write units.
    DriverStatus (*SetBreak)(DADDriverHandle h, uint32_t unit, const uint32_t values[7]) = nullptr;
    // Writes every dirty unit of the breakpoint block's unit records (`values`: the block's
    // records, with their dirty flags) for the given unit counts.
    DriverStatus (*SetBreaks)(DADDriverHandle h, uint32_t watchUnits, uint32_t breakUnits, uint32_t firstBreakUnit,
                              const uint32_t* values) = nullptr;
    // Debug output of the units. kOk. May be null.
    DriverStatus (*DbgShowBreaks)(DADDriverHandle h) = nullptr;
    // The Marlin coprocessor's register connection on the same TAP: opens it (*out), closes it,
    // and reads (readFlag non-zero) or writes register `reg`. Null: no Marlin support (the
    // Marlin code stays off). `services`: as Initialise's (the register connection goes through
    // their TAPOp client; without one it is not opened, kNotInitialised).
    DriverStatus (*KRXInitialise)(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, uint32_t word,
                                  KRXHandle* out, const DriverServices* services) = nullptr;
    DriverStatus (*KRXFinalise)(KRXHandle h) = nullptr;
    DriverStatus (*KRXAccessReg)(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value) = nullptr;
};

inline constexpr int kDADGenOpSlots = 52;
static_assert(sizeof(DADGenOp) == kDADGenOpSlots * sizeof(void*), "DADGenOp has 52 slots");
