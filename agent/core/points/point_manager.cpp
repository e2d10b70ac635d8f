// The watchpoint and breakpoint manager's operations: setting, trying and clearing points of
// either holder, suspending and putting them back, locked units and the Stopgate registers.
#include "agent/core/points/point_manager.h"

#include <new>

#include "agent/core/points/operation.h"
#include "agent/drivers/chip_records.h"
#include "agent/tapclient/dad_status.h"

namespace wpbp {

namespace {

constexpr uint32_t kFlags2NoScanCheck = 1u << 2;
constexpr uint32_t kFlags2BreakInstruction = 1u << 3;
constexpr uint32_t kFlags2BreakInstructionLate = 1u << 8;
// A chip whose breakpoints go through the undefined-instruction vector: the breakpoint on that
// vector must be a unit's.
constexpr uint32_t kUndefinedVector = 4;

// The Stopgate registers: 8 control registers, then 8 for each of units 0 and 1, of which the
// unit record holds the first 7.
constexpr uint32_t kStopgateControlRegisters = 8, kStopgateRegisters = 24;
struct UnitRegister {
    uint32_t unit, reg;
};
UnitRegister StopgateUnitRegister(uint32_t reg) { return {reg / 8 - 1, reg % 8}; }

// The words software breakpoints write: the core's break instruction where the driver image says
// it has one (one needing a later revision or monitor mode only then), else the pattern a
// comparator unit matches.
UnitTable::Core UnitsCore(const SetUp& setUp, uint32_t chipRevision) {
    const uint32_t f2 = setUp.procDesc ? setUp.procDesc.Flags2() : 0;
    bool instruction = (f2 & kFlags2BreakInstruction) != 0;
    if (instruction && (f2 & kFlags2BreakInstructionLate) && chipRevision < 2 && !setUp.monitorMode)
        instruction = false;
    return UnitTable::Core{CoreCaps(setUp.family), setUp.procDesc, instruction ? 0xE120BE70u : 0xEEEEEEEEu,
                           instruction ? 0xBE70u : 0xEEEEu};
}

// A failure after the manager is made reaches the driver's open as the RDI error it is
// reported as, taken back to a status.
int FailureAfterMade(int status) { return DriverStatusFromRdiError(RdiErrorFromDriverStatus(status)); }

// No memory for a point record: the driver's last error says so, the caller gets the RDI error.
int OutOfMemory(const ManagerState& s) {
    DAD_KeepFirstError(s.handle, DriverStatus::kOutOfMemory);
    return RDIError_OutOfStore;
}

bool InRange(const Point* p, uint32_t start, uint32_t end) { return p->address >= start && p->address < end; }

// A breakpoint set on a chip whose breakpoints go through the undefined-instruction vector:
// the one on that vector needs a unit, any other prefers memory.
Placement PlacementOnChip(const ManagerState& s, const Breakpoint& point) {
    if (!s.chip.Has(ChipErratum::kBreakpointsThroughUndefinedVector)) return point.placement;
    if (point.address == kUndefinedVector) return point.placement == kSoftwareOnly ? kSoftwareOnly : kHardwareOnly;
    return point.placement == kAny ? kPreferSoftware : point.placement;
}

bool Aligned(const Breakpoint& point) {
    if (point.size == kSize32) return (point.address & 3) == 0;
    if (point.size == kSize16) return (point.address & 1) == 0;
    return true;
}

// A use of the breakpoint at the address (and process ID) when there is one, else a new record
// at the end of the list; *shared tells which.
int AddBreakpoint(Operation& op, const Breakpoint& point, Holder holder, Point** out, bool* shared) {
    ManagerState& s = op.s;
    const uint32_t pid = op.PointProcessId(point.address);
    *shared = false;
    for (Point* p : s.points) {
        if (!p->breakpoint || p->address != point.address || p->processId != pid) continue;
        if (p->size != point.size) return RDIError_ConflictingPoint;
        PointList::AddUse(p, holder);
        *out = p;
        *shared = true;
        return 0;
    }
    Point* p = s.points.NewRecord();
    if (p == nullptr) return OutOfMemory(s);
    p->breakpoint = true;
    p->address = point.address;
    p->processId = pid;
    p->size = point.size;
    p->placement = point.placement;
    PointList::AddUse(p, holder);
    s.points.Append(p);
    *out = p;
    return 0;
}

// Sets (or tries) a breakpoint; a failure, and any trial, puts the point set back as it was.
int BreakpointOperation(Operation& op, Breakpoint point, Holder holder, bool running, bool trial,
                        RDI_PointHandle* handle) {
    if (!trial && !Aligned(point)) return RDIError_MisalignedBreakpoint;
    op.Admit(running);
    if (!trial) point.placement = PlacementOnChip(op.s, point);
    Point* p = nullptr;
    bool shared = false;
    if (int st = AddBreakpoint(op, point, holder, &p, &shared)) return st;
    const int first = AllocatePoints(op, trial);
    if (first == 0 && !trial) {
        const RDI_PointHandle h = op.s.points.HandleFor(p, holder);
        if (handle != nullptr) *handle = h;
        return 0;
    }
    if (p->PlacedInMemory() && (!shared || trial)) op.TakeOutOfMemory(p);
    op.s.points.Release(p, holder);
    const int second = AllocatePoints(op, false);
    return first != 0 ? first : second;
}

int ClearBreakpointOf(Operation& op, RDI_PointHandle handle, Holder holder, bool running) {
    ManagerState& s = op.s;
    op.Admit(running);
    Point* p = s.points.Find(handle, true, holder);
    if (p == nullptr) return RDIError_NoSuchPoint;
    if (p->uses < 2 && !p->notPlaced) {
        if (p->software) {
            if (s.softwareRefusal) return s.softwareRefusal;
            op.TakeOutOfMemory(p);
        } else {
            if (s.unitRefusal) return s.unitRefusal;
            if (p->unit != kNoUnit) s.units.Release(p->unit);
            p->notPlaced = true;
        }
    }
    if (int st = s.points.Release(p, holder)) return st;
    return AllocatePoints(op, false);
}

// Sets (or tries) a watchpoint; a failure, and any trial, takes it out again.
int WatchOperation(Operation& op, const Watchpoint& point, bool running, bool trial, RDI_PointHandle* handle) {
    ManagerState& s = op.s;
    op.Admit(running);
    if (s.unitRefusal) return s.unitRefusal;
    if (!s.caps.ServesWatchMask(point.mask)) return RDIError_NoMorePoints;  // also for a trial
    Point* p = s.points.NewRecord();
    if (p == nullptr) return OutOfMemory(s);
    PointList::AddUse(p, Holder::kDebugger);
    p->access = point.access;
    p->address = point.address;
    p->processId = op.PointProcessId(point.address);
    p->mask = point.mask;
    s.points.Push(p);
    const int first = AllocatePoints(op, trial);
    if (first == 0 && !trial) {
        const RDI_PointHandle h = s.points.HandleFor(p, Holder::kDebugger);
        if (handle != nullptr) *handle = h;
        return 0;
    }
    if (p->InUnit()) s.units.Release(p->unit);
    s.points.Unlink(p);
    const int second = AllocatePoints(op, false);
    return first != 0 ? first : second;
}

// Takes the placed points of a kind in [start, end) out of their units.
int SuspendUnits(Operation& op, uint32_t start, uint32_t end, bool running, bool breakpoints) {
    ManagerState& s = op.s;
    op.Admit(running);
    if (s.unitRefusal) return s.unitRefusal;
    bool changed = false;
    for (Point* p : s.points) {
        if (p->breakpoint != breakpoints || p->software || !p->InUnit() || !InRange(p, start, end)) continue;
        s.units.Release(p->unit);
        p->notPlaced = true;
        changed = true;
    }
    return changed ? RdiErrorFromDriverStatus(s.units.Apply(false)) : 0;
}

// Puts one point taken out back where it was.
int PutBack(Operation& op, Point* p) {
    ManagerState& s = op.s;
    if (p->breakpoint && p->software) return s.softwareRefusal ? s.softwareRefusal : op.PlaceInMemory(p);
    if (p->unit == kNoUnit) return 0;  // a point that never got a place (failed placing) stays as it is
    if (s.unitRefusal) return s.unitRefusal;
    if (p->breakpoint && p->placement == kSoftwareOnly) return RDIError_NoMorePoints;
    const int st = p->breakpoint ? op.ProgramBreakpoint(p, p->unit) : op.ProgramWatchpoint(p, p->unit);
    if (st == 0) p->notPlaced = false;
    return st;
}

}  // namespace

PointManager::PointManager(std::unique_ptr<ManagerState> state) : state_(std::move(state)) {}

int PointManager::Create(const SetUp& setUp, std::unique_ptr<PointOwner> owner, std::unique_ptr<PointManager>* out) {
    out->reset();
    char name[kChipTypeNameBytes] = {};
    uint32_t revision = 0, version = 0;
    if (const int st = DriverOps(setUp.genop, setUp.driver).GetChipType(name, &revision, &version).Code(0)) return st;
    auto state = std::unique_ptr<ManagerState>(new (std::nothrow) ManagerState(
        setUp, std::move(owner), ChipFacts(name, revision), UnitsCore(setUp, revision)));
    auto* manager = state != nullptr ? new (std::nothrow) PointManager(std::move(state)) : nullptr;
    if (manager == nullptr) {
        DAD_KeepFirstError(setUp.driver, DriverStatus::kOutOfMemory);
        return StatusCode(DriverStatus::kOutOfMemory);
    }
    ManagerState& s = *manager->state_;
    const bool scanCheck = !(setUp.procDesc && (setUp.procDesc.Flags2() & kFlags2NoScanCheck));
    const int st = s.units.OpenHardware(setUp.driver, setUp.genop, setUp.family, scanCheck, setUp.monitorMode);
    if (st != 0 && s.units.Block() == nullptr) {
        delete manager;
        return st;
    }
    out->reset(manager);
    if (st != 0) return FailureAfterMade(st);
    if (const int p = s.driver.ProvideBPHALState(s.units.Block()).Code(0)) return FailureAfterMade(p);
    return FailureAfterMade(s.units.SetOutUnits());
}

PointManager::~PointManager() {
    for (const Point* p : state_->points)
        if (p->PlacedInMemory()) state_->owner->ForgetPlacedWord(p->placedAt, nullptr);
}

// ---- the debugger's points and the agent's own ----

int PointManager::SetBreakpoint(const Breakpoint& point, bool running, RDI_PointHandle* handle) {
    Operation op(*state_);
    return BreakpointOperation(op, point, Holder::kDebugger, running, false, handle);
}

int PointManager::CouldSetBreakpoint(const Breakpoint& point, bool running) {
    Operation op(*state_);
    return BreakpointOperation(op, point, Holder::kDebugger, running, true, nullptr);
}

int PointManager::ClearBreakpoint(RDI_PointHandle handle, bool running) {
    Operation op(*state_);
    return ClearBreakpointOf(op, handle, Holder::kDebugger, running);
}

int PointManager::SetOwnBreakpoint(uint32_t address, bool running, RDI_PointHandle* handle) {
    Operation op(*state_);
    return BreakpointOperation(op, Breakpoint{address, kSize32, kAny}, Holder::kAgent, running, false, handle);
}

int PointManager::ClearOwnBreakpoint(RDI_PointHandle handle, bool running) {
    Operation op(*state_);
    return ClearBreakpointOf(op, handle, Holder::kAgent, running);
}

int PointManager::SetWatchpoint(const Watchpoint& point, bool running, RDI_PointHandle* handle) {
    Operation op(*state_);
    return WatchOperation(op, point, running, false, handle);
}

int PointManager::CouldSetWatchpoint(const Watchpoint& point, bool running) {
    Operation op(*state_);
    return WatchOperation(op, point, running, true, nullptr);
}

int PointManager::ClearWatchpoint(RDI_PointHandle handle, bool running) {
    Operation op(*state_);
    ManagerState& s = *state_;
    op.Admit(running);
    if (s.unitRefusal) return s.unitRefusal;
    Point* p = s.points.Find(handle, false, Holder::kDebugger);
    if (p == nullptr) return RDIError_NoSuchPoint;
    if (p->InUnit()) s.units.Release(p->unit);
    p->notPlaced = true;
    s.points.Unlink(p);
    return AllocatePoints(op, false);
}

// ---- what is set ----

int PointManager::BreakpointAt(uint32_t address, RDI_PointHandle* handle, bool* debuggers) const {
    const Point* p = state_->points.FirstBreakpointAt(address);
    if (p == nullptr) return RDIError_NoSuchPoint;
    if (handle != nullptr)
        *handle = p->handle != 0 ? reinterpret_cast<RDI_PointHandle>(uintptr_t{p->handle}) : kNoHandle;
    if (debuggers != nullptr) *debuggers = p->HeldByDebugger();
    return 0;
}

int PointManager::BreakpointUnit(RDI_PointHandle handle, uint32_t* hardware, uint32_t* unit) const {
    const Point* p = state_->points.Find(handle, true, Holder::kDebugger);
    if (p == nullptr) return RDIError_NoSuchPoint;
    if (hardware != nullptr) *hardware = p->software ? 0 : 1;
    if (unit != nullptr) *unit = p->unit - state_->units.FirstBreakUnit();
    return 0;
}

int PointManager::WatchpointUnit(RDI_PointHandle handle, uint32_t* unit) const {
    const Point* p = state_->points.Find(handle, false, Holder::kDebugger);
    if (p == nullptr) return RDIError_NoSuchPoint;
    if (unit != nullptr) *unit = p->unit;
    return 0;
}

uint32_t PointManager::CountBreakpoints(bool software, bool hardware) const {
    uint32_t n = 0;
    for (const Point* p : state_->points)
        if (p->breakpoint && (p->software ? software : hardware)) ++n;
    return n;
}

// ---- out of the way and back ----

int PointManager::SuspendSoftwareBreakpoints(uint32_t start, uint32_t end, bool running) {
    Operation op(*state_);
    ManagerState& s = *state_;
    op.Admit(running);
    int result = 0;
    for (Point* p : s.points) {
        if (!p->PlacedInMemory() || !InRange(p, start, end)) continue;
        if (s.softwareRefusal) return s.softwareRefusal;
        if (const int st = op.TakeOutOfMemory(p); st != 0 && result == 0) result = st;
    }
    return result;
}

int PointManager::SuspendHardwareBreakpoints(uint32_t start, uint32_t end, bool running) {
    Operation op(*state_);
    return SuspendUnits(op, start, end, running, true);
}

int PointManager::SuspendWatchpoints(uint32_t start, uint32_t end, bool running) {
    Operation op(*state_);
    return SuspendUnits(op, start, end, running, false);
}

int PointManager::EnsureAllSet(bool running) {
    Operation op(*state_);
    ManagerState& s = *state_;
    op.Admit(running);
    for (Point* p : s.points)
        if (p->notPlaced)
            if (const int st = PutBack(op, p)) return st;
    if (s.unitRefusal) return 0;
    return RdiErrorFromDriverStatus(s.units.Apply(false));
}

int PointManager::Reapply() { return RdiErrorFromDriverStatus(state_->units.Apply(true)); }

// ---- units the debugger took over ----

uint32_t PointManager::LockedUnits() const { return state_->units.locked << 1; }

int PointManager::SetLockedUnits(uint32_t mask) {
    UnitTable& units = state_->units;
    const uint32_t wanted = mask >> 1;
    if (wanted & ~3u) return RDIError_BadPointLocks;
    if (wanted & ~units.locked) return RDIError_BadPointLocks;  // only unlocking is done this way
    units.locked = wanted;
    Operation op(*state_);
    return AllocatePoints(op, false);
}

int PointManager::ReadStopgateRegister(uint32_t reg, uint32_t* value) {
    const ManagerState& s = *state_;
    if (reg >= kStopgateRegisters) return RDIError_BadCPUStateSetting;
    if (!s.caps.HasDebugCell() || !s.units.HasBreakpointUnits()) return RDIError_UnknownCoPro;
    if (reg < kStopgateControlRegisters) {
        const DriverCall read = s.driver.ReadStopgateRegister(reg, value);
        return read.IsMissing() ? RDIError_UnknownCoPro : read.PlainRdi();
    }
    const UnitRegister r = StopgateUnitRegister(reg);
    if (r.reg >= kBphalRegisters) {
        if (value != nullptr) *value = 0;  // the eighth register of a unit has no place in the record
        return 0;
    }
    return s.units.ReadRegister(r.unit, r.reg, value);
}

// Writing a unit's register takes the unit over: the points are placed without it first.
int PointManager::WriteStopgateRegister(uint32_t reg, uint32_t value, bool running) {
    ManagerState& s = *state_;
    if (reg >= kStopgateRegisters) return RDIError_BadCPUStateSetting;
    if (!s.caps.HasDebugCell()) return RDIError_UnknownCoPro;
    if (reg < kStopgateControlRegisters) {
        const DriverCall write = s.driver.WriteStopgateRegister(reg, &value);
        return write.IsMissing() ? RDIError_UnknownCoPro : write.PlainRdi();
    }
    const UnitRegister r = StopgateUnitRegister(reg);
    const uint32_t bit = 1u << r.unit;
    Operation op(s);
    op.Admit(running);
    if (!(s.units.locked & bit)) {
        s.units.locked |= bit;
        if (AllocatePoints(op, false) != 0) {
            s.units.locked &= ~bit;
            const int second = AllocatePoints(op, false);
            return second != 0 ? second : RDIError_PointLockFailed;
        }
    }
    if (r.reg >= kBphalRegisters) return 0;
    s.units.WriteRegister(r.unit, r.reg, value);
    return RdiErrorFromDriverStatus(s.units.Apply(false));
}

// ---- the questions an operation leaves its caller ----

bool PointManager::TakeQuestion(Question* question) {
    if (!state_->question) return false;
    *question = *state_->question;
    state_->question.reset();
    return true;
}

void PointManager::Answer(const Question& question, bool yes) { state_->answers.push_back({question.address, yes}); }

void PointManager::ForgetAnswers() { state_->answers.clear(); }

int PointManager::Reallocate(bool running) {
    Operation op(*state_);
    op.Admit(running);
    return AllocatePoints(op, false);
}

PointOwner& PointManager::Owner() { return *state_->owner; }

int RunAsking(PointManager& manager, const std::function<int()>& operation, const std::function<int()>& again) {
    int st = operation();
    Question question;
    while (manager.TakeQuestion(&question)) {
        manager.Answer(question, manager.Owner().Ask(question));
        st = again();
    }
    manager.ForgetAnswers();
    return st;
}

int RunAsking(PointManager& manager, const std::function<int()>& operation) {
    return RunAsking(manager, operation, operation);
}

}  // namespace wpbp
