#include "server/engine/locks.h"

#include "platform/debuglog.h"

namespace engine {
namespace {

// The locks live for the whole process; InitialiseMultiThreading/FinaliseMultiThreading mark the
// window of their use (the sections themselves need no creation on this platform).
pp::CriticalSection& HWSection() {
    static pp::CriticalSection cs;
    return cs;
}

}  // namespace

pp::CriticalSection& ProtocolLock() {
    static pp::CriticalSection cs;
    return cs;
}

pp::CriticalSection& SyncStartLock() {
    static pp::CriticalSection cs;
    return cs;
}

pp::CriticalSection& MacroLock() {
    static pp::CriticalSection cs;
    return cs;
}

void InitialiseMultiThreading() {
    (void)HWSection();
    (void)ProtocolLock();
    (void)SyncStartLock();
    (void)MacroLock();
}

void FinaliseMultiThreading() {
    if (HWSection().Depth() != 0) {
        pp::DebugLog("FinaliseMultiThreading: entereredSectionCount was not 0\n");
    }
}

void EnterLeaveHWSection(uint32_t enter, const char* /*owner*/) {
    pp::CriticalSection& cs = HWSection();
    if (enter) {
        cs.Enter();
        return;
    }
    // A leave by a thread that does not hold the section does nothing.
    cs.LeaveIfOwner();
}

bool TryEnterHWSection(const char* /*owner*/) { return HWSection().TryEnter(); }

void QueryHWSection(int32_t* count, uint32_t* heldByMe) {
    pp::CriticalSection& cs = HWSection();
    bool mine = cs.OwnedByCurrentThread();
    if (count) *count = mine ? cs.Depth() : (cs.Depth() > 0 ? cs.Depth() : 0);
    if (heldByMe) *heldByMe = mine ? 1 : 0;
}

int ReleaseHWSectionCompletely() {
    pp::CriticalSection& cs = HWSection();
    if (!cs.OwnedByCurrentThread()) return 0;
    return cs.ReleaseCompletely();
}

bool HWSectionHeldByMe() { return HWSection().OwnedByCurrentThread(); }

HeldEngineLocks ReleaseEngineLocks() {
    HeldEngineLocks held;
    held.hardware = ReleaseHWSectionCompletely();
    held.macro = MacroLock().ReleaseCompletely();
    held.syncStart = SyncStartLock().ReleaseCompletely();
    held.protocol = ProtocolLock().ReleaseCompletely();
    return held;
}

void ReacquireEngineLocks(const HeldEngineLocks& held) {
    ProtocolLock().Reacquire(held.protocol);
    SyncStartLock().Reacquire(held.syncStart);
    MacroLock().Reacquire(held.macro);
    HWSection().Reacquire(held.hardware);
}

bool EngineLocksAwaited() {
    return ProtocolLock().Awaited() || SyncStartLock().Awaited() || MacroLock().Awaited() || HWSection().Awaited();
}

void LetEngineLockWaitersIn() {
    for (pp::CriticalSection* cs : {&ProtocolLock(), &SyncStartLock(), &MacroLock(), &HWSection()}) cs->LetWaitersIn();
}

}  // namespace engine
