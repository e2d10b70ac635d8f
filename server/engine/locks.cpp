/*
 * Manages the engine's four recursive locks and lets a thread give them up for a while and get
 * them back at the same depth. They are retaken in the order protocol, sync start, macro, hardware
 * section, and released in reverse. The hardware section also has a floor, a depth below which
 * ReleaseHWSectionCompletely does not go, so an error exit deep in a call cannot drop a level that
 * an outer guard owns. Guards raise the floor and restore it as they end, so they must nest.
 */
#include "server/engine/locks.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/debuglog.h"
#include "server/engine/engine.h"

namespace engine {
namespace {

// The locks live as long as their engine; InitialiseMultiThreading/FinaliseMultiThreading mark the
// window of their use (the sections themselves need no creation on this platform).
pp::CriticalSection& HWSection(Engine& eng) { return eng.locks().hwSection; }

}  // namespace

pp::CriticalSection& ProtocolLock(Engine& eng) { return eng.locks().protocol; }

pp::CriticalSection& SyncStartLock(Engine& eng) { return eng.locks().syncStart; }

pp::CriticalSection& MacroLock(Engine& eng) { return eng.locks().macro; }

void InitialiseMultiThreading(Engine& eng) { (void)eng.locks(); }

void FinaliseMultiThreading(Engine& eng) {
    if (HWSection(eng).Depth() != 0) {
        pp::DebugLog("FinaliseMultiThreading: entereredSectionCount was not 0\n");
    }
}

void EnterLeaveHWSection(Engine& eng, uint32_t enter, const char* /*owner*/) {
    pp::CriticalSection& cs = HWSection(eng);
    if (enter) {
        cs.Enter();
        return;
    }
    // A leave by a thread that does not hold the section does nothing.
    cs.LeaveIfOwner();
}

bool TryEnterHWSection(Engine& eng, const char* /*owner*/) { return HWSection(eng).TryEnter(); }

// The count is the section's depth whichever thread holds it; heldByMe tells whether that is the
// caller. Either pointer may be null.
void QueryHWSection(Engine& eng, int32_t* count, uint32_t* heldByMe) {
    pp::CriticalSection& cs = HWSection(eng);
    bool mine = cs.OwnedByCurrentThread();
    if (count) *count = mine ? cs.Depth() : (cs.Depth() > 0 ? cs.Depth() : 0);
    if (heldByMe) *heldByMe = mine ? 1 : 0;
}

// Returns the number of levels given up, 0 if the caller does not hold the section. With a guard's
// floor at 2 and a depth of 4, it leaves twice, returns 2 and the guard still holds the section.
int ReleaseHWSectionCompletely(Engine& eng) {
    pp::CriticalSection& cs = HWSection(eng);
    if (!cs.OwnedByCurrentThread()) return 0;
    const int floor = eng.locks().hwFloor;
    if (floor <= 0) return cs.ReleaseCompletely();
    int released = 0;
    while (cs.Depth() > floor) {
        cs.LeaveIfOwner();
        ++released;
    }
    return released;
}

// Protects the levels the thread already holds without entering another; a thread that holds none
// gets floor 0, meaning no limit.
HWSectionFloor::HWSectionFloor(Engine& eng) : eng_(eng), previous_(eng.locks().hwFloor) {
    pp::CriticalSection& cs = HWSection(eng_);
    eng_.locks().hwFloor = cs.OwnedByCurrentThread() ? cs.Depth() : 0;
}

HWSectionFloor::~HWSectionFloor() { eng_.locks().hwFloor = previous_; }

HWSectionGuard::HWSectionGuard(Engine& eng, const char* owner) : eng_(&eng), owner_(owner) {
    EnterLeaveHWSection(eng, 1, owner);
    BecomeFloor();
}

HWSectionGuard::HWSectionGuard(Engine& eng, const char* owner, Entered) : eng_(&eng), owner_(owner) { BecomeFloor(); }

// Must run after the section is entered: the depth then includes this guard's level, and hwFloor
// is shared state that the section protects.
void HWSectionGuard::BecomeFloor() {
    level_ = HWSection(*eng_).Depth();
    previousFloor_ = eng_->locks().hwFloor;
    eng_->locks().hwFloor = level_;
}

std::optional<HWSectionGuard> HWSectionGuard::TryEnter(Engine& eng, const char* owner) {
    if (!TryEnterHWSection(eng, owner)) return std::nullopt;
    // The temporary guard is moved into the optional; the move clears its eng_, so its destructor
    // does not leave the section just entered.
    return std::optional<HWSectionGuard>(std::in_place, HWSectionGuard(eng, owner, Entered{}));
}

HWSectionGuard::HWSectionGuard(HWSectionGuard&& other) noexcept
    : eng_(std::exchange(other.eng_, nullptr)),
      owner_(other.owner_),
      level_(other.level_),
      previousFloor_(other.previousFloor_) {}

HWSectionGuard::~HWSectionGuard() {
    if (!eng_) return;
    // The floor goes back while the section is still held; once it is left, another thread may set
    // its own floor.
    eng_->locks().hwFloor = previousFloor_;
    // The level is this guard's own: the floor kept every error exit below it from leaving it.
    EnterLeaveHWSection(*eng_, 0, owner_);
}

// Gives up the guard's one level, so levels entered outside the guard stay held during the pause.
// The guard must outlive the pause and must not be moved from meanwhile.
HWSectionPause::HWSectionPause(HWSectionGuard& guard) : guard_(guard) {
    guard_.eng_->locks().hwFloor = guard_.previousFloor_;
    EnterLeaveHWSection(*guard_.eng_, 0, guard_.owner_);
}

HWSectionPause::~HWSectionPause() {
    EnterLeaveHWSection(*guard_.eng_, 1, guard_.owner_);
    // Reentering comes first, since the floor may be written only by the holder; level_ is right
    // again because the depth is back to what it was.
    guard_.eng_->locks().hwFloor = guard_.level_;
}

namespace {

// Gives up every level of the hardware section the calling thread holds, the floor with them.
HeldEngineLocks GiveUpHWSection(Engine& eng) {
    HeldEngineLocks held;
    pp::CriticalSection& hw = HWSection(eng);
    if (hw.OwnedByCurrentThread()) {
        held.hardwareFloor = eng.locks().hwFloor;
        // A floor left behind would bind the next thread to enter, so it is saved and cleared
        // before the release.
        eng.locks().hwFloor = 0;
        held.hardware = hw.ReleaseCompletely();
    }
    return held;
}

void TakeBackHWSection(Engine& eng, const HeldEngineLocks& held) {
    HWSection(eng).Reacquire(held.hardware);
    // A thread that held no level leaves the floor alone, as it may belong to another thread's
    // guard.
    if (held.hardware > 0) eng.locks().hwFloor = held.hardwareFloor;
}

}  // namespace

HWSectionStepAside::HWSectionStepAside(Engine& eng) : eng_(eng), held_(GiveUpHWSection(eng)) {}

HWSectionStepAside::~HWSectionStepAside() { TakeBackHWSection(eng_, held_); }

bool HWSectionHeldByMe(Engine& eng) { return HWSection(eng).OwnedByCurrentThread(); }

HeldEngineLocks ReleaseEngineLocks(Engine& eng) {
    // Every level, the callers' too: the floor goes with them and comes back with them.
    HeldEngineLocks held = GiveUpHWSection(eng);
    held.macro = MacroLock(eng).ReleaseCompletely();
    held.syncStart = SyncStartLock(eng).ReleaseCompletely();
    held.protocol = ProtocolLock(eng).ReleaseCompletely();
    return held;
}

// Takes the locks outermost first, the reverse of the release; another order could deadlock with a
// thread doing the same. The counts restore each lock's recursion depth.
void ReacquireEngineLocks(Engine& eng, const HeldEngineLocks& held) {
    ProtocolLock(eng).Reacquire(held.protocol);
    SyncStartLock(eng).Reacquire(held.syncStart);
    MacroLock(eng).Reacquire(held.macro);
    TakeBackHWSection(eng, held);
}

bool EngineLocksAwaited(Engine& eng) {
    return ProtocolLock(eng).Awaited() || SyncStartLock(eng).Awaited() || MacroLock(eng).Awaited() ||
           HWSection(eng).Awaited();
}

void LetEngineLockWaitersIn(Engine& eng) {
    for (pp::CriticalSection* cs : {&ProtocolLock(eng), &SyncStartLock(eng), &MacroLock(eng), &HWSection(eng)})
        cs->LetWaitersIn();
}

bool GapCallsWaiting(Engine& eng) {
    MacroRunState& r = eng.macroRuns();
    std::vector<std::function<bool()>> waiting;
    {
        std::lock_guard<std::mutex> l(r.gapMutex);
        // The callbacks are copied and then called outside gapMutex, so one that blocks or uses
        // the mutex itself cannot deadlock here.
        waiting = r.gapCallsWaiting;
    }
    return std::any_of(waiting.begin(), waiting.end(), [](const std::function<bool()>& w) { return w(); });
}

// Runs every registered server on the calling thread, not just those with a call waiting, so each
// must cope with having nothing to do.
void ServeGapCalls(Engine& eng) {
    MacroRunState& r = eng.macroRuns();
    std::vector<std::function<void()>> serve;
    {
        std::lock_guard<std::mutex> l(r.gapMutex);
        serve = r.gapCallsServe;
    }
    for (const std::function<void()>& s : serve) s();
}

// Even with 0 microseconds the locks are released and waiting gap calls are looked for once,
// because the clock is checked after serving. Serving counts towards the time and may run past the
// end.
void GiveWayFor(Engine& eng, uint32_t microseconds) {
    const uint64_t end = pp::MonotonicUs() + microseconds;
    const HeldEngineLocks held = ReleaseEngineLocks(eng);
    for (;;) {
        if (GapCallsWaiting(eng)) ServeGapCalls(eng);
        const uint64_t now = pp::MonotonicUs();
        if (now >= end) break;
        // Calls that arrive meanwhile are looked for once a poll interval.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(end - now, kGapPollUs)));
    }
    // Comes before the retake, so that threads blocked on the locks get a turn before this one
    // holds them again.
    LetEngineLockWaitersIn(eng);
    ReacquireEngineLocks(eng, held);
}

}  // namespace engine
