// The debugger's writes that reach past the memory and register modules: a memory write tells
// the Marlin (its download flag around a long write, its restart before the next run), and a
// PC write under comms-channel semihosting restarts the channel's semihosting.
#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/core/registers/registers.h"
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/semihost/semihost.h"

int DAD_RDI_writeproc(DAD_AgentState* st, RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes,
                      unsigned type) {
    if (st == nullptr) return RDIError_NoSuchHandle;
    if (mh == MH_KRX || mh == MH_VR_TRACE) return RDIError_UnimplementedMessage;
    if (mh != MH_TARN_CORE && mh != MH_MARLIN && mh != MH_SDM_CORE) return RDIError_NoSuchHandle;
    if (st->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    if (st->callingProxy) return RDIError_ProxyCallInProgress;
    if (nbytes == nullptr || (source == nullptr && *nbytes != 0)) return RDIError_BadValue;
    if (st->driverHandle.state == nullptr) {
        *nbytes = 0;
        return RDIError_NoSuchHandle;
    }
    const uint32_t requested = *nbytes;
    if (int s = RestoreCodeArea(st, dest, requested, 1)) {
        *nbytes = 0;
        return s;
    }
    const DriverOps driver = DriverOf(st);
    const bool download = requested >= 100;
    if (download) {
        driver.IndicateDownloadInProgress(1);
        if (int s = Marlin_SetDownloadFlag(st, 1)) return DAD_MapDriverFailure(st, s);
    }
    const int status = Write(st, source, dest, nbytes, type, true, kAccessModeAgent);
    if (download) {
        driver.IndicateDownloadInProgress(0);
        Marlin_SetDownloadFlag(st, 0);
    }
    Marlin_MarkRestartNeeded(st);
    if (st->memory.cacheCleanCodeInUse && RangesOverlap(dest, requested, st->memory.cacheCleanCodeAddress, 84))
        HostMessage(st->host, st->processorHostIF,
                    "Warning: the code in the cache_clean_code_address region has been overwritten.\n"
                    "Please change the address of this area now.",
                    "Warning");
    return status;
}

int DAD_RDI_CPUwriteproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned mode, uint32_t mask,
                         const RDI_Word* state) {
    bool pcMoved = false;
    const int status = Registers_CPUwrite(agent, mh, mode, mask, state, &pcMoved);
    // The program's half-sent request is abandoned with the PC: the channel's semihosting starts
    // afresh.
    if (pcMoved && agent->semihost.semihostingMode == 2) ICEOS_DCCSemihosting_Reset(GetOSState(agent));
    return status;
}
