// Core registers by mode and mask, coprocessor registers through the debug logic, the
// driver or a single instruction run in the agent's code area, and running code in debug
// state.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;
struct CoProDescription;
struct CoProRange;

inline constexpr uint32_t kNoDriverRegister = 0xFFFFFFFFu;

uint32_t ConvertTarnModeAndRegToDADReg(uint32_t mode, uint32_t reg);
int ResolveCurrentMode(DAD_AgentState* state, uint32_t* mode);
int GetDADRegIndex(DAD_AgentState* state, uint32_t mode, uint32_t reg, uint32_t* index);
int ReadCoreRegisters(DAD_AgentState* state, uint32_t mode, uint32_t mask, RDI_Word* buffer);
// Writes the registers of the mask; a write that moves the PC sets *pcMoved (when given) and,
// under comms-channel semihosting, resets the channel and the from-host words first.
int WriteCoreRegisters(DAD_AgentState* state, uint32_t mode, uint32_t mask, const RDI_Word* buffer,
                       bool* pcMoved = nullptr);
// The RDI register write of a module (the work of DAD_RDI_CPUwriteproc, which the execution
// module answers: a moved PC also restarts the comms channel's semihosting).
int Registers_CPUwrite(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* values,
                       bool* pcMoved);
const CoProRange* FindCPRegisterRange(const CoProDescription& description, uint32_t reg);

int DLL_CPread_internal(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned cp, uint32_t mask, RDI_Word* buffer,
                        uint8_t flags, uint32_t cacheSelection);
int DLL_CPwrite_internal(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned cp, uint32_t mask, const RDI_Word* buffer,
                         uint8_t flags, uint32_t cacheSelection);

// The coprocessor instructions the agent runs in its code area.
uint32_t CoProStoreToCodeArea(uint32_t cp, uint32_t reg, uint8_t a);   // register -> code area + 8
uint32_t CoProLoadFromCodeArea(uint32_t cp, uint32_t reg, uint8_t a);  // code area + 8 -> register
uint32_t CoProToR2(uint32_t cp, uint8_t a, uint8_t b);
uint32_t R2ToCoPro(uint32_t cp, uint8_t a, uint8_t b);

// RDI status: 0, 147 (internal 2: stopped before its start address), 259 (did not stop), or
// the mapped failure / stop cause.
int ExecuteDebugCode(DAD_AgentState* state, int supervisor, uint32_t address, int singleStep);
// The CPSR the debug code runs with.
uint32_t DebugCodeCpsr(uint32_t currentCpsr, int supervisor);
int RunCodeSequence(DAD_AgentState* state, uint32_t count, const uint32_t* instructions, int supervisor,
                    uint32_t inputMask, uint32_t outputMask, const uint32_t* inputs, uint32_t* outputs,
                    uint32_t outputBytes, void* outputBuffer);
int RunCodeSequence1(DAD_AgentState* state, uint32_t instruction, int supervisor, uint32_t inputMask,
                     uint32_t outputMask, const uint32_t* inputs, uint32_t* outputs, uint32_t outputBytes,
                     void* outputBuffer);
