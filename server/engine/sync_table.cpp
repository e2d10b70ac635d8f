/*
 * Keeps the run-control device records that connections, flag operations and the poll thread
 * share, and the settings that pace that thread. A device is found either by TAP index and driver
 * name, when a connection is bound to it, or afterwards by connection id. Table access goes
 * through the table's own mutex, while the poll rate, the interval and the merge pointer are read
 * without it. A callback handed to the With... functions runs with that mutex held, so calling
 * back into the table from it would deadlock.
 */
#include "server/engine/sync_table.h"
#include "server/engine/engine.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "platform/event.h"
#include "server/engine/engine_state.h"

namespace engine {
namespace {

// Scans from the back, so the highest index wins when several devices carry the same id. The test
// comes before the decrement, which keeps the unsigned index from wrapping on an empty table.
int32_t LastDeviceOf(const std::vector<RunControlDevice>& t, int32_t connectId) {
    for (size_t i = t.size(); i-- > 0;) {
        if (t[i].connectionId == connectId) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace

// ---- Device table ----

void BindRunControlDevice(Engine& eng, int32_t tapNumber, const char* driverName, int32_t connectId) {
    RunControlTable& t = eng.syncStart().table;
    std::lock_guard<std::mutex> l(t.m);
    for (RunControlDevice& d : t.devices) {
        if (d.tapNumber == tapNumber && strcasecmp(d.driverName.c_str(), driverName ? driverName : "") == 0) {
            d.connectionId = connectId;
            return;
        }
    }
}

void UnbindRunControlDevice(Engine& eng, int32_t connectId) {
    RunControlTable& t = eng.syncStart().table;
    std::lock_guard<std::mutex> l(t.m);
    for (RunControlDevice& d : t.devices) {
        if (d.connectionId == connectId) {
            d.connectionId = -1;
            d.viewState = 0;
            return;
        }
    }
}

void WithRunControlDevices(Engine& eng, const std::function<void(std::vector<RunControlDevice>&)>& fn) {
    RunControlTable& t = eng.syncStart().table;
    std::lock_guard<std::mutex> l(t.m);
    fn(t.devices);
}

bool WithDeviceOfConnection(Engine& eng, int32_t connectId, const std::function<void(RunControlDevice&)>& fn) {
    RunControlTable& t = eng.syncStart().table;
    std::lock_guard<std::mutex> l(t.m);
    int32_t i = LastDeviceOf(t.devices, connectId);
    if (i < 0) return false;
    fn(t.devices[static_cast<size_t>(i)]);
    return true;
}

void ClearRunControlDeviceOfConnection(Engine& eng, int32_t connectId) {
    WithDeviceOfConnection(eng, connectId, [](RunControlDevice& d) {
        d.pollPending = 0;
        d.flags = 0;
        d.eventMacro = 0;
        d.stopMacro = 0;
    });
}

// The cap at 100 keeps the unsigned 100 - rate in SyncStart_PollIntervalFor from wrapping.
void SetRunControlPollRate(Engine& eng, uint32_t rate) { eng.syncStart().pollRate = std::min<uint32_t>(rate, 100); }
uint32_t RunControlPollRate(Engine& eng) { return eng.syncStart().pollRate.load(); }

uint32_t SyncStart_PollIntervalFor(Engine& eng, int32_t connectId) {
    bool has = WithDeviceOfConnection(eng, connectId, [](RunControlDevice&) {});
    if (!has) return kPollIntervalInfinite;
    // Rate 50 gives 25 ms; rate 99 gives 1 / 2 = 0, which is raised to 1.
    return std::max<uint32_t>((100 - RunControlPollRate(eng)) / 2, 1);
}

// ---- Poll interval and wake-up ----

void SyncStart_WakePollThread(Engine& eng) {
    SyncPollThread& p = eng.syncStart().poll;
    std::lock_guard<std::mutex> l(p.m);
    if (p.wake) p.wake->Set();
}

void SyncStart_SetPollInterval(Engine& eng, uint32_t ms) {
    // The interval is stored before the wake-up, so the woken thread finds the new value.
    eng.syncStart().poll.interval = ms == kPollIntervalInfinite ? kPollIntervalInfinite : std::max<uint32_t>(ms, 1);
    SyncStart_WakePollThread(eng);
}

uint32_t SyncStart_PollInterval(Engine& eng) { return eng.syncStart().poll.interval.load(); }

// ---- Starting a group ----

void SyncStart_AgentReady(Engine& eng) {
    // Loaded once, so the null test and the call use the same pointer.
    if (SyncStartMerge merge = eng.syncStart().merge.load()) merge(eng);
}

}  // namespace engine
