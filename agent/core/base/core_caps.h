// What the agent core may ask about a core: the facade over the family registry (the family's
// generic-operations table, its capability record and its trace-buffer operations). Modules ask
// "does this core have X" here and never compare family characters; the defaults for a family
// that registers no record, and for a character no family answers to, live here only.
#pragma once

#include <cstdint>

#include "agent/drivers/family_caps.h"
#include "rdi/rdi.h"

struct DAD_AgentState;
struct DriverListEntry;
struct DADGenOp;
struct TraceBufferOps;

class CoreCaps {
public:
    // No core: Known() is false and every answer is the default.
    CoreCaps() = default;
    // The core family of a driver image's (or driver-list entry's) family character.
    explicit CoreCaps(char family);
    // The core the agent identified (its driver image's family character).
    static CoreCaps Of(const DAD_AgentState* agent);
    // The core of the first entry of the agent's driver list (none without a list).
    static CoreCaps OfFirstDriver(const DAD_AgentState* agent);
    // The core of one driver-list entry (none for null).
    static CoreCaps OfDriver(const DriverListEntry* entry);

    // A core family this agent debugs: one with a generic-operations table.
    bool Known() const { return table_ != nullptr; }
    // The core has an on-chip trace buffer the agent offers as a module.
    bool HasTraceBuffer() const { return traceBuffer_ != nullptr; }
    const TraceBufferOps* TraceBuffer() const { return traceBuffer_; }

    // The rest are the family record's answers (family_caps.h), the defaults without one.
    // The Debugcell: Stopgate registers as coprocessor 0 and code sequences of access kind 4,
    // breakpoint units programmed from the driver image's attributes.
    bool HasDebugCell() const { return Record().debugCell; }
    // The agent answers the code-area address requests for the core.
    bool OffersCodeAreaAddress() const { return Record().codeAreaAddressInfo; }
    // The "reset and stop at start-up" setting applies to the core.
    bool TakesResetAndStopAtStartup() const { return Record().resetAndStopAtStartup; }
    // A watchpoint stop (not a step) is reported one instruction early.
    bool ReportsWatchpointStopEarly() const { return Record().watchpointStopsEarly; }
    // Software breakpoints need no unit; the driver writes its units through the proxy.
    bool BreakInstructionNeedsNoUnit() const { return Record().breakInstructionNeedsNoUnit; }
    // Every coprocessor register goes through the driver.
    bool CoprocessorsThroughDriver() const { return Record().coprocessorsThroughDriver; }
    // The driver's debug handler makes a code sequence's coprocessor transfers itself.
    bool HandlerMakesTransfers() const { return Record().handlerTransfers; }
    // The comms-channel semihosting handler is the debug-coprocessor form.
    bool CommsInDebugCoprocessor() const { return Record().commsInDebugCoprocessor; }
    // The comms channel is the program's only in monitor mode.
    bool CommsChannelOnlyInMonitorMode() const { return Record().commsChannelOnlyInMonitorMode; }
    // Bits the core adds to the target-information answer.
    uint32_t TargetInfoBits() const { return Record().targetInfoBits; }

    // The module name format for a debugger without self-describing modules (tap: the core's
    // TAP position); the viewer debugger's own format, null when the core has none.
    const char* ModuleName(int tap) const;
    const char* ViewerModuleName() const { return Record().viewerModuleName; }

    // The control word of a breakpoint unit without the Debugcell.
    uint32_t BreakControl() const { return Record().breakControl; }
    // A watchpoint unit can serve the don't-care mask.
    bool ServesWatchMask(uint32_t mask) const { return (mask & ~Record().watchMaskServed) == 0; }
    // The control word of a watchpoint unit: access 0 reads, 1 writes, anything else both.
    uint32_t WatchControl(uint32_t access, uint32_t mask) const;

private:
    const FamilyCaps& Record() const;

    const DADGenOp* table_ = nullptr;
    const FamilyCaps* record_ = nullptr;
    const TraceBufferOps* traceBuffer_ = nullptr;
};

// A device of the driver list that is the coprocessor beside the core (its driver type, as the
// family registry answers it); false for null.
bool IsCoprocessorDriver(const DriverListEntry* entry);

// The core's comms channel carries the driver's own messages (a core that gives it to the program
// only in monitor mode, debugged in halt mode).
bool DAD_CommsChannelHeldByDriver(const DAD_AgentState* state);
// The core's comms channel is there for the program (its semihosting, the debugger's comms-channel
// callbacks): its driver image gives it one, and the driver does not hold it.
bool DAD_CommsChannelForProgram(const DAD_AgentState* state);

// The driver-list entry that serves a module of the agent: the first entry for the core (when
// its family is known), the coprocessor and trace macrocell among its devices; null for none.
DriverListEntry* FindDriverForModule(DAD_AgentState* state, RDI_ModuleHandle handle);
