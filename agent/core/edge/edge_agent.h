// The library's one agent. Only the edge (the RDI vectors, the WinRDI exports, the library
// state and its constructor) finds it here; everything below takes it as an argument.
#pragma once

#include "agent/core/base/agent_state.h"
#include "rdi/rdi.h"

// The process-wide agent: made by open agent, gone after close agent or library detach.
DAD_AgentState*& Edge_Agent();
// The library's detach: the agent of a host that never closed it goes, then the library state.
void Edge_Detach();
// The restricted vectors of this library, handed to every agent it makes.
AgentVectors Edge_Vectors();
// A new agent working for this library (its host services and vectors); not the process-wide one.
DAD_AgentState* Edge_NewAgent(const RDI_HostIF* hostif);

// Open agent on the process-wide agent: the family drivers get this library's services first.
int Edge_OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                   RDI_DbgState* dbg_state);

// The RDI error-message procedure: the text of an agent error with this library's product name.
int DAD_RDI_errmessproc(RDI_AgentHandle agent, char* buf, int buflen, int errnum);
