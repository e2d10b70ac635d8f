// The cache and MMU coprocessor table (cp15FunctionTable): 17 slots per core type, chosen per
// connection from the driver image. Only the slots named here are called by the Tarn3 and Tarn5
// generic operations; every call tests its slot first, because the tables stay empty until the
// cache and MMU code of each core type is built.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

struct cp15FunctionTable {
    int (*Initialise)(void** cp15ContextOut, void* familyContext, SCRMan* scrman, DAD_AgentState* agent,
                      DADDriverHandle handle, const DADGenOp* genericTable, uint8_t connectId, SCSelect* scselect,
                      const ppd::ProcDesc* procDesc, uint32_t chipRevision, const RDI_HostIF* hostif);
    int (*Finalise)(void* ctx);
    int (*ReadRegister)(void* ctx, uint32_t reg, uint32_t word, uint32_t* value, uint8_t s1, uint8_t s2, uint8_t s3);
    int (*WriteRegister)(void* ctx, uint32_t reg, uint32_t word, uint32_t value, uint8_t s1, uint8_t s2, uint8_t s3);
    uint32_t (*IsCacheTypeValid)(void* ctx, uint32_t type);
    uint32_t (*MemoryControllerType)(void* ctx);
    void* slot6;
    void* slot7;
    void* slot8;
    void* slot9;
    void* slot10;
    void* slot11;
    int (*PreserveCacheOnDebugStateEntry)(void* ctx);
    int (*RestoreCacheBeforeLeavingDebugState)(void* ctx);
    int (*PatchUpCacheAfterDataAbort)(void* ctx);
    // (write flag, data, target address, byte count, width code 3/2/1, final flag)
    int (*InformAboutNextAction)(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                                 uint32_t width, uint32_t final);
    int (*InformAboutLastAction)(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                                 uint32_t width, uint32_t final);
};
static_assert(sizeof(cp15FunctionTable) == 17 * sizeof(void*), "cp15FunctionTable has 17 slots");
