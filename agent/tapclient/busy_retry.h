// The busy rule of the TAPOp callers: a call the server answers busy (2: the chain is selected
// for another connection) is repeated unchanged after a zero-length sleep, but not for ever. A
// connection that never lets the chain go (a probe that left it selected, a peer that stopped)
// would otherwise hold its waiter for good; past the bound the waiter gets the busy answer
// itself, which the drivers' error rule turns into a failure of the operation. A server of this
// system keeps a call that would be answered busy until its connection's turn at the chain (at most
// its own bound, below the client's time-out), so the call is repeated only when that bound passed;
// an older server answers at once, and the repetitions below wait for the turn.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "protocol/tapop.h"

namespace tapclient {

// How long a call is repeated while it answers busy. The server's own holds end well before it:
// a macro run gives way after 5 s of work (the chain stays with it in its gaps), and a holder
// silent for 10 s loses the chain to the next caller.
inline constexpr uint32_t kBusyLimitMs = 20000;
// The first repetitions follow a zero-length sleep; later ones sleep 1 ms, so that a long wait
// leaves the processor to the server it waits for.
inline constexpr int kBusyQuickRetries = 100;

template <class F>
TAPOp_Error RetryBusy(F&& call, uint32_t limitMs = kBusyLimitMs) {
    const uint64_t start = pp::MonotonicUs();
    TAPOp_Error e;
    for (int n = 0; (e = call()) == pp::tapop::kErrBusy; ++n) {
        if (pp::MonotonicUs() - start >= uint64_t{limitMs} * 1000) break;
        pp::SleepMs(n < kBusyQuickRetries ? 0 : 1);
    }
    return e;
}

}  // namespace tapclient
