// The RDI breakpoint and watchpoint procedures of the Tarn core: the debugger's point types
// decoded into the point manager's requests, which they hand to the agent's manager; they ask
// the user the questions the manager leaves them and run the change again.
#include "agent/core/points/rdi_points.h"

#include <functional>

#include "agent/core/base/agent_state.h"
#include "agent/core/points/agent_points.h"
#include "agent/core/points/point_manager.h"

namespace {

constexpr int kUnsupportedPoint = RDIError_UnimplementedType;
// RDIPoint_Conditional passes this mask, but DecodeBreakType refuses it by a test of its own, so a
// conditional type is still answered as unsupported.
constexpr uint32_t kAllowedBreakBits =
    0xFu | RDIPoint_16Bit | RDIPoint_Conditional | RDIPoint_AltSize | RDIPoint_PlacementMask;

// The target status replaces any result when it is not 0.
int Checked(DAD_AgentState* a, int result) {
    // The operation has already run when the status is read, so a non-zero status changes only the
    // answer: a point that was set stays set.
    if (int t = DAD_TargetStatus(a)) return t;
    return result;
}

bool IsTrace(RDI_ModuleHandle mh) { return mh == MH_KRX || mh == MH_VR_TRACE; }

// A processor that is not open has no points.
bool NoCore(const DAD_AgentState* a) { return a->points.manager == nullptr; }

bool Running(const DAD_AgentState* a) { return a->exec.coreRunning != 0; }

// A set of the debugger's, the questions it leaves asked and the set run again.
int SetAsking(DAD_AgentState* a, const std::function<int(wpbp::PointManager&)>& set) {
    // The manager is dereferenced without a test, so the procedures must have passed NoCore first;
    // the same holds for ClearAsking.
    wpbp::PointManager& m = *a->points.manager;
    // Running the same set twice does not count a use twice, because a set that left a question
    // left the points as they were.
    return wpbp::RunAsking(m, [&] { return set(m); });
}

// A clear of the debugger's: after a question it left is answered, the points are placed anew.
int ClearAsking(DAD_AgentState* a, const std::function<int(wpbp::PointManager&)>& clear) {
    wpbp::PointManager& m = *a->points.manager;
    // The clear itself is not repeated: its use is already given up, and a second run would give
    // up another one or find no such handle. Only the placing is done again.
    return wpbp::RunAsking(
        m, [&] { return clear(m); }, [&] { return m.Reallocate(Running(a)); });
}

}  // namespace

// When both size bits are set, RDIPoint_16Bit wins over RDIPoint_AltSize. A refused type leaves
// both outputs unwritten, so callers give them a value beforehand.
int DecodeBreakType(unsigned type, uint32_t swPreferred, uint32_t* sizeKind, uint32_t* placement) {
    if ((type & ~kAllowedBreakBits) || (type & RDIPoint_Conditional) || (type & 0xF) != RDIPoint_EQ)
        return kUnsupportedPoint;
    *sizeKind = (type & RDIPoint_16Bit) ? wpbp::kSize16 : (type & RDIPoint_AltSize) ? wpbp::kSize8 : wpbp::kSize32;
    // Bits 9 and 10 name the placement: 0x400 shifted down by 9 gives 2, software only. Both 0 and
    // 3 reach the default, where the preference decides.
    switch ((type >> 9) & 3) {
        case 1:
            *placement = wpbp::kHardwareOnly;
            break;
        case 2:
            *placement = wpbp::kSoftwareOnly;
            break;
        default:
            *placement = swPreferred == 1 ? wpbp::kPreferSoftware : wpbp::kAny;
    }
    return 0;
}

int CheckWatchDataType(RDI_Word, unsigned type, unsigned datatype) {
    if (type != RDIPoint_EQ && type != RDIPoint_MASK) return kUnsupportedPoint;
    // Only the low six bits name an access, split as DecodeWatch splits them; a data type of 0x40
    // has none of them and is refused.
    if ((datatype & 0x3F) == 0) return kUnsupportedPoint;
    return 0;
}

// Call CheckWatchDataType first: a data type that names no access would come out here as kReads.
// For a masked type, bound holds the address bits that must match, and the manager wants the
// opposite: 0xFFFFFFF0 becomes the mask 0x0000000F, a range of 16 bytes. For RDIPoint_EQ the bound
// is ignored.
void DecodeWatch(unsigned type, unsigned datatype, RDI_Word bound, uint32_t* access, uint32_t* mask) {
    // Data type 0x04 is a read, 0x08 a write, and 0x0C has a bit in both groups, so it gives
    // kReadsAndWrites.
    const bool reads = (datatype & 0x07) != 0, writes = (datatype & 0x38) != 0;
    *access = !writes ? wpbp::kReads : !reads ? wpbp::kWrites : wpbp::kReadsAndWrites;
    *mask = type == RDIPoint_MASK ? ~bound : 0;
}

int Points_RDI_setbreakproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word,
                            RDI_ThreadHandle, RDI_PointHandle* handle) {
    // The null test has to come first, since the other answers read the agent or its target
    // status.
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh)) return RDIError_UnimplementedMessage;
    if (mh == MH_MARLIN) return Checked(a, type != 0 ? kUnsupportedPoint : RDIError_NoSuchHandle);
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    uint32_t size = 0, placement = 0;
    int st = DecodeBreakType(type, a->points.swBreakpointsPreferred, &size, &placement);
    // After a refused type this holds the zero defaults, but the set below is then skipped.
    const wpbp::Breakpoint point{address, static_cast<wpbp::Size>(size), static_cast<wpbp::Placement>(placement)};
    // Running is asked inside the lambda, so a set run again after a question uses the core's
    // state at that moment, not the state before the user answered.
    if (st == 0) st = SetAsking(a, [&](wpbp::PointManager& m) { return m.SetBreakpoint(point, Running(a), handle); });
    // A failed set changed nothing, so there is nothing to write and its error is kept.
    if (st == 0 && Running(a)) st = Points_EnsureAllSet(a);
    return Checked(a, st);
}

int Points_RDI_clearbreakproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_PointHandle handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh)) return RDIError_UnimplementedMessage;
    if (mh == MH_MARLIN) return Checked(a, RDIError_NoSuchHandle);
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    int st = ClearAsking(a, [&](wpbp::PointManager& m) { return m.ClearBreakpoint(handle, Running(a)); });
    if (st == 0 && Running(a)) st = Points_EnsureAllSet(a);
    return Checked(a, st);
}

int Points_RDI_setwatchproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype,
                            RDI_Word bound, RDI_ThreadHandle, RDI_PointHandle* handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh) || mh == MH_MARLIN) return RDIError_UnimplementedMessage;
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    int st = CheckWatchDataType(address, type, datatype);
    // A refused type or data type skips the writing to a running core as well as the set.
    if (st == 0) {
        uint32_t access = 0, mask = 0;
        DecodeWatch(type, datatype, bound, &access, &mask);
        const wpbp::Watchpoint point{static_cast<wpbp::WatchAccess>(access), address, mask};
        st = SetAsking(a, [&](wpbp::PointManager& m) { return m.SetWatchpoint(point, Running(a), handle); });
        // This step does not depend on st. If the set failed and the writing succeeds, the set's
        // error is still the answer; if both fail, the writing's error replaces it.
        if (Running(a)) {
            int u = Points_EnsureAllSet(a);
            if (u != 0) st = u;
        }
    }
    return Checked(a, st);
}

int Points_RDI_clearwatchproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_PointHandle handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh) || mh == MH_MARLIN) return RDIError_UnimplementedMessage;
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    int st = ClearAsking(a, [&](wpbp::PointManager& m) { return m.ClearWatchpoint(handle, Running(a)); });
    // As after setting a watchpoint, the points are put in even when the clear failed, for
    // instance on a handle the debugger does not hold.
    if (Running(a)) {
        int u = Points_EnsureAllSet(a);
        if (u != 0) st = u;
    }
    return Checked(a, st);
}
