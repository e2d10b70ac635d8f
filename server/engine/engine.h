// The engine object: everything the server's TAP engine keeps between calls. A server holds one,
// made by its start-up and handed to the service and the window side; a test makes its own. Every
// engine function takes the engine: below the edge that holds the object, nothing reaches engine
// state through a process-wide name. The parts' types live in engine_state.h, below every module.
#pragma once

#include <cstdint>

#include "server/engine/engine_state.h"

namespace engine {

class Engine {
public:
    // `driverList` answers the peers' driver-details requests (driver_list.h); it outlives the
    // engine. Without one the engine offers no configuration.
    explicit Engine(DriverListProvider* driverList = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Connection table, TAP chain table, chain ownership words and the scan caches.
    EngineState& state() { return state_; }
    const EngineState& state() const { return state_; }
    EngineLocks& locks() { return locks_; }
    RingState& ring() { return ring_; }
    UnitState& unit() { return unit_; }
    NoticeState& notices() { return notices_; }
    ConnectionBook& book() { return book_; }
    MacroStore& macros() { return macros_; }
    MacroRunState& macroRuns() { return macroRuns_; }
    StartupState& startup() { return startup_; }
    SyncStartState& syncStart() { return syncStart_; }
    ResetState& resets() { return resets_; }
    ProbeState& probes() { return probes_; }
    IdentityState& identity() { return identity_; }
    AutodetectState& autodetect() { return autodetect_; }
    ProtocolState& protocol() { return protocol_; }
    DriverListState& driverList() { return driverList_; }

private:
    EngineLocks locks_;
    EngineState state_;
    RingState ring_;
    UnitState unit_;
    NoticeState notices_;
    ConnectionBook book_;
    MacroStore macros_;
    MacroRunState macroRuns_;
    StartupState startup_;
    SyncStartState syncStart_;
    ResetState resets_;
    ProbeState probes_;
    IdentityState identity_;
    AutodetectState autodetect_;
    ProtocolState protocol_;
    DriverListState driverList_;
};

// Sets every connection's private flag 0x800 except `exceptId`'s, when OthersDisturbed is set,
// and clears OthersDisturbed. Caller holds the hardware section.
void SpreadDisturbance(Engine& eng, int exceptId);
// Sets private flag 0x800 on every open connection but `exceptId` (-1: on all of them): their TAPs
// were reset under them. A free slot is left alone (an open starts with clear flags anyway).
void MarkOthersDisturbed(Engine& eng, int exceptId);

// Frees the five per-TAP arrays; the chain then counts no TAPs.
void FreeTAPChainTable(Engine& eng);
uint32_t IsChainSelected(Engine& eng);

// A connection's private flags for the engine's own callers. Neither checks the id nor locks;
// callers hold SyncStartLock. Set keeps the agent bits 0x1019.
void GetPrivateFlagsRaw(Engine& eng, uint32_t connectId, uint32_t* flags);
void SetPrivateFlagsRaw(Engine& eng, uint32_t connectId, uint32_t flags);

}  // namespace engine
