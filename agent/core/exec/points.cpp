// Breakpoint, watchpoint and vector catch procedures.
#include "agent/core/exec/points.h"

#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/points/wpmanager.h"
#include "agent/core/registers/registers.h"
#include "agent/core/semihost/semihost.h"

namespace {

constexpr int kUnsupportedPoint = RDIError_UnimplementedType;  // 139
constexpr uint32_t kFlags1MovableVectors = 1u << 3;
constexpr uint32_t kFlags3HardwareVectorCatch = 1u << 2;
constexpr uint32_t kAllowedBreakBits =
    0xFu | RDIPoint_16Bit | RDIPoint_Conditional | RDIPoint_AltSize | RDIPoint_PlacementMask;

// The target status replaces any result when it is not 0.
int Checked(DAD_AgentState* a, int result) {
    // The call's own result comes back only while the target status is 0. If WPBP_SetBreakpoint
    // succeeded but the status is non-zero, the caller gets that status although the point was
    // set.
    if (int t = DAD_TargetStatus(a)) return t;
    return result;
}

bool IsTrace(RDI_ModuleHandle mh) { return mh == MH_KRX || mh == MH_VR_TRACE; }

// A processor that is not open has no points.
bool NoCore(const DAD_AgentState* a) { return a->points.wpbp == nullptr; }

// Sent to the host by CheckVectorBaseChange when an old vector breakpoint cannot be cleared, at
// most once while vectorWarningShown stays set.
const char* const kAbandoned =
    "Software breakpoints on vectors had to be abandoned because the locations\nare no longer writable.";

}  // namespace

// Splits an RDI break type into size and placement. Unknown bits, conditional points and
// comparisons other than RDIPoint_EQ are refused before either output is written, so the outputs
// mean something only when the result is 0.
int DecodeBreakType(unsigned type, uint32_t swPreferred, uint32_t* sizeKind, uint32_t* placement) {
    if ((type & ~kAllowedBreakBits) || (type & RDIPoint_Conditional) || (type & 0xF) != RDIPoint_EQ)
        return kUnsupportedPoint;
    *sizeKind = (type & RDIPoint_16Bit) ? wpbp::kSize16 : (type & RDIPoint_AltSize) ? wpbp::kSize8 : wpbp::kSize32;
    // Bits 9 and 10 choose the placement: 0x200 shifts down to 1 and demands hardware, 0x400 gives
    // 2 and demands software. 0 and 3 leave the choice to the manager, which is told to prefer
    // software only if swPreferred is exactly 1.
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
    // The low six bits hold the access kinds, so a watchpoint with none of them set would watch
    // neither reads nor writes.
    if ((datatype & 0x3F) == 0) return kUnsupportedPoint;
    return 0;
}

// Relies on CheckWatchDataType having passed: with no access bits set, the expression below would
// choose kReads. For RDIPoint_MASK the bound is inverted, so a bound of 0xFFFFFFF0 gives the mask
// 0x0000000F; an RDIPoint_EQ watch gets mask 0.
void DecodeWatch(unsigned type, unsigned datatype, RDI_Word bound, uint32_t* access, uint32_t* mask) {
    const bool reads = (datatype & 0x07) != 0, writes = (datatype & 0x38) != 0;
    *access = !writes ? wpbp::kReads : !reads ? wpbp::kWrites : wpbp::kReadsAndWrites;
    *mask = type == RDIPoint_MASK ? ~bound : 0;
}

int Points_RDI_setbreakproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word,
                            RDI_ThreadHandle, RDI_PointHandle* handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh)) return RDIError_UnimplementedMessage;
    // This module handle is answered before the proxy and open-processor tests, so the reply does
    // not depend on either; only a non-zero target status can replace it.
    if (mh == MH_MARLIN) return Checked(a, type != 0 ? kUnsupportedPoint : RDIError_NoSuchHandle);
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    uint32_t size = 0, placement = 0;
    int st = DecodeBreakType(type, a->points.swBreakpointsPreferred, &size, &placement);
    // The owner argument is 1 here and 0 for the agent's own vector breakpoints in
    // UpdateVectorBreak.
    if (st == 0) st = WPBP_SetBreakpoint(a->points.wpbp, address, size, placement, 1, handle, a->exec.coreRunning);
    // With the core running, success also depends on this second step; on a stopped core the
    // procedure does not ask for it.
    if (st == 0 && a->exec.coreRunning) st = WPBP_EnsureAllPointsSet(a->points.wpbp, 1);
    return Checked(a, st);
}

int Points_RDI_clearbreakproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_PointHandle handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh)) return RDIError_UnimplementedMessage;
    if (mh == MH_MARLIN) return Checked(a, RDIError_NoSuchHandle);
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    // Clears on behalf of the debugger; vector breakpoints are released with kAgentsOwn instead.
    int st = WPBP_ClearBreakpoint(a->points.wpbp, handle, wpbp::kDebuggers, a->exec.coreRunning);
    if (st == 0 && a->exec.coreRunning) st = WPBP_EnsureAllPointsSet(a->points.wpbp, 1);
    return Checked(a, st);
}

int Points_RDI_setwatchproc(DAD_AgentState* a, RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype,
                            RDI_Word bound, RDI_ThreadHandle, RDI_PointHandle* handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    if (IsTrace(mh) || mh == MH_MARLIN) return RDIError_UnimplementedMessage;
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (NoCore(a)) return RDIError_NoSuchHandle;
    int st = CheckWatchDataType(address, type, datatype);
    if (st == 0) {
        uint32_t access = 0, mask = 0;
        DecodeWatch(type, datatype, bound, &access, &mask);
        st = WPBP_SetWatchpoint(a->points.wpbp, access, address, mask, handle, a->exec.coreRunning);
        // Unlike the breakpoint procedures, this runs even when setting the watchpoint failed, and
        // an error from it replaces the earlier one.
        if (a->exec.coreRunning) {
            int u = WPBP_EnsureAllPointsSet(a->points.wpbp, 1);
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
    int st = WPBP_ClearWatchpoint(a->points.wpbp, handle, a->exec.coreRunning);
    if (a->exec.coreRunning) {
        int u = WPBP_EnsureAllPointsSet(a->points.wpbp, 1);
        if (u != 0) st = u;
    }
    return Checked(a, st);
}

// Gives 0 or 0xFFFF0000. The base is zeroed first, so every early return, including a failed read,
// leaves a defined value.
int ReadVectorBase(DAD_AgentState* a, uint32_t* base) {
    *base = 0;
    if (!a->ident.procDesc || !(a->ident.procDesc.Flags1() & kFlags1MovableVectors)) return 0;
    uint32_t control = 0;
    const DriverCall read = DriverOf(a).ReadCPRegister(15, 1, a->cp15CurrentMemoryArea, 0, 0, 0, &control);
    if (read.IsMissing()) return 0;  // the vectors stay at 0
    if (int st = read.Rdi()) return st;
    *base = (control & (1u << 13)) ? 0xFFFF0000u : 0;
    return 0;
}

// Compares the target's present vector base with the recorded one and, if it moved, takes down
// what was placed at the old addresses. It does not set vector breakpoints again;
// VectorBreakpoints does that after this returns.
int CheckVectorBaseChange(DAD_AgentState* a) {
    uint32_t base = 0;
    if (int st = ReadVectorBase(a, &base)) return st;
    if (base == a->points.vectorBase) return 0;
    ICEOS_State* os = GetOSState(a);
    bool warn = false;
    const bool hardware = a->ident.procDesc && (a->ident.procDesc.Flags3() & kFlags3HardwareVectorCatch);
    if (!hardware && os != nullptr) {
        for (int n = 0; n < 7; ++n) {
            if (os->exec.vectorBreaks[n] == nullptr) continue;
            if (WPBP_ClearBreakpoint(a->points.wpbp, os->exec.vectorBreaks[n], wpbp::kAgentsOwn, a->exec.coreRunning) !=
                0)
                warn = true;
            // The handle is dropped even if clearing failed, because UpdateVectorBreak takes a
            // non-null handle as already set and would leave the new vector without a breakpoint.
            os->exec.vectorBreaks[n] = nullptr;
        }
    }
    int result = 0;
    if (a->semihost.semihostingMode != 0 &&
        (a->semihost.semihostingVector == 8 || a->semihost.semihostingVector == 0xFFFF0008u)) {
        // The old break goes before the vector fields change, and the new base is stored before
        // ApplySemihosting runs. A move to high vectors takes the semihosting vector from 8 to
        // 0xFFFF0008.
        ClearSemihostingBreak(a);
        a->semihost.semihostingVector = base + 8;
        a->semihost.effectiveSemihostingVector = base + 8;
        a->points.vectorBase = base;
        result = ApplySemihosting(a);
    } else if (a->semihost.semihostingMode == 2) {
        ClearSemihostingBreak(a);
        a->points.vectorBase = base;
        result = ApplySemihosting(a);
    }
    // Covers the case where neither semihosting branch ran; otherwise the next call would see the
    // same move again.
    a->points.vectorBase = base;
    if (warn && (os == nullptr || !os->exec.vectorWarningShown)) {
        if (os != nullptr) os->exec.vectorWarningShown = 1;
        HostMessage(a->host, a->processorHostIF, kAbandoned, "Warning");
    }
    return Checked(a, result);
}

// Turns the banked link register into the address to resume at, where n is the vector number.
// Vector 0, reset, has no return address and is left alone.
int AdjustExceptionReturnAddress(DAD_AgentState* a, uint32_t n) {
    if (n == 0) return 0;
    constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
    // Registers arrive in ascending bit order: LR first, then SPSR. SPSR bit 5 is the Thumb state,
    // so after an SWI with LR 0x8006 the result is 0x8004 from Thumb code and 0x8002 would be
    // wrong; ARM code subtracts 4.
    uint32_t regs[2] = {};
    if (int st = ReadCoreRegisters(a, RDIMode_Curr, kLr | kSpsr, regs)) return st;
    uint32_t lr = regs[0];
    if (n == 4 || n == 5)
        lr -= 8;
    else if (n == 1 || n == 2)
        lr -= (regs[1] & 0x20) ? 2 : 4;
    else
        lr -= 4;
    return WriteCoreRegisters(a, RDIMode_Curr, kLr, &lr);
}

namespace {

// One vector's breakpoint: set when its bit is in the mask, cleared otherwise.
int UpdateVectorBreak(DAD_AgentState* a, RDI_PointHandle& h, uint32_t n, bool wanted) {
    if (!wanted) {
        if (h == nullptr) return 0;
        int st = WPBP_ClearBreakpoint(a->points.wpbp, h, wpbp::kAgentsOwn, a->exec.coreRunning);
        // Forgotten whatever the outcome, so a later request sets a fresh breakpoint.
        h = nullptr;
        return st != 0 ? Checked(a, st) : 0;
    }
    if (h != nullptr) return 0;
    // Vectors are four bytes apart: with base 0xFFFF0000, n = 3 lands on 0xFFFF000C.
    int st = WPBP_SetBreakpoint(a->points.wpbp, a->points.vectorBase + 4 * n, wpbp::kSize32, wpbp::kAny, 0, &h,
                                a->exec.coreRunning);
    if (st == 0) return 0;
    h = nullptr;
    // Running out of points gets its own error, which bypasses the target status check.
    return st == RDIError_NoMorePoints ? RDIError_NoVectorCatchBreaks : Checked(a, st);
}

// Without vector catch hardware, breakpoints on the vectors (all but FIQ) do the catching.
int VectorBreakpoints(DAD_AgentState* a, ICEOS_State* os, uint32_t mask) {
    // Must come first, since the loop below computes addresses from vectorBase and trusts non-null
    // handles to belong to it.
    if (int st = CheckVectorBaseChange(a)) return st;
    if (os == nullptr) return 0;
    // The first error ends the loop; vectors already handled keep their new state.
    for (uint32_t n = 0; n < 7; ++n)
        if (int st = UpdateVectorBreak(a, os->exec.vectorBreaks[n], n, (mask & (1u << n)) != 0)) return st;
    return 0;
}

// The driver's vector catch; semihosting at the SWI vector has its own breakpoint there.
int VectorCatchHardware(DAD_AgentState* a, uint32_t mask) {
    const uint32_t v = a->semihost.effectiveSemihostingVector;
    if (a->semihost.semihostingMode == 1 && (v == 8 || v == 0xFFFF0008u)) {
        if (int st = SetSemihostingBreak(a)) return Checked(a, st);
        // Bit 2 is the SWI vector, at offset 8. It joins the mask only when swiVectorCaught is
        // set, which is why the semihosting break is handled before the mask is used.
        if (a->semihost.swiVectorCaught) mask |= 1u << 2;
    }
    return DriverOf(a).SetVectorCatch(mask).Rdi(0);
}

}  // namespace

int ApplyVectorCatchBreaks(DAD_AgentState* a) {
    // Merges the requested vectors with the forced ones, one bit per vector. A request of 0x08
    // with forced bits 0x10 gives 0x18, catching vectors 3 and 4.
    uint32_t mask = (a->points.vectorCatchMask | a->points.forcedVectorCatchBits) & 0xFF;
    // Semihosting mode 1 with its vector at 0 overrides the merged mask and asks for all eight
    // bits; on the breakpoint path bit 7 has no effect.
    if (a->semihost.semihostingMode == 1 && a->semihost.semihostingVector == 0) mask = 0xFF;
    const bool hardware = a->ident.procDesc && (a->ident.procDesc.Flags3() & kFlags3HardwareVectorCatch);
    if (!hardware) return VectorBreakpoints(a, GetOSState(a), mask);
    return VectorCatchHardware(a, mask);
}
