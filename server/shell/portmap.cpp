/*
 * Finds, starts and stops an rpcbind process for the server. The path that FindPortMapper returns
 * is what StartIfNeeded runs, and only when its answers callback reports that nothing serves yet.
 * From then on pid_ alone records ownership: it is above zero only while a child started here is
 * held, and Stop, which the destructor also runs, acts on nothing else.
 */
#include "server/shell/portmap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/spawn.h"

namespace shell {
namespace {

constexpr uint16_t kPortMapperPort = 111;
constexpr int kProbeMs = 200;
constexpr int kPollStepMs = 50;
constexpr const char* kProgramName = "rpcbind";

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

bool PortMapperAnswers() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPortMapperPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The socket is non-blocking, so a pending connect gets up to 200 ms. poll also wakes for a
    // refused connection, hence the check that SO_ERROR is 0.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = poll(&p, 1, kProbeMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    close(fd);
    return ok;
}

std::string FindPortMapper(const std::string& servpath, const std::string& pathList) {
    // A set servpath is final: with no executable there, pathList is not searched.
    if (!servpath.empty()) {
        std::string p = servpath + "/" + kProgramName;
        return Executable(p) ? p : std::string();
    }
    size_t start = 0;
    while (start <= pathList.size()) {
        size_t end = pathList.find(':', start);
        if (end == std::string::npos) end = pathList.size();
        const std::string dir = pathList.substr(start, end - start);
        // Only absolute folders: never the current directory.
        if (!dir.empty() && dir[0] == '/') {
            std::string p = dir + "/" + kProgramName;
            if (Executable(p)) return p;
        }
        start = end + 1;
    }
    return {};
}

PortMapper::Result PortMapper::StartIfNeeded(const std::string& program, const std::function<bool()>& answers,
                                             int waitMs, std::string* error) {
    if (answers()) return Result::kAlreadyRunning;
    if (program.empty()) return Result::kNotFound;
    pid_t pid = -1;
    if (!pp::SpawnProcess(program, {kProgramName, "-f", "-w"}, &pid, error)) return Result::kFailed;
    pid_ = pid;
    // Running out of time still returns kStarted and leaves the child running. Only the sleeps are
    // counted: a waitMs of 200 allows four, plus the time answers() takes.
    for (int waited = 0; waited < waitMs && !answers(); waited += kPollStepMs) {
        if (pp::WaitProcess(pid_, 0)) {  // it ended at once: another one may own the port
            // Forget the ended child, so that Stop cannot signal a process id the system has since
            // reused.
            pid_ = -1;
            *error = program + " ended at start-up";
            return Result::kFailed;
        }
        pp::SleepMs(kPollStepMs);
    }
    return Result::kStarted;
}

void PortMapper::Stop() {
    if (pid_ <= 0) return;
    pp::TerminateProcess(pid_, 1000);
    pid_ = -1;
}

}  // namespace shell
