// The engine's four locks. Order, outer first; a thread takes them only in this order:
//   1. ProtocolLock   - every server procedure, around its log lines and its engine call
//   2. SyncStartLock  - private-flag writes, synchronised-start merging, each poll pass
//   3. MacroLock      - a whole macro run; closing a TAP's connections
//   4. hardware section - recursive and owner-tracked; every path touching the chain or the unit
// All four are recursive for their owner thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/critical_section.h"

namespace engine {

class Engine;

void InitialiseMultiThreading(Engine& eng);
void FinaliseMultiThreading(Engine& eng);

pp::CriticalSection& ProtocolLock(Engine& eng);
pp::CriticalSection& SyncStartLock(Engine& eng);
pp::CriticalSection& MacroLock(Engine& eng);

// enter 1 enters, 0 leaves. `owner` names the caller for diagnostics only.
void EnterLeaveHWSection(Engine& eng, uint32_t enter, const char* owner);
// Enters when the section is free or the calling thread holds it already; false (nothing taken)
// when another thread holds it. For callers that must never wait on the chain (the window's timer).
bool TryEnterHWSection(Engine& eng, const char* owner);
// Recursion count and whether the calling thread holds the section.
void QueryHWSection(Engine& eng, int32_t* count, uint32_t* heldByMe);
// Undoes every level the calling thread holds (its callers' included); returns how many.
int ReleaseHWSectionCompletely(Engine& eng);
bool HWSectionHeldByMe(Engine& eng);

// Giving way: every level of the four locks that the calling thread holds, given up (inner first)
// and taken again (outer first), so a thread holding them can let the others in without breaking
// the lock order.
struct HeldEngineLocks {
    int protocol = 0;
    int syncStart = 0;
    int macro = 0;
    int hardware = 0;
    int hardwareFloor = 0;
};
HeldEngineLocks ReleaseEngineLocks(Engine& eng);
void ReacquireEngineLocks(Engine& eng, const HeldEngineLocks& held);
// Whether another thread waits for one of the four locks.
bool EngineLocksAwaited(Engine& eng);
// After ReleaseEngineLocks: returns once the threads that waited for a lock have had their turn.
void LetEngineLockWaitersIn(Engine& eng);

// The calls that wait for the calling thread (the service's, PassGapCalls in macro_runner.h): whether
// any waits, and running those that wait now. A call run so may itself give way (a wait) and run
// the calls that came meanwhile: as deep as calls wait, each of them once.
bool GapCallsWaiting(Engine& eng);
void ServeGapCalls(Engine& eng);
// How often a thread giving way looks for calls that arrived for it since it last looked.
inline constexpr uint32_t kGapPollUs = 2000;
// Gives way for at least `microseconds` (0: for a moment): every level of the four locks the calling
// thread holds is given up, the calls waiting for the thread run on it, as do those arriving until
// the time is up, and the threads waiting for a lock have their turn; then the locks are taken
// again, in order. The caller first sends what it queued on the command ring: others queue behind it.
void GiveWayFor(Engine& eng, uint32_t microseconds);

// While it lives, an error exit's complete release of the hardware section (ReleaseHWSectionCompletely)
// leaves the levels the thread held when it began: a caller that holds the section around the calls
// it makes keeps its hold whatever they answer. Made by a thread that holds the section, and ended
// before it leaves it. Every HWSectionGuard is such a floor at its own level.
class HWSectionFloor {
public:
    explicit HWSectionFloor(Engine& eng);
    ~HWSectionFloor();
    HWSectionFloor(const HWSectionFloor&) = delete;
    HWSectionFloor& operator=(const HWSectionFloor&) = delete;

private:
    Engine& eng_;
    int previous_;
};

// One level of the hardware section, held for the guard's scope: entered in the constructor, left
// in the destructor. The level is also the floor of the error exits below it (HWSectionFloor): an
// error exit inside the scope leaves only the levels entered above the innermost guard, never the
// guard's own nor a caller's, and each guard leaves its level once, at its end, whichever way the
// call returns. Guards end in the reverse order of their beginning; a guard may be moved out of
// the helper that made it (the moved-from guard leaves nothing).
class HWSectionGuard {
public:
    // `owner` names the holder for diagnostics only.
    HWSectionGuard(Engine& eng, const char* owner);
    // The level when the section is free or the calling thread holds it already; none when another
    // thread holds it (for callers that must never wait on the chain, the window's timer).
    static std::optional<HWSectionGuard> TryEnter(Engine& eng, const char* owner);
    ~HWSectionGuard();
    HWSectionGuard(HWSectionGuard&& other) noexcept;
    HWSectionGuard(const HWSectionGuard&) = delete;
    HWSectionGuard& operator=(const HWSectionGuard&) = delete;
    HWSectionGuard& operator=(HWSectionGuard&&) = delete;

private:
    friend class HWSectionPause;
    struct Entered {};
    // For a level the caller has just entered.
    HWSectionGuard(Engine& eng, const char* owner, Entered);
    void BecomeFloor();

    Engine* eng_;
    const char* owner_;
    int level_ = 0;          // the section's depth with this guard's level
    int previousFloor_ = 0;  // the floor before the guard, back while it pauses and after it ends
};

// A pause inside a guard's scope: the guard's level is left for the pause's lifetime and entered
// again at its end (waiting while another thread holds the section), so that other threads may use
// the chain meanwhile when the guard's level is the thread's only one. During the pause the floor
// is the one below the guard.
class HWSectionPause {
public:
    explicit HWSectionPause(HWSectionGuard& guard);
    ~HWSectionPause();
    HWSectionPause(const HWSectionPause&) = delete;
    HWSectionPause& operator=(const HWSectionPause&) = delete;

private:
    HWSectionGuard& guard_;
};

// Every level of the hardware section the calling thread holds (its callers' and its guards'
// included), given up for the object's lifetime and taken back at its end with the floor: for a
// thread inside the section that must take an outer lock without breaking the lock order.
class HWSectionStepAside {
public:
    explicit HWSectionStepAside(Engine& eng);
    ~HWSectionStepAside();
    HWSectionStepAside(const HWSectionStepAside&) = delete;
    HWSectionStepAside& operator=(const HWSectionStepAside&) = delete;

private:
    Engine& eng_;
    HeldEngineLocks held_;  // its hardware levels and floor only
};

}  // namespace engine
