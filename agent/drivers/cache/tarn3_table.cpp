// The Tarn3 cache table: one unified cache, reached by making the core execute coprocessor
// transfer instructions shifted through scan chain 15 (33 bits, TDI and TDO bit-reversed: bits
// 0-31 an instruction or data word, bit 32 a flag given with each word). Register reads run TAP
// macro 67, defined on the server once per connection; writes scan their words one by one.
#include <iterator>
#include <new>

#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/macro_numbers.h"
#include "agent/tapclient/tapop_client.h"
#include "protocol/macro.h"

namespace {

constexpr uint8_t kChain = 15;
constexpr uint8_t kWordBits = 33;
constexpr uint64_t kFlag = uint64_t{1} << 32;
constexpr uint32_t kCacheBit = 0x4;  // control register 1: the cache is on
constexpr uint32_t kOffByAgent = 3;

struct Tarn3Context : cp15::TableContext {
    uint32_t cacheOffByAgent = 0;  // 0, or 3 while the agent (or a debugger write) keeps the cache off
    bool macroToDefine = true;     // macro 67 is not on the server yet
    bool memoryWritten = false;    // the debugger wrote memory since the entry (the cache may be stale)
    uint32_t idRegister = 0;
    bool idRead = false;
};

Tarn3Context* Ctx(void* ctx) { return static_cast<Tarn3Context*>(ctx); }

uint32_t Filler(const Tarn3Context* c) { return c->procDesc.Nop(); }

// One step of macro 67 with every parameter but those in `variable` fixed in the definition.
DriverStatus DefineStep(const Tarn3Context* c, uint32_t procedure, uint32_t variable, const uint32_t* params) {
    const uint32_t fixed = (procedure == pp::tapop::kProcTarnAccessDR_RW ? 0x3FFu : 0xFFu) & ~variable;
    char descriptor[50];
    if (!pp::tapop::FormatMacroStepDescriptor(procedure, fixed, descriptor))
        return cp15::Store(c->chain, DriverStatus::kUnsupported);
    uint32_t values[pp::tapop::kMaxMacroParams] = {};
    for (uint32_t i = 0; i < 10; ++i) values[i] = params[i];
    uint8_t block[64];
    size_t len = 0;
    if (pp::tapop::WriteMacroParams(procedure, fixed, values, block, sizeof block, &len) != pp::tapop::kOk)
        return cp15::Store(c->chain, DriverStatus::kMacroSpaceFull);
    return cp15::Check(c->chain, cp15::RetryBusy([&] {
                           return TAPOp_DefineMacro(*c->chain.client, c->chain.conn, tapmacro::kCp15Tarn3, descriptor,
                                                    1, block, static_cast<uint32_t>(len));
                       }));
}

// Macro 67: the instruction (from the run), three fillers, the filler whose capture is the
// register value, two fillers.
DriverStatus DefineReadMacro(Tarn3Context* c) {
    cp15::RetryBusy([&] { return TAPOp_DeleteMacro(*c->chain.client, c->chain.conn, tapmacro::kCp15Tarn3); });
    const uint32_t f = Filler(c);
    // DR_W: TDI low, TDI high, TDI reversed, length, write offset, mask low, mask high, clocks.
    const uint32_t instr[10] = {0, 1, 1, kWordBits, 0, 0xFFFFFFFFu, 0xFF, 1};
    const uint32_t filler1[10] = {f, 1, 1, kWordBits, 0, 0xFFFFFFFFu, 0xFF, 1};
    const uint32_t filler0[10] = {f, 0, 1, kWordBits, 0, 0xFFFFFFFFu, 0xFF, 1};
    const uint32_t filler2[10] = {f, 1, 1, kWordBits, 0, 0xFFFFFFFFu, 0xFF, 2};
    // DR_RW: TDI low, TDI high, TDI reversed, TDO reversed, length, write offset, mask low, mask
    // high, read offset, clocks.
    const uint32_t capture[10] = {f, 1, 1, 1, kWordBits, 0, 0xFFFFFFFFu, 0xFF, 0, 1};
    constexpr uint32_t kW = pp::tapop::kProcTarnAccessDR_W, kRW = pp::tapop::kProcTarnAccessDR_RW;
    struct Step {
        uint32_t procedure;
        uint32_t variable;
        const uint32_t* params;
    } const steps[] = {{kW, 0x1, instr},  {kW, 0, filler1}, {kW, 0, filler0}, {kW, 0, filler2},
                       {kRW, 0, capture}, {kW, 0, filler1}, {kW, 0, filler1}};
    for (const Step& s : steps) {
        if (const DriverStatus r = DefineStep(c, s.procedure, s.variable, s.params); Failed(r)) return r;
    }
    c->macroToDefine = false;
    return DriverStatus::kOk;
}

DriverStatus Tarn3_ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t a, uint8_t b,
                                uint8_t origin) {
    Tarn3Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return cp15::Store(c->chain, DriverStatus::kBadCacheSelection);
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (!Failed(r) && c->macroToDefine) r = DefineReadMacro(c);
    if (Failed(r)) return r;
    uint8_t block[4];
    const uint32_t instruction = Cp15ReadInstruction(reg, a, b);
    for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(instruction >> (8 * i));
    uint8_t result[8] = {};
    uint32_t line = 0, loop = 0, size = 0;
    r = cp15::Check(c->chain, cp15::RetryBusy([&] {
                        size = sizeof result;
                        return TAPOp_RunMacro(*c->chain.client, c->chain.conn, tapmacro::kCp15Tarn3, block,
                                              sizeof block, &line, &loop, result, &size, 1, 1);
                    }));
    if (Failed(r)) return r;
    if (size < 4) return cp15::Store(c->chain, DriverStatusFromTapOp(pp::tapop::kErrResultSpace));
    uint32_t v = uint32_t{result[0]} | uint32_t{result[1]} << 8 | uint32_t{result[2]} << 16 | uint32_t{result[3]} << 24;
    if (origin == cp15origin::kDebugger && reg == 1 && c->cacheOffByAgent) v |= kCacheBit;
    *value = v;
    return DriverStatus::kOk;
}

DriverStatus Tarn3_WriteRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t a, uint8_t b,
                                 uint8_t origin) {
    Tarn3Context* c = Ctx(ctx);
    if (selection != cp15sel::kUnified) return cp15::Store(c->chain, DriverStatus::kBadCacheSelection);
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (Failed(r)) return r;
    if (reg == 1 && origin == cp15origin::kDebugger) {
        // The debugger's cache bit waits for the restart: the cache stays off in debug state.
        if (value & kCacheBit) {
            value &= ~kCacheBit;
            c->cacheOffByAgent = kOffByAgent;
        } else {
            c->cacheOffByAgent = 0;
        }
    }
    if (reg == 1) c->order.TakeCore(value);
    const uint64_t f = Filler(c);
    struct Word {
        uint64_t tdi;
        uint8_t clocks;
    } const words[] = {{Cp15WriteInstruction(reg, a, b) | kFlag, 1},
                       {f | kFlag, 1},
                       {f, 1},
                       {value, 2},
                       {f | kFlag, 1},
                       {f | kFlag, 1},
                       {f | kFlag, 1}};
    for (const Word& w : words) {
        if (Failed(r = cp15::ScanRW(c->chain, w.tdi, nullptr, kWordBits, true, w.clocks, true))) return r;
    }
    return DriverStatus::kOk;
}

uint32_t Tarn3_IsCacheTypeValid(void*, uint32_t selection) { return selection == cp15sel::kUnified ? 1 : 0; }

uint32_t Tarn3_MemoryControllerType(void* ctx) {
    const Tarn3Context* c = Ctx(ctx);
    if (!c->idRead) return cp15mc::kNotKnownYet;
    switch ((c->idRegister >> 8) & 0xF) {
        case 1:
            return cp15mc::kMmu1;
        case 2:
            return cp15mc::kMmu2;
        case 4:
            return cp15mc::kProtectionUnit;
        default:
            return cp15mc::kNotKnownYet;
    }
}

DriverStatus Tarn3_FlushCache(void* ctx, uint32_t selection) {
    return Tarn3_WriteRegister(ctx, 7, selection, 0, 7, 7, cp15origin::kAgent);
}

DriverStatus Tarn3_IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t v = 0;
    const DriverStatus r = Tarn3_ReadRegister(ctx, 1, cp15sel::kUnified, &v, 0, 1, cp15origin::kAgent);
    if (!Failed(r)) *state = (v & kCacheBit) ? 3 : 0;
    return r;
}

DriverStatus SetCacheBit(void* ctx, uint32_t selection, bool on) {
    if (selection != cp15sel::kUnified) return cp15::Store(Ctx(ctx)->chain, DriverStatus::kBadCacheSelection);
    uint32_t v = 0;
    const DriverStatus r = Tarn3_ReadRegister(ctx, 1, selection, &v, 0, 1, cp15origin::kAgent);
    if (Failed(r) || ((v & kCacheBit) != 0) == on) return r;
    return Tarn3_WriteRegister(ctx, 1, selection, on ? (v | kCacheBit) : (v & ~kCacheBit), 0, 1, cp15origin::kAgent);
}

DriverStatus Tarn3_EnableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, true); }
DriverStatus Tarn3_DisableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, false); }

DriverStatus Unsupported(void* ctx) { return cp15::Store(Ctx(ctx)->chain, DriverStatus::kUnsupported); }
DriverStatus Tarn3_FlushCacheAddress(void* ctx, uint32_t, uint32_t, uint32_t) { return Unsupported(ctx); }
DriverStatus Tarn3_CleanDataCache(void* ctx, uint32_t) { return Unsupported(ctx); }

// The processor description's cache selection byte (16 for the entry and exit to act).
uint32_t EntrySelection(const Tarn3Context* c) {
    return static_cast<uint32_t>(static_cast<int32_t>(c->procDesc.Cp15CacheSelection()));
}

DriverStatus Tarn3_Preserve(void* ctx) {
    Tarn3Context* c = Ctx(ctx);
    uint8_t state = 0;
    DriverStatus r = Tarn3_IsCacheEnabled(ctx, &state);
    if (Failed(r)) return r;
    // A description whose cache selection byte is not the unified cache leaves the cache alone.
    if (state && EntrySelection(c) == cp15sel::kUnified) {
        if (Failed(r = Tarn3_DisableCache(ctx, EntrySelection(c)))) return r;
        c->cacheOffByAgent = kOffByAgent;
    } else {
        c->cacheOffByAgent = 0;
    }
    c->memoryWritten = false;
    uint32_t v = 0;
    if (Failed(r = Tarn3_ReadRegister(ctx, 1, cp15sel::kUnified, &v, 0, 1, cp15origin::kAgent))) return r;
    c->order.TakeCore(v);
    if (!c->idRead && !Failed(Tarn3_ReadRegister(ctx, 0, cp15sel::kUnified, &c->idRegister, 0, 0, cp15origin::kAgent)))
        c->idRead = true;
    return DriverStatus::kOk;
}

// The cache comes back on as the user left it. Lines it held at the entry do not see what the
// debugger wrote while it was off: they are invalidated first.
DriverStatus Tarn3_Restore(void* ctx) {
    Tarn3Context* c = Ctx(ctx);
    if (!c->cacheOffByAgent || EntrySelection(c) != cp15sel::kUnified) return DriverStatus::kOk;
    DriverStatus r = c->memoryWritten ? Tarn3_FlushCache(ctx, cp15sel::kUnified) : DriverStatus::kOk;
    if (!Failed(r)) r = Tarn3_EnableCache(ctx, EntrySelection(c));
    if (!Failed(r)) {
        c->cacheOffByAgent = 0;
        c->memoryWritten = false;
    }
    return r;
}

DriverStatus Tarn3_PatchUp(void*) { return DriverStatus::kOk; }

// The unified cache is write-through: it holds nothing memory lacks.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kCacheBit, cp15sel::kUnified}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_Tarn3FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

DriverStatus FlushUnified(void* ctx) { return Tarn3_FlushCache(ctx, cp15sel::kUnified); }

cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn3FunctionTable, ctx, cp15sel::kUnified, FlushUnified};
}

DriverStatus Tarn3_Next(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (write == 1) Ctx(ctx)->memoryWritten = true;
    return cp15::ByteOrderBeforeWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

DriverStatus Tarn3_Last(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return cp15::ByteOrderAfterWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

}  // namespace

const cp15FunctionTable cp15_Tarn3FunctionTable = {
    .Initialise = cp15::Initialise<Tarn3Context>,
    .Finalise = cp15::Finalise<Tarn3Context>,
    .ReadRegister = Tarn3_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<Tarn3_WriteRegister, kCaches>,
    .IsCacheTypeValid = Tarn3_IsCacheTypeValid,
    .MemoryControllerType = Tarn3_MemoryControllerType,
    .FlushCache = Tarn3_FlushCache,
    .IsCacheEnabled = Tarn3_IsCacheEnabled,
    .EnableCache = Tarn3_EnableCache,
    .DisableCache = Tarn3_DisableCache,
    .FlushCacheAddress = Tarn3_FlushCacheAddress,
    .CleanDataCache = Tarn3_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = Tarn3_Preserve,
    .RestoreCacheBeforeLeavingDebugState = Tarn3_Restore,
    .PatchUpCacheAfterDataAbort = Tarn3_PatchUp,
    .InformAboutNextAction = Tarn3_Next,
    .InformAboutLastAction = Tarn3_Last,
};
