#include "agent/core/edge/winrdi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/config/config_sheet_plugin.h"
#include "agent/config/local_server.h"
#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/edge/trace_edge.h"
#include "agent/drivers/registry.h"
#include "agent/ppd/ppd_file.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "platform/debuglog.h"

namespace {
const char* const kDescription =
    "Connect the Tarn Debugger to a %s unit attached to target hardware.  Ensure that the unit is powered up and "
    "that the server has been configured.";
// The version mark the About tab reads.
[[gnu::used]] const char kVersionMark[] = "@(#)Polyprobe-version 0.1.0\tPolyprobe debug agent";

// The sheet plug-in stays loaded once loaded: Qt cannot be unloaded from a process.
// The agent's edge: the sheet plug-in stays loaded (see above).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
ConfigSheetShowProc g_showSheet = nullptr;

// Opens the plug-in beside the agent once and loads that very file (through its descriptor),
// so the file checked is the file loaded. It must be a regular file that only its owner (us or
// root) can change. Null when it is missing or refused; *why then says which and why.
ConfigSheetShowProc LoadSheetPlugin(const char* moduleDirectory, std::string* why) {
    if (g_showSheet != nullptr) return g_showSheet;
    if (moduleDirectory == nullptr || moduleDirectory[0] != '/') {
        *why = "the agent library's own directory is not known";
        return nullptr;
    }
    std::string path = std::string(moduleDirectory) + "/" + kConfigSheetPluginName;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        *why = path +
               (error == ENOENT ? std::string(" is missing") : " cannot be opened: " + std::string(strerror(error)));
        return nullptr;
    }
    struct stat info {};
    void* handle = nullptr;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = path + " is not a regular file";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
        *why = path + " is refused: other users may change it (mode " + mode + ")";
    } else if (info.st_uid != 0 && info.st_uid != geteuid()) {
        *why = path + " is refused: it belongs to another user";
    } else {
        std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
        handle = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char* error = dlerror();
            *why = path + " cannot be loaded: " + (error != nullptr ? error : "unknown error");
        }
    }
    close(fd);
    if (handle == nullptr) return nullptr;
    g_showSheet = reinterpret_cast<ConfigSheetShowProc>(dlsym(handle, kConfigSheetEntryName));
    if (g_showSheet == nullptr) *why = path + " has no entry " + kConfigSheetEntryName;
    return g_showSheet;
}

// A display the plug-in could show its sheet on (as the plug-in itself decides).
bool DisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

int SheetRdiVersion() { return DLL_GetCurrentRDIVersion(); }
int SheetMultiprocessor() { return DLL_IsMultiprocessorModeEnabled() ? 1 : 0; }
int SheetSupportsTrace() { return DLL_DoesDebuggerSupportTrace() ? 1 : 0; }
const char* SheetProductName() { return DLL_GetProductName(); }
int SheetViewerHost() { return DLL_DoesDebuggerOfferChannelViewers() ? 1 : 0; }
void* SheetParentWindow() { return DLL_GetParentWindow(); }
int SheetSupportsModules() { return DLL_DoesDebuggerSupportSDM() ? 1 : 0; }
int SheetServerDrivers(WinRDIConfigContext* context, const char* server, DriverListEntry** list) {
    if (g_DLLState == nullptr) return kSpecNoDriverList;
    return WinRDISpecifics_GetServerDriverDetails(g_DLLState->specifics, context, server, list);
}
int SheetBrowseDrivers(const char* server, DriverListEntry** list) {
    if (g_DLLState == nullptr) return kSpecNoDriverList;
    return WinRDISpecifics_BrowseServerDrivers(g_DLLState->specifics, server, list);
}
// The server on this computer: the one "servpath" names, else the one beside the agent or
// installed with it.
int SheetStartLocalServer() {
    return LocalServer_StartConfigured(g_DLLState != nullptr ? g_DLLState->dialogConfig->moduleDirectory : "");
}
int SheetServerRunning() { return LocalServer_IsRunning() ? 1 : 0; }
int SheetDriverHeader(const char* name, uint8_t header[64]) {
    if (g_DLLState == nullptr || !ppd::IsPlainDriverName(name)) return ppd::kFileMissing;
    return g_DLLState->driverFiles.GetConfigAndReturnHeader(name, header);
}
int SheetDriverNeedsCleanCode(const DriverListEntry* entry) {
    return TabProcsettings_DriverNeedsCleanCode(g_DLLState != nullptr ? g_DLLState->specifics : nullptr, entry);
}

// The sheet of the plug-in: its result, or -1 when it cannot be shown here.
int ShowSheet(WinRDIConfigContext* context, const char* caption) {
    std::string why;
    ConfigSheetShowProc show = LoadSheetPlugin(context->moduleDirectory, &why);
    if (show == nullptr) {
        // With a display the user expects a window: say why there is none, on the debugger's
        // output and in the diagnostic log, so it never looks like a cancelled sheet.
        if (DisplayAvailable()) {
            const std::string text = pp::EscapeControl(why);
            std::fprintf(stderr, "%s: the configuration sheet cannot be shown: %s\n", caption, text.c_str());
            pp::DebugLog("configuration sheet not shown: %s", text.c_str());
        }
        return -1;
    }
    std::string agentPath = std::string(context->moduleDirectory) + "/libPolyprobe.so";
    const ConfigSheetServices services = {
        kConfigSheetAbi,
        sizeof(WinRDIConfigContext),
        {SheetRdiVersion, SheetMultiprocessor, SheetSupportsTrace, SheetProductName, SheetViewerHost, SheetParentWindow,
         SheetSupportsModules, DLL_GetControllerCapabilities},
        agentPath.c_str(),
        WinRDISpecifics_GetRegistryVersionOverride,
        SheetServerDrivers,
        Driver_Free,
        SheetDriverHeader,
        SheetStartLocalServer,
        SheetServerRunning,
        SheetBrowseDrivers,
        SheetDriverNeedsCleanCode,
        DAD_DriverType,
        DAD_FamilySettings};
    return show(&services, context, caption);
}
}  // namespace

int WinRDI_Valid_RDI_DLL(void) { return g_DLLState != nullptr ? 1 : 0; }

int rpc_initialise(void) {
    if (g_DLLState == nullptr) return 1;
    pp::tapclient::TAPOpClient& client = g_DLLState->client;
    return TAPOp_RPC_Initialise(client, client.ServerName().c_str());
}

void rpc_finalise(void) {
    if (g_DLLState != nullptr) TAPOp_RPC_Finalise(g_DLLState->client);
}

void set_rpc_timeout(uint32_t seconds) {
    if (g_DLLState != nullptr) TAPOp_RPC_SetTimeout(g_DLLState->client, seconds);
}

const char* WinRDI_Get_DLL_Description(void) {
    if (g_DLLState == nullptr) return nullptr;
    std::snprintf(g_DLLState->description, sizeof g_DLLState->description, kDescription, DLL_GetProductName());
    return g_DLLState->description;
}

void WinRDI_SetVersion(int version) {
    if (g_DLLState == nullptr) return;
    g_DLLState->requestedVersion = (version == 150 || version == 151) ? version : 0;
}

int WinRDI_GetVersion(void) { return DLL_NegotiateRDIVersion(); }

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
    // Without a display or the plug-in the sheet is the headless one.
    int result = ShowSheet(g_DLLState->dialogConfig, title);
    if (result < 0) result = WinRDIConfig_DisplayDialog(g_DLLState->dialogConfig, parent, title);
    WinRDISpecifics_UpdateToolconfVersionOverride(g_DLLState->specifics, g_DLLState->dialogConfig);
    WinRDISpecifics_FinaliseAfterDialog(g_DLLState->specifics);
    WinRDIConfig_SetToolConf(g_DLLState->dialogConfig, nullptr);
    return result;
}

// With the trace router active the router keeps the callback; otherwise it goes to the run control.
void WinRDI_Register_Yield_Callback(WinRDI_YieldProc proc, void* arg) { Edge_RegisterYieldCallback(proc, arg); }
