#include "server/engine/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/critical_section.h"
#include "platform/debuglog.h"
#include "server/engine/chain_config.h"
#include "server/engine/chain_hold.h"
#include "server/engine/driver_list.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/macro_store.h"
#include "server/engine/notify.h"
#include "server/engine/resets.h"
#include "server/engine/sync_table.h"

namespace engine {
namespace {

// Text fields of a request are bounded by their record size and need not be terminated.
std::string BoundedText(const char* text, size_t max) {
    if (!text) return {};
    return std::string(text, strnlen(text, max));
}

// The local calendar time in the C library's 24-character form, without its newline.
std::string CalendarText() {
    std::time_t now = std::time(nullptr);
    char buf[32] = {};
    if (!ctime_r(&now, buf)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void LogLine(Engine& eng, const std::string& text) { Notify_LogText(eng, text.c_str(), 1); }

// Holds MacroLock and then the hardware section, in the engine's lock order.
class OpenCloseLocks {
public:
    explicit OpenCloseLocks(Engine& eng) : macro_(MacroLock(eng)), hw_(eng, "OpenCloseConnection") {}

private:
    pp::CriticalSectionLock macro_;
    HWSectionGuard hw_;
};

}  // namespace

// ---- Idle clock ----

void SetConnectionClock(Engine& eng, ConnectionClock clock) { eng.book().clock = clock; }

double ConnectionNowSeconds(Engine& eng) {
    ConnectionClock c = eng.book().clock.load();
    if (c) return c();
    return static_cast<double>(std::time(nullptr));
}

TAPOp_Error TouchConnection(Engine& eng, uint32_t connectId, std::string_view peer) {
    if (!ConnectionIdValid(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    eng.state().connections[connectId].lastUse = static_cast<uint32_t>(ConnectionNowSeconds(eng));
    return kOk;
}

// ---- Silent connections and the share of one peer ----

void NoteConnectionHeard(Engine& eng, int32_t connectId, std::string_view peer) {
    if (connectId < 0 || connectId >= kMaxConnections ||
        !ConnectionIdValid(eng, static_cast<uint32_t>(connectId), peer))
        return;
    eng.book().lastHeard[connectId] = static_cast<uint32_t>(ConnectionNowSeconds(eng));
    eng.book().peerGone[connectId] = false;
}

void ReleaseChainOfSilentHolder(Engine& eng, int32_t connectId) {
    EngineState& s = eng.state();
    auto silentHolder = [&]() -> int32_t {
        const int32_t holder = s.ownership.currentConnection.load();
        if (!s.ownership.chainSelected.load() || holder < 0 || holder >= kMaxConnections || holder == connectId)
            return -1;
        if (!s.connections[holder].InUse()) return -1;
        const double silent = ConnectionNowSeconds(eng) - static_cast<double>(eng.book().lastHeard[holder].load());
        return silent > kAutoDisconnectSeconds ? holder : -1;
    };
    if (connectId < 0 || silentHolder() < 0) return;
    OpenCloseLocks locks(eng);
    const int32_t holder = silentHolder();  // again, under the locks
    if (holder < 0) return;
    DisconnectFromTAP(eng, static_cast<uint32_t>(holder), 1);
}

void NoteConnectionPeerGone(Engine& eng, int32_t connectId, std::string_view peer) {
    if (connectId < 0 || connectId >= kMaxConnections ||
        !ConnectionIdValid(eng, static_cast<uint32_t>(connectId), peer))
        return;
    const double longAgo = ConnectionNowSeconds(eng) - kAutoDisconnectSeconds - 1;
    eng.book().lastHeard[connectId] = longAgo > 0 ? static_cast<uint32_t>(longAgo) : 0;
    eng.book().peerGone[connectId] = true;
}

void SetConnectionsPerPeer(Engine& eng, uint32_t limit) { eng.book().connectionsPerPeer = limit; }

uint32_t ConnectionsPerPeer(Engine& eng) { return eng.book().connectionsPerPeer.load(); }

// ---- Interface reset ----

TAPOp_Error ResetPolyprobeHWAndClearDownRegisterCaches(Engine& eng) {
    EngineState& s = eng.state();
    uint32_t setting1 = 0, setting2 = 0;
    TAPOp_Error rc = ResetPolyprobe(eng, &setting1, &setting2);
    if (rc != kOk) return rc;
    s.caches.tdiCache.valid = false;
    s.caches.scanParams.Invalidate();
    {
        HWSectionGuard section(eng, "ResetPolyprobeHWAndClearDownRegisterCaches");
        PulseNTRST(eng, 0);
        s.ownership.chainState = kChainSelectDR;
        s.ownership.hwResetPending = 0;
        // Every TAP was reset under the connections already open (they may have recovered from the
        // reported reset long ago): none holds the chain any more, the next operation of each
        // switches afresh, and each is told, as after an nTRST with deselect.
        ClearSelectedConnection(eng);
        MarkOthersDisturbed(eng, -1);
        s.ownership.othersDisturbed = 0;
        s.ownership.tapResetSeen = 0;
    }
    WriteOutputBits(eng, setting1 == 1 ? 1 : 0, setting2 == 1 ? 1 : 0);
    return kOk;
}

// ---- Open and close ----

namespace {

// The requested scan chains as a mask; the request's array holds at most 50 chain numbers.
TAPOp_Error ScanChainMask(uint8_t numScanChains, const uint8_t* scanChains, uint64_t* mask) {
    if (numScanChains > 50 || (numScanChains > 0 && !scanChains)) return kErrBadParameter;
    for (uint32_t k = 0; k < numScanChains; ++k) {
        if (scanChains[k] > 63) return kErrBadParameter;
        *mask |= uint64_t{1} << scanChains[k];
    }
    return kOk;
}

bool OnTAP(const Connection& conn, uint32_t t) { return conn.InUse() && static_cast<uint32_t>(conn.tapIndex) == t; }

// A chain another connection of this TAP uses: take the TAP over only when every connection on it
// may be auto-disconnected and has been idle long enough, or its peer hung up (it went with its
// process: a killed debugger's connection does not hold the TAP for the idle time).
TAPOp_Error TakeOverChains(Engine& eng, uint32_t t, uint64_t mask) {
    EngineState& s = eng.state();
    const bool conflict = std::any_of(std::begin(s.connections), std::end(s.connections), [&](const Connection& conn) {
        return OnTAP(conn, t) && (conn.scanChainMask & mask) != 0;
    });
    if (!conflict) return kOk;
    const double now = ConnectionNowSeconds(eng);
    for (int id = 0; id < kMaxConnections; ++id) {
        const Connection& conn = s.connections[id];
        if (!OnTAP(conn, t)) continue;
        const bool idle = eng.book().peerGone[id] || now - static_cast<double>(conn.lastUse) >= kAutoDisconnectSeconds;
        if (!conn.allowAutoDisconnect || !idle) return kErrInUse;
    }
    for (int id = 0; id < kMaxConnections; ++id) {
        if (!OnTAP(s.connections[id], t)) continue;
        TAPOp_Error rc = DisconnectFromTAP(eng, static_cast<uint32_t>(id), 1);
        if (rc != kOk) return rc;
    }
    return kOk;
}

// The next free connection id after the last one handed out, or -1.
int32_t AllocateConnectionId(Engine& eng) {
    EngineState& s = eng.state();
    const int32_t start = s.connections.lastAllocatedId + 1;  // every slot once, from the one after the last
    for (int k = 0; k < kMaxConnections; ++k) {
        int32_t candidate = (start + k) % kMaxConnections;
        if (candidate < 0) candidate += kMaxConnections;
        s.connections.lastAllocatedId = candidate;
        if (!s.connections[candidate].InUse()) return candidate;
    }
    return -1;
}

// Auto-disconnects the open connection (of `peer`; of any peer when empty) that has been silent
// longest, when that is longer than the idle take-over time. 0, 5 when none has been silent long
// enough, or the error of the disconnection.
TAPOp_Error ReclaimSilentConnection(Engine& eng, std::string_view peer) {
    const EngineState& s = eng.state();
    const double now = ConnectionNowSeconds(eng);
    int32_t oldest = -1;
    double longest = kAutoDisconnectSeconds;
    for (int id = 0; id < kMaxConnections; ++id) {
        const Connection& conn = s.connections[id];
        if (!conn.InUse() || (!peer.empty() && eng.book().peers[id] != peer)) continue;
        const double silent = now - static_cast<double>(eng.book().lastHeard[id].load());
        if (silent > longest) {
            longest = silent;
            oldest = id;
        }
    }
    if (oldest < 0) return kErrNoFreeConnection;
    return DisconnectFromTAP(eng, static_cast<uint32_t>(oldest), 1);
}

// An open refused at a limit of the peer's share: the limit is named in the log.
TAPOp_Error RefuseOpenBeyondShare(Engine& eng, std::string_view peer, uint32_t held, uint32_t free, bool atLimit) {
    char tail[200];
    const std::string who = pp::EscapeControl(peer);
    if (atLimit) {
        std::snprintf(tail, sizeof tail, " : Connection refused: %s holds %u connections, the most one peer may hold\n",
                      who.c_str(), held);
    } else {
        std::snprintf(tail, sizeof tail,
                      " : Connection refused: %s holds %u connections, not fewer than the connection ids left free "
                      "(%u): no peer holds more than it leaves for the others\n",
                      who.c_str(), held, free);
    }
    LogLine(eng, CalendarText() + tail);
    return kErrNoFreeConnection;
}

// A peer's share of the table: at most the configured number of connections, and never more than
// the ids it leaves free (PeerMayOpen). A peer at a limit opens another connection only in place of
// a silent one of its own.
TAPOp_Error KeepPeerWithinShare(Engine& eng, std::string_view peer) {
    const uint32_t limit = eng.book().connectionsPerPeer.load();
    if (peer.empty() || limit == 0 || limit >= static_cast<uint32_t>(kMaxConnections)) return kOk;
    const EngineState& s = eng.state();
    uint32_t held = 0, open = 0;
    for (int id = 0; id < kMaxConnections; ++id) {
        open += s.connections[id].InUse() ? 1 : 0;
        held += s.connections[id].InUse() && eng.book().peers[id] == peer ? 1 : 0;
    }
    const uint32_t free = static_cast<uint32_t>(kMaxConnections) - open;
    const bool atLimit = held >= limit;
    if (!atLimit && PeerMayOpen(held, free)) return kOk;
    if (ReclaimSilentConnection(eng, peer) == kOk) return kOk;
    return RefuseOpenBeyondShare(eng, peer, held, free, atLimit);
}

// A free id; with the table full, the one a silent connection gave up. -1 with *rc set otherwise.
int32_t AllocateOrReclaimConnectionId(Engine& eng, TAPOp_Error* rc, std::string_view peer) {
    *rc = KeepPeerWithinShare(eng, peer);
    if (*rc != kOk) return -1;
    int32_t id = AllocateConnectionId(eng);
    if (id >= 0) return id;
    *rc = ReclaimSilentConnection(eng, {});  // any peer's
    if (*rc != kOk) return -1;
    id = AllocateConnectionId(eng);
    if (id < 0) *rc = kErrNoFreeConnection;
    return id;
}

// Fresh macro buffers; without the store for them the connection stays free.
TAPOp_Error AllocateMacroBuffers(Connection& conn) {
    try {
        for (MacroBuffer& b : conn.macroBuffer) {
            b.data.assign(kMacroBufferBytes, 0);
            b.fill = 0;
        }
    } catch (const std::bad_alloc&) {
        for (MacroBuffer& b : conn.macroBuffer) {
            b.data.clear();
            b.data.shrink_to_fit();
            b.fill = 0;
        }
        conn.tapIndex = -1;
        return kErrOutOfStore;
    }
    return kOk;
}

void LogConnectionOpened(Engine& eng, uint8_t TAPPos, int32_t id, const char* debuggerName, const char* driverName) {
    const std::string debugger = BoundedText(debuggerName, 50);
    const std::string driver = BoundedText(driverName, 50);
    NoteDriverConnectionOpened(eng, static_cast<uint32_t>(id), TAPPos, driver);
    Notify_ConnectionOpened(eng, TAPPos, debugger.c_str(), driver.c_str(), static_cast<uint32_t>(id));
    char head[64];
    std::snprintf(head, sizeof head, " : connId %2d : ", id);
    std::string line = CalendarText() + head;
    line += debugger.empty() ? std::string("Debugger") : pp::EscapeControl(debugger);
    line += " connected to TAP " + std::to_string(TAPPos) + " using driver " + pp::EscapeControl(driver) + "\n";
    LogLine(eng, line);
}

}  // namespace

TAPOp_Error TAPOp_OpenConnection(Engine& eng, uint8_t TAPPos, uint8_t* connectId, uint8_t numScanChains,
                                 const uint8_t* scanChains, uint8_t startState, uint8_t IRLen, uint32_t intest,
                                 uint8_t SCSRlen, uint32_t scan_n, uint8_t allowAutoDisconnect,
                                 const char* debuggerName, const char* driverName, std::string_view peer) {
    EngineState& s = eng.state();
    TAPChainTable& c = s.chain;
    OpenCloseLocks locks(eng);

    if (!c.Allocated() || c.numTAPs == 0 || c.irLength[0] == 0) return kErrNoChain;
    if (!s.readiness.configAccepted.load()) return kErrNotConfigured;
    if (TAPPos >= c.numTAPs) return kErrBadTAPPosition;
    const uint32_t t = c.numTAPs - 1 - TAPPos;

    uint64_t mask = 0;
    TAPOp_Error rc = ScanChainMask(numScanChains, scanChains, &mask);
    if (rc != kOk) return rc;
    rc = TakeOverChains(eng, t, mask);
    if (rc != kOk) return rc;

    s.caches.tdiCache.valid = false;

    const bool anyOpen = std::any_of(std::begin(s.connections), std::end(s.connections),
                                     [](const Connection& conn) { return conn.InUse(); });
    if (!anyOpen || s.ownership.hwResetPending.load()) {
        rc = ResetPolyprobeHWAndClearDownRegisterCaches(eng);
        if (rc != kOk) return rc;
    }

    const int32_t id = AllocateOrReclaimConnectionId(eng, &rc, peer);
    if (id < 0) return rc;

    if (IRLen != c.irLength[t]) return kErrIRLengthMismatch;
    // The switch shifts the select register behind the bypass bits of the other TAPs in one DR
    // scan of at most 64 bits.
    if (SCSRlen != 0 && static_cast<uint32_t>(SCSRlen) + c.numTAPs - 1 > 64) return kErrBadParameter;

    c.scsrLength[t] = SCSRlen;
    c.intest[t] = intest;
    c.scanN[t] = scan_n;
    SetCurrentIRImage(eng, t, ~uint64_t{0});

    Connection& conn = s.connections[id];
    rc = AllocateMacroBuffers(conn);
    if (rc != kOk) return rc;
    conn.tapIndex = static_cast<int32_t>(t);
    conn.scanChainMask = mask;
    conn.currentScanChain = 0;
    conn.lastIR = ~uint64_t{0};
    conn.startState = startState;
    conn.privateFlags = 0;
    conn.resetLatch = 0;
    conn.allowAutoDisconnect = allowAutoDisconnect;
    eng.book().peers[id] = std::string(peer);
    std::fill(std::begin(conn.deprecatedWarned), std::end(conn.deprecatedWarned), 0u);
    conn.shareWarned = 0;

    ClearRunControlDeviceOfConnection(eng, id);
    BindRunControlDevice(eng, static_cast<int32_t>(t), driverName, id);

    if (connectId) *connectId = static_cast<uint8_t>(id);
    conn.lastUse = static_cast<uint32_t>(ConnectionNowSeconds(eng));
    eng.book().lastHeard[id] = conn.lastUse;
    eng.book().peerGone[id] = false;
    LogConnectionOpened(eng, TAPPos, id, debuggerName, driverName);
    return kOk;
}

TAPOp_Error DisconnectFromTAP(Engine& eng, uint32_t connectId, uint32_t automatic) {
    EngineState& s = eng.state();
    if (connectId >= static_cast<uint32_t>(kMaxConnections) || !s.connections[connectId].InUse()) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    Connection& conn = s.connections[connectId];
    // The connection's last scans (a core's restart, say) reach the unit before it is gone.
    HW_Flush(eng);
    ClearRunControlDeviceOfConnection(eng, static_cast<int32_t>(connectId));
    UnbindRunControlDevice(eng, static_cast<int32_t>(connectId));
    s.caches.tdiCache.valid = false;
    {
        // The engine deletes the macros itself, whoever asked for the close.
        TAPOp_Error rc = TAPOp_DeleteAllMacros(eng, connectId, kEngineCaller);
        if (rc != kOk) return ReturnErrorAndDeselect(eng, connectId, rc);
    }
    const uint32_t t = static_cast<uint32_t>(conn.tapIndex);
    for (MacroBuffer& b : conn.macroBuffer) {
        b.data.clear();
        b.data.shrink_to_fit();
        b.fill = 0;
    }
    // Only the connection that holds the chain gives it up: closing another connection must not
    // let a third one switch the chain under the holder's feet.
    if (static_cast<int32_t>(connectId) == s.ownership.currentConnection.load()) {
        if (s.ownership.chainState.load() == kChainUnknown && s.chain.numTAPs != 0) {
            // A sequence of this connection left the TAPs in a state nobody else can continue
            // from: reset them so the other connections are not locked out, and tell them.
            ResetTAPController(eng);
            s.ownership.chainState = kChainSelectDR;
            MarkOthersDisturbed(eng, static_cast<int>(connectId));
        }
        ForgetChainHolder(eng, connectId);
    }
    ForgetChainWaiter(eng, connectId);
    conn.tapIndex = -1;
    conn.allowAutoDisconnect = 0;
    eng.book().peers[connectId].clear();
    SetCurrentIRImage(eng, t, ~uint64_t{0});

    const uint32_t position = s.chain.numTAPs > t ? s.chain.numTAPs - 1 - t : 0;
    NoteDriverConnectionClosed(eng, connectId);
    Notify_ConnectionClosed(eng, position, connectId);
    char tail[160];
    if (automatic) {
        std::snprintf(tail, sizeof tail,
                      " : connId %2u : Server auto-disconnected TAP %u as it no longer appears to be in use\n",
                      connectId, position);
    } else {
        std::snprintf(tail, sizeof tail, " : connId %2u : Disconnected from TAP %u\n", connectId, position);
    }
    LogLine(eng, CalendarText() + tail);
    return kOk;
}

TAPOp_Error TAPOp_CloseConnection(Engine& eng, uint32_t connectId, std::string_view peer) {
    OpenCloseLocks locks(eng);
    if (!ConnectionIdValid(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    return DisconnectFromTAP(eng, connectId, 0);
}

TAPOp_Error TAPOp_CloseTapConnection(Engine& eng, uint32_t position, uint32_t force) {
    OpenCloseLocks locks(eng);
    EngineState& s = eng.state();
    s.caches.tdiCache.valid = false;
    if (s.ownership.chainSelected.load() && !force) return kErrChainSelected;
    for (;;) {
        int32_t id = -1;
        FindFirstConnectionOnTAP(eng, position, &id);
        if (id < 0) break;
        TAPOp_Error rc = DisconnectFromTAP(eng, static_cast<uint32_t>(id), 0);
        if (rc != kOk) return rc;
    }
    return kOk;
}

TAPOp_Error GetConnectedTAPList(Engine& eng, uint32_t* count, uint32_t** list) {
    const EngineState& s = eng.state();
    std::vector<uint32_t> positions;
    for (const Connection& conn : s.connections) {
        if (conn.InUse() && static_cast<uint32_t>(conn.tapIndex) < s.chain.numTAPs) {
            positions.push_back(s.chain.numTAPs - 1 - static_cast<uint32_t>(conn.tapIndex));
        }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (count) *count = static_cast<uint32_t>(positions.size());
    if (list) {
        *list = nullptr;
        if (!positions.empty()) {
            *list = new uint32_t[positions.size()];
            std::copy(positions.begin(), positions.end(), *list);
        }
    }
    return kOk;
}

TAPOp_Error FreeConnectedTAPList(uint32_t* list) {
    delete[] list;
    return kOk;
}

// ---- Small operations ----

TAPOp_Error TAPOp_SetAutoBypassInstruction(Engine& eng, uint32_t connectId, uint32_t value, std::string_view peer) {
    HWSectionGuard section(eng, "TAPOp_SetAutoBypassInstruction");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    SetCurrentIRImage(eng, t, value);
    return kOk;
}

TAPOp_Error TAPOp_Wait(Engine& eng, uint32_t connectId, uint32_t microseconds, std::string_view peer) {
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    // The ring may be flushed by any thread; the wait itself holds nothing.
    HW_Flush(eng);
    if (microseconds == 0) return kOk;
    if (microseconds > kMaxWaitMicroseconds) return kErrWaitTooLong;
    if (microseconds >= kGiveWayWaitUs && ProtocolLock(eng).OwnedByCurrentThread() &&
        !MacroLock(eng).OwnedByCurrentThread()) {
        GiveWayFor(eng, microseconds);
        return kOk;
    }
    if (microseconds <= 10000) {
        const uint64_t start = pp::MonotonicUs();
        while (pp::MonotonicUs() - start < microseconds) {
        }
        return kOk;
    }
    pp::SleepMs(microseconds / 1000);
    return kOk;
}

TAPOp_Error TAPOp_FlushScanQueue(Engine& eng, uint32_t connectId, std::string_view peer) {
    HWSectionGuard section(eng, "TAPOp_FlushScanQueue");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    HW_Flush(eng);
    return kOk;
}

}  // namespace engine
