/*
 * Makes TCP handles to the TAPOp program and shields the calling thread from SIGPIPE. Without a
 * port, CreateRpcClient leaves lookup and connection to the RPC library. With one, it resolves the
 * name, connects its own socket within the time limit and hands that socket to the library.
 * SigpipeGuard works separately, around whatever calls its owner makes while it lives.
 */
#include "agent/tapclient/rpc_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/debuglog.h"
#include "protocol/tapop.h"

namespace pp::tapclient {

namespace {
// Zero or a negative limit means a plain blocking connect. Otherwise the socket is made
// non-blocking for the attempt, and poll waits for its outcome.
bool ConnectWithTimeout(int fd, const sockaddr_in& sin, int timeoutSeconds) {
    if (timeoutSeconds <= 0) return connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        // An interrupted poll starts again with the full limit.
        do r = poll(&p, 1, timeoutSeconds * 1000);
        while (r < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A failed connect makes the socket writable too, so SO_ERROR has to tell success from
        // failure.
        ok = r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
    // The original flags return whatever the outcome, and failing to restore them counts as a
    // failed connect.
    return fcntl(fd, F_SETFL, flags) == 0 && ok;
}
}  // namespace

// With a negative fixedPort the environment decides: "7001" gives 7001, while "7001x" and "70000"
// give 0.
uint16_t ServerPort(int fixedPort) {
    if (fixedPort >= 0) return static_cast<uint16_t>(fixedPort);
    const char* env = std::getenv("POLYPROBE_TAPOP_PORT");
    if (!env || !*env) return 0;
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    return (end && *end == '\0' && v > 0 && v < 65536) ? static_cast<uint16_t>(v) : 0;
}

namespace {
sigset_t PipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}
bool PipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

SigpipeGuard::SigpipeGuard() {
    const sigset_t pipe = PipeSet();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
    // Looked up after blocking, so that no SIGPIPE can be delivered between the check and the
    // guarded calls.
    pendingBefore_ = blocked_ && PipePending();
}

SigpipeGuard::~SigpipeGuard() {
    if (!blocked_) return;
    // The signal must be taken while still blocked; restoring the mask first would deliver it. The
    // zero time-out makes this a poll, not a wait.
    if (!pendingBefore_ && PipePending()) {
        const sigset_t pipe = PipeSet();
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

CLIENT* CreateRpcClient(const char* server, int connectTimeoutSeconds, uint16_t port) {
    if (!server || !*server) return nullptr;
    if (port == 0) {
        CLIENT* c;
        if (connectTimeoutSeconds > 0) {
            timeval tv{connectTimeoutSeconds, 0};
            c = clnt_create_timed(server, pp::tapop::kProgram, pp::tapop::kVersion, "tcp", &tv);
        } else {
            c = clnt_create(server, pp::tapop::kProgram, pp::tapop::kVersion, "tcp");
        }
        if (!c) pp::DebugLog("TAPOp client: cannot reach server %s\n", pp::EscapeControl(server).c_str());
        return c;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in valid. Only the
    // first address is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(server, nullptr, &hints, &res) != 0 || !res) return nullptr;
    sockaddr_in sin{};
    std::memcpy(&sin, res->ai_addr, sizeof sin);
    freeaddrinfo(res);
    sin.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (!ConnectWithTimeout(fd, sin, connectTimeoutSeconds)) {
        close(fd);
        return nullptr;
    }
    CLIENT* c = clnttcp_create(&sin, pp::tapop::kProgram, pp::tapop::kVersion, &fd, 0, 0);
    if (!c) {
        close(fd);
        return nullptr;
    }
    // The library does not close a descriptor it was given, so this passes ownership to the
    // handle, and clnt_destroy then closes the socket. Until here, each failure path closes it by
    // hand.
    clnt_control(c, CLSET_FD_CLOSE, nullptr);
    return c;
}

}  // namespace pp::tapclient
