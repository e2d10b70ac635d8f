// The Tarn318r4 cache table (the Tarn318 core from revision 4): scan chain 15 addresses the
// coprocessor registers directly. Chain word, 37 bits, not reversed: bits 0-31 data, bits 32-35
// the register index, bit 36 write (1) or read (0).
#include <iterator>
#include <new>

#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_tables.h"

namespace {

using cp15::Fail;
using cp15::RequireDebugState;

constexpr uint8_t kChain = 15;
constexpr uint8_t kWordBits = 37;
// The largest index the map can give: register 8 with the high selector, 9 + 1.
constexpr uint32_t kMaxIndex = 10;
constexpr uint64_t kWriteBit = uint64_t{1} << 36;
constexpr uint32_t kCacheBit = 0x4;
// Negative, so it cannot collide with a chain index, which starts at 0.
constexpr int kRefused = -1;

struct Tarn318r4Context : cp15::TableContext {};

// The table's slots receive their context as void*; it must point to a Tarn318r4Context for this
// cast to hold.
Tarn318r4Context* Ctx(void* ctx) { return static_cast<Tarn318r4Context*>(ctx); }

// Register number and selector A -> chain index (kRefused: 27 before anything is scanned).
int IndexOf(uint32_t reg, uint8_t a, bool write) {
    // Bit 5 of selector A picks the second register of a pair; only registers 8 and 13 have one
    // here.
    const bool high = (a & 0x20) != 0;
    struct Entry {
        int read, write;
    };
    // Indexed by register number. Reads and writes differ: register 0 can only be read, registers
    // 7 and 8 can only be written.
    static constexpr Entry kMap[16] = {{0, kRefused},
                                       {1, 1},
                                       {2, 2},
                                       {3, 3},
                                       {kRefused, kRefused},
                                       {4, 4},
                                       {5, 5},
                                       {kRefused, 8},
                                       {kRefused, 9},
                                       {kRefused, kRefused},
                                       {kRefused, kRefused},
                                       {kRefused, kRefused},
                                       {kRefused, kRefused},
                                       {6, 6},
                                       {kRefused, kRefused},
                                       {kRefused, kRefused}};
    // Keeps the lookup below inside the 16 entries.
    if (reg >= 16) return kRefused;
    int index = write ? kMap[reg].write : kMap[reg].read;
    // The refusal is tested before the increment: a read of register 8 with the high selector
    // would otherwise turn -1 into 0, the index of register 0.
    if (index != kRefused && high && (reg == 8 || reg == 13)) ++index;  // 8: 9 -> 10; 13: 6 -> 7
    return index;
}

// `value` is the input of a write and the output of a read; a failed read leaves it unchanged.
DriverStatus Access(Tarn318r4Context* c, uint32_t reg, uint8_t a, bool write, uint32_t* value) {
    const int index = IndexOf(reg, a, write);
    if (index == kRefused) return cp15::Store(c->chain, DriverStatus::kUnsupported);
    if (static_cast<uint32_t>(index) > kMaxIndex) return cp15::Store(c->chain, DriverStatus::kCoprocessorUnreachable);
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (!Failed(r)) r = RequireDebugState(c);
    if (Failed(r)) return r;
    // Writing 5 to register 1 (index 1) gives 0x1100000005: write bit 36, index 1 at bit 32, data
    // 5. For a read the data bits stay zero. The index is widened first because a 32-bit value
    // cannot be shifted by 32.
    const uint64_t word = (write ? (uint64_t{*value} | kWriteBit) : 0) | (uint64_t(index) << 32);
    if (Failed(r = cp15::ScanW(c->chain, word, kWordBits, false, 0, write))) return r;
    if (write) return DriverStatus::kOk;
    uint64_t tdo = 0;
    // A read takes two scans: the first names the register, this one shifts its value out. The
    // cast below keeps bits 0-31 and drops the index and write bits.
    if (Failed(r = cp15::ScanRW(c->chain, 0, &tdo, kWordBits, false, 0, true))) return r;
    *value = static_cast<uint32_t>(tdo);
    return DriverStatus::kOk;
}

// Selection, selector B and origin are ignored: with one unified cache, each register has a single
// view, the same for agent and debugger.
DriverStatus R4_ReadRegister(void* ctx, uint32_t reg, uint32_t, uint32_t* value, uint8_t a, uint8_t, uint8_t) {
    return Access(Ctx(ctx), reg, a, false, value);
}

DriverStatus R4_WriteRegister(void* ctx, uint32_t reg, uint32_t, uint32_t value, uint8_t a, uint8_t, uint8_t) {
    Tarn318r4Context* c = Ctx(ctx);
    // The byte-order record must follow each control register value written, the agent's own
    // included, since the inform slots below work from it.
    if (reg == 1) c->order.TakeCore(value);
    return Access(c, reg, a, true, &value);
}

uint32_t R4_IsCacheTypeValid(void*, uint32_t selection) { return selection == cp15sel::kUnified ? 1 : 0; }
uint32_t R4_MemoryControllerType(void*) { return cp15mc::kMmu2; }

DriverStatus BadSelection(void* ctx) { return cp15::Store(Ctx(ctx)->chain, DriverStatus::kBadCacheSelection); }

// Writes 0 to register 7, which the map sends to index 8; the chain word is 0x1800000000. Selector
// A is 7, so its bit 5 is clear and the index is not moved on.
DriverStatus R4_FlushCache(void* ctx, uint32_t selection) {
    if (selection != cp15sel::kUnified) return BadSelection(ctx);
    return R4_WriteRegister(ctx, 7, selection, 0, 7, 7, cp15origin::kAgent);
}

DriverStatus R4_IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t v = 0;
    const DriverStatus r = R4_ReadRegister(ctx, 1, cp15sel::kUnified, &v, 0, 1, cp15origin::kAgent);
    // 3 sets both the data and the instruction bit of the state, as one cache serves both sides.
    // `*state` is left alone when the read fails.
    if (!Failed(r)) *state = (v & kCacheBit) ? 3 : 0;
    return r;
}

DriverStatus SetCacheBit(void* ctx, uint32_t selection, bool on) {
    if (selection != cp15sel::kUnified) return BadSelection(ctx);
    uint32_t v = 0;
    const DriverStatus r = R4_ReadRegister(ctx, 1, selection, &v, 0, 1, cp15origin::kAgent);
    // A cache already in the wanted state is left without a write.
    if (Failed(r) || ((v & kCacheBit) != 0) == on) return r;
    // Changes the one bit and writes the others back as read. R4_WriteRegister is called directly,
    // so the byte-order record is updated but the wrapper in the table's WriteRegister slot is not
    // passed through.
    return R4_WriteRegister(ctx, 1, selection, on ? (v | kCacheBit) : (v & ~kCacheBit), 0, 1, cp15origin::kAgent);
}

DriverStatus R4_EnableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, true); }
DriverStatus R4_DisableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, false); }
// This table has no flush by address; the whole-cache R4_FlushCache is the one way to invalidate
// lines.
DriverStatus R4_FlushCacheAddress(void* ctx, uint32_t, uint32_t, uint32_t) {
    return cp15::Store(Ctx(ctx)->chain, DriverStatus::kUnsupported);
}
DriverStatus R4_CleanDataCache(void* ctx, uint32_t) { return cp15::Store(Ctx(ctx)->chain, DriverStatus::kUnsupported); }

// Entry leaves the cache as it is and only records the control register for the byte-order steps,
// which is why R4_Restore has nothing to undo.
DriverStatus R4_Preserve(void* ctx) {
    uint32_t v = 0;
    const DriverStatus r = R4_ReadRegister(ctx, 1, cp15sel::kUnified, &v, 0, 1, cp15origin::kAgent);
    if (!Failed(r)) Ctx(ctx)->order.TakeCore(v);
    return r;
}

DriverStatus R4_Restore(void*) { return DriverStatus::kOk; }
DriverStatus R4_PatchUp(void*) { return DriverStatus::kOk; }

// The unified cache is write-through: it holds nothing memory lacks.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kCacheBit, cp15sel::kUnified}};
// Handed to WriteRegisterEmptyingCaches as a template argument in the table below, so it has to be
// a compile-time constant.
constexpr cp15::CachesTurnedOn kCaches{&cp15_Tarn318r4FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

// Fixes the selection so that the flush fits the one-argument callback in ByteOrderAccess.
DriverStatus FlushUnified(void* ctx) { return R4_FlushCache(ctx, cp15sel::kUnified); }

cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn318r4FunctionTable, ctx, cp15sel::kUnified, FlushUnified};
}

// Only the byte-order step is needed before a write; address, data and width play no part in it.
// R4_Last is its counterpart once the write is done.
DriverStatus R4_Next(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return cp15::ByteOrderBeforeWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

DriverStatus R4_Last(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return cp15::ByteOrderAfterWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

}  // namespace

// WriteRegister is the only wrapped slot: writes that come through the table pass the
// cache-emptying step, while calls inside this file go straight to R4_WriteRegister.
const cp15FunctionTable cp15_Tarn318r4FunctionTable = {
    .Initialise = cp15::Initialise<Tarn318r4Context>,
    .Finalise = cp15::Finalise<Tarn318r4Context>,
    .ReadRegister = R4_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<R4_WriteRegister, kCaches>,
    .IsCacheTypeValid = R4_IsCacheTypeValid,
    .MemoryControllerType = R4_MemoryControllerType,
    .FlushCache = R4_FlushCache,
    .IsCacheEnabled = R4_IsCacheEnabled,
    .EnableCache = R4_EnableCache,
    .DisableCache = R4_DisableCache,
    .FlushCacheAddress = R4_FlushCacheAddress,
    .CleanDataCache = R4_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = R4_Preserve,
    .RestoreCacheBeforeLeavingDebugState = R4_Restore,
    .PatchUpCacheAfterDataAbort = R4_PatchUp,
    .InformAboutNextAction = R4_Next,
    .InformAboutLastAction = R4_Last,
};
