// The units of a core: their purposes, the locked ones and the values wanted in them.
#include "agent/core/points/unit_table.h"

#include "agent/tapclient/dad_status.h"

namespace wpbp {

namespace {

constexpr uint32_t kFlags2ByteBreakpoints = 1u << 6;
constexpr uint32_t kBreakInstruction = 0xE120BE70u;
constexpr uint32_t kComparatorPattern = 0xEEEEEEEEu;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Unit registers (bphal.h): address value and mask, data value and mask, control value and mask,
// process ID.
enum Register : uint32_t { kAddress = 0, kAddressMask, kData, kDataMask, kControl, kControlMask, kProcessId };

// The pairs of a unit's attribute record in the driver image.
enum AttributePair : uint32_t { kBreakPair = 0, kWatchPair, kComparatorPair, kReleasePair };

// Units 2 and above of the Debugcell family: an external unit's breakpoint control.
constexpr uint32_t kExternalBreakControl = 0x100u, kExternalBreakControlMask = 0x16u;

// A run of consecutive unit bits: count 2 from first 2 gives units 2 and 3, and a count of 0 gives
// an empty mask.
uint64_t FirstUnits(uint32_t count, uint32_t first) {
    uint64_t mask = 0;
    for (uint32_t u = 0; u < count; ++u) mask |= Bit(first + u);
    return mask;
}

// Keeps the unit masks within bounds whatever count the hardware layer reports: 40 becomes 31,
// which is units 0 to 30 when counted from 0.
uint32_t Limited(uint32_t count) { return count > 31 ? 31 : count; }

// The address-mask register of a Debugcell unit's breakpoint: the bytes of the size kind.
uint32_t BreakAddressMask(Size size) { return size == kSize32 ? 3u : size == kSize16 ? 1u : 0u; }

// A bit set in mask makes the unit ignore that bit of value, as in the address and data masks.
struct WatchControl {
    uint32_t value, mask;
};

// A Debugcell unit's control pair for the access kind: bit 0 tells reads from writes.
WatchControl ForAccess(WatchControl c, WatchAccess access) {
    // From the pair {0x9, 0xF6}, reads give {0x8, 0xF6}, writes {0x9, 0xF6}, and both {0x9, 0xF7},
    // where the mask bit makes the unit ignore the direction. ProgramWatchpoint has refused
    // unknown kinds before this, so the default is kReadsAndWrites.
    switch (access) {
        case kReads:
            return {c.value & ~1u, c.mask & ~1u};
        case kWrites:
            return {c.value | 1u, c.mask & ~1u};
        default:
            return {c.value, c.mask | 1u};
    }
}

}  // namespace

int UnitTable::OpenHardware(DADDriverHandle driver, const DADGenOp* genop, char family, bool scanCheck,
                            bool monitorMode) {
    // Fills in the counts and the first breakpoint unit that SetOutUnits reads, so this must
    // succeed before that is called.
    return BPHAL_Initialise(&bphal_, family, scanCheck ? 1 : 0, nullptr, &driver, genop, monitorMode ? 1 : 0, &A_, &C_,
                            &B_);
}

// Sorts the units by purpose. The watch and break masks may overlap, and a unit in both can serve
// either kind of point. Where the break instruction needs a unit, at most two comparator units are
// offered, from unit 0: one breakpoint unit gives one, three give two, in line with the limit in
// ProgramComparator.
int UnitTable::SetOutUnits() {
    const uint32_t B = Limited(B_), A = Limited(A_);
    watchUnits_ = FirstUnits(B, 0);
    breakUnits_ = FirstUnits(A, C_);
    comparatorUnits_ = 0;
    softwareNeedsNoUnit_ = false;
    // The watch and break masks are already set when an unknown family is refused; the comparator
    // mask stays empty.
    if (!core_.caps.Known()) return StatusCode(DriverStatus::kUnsupportedFamily);
    // The break instruction needs no unit on some families by nature, on the others when the
    // driver image's software-breakpoint pattern is the break instruction.
    if (core_.caps.BreakInstructionNeedsNoUnit() || Pattern(kSize32) == kBreakInstruction)
        softwareNeedsNoUnit_ = true;
    else
        comparatorUnits_ = FirstUnits(A < 3 ? A : 2, 0);
    return 0;
}

uint32_t UnitTable::Pattern(Size size) const {
    if (size == kSize32) return core_.wordPattern;
    if (size == kSize16) return core_.halfwordPattern;
    return 0xFFu;
}

// Gives a copy the caller can take units from without changing the table. Units that already hold
// points are not taken off here; only the locked ones are. With locked at 0x1, unit 0 disappears
// from all three masks.
FreeUnits UnitTable::Free() const {
    const uint64_t usable = 0xFFFFFFFFull & ~uint64_t{locked};
    return FreeUnits{watchUnits_ & usable, comparatorUnits_ & usable, breakUnits_ & usable};
}

// Puts the unit back under each purpose it can serve, not just the one it was used for. Locks are
// not looked at, so a locked unit must not be returned.
void UnitTable::Return(FreeUnits& free, uint32_t unit) const {
    free.watch |= watchUnits_ & Bit(unit);
    free.comparator |= comparatorUnits_ & Bit(unit);
    free.brk |= breakUnits_ & Bit(unit);
}

// Without a processor description or an entry for the unit, the answer is an empty record.
ppd::AttributeRecord UnitTable::Attributes(uint32_t unit) const {
    ppd::AttributeTable t = core_.procDesc ? core_.procDesc.Attributes() : ppd::AttributeTable();
    return t && unit < t.Count() ? t.Entry(unit) : ppd::AttributeRecord();
}

// This only records the value with the abstraction; Apply is the step that brings the units up to
// date, so a change is complete only after it.
void UnitTable::SetWanted(uint32_t unit, uint32_t reg, uint32_t value) {
    BPHAL_WriteRegister(bphal_, unit, reg, value);
}

// Only the control value is changed; address, masks and data stay until the unit is programmed
// again. Units 0 and 1 of a Debugcell take their release value from the driver image, the others
// take 0.
int UnitTable::Release(uint32_t unit) {
    if (!BPHAL_UnitInUse(bphal_, unit)) return RDIError_NoMorePoints;
    const bool debugcellUnit = core_.caps.HasDebugCell() && unit < 2;
    SetWanted(unit, kControl, debugcellUnit ? Attributes(unit).PairValue(kReleasePair) : 0);
    return 0;
}

// WriteBreakpoint makes no checks and answers nothing, so this has to be asked first. It writes
// nothing itself.
int UnitTable::CheckBreakpoint(const Point& p, uint32_t unit) const {
    if (!(breakUnits_ & Bit(unit))) return RDIError_NoMorePoints;
    if (p.size == kSize8 && !(core_.procDesc.Flags2() & kFlags2ByteBreakpoints)) return RDIError_NoMorePoints;
    return 0;
}

void UnitTable::WriteBreakControl(const Point& p, uint32_t unit) {
    if (!core_.caps.HasDebugCell()) {
        SetWanted(unit, kControl, core_.caps.BreakControl());
    } else if (unit >= 2) {
        SetWanted(unit, kControl, kExternalBreakControl);
        SetWanted(unit, kControlMask, kExternalBreakControlMask);
    } else {
        // The address mask ignores the bits inside the breakpoint's size: for a word, 3 lets
        // 0x8000 to 0x8003 match. The data mask of all ones lets any instruction match.
        const ppd::AttributeRecord rec = Attributes(unit);
        SetWanted(unit, kAddressMask, BreakAddressMask(p.size));
        SetWanted(unit, kDataMask, kAllOnes);
        SetWanted(unit, kControl, rec.PairValue(kBreakPair));
        SetWanted(unit, kControlMask, rec.PairMask(kBreakPair));
    }
}

void UnitTable::WriteBreakpoint(const Point& p, uint32_t unit) {
    SetWanted(unit, kAddress, p.address);
    SetWanted(unit, kProcessId, p.processId);
    WriteBreakControl(p, unit);
}

int UnitTable::ProgramWatchpoint(const Point& p, uint32_t unit) {
    if (unit >= B_) return RDIError_NoMorePoints;
    if (p.access > kReadsAndWrites) return RDIError_BadPointType;
    SetWanted(unit, kAddress, p.address);
    SetWanted(unit, kProcessId, p.processId);
    if (!core_.caps.HasDebugCell()) {
        // The address and process ID are already recorded when a mask is refused here, but the
        // control value is not yet touched.
        if (!core_.caps.ServesWatchMask(p.mask)) return RDIError_NoMorePoints;
        SetWanted(unit, kControl, core_.caps.WatchControl(p.access, p.mask));
        return 0;
    }
    const ppd::AttributeRecord rec = Attributes(unit);
    const WatchControl control = ForAccess({rec.PairValue(kWatchPair), rec.PairMask(kWatchPair)}, p.access);
    // The watchpoint's mask goes in unchanged, as both sides use a set bit for "need not match":
    // mask 0x3 at 0x2000 covers 0x2000 to 0x2003.
    SetWanted(unit, kAddressMask, p.mask);
    SetWanted(unit, kDataMask, kAllOnes);
    SetWanted(unit, kControl, control.value);
    SetWanted(unit, kControlMask, control.mask);
    return 0;
}

int UnitTable::ProgramComparator(uint32_t unit) {
    if (!core_.caps.HasDebugCell()) return RDIError_ConflictingPoint;
    if (unit > 1) return RDIError_NoMorePoints;
    const ppd::AttributeRecord rec = Attributes(unit);
    // The reverse of a breakpoint: the address is ignored and, with a data mask of 0, every data
    // bit must match. One unit thus catches the pattern wherever it was placed, and kAddress need
    // not be set.
    SetWanted(unit, kAddressMask, kAllOnes);
    SetWanted(unit, kData, kComparatorPattern);
    SetWanted(unit, kDataMask, 0);
    SetWanted(unit, kControl, rec.PairValue(kComparatorPair));
    SetWanted(unit, kControlMask, rec.PairMask(kComparatorPair));
    return 0;
}

int UnitTable::Apply(bool all) { return BPHAL_ApplyBreakpoints(bphal_, all ? 1 : 0); }

int UnitTable::ReadRegister(uint32_t unit, uint32_t reg, uint32_t* value) const {
    return BPHAL_ReadRegister(bphal_, unit, reg, value);
}

// Leaves `locked` alone: a caller that writes for the debugger has to lock the unit itself.
void UnitTable::WriteRegister(uint32_t unit, uint32_t reg, uint32_t value) { SetWanted(unit, reg, value); }

}  // namespace wpbp
