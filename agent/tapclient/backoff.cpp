/*
 * Paces a polling loop by telling the caller whether to ask now, wait or give up. Initialising
 * allocates the record if needed and starts the clock; the first ten calls then ask at once, and
 * later ones at intervals of 10, 100 and 500 ms as time passes. Without a record, as after a
 * failed allocation, the answer is to ask now.
 */
#include "agent/tapclient/backoff.h"

#include <new>

#include "platform/clock.h"

namespace {
uint32_t Now(const BackOffRecord& r) { return r.clock ? r.clock() : pp::MonotonicMs(); }

bool Allocated(BackOffRecord*& record) {
    if (!record) record = new (std::nothrow) BackOffRecord{};
    return record != nullptr;
}
}  // namespace

void BackOff_SetClockForTesting(BackOffRecord*& record, BackOffClock clock) {
    if (Allocated(record)) record->clock = clock;
}

void BackOff_Initialise(BackOffRecord*& record, uint32_t timeoutSeconds) {
    if (!Allocated(record)) return;
    record->start = record->last = Now(*record);
    record->timeout = timeoutSeconds;
    record->calls = 0;
}

int BackOff_IsItTimeYet(BackOffRecord* r) {
    if (!r) return kBackOffAskNow;
    ++r->calls;
    if (r->calls <= 10) {
        // The eleventh call measures its interval from here.
        if (r->calls == 10) r->last = Now(*r);
        return kBackOffAskNow;
    }
    uint32_t now = Now(*r);
    if (now < r->start) r->start = r->last = 0;  // the tick counter wrapped
    uint32_t elapsed = now - r->start;
    uint32_t since = now - r->last;
    uint32_t seconds = elapsed / 1000;
    uint32_t interval = seconds < 1 ? 10 : seconds < 5 ? 100 : 500;
    int answer = kBackOffNotYet;
    if (since >= interval) {
        r->last = now;
        answer = kBackOffAskNow;
    }
    // Overrides an answer to ask now; a timeout of 0 means no limit.
    if (r->timeout != 0 && seconds >= r->timeout) answer = kBackOffTimeUp;
    return answer;
}

void BackOff_Finalise(BackOffRecord* record) { delete record; }
