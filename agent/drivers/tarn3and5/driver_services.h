// The agent-core services of a Tarn3 or Tarn5 connection (agent_services.h), with the neutral
// answers applied. The agent core hands them to the connection at Initialise
// (DADCommonState::services); the family keeps no copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/drivers/agent_services.h"

// The services a connection was given (the neutral ones for null).
const DriverServices& Tarn35_Services(const DriverServices* services);
inline const DriverServices& Tarn35_Services(const DADCommonState* common) {
    return Tarn35_Services(common != nullptr ? common->services : nullptr);
}

// Convenience wrappers with the defaults applied.
int Tarn35_GetConfiguredDriver(const DriverServices& services, char* name, size_t size, char* typeLetter);
const char* Tarn35_ConnectionName(const DriverServices& services);
uint32_t Tarn35_SafeNonVectorAddress(const DriverServices& services, DAD_AgentState* agent);
