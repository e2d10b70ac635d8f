// The cache and MMU coprocessor table (cp15FunctionTable): 17 slots per core type, chosen per
// connection from the driver image (cp15_registry.h). The family drivers call slots 0 to 5 and
// 12 to 16; slots 6 to 11 belong to the tables themselves. Every caller tests its slot first:
// the tables of some core types are still empty.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

// Cache selections of a coprocessor register access and of the cache slots.
namespace cp15sel {
inline constexpr uint32_t kData = 0;
inline constexpr uint32_t kInstruction = 1;
inline constexpr uint32_t kSecondData = 2;
inline constexpr uint32_t kSecondInstruction = 3;
inline constexpr uint32_t kUnified = 16;
inline constexpr uint32_t kNoParticular = 17;
}  // namespace cp15sel

// Who makes a register access: the debugger (RDI coprocessor read and write) or the agent and
// the drivers for themselves.
namespace cp15origin {
inline constexpr uint8_t kAgent = 0;
inline constexpr uint8_t kDebugger = 1;
}  // namespace cp15origin

// Memory controller codes of MemoryControllerType.
namespace cp15mc {
inline constexpr uint32_t kMmu1 = 1;
inline constexpr uint32_t kMmu2 = 2;
inline constexpr uint32_t kProtectionUnit = 3;
inline constexpr uint32_t kNeither = 6;
inline constexpr uint32_t kCacheController = 254;
inline constexpr uint32_t kNotKnownYet = 255;
}  // namespace cp15mc

// The transfer instructions a selector pair describes (condition always, coprocessor 15,
// register r0): read from the coprocessor, write to it.
inline constexpr uint32_t Cp15ReadInstruction(uint32_t reg, uint8_t selectorA, uint8_t selectorB) {
    return 0xEE100F10u | (reg << 16) | selectorA | (uint32_t{selectorB} << 16);
}
inline constexpr uint32_t Cp15WriteInstruction(uint32_t reg, uint8_t selectorA, uint8_t selectorB) {
    return 0xEE000F10u | (reg << 16) | selectorA | (uint32_t{selectorB} << 16);
}

// Every slot may be null: the generic operations test each one and then do without it (the
// statuses below are what a present slot answers; a failure it reports is returned by the
// generic operation that called it). `ctx` is what Initialise gave out.
struct cp15FunctionTable {
    // Opens the cache and MMU code of a connection: *cp15ContextOut gets its context. Called at
    // the end of a driver open with the family context, the connection's layers and identity,
    // the generic handle and table and the chip revision. 0, or a failure that fails the open.
    DriverStatus (*Initialise)(void** cp15ContextOut, void* familyContext, SCRMan* scrman, DAD_AgentState* agent,
                               DADDriverHandle handle, const DADGenOp* genericTable, uint8_t connectId,
                               SCSelect* scselect, const ppd::ProcDesc* procDesc, uint32_t chipRevision,
                               const RDI_HostIF* hostif);
    // Closes it (at driver close, when there is a context). Its status is ignored.
    DriverStatus (*Finalise)(void* ctx);
    // Reads or writes cp15 register `reg` (CRn 0..15) for ReadCPRegister and WriteCPRegister of
    // coprocessor 15. `selection` is the cache selection (cp15sel:: below); `selectorA` bits 0-7 and
    // `selectorB` bits 16-23 of the transfer instruction (opcode 2 and CRm; opcode 1 and CRn);
    // `origin` cp15origin::kDebugger for the debugger's own accesses, which registers saved at
    // debug-state entry answer from (and note into) the saved copies. 0 or a driver status. For a
    // null slot the generic operation answers kCoprocessorUnreachable, as a read without a table
    // does, so that the agent runs the transfer instruction itself.
    DriverStatus (*ReadRegister)(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t selectorA,
                                 uint8_t selectorB, uint8_t origin);
    DriverStatus (*WriteRegister)(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t selectorA,
                                  uint8_t selectorB, uint8_t origin);
    // Non-zero when cache selection `selection` is valid for the core (IsCacheTypeValid); a
    // flag, not a status.
    uint32_t (*IsCacheTypeValid)(void* ctx, uint32_t selection);
    // The core's memory controller code (cp15mc::; GetMemoryControllerType); not a status.
    uint32_t (*MemoryControllerType)(void* ctx);
    // Slots 6 to 11 are called by the tables themselves (through their own table, so that one
    // slot may use another); the family drivers never call them. Each answers 0 or a status;
    // a selection the core does not have gives kBadCacheSelection.
    // Invalidates the whole selected cache.
    DriverStatus (*FlushCache)(void* ctx, uint32_t selection);
    // The cache-state byte: bit 0 the data side in use, bit 1 the instruction cache on (a
    // unified cache: 3 on, 0 off).
    DriverStatus (*IsCacheEnabled)(void* ctx, uint8_t* state);
    // Turns the selected cache on or off (the control register is written only when it changes).
    DriverStatus (*EnableCache)(void* ctx, uint32_t selection);
    DriverStatus (*DisableCache)(void* ctx, uint32_t selection);
    // Invalidates the lines of the selected cache that hold [address, address + length).
    DriverStatus (*FlushCacheAddress)(void* ctx, uint32_t selection, uint32_t address, uint32_t length);
    // Writes the dirty lines of the data cache back to memory.
    DriverStatus (*CleanDataCache)(void* ctx, uint32_t selection);
    // On debug-state entry, at the end of the entry processing (after the core's registers are
    // saved): saves the cache state the debugger's memory accesses would disturb and refreshes
    // the core's byte order. A failure fails the entry processing.
    DriverStatus (*PreserveCacheOnDebugStateEntry)(void* ctx);
    // Before the core leaves debug state (a restart of user code, or a close in debug state):
    // puts back what PreserveCacheOnDebugStateEntry saved. A failure stops the restart (its
    // status is ignored at close).
    DriverStatus (*RestoreCacheBeforeLeavingDebugState)(void* ctx);
    // After a memory access in debug state aborted (the core already in abort mode): repairs the
    // cache state the abort left. 0 lets the memory slot report kDataAbort; any other status is
    // reported in its place (kDataAbortWithDetails: the debugger may read the fault registers).
    DriverStatus (*PatchUpCacheAfterDataAbort)(void* ctx);
    // Before (Next) and after (Last) each memory access of the memory slots: direction (0 read,
    // 1 write); the data (a write's source buffer, a read's buffer); the target address; byte
    // count of the whole transfer; width code 3 words / 2 halfwords / 1 bytes; flag (Next: 1 only for byte writes;
    // Last: 1 after halfword and byte transfers). 0 lets the access go on; a failure is the memory slot's result. The
    // tables act on writes only (the byte-order correction below).
    DriverStatus (*InformAboutNextAction)(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                                          uint32_t width, uint32_t flag);
    DriverStatus (*InformAboutLastAction)(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                                          uint32_t width, uint32_t flag);
};
static_assert(sizeof(cp15FunctionTable) == 17 * sizeof(void*), "cp15FunctionTable has 17 slots");
