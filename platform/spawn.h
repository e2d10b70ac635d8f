// Starting and ending child processes with an argument vector (never a shell).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pp {

struct SpawnOptions {
    int stdinFd = -1;   // -1: inherit
    int stdoutFd = -1;  // -1: inherit
    int stderrFd = -1;  // -1: inherit
    int fd3 = -1;       // given to the child as its descriptor 3; -1: none
    // The child leads a process group of its own. A child that may be stopped (SIGSTOP) needs one:
    // in its parent's group it would be a stopped job there, which the kernel ends with SIGHUP
    // when that group loses its last link to the rest of the session.
    bool ownProcessGroup = false;
};

// Starts the program at path. argv is the complete argument vector the child
// sees, argv[0] included; an empty argv gives the child just argv[0] = path.
// The arguments reach the child literally. Descriptors other than 0-2 (and 3
// when options give one) are not inherited. On failure returns false and, when error is given, the reason.
bool SpawnProcess(const std::string& path, const std::vector<std::string>& argv, pid_t* pid,
                  std::string* error = nullptr);
bool SpawnProcess(const std::string& path, const std::vector<std::string>& argv, pid_t* pid,
                  const SpawnOptions& options, std::string* error = nullptr);

// Waits up to ms (kInfinite: no limit) for child pid to end and reaps it.
// True when it has ended; *exitCode gets its exit status, or 128 + signal
// number when a signal ended it.
bool WaitProcess(pid_t pid, uint32_t ms, int* exitCode = nullptr);

// Asks child pid to end (SIGTERM), waits up to graceMs, then kills it
// (SIGKILL) and reaps it. True when it has ended. pid must be > 0.
bool TerminateProcess(pid_t pid, uint32_t graceMs = 1000);

}  // namespace pp
