// The breakpoint and watchpoint units of one core as the manager sees them (point_manager.h):
// which units serve watchpoints, breakpoints and the comparator of software breakpoints, which
// the debugger has locked, and the values the manager wants in them, kept in the breakpoint
// hardware abstraction (bphal.h) until they are applied.
#pragma once

#include <cstdint>

#include "agent/core/base/core_caps.h"
#include "agent/core/points/bphal.h"
#include "agent/core/points/point_list.h"
#include "agent/ppd/ppd_image.h"

namespace wpbp {

// Units as bits (0 to 63; a unit past 63 has none).
inline uint64_t Bit(uint32_t unit) { return unit < 64 ? (uint64_t{1} << unit) : 0; }

// The free units of an allocation pass: a unit given to a point is free in none of them.
struct FreeUnits {
    uint64_t watch, comparator, brk;
    void Take(uint32_t unit) {
        watch &= ~Bit(unit);
        comparator &= ~Bit(unit);
        brk &= ~Bit(unit);
    }
};

class UnitTable {
public:
    // The core's family, its driver image and the words software breakpoints write (by size kind).
    struct Core {
        CoreCaps caps;
        ppd::ProcDesc procDesc;
        uint32_t wordPattern, halfwordPattern;
    };
    explicit UnitTable(const Core& core) : core_(core) {}
    ~UnitTable() { BPHAL_Finalise(bphal_); }
    UnitTable(const UnitTable&) = delete;
    UnitTable& operator=(const UnitTable&) = delete;

    // Opens the breakpoint hardware abstraction over the driver, which reports the units (its
    // driver status; the block may be left made on a failure of its first write), then sets out
    // the units' purposes from them (StatusCode(kUnsupportedFamily) for a family without a table).
    int OpenHardware(DADDriverHandle driver, const DADGenOp* genop, char family, bool scanCheck, bool monitorMode);
    int SetOutUnits();
    BPHAL_Block* Block() const { return bphal_; }

    // The word a software breakpoint of the size kind writes (the byte 0xFF for bytes).
    uint32_t Pattern(Size size) const;
    bool SoftwareNeedsNoUnit() const { return softwareNeedsNoUnit_; }
    bool HasBreakpointUnits() const { return A_ != 0; }
    // The first breakpoint unit (breakpoint units are C to C + A - 1).
    uint32_t FirstBreakUnit() const { return C_; }
    // The units without the locked ones.
    FreeUnits Free() const;
    // A comparator goes back to the free units of a pass.
    void Return(FreeUnits& free, uint32_t unit) const;

    // The wanted values of one unit. A unit given up has its control register cleared
    // (RDIError_NoMorePoints: not a unit in use).
    int Release(uint32_t unit);
    // Whether a breakpoint unit can take the breakpoint (RDIError_NoMorePoints), then its values.
    int CheckBreakpoint(const Point& p, uint32_t unit) const;
    void WriteBreakpoint(const Point& p, uint32_t unit);
    // A watchpoint's values (RDIError_NoMorePoints: no watch unit, or a mask it cannot serve;
    // RDIError_BadPointType: an unknown access kind).
    int ProgramWatchpoint(const Point& p, uint32_t unit);
    // The comparator of software breakpoints (RDIError_ConflictingPoint without the Debugcell,
    // RDIError_NoMorePoints for a unit other than 0 and 1).
    int ProgramComparator(uint32_t unit);
    // The wanted values reach the units (all units in use when `all`): a driver status.
    int Apply(bool all);

    // The unit software breakpoints use: kNoUnit none yet, kNoUnitNeeded none needed.
    uint32_t comparator = kNoUnit;
    // Units the debugger took over by writing their registers (bit n: unit n).
    uint32_t locked = 0;
    // The register of a locked unit the debugger reads or writes (unit 0 or 1, register 0 to 6).
    int ReadRegister(uint32_t unit, uint32_t reg, uint32_t* value) const;
    void WriteRegister(uint32_t unit, uint32_t reg, uint32_t value);

private:
    ppd::AttributeRecord Attributes(uint32_t unit) const;
    void SetWanted(uint32_t unit, uint32_t reg, uint32_t value);
    void WriteBreakControl(const Point& p, uint32_t unit);

    Core core_;
    BPHAL_Block* bphal_ = nullptr;
    uint32_t A_ = 0, B_ = 0, C_ = 0;  // as the abstraction reports them (bphal.h)
    uint64_t watchUnits_ = 0, comparatorUnits_ = 0, breakUnits_ = 0;
    bool softwareNeedsNoUnit_ = false;
};

}  // namespace wpbp
