// Execution and stepping: the execution engine, the polling loop, the synchronised start,
// reset recovery and the info codes that steer them.
#include "agent/core/exec/exec_loop.h"
#include "agent/core/base/core_caps.h"

#include <mutex>
#include <optional>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/chip_facts.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/base/host_services.h"
#include "agent/core/exec/vector_catch.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/points/agent_points.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/core/registers/registers.h"
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/semihost/semihost.h"
#include "agent/tapclient/agent_services.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/scrman.h"
#include "agent/trace/trace_regs.h"
#include "agent/trace/vrtrace.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kFlags2SingleStep = 1u << 0;
constexpr uint32_t kFlags3HardwareVectorCatch = 1u << 2;
constexpr uint32_t kModeSupervisor = 3;
const RDI_PointHandle kNoPoint = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});

// A driver failure as an internal status: the target status first.
int DriverFailure(DAD_AgentState* a, int st) { return SCRMan_StatusAfterFailure(a->scrman, st); }

int RawTargetStatus(DAD_AgentState* a) {
    return a->scrman != nullptr ? StatusCode(SCRMan_CheckTargetStatus(a->scrman)) : 0;
}

int ReadFlags(DAD_AgentState* a, uint32_t* flags) {
    *flags = 0;
    return DriverOf(a).ReadPrivateFlags(flags).TargetCode(0);
}

int WriteFlags(DAD_AgentState* a, uint32_t flags) { return DriverOf(a).WritePrivateFlags(flags).TargetCode(0); }

int ReadReg(DAD_AgentState* a, uint32_t index, uint32_t* value) {
    return DriverOf(a).ReadTarnReg(index, value).TargetCode();
}

int WriteReg(DAD_AgentState* a, uint32_t index, uint32_t value) {
    return DriverOf(a).WriteTarnReg(index, value).TargetCode();
}

// PC and CPSR together: the return from an exception or SWI.
int SetPcAndCpsr(DAD_AgentState* a, uint32_t pc, uint32_t cpsr) {
    if (int st = WriteReg(a, 16, cpsr)) return st;
    return WriteReg(a, 15, pc);
}

uint32_t MemWord(DAD_AgentState* a, uint32_t address, bool* ok) {
    uint32_t v = 0;
    *ok = ReadWords(a, address, reinterpret_cast<uint8_t*>(&v), 4, false, kAccessModeAgent) == 0;
    return v;
}

uint16_t MemHalf(DAD_AgentState* a, uint32_t address, bool* ok) {
    uint16_t v = 0;
    *ok = ReadHalfwords(a, address, reinterpret_cast<uint8_t*>(&v), 2, false, kAccessModeAgent) == 0;
    return v;
}

bool CommsChannelPresent(const DAD_AgentState* a) { return DAD_CommsChannelForProgram(a); }

// Words the core wrote to the channel go to the debugger's to-host callback.
int PumpToHost(DAD_AgentState* a, IceosExecFields* x) {
    uint32_t max = 64;
    if (GetTransferLimits(a) == 0 && a->memory.limits.commsWords != 0 && a->memory.limits.commsWords < 64)
        max = a->memory.limits.commsWords;
    uint32_t count = 0;
    if (int st = DriverOf(a).ReadDCCData(x->toHostBuffer, max, &count).TargetCode()) return st;
    if (count > max) count = max;
    for (uint32_t i = 0; i < count; ++i) x->toHost(x->toHostArg, x->toHostBuffer[i]);
    if (count > 0) BackOff_Initialise(a->exec.backOff, 0);
    a->host->Yield(10, 2);
    return 0;
}

// An empty from-host buffer is filled from the debugger's callback while it has words.
void FillFromHost(DAD_AgentState* a, IceosExecFields* x) {
    a->semihost.fromHostFill = a->semihost.fromHostSent = 0;
    while (x->fromHost != nullptr && a->semihost.fromHostFill < 1024) {
        RDI_Word w = 0;
        int valid = 0;
        x->fromHost(x->fromHostArg, &w, &valid);
        if (!valid) break;
        x->fromHostBuffer[a->semihost.fromHostFill++] = w;
    }
    if (a->semihost.fromHostFill > 0) a->host->Yield(10, 2);
}

// Buffered words not yet sent go to the core as far as it takes them.
int SendFromHost(DAD_AgentState* a, IceosExecFields* x) {
    const uint32_t pending = a->semihost.fromHostFill - a->semihost.fromHostSent;
    uint32_t written = 0;
    if (int st = DriverOf(a).WriteDCCData(x->fromHostBuffer + a->semihost.fromHostSent, pending, &written).TargetCode())
        return st;
    if (written > pending) written = pending;
    a->semihost.fromHostSent += written;
    if (a->semihost.fromHostSent >= a->semihost.fromHostFill) a->semihost.fromHostFill = a->semihost.fromHostSent = 0;
    if (written > 0) BackOff_Initialise(a->exec.backOff, 0);
    return 0;
}

int PumpFromHost(DAD_AgentState* a, IceosExecFields* x) {
    if (a->semihost.fromHostFill <= a->semihost.fromHostSent) FillFromHost(a, x);
    if (a->semihost.fromHostFill > a->semihost.fromHostSent) return SendFromHost(a, x);
    return 0;
}

// Moves comms-channel words between the core and the registered callbacks.
int PumpCommsChannel(DAD_AgentState* a, ICEOS_State* os) {
    const DriverOps driver = DriverOf(a);
    IceosExecFields* x = os != nullptr ? &os->exec : nullptr;
    if (x == nullptr) return 0;
    if (x->toHost != nullptr && driver.ReadsCommsChannel())
        if (int st = PumpToHost(a, x)) return st;
    const bool fromHost = x->fromHost != nullptr || a->semihost.fromHostFill > a->semihost.fromHostSent;
    if (fromHost && driver.WritesCommsChannel())
        if (int st = PumpFromHost(a, x)) return st;
    ICEOS_DCCSemihostingPoll(os);
    return 0;
}

bool ProcessingDccRequest(ICEOS_State* os) {
    int flag = 0;
    ICEOS_ProcessingDCCSemihostingRequest(os, &flag);
    return flag != 0;
}

bool DccRequestInterrupted(ICEOS_State* os) {
    if (!ICEOS_DCCEnabled(os)) return false;
    return os->interrupted || os->outputLost;
}

// Prepares a stopped core for running user code; gives an RDI result.
int PrepareTarget(DAD_AgentState* a) {
    ICEOS_State* os = GetOSState(a);
    if (a->semihost.semihostingMode != a->semihost.semihostingModeApplied) {
        int st = a->semihost.semihostingMode != 0 ? ApplySemihosting(a) : ClearSemihostingBreak(a);
        if (st != 0) return st;
    }
    if (a->semihost.handlerMoved) {
        a->semihost.handlerMoved = 0;
        if (a->semihost.semihostingMode == 2) {
            ClearSemihostingBreak(a);
            if (InstallDCCSemihostingHandler(a, a->semihost.dccHandlerAddress) == 0) {
                if (os != nullptr && !ICEOS_DCCEnabled(os))
                    if (int st = ICEOS_EnableDCCSemihosting(MH_TARN_CORE, os)) return st;
            } else {
                if (os != nullptr) ICEOS_DisableDCCSemihosting(MH_TARN_CORE, os);
                a->semihost.semihostingMode = 1;
            }
            if (int st = ApplySemihosting(a)) return st;
        }
    }
    if (int st = ApplyVectorCatchBreaks(a)) return st;
    if (a->exec.restartCodeNeeded && !a->exec.restartCodeDownloaded) {
        if (int st = DownloadRestartCode(a)) return st;
        a->exec.restartCodeDownloaded = 1;
    }
    if (int st = RestoreCodeArea(a, 0, 0xFFFFFFFFu, 0)) return st;
    if (int st = Points_EnsureAllSet(a)) return st;
    InvalidateReadAhead(a);
    return 0;
}

struct SwiOutcome {
    bool resume = false;
    int result = 0;
};

// The SWI instruction that stopped the core: before LR, a halfword in Wren state (SPSR T bit),
// a word otherwise (with the PSR bits out of a 26-bit mode LR).
struct SwiInstruction {
    uint32_t lr = 0, spsr = 0;
    uint32_t address = 0, word = 0;
    bool read = false;
};

int ReadSwiInstruction(DAD_AgentState* a, uint32_t cpsr, SwiInstruction* swi) {
    constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
    uint32_t regs[2] = {};
    if (int st = ReadCoreRegisters(a, RDIMode_Curr, kLr | kSpsr, regs)) return st;
    swi->lr = regs[0];
    swi->spsr = regs[1];
    if (swi->spsr & 0x20) {
        swi->address = swi->lr - 2;
        swi->word = MemHalf(a, swi->address, &swi->read);
    } else {
        if ((cpsr & 0x10) == 0) swi->lr &= 0x3FFFFFCu;
        swi->address = swi->lr - 4;
        swi->word = MemWord(a, swi->address, &swi->read);
    }
    return 0;
}

// Semihosting served the call: the core goes on after the SWI unless something stops it there.
SwiOutcome AfterServedSwi(DAD_AgentState* a, const SwiInstruction& swi, bool requested, uint32_t wpHit,
                          RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
    a->host->Yield(100, 5);
    // The return takes the SPSR as the call left it (entering supervisor mode changes it).
    constexpr uint32_t kSpsr = 1u << 18;
    uint32_t spsr = 0;
    if (int st = ReadCoreRegisters(a, RDIMode_Curr, kSpsr, &spsr)) return {false, st};
    if (int st = SetPcAndCpsr(a, swi.lr, spsr)) return {false, DAD_MapDriverFailure(a, st)};
    a->host->Yield(100, 5);
    if (wpHit) return {false, RDIError_WatchpointAccessed};
    RDI_PointHandle h = nullptr;
    if (Points_BreakpointAt(a, swi.lr, &h, nullptr) == 0) {
        *mh = MH_TARN_CORE;
        *handle = h;
        return {false, RDIError_BreakpointReached};
    }
    if (a->exec.stopRequest || requested) return {false, RDIError_UserInterrupt};
    return {true, 0};
}

// Where the branch or PC load at the SWI vector goes; false when the vector holds neither
// (or its target cannot be read, or the branch goes to itself).
bool SwiHandlerAddress(DAD_AgentState* a, uint32_t* target) {
    const uint32_t vector = a->semihost.effectiveSemihostingVector;
    bool ok = false;
    const uint32_t word = MemWord(a, vector, &ok);
    if (!ok) return false;
    if ((word >> 24) == 0xEA) {
        const int32_t offset = static_cast<int32_t>(word << 8) >> 8;
        *target = vector + 8 + 4u * static_cast<uint32_t>(offset);
        return *target != vector;
    }
    if ((word & 0xFFFFF000u) != 0xE59FF000u) return false;
    bool okl = false;
    *target = MemWord(a, vector + 8 + (word & 0xFFF), &okl);
    return okl;
}

// Not a semihosting call: the target's own SWI handler takes it where one is found (unless
// the SWI vector is caught); otherwise the stop is reported at the SWI.
SwiOutcome ForeignSwi(DAD_AgentState* a, const SwiInstruction& swi, bool requested, uint32_t wpHit) {
    if (requested) return {false, wpHit ? RDIError_WatchpointAccessed : RDIError_UserInterrupt};
    uint32_t target = 0;
    if (!(a->points.vectorCatchMask & (1u << 2)) && SwiHandlerAddress(a, &target)) {
        if (int st = WriteReg(a, 15, target)) return {false, DAD_MapDriverFailure(a, st)};
        return {true, 0};
    }
    if (int st = SetPcAndCpsr(a, swi.address, swi.spsr)) return {false, DAD_MapDriverFailure(a, st)};
    return {false, RDIError_SoftwareInterrupt};
}

// A stop at the semihosting vector in supervisor mode.
SwiOutcome ServeSwiStop(DAD_AgentState* a, ICEOS_State* os, uint32_t cpsr, bool requested, uint32_t wpHit,
                        RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
    SwiInstruction swi;
    if (int st = ReadSwiInstruction(a, cpsr, &swi)) return {false, st};
    uint32_t reason = 0;
    int r = swi.read ? ICEOS_HandleSWI(MH_TARN_CORE, os, swi.word, &reason) : kSwiNotSemihosting;
    if (r == kSwiServed) return AfterServedSwi(a, swi, requested, wpHit, mh, handle);
    if (r == kSwiNotSemihosting) return ForeignSwi(a, swi, requested, wpHit);
    if (r == kSwiExit) {
        UpdateTraceExecutionState(a, 1);
        if (int st = SetPcAndCpsr(a, swi.address, swi.spsr)) return {false, DAD_MapDriverFailure(a, st)};
        return {false, ExitReasonResult(reason)};
    }
    return {false, RDIError_SemihostingFailed};
}

bool BreakpointsThroughUndefinedVector(DAD_AgentState* a) {
    ChipFacts chip;
    ReadChip(DriverOf(a), &chip);
    return chip.Has(ChipErratum::kBreakpointsThroughUndefinedVector);
}

}  // namespace

int ExitReasonResult(uint32_t reason) {
    switch (reason) {
        case 0x20002:
            return RDIError_SoftwareInterrupt;
        case 0x20025:
            return RDIError_UserInterrupt;
        case 0x20026:
            return RDIError_ProgramExited;
        case 0x20027:
            return RDIError_TargetStackOverflow;
        case 0x20028:
            return RDIError_TargetDivideByZero;
        case 0x20029:
            return RDIError_TargetOSRequestFailed;
        default:
            return RDIError_SemihostingRunTimeError;
    }
}

// The trace macrocell keeps its programming bit set while the core is stopped; the on-chip trace
// buffer's copy lasts from a stop to the next start.
int UpdateTraceExecutionState(DAD_AgentState* a, int stopped) {
    int result = 0;
    if (auto* krx = static_cast<TraceRegState*>(a->krxTraceState))
        result = StatusCode(Trace_ForceProgramMode(krx, stopped));
    if (auto* vr = static_cast<VRTraceState*>(a->traceBufferState)) {
        const int s = StatusCode(VRTrace_SetExecutionState(vr, stopped ? 0 : 1));
        if (result == 0) result = s;
    }
    return result;
}

void SyncStartCancelled(void* agentState) {
    if (agentState != nullptr) static_cast<DAD_AgentState*>(agentState)->exec.syncStartCancelled = 1;
}

int PerformSyncStart(DAD_AgentState* a) {
    a->exec.syncStartCancelled = 0;
    if (int st = WriteFlags(a, privflags::kSyncReady)) return st;
    BackOff_Initialise(a->exec.backOff, 0);
    const uint32_t begun = pp::MonotonicMs();
    uint32_t lastAnimation = begun;
    int counter = 0;
    bool shown = false, started = false;
    int result = 0;
    while (!started && !a->exec.syncStartCancelled && !a->exec.stopRequest) {
        if (BackOff_IsItTimeYet(a->exec.backOff) == kBackOffAskNow) {
            uint32_t flags = 0;
            if ((result = ReadFlags(a, &flags)) != 0) break;
            started = (flags & privflags::kSyncStarted) != 0;
            continue;
        }
        if (!shown) {
            a->host->ShowSyncStartBox(SyncStartCancelled, a, a->processorHostIF);
            shown = true;
        }
        a->host->Yield(10, 2);
        if (pp::MonotonicMs() - lastAnimation >= 500) {
            lastAnimation = pp::MonotonicMs();
            a->host->AnimateSyncStartBox(a->processorHostIF, ++counter);
        }
        pp::SleepMs(0);
    }
    if (a->exec.stopRequest) {
        a->exec.stopRequest = 0;
        a->exec.syncStartCancelled = 1;
    }
    int w = WriteFlags(a, 0);
    if (shown) a->host->DestroySyncStartBox(a->processorHostIF);
    return result != 0 ? result : w;
}

namespace {

// What the main loop knows of the running core between polls.
struct LoopState {
    uint32_t flags = 0;
    bool stopMode = false;
    bool stopped = false;        // the core entered debug state
    bool tested = false;         // this poll asked the driver (or forced the stop)
    bool reread = false;         // the flags are read again before the next poll
    bool serverStopped = false;  // the server stopped the core in stop mode
    int stopStatus = 0;          // the driver's cause of the stop
    // A comms-channel request waiting for the handler's memory access at the last poll, and the
    // channel's word count then.
    bool dccWaiting = false;
    uint32_t dccWordsMoved = 0;
    uint32_t dccQuietPolls = 0;  // polls since, waiting all the while with no word moved
    uint32_t dccQuietSince = 0;  // monotonic ms

    uint32_t* watchpointHit = nullptr;
    uint32_t* stopAddress = nullptr;
};

// What a driver reports about entering debug state.
struct DebugEntry {
    uint32_t entered = 0, cause = 0, wp = 0, pc = 0, extra = 0;
};

void RecordStop(LoopState& l, const DebugEntry& e) {
    l.stopped = true;
    l.stopStatus = static_cast<int>(e.cause);
    *l.watchpointHit = e.wp;
    *l.stopAddress = e.pc;
}

// Starts a stopped core (with the others of a synchronised start when asked).
int StartCore(DAD_AgentState* a, bool sync, int singleStep, uint32_t* flags) {
    if (a->exec.coreRunning) return 0;
    // The Marlin runs with the core: its cache flushed, restarted when needed, resumed.
    if (int st = Marlin_BeforeRun(a)) return DriverFailure(a, st);
    if (int st = DriverOf(a).StartExecution(sync ? 1 : 0, singleStep ? 1 : 0).TargetCode()) return st;
    if (sync)
        if (int st = PerformSyncStart(a)) return st;
    if (int st = ReadFlags(a, flags)) return st;
    if (int st = WriteFlags(a, *flags | privflags::kRunning)) return st;
    a->exec.coreRunning = 1;
    return 0;
}

// A close or a release of control ends the loop at once.
int LoopInterrupted(DAD_AgentState* a) {
    if (a->exec.closing) return kLoopClosed;
    if (a->exec.releaseRequested) {
        a->exec.releaseRequested = 0;
        return kLoopReleased;
    }
    return 0;
}

// The back-off's answer: 1 poll now; 0 not yet (after a short sleep, a longer one every 50th
// time); anything else not yet either.
int WaitForPoll(DAD_AgentState* a) {
    const int answer = a->exec.backOff != nullptr ? BackOff_IsItTimeYet(a->exec.backOff) : kBackOffAskNow;
    if (answer != kBackOffNotYet) return answer;
    if (++a->exec.idleCount >= 50) {
        a->exec.idleCount = 0;
        pp::SleepMs(10);
    } else {
        pp::SleepMs(0);
    }
    return answer;
}

int TestDebugEntry(DAD_AgentState* a, LoopState& l) {
    DebugEntry e;
    if (int st = DriverOf(a)
                     .TestForDebugStateEntry(a->exec.syncStartCancelled, &e.entered, &e.cause, &e.wp, &e.pc, &e.extra)
                     .TargetCode())
        return st;
    l.tested = true;
    if (e.entered) RecordStop(l, e);
    return 0;
}

// In stop mode the server stops the core; the flags tell when it has.
int ReadServerStop(DAD_AgentState* a, LoopState& l) {
    if (int st = ReadFlags(a, &l.flags)) return st;
    if (l.flags & privflags::kStopped) {
        l.serverStopped = true;
        BackOff_Initialise(a->exec.backOff, 0);
    } else {
        l.stopMode = (l.flags & privflags::kStopMode) != 0;
    }
    return 0;
}

// The debugger asked for a stop: the core is halted (the server told it is not running
// meanwhile). A core that cannot be halted runs on, with a warning.
int ForceStop(DAD_AgentState* a, LoopState& l) {
    uint32_t now = 0;
    if (int st = ReadFlags(a, &now)) return st;
    if (int st = WriteFlags(a, now & ~privflags::kRunning)) return st;
    DebugEntry e;
    const int halt = DriverOf(a).HaltExecution(&e.entered, &e.cause, &e.wp, &e.pc, &e.extra).Code();
    if (int st = WriteFlags(a, now | privflags::kRunning)) return st;
    a->exec.stopRequest = 0;
    if (halt == 0 && e.entered) {
        RecordStop(l, e);
        l.tested = true;
        BackOff_Initialise(a->exec.backOff, 0);
        return 0;
    }
    DAD_SetLastError(a->driverHandle, DriverStatus::kOk);
    HostMessage(a->host, a->processorHostIF,
                "Attempt to force processor to enter debug state failed - execution continues.", "Warning");
    return 0;
}

// A comms-channel request stalled in the handler's memory access (the service waits for the handler
// and no word goes over the channel) may never end: the handler may have gone astray, as when its
// read of the program's memory aborted. A stop request waits for the service, which ends the call
// as interrupted when it next looks, unless the request is stalled (at this poll and the last):
// the core is then halted. Without a stop request a stall of kDccStallMs halts it too; a handler
// merely slow moves words far sooner, and a halt may take a word in flight from the channel (the
// engine then gives the call to the SWI path or undoes it, which start the channel afresh).
constexpr uint32_t kDccStallMs = 2000;

bool DccRequestStalled(DAD_AgentState* a, ICEOS_State* os, LoopState& l) {
    const uint32_t moved = ICEOS_DCCWordsMoved(os);
    const bool waiting = ICEOS_DCCWaitingOnTarget(os);
    const uint32_t now = pp::MonotonicMs();
    if (waiting && l.dccWaiting && moved == l.dccWordsMoved) {
        ++l.dccQuietPolls;
    } else {
        l.dccQuietPolls = 0;
        l.dccQuietSince = now;
    }
    l.dccWaiting = waiting;
    l.dccWordsMoved = moved;
    if (l.dccQuietPolls == 0) return false;
    return a->exec.stopRequest || now - l.dccQuietSince >= kDccStallMs;
}

int HaltStalledRequest(DAD_AgentState* a, LoopState& l) {
    const uint32_t stall = a->exec.stopRequest ? 2 : 1;
    const int st = ForceStop(a, l);
    if (l.stopped) a->exec.dccRequestStalled = stall;
    return st;
}

// In monitor mode the core never stops for the debugger: a stop request ends the wait instead,
// as a release does, and the core runs on.
int EndMonitorWait(DAD_AgentState* a) {
    a->exec.stopRequest = 0;
    return kLoopReleased;
}

// One poll of the running core: comms channel, debug-state entry (or the server's stop) and
// a stop the debugger asked for.
int PollCore(DAD_AgentState* a, ICEOS_State* os, LoopState& l) {
    if (l.reread) {
        if (int st = ReadFlags(a, &l.flags)) return st;
        l.stopMode = (l.flags & privflags::kStopMode) != 0;
        l.reread = false;
    }
    if (int t = RawTargetStatus(a)) return t;
    if (a->exec.stoppedByReset) {
        // The check just recovered from a reset and the recovery stopped the core.
        a->exec.stoppedByReset = 0;
        l.stopped = l.tested = true;
        l.stopStatus = kLoopTargetReset;
        *l.stopAddress = a->exec.resetStopAddress;
        return 0;
    }
    l.tested = false;
    if (!l.stopped && CommsChannelPresent(a))
        if (int st = PumpCommsChannel(a, os)) return st;
    const bool askDriver = !l.stopMode || a->exec.syncStartCancelled || l.serverStopped;
    if (int st = askDriver ? TestDebugEntry(a, l) : ReadServerStop(a, l)) return st;
    if (l.stopped) return 0;
    if (a->exec.stopRequest && a->exec.monitorMode) return EndMonitorWait(a);
    const bool serving = ProcessingDccRequest(os);
    if (serving && DccRequestStalled(a, os, l)) return HaltStalledRequest(a, l);
    if (a->exec.stopRequest && !serving) return ForceStop(a, l);
    return 0;
}

int FinishLoop(DAD_AgentState* a, const LoopState& l) {
    if (int t = RawTargetStatus(a)) return t;
    uint32_t flags = 0;
    if (int st = ReadFlags(a, &flags)) return st;
    if (int st = WriteFlags(a, flags & ~privflags::kRunning)) return st;
    a->exec.coreRunning = 0;
    return l.stopStatus;
}

}  // namespace

int UserCodeExecutionMainLoop(DAD_AgentState* a, uint32_t* watchpointHit, uint32_t* stopAddress, int singleStep,
                              int stopOthers) {
    ICEOS_State* os = GetOSState(a);
    *watchpointHit = 0;
    LoopState l;
    l.watchpointHit = watchpointHit;
    l.stopAddress = stopAddress;
    if (int st = ReadFlags(a, &l.flags)) return st;
    const bool sync = stopOthers && (l.flags & privflags::kSyncMember);
    l.stopMode = (l.flags & privflags::kStopMode) != 0;
    if (!a->exec.coreRunning) a->exec.stoppedByReset = 0;  // an earlier recovery stopped nothing this run starts
    if (int st = StartCore(a, sync, singleStep, &l.flags)) return st;
    BackOff_Initialise(a->exec.backOff, 0);
    for (;;) {
        if (int st = LoopInterrupted(a)) return st;
        if (WaitForPoll(a) != 1) {
            a->host->Yield(10, 2);
            l.reread = true;
        } else if (int st = PollCore(a, os, l)) {
            return st;
        }
        if (l.stopped && l.tested) break;
    }
    return FinishLoop(a, l);
}

namespace {

// The RDI result of a stop caught at exception vector n (reset, undefined instruction, SWI,
// prefetch abort, data abort, address exception, IRQ, FIQ).
constexpr int kVectorCatchResults[8] = {RDIError_Reset,
                                        RDIError_UndefinedInstruction,
                                        RDIError_SoftwareInterrupt,
                                        RDIError_PrefetchAbort,
                                        RDIError_DataAbort,
                                        RDIError_AddressException,
                                        RDIError_IRQ,
                                        RDIError_FIQ};

// Whether the core's entry to debug state was asked for (by the debugger or the server).
bool Requested(int status) { return status == entrycode::kEnteredOnRequest || status == entrycode::kStoppedByServer; }

// Whether the core stopped itself by going through one of its vectors' lines, not through a debug
// event (a handler entered from its vector line, on a family whose cores stop that way).
bool ThroughVector(int status) { return status == StatusCode(DriverStatus::kStoppedThroughVector); }

// The loop's status as the result of the execute, when it ends it; nothing when the core
// stopped (by itself or on request) and the stop is to be looked at.
std::optional<int> LoopEndResult(DAD_AgentState* a, int status) {
    if (status == kLoopClosed) return RDIError_ClosedWhileExecuting;
    if (status == kLoopReleased) return RDIError_Executing;
    if (status == kLoopTargetReset) return RDIError_Reset;
    if (status == entrycode::kEnteredOnRequest || status == entrycode::kStoppedByServer ||
        status == StatusCode(DriverStatus::kStoppedThroughVector) || status == entrycode::kSyncStartCancelled)
        DAD_SetLastError(a->driverHandle, DriverStatus::kOk);
    if (status == entrycode::kSyncStartCancelled) {
        UpdateTraceExecutionState(a, 1);
        return RDIError_UserInterrupt;
    }
    if (status != entrycode::kEnteredByItself && !Requested(status) && !ThroughVector(status))
        return DAD_MapDriverFailure(a, status);
    return std::nullopt;
}

// The Marlin's side of a stop: back in debug state after the core's run; a synchronised start
// it saw cancelled ends the run as interrupted, and a stop at one of its breakpoints is reported
// for the Marlin module. Nothing without a Marlin connection.
std::optional<int> MarlinStopResult(DAD_AgentState* a, RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
    if (!Marlin_Connected(a)) return std::nullopt;
    if (int st = Marlin_AfterRun(a)) return DAD_MapDriverFailure(a, st);
    MarlinStop stop;
    if (int st = Marlin_DecodeStop(a, &stop)) return DAD_MapDriverFailure(a, st);
    if (stop.syncStartCancelled) return RDIError_UserInterrupt;
    if (RDI_PointHandle h = Marlin_BreakAt(a, stop.address)) {
        *mh = MH_MARLIN;
        *handle = h;
        return RDIError_BreakpointReached;
    }
    return std::nullopt;
}

// The stopped core made ready to look at: its CPSR, and whether the stop counts as asked for
// (by the debugger, the server, or an interrupted comms-channel request).
int ExamineStoppedCore(DAD_AgentState* a, ICEOS_State* os, int status, bool* requested, uint32_t* cpsr) {
    *requested = Requested(status);
    if (int st = NormaliseStoppedCore(a)) return st;
    if (DccRequestInterrupted(os)) *requested = true;
    if (int st = ReadReg(a, 16, cpsr)) return DAD_MapDriverFailure(a, st);
    return 0;
}

// A stop that semihosting serves: at the SWI vector (or a caught SWI vector) in supervisor
// mode, with semihosting on and the SWI vector not caught.
bool AtSemihostingVector(const DAD_AgentState* a, const ICEOS_State* os, uint32_t stopAddress, uint32_t cpsr) {
    if (os == nullptr || a->semihost.semihostingMode == 0) return false;
    if ((cpsr & 0xF) != kModeSupervisor || (a->points.vectorCatchMask & (1u << 2))) return false;
    if (stopAddress == a->semihost.effectiveSemihostingVector) return true;
    return a->semihost.swiVectorCaught && (stopAddress == 8 || stopAddress == 0xFFFF0008u);
}

// The breakpoint at the stop address, if there is one.
struct StopPoint {
    bool set = false;
    RDI_PointHandle handle = nullptr;
    bool user = false;
};

int BreakpointReached(const StopPoint& bp, RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
    *mh = MH_TARN_CORE;
    *handle = bp.handle;
    return RDIError_BreakpointReached;
}

// Back to where the exception came from: PC from LR, CPSR from SPSR.
int ReturnFromException(DAD_AgentState* a) {
    constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
    uint32_t regs[2] = {};
    if (int st = ReadCoreRegisters(a, RDIMode_Curr, kLr | kSpsr, regs)) return st;
    if (int st = SetPcAndCpsr(a, regs[0], regs[1])) return DAD_MapDriverFailure(a, st);
    return 0;
}

// A stop at a caught exception vector (or at any vector while semihosting has no vector of its
// own); nothing when the stop is not one. A user breakpoint on a vector is a breakpoint.
std::optional<int> CaughtVectorStop(DAD_AgentState* a, uint32_t stopAddress, const StopPoint& bp, RDI_ModuleHandle* mh,
                                    RDI_PointHandle* handle) {
    uint32_t base = 0;
    if (int st = ReadVectorBase(a, &base)) return st;
    if (stopAddress < base || stopAddress - base >= 32 || (bp.set && bp.user)) return std::nullopt;
    const uint32_t n = (stopAddress - base) / 4;
    const uint32_t mask = a->points.vectorCatchMask | a->points.forcedVectorCatchBits;
    if (!(mask & (1u << n)) && !(a->semihost.semihostingMode != 0 && a->semihost.semihostingVector == 0))
        return std::nullopt;
    if (stopAddress == 4 && bp.set && BreakpointsThroughUndefinedVector(a)) return BreakpointReached(bp, mh, handle);
    if (int st = AdjustExceptionReturnAddress(a, n)) return st;
    if (n != 0)
        if (int st = ReturnFromException(a)) return st;
    return kVectorCatchResults[n];
}

// The comms-channel handler keeps r2 to r7 and its return address on the supervisor stack from
// its entry to its return from the SWI.
constexpr uint32_t kDccHandlerSavedWords = 7;
constexpr uint32_t kRdiModeSupervisor = 3;
constexpr uint32_t kMaskSp = 1u << 13, kMaskLr = 1u << 14, kMaskPc = 1u << 16, kMaskCpsr = 1u << 17,
                   kMaskSpsr = 1u << 18;
constexpr uint32_t kModeMask = 0x1F, kSupervisorMode = 0x13, kAbortMode = 0x17, kSupervisorEntry = 0xD3;

// The handler's saved registers and stack given back: the core's registers are as when it took the
// SWI, with its return address in the supervisor LR and the program's CPSR in the SPSR (*spsr).
int PopDccHandlerFrame(DAD_AgentState* a, uint32_t* lr, uint32_t* spsr) {
    uint32_t svc[2] = {};  // r13 and SPSR of supervisor mode
    if (int st = ReadCoreRegisters(a, kRdiModeSupervisor, kMaskSp | kMaskSpsr, svc)) return st;
    uint32_t saved[kDccHandlerSavedWords] = {};  // r2 to r7, r14
    if (int st =
            ReadWords(a, svc[0], reinterpret_cast<uint8_t*>(saved), 4 * kDccHandlerSavedWords, false, kAccessModeAgent))
        return st;
    *lr = saved[kDccHandlerSavedWords - 1];
    *spsr = svc[1];
    const uint32_t restored[8] = {
        saved[0], saved[1], saved[2], saved[3], saved[4], saved[5], svc[0] + 4 * kDccHandlerSavedWords, *lr};
    return WriteCoreRegisters(a, kRdiModeSupervisor, 0xFCu | kMaskSp | kMaskLr, restored);
}

// The user stopped a stalled comms-channel request: the call is undone, as a SWI-served call the
// user interrupts: the core stands on the SWI in the program's state, so that the next run makes
// the call again; the channel's semihosting starts afresh (the PC write does that).
int UndoDccRequest(DAD_AgentState* a, ICEOS_State* os) {
    UpdateTraceExecutionState(a, 1);
    uint32_t lr = 0, spsr = 0;
    if (PopDccHandlerFrame(a, &lr, &spsr) != 0) return RDIError_UserInterrupt;  // the core stays where it is
    const uint32_t swi = (spsr & 0x20) ? lr - 2 : lr - 4;
    if (int st = WriteCoreRegisters(a, RDIMode_Curr, kMaskCpsr, &spsr)) return st;
    if (int st = WriteCoreRegisters(a, RDIMode_Curr, kMaskPc, &swi)) return st;
    if (int st = ICEOS_DCCSemihosting_Reset(os)) return st;
    return RDIError_UserInterrupt;
}

// Where the halted core is while the comms-channel handler serves a request: in the handler, in
// abort mode (its access to the program's memory aborted: gone astray), or elsewhere (an
// interrupt taken meanwhile, which returns to it).
enum class HandlerPlace { kInHandler, kAstray, kElsewhere };

int FindDccHandler(DAD_AgentState* a, HandlerPlace* place) {
    uint32_t pc = 0, cpsr = 0;
    if (int st = ReadReg(a, 15, &pc)) return DAD_MapDriverFailure(a, st);
    if (int st = ReadReg(a, 16, &cpsr)) return DAD_MapDriverFailure(a, st);
    uint32_t words = 0;
    DCC_HandlerImage(false, false, &words);
    const uint32_t mode = cpsr & kModeMask;
    *place = pc - a->semihost.dccHandlerAddress < 4 * words && mode == kSupervisorMode ? HandlerPlace::kInHandler
             : mode == kAbortMode                                                      ? HandlerPlace::kAstray
                                                                                       : HandlerPlace::kElsewhere;
    return 0;
}

// The core halted on a stalled comms-channel request. At the user's stop a call the handler still
// serves is undone, and one interrupted by an interrupt the core takes stops where it is. A handler
// gone astray (in abort mode: its access to the program's memory aborted), or one stalled in its
// own code without a stop request, leaves the call to the SWI path, as if the SWI had stopped the
// core at its vector: a read that fails there ends what the call reads, and the call returns as it
// does by SWI. An interrupt taken meanwhile, without a stop request, runs on.
SwiOutcome StalledDccRequest(DAD_AgentState* a, ICEOS_State* os, RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
    const bool userStop = a->exec.dccRequestStalled == 2;
    a->exec.dccRequestStalled = 0;
    HandlerPlace place = HandlerPlace::kInHandler;
    if (int st = FindDccHandler(a, &place)) return {false, st};
    if (place == HandlerPlace::kElsewhere) {
        if (!userStop) return {true, 0};
        UpdateTraceExecutionState(a, 1);
        return {false, RDIError_UserInterrupt};
    }
    if (place == HandlerPlace::kInHandler && userStop) return {false, UndoDccRequest(a, os)};
    uint32_t lr = 0, spsr = 0;
    if (int st = PopDccHandlerFrame(a, &lr, &spsr)) return {false, st};
    if (int st = ICEOS_DCCSemihosting_Reset(os)) return {false, st};
    DriverOf(a).ResetDCC();  // the words the handler had in flight go with it
    a->semihost.fromHostFill = a->semihost.fromHostSent = 0;
    if (int st = WriteReg(a, 16, kSupervisorEntry)) return {false, DAD_MapDriverFailure(a, st)};
    return ServeSwiStop(a, os, kSupervisorEntry, userStop, 0, mh, handle);
}

// A stop the core made through a vector's line: at the reset vector it is the program's arrival
// there (a branch to address 0), reported as a stop at that vector, or as the debugger's
// breakpoint there; anywhere else it is an entry the agent cannot place.
int ThroughVectorStop(DAD_AgentState* a, int status, uint32_t stopAddress, const StopPoint& bp, RDI_ModuleHandle* mh,
                      RDI_PointHandle* handle) {
    uint32_t base = 0;
    if (int st = ReadVectorBase(a, &base)) return st;
    if (stopAddress != base) return DAD_MapDriverFailure(a, status);
    if (bp.set && bp.user) return BreakpointReached(bp, mh, handle);
    return kVectorCatchResults[0];
}

// A stop at a break instruction of the program's own, on a core whose break instruction stops it
// by itself: the Tarn-state form (always executed) or the Wren-state one, as the CPSR says.
bool AtOwnBreakInstruction(DAD_AgentState* a, uint32_t stopAddress, uint32_t cpsr) {
    constexpr uint32_t kTarnBreakMask = 0xFFF000F0u, kTarnBreak = 0xE1200070u;
    constexpr uint16_t kWrenBreakMask = 0xFF00u, kWrenBreak = 0xBE00u;
    if (!CoreCaps::Of(a).BreakInstructionNeedsNoUnit()) return false;
    bool ok = false;
    if (cpsr & 0x20) return (MemHalf(a, stopAddress, &ok) & kWrenBreakMask) == kWrenBreak && ok;
    return (MemWord(a, stopAddress, &ok) & kTarnBreakMask) == kTarnBreak && ok;
}

// Anything else is a watchpoint. A core whose family reports a watchpoint stop early does so
// by one instruction; a single step stops where it should and is left alone.
int WatchpointStop(DAD_AgentState* a, int singleStep, uint32_t cpsr) {
    if (!singleStep && CoreCaps::Of(a).ReportsWatchpointStopEarly() && Points_LockedUnits(a) == 0) {
        uint32_t pc = 0;
        if (int st = ReadReg(a, 15, &pc)) return DAD_MapDriverFailure(a, st);
        if (int st = WriteReg(a, 15, pc + ((cpsr & 0x20) ? 2 : 4))) return DAD_MapDriverFailure(a, st);
    }
    return RDIError_WatchpointAccessed;
}

// The result of a stop semihosting does not serve.
int StoppedCoreResult(DAD_AgentState* a, int status, bool requested, uint32_t stopAddress, uint32_t cpsr,
                      int singleStep, uint32_t watchpointHit, RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
    UpdateTraceExecutionState(a, 1);
    if (requested) {
        if (status == entrycode::kStoppedByServer)
            HostMessage(a->host, a->processorHostIF, "Server stopped the processor", "Warning");
        return RDIError_UserInterrupt;
    }
    StopPoint bp;
    bp.set = Points_BreakpointAt(a, stopAddress, &bp.handle, &bp.user) == 0;
    if (watchpointHit) {
        *mh = MH_TARN_CORE;
        return RDIError_WatchpointAccessed;
    }
    if (ThroughVector(status)) return ThroughVectorStop(a, status, stopAddress, bp, mh, handle);
    if (std::optional<int> r = CaughtVectorStop(a, stopAddress, bp, mh, handle)) return *r;
    if (bp.set) return BreakpointReached(bp, mh, handle);
    if (AtOwnBreakInstruction(a, stopAddress, cpsr))
        return BreakpointReached(StopPoint{true, kNoPoint, false}, mh, handle);
    return WatchpointStop(a, singleStep, cpsr);
}

}  // namespace

int DAD_RDI_internalexecuteproc(DAD_AgentState* a, RDI_ModuleHandle* mh, int stopOthers, RDI_PointHandle* handle,
                                int singleStep, uint32_t* watchpointHit) {
    RDI_PointHandle dummyHandle = nullptr;
    if (handle == nullptr) handle = &dummyHandle;
    RDI_ModuleHandle dummyModule = MH_TARN_CORE;
    if (mh == nullptr) mh = &dummyModule;
    uint32_t dummyHit = 0;
    if (watchpointHit == nullptr) watchpointHit = &dummyHit;
    ICEOS_State* os = GetOSState(a);
    if (os != nullptr) os->exec.vectorWarningShown = 0;
    for (;;) {
        *handle = kNoPoint;
        if (!a->exec.coreRunning) {
            if (int st = PrepareTarget(a)) return st;  // already RDI results
        }
        a->exec.stopRequest = 0;
        if (!a->exec.coreRunning) UpdateTraceExecutionState(a, 0);
        uint32_t stopAddress = 0;
        a->exec.dccRequestStalled = 0;
        int status = UserCodeExecutionMainLoop(a, watchpointHit, &stopAddress, singleStep, stopOthers);
        if (std::optional<int> r = LoopEndResult(a, status)) return *r;
        if (std::optional<int> r = MarlinStopResult(a, mh, handle)) return *r;
        bool requested = false;
        uint32_t cpsr = 0;
        if (int st = ExamineStoppedCore(a, os, status, &requested, &cpsr)) return st;
        if (a->exec.dccRequestStalled != 0) {
            SwiOutcome o = StalledDccRequest(a, os, mh, handle);
            if (o.resume) continue;
            return o.result;
        }
        if (AtSemihostingVector(a, os, stopAddress, cpsr)) {
            SwiOutcome o = ServeSwiStop(a, os, cpsr, requested, *watchpointHit, mh, handle);
            if (o.resume) continue;
            return o.result;
        }
        return StoppedCoreResult(a, status, requested, stopAddress, cpsr, singleStep, *watchpointHit, mh, handle);
    }
}

int Exec_RDI_executeproc(DAD_AgentState* a, RDI_AgentHandle, RDI_ModuleHandle* mh, int stopOthers,
                         RDI_PointHandle* handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    RDI_ModuleHandle module = mh != nullptr ? *mh : MH_TARN_CORE;
    if (a->exec.closing) return RDIError_ClosedWhileExecuting;
    if (module == MH_KRX || module == MH_VR_TRACE) return RDIError_UnimplementedMessage;
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (a->exec.executing) return RDIError_NotAllowedWhilstExecuting;
    std::lock_guard<std::recursive_mutex> lock(a->exec.agentLock);
    if (module != MH_TARN_CORE && module != MH_MARLIN) return RDIError_UnimplementedMessage;
    if (a->genop == nullptr || a->driverHandle.state == nullptr) return RDIError_NoSuchHandle;
    if (int t = DAD_TargetStatus(a)) return t;
    a->exec.executing = 1;
    uint32_t hit = 0;
    int r = DAD_RDI_internalexecuteproc(a, mh, stopOthers, handle, 0, &hit);
    a->exec.executing = 0;
    return r;
}

int Exec_RDI_stepproc(DAD_AgentState* a, RDI_AgentHandle, RDI_ModuleHandle* mh, int stopOthers, unsigned steps,
                      RDI_PointHandle* handle) {
    if (a == nullptr) return RDIError_NoSuchHandle;
    RDI_ModuleHandle module = mh != nullptr ? *mh : MH_TARN_CORE;
    if (module == MH_KRX || module == MH_VR_TRACE) return RDIError_UnimplementedMessage;
    if (a->callingProxy) return RDIError_ProxyCallInProgress;
    if (a->exec.executing) return RDIError_NotAllowedWhilstExecuting;
    if (a->exec.closing) return RDIError_ClosedWhileExecuting;
    std::lock_guard<std::recursive_mutex> lock(a->exec.agentLock);
    const bool singleStep = a->ident.procDesc && (a->ident.procDesc.Flags2() & kFlags2SingleStep);
    if (!singleStep || module != MH_TARN_CORE) {
        if (module == MH_MARLIN) return RDIError_NoSuchHandle;
        return RDIError_UnimplementedMessage;
    }
    if (a->genop == nullptr || a->driverHandle.state == nullptr) return RDIError_NoSuchHandle;
    if (int t = DAD_TargetStatus(a)) return t;
    if (steps == 0) return 0;
    a->exec.executing = 1;
    int r = 0;
    for (unsigned i = 0; i < steps && r == 0; ++i) {
        uint32_t hit = 0;
        RDI_PointHandle h = kNoPoint;
        r = DAD_RDI_internalexecuteproc(a, mh, stopOthers, &h, 1, &hit);
        if (handle != nullptr) *handle = h;
        if (r == RDIError_WatchpointAccessed && hit == 0 && h == kNoPoint) r = 0;  // a completed step
    }
    a->exec.executing = 0;
    if (int t = DAD_TargetStatus(a)) return t;
    return r;
}

int DLL_ReinstateDebugStateAfterReset(DAD_AgentState* a, int coreWasRunning) {
    if (a == nullptr || a->genop == nullptr) return StatusCode(DriverStatus::kNotInitialised);
    // The agent's own reset-and-stop: the core is being stopped at the reset vector already.
    if (a->exec.resettingToStop) return StatusCode(DriverStatus::kNotInitialised);
    const DriverOps driver = DriverOf(a);
    if (int st = driver.ReinstateAfterReset().Code(0)) return st;
    // The reset took the core out of debug state whether it ran or was stopped: it is stopped
    // again, so that what the debugger then reads and writes is the core's. Only a running core's
    // stop ends an execute.
    uint32_t entered = 0, cause = 0, wp = 0, pc = 0, extra = 0;
    if (int st = driver.TestForDebugStateEntry(0, &entered, &cause, &wp, &pc, &extra).Code(0)) return st;
    if (!entered)
        if (int st = driver.HaltExecution(&entered, &cause, &wp, &pc, &extra).Code(0)) return st;
    if (!entered) return StatusCode(DriverStatus::kResetUnrecovered);
    if (coreWasRunning) {
        a->exec.stoppedByReset = 1;
        a->exec.resetStopAddress = pc;
    }
    uint32_t old = 0, back = 0;
    // The saved registers answer again: r0 takes a pattern and gets its value back.
    if (driver.ReadTarnReg(0, &old).Failed() || driver.WriteTarnReg(0, 0xABADBEEFu).Failed() ||
        driver.ReadTarnReg(0, &back).Failed() || driver.WriteTarnReg(0, old).Failed() || back != 0xABADBEEFu)
        return StatusCode(DriverStatus::kResetUnrecovered);
    if (Points_Reapply(a) != 0) return StatusCode(DriverStatus::kResetUnrecovered);
    if (a->ident.procDesc && (a->ident.procDesc.Flags3() & kFlags3HardwareVectorCatch))
        if (ApplyVectorCatchBreaks(a) != 0) return StatusCode(DriverStatus::kNoVectorCatchBreaks);
    return 0;
}

// ---------------------------------------------------------------------------
// Hooks

namespace {

int ReinstateHook(void* agentState, int wasExecuting);

int SeamSemihostingInitialise(DAD_AgentState* a, const RDI_HostIF* hostif) {
    if (a->semihost.semihostingState != nullptr)
        ICEOS_Finalise(static_cast<ICEOS_State*>(a->semihost.semihostingState));
    ICEOS_State* os = ICEOS_Initialise(a, hostif);
    a->semihost.semihostingState = os;
    if (os == nullptr) return RDIError_OutOfStore;
    a->semihost.tarnSwi = os->tarnSwi;
    a->semihost.wrenSwi = os->wrenSwi;
    return 0;
}
void SeamSemihostingFinalise(DAD_AgentState* a) {
    // The comms channel's service thread works on the semihosting state: it ends first.
    ICEOS_DisableDCCSemihosting(MH_TARN_CORE, GetOSState(a));
    ICEOS_Finalise(static_cast<ICEOS_State*>(a->semihost.semihostingState));
    a->semihost.semihostingState = nullptr;
}
int SeamSemihostingReset(DAD_AgentState* a) { return ICEOS_Semihosting_Reset(GetOSState(a)); }
void SeamDisableDcc(DAD_AgentState* a) { ICEOS_DisableDCCSemihosting(MH_TARN_CORE, GetOSState(a)); }
uint32_t SeamTopOfMemory(DAD_AgentState* a) {
    ICEOS_State* os = GetOSState(a);
    return os != nullptr ? ICEOS_GetTopMem(os) : 0x80000u;
}

int ReinstateHook(void* agentState, int wasExecuting) {
    return DLL_ReinstateDebugStateAfterReset(static_cast<DAD_AgentState*>(agentState), wasExecuting);
}

}  // namespace

void Exec_InstallHooks(DAD_AgentState* state) {
    AgentCoreSeams seams = DAD_CoreSeams(state);
    seams.semihostingInitialise = SeamSemihostingInitialise;
    seams.semihostingFinalise = SeamSemihostingFinalise;
    seams.semihostingReset = SeamSemihostingReset;
    seams.disableDCCSemihosting = SeamDisableDcc;
    seams.semihostingTopOfMemory = SeamTopOfMemory;
    DAD_SetCoreSeams(state, &seams);
    // The agent's driver connections get reset recovery and the Marlin (none in this system;
    // its stop check comes with its table, Marlin_SetConnection).
    state->driverServices.client.reinstateDebugStateAfterReset = ReinstateHook;
    DriverAgentServices& agent = state->driverServices.agent;
    agent.getMarlinConnection = [](DAD_AgentState* a) { return Marlin_ConnectionRecord(a); };
    agent.isMarlinStepping = [](DAD_AgentState* a) { return Marlin_IsStepping(a) ? 1 : 0; };
    // The cache tables' coprocessor writes (the Tarn521's cache invalidations).
    agent.coprocessorWrite = [](DAD_AgentState* a, unsigned cp, uint32_t mask, const uint32_t* values, uint8_t origin,
                                uint32_t selection) {
        return DLL_CPwrite_internal(a, MH_TARN_CORE, cp, mask, values, origin, selection);
    };
}
