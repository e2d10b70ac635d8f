// The points where the agent core hands work to agent modules that are built on their own:
// the breakpoint manager, semihosting, the module server and the trace modules. Each module
// installs its hooks; a missing hook gives the neutral answer written beside it, so the core
// works (without that module) until it is there. Only a module above the one that installs a
// hook calls it: no module reaches a higher one through them.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

struct AgentCoreSeams {
    // ---- breakpoint manager (installed by points/) ----
    // Every answer is an RDI error already (never mapped again; DAD_RdiFailure puts the target
    // status first). Puts every point taken out back (missing: 0).
    int (*ensureAllPointsSet)(DAD_AgentState* state);
    // The two breakpoints of a code sequence (missing: 27, code cannot be run).
    int (*setBreakpoint)(DAD_AgentState* state, uint32_t address, RDI_PointHandle* handle);
    int (*clearBreakpoint)(DAD_AgentState* state, RDI_PointHandle handle);
    // Debug-logic registers (missing: the driver's own slots).
    int (*readStopgateRegister)(DAD_AgentState* state, uint32_t reg, uint32_t* value);
    int (*writeStopgateRegister)(DAD_AgentState* state, uint32_t reg, uint32_t value, uint32_t coreRunning);

    // ---- semihosting (installed by exec/; missing: 0) ----
    int (*semihostingInitialise)(DAD_AgentState* state, const RDI_HostIF* hostif);
    void (*semihostingFinalise)(DAD_AgentState* state);
    int (*semihostingReset)(DAD_AgentState* state);
    void (*disableDCCSemihosting)(DAD_AgentState* state);
    uint32_t (*semihostingTopOfMemory)(DAD_AgentState* state);  // missing: 0x80000

    // ---- module server (installed by info/; missing: none is started, 0) ----
    // Started with the open agent's type.
    int (*startModuleServer)(DAD_AgentState* state, unsigned type);
    void (*closeModuleServer)(DAD_AgentState* state);

    // ---- trace modules (installed by info/; missing: 254, not offered) ----
    int (*krxInitialise)(DAD_AgentState* state);
    void (*krxFinalise)(DAD_AgentState* state);
    int (*traceBufferInitialise)(DAD_AgentState* state);
    void (*traceBufferFinalise)(DAD_AgentState* state);
};

// Installs the hooks of the agent (copied; null restores every default).
void DAD_SetCoreSeams(DAD_AgentState* state, const AgentCoreSeams* seams);
const AgentCoreSeams& DAD_CoreSeams(const DAD_AgentState* state);
