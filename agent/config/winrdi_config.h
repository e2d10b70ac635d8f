// Configuration contexts of the agent (headless form): each context owns one
// instance of each of the seven configuration tabs and the toolconf tree attached
// to it, and answers the settings getters that the agent core calls. The keys,
// defaults and reading rules are those of the tabs; there is no property sheet in
// this build, so the tabs hold data only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/config/family_settings.h"
#include "clx/toolconf.h"

struct WinRDISpecificsContext;
struct WinRDIConfigContext;

// Internal statuses of the getters.
inline constexpr int kCfgOk = 0;
inline constexpr int kCfgNotConfigured = 8;  // a mandatory connection key is absent
inline constexpr int kCfgNoTab = 25;         // the owning tab (or the toolconf) is missing
// The connection name the server shows for the debugger: at most 79 characters, wherever it
// is typed, stored or read (the getter's buffer holds 80 with the terminator).
inline constexpr size_t kMaxConnectionNameLength = 79;
// TAP positions a server knows: 0 to 63.
inline constexpr long kMaxTapPosition = 63;

// Dialog ids of the seven tabs, in tab order.
inline constexpr int kTabConnect = 106;
inline constexpr int kTabProcsettings = 141;
inline constexpr int kTabAdvanced = 10109;
inline constexpr int kTabBoard = 144;
inline constexpr int kTabChanview = 10101;
inline constexpr int kTabTrace = 10102;
inline constexpr int kTabAbout = 140;

// What the configuration needs to know about the host and the library. Each context keeps
// the answers it was made with (the agent's edge gives its own when the library starts).
// Defaults: RDI 1.5.1 host, not multiprocessor, no trace support, product "Polyprobe". The
// last four slots may be null: not the channel viewers' host, no parent window, no
// self-describing modules.
struct WinRDIConfigHost {
    int (*currentRdiVersion)();
    int (*multiprocessorMode)();
    int (*supportsTrace)();
    const char* (*productName)();
    int (*isChannelViewerHost)() = nullptr;  // the host that offers channel viewers
    void* (*parentWindow)() = nullptr;       // the window the host gave WinRDI_Initialise
    int (*supportsModules)() = nullptr;      // self-describing modules (RDI 1.5.1, controller capability 2)
    // What the debugger offers (given to capture libraries), 0 when null.
    uint32_t (*controllerCapabilities)() = nullptr;
};

// The four-slot procedure table of a tab.
struct WinRDIConfigTabEntry;
struct WinRDIConfigProcVec {
    int (*CreateTabData)(WinRDIConfigTabEntry* entry);
    int (*IsPageShown)(WinRDIConfigTabEntry* entry);
    void (*DestroyTabData)(WinRDIConfigTabEntry* entry);
    void (*WinRDIInitialise)(WinRDIConfigTabEntry* entry);
};

struct WinRDIConfigTabEntry {
    void* tabData;
    int dialogId;
    WinRDIConfigContext* context;
    const WinRDIConfigProcVec* procs;
};

struct WinRDIConfigProcessorNode {
    WinRDIConfigProcessorNode* next;
    struct DriverListEntry* driver;  // null in the processor-block list
    toolconf block;
};

struct WinRDIConfigContext {
    WinRDISpecificsContext* specifics;
    int pageCount;
    WinRDIConfigTabEntry* tabs;
    int sheetResult;
    void* instance;
    toolconf root;
    char moduleDirectory[1024];
    WinRDIConfigProcessorNode* processorBlocks;
    WinRDIConfigHost host;  // the answers the context was made with
};

// Context operations. modulePath is the agent library's own file (may be null); host is
// copied into the context (null: the defaults).
WinRDIConfigContext* WinRDIConfig_Initialise(WinRDISpecificsContext* specifics, const char* modulePath,
                                             const WinRDIConfigHost* host);
void WinRDIConfig_Finalise(WinRDIConfigContext* context);
void WinRDIConfig_SetToolConf(WinRDIConfigContext* context, toolconf root);
toolconf WinRDIConfig_GetToolConf(WinRDIConfigContext* context);
void WinRDIConfig_WinRDIInitialise(WinRDIConfigContext* context);
WinRDIConfigTabEntry* WinRDIConfig_FindTabData(WinRDIConfigContext* context, int dialogId);
const char* WinRDIConfig_ToolconfLookupShared(WinRDIConfigProcessorNode* list, const char* tag);
void WinRDIConfig_ToolconfUpdateShared(WinRDIConfigProcessorNode* list, const char* tag, const char* value);
void WinRDIConfig_FreeProcessorList(WinRDIConfigProcessorNode** head, int resetBlocks);
// ToolConf_EnumerateTags callback: copies tag = value (and its child block, recursively)
// into the block given as arg. Returns 0 so the walk goes on.
int WinRDIConfig_CopyTagsCallback(toolconf tc, const char* tag, const char* value, toolconf child, void* arg);
// Makes block hold exactly what saved holds (tags, values, child blocks; null saved: nothing).
// It is done in place: a child block that both hold stays the same block, so pointers into it
// stay good.
void WinRDIConfig_RestoreBlock(toolconf block, toolconf saved);
// One processor the sheet shows in multiprocessor mode: its driver and private block.
struct WinRDIConfigSelectedProcessor {
    const char* driverName;
    int tap;
    toolconf block;
};
// After OK in multiprocessor mode: "TARGET_PROCESSORS" of root is replaced whole by one
// child per processor, named "%s_%d" (driver name, TAP), each a copy of its block.
void WinRDIConfig_RewriteProcessors(toolconf root, const WinRDIConfigSelectedProcessor* processors, int count);
// Channel viewers (the Channel Viewers tab's list): when the host offers them, the enabled viewers
// start when the debugger connects (its processor opens), given the host's parent window and the
// agent library's instance; they end when it disconnects. Start returns the number started.
int WinRDIConfig_StartChannelViewers(WinRDIConfigContext* context);
void WinRDIConfig_EndChannelViewers(WinRDIConfigContext* context);
// The started viewers are told why their channel has ended (their debugger lost the server).
void WinRDIConfig_NotifyChannelViewers(WinRDIConfigContext* context, const char* text);
// Headless stand-in for the property sheet: nothing to show, the sheet result (0).
int WinRDIConfig_DisplayDialog(WinRDIConfigContext* context, void* parent, const char* title);

// Settings getters. Each returns 25 when the owning tab is missing, else 0 or the
// status named; results go through the pointers. Texts stay valid until the next call
// of the same getter on the same context.
int WinRDIConfig_GetServerName(WinRDIConfigContext* context, const char** name);
int WinRDIConfig_GetConnectionName(WinRDIConfigContext* context, const char** name);
int WinRDIConfig_GetDriver(WinRDIConfigContext* context, const char** name, uint8_t* tap);
int WinRDIConfig_GetRDIVersion(WinRDIConfigContext* context, int* version);
int WinRDIConfig_GetCacheSetting(WinRDIConfigContext* context, int* enabled);
int WinRDIConfig_GetWarningsOnStartupSetting(WinRDIConfigContext* context, int* report);
int WinRDIConfig_CantSetSWBpts(WinRDIConfigContext* context, int* never);
// The byte order of "BYTESEX" (1 little-endian, 0 big-endian); without the key: 1 and 8 (no byte
// order configured).
int WinRDIConfig_GetByteSex(WinRDIConfigContext* context, uint8_t* littleEndian);
int WinRDIConfig_GetCleanCodeAddress(WinRDIConfigContext* context, uint32_t* address);
int WinRDIConfig_GetCleanDataAddress(WinRDIConfigContext* context, uint32_t* address);
int WinRDIConfig_GetResetAndStopOnStartupSetting(WinRDIConfigContext* context, int* flag);
// The configured values of a core family's own settings (family_settings.h), one word a setting:
// 0, or 25 without the Processor Settings tab (values are then left as they are).
int WinRDIConfig_GetFamilySettings(WinRDIConfigContext* context, const FamilySettings& family, uint32_t* values);
int WinRDIConfig_TraceDetails(WinRDIConfigContext* context, int* present, const char** path);

// Readers of the tabs (block may be null: every default).
int TabProcsettings_ParseHex(const char* text, uint32_t* value);
// An address key: the value as a number (0x hexadecimal, a leading 0 octal); when that gives 0,
// the text as plain hexadecimal; else, and without the key or the block, def.
uint32_t TabProcsettings_ReadAddress(toolconf block, const char* key, uint32_t def);
