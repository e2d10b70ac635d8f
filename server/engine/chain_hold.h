// Turns at the TAP chain. A connection that asks for the chain while another holds it is answered
// busy and retries; the engine keeps such connections in the order they were refused. When the
// holder lets the chain go, they take it in that order before anyone else can: until each of them
// has had it, or has not asked again for kChainTurnWindowMs, every other connection (the one that
// let go too) is answered busy and queues behind them. A chain nobody waits for is taken at once, so a
// connection's own calls are never held up when nobody else asks.
#pragma once

#include <cstdint>

namespace engine {

class Engine;

// A connection asks for the chain while nobody holds it. true: it may take it (nobody waits, or it
// is the first waiter, which it then stops being); false: it is not first, it is queued (or keeps
// its place) and must be answered busy.
bool TakeChainTurn(Engine& eng, uint32_t connectId);
// A connection was answered busy because another holds the chain: queued at the end, or, when
// already queued, keeps its place as one that still asks.
void NoteChainRefused(Engine& eng, uint32_t connectId);
// A connection that was closed no longer waits.
void ForgetChainWaiter(Engine& eng, uint32_t connectId);
// Nobody waits any more (the chain was configured afresh, the engine started).
void ClearChainWaiters(Engine& eng);
// How long a waiter keeps its place without asking again (kChainTurnWindowMs; 0 restores it).
void SetChainTurnWindow(Engine& eng, uint32_t ms);

}  // namespace engine
