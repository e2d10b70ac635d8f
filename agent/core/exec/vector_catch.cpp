// Vector catch: through the core's hardware, or breakpoints of the agent's own on the vector
// table; the vector base of cores with movable vectors; a caught exception's return address.
#include "agent/core/exec/vector_catch.h"

#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/points/agent_points.h"
#include "agent/core/registers/registers.h"
#include "agent/core/semihost/semihost.h"

namespace {

constexpr uint32_t kFlags1MovableVectors = 1u << 3;
constexpr uint32_t kFlags3HardwareVectorCatch = 1u << 2;

// The target status replaces any result when it is not 0.
int Checked(DAD_AgentState* a, int result) {
    if (int t = DAD_TargetStatus(a)) return t;
    return result;
}

const char* const kAbandoned =
    "Software breakpoints on vectors had to be abandoned because the locations\nare no longer writable.";

}  // namespace

int ReadVectorBase(DAD_AgentState* a, uint32_t* base) {
    *base = 0;
    // Cores without the flag, or without a processor description, report base 0 as success, and
    // the control register is not read at all.
    if (!a->ident.procDesc || !(a->ident.procDesc.Flags1() & kFlags1MovableVectors)) return 0;
    uint32_t control = 0;
    // Bit 13 of the CP15 control register selects the high vectors: a control value of 0x2078
    // gives 0xFFFF0000, while 0x0078 gives 0.
    const DriverCall read = DriverOf(a).ReadCPRegister(15, 1, a->cp15CurrentMemoryArea, 0, 0, 0, &control);
    if (read.IsMissing()) return 0;  // the vectors stay at 0
    if (int st = read.Rdi()) return st;
    *base = (control & (1u << 13)) ? 0xFFFF0000u : 0;
    return 0;
}

int CheckVectorBaseChange(DAD_AgentState* a) {
    uint32_t base = 0;
    if (int st = ReadVectorBase(a, &base)) return st;
    // With an unchanged base nothing is touched, so breakpoints already on the vectors stay set.
    if (base == a->points.vectorBase) return 0;
    ICEOS_State* os = GetOSState(a);
    bool warn = false;
    const bool hardware = a->ident.procDesc && (a->ident.procDesc.Flags3() & kFlags3HardwareVectorCatch);
    // The old breakpoints are only removed here. VectorBreakpoints calls this method first and
    // then sets the wanted ones at the new base.
    if (!hardware && os != nullptr) {
        for (int n = 0; n < 7; ++n) {
            if (os->exec.vectorBreaks[n] == nullptr) continue;
            if (Points_ClearOwnBreakpoint(a, os->exec.vectorBreaks[n]) != 0) warn = true;
            // The slot is emptied even when clearing failed. Otherwise UpdateVectorBreak would
            // take the stale handle for a breakpoint at the new address and set none.
            os->exec.vectorBreaks[n] = nullptr;
        }
    }
    int result = 0;
    // Semihosting follows the table only when its vector is the SWI entry at either base, so 8
    // becomes 0xFFFF0008 and back. A vector at another address keeps its value, and mode 2 is
    // merely applied again.
    if (a->semihost.semihostingMode != 0 &&
        (a->semihost.semihostingVector == 8 || a->semihost.semihostingVector == 0xFFFF0008u)) {
        ClearSemihostingBreak(a);
        a->semihost.semihostingVector = base + 8;
        a->semihost.effectiveSemihostingVector = base + 8;
        // The new base is stored before ApplySemihosting, so that code run from there does not
        // work with the old one.
        a->points.vectorBase = base;
        result = ApplySemihosting(a);
    } else if (a->semihost.semihostingMode == 2) {
        ClearSemihostingBreak(a);
        a->points.vectorBase = base;
        result = ApplySemihosting(a);
    }
    a->points.vectorBase = base;
    if (warn && (os == nullptr || !os->exec.vectorWarningShown)) {
        if (os != nullptr) os->exec.vectorWarningShown = 1;
        HostMessage(a->host, a->processorHostIF, kAbandoned, "Warning");
    }
    return Checked(a, result);
}

int AdjustExceptionReturnAddress(DAD_AgentState* a, uint32_t n) {
    // Vector 0 is reset, which has no return address to correct.
    if (n == 0) return 0;
    constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
    uint32_t regs[2] = {};
    if (int st = ReadCoreRegisters(a, RDIMode_Curr, kLr | kSpsr, regs)) return st;
    // The values arrive in ascending register order: LR (bit 14) first, then the SPSR (bit 18).
    uint32_t lr = regs[0];
    // A data abort (4) leaves LR 8 past the instruction. For undefined (1) and SWI (2) the
    // distance is one instruction, and the Thumb bit 0x20 in the SPSR gives its size: a Thumb SWI
    // at 0x8000 leaves LR at 0x8002, and 2 is taken off.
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
        int st = Points_ClearOwnBreakpoint(a, h);
        h = nullptr;
        return st != 0 ? Checked(a, st) : 0;
    }
    // A breakpoint already set can stay, because CheckVectorBaseChange has dropped those that
    // belonged to another base.
    if (h != nullptr) return 0;
    // Vector entries are 4 bytes apart: n = 3 with the high base gives 0xFFFF000C.
    int st = Points_SetOwnBreakpoint(a, a->points.vectorBase + 4 * n, &h);
    if (st == 0) return 0;
    h = nullptr;
    return st == RDIError_NoMorePoints ? RDIError_NoVectorCatchBreaks : Checked(a, st);
}

// Without vector catch hardware, breakpoints on the vectors (all but FIQ) do the catching.
int VectorBreakpoints(DAD_AgentState* a, ICEOS_State* os, uint32_t mask) {
    if (int st = CheckVectorBaseChange(a)) return st;
    if (os == nullptr) return 0;
    // The first failure ends the loop, and vectors handled before it keep their new state. Bit 7
    // of the mask is not looked at.
    for (uint32_t n = 0; n < 7; ++n)
        if (int st = UpdateVectorBreak(a, os->exec.vectorBreaks[n], n, (mask & (1u << n)) != 0)) return st;
    return 0;
}

// The driver's vector catch; semihosting at the SWI vector has its own breakpoint there.
int VectorCatchHardware(DAD_AgentState* a, uint32_t mask) {
    const uint32_t v = a->semihost.effectiveSemihostingVector;
    if (a->semihost.semihostingMode == 1 && (v == 8 || v == 0xFFFF0008u)) {
        if (int st = SetSemihostingBreak(a)) return Checked(a, st);
        // Bit 2 is the SWI vector. It is added after SetSemihostingBreak has run, so the flag is
        // read as that call left it.
        if (a->semihost.swiVectorCaught) mask |= 1u << 2;
    }
    return DriverOf(a).SetVectorCatch(mask).Rdi(0);
}

}  // namespace

int ApplyVectorCatchBreaks(DAD_AgentState* a) {
    uint32_t mask = (a->points.vectorCatchMask | a->points.forcedVectorCatchBits) & 0xFF;
    // Semihosting in mode 1 with vector 0 asks for all eight vectors, whatever the two masks hold.
    if (a->semihost.semihostingMode == 1 && a->semihost.semihostingVector == 0) mask = 0xFF;
    const bool hardware = a->ident.procDesc && (a->ident.procDesc.Flags3() & kFlags3HardwareVectorCatch);
    if (!hardware) return VectorBreakpoints(a, GetOSState(a), mask);
    return VectorCatchHardware(a, mask);
}
