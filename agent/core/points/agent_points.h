// The agent's breakpoint manager as the modules above it use it: the points taken out of the
// way and put back around the agent's own work, the breakpoints of a code sequence and the
// Debugcell registers, each on the agent's manager with the core's running state. Every answer
// is an RDI error already.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

// Takes the software breakpoints, watchpoints or hardware breakpoints of [start, end) out.
int Points_SuspendSoftwareBreakpoints(DAD_AgentState* state, uint32_t start, uint32_t end);
int Points_SuspendWatchpoints(DAD_AgentState* state, uint32_t start, uint32_t end);
int Points_SuspendHardwareBreakpoints(DAD_AgentState* state, uint32_t start, uint32_t end);
// Puts every point that was taken out back.
int Points_EnsureAllSet(DAD_AgentState* state);

// Puts a stopped core in a known state: watchpoints and hardware breakpoints out, a 26-bit
// mode's PC reduced to its address bits (mapped driver failures).
int NormaliseStoppedCore(DAD_AgentState* state);

// Installs the breakpoint manager's hooks (core_seams.h: the code sequences' breakpoints and
// the Debugcell registers) and its part of the driver services.
void Points_InstallHooks(DAD_AgentState* state);
