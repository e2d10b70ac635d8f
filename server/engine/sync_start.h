// Synchronised start and stop of several cores: the run-control device table that the window
// builds, the merged start of a group of ready cores, and the poll thread that watches running
// cores and stops their dependants.
//
// Locks: the device table has its own leaf lock. Nothing else is ever taken while it is held, so
// every engine thread (the poll thread inside SyncStartLock, the protocol threads inside the
// hardware section) and the window thread may read or change the records at any time; the engine
// copies what it needs and lets go before it runs a macro or touches the chain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

inline constexpr size_t kMaxRunControlDevices = 256;
inline constexpr uint32_t kSyncStartInitFailed = 4;

// Flags byte of a device.
inline constexpr uint8_t kRcEventPolling = 0x01;
inline constexpr uint8_t kRcSyncGroupMember = 0x02;
inline constexpr uint8_t kRcRunPreExecute = 0x04;
inline constexpr uint8_t kRcRunPostExecute = 0x08;

// Private flag bits the synchronised start reads and writes.
inline constexpr uint32_t kPfExecuting = 0x1;
inline constexpr uint32_t kPfStopped = 0x2;
inline constexpr uint32_t kPfStoppedByServer = 0x4;
inline constexpr uint32_t kPfReady = 0x10;
inline constexpr uint32_t kPfSyncStarted = 0x20;
inline constexpr uint32_t kPfStopPending = 0x200;
inline constexpr uint32_t kPfStartedBySync = 0x400;

// ---- The device table (window side builds it, engine reads and updates it) ----

// Replaces the whole table (at most 256 devices; more are dropped). Window thread. When the window
// hands over the same devices again (same TAP and driver in the same places, e.g. after a change of
// the run-control mode) each device keeps what the engine holds for its open connection: the
// binding itself, the view state, the control macros, flags, event mask and XOR and the poll state.
void SetRunControlDevices(Engine& eng, std::vector<RunControlDevice> devices);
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

// ---- Synchronised start and the poll thread ----

// Start-up and shutdown of the poll thread (kOk, or kSyncStartInitFailed when it cannot be
// started).
uint32_t SyncStart_Initialise(Engine& eng);
void SyncStart_Finalise(Engine& eng);
// Puts SyncStart_Initialise/SyncStart_Finalise into the synchronised-start slots of `hooks` and
// registers the set with the engine (SetEngineThreadHooks replaces the whole set, so the caller
// hands in the other modules' hooks).
void SyncStart_RegisterEngineHooks(Engine& eng, EngineThreadHooks hooks);
bool SyncStart_Running(Engine& eng);

// 0x10000 means infinite; wakes the thread.
void SyncStart_SetPollInterval(Engine& eng, uint32_t ms);
uint32_t SyncStart_PollInterval(Engine& eng);

// Called by TAPOp_WritePrivateFlags when an agent sets 0x10 (ready), after SyncStartLock was left.
void Sync_Start_Merge(Engine& eng);
// 1 when the device's event was seen (and its dependants were stopped), else 0. Callers hold
// SyncStartLock.
uint32_t SyncStart_CheckEvent(Engine& eng, uint32_t device, uint32_t flags);
// Marks the devices to stop after `device` stopped. Callers hold the table lock (inside
// WithRunControlDevices) and have cleared the marks.
void SyncStart_MarkDependants(Engine& eng, std::vector<RunControlDevice>& table, uint32_t device);
// One pass of the poll thread over the table; returns whether it handled a device. Exposed so
// tests can drive passes deterministically.
bool SyncStart_PollPass(Engine& eng);

}  // namespace engine
