// The point manager's state (point_manager.h) and one operation of it that reaches the target:
// the parts the manager's files share, internal to points/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agent/core/base/chip_facts.h"
#include "agent/core/base/core_caps.h"
#include "agent/core/base/driver.h"
#include "agent/core/points/point_list.h"
#include "agent/core/points/point_owner.h"
#include "agent/core/points/unit_table.h"

namespace wpbp {

struct ManagerState {
    ManagerState(const SetUp& setUp, std::unique_ptr<PointOwner> owner, const ChipFacts& chip,
                 const UnitTable::Core& units);

    std::unique_ptr<PointOwner> owner;
    DADDriverHandle handle;
    DriverOps driver;
    ppd::ProcDesc procDesc;
    CoreCaps caps;
    ChipFacts chip;
    bool softwareOff;  // the setting that software breakpoints cannot be set
    PointList points;
    UnitTable units;
    // What the last admission refused (0: allowed): software breakpoints (memory) and unit changes.
    int softwareRefusal = 0;
    int unitRefusal = 0;
    uint32_t cp15Area = 0;         // the memory area of coprocessor 15 reads (16 once the driver asks)
    bool processIdFailed = false;  // reading the process ID failed: points record none from then on
    // The question the current operation leaves its caller, and the caller's answers by address
    // (PointManager::TakeQuestion, Answer).
    std::optional<Question> question;
    struct Answer {
        uint32_t address;
        bool yes;
    };
    std::vector<Answer> answers;
};

// One public operation that may reach the target. It takes the one path to memory the owner
// chooses for it when it starts, and reads the current process ID at most once.
class Operation {
public:
    // Starts with no question left.
    explicit Operation(ManagerState& state) : s(state), memory_(state.owner->Memory()) { state.question.reset(); }

    // Admission, at the start of an operation that changes points: what the core's running
    // state (and the setting that software breakpoints cannot be set) refuses, in s's refusals.
    void Admit(bool running);

    // The process ID a new point at the address records, and the address at which a point's
    // memory is reached (a low address of another process moved into that process's space).
    uint32_t PointProcessId(uint32_t address);
    uint32_t MemoryAddress(const Point& p);

    // One location of a size kind (RDIError_MisalignedBreakpoint when it is not aligned).
    int ReadLocation(uint32_t address, Size size, uint32_t* value);
    int WriteLocation(uint32_t address, Size size, uint32_t value);
    // A software breakpoint into memory, read back (RDIError_NoMorePoints when the location does
    // not take the pattern, and for good), and out again where memory still holds the pattern
    // (RDIError_NoSuchPoint for a point that is no software breakpoint).
    int PlaceInMemory(Point* p);
    int TakeOutOfMemory(Point* p);

    // A point's wanted values in a unit. A breakpoint on a chip that may skip it settles the
    // question first: with the caller's answer, else it leaves the question; a no, or a question
    // left, gives RDIError_NoMorePoints.
    int ProgramBreakpoint(Point* p, uint32_t unit);
    int ProgramWatchpoint(Point* p, uint32_t unit) { return s.units.ProgramWatchpoint(*p, unit); }

    ManagerState& s;

private:
    bool UsesProcessIds() const;
    uint32_t CurrentProcessId();
    int ReadCP15(uint32_t reg, uint32_t* value);
    int SettleQuestion(Point* p);

    PointMemory& memory_;
    bool processIdKnown_ = false;
    uint32_t processId_ = 0;
};

// Places every point anew (a trial writes nothing to the units and takes the software
// breakpoints it wrote out again); the first failure, after the units are written.
int AllocatePoints(Operation& op, bool trial);

}  // namespace wpbp
