// Agent state, open and close agent, the busy answers and the seam for the RDI
// procedures that the agent-core work fills in.
#include "agent/core/agent_state.h"

#include <cstring>
#include <strings.h>
#include <new>

#include "agent/config/winrdi_specifics.h"
#include "agent/core/dll.h"
#include "platform/debuglog.h"

// Keeps the one agent state behind DAD_State and answers the RDI calls that depend on it. Open
// agent creates the state or reuses it and refreshes the driver list; close agent detaches and
// frees it. With no state the two close calls succeed, while the other module and agent calls
// apart from open agent answer RDIError_NoSuchHandle. The flags callingProxy, coreRunning,
// executing and closing then decide which calls are turned away, and those tests come before any
// output is written. The calls that get past them mostly end in NotYetAvailable; reading and
// setting the log level do their work here.
DAD_AgentState* DAD_State = nullptr;

// Indexed by status 1-3; entry 0 only fills the place, since DAD_MapStatus returns earlier for 0.
const int rdi_errors[4] = {0, RDIError_OutOfStore, RDIError_UserInterrupt, 259};

// Zero and negative values pass unchanged, 1-3 go through the table and the rest move up by 256:
// status 4 becomes 260.
int DAD_MapStatus(int status) {
  if (status <= 0) return status;
  if (status < 4) return rdi_errors[status];
  return status + 256;
}

namespace {

bool IsTarnCore(RDI_ModuleHandle mh) { return mh == MH_TARN_CORE; }

// Busy answers, given before any other work.
// Calls that answer 171 for any module while a proxy call is in progress.
int BusyAnyModule() {
  // 0 means not busy, so callers can return any other value directly. A missing state counts as
  // not busy and is reported by the callers themselves.
  if (DAD_State == nullptr) return 0;
  if (DAD_State->callingProxy) return RDIError_ProxyCallInProgress;
  return 0;
}
// Calls that answer 171 for the Tarn core only.
int BusyProxyCore(RDI_ModuleHandle mh) {
  if (DAD_State != nullptr && DAD_State->callingProxy && IsTarnCore(mh)) return RDIError_ProxyCallInProgress;
  return 0;
}
// Memory and register calls while the core runs user code.
int BusyRunning(RDI_ModuleHandle mh, bool krxExempt) {
  if (DAD_State == nullptr || !DAD_State->coreRunning) return 0;
  // With krxExempt set, the KRX module is still served while the core runs.
  if (krxExempt && mh == MH_KRX) return 0;
  return RDIError_NotAllowedWhilstExecuting;
}

// The seam for the RDI procedures that the agent-core work implements (memory,
// registers, breakpoints, execution, the info codes beyond logging): until then they
// answer that the call is not offered. They never report success.
int NotYetAvailable() { return RDIError_UnimplementedMessage; }

}  // namespace

DAD_AgentState* AllocateStateMemory(const RDI_HostIF* hostif) {
  // The braces zero the plain fields, and nothrow turns a failed allocation into null, which open
  // agent reports as RDIError_OutOfStore.
  auto* state = new (std::nothrow) DAD_AgentState{};
  if (state == nullptr) return nullptr;
  // A new state counts the core as running, so BusyRunning turns memory and register calls away
  // until this flag is cleared.
  state->coreRunning = 1;
  const uint16_t probe = 1;
  uint8_t first = 0;
  // Copies the first byte of a 16-bit 1: it is 1 on a little-endian host and 0 on a big-endian
  // one.
  std::memcpy(&first, &probe, 1);
  state->hostLittleEndian = first == 1 ? 1 : 0;
  // Only the pointer is kept, so the host interface has to outlive the state.
  state->agentHostIF = hostif;
  state->cacheCleanCodeAddress = DLL_GetCacheCleanCodeAddress();
  return state;
}

void DeallocateStateMemory(DAD_AgentState* state) { delete state; }

uint32_t DLL_GetRDILogLevel() { return DAD_State != nullptr ? DAD_State->logLevel : 0; }

// Returns the previous flag so that a caller can put it back afterwards, which lets such sections
// nest. Any value other than 0 is stored as 1.
int DLL_CallingRDIProxyFn(DAD_AgentState* state, int value) {
  if (state == nullptr) return 0;
  int old = static_cast<int>(state->callingProxy);
  state->callingProxy = value ? 1 : 0;
  return old;
}

namespace {

// Rebuilds the driver list and checks that every driver is a Tarn core. The first
// driver's family character chooses the generic operations of the family drivers.
int SelectCoreOperations(DAD_AgentState* state) {
  DriverListEntry* list = nullptr;
  int status = DLL_RebuildDrvDetails(&list);
  // After a failed rebuild the state holds null instead of a pointer to an earlier list.
  state->driverList = status == 0 ? list : nullptr;
  if (status != 0) return DAD_MapStatus(status);
  for (DriverListEntry* entry = list; entry != nullptr; entry = entry->next)
    if (!Driver_IsProcessorType(entry->type)) return DAD_MapStatus(kSpecNotTarnCore);
  // An empty list is no error; the family character is then 0.
  state->familyCharacter = list != nullptr ? list->type : 0;
  return 0;
}

// Looks only at the devices of the first driver in the list. The name matches in any letter case,
// and a debugger without KRX support gets null even if the device is there.
DriverListEntry* FindKRXModule(DriverListEntry* list) {
  if (list == nullptr || !DLL_DoesDebuggerSupportKRX()) return nullptr;
  for (DriverListEntry* device = list->devices; device != nullptr; device = device->next)
    if (strcasecmp(device->name, "KRX") == 0) return device;
  return nullptr;
}

}  // namespace

int DAD_RDI_openagent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                      RDI_DbgState* dbg_state) {
  (void)dbg_state;
  // Cleared before any test, so the refusals below leave the caller with a null handle.
  if (agent != nullptr) *agent = nullptr;
  if (DAD_State != nullptr) {
    if (DAD_State->executing) return RDIError_NotAllowedWhilstExecuting;
    if (DAD_State->callingProxy) return RDIError_ProxyCallInProgress;
  }
  // Comes before the reopen test so that a reopen takes over a new configuration too, although it
  // leaves the state and driver list alone.
  if (config != nullptr) DLL_SetToolConf(config);
  if (type & RDIOpen_Reopen) return 0;
  pp::DebugLog("About to allocate state");
  // A second open keeps the existing state, with its log level and first host interface, and only
  // refreshes the driver details.
  if (DAD_State == nullptr) {
    DAD_State = AllocateStateMemory(hostif);
    if (DAD_State == nullptr) return RDIError_OutOfStore;
  }
  int status = SelectCoreOperations(DAD_State);
  // The state stays allocated after this failure; a later open reuses it and close agent frees it.
  if (status != 0) return status;
  // The module server (controller capability 2) is started here once it exists; its
  // failures never fail open agent.
  if (agent != nullptr) *agent = MH_AGENT;
  DriverListEntry* krx = FindKRXModule(DAD_State->driverList);
  if (krx == nullptr) return 0;
  DAD_State->krxPresent = 1;
  DAD_State->krxTapPosition = krx->tap;
  const char* library = nullptr;
  // Without a configured trace library the open is complete at this point.
  if (!DLL_GetTraceConfiguration(&library)) return 0;
  // A configured trace capture library needs the trace router in front of the agent.
  return NotYetAvailable();
}

int DAD_RDI_closeagent(RDI_AgentHandle agent) {
  (void)agent;
  // Closing an agent that is not open succeeds, so a repeated close does no harm.
  if (DAD_State == nullptr) return 0;
  if (DAD_State->executing) return RDIError_NotAllowedWhilstExecuting;
  if (DAD_State->callingProxy) return RDIError_ProxyCallInProgress;
  DAD_State->closing = 1;
  DAD_AgentState* state = DAD_State;
  // The global is cleared before the memory goes, so it does not point at a deleted state.
  DAD_State = nullptr;
  DeallocateStateMemory(state);
  return 0;
}

int DAD_RDI_openproc(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                     RDI_DbgState* dbg_state) {
  (void)type, (void)config, (void)hostif, (void)dbg_state;
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (DAD_State->executing) return RDIError_NotAllowedWhilstExecuting;
  if (DAD_State->callingProxy) return RDIError_ProxyCallInProgress;
  // Open processor knows these three modules; the agent's own handle is not among them.
  if (mh != MH_TARN_CORE && mh != MH_VR_TRACE && mh != MH_KRX) return RDIError_NoSuchHandle;
  return NotYetAvailable();
}

int DAD_RDI_closeproc(RDI_ModuleHandle mh) {
  if (DAD_State == nullptr) return 0;
  if (int busy = BusyProxyCore(mh)) return busy;
  if (mh != MH_TARN_CORE && mh != MH_VR_TRACE && mh != MH_KRX) return RDIError_UnimplementedMessage;
  // Close processor: the closing flag tells a running execute to leave its loop first.
  DAD_State->closing = 1;
  // Waits until whoever holds the lock lets go. The mutex is recursive, so a thread that already
  // holds it does not block itself.
  std::lock_guard<std::recursive_mutex> lock(DAD_State->agentLock);
  // Reset under the lock; left set, it would make each later execute answer 303.
  DAD_State->closing = 0;
  return 0;
}

int DAD_RDI_readproc(RDI_ModuleHandle mh, RDI_Word, void*, unsigned* nbytes, unsigned) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyProxyCore(mh)) return busy;
  if (int busy = BusyRunning(mh, false)) return busy;
  // Set after the busy tests: a busy answer leaves the caller's count untouched, while the answer
  // below reports 0 bytes.
  if (nbytes != nullptr) *nbytes = 0;
  return NotYetAvailable();
}

int DAD_RDI_writeproc(RDI_ModuleHandle mh, const void*, RDI_Word, unsigned* nbytes, unsigned) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  // Stricter than the read call: a proxy call in progress blocks writes to every module, not just
  // to the Tarn core.
  if (int busy = BusyAnyModule()) return busy;
  if (int busy = BusyRunning(mh, false)) return busy;
  if (nbytes != nullptr) *nbytes = 0;
  return NotYetAvailable();
}

int DAD_RDI_CPUreadproc(RDI_ModuleHandle mh, unsigned, uint32_t, RDI_Word*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyProxyCore(mh)) return busy;
  // CPU register calls pass true, so KRX registers are not refused while the core runs; memory and
  // coprocessor calls pass false.
  if (int busy = BusyRunning(mh, true)) return busy;
  return NotYetAvailable();
}

int DAD_RDI_CPUwriteproc(RDI_ModuleHandle mh, unsigned, uint32_t, const RDI_Word*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyProxyCore(mh)) return busy;
  if (int busy = BusyRunning(mh, true)) return busy;
  return NotYetAvailable();
}

int DAD_RDI_CPreadproc(RDI_ModuleHandle mh, unsigned, uint32_t, RDI_Word*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyProxyCore(mh)) return busy;
  if (int busy = BusyRunning(mh, false)) return busy;
  return NotYetAvailable();
}

int DAD_RDI_CPwriteproc(RDI_ModuleHandle mh, unsigned, uint32_t, const RDI_Word*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyProxyCore(mh)) return busy;
  if (int busy = BusyRunning(mh, false)) return busy;
  return NotYetAvailable();
}

int DAD_RDI_setbreakproc(RDI_ModuleHandle mh, RDI_Word, unsigned, RDI_Word, RDI_ThreadHandle, RDI_PointHandle*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  // Only the proxy test applies, so a running core does not by itself refuse a breakpoint.
  if (int busy = BusyProxyCore(mh)) return busy;
  return NotYetAvailable();
}

int DAD_RDI_clearbreakproc(RDI_ModuleHandle, RDI_PointHandle) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  return NotYetAvailable();
}

int DAD_RDI_setwatchproc(RDI_ModuleHandle, RDI_Word, unsigned, unsigned, RDI_Word, RDI_ThreadHandle,
                         RDI_PointHandle*) {
  // The watchpoint calls, like clearing a breakpoint, test for the state alone.
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  return NotYetAvailable();
}

int DAD_RDI_clearwatchproc(RDI_ModuleHandle, RDI_PointHandle) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  return NotYetAvailable();
}

int DAD_RDI_executeproc(RDI_AgentHandle, RDI_ModuleHandle*, int, RDI_PointHandle*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyAnyModule()) return busy;
  if (DAD_State->executing) return RDIError_NotAllowedWhilstExecuting;
  // Close processor sets this flag while it waits for the lock, so no new run starts in between.
  // The step call has no such test.
  if (DAD_State->closing) return 303;
  return NotYetAvailable();
}

int DAD_RDI_stepproc(RDI_AgentHandle, RDI_ModuleHandle*, int, unsigned, RDI_PointHandle*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  if (int busy = BusyAnyModule()) return busy;
  if (DAD_State->executing) return RDIError_NotAllowedWhilstExecuting;
  return NotYetAvailable();
}

int DAD_RDI_infoproc(RDI_ModuleHandle, unsigned type, RDI_Word* arg1, RDI_Word*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  // No busy test comes first, so the log level can be read and set during a proxy call or while
  // the core runs.
  switch (type) {
    case RDIInfo_Log:
      if (arg1 == nullptr) return RDIError_BadValue;
      *arg1 = DAD_State->logLevel;
      return 0;
    case RDIInfo_SetLog:
      if (arg1 == nullptr) return RDIError_BadValue;
      DAD_State->logLevel = *arg1;
      return 0;
    default:
      return NotYetAvailable();
  }
}

int DAD_RDI_pointinquiryproc(RDI_ModuleHandle, RDI_Word*, unsigned, unsigned, RDI_Word*) {
  if (DAD_State == nullptr) return RDIError_NoSuchHandle;
  return NotYetAvailable();
}
