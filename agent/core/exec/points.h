// The RDI breakpoint and watchpoint procedures of the Tarn core, vector catch through the
// core's hardware or breakpoints on the vector table, the vector base of cores with movable
// vectors, and the exception return address of a caught exception.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

int Points_RDI_setbreakproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound,
                            RDI_ThreadHandle thread, RDI_PointHandle* handle);
int Points_RDI_clearbreakproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_PointHandle handle);
int Points_RDI_setwatchproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word address, unsigned type,
                            unsigned datatype, RDI_Word bound, RDI_ThreadHandle thread, RDI_PointHandle* handle);
int Points_RDI_clearwatchproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_PointHandle handle);

// Breakpoint type word -> the manager's size kind and placement; 139 for refused bits.
int DecodeBreakType(unsigned type, uint32_t swPreferred, uint32_t* sizeKind, uint32_t* placement);
int CheckWatchDataType(RDI_Word address, unsigned type, unsigned datatype);
// Watchpoint arguments -> the manager's access kind and don't-care mask.
void DecodeWatch(unsigned type, unsigned datatype, RDI_Word bound, uint32_t* access, uint32_t* mask);

int ReadVectorBase(DAD_AgentState* a, uint32_t* base);
int CheckVectorBaseChange(DAD_AgentState* a);
int AdjustExceptionReturnAddress(DAD_AgentState* a, uint32_t vector);
int ApplyVectorCatchBreaks(DAD_AgentState* a);
