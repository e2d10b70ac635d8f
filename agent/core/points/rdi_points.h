// The RDI breakpoint and watchpoint procedures of the Tarn core, beside the point manager they
// reach (point_manager.h): the point types decoded, the Marlin and trace module handles answered,
// the debugger's points set and cleared on the agent's manager (and written to the target at once
// while the core runs), every answer after the target-status check.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

// The procedures answer, before anything else:
//   RDIError_UnimplementedMessage  for a trace module's handle, and for the Marlin's to the watch
//                                  procedures;
//   RDIError_ProxyCallInProgress   while a proxy call is in progress;
//   RDIError_NoSuchHandle          while no processor is open (and to the Marlin's handle, which
//                                  has no connection to set a breakpoint on or clear one of).
// Otherwise the manager's answer (point_manager.h); while the core runs, a change that succeeded
// is written to the target at once (for watchpoints whatever the change answered, whose failure
// stands unless the writing fails). A non-zero target status replaces every answer.
// Set breakpoint: RDIError_UnimplementedType for a type with a condition, a comparison other than
// equal, or a bit the procedure does not know (the Marlin's handle takes type 0 only).
int Points_RDI_setbreakproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound,
                            RDI_ThreadHandle thread, RDI_PointHandle* handle);
int Points_RDI_clearbreakproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_PointHandle handle);
// Set watchpoint: RDIError_UnimplementedType as CheckWatchDataType answers.
int Points_RDI_setwatchproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word address, unsigned type,
                            unsigned datatype, RDI_Word bound, RDI_ThreadHandle thread, RDI_PointHandle* handle);
int Points_RDI_clearwatchproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_PointHandle handle);

// A breakpoint type word as the manager's size kind and placement (the placement the software-
// breakpoint preference names when the type names none); RDIError_UnimplementedType for refused
// bits.
int DecodeBreakType(unsigned type, uint32_t swPreferred, uint32_t* sizeKind, uint32_t* placement);
// RDIError_UnimplementedType for a comparison other than equal or masked, or a data type that
// names no access.
int CheckWatchDataType(RDI_Word address, unsigned type, unsigned datatype);
// Watchpoint arguments as the manager's access kind and don't-care mask.
void DecodeWatch(unsigned type, unsigned datatype, RDI_Word bound, uint32_t* access, uint32_t* mask);
