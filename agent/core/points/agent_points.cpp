// The agent's breakpoint manager, on the agent's state.
#include "agent/core/points/agent_points.h"

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/points/wpmanager.h"

namespace {

uint32_t Running(const DAD_AgentState* a) { return a->exec.coreRunning; }

int SetBreak(DAD_AgentState* a, uint32_t address, RDI_PointHandle* h) {
    return WPBP_SetBreakpoint(a->points.wpbp, address, wpbp::kSize32, wpbp::kAny, wpbp::kAgentsOwn, h, Running(a));
}
int ClearBreak(DAD_AgentState* a, RDI_PointHandle h) {
    return WPBP_ClearBreakpoint(a->points.wpbp, h, wpbp::kAgentsOwn, Running(a));
}
int ReadStopgate(DAD_AgentState* a, uint32_t reg, uint32_t* v) {
    return WPBP_ReadStopgateRegister(a->points.wpbp, reg, v);
}
int WriteStopgate(DAD_AgentState* a, uint32_t reg, uint32_t v, uint32_t running) {
    return WPBP_WriteStopgateRegister(a->points.wpbp, reg, v, running);
}

}  // namespace

int Points_SuspendSoftwareBreakpoints(DAD_AgentState* a, uint32_t start, uint32_t end) {
    return WPBP_SuspendSWBreakpointsInRegion(a->points.wpbp, start, end, Running(a));
}
int Points_SuspendWatchpoints(DAD_AgentState* a, uint32_t start, uint32_t end) {
    return WPBP_SuspendWatchpointsInRegion(a->points.wpbp, start, end, Running(a));
}
int Points_SuspendHardwareBreakpoints(DAD_AgentState* a, uint32_t start, uint32_t end) {
    return WPBP_SuspendHWBreakpointsInRegion(a->points.wpbp, start, end, Running(a));
}
int Points_EnsureAllSet(DAD_AgentState* a) { return WPBP_EnsureAllPointsSet(a->points.wpbp, Running(a)); }

int NormaliseStoppedCore(DAD_AgentState* state) {
    if (int s = Points_SuspendWatchpoints(state, 0, 0xFFFFFFFFu)) return DAD_RdiFailure(state, s);
    if (int s = Points_SuspendHardwareBreakpoints(state, 0, 0xFFFFFFFFu)) return DAD_RdiFailure(state, s);
    const DriverOps driver = DriverOf(state);
    uint32_t cpsr = 0;
    const DriverCall mode = driver.ReadTarnReg(16, &cpsr);
    if (mode.IsMissing()) return 0;  // no saved registers to put right
    if (int s = mode.Rdi()) return s;
    if ((cpsr & 0x10) == 0) {  // a 26-bit mode: the PC holds only address bits
        uint32_t pc = 0;
        if (int s = driver.ReadTarnReg(15, &pc).Rdi()) return s;
        if (int s = driver.WriteTarnReg(15, pc & 0x3FFFFFCu).Rdi(0)) return s;
    }
    return 0;
}

void Points_InstallHooks(DAD_AgentState* state) {
    AgentCoreSeams seams = DAD_CoreSeams(state);
    seams.ensureAllPointsSet = Points_EnsureAllSet;
    seams.setBreakpoint = SetBreak;
    seams.clearBreakpoint = ClearBreak;
    seams.readStopgateRegister = ReadStopgate;
    seams.writeStopgateRegister = WriteStopgate;
    DAD_SetCoreSeams(state, &seams);
    // The agent's driver connections get the breakpoint manager.
    WPBP_InstallDriverHooks(&state->driverServices);
}
