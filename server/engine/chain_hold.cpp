#include "server/engine/chain_hold.h"

#include <functional>
#include <mutex>
#include <utility>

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

void SetParked(ChainTurns& q, uint32_t at, bool parked) {
    if ((q.isParked[at] != 0) == parked) return;
    q.isParked[at] = parked ? 1 : 0;
    if (parked)
        q.parked.fetch_add(1, std::memory_order_relaxed);
    else
        q.parked.fetch_sub(1, std::memory_order_relaxed);
}

void RemoveAt(ChainTurns& q, uint32_t at) {
    SetParked(q, at, false);
    const uint32_t n = q.count.load(std::memory_order_relaxed);
    for (uint32_t i = at + 1; i < n; ++i) {
        q.id[i - 1] = q.id[i];
        q.askedMs[i - 1] = q.askedMs[i];
        q.isParked[i - 1] = q.isParked[i];
    }
    q.isParked[n - 1] = 0;
    q.count.store(n - 1, std::memory_order_relaxed);
}

// Waiters that have not asked within the window lose their places; a parked one asks all the time.
void DropStale(ChainTurns& q, uint32_t now) {
    const uint32_t window = q.windowMs.load(std::memory_order_relaxed);
    for (uint32_t i = q.count.load(std::memory_order_relaxed); i-- > 0;)
        if (q.isParked[i] == 0 && now - q.askedMs[i] >= window) RemoveAt(q, i);
}

// The place of the waiter whose turn it is when `connectId` asks: the first waiter, or, while calls
// are parked, the first parked one or `connectId` itself, whichever comes first (a waiter that is
// not asking now is passed over and keeps its place). -1: none.
int TurnFor(const ChainTurns& q, uint32_t connectId) {
    const uint32_t n = q.count.load(std::memory_order_relaxed);
    if (n == 0) return -1;
    if (q.parked.load(std::memory_order_relaxed) == 0) return 0;
    for (uint32_t i = 0; i < n; ++i)
        if (q.isParked[i] != 0 || q.id[i] == static_cast<int32_t>(connectId)) return static_cast<int>(i);
    return -1;
}

// The transports that park calls look again whether a parked call may run now (also when none is
// parked any more but `always`: a parked call just left the queue).
void WakeParked(Engine& eng, bool always = false) {
    ChainTurns& q = Turns(eng);
    if (!always && q.parked.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> l(q.wakeMutex);
    for (const std::function<void()>& wake : q.wakes) wake();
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

// Whether `connectId`'s slice goes on now.
bool InSlice(const ChainTurns& q, uint32_t connectId, uint32_t now) {
    return q.sliceOwner == static_cast<int32_t>(connectId) && static_cast<int32_t>(q.sliceEndMs - now) > 0;
}

void EndSlice(ChainTurns& q) { q.sliceOwner = -1; }

// Nobody's call has the chain, nor does its connection keep it.
void ForgetCalls(ChainOwnership& o) {
    o.callHold.store(nullptr);
    o.holdKept.store(false);
}

}  // namespace

// ---- The hold ----

void TransferChainHold(Engine& eng, uint32_t connectId, uint32_t tapIndex) {
    ChainOwnership& o = eng.state().ownership;
    if (o.turns.sliceOwner != static_cast<int32_t>(connectId)) EndSlice(o.turns);  // another took the chain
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
    WakeParked(eng);
}

void ReleaseChainHoldAfterError(Engine& eng, uint32_t connectId) {
    ChainOwnership& o = eng.state().ownership;
    if (static_cast<int32_t>(connectId) != o.currentConnection.load()) return;
    if (o.chainSelected.load() && !o.holdKept.load()) {
        ForgetCalls(o);
        o.chainSelected = 0;
        WakeParked(eng);
    }
    // A disturbance the connection left reaches the others whether or not it keeps the chain.
    SpreadDisturbance(eng, static_cast<int>(connectId));
}

void MarkChainReleasedByReset(Engine& eng) {
    ChainOwnership& o = eng.state().ownership;
    ForgetCalls(o);
    o.chainSelected = 0;
    WakeParked(eng);
}

void ClearSelectedConnection(Engine& eng) {
    MarkChainReleasedByReset(eng);
    eng.state().ownership.currentConnection = -1;
}

void ForgetChainHolder(Engine& eng, uint32_t connectId) {
    ChainTurns& q = eng.state().ownership.turns;
    if (q.sliceOwner == static_cast<int32_t>(connectId)) EndSlice(q);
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
    if (InSlice(q, connectId, now)) return true;
    const int at = TurnFor(q, connectId);
    if (at < 0) return true;
    if (q.id[static_cast<uint32_t>(at)] == static_cast<int32_t>(connectId)) {
        RemoveAt(q, static_cast<uint32_t>(at));
        // Its slice begins; the transports look again at its end (a wake makes them learn of it).
        q.sliceOwner = static_cast<int32_t>(connectId);
        q.sliceEndMs = now + kChainTurnSliceMs;
        WakeParked(eng);
        return true;
    }
    if (q.sliceOwner == static_cast<int32_t>(connectId)) EndSlice(q);  // its slice is over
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
    if (const int at = Find(q, connectId); at >= 0) {
        const bool parked = q.isParked[static_cast<uint32_t>(at)] != 0;
        RemoveAt(q, static_cast<uint32_t>(at));
        // A transport keeping its call runs it again (the connection was closed: it answers so).
        WakeParked(eng, parked);
    }
}

void ClearChainWaiters(Engine& eng) {
    ChainTurns& q = Turns(eng);
    const bool parked = q.parked.load(std::memory_order_relaxed) != 0;
    q.isParked.fill(0);
    q.parked.store(0, std::memory_order_relaxed);
    q.count.store(0, std::memory_order_relaxed);
    EndSlice(q);
    WakeParked(eng, parked);  // parked calls run again and queue afresh
}

void SetChainTurnWindow(Engine& eng, uint32_t ms) {
    Turns(eng).windowMs.store(ms ? ms : kChainTurnWindowMs, std::memory_order_relaxed);
}

// ---- Parked waiters ----

void ParkChainWaiter(Engine& eng, uint32_t connectId) {
    if (connectId >= static_cast<uint32_t>(kMaxConnections)) return;
    HWSectionGuard hw(eng, "ParkChainWaiter");
    ChainTurns& q = Turns(eng);
    const uint32_t now = NowMs(eng);
    Queue(q, connectId, now);
    if (const int at = Find(q, connectId); at >= 0) SetParked(q, static_cast<uint32_t>(at), true);
}

void UnparkChainWaiter(Engine& eng, uint32_t connectId, bool keepPlace) {
    ChainTurns& q = Turns(eng);
    if (q.count.load(std::memory_order_relaxed) == 0) return;
    HWSectionGuard hw(eng, "UnparkChainWaiter");
    const int at = Find(q, connectId);
    if (at < 0) return;
    if (keepPlace) {
        SetParked(q, static_cast<uint32_t>(at), false);
        q.askedMs[static_cast<uint32_t>(at)] = NowMs(eng);
    } else {
        RemoveAt(q, static_cast<uint32_t>(at));
    }
    WakeParked(eng);  // the turn may pass to the next parked one
}

int32_t FirstChainWaiter(Engine& eng) {
    ChainTurns& q = Turns(eng);
    if (q.count.load(std::memory_order_relaxed) == 0) return -1;
    HWSectionGuard hw(eng, "FirstChainWaiter");
    return q.count.load(std::memory_order_relaxed) != 0 ? q.id[0] : -1;
}

bool ChainWaiterParked(Engine& eng, uint32_t connectId) {
    ChainTurns& q = Turns(eng);
    if (q.parked.load(std::memory_order_relaxed) == 0) return false;
    HWSectionGuard hw(eng, "ChainWaiterParked");
    const int at = Find(q, connectId);
    return at >= 0 && q.isParked[static_cast<uint32_t>(at)] != 0;
}

int32_t ParkedChainTurn(Engine& eng, bool waitForSlice) {
    ChainTurns& q = Turns(eng);
    if (q.parked.load(std::memory_order_relaxed) == 0 || eng.state().ownership.chainSelected.load() != 0) return -1;
    HWSectionGuard hw(eng, "ParkedChainTurn");
    if (eng.state().ownership.chainSelected.load() != 0) return -1;
    if (waitForSlice && q.sliceOwner >= 0 && InSlice(q, static_cast<uint32_t>(q.sliceOwner), NowMs(eng))) return -1;
    const uint32_t n = q.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i)
        if (q.isParked[i] != 0) return q.id[i];
    return -1;
}

uint32_t ChainTurnSliceLeftMs(Engine& eng) {
    ChainTurns& q = Turns(eng);
    if (q.parked.load(std::memory_order_relaxed) == 0) return 0;
    HWSectionGuard hw(eng, "ChainTurnSliceLeftMs");
    const uint32_t now = NowMs(eng);
    if (q.sliceOwner < 0 || !InSlice(q, static_cast<uint32_t>(q.sliceOwner), now)) return 0;
    return q.sliceEndMs - now;
}

void AddChainTurnWake(Engine& eng, std::function<void()> wake) {
    ChainTurns& q = Turns(eng);
    std::lock_guard<std::mutex> l(q.wakeMutex);
    q.wakes.push_back(std::move(wake));
}

}  // namespace engine
