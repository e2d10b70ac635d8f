// The Debugcell registers of the Tarn3 and Tarn5 generic operations: registers 0 to 7 through
// the Stopgate chain, the watchpoint-unit registers 8 to 23 through the breakpoint block, the
// break on the reset vector, and the agent-core services these need.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

// What the drivers of this module take from the agent core (the breakpoint hardware
// abstraction, the breakpoint manager and a few settings). The agent core installs them; each
// missing entry has the neutral answer given.
struct Tarn35BreakServices {
    // BPHAL_ReadRegister / BPHAL_WriteRegister (wanted values) and BPHAL_ApplyBreakpoints.
    // Missing: 27.
    int (*bphalReadRegister)(BPHAL_Block* block, uint32_t unit, uint32_t reg, uint32_t* value);
    int (*bphalWriteRegister)(BPHAL_Block* block, uint32_t unit, uint32_t reg, uint32_t value);
    int (*bphalApplyBreakpoints)(BPHAL_Block* block, uint32_t all);
    // WPBP_WriteStopgateRegister, WPBP_ReapplyCurrentWptBptSettings, WPBP_SetLockedPoints:
    // agent-level statuses (256 and more on failure). Missing: 0.
    int (*wpbpWriteStopgateRegister)(WPBP_State* state, uint32_t reg, uint32_t value, uint32_t running);
    int (*wpbpReapply)(WPBP_State* state);
    int (*wpbpSetLockedPoints)(WPBP_State* state, uint32_t mask);
    // DLL_GetCacheCleanCodeAddress. Missing: 0.
    uint32_t (*cacheCleanCodeAddress)();
};

void Tarn35_SetBreakServices(const Tarn35BreakServices* services);  // copied; null restores defaults
const Tarn35BreakServices& Tarn35_BreakServices();

int Tarn3and5_ReadStopgateRegister(DADDriverHandle h, uint32_t reg, uint32_t* value);
int Tarn3and5_WriteStopgateRegister(DADDriverHandle h, uint32_t reg, const uint32_t* value);
int Tarn3and5_SetBreakOnReset(DADDriverHandle h);
int Tarn3and5_ClearBreakOnReset(DADDriverHandle h);
