// Small services of all agent modules: the target-data byte-order switch, file search,
// the plug-in library loader and a millisecond wall clock.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- byte order (target data) ----
void bytesex_reverse(int on);
int bytesex_reversing();
uint32_t bytesex_hostval(uint32_t value);
uint32_t bytesex_hostval_16(uint32_t value);
void memcpy_bytesex_hostval(void* destination, const void* source, size_t count);

// ---- file search ----
// Path of the first regular file found (in one process-wide 1024-byte buffer), or
// null. Candidates: the name as given, the running program's directory, each
// directory of envVar, of TARNLIB, HOME, each directory of PATH, then the fixed list.
const char* clx_findfile(void* context, const char* envVar, const char* name, const char* extension);
bool clx_isregularfile(const char* path);
// Tries each directory of a ':'-separated list; the path found goes into buffer.
bool clx_findfileonpath(const char* list, const char* name, const char* extension, char* buffer, size_t size);

// ---- plug-in libraries ----
// Loads a library by absolute path, or by name from the agent's install directory
// (the directory of the agent library) or an absolute directory of RIVEROD; never
// along a search path that includes the current directory. The name is tried as
// given and with ".so". directoryOut (1024 bytes, may be null) gets the directory.
void* Dynlink_LoadLibrary(void* context, const char* name, char* directoryOut);
void* Dynlink_GetProcAddressNoCast(void* handle, const char* symbol);
int Dynlink_UnloadLibrary(void* handle);
const char* Dynlink_LastError();
const char* Dynlink_SafeLastError();
const char* Dynlink_GetDLLExt();
// The directory the agent library was loaded from (empty when unknown).
const char* Dynlink_InstallDirectory();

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
