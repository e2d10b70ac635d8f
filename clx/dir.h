// Directory iteration with a pattern, directory-path creation, current directory and
// environment.
#ifndef CLX_DIR_H
#define CLX_DIR_H

#include <cstddef>

// Iterator handle, owned by the caller and zero-initialised before dir_findFirst.
struct dir_handle {
    void* stream;         // the open directory stream, or null
    const char* pattern;  // borrowed, not copied
};

// Opens the directory (null means ".") and returns the first entry name that
// wildcard_match accepts; null when the directory cannot be opened or nothing matches.
// "." and ".." come back when the pattern matches them.
const char* dir_findFirst(const char* directory, const char* pattern, dir_handle* handle);
// The next matching name, or null. A name is valid until the next call on the handle.
const char* dir_findNext(dir_handle* handle);
// Closes the stream when one is open; null is allowed.
void dir_finalise(dir_handle* handle);

// 0 when path is (or now is) a directory, creating missing parents (mode 0755); 17 when it
// exists but is not a directory; otherwise the error number of the failing creation.
// The text is modified during the call and restored.
int dir_ensurePath(char* path);

char* dir_getcwd(char* buffer, size_t size);
char dir_getdirsep();
// Sets an environment variable from "name=value"; the text stays in use.
int dir_putenv(char* text);

#endif
