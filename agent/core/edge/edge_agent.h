// The library's one agent. Only the edge (the RDI vectors, the WinRDI exports, the library
// state and its constructor) finds it here; everything below takes it as an argument. The
// vectors make it (rdi_vectors.h: Edge_OpenAgent).
#pragma once

#include "agent/core/base/agent_state.h"
#include "rdi/rdi.h"

// The process-wide agent: made by open agent, gone after close agent or library detach.
DAD_AgentState*& Edge_Agent();
// The library's detach: the agent of a host that never closed it goes, then the library state.
void Edge_Detach();

// The RDI error-message procedure: the text of an agent error with this library's product name.
int DAD_RDI_errmessproc(RDI_AgentHandle agent, char* buf, int buflen, int errnum);
