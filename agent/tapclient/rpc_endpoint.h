// Creation of ONC RPC client handles to the TAPOp program.
#pragma once

#include <rpc/rpc.h>
#include <signal.h>

#include <cstdint>

namespace pp::tapclient {

// A TCP client handle for program 0x33333333 version 5 on `server`, or null. A positive
// connectTimeoutSeconds bounds the connection set-up. With a port the handle connects straight
// to it; with 0 the port mapper is asked.
CLIENT* CreateRpcClient(const char* server, int connectTimeoutSeconds, uint16_t port);
// The server's port for a client: `fixedPort` when it is 0 or above, otherwise the environment
// variable POLYPROBE_TAPOP_PORT (0, the port mapper, when it is unset or not a port).
uint16_t ServerPort(int fixedPort);

// Keeps a write to a socket whose server has gone from killing the debugger host with SIGPIPE:
// while the guard lives the signal is blocked for the calling thread only, and one that a write
// raised in that time is taken before the thread's mask is restored, so the call just fails.
// The host's signal handlers and the other threads' masks are never touched.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool blocked_ = false;
    bool pendingBefore_ = false;  // raised before the guard: somebody else's, left alone
};

}  // namespace pp::tapclient
