// The agent's point manager (point_manager.h) as the agent holds it and the modules above use it.
//
// The manager of the open core is the agent's (PointsState::manager): made when the driver opens
// the core and freed when the driver closes it, through the services the agent hands each driver
// connection (Points_InstallHooks), which hand the driver a pointer to it to give back to the
// breakpoint services. The agent answers what the manager asks of its owner: the path to memory
// of each operation (the debugger's proxy when it registered one, else the agent's own
// accesses), the debugger's handle numbers (the library's), and how the user is asked a question
// (through the host on the processor's display).
//
// The functions below act on the agent's manager with the core's running state, ask the user the
// questions its operations leave them and run the operation again (wpbp::RunAsking), and answer
// as written beside each while no core is open (no manager). Their answers are RDI errors already.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

// The agent's own breakpoint at an address, and clearing it (RDIError_NoMorePoints and
// RDIError_NoSuchPoint without a manager).
int Points_SetOwnBreakpoint(DAD_AgentState* state, uint32_t address, RDI_PointHandle* handle);
int Points_ClearOwnBreakpoint(DAD_AgentState* state, RDI_PointHandle handle);
// The first breakpoint at the address: the debugger's handle of it and whether the debugger
// holds it (RDIError_NoSuchPoint when none, or without a manager).
int Points_BreakpointAt(DAD_AgentState* state, uint32_t address, RDI_PointHandle* handle, bool* debuggers);
// The locked units as the RDI lock codes give them (0 without a manager).
uint32_t Points_LockedUnits(const DAD_AgentState* state);

// Takes the software breakpoints, watchpoints or hardware breakpoints of [start, end) out (0
// without a manager).
int Points_SuspendSoftwareBreakpoints(DAD_AgentState* state, uint32_t start, uint32_t end);
int Points_SuspendWatchpoints(DAD_AgentState* state, uint32_t start, uint32_t end);
int Points_SuspendHardwareBreakpoints(DAD_AgentState* state, uint32_t start, uint32_t end);
// Puts every point that was taken out back (0 without a manager).
int Points_EnsureAllSet(DAD_AgentState* state);
// Writes every unit again, after a reset of the target (0 without a manager).
int Points_Reapply(DAD_AgentState* state);

// Puts a stopped core in a known state: watchpoints and hardware breakpoints out, a 26-bit
// mode's PC reduced to its address bits (mapped driver failures).
int NormaliseStoppedCore(DAD_AgentState* state);

// Installs the manager's hooks (core_seams.h: the code sequences' breakpoints and the Debugcell
// registers) and its part of the driver services (making and freeing the manager, the breakpoint
// hardware abstraction and the manager's answers to the Debugcell register writes).
void Points_InstallHooks(DAD_AgentState* state);
