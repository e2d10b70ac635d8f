// The server side of the TAPOp protocol: the protocol log switches, the server procedures shared by
// the RPC and shared-memory transports, the RPC service, the presence flag and the network probe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/engine/engine_state.h"

namespace pp {
class NamedFlag;
}  // namespace pp

namespace engine {
class Engine;
}  // namespace engine

namespace engine::service {

// Transport flag of a server procedure call.
inline constexpr int kTransportRPC = 0;
inline constexpr int kTransportSharedMemory = 1;

// The protocol log switches of the engine (LogSwitches, engine_state.h); logging is on when any is
// non-zero.
LogSwitches& Switches(Engine& eng);
bool LoggingOn(Engine& eng);
// Calls logged since start-up.
uint32_t CallCounter(Engine& eng);

struct CallAreas;

// Runs the server procedure of `number` (1-34, 36-42) for a decoded argument record and returns the
// result record, or null for a number without a procedure. The record (and a macro run's result
// block) is the call's own in `areas` when given (valid while they are), else the transport's own
// (valid until that transport's next call of the same procedure). Takes the protocol lock. `peer`
// is the caller's peer key (peers.h): a connection another peer opened is refused as a closed one;
// empty (the engine's own callers, tests) may use every connection.
void* ServerProcedure(Engine& eng, uint32_t number, const void* args, int transport, std::string_view peer = {},
                      CallAreas* areas = nullptr);

// How long a transport keeps a call answered busy (parked, chain_hold.h) before it answers it busy
// after all: below every client's time-out for a reply (the shared-memory channel's 2 s, the agent's
// shortest RPC time-out of 3 s), so a client whose turn does not come is answered in time and asks
// again (the agent's busy rule), an old client as before.
inline constexpr uint32_t kParkedCallMs = 1500;

// The connection id a decoded argument record of procedure `number` names; -1 for none.
int32_t ConnectionNamed(uint32_t number, const void* args);
// The transport saw `peer` hang up after it last named `connectId`: the connection is given up as
// a silent one (NoteConnectionPeerGone). Takes the protocol lock.
void ConnectionPeerGone(Engine& eng, int32_t connectId, std::string_view peer);

// Engine operations of procedures 4 and 34.
TAPOp_Error TAPOp_SetLogging(Engine& eng, uint8_t connectId, uint32_t level);
TAPOp_Error TAPOp_LogString(Engine& eng, uint8_t connectId, const char* text);

// Frees the driver-record areas of TAPOp_GetDriverDetails (shutdown).
void FreeDriverDetailsBuffer(Engine& eng);

// A TCP connection whose request record stays incomplete this long is closed; the other
// connections and UDP are served meanwhile.
// A connection that sends no whole record within the same bound of being accepted is closed too.
inline constexpr uint32_t kRecordStallMs = 10000;
// At most this many TCP connections are kept; above it the peer (a remote host, a local user) that
// holds the most gives up the one silent longest (one that never sent a whole record first).
inline constexpr size_t kMaxTcpConnections = 128;

// What the RPC service keeps: its sockets, the loop two threads take turns at and the calls
// waiting for their turn (rpc_service.cpp).
struct RpcState;

// The RPC service of one engine. The state of a service that runs is never destroyed: the threads
// at its loop are never joined and may still run while the process exits.
class RpcService {
public:
    explicit RpcService(Engine& eng);
    // Frees the state of a service whose loop never started (it failed before serving).
    ~RpcService();
    RpcService(const RpcService&) = delete;
    RpcService& operator=(const RpcService&) = delete;

    // A non-zero test port binds both transports to 127.0.0.1:port and registers nothing with the
    // port mapper; 0 (default) uses free ports and registers program 0x33333333 v5.
    void SetTestPort(uint16_t port);
    // Runs the service on the calling thread and a second one; does not return while it runs.
    void Run();
    // Removes this server's port-mapper registration (shutdown; nothing in test-port mode).
    void Unregister();
    // True once both transports are registered and the service loop is about to run.
    bool Ready() const;

private:
    Engine& eng_;
    std::atomic<uint16_t> testPort_{0};
    std::atomic<RpcState*> state_{nullptr};
    std::atomic<bool> loopStarted_{false};
};

// The per-user presence flag "SERVER_RUNNING" of a server, and "SERVER_ENDING", which a server
// raises when its shutdown begins and holds until its process has ended (its sockets closed).
class PresenceFlag {
public:
    PresenceFlag();
    ~PresenceFlag();
    PresenceFlag(const PresenceFlag&) = delete;
    PresenceFlag& operator=(const PresenceFlag&) = delete;

    // Raises the flag; sends fatal notice 2 when another server of this user holds it (or it
    // cannot be raised). A server that is ending is waited for, at most endingWaitMs, until its
    // process has gone: a server restarted at once takes over its place. The flag lives until
    // Release or exit.
    void Check(Engine& eng, uint32_t endingWaitMs);
    // The shutdown begins: raises "SERVER_ENDING" for the rest of the process.
    void MarkEnding();
    void Release();

private:
    std::mutex mutex_;
    std::unique_ptr<pp::NamedFlag> flag_;
};

// Non-zero when an RPC TCP transport can be created.
int ProbeNetworkServices();

}  // namespace engine::service
