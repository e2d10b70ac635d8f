// The agent library's library-wide state (DLL_State) and the support services that
// work on it: messages to the user, the status line, yielding to the debugger, the
// settings accessors, the driver list and the debugger's capabilities.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "agent/config/driver_list.h"
#include "agent/core/base/host_services.h"
#include "agent/ppd/ppd_file.h"
#include "agent/tapclient/tapop_client_object.h"
#include "rdi/rdi.h"

struct WinRDISpecificsContext;
struct WinRDIConfigContext;
struct ServerDriverSource;

struct DLL_SystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

struct DLL_State {
    void* instance;
    uint32_t hostDetailsValid;
    char hostName[32];
    uint32_t hostFileSize;
    DLL_SystemTime hostFileDate;
    uint32_t companionValid;
    uint32_t companionFileSize;
    DLL_SystemTime companionFileDate;
    uint32_t controllerCapabilities;
    uint32_t driverListBuilt;
    void* parentWindow;
    WinRDI_ProgressFunc progressFunc;
    WinRDI_ProgressInfo progress;  // argument followed by the two counters
    int requestedVersion;
    int currentVersion;
    WinRDI_YieldProc yieldProc;
    void* yieldArg;
    const char* productName;
    char description[200];
    // The driver directory and the images of the open processors: the configuration reads
    // driver files through it (the specifics context is given it), and every agent the library
    // makes keeps a pointer to it. It goes with the state, after the contexts and the agent.
    ppd::DriverFileStore driverFiles;
    // The process's one TAPOp client: the driver list reaches the server through it (the
    // specifics context's driver source is given it), every agent the library makes hands it to
    // its driver connections, and the library's rpc_* exports act on it. It lives from attach to
    // detach: a host's last exit handler still finds it, and the library's destructor finalises
    // it, after the contexts and the agent.
    pp::tapclient::TAPOpClient client;
    // The debugger's point handle given last, numbered for the library from attach to detach, so
    // that a handle of an earlier processor or agent session is not given again soon.
    std::atomic<uint32_t> lastPointHandle;
    WinRDISpecificsContext* specifics;
    WinRDIConfigContext* dialogConfig;
    WinRDIConfigContext* agentConfig;
};

// The process-wide pointer: null before attach, after detach and after a failed attach.
// The agent's edge holds the library's state.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern DLL_State* g_DLLState;

// Library attach and detach. modulePath is the library's own file (for the product
// name and the configuration's module directory); may be null. The state holds all the
// configuration keeps: the driver-file store, the specifics context (the driver source, the
// current server name, the driver list) and the two configuration contexts, each with the
// library's answers about the debugger (DLL_GetCurrentRDIVersion and the others below).
DLL_State* DLL_Initialise(void* instance, const char* modulePath);
void DLL_Finalise(DLL_State* state);
// Attach/detach as the library constructor and destructor run them: set or clear g_DLLState.
// source is how the driver list reaches the server, through the state's client (null: it cannot
// until one is set on the specifics context).
bool DLL_Attach(void* instance, const char* modulePath, const ServerDriverSource* source);
void DLL_Detach();
// Host details from the running program's path (headless builds: size 0, 2000-01-01).
void DLL_GetHostDetails(DLL_State* state, const char* hostPath);
// The debugger has connected to its processor (opened it) or disconnected (closed it): the
// channel viewers the user enabled start, or end.
void DLL_ProcessorConnected();
void DLL_ProcessorDisconnected();
// The debugger's run ended because the server can no longer be reached: the running channel
// viewers are told so.
void DLL_ServerLost();

// ---- plain accessors ----
int DLL_GetCurrentRDIVersion();
void* DLL_GetParentWindow();
void* DLL_GetInstanceHandle();
void DLL_SetProductName(const char* name);
const char* DLL_GetProductName();
// The text of an agent error (256..4094) with the product name where it has one: the
// characters placed (with the terminator when not cut), 0 for an unknown number (errmess.cpp).
int DAD_ErrorText(const char* productName, char* buf, int buflen, int errnum);
WinRDI_ProgressFunc DLL_GetProgressFunc();
WinRDI_ProgressInfo* DLL_GetProgressInfo();
uint32_t DLL_GetControllerCapabilities();

// ---- host identification and capabilities ----
bool DLL_IsThisQview();
bool DLL_IsQviewKRXBuild();
bool DLL_IsQviewTraceBuild();
bool DLL_DoesDebuggerSupportKRX();
bool DLL_DoesDebuggerSupportTrace();
bool DLL_DoesDebuggerSupportSDM();
bool DLL_IsMultiprocessorModeEnabled();
// The host offers channel viewers: it says so (controller capability), or it is the host known
// by its program name.
bool DLL_DoesDebuggerOfferChannelViewers();

// ---- messages ----
// An RDI 1.51 host answers through its message callback. An RDI 1.50 host has no
// message callback: the text goes to the host log (word 0 of the host interface) and
// the answer is that of the box's default (first) button: OK and OK/Cancel give -1,
// Yes/No and Yes/No/Cancel give Yes (2), Retry/Cancel gives Retry (5),
// Abort/Retry/Ignore gives Abort (4); a status text gives 0.
int DisplayHostMessage(const RDI_HostIF* hostif, const char* text, const char* caption, int style);
int DisplayMessage(const RDI_HostIF* hostif, const char* text, const char* caption);
bool AskYesNoMessageBox(const RDI_HostIF* hostif, const char* text, const char* caption);
int AskYesNoCancelMessageBox(const RDI_HostIF* hostif, const char* text, const char* caption);
void DisplayStatus(const RDI_HostIF* hostif, const char* text);
int DisplaySyncStartBox(SyncStartCancelProc cancel, void* arg, const RDI_HostIF* hostif);
int DestroySyncStartBox(const RDI_HostIF* hostif);
void AnimateSyncStartMsg(const RDI_HostIF* hostif, int counter);
int ModelessMessageBox_Display(SyncStartCancelProc cancel, void* arg, void* instance, void* parent);
int ModelessMessageBox_Destroy();

// The RDI version the agent speaks (WinRDI_GetVersion): the one the debugger asked for (150
// without a request), unless the configuration overrides it; it becomes the current version.
int DLL_NegotiateRDIVersion();

// ---- yielding ----
int YieldControl(int maximumMessages, int minimumPasses);
void RunCtrl_WinRDI_Register_Yield_Callback(WinRDI_YieldProc proc, void* arg);
WinRDI_YieldProc DLL_GetYieldProc();
void* DLL_GetYieldArg();

// ---- settings (defaults when absent or unreadable) ----
const char* DLL_GetConfiguredConnectionName(int* error);
// 1 little-endian, 0 big-endian, 255 when no byte order is configured ("BYTESEX" absent).
uint8_t DLL_GetTargetEndianess();
int DLL_GetReadAheadCacheSetting();
int DLL_GetWarningsOnStartupSetting();
int DLL_CantSetSWBpts();
int DLL_GetResetAndStopOnStartupSetting(const DriverListEntry* driver);
// The configured values of a family's own settings (agent/config/family_settings.h), one word a
// setting; without a configuration (or its Processor Settings tab) the values are left as given.
void DLL_GetFamilySettings(const FamilySettings* settings, uint32_t* values);
uint32_t DLL_GetCacheCleanCodeAddress();
uint32_t DLL_GetCacheCleanDataAddress();
int DLL_GetTraceConfiguration(const char** libraryName);

// ---- driver list ----
int DLL_RebuildDrvDetails(DriverListEntry** list);
int DLL_GetConfiguredDrvDetails(DriverListEntry** list);
void DLL_InformConnected(int connected);
void DLL_SetToolConf(RDI_ConfigPointer config);

// The host services of this library, handed to every agent it makes.
const AgentHostServices& DLL_HostServices();
