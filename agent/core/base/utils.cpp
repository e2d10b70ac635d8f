/*
 * Gives the agent modules byte-order conversion, file lookup, shared-library loading and
 * elapsed-time measurement. Settings and results that last between calls sit in the caller's
 * AgentUtils, so two agents with separate contexts don't disturb each other's byte order, search
 * result or loader message. File lookups build candidate paths as strings, test each on disk and
 * copy the winner out. Library loading goes through the install directory, which is worked out on
 * the first request and then kept. Ask for a loader error straight after the call that failed,
 * because the next load, symbol lookup or unload resets the stored message.
 */
#include "agent/core/base/utils.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A candidate must be shorter than this, so that a path that passes fits searchBuffer together
// with its terminator.
constexpr size_t kPathLimit = sizeof AgentUtils{}.searchBuffer;

// Tests one candidate, leaving it in found.
bool TryCandidate(const std::string& directory, const char* file, std::string& found) {
    // An empty directory means the name is tested as given, so a relative name is then resolved
    // against the current directory. After a failed test found still holds the rejected path; use
    // it only when the result is true.
    found = directory.empty() ? std::string(file) : directory + "/" + file;
    return found.size() < kPathLimit && clx_isregularfile(found.c_str());
}

// Walks the list from left to right and stops at the first hit. Empty entries are skipped, so in
// "a::b" the middle one does not stand for the current directory as it would in a shell's PATH.
bool TryList(const char* list, const char* file, std::string& found) {
    if (list == nullptr || *list == '\0') return false;
    std::string copy = list;  // the environment itself is never changed
    size_t start = 0;
    // The bound includes size() so that the last entry is handled like the others: for "a:b" start
    // takes 0, then 2, then 4, which ends the loop. A trailing colon yields one empty entry, which
    // is skipped.
    while (start <= copy.size()) {
        size_t end = copy.find(':', start);
        if (end == std::string::npos) end = copy.size();
        std::string dir = copy.substr(start, end - start);
        if (!dir.empty() && TryCandidate(dir, file, found)) return true;
        start = end + 1;
    }
    return false;
}

// The extension is passed without its dot and is appended even when the name already has one:
// "probe" with "cfg" gives "probe.cfg".
std::string FileName(const char* name, const char* extension) {
    std::string file = name;
    if (extension != nullptr && *extension != '\0') {
        file += '.';
        file += extension;
    }
    return file;
}

bool TryLoadCandidate(const std::string& path) { return path.size() < kPathLimit && clx_isregularfile(path.c_str()); }

// The first candidate of clx_findfile's order that is a regular file.
bool FindAlongSearchOrder(const char* envVar, const char* file, std::string& found) {
    if (TryCandidate("", file, found)) return true;
    char program[1024];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) {
        program[length] = '\0';
        std::string dir(program);
        dir.erase(dir.rfind('/'));
        if (TryCandidate(dir, file, found)) return true;
    }
    if (envVar != nullptr && TryList(std::getenv(envVar), file, found)) return true;
    if (TryList(std::getenv("TARNLIB"), file, found)) return true;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0' && TryCandidate(home, file, found)) return true;
    if (TryList(std::getenv("PATH"), file, found)) return true;
    return TryList("/usr/local/lib/tarn:/usr/local/lib:/usr/local/tarn:/usr/lib/tarn:/usr/lib", file, found);
}

}  // namespace

// ---- byte order ----

void bytesex_reverse(AgentUtils* utils, int on) { utils->reversing = on ? 1 : 0; }
int bytesex_reversing(const AgentUtils* utils) { return utils->reversing; }

// Reversing is its own inverse, so the same call converts target to host and host to target:
// 0x11223344 becomes 0x44332211 and a second call restores it.
uint32_t bytesex_hostval(const AgentUtils* utils, uint32_t value) {
    if (!utils->reversing) return value;
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// The upper half of value is dropped in both modes; with reversing on, 0x1234 becomes 0x3412.
uint32_t bytesex_hostval_16(const AgentUtils* utils, uint32_t value) {
    value &= 0xFFFFu;
    if (!utils->reversing) return value;
    return ((value >> 8) | (value << 8)) & 0xFFFFu;
}

// Works in whole 32-bit words, so count should be a multiple of four. Each word passes through a
// local copy, which allows unaligned buffers and also converting a buffer in place.
void memcpy_bytesex_hostval(const AgentUtils* utils, void* destination, const void* source, size_t count) {
    auto* dest = static_cast<uint8_t*>(destination);
    const auto* src = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i + 4 <= count; i += 4) {
        uint32_t word;
        std::memcpy(&word, src + i, 4);
        word = bytesex_hostval(utils, word);
        std::memcpy(dest + i, &word, 4);
    }
}

// ---- file search ----

bool clx_isregularfile(const char* path) {
    // Anything that exists and is not a directory passes, devices included. stat follows symbolic
    // links, so a link is judged by its destination.
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

// buffer may be null when the caller just wants to know whether the file exists on the list. A
// buffer of 1024 bytes holds any path that TryList accepts.
bool clx_findfileonpath(const char* list, const char* name, const char* extension, char* buffer, size_t size) {
    if (name == nullptr) return false;
    std::string file = FileName(name, extension);
    std::string found;
    if (!TryList(list, file.c_str(), found)) return false;
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", found.c_str());
    return true;
}

const char* clx_findfile(AgentUtils* context, const char* envVar, const char* name, const char* extension) {
    if (context == nullptr || name == nullptr || *name == '\0') return nullptr;
    std::string found;
    if (!FindAlongSearchOrder(envVar, FileName(name, extension).c_str(), found)) return nullptr;
    std::snprintf(context->searchBuffer, sizeof context->searchBuffer, "%s", found.c_str());
    return context->searchBuffer;
}

// ---- libraries ----

const char* Dynlink_InstallDirectory(AgentUtils* context) {
    if (!context->installDirectoryKnown) {
        Dl_info info;
        context->installDirectory.clear();
        // dladdr on a function of this library reports the file it was loaded from, whatever
        // program is the host.
        if (dladdr(reinterpret_cast<void*>(&Dynlink_InstallDirectory), &info) != 0 && info.dli_fname != nullptr) {
            std::string path = info.dli_fname;
            // A relative path is completed with the current directory at the time of this first
            // call; a later change of directory does not alter the stored result.
            if (!path.empty() && path[0] != '/') {
                char cwd[1024];
                if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
            }
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) path.erase(slash);
            if (path.size() < kPathLimit) context->installDirectory = path;
        }
        // Set after a failure too, so an unknown directory stays empty and is not looked up again.
        context->installDirectoryKnown = true;
    }
    return context->installDirectory.c_str();
}

void* Dynlink_LoadLibrary(AgentUtils* context, const char* name, char* directoryOut) {
    context->loaderMessage = nullptr;
    if (name == nullptr || *name == '\0') {
        context->loaderMessage = "Dynamic library loader: file not found";
        return nullptr;
    }
    std::string found;
    std::string withExt = std::string(name) + Dynlink_GetDLLExt();
    if (name[0] == '/') {
        // The exact name wins over the name with ".so" added; the relative branch below keeps the
        // same order in each directory.
        if (TryLoadCandidate(name))
            found = name;
        else if (TryLoadCandidate(withExt))
            found = withExt;
    } else if (std::strchr(name, '/') == nullptr) {
        // A relative name containing a slash, such as "sub/x", enters neither branch and ends as
        // not found. Plain names are looked up in the install directory first, then in the RIVEROD
        // entries from left to right.
        std::string dirs = Dynlink_InstallDirectory(context);
        const char* rivers = std::getenv("RIVEROD");
        if (rivers != nullptr) dirs += std::string(":") + rivers;
        size_t start = 0;
        while (found.empty() && start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            start = end + 1;
            if (dir.empty() || dir[0] != '/') continue;  // only absolute directories
            dir += '/';
            if (TryLoadCandidate(dir + name))
                found = dir + name;
            else if (TryLoadCandidate(dir + withExt))
                found = dir + withExt;
        }
    }
    if (found.empty()) {
        context->loaderMessage = "Dynamic library loader: file not found";
        return nullptr;
    }
    // found is absolute here, so dlopen opens exactly that file instead of searching its own
    // library path. On failure loaderMessage stays null, which makes Dynlink_LastError ask
    // dlerror.
    void* handle = dlopen(found.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    if (directoryOut != nullptr) {
        std::string dir = found.substr(0, found.rfind('/'));
        std::snprintf(directoryOut, 1024, "%s", dir.c_str());
    }
    return handle;
}

void* Dynlink_GetProcAddressNoCast(AgentUtils* context, void* handle, const char* symbol) {
    context->loaderMessage = nullptr;
    if (handle == nullptr || symbol == nullptr) return nullptr;
    return dlsym(handle, symbol);
}

int Dynlink_UnloadLibrary(AgentUtils* context, void* handle) {
    context->loaderMessage = nullptr;
    if (handle == nullptr) return -1;
    return dlclose(handle);
}

// dlerror forgets its message once it is read, so a second call after the same failure can return
// the general text. Keep the first result if it is needed twice.
const char* Dynlink_LastError(const AgentUtils* context) {
    if (context->loaderMessage != nullptr) return context->loaderMessage;
    const char* error = dlerror();
    if (error != nullptr) return error;
    return "Error unknown; maybe file not found";
}

const char* Dynlink_SafeLastError(const AgentUtils* context) {
    const char* error = Dynlink_LastError(context);
    return (error != nullptr && *error != '\0') ? error : "(No error information available)";
}

const char* Dynlink_GetDLLExt() { return ".so"; }

// ---- wall clock ----

namespace {
// Reads the monotonic clock, so setting the system time does not disturb measured intervals. The
// values have no relation to the date.
void Now(int64_t* seconds, int64_t* milliseconds) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        *seconds = 0;
        *milliseconds = 0;
        return;
    }
    *seconds = ts.tv_sec;
    *milliseconds = ts.tv_nsec / 1000000;
}
}  // namespace

WallClock::WallClock() { Reset(); }
void WallClock::Reset() { Now(&seconds_, &milliseconds_); }
uint32_t WallClock::GetClock(bool reset) {
    int64_t seconds, milliseconds;
    Now(&seconds, &milliseconds);
    // The millisecond difference may be negative and the seconds make up for it: from 5 s 900 ms
    // to 7 s 100 ms is (100 - 900) + 1000 * 2 = 1200. The 32-bit result wraps after about 49.7
    // days.
    int64_t elapsed = (milliseconds - milliseconds_) + 1000 * (seconds - seconds_);
    if (reset) {
        seconds_ = seconds;
        milliseconds_ = milliseconds;
    }
    return static_cast<uint32_t>(elapsed);
}

// *handle must be null or a live clock on entry: null gets a new clock, an existing one is
// restarted and reused.
void WallClock_Initialise(WallClock** handle) {
    if (handle == nullptr) return;
    if (*handle == nullptr) *handle = new WallClock();
    (*handle)->Reset();
}
uint32_t WallClock_GetClock(WallClock* handle, int reset) {
    return handle != nullptr ? handle->GetClock(reset != 0) : 0;
}
// The caller's pointer is not cleared; set it to null before giving it to WallClock_Initialise
// again.
void WallClock_Finalise(WallClock* handle) { delete handle; }
