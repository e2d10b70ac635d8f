/*
 * Holds one shared table of agent hooks, which the setter copies in, or empties when it is given
 * null.
 */
#include "agent/tapclient/agent_services.h"

#include <mutex>

namespace {
TAPClientAgentServices g_services{};
std::mutex g_servicesLock;
}  // namespace

void TAPClient_SetAgentServices(const TAPClientAgentServices* services) {
    std::lock_guard lock(g_servicesLock);
    g_services = services ? *services : TAPClientAgentServices{};
}

const TAPClientAgentServices& TAPClient_AgentServices() { return g_services; }
