// The driver list the server offers its peers (TAPOp_GetDriverDetails): the provider the engine
// asks for it, owned here and implemented by the window side, and the records the engine answers
// with.
//
// Rules kept here:
// - The engine asks its provider on the calling thread (a service thread, or the window thread
//   when it calls the engine itself); the provider answers from data it keeps under its own lock,
//   so a peer's question never waits for the window thread, whatever that thread is doing.
// - Which drivers are connected is decided from the engine's own open connections, handed to the
//   provider with each question: a peer that asks right after its open sees its driver connected,
//   whether or not the window has taken in the connection notice yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/engine/errors.h"

namespace engine {

class Engine;

// The driver record handed to agents (byte image).
inline constexpr size_t kDrvDetailsBytes = 513;
inline constexpr size_t kDrvDetailsNameBytes = 255;
inline constexpr uint32_t kProtocolVersion = 37;
inline constexpr size_t kMaxDocumentDrivers = 64;

// A connection open on the engine, as its client opened it.
struct OpenDriverConnection {
    uint32_t tapNumber = 0;  // the TAP as the client gave it (TAPPos)
    std::string driverName;  // as the connection notice carries it
    uint32_t connectionId = 0;
};

// One driver of the configuration as a peer sees it.
struct DriverListEntry {
    uint32_t tapPosition = 0;
    uint32_t versionRequired = 0;
    std::string name;  // empty: the end of the table
    std::string options;
    bool connected = false;  // the record's IsConnected
};

struct DriverList {
    bool configured = false;  // false: no configuration is loaded (the peer is answered 4)
    std::vector<DriverListEntry> drivers;
};

// The window side's driver table, as the engine asks for it. Handed to the engine when it is built
// (Engine's constructor) and outliving it.
class DriverListProvider {
public:
    virtual ~DriverListProvider() = default;
    // The driver table in force now, in table order: whether a configuration is loaded, and each
    // driver's TAP, required version, name and options, with its connection state decided from
    // `open` (the engine's open connections, in the order they were opened) by the rule the
    // window's TAP lists follow. Called on any engine thread, the window thread included, with no
    // engine lock held; answers at once from data the provider keeps current under a lock of its
    // own: it never waits for the window thread and calls nothing of the engine.
    virtual DriverList CurrentDriverList(const std::vector<OpenDriverConnection>& open) const = 0;
};

// The engine side of procedure 3: the provider's driver table as records. `*count` is the
// records' capacity in and the number written out; `*version` receives the protocol version.
// 0, 4 without a provider or a loaded configuration, 15 when the table holds more drivers than
// the capacity.
TAPOp_Error TAPOp_GetDriverDetails(Engine& eng, uint8_t* records, uint32_t* count, uint32_t* version);

// The records of a driver list: at most 64 drivers, up to the first empty name.
TAPOp_Error FillDriverDetails(const DriverList& list, uint8_t* records, uint32_t* count, uint32_t* version);

// The open connections the driver list is decided from, in the order they were opened. The
// connection table notes each open (under the open's locks) and each close.
void NoteDriverConnectionOpened(Engine& eng, uint32_t connectId, uint32_t tapNumber, const std::string& driverName);
void NoteDriverConnectionClosed(Engine& eng, uint32_t connectId);
std::vector<OpenDriverConnection> OpenDriverConnections(Engine& eng);

}  // namespace engine
