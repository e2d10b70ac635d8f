// The TAPOp client as one object: the connection to one server (the three RPC client handles,
// the server name, the transport choice, the call time-out), the shared-memory channel, the
// keep-alive list and its thread, the fixed RPC port, the server's protocol version and the
// transport tests put in place of the wire.
//
// The wrappers of tapop_client.h act on the client they are given. The agent library's state
// holds the process's one (the library's exported set-up functions act on it); the layers below
// it are handed that client. Any number may exist; each is independent of the others.
#pragma once

#include <rpc/rpc.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/local/shm_client.h"
#include "agent/tapclient/keepalive.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_transport.h"
#include "protocol/tapop.h"

namespace pp::tapclient {

// One RPC client handle of a client.
struct RpcSlot {
    std::mutex m;  // one caller at a time; take-down waits for a call in flight
    CLIENT* h = nullptr;
};

class TAPOpClient {
public:
    TAPOpClient();
    // Finalises: stops the keep-alive thread (waiting for it), closes the channel and the handles.
    ~TAPOpClient();
    TAPOpClient(const TAPOpClient&) = delete;
    TAPOpClient& operator=(const TAPOpClient&) = delete;

    // ---- set-up (as TAPOp_RPC_Initialise and the functions after it in tapop_client.h) ----
    int Initialise(const char* serverName);
    // Finalises: the connections opened through the client count as closed.
    void Finalise();
    // As TAPOp_RPC_Connect: afresh unless connections opened through it are open.
    ClientReadiness Connect(const char* serverName);
    // The connections opened through the client and not closed through it yet: recorded by the
    // open and close wrappers, forgotten by Finalise.
    void NoteOpened(uint8_t connectId);
    void NoteClosed(uint8_t connectId);
    int OpenConnections(uint8_t* ids, int capacity) const;
    void SetTimeout(uint32_t seconds);
    uint32_t Timeout() const;
    // The server named to Initialise ("localhost" before any).
    std::string ServerName() const;
    TAPOp_Error GetDriverDetailsAt(const char* serverName, uint8_t* records, int* count, uint32_t* version);
    TAPOp_Error GetDriverDetailsFrom(const char* server, uint8_t* records, int* count, uint32_t* version);
    // A fixed TCP port for the server (0: ask the port mapper); POLYPROBE_TAPOP_PORT until set.
    void SetFixedPort(uint16_t port);

    // The connected server's protocol version, 0 when not connected.
    uint32_t ServerVersion() const { return serverVersion_.load(std::memory_order_relaxed); }

    // The transport of the wrappers: the test's replacement when one is installed, else the wire.
    TAPOpTransport& Transport();
    // The shared-memory channel and the RPC handles, chosen per call.
    TAPOpTransport& Wire() { return wire_; }
    KeepAlive& KeepAliveList() { return keepAlive_; }
    // Applies the stored call time-out to the RPC handles that exist.
    void ApplyTimeoutToHandles();
    // TAPOp_PingServer on this client (the keep-alive thread's ping).
    TAPOp_Error PingServer(uint8_t connectId);

    // Tests: the transport every request of this client goes through (null: the wire); set it
    // before the client is used from other threads.
    void SetTransportForTesting(TAPOpTransport* transport) { testTransport_ = transport; }
    // Tests: the server's protocol version as though a server of that version were connected.
    void SetServerVersionForTesting(uint32_t version) { serverVersion_ = version; }

private:
    class WireTransport final : public TAPOpTransport {
    public:
        explicit WireTransport(TAPOpClient& client) : c_(client) {}
        bool Available(TAPOpRole role, uint32_t procedure) override;
        bool Call(TAPOpRole role, uint32_t procedure, const pp::tapop::RecordCodec& in, const void* inRec,
                  const pp::tapop::RecordCodec& out, void* outRec) override;

    private:
        TAPOpClient& c_;
    };

    RpcSlot& SlotFor(TAPOpRole role);
    void SetTimeoutOnHandles(uint32_t seconds);
    CLIENT* NewRpcClient(const char* server, int connectTimeoutSeconds) const;
    // Procedure 3 to the server on this computer through the shared-memory channel; false
    // without a reply.
    bool LocalDriverDetails(int* request, TAPOp_GetDriverDetailsOut* out);
    bool ConnectRpc(const std::string& name);
    void DestroyHandles();

    mutable std::recursive_mutex setup_;
    RpcSlot main_, macroBuffer_, ping_;
    std::atomic<bool> local_{false};
    std::atomic<bool> tempLocal_{false};
    std::atomic<bool> frequentShm_{false};
    std::atomic<bool> allShm_{false};
    std::atomic<uint32_t> timeoutSeconds_{66};
    std::string serverName_{"localhost"};  // as given to Initialise (under setup_)
    mutable std::mutex openLock_;
    std::vector<uint8_t> open_;  // the connections opened through the client (under openLock_)
    std::atomic<uint32_t> serverVersion_{0};
    std::atomic<int> fixedPort_{-1};  // -1: take the environment's
    std::atomic<TAPOpTransport*> testTransport_{nullptr};
    pp::local::ShmChannel channel_;
    WireTransport wire_{*this};
    // Last, so that it goes first: its thread pings through everything above.
    KeepAlive keepAlive_;
};

}  // namespace pp::tapclient
