/*
 * Wraps POSIX directory calls behind a handle that carries the open stream and the borrowed
 * pattern from one call to the next. The first-name call opens the stream and hands over to the
 * next-name call, which skips entries until one matches. Running out of names does not close the
 * stream, so an iteration ends with dir_finalise.
 */
#include "clx/dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clx/wildcard.h"

const char* dir_findFirst(const char* directory, const char* pattern, dir_handle* handle) {
    if (!handle) return nullptr;
    // Closes a stream left from an earlier iteration, which is why the handle must start zeroed.
    dir_finalise(handle);
    handle->pattern = pattern;
    handle->stream = opendir(directory ? directory : ".");
    if (!handle->stream) return nullptr;
    return dir_findNext(handle);
}

const char* dir_findNext(dir_handle* handle) {
    if (!handle || !handle->stream) return nullptr;
    DIR* d = static_cast<DIR*>(handle->stream);
    while (struct dirent* ent = readdir(d)) {
        if (!handle->pattern || wildcard_match(handle->pattern, ent->d_name)) return ent->d_name;
    }
    return nullptr;
}

void dir_finalise(dir_handle* handle) {
    if (!handle || !handle->stream) return;
    closedir(static_cast<DIR*>(handle->stream));
    handle->stream = nullptr;
}

int dir_ensurePath(char* path) {
    if (!path) return EINVAL;
    struct stat st;
    if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 17;
    if (mkdir(path, 0755) == 0) return 0;
    int err = errno;
    if (err != ENOENT) return err;
    char* slash = std::strrchr(path, '/');
    if (!slash) return ENOENT;
    *slash = '\0';
    // With only "a" present, "a/b/c" is cut to "a/b", which is created first, and then the full
    // path is tried again.
    int r = dir_ensurePath(path);
    *slash = '/';
    if (r != 0) return r;
    if (mkdir(path, 0755) == 0) return 0;
    return errno;
}

char* dir_getcwd(char* buffer, size_t size) { return getcwd(buffer, size); }

char dir_getdirsep() { return '/'; }

int dir_putenv(char* text) { return putenv(text); }
