// Loading SORDI libraries (module servers) by name, and the agent's own module server:
// "agentmux.sdi" opened once per processor driver with a restricted way back into the agent.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;
struct RDILib_Loader;

// A new empty loader, or null.
RDILib_Loader* RDILib_Initialise();
// The library's RDI vector, or null with *error pointing at "<name>: <reason>" (a process-wide
// buffer of at most 511 characters). A bare name is looked for in the agent's install directory
// and in the absolute directories of RIVEROD; a path must be absolute. A library loaded under
// the same name before is not loaded again. A library that fails a check is unloaded again.
const RDI_ProcVec* RDILib_LoadSORDI(RDILib_Loader* loader, const char* name, RDI_ConfigPointer config,
                                    const char** error);
const SORDI_ProcVec* RDILib_GetSORDIProcVec(RDILib_Loader* loader, const RDI_ProcVec* vector);
void RDILib_UnloadSORDI(RDILib_Loader* loader, const RDI_ProcVec* vector);
void RDILib_RegisterYieldCallback(RDILib_Loader* loader, WinRDI_YieldProc proc, void* arg);
// Unloads every library, last loaded first, and frees the loader.
void RDILib_Finalise(RDILib_Loader* loader);
// Number of libraries the loader holds.
int RDILib_Count(const RDILib_Loader* loader);

// The module server of the open agent.
// Starts it as open agent does (the library "agentmux.sdi", the agent's toolconf tree and
// host interface) with the open agent's type. Always 0: a module server that cannot be started
// is simply absent.
int ModuleServer_Start(DAD_AgentState* state, unsigned type);
// The same with everything given (tests name their own library).
int ModuleServer_StartWith(DAD_AgentState* state, const char* library, RDI_ConfigPointer config,
                           const RDI_HostIF* hostif, unsigned type);
// Closes every module-server agent, frees their toolconf clones and unloads the library.
void ModuleServer_Close(DAD_AgentState* state);
bool ModuleServer_IsLoaded(const DAD_AgentState* state);
const RDI_ProcVec* ModuleServer_Vector(const DAD_AgentState* state);
// The module-server agent the module lists ask (the last one opened).
RDI_AgentHandle ModuleServer_AgentHandle(const DAD_AgentState* state);
// How many module-server agents are open.
int ModuleServer_AgentCount(const DAD_AgentState* state);
