// The family operations table (TarnDadOp) a connection's common prefix points at
// (DADCommonState::familyTable): everything in which the Tarn3 and Tarn5 core families differ
// sits behind these 23 slots, below the shared generic operations. The Tarn3 and Tarn5 generic
// layer calls them; the common operations (common/dadcom.h) call SetLogging and IsInDebugState
// of a connection that has a family context. The Tarn6 and Vireo families have none.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

struct TarnDadOp {
    // 0: TAP position, ProcDesc, agent state, unused word, out family context, unused word,
    // location of the generic driver handle, generic table, out connection id (the generic
    // DADCommonState, whose first field is the id), out SCSelect, out SCRMan, location of the
    // WPBP_State pointer, host interface, out core revision, out Debugcell version, out comms
    // transfer size, monitor-mode flag.
    DriverStatus (*Initialise)(uint8_t tapPos, const ppd::ProcDesc* procDesc, DAD_AgentState* agent, uint32_t unused1,
                               void** familyContextOut, uint32_t unused2, DADDriverHandle* genericHandle,
                               const DADGenOp* genericTable, DADCommonState* connectIdOut, SCSelect** scselectOut,
                               SCRMan** scrmanOut, WPBP_State** wpbpLocation, const RDI_HostIF* hostif,
                               uint32_t* coreRevision, uint32_t* debugcellVersion, uint32_t* commsTransferSize,
                               uint32_t monitorMode);
    DriverStatus (*Finalise)(void* ctx);
    DriverStatus (*MacroiseDebugStateWait)(void* ctx, uint8_t macro);
    DriverStatus (*MacroiseTAPCommandArray)(void* ctx, uint8_t macro);
    DriverStatus (*ProcessDebugStateEntry)(void* ctx, uint32_t stoppedByRequest, uint32_t syncCancelled);
    int (*HaltExecution)(void* ctx, uint32_t userCode);
    DriverStatus (*RestartExecution)(void* ctx, uint32_t r0, uint32_t pc, uint32_t cpsr, uint8_t userCode,
                                     uint8_t sync);
    DriverStatus (*ProcessTAPCommandArray)(void* ctx);
    DriverStatus (*GetEntryPC)(void* ctx, uint32_t* pc);
    DriverStatus (*GetEntryR0)(void* ctx, uint32_t* r0);
    DriverStatus (*GetWatchpointHit)(void* ctx, uint32_t* hit);
    DriverStatus (*SetWrenState)(void* ctx, uint32_t flag);
    DriverStatus (*GetWrenState)(void* ctx, uint32_t* flag);
    DriverStatus (*ReadDCCData)(void* ctx, uint32_t* words, uint32_t room, uint32_t* count);
    DriverStatus (*WriteDCCData)(void* ctx, const uint32_t* words, uint32_t count, uint32_t* written);
    DriverStatus (*ResetDCC)(void* ctx);
    DriverStatus (*SetLogging)(void* ctx, uint32_t bits);
    DriverStatus (*SetSingleStepMode)(void* ctx, uint32_t value, uint32_t* previous);
    DriverStatus (*IsInDebugState)(void* ctx, uint32_t* flag);
    int (*TestForDebugStateEntry)(void* ctx, uint32_t userCode, uint32_t syncCancelled);
    DriverStatus (*LeaveDebugStateOnClose)(void* ctx, uint32_t jFlag, uint32_t wrenFlag, uint32_t r0, uint32_t pc);
    DriverStatus (*SetJState)(void* ctx, uint32_t flag);
    DriverStatus (*GetJState)(void* ctx, uint32_t* flag);
};

inline constexpr int kTarnDadOpSlots = 23;
static_assert(sizeof(TarnDadOp) == kTarnDadOpSlots * sizeof(void*), "TarnDadOp has 23 slots");
