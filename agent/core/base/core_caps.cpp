// The capability facade: answers from the family registry, defaults where it has none.
#include "agent/core/base/core_caps.h"

#include <strings.h>

#include "agent/config/driver_list.h"
#include "agent/core/base/agent_state.h"
#include "agent/drivers/registry.h"

namespace {

// A family without a record, and no family at all, answer with the record's defaults.
constexpr FamilyCaps kDefaults{};
constexpr const char* kDefaultModuleName = "TARN %d";

}  // namespace

// The three lookups are independent: a family can have a generic-operations table, and so be
// Known, yet have no capability record and answer with the defaults.
CoreCaps::CoreCaps(char family)
    : table_(DAD_GenOpForFamily(family)),
      record_(DAD_CapsForFamily(family)),
      traceBuffer_(DAD_TraceBufferForFamily(family)) {}

CoreCaps CoreCaps::Of(const DAD_AgentState* agent) {
    return agent != nullptr ? CoreCaps(static_cast<char>(agent->ident.familyCharacter)) : CoreCaps();
}

CoreCaps CoreCaps::OfFirstDriver(const DAD_AgentState* agent) {
    return agent != nullptr ? OfDriver(agent->driverList) : CoreCaps();
}

CoreCaps CoreCaps::OfDriver(const DriverListEntry* entry) {
    return entry != nullptr ? CoreCaps(static_cast<char>(entry->type)) : CoreCaps();
}

const FamilyCaps& CoreCaps::Record() const { return record_ != nullptr ? *record_ : kDefaults; }

const char* CoreCaps::ModuleName(int tap) const {
    const FamilyCaps& r = Record();
    const char* name = r.moduleName != nullptr ? r.moduleName : kDefaultModuleName;
    // The wide format applies from TAP position 10 on, and only if the family has one; position 9
    // still takes the normal name.
    return tap > 9 && r.wideModuleName != nullptr ? r.wideModuleName : name;
}

uint32_t CoreCaps::WatchControl(uint32_t access, uint32_t mask) const {
    const FamilyCaps& r = Record();
    // Only the low two mask bits count, and the clamp keeps the index inside the table. Access 1
    // with mask 3 gives three mask steps plus watchControl[1]; access 7 uses entry 2.
    return r.watchMaskStep * (mask & 3u) + r.watchControl[access < 2 ? access : 2];
}

bool IsCoprocessorDriver(const DriverListEntry* entry) {
    return entry != nullptr && DAD_DriverType(entry->type).kind == DriverKind::kCoprocessor;
}

DriverListEntry* FindDriverForModule(DAD_AgentState* state, RDI_ModuleHandle handle) {
    if (state == nullptr || state->driverList == nullptr) return nullptr;
    DriverListEntry* first = state->driverList;
    // The core is answered from the first entry alone; the loop below searches only that entry's
    // devices.
    if (handle == MH_TARN_CORE) return CoreCaps::OfDriver(first).Known() ? first : nullptr;
    for (DriverListEntry* device = first->devices; device != nullptr; device = device->next) {
        // The coprocessor is found by driver type but KRX by its name, in any letter case. The
        // first match in list order wins, and a device without a name is passed over.
        if (handle == MH_MARLIN && IsCoprocessorDriver(device)) return device;
        if (handle == MH_KRX && device->name != nullptr && strcasecmp(device->name, "KRX") == 0) return device;
    }
    return nullptr;
}

bool DAD_CommsChannelHeldByDriver(const DAD_AgentState* state) {
    return state != nullptr && !state->exec.monitorMode && CoreCaps::Of(state).CommsChannelOnlyInMonitorMode();
}

bool DAD_CommsChannelForProgram(const DAD_AgentState* state) {
    // The null test cannot be left to DAD_CommsChannelHeldByDriver: it answers false for a null
    // state, which the negation below would turn into true. The descriptor is tested before its
    // flags are read.
    if (state == nullptr || !state->ident.procDesc || !(state->ident.procDesc.Flags2() & ppd::kFlags2CommsChannel))
        return false;
    return !DAD_CommsChannelHeldByDriver(state);
}
