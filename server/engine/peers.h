// Connection ownership: the peer a request comes from and the peer that opened each connection.
//
// Peer binding: a connection belongs to the peer that opened it. Before it calls an operation the
// dispatcher names the request's peer for the calling thread:
//     engine::ScopedPeer peer(engine::kLocalPeer);                             // shared-memory requests
//     engine::ScopedPeer peer(engine::PeerKeyFromAddress(addr, len).c_str());  // RPC requests
// PeerKeyFromAddress maps every loopback address to kLocalPeer, so local shared-memory and loopback
// RPC callers count as one local host. An operation on an id that another peer opened answers
// kErrClosedConnection (invalid connection), exactly as a closed id. The engine's own threads (window, synchronised
// start, tests) name none and may use every connection. TAPOp_PingServer checks and touches the
// connection with TouchConnection, which uses the same peer rule and the engine's idle clock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace engine {

class Engine;

// ---- Peer identity ----
// The host key of every local caller: the shared-memory channel and loopback RPC callers. A local
// caller is told apart further by its user (LocalUserPeer), so that one local user cannot use or
// exhaust another's connections.
inline constexpr const char* kLocalPeer = "local";
// The peer key of a local caller of the user `uid`.
std::string LocalUserPeer(unsigned uid);
// The peer key of a local caller whose user could not be found: it shares no user's connections.
inline constexpr const char* kUnknownLocalPeer = "local:unknown";
// Names the calling thread's current peer (null or "" : the engine's own caller).
void SetCurrentPeer(const char* peer);
const std::string& CurrentPeer();
// Names the thread's peer for a scope and restores the previous one after it; a thread that
// already serves that peer changes nothing (a channel's thread names its peer once, and every
// request it serves finds it named).
class ScopedPeer {
public:
    explicit ScopedPeer(const char* peer);
    ~ScopedPeer();
    ScopedPeer(const ScopedPeer&) = delete;
    ScopedPeer& operator=(const ScopedPeer&) = delete;

private:
    bool changed_ = false;
    std::string saved_;
};
// The peer key of a socket address: kLocalPeer for loopback addresses (127/8, ::1 and
// IPv4-mapped loopback), else the numeric host address (the port plays no part).
std::string PeerKeyFromAddress(const struct sockaddr* address, socklen_t length);
// Whether the id names an open connection that the calling thread's peer may use.
bool ConnectionIdValid(Engine& eng, uint32_t connectId);
// The peer that opened the connection; empty for the engine's own callers and for a free slot.
const std::string& ConnectionPeer(Engine& eng, uint32_t connectId);

}  // namespace engine
