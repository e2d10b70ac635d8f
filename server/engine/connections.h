// Connections: opening (scan-chain conflicts, taking over idle connections, the interface reset
// before the first connection), closing, the TAP list for the window, and three small operations
// that act on a connection without scanning (standing instruction, wait, flush).
//
// Callers and locks: the protocol operations run on the protocol threads under the protocol lock
// (taken by the server procedures). Opening and closing take MacroLock and then the hardware
// section themselves, so they never interleave with the window's closing of a TAP's connections.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

// Idle time after which a connection that allows it may be taken over, in seconds.
inline constexpr double kAutoDisconnectSeconds = 10.0;
inline constexpr uint32_t kMaxWaitMicroseconds = 1000000;
// A wait of a client's call (its thread holds the protocol lock) this long or longer gives way while
// it runs (GiveWayFor, locks.h): the other clients are served meanwhile.
inline constexpr uint32_t kGiveWayWaitUs = 1000;

// ---- Idle clock ----
// Seconds of calendar time; tests inject their own clock (null: the real calendar time).

void SetConnectionClock(Engine& eng, ConnectionClock clock);
double ConnectionNowSeconds(Engine& eng);
// The engine side of a ping: the open connection's last use := now. kOk, or kErrClosedConnection
// after releasing the hardware section completely (bad id, closed, or another peer's).
TAPOp_Error TouchConnection(Engine& eng, uint32_t connectId, std::string_view peer = kEngineCaller);

// ---- Silent connections and the share of one peer ----
// A request named the connection (any procedure, the keep-alive ping included). When the table is
// full, or the opening peer holds its whole share, an open reclaims the connection that has been
// silent longest, once it has been silent for longer than kAutoDisconnectSeconds (whether or not
// it allows auto-disconnect: its peer has gone).
void NoteConnectionHeard(Engine& eng, int32_t connectId, std::string_view peer = kEngineCaller);
// A request of `connectId` finds the chain held by another connection: when that one has been
// silent for longer than kAutoDisconnectSeconds (its peer died between two operations of a
// sequence), it is auto-disconnected so that the chain is free again.
void ReleaseChainOfSilentHolder(Engine& eng, int32_t connectId);
// The transport saw the peer of `connectId` (when it is `peer`'s) hang up: the connection counts as
// silent past the idle take-over time from now on, so the chain it holds and its id are given up at
// once, as for a peer that died silently, and an open of its TAP takes the TAP over at once (when
// the connection allows auto-disconnect). A request it still sends makes it heard again.
void NoteConnectionPeerGone(Engine& eng, int32_t connectId, std::string_view peer);
// The most connections one peer (a host, or a local user) may hold at once (0 or kMaxConnections
// and above: no limit, and no share either). The engine's own callers have no limit. Below that
// limit a peer opens another connection only while it holds fewer ids than are free: no peer holds
// more than it leaves for the others, so a peer's share halves with every peer that took all it
// might before it (50, 25, 13, ...), and the last free id goes only to a peer that holds none.
// Every peer that holds none can open while an id is free, and it takes seven peers each holding
// all they may to use the whole table. A refusal at either limit answers kErrNoFreeConnection at
// once and names the limit in the log.
constexpr bool PeerMayOpen(uint32_t held, uint32_t free) { return held < free; }
void SetConnectionsPerPeer(Engine& eng, uint32_t limit);
uint32_t ConnectionsPerPeer(Engine& eng);

// ---- Protocol operations ----
// Results: kOk; kErrOutOfStore; kErrBadTAPPosition (TAP position out of range); kErrNoChain (no
// configuration); kErrNoFreeConnection (no free id, or the peer holds its share, and no silent
// connection to reclaim); kErrBadParameter (a scan-chain number above 63, more than 50 chains, or
// a scan-chain select that does not fit the 64-bit DR path); kErrInUse (TAP in use);
// kErrIRLengthMismatch (IR length differs from the configuration); kErrNotConfigured (the
// configuration was not accepted); TapOpFromHw(n) for an interface error n.
TAPOp_Error TAPOp_OpenConnection(Engine& eng, uint8_t TAPPos, uint8_t* connectId, uint8_t numScanChains,
                                 const uint8_t* scanChains, uint8_t startState, uint8_t IRLen, uint32_t intest,
                                 uint8_t SCSRlen, uint32_t scan_n, uint8_t allowAutoDisconnect,
                                 const char* debuggerName, const char* driverName,
                                 std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_CloseConnection(Engine& eng, uint32_t connectId, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_SetAutoBypassInstruction(Engine& eng, uint32_t connectId, uint32_t value,
                                           std::string_view peer = kEngineCaller);
// kOk, kErrClosedConnection, or kErrWaitTooLong for more than 1,000,000 us (after flushing). A
// client's wait of kGiveWayWaitUs or more gives way; a macro run's waits are its runner's (a run
// gives way itself, macro_runner.h), as are the engine's own.
TAPOp_Error TAPOp_Wait(Engine& eng, uint32_t connectId, uint32_t microseconds, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_FlushScanQueue(Engine& eng, uint32_t connectId, std::string_view peer = kEngineCaller);

// ---- Engine and window side ----
// Closes one connection (no peer check). automatic selects the auto-disconnect log line.
TAPOp_Error DisconnectFromTAP(Engine& eng, uint32_t connectId, uint32_t automatic);
// Closes every connection of the TAP at `position`. kErrChainSelected when a connection holds the
// chain and force is 0 (nothing closed).
TAPOp_Error TAPOp_CloseTapConnection(Engine& eng, uint32_t position, uint32_t force);
// The sorted distinct TAP positions with a connection; *list is null when the count is 0.
TAPOp_Error GetConnectedTAPList(Engine& eng, uint32_t* count, uint32_t** list);
TAPOp_Error FreeConnectedTAPList(uint32_t* list);
// The interface reset before the first connection (or after a reported power-off or target reset).
// It resets every TAP: no connection holds the chain afterwards, and every open one is marked
// disturbed (private flag 0x800).
TAPOp_Error ResetPolyprobeHWAndClearDownRegisterCaches(Engine& eng);

}  // namespace engine
