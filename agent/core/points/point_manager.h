// The watchpoint and breakpoint manager of one open core: every point the debugger and the agent
// itself set, which of them go into the core's breakpoint and watchpoint units and which become
// software breakpoints written into target memory, and taking them out of the way and back.
//
// One object per open core, held by the agent (PointsState::manager): the points module makes it
// when the driver opens the core and frees it when the driver closes it (agent_points.h). The
// manager reaches the units through the breakpoint hardware abstraction (bphal.h) and the driver
// facade; it reaches target memory and the library only through its owner (PointOwner,
// point_owner.h), which chooses for each operation the one path to memory. It never asks the
// user: an operation that needs an answer leaves the question to its caller, which asks and runs
// the operation again (RunAsking, below).
//
// Answers are RDI errors (0: done), named as rdi/rdi.h names them, which the callers never map
// again. The errors every operation that changes points may give:
//   RDIError_NotAllowedWhilstExecuting  the core runs and what the change needs may not be
//                                       touched while it runs (memory without a path usable
//                                       while running, units without the driver's leave);
//   RDIError_NoMorePoints               no unit or memory location takes the point, or the
//                                       software breakpoints are switched off;
//   the error of a memory access or of the driver writing the units.
// A set that fails, and every trial, leaves the points as they were before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/core/points/point_owner.h"
#include "rdi/rdi.h"

namespace wpbp {

struct ManagerState;

// Point handles are small numbers, 1 to 0xFFFFFFFE, so that a debugger may pass them in a 32-bit
// RDI word (the point status info codes do). The debugger's points and the agent's own are held
// apart: each holder has handles of its own, numbered apart, and reaches its points only through
// its own operations; a breakpoint both set is one point with a handle for each, set until the
// last use of either is cleared. The debugger's handles come from the owner
// (PointOwner::NextDebuggerHandle), the agent's own are numbered by the manager.
//
// `running`: the core runs; memory and units are then touched only where that is allowed
// (RDIError_NotAllowedWhilstExecuting, above).
class PointManager {
public:
    // Makes the manager of the core the driver opened: reads the chip type, opens the breakpoint
    // hardware abstraction (which probes the units and, on some families, writes them all once),
    // hands it to the driver and sets out the units. Answers as the driver's open takes them (a
    // driver status): a failure of the chip type or of the abstraction leaves *out null; a later
    // one (the driver refusing the abstraction) leaves the manager made in *out.
    static int Create(const SetUp& setUp, std::unique_ptr<PointOwner> owner, std::unique_ptr<PointManager>* out);
    // The words still placed are forgotten, not written back: the connection they were placed
    // through is closing.
    ~PointManager();
    PointManager(const PointManager&) = delete;
    PointManager& operator=(const PointManager&) = delete;

    // ---- the debugger's points ----
    // Sets a breakpoint, or adds a use to one at the same address (and process ID), which keeps
    // its handle. RDIError_MisalignedBreakpoint: a word at an address not divisible by 4, a
    // halfword at an odd one. RDIError_ConflictingPoint: one of another size is at the address.
    // RDIError_OutOfStore: no memory for the record.
    int SetBreakpoint(const Breakpoint& point, bool running, RDI_PointHandle* handle);
    // Whether SetBreakpoint would succeed now (without the alignment check); nothing changes.
    int CouldSetBreakpoint(const Breakpoint& point, bool running);
    // Gives up one use of the debugger's; RDIError_NoSuchPoint for a handle it does not hold.
    int ClearBreakpoint(RDI_PointHandle handle, bool running);
    // Watchpoints take a unit each. RDIError_NoMorePoints also for a mask the units cannot
    // serve; RDIError_BadPointType for an access kind the units do not know.
    int SetWatchpoint(const Watchpoint& point, bool running, RDI_PointHandle* handle);
    int CouldSetWatchpoint(const Watchpoint& point, bool running);
    int ClearWatchpoint(RDI_PointHandle handle, bool running);

    // ---- the agent's own breakpoints (a word each, placed as the units allow) ----
    int SetOwnBreakpoint(uint32_t address, bool running, RDI_PointHandle* handle);
    int ClearOwnBreakpoint(RDI_PointHandle handle, bool running);

    // ---- what is set ----
    // The first breakpoint at the address: the debugger's handle of it (all ones when only the
    // agent holds it) and whether the debugger holds it; RDIError_NoSuchPoint when none.
    int BreakpointAt(uint32_t address, RDI_PointHandle* handle, bool* debuggers) const;
    // A breakpoint or watchpoint of the debugger's: whether it is in a unit and which (a
    // breakpoint's counted from the first breakpoint unit); RDIError_NoSuchPoint for another.
    int BreakpointUnit(RDI_PointHandle handle, uint32_t* hardware, uint32_t* unit) const;
    int WatchpointUnit(RDI_PointHandle handle, uint32_t* unit) const;
    // The breakpoints in memory, in units, or both.
    uint32_t CountBreakpoints(bool software, bool hardware) const;

    // ---- out of the way and back ----
    // Takes the placed points of [start, end) out of memory, or out of their units (each keeps
    // its unit; the units are written at once).
    int SuspendSoftwareBreakpoints(uint32_t start, uint32_t end, bool running);
    int SuspendHardwareBreakpoints(uint32_t start, uint32_t end, bool running);
    int SuspendWatchpoints(uint32_t start, uint32_t end, bool running);
    // Puts every point taken out back where it was, without a new allocation, and writes the
    // units; the first failure ends it (RDIError_NoMorePoints for a software-only breakpoint that
    // holds a unit).
    int EnsureAllSet(bool running);
    // Writes every unit again (after a reset of the target).
    int Reapply();

    // ---- units the debugger took over ----
    // The locked units as the RDI lock codes give them (bit 1: unit 0).
    uint32_t LockedUnits() const;
    // Unlocks units (a mask in the same form): RDIError_BadPointLocks for units other than 0 and
    // 1, or for locking a unit (only writing its registers does).
    int SetLockedUnits(uint32_t mask);
    // The Stopgate registers: 0 to 7 its control registers (through the driver), 8 to 23 the
    // registers of units 0 and 1 (8 a unit; the eighth of each has no place and reads 0).
    // Writing a unit's register locks the unit (RDIError_PointLockFailed when the points cannot
    // be placed without it). RDIError_BadCPUStateSetting past 23; RDIError_UnknownCoPro on a core
    // without the Debugcell (and for reading one without breakpoint units).
    int ReadStopgateRegister(uint32_t reg, uint32_t* value);
    int WriteStopgateRegister(uint32_t reg, uint32_t value, bool running);

    // ---- the questions an operation leaves its caller ----
    // An operation that would put a breakpoint into a unit on a chip that may skip it (the code
    // two instructions before can branch to it, or cannot be read) does not ask: unless its
    // caller already answered for that address, it fails as a no would (RDIError_NoMorePoints;
    // a set leaves the points as they were) and leaves the question. Each operation starts with
    // no question left.
    // The question the last operation left (true), which is then taken.
    bool TakeQuestion(Question* question);
    // The caller's answer for the question's address, which the operations take until
    // ForgetAnswers; a point answered yes is not asked about again.
    void Answer(const Question& question, bool yes);
    void ForgetAnswers();
    // Places every point anew: after an operation other than a set left a question and it was
    // answered.
    int Reallocate(bool running);
    // The manager's owner, through which a caller that holds only the manager asks the user.
    PointOwner& Owner();

private:
    explicit PointManager(std::unique_ptr<ManagerState> state);

    std::unique_ptr<ManagerState> state_;
};

// Runs `operation` and, while it leaves a question, asks it through the manager's owner, gives the
// answer and runs `again` (the same set, or Reallocate after an operation that is not a set);
// the answers are forgotten at the end. Answers as the last run.
int RunAsking(PointManager& manager, const std::function<int()>& operation, const std::function<int()>& again);
// The same, where the operation is run again as it is.
int RunAsking(PointManager& manager, const std::function<int()>& operation);

}  // namespace wpbp
