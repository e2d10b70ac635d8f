// The agent's own services that every module uses: a driver failure as an RDI error, the target status, the
// seams, the accessors the library and the drivers read, the open-module list and the driver
// of a module.
#include "agent/core/base/agent_state.h"
#include "agent/core/base/chip_facts.h"

#include <algorithm>
#include <cstring>

#include "agent/tapclient/scrman.h"

// Answers 0 when there is no state or no scrman, so a failure path may ask before a driver
// connection exists. The result is already an RDI error and must not be mapped a second time.
int DAD_TargetStatus(DAD_AgentState* state) {
    if (state == nullptr || state->scrman == nullptr) return 0;
    return RdiErrorFromDriverStatus(SCRMan_CheckTargetStatus(state->scrman));
}

// Takes the driver's raw status, because the mapping happens here. An error that is already an RDI
// code belongs in DAD_RdiFailure instead. Without a state the lookup gets a null scrman.
int DAD_MapDriverFailure(DAD_AgentState* state, int driverStatus) {
    return RdiErrorFromDriverStatus(
        SCRMan_StatusAfterFailure(state != nullptr ? state->scrman : nullptr, driverStatus));
}

int DAD_RdiFailure(DAD_AgentState* state, int rdiError) {
    // Tested before the target is asked, so a call that succeeded stays a success whatever the
    // target status is.
    if (rdiError == 0) return 0;
    if (const int target = DAD_TargetStatus(state)) return target;
    return rdiError;
}

DAD_AgentState::DAD_AgentState() = default;
DAD_AgentState::~DAD_AgentState() = default;

// ---------------------------------------------------------------------------
// Seams

void DAD_SetCoreSeams(DAD_AgentState* state, const AgentCoreSeams* seams) {
    // Replaces the whole table: a hook left null in the new one is lost even if it was installed
    // before. To change one hook, copy the table from DAD_CoreSeams, alter the copy and install
    // that. The state must not be null.
    state->seams = seams ? *seams : AgentCoreSeams{};
}
const AgentCoreSeams& DAD_CoreSeams(const DAD_AgentState* state) { return state->seams; }

uint32_t DLL_GetRDILogLevel(const DAD_AgentState* state) { return state != nullptr ? state->logLevel : 0; }

int DLL_CallingRDIProxyFn(DAD_AgentState* state, int value) {
    if (state == nullptr) return 0;
    // The old value lets calls nest. An outer caller sets 1 and gets 0; an inner one sets 1 and
    // gets 1, then puts 1 back, so the flag stays set until the outer caller restores 0.
    int old = static_cast<int>(state->callingProxy);
    state->callingProxy = value ? 1 : 0;
    return old;
}

uint32_t DLL_ReturnSafeNonVectorAddress(DAD_AgentState* state) {
    return state != nullptr ? state->safeNonVectorAddress : 0x10000u;
}

int DLL_HasSignalBeenReceived(DAD_AgentState* state) {
    if (state == nullptr) return 0;
    // Release is tested first, so it wins when both requests are pending. Neither flag is cleared
    // here.
    if (state->exec.releaseRequested) return RDISignal_ReleaseControl;
    if (state->exec.stopRequest) return RDISignal_Stop;
    return 0;
}

int DLL_IsMonitorModeSelected(DAD_AgentState* state) { return state != nullptr && state->exec.monitorMode ? 1 : 0; }

uint32_t DLL_AccessCP15CacheSelected(DAD_AgentState* state, const uint32_t* newValue) {
    if (state == nullptr) return 0;
    // Read before the write, so the caller gets the previous value to restore; a null newValue
    // makes this a plain read.
    uint32_t old = state->cp15CacheSelected;
    if (newValue != nullptr) state->cp15CacheSelected = *newValue;
    return old;
}

uint32_t DLL_ReturnSpecialRegisterBase(DAD_AgentState* state) {
    return state != nullptr ? state->specialRegisterBase : kSpecialRegisterBaseDefault;
}

int DLL_LogString(DAD_AgentState* state, const char* text) {
    if (state == nullptr || state->driverHandle.state == nullptr) return 0;
    return DriverOf(state).LogString(text != nullptr ? text : "").Code(0);
}

uint32_t DLL_GetMMUOverride(DAD_AgentState* state) { return state != nullptr ? state->protectionOverride : 0; }

void DLL_GetRDIProxyProcVec(DAD_AgentState* state, const RDI_ProcVec** vector, RDI_ModuleHandle* handle,
                            uint32_t* codeSequences) {
    // Each output is optional, and without a state those given are still written, with null or 0,
    // so the caller keeps no stale value.
    if (vector != nullptr) *vector = state != nullptr ? state->proxyVector : nullptr;
    if (handle != nullptr) *handle = state != nullptr ? state->proxyModule : nullptr;
    if (codeSequences != nullptr) *codeSequences = state != nullptr ? state->codeSequencesThroughProxy : 0;
}

int DLL_SupportsSetHWPointsWhileRunning(DAD_AgentState* state) {
    if (state == nullptr || state->driverHandle.state == nullptr) return 0;
    char name[kChipTypeNameBytes] = {};
    uint32_t revision = 0, version = 0;
    const DriverCall chip = DriverOf(state).GetChipType(name, &revision, &version);
    if (chip.IsMissing()) return 0;
    // A failure is non-zero as well, so a plain non-zero test by the caller cannot tell it from
    // the answer 1.
    if (int s = chip.Rdi()) return s;
    return HardwarePointsWhileRunning(version, state->codeSequencesThroughProxy != 0) ? 1 : 0;
}

void AddOpenModule(DAD_AgentState* state, RDI_ModuleHandle handle) {
    // The check keeps each handle in the list at most once. Openings are not counted: after two
    // adds, one RemoveOpenModule closes the module.
    if (state != nullptr && !IsModuleOpen(state, handle)) state->openModules.push_back(handle);
}

void RemoveOpenModule(DAD_AgentState* state, RDI_ModuleHandle handle) {
    if (state == nullptr) return;
    auto& list = state->openModules;
    // std::remove only moves the kept handles forward; erase then cuts the tail. A handle that is
    // not in the list changes nothing.
    list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

bool IsModuleOpen(DAD_AgentState* state, RDI_ModuleHandle handle) {
    if (state == nullptr) return false;
    return std::find(state->openModules.begin(), state->openModules.end(), handle) != state->openModules.end();
}
