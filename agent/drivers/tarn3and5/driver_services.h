// The Tarn3 and Tarn5 drivers' copy of the agent-core services (agent_services.h), with the
// neutral answers applied. The agent core installs them through the registry
// (DAD_SetAgentServices); tests install them here directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/drivers/agent_services.h"

// Installs the hooks (the structure is copied; null restores every default).
void Tarn35_SetAgentServices(const DriverAgentServices* services);
const DriverAgentServices& Tarn35_AgentServices();

// Convenience wrappers with the defaults applied.
int Tarn35_GetConfiguredDriver(char* name, size_t size, char* typeLetter);
const char* Tarn35_ConnectionName();
uint32_t Tarn35_SafeNonVectorAddress(DAD_AgentState* agent);
