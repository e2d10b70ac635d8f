// Vector catch through the core's hardware or breakpoints of the agent's own on the vector
// table, the vector base of cores with movable vectors, and the exception return address of a
// caught exception.
#pragma once

#include <cstdint>

struct DAD_AgentState;

// The vector base in use on a core with movable vectors (0 or 0xFFFF0000; 0 on others).
int ReadVectorBase(DAD_AgentState* a, uint32_t* base);
// Follows a moved vector base: the vector breakpoints go, semihosting's moves with it.
int CheckVectorBaseChange(DAD_AgentState* a);
// After a stop on a caught vector: the mode's LR points at the instruction that caused it.
int AdjustExceptionReturnAddress(DAD_AgentState* a, uint32_t vector);
// Applies the vector catch mask, in the core's hardware or as breakpoints of the agent's own on
// the vectors (RDIError_NoVectorCatchBreaks when a vector finds no place for one).
int ApplyVectorCatchBreaks(DAD_AgentState* a);
