#include "agent/drivers/tarn3and5/driver_services.h"

#include <cstring>

#include "platform/debuglog.h"

namespace {
const DriverServices kNeutralServices{};
}

const DriverServices& Tarn35_Services(const DriverServices* services) {
    return services != nullptr ? *services : kNeutralServices;
}

int Tarn35_GetConfiguredDriver(const DriverServices& services, char* name, size_t size, char* typeLetter) {
    const DriverAgentServices& a = services.agent;
    if (a.getConfiguredDriver) return a.getConfiguredDriver(name, size, typeLetter);
    if (name && size) name[0] = '\0';
    if (typeLetter) *typeLetter = ' ';
    return 0;
}

const char* Tarn35_ConnectionName(const DriverServices& services) {
    const DriverAgentServices& a = services.agent;
    const char* n = a.getConfiguredConnectionName ? a.getConfiguredConnectionName() : nullptr;
    return n ? n : "Polyprobe";
}

uint32_t Tarn35_SafeNonVectorAddress(const DriverServices& services, DAD_AgentState* agent) {
    const DriverAgentServices& a = services.agent;
    return a.returnSafeNonVectorAddress ? a.returnSafeNonVectorAddress(agent) : 0x10000u;
}
