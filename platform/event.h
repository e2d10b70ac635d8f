// In-process events: auto-reset and manual-reset, with timed waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace pp {

class Event {
public:
    // An auto-reset event (manualReset false) releases exactly one waiter per
    // Set and stays set until a waiter takes it. A manual-reset event releases
    // every waiter and stays set until Reset.
    explicit Event(bool manualReset = false, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to ms milliseconds (kInfinite: no limit). True when the event was
    // signalled (an auto-reset event is then reset again), false on time-out.
    bool Wait(uint32_t ms = kInfinite);
    bool IsSet() const;
    bool IsManualReset() const { return manual_; }

private:
    friend int WaitAny(Event& a, Event& b, uint32_t ms);
    struct Watcher;
    bool TakeLocked();  // caller holds m_

    mutable std::mutex m_;
    std::condition_variable cv_;
    const bool manual_;
    bool set_;
    std::vector<Watcher*> watchers_;  // WaitAny callers waiting on this event
};

// Waits until a or b is signalled: returns 0 for a, 1 for b (a wins when both
// are set), -1 on time-out. An auto-reset event that satisfies the wait is reset.
int WaitAny(Event& a, Event& b, uint32_t ms);

}  // namespace pp
