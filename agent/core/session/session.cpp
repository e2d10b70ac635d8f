// Making and freeing the agent, open and close of the agent and the processor, and the busy answers.
#include "agent/core/session/session.h"
#include "agent/core/base/core_caps.h"

#include "agent/core/base/agent_state.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent/config/winrdi_product.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/base/host_services.h"
#include "agent/core/base/utils.h"
#include "agent/core/exec/exec_loop.h"
#include "agent/core/identify/identify.h"
#include "agent/core/info/info.h"
#include "agent/core/info/rdilib.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/points/agent_points.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/drivers/registry.h"
#include "agent/ppd/ppd_file.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "platform/debuglog.h"

namespace {

bool IsTarnCore(RDI_ModuleHandle mh) { return mh == MH_TARN_CORE; }

// Calls that answer 171 for the Tarn core only.
int BusyProxyCore(const DAD_AgentState* state, RDI_ModuleHandle mh) {
    if (state != nullptr && state->callingProxy && IsTarnCore(mh)) return RDIError_ProxyCallInProgress;
    return 0;
}

// The RDI procedures that later agent modules implement (breakpoints, execution, the
// info codes beyond logging) answer that the call is not offered; never success.
int NotYetAvailable() { return RDIError_UnimplementedMessage; }

DriverListEntry* FindKRXModule(const DAD_AgentState* state, DriverListEntry* list) {
    if (list == nullptr || !state->host->DebuggerSupportsKRX()) return nullptr;
    for (DriverListEntry* device = list->devices; device != nullptr; device = device->next)
        if (device->name != nullptr && strcasecmp(device->name, "KRX") == 0) return device;
    return nullptr;
}

// The driver image goes from the agent, and the images of the library's store with it.
void ForgetDriverImages(DAD_AgentState* state) {
    state->ident.image.reset();
    state->ident.procDesc = ppd::ProcDesc();
    if (state->driverFiles != nullptr) state->driverFiles->CleanUpConfigMemory();
}

}  // namespace

bool Session_SetUpAgent(DAD_AgentState* state) {
    state->points.marlin = MakeModuleOwned<MarlinState>();
    state->memory.readAhead = MakeModuleOwned<ReadAheadCache>();
    if (state->points.marlin == nullptr || state->memory.readAhead == nullptr) return false;
    Points_InstallHooks(state);
    Exec_InstallHooks(state);
    Info_InstallHooks(state);
    return true;
}

DAD_AgentState* AllocateStateMemory(const RDI_HostIF* hostif, const AgentHostServices* host,
                                    const AgentVectors& vectors) {
    auto* state = new (std::nothrow) DAD_AgentState{};
    if (state == nullptr) return nullptr;
    if (!Session_SetUpAgent(state)) {
        delete state;
        return nullptr;
    }
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    state->hostLittleEndian = first == 1 ? 1 : 0;
    state->host = host;
    state->vectors = vectors;
    state->agentHostIF = hostif;
    state->memory.cacheCleanCodeAddress = host->CacheCleanCodeAddress();
    state->driverFiles = host->DriverFiles();
    host->FillDriverServices(&state->driverServices);
    state->driverServices.tapop = host->Client();
    return state;
}

void DeallocateStateMemory(DAD_AgentState* state) {
    if (state == nullptr) return;
    // Whatever module state an unfinished open left behind goes with the record.
    if (state->semihost.semihostingState != nullptr && state->seams.semihostingFinalise != nullptr)
        state->seams.semihostingFinalise(state);
    if (state->exec.backOff != nullptr) BackOff_Finalise(state->exec.backOff);
    delete state;
}

// Rebuilds the driver list and checks that every driver is a Tarn core. The first
// driver's family character chooses the generic operations of the family drivers.
int SelectCoreOperations(DAD_AgentState* state) {
    DriverListEntry* list = nullptr;
    int status = state->host->RebuildDriverList(&list);
    state->driverList = status == 0 ? list : nullptr;
    if (status != 0) return DAD_MapDriverFailure(state, status);
    for (DriverListEntry* entry = list; entry != nullptr; entry = entry->next)
        if (!CoreCaps::OfDriver(entry).Known()) return RdiErrorFromDriverStatus(kSpecNotTarnCore);
    if (list == nullptr) return RdiErrorFromDriverStatus(kSpecNotTarnCore);
    const DADGenOp* table = DAD_GenOpForFamily(static_cast<char>(list->type));
    if (table == nullptr) return RdiErrorFromDriverStatus(kSpecNotTarnCore);
    state->genop = table;
    state->ident.familyCharacter = list->type;
    return 0;
}

// ---------------------------------------------------------------------------
// Open and close agent

int DAD_RDI_openagent(DAD_AgentState*& owner, const AgentHostServices* host, const AgentVectors& vectors,
                      RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                      const char** traceLibrary) {
    if (agent != nullptr) *agent = nullptr;
    if (traceLibrary != nullptr) *traceLibrary = nullptr;
    if (owner != nullptr) {
        if (owner->exec.executing) return RDIError_NotAllowedWhilstExecuting;
        if (owner->callingProxy) return RDIError_ProxyCallInProgress;
    }
    if (config != nullptr) host->SetToolConf(config);
    // A new agent starts with an empty read-ahead cache.
    if (owner != nullptr) initialise_region_table(owner);
    if (type & RDIOpen_Reopen) return 0;
    pp::DebugLog("About to allocate state");
    if (owner == nullptr) {
        owner = AllocateStateMemory(hostif, host, vectors);
        if (owner == nullptr) return RDIError_OutOfStore;
    }
    DAD_AgentState* const st = owner;
    int status = SelectCoreOperations(st);
    if (status != 0) return status;
    if ((st->host->ControllerCapabilities() & RDICapability_SDM) != 0 && st->seams.startModuleServer != nullptr)
        st->seams.startModuleServer(st, type);  // a failing module server never fails open agent
    if (agent != nullptr) *agent = MH_AGENT;
    DriverListEntry* krx = FindKRXModule(st, st->driverList);
    if (krx == nullptr) return 0;
    st->krxPresent = 1;
    st->krxTapPosition = krx->tap;
    const char* library = nullptr;
    if (!st->host->TraceConfiguration(&library)) return 0;
    // A configured trace capture library puts the trace router in front of the agent: the
    // library's edge, which holds the router, starts it.
    if (traceLibrary == nullptr) return NotYetAvailable();
    *traceLibrary = library;
    return 0;
}

int DAD_RDI_closeagent(DAD_AgentState*& owner, RDI_AgentHandle agent) {
    (void)agent;
    if (owner == nullptr) return 0;
    DAD_AgentState* const st = owner;
    if (st->exec.executing) return RDIError_NotAllowedWhilstExecuting;
    if (st->callingProxy) return RDIError_ProxyCallInProgress;
    if (st->seams.closeModuleServer != nullptr) st->seams.closeModuleServer(st);
    // Close every open module (copy: close processor edits the list).
    std::vector<RDI_ModuleHandle> open = st->openModules;
    for (RDI_ModuleHandle mh : open) {
        DAD_RDI_closeproc(st, mh);
        RemoveOpenModule(st, mh);
    }
    // A core whose open failed is not in the list but may hold its semihosting state.
    if (st->processorHostIF != nullptr) DAD_RDI_closeproc(st, MH_TARN_CORE);
    st->exec.closing = 1;
    ForgetDriverImages(st);
    // The host's configuration stays the host's: nothing reads it after its agent is closed.
    st->host->SetToolConf(nullptr);
    owner = nullptr;
    DeallocateStateMemory(st);
    return 0;
}

// ---------------------------------------------------------------------------
// Open processor

namespace {

// What an open that failed leaves: nothing of the connection, so that the TAP is free again.
void ForgetConnection(DAD_AgentState* state) {
    if (state->driverHandle.state != nullptr) DriverOf(state).Finalise();
    state->driverHandle.state = nullptr;
    state->driverInitialised = 0;
    state->scrman = nullptr;
    state->points.manager = nullptr;
    state->memory.limitsKnown = false;
    ForgetDriverImages(state);
}

}  // namespace

int ConnectToTarget(DAD_AgentState* state, int reinitialise, RDI_ModuleHandle handle) {
    int status = IdentifyTarget(state, reinitialise, handle);
    if (status == 0) return 0;
    // Warnings switched off: an error after which the session can go on (severity 1) is
    // shown and the open goes on.
    RDI_Word error = static_cast<RDI_Word>(status), severity = 0;
    if (DAD_RDI_infoproc(state, handle, RDIInfo_ErrorSeverity, &error, &severity) != 0) severity = 0;
    if (!state->host->WarningsOnStartupSetting() && severity == 1) {
        char text[201] = {};
        state->host->ErrorText(text, sizeof text, status);
        HostMessage(state->host, state->processorHostIF, text, "Warning");
        return 0;
    }
    ForgetConnection(state);
    return status;
}

int ApplyInitialDebugSettings(RDI_ModuleHandle handle, DAD_AgentState* state) {
    if (!state->exec.coreRunning) {
        if (int s = NormaliseStoppedCore(state)) return s;
    }
    bytesex_reverse(&state->utils, state->hostLittleEndian != state->ident.targetLittleEndian ? 1 : 0);
    if (int s = DriverOf(state).SetLogging(state->logLevel).Rdi(0)) return s;
    if (state->exec.coreRunning) return 0;
    RDI_Word a1 = state->semihost.semihostingVector, a2 = 0;
    if (DAD_RDI_infoproc(state, handle, RDISemiHosting_SetVector, &a1, &a2) != 0) {
        state->semihost.semihostingMode = 0;
        state->semihost.semihostingModeApplied = 0;
    }
    a1 = state->semihost.semihostingMode;
    DAD_RDI_infoproc(state, handle, RDISemiHosting_SetState, &a1, &a2);
    a1 = state->points.vectorCatchMask;
    DAD_RDI_infoproc(state, handle, RDIVector_Catch, &a1, &a2);
    return 0;
}

namespace {

// The configured values of every registered family's settings that the debugger reaches as
// properties.
void KeepFamilySettings(DAD_AgentState* st) {
    st->familySettings.clear();
    for (const FamilyLine& line : DAD_FamilyLines()) {
        if (line.settings == nullptr || line.properties == nullptr) continue;
        FamilySettingValues& kept = st->familySettings.emplace_back();
        kept.settings = line.settings;
        kept.values.assign(line.settings->settings.size(), 0);
        FamilySettings_Defaults(*line.settings, kept.values.data());
        st->host->ReadFamilySettings(*line.settings, kept.values.data());
    }
}

// Settings read afresh at every open.
void RefreshOpenSettings(DAD_AgentState* st) {
    st->memory.readAheadEnabled = st->host->ReadAheadCacheSetting() ? 1 : 0;
    InvalidateReadAhead(st);
    st->protectionOverride = 0;
    KeepFamilySettings(st);
}

// The first open of the core takes its host interface; the comms-channel handler goes 64 KiB
// below the top of memory.
void TakeCoreHostIF(DAD_AgentState* st, const RDI_HostIF* hostif) {
    st->processorHostIF = hostif;
    if (st->seams.semihostingInitialise != nullptr) st->seams.semihostingInitialise(st, hostif);
    uint32_t top = st->seams.semihostingTopOfMemory != nullptr ? st->seams.semihostingTopOfMemory(st) : 0x80000u;
    st->semihost.dccHandlerAddress = top - 0x10000u;
}

int Reopen(DAD_AgentState* st, RDI_ModuleHandle mh) {
    if (mh == MH_VR_TRACE) return 0;
    if (mh == MH_TARN_CORE && st->seams.semihostingReset != nullptr)
        if (int s = st->seams.semihostingReset(st)) return DAD_MapDriverFailure(st, s);
    return DAD_TargetStatus(st);
}

// The KRX and trace-buffer modules: each needs its hardware (a KRX unit, a core with a trace buffer) and the
// driver image.
int OpenTraceModule(DAD_AgentState* st, RDI_ModuleHandle mh) {
    const bool krx = mh == MH_KRX;
    const bool present = krx ? st->krxPresent != 0 : CoreCaps::Of(st).HasTraceBuffer();
    if (!present) return RDIError_NoSuchHandle;
    if (!st->ident.image) return RDIError_UnableToInitialise;
    int (*initialise)(DAD_AgentState*) = krx ? st->seams.krxInitialise : st->seams.traceBufferInitialise;
    int s = initialise != nullptr ? initialise(st) : NotYetAvailable();
    AddOpenModule(st, mh);
    return s;
}

// The byte order is settled before identification, so that the banner reports it. The answer
// the open gives about it: the order taken from the agent's setting, a configured order that
// differs from the debugger's, or 0.
int SettleByteOrder(DAD_AgentState* st, unsigned type) {
    const uint8_t configured = st->host->TargetEndianness();
    if (type & RDIOpen_ByteSexFromAgent) {
        st->ident.targetLittleEndian = configured != 0 ? 1 : 0;  // not configured (255) counts as little-endian
        return configured != 0 ? RDIError_LittleEndian : RDIError_BigEndian;
    }
    st->ident.targetLittleEndian = (type & RDIOpen_BigEndian) ? 0 : 1;
    if (configured != 255 && !(configured <= 1 && configured == st->ident.targetLittleEndian))
        return RDIError_WrongByteSex;
    return 0;
}

// A core found running answers with the executing form of the byte-order answer.
struct RunningAnswer {
    int byteOrder, running;
};
constexpr RunningAnswer kRunningAnswers[] = {
    {0, RDIError_Executing},
    {RDIError_LittleEndian, RDIError_ExecutingLittleEndian},
    {RDIError_BigEndian, RDIError_ExecutingBigEndian},
};

int OpenAnswer(const DAD_AgentState* st, int byteOrder) {
    if (!st->exec.coreRunning) return byteOrder;
    for (const RunningAnswer& r : kRunningAnswers)
        if (r.byteOrder == byteOrder) return r.running;
    return byteOrder;
}

// Another connection's reset of the TAP controllers (its TMS sequence through Test-Logic-Reset,
// its nTRST) makes the server answer this connection's next scan "wrong state" (TAPOp 8), which
// the scan-chain layer acknowledges, and the operation that met it fails; so does the open it was
// part of, whatever it had done. Such an open is closed and made again from the start, as the user
// would make it again, for as long as kOpenAgainMs: beside a peer that resets the chain now and
// then, an open takes a try or two.
constexpr uint32_t kOpenAgainMs = 20000;
constexpr int kMetAReset = RdiErrorFromDriverStatus(DriverStatusFromTapOp(pp::tapop::kErrChainState));

// One try of connecting, identifying and applying the debugger's settings. A try that met a reset
// leaves no connection behind.
int ConnectAndApply(DAD_AgentState* st, RDI_ModuleHandle mh) {
    if (int s = ConnectToTarget(st, 1, mh)) return s;
    AddOpenModule(st, mh);
    const int s = ApplyInitialDebugSettings(mh, st);
    if (s == kMetAReset) {
        RemoveOpenModule(st, mh);
        ForgetConnection(st);
    }
    return s;
}

// The Tarn core: connect, identify and apply the debugger's settings.
int OpenCore(DAD_AgentState* st, RDI_ModuleHandle mh, unsigned type) {
    ResetCommsChannelBuffer(st);  // no words of an earlier connection reach the debugger
    st->openTypeBit4 = (type & RDIOpen_Bit4) ? 1 : 0;
    st->exec.monitorMode = (type & RDIOpen_MonitorMode) ? 1 : 0;
    const int byteOrder = SettleByteOrder(st, type);
    const uint32_t start = pp::MonotonicMs();
    int opened = ConnectAndApply(st, mh);
    while (opened == kMetAReset && pp::MonotonicMs() - start < kOpenAgainMs) opened = ConnectAndApply(st, mh);
    if (opened != 0) return opened;
    st->host->InformConnected(1);
    if (int s = DAD_TargetStatus(st)) return s;
    return OpenAnswer(st, byteOrder);
}

}  // namespace

int DAD_RDI_openproc(DAD_AgentState* st, RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config,
                     const RDI_HostIF* hostif, RDI_DbgState* dbg_state) {
    (void)config, (void)dbg_state;
    if (st == nullptr) return RDIError_NoSuchHandle;  // no open agent
    if (st->exec.executing) return RDIError_NotAllowedWhilstExecuting;
    if (st->callingProxy) return RDIError_ProxyCallInProgress;
    if (mh != MH_TARN_CORE && mh != MH_VR_TRACE && mh != MH_KRX) return RDIError_NoSuchHandle;

    // A second open of a connected core without a close in between starts afresh: the live
    // connection is closed first (as close processor would), so that it is never lost holding
    // the TAP.
    if (mh == MH_TARN_CORE && !(type & RDIOpen_Reopen) && st->driverHandle.state != nullptr)
        DAD_RDI_closeproc(st, MH_TARN_CORE);
    RefreshOpenSettings(st);
    if (mh == MH_TARN_CORE && st->processorHostIF == nullptr) TakeCoreHostIF(st, hostif);
    if (type & RDIOpen_Reopen) return Reopen(st, mh);
    if (mh != MH_TARN_CORE) return OpenTraceModule(st, mh);
    return OpenCore(st, mh, type);
}

// ---------------------------------------------------------------------------
// Close processor

int DAD_RDI_closeproc(DAD_AgentState* st, RDI_ModuleHandle mh) {
    if (st == nullptr) return 0;
    if (int busy = BusyProxyCore(st, mh)) return busy;
    // The closing flag tells a running execute to leave its loop; then the lock is ours.
    st->exec.closing = 1;
    std::lock_guard<std::recursive_mutex> lock(st->exec.agentLock);
    st->exec.closing = 0;
    pp::tapclient::TAPOpClient* client = st->driverServices.tapop;
    const uint32_t previousTimeout = client != nullptr ? TAPOp_RPC_GetTimeout(*client) : 0;
    if (client != nullptr) TAPOp_RPC_SetTimeout(*client, kClosingTapOpTimeout);
    int result = 0;
    if (mh == MH_TARN_CORE) {
        if (st->semihost.semihostingMode == 2 && st->seams.disableDCCSemihosting != nullptr)
            st->seams.disableDCCSemihosting(st);
        // Only a connected driver is worked; a second close or one after a failed open
        // has nothing to finalise.
        if (st->driverHandle.state != nullptr && st->genop != nullptr) {
            if (!st->exec.coreRunning) {
                RestoreCodeArea(st, 0, 0xFFFFFFFFu, 0);
                Points_SuspendSoftwareBreakpoints(st, 0, 0xFFFFFFFFu);
            }
            DriverOf(st).Finalise();
        }
        st->driverHandle.state = nullptr;
        st->driverInitialised = 0;
        st->scrman = nullptr;
        st->points.manager = nullptr;
        st->memory.limitsKnown = false;
        st->memory.transferBuffer.clear();
        st->memory.codeAreaSaved = 0;
        st->memory.codeAreaInUse = 0;
        ResetCommsChannelBuffer(st);
        st->exec.coreRunning = 1;
        if (st->processorHostIF != nullptr && st->seams.semihostingFinalise != nullptr)
            st->seams.semihostingFinalise(st);
        st->processorHostIF = nullptr;
        st->host->InformConnected(0);
    } else if (mh == MH_VR_TRACE) {
        if (st->seams.traceBufferFinalise != nullptr) st->seams.traceBufferFinalise(st);
        st->traceBufferState = nullptr;
    } else if (mh == MH_KRX) {
        if (st->seams.krxFinalise != nullptr) st->seams.krxFinalise(st);
        st->krxTraceState = nullptr;
    } else {
        result = RDIError_UnimplementedMessage;
    }
    if (result == 0) RemoveOpenModule(st, mh);
    // The next open runs with the usual time-out again.
    if (client != nullptr) TAPOp_RPC_SetTimeout(*client, previousTimeout);
    return result;
}

// ---------------------------------------------------------------------------
// Info and point inquiry, answered by the info module

int DAD_RDI_infoproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2) {
    return Info_Dispatch(agent, mh, type, arg1, arg2);
}

int DAD_RDI_pointinquiryproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word* address, unsigned type,
                             unsigned datatype, RDI_Word* bound) {
    return Info_PointInquiry(agent, mh, address, type, datatype, bound);
}
