// RDI execute and step: preparing the target, starting the core through the family driver,
// polling it on the debugger's thread (back-off, comms-channel traffic, stop and release
// requests, close), and decoding every stop into its RDI result. Also the synchronised start
// and the recovery of debug state after a target reset.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

// Private flags of the connection as execution uses them.
namespace privflags {
inline constexpr uint32_t kRunning = 0x1;
inline constexpr uint32_t kStopped = 0x2;
inline constexpr uint32_t kSyncReady = 0x10;
inline constexpr uint32_t kSyncStarted = 0x20;
inline constexpr uint32_t kSyncMember = 0x40;
inline constexpr uint32_t kStopMode = 0x80;
}  // namespace privflags

// Internal statuses of the loop besides driver errors.
inline constexpr int kLoopClosed = 47;
inline constexpr int kLoopReleased = RDIError_Executing;
// The target was reset while the core ran and the recovery stopped the core: the run ends with
// RDIError_Reset. Negative, so that no driver status can be mistaken for it.
inline constexpr int kLoopTargetReset = -RDIError_Reset;

int Exec_RDI_executeproc(DAD_AgentState* state, RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers,
                         RDI_PointHandle* handle);
int Exec_RDI_stepproc(DAD_AgentState* state, RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers,
                      unsigned steps, RDI_PointHandle* handle);

int DAD_RDI_internalexecuteproc(DAD_AgentState* a, RDI_ModuleHandle* mh, int stopOthers, RDI_PointHandle* handle,
                                int singleStep, uint32_t* watchpointHit);
int UserCodeExecutionMainLoop(DAD_AgentState* a, uint32_t* watchpointHit, uint32_t* stopAddress, int singleStep,
                              int stopOthers);
int PerformSyncStart(DAD_AgentState* a);
void SyncStartCancelled(void* agentState);
int UpdateTraceExecutionState(DAD_AgentState* a, int stopped);
int DLL_ReinstateDebugStateAfterReset(DAD_AgentState* a, int coreWasRunning);

// The result of a semihosting exit reason.
int ExitReasonResult(uint32_t reason);

// Installs what execution, semihosting and the breakpoint manager provide to the agent core
// and the drivers (when the agent is made; the drivers' hooks again at every open processor).
void Exec_InstallHooks(DAD_AgentState* state);
