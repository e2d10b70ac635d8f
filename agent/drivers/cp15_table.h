// The cache and MMU coprocessor table (cp15FunctionTable): 17 slots per core type, chosen per
// connection from the driver image. Only the slots named here are called by the Tarn3 and Tarn5
// generic operations; every call tests its slot first, because the tables stay empty until the
// cache and MMU code of each core type is built.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

// Every slot may be null: the generic operations test each one and then do without it (the
// statuses below are what a present slot answers; a failure it reports is returned by the
// generic operation that called it). `ctx` is what Initialise gave out.
struct cp15FunctionTable {
    // Opens the cache and MMU code of a connection: *cp15ContextOut gets its context. Called at
    // the end of a driver open with the family context, the connection's layers and identity,
    // the generic handle and table and the chip revision. 0, or a failure that fails the open.
    int (*Initialise)(void** cp15ContextOut, void* familyContext, SCRMan* scrman, DAD_AgentState* agent,
                      DADDriverHandle handle, const DADGenOp* genericTable, uint8_t connectId, SCSelect* scselect,
                      const ppd::ProcDesc* procDesc, uint32_t chipRevision, const RDI_HostIF* hostif);
    // Closes it (at driver close, when there is a context). Its status is ignored.
    int (*Finalise)(void* ctx);
    // Reads or writes cp15 register `reg` (word `word`, selectors s1..s3) for ReadCPRegister and
    // WriteCPRegister of coprocessor 15. 0 or a driver status. For a null slot the generic
    // operation answers kCoprocessorUnreachable, as a read without a table does, so that the
    // agent runs the transfer instruction itself.
    int (*ReadRegister)(void* ctx, uint32_t reg, uint32_t word, uint32_t* value, uint8_t s1, uint8_t s2, uint8_t s3);
    int (*WriteRegister)(void* ctx, uint32_t reg, uint32_t word, uint32_t value, uint8_t s1, uint8_t s2, uint8_t s3);
    // Non-zero when cache type `type` is valid for the core (IsCacheTypeValid).
    uint32_t (*IsCacheTypeValid)(void* ctx, uint32_t type);
    // The core's memory controller type (GetMemoryControllerType).
    uint32_t (*MemoryControllerType)(void* ctx);
    // Unused by the Tarn3 and Tarn5 generic operations.
    void* slot6;
    void* slot7;
    void* slot8;
    void* slot9;
    void* slot10;
    void* slot11;
    // On debug-state entry, before the registers are read: saves the cache state the debugger's
    // memory accesses would disturb. A failure fails the entry processing.
    int (*PreserveCacheOnDebugStateEntry)(void* ctx);
    // Before the core leaves debug state (a restart of user code, or a close in debug state):
    // puts back what PreserveCacheOnDebugStateEntry saved. A failure stops the restart (its
    // status is ignored at close).
    int (*RestoreCacheBeforeLeavingDebugState)(void* ctx);
    // After a memory access aborted: repairs the cache state the abort left.
    int (*PatchUpCacheAfterDataAbort)(void* ctx);
    // Around each memory access of the memory slots: (write flag, data, target address, byte
    // count, width code 3 words / 2 halfwords / 1 bytes, final flag of the last piece). 0 lets
    // the access go on; a failure is the memory slot's result.
    int (*InformAboutNextAction)(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                                 uint32_t width, uint32_t final);
    int (*InformAboutLastAction)(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                                 uint32_t width, uint32_t final);
};
static_assert(sizeof(cp15FunctionTable) == 17 * sizeof(void*), "cp15FunctionTable has 17 slots");
