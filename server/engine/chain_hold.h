// The TAP chain's hold and the turns at it. The hold is ChainOwnership's currentConnection (the
// connection the chain is switched to), chainSelected (that connection holds the chain between
// operations) and currentTAP; nothing but this module writes them, and every write below states
// what it means for the holder and for the others. Callers hold the hardware section (a scope's
// end excepted: the words it changes are atomics).
//
// Turns: a connection that asks for the chain while another holds it is answered busy and retries;
// the engine keeps such connections in the order they were refused. When the holder lets the chain
// go, they take it in that order before anyone else can: until each of them has had it, or has not
// asked again for kChainTurnWindowMs, every other connection (the one that let go too) is answered
// busy and queues behind them. A chain nobody waits for is taken at once, so a connection's own
// calls are never held up when nobody else asks.
//
// Parked waiters: a transport may keep the call of a connection answered busy instead of answering
// it (parks it), and run it again when its turn comes; the connection then asks all the time and
// never loses its place. While any call is parked the turn goes to the first waiter that is parked
// or asks now: one that stopped asking, or has gone, is passed over (it keeps its place for when it
// asks again), so it holds nobody up. Whenever the turn may have passed to a parked waiter (the chain
// was let go, a waiter left) the transports' wakes are called; each looks which call's turn it is
// (ParkedChainTurn) and runs it again at once, so the chain is not idle while someone waits.
// A connection that took the chain in its turn while others waited keeps taking it with its next
// calls for kChainTurnSliceMs (its slice), unless another connection took the chain meanwhile or it
// asked out of turn: a session's requests follow each other closely, and the chain is not switched
// between sessions after every one of them. The transports look again when a slice ends
// (ChainTurnSliceLeftMs).
#pragma once

#include <cstdint>
#include <functional>

namespace engine {

class Engine;
class ChainHoldScope;

// ---- The hold ----

// The switch: the chain is switched to `connectId`'s TAP `tapIndex` and held for it; the connection
// it was switched to before keeps nothing (its start state was saved by the switch).
void TransferChainHold(Engine& eng, uint32_t connectId, uint32_t tapIndex);
// The connection the chain is switched to holds it again, without a switch.
void TakeChainHold(Engine& eng, uint32_t connectId);
// The holder lets the chain go (a call that deselects): the others may take it, the waiters first;
// a disturbance the holder left (OthersDisturbed) is spread to every other connection.
void ReleaseChainHold(Engine& eng, uint32_t connectId);
// The error exit of a call of `connectId`: lets the chain go, unless it is a hold the connection
// kept from an earlier call that this call never got (ChainHoldScope); another connection's hold
// stays as it is. When the chain is switched to `connectId`, a disturbance it left is spread.
void ReleaseChainHoldAfterError(Engine& eng, uint32_t connectId);
// The TAP controllers or the interface were reset under every connection, or the interface failed:
// nobody holds the chain. The connection it is switched to stays current (its next call selects
// it without a switch).
void MarkChainReleasedByReset(Engine& eng);
// As MarkChainReleasedByReset, and no connection is current either: the next call of any
// connection switches the chain afresh (after a window reset, a synchronised start, a probe).
void ClearSelectedConnection(Engine& eng);
// A closed connection: when the chain is switched to it, nobody holds the chain and no connection is
// current. Another connection's hold stays.
void ForgetChainHolder(Engine& eng, uint32_t connectId);
// Start-up and shutdown: no hold, no current connection or TAP, nobody waiting.
void ResetChainHold(Engine& eng);

// The chain as one call of a connection uses it. Made by an operation before it takes the chain
// (SwitchOrSelect, frame.h) and ended when the operation returns. Once the call has the chain (it
// switched to its connection, or selected it again), an error exit lets the chain go. When the call
// ends keeping the chain, the hold is its connection's: an error exit of a later call that never
// gets the chain (refused before it asks for it, or answered busy) leaves it, so a call that did
// not take the chain never releases it. Calls nest (a macro run's steps): an inner call's error exit
// lets go a chain the outer one has, and an inner call's end gives the chain back to the outer one.
class ChainHoldScope {
public:
    ChainHoldScope(Engine& eng, uint32_t connectId) : eng_(eng), connectId_(connectId) {}
    ~ChainHoldScope();
    ChainHoldScope(const ChainHoldScope&) = delete;
    ChainHoldScope& operator=(const ChainHoldScope&) = delete;

    uint32_t connectId() const { return connectId_; }
    // Whether the connection holds the chain now.
    bool Holds() const;
    // The call has the chain (its connection holds it, for this call).
    void Took();

private:
    Engine& eng_;
    uint32_t connectId_;
    const ChainHoldScope* previous_ = nullptr;  // the outer call that had the chain, if any
};

// ---- Turns ----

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

// ---- Parked waiters ----

// A transport keeps the call of `connectId` that was answered busy, to run it again: the connection
// is a parked waiter (queued at the end when it was not queued).
void ParkChainWaiter(Engine& eng, uint32_t connectId);
// Its parked call was answered or dropped. keepPlace: it was answered busy (it was parked too long)
// and will ask again: it keeps its place as a waiter that asked now. Otherwise (answered otherwise,
// or its peer went away) it leaves the queue.
void UnparkChainWaiter(Engine& eng, uint32_t connectId, bool keepPlace);
// The first connection waiting for the chain; -1 when none.
int32_t FirstChainWaiter(Engine& eng);
// Whether `connectId` waits as a parked waiter.
bool ChainWaiterParked(Engine& eng, uint32_t connectId);
// The parked waiter whose turn it is now (nobody holds the chain, and it is the first parked
// waiter), whose parked call is to run again; -1 when none. waitForSlice: none while the slice of
// the connection that had the turn goes on (a transport whose clients ask again within microseconds
// waits for it; one whose next call takes a client a scheduling round or more does not, so that the
// chain never waits for a client).
int32_t ParkedChainTurn(Engine& eng, bool waitForSlice = true);
// While calls are parked: how long the slice of the connection that has its turn goes on (0: none),
// after which the transports look again whose turn it is.
uint32_t ChainTurnSliceLeftMs(Engine& eng);
// `wake` is called whenever the turn may have passed to a parked waiter: under the hardware
// section, so it only signals (the transport looks at ParkedChainTurn on its own thread).
void AddChainTurnWake(Engine& eng, std::function<void()> wake);

}  // namespace engine
