// The breakpoint services the drivers take from the agent core: the breakpoint hardware
// abstraction (the wanted values of the watchpoint-unit registers and their application), the
// breakpoint manager and the cache-clean code address. The agent core fills them in the services
// it hands each connection (DriverServices::breaks, agent_services.h; the breakpoint part by
// Points_InstallHooks); the Tarn3 and Tarn5 drivers reach the watchpoint-unit registers 8 to
// 23 of the Debugcell through them.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

// Each missing entry has the neutral answer given.
struct Tarn35BreakServices {
    // BPHAL_ReadRegister / BPHAL_WriteRegister (wanted values) and BPHAL_ApplyBreakpoints.
    // Missing: 27.
    int (*bphalReadRegister)(BPHAL_Block* block, uint32_t unit, uint32_t reg, uint32_t* value);
    int (*bphalWriteRegister)(BPHAL_Block* block, uint32_t unit, uint32_t reg, uint32_t value);
    int (*bphalApplyBreakpoints)(BPHAL_Block* block, uint32_t all);
    // The point manager's WriteStopgateRegister, Reapply and SetLockedUnits (the connection's
    // manager as the open handed it; null: none): agent-level statuses (256 and more on failure).
    // Missing: 0.
    int (*wpbpWriteStopgateRegister)(WPBP_State* state, uint32_t reg, uint32_t value, uint32_t running);
    int (*wpbpReapply)(WPBP_State* state);
    int (*wpbpSetLockedPoints)(WPBP_State* state, uint32_t mask);
    // DLL_GetCacheCleanCodeAddress. Missing: 0.
    uint32_t (*cacheCleanCodeAddress)();
};
