// The library's trace router (agent/trace): the one router record of the process and its RDI
// vector. The library's open agent starts the router when the agent's open asks for it (a trace
// capture library is configured for a target with a trace macrocell).
#pragma once

#include "rdi/rdi.h"

// Puts the router, with the capture library, in front of the agent whose vector is given (the
// router overwrites it in place).
int Edge_StartTraceRouter(RDI_ProcVec* agentVector, const char* library, RDI_AgentHandle* agent, unsigned type,
                          RDI_ConfigPointer config, const RDI_HostIF* hostif, RDI_DbgState* dbgState);
// The router's vector ("trace").
const RDI_ProcVec* tr_WinRDI_GetRDIProcVec();
bool Edge_TraceRouterActive();
// WinRDI_Register_Yield_Callback: the router keeps the callback while it is active, otherwise
// it goes to the run control.
void Edge_RegisterYieldCallback(WinRDI_YieldProc proc, void* arg);
