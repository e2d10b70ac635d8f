// The state of an open agent (DAD_AgentState) and the agent's RDI procedures.
//
// This is the first form of the record: the fields that the call log, the busy
// answers, open agent and close agent use. The agent-core work that follows adds the
// core connection, semihosting, breakpoints and the rest behind the same procedures.
#pragma once

#include <cstdint>
#include <mutex>

#include "agent/config/driver_list.h"
#include "rdi/rdi.h"

struct DAD_AgentState {
  uint32_t logLevel;        // bit 0: log RDI calls; 3 in the low bits: also data words
  uint32_t coreRunning;     // the core runs user code: memory and registers answer 166
  uint32_t hostLittleEndian;
  uint32_t targetLittleEndian;
  DriverListEntry* driverList;  // owned by the configuration
  const RDI_HostIF* agentHostIF;
  const RDI_HostIF* processorHostIF;
  uint8_t familyCharacter;  // of the first driver: chooses the generic operations
  uint32_t callingProxy;    // a proxy call is in progress: RDI entries answer 171
  uint32_t closing;         // close processor has started
  uint32_t executing;       // execute or step is running
  uint32_t krxPresent;
  uint8_t krxTapPosition;
  uint32_t cacheCleanCodeAddress;
  std::recursive_mutex agentLock;
};

// The process-wide pointer to the one agent state (null without an open agent).
extern DAD_AgentState* DAD_State;

// Internal status s -> RDI error: 1..3 through the table, 4 and more + 256, 0 stays 0.
extern const int rdi_errors[4];
int DAD_MapStatus(int status);

DAD_AgentState* AllocateStateMemory(const RDI_HostIF* hostif);
void DeallocateStateMemory(DAD_AgentState* state);
uint32_t DLL_GetRDILogLevel();
int DLL_CallingRDIProxyFn(DAD_AgentState* state, int value);

// The agent's RDI procedures (reached through the logging wrappers of the vectors).
int DAD_RDI_openagent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                      RDI_DbgState* dbg_state);
int DAD_RDI_closeagent(RDI_AgentHandle agent);
int DAD_RDI_openproc(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                     RDI_DbgState* dbg_state);
int DAD_RDI_closeproc(RDI_ModuleHandle mh);
int DAD_RDI_readproc(RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type);
int DAD_RDI_writeproc(RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes, unsigned type);
int DAD_RDI_CPUreadproc(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state);
int DAD_RDI_CPUwriteproc(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state);
int DAD_RDI_CPreadproc(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state);
int DAD_RDI_CPwriteproc(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state);
int DAD_RDI_setbreakproc(RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound,
                         RDI_ThreadHandle thread, RDI_PointHandle* handle);
int DAD_RDI_clearbreakproc(RDI_ModuleHandle mh, RDI_PointHandle handle);
int DAD_RDI_setwatchproc(RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype, RDI_Word bound,
                         RDI_ThreadHandle thread, RDI_PointHandle* handle);
int DAD_RDI_clearwatchproc(RDI_ModuleHandle mh, RDI_PointHandle handle);
int DAD_RDI_executeproc(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, RDI_PointHandle* handle);
int DAD_RDI_stepproc(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, unsigned ninstr,
                     RDI_PointHandle* handle);
int DAD_RDI_infoproc(RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2);
int DAD_RDI_pointinquiryproc(RDI_ModuleHandle mh, RDI_Word* address, unsigned type, unsigned datatype,
                             RDI_Word* bound);
int DAD_RDI_errmessproc(RDI_AgentHandle agent, char* buf, int buflen, int errnum);
