// The session module: making and freeing the agent, open and close of the agent and of the
// processor, and the info and point-inquiry procedures that every module's answers pass through.
#pragma once

#include "agent/core/base/agent_state.h"

// Makes the module states of an agent and installs every module's hooks (false: out of
// memory). A new agent gets it from AllocateStateMemory.
bool Session_SetUpAgent(DAD_AgentState* state);
// A new agent state working for the given host (which it does not own).
DAD_AgentState* AllocateStateMemory(const RDI_HostIF* hostif, const AgentHostServices* host,
                                    const AgentVectors& vectors);
void DeallocateStateMemory(DAD_AgentState* state);

int SelectCoreOperations(DAD_AgentState* state);
int ConnectToTarget(DAD_AgentState* state, int reinitialise, RDI_ModuleHandle handle);
int ApplyInitialDebugSettings(RDI_ModuleHandle handle, DAD_AgentState* state);

// Open agent makes the agent in `owner` (when there is none) working for `host` with the
// edge's `vectors`; when a trace capture library is configured for a target with a trace
// macrocell, it names the library in *traceLibrary for the edge to put its trace router in front
// (without `traceLibrary`: 254, not offered); close agent closes every module and deletes it, leaving `owner` null.
int DAD_RDI_openagent(DAD_AgentState*& owner, const AgentHostServices* host, const AgentVectors& vectors,
                      RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                      const char** traceLibrary = nullptr);
int DAD_RDI_closeagent(DAD_AgentState*& owner, RDI_AgentHandle agent);
int DAD_RDI_openproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config,
                     const RDI_HostIF* hostif, RDI_DbgState* dbg_state);
int DAD_RDI_closeproc(DAD_AgentState* agent, RDI_ModuleHandle mh);
int DAD_RDI_infoproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2);
int DAD_RDI_pointinquiryproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word* address, unsigned type,
                             unsigned datatype, RDI_Word* bound);
