// Synchronised start and stop of several cores, the upper half: the window's hand-over of the
// run-control device table, the merged start of a group of ready cores, and the poll thread that
// watches running cores and stops their dependants. Both run control macros through the macro
// runner, so this half stands above it; the table itself, the poll interval and the wake-up that
// the flag operations, the connections and the macro store use are the lower half (sync_table.h).
//
// Locks: the device table's leaf lock is described in sync_table.h; the merge and the poll passes
// run inside SyncStartLock and let go of the table before they run a macro or touch the chain.
#pragma once

#include <cstdint>
#include <vector>

#include "server/engine/engine_state.h"
#include "server/engine/sync_table.h"

namespace engine {

class Engine;

inline constexpr TAPOp_Error kSyncStartInitFailed = kErrNoChain;  // the poll thread did not start

// ---- The device table (window side) ----

// Replaces the whole table (at most 256 devices; more are dropped) and puts the merge
// (Sync_Start_Merge) into the engine, so that a ready flag starts the table's groups. Window thread.
// When the window hands over the same devices again (same TAP and driver in the same places, e.g.
// after a change of the run-control mode) each device keeps what the engine holds for its open
// connection: the binding itself, the view state, the control macros, flags, event mask and XOR
// and the poll state.
void SetRunControlDevices(Engine& eng, std::vector<RunControlDevice> devices);

// ---- Synchronised start and the poll thread ----

// Start-up and shutdown of the poll thread (kOk, or kSyncStartInitFailed when it cannot be
// started).
TAPOp_Error SyncStart_Initialise(Engine& eng);
void SyncStart_Finalise(Engine& eng);
// Puts SyncStart_Initialise/SyncStart_Finalise into the synchronised-start slots of `hooks` and
// registers the set with the engine (SetEngineThreadHooks replaces the whole set, so the caller
// hands in the other modules' hooks).
void SyncStart_RegisterEngineHooks(Engine& eng, EngineThreadHooks hooks);
bool SyncStart_Running(Engine& eng);

// The merged start of the group's ready members; the last agent to become ready starts the group.
// Reached from TAPOp_WritePrivateFlags through SyncStart_AgentReady (sync_table.h), after
// SyncStartLock was left, and from the poll thread for a merge that had to wait for the chain.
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
