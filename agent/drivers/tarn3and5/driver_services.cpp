/*
 * Forwards service lookups to the shared driver code and supplies fixed defaults where an optional
 * agent hook is unset.
 */
#include "agent/drivers/tarn3and5/driver_services.h"

#include "agent/drivers/common/drvcom.h"

const DriverServices& Tarn35_Services(const DriverServices* services) { return drvcom::Services(services); }

int Tarn35_GetConfiguredDriver(const DriverServices& services, char* name, size_t size, char* typeLetter) {
    return drvcom::GetConfiguredDriver(services, name, size, typeLetter);
}

const char* Tarn35_ConnectionName(const DriverServices& services) {
    const DriverAgentServices& a = services.agent;
    // The default covers both an unset hook and one that returns null, so the caller always gets a
    // usable string.
    const char* n = a.getConfiguredConnectionName ? a.getConfiguredConnectionName() : nullptr;
    return n ? n : "Polyprobe";
}

uint32_t Tarn35_SafeNonVectorAddress(const DriverServices& services, DAD_AgentState* agent) {
    const DriverAgentServices& a = services.agent;
    return a.returnSafeNonVectorAddress ? a.returnSafeNonVectorAddress(agent) : 0x10000u;
}
