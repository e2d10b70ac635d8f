// The Tarn519 cache table: scan chain 15 carries a whole coprocessor transfer. Chain word, 48
// bits, not reversed: bits 0-31 data, bit 32 set in a command and set by the core when the
// transfer is done, bits 33-46 the transfer code (CRm bits 0-3, CRn bits 4-7, opcode 2 bits 8-10,
// opcode 1 bits 11-13), bit 47 write.
//
// In debug state the instruction cache is off and the debug override register (CRn 15, opcode 1
// 7) keeps the data cache out of the debugger's way; the fault registers and the control register
// are kept at entry and answer the debugger's reads until the restart writes them back.
#include <iterator>
#include <new>

#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_tables.h"

namespace {

using cp15::Fail;
using cp15::RequireDebugState;

constexpr uint8_t kChain = 15;
constexpr uint8_t kWordBits = 48;
constexpr uint8_t kCommandOffset = 32;
constexpr uint64_t kReady = uint64_t{1} << 32;
constexpr uint32_t kCommandWrite = 0x8000;  // bit 47 in the command, which starts at bit 32
constexpr uint32_t kControlMmu = 0x1, kControlData = 0x4, kControlInstr = 0x1000;
constexpr uint8_t kStateData = 0x1, kStateInstr = 0x2;
constexpr uint8_t kOverrideB = 239;      // CRn 15, opcode 1 7
constexpr uint32_t kCleanAll = 0x80000;  // CRn 15 bit 19: test and clean takes every line

struct Tarn519Context : cp15::TableContext {
    uint32_t savedOverride = 0;
    uint32_t overrideScratch = 0;
    uint32_t savedDataFault = 0, savedInstrFault = 0, savedFaultAddress = 0;
    bool instrFlushPending = false;
    uint32_t savedControl = 0;
    bool instrOffByAgent = false;
};

Tarn519Context* Ctx(void* ctx) { return static_cast<Tarn519Context*>(ctx); }

// The selectors of the transfer a register access means (the cache selection picks the side of
// registers 0, 5, 9 and 13; the debugger's register 15 is the implementation register pair).
void ReplaceSelectors(uint32_t reg, uint32_t selection, uint8_t origin, uint8_t* a, uint8_t* b) {
    const bool second = selection == cp15sel::kInstruction;
    switch (reg) {
        case 0:
            *a = second ? 0x20 : selection == cp15sel::kSecondData ? 0x40 : 0;
            break;
        case 5:
        case 13:
            *a = second ? 0x20 : 0;
            break;
        case 9:
            *a = second ? 0x20 : selection == cp15sel::kSecondData ? 0x01 : selection == 3 ? 0x21 : 0;
            break;
        case 15:
            if (origin != cp15origin::kDebugger) return;
            *b = second ? 15 : 0x2F;
            *a = second ? 0x02 : 0x01;
            return;
        default:
            return;
    }
    *b = static_cast<uint8_t>(reg);
}

uint32_t TransferCode(uint8_t a, uint8_t b) {
    return (a & 0xFu) | (uint32_t{b} & 0xFu) << 4 | ((uint32_t{a} >> 5) & 7u) << 8 | ((uint32_t{b} >> 5) & 7u) << 11;
}

// Waits for the ready bit; the value is the data of the scan that shows it. A core that never
// raises it ends the access with DriverStatus::kWaitTimedOut.
DriverStatus AwaitReady(Tarn519Context* c, uint32_t* value) {
    return cp15::PollUntilDone(c->chain, [&](bool* done) {
        uint64_t tdo = 0;
        DriverStatus r = cp15::SelectChain(c->chain, kChain);
        if (!Failed(r)) r = cp15::ScanRW(c->chain, 0, &tdo, kWordBits, false, 0, true);
        *done = !Failed(r) && (tdo & kReady) != 0;
        if (*done && value) *value = static_cast<uint32_t>(tdo);
        return r;
    });
}

DriverStatus Command(Tarn519Context* c, uint32_t code, bool write) {
    const uint64_t command = uint64_t{code} * 2 + 1 + (write ? kCommandWrite : 0);
    return cp15::ScanWAt(c->chain, command, kWordBits, kCommandOffset, false);
}

DriverStatus Entry(Tarn519Context* c, uint32_t selection) {
    DriverStatus r = RequireDebugState(c);
    if (!Failed(r) && selection == cp15sel::kUnified) r = Fail(c, DriverStatus::kBadCacheSelection);
    return r;
}

// The saved copy a debugger access of register 5 or 6 means (null for other registers).
uint32_t* SavedFaultRegister(Tarn519Context* c, uint32_t reg, uint32_t selection) {
    if (reg == 5) return selection == cp15sel::kInstruction ? &c->savedInstrFault : &c->savedDataFault;
    if (reg == 6) return &c->savedFaultAddress;
    return nullptr;
}

DriverStatus T519_ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t a, uint8_t b,
                               uint8_t origin) {
    Tarn519Context* c = Ctx(ctx);
    if (const DriverStatus r = Entry(c, selection); Failed(r)) return r;
    if (origin == cp15origin::kDebugger) {
        if (const uint32_t* saved = SavedFaultRegister(c, reg, selection)) {
            *value = *saved;
            return DriverStatus::kOk;
        }
        if (reg == 1) {
            *value = c->savedControl;
            return DriverStatus::kOk;
        }
    }
    ReplaceSelectors(reg, selection, origin, &a, &b);
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (!Failed(r)) r = Command(c, TransferCode(a, b), false);
    return Failed(r) ? r : AwaitReady(c, value);
}

// Reads back what the debugger wrote into the copy the restart writes.
void RefreshSaved(Tarn519Context* c, uint32_t reg, uint32_t selection, bool instrRemoved) {
    if (reg == 1) {
        uint32_t v = 0;
        if (!Failed(T519_ReadRegister(c, 1, cp15sel::kData, &v, 0, 1, cp15origin::kAgent)))
            c->savedControl = v | (instrRemoved ? kControlInstr : 0);
        return;
    }
    if (uint32_t* saved = SavedFaultRegister(c, reg, selection))
        T519_ReadRegister(c, reg, selection, saved, reg == 5 && selection == cp15sel::kInstruction ? 0x20 : 0,
                          static_cast<uint8_t>(reg), cp15origin::kAgent);
}

DriverStatus T519_WriteRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t a, uint8_t b,
                                uint8_t origin) {
    Tarn519Context* c = Ctx(ctx);
    if (const DriverStatus r = Entry(c, selection); Failed(r)) return r;
    if (reg == 1) c->order.TakeCore(value);
    bool instrRemoved = false;
    if (origin == cp15origin::kDebugger && reg == 1 && (value & kControlInstr)) {
        // The instruction cache stays off in debug state; the restart turns it on.
        value &= ~kControlInstr;
        c->instrOffByAgent = true;
        instrRemoved = true;
    }
    if (reg == 7 && (a == 0x6A || a == 0x6E)) {
        // Test and clean is a read on the core.
        uint32_t scratch = 0;
        return T519_ReadRegister(ctx, reg, selection, &scratch, a, b, cp15origin::kAgent);
    }
    ReplaceSelectors(reg, selection, origin, &a, &b);
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (!Failed(r)) r = cp15::ScanWAt(c->chain, value, kWordBits, 0, false);
    if (!Failed(r)) r = Command(c, TransferCode(a, b), true);
    if (!Failed(r)) r = AwaitReady(c, nullptr);
    if (!Failed(r) && origin == cp15origin::kDebugger) RefreshSaved(c, reg, selection, instrRemoved);
    return r;
}

uint32_t T519_IsCacheTypeValid(void*, uint32_t selection) { return selection <= cp15sel::kSecondInstruction ? 1 : 0; }
uint32_t T519_MemoryControllerType(void*) { return cp15mc::kMmu2; }

DriverStatus ReadControl(void* ctx, uint32_t* v) {
    return T519_ReadRegister(ctx, 1, cp15sel::kData, v, 0, 1, cp15origin::kAgent);
}

DriverStatus T519_IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t v = 0;
    DriverStatus r = ReadControl(ctx, &v);
    if (Failed(r)) return r;
    const uint32_t data = kControlMmu | kControlData;
    *state = static_cast<uint8_t>(((v & data) == data ? kStateData : 0) | ((v & kControlInstr) ? kStateInstr : 0));
    return DriverStatus::kOk;
}

DriverStatus SetCacheBit(void* ctx, uint32_t selection, bool on) {
    if (selection > cp15sel::kInstruction) return Fail(Ctx(ctx), DriverStatus::kBadCacheSelection);
    const uint32_t bit = selection == cp15sel::kData ? kControlData : kControlInstr;
    uint32_t v = 0;
    DriverStatus r = ReadControl(ctx, &v);
    if (Failed(r) || ((v & bit) != 0) == on) return r;
    return T519_WriteRegister(ctx, 1, cp15sel::kData, on ? (v | bit) : (v & ~bit), 0, 1, cp15origin::kAgent);
}

DriverStatus T519_EnableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, true); }
DriverStatus T519_DisableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, false); }

DriverStatus T519_FlushCache(void* ctx, uint32_t selection) {
    if (selection == cp15sel::kUnified) return Fail(Ctx(ctx), DriverStatus::kBadCacheSelection);
    return T519_WriteRegister(ctx, 7, selection, 0, selection == cp15sel::kData ? 0x06 : 0x05, 7, cp15origin::kAgent);
}

bool InsideOneWord(uint32_t address, uint32_t length) {
    return length != 0 && (address & ~3u) == ((address + length - 1) & ~3u);
}

DriverStatus T519_FlushCacheAddress(void* ctx, uint32_t selection, uint32_t address, uint32_t length) {
    Tarn519Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (!InsideOneWord(address, length)) return Fail(c, DriverStatus::kUnsupported);
    return T519_WriteRegister(ctx, 7, selection, address & ~3u, selection == cp15sel::kData ? 0x26 : 0x25, 7,
                              cp15origin::kAgent);
}

// Test and clean with the clean-everything bit of CRn 15 set for the one operation.
DriverStatus T519_CleanDataCache(void* ctx, uint32_t selection) {
    Tarn519Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (selection == cp15sel::kInstruction) return Fail(c, DriverStatus::kUnsupported);
    uint32_t scratch = 0;
    DriverStatus r = T519_ReadRegister(ctx, 15, cp15sel::kData, &c->overrideScratch, 0, 15, cp15origin::kAgent);
    if (!Failed(r))
        r = T519_WriteRegister(ctx, 15, cp15sel::kData, c->overrideScratch | kCleanAll, 0, 15, cp15origin::kAgent);
    if (!Failed(r)) r = T519_ReadRegister(ctx, 7, cp15sel::kData, &scratch, 0x6A, 7, cp15origin::kAgent);
    if (!Failed(r)) r = T519_WriteRegister(ctx, 15, cp15sel::kData, c->overrideScratch, 0, 15, cp15origin::kAgent);
    return r;
}

DriverStatus T519_Preserve(void* ctx) {
    Tarn519Context* c = Ctx(ctx);
    c->instrOffByAgent = false;
    c->instrFlushPending = false;
    uint8_t state = 0;
    DriverStatus r = T519_IsCacheEnabled(ctx, &state);
    if (!Failed(r)) r = ReadControl(ctx, &c->savedControl);
    if (!Failed(r) && (state & kStateInstr)) {
        r = T519_DisableCache(ctx, cp15sel::kInstruction);
        c->instrOffByAgent = !Failed(r);
    }
    // The debug override: every bit of the word on, then the override control.
    if (!Failed(r))
        r = T519_ReadRegister(ctx, 15, cp15sel::kData, &c->savedOverride, 1, kOverrideB, cp15origin::kAgent);
    if (!Failed(r))
        r = T519_WriteRegister(ctx, 15, cp15sel::kData, c->savedOverride | 63, 1, kOverrideB, cp15origin::kAgent);
    if (!Failed(r)) r = T519_WriteRegister(ctx, 15, cp15sel::kData, 5, 0, kOverrideB, cp15origin::kAgent);
    if (!Failed(r)) r = T519_ReadRegister(ctx, 5, cp15sel::kData, &c->savedDataFault, 0, 5, cp15origin::kAgent);
    if (!Failed(r))
        r = T519_ReadRegister(ctx, 5, cp15sel::kInstruction, &c->savedInstrFault, 0x20, 5, cp15origin::kAgent);
    if (!Failed(r)) r = T519_ReadRegister(ctx, 6, cp15sel::kData, &c->savedFaultAddress, 0, 6, cp15origin::kAgent);
    if (!Failed(r)) c->order.TakeCore(c->savedControl);
    return r;
}

DriverStatus T519_Restore(void* ctx) {
    Tarn519Context* c = Ctx(ctx);
    DriverStatus r = DriverStatus::kOk;
    if (c->instrOffByAgent && c->instrFlushPending) r = T519_FlushCache(ctx, cp15sel::kInstruction);
    if (!Failed(r)) c->instrFlushPending = false;
    if (!Failed(r)) r = T519_WriteRegister(ctx, 5, cp15sel::kData, c->savedDataFault, 0, 5, cp15origin::kAgent);
    if (!Failed(r))
        r = T519_WriteRegister(ctx, 5, cp15sel::kInstruction, c->savedInstrFault, 0x20, 5, cp15origin::kAgent);
    if (!Failed(r)) r = T519_WriteRegister(ctx, 6, cp15sel::kData, c->savedFaultAddress, 0, 6, cp15origin::kAgent);
    if (!Failed(r)) r = T519_WriteRegister(ctx, 15, cp15sel::kData, 0, 0, kOverrideB, cp15origin::kAgent);
    if (!Failed(r))
        r = T519_WriteRegister(ctx, 15, cp15sel::kData, c->savedOverride, 1, kOverrideB, cp15origin::kAgent);
    if (!Failed(r)) r = T519_WriteRegister(ctx, 1, cp15sel::kData, c->savedControl, 0, 1, cp15origin::kAgent);
    return r;
}

// The fault registers the debugger may read tell where the abort was.
DriverStatus T519_PatchUp(void*) { return DriverStatus::kDataAbortWithDetails; }

DriverStatus FlushData(void* ctx) { return T519_FlushCache(ctx, cp15sel::kData); }

cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn519FunctionTable, ctx, cp15sel::kData, FlushData};
}

DriverStatus T519_Next(void* ctx, uint32_t write, const void*, uint32_t address, uint32_t bytes, uint32_t, uint32_t) {
    Tarn519Context* c = Ctx(ctx);
    if (write != 1) return DriverStatus::kOk;
    DriverStatus r = cp15::ByteOrderBeforeWrite(c->order, OrderAccess(ctx), write);
    if (Failed(r) || !c->instrOffByAgent || c->instrFlushPending) return r;
    // One word invalidates its instruction line; anything longer the whole cache at the restart.
    if (InsideOneWord(address, bytes)) return T519_FlushCacheAddress(ctx, cp15sel::kInstruction, address, bytes);
    c->instrFlushPending = true;
    return DriverStatus::kOk;
}

DriverStatus T519_Last(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return cp15::ByteOrderAfterWrite(Ctx(ctx)->order, OrderAccess(ctx), write);
}

// Only the instruction cache is emptied as the debugger turns it on: the write-back data cache
// may hold dirty lines.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kControlInstr, cp15sel::kInstruction}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_Tarn519FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

}  // namespace

const cp15FunctionTable cp15_Tarn519FunctionTable = {
    .Initialise = cp15::Initialise<Tarn519Context>,
    .Finalise = cp15::Finalise<Tarn519Context>,
    .ReadRegister = T519_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<T519_WriteRegister, kCaches>,
    .IsCacheTypeValid = T519_IsCacheTypeValid,
    .MemoryControllerType = T519_MemoryControllerType,
    .FlushCache = T519_FlushCache,
    .IsCacheEnabled = T519_IsCacheEnabled,
    .EnableCache = T519_EnableCache,
    .DisableCache = T519_DisableCache,
    .FlushCacheAddress = T519_FlushCacheAddress,
    .CleanDataCache = T519_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = T519_Preserve,
    .RestoreCacheBeforeLeavingDebugState = T519_Restore,
    .PatchUpCacheAfterDataAbort = T519_PatchUp,
    .InformAboutNextAction = T519_Next,
    .InformAboutLastAction = T519_Last,
};
