/*
 * Turns an argument vector into a posix_spawn call and later reaps or ends the child by its pid.
 * The caller carries the pid from SpawnProcess to WaitProcess or TerminateProcess; no state is
 * kept between calls. TerminateProcess relies on WaitProcess for its reaping, and once either
 * returns true the pid is spent and may be reused by the system.
 */
#include "platform/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

// The C library's environment.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern char** environ;

namespace pp {

bool SpawnProcess(const std::string& path, const std::vector<std::string>& argv, pid_t* pid, std::string* error) {
    return SpawnProcess(path, argv, pid, SpawnOptions{}, error);
}

bool SpawnProcess(const std::string& path, const std::vector<std::string>& argv, pid_t* pid,
                  const SpawnOptions& options, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    if (pid == nullptr) return fail("no pid output");
    if (path.empty()) return fail("empty program path");

    // cargv points into these copies, so args must stay unchanged until posix_spawn has returned.
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{path} : argv;
    std::vector<char*> cargv;
    cargv.reserve(args.size() + 1);
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0 && fds[target] != target) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
    // The copies are queued before the close below, which would otherwise remove their sources.
    if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
    // Nothing but the standard streams (and descriptor 3 when given) reaches the
    // child (lock files and sockets of this process must not outlive it in a child).
    posix_spawn_file_actions_addclosefrom_np(&actions, options.fd3 >= 0 ? 4 : 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty signal mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Attributes set above take effect only when their flag is set here.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    // The error comes back as the return value, not through errno.
    int rc = posix_spawn(pid, path.c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("cannot start " + path + ": " + std::strerror(rc));
    return true;
}

bool WaitProcess(pid_t pid, uint32_t ms, int* exitCode) {
    if (pid <= 0) return false;
    const uint32_t start = MonotonicMs();
    uint32_t nap = 1;
    for (;;) {
        int status = 0;
        // Without a limit waitpid blocks; otherwise it only polls, so ms = 0 checks once without
        // sleeping.
        pid_t r = waitpid(pid, &status, ms == kInfinite ? 0 : WNOHANG);
        if (r == pid) {
            if (exitCode != nullptr) {
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
            }
            return true;
        }
        if (r < 0 && errno != EINTR) return false;  // not our child, or already reaped
        if (r == 0) {
            // Unsigned subtraction stays right when the millisecond count wraps.
            uint32_t elapsed = MonotonicMs() - start;
            if (elapsed >= ms) return false;
            // The last nap is cut to the time left: with ms = 50 and exact sleeps, naps run 1, 2,
            // 4, 8, 16, 19.
            SleepMs(std::min(nap, ms - elapsed));
            nap = std::min<uint32_t>(nap * 2, 20);
        }
    }
}

bool TerminateProcess(pid_t pid, uint32_t graceMs) {
    // pid 0 or -1 would signal a whole process group or every process.
    if (pid <= 0) return false;
    if (kill(pid, SIGTERM) != 0 && errno == ESRCH) return WaitProcess(pid, 0);
    if (WaitProcess(pid, graceMs)) return true;
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no limit.
    return WaitProcess(pid, kInfinite);
}

}  // namespace pp
