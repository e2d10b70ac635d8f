#include "server/engine/sync_start.h"
#include "server/engine/engine.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/macro_runner.h"
#include "server/engine/notify.h"
#include "server/engine/scans.h"
#include "server/engine/startup.h"
#include "server/engine/sync_table.h"

namespace engine {
namespace {

constexpr uint32_t kStopWaitMs = 1000;
constexpr uint32_t kEventResultCapacity = 10;
constexpr uint8_t kMarkStop = 0x01;
constexpr uint8_t kMarkVisited = 0x02;

bool ValidConnection(Engine& eng, int32_t id) {
    return id >= 0 && id < kMaxConnections && eng.state().connections[id].InUse();
}

// Private flags as the synchronised start sees them; callers hold SyncStartLock.
uint32_t FlagsOf(Engine& eng, int32_t id) {
    uint32_t f = 0;
    if (ValidConnection(eng, id)) GetPrivateFlagsRaw(eng, static_cast<uint32_t>(id), &f);
    return f;
}

// A server-side change of the flags; the agent-owned bits keep their stored value.
void StoreFlags(Engine& eng, int32_t id, uint32_t flags) {
    if (ValidConnection(eng, id)) SetPrivateFlagsRaw(eng, static_cast<uint32_t>(id), flags);
}

// Runs a control macro once with deselect; a busy chain is retried. Between tries SyncStartLock is
// given up, so the connection holding the chain can finish (its private-flag writes need that
// lock) and release it.
TAPOp_Error RunControlMacro(Engine& eng, int32_t connectId, uint8_t macroNo, uint8_t* result, uint32_t* size) {
    uint32_t capacity = *size;
    for (;;) {
        uint32_t line = 0, loop = 0;
        *size = capacity;
        TAPOp_Error rc = TAPOp_RunMacro(eng, static_cast<uint32_t>(connectId), macroNo, nullptr, 0, &line, &loop,
                                        result, size, 1, 1);
        if (rc != kErrBusy || eng.syncStart().poll.stop.load()) return rc;
        int levels = SyncStartLock(eng).ReleaseCompletely();
        pp::SleepMs(1);
        SyncStartLock(eng).Reacquire(levels);
    }
}

TAPOp_Error RunControlMacroNoResult(Engine& eng, int32_t connectId, uint8_t macroNo) {
    uint8_t result[kEventResultCapacity] = {};
    uint32_t size = sizeof result;
    return RunControlMacro(eng, connectId, macroNo, result, &size);
}

struct Member {
    size_t index;
    int32_t connectionId;
    uint8_t flags;
    uint8_t preExecuteMacro, executeMacro, postExecuteMacro;
    uint32_t executeIsOneIR;
    uint16_t executeIR;
};

// The merged start: one IR scan of the whole chain starts every ready single-IR member at the same
// Update-IR. Returns the members that were started by it.
std::vector<int32_t> MergedStart(Engine& eng, const std::vector<Member>& starting) {
    EngineState& s = eng.state();
    std::vector<std::pair<uint32_t, const Member*>> byTap;
    for (const Member& m : starting) {
        if (!m.executeIsOneIR) continue;
        int32_t t = s.connections[m.connectionId].tapIndex;
        if (t >= 0) byTap.emplace_back(static_cast<uint32_t>(t), &m);
    }
    std::vector<int32_t> started;
    if (byTap.empty()) return started;
    std::sort(byTap.begin(), byTap.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    uint32_t chainState = s.ownership.chainState.load();
    if (chainState != kChainRunTestIdle && chainState != kChainSelectDR) {
        Notify_LogText(eng,
                       "Synchronised start: TAP state unknown, cores with a single-instruction start not started\n", 1);
        return started;
    }
    uint32_t rc = 0;
    {
        HWSectionGuard section(eng, "Sync_Start_Merge");
        if (s.ownership.chainState.load() == kChainRunTestIdle) rc = HW_ClockSequence(eng, 1, 1, 0);
        uint32_t image[8];
        std::fill(image, image + 8, 0xFFFFFFFFu);
        GetCurrentIRImage(eng, image);
        for (const auto& [tap, m] : byTap) BuildChainIRImage(eng, image, 0, tap, m->executeIR);
        InvalidateTDIRegisterCache(eng);
        if (rc == 0) {
            rc = ShiftIROrDeselect(eng, static_cast<uint32_t>(byTap.front().second->connectionId), 0, image);
            if (rc == 0) {
                rc = HW_ClockSequence(eng, 1, 1, 0);
                if (rc == 0) rc = HW_Flush(eng);
                s.ownership.chainState = rc == 0 ? kChainSelectDR : kChainUnknown;
            }
        } else {
            s.ownership.chainState = kChainUnknown;
        }
    }
    ClearSelectedConnection(eng);
    if (rc != 0) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "Synchronised start: IR scan failed with interface error %u, cores not started\n", rc);
        Notify_LogText(eng, line, 1);
        return started;
    }
    for (const auto& [tap, m] : byTap) started.push_back(m->connectionId);
    return started;
}

}  // namespace

// ---- Device table ----

namespace {

bool SameDevice(const RunControlDevice& a, const RunControlDevice& b) {
    return a.tapNumber == b.tapNumber && strcasecmp(a.driverName.c_str(), b.driverName.c_str()) == 0;
}

// A device the window hands over again: the engine's binding of an open connection is at least as
// fresh as the window's (whose notices arrive later), and what the connection registered stays
// with it.
void KeepEngineFields(Engine& eng, RunControlDevice& now, const RunControlDevice& before) {
    if (ValidConnection(eng, before.connectionId)) now.connectionId = before.connectionId;
    if (now.connectionId != before.connectionId) return;
    now.viewState = before.viewState;
    now.eventMacro = before.eventMacro;
    now.stopMacro = before.stopMacro;
    now.preExecuteMacro = before.preExecuteMacro;
    now.executeMacro = before.executeMacro;
    now.postExecuteMacro = before.postExecuteMacro;
    now.flags = before.flags;
    std::copy_n(before.eventMask, 2, now.eventMask);
    std::copy_n(before.eventXOR, 2, now.eventXOR);
    now.pollPending = before.pollPending;
    now.executeIsOneIR = before.executeIsOneIR;
    now.executeIR = before.executeIR;
    now.marks = before.marks;
}

}  // namespace

void SetRunControlDevices(Engine& eng, std::vector<RunControlDevice> devices) {
    if (devices.size() > kMaxRunControlDevices) devices.resize(kMaxRunControlDevices);
    RunControlTable& t = eng.syncStart().table;
    // The groups of the table are started by the merge, which runs their control macros.
    eng.syncStart().merge = &Sync_Start_Merge;
    {
        std::lock_guard<std::mutex> l(t.m);
        const bool sameShape = devices.size() == t.devices.size() &&
                               std::equal(devices.begin(), devices.end(), t.devices.begin(), SameDevice);
        if (sameShape) {
            for (size_t i = 0; i < devices.size(); ++i) KeepEngineFields(eng, devices[i], t.devices[i]);
        } else {
            ++t.generation;
        }
        t.devices = std::move(devices);
    }
    // New stop modes or dependants may give a pass work, and a pass the rebuild cut short starts over.
    SyncStart_WakePollThread(eng);
}

// ---- Poll thread ----

void SyncStart_MarkDependants(Engine& eng, std::vector<RunControlDevice>& table, uint32_t device) {
    if (device >= table.size()) return;
    RunControlDevice& d = table[device];
    d.marks |= kMarkVisited;
    if (d.stopMode == 0) return;
    for (uint32_t e : d.dependants) {
        if (e >= table.size()) continue;
        RunControlDevice& dep = table[e];
        uint32_t g = FlagsOf(eng, dep.connectionId);
        if (!ValidConnection(eng, dep.connectionId) || !(g & (kPrivExecuting | kPrivStartedBySync)) ||
            (g & kPrivStoppedByServer) || (dep.marks & kMarkVisited)) {
            continue;
        }
        dep.marks |= kMarkStop;
        if (d.stopMode == 2) SyncStart_MarkDependants(eng, table, e);
    }
}

uint32_t SyncStart_CheckEvent(Engine& eng, uint32_t device, uint32_t flags) {
    int32_t conn = -1;
    uint8_t eventMacro = 0;
    uint32_t mask[2] = {}, xorv[2] = {};
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) {
        if (device >= t.size()) return;
        conn = t[device].connectionId;
        eventMacro = t[device].eventMacro;
        std::copy_n(t[device].eventMask, 2, mask);
        std::copy_n(t[device].eventXOR, 2, xorv);
    });
    if (!ValidConnection(eng, conn)) return 0;
    uint8_t result[kEventResultCapacity] = {};
    uint32_t size = kEventResultCapacity;
    TAPOp_Error rc = RunControlMacro(eng, conn, eventMacro, result, &size);
    if (rc != kOk || size != 5) return 0;
    uint32_t low = static_cast<uint32_t>(result[0]) | static_cast<uint32_t>(result[1]) << 8 |
                   static_cast<uint32_t>(result[2]) << 16 | static_cast<uint32_t>(result[3]) << 24;
    uint32_t high = result[4];
    if ((low & mask[0]) != xorv[0] || (high & mask[1]) != xorv[1]) return 0;

    StoreFlags(eng, conn, (flags | kPrivStopped) & ~kPrivStoppedByServer);
    struct Stop {
        size_t index;
        int32_t conn;
        uint8_t stopMacro;
    };
    std::vector<Stop> toStop;
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) {
        if (device >= t.size()) return;
        t[device].pollPending = 0;
        for (RunControlDevice& d : t) d.marks = 0;
        SyncStart_MarkDependants(eng, t, device);
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i].marks & kMarkStop) toStop.push_back({i, t[i].connectionId, t[i].stopMacro});
        }
    });
    for (const Stop& e : toStop) {
        uint32_t g = FlagsOf(eng, e.conn);
        if (!(g & kPrivExecuting)) {
            StoreFlags(eng, e.conn, g | kPrivStopPending);  // stopped once it executes
            continue;
        }
        RunControlMacroNoResult(eng, e.conn, e.stopMacro);
        StoreFlags(eng, e.conn, FlagsOf(eng, e.conn) | kPrivStopped | kPrivStoppedByServer);
        WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) {
            if (e.index < t.size() && t[e.index].connectionId == e.conn) t[e.index].pollPending = 0;
        });
    }
    return 1;
}

bool SyncStart_PollPass(Engine& eng) {
    SyncPollThread& p = eng.syncStart().poll;
    if (p.mergePending.load()) {
        // A merge that had to wait for the chain: run it as a protocol request would.
        pp::CriticalSectionLock protocol(ProtocolLock(eng));
        Sync_Start_Merge(eng);
    }
    pp::CriticalSectionLock sync(SyncStartLock(eng));
    bool handled = false;
    size_t count = 0;
    uint64_t generation = 0;
    {
        RunControlTable& t = eng.syncStart().table;
        std::lock_guard<std::mutex> l(t.m);
        count = t.devices.size();
        generation = t.generation;
    }
    for (size_t d = 0; d < count && !p.stop.load(); ++d) {
        int32_t conn = -1;
        uint32_t pollPending = 0, stopMode = 0;
        uint8_t flagsByte = 0, stopMacro = 0;
        bool sameTable = false;
        {
            RunControlTable& t = eng.syncStart().table;
            std::lock_guard<std::mutex> l(t.m);
            sameTable = t.generation == generation && d < t.devices.size();
            if (sameTable) {
                const RunControlDevice& dev = t.devices[d];
                conn = dev.connectionId;
                pollPending = dev.pollPending;
                stopMode = dev.stopMode;
                flagsByte = dev.flags;
                stopMacro = dev.stopMacro;
            }
        }
        if (!sameTable) break;  // the window rebuilt the table: start over on the next pass
        if (!ValidConnection(eng, conn)) continue;
        uint32_t f = FlagsOf(eng, conn);
        if ((f & kPrivStopPending) && (f & kPrivExecuting)) {
            if (SyncStart_CheckEvent(eng, static_cast<uint32_t>(d), f) == 0) {
                RunControlMacroNoResult(eng, conn, stopMacro);
                StoreFlags(eng, conn, (f & ~kPrivStopPending) | kPrivStopped | kPrivStoppedByServer);
            } else {
                StoreFlags(eng, conn, (f & ~kPrivStopPending) | kPrivStopped);
            }
            WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) {
                if (d < t.size() && t[d].connectionId == conn) t[d].pollPending = 0;
            });
            handled = true;
        } else if (pollPending && (flagsByte & kRcEventPolling) && stopMode != 0) {
            SyncStart_CheckEvent(eng, static_cast<uint32_t>(d), f);
            handled = true;
        }
    }
    return handled;
}

void Sync_Start_Merge(Engine& eng) {
    SyncPollThread& p = eng.syncStart().poll;
    pp::CriticalSectionLock sync(SyncStartLock(eng));
    std::vector<Member> members;
    WithRunControlDevices(eng, [&](std::vector<RunControlDevice>& t) {
        for (size_t i = 0; i < t.size(); ++i) {
            const RunControlDevice& d = t[i];
            if ((d.flags & kRcSyncGroupMember) && d.syncStart != 0) {
                members.push_back({i, d.connectionId, d.flags, d.preExecuteMacro, d.executeMacro, d.postExecuteMacro,
                                   d.executeIsOneIR, d.executeIR});
            }
        }
    });
    // The last agent to become ready starts the group.
    for (const Member& m : members) {
        if (!ValidConnection(eng, m.connectionId) ||
            !(FlagsOf(eng, m.connectionId) & (kPrivReadyForSyncStart | kPrivExecuting))) {
            p.mergePending = false;
            return;
        }
    }
    if (members.empty()) {
        p.mergePending = false;
        return;
    }
    // The group is never started by taking the chain from a connection that holds it: the poll
    // thread runs the merge once the chain is free.
    if (IsChainSelected(eng)) {
        p.mergePending = true;
        SyncStart_WakePollThread(eng);
        return;
    }
    p.mergePending = false;

    auto starting = [&eng](const Member& m) {
        uint32_t f = FlagsOf(eng, m.connectionId);
        return (f & kPrivReadyForSyncStart) && !(f & kPrivExecuting);
    };
    std::vector<Member> start;
    for (const Member& m : members) {
        if (starting(m)) start.push_back(m);
    }
    for (const Member& m : start) {
        if (m.flags & kRcRunPreExecute) RunControlMacroNoResult(eng, m.connectionId, m.preExecuteMacro);
    }
    std::vector<int32_t> startedByScan = MergedStart(eng, start);
    for (const Member& m : start) {
        if (!m.executeIsOneIR) RunControlMacroNoResult(eng, m.connectionId, m.executeMacro);
    }
    for (const Member& m : start) {
        if (m.flags & kRcRunPostExecute) RunControlMacroNoResult(eng, m.connectionId, m.postExecuteMacro);
    }
    for (const Member& m : members) {
        uint32_t f = FlagsOf(eng, m.connectionId);
        if (!(f & kPrivReadyForSyncStart)) continue;
        bool notStarted = m.executeIsOneIR && !(f & kPrivExecuting) &&
                          std::find(startedByScan.begin(), startedByScan.end(), m.connectionId) == startedByScan.end();
        if (notStarted) continue;  // its instruction never reached the core: it stays ready
        StoreFlags(eng, m.connectionId,
                   (f & ~(kPrivStopped | kPrivStoppedByServer)) | kPrivStartedBySync | kPrivSyncStarted);
    }
}

TAPOp_Error SyncStart_Initialise(Engine& eng) {
    SyncPollThread& p = eng.syncStart().poll;
    std::lock_guard<std::mutex> l(p.m);
    if (p.thread && p.thread->Running()) return kOk;
    p.stop = false;
    p.interval = kPollIntervalInfinite;
    p.mergePending = false;
    p.wake = std::make_unique<pp::Event>(false, false);
    p.thread = std::make_unique<pp::Thread>();
    pp::Event* wake = p.wake.get();
    bool ok = p.thread->Start(
        [wake, &eng] {
            SyncPollThread& pt = eng.syncStart().poll;
            bool handled = false;
            for (;;) {
                // After a pass that handled a device, the next one comes at the poll interval. A
                // pass that handled none leaves nothing to poll until a change gives a pass work
                // (a private-flag write, a merge that waits for the chain, a new device table,
                // the poll interval), and every such change sets the event.
                uint32_t interval = pt.interval.load();
                uint32_t wait = handled && interval != kPollIntervalInfinite ? interval : pp::kInfinite;
                wake->Wait(wait);
                if (pt.stop.load()) break;
                handled = SyncStart_PollPass(eng);
            }
        },
        "SyncStartPoll");
    if (!ok) {
        p.thread.reset();
        p.wake.reset();
        return kSyncStartInitFailed;
    }
    return kOk;
}

void SyncStart_Finalise(Engine& eng) {
    SyncPollThread& p = eng.syncStart().poll;
    std::unique_ptr<pp::Thread> thread;
    std::unique_ptr<pp::Event> wake;
    {
        std::lock_guard<std::mutex> l(p.m);
        if (!p.thread) return;
        p.stop = true;
        if (p.wake) p.wake->Set();
        thread = std::move(p.thread);
    }
    bool ended = thread->Join(kStopWaitMs);
    std::lock_guard<std::mutex> l(p.m);
    // A thread that did not end in time keeps its event and sees the stop flag when it wakes; it
    // is detached with the thread object.
    if (ended) {
        p.wake.reset();
        p.stop = false;
    }
}

bool SyncStart_Running(Engine& eng) {
    SyncPollThread& p = eng.syncStart().poll;
    std::lock_guard<std::mutex> l(p.m);
    return p.thread && p.thread->Running();
}

void SyncStart_RegisterEngineHooks(Engine& eng, EngineThreadHooks hooks) {
    hooks.syncStartInitialise = [&eng] { return SyncStart_Initialise(eng); };
    hooks.syncStartFinalise = [&eng] { SyncStart_Finalise(eng); };
    SetEngineThreadHooks(eng, std::move(hooks));
}

}  // namespace engine
