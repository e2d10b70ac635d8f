// The poll back-off timer: answers "ask now" at once for the first ten passes, then every
// 10 ms during the first second, every 100 ms up to 5 s and every 500 ms after that, and
// reports when an optional time limit has passed.
#pragma once

#include <cstdint>

// A millisecond tick.
using BackOffClock = uint32_t (*)();

struct BackOffRecord {
    uint32_t start;      // tick (ms) at initialisation
    uint32_t last;       // tick of the last pass that answered kBackOffAskNow
    uint32_t timeout;    // limit in seconds, 0 for none
    uint32_t calls;      // passes so far
    BackOffClock clock;  // the tick the timer reads; null: pp::MonotonicMs
};

// Allocates the record when *record is null (left null when memory runs out), then restarts
// it with the given limit (its clock stays).
void BackOff_Initialise(BackOffRecord*& record, uint32_t timeoutSeconds);
// The answers of BackOff_IsItTimeYet.
enum BackOffAnswer : int {
    kBackOffNotYet = 0,
    kBackOffAskNow = 1,
    kBackOffTimeUp = 2,  // the time limit has passed
};
// A BackOffAnswer (kBackOffAskNow without a record).
int BackOff_IsItTimeYet(BackOffRecord* record);
void BackOff_Finalise(BackOffRecord* record);

// Tests: the tick this record reads from now on (null: pp::MonotonicMs), allocating the record
// as BackOff_Initialise does when *record is null.
void BackOff_SetClockForTesting(BackOffRecord*& record, BackOffClock clock);
