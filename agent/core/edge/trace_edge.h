// The library's trace router (agent/trace): the one router record of the process and its RDI
// vector. Open agent starts the router through the hook installed here when a trace capture
// library is configured for a target with a trace macrocell.
#pragma once

#include "agent/core/base/agent_state.h"
#include "rdi/rdi.h"

// Installs the trace-router hook into an agent of this library.
void Edge_InstallTraceRouter(DAD_AgentState* agent);
// The router's vector ("trace").
const RDI_ProcVec* tr_WinRDI_GetRDIProcVec();
bool Edge_TraceRouterActive();
// WinRDI_Register_Yield_Callback: the router keeps the callback while it is active, otherwise
// it goes to the run control.
void Edge_RegisterYieldCallback(WinRDI_YieldProc proc, void* arg);
