// Connection ownership: the peer a request comes from and the peer that opened each connection.
//
// Peer binding: a connection belongs to the peer that opened it. The service names the request's
// peer in the call's context and hands it to every engine operation that takes a connection:
//     kLocalPeer / LocalUserPeer(uid)           shared-memory requests and local RPC callers
//     PeerKeyFromAddress(addr, len)             other RPC requests
// PeerKeyFromAddress maps every loopback address to kLocalPeer, so local shared-memory and loopback
// RPC callers count as one local host. An operation on an id that another peer opened answers
// kErrClosedConnection (invalid connection), exactly as a closed id. The engine's own callers (window, synchronised
// start, the engine acting for itself, tests) pass kEngineCaller, the operations' default, and may
// use every connection. TAPOp_PingServer checks and touches the connection with TouchConnection,
// which uses the same peer rule and the engine's idle clock.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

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
// The peer of the engine's own callers: no peer, every connection.
inline constexpr std::string_view kEngineCaller{};
// The peer key of a socket address: kLocalPeer for loopback addresses (127/8, ::1 and
// IPv4-mapped loopback), else the numeric host address (the port plays no part).
std::string PeerKeyFromAddress(const struct sockaddr* address, socklen_t length);
// Whether the id names an open connection that `peer` may use (kEngineCaller: any open one).
bool ConnectionIdValid(Engine& eng, uint32_t connectId, std::string_view peer);
// The peer that opened the connection; empty for the engine's own callers and for a free slot.
const std::string& ConnectionPeer(Engine& eng, uint32_t connectId);

}  // namespace engine
