/*
 * Runs a callback over matching files in a list of directories, in three layers. The top one joins
 * the start list and the variables' values into one ':'-separated text, the middle one splits it
 * and drops directories already seen, and the lowest one iterates a single directory. A toolconf
 * block serves as the set of visited names, shared across walks when the caller supplies it. A
 * callback's non-zero result ends only the current directory.
 */
#include "clx/findeach.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "clx/dir.h"
#include "clx/stringx.h"
#include "clx/toolconf_internal.h"

namespace {

constexpr char kListSep = ':';

// Directory names are case-sensitive here, but toolconf tags are not: the visited set is
// keyed by the hexadecimal image of the name, which keeps case and avoids the path syntax.
std::string visited_key(const char* dir) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(std::strlen(dir) * 2);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(dir); *p; ++p) {
        // Two digits per byte, high half first: "a" gives "61" and "A" gives "41", so the keys
        // differ by more than letter case, and "=" becomes "3D".
        key.push_back(kHex[*p >> 4]);
        key.push_back(kHex[*p & 15]);
    }
    return key;
}

// True when dir was not yet in the set (and is now recorded).
bool visit_once(toolconf visited, const char* dir) {
    std::string key = visited_key(dir);
    hashentry* e = hash_find_entry(visited, key.c_str());
    if (!e) return true;  // cannot record it: search it anyway
    if (e->tag) return false;
    entry_update(e, key.c_str(), dir, nullptr, 0);
    return true;
}

}  // namespace

int clx_findEachInDir(clx_findEachProc proc, void* context, const char* directory, const char* pattern) {
    if (!proc || !pattern) return 0;
    dir_handle h = {nullptr, nullptr};
    int result = 0;
    for (const char* name = dir_findFirst(directory, pattern, &h); name; name = dir_findNext(&h)) {
        // A name has already passed wildcard_match in the iterator; it must satisfy this matcher
        // as well.
        if (!match_string_to_pattern(pattern, name)) continue;
        result = proc(context, directory, name);
        if (result) break;
    }
    // Needed after a break too, since the stream is still open then.
    dir_finalise(&h);
    return result;
}

int clx_findEachOnPath(clx_findEachProc proc, void* context, const char* pathList, const char* pattern,
                       toolconf visited) {
    if (!pathList) return 0;
    toolconf own = nullptr;
    if (!visited) {
        own = ToolConf_New(-1);
        if (!own) return 0;
        visited = own;
    }
    // The split below writes terminators into the text, so it works on a copy.
    char* copy = StrDup(pathList);
    int result = 0;
    if (copy) {
        char cwd[1025];
        char* p = copy;
        while (*p) {
            char* start = p;
            while (*p && *p != kListSep) ++p;
            if (*p) *p++ = '\0';
            if (*start == '\0') continue;
            const char* dir = start;
            if (std::strcmp(start, ".") == 0) {
                if (!dir_getcwd(cwd, sizeof cwd)) continue;
                // The absolute name makes "." and the same directory spelled out share one key.
                dir = cwd;
            }
            if (!visit_once(visited, dir)) continue;
            result = clx_findEachInDir(proc, context, dir, pattern);
        }
        std::free(copy);
    }
    // Only the private set is released here; own stays null when the caller passed a set.
    ToolConf_Reset(own);
    return result;
}

int clx_findEach(clx_findEachProc proc, void* context, const char* startPath, const char* envNames,
                 const char* pattern) {
    if (!proc || !pattern) return 0;
    std::string path = startPath ? startPath : "";
    if (envNames) {
        const char* p = envNames;
        while (*p) {
            while (*p == ' ') ++p;
            const char* start = p;
            while (*p && *p != ' ') ++p;
            // Trailing blanks lead here with no name left.
            if (p == start) break;
            std::string name(start, p);
            const char* value = std::getenv(name.c_str());
            if (!value) continue;
            if (!path.empty()) path.push_back(kListSep);
            path += value;
        }
    }
    if (path.empty()) return 0;
    return clx_findEachOnPath(proc, context, path.c_str(), pattern, nullptr);
}
