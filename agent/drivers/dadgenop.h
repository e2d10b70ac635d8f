// The generic-operations table (DADGenOp): the contract between the agent core, which calls
// the 52 slots, and the core-family drivers, which implement them. One static table per core
// family; a null slot means the operation is not provided and callers test for it.
//
// Every slot returns a 32-bit status, 0 for success. A failing status is also left in
// DAD_QError (agent/tapclient/agent_services.h), the driver layer's process-wide last-error word.
#pragma once

#include <cstdint>

#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/agent_services.h"  // DAD_QError

struct DAD_AgentState;
struct RDI_HostIF;
struct WPBP_State;
struct BPHAL_Block;
struct SCSelect;
struct SCRMan;
struct TarnDadOp;
struct cp15FunctionTable;

// Statuses the drivers produce (texts live with the agent's error messages).
namespace dadstatus {
inline constexpr int kOk = 0;
inline constexpr int kOutOfMemory = 1;
inline constexpr int kMacroSpaceFull = 9;
inline constexpr int kInvalidScanChain = 11;
inline constexpr int kUnsupportedFamily = 24;
inline constexpr int kNotInitialised = 25;
inline constexpr int kUnsupported = 27;
inline constexpr int kNoCommsChannel = 37;
inline constexpr int kCoprocessorUnreachable = 43;
inline constexpr int kDataAbort = 45;
inline constexpr int kNotInDebugState = 56;
inline constexpr int kTapOpBase = 96;          // a TAPOp error E becomes E + 96
inline constexpr int kInterfaceTimeout = 180;  // 84 + 96, reported without a target check
// Bounded waits that ran out (the core never reached the awaited state).
inline constexpr int kWaitTimedOut = 25 + kTapOpBase;  // as the server's failed test step
}  // namespace dadstatus

// The prefix every family's per-connection driver state begins with; the common interface
// services read it whatever the family.
struct DADCommonState {
    uint8_t connectId;
    void* familyContext;
    const TarnDadOp* familyTable;
    SCSelect* scselect;
    SCRMan* scrman;
    BPHAL_Block* bphal;
    const cp15FunctionTable* cp15;
    void* cp15Context;
    ppd::ProcDesc procDesc;  // accessor of the relocated image (owned by the agent core)
    uint32_t downloadInProgress;
    uint32_t chipRevision;
    uint32_t debugcellVersion;
};

// The driver handle: one word, passed by value, pointing at the driver state.
struct DADDriverHandle {
    DADCommonState* state;
};

// The largest transfers one memory slot call accepts, and the comms-channel transfer size.
struct MaxTransferSizes {
    uint32_t wordsRead;
    uint32_t wordsWritten;
    uint32_t halfwordsRead;
    uint32_t halfwordsWritten;
    uint32_t bytesRead;
    uint32_t bytesWritten;
    uint32_t commsWords;  // at most 64
};

// Access modes of the memory slots.
inline constexpr uint32_t kAccessModeUnchanged = 0xFFFF0000u;
inline constexpr uint32_t kAccessModeSavedCpsr = 0xFFFFFFFFu;

struct KRXHandle {
    void* context;
};

struct DADGenOp {
    // 0: TAP position, agent state, ProcDesc, family character, out SCRMan handle, two words
    // passed on to the family, out driver handle, location of the core's WPBP_State pointer,
    // host interface, monitor-mode flag.
    int (*Initialise)(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                      SCRMan** scrmanOut, uint32_t word1, uint32_t word2, DADDriverHandle* handleOut,
                      WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode);
    int (*Finalise)(DADDriverHandle h);
    int (*ReadStopgateRegister)(DADDriverHandle h, uint32_t reg, uint32_t* value);
    int (*WriteStopgateRegister)(DADDriverHandle h, uint32_t reg, const uint32_t* value);
    int (*ReadTarnRegs)(DADDriverHandle h, uint32_t mask, uint32_t* values);
    int (*WriteTarnRegs)(DADDriverHandle h, uint32_t mask, const uint32_t* values);
    int (*ReadMemoryWords)(DADDriverHandle h, uint32_t address, uint32_t* buffer, uint32_t count, uint32_t mode);
    int (*WriteMemoryWords)(DADDriverHandle h, uint32_t address, const uint32_t* data, uint32_t count, uint32_t mode);
    int (*ReadMemoryBytes)(DADDriverHandle h, uint32_t address, uint8_t* buffer, uint32_t count, uint32_t mode);
    int (*WriteMemoryBytes)(DADDriverHandle h, uint32_t address, const uint8_t* data, uint32_t count, uint32_t mode);
    int (*ReadMemoryHalfwords)(DADDriverHandle h, uint32_t address, uint16_t* buffer, uint32_t count, uint32_t mode);
    int (*WriteMemoryHalfwords)(DADDriverHandle h, uint32_t address, const uint16_t* data, uint32_t count,
                                uint32_t mode);
    int (*StartExecution)(DADDriverHandle h, uint8_t syncStart, uint32_t singleStep);
    int (*StartCodeExecution)(DADDriverHandle h, uint32_t address, uint32_t singleStep, uint32_t cpsr);
    int (*SetLogging)(DADDriverHandle h, uint32_t flags);
    int (*IndicateDownloadInProgress)(DADDriverHandle h, uint32_t on);
    int (*ReadIOBit)(DADDriverHandle h, uint32_t bit, uint32_t* value);
    int (*WriteIOBit)(DADDriverHandle h, uint32_t bit, uint32_t value);
    int (*WriteSystemResetBit)(DADDriverHandle h, uint32_t asserted);
    int (*AssertTestLogicResetBit)(DADDriverHandle h, uint32_t milliseconds);
    int (*HaltExecution)(DADDriverHandle h, uint32_t* entered, uint32_t* cause, uint32_t* watchpointHit,
                         uint32_t* pc, uint32_t* cpsr);
    int (*ReadDCCData)(DADDriverHandle h, uint32_t* buffer, uint32_t maxWords, uint32_t* count);
    int (*WriteDCCData)(DADDriverHandle h, const uint32_t* words, uint32_t count, uint32_t* sent);
    int (*ResetDCC)(DADDriverHandle h);
    int (*CheckSingleStepSupport)(DADDriverHandle h);
    int (*GetMaxTransferSizes)(DADDriverHandle h, MaxTransferSizes* sizes);
    int (*SetVectorCatch)(DADDriverHandle h, uint32_t vectorBits);
    int (*ProvideBPHALState)(DADDriverHandle h, BPHAL_Block* block);
    int (*ReadTarnReg)(DADDriverHandle h, uint32_t index, uint32_t* value);
    int (*WriteTarnReg)(DADDriverHandle h, uint32_t index, uint32_t value);
    int (*WriteBackRegisters)(DADDriverHandle h);
    int (*TestForDebugStateEntry)(DADDriverHandle h, uint32_t syncCancelled, uint32_t* entered, uint32_t* cause,
                                  uint32_t* watchpointHit, uint32_t* pc, uint32_t* cpsr);
    int (*ReadPrivateFlags)(DADDriverHandle h, uint32_t* flags);
    int (*WritePrivateFlags)(DADDriverHandle h, uint32_t flags);
    int (*SetBreakOnReset)(DADDriverHandle h);
    int (*ClearBreakOnReset)(DADDriverHandle h);
    int (*GetChipType)(DADDriverHandle h, char* name, uint32_t* revision, uint32_t* debugcellVersion);
    int (*ReadCPRegister)(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1, uint8_t sel2,
                          uint8_t sel3, uint32_t* value);
    int (*WriteCPRegister)(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1, uint8_t sel2,
                           uint8_t sel3, const uint32_t* value);
    int (*IsCacheTypeValid)(DADDriverHandle h, uint32_t type, uint32_t* flag);
    int (*GetMemoryControllerType)(DADDriverHandle h, uint32_t* type);
    int (*LogString)(DADDriverHandle h, const char* text);
    int (*ReinstateAfterReset)(DADDriverHandle h);
    int (*ReservedSlot43)(DADDriverHandle h);  // always null
    int (*IsProcessorRunning)(DADDriverHandle h, uint32_t* running);
    int (*GetBreakDetails)(DADDriverHandle h, uint8_t probe, uint32_t scanCheck, uint32_t* watchUnits,
                           uint32_t* breakUnits, uint32_t* firstBreakUnit);
    int (*SetBreak)(DADDriverHandle h, uint32_t unit, const uint32_t values[7]);
    int (*SetBreaks)(DADDriverHandle h, uint32_t watchUnits, uint32_t breakUnits, uint32_t firstBreakUnit,
                     const uint32_t* values);
    int (*DbgShowBreaks)(DADDriverHandle h);
    int (*KRXInitialise)(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, uint32_t word,
                         KRXHandle* out);
    int (*KRXFinalise)(KRXHandle h);
    int (*KRXAccessReg)(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value);
};

inline constexpr int kDADGenOpSlots = 52;
static_assert(sizeof(DADGenOp) == kDADGenOpSlots * sizeof(void*), "DADGenOp has 52 slots");
