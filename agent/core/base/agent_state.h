// The state of an open agent (DAD_AgentState) and the agent's RDI procedures.
//
// One record holds everything an open agent knows: the chosen generic operations of the
// core family, the driver connection, the driver image and what identification derived
// from it, the transfer limits, the agent's code area and the flags that keep the RDI
// entries out while the core runs or a proxy call is in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/config/driver_list.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/base/driver.h"
#include "agent/core/base/exec_state.h"
#include "agent/core/base/ident_state.h"
#include "agent/core/base/info_state.h"
#include "agent/core/base/memory_state.h"
#include "agent/core/base/module_owned.h"
#include "agent/core/base/points_state.h"
#include "agent/core/base/semihost_state.h"
#include "agent/core/base/utils.h"
#include "agent/drivers/agent_services.h"
#include "agent/drivers/chip_records.h"
#include "agent/drivers/dadgenop.h"
#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_image.h"
#include "rdi/rdi.h"

struct ModuleServer;
class AgentHostServices;

// The values of one family's own settings (agent/config/family_settings.h), one word a setting.
struct FamilySettingValues {
    const FamilySettings* settings = nullptr;
    std::vector<uint32_t> values;
};

inline constexpr uint32_t kMaxDebugRegisterRanges = 40;

// The restricted RDI vectors of the library edge the agent hands out through info codes
// and module descriptions.
struct AgentVectors {
    const RDI_ProcVec* rtmCapableWhilstExecuting = nullptr;
    const RDI_ProcVec* nonRtmWhilstExecuting = nullptr;
    const RDI_ProcVec* krxWhilstExecuting = nullptr;
    const RDI_ProcVec* sdm = nullptr;
    const RDI_ProcVec* null = nullptr;
};

struct DAD_AgentState {
    const AgentHostServices* host = nullptr;  // the library hosting the agent; never null
    AgentVectors vectors;
    // The hooks the agent's modules install when the agent is made.
    AgentCoreSeams seams{};
    // The module server (made when one is first started; it goes with the agent).
    ModuleOwned<ModuleServer> moduleServer;
    ExecState exec;          // the running core, execute and step (exec/)
    IdentState ident;        // what identification learned (identify/)
    MemoryState memory;      // memory access, read-ahead and code area (memory/)
    PointsState points;      // breakpoints and vector catch (points/, exec/vector_catch.cpp)
    SemihostState semihost;  // semihosting (semihost/)
    InfoState info;          // what the info module hands out (info/)
    AgentUtils utils;        // the byte-order switch, file search and library loader (base/utils)
    // Waits of identification (null: the real sleep).
    void (*sleep)(uint32_t ms) = nullptr;

    // An agent without its module states and hooks: the session's Session_SetUpAgent makes
    // and installs them.
    DAD_AgentState();
    ~DAD_AgentState();
    DAD_AgentState(const DAD_AgentState&) = delete;
    DAD_AgentState& operator=(const DAD_AgentState&) = delete;
    uint32_t logLevel = 0;  // bit 0: log RDI calls; 3 in the low bits: also data words
    uint32_t hostLittleEndian = 1;
    DriverListEntry* driverList = nullptr;  // owned by the configuration
    // The library's driver-file store, taken from the host services when the agent is made
    // (the library owns it and keeps it past the agent); null: no driver file can be read.
    ppd::DriverFileStore* driverFiles = nullptr;
    std::vector<RDI_ModuleHandle> openModules;
    const RDI_HostIF* agentHostIF = nullptr;
    const RDI_HostIF* processorHostIF = nullptr;
    uint32_t driverInitialised = 0;
    DADDriverHandle driverHandle{nullptr};
    // What the agent hands each driver connection it opens: the library's part (filled when the
    // agent is made) and the modules' (breakpoint manager, reset recovery).
    DriverServices driverServices;
    SCRMan* scrman = nullptr;         // after every driver failure its target status is asked
    const DADGenOp* genop = nullptr;  // chosen at open agent
    void* krxTraceState = nullptr;
    void* traceBufferState = nullptr;
    const RDI_ProcVec* proxyVector = nullptr;
    RDI_ModuleHandle proxyModule = nullptr;
    uint32_t codeSequencesThroughProxy = 0;
    uint32_t callingProxy = 0;  // a proxy call is in progress: RDI entries answer 171
    uint32_t safeNonVectorAddress = 0x10000;
    uint32_t cp15CacheSelected = 0;
    uint32_t cp15CurrentMemoryArea = 0;
    uint8_t krxTapPosition = 0;
    uint32_t vectorsAbandonedWarned = 0;
    uint32_t specialRegisterBase = kSpecialRegisterBaseDefault;  // chip property (chip_records.h)
    uint32_t openTypeBit4 = 0;
    uint32_t krxPresent = 0;
    uint32_t protectionOverride = 0;
    // The values of the families' own settings the debugger reaches as properties
    // (agent/drivers/setting_properties.h): one list for each registered family that offers
    // any, read from the configuration at every open of the processor.
    std::vector<FamilySettingValues> familySettings;
};

// The agent's driver connection through its family's table (agent/core/base/driver.h).
inline DriverOps DriverOf(const DAD_AgentState* state) { return {state->genop, state->driverHandle, state->scrman}; }

// A failed driver operation: the target status of the scan-chain register layer first
// (when there is one), then the driver's status, each mapped by RdiErrorFromDriverStatus
// (agent/tapclient/dad_status.h).
int DAD_MapDriverFailure(DAD_AgentState* state, int driverStatus);
// 0, or the mapped non-zero target status.
int DAD_TargetStatus(DAD_AgentState* state);
// A failure that is an RDI error already (the breakpoint manager's, and the seams that reach it):
// the target status first, else the error as it is, never mapped again. 0 stays 0.
int DAD_RdiFailure(DAD_AgentState* state, int rdiError);

uint32_t DLL_GetRDILogLevel(const DAD_AgentState* state);
int DLL_CallingRDIProxyFn(DAD_AgentState* state, int value);
uint32_t DLL_ReturnSafeNonVectorAddress(DAD_AgentState* state);
int DLL_HasSignalBeenReceived(DAD_AgentState* state);
int DLL_IsMonitorModeSelected(DAD_AgentState* state);
uint32_t DLL_AccessCP15CacheSelected(DAD_AgentState* state, const uint32_t* newValue);
uint32_t DLL_ReturnSpecialRegisterBase(DAD_AgentState* state);
// Generic operation LogString with the text (0 without a driver).
int DLL_LogString(DAD_AgentState* state, const char* text);
uint32_t DLL_GetMMUOverride(DAD_AgentState* state);
void DLL_GetRDIProxyProcVec(DAD_AgentState* state, const RDI_ProcVec** vector, RDI_ModuleHandle* handle,
                            uint32_t* codeSequences);
// 1 when hardware points may be set while the core runs (Debugcell version 3 or later),
// 0 when not; an unknown version (all ones) answers with the code-sequences-through-proxy
// flag; a driver failure is returned mapped.
int DLL_SupportsSetHWPointsWhileRunning(DAD_AgentState* state);

void AddOpenModule(DAD_AgentState* state, RDI_ModuleHandle handle);
void RemoveOpenModule(DAD_AgentState* state, RDI_ModuleHandle handle);
bool IsModuleOpen(DAD_AgentState* state, RDI_ModuleHandle handle);

// The TAPOp call time-out while close processor runs (the previous one comes back after).
inline constexpr uint32_t kClosingTapOpTimeout = 3;

// The agent's RDI procedures (reached through the logging wrappers of the vectors).
int DAD_RDI_readproc(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes,
                     unsigned type);
int DAD_RDI_readproc_internal(DAD_AgentState* agent, RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes,
                              unsigned type);
int DAD_RDI_writeproc(DAD_AgentState* agent, RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes,
                      unsigned type);
int DAD_RDI_CPUreadproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state);
int DAD_RDI_CPUwriteproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned mode, uint32_t mask,
                         const RDI_Word* state);
int DAD_RDI_CPreadproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state);
int DAD_RDI_CPwriteproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask,
                        const RDI_Word* state);
