// Calls a procedure for every file matching a pattern in every directory of a search
// path built from a start list and environment variables (lists separated by ':').
#ifndef CLX_FINDEACH_H
#define CLX_FINDEACH_H

#include "clx/toolconf.h"

// Called with (context, directory, file name); non-zero stops the current directory.
typedef int (*clx_findEachProc)(void* context, const char* directory, const char* name);

// Every entry of the directory that matches the pattern, in directory order, until a call
// returns non-zero; the last result (0 when never called).
int clx_findEachInDir(clx_findEachProc proc, void* context, const char* directory, const char* pattern);

// Each directory of the ':'-separated list once ("." is the current directory; empty
// elements are skipped); directory names are compared exactly. `visited` (or a private
// set when null) records the directories searched. Returns the last directory's result.
int clx_findEachOnPath(clx_findEachProc proc, void* context, const char* pathList, const char* pattern,
                       toolconf visited);

// The start list followed by the value of each set variable of the blank-separated
// names; 0 when proc or pattern is null or the path is empty.
int clx_findEach(clx_findEachProc proc, void* context, const char* startPath, const char* envNames,
                 const char* pattern);

#endif
