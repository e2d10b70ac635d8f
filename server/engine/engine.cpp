#include "server/engine/engine.h"

namespace engine {

Engine::Engine(DriverListProvider* driverList) { driverList_.provider = driverList; }
Engine::~Engine() = default;

void SpreadDisturbance(Engine& eng, int exceptId) {
    EngineState& s = eng.state();
    // Looked at before it is taken: most deselects find nothing to spread, and the look is no
    // locked instruction.
    if (s.ownership.othersDisturbed.load(std::memory_order_relaxed) == 0 || !s.ownership.othersDisturbed.exchange(0))
        return;
    MarkOthersDisturbed(eng, exceptId);
}

void MarkOthersDisturbed(Engine& eng, int exceptId) {
    EngineState& s = eng.state();
    for (int id = 0; id < kMaxConnections; ++id) {
        Connection& conn = s.connections[id];
        if (id != exceptId && conn.InUse()) conn.privateFlags |= kPrivDisturbed;
    }
}

void FreeTAPChainTable(Engine& eng) {
    TAPChainTable& c = eng.state().chain;
    // Without its tables the chain has no TAPs: nothing may index them by a stale count.
    c.numTAPs = 0;
    c.totalIRBits = 0;
    c.irLength.clear();
    c.irLength.shrink_to_fit();
    c.irOffset.clear();
    c.irOffset.shrink_to_fit();
    c.intest.clear();
    c.intest.shrink_to_fit();
    c.scanN.clear();
    c.scanN.shrink_to_fit();
    c.scsrLength.clear();
    c.scsrLength.shrink_to_fit();
}

uint32_t IsChainSelected(Engine& eng) { return eng.state().ownership.chainSelected.load(); }

void GetPrivateFlagsRaw(Engine& eng, uint32_t connectId, uint32_t* flags) {
    if (flags && connectId < static_cast<uint32_t>(kMaxConnections))
        *flags = eng.state().connections[connectId].privateFlags;
}

void SetPrivateFlagsRaw(Engine& eng, uint32_t connectId, uint32_t flags) {
    if (connectId >= static_cast<uint32_t>(kMaxConnections)) return;
    std::atomic<uint32_t>& word = eng.state().connections[connectId].privateFlags;
    constexpr uint32_t kAgentKept = 0x1019;
    word = (flags & ~kAgentKept) | (word.load() & kAgentKept);
}

}  // namespace engine
