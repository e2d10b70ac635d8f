// The breakpoint state of an agent (DAD_AgentState::points).
//
// Owned by the breakpoint modules: points/ (the point manager of the open core, the Marlin
// coprocessor's breakpoints) and vector catch in exec/ (exec/vector_catch.cpp: the mask and the
// vector base). The software-breakpoint preference is set through the properties of info/;
// semihost/, identify/ and exec/ read the rest.
#pragma once

#include <cstdint>

#include "agent/core/base/module_owned.h"
#include "agent/drivers/dadgenop.h"

struct MarlinState;

struct PointsState {
    // The point manager of the open core: points/ makes it when the driver opens the core and
    // frees it when the driver closes it (points/agent_points.h); null while no core is open.
    wpbp::PointManager* manager = nullptr;
    ModuleOwned<MarlinState> marlin;  // the Marlin coprocessor's breakpoints (made when the agent is set up)
    // Vector catch: the debugger's mask and the bits the agent forces on for itself.
    uint32_t vectorCatchMask = 0;
    uint32_t forcedVectorCatchBits = 0;
    uint32_t vectorBase = 0;  // where the exception vectors are (0 or high vectors)
    uint32_t swBreakpointsPreferred = 0;
};
