// The family registry: family character -> generic-operations table.
#include "agent/drivers/registry.h"

#include "agent/drivers/agent_services.h"
#include "agent/drivers/break_services.h"
#include "agent/drivers/cp15_registry.h"
#include "agent/drivers/tarn3and5/debugcell_regs.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/unbuilt_tables.h"

namespace {

struct FamilyEntry {
    char family;
    const DADGenOp* table;
};

constexpr FamilyEntry kFamilies[] = {
    {'7', &Tarn3and5_DADGenOp},  // Tarn3
    {'9', &Tarn3and5_DADGenOp},  // Tarn5
    {'A', &Tarn6_DADGenOp},
    {'S', &Vireo_DADGenOp},
};

// The families that take the agent-core services; each keeps its own copy.
struct ServiceTaker {
    void (*setAgentServices)(const DriverAgentServices* services);
    const DriverAgentServices& (*agentServices)();
    void (*setBreakServices)(const Tarn35BreakServices* services);
    const Tarn35BreakServices& (*breakServices)();
};

constexpr ServiceTaker kServiceTakers[] = {
    {Tarn35_SetAgentServices, Tarn35_AgentServices, Tarn35_SetBreakServices, Tarn35_BreakServices},  // Tarn3, Tarn5
};

}  // namespace

const DADGenOp* DAD_GenOpForFamily(char family) {
    for (const FamilyEntry& entry : kFamilies) {
        if (entry.family == family) return entry.table;
    }
    return nullptr;
}

void DAD_SetAgentServices(const DriverAgentServices* services) {
    for (const ServiceTaker& taker : kServiceTakers) taker.setAgentServices(services);
    DAD_SetCp15AgentServices(services);
}

const DriverAgentServices& DAD_AgentServices() { return kServiceTakers[0].agentServices(); }

void DAD_SetBreakServices(const Tarn35BreakServices* services) {
    for (const ServiceTaker& taker : kServiceTakers) taker.setBreakServices(services);
}

const Tarn35BreakServices& DAD_BreakServices() { return kServiceTakers[0].breakServices(); }
