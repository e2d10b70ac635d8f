#include "server/engine/chain_hold.h"

#include "platform/clock.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/locks.h"

namespace engine {
namespace {

// Milliseconds of the connections' clock when a test put one in (it counts seconds), else of the
// monotonic coarse clock: a wrap-around is harmless, only differences are compared.
uint32_t NowMs(Engine& eng) {
    const ConnectionClock clock = eng.book().clock.load();
    if (clock) return static_cast<uint32_t>(static_cast<uint64_t>(clock() * 1000.0));
    return pp::MonotonicCoarseMs();
}

ChainTurns& Turns(Engine& eng) { return eng.state().ownership.turns; }

int Find(const ChainTurns& q, uint32_t connectId) {
    const uint32_t n = q.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i)
        if (q.id[i] == static_cast<int32_t>(connectId)) return static_cast<int>(i);
    return -1;
}

void RemoveAt(ChainTurns& q, uint32_t at) {
    const uint32_t n = q.count.load(std::memory_order_relaxed);
    for (uint32_t i = at + 1; i < n; ++i) {
        q.id[i - 1] = q.id[i];
        q.askedMs[i - 1] = q.askedMs[i];
    }
    q.count.store(n - 1, std::memory_order_relaxed);
}

// Waiters that have not asked within the window lose their places.
void DropStale(ChainTurns& q, uint32_t now) {
    const uint32_t window = q.windowMs.load(std::memory_order_relaxed);
    for (uint32_t i = q.count.load(std::memory_order_relaxed); i-- > 0;)
        if (now - q.askedMs[i] >= window) RemoveAt(q, i);
}

// Queued at the end, or, when already queued, marked as asking now.
void Queue(ChainTurns& q, uint32_t connectId, uint32_t now) {
    const int at = Find(q, connectId);
    if (at >= 0) {
        q.askedMs[static_cast<uint32_t>(at)] = now;
        return;
    }
    const uint32_t n = q.count.load(std::memory_order_relaxed);
    if (n >= q.id.size()) return;  // one place per connection id: never reached
    q.id[n] = static_cast<int32_t>(connectId);
    q.askedMs[n] = now;
    q.count.store(n + 1, std::memory_order_relaxed);
}

// Nobody's call has the chain, nor does its connection keep it.
void ForgetCalls(ChainOwnership& o) {
    o.callHold.store(nullptr);
    o.holdKept.store(false);
}

}  // namespace

// ---- The hold ----

void TransferChainHold(Engine& eng, uint32_t connectId, uint32_t tapIndex) {
    ChainOwnership& o = eng.state().ownership;
    ForgetCalls(o);
    o.currentConnection = static_cast<int32_t>(connectId);
    o.currentTAP = static_cast<int32_t>(tapIndex);
    o.chainSelected = 1;
}

void TakeChainHold(Engine& eng, uint32_t connectId) {
    ChainOwnership& o = eng.state().ownership;
    if (o.currentConnection.load() != static_cast<int32_t>(connectId)) return;
    o.chainSelected = 1;
}

void ReleaseChainHold(Engine& eng, uint32_t connectId) {
    ChainOwnership& o = eng.state().ownership;
    ForgetCalls(o);
    o.chainSelected = 0;
    SpreadDisturbance(eng, static_cast<int>(connectId));
}

void ReleaseChainHoldAfterError(Engine& eng, uint32_t connectId) {
    ChainOwnership& o = eng.state().ownership;
    if (static_cast<int32_t>(connectId) != o.currentConnection.load()) return;
    if (o.chainSelected.load() && !o.holdKept.load()) {
        ForgetCalls(o);
        o.chainSelected = 0;
    }
    // A disturbance the connection left reaches the others whether or not it keeps the chain.
    SpreadDisturbance(eng, static_cast<int>(connectId));
}

void MarkChainReleasedByReset(Engine& eng) {
    ChainOwnership& o = eng.state().ownership;
    ForgetCalls(o);
    o.chainSelected = 0;
}

void ClearSelectedConnection(Engine& eng) {
    MarkChainReleasedByReset(eng);
    eng.state().ownership.currentConnection = -1;
}

void ForgetChainHolder(Engine& eng, uint32_t connectId) {
    if (eng.state().ownership.currentConnection.load() != static_cast<int32_t>(connectId)) return;
    ClearSelectedConnection(eng);
}

void ResetChainHold(Engine& eng) {
    ClearSelectedConnection(eng);
    eng.state().ownership.currentTAP = -1;
    ClearChainWaiters(eng);
}

ChainHoldScope::~ChainHoldScope() {
    // The chain is the call's no longer: an outer call's again, else, when kept, its connection's.
    ChainOwnership& o = eng_.state().ownership;
    const ChainHoldScope* self = this;
    if (o.callHold.compare_exchange_strong(self, previous_) && previous_ == nullptr && Holds()) o.holdKept.store(true);
}

bool ChainHoldScope::Holds() const {
    const ChainOwnership& o = eng_.state().ownership;
    return o.currentConnection.load() == static_cast<int32_t>(connectId_) && o.chainSelected.load() != 0;
}

void ChainHoldScope::Took() {
    std::atomic<const ChainHoldScope*>& hold = eng_.state().ownership.callHold;
    const ChainHoldScope* held = hold.load();
    if (held == this) return;  // taken again after a gap
    previous_ = held;
    hold.store(this);
    eng_.state().ownership.holdKept.store(false);
}

// ---- Turns ----

bool TakeChainTurn(Engine& eng, uint32_t connectId) {
    ChainTurns& q = Turns(eng);
    if (q.count.load(std::memory_order_relaxed) == 0) return true;
    HWSectionGuard hw(eng, "TakeChainTurn");
    const uint32_t now = NowMs(eng);
    DropStale(q, now);
    if (q.count.load(std::memory_order_relaxed) == 0) return true;
    if (q.id[0] == static_cast<int32_t>(connectId)) {
        RemoveAt(q, 0);
        return true;
    }
    Queue(q, connectId, now);
    return false;
}

void NoteChainRefused(Engine& eng, uint32_t connectId) {
    if (connectId >= static_cast<uint32_t>(kMaxConnections)) return;
    HWSectionGuard hw(eng, "NoteChainRefused");
    ChainTurns& q = Turns(eng);
    const uint32_t now = NowMs(eng);
    DropStale(q, now);
    Queue(q, connectId, now);
}

void ForgetChainWaiter(Engine& eng, uint32_t connectId) {
    ChainTurns& q = Turns(eng);
    if (q.count.load(std::memory_order_relaxed) == 0) return;
    HWSectionGuard hw(eng, "ForgetChainWaiter");
    if (const int at = Find(q, connectId); at >= 0) RemoveAt(q, static_cast<uint32_t>(at));
}

void ClearChainWaiters(Engine& eng) { Turns(eng).count.store(0, std::memory_order_relaxed); }

void SetChainTurnWindow(Engine& eng, uint32_t ms) {
    Turns(eng).windowMs.store(ms ? ms : kChainTurnWindowMs, std::memory_order_relaxed);
}

}  // namespace engine
