// The allocation of points to units and memory: every time the set of points changes, each
// point is placed anew, in steps (watchpoints, software breakpoints, hardware breakpoints).
#include "agent/core/points/operation.h"
#include "agent/tapclient/dad_status.h"

namespace wpbp {

namespace {

int Highest(uint64_t mask) { return mask == 0 ? -1 : 63 - __builtin_clzll(mask); }

bool WantsSoftware(const Point* p) {
    return p->breakpoint && (p->placement == kPreferSoftware || p->placement == kSoftwareOnly);
}

// The passes that move breakpoints to memory when the units run short: first the ones the
// agent set for itself, then the debugger's.
constexpr bool kMovePassTakesDebuggersPoints[] = {false, true};

bool MayMoveToSoftware(const Point* p, bool debuggersPass) {
    if (!p->breakpoint || p->unit != kNoUnit || p->software) return false;
    if (p->HeldByDebugger() != debuggersPass) return false;
    return p->placement != kHardwareOnly && !p->placingFailed;
}

// One allocation pass: the free units, the unit software breakpoints use, and the software
// breakpoints a trial wrote into memory (they come out again when the trial ends).
class Allocation {
public:
    Allocation(Operation& op, bool trial) : op_(op), s_(op.s), trial_(trial) {}
    int Run();

private:
    void ReleaseAllUnits();
    bool ObtainComparator();
    int PlaceSoftware(Point* p);
    int PlaceWatchpoints();
    int PlaceSoftwareBreakpoints();
    void KeepComparatorForPlacedSoftware();
    void ReturnUnusedComparator();
    int FreeBreakUnits() const { return s_.unitRefusal ? 0 : __builtin_popcountll(free_.brk); }
    int BreakpointsWithoutUnit() const;
    int MoveToSoftwarePass(bool debuggersPass, int freeUnits, int* need);
    int MoveBreakpointsToSoftware();
    void ClearSoftwareWithoutUnit();
    int ProgramHardwareBreakpoints();
    int Finish(int result);

    Operation& op_;
    ManagerState& s_;
    const bool trial_;
    FreeUnits free_{};
    uint32_t comparator_ = kNoUnit;
    Point* placedInTrial_[64] = {};
    uint32_t trialPlaced_ = 0;
};

// 1. Every point gives up its unit; software breakpoints stay in memory.
void Allocation::ReleaseAllUnits() {
    for (Point* p : s_.points) {
        if ((!p->breakpoint || !p->software) && p->InUnit()) {
            s_.units.Release(p->unit);
            p->notPlaced = true;
        }
        p->unit = kNoUnit;
    }
    const uint32_t c = s_.units.comparator;
    if (c != kNoUnit && c != kNoUnitNeeded) s_.units.Release(c);
    s_.units.comparator = kNoUnit;
}

// The unit software breakpoints use; false when there is none (or unit changes are refused and
// one would be needed).
bool Allocation::ObtainComparator() {
    if (comparator_ != kNoUnit) return true;
    if (s_.units.SoftwareNeedsNoUnit()) {
        comparator_ = kNoUnitNeeded;
        return true;
    }
    if (s_.unitRefusal) return false;
    const int u = Highest(free_.comparator);
    if (u < 0) return false;
    if (!trial_ && s_.units.ProgramComparator(static_cast<uint32_t>(u)) != 0) return false;
    comparator_ = static_cast<uint32_t>(u);
    free_.Take(comparator_);
    return true;
}

int Allocation::PlaceSoftware(Point* p) {
    const bool wasPlaced = !p->notPlaced;
    const int st = op_.PlaceInMemory(p);
    if (st == 0 && trial_ && !wasPlaced && trialPlaced_ < 64) placedInTrial_[trialPlaced_++] = p;
    return st;
}

// 3. Watchpoints in list order take the highest free watch unit.
int Allocation::PlaceWatchpoints() {
    for (Point* p : s_.points) {
        if (p->breakpoint) continue;
        if (s_.unitRefusal) return s_.unitRefusal;
        const int u = Highest(free_.watch);
        if (u < 0) return RDIError_NoMorePoints;
        if (!trial_) {
            if (int st = op_.ProgramWatchpoint(p, static_cast<uint32_t>(u))) return st;
            p->notPlaced = false;
        }
        p->unit = static_cast<uint32_t>(u);
        free_.Take(p->unit);
    }
    return 0;
}

// 4. Breakpoints that prefer or need software. One that only prefers it and cannot be written
// goes to the hardware stage.
int Allocation::PlaceSoftwareBreakpoints() {
    if (s_.softwareRefusal != 0) return 0;
    for (Point* p : s_.points) {
        if (!WantsSoftware(p)) continue;
        if (!ObtainComparator()) return 0;
        if (p->PlacedInMemory()) {
            p->unit = comparator_;
            continue;
        }
        p->software = true;
        if (PlaceSoftware(p) == 0) {
            p->unit = comparator_;
        } else if (p->placement == kSoftwareOnly) {
            return RDIError_NoMorePoints;
        } else {
            p->software = false;
            p->placement = kAny;
            p->notPlaced = true;
        }
    }
    return 0;
}

// Software breakpoints left from earlier allocations keep the comparator when there is one.
void Allocation::KeepComparatorForPlacedSoftware() {
    if (comparator_ == kNoUnit) return;
    for (Point* p : s_.points)
        if (p->PlacedInMemory() && p->unit == kNoUnit) p->unit = comparator_;
}

// 5. A comparator that no software breakpoint uses goes back.
void Allocation::ReturnUnusedComparator() {
    const uint32_t c = comparator_;
    if (c == kNoUnit || c == kNoUnitNeeded) return;
    for (const Point* p : s_.points)
        if (p->breakpoint && p->software && p->unit == c) return;
    if (!trial_) s_.units.Release(c);
    s_.units.Return(free_, c);
    comparator_ = kNoUnit;
}

// 6. Hardware breakpoints.

int Allocation::BreakpointsWithoutUnit() const {
    int n = 0;
    for (const Point* p : s_.points)
        if (p->breakpoint && p->unit == kNoUnit) ++n;
    return n;
}

// One pass; RDIError_NoMorePoints when a breakpoint that can only go to memory could not be written.
int Allocation::MoveToSoftwarePass(bool debuggersPass, int freeUnits, int* need) {
    for (Point* p : s_.points) {
        if (*need <= freeUnits) break;
        if (!MayMoveToSoftware(p, debuggersPass)) continue;
        p->software = true;
        if (PlaceSoftware(p) == 0) {
            if (p->HeldByDebugger() && p->placement == kAny) p->placement = kPreferSoftware;
            p->unit = comparator_;
            --*need;
            continue;
        }
        p->software = false;
        p->notPlaced = true;
        if (p->placement == kSoftwareOnly) return RDIError_NoMorePoints;
    }
    return 0;
}

// More breakpoints than free units: breakpoints that may go to memory move there.
int Allocation::MoveBreakpointsToSoftware() {
    int need = BreakpointsWithoutUnit();
    if (need <= FreeBreakUnits()) return 0;
    if (s_.softwareRefusal) return s_.softwareRefusal;
    if (!ObtainComparator()) return RDIError_NoMorePoints;
    const int freeUnits = FreeBreakUnits();
    int result = 0;
    for (bool debuggersPass : kMovePassTakesDebuggersPoints) {
        if (need <= freeUnits) break;
        if (int st = MoveToSoftwarePass(debuggersPass, freeUnits, &need)) result = st;
    }
    if (result == 0 && need > freeUnits) result = RDIError_NoMorePoints;
    return result;
}

// Software breakpoints without a unit come out of memory: they go to hardware now.
void Allocation::ClearSoftwareWithoutUnit() {
    for (Point* p : s_.points)
        if (p->breakpoint && p->software && p->unit == kNoUnit) {
            op_.TakeOutOfMemory(p);
            p->software = false;
        }
}

int Allocation::ProgramHardwareBreakpoints() {
    for (Point* p : s_.points) {
        if (!p->breakpoint || p->unit != kNoUnit) continue;
        if (p->placement == kSoftwareOnly) return RDIError_NoMorePoints;
        const int u = s_.unitRefusal ? -1 : Highest(free_.brk);
        if (u < 0) return s_.unitRefusal ? s_.unitRefusal : RDIError_NoMorePoints;
        if (!trial_) {
            if (int st = op_.ProgramBreakpoint(p, static_cast<uint32_t>(u))) return st;
            p->notPlaced = false;
        }
        p->software = false;
        p->unit = static_cast<uint32_t>(u);
        free_.Take(p->unit);
    }
    return 0;
}

// 7. A trial takes its software breakpoints out again; a real pass writes the units.
int Allocation::Finish(int result) {
    s_.units.comparator = comparator_;
    if (trial_) {
        for (uint32_t i = 0; i < trialPlaced_; ++i) op_.TakeOutOfMemory(placedInTrial_[i]);
        return result;
    }
    if (!s_.unitRefusal) {
        const int st = s_.units.Apply(false);
        if (result == 0 && st != 0) result = RdiErrorFromDriverStatus(st);
    }
    return result;
}

int Allocation::Run() {
    ReleaseAllUnits();
    free_ = s_.units.Free();  // 2. the free units: without the locked ones
    int result = PlaceWatchpoints();
    if (result == 0) result = PlaceSoftwareBreakpoints();
    if (result == 0) KeepComparatorForPlacedSoftware();
    ReturnUnusedComparator();
    if (result == 0) result = MoveBreakpointsToSoftware();
    if (result == 0) {
        ClearSoftwareWithoutUnit();
        result = ProgramHardwareBreakpoints();
    }
    return Finish(result);
}

}  // namespace

int AllocatePoints(Operation& op, bool trial) { return Allocation(op, trial).Run(); }

}  // namespace wpbp
