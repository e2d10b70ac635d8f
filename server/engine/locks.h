// The engine's four locks. Order, outer first; a thread takes them only in this order:
//   1. ProtocolLock   - every server procedure, around its log lines and its engine call
//   2. SyncStartLock  - private-flag writes, synchronised-start merging, each poll pass
//   3. MacroLock      - a whole macro run; closing a TAP's connections
//   4. hardware section - recursive and owner-tracked; every path touching the chain or the unit
// All four are recursive for their owner thread.
#pragma once

#include <cstdint>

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
// before it leaves it.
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

// Scoped hold of the hardware section. Leaving is a no-op once the level was already released
// (for example by an error exit that released completely).
class HWSectionGuard {
public:
    HWSectionGuard(Engine& eng, const char* owner) : eng_(eng), owner_(owner) { EnterLeaveHWSection(eng_, 1, owner_); }
    ~HWSectionGuard() {
        if (held_) EnterLeaveHWSection(eng_, 0, owner_);
    }
    void Leave() {
        if (held_) EnterLeaveHWSection(eng_, 0, owner_);
        held_ = false;
    }
    // The level was given up by a complete release; the guard must not leave again.
    void Forget() { held_ = false; }
    HWSectionGuard(const HWSectionGuard&) = delete;
    HWSectionGuard& operator=(const HWSectionGuard&) = delete;

private:
    Engine& eng_;
    const char* owner_;
    bool held_ = true;
};

}  // namespace engine
