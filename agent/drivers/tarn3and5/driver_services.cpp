#include "agent/drivers/tarn3and5/driver_services.h"

#include <cstring>

#include "platform/debuglog.h"

namespace {
DriverAgentServices g_services{};
}

void Tarn35_SetAgentServices(const DriverAgentServices* services) {
    g_services = services ? *services : DriverAgentServices{};
}

const DriverAgentServices& Tarn35_AgentServices() { return g_services; }

int Tarn35_GetConfiguredDriver(char* name, size_t size, char* typeLetter) {
    if (g_services.getConfiguredDriver) return g_services.getConfiguredDriver(name, size, typeLetter);
    if (name && size) name[0] = '\0';
    if (typeLetter) *typeLetter = ' ';
    return 0;
}

const char* Tarn35_ConnectionName() {
    const char* n = g_services.getConfiguredConnectionName ? g_services.getConfiguredConnectionName() : nullptr;
    return n ? n : "Polyprobe";
}

uint32_t Tarn35_SafeNonVectorAddress(DAD_AgentState* agent) {
    return g_services.returnSafeNonVectorAddress ? g_services.returnSafeNonVectorAddress(agent) : 0x10000u;
}
