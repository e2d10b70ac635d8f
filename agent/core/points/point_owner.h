// The kinds of points the point manager (point_manager.h) keeps, and what it asks of the agent
// that owns it: the one path to target memory of each operation, the debugger's handle numbers
// and the words it places; and how the user is asked the questions its operations leave their
// callers.
#pragma once

#include <cstdint>
#include <string>

#include "agent/drivers/dadgenop.h"
#include "agent/ppd/ppd_image.h"

namespace wpbp {

// Size kinds and placements of breakpoints.
enum Size : uint32_t { kSize32 = 0, kSize16 = 1, kSize8 = 2 };
enum Placement : uint32_t { kAny = 0, kPreferSoftware = 1, kSoftwareOnly = 2, kHardwareOnly = 3 };
// Access kinds of watchpoints.
enum WatchAccess : uint32_t { kReads = 0, kWrites = 1, kReadsAndWrites = 2 };

// A breakpoint and a watchpoint as their holder asks for them.
struct Breakpoint {
    uint32_t address = 0;
    Size size = kSize32;
    Placement placement = kAny;
};
struct Watchpoint {
    WatchAccess access = kReads;
    uint32_t address = 0;
    uint32_t mask = 0;  // the address bits that need not match
};

// The one path to target memory an operation takes: one location of a size kind at a time, as a
// value in host order (aligned: the manager checks that first).
class PointMemory {
public:
    virtual ~PointMemory() = default;
    // 0, or the RDI error of the access.
    virtual int Read(uint32_t address, Size size, uint32_t* value) = 0;
    virtual int Write(uint32_t address, Size size, uint32_t value) = 0;
    // The path may be taken while the core runs.
    virtual bool UsableWhileRunning() const = 0;
};

// A question an operation of the manager needs answered before it can place a point.
struct Question {
    enum Kind {
        // The chip may skip a breakpoint that a unit holds when the code two instructions before
        // it branches to it (or that code could not be read): should it still be set?
        kBreakpointMaySkip,
    };
    Kind kind = kBreakpointMaySkip;
    uint32_t address = 0;
    std::string chips;  // the chips the question is about, as the chip records name them
};

// What the manager asks of the agent that owns it (the agent's answers: agent_points.cpp; a test
// gives its own).
class PointOwner {
public:
    virtual ~PointOwner() = default;
    // The path to target memory the operation that asks takes.
    virtual PointMemory& Memory() = 0;
    // Asks the user: true for yes. The manager itself never asks: an operation that needs an
    // answer leaves the question to its caller (PointManager::TakeQuestion), and a caller that
    // holds only the manager asks through its owner (RunAsking, point_manager.h).
    virtual bool Ask(const Question& question) = 0;
    // The handle the debugger is given next, numbered for the library so that a handle of an
    // earlier session is not given again soon; 0: none (the manager then numbers its own).
    virtual uint32_t NextDebuggerHandle() = 0;
    // The driver reaches the units through the debugger's proxy (then a core that reports no
    // Debugcell version may have its units changed while it runs).
    virtual bool UnitsThroughProxy() const = 0;
    // A software breakpoint's word placed at `address` over the program's `original`, and taken
    // out again (true, with the program's word there now, when it was noted): the agent's memory
    // shows the program's words in their place (memory/placed_words.h).
    virtual void NotePlacedWord(uint32_t address, uint32_t bytes, uint32_t original, uint32_t placed) = 0;
    virtual bool ForgetPlacedWord(uint32_t address, uint32_t* original) = 0;
};

// What the driver's open hands the manager it makes.
struct SetUp {
    ppd::ProcDesc procDesc;
    DADDriverHandle driver{nullptr};
    const DADGenOp* genop = nullptr;
    char family = 0;
    bool monitorMode = false;
    bool softwareBreakpointsOff = false;  // the setting that software breakpoints cannot be set
};

}  // namespace wpbp
