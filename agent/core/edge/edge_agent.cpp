#include "agent/core/edge/edge_agent.h"
#include "agent/core/session/session.h"

#include <cstdio>

#include "agent/core/edge/dll.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/drivers/agent_services.h"
#include "agent/drivers/break_services.h"
#include "agent/drivers/registry.h"

namespace {

DAD_AgentState* g_agent = nullptr;

// ---- what the family drivers ask of the agent library ----
int DriverConfiguredDriver(char* name, size_t size, char* typeLetter) {
    DriverListEntry* list = nullptr;
    int status = DLL_GetConfiguredDrvDetails(&list);
    if (name != nullptr && size > 0) name[0] = '\0';
    if (typeLetter != nullptr) *typeLetter = ' ';
    if (status != 0) return status;
    if (list != nullptr) {
        if (name != nullptr && size > 0) std::snprintf(name, size, "%s", list->name != nullptr ? list->name : "");
        if (typeLetter != nullptr) *typeLetter = static_cast<char>(list->type);
    }
    return 0;
}
const char* DriverConnectionName() { return DLL_GetConfiguredConnectionName(nullptr); }
uint32_t DriverSafeAddress(DAD_AgentState* state) { return DLL_ReturnSafeNonVectorAddress(state); }
void DriverFatalMessage(const RDI_HostIF* hostif, const char* text) { DisplayMessage(hostif, text, "Error"); }

void InstallDriverServices() {
    DriverAgentServices services{};
    services.getConfiguredDriver = DriverConfiguredDriver;
    services.getConfiguredConnectionName = DriverConnectionName;
    services.returnSafeNonVectorAddress = DriverSafeAddress;
    services.productName = DLL_GetProductName;
    services.fatalMessage = DriverFatalMessage;
    services.targetByteOrder = DLL_GetTargetEndianess;
    DAD_SetAgentServices(&services);
    // The cache-clean code area comes from the library's settings unless a caller put its own.
    Tarn35BreakServices breaks = DAD_BreakServices();
    if (breaks.cacheCleanCodeAddress == nullptr) breaks.cacheCleanCodeAddress = DLL_GetCacheCleanCodeAddress;
    DAD_SetBreakServices(&breaks);
}

}  // namespace

DAD_AgentState*& Edge_Agent() { return g_agent; }

AgentVectors Edge_Vectors() {
    AgentVectors v;
    v.rtmCapableWhilstExecuting = &rdiprocvec_rtmcapable_whilstexecuting;
    v.nonRtmWhilstExecuting = &rdiprocvec_nonrtm_whilstexecuting;
    v.krxWhilstExecuting = &rdiprocvec_krx_whilstexecuting;
    v.sdm = &rdiprocvec_sdm;
    v.null = &rdiprocvec_null;
    return v;
}

DAD_AgentState* Edge_NewAgent(const RDI_HostIF* hostif) {
    return AllocateStateMemory(hostif, &DLL_HostServices(), Edge_Vectors());
}

int Edge_OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                   RDI_DbgState* dbg_state) {
    InstallDriverServices();
    return DAD_RDI_openagent(g_agent, &DLL_HostServices(), Edge_Vectors(), agent, type, config, hostif, dbg_state);
}
