// Test helpers for the port mapper on this computer: ask it with rpcinfo, start it when it does
// not answer and this user may.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/spawn.h"

namespace shelltest {

// Runs `rpcinfo -p`; its exit code (0: the port mapper answers), its output in *output.
inline int RpcInfo(std::string* output) {
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) return -1;
    pp::SpawnOptions opt;
    opt.stdoutFd = pipes[1];
    opt.stderrFd = pipes[1];
    pid_t pid;
    bool ok = pp::SpawnProcess("/usr/sbin/rpcinfo", {"rpcinfo", "-p"}, &pid, opt, nullptr);
    close(pipes[1]);
    output->clear();
    if (!ok) {
        close(pipes[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipes[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    close(pipes[0]);
    int code = -1;
    pp::WaitProcess(pid, 10000, &code);
    return code;
}

// The port mapper runs (started here when it does not and this user may); false with the reason
// in *why otherwise.
inline bool EnsureRpcbind(std::string* why) {
    std::string out;
    if (RpcInfo(&out) == 0) return true;
    if (geteuid() != 0) {
        *why = "rpcbind is not running and this user cannot start it";
        return false;
    }
    pid_t pid;
    std::string error;
    if (!pp::SpawnProcess("/usr/sbin/rpcbind", {"rpcbind", "-w"}, &pid, &error)) {
        *why = "rpcbind cannot be started: " + error;
        return false;
    }
    pp::WaitProcess(pid, 5000);  // it daemonises
    for (int i = 0; i < 50; ++i) {
        if (RpcInfo(&out) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *why = "rpcbind did not answer: " + out;
    return false;
}

// The port mapper is one per computer: a server registered by one test run is found, and its
// registration removed, by every other run on the computer. A test that registers a server holds
// this claim for as long as its server may be registered; ctest's resource lock keeps the tests of
// one run apart, the claim keeps apart the runs of several build trees at once.
class PortMapperClaim {
public:
    PortMapperClaim() {
        fd_ = open("/tmp/polyprobe-portmapper.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~PortMapperClaim() {
        if (fd_ >= 0) close(fd_);  // closing gives the lock up
    }
    PortMapperClaim(const PortMapperClaim&) = delete;
    PortMapperClaim& operator=(const PortMapperClaim&) = delete;

private:
    int fd_ = -1;
};

}  // namespace shelltest
