// The Debugcell registers of the Tarn3 and Tarn5 generic operations: registers 0 to 7 through
// the Stopgate chain, the watchpoint-unit registers 8 to 23 through the breakpoint block, and
// the break on the reset vector (the agent-core services these need: break_services.h).
#pragma once

#include <cstdint>

#include "agent/drivers/break_services.h"
#include "agent/drivers/dadgenop.h"

DriverStatus Tarn3and5_ReadStopgateRegister(DADDriverHandle h, uint32_t reg, uint32_t* value);
DriverStatus Tarn3and5_WriteStopgateRegister(DADDriverHandle h, uint32_t reg, const uint32_t* value);
DriverStatus Tarn3and5_SetBreakOnReset(DADDriverHandle h);
DriverStatus Tarn3and5_ClearBreakOnReset(DADDriverHandle h);
