#include "agent/core/edge/edge_agent.h"
#include "agent/core/session/session.h"

#include "agent/core/edge/dll.h"

namespace {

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
