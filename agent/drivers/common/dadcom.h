// DADCom: the generic operations that do not depend on the core family. They read only the
// common prefix of the driver state (DADCommonState) and the connection's TAPOp connection, so
// every family's table uses them. SetLogging hands the flags to the family operations table when
// the connection has a family context (0 without one); IsProcessorRunning needs one.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

DriverStatus DADCom_SetLogging(DADDriverHandle h, uint32_t flags);
DriverStatus DADCom_IndicateDownloadInProgress(DADDriverHandle h, uint32_t on);
DriverStatus DADCom_ReadIOBit(DADDriverHandle h, uint32_t bit, uint32_t* value);
DriverStatus DADCom_WriteIOBit(DADDriverHandle h, uint32_t bit, uint32_t value);
DriverStatus DADCom_WriteSystemResetBit(DADDriverHandle h, uint32_t asserted);
DriverStatus DADCom_AssertTestLogicResetBit(DADDriverHandle h, uint32_t milliseconds);
DriverStatus DADCom_ProvideBPHALState(DADDriverHandle h, BPHAL_Block* block);
DriverStatus DADCom_ReadPrivateFlags(DADDriverHandle h, uint32_t* flags);
DriverStatus DADCom_WritePrivateFlags(DADDriverHandle h, uint32_t flags);
DriverStatus DADCom_GetChipType(DADDriverHandle h, char* name, uint32_t* revision, uint32_t* debugcellVersion);
DriverStatus DADCom_ReadCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t s1, uint8_t s2,
                                   uint8_t s3, uint32_t* value);
DriverStatus DADCom_WriteCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t s1, uint8_t s2,
                                    uint8_t s3, const uint32_t* value);
DriverStatus DADCom_IsCacheTypeValid(DADDriverHandle h, uint32_t type, uint32_t* flag);
DriverStatus DADCom_GetMemoryControllerType(DADDriverHandle h, uint32_t* type);
DriverStatus DADCom_LogString(DADDriverHandle h, const char* text);
DriverStatus DADCom_IsProcessorRunning(DADDriverHandle h, uint32_t* running);
