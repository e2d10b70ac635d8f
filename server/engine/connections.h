// Connections: opening (scan-chain conflicts, taking over idle connections, the interface reset
// before the first connection), closing, the TAP list for the window, and three small operations
// that act on a connection without scanning (standing instruction, wait, flush).
//
// Callers and locks: the protocol operations run on the protocol threads under the protocol lock
// (taken by the server procedures). Opening and closing take MacroLock and then the hardware
// section themselves, so they never interleave with the window's closing of a TAP's connections.
//
// Peer binding: a connection belongs to the peer that opened it. Before it calls an operation the
// dispatcher names the request's peer for the calling thread:
//     engine::ScopedPeer peer(engine::kLocalPeer);                             // shared-memory requests
//     engine::ScopedPeer peer(engine::PeerKeyFromAddress(addr, len).c_str());  // RPC requests
// PeerKeyFromAddress maps every loopback address to kLocalPeer, so local shared-memory and loopback
// RPC callers count as one local host. An operation on an id that another peer opened answers 7
// (invalid connection), exactly as a closed id. The engine's own threads (window, synchronised
// start, tests) name none and may use every connection. TAPOp_PingServer checks and touches the
// connection with TouchConnection, which uses the same peer rule and the engine's idle clock.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/engine/engine_state.h"
#include "server/engine/errors.h"

namespace engine {

class Engine;

// Idle time after which a connection that allows it may be taken over, in seconds.
inline constexpr double kAutoDisconnectSeconds = 10.0;
inline constexpr uint32_t kMaxWaitMicroseconds = 1000000;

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

// ---- Idle clock ----
// Seconds of calendar time; tests inject their own clock (null: the real calendar time).

void SetConnectionClock(Engine& eng, ConnectionClock clock);
double ConnectionNowSeconds(Engine& eng);
// The engine side of a ping: the open connection's last use := now. 0, or 7 after releasing the
// hardware section completely (bad id, closed, or another peer's).
uint32_t TouchConnection(Engine& eng, uint32_t connectId);

// ---- Silent connections and the share of one peer ----
// A request named the connection (any procedure, the keep-alive ping included). When the table is
// full, or the opening peer holds its whole share, an open reclaims the connection that has been
// silent longest, once it has been silent for longer than kAutoDisconnectSeconds (whether or not
// it allows auto-disconnect: its peer has gone).
void NoteConnectionHeard(Engine& eng, int32_t connectId);
// A request of `connectId` finds the chain held by another connection: when that one has been
// silent for longer than kAutoDisconnectSeconds (its peer died between two operations of a
// sequence), it is auto-disconnected so that the chain is free again.
void ReleaseChainOfSilentHolder(Engine& eng, int32_t connectId);
// The most connections one peer host may hold at once (0 or kMaxConnections and above: no limit).
// The engine's own callers have no limit.
void SetConnectionsPerPeer(Engine& eng, uint32_t limit);
uint32_t ConnectionsPerPeer(Engine& eng);

// ---- Protocol operations ----
// Results: 0; 1 out of memory; 3 TAP position out of range; 4 no configuration; 5 no free id (or
// the peer holds its share) and no silent connection to reclaim;
// 9 a scan-chain number above 63, more than 50 chains, or a scan-chain select that does not fit
// the 64-bit DR path; 13 TAP in use; 18 IR length differs from the configuration; 37 the
// configuration was not accepted; 64 + n interface errors.
uint32_t TAPOp_OpenConnection(Engine& eng, uint8_t TAPPos, uint8_t* connectId, uint8_t numScanChains,
                              const uint8_t* scanChains, uint8_t startState, uint8_t IRLen, uint32_t intest,
                              uint8_t SCSRlen, uint32_t scan_n, uint8_t allowAutoDisconnect, const char* debuggerName,
                              const char* driverName);
uint32_t TAPOp_CloseConnection(Engine& eng, uint32_t connectId);
uint32_t TAPOp_SetAutoBypassInstruction(Engine& eng, uint32_t connectId, uint32_t value);
// 0, 7, or 39 for more than 1,000,000 us (after flushing).
uint32_t TAPOp_Wait(Engine& eng, uint32_t connectId, uint32_t microseconds);
uint32_t TAPOp_FlushScanQueue(Engine& eng, uint32_t connectId);

// ---- Engine and window side ----
// Closes one connection (no peer check). automatic selects the auto-disconnect log line.
uint32_t DisconnectFromTAP(Engine& eng, uint32_t connectId, uint32_t automatic);
// Closes every connection of the TAP at `position`. 10 when a connection holds the chain and
// force is 0 (nothing closed).
uint32_t TAPOp_CloseTapConnection(Engine& eng, uint32_t position, uint32_t force);
// The sorted distinct TAP positions with a connection; *list is null when the count is 0.
uint32_t GetConnectedTAPList(Engine& eng, uint32_t* count, uint32_t** list);
uint32_t FreeConnectedTAPList(uint32_t* list);
// The interface reset before the first connection (or after a reported power-off or target reset).
uint32_t ResetPolyprobeHWAndClearDownRegisterCaches(Engine& eng);

}  // namespace engine
