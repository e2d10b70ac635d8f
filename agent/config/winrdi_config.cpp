/*
 * Builds a configuration context from a fixed table of tabs and answers questions about the
 * settings in the toolconf attached to it. WinRDIConfig_Initialise creates the tabs' data and
 * WinRDIConfig_Finalise destroys it; in between, WinRDIConfig_SetToolConf supplies the root and,
 * in multiprocessor mode, the list of processor blocks. The getters first require their tab's
 * data, then read the toolconf afresh. Strings they hand out live in that tab data, so they last
 * until the same getter runs again or the context goes. The host is asked for its mode at each
 * use, so an answer can change between calls.
 */
#include "agent/config/winrdi_config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agent/config/board_tab.h"
#include "agent/config/channel_viewers.h"
#include "agent/config/driver_list.h"
#include "agent/config/trace_tab.h"
#include "platform/debuglog.h"

namespace {

int DefaultRdiVersion() { return 151; }
int DefaultMultiprocessor() { return 0; }
int DefaultSupportsTrace() { return 0; }
const char* DefaultProductName() { return "Polyprobe"; }

// Stands in when the caller gives no host. The null entries are optional callbacks that have to be
// tested before use; the first four are called without a test, so a host must supply them.
const WinRDIConfigHost kDefaultHost = {DefaultRdiVersion,
                                       DefaultMultiprocessor,
                                       DefaultSupportsTrace,
                                       DefaultProductName,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
bool IsRdi150Host(const WinRDIConfigContext* context) { return context->host.currentRdiVersion() == 150; }
bool IsMultiprocessor(const WinRDIConfigContext* context) { return context->host.multiprocessorMode() != 0; }

// What the Trace tab needs of the host, as the host says it now.
TraceHostView TraceView(const WinRDIConfigContext* context) {
    const WinRDIConfigHost& host = context->host;
    TraceHostView view;
    view.supportsTrace = host.supportsTrace() != 0;
    view.multiprocessor = IsMultiprocessor(context);
    view.rdiVersion = host.currentRdiVersion();
    view.controllerCapabilities = host.controllerCapabilities != nullptr ? host.controllerCapabilities() : 0;
    return view;
}

// Copies text into a fixed field, cutting it and always terminating.
void CopyField(char* dest, size_t size, const char* text) {
    if (size == 0) return;
    // The text passes through "%s", so a percent sign in a setting is copied as it stands.
    std::snprintf(dest, size, "%s", text != nullptr ? text : "");
}

// ---- tab data ----
struct ConnectTabData {
    char connectionName[kMaxConnectionNameLength + 1];
    char serverName[101];  // server locations are at most 100 characters
    char driverName[255];
};
// The Advanced getters need this data to exist, but take their values from the toolconf and not
// from these fields.
struct AdvancedTabData {
    int hostVersion;
    int chosenVersion;
    int cache = 1;
    int warnings = 1;
    int littleEndian = 1;
    int noSoftwareBreakpoints = 0;
};
// cleanCode and cleanData hold the same defaults that the two address getters pass to
// TabProcsettings_ReadAddress; change them together.
struct ProcSettingsTabData {
    uint32_t cleanCode = 0x50;
    uint32_t cleanData = 0xE0000000u;
    uint32_t handlerBase = 0xFF000000u;
};
// Gives the About page something to allocate, so its tabData is non-null like that of the other
// tabs.
struct EmptyTabData {
    int unused;
};

template <typename T>
int CreateData(WinRDIConfigTabEntry* entry, int dialogId) {
    // The braces matter: they zero the members that have no initialiser, such as the text buffers
    // of ConnectTabData and the versions of AdvancedTabData.
    entry->tabData = new (std::nothrow) T{};
    if (entry->tabData == nullptr) return 1;
    // Set only after the allocation worked, because WinRDIConfig_FindTabData finds a tab by this
    // number.
    entry->dialogId = dialogId;
    return 0;
}
// T has to be the type CreateData was given, since tabData is untyped and the cast is not checked.
// Null data is allowed.
template <typename T>
void DestroyData(WinRDIConfigTabEntry* entry) {
    delete static_cast<T*>(entry->tabData);
    entry->tabData = nullptr;
}
int Always(WinRDIConfigTabEntry*) { return 1; }

// The null at the end leaves out WinRDIInitialise, which WinRDIConfig_WinRDIInitialise tests for
// before calling.
const WinRDIConfigProcVec kConnect = {
    [](WinRDIConfigTabEntry* e) { return CreateData<ConnectTabData>(e, kTabConnect); }, Always,
    DestroyData<ConnectTabData>, nullptr};
const WinRDIConfigProcVec kProcsettings = {
    [](WinRDIConfigTabEntry* e) { return CreateData<ProcSettingsTabData>(e, kTabProcsettings); }, Always,
    DestroyData<ProcSettingsTabData>, nullptr};
const WinRDIConfigProcVec kAdvanced = {
    [](WinRDIConfigTabEntry* e) { return CreateData<AdvancedTabData>(e, kTabAdvanced); }, Always,
    DestroyData<AdvancedTabData>, nullptr};
// The board page: its own module server, loaded the first time the page is offered to a host
// with self-describing modules (never in multiprocessor mode), unloaded with the context.
struct BoardTabData {
    BoardTab tab;
};
int BoardIsShown(WinRDIConfigTabEntry* entry) {
    const WinRDIConfigHost& host = entry->context->host;
    // These tests come before the call to Server, so a host that cannot use modules does not cause
    // a load.
    if (IsMultiprocessor(entry->context) || host.supportsModules == nullptr || host.supportsModules() == 0) return 0;
    auto* data = static_cast<BoardTabData*>(entry->tabData);
    return data->tab.Server(entry->context->moduleDirectory) != nullptr ? 1 : 0;
}
const WinRDIConfigProcVec kBoard = {[](WinRDIConfigTabEntry* e) { return CreateData<BoardTabData>(e, kTabBoard); },
                                    BoardIsShown, DestroyData<BoardTabData>, nullptr};
// Channel viewers are offered to the hosts that offer them. The list is read from the user's
// settings when the context is made and written back (when changed) when it goes; the enabled
// viewers start when the debugger connects and stop when it disconnects (or with the context).
struct ChanviewTabData {
    int shown = 0;  // the answer of IsPageShown
    ChannelViewers viewers;
};
void ChanviewLog(void*, const char* text) { pp::DebugLog("Channel Viewers: %s\n", text); }
int ChanviewCreate(WinRDIConfigTabEntry* entry) {
    if (CreateData<ChanviewTabData>(entry, kTabChanview) != 0) return 1;
    auto* data = static_cast<ChanviewTabData*>(entry->tabData);
    // The report function is set before Startup so that anything Startup reports can reach the
    // log.
    data->viewers.SetReport(ChanviewLog, nullptr);
    data->viewers.Startup(pp::Settings());
    return 0;
}
int ChanviewIsShown(WinRDIConfigTabEntry* entry) {
    auto* data = static_cast<ChanviewTabData*>(entry->tabData);
    const WinRDIConfigHost& host = entry->context->host;
    // A host without this callback counts as one that offers no channel viewers.
    data->shown = host.isChannelViewerHost != nullptr && host.isChannelViewerHost() != 0 ? 1 : 0;
    return data->shown;
}
void ChanviewDestroy(WinRDIConfigTabEntry* entry) {
    auto* data = static_cast<ChanviewTabData*>(entry->tabData);
    // Both calls need the viewers object and its settings, so they run before DestroyData deletes
    // it.
    if (data != nullptr) {
        pp::Settings settings;
        data->viewers.Finalisation(settings);
        data->viewers.End();
    }
    DestroyData<ChanviewTabData>(entry);
}
const WinRDIConfigProcVec kChanview = {ChanviewCreate, ChanviewIsShown, ChanviewDestroy, nullptr};
// The Trace tab: its candidate capture libraries stay loaded until the data goes.
const WinRDIConfigProcVec kTrace = {[](WinRDIConfigTabEntry* e) { return CreateData<TraceTabData>(e, kTabTrace); },
                                    [](WinRDIConfigTabEntry* e) { return e->context->host.supportsTrace(); },
                                    DestroyData<TraceTabData>, nullptr};
const WinRDIConfigProcVec kAbout = {
    [](WinRDIConfigTabEntry* e) { return CreateData<EmptyTabData>(e, kTabAbout); },
    [](WinRDIConfigTabEntry* e) { return std::strcmp(e->context->host.productName(), "Polyprobe") == 0 ? 1 : 0; },
    DestroyData<EmptyTabData>, nullptr};

// WinRDIConfig_Initialise counts entries up to the null, so a new page goes in before it. The
// order is that of creation; lookups go by dialog number and do not depend on it.
const WinRDIConfigProcVec* const kTabOrder[] = {&kConnect,  &kProcsettings, &kAdvanced, &kBoard,
                                                &kChanview, &kTrace,        &kAbout,    nullptr};

// T has to match the type the tab was created with. A null context gives null, which lets a getter
// return kCfgNoTab before it touches the context.
template <typename T>
T* FindData(WinRDIConfigContext* context, int dialogId) {
    WinRDIConfigTabEntry* entry = WinRDIConfig_FindTabData(context, dialogId);
    return entry != nullptr ? static_cast<T*>(entry->tabData) : nullptr;
}

// The block the per-processor settings come from: the root, or in multiprocessor
// mode the first processor block (none when there is none).
toolconf SettingsBlock(WinRDIConfigContext* context) {
    if (!IsMultiprocessor(context)) return context->root;
    return context->processorBlocks != nullptr ? context->processorBlocks->block : nullptr;
}

// arg is the address of the list's head pointer. The callback follows the links to the first null
// one and hangs the new node there, so the list keeps the order of the enumeration.
int AddProcessorBlockCallback(toolconf, const char*, const char*, toolconf child, void* arg) {
    // Tags without a child block are no processors; skipping them means that a node added here has
    // a non-null block.
    if (child == nullptr) return 0;
    auto** tail = static_cast<WinRDIConfigProcessorNode**>(arg);
    auto* node = new (std::nothrow) WinRDIConfigProcessorNode{nullptr, nullptr, child};
    // When memory runs out this block is left out and the walk continues.
    if (node == nullptr) return 0;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    return 0;
}

// "Polyprobe_DLL_Settings" is read as a signed number, default 0.
long DllSettings(toolconf block) {
    // The getters pick this number apart: 1 turns the cache off, the three bits above it choose
    // the RDI version, 16 turns startup warnings off and 32 rules out software breakpoints. The
    // default 0 therefore means cache on, warnings on, breakpoints allowed and no version chosen.
    return block != nullptr ? ToolConf_DLookupInt(block, "Polyprobe_DLL_Settings", 0) : 0;
}

// The three address keys: a number with base prefixes; a 0 result is tried again
// as plain hexadecimal text; when that fails too, the default.
}  // namespace

// Returns a context to be released with WinRDIConfig_Finalise, or null when memory runs out or a
// tab cannot be created. It has no toolconf until WinRDIConfig_SetToolConf is called.
WinRDIConfigContext* WinRDIConfig_Initialise(WinRDISpecificsContext* specifics, const char* modulePath,
                                             const WinRDIConfigHost* host) {
    auto* context = new (std::nothrow) WinRDIConfigContext{};
    if (context == nullptr) return nullptr;
    context->specifics = specifics;
    context->instance = nullptr;
    // The callbacks are copied, so the caller's host structure need not outlive this call;
    // specifics is kept as a pointer.
    context->host = host != nullptr ? *host : kDefaultHost;
    if (modulePath != nullptr) {
        const char* slash = std::strrchr(modulePath, '/');
        // Keeps what precedes the last slash: "/opt/agent/lib.so" has it at 10 and gives
        // "/opt/agent". A name without a slash leaves moduleDirectory untouched, and a longer
        // directory is cut at 255 characters.
        if (slash != nullptr) {
            size_t length = static_cast<size_t>(slash - modulePath);
            if (length > 255) length = 255;
            std::memcpy(context->moduleDirectory, modulePath, length);
            context->moduleDirectory[length] = '\0';
        }
    }
    int count = 0;
    while (kTabOrder[count] != nullptr) ++count;
    context->pageCount = count;
    context->tabs = new (std::nothrow) WinRDIConfigTabEntry[count]{};
    if (context->tabs == nullptr) {
        delete context;
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        WinRDIConfigTabEntry& entry = context->tabs[i];
        entry.procs = kTabOrder[i];
        // The entry is completed before CreateTabData sees it, so a create function can rely on
        // its context.
        entry.context = context;
        if (entry.procs->CreateTabData(&entry) != 0) {
            // Undoes the finished tabs in reverse: if tab 3 fails, 2, 1 and 0 are destroyed. The
            // failing tab is not, so a create function has to clean up after itself before it
            // returns nonzero.
            for (int j = i - 1; j >= 0; --j) context->tabs[j].procs->DestroyTabData(&context->tabs[j]);
            delete[] context->tabs;
            delete context;
            return nullptr;
        }
    }
    return context;
}

// The tabs go first, while the context their entries point to still exists. The toolconf is not
// released; it remains the caller's.
void WinRDIConfig_Finalise(WinRDIConfigContext* context) {
    if (context == nullptr) return;
    for (int i = 0; i < context->pageCount; ++i) context->tabs[i].procs->DestroyTabData(&context->tabs[i]);
    WinRDIConfig_FreeProcessorList(&context->processorBlocks, 0);
    delete[] context->tabs;
    delete context;
}

// The processor nodes keep handles to blocks below "TARGET_PROCESSORS". After that subtree has
// been replaced, as WinRDIConfig_RewriteProcessors does, this has to be called again before the
// list is used. A null root leaves the list empty in multiprocessor mode.
void WinRDIConfig_SetToolConf(WinRDIConfigContext* context, toolconf root) {
    if (context == nullptr) return;
    context->root = root;
    if (IsMultiprocessor(context)) {
        // Nodes from the previous root would otherwise stay at the front of the list. The 0 keeps
        // the blocks themselves unchanged.
        WinRDIConfig_FreeProcessorList(&context->processorBlocks, 0);
        if (root != nullptr) {
            toolconf processors = ToolConf_FlatChild(root, "TARGET_PROCESSORS");
            if (processors != nullptr)
                ToolConf_EnumerateTags(processors, AddProcessorBlockCallback, &context->processorBlocks);
        }
    }
}

toolconf WinRDIConfig_GetToolConf(WinRDIConfigContext* context) { return context != nullptr ? context->root : nullptr; }

void WinRDIConfig_WinRDIInitialise(WinRDIConfigContext* context) {
    if (context == nullptr) return;
    for (int i = 0; i < context->pageCount; ++i)
        if (context->tabs[i].procs->WinRDIInitialise != nullptr)
            context->tabs[i].procs->WinRDIInitialise(&context->tabs[i]);
}

// The entry stays valid until WinRDIConfig_Finalise, because the tab array is allocated once and
// does not grow.
WinRDIConfigTabEntry* WinRDIConfig_FindTabData(WinRDIConfigContext* context, int dialogId) {
    if (context == nullptr) return nullptr;
    for (int i = 0; i < context->pageCount; ++i)
        if (context->tabs[i].dialogId == dialogId) return &context->tabs[i];
    return nullptr;
}

// The first block that has the tag decides: if the first lacks it and the second holds "lab", the
// answer is "lab" whatever the third says. An empty value that is not null ends the search as
// well.
const char* WinRDIConfig_ToolconfLookupShared(WinRDIConfigProcessorNode* list, const char* tag) {
    for (; list != nullptr; list = list->next) {
        if (list->block == nullptr) continue;
        const char* value = ToolConf_FlatLookup(list->block, tag);
        if (value != nullptr) return value;
    }
    return nullptr;
}

// Writes to each block, so that WinRDIConfig_ToolconfLookupShared gets the same answer from
// whichever comes first.
void WinRDIConfig_ToolconfUpdateShared(WinRDIConfigProcessorNode* list, const char* tag, const char* value) {
    for (; list != nullptr; list = list->next)
        if (list->block != nullptr) ToolConf_UpdateTagged(list->block, tag, value);
}

// Deletes the nodes and nulls the head, so a second call does nothing. With resetBlocks set, each
// block is passed to ToolConf_Reset before its node goes.
void WinRDIConfig_FreeProcessorList(WinRDIConfigProcessorNode** head, int resetBlocks) {
    if (head == nullptr) return;
    WinRDIConfigProcessorNode* node = *head;
    while (node != nullptr) {
        // Read before the delete, after which the node's link is gone.
        WinRDIConfigProcessorNode* next = node->next;
        if (resetBlocks) ToolConf_Reset(node->block);
        delete node;
        node = next;
    }
    *head = nullptr;
}

// Copies one tag into the block given as arg and calls itself for the tags of a child block. Tags
// that only the target has are kept; WinRDIConfig_RestoreBlock is the function that removes such
// extras.
int WinRDIConfig_CopyTagsCallback(toolconf, const char* tag, const char* value, toolconf child, void* arg) {
    auto target = static_cast<toolconf>(arg);
    if (target == nullptr || tag == nullptr) return 0;
    ToolConf_UpdateTagged(target, tag, value);
    if (child != nullptr) {
        toolconf copy = ToolConf_AddChild(target, tag);
        if (copy != nullptr) ToolConf_EnumerateTags(child, WinRDIConfig_CopyTagsCallback, copy);
    }
    return 0;
}

namespace {

int CollectTag(toolconf, const char* tag, const char*, toolconf, void* arg) {
    // Stored as a string of its own, because the names are used while tags are being deleted.
    static_cast<std::vector<std::string>*>(arg)->emplace_back(tag);
    return 0;
}

int RestoreTag(toolconf, const char* tag, const char* value, toolconf child, void* arg) {
    auto block = static_cast<toolconf>(arg);
    toolconf now = ToolConf_FlatChild(block, tag);
    // The tag has a child block now but had none when saved, so it is deleted whole and then
    // written back as a plain value.
    if (now != nullptr && child == nullptr) {
        ToolConf_Delete(block, tag);
        now = nullptr;
    }
    ToolConf_UpdateTagged(block, tag, value);
    if (child != nullptr) {
        // A child that is already there is reused, and the nested restore removes what it has
        // gained since it was saved.
        if (now == nullptr) now = ToolConf_AddChild(block, tag);
        if (now != nullptr) WinRDIConfig_RestoreBlock(now, child);
    }
    return 0;
}

}  // namespace

// Makes block equal to saved: with A, B and C in block and A and B in saved, C is deleted and A
// and B get their saved values back. A null saved empties the block.
void WinRDIConfig_RestoreBlock(toolconf block, toolconf saved) {
    if (block == nullptr) return;
    // The names are collected first because deleting tags during the enumeration would change the
    // very list being walked.
    std::vector<std::string> tags;
    ToolConf_EnumerateTags(block, CollectTag, &tags);
    for (const std::string& tag : tags)
        if (saved == nullptr || ToolConf_FlatLookup(saved, tag.c_str()) == nullptr) ToolConf_Delete(block, tag.c_str());
    if (saved != nullptr) ToolConf_EnumerateTags(saved, RestoreTag, block);
}

// The blocks in processors must not lie below the root's current "TARGET_PROCESSORS", since that
// is deleted before they are read. A count of 0 leaves an empty list.
void WinRDIConfig_RewriteProcessors(toolconf root, const WinRDIConfigSelectedProcessor* processors, int count) {
    if (root == nullptr) return;
    ToolConf_Delete(root, "TARGET_PROCESSORS");
    toolconf list = ToolConf_AddChild(root, "TARGET_PROCESSORS");
    if (list == nullptr) return;
    for (int i = 0; i < count; ++i) {
        char name[300];
        // The TAP number keeps two processors with the same driver apart: "TARN514" at TAPs 0 and
        // 1 becomes "TARN514_0" and "TARN514_1".
        std::snprintf(name, sizeof name, "%s_%d", processors[i].driverName, processors[i].tap);
        toolconf child = ToolConf_AddChild(list, name);
        if (child != nullptr && processors[i].block != nullptr)
            ToolConf_EnumerateTags(processors[i].block, WinRDIConfig_CopyTagsCallback, child);
    }
}

int WinRDIConfig_DisplayDialog(WinRDIConfigContext* context, void*, const char*) {
    return context != nullptr ? context->sheetResult : 0;
}

// ---- Connect tab getters ----

int WinRDIConfig_GetServerName(WinRDIConfigContext* context, const char** name) {
    auto* data = FindData<ConnectTabData>(context, kTabConnect);
    if (data == nullptr || context->root == nullptr) return kCfgNoTab;
    // The older key name applies to an RDI 1.5 host only outside multiprocessor mode; processor
    // blocks are searched under the longer name.
    const char* value;
    if (IsMultiprocessor(context))
        value = WinRDIConfig_ToolconfLookupShared(context->processorBlocks, "Polyprobe_Server_Location");
    else
        value = ToolConf_Lookup(context->root, IsRdi150Host(context) ? "PPBSERVER" : "Polyprobe_Server_Location");
    // *name is not written in this case, unlike in WinRDIConfig_GetConnectionName, which answers
    // with an empty string.
    if (value == nullptr) return kCfgNotConfigured;
    CopyField(data->serverName, sizeof data->serverName, value);
    if (name != nullptr) *name = data->serverName;
    return kCfgOk;
}

// A missing name is no error: the result is kCfgOk with an empty string, and a context without a
// toolconf is treated the same way.
int WinRDIConfig_GetConnectionName(WinRDIConfigContext* context, const char** name) {
    auto* data = FindData<ConnectTabData>(context, kTabConnect);
    if (data == nullptr) return kCfgNoTab;
    // Cleared first so that a name from an earlier call does not survive when the setting has
    // gone.
    data->connectionName[0] = '\0';
    const char* value = nullptr;
    if (IsMultiprocessor(context))
        value = WinRDIConfig_ToolconfLookupShared(context->processorBlocks, "Polyprobe_Connection_Name");
    else if (context->root != nullptr)
        value = ToolConf_Lookup(context->root, IsRdi150Host(context) ? "PPBDBGCONN" : "Polyprobe_Connection_Name");
    if (value != nullptr) CopyField(data->connectionName, sizeof data->connectionName, value);
    if (name != nullptr) *name = data->connectionName;
    return kCfgOk;
}

// Name and TAP position have to belong together, so both come from the first processor block
// instead of a search through all of them. *name and *tap are written only when both are valid.
int WinRDIConfig_GetDriver(WinRDIConfigContext* context, const char** name, uint8_t* tap) {
    auto* data = FindData<ConnectTabData>(context, kTabConnect);
    if (data == nullptr || context->root == nullptr) return kCfgNoTab;
    toolconf block = context->root;
    const char* nameKey = IsRdi150Host(context) ? "PPBDRIVER0" : "Polyprobe_Driver0_Name";
    const char* tapKey = IsRdi150Host(context) ? "PPBTAPPOS0" : "Polyprobe_Tap0_Position";
    if (IsMultiprocessor(context)) {
        // No processor blocks: no toolconf, so the driver is not configured.
        if (context->processorBlocks == nullptr || context->processorBlocks->block == nullptr) return kCfgNotConfigured;
        block = context->processorBlocks->block;
        // Replaces the keys chosen above, since processor blocks use the long names whatever the
        // RDI version.
        nameKey = "Polyprobe_Driver0_Name";
        tapKey = "Polyprobe_Tap0_Position";
    }
    const char* driver = ToolConf_Lookup(block, nameKey);
    if (driver == nullptr) return kCfgNotConfigured;
    CopyField(data->driverName, sizeof data->driverName, driver);
    // -1 is unset; a position outside the server's TAPs is no choice either (it is never cut
    // to its low bits, which would name another TAP).
    long position = ToolConf_DLookupInt(block, tapKey, -1);
    if (position < 0 || position > kMaxTapPosition) return kCfgNotConfigured;
    if (name != nullptr) *name = data->driverName;
    if (tap != nullptr) *tap = static_cast<uint8_t>(position);
    return kCfgOk;
}

// ---- Advanced tab getters ----

int WinRDIConfig_GetRDIVersion(WinRDIConfigContext* context, int* version) {
    if (FindData<AdvancedTabData>(context, kTabAdvanced) == nullptr) return kCfgNoTab;
    int result = 0;
    if (!IsMultiprocessor(context) && context->root != nullptr) {
        // The choice sits above the cache bit: settings of 5 shift to 2, which is 151, while 2
        // shifts to 1, which is 150. Other values give 0, no choice.
        long choice = (DllSettings(context->root) >> 1) & 7;
        result = choice == 1 ? 150 : choice == 2 ? 151 : 0;
    }
    if (version != nullptr) *version = result;
    return kCfgOk;
}

int WinRDIConfig_GetCacheSetting(WinRDIConfigContext* context, int* enabled) {
    if (FindData<AdvancedTabData>(context, kTabAdvanced) == nullptr) return kCfgNoTab;
    // The stored bit means "off", so it is inverted; a missing setting or block gives an enabled
    // cache.
    if (enabled != nullptr) *enabled = (DllSettings(SettingsBlock(context)) & 1) ? 0 : 1;
    return kCfgOk;
}

int WinRDIConfig_GetWarningsOnStartupSetting(WinRDIConfigContext* context, int* report) {
    if (FindData<AdvancedTabData>(context, kTabAdvanced) == nullptr) return kCfgNoTab;
    // Inverted like the cache bit, whereas the breakpoint bit is not: settings of 48 (16 + 32)
    // give 0 here and 1 from WinRDIConfig_CantSetSWBpts.
    if (report != nullptr) *report = (DllSettings(SettingsBlock(context)) & 16) ? 0 : 1;
    return kCfgOk;
}

int WinRDIConfig_CantSetSWBpts(WinRDIConfigContext* context, int* never) {
    if (FindData<AdvancedTabData>(context, kTabAdvanced) == nullptr) return kCfgNoTab;
    if (never != nullptr) *never = (DllSettings(SettingsBlock(context)) & 32) ? 1 : 0;
    return kCfgOk;
}

int WinRDIConfig_GetByteSex(WinRDIConfigContext* context, uint8_t* littleEndian) {
    if (FindData<AdvancedTabData>(context, kTabAdvanced) == nullptr) return kCfgNoTab;
    toolconf block = SettingsBlock(context);
    const char* value = block != nullptr ? ToolConf_Lookup(block, "BYTESEX") : nullptr;
    uint8_t little = 1;
    // Only the first letter counts, in either case; other text, even empty, means little-endian.
    if (value != nullptr && (value[0] == 'B' || value[0] == 'b')) little = 0;
    // Written even when kCfgNotConfigured is returned, so the caller has to look at the result to
    // tell a default from a setting.
    if (littleEndian != nullptr) *littleEndian = little;
    // Without the key the page shows little-endian, but no byte order is configured: the agent
    // then leaves the core's byte order as the program set it.
    return value != nullptr ? kCfgOk : kCfgNotConfigured;
}

// ---- Processor settings tab getters ----

int TabProcsettings_ParseHex(const char* text, uint32_t* value) {
    // The whole text has to be hexadecimal digits after an optional prefix; blanks, signs and a
    // bare "0x" are refused. On failure *value is not written.
    if (text == nullptr) return 0;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (*p == '\0') return 0;
    uint64_t result = 0;
    for (; *p != '\0'; ++p) {
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return 0;
        // Letters count from 10 in either case, so 'e' gives 4 + 10 = 14.
        int digit = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::toupper(*p) - 'A' + 10);
        result = (result << 4) | static_cast<uint64_t>(digit);
        // Tested after each digit, which keeps the 64-bit sum from overflowing however long the
        // text is. "1FFFFFFFF" is refused, while "0000000050" passes because leading zeros add
        // nothing.
        if (result > 0xFFFFFFFFull) return 0;
    }
    if (value != nullptr) *value = static_cast<uint32_t>(result);
    return 1;
}

uint32_t TabProcsettings_ReadAddress(toolconf block, const char* key, uint32_t def) {
    if (block == nullptr) return def;
    auto value = static_cast<uint32_t>(ToolConf_DLookupUInt(block, key, def));
    // Text that already reads as a nonzero number is not tried as hexadecimal.
    if (value != 0) return value;
    const char* text = ToolConf_Lookup(block, key);
    uint32_t hex = 0;
    // A stored "0" parses here as well, so an explicit zero is returned and not replaced by the
    // default.
    if (text != nullptr && TabProcsettings_ParseHex(text, &hex)) return hex;
    return def;
}

int WinRDIConfig_GetCleanCodeAddress(WinRDIConfigContext* context, uint32_t* address) {
    if (FindData<ProcSettingsTabData>(context, kTabProcsettings) == nullptr) return kCfgNoTab;
    if (address != nullptr)
        *address = TabProcsettings_ReadAddress(SettingsBlock(context), "Polyprobe_CleanCodeAddr", 0x50);
    return kCfgOk;
}

int WinRDIConfig_GetCleanDataAddress(WinRDIConfigContext* context, uint32_t* address) {
    if (FindData<ProcSettingsTabData>(context, kTabProcsettings) == nullptr) return kCfgNoTab;
    if (address != nullptr)
        *address = TabProcsettings_ReadAddress(SettingsBlock(context), "Polyprobe_CleanDataAddr", 0xE0000000u);
    return kCfgOk;
}

int WinRDIConfig_GetResetAndStopOnStartupSetting(WinRDIConfigContext* context, int* flag) {
    if (FindData<ProcSettingsTabData>(context, kTabProcsettings) == nullptr) return kCfgNoTab;
    toolconf block = SettingsBlock(context);
    if (flag != nullptr)
        *flag = block != nullptr ? ToolConf_DLookupBool(block, "Polyprobe_ResetAndStopOnStartup", 0) : 0;
    return kCfgOk;
}

int WinRDIConfig_GetFamilySettings(WinRDIConfigContext* context, const FamilySettings& family, uint32_t* values) {
    if (FindData<ProcSettingsTabData>(context, kTabProcsettings) == nullptr) return kCfgNoTab;
    // In multiprocessor mode without processor blocks, the block passed on is null.
    FamilySettings_Read(SettingsBlock(context), family, values);
    return kCfgOk;
}

// ---- Trace tab getter ----

int WinRDIConfig_TraceDetails(WinRDIConfigContext* context, int* present, const char** path) {
    auto* data = FindData<TraceTabData>(context, kTabTrace);
    if (data == nullptr) return kCfgNoTab;
    int isPresent = 0;
    const char* chosen = nullptr;
    std::string value;
    // The host is asked afresh here, so the answer does not depend on data->host or on which
    // libraries are listed.
    if (TraceTabData::ReadSelected(SettingsBlock(context), TraceView(context), &value)) {
        // value ends with this function; the copy in the tab data is what lets the returned path
        // outlive the call.
        CopyField(data->chosenPath, sizeof data->chosenPath, value.c_str());
        isPresent = 1;
        chosen = data->chosenPath;
    }
    if (present != nullptr) *present = isPresent;
    if (path != nullptr) *path = chosen;
    return kCfgOk;
}

// Reading, checking and saving the list all go by data->host, so callers should fetch the tab
// through here, not through FindData, and again after the host's mode may have changed.
TraceTabData* TabTrace_Data(WinRDIConfigContext* context) {
    auto* data = FindData<TraceTabData>(context, kTabTrace);
    if (data != nullptr) data->host = TraceView(context);
    return data;
}

void TabTrace_ReadList(WinRDIConfigContext* context) {
    TraceTabData* data = TabTrace_Data(context);
    if (data == nullptr) return;
    toolconf walked = context->root;
    // The same block that SettingsBlock picks. Without processor blocks it is null, and ReadList
    // then leaves the list empty.
    if (IsMultiprocessor(context))
        walked = context->processorBlocks != nullptr ? context->processorBlocks->block : nullptr;
    data->ReadList(context->root, walked);
}

int TabTrace_GetCaptureDLLList(WinRDIConfigContext* context, std::vector<std::string>* paths) {
    TraceTabData* data = TabTrace_Data(context);
    if (data == nullptr) return 0;
    // A null paths asks for the number alone. Without a Trace tab the caller's vector is not
    // cleared.
    if (paths != nullptr) {
        paths->clear();
        for (const auto& record : data->Records()) paths->push_back(record->path);
    }
    return static_cast<int>(data->Records().size());
}

int WinRDIConfig_StartChannelViewers(WinRDIConfigContext* context) {
    ChannelViewers* viewers = TabChanview_Viewers(context);
    if (viewers == nullptr) return 0;
    const WinRDIConfigHost& host = context->host;
    // Asks the host again and does not use the answer kept by ChanviewIsShown, which is set only
    // when the page has been queried.
    if (host.isChannelViewerHost == nullptr || host.isChannelViewerHost() == 0) return 0;
    void* parent = host.parentWindow != nullptr ? host.parentWindow() : nullptr;
    return viewers->Start(parent, context->instance);
}

// Does not ask the host, so viewers that were started are still ended if its answer has changed
// since.
void WinRDIConfig_EndChannelViewers(WinRDIConfigContext* context) {
    if (ChannelViewers* viewers = TabChanview_Viewers(context)) viewers->End();
}

void WinRDIConfig_NotifyChannelViewers(WinRDIConfigContext* context, const char* text) {
    if (ChannelViewers* viewers = TabChanview_Viewers(context)) viewers->Notify(text);
}

// The pointer leads into the tab's data and is valid until the context is finalised.
ChannelViewers* TabChanview_Viewers(WinRDIConfigContext* context) {
    WinRDIConfigTabEntry* entry = WinRDIConfig_FindTabData(context, kTabChanview);
    return entry != nullptr && entry->tabData != nullptr ? &static_cast<ChanviewTabData*>(entry->tabData)->viewers
                                                         : nullptr;
}

BoardTab* TabBoard_Data(WinRDIConfigContext* context) {
    WinRDIConfigTabEntry* entry = WinRDIConfig_FindTabData(context, kTabBoard);
    return entry != nullptr && entry->tabData != nullptr ? &static_cast<BoardTabData*>(entry->tabData)->tab : nullptr;
}
