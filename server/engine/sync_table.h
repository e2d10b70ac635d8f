// The synchronised start's lower half: the run-control device table as the connections, the flag
// operations and the macro store use it, the window's poll rate, the poll interval with the
// wake-up of the poll thread, and the entry by which a ready flag starts a group. It runs no macro:
// the upper half (sync_start.h), above the macro runner, runs the control macros of the merged
// start and of the poll thread.
//
// Locks: the device table has its own leaf lock. Nothing else is ever taken while it is held, so
// every engine thread (the poll thread inside SyncStartLock, the protocol threads inside the
// hardware section) and the window thread may read or change the records at any time; the engine
// copies what it needs and lets go before it runs a macro or touches the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

inline constexpr size_t kMaxRunControlDevices = 256;

// Flags byte of a device.
inline constexpr uint8_t kRcEventPolling = 0x01;
inline constexpr uint8_t kRcSyncGroupMember = 0x02;
inline constexpr uint8_t kRcRunPreExecute = 0x04;
inline constexpr uint8_t kRcRunPostExecute = 0x08;

// ---- The device table (the window builds it through sync_start.h; the engine reads and updates it) ----

// A connection opened on TAP index tapNumber with driverName: the first device of that TAP and
// driver (case ignored) is bound to it, as the window will do when the notice reaches it; until
// then the connection's control macros would have no device to land on.
void BindRunControlDevice(Engine& eng, int32_t tapNumber, const char* driverName, int32_t connectId);
// A closed connection: the first device bound to it gets no connection and view state 0.
void UnbindRunControlDevice(Engine& eng, int32_t connectId);
// Runs fn on the table under its lock. fn must take no other lock and must not call back here.
void WithRunControlDevices(Engine& eng, const std::function<void(std::vector<RunControlDevice>&)>& fn);
// Runs fn on the device of the connection (the last device whose connection id matches) under the
// table lock; false when the connection has no device.
bool WithDeviceOfConnection(Engine& eng, int32_t connectId, const std::function<void(RunControlDevice&)>& fn);
// Opening or closing a connection: the device's poll pending, flags, event and stop macros := 0.
void ClearRunControlDeviceOfConnection(Engine& eng, int32_t connectId);

// The window's run-control poll rate, 0..100 (50 at start-up).
void SetRunControlPollRate(Engine& eng, uint32_t rate);
uint32_t RunControlPollRate(Engine& eng);
// The poll interval a private-flag write sets: (100 - rate) / 2 ms when the connection has a
// device, else kPollIntervalInfinite. Never 0: a rate of 100 polls every millisecond.
uint32_t SyncStart_PollIntervalFor(Engine& eng, int32_t connectId);

// ---- The poll thread's interval and wake-up ----

// 0x10000 means infinite; wakes the thread.
void SyncStart_SetPollInterval(Engine& eng, uint32_t ms);
uint32_t SyncStart_PollInterval(Engine& eng);
// A change that may give a pass work: the thread, when it runs, looks at once.
void SyncStart_WakePollThread(Engine& eng);

// ---- Starting a group ----

// Called by TAPOp_WritePrivateFlags when an agent sets 0x10 (ready), after SyncStartLock was left:
// runs the engine's merge (SyncStartState::merge), which the upper half puts in with the device
// table. An engine that was never given a table has no group to start, and the call does nothing.
void SyncStart_AgentReady(Engine& eng);

}  // namespace engine
