#include "agent/core/edge/winrdi.h"

#include <cstdio>
#include <cstring>

#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/rdi_vectors.h"

namespace {
const char* const kDescription =
    "Connect the Tarn Debugger to a %s unit attached to target hardware.  Ensure that the unit is powered up and "
    "that the server has been configured.";
}  // namespace

int WinRDI_Valid_RDI_DLL(void) { return g_DLLState != nullptr ? 1 : 0; }

const char* WinRDI_Get_DLL_Description(void) {
    if (g_DLLState == nullptr) return nullptr;
    std::snprintf(g_DLLState->description, sizeof g_DLLState->description, kDescription, DLL_GetProductName());
    return g_DLLState->description;
}

void WinRDI_SetVersion(int version) {
    if (g_DLLState == nullptr) return;
    g_DLLState->requestedVersion = (version == 150 || version == 151) ? version : 0;
}

int WinRDI_GetVersion(void) {
    if (g_DLLState == nullptr) return 150;
    g_DLLState->currentVersion = g_DLLState->requestedVersion != 0 ? g_DLLState->requestedVersion : 150;
    int override = WinRDISpecifics_GetVersionOverride(g_DLLState->specifics);
    if (override != 0) g_DLLState->currentVersion = override;
    return g_DLLState->currentVersion;
}

void WinRDI_SetProgressFunc(WinRDI_ProgressFunc func, void* arg) {
    if (g_DLLState == nullptr) return;
    g_DLLState->progressFunc = func;
    g_DLLState->progress.arg = arg;
}

void WinRDI_ZeroProgressValues(void) {
    if (g_DLLState == nullptr) return;
    g_DLLState->progress.bytesRead = 0;
    g_DLLState->progress.bytesWritten = 0;
}

const RDI_ProcVec* WinRDI_GetRDIProcVec(void) { return &tapagent_rdi; }

int WinRDI_Initialise(void* parent, RDI_ConfigPointer config) {
    if (g_DLLState == nullptr) return 0;
    WinRDIConfig_SetToolConf(g_DLLState->dialogConfig, config);
    g_DLLState->parentWindow = parent;
    WinRDISpecifics_UpdateToolconfVersionOverride(g_DLLState->specifics, g_DLLState->dialogConfig);
    WinRDIConfig_WinRDIInitialise(g_DLLState->dialogConfig);
    return 1;
}

int WinRDI_Info(RDI_ConfigPointer config, unsigned code, void* arg1, void* arg2) {
    (void)config;
    switch (code) {
        case WinRDIInfo_ControllerCapabilities:
            if (arg1 != nullptr && g_DLLState != nullptr) {
                uint32_t caps;
                std::memcpy(&caps, arg1, sizeof caps);
                g_DLLState->controllerCapabilities = caps;
            }
            return 0;
        case WinRDIInfo_TargetCapabilities: {
            const uint32_t first = 199, second = 251;
            if (arg1 != nullptr) std::memcpy(arg1, &first, sizeof first);
            if (arg2 != nullptr) std::memcpy(arg2, &second, sizeof second);
            return 0;
        }
        default:
            return RDIError_UnimplementedMessage;
    }
}

int WinRDI_Config(RDI_ConfigPointer config, void* parent) {
    if (g_DLLState == nullptr) return 0;
    WinRDIConfig_SetToolConf(g_DLLState->dialogConfig, config);
    g_DLLState->parentWindow = parent;
    WinRDISpecifics_InitialiseForDialog(g_DLLState->specifics);
    WinRDISpecifics_DisplayWelcomeDialog(g_DLLState->specifics, g_DLLState->dialogConfig, parent);
    char title[300];
    std::snprintf(title, sizeof title, "%s Configuration", DLL_GetProductName());
    int result = WinRDIConfig_DisplayDialog(g_DLLState->dialogConfig, parent, title);
    WinRDISpecifics_UpdateToolconfVersionOverride(g_DLLState->specifics, g_DLLState->dialogConfig);
    WinRDISpecifics_FinaliseAfterDialog(g_DLLState->specifics);
    WinRDIConfig_SetToolConf(g_DLLState->dialogConfig, nullptr);
    return result;
}

// With the trace router active the router keeps the callback; the router comes with
// the trace work, so for now the callback always goes to the run control.
void WinRDI_Register_Yield_Callback(WinRDI_YieldProc proc, void* arg) {
    RunCtrl_WinRDI_Register_Yield_Callback(proc, arg);
}
