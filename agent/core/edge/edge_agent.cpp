#include "agent/core/edge/edge_agent.h"
#include "agent/core/session/session.h"

#include "agent/core/edge/dll.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/edge/trace_edge.h"

namespace {

// The agent's edge holds the agent.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
DAD_AgentState* g_agent = nullptr;

}  // namespace

DAD_AgentState*& Edge_Agent() { return g_agent; }

void Edge_Detach() {
    if (g_agent != nullptr) {  // a host that never closed the agent
        DeallocateStateMemory(g_agent);
        g_agent = nullptr;
    }
    DLL_Detach();
}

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
    // The library's agent is made here so that it carries the trace router's hook into its open.
    if (g_agent == nullptr && (type & RDIOpen_Reopen) == 0) {
        // The new agent reads its settings as it is made: from this open's configuration, never
        // from one a host gave an earlier (closed) agent and may have freed since.
        DLL_SetToolConf(config);
        g_agent = Edge_NewAgent(hostif);
        if (g_agent == nullptr) return RDIError_OutOfStore;
    }
    if (g_agent != nullptr) Edge_InstallTraceRouter(g_agent);
    return DAD_RDI_openagent(g_agent, &DLL_HostServices(), Edge_Vectors(), agent, type, config, hostif, dbg_state);
}
