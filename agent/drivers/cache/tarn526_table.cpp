// The Tarn526 cache table: a core with neither caches nor a memory management unit that the
// agent manages. Its coprocessor 15 is reached through a 39-bit scan chain 15 (not reversed)
// addressed by a 6-bit code, as the Tarn517's: bits 0-31 data, bits 32-37 the code, bit 38 write
// (1) or read (0). Only the ID (code 0) and the control register (code 2) are reachable; the
// table keeps the core's byte order for the write correction and nothing else.
#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_tables.h"

namespace {

using cp15::Fail;
using cp15::RequireDebugState;

constexpr uint8_t kChain = 15;
constexpr uint8_t kWordBits = 39;
constexpr uint64_t kWriteBit = uint64_t{1} << 38;
constexpr uint32_t kIdCode = 0, kControlCode = 2, kOperationCode = 15;
// Register 7 with this selector A names an operation the core does not support; with any other
// one, an operation the agent cannot reach.
constexpr uint8_t kNoOperation = 0x90;

// The table keeps nothing of its own.
using Tarn526Context = cp15::TableContext;

Tarn526Context* Ctx(void* ctx) { return static_cast<Tarn526Context*>(ctx); }

struct Coded {
    DriverStatus status;  // kOk: `code` names the register
    uint32_t code;
};

Coded CodeOf(uint32_t reg, uint8_t a, bool write) {
    if (reg == 0 && !write) return {DriverStatus::kOk, kIdCode};
    if (reg == 1) return {DriverStatus::kOk, kControlCode};
    if (reg == 7 && write && a != kNoOperation) return {DriverStatus::kCoprocessorUnreachable, 0};
    return {DriverStatus::kUnsupported, 0};
}

bool Scannable(uint32_t code) { return code == kIdCode || code == kControlCode || code == kOperationCode; }

// One access: the coded word, then for a read a scan of zeros whose bits 0-31 are the value. The
// chain stays selected between the two scans of a read.
DriverStatus CodeAccess(const Tarn526Context* c, uint32_t code, bool write, uint32_t* value) {
    DriverStatus r = RequireDebugState(c);
    if (Failed(r)) return r;
    if (!Scannable(code)) return Fail(c, DriverStatus::kCoprocessorUnreachable);
    if (Failed(r = cp15::SelectChain(c->chain, kChain))) return r;
    const uint64_t word = (write ? uint64_t{*value} | kWriteBit : 0) | (uint64_t{code} << 32);
    if (Failed(r = cp15::ScanW(c->chain, word, kWordBits, false, 0, write))) return r;
    if (write) return DriverStatus::kOk;
    uint64_t tdo = 0;
    if (Failed(r = cp15::ScanRW(c->chain, 0, &tdo, kWordBits, false, 0, true))) return r;
    *value = static_cast<uint32_t>(tdo);
    return DriverStatus::kOk;
}

DriverStatus T526_ReadRegister(void* ctx, uint32_t reg, uint32_t, uint32_t* value, uint8_t a, uint8_t, uint8_t) {
    Tarn526Context* c = Ctx(ctx);
    const Coded coded = CodeOf(reg, a, false);
    if (Failed(coded.status)) return Fail(c, coded.status);
    return CodeAccess(c, coded.code, false, value);
}

DriverStatus T526_WriteRegister(void* ctx, uint32_t reg, uint32_t, uint32_t value, uint8_t a, uint8_t, uint8_t) {
    Tarn526Context* c = Ctx(ctx);
    const Coded coded = CodeOf(reg, a, true);
    if (Failed(coded.status)) return Fail(c, coded.status);
    if (reg == 1) c->order.TakeCore(value);
    return CodeAccess(c, coded.code, true, &value);
}

uint32_t T526_IsCacheTypeValid(void*, uint32_t) { return 0; }
uint32_t T526_MemoryControllerType(void*) { return cp15mc::kNeither; }

// The cache slots: the core has no cache.
DriverStatus NoCache(void* ctx, uint32_t) { return Fail(Ctx(ctx), DriverStatus::kUnsupported); }
DriverStatus T526_IsCacheEnabled(void* ctx, uint8_t*) { return Fail(Ctx(ctx), DriverStatus::kUnsupported); }
DriverStatus T526_FlushCacheAddress(void* ctx, uint32_t, uint32_t, uint32_t) {
    return Fail(Ctx(ctx), DriverStatus::kUnsupported);
}

// At entry only the core's byte order is taken; nothing is saved, so nothing is put back.
DriverStatus T526_Preserve(void* ctx) {
    Tarn526Context* c = Ctx(ctx);
    uint32_t control = 0;
    if (const DriverStatus r = T526_ReadRegister(ctx, 1, cp15sel::kData, &control, 0, 1, cp15origin::kAgent); Failed(r))
        return r;
    c->order.TakeCore(control);
    return DriverStatus::kOk;
}
DriverStatus T526_Restore(void*) { return DriverStatus::kOk; }
DriverStatus T526_PatchUp(void*) { return DriverStatus::kOk; }

// The write correction needs no cache preparation.
cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn526FunctionTable, ctx, cp15sel::kData, nullptr};
}

DriverStatus T526_Next(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return cp15::ByteOrderBeforeWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

DriverStatus T526_Last(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return cp15::ByteOrderAfterWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

}  // namespace

const cp15FunctionTable cp15_Tarn526FunctionTable = {
    .Initialise = cp15::Initialise<Tarn526Context>,
    .Finalise = cp15::Finalise<Tarn526Context>,
    .ReadRegister = T526_ReadRegister,
    .WriteRegister = T526_WriteRegister,
    .IsCacheTypeValid = T526_IsCacheTypeValid,
    .MemoryControllerType = T526_MemoryControllerType,
    .FlushCache = NoCache,
    .IsCacheEnabled = T526_IsCacheEnabled,
    .EnableCache = NoCache,
    .DisableCache = NoCache,
    .FlushCacheAddress = T526_FlushCacheAddress,
    .CleanDataCache = NoCache,
    .PreserveCacheOnDebugStateEntry = T526_Preserve,
    .RestoreCacheBeforeLeavingDebugState = T526_Restore,
    .PatchUpCacheAfterDataAbort = T526_PatchUp,
    .InformAboutNextAction = T526_Next,
    .InformAboutLastAction = T526_Last,
};
