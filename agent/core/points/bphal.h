// Breakpoint hardware abstraction: per core connection, the values the agent wants in the
// breakpoint and watchpoint units and the values last written to the hardware. The manager
// writes wanted values; BPHAL_ApplyBreakpoints hands the units that changed to the family
// driver as fixed records of seven registers.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

struct DAD_AgentState;

inline constexpr uint32_t kBphalUnits = 32;
inline constexpr uint32_t kBphalRegisters = 7;

// One unit as the driver receives it: 7 wanted values, 7 register-dirty flags, unit dirty.
struct BPHAL_UnitRecord {
    uint32_t wanted[kBphalRegisters];
    uint32_t registerDirty[kBphalRegisters];
    uint32_t unitDirty;
};
static_assert(sizeof(BPHAL_UnitRecord) == 15 * sizeof(uint32_t), "unit records are 15 words");

struct BPHAL_Block {
    uint32_t shadow[kBphalUnits][kBphalRegisters];
    BPHAL_UnitRecord units[kBphalUnits];
    uint32_t A;  // breakpoint units C .. C + A - 1 (0 .. A - 1 when C is 0)
    uint32_t C;
    uint32_t B;  // watchpoint units 0 .. B - 1
    DADDriverHandle driver;
    const DADGenOp* genop;
    DAD_AgentState* owner;
};

int BPHAL_Initialise(BPHAL_Block** block, char family, uint32_t scanCheck, DAD_AgentState* owner,
                     const DADDriverHandle* driver, const DADGenOp* genop, uint32_t monitorMode, uint32_t* A,
                     uint32_t* C, uint32_t* B);
void BPHAL_Finalise(BPHAL_Block* block);
int BPHAL_ReadRegister(BPHAL_Block* block, uint32_t unit, uint32_t reg, uint32_t* value);
int BPHAL_WriteRegister(BPHAL_Block* block, uint32_t unit, uint32_t reg, uint32_t value);
void BPHAL_InvalidateCache(BPHAL_Block* block);
int BPHAL_ApplyBreakpoints(BPHAL_Block* block, uint32_t all);
void BPHAL_ShowRegisters(BPHAL_Block* block);
// True when the machine setting "NoScanCheck" exists (any content).
bool BPHAL_ReadNoScanCheckSetting();

// The units in use, in walking order: 0 .. B - 1, then C .. C + A - 1 when C is not 0;
// with C = 0 the units 0 .. A - 1. Never beyond unit 31.
bool BPHAL_UnitInUse(const BPHAL_Block* block, uint32_t unit);
