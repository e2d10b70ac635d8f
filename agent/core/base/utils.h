// Small services of all agent modules: the target-data byte-order switch, file search,
// the plug-in library loader and a millisecond wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What these services keep between calls; each agent holds its own (DAD_AgentState::utils).
struct AgentUtils {
    int reversing = 0;                    // target data is of the other byte order
    char searchBuffer[1024] = {};         // the path clx_findfile found last
    const char* loaderMessage = nullptr;  // why the last library load failed (null: ask the loader)
    std::string installDirectory;         // the directory of the agent library, once asked
    bool installDirectoryKnown = false;
};

// ---- byte order (target data) ----
void bytesex_reverse(AgentUtils* utils, int on);
int bytesex_reversing(const AgentUtils* utils);
uint32_t bytesex_hostval(const AgentUtils* utils, uint32_t value);
uint32_t bytesex_hostval_16(const AgentUtils* utils, uint32_t value);
void memcpy_bytesex_hostval(const AgentUtils* utils, void* destination, const void* source, size_t count);

// ---- file search ----
// Path of the first regular file found (in the context's search buffer, valid until its next
// search), or null. Candidates: the name as given, the running program's directory, each
// directory of envVar, of TARNLIB, HOME, each directory of PATH, then the fixed list.
const char* clx_findfile(AgentUtils* context, const char* envVar, const char* name, const char* extension);
bool clx_isregularfile(const char* path);
// Tries each directory of a ':'-separated list; the path found goes into buffer.
bool clx_findfileonpath(const char* list, const char* name, const char* extension, char* buffer, size_t size);

// ---- plug-in libraries ----
// Loads a library by absolute path, or by name from the agent's install directory
// (the directory of the agent library) or an absolute directory of RIVEROD; never
// along a search path that includes the current directory. The name is tried as
// given and with ".so". directoryOut (1024 bytes, may be null) gets the directory.
// The context keeps why the last call failed.
void* Dynlink_LoadLibrary(AgentUtils* context, const char* name, char* directoryOut);
void* Dynlink_GetProcAddressNoCast(AgentUtils* context, void* handle, const char* symbol);
int Dynlink_UnloadLibrary(AgentUtils* context, void* handle);
const char* Dynlink_LastError(const AgentUtils* context);
const char* Dynlink_SafeLastError(const AgentUtils* context);
const char* Dynlink_GetDLLExt();
// The directory the agent library was loaded from (empty when unknown), found once per context.
const char* Dynlink_InstallDirectory(AgentUtils* context);

// ---- wall clock ----
class WallClock {
public:
    WallClock();
    void Reset();
    // Milliseconds since the last reset; with reset set the clock restarts now.
    uint32_t GetClock(bool reset);

private:
    int64_t seconds_;
    int64_t milliseconds_;
};
void WallClock_Initialise(WallClock** handle);
uint32_t WallClock_GetClock(WallClock* handle, int reset);
void WallClock_Finalise(WallClock* handle);
