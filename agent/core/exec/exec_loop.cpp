// Execution and stepping: the execution engine, the polling loop, the synchronised start,
// reset recovery and the info codes that steer them.
#include "agent/core/exec/exec_loop.h"

#include <mutex>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/exec/points.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/registers/registers.h"
#include "agent/core/semihost/semihost.h"
#include "agent/core/points/wpmanager.h"
#include "agent/tapclient/agent_services.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/scrman.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kFlags2SingleStep = 1u << 0;
constexpr uint32_t kFlags2CommsChannel = 1u << 5;
constexpr uint32_t kFlags3HardwareVectorCatch = 1u << 2;
constexpr uint32_t kModeSupervisor = 3;
const RDI_PointHandle kNoPoint = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});

// A driver failure as an internal status: the target status first.
int DriverFailure(DAD_AgentState* a, int st) {
  if (st != dadstatus::kInterfaceTimeout && a->scrman != nullptr)
    if (int t = SCRMan_CheckTargetStatus(a->scrman)) return t;
  return st;
}

int RawTargetStatus(DAD_AgentState* a) { return a->scrman != nullptr ? SCRMan_CheckTargetStatus(a->scrman) : 0; }

int ReadFlags(DAD_AgentState* a, uint32_t* flags) {
  *flags = 0;
  const DADGenOp* g = a->genop;
  if (g->ReadPrivateFlags == nullptr) return 0;
  if (int st = g->ReadPrivateFlags(a->driverHandle, flags)) return DriverFailure(a, st);
  return 0;
}

int WriteFlags(DAD_AgentState* a, uint32_t flags) {
  const DADGenOp* g = a->genop;
  if (g->WritePrivateFlags == nullptr) return 0;
  if (int st = g->WritePrivateFlags(a->driverHandle, flags)) return DriverFailure(a, st);
  return 0;
}

int ReadReg(DAD_AgentState* a, uint32_t index, uint32_t* value) {
  const DADGenOp* g = a->genop;
  if (g->ReadTarnReg == nullptr) return dadstatus::kUnsupported;
  if (int st = g->ReadTarnReg(a->driverHandle, index, value)) return DriverFailure(a, st);
  return 0;
}

int WriteReg(DAD_AgentState* a, uint32_t index, uint32_t value) {
  const DADGenOp* g = a->genop;
  if (g->WriteTarnReg == nullptr) return dadstatus::kUnsupported;
  if (int st = g->WriteTarnReg(a->driverHandle, index, value)) return DriverFailure(a, st);
  return 0;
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

bool CommsChannelPresent(const DAD_AgentState* a) {
  return a->procDesc && (a->procDesc.Flags2() & kFlags2CommsChannel) != 0;
}

// Moves comms-channel words between the core and the registered callbacks.
int PumpCommsChannel(DAD_AgentState* a, ICEOS_State* os) {
  const DADGenOp* g = a->genop;
  IceosExecFields* x = os != nullptr ? &os->exec : nullptr;
  if (x == nullptr) return 0;
  if (x->toHost != nullptr && g->ReadDCCData != nullptr) {
    uint32_t max = 64;
    if (GetTransferLimits(a) == 0 && a->limits.commsWords != 0 && a->limits.commsWords < 64)
      max = a->limits.commsWords;
    uint32_t count = 0;
    if (int st = g->ReadDCCData(a->driverHandle, x->toHostBuffer, max, &count)) return DriverFailure(a, st);
    if (count > max) count = max;
    for (uint32_t i = 0; i < count; ++i) x->toHost(x->toHostArg, x->toHostBuffer[i]);
    if (count > 0) BackOff_Initialise(a->backOff, 0);
    a->host->Yield(10, 2);
  }
  if ((x->fromHost != nullptr || a->fromHostFill > a->fromHostSent) && g->WriteDCCData != nullptr) {
    if (a->fromHostFill <= a->fromHostSent) {
      a->fromHostFill = a->fromHostSent = 0;
      while (x->fromHost != nullptr && a->fromHostFill < 1024) {
        RDI_Word w = 0;
        int valid = 0;
        x->fromHost(x->fromHostArg, &w, &valid);
        if (!valid) break;
        x->fromHostBuffer[a->fromHostFill++] = w;
      }
      if (a->fromHostFill > 0) a->host->Yield(10, 2);
    }
    if (a->fromHostFill > a->fromHostSent) {
      uint32_t written = 0;
      if (int st = g->WriteDCCData(a->driverHandle, x->fromHostBuffer + a->fromHostSent,
                                   a->fromHostFill - a->fromHostSent, &written))
        return DriverFailure(a, st);
      if (written > a->fromHostFill - a->fromHostSent) written = a->fromHostFill - a->fromHostSent;
      a->fromHostSent += written;
      if (a->fromHostSent >= a->fromHostFill) a->fromHostFill = a->fromHostSent = 0;
      if (written > 0) BackOff_Initialise(a->backOff, 0);
    }
  }
  ICEOS_DCCSemihostingPoll(os);
  return 0;
}

bool ProcessingDccRequest(ICEOS_State* os) {
  int flag = 0;
  ICEOS_ProcessingDCCSemihostingRequest(os, &flag);
  return flag != 0;
}

bool DccRequestInterrupted(ICEOS_State* os) {
  if (os == nullptr || os->dcc == nullptr) return false;
  return os->interrupted || os->outputLost;
}

// Prepares a stopped core for running user code; gives an RDI result.
int PrepareTarget(DAD_AgentState* a) {
  ICEOS_State* os = GetOSState(a);
  if (a->semihostingMode != a->semihostingModeApplied) {
    int st = a->semihostingMode != 0 ? ApplySemihosting(a) : ClearSemihostingBreak(a);
    if (st != 0) return st;
  }
  if (a->handlerMoved) {
    a->handlerMoved = 0;
    if (a->semihostingMode == 2) {
      ClearSemihostingBreak(a);
      if (InstallDCCSemihostingHandler(a, a->dccHandlerAddress) == 0) {
        if (os != nullptr && os->dcc == nullptr)
          if (int st = ICEOS_EnableDCCSemihosting(MH_TARN_CORE, os)) return st;
      } else {
        if (os != nullptr) ICEOS_DisableDCCSemihosting(MH_TARN_CORE, os);
        a->semihostingMode = 1;
      }
      if (int st = ApplySemihosting(a)) return st;
    }
  }
  if (int st = ApplyVectorCatchBreaks(a)) return st;
  if (a->restartCodeNeeded && !a->restartCodeDownloaded) {
    if (int st = DownloadRestartCode(a)) return st;
    a->restartCodeDownloaded = 1;
  }
  if (int st = RestoreCodeArea(a, 0, 0xFFFFFFFFu, 0)) return st;
  if (int st = WPBP_EnsureAllPointsSet(a->wpbp, 0)) return st;
  InvalidateReadAhead(a);
  return 0;
}

struct SwiOutcome {
  bool resume = false;
  int result = 0;
};

// A stop at the semihosting vector in supervisor mode.
SwiOutcome ServeSwiStop(DAD_AgentState* a, ICEOS_State* os, uint32_t cpsr, bool requested, uint32_t wpHit,
                        RDI_ModuleHandle* mh, RDI_PointHandle* handle) {
  constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
  uint32_t regs[2] = {};
  if (int st = ReadCoreRegisters(a, RDIMode_Curr, kLr | kSpsr, regs)) return {false, st};
  uint32_t lr = regs[0];
  const uint32_t spsr = regs[1];
  uint32_t instruction = 0, instrAddress = 0;
  bool ok = false;
  if (spsr & 0x20) {
    instrAddress = lr - 2;
    instruction = MemHalf(a, instrAddress, &ok);
  } else {
    if ((cpsr & 0x10) == 0) lr &= 0x3FFFFFCu;
    instrAddress = lr - 4;
    instruction = MemWord(a, instrAddress, &ok);
  }
  uint32_t reason = 0;
  int r = ok ? ICEOS_HandleSWI(MH_TARN_CORE, os, instruction, &reason) : kSwiNotSemihosting;
  if (r == kSwiServed) {
    a->host->Yield(100, 5);
    if (int st = SetPcAndCpsr(a, lr, spsr)) return {false, DAD_MapDriverFailure(a, st)};
    a->host->Yield(100, 5);
    if (wpHit) return {false, RDIError_WatchpointAccessed};
    RDI_PointHandle h = nullptr;
    uint32_t user = 0;
    if (WPBP_IsBreakpointSet(a->wpbp, lr, &h, &user) == 0) {
      *mh = MH_TARN_CORE;
      *handle = h;
      return {false, RDIError_BreakpointReached};
    }
    if (a->stopRequest || requested) return {false, RDIError_UserInterrupt};
    return {true, 0};
  }
  if (r == kSwiNotSemihosting) {
    if (requested) return {false, wpHit ? RDIError_WatchpointAccessed : RDIError_UserInterrupt};
    if (!(a->vectorCatchMask & (1u << 2))) {
      // The target's own SWI handler: follow the branch or PC load at the vector.
      const uint32_t vector = a->effectiveSemihostingVector;
      bool okv = false;
      const uint32_t word = MemWord(a, vector, &okv);
      if (okv && (word >> 24) == 0xEA) {
        const int32_t offset = static_cast<int32_t>(word << 8) >> 8;
        const uint32_t target = vector + 8 + 4u * static_cast<uint32_t>(offset);
        if (target != vector) {
          if (int st = WriteReg(a, 15, target)) return {false, DAD_MapDriverFailure(a, st)};
          return {true, 0};
        }
      } else if (okv && (word & 0xFFFFF000u) == 0xE59FF000u) {
        bool okl = false;
        const uint32_t target = MemWord(a, vector + 8 + (word & 0xFFF), &okl);
        if (okl) {
          if (int st = WriteReg(a, 15, target)) return {false, DAD_MapDriverFailure(a, st)};
          return {true, 0};
        }
      }
    }
    if (int st = SetPcAndCpsr(a, instrAddress, spsr)) return {false, DAD_MapDriverFailure(a, st)};
    return {false, RDIError_SoftwareInterrupt};
  }
  if (r == kSwiExit) {
    UpdateTraceExecutionState(a, 1);
    if (int st = SetPcAndCpsr(a, instrAddress, spsr)) return {false, DAD_MapDriverFailure(a, st)};
    return {false, ExitReasonResult(reason)};
  }
  return {false, RDIError_SemihostingFailed};
}

bool IsTarn327Early(DAD_AgentState* a) {
  const DADGenOp* g = a->genop;
  if (g->GetChipType == nullptr) return false;
  char name[256] = {};
  uint32_t revision = 0;
  if (g->GetChipType(a->driverHandle, name, &revision, nullptr) != 0) return false;
  name[sizeof name - 1] = '\0';
  return std::string_view(name) == "Tarn327" && revision <= 2;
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

int UpdateTraceExecutionState(DAD_AgentState*, int) {
  // Neither trace module exists in this agent yet: nothing to tell.
  return 0;
}

void SyncStartCancelled(void* agentState) {
  if (agentState != nullptr) static_cast<DAD_AgentState*>(agentState)->syncStartCancelled = 1;
}

int PerformSyncStart(DAD_AgentState* a) {
  a->syncStartCancelled = 0;
  if (int st = WriteFlags(a, privflags::kSyncReady)) return st;
  BackOff_Initialise(a->backOff, 0);
  const uint32_t begun = pp::MonotonicMs();
  uint32_t lastAnimation = begun;
  int counter = 0;
  bool shown = false, started = false;
  int result = 0;
  while (!started && !a->syncStartCancelled && !a->stopRequest) {
    if (BackOff_IsItTimeYet(a->backOff) == 1) {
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
  if (a->stopRequest) {
    a->stopRequest = 0;
    a->syncStartCancelled = 1;
  }
  int w = WriteFlags(a, 0);
  if (shown) a->host->DestroySyncStartBox(a->processorHostIF);
  return result != 0 ? result : w;
}

int UserCodeExecutionMainLoop(DAD_AgentState* a, uint32_t* watchpointHit, uint32_t* stopAddress, int singleStep,
                              int stopOthers) {
  const DADGenOp* g = a->genop;
  ICEOS_State* os = GetOSState(a);
  *watchpointHit = 0;
  uint32_t flags = 0;
  if (int st = ReadFlags(a, &flags)) return st;
  const bool sync = stopOthers && (flags & privflags::kSyncMember);
  bool stopMode = (flags & privflags::kStopMode) != 0;
  if (!a->coreRunning) {
    if (g->StartExecution == nullptr) return dadstatus::kUnsupported;
    if (int st = g->StartExecution(a->driverHandle, sync ? 1 : 0, singleStep ? 1 : 0)) return DriverFailure(a, st);
    if (sync)
      if (int st = PerformSyncStart(a)) return st;
    if (int st = ReadFlags(a, &flags)) return st;
    if (int st = WriteFlags(a, flags | privflags::kRunning)) return st;
    a->coreRunning = 1;
  }
  BackOff_Initialise(a->backOff, 0);
  bool stopped = false, tested = false, reread = false, serverStopped = false;
  int stopStatus = 0;
  for (;;) {
    if (a->closing) return kLoopClosed;
    if (a->releaseRequested) {
      a->releaseRequested = 0;
      return kLoopReleased;
    }
    const int answer = a->backOff != nullptr ? BackOff_IsItTimeYet(a->backOff) : 1;
    if (answer == 0) {
      if (++a->idleCount >= 50) {
        a->idleCount = 0;
        pp::SleepMs(10);
      } else {
        pp::SleepMs(0);
      }
    }
    if (answer != 1) {
      a->host->Yield(10, 2);
      reread = true;
      if (stopped && tested) break;
      continue;
    }
    if (reread) {
      if (int st = ReadFlags(a, &flags)) return st;
      stopMode = (flags & privflags::kStopMode) != 0;
      reread = false;
    }
    if (int t = RawTargetStatus(a)) return t;
    tested = false;
    if (!stopped && CommsChannelPresent(a))
      if (int st = PumpCommsChannel(a, os)) return st;
    if (!stopMode || a->syncStartCancelled || serverStopped) {
      uint32_t entered = 0, cause = 0, wp = 0, pc = 0, extra = 0;
      if (g->TestForDebugStateEntry == nullptr) return dadstatus::kUnsupported;
      if (int st = g->TestForDebugStateEntry(a->driverHandle, a->syncStartCancelled, &entered, &cause, &wp, &pc,
                                             &extra))
        return DriverFailure(a, st);
      tested = true;
      if (entered) {
        stopped = true;
        stopStatus = static_cast<int>(cause);
        *watchpointHit = wp;
        *stopAddress = pc;
      }
    } else {
      if (int st = ReadFlags(a, &flags)) return st;
      if (flags & privflags::kStopped) {
        serverStopped = true;
        BackOff_Initialise(a->backOff, 0);
      } else {
        stopMode = (flags & privflags::kStopMode) != 0;
      }
    }
    if (!stopped && a->stopRequest && !ProcessingDccRequest(os)) {
      uint32_t now = 0;
      if (int st = ReadFlags(a, &now)) return st;
      if (int st = WriteFlags(a, now & ~privflags::kRunning)) return st;
      uint32_t entered = 0, cause = 0, wp = 0, pc = 0, extra = 0;
      int halt = g->HaltExecution != nullptr
                     ? g->HaltExecution(a->driverHandle, &entered, &cause, &wp, &pc, &extra)
                     : dadstatus::kUnsupported;
      if (int st = WriteFlags(a, now | privflags::kRunning)) return st;
      a->stopRequest = 0;
      if (halt == 0 && entered) {
        stopped = true;
        tested = true;
        stopStatus = static_cast<int>(cause);
        *watchpointHit = wp;
        *stopAddress = pc;
        BackOff_Initialise(a->backOff, 0);
      } else {
        DAD_SetLastError(a->driverHandle, 0);
        HostMessage(a->host, a->processorHostIF, "Attempt to force processor to enter debug state failed - execution continues.",
                       "Warning");
      }
    }
    if (stopped && tested) break;
  }
  if (int t = RawTargetStatus(a)) return t;
  if (int st = ReadFlags(a, &flags)) return st;
  if (int st = WriteFlags(a, flags & ~privflags::kRunning)) return st;
  a->coreRunning = 0;
  return stopStatus;
}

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
    if (!a->coreRunning) {
      if (int st = PrepareTarget(a)) return st;  // already RDI results
    }
    a->stopRequest = 0;
    if (!a->coreRunning) UpdateTraceExecutionState(a, 0);
    uint32_t stopAddress = 0;
    int status = UserCodeExecutionMainLoop(a, watchpointHit, &stopAddress, singleStep, stopOthers);
    if (status == kLoopClosed) return RDIError_ClosedWhileExecuting;
    if (status == kLoopReleased) return RDIError_Executing;
    if (status == 2 || status == 36 || status == 61 || status == 40) DAD_SetLastError(a->driverHandle, 0);
    if (status == 40) {
      UpdateTraceExecutionState(a, 1);
      return RDIError_UserInterrupt;
    }
    if (status != 0 && status != 2 && status != 36) return DAD_MapDriverFailure(a, status);
    bool requested = status == 2 || status == 36;

    if (int st = NormaliseStoppedCore(a)) return st;
    if (DccRequestInterrupted(os)) requested = true;
    uint32_t cpsr = 0;
    if (int st = ReadReg(a, 16, &cpsr)) return DAD_MapDriverFailure(a, st);
    const uint32_t mode = cpsr & 0xF;

    const uint32_t v = a->effectiveSemihostingVector;
    const bool atVector = stopAddress == v || (a->swiVectorCaught && (stopAddress == 8 || stopAddress == 0xFFFF0008u));
    if (os != nullptr && a->semihostingMode != 0 && atVector && mode == kModeSupervisor &&
        !(a->vectorCatchMask & (1u << 2))) {
      SwiOutcome o = ServeSwiStop(a, os, cpsr, requested, *watchpointHit, mh, handle);
      if (o.resume) continue;
      return o.result;
    }

    UpdateTraceExecutionState(a, 1);
    if (requested) {
      if (status == 36) HostMessage(a->host, a->processorHostIF, "Server stopped the processor", "Warning");
      return RDIError_UserInterrupt;
    }
    RDI_PointHandle bp = nullptr;
    uint32_t user = 0;
    const bool breakpoint = WPBP_IsBreakpointSet(a->wpbp, stopAddress, &bp, &user) == 0;
    if (*watchpointHit) {
      *mh = MH_TARN_CORE;
      return RDIError_WatchpointAccessed;
    }
    uint32_t base = 0;
    if (int st = ReadVectorBase(a, &base)) return st;
    if (stopAddress >= base && stopAddress - base < 32 && !(breakpoint && user)) {
      const uint32_t n = (stopAddress - base) / 4;
      const uint32_t mask = a->vectorCatchMask | a->forcedVectorCatchBits;
      if ((mask & (1u << n)) || (a->semihostingMode != 0 && a->semihostingVector == 0)) {
        if (stopAddress == 4 && breakpoint && IsTarn327Early(a)) {
          *mh = MH_TARN_CORE;
          *handle = bp;
          return RDIError_BreakpointReached;
        }
        if (int st = AdjustExceptionReturnAddress(a, n)) return st;
        if (n != 0) {
          constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
          uint32_t regs[2] = {};
          if (int st = ReadCoreRegisters(a, RDIMode_Curr, kLr | kSpsr, regs)) return st;
          if (int st = SetPcAndCpsr(a, regs[0], regs[1])) return DAD_MapDriverFailure(a, st);
        }
        return n == 0 ? 10 : static_cast<int>(n + 1);
      }
    }
    if (breakpoint) {
      *mh = MH_TARN_CORE;
      *handle = bp;
      return RDIError_BreakpointReached;
    }
    // Anything else is a watchpoint. A Tarn3-family core reports a watchpoint stop one
    // instruction early; a single step stops where it should and is left alone.
    uint32_t locked = 0;
    WPBP_GetLockedPoints(a->wpbp, &locked);
    if (!singleStep && a->familyCharacter == '7' && locked == 0) {
      uint32_t pc = 0;
      if (int st = ReadReg(a, 15, &pc)) return DAD_MapDriverFailure(a, st);
      if (int st = WriteReg(a, 15, pc + ((cpsr & 0x20) ? 2 : 4))) return DAD_MapDriverFailure(a, st);
    }
    return RDIError_WatchpointAccessed;
  }
}

int Exec_RDI_executeproc(DAD_AgentState* a, RDI_AgentHandle, RDI_ModuleHandle* mh, int stopOthers,
                         RDI_PointHandle* handle) {
  if (a == nullptr) return RDIError_NoSuchHandle;
  RDI_ModuleHandle module = mh != nullptr ? *mh : MH_TARN_CORE;
  if (a->closing) return RDIError_ClosedWhileExecuting;
  if (module == MH_KRX || module == MH_VR_TRACE) return RDIError_UnimplementedMessage;
  if (a->callingProxy) return RDIError_ProxyCallInProgress;
  if (a->executing) return RDIError_NotAllowedWhilstExecuting;
  std::lock_guard<std::recursive_mutex> lock(a->agentLock);
  if (module != MH_TARN_CORE && module != MH_MARLIN) return RDIError_UnimplementedMessage;
  if (a->genop == nullptr || a->driverHandle.state == nullptr) return RDIError_NoSuchHandle;
  if (int t = DAD_TargetStatus(a)) return t;
  a->executing = 1;
  uint32_t hit = 0;
  int r = DAD_RDI_internalexecuteproc(a, mh, stopOthers, handle, 0, &hit);
  a->executing = 0;
  return r;
}

int Exec_RDI_stepproc(DAD_AgentState* a, RDI_AgentHandle, RDI_ModuleHandle* mh, int stopOthers, unsigned steps,
                      RDI_PointHandle* handle) {
  if (a == nullptr) return RDIError_NoSuchHandle;
  RDI_ModuleHandle module = mh != nullptr ? *mh : MH_TARN_CORE;
  if (module == MH_KRX || module == MH_VR_TRACE) return RDIError_UnimplementedMessage;
  if (a->callingProxy) return RDIError_ProxyCallInProgress;
  if (a->executing) return RDIError_NotAllowedWhilstExecuting;
  if (a->closing) return RDIError_ClosedWhileExecuting;
  std::lock_guard<std::recursive_mutex> lock(a->agentLock);
  const bool singleStep = a->procDesc && (a->procDesc.Flags2() & kFlags2SingleStep);
  if (!singleStep || module != MH_TARN_CORE) {
    if (module == MH_MARLIN) return RDIError_NoSuchHandle;
    return RDIError_UnimplementedMessage;
  }
  if (a->genop == nullptr || a->driverHandle.state == nullptr) return RDIError_NoSuchHandle;
  if (int t = DAD_TargetStatus(a)) return t;
  if (steps == 0) return 0;
  a->executing = 1;
  int r = 0;
  for (unsigned i = 0; i < steps && r == 0; ++i) {
    uint32_t hit = 0;
    RDI_PointHandle h = kNoPoint;
    r = DAD_RDI_internalexecuteproc(a, mh, stopOthers, &h, 1, &hit);
    if (handle != nullptr) *handle = h;
    if (r == RDIError_WatchpointAccessed && hit == 0 && h == kNoPoint) r = 0;  // a completed step
  }
  a->executing = 0;
  if (int t = DAD_TargetStatus(a)) return t;
  return r;
}

int DLL_ReinstateDebugStateAfterReset(DAD_AgentState* a, int coreWasRunning) {
  if (a == nullptr || a->genop == nullptr) return dadstatus::kNotInitialised;
  const DADGenOp* g = a->genop;
  if (g->ReinstateAfterReset != nullptr)
    if (int st = g->ReinstateAfterReset(a->driverHandle)) return st;
  if (coreWasRunning) {
    uint32_t entered = 0, cause = 0, wp = 0, pc = 0, extra = 0;
    if (g->TestForDebugStateEntry != nullptr)
      if (int st = g->TestForDebugStateEntry(a->driverHandle, 0, &entered, &cause, &wp, &pc, &extra)) return st;
    if (!entered && g->HaltExecution != nullptr)
      if (int st = g->HaltExecution(a->driverHandle, &entered, &cause, &wp, &pc, &extra)) return st;
    if (!entered) return 52;
  }
  uint32_t old = 0, back = 0;
  if (g->ReadTarnReg == nullptr || g->WriteTarnReg == nullptr) return 52;
  if (g->ReadTarnReg(a->driverHandle, 0, &old) || g->WriteTarnReg(a->driverHandle, 0, 0xABADBEEFu) ||
      g->ReadTarnReg(a->driverHandle, 0, &back) || g->WriteTarnReg(a->driverHandle, 0, old) || back != 0xABADBEEFu)
    return 52;
  if (WPBP_ReapplyCurrentWptBptSettings(a->wpbp) != 0) return 52;
  if (a->procDesc && (a->procDesc.Flags3() & kFlags3HardwareVectorCatch))
    if (ApplyVectorCatchBreaks(a) != 0) return 38;
  return 0;
}

// ---------------------------------------------------------------------------
// Hooks

namespace {

uint32_t Running(DAD_AgentState* a) { return a->coreRunning; }

int SeamSuspendSW(DAD_AgentState* a, uint32_t s, uint32_t e) {
  return WPBP_SuspendSWBreakpointsInRegion(a->wpbp, s, e, Running(a));
}
int SeamSuspendWatch(DAD_AgentState* a, uint32_t s, uint32_t e) {
  return WPBP_SuspendWatchpointsInRegion(a->wpbp, s, e, Running(a));
}
int SeamSuspendHW(DAD_AgentState* a, uint32_t s, uint32_t e) {
  return WPBP_SuspendHWBreakpointsInRegion(a->wpbp, s, e, Running(a));
}
int SeamEnsure(DAD_AgentState* a) { return WPBP_EnsureAllPointsSet(a->wpbp, Running(a)); }
int SeamSetBreak(DAD_AgentState* a, uint32_t address, RDI_PointHandle* h) {
  return WPBP_SetBreakpoint(a->wpbp, address, wpbp::kSize32, wpbp::kAny, 0, h, Running(a));
}
int SeamClearBreak(DAD_AgentState* a, RDI_PointHandle h) { return WPBP_ClearBreakpoint(a->wpbp, h, Running(a)); }
int SeamReadStopgate(DAD_AgentState* a, uint32_t reg, uint32_t* v) { return WPBP_ReadStopgateRegister(a->wpbp, reg, v); }
int SeamWriteStopgate(DAD_AgentState* a, uint32_t reg, uint32_t v, uint32_t running) {
  return WPBP_WriteStopgateRegister(a->wpbp, reg, v, running);
}

int ReinstateHook(void* agentState, int wasExecuting);

void InstallReinstateHook() {
  TAPClientAgentServices services = TAPClient_AgentServices();
  services.reinstateDebugStateAfterReset = ReinstateHook;
  TAPClient_SetAgentServices(&services);
}

int SeamSemihostingInitialise(DAD_AgentState* a, const RDI_HostIF* hostif) {
  // The drivers' and the client's services are set again by the library's attach and at
  // every open agent: the manager and reset recovery go back in before the core connects.
  WPBP_InstallDriverHooks();
  InstallReinstateHook();
  if (a->semihostingState != nullptr) ICEOS_Finalise(static_cast<ICEOS_State*>(a->semihostingState));
  ICEOS_State* os = ICEOS_Initialise(a, hostif);
  a->semihostingState = os;
  if (os == nullptr) return RDIError_OutOfStore;
  a->tarnSwi = os->tarnSwi;
  a->wrenSwi = os->wrenSwi;
  return 0;
}
void SeamSemihostingFinalise(DAD_AgentState* a) {
  ICEOS_Finalise(static_cast<ICEOS_State*>(a->semihostingState));
  a->semihostingState = nullptr;
}
int SeamSemihostingReset(DAD_AgentState* a) { return ICEOS_Semihosting_Reset(GetOSState(a)); }
void SeamDisableDcc(DAD_AgentState* a) { ICEOS_DisableDCCSemihosting(MH_TARN_CORE, GetOSState(a)); }
void SeamResetDcc(DAD_AgentState* a) { ICEOS_DCCSemihosting_Reset(GetOSState(a)); }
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
  seams.suspendSWBreakpointsInRegion = SeamSuspendSW;
  seams.suspendWatchpointsInRegion = SeamSuspendWatch;
  seams.suspendHWBreakpointsInRegion = SeamSuspendHW;
  seams.ensureAllPointsSet = SeamEnsure;
  seams.setBreakpoint = SeamSetBreak;
  seams.clearBreakpoint = SeamClearBreak;
  seams.readStopgateRegister = SeamReadStopgate;
  seams.writeStopgateRegister = SeamWriteStopgate;
  seams.semihostingInitialise = SeamSemihostingInitialise;
  seams.semihostingFinalise = SeamSemihostingFinalise;
  seams.semihostingReset = SeamSemihostingReset;
  seams.disableDCCSemihosting = SeamDisableDcc;
  seams.resetDCCSemihosting = SeamResetDcc;
  seams.semihostingTopOfMemory = SeamTopOfMemory;
  DAD_SetCoreSeams(state, &seams);
  WPBP_InstallDriverHooks();
  InstallReinstateHook();
}
