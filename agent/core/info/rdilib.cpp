// The SORDI library loader and the agent's module server.
#include "agent/core/info/rdilib.h"
#include "agent/core/base/core_caps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/base/utils.h"
#include "clx/toolconf.h"
#include "platform/debuglog.h"
#include "platform/dynlib.h"

namespace {

// One library kept loaded. The vector and table are handed out by the library itself, so both
// pointers are good only while the library member lives, and destroying the record ends all three
// together.
struct LoadedLibrary {
    std::unique_ptr<pp::DynamicLibrary> library;
    std::string name;
    const RDI_ProcVec* vector = nullptr;
    const SORDI_ProcVec* table = nullptr;
};

bool FileExists(const std::string& path) { return clx_isregularfile(path.c_str()); }

// Where a library name may come from: an absolute path as it stands, or a bare name from the
// install directory and the absolute directories of RIVEROD. Never the current directory.
std::string ResolveLibrary(AgentUtils* utils, const char* name, std::string* why) {
    // The first character is read without a check, since RDILib_LoadSORDI turns away null and
    // empty names. An absolute path is not tested for existence here; a missing file shows up when
    // Load fails.
    if (name[0] == '/') return name;
    if (std::strchr(name, '/') != nullptr) {
        *why = "a library path must be absolute";
        return {};
    }
    // Order decides which file wins: the install directory is searched first, then the RIVEROD
    // entries from left to right, and the first regular file found is taken.
    std::vector<std::string> dirs;
    const char* install = Dynlink_InstallDirectory(utils);
    if (install != nullptr && install[0] == '/') dirs.emplace_back(install);
    if (const char* rivers = std::getenv("RIVEROD")) {
        std::string list = rivers;
        size_t start = 0;
        // Splits the list at colons and drops empty and relative entries. "/a::lib:/b" gives "/a",
        // "", "lib" and "/b", of which "/a" and "/b" are kept. The last piece has no colon, so end
        // becomes the length 10 and start becomes 11, which stops the loop.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string dir = list.substr(start, end - start);
            if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
            start = end + 1;
        }
    }
    for (const std::string& dir : dirs) {
        std::string candidate = dir + "/" + name;
        if (FileExists(candidate)) return candidate;
    }
    *why = "file not found in the install directory or RIVEROD";
    return {};
}

}  // namespace

// Owns the loaded libraries. The yield callback is remembered here so that libraries loaded after
// its registration receive it too.
struct RDILib_Loader {
    std::vector<LoadedLibrary> records;
    WinRDI_YieldProc yieldProc = nullptr;
    void* yieldArg = nullptr;
    char loadError[512] = {};  // why the last load failed
    AgentUtils utils;          // the install directory, found once
};

RDILib_Loader* RDILib_Initialise() { return new (std::nothrow) RDILib_Loader; }

int RDILib_Count(const RDILib_Loader* loader) {
    return loader != nullptr ? static_cast<int>(loader->records.size()) : 0;
}

namespace {

// Checks a library's SORDI table and starts the target; its RDI vector, or nullptr with the
// reason.
const RDI_ProcVec* StartSORDI(const SORDI_ProcVec* table, RDI_ConfigPointer config, std::string* reason) {
    if (table == nullptr) {
        *reason = "Target does not expose a SORDI vector";
        return nullptr;
    }
    // A missing validity check counts as a failed one, while SetVersion and Initialise below may
    // be absent. The version is set before Initialise runs.
    if (table->Valid_RDI_DLL == nullptr || table->Valid_RDI_DLL() == 0) {
        *reason = "Target is not a valid SORDI target";
        return nullptr;
    }
    if (table->SetVersion != nullptr) table->SetVersion(RDI_VERSION_151);
    if (table->Initialise != nullptr) {
        const char* libraryError = nullptr;
        // Only a result of 1 counts as success. The library's message is copied into the string
        // because the caller unloads the library on failure, and its text may go with it.
        if (table->Initialise(&libraryError, config) != 1) {
            *reason = libraryError != nullptr && libraryError[0] != '\0' ? libraryError : "Unknown error";
            return nullptr;
        }
    }
    if (table->GetRDIProcVec == nullptr) {
        *reason = "Target does not expose an RDI vector";
        return nullptr;
    }
    const RDI_ProcVec* vector = table->GetRDIProcVec();
    if (vector == nullptr && reason->empty()) *reason = "Unknown error";
    return vector;
}

// Loads a library not loaded yet and keeps it when it offers an RDI vector. A library that
// fails a check is not kept loaded.
const RDI_ProcVec* LoadNewSORDI(RDILib_Loader* loader, const char* name, RDI_ConfigPointer config,
                                std::string* reason) {
    auto library = std::make_unique<pp::DynamicLibrary>();
    // On an unresolved name the path is empty and the reason already set, so Load is skipped and
    // the IsLoaded test ends the attempt.
    std::string path = ResolveLibrary(&loader->utils, name, reason);
    if (!path.empty() && !library->Load(path, reason) && reason->empty()) *reason = "(No error information available)";
    if (!library->IsLoaded()) return nullptr;
    auto query = library->SymbolAs<QuerySORDIProc>("QuerySORDI");
    const SORDI_ProcVec* table = query != nullptr ? query() : nullptr;
    const RDI_ProcVec* vector = StartSORDI(table, config, reason);
    // Returning here destroys the local owner and so unloads the library; only a library that gave
    // a vector reaches the records.
    if (vector == nullptr) return nullptr;
    if (loader->yieldProc != nullptr && table->Register_Yield_Callback != nullptr)
        table->Register_Yield_Callback(loader->yieldProc, loader->yieldArg);
    LoadedLibrary record;
    // Moves the pointer, not the library object, so the vector and table taken above stay valid in
    // the record and when the records are later shifted.
    record.library = std::move(library);
    record.name = name;
    record.vector = vector;
    record.table = table;
    loader->records.push_back(std::move(record));
    return vector;
}

}  // namespace

// Sets the error text on every call: empty on success, otherwise a string in the loader's own
// buffer. That text lasts until the next failed load overwrites it or the loader is finalised, so
// a caller that needs it longer must copy it.
const RDI_ProcVec* RDILib_LoadSORDI(RDILib_Loader* loader, const char* name, RDI_ConfigPointer config,
                                    const char** errorOut) {
    const char* localError = nullptr;
    const char** error = errorOut != nullptr ? errorOut : &localError;
    *error = "";
    std::string reason;
    const RDI_ProcVec* vector = nullptr;
    if (loader == nullptr) {
        reason = "No such state";
    } else if (name == nullptr || name[0] == '\0') {
        reason = "Dynamic library loader: file not found";
    } else {
        // Names are compared as passed, not as resolved. A repeated name returns the existing
        // vector without a second Initialise, so the new config is not used.
        for (const LoadedLibrary& r : loader->records)
            if (r.name == name) return r.vector;
        vector = LoadNewSORDI(loader, name, config, &reason);
    }
    if (vector == nullptr && reason.empty()) reason = "Unknown error";
    if (!reason.empty()) {
        if (loader == nullptr) {
            *error = "No such state";  // no loader to hold a longer text
        } else {
            // Puts the name before the reason, as in "agentmux.sdi: file not found in the install
            // directory or RIVEROD". Text too long for the buffer is cut and still terminated.
            std::snprintf(loader->loadError, sizeof loader->loadError, "%s: %s", name != nullptr ? name : "",
                          reason.c_str());
            *error = loader->loadError;
        }
    }
    return vector;
}

// Finds the table by the address of the vector, so only a pointer returned by this loader and not
// yet unloaded gives a match.
const SORDI_ProcVec* RDILib_GetSORDIProcVec(RDILib_Loader* loader, const RDI_ProcVec* vector) {
    if (loader == nullptr || vector == nullptr) return nullptr;
    for (const LoadedLibrary& r : loader->records)
        if (r.vector == vector) return r.table;
    return nullptr;
}

void RDILib_UnloadSORDI(RDILib_Loader* loader, const RDI_ProcVec* vector) {
    if (loader == nullptr || vector == nullptr) return;
    for (auto it = loader->records.begin(); it != loader->records.end(); ++it) {
        if (it->vector == vector) {
            // Erasing invalidates the iterator, hence the immediate return. The vector and its
            // table must not be used after this.
            loader->records.erase(it);  // unloads the library
            return;
        }
    }
}

void RDILib_RegisterYieldCallback(RDILib_Loader* loader, WinRDI_YieldProc proc, void* arg) {
    if (loader == nullptr) return;
    loader->yieldProc = proc;
    loader->yieldArg = arg;
    // Each record has a table, since StartSORDI rejects a library without one. A null proc is
    // passed on to the loaded libraries as well, but is not registered with later ones.
    for (const LoadedLibrary& r : loader->records)
        if (r.table->Register_Yield_Callback != nullptr) r.table->Register_Yield_Callback(proc, arg);
}

void RDILib_Finalise(RDILib_Loader* loader) {
    // Records are removed from the back, so libraries unload in the reverse of their load order.
    if (loader == nullptr) return;
    while (!loader->records.empty()) loader->records.pop_back();
    delete loader;
}

// ---------------------------------------------------------------------------
// The agent's module server

struct ModuleServer {
    RDILib_Loader* loader = nullptr;
    const RDI_ProcVec* vector = nullptr;
    // One module-server agent per processor driver, each with its own toolconf clone.
    std::vector<RDI_AgentHandle> agents;
    std::vector<toolconf> clones;
    // Handed to each agent as it is opened. It holds the addresses of the two descriptors below,
    // so this object must stay in place while agents are open.
    RDI_DbgState debugState{};
    RDI_ModuleDesc controller{};
    RDI_ModuleDesc core{};
};

namespace {

void CloseAgentsAndClones(ModuleServer& m) {
    // Agents close before their clones are reset, because each was opened on its clone, and before
    // Drop unloads the library that holds closeagent.
    if (m.vector != nullptr && m.vector->closeagent != nullptr)
        for (RDI_AgentHandle agent : m.agents) m.vector->closeagent(agent);
    m.agents.clear();
    for (toolconf clone : m.clones) ToolConf_Reset(clone);
    m.clones.clear();
}

// Takes everything down in dependency order and leaves both pointers null and both lists empty, so
// it works on a half-started server and can be repeated.
void Drop(ModuleServer& m) {
    CloseAgentsAndClones(m);
    if (m.vector != nullptr) RDILib_UnloadSORDI(m.loader, m.vector);
    m.vector = nullptr;
    RDILib_Finalise(m.loader);
    m.loader = nullptr;
}

void FillDescriptor(const DAD_AgentState* state, RDI_ModuleDesc* d, const char* type, const char* name) {
    std::memset(d, 0, sizeof *d);
    std::strncpy(d->type, type, sizeof d->type);
    std::strncpy(d->name, name, sizeof d->name);
    // Both descriptors carry the same vector and handle; only the type and name tell controller
    // and core apart.
    d->rdi = state->vectors.sdm;
    d->handle = MH_SDM_CORE;
}

}  // namespace

// Returns 0 on every path, success or not; ModuleServer_IsLoaded tells the outcome.
int ModuleServer_StartWith(DAD_AgentState* state, const char* library, RDI_ConfigPointer config,
                           const RDI_HostIF* hostif, unsigned type) {
    if (state == nullptr) return 0;
    if (state->moduleServer == nullptr) state->moduleServer = MakeModuleOwned<ModuleServer>();
    if (state->moduleServer == nullptr) return 0;  // no memory: no module server, as any failure
    ModuleServer& m = *state->moduleServer;
    // A second start replaces the running server rather than adding to it.
    if (m.loader != nullptr) Drop(m);
    m.loader = RDILib_Initialise();
    if (m.loader == nullptr) return 0;
    const char* error = nullptr;
    m.vector = RDILib_LoadSORDI(m.loader, library, config, &error);
    if (m.vector == nullptr) {
        // The log comes before Drop because the error text lies in the loader that Drop frees.
        pp::DebugLog("Module server not loaded: %s", pp::EscapeControl(error != nullptr ? error : "").c_str());
        Drop(m);
        return 0;
    }
    const SORDI_ProcVec* table = RDILib_GetSORDIProcVec(m.loader, m.vector);
    if (table == nullptr || table->Info == nullptr) {
        Drop(m);
        return 0;
    }
    uint32_t capabilities = state->host->ControllerCapabilities();
    table->Info(config, SORDIInfo_ControllerCapabilities, &capabilities, nullptr);
    // Without a driver list the library stays loaded with no agents, so the server counts as
    // loaded with an agent count of 0. Without openagent it is dropped.
    if (state->driverList == nullptr || m.vector->openagent == nullptr) {
        if (m.vector->openagent == nullptr) Drop(m);
        return 0;
    }
    FillDescriptor(state, &m.controller, "", "PPB");
    FillDescriptor(state, &m.core, "TARN", "TARN");
    m.debugState.size = 16;
    m.debugState.controller = &m.controller;
    m.debugState.core = &m.core;
    m.debugState.loader = m.loader;
    for (DriverListEntry* d = state->driverList; d != nullptr && m.vector != nullptr; d = d->next) {
        const CoreCaps caps = CoreCaps::OfDriver(d);
        // Drivers of unknown capabilities are passed over, so there can be fewer agents than
        // drivers.
        if (!caps.Known()) continue;
        // The tags below differ by processor, so each agent gets its own copy and the caller's
        // config is left unchanged.
        toolconf clone = ToolConf_Clone(config);
        if (clone == nullptr) {
            Drop(m);
            break;
        }
        // Stored before openagent is called, so that Drop also resets the clone of an agent that
        // fails to open.
        m.clones.push_back(clone);
        ToolConf_UpdateTagged(clone, "TARGET_CONTROLLER_IS_AGENT", "TRUE");
        ToolConf_UpdateTagged(clone, "TARGET_PROCESSOR", d->name != nullptr ? d->name : "");
        if (caps.HasDebugCell()) ToolConf_UpdateTagged(clone, "TARGET_DCELL", "Debugcell");
        RDI_AgentHandle agent = nullptr;
        int status = m.vector->openagent(&agent, type, clone, hostif, &m.debugState);
        // The two endian codes count as success alongside 0. Any other status drops the whole
        // server, including agents already opened for earlier drivers.
        if (status != 0 && status != RDIError_LittleEndian && status != RDIError_BigEndian) {
            Drop(m);
            break;
        }
        m.agents.push_back(agent);
    }
    return 0;
}

int ModuleServer_Start(DAD_AgentState* state, unsigned type) {
    RDI_ConfigPointer config = state != nullptr ? state->host->ToolConf() : nullptr;
    // A bare file name, so it goes through the directory search. A null state is passed on and
    // refused there.
    return ModuleServer_StartWith(state, "agentmux.sdi", config, state != nullptr ? state->agentHostIF : nullptr, type);
}

void ModuleServer_Close(DAD_AgentState* state) {
    if (state == nullptr || state->moduleServer == nullptr) return;
    ModuleServer& m = *state->moduleServer;
    if (m.loader == nullptr && m.vector == nullptr) return;
    // The emptied ModuleServer object stays with the state, and a later start reuses it.
    Drop(m);
}

bool ModuleServer_IsLoaded(const DAD_AgentState* state) {
    // No agent (after close agent) has no module server either.
    return state != nullptr && state->moduleServer != nullptr && state->moduleServer->vector != nullptr;
}
// Unlike ModuleServer_IsLoaded, this and the two functions below need a non-null state.
const RDI_ProcVec* ModuleServer_Vector(const DAD_AgentState* state) {
    return state->moduleServer != nullptr ? state->moduleServer->vector : nullptr;
}
RDI_AgentHandle ModuleServer_AgentHandle(const DAD_AgentState* state) {
    const ModuleServer* m = state->moduleServer.get();
    // Gives the agent opened last, which belongs to the last driver in the list with known
    // capabilities, or null when none is open.
    return m == nullptr || m->agents.empty() ? nullptr : m->agents.back();
}
int ModuleServer_AgentCount(const DAD_AgentState* state) {
    return state->moduleServer != nullptr ? static_cast<int>(state->moduleServer->agents.size()) : 0;
}
