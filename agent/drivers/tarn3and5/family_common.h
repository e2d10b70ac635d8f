// What the Tarn3 and Tarn5 family operations share: the context fields both keep, and the steps
// that are the same in both families (opening and closing the connection, the status read, the
// halt wait, the debug-state wait macro, the restart run and the entry PC correction).
#pragma once

#include <cstdint>

#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarncom.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"

// The part of a family context both families keep.
struct Tarn35FamilyBase {
    SCSelect* sel;
    SCRMan* scr;
    ppd::ProcDesc procDesc;
    DAD_AgentState* agent;
    TarnComContext* com;
    WPBP_State** wpbp;
    const RDI_HostIF* parent;
    uint32_t monitorMode;
    DADDriverHandle generic;
    const DADGenOp* genericTable;
    uint8_t connectId;
    uint8_t irLength;
    uint8_t stopgateLength;
    uint8_t dataBusLength;
    uint32_t verbose;
    uint32_t restartedSinceEntry;
    uint32_t inDebugState;
    uint32_t wren;
    uint32_t watchpointHit;
    uint32_t entryPC, entryR0;
    uint32_t status[8];
    TarnComBundle statusSelect, requestRelease;
    uint32_t restartMode;
    uint32_t restartPC;
    BackOffRecord* backoff;
    DriverStatus* lastError;             // the driver connection's last-error word (the generic state's)
    const DriverServices* services;      // the driver connection's (the generic state's)
    pp::tapop::MacroBlocks* macro;       // the driver connection's macro blocks (the generic state's)
    pp::tapclient::TAPOpClient* client;  // the driver connection's (the generic state's)

    tarn35::ScanCtx Scan() const { return tarn35::ScanCtx{connectId, sel, scr, lastError, services, macro, client}; }
};

// The table slots that read or set a word of the context (entry PC and r0, watchpoint hit, the
// WREN state, debug state, the Tarn5's J state); the context is the family's (FamilyContext), as
// the table's callers pass it, and `Field` a word of it or of its shared part.
template <class FamilyContext, auto Field>
DriverStatus Tarn35Family_Get(void* p, uint32_t* v) {
    *v = static_cast<FamilyContext*>(p)->*Field;
    return DriverStatus::kOk;
}
template <class FamilyContext, auto Field>
DriverStatus Tarn35Family_Set(void* p, uint32_t v) {
    static_cast<FamilyContext*>(p)->*Field = v;
    return DriverStatus::kOk;
}

// Frees a family context and its back-off record.
template <class FamilyContext>
void Tarn35Family_Free(FamilyContext* c) {
    if (c->backoff) BackOff_Finalise(c->backoff);
    delete c;
}

// Brings up what a family context stands on, in order: the scan-chain register layer, the
// family's data-bus images, the TAPOp connection (its id goes to the context and to the generic
// state) and the scan-chain select layer. A failure before the connection is open frees the
// context and is returned with *opened false: the caller then owns nothing. Once the connection
// is open (*opened true), the select layer's status is returned for the caller's
// first-failure rule.
template <class FamilyContext>
DriverStatus Tarn35Family_OpenLayers(FamilyContext* c, const ppd::ProcDesc* pd, DAD_AgentState* agent,
                                     const RDI_HostIF* hostif, uint8_t tapPos, const TarnDadOp* ops,
                                     void (*setUpImages)(FamilyContext*), void** familyContextOut,
                                     DADCommonState* connectIdOut, SCSelect** selOut, SCRMan** scrOut, bool* opened) {
    *opened = false;
    SCRManImage scrImage = SCRMan_ImageFromProcDesc(*pd);
    // The scan-chain register layer answers a status as an int.
    DriverStatus r =
        AsDriverStatus(SCRMan_Initialise(&c->scr, *c->client, &scrImage, agent, const_cast<RDI_HostIF*>(hostif),
                                         c->lastError, &Tarn35_Services(c->services).client));
    if (Failed(r)) {
        Tarn35Family_Free(c);
        return r;
    }
    *scrOut = c->scr;
    setUpImages(c);

    uint8_t conn = 0;
    if (Failed(r = Tarn35Family_OpenConnection(c, tapPos, &conn))) {
        SCRMan_Finalise(c->scr);
        Tarn35Family_Free(c);
        return r;
    }
    c->connectId = conn;
    connectIdOut->connectId = conn;
    *familyContextOut = c;
    *opened = true;

    SCSelectImage selImage = SCSelect_ImageFromProcDesc(*pd);
    r = SCSelect_Initialise(&c->sel, *c->client, conn, ops, c, c->scr, &selImage, agent, c->lastError);
    *selOut = c->sel;
    SCRMan_SetConnectId(c->scr, &c->connectId, c->sel);
    return r;
}

// Fills the shared fields from the open arguments and the image (chain lengths, status select
// and request release bundles); the caller fills the family's own.
void Tarn35Family_Fill(Tarn35FamilyBase* c, const ppd::ProcDesc* pd, DAD_AgentState* agent, WPBP_State** wpbp,
                       const RDI_HostIF* hostif, uint32_t monitorMode, const DADDriverHandle* genericHandle,
                       const DADGenOp* genericTable);
// Reads the configured driver and opens the TAP connection (*conn). On failure the error
// (already stored) is returned and the caller frees what it set up.
DriverStatus Tarn35Family_OpenConnection(Tarn35FamilyBase* c, uint8_t tapPos, uint8_t* conn);
// Reads the core's identity code through the IR instruction `idcode`; the revision is its top
// four bits. The scan-chain selection is unknown afterwards.
DriverStatus Tarn35Family_ReadCoreRevision(Tarn35FamilyBase* c, uint16_t idcode, uint32_t* revision);
// Starts the watchpoint and breakpoint services of a new connection, when there are any.
DriverStatus Tarn35Family_StartWpbp(Tarn35FamilyBase* c, const ppd::ProcDesc* pd, uint8_t tapPos, char family,
                                    bool* up);
// Undoes a failed open up to freeing the context: the connection closes and the services stop.
// Returns the status to report (`first`, or the close failure).
DriverStatus Tarn35Family_UndoOpen(Tarn35FamilyBase* c, DriverStatus first, bool wpbpUp);
// The close sequence up to freeing the context; a core left in debug state since its last entry
// gets `control` in the debug control register and leaves debug state.
void Tarn35Family_Close(Tarn35FamilyBase* c, uint32_t control);

// Scans a Stopgate bundle in.
DriverStatus Tarn35Family_ScanStopgate(Tarn35FamilyBase* c, const TarnComBundle& b, uint8_t deselect,
                                       const ScanData40* mask = nullptr);
// Scans the status select out again, capturing the Debugcell status into c->status.
DriverStatus Tarn35Family_CaptureStatus(Tarn35FamilyBase* c, uint8_t deselect);
// Reads the Debugcell status into c->status (status select written, then read).
DriverStatus Tarn35Family_ReadStatus(Tarn35FamilyBase* c, uint8_t deselect);
// True when c->status shows the core in Wren state.
bool Tarn35Family_StatusShowsWren(Tarn35FamilyBase* c);
// After a stop the driver did not cancel: checks the scan-chain selection, falling back to the
// target status check when that fails.
DriverStatus Tarn35Family_CheckSelectionAfterStop(Tarn35FamilyBase* c);
// Entry in Tarn state: reads r0 and the PC, puts `safe` in r0 and keeps r0 as the entry r0.
DriverStatus Tarn35Family_ReadTarnEntry(Tarn35FamilyBase* c, uint32_t safe, uint32_t* pc);
// Where a debug-state entry learns the state the core stopped in: the restart that was armed (a
// cancelled synchronised start; the family reads it from c->restartMode), the Debugcell status
// (c->status read, c->wren set from it) or nothing (the core cannot have left Tarn state: c->wren
// cleared).
enum class Tarn35StopState { kFromRestartMode, kFromStatus, kTarn };
// The first step of a debug-state entry: the Stopgate chain is selected after a cancelled
// synchronised start, else the selection is checked after the stop and the status read when the
// core has restarted since the last entry and has a state besides Tarn (`otherStates`).
DriverStatus Tarn35Family_FindStoppedState(Tarn35FamilyBase* c, uint32_t syncCancelled, bool otherStates,
                                           Tarn35StopState* from);
// A stop this agent requested: the Stopgate chain is selected and the request released (under
// `mask` when given).
DriverStatus Tarn35Family_ReleaseRequest(Tarn35FamilyBase* c, const ScanData40* mask = nullptr);
// Runs the debug-entry list of the image (list 2); a failure is stored.
DriverStatus Tarn35Family_RunEntryList(Tarn35FamilyBase* c);
// What an entry in Tarn state adds to the PC read back.
inline constexpr uint32_t kTarnEntryPcOffset = 24;

// Stopgate registers a driver step sets and puts back afterwards: `count` registers `regs`
// given `values`; `saved` keeps what they held. A null register slot of the generic table
// skips the access.
struct Tarn35StopgateOverride {
    const uint32_t* regs;
    const uint32_t* values;
    int count;
    uint32_t saved[4];
};
// Reads every register of the override into `saved`, then writes the values.
DriverStatus Tarn35Family_OverrideStopgate(Tarn35FamilyBase* c, Tarn35StopgateOverride* o);
// Writes the saved values back.
DriverStatus Tarn35Family_RestoreStopgate(Tarn35FamilyBase* c, const Tarn35StopgateOverride& o);

// Runs `define` for the context the first time it is asked for, keeping `defined` set after it
// succeeded (macros built on first use).
template <class FamilyContext>
DriverStatus Tarn35Family_DefineOnce(FamilyContext* c, uint32_t FamilyContext::*defined,
                                     DriverStatus (*define)(FamilyContext*)) {
    if (c->*defined) return DriverStatus::kOk;
    DriverStatus r = define(c);
    if (!Failed(r)) c->*defined = 1;
    return r;
}

// Whether a watchpoint stop in Tarn state was on an access that aborted: the core took the data
// abort before it stopped, so with that access's correction it stands at the abort vector (low
// or high) in abort mode. Read only for a stop that would land there; the CPSR is read through
// r1, which keeps its value.
DriverStatus Tarn35Family_WatchedAccessAborted(Tarn35FamilyBase* c, bool* aborted);

// Applies the PC correction of the kind of stop; a requested stop is set back by `requestBack`.
// `abortedWatch`: a watchpoint on an access that aborted takes the second correction; every other
// watchpoint stop takes the first, wherever it stops.
void Tarn35Family_CorrectEntryPC(Tarn35FamilyBase* c, uint32_t syncCancelled, bool requested, uint32_t requestBack,
                                 bool abortedWatch);

// One back-off round of waiting for a requested halt. Sets *stopped when the core reached debug
// state; returns the last entry code, or an error when the wait cannot go on.
int Tarn35Family_AwaitHalt(Tarn35FamilyBase* c, bool* stopped);
// Restarts the core through the run control macros with pre-execute macro `preMacro`: armed
// for a synchronised restart (once per `mode`), else run now.
DriverStatus Tarn35Family_Run(Tarn35FamilyBase* c, uint8_t preMacro, uint32_t mode, uint8_t sync);

// The family slots both families fill the same way.
DriverStatus Tarn35Family_MacroiseDebugStateWait(Tarn35FamilyBase* c, uint8_t macro);
DriverStatus Tarn35Family_MacroiseTAPCommandArray(Tarn35FamilyBase* c, uint8_t macro);
DriverStatus Tarn35Family_ProcessTAPCommandArray(Tarn35FamilyBase* c);
