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

}  // namespace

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
