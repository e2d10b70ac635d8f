// The VantorA1 cache table: a Tarn3 core without coprocessor 15, whose cache is controlled by the
// system configuration register, a memory-mapped word at the chip's special-register base (bit 1
// cache on; bits 4-5 the cache mode, 2 meaning no cache), with its tags in memory at 0x11000000.
// The register appears to the debugger as coprocessor 15 register 1; the agent reads memory with
// the cache off; the cache is invalidated by clearing tag words. Every access of the table goes
// through the driver's memory operations, in Supervisor mode.
#include <cstring>
#include <iterator>
#include <new>

#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_tables.h"

namespace {

using cp15::Fail;

constexpr uint32_t kDefaultConfigBase = 0x3FF0000;  // the special-register base unless the agent says
constexpr uint32_t kTagBase = 0x11000000;
constexpr uint32_t kCacheOn = 0x2;
constexpr uint32_t kNoCacheMode = 2;
constexpr uint32_t kTagValid = 0xC0000000u;
constexpr uint32_t kMaxTags = 256;
constexpr uint32_t kSupervisor = 0x13;

struct VantorA1Context : cp15::TableContext {
    uint32_t userWord = 0;     // what the user's program had, or the debugger last wrote
    uint32_t workingWord = 0;  // what the agent has put in the register
    bool notInOwnAccess = true;
};

VantorA1Context* Ctx(void* ctx) { return static_cast<VantorA1Context*>(ctx); }
bool CacheAvailable(uint32_t word) { return ((word >> 4) & 3) != kNoCacheMode; }
// 128 tag words, or 256 with the cache on (the tag of word i then counts from address bit 12).
uint32_t TagCount(uint32_t working) { return (working & kCacheOn) ? 256 : 128; }
uint32_t TagShift(uint32_t working) { return (working & kCacheOn) ? 12 : 11; }

// The table's own memory accesses: the inform slots stay out of them.
DriverStatus ReadWords(VantorA1Context* c, uint32_t address, uint32_t* words, uint32_t count) {
    c->notInOwnAccess = false;
    const DriverStatus r = c->generic->ReadMemoryWords(c->chain.handle, address, words, count, kSupervisor);
    c->notInOwnAccess = true;
    return r;
}

DriverStatus WriteWords(VantorA1Context* c, uint32_t address, const uint32_t* words, uint32_t count) {
    c->notInOwnAccess = false;
    const DriverStatus r = c->generic->WriteMemoryWords(c->chain.handle, address, words, count, kSupervisor);
    c->notInOwnAccess = true;
    return r;
}

// The configuration register: at the special-register base the agent keeps (read at every use: the
// debugger may move it during the session).
uint32_t ConfigBase(const VantorA1Context* c) {
    const DriverServices* s = c->chain.handle.state ? c->chain.handle.state->services : nullptr;
    return s && s->agent.specialRegisterBase ? s->agent.specialRegisterBase(c->agent) : kDefaultConfigBase;
}

DriverStatus WriteConfig(VantorA1Context* c, uint32_t word) { return WriteWords(c, ConfigBase(c), &word, 1); }

DriverStatus A1_ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t, uint8_t, uint8_t) {
    VantorA1Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (reg != 1) return Fail(c, DriverStatus::kUnsupported);
    *value = c->userWord;
    return DriverStatus::kOk;
}

DriverStatus A1_WriteRegister(void* ctx, uint32_t reg, uint32_t, uint32_t value, uint8_t, uint8_t, uint8_t) {
    VantorA1Context* c = Ctx(ctx);
    if (reg != 1) return Fail(c, DriverStatus::kUnsupported);
    const DriverStatus r = WriteConfig(c, value);
    c->userWord = c->workingWord = value;
    return r;
}

uint32_t A1_IsCacheTypeValid(void*, uint32_t selection) { return selection == cp15sel::kUnified ? 1 : 0; }
uint32_t A1_MemoryControllerType(void*) { return cp15mc::kCacheController; }

// Invalidates the valid tags whose line lies in [from, to) (every tag for the whole range).
DriverStatus InvalidateTags(VantorA1Context* c, uint64_t from, uint64_t to, bool whole) {
    // The tag area has the organisation of the word in the register, which is the working word:
    // with the cache off it holds 128 lines (the chip drops the others when the bit goes off).
    const uint32_t count = TagCount(c->workingWord), shift = TagShift(c->workingWord);
    uint32_t tags[kMaxTags] = {};
    DriverStatus r = ReadWords(c, kTagBase, tags, count);
    if (Failed(r)) return r;
    if (whole) {
        for (uint32_t i = 0; i < count; ++i) tags[i] &= ~kTagValid;
        return WriteWords(c, kTagBase, tags, count);
    }
    bool wrote = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t line = (uint64_t{tags[i] & ~kTagValid} << shift) | (16u * i);
        if (!(tags[i] & kTagValid) || line < from || line >= to) continue;
        tags[i] &= ~kTagValid;
        r = WriteWords(c, kTagBase + 4 * i, &tags[i], 1);
        wrote = true;
    }
    return wrote ? r : DriverStatus::kOk;
}

DriverStatus A1_FlushCache(void* ctx, uint32_t selection) {
    VantorA1Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (!CacheAvailable(c->workingWord)) return DriverStatus::kOk;
    return InvalidateTags(c, 0, 0, true);
}

DriverStatus A1_FlushCacheAddress(void* ctx, uint32_t selection, uint32_t address, uint32_t length) {
    VantorA1Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (!CacheAvailable(c->workingWord)) return DriverStatus::kOk;
    return InvalidateTags(c, address, uint64_t{address} + length, false);
}

DriverStatus A1_IsCacheEnabled(void* ctx, uint8_t* state) {
    *state = (Ctx(ctx)->userWord & kCacheOn) ? 3 : 0;
    return DriverStatus::kOk;
}

DriverStatus A1_EnableCache(void* ctx, uint32_t selection) {
    VantorA1Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (!CacheAvailable(c->workingWord)) return Fail(c, DriverStatus::kUnsupported);
    c->workingWord |= kCacheOn;
    return WriteConfig(c, c->workingWord);
}

DriverStatus A1_DisableCache(void* ctx, uint32_t selection) {
    VantorA1Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    c->workingWord &= ~kCacheOn;
    return WriteConfig(c, c->workingWord);
}

DriverStatus A1_CleanDataCache(void* ctx, uint32_t selection) { return A1_FlushCache(ctx, selection); }

DriverStatus A1_Preserve(void* ctx) {
    VantorA1Context* c = Ctx(ctx);
    uint32_t word = 0;
    if (!Failed(ReadWords(c, ConfigBase(c), &word, 1))) c->userWord = word;
    c->workingWord = c->userWord;
    return DriverStatus::kOk;
}

DriverStatus A1_Restore(void* ctx) {
    VantorA1Context* c = Ctx(ctx);
    return WriteConfig(c, c->userWord);
}

DriverStatus A1_PatchUp(void*) { return DriverStatus::kOk; }

// Whether [address, address + bytes) holds the whole configuration word; its offset in the range.
bool HoldsConfig(const VantorA1Context* c, uint32_t address, uint32_t bytes, uint32_t* offset) {
    const uint32_t base = ConfigBase(c);
    if (address > base || uint64_t{base} + 4 > uint64_t{address} + bytes) return false;
    *offset = base - address;
    return true;
}

DriverStatus A1_Next(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes, uint32_t,
                     uint32_t) {
    VantorA1Context* c = Ctx(ctx);
    if (!c->notInOwnAccess || !CacheAvailable(c->userWord)) return DriverStatus::kOk;
    if (write != 1) {
        // The agent never reads memory through the cache.
        return (c->workingWord & kCacheOn) ? A1_DisableCache(ctx, cp15sel::kUnified) : DriverStatus::kOk;
    }
    uint32_t offset = 0;
    if (data && HoldsConfig(c, address, bytes, &offset))
        std::memcpy(&c->userWord, static_cast<const uint8_t*>(data) + offset, 4);
    if ((c->userWord & kCacheOn) && !(c->workingWord & kCacheOn)) return A1_EnableCache(ctx, cp15sel::kUnified);
    return DriverStatus::kOk;
}

// The debugger sees the register as the user set it, not as the agent keeps it.
DriverStatus A1_Last(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes, uint32_t,
                     uint32_t) {
    VantorA1Context* c = Ctx(ctx);
    if (!c->notInOwnAccess || !CacheAvailable(c->userWord) || write == 1 || !data) return DriverStatus::kOk;
    uint32_t offset = 0;
    if (HoldsConfig(c, address, bytes, &offset))
        std::memcpy(static_cast<uint8_t*>(const_cast<void*>(data)) + offset, &c->userWord, 4);
    return DriverStatus::kOk;
}

// The cache is write-through: it holds nothing memory lacks.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kCacheOn, cp15sel::kUnified}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_VantorA1FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

}  // namespace

const cp15FunctionTable cp15_VantorA1FunctionTable = {
    .Initialise = cp15::Initialise<VantorA1Context>,
    .Finalise = cp15::Finalise<VantorA1Context>,
    .ReadRegister = A1_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<A1_WriteRegister, kCaches>,
    .IsCacheTypeValid = A1_IsCacheTypeValid,
    .MemoryControllerType = A1_MemoryControllerType,
    .FlushCache = A1_FlushCache,
    .IsCacheEnabled = A1_IsCacheEnabled,
    .EnableCache = A1_EnableCache,
    .DisableCache = A1_DisableCache,
    .FlushCacheAddress = A1_FlushCacheAddress,
    .CleanDataCache = A1_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = A1_Preserve,
    .RestoreCacheBeforeLeavingDebugState = A1_Restore,
    .PatchUpCacheAfterDataAbort = A1_PatchUp,
    .InformAboutNextAction = A1_Next,
    .InformAboutLastAction = A1_Last,
};
