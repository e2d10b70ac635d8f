// The server side of the TAPOp protocol: the protocol log switches, the server procedures shared by
// the RPC and shared-memory transports, the RPC service, the presence flag and the network probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace engine {
class Engine;
}  // namespace engine

namespace engine::service {

// Transport flag of a server procedure call.
inline constexpr int kTransportRPC = 0;
inline constexpr int kTransportSharedMemory = 1;

// The three log switches; logging is on when any is non-zero. `display` and `menu` belong to the
// window side (RPC-call display and menu logging), `remote` is the level set by TAPOp_SetLogging.
struct LogSwitches {
    std::atomic<uint32_t> display{0};
    std::atomic<uint32_t> menu{0};
    std::atomic<uint32_t> remote{0};
};
LogSwitches& Switches();
bool LoggingOn();
// Calls logged since start-up.
uint32_t CallCounter();

// Runs the server procedure of `number` (1-34, 36-42) for a decoded argument record and returns the
// transport's own result record (valid until that transport's next call of the same procedure), or
// null for a number without a procedure. Takes the protocol lock.
void* ServerProcedure(Engine& eng, uint32_t number, const void* args, int transport);

// Engine operations of procedures 4, 34 and 36.
uint32_t TAPOp_SetLogging(Engine& eng, uint8_t connectId, uint32_t level);
uint32_t TAPOp_LogString(Engine& eng, uint8_t connectId, const char* text);
uint32_t TAPOp_PingServer(Engine& eng, uint8_t connectId);

// Frees the driver-record areas of TAPOp_GetDriverDetails (shutdown).
void FreeDriverDetailsBuffer(Engine& eng);

// RPC service. A non-zero test port binds both transports to 127.0.0.1:port and registers nothing
// with the port mapper; 0 (default) uses free ports and registers program 0x33333333 v5.
void SetRPCTestPort(uint16_t port);
// A TCP connection whose request record stays incomplete this long is closed; the other
// connections and UDP are served meanwhile.
// A connection that sends no whole record within the same bound of being accepted is closed too.
inline constexpr uint32_t kRecordStallMs = 10000;
// At most this many TCP connections are kept; above it the ones silent longest are closed.
inline constexpr size_t kMaxTcpConnections = 128;
// Thread entry: runs RunRPCService; does not return while the service runs.
void RPCServiceThreadEntry(Engine& eng, void* unused);
void RunRPCService(Engine& eng);
// Removes this server's port-mapper registration (shutdown; nothing in test-port mode).
void UnregisterRPCService();
// True once both transports are registered and the service loop is about to run.
bool RPCServiceReady();

// Raises the per-user presence flag "SERVER_RUNNING"; sends fatal notice 2 when another server of
// this user holds it (or it cannot be raised). The flag lives until ReleaseServerRunning or exit.
void CheckServerRunning(Engine& eng);
void ReleaseServerRunning();

// Non-zero when an RPC TCP transport can be created.
int ProbeNetworkServices();

}  // namespace engine::service
