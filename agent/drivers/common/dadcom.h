// DADCom: the generic operations that do not depend on the core family. They read only the
// common prefix of the driver state (DADCommonState) and the connection's TAPOp connection, so
// every family's table uses them. SetLogging hands the flags to the family operations table when
// the connection has a family context (0 without one); IsProcessorRunning needs one.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

int DADCom_SetLogging(DADDriverHandle h, uint32_t flags);
int DADCom_IndicateDownloadInProgress(DADDriverHandle h, uint32_t on);
int DADCom_ReadIOBit(DADDriverHandle h, uint32_t bit, uint32_t* value);
int DADCom_WriteIOBit(DADDriverHandle h, uint32_t bit, uint32_t value);
int DADCom_WriteSystemResetBit(DADDriverHandle h, uint32_t asserted);
int DADCom_AssertTestLogicResetBit(DADDriverHandle h, uint32_t milliseconds);
int DADCom_ProvideBPHALState(DADDriverHandle h, BPHAL_Block* block);
int DADCom_ReadPrivateFlags(DADDriverHandle h, uint32_t* flags);
int DADCom_WritePrivateFlags(DADDriverHandle h, uint32_t flags);
int DADCom_GetChipType(DADDriverHandle h, char* name, uint32_t* revision, uint32_t* debugcellVersion);
int DADCom_ReadCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t s1, uint8_t s2,
                          uint8_t s3, uint32_t* value);
int DADCom_WriteCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t s1, uint8_t s2,
                           uint8_t s3, const uint32_t* value);
int DADCom_IsCacheTypeValid(DADDriverHandle h, uint32_t type, uint32_t* flag);
int DADCom_GetMemoryControllerType(DADDriverHandle h, uint32_t* type);
int DADCom_LogString(DADDriverHandle h, const char* text);
int DADCom_IsProcessorRunning(DADDriverHandle h, uint32_t* running);
