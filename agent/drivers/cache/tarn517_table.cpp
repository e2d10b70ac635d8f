// The Tarn517 cache table: separate write-back data and instruction caches and a memory
// management unit, reached through a 39-bit scan chain 15 (not reversed) that addresses the
// registers and operations by a 6-bit code: bits 0-31 data, bits 32-37 the code, bit 38 write (1)
// or read (0). A write completes when a later poll of code 0 reads non-zero. The agent turns both
// caches off for debug state, cleaning the data cache first with a one-instruction program that
// it downloads and runs.
#include <iterator>
#include <new>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_debug_code.h"
#include "agent/drivers/cache/cp15_tables.h"

namespace {

using cp15::Fail;
using cp15::RequireDebugState;

constexpr uint8_t kChain = 15;
constexpr uint8_t kWordBits = 39;
constexpr uint64_t kWriteBit = uint64_t{1} << 38;
// Shifted in by the second scan of a read, the one that brings the result out. With the write bit
// clear it is itself a plain read of code 48, the data side of register 0, so it changes nothing.
constexpr uint32_t kReadScanCode = 48;
constexpr uint32_t kDataCacheBit = 0x4, kMmuBit = 0x1, kInstructionCacheBit = 0x1000;
constexpr uint8_t kStateData = 1, kStateInstruction = 2;
constexpr uint32_t kCleanProgram = 0xEE070F1A;  // clean the data cache
// In bytes. T517_Next flushes the data cache from this size up: 128 bytes flush it, 127 go through
// it.
constexpr uint32_t kSmallWriteLimit = 128;
// How many polls a write may take to complete before it fails with kWaitTimedOut (the first
// poll's word is not looked at).
constexpr int kCompletionPolls = 256;

// Holds what one debug stop must remember. The saved registers stand in for the live ones towards
// the debugger until T517_Restore writes them back.
struct Tarn517Context : cp15::TableContext {
    // Both flags belong to cleanAddress and are dropped when that address changes.
    bool cleanDownloaded = false, cleanFailed = false;
    uint32_t cleanAddress = 0;
    // A mask of kStateData and kStateInstruction: the caches that were on at entry, plus those the
    // debugger has turned on since.
    uint8_t stateAtEntry = 0;
    uint32_t savedControl = 0, savedFaultStatus = 0, savedFaultAddress = 0;
    // Set by T517_Next before a memory write, so that T517_Restore empties the instruction cache
    // before it comes back on.
    bool flushNeeded = false;
    // True while the driver itself writes target memory. T517_Next and T517_Last then return at
    // once, which keeps such a write from starting cache work of its own.
    bool ownWrite = false;
};

Tarn517Context* Ctx(void* ctx) { return static_cast<Tarn517Context*>(ctx); }

// ---- codes ----

struct Coded {
    DriverStatus status;  // kOk: `code` names the register or operation
    uint32_t code;
};
constexpr Coded Code(uint32_t code) { return {DriverStatus::kOk, code}; }
constexpr Coded Refused(DriverStatus status) { return {status, 0}; }

struct SelectorCode {
    uint8_t selectorA;
    uint32_t code;
};
constexpr SelectorCode kRegister7[] = {{0x15, 33}, {0x16, 35}, {0x17, 32}, {0x1A, 42}, {0x35, 34}, {0x36, 36},
                                       {0x3A, 37}, {0x3E, 38}, {0x56, 39}, {0x5A, 40}, {0x5E, 41}, {0x9A, 43}};
constexpr SelectorCode kRegister8[] = {{0x15, 25}, {0x16, 27}, {0x17, 24}, {0x35, 26}, {0x36, 28}};
constexpr SelectorCode kRegister15[] = {{0x11, 17}, {0x12, 18}, {0x13, 19}, {0x14, 20}, {0x18, 16}};

// The first match wins. A selector missing from the table gives kIllegalBank, so no code is
// scanned for it.
template <size_t N>
Coded BySelector(const SelectorCode (&table)[N], uint8_t a) {
    for (const SelectorCode& e : table)
        if (e.selectorA == a) return Code(e.code);
    return Refused(DriverStatus::kIllegalBank);
}

Coded BySide(uint32_t selection, uint32_t data, uint32_t instruction) {
    if (selection == cp15sel::kData) return Code(data);
    if (selection == cp15sel::kInstruction) return Code(instruction);
    return Refused(DriverStatus::kBadCacheSelection);
}

// Maps a register access to its scan code without touching the target. A refusal is only returned
// here, and the caller passes it to Fail. Selection matters for registers 0 and 10, and the
// selector a for 7, 8 and 15; elsewhere they are ignored.
Coded CodeOf(uint32_t reg, uint32_t selection, uint8_t a, bool write) {
    switch (reg) {
        case 0:
            return write ? Refused(DriverStatus::kRegisterReadOnly) : BySide(selection, 48, 56);
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 13:
            // For example, register 1 becomes code 49 and register 13 becomes code 61.
            return Code(48 + reg);
        case 10:
            return BySide(selection, 58, 55);
        case 7:
            if (!write) return Refused(DriverStatus::kUnsupported);
            // Selector 0x3D is picked out before the table search so that it gets its own status
            // instead of kIllegalBank.
            return a == 0x3D ? Refused(DriverStatus::kCoprocessorUnreachable) : BySelector(kRegister7, a);
        case 8:
            return write ? BySelector(kRegister8, a) : Refused(DriverStatus::kUnsupported);
        case 15:
            // Code 16 can be read through this selector, so only the write is turned away before
            // the lookup.
            if (write && a == 0x18) return Refused(DriverStatus::kRegisterReadOnly);
            return BySelector(kRegister15, a);
        default:
            return Refused(DriverStatus::kUnsupported);
    }
}

// ---- chain access ----

// Polls code 0 until a word after the first reads non-zero.
DriverStatus AwaitCompletion(const Tarn517Context* c) {
    for (int n = 0; n < kCompletionPolls; ++n) {
        uint64_t tdo = 0;
        // The word sent is all zero: code 0 with the write bit clear, hence a read.
        if (const DriverStatus r = cp15::ScanRW(c->chain, 0, &tdo, kWordBits, false, 0, false); Failed(r)) return r;
        // The answer to a request comes out with the following scan, so the first word cannot
        // answer the first poll. The cast keeps the 32 data bits and drops the code and write
        // bits. With 256 polls, at most 255 words are examined.
        if (n > 0 && static_cast<uint32_t>(tdo) != 0) return DriverStatus::kOk;
    }
    return Fail(c, DriverStatus::kWaitTimedOut);
}

// For a write, *value is the input and the call returns after the completion poll. For a read,
// *value is filled only once both scans have succeeded, and is left alone on failure.
DriverStatus CodeAccess(const Tarn517Context* c, uint32_t code, bool write, uint32_t* value) {
    DriverStatus r = RequireDebugState(c);
    if (!Failed(r)) r = cp15::SelectChain(c->chain, kChain);
    if (Failed(r)) return r;
    // Writing 1 to code 49 gives 0x7100000001: 0x31 for the code plus 0x40 for the write bit,
    // above the data. Reading the same code gives 0x31FFFFFFFF, the data bits being all ones.
    const uint64_t word = (write ? uint64_t{*value} | kWriteBit : 0xFFFFFFFFu) | (uint64_t{code} << 32);
    if (Failed(r = cp15::ScanW(c->chain, word, kWordBits, false, 0, write))) return r;
    if (write) return AwaitCompletion(c);
    uint64_t tdo = 0;
    // A read takes two scans: the first names the code, and this one shifts the data out.
    if (Failed(r = cp15::ScanRW(c->chain, uint64_t{kReadScanCode} << 32, &tdo, kWordBits, false, 0, true))) return r;
    *value = static_cast<uint32_t>(tdo);
    return DriverStatus::kOk;
}

// ---- slots ----

DriverStatus T517_ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t a, uint8_t,
                               uint8_t origin) {
    Tarn517Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    // The live control register has its cache bits cleared while the target is stopped, so the
    // debugger is given the saved copies: the values from entry or those it has written since. The
    // agent's own reads go on to the chain.
    if (origin == cp15origin::kDebugger && (reg == 1 || reg == 5 || reg == 6)) {
        *value = reg == 1 ? c->savedControl : reg == 5 ? c->savedFaultStatus : c->savedFaultAddress;
        return DriverStatus::kOk;
    }
    const Coded coded = CodeOf(reg, selection, a, false);
    if (Failed(coded.status)) return Fail(c, coded.status);
    if (const DriverStatus r = CodeAccess(c, coded.code, false, value); Failed(r)) return r;
    // The read is written back to the same code.
    uint32_t again = *value;
    // Because this is a write, a read also waits for completion. A timeout here fails the read
    // although *value already holds the data.
    return CodeAccess(c, coded.code, true, &again);
}

DriverStatus T517_CleanDataCache(void* ctx, uint32_t selection);

// The data cache is cleaned when the debugger turns it on: what it holds must reach memory,
// which the debugger's accesses reach with the cache off. A clean that could not run is not a
// failure (its download failure is shown).
DriverStatus CleanTolerated(Tarn517Context* c) {
    return cp15::CleanTolerated(c->chain.handle, c->hostif, T517_CleanDataCache(c, cp15sel::kData));
}

DriverStatus T517_WriteRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t a, uint8_t,
                                uint8_t origin) {
    Tarn517Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    // Taken from either origin and before the cache bits are masked off below, so order sees the
    // value as requested.
    if (reg == 1) c->order.TakeCore(value);
    if (origin == cp15origin::kDebugger) {
        // Nothing reaches the target now; T517_Restore writes these copies to the chain.
        if (reg == 5 || reg == 6) {
            (reg == 5 ? c->savedFaultStatus : c->savedFaultAddress) = value;
            return DriverStatus::kOk;
        }
        if (reg == 1) {
            if (value & kInstructionCacheBit) c->stateAtEntry |= kStateInstruction;
            // The clean runs when the data cache goes from off to on in stateAtEntry. Further
            // writes with the bit still set skip it.
            if ((value & kDataCacheBit) && !(c->stateAtEntry & kStateData)) {
                c->stateAtEntry |= kStateData;
                if (const DriverStatus r = CleanTolerated(c); Failed(r)) return r;
            }
            // The full value must be saved before the mask. With 0x1005, savedControl keeps
            // 0x1005, both state bits are set, and the target receives 0x1, leaving both caches
            // off until T517_Restore.
            c->savedControl = value;
            value &= ~(kInstructionCacheBit | kDataCacheBit);
        }
    }
    // Agent writes arrive here unmasked, which is how SetCacheBit and T517_Restore can really turn
    // a cache on.
    const Coded coded = CodeOf(reg, selection, a, true);
    if (Failed(coded.status)) return Fail(c, coded.status);
    return CodeAccess(c, coded.code, true, &value);
}

uint32_t T517_IsCacheTypeValid(void*, uint32_t selection) {
    return selection == cp15sel::kData || selection == cp15sel::kInstruction ? 1 : 0;
}
uint32_t T517_MemoryControllerType(void*) { return cp15mc::kMmu2; }

// Writes 0 to register 7, with selector 0x16 (code 35) for data or 0x15 (code 33) for
// instructions. No clean comes first, so dirty data lines must have been written out beforehand.
DriverStatus T517_FlushCache(void* ctx, uint32_t selection) {
    if (selection == cp15sel::kUnified) return Fail(Ctx(ctx), DriverStatus::kBadCacheSelection);
    const uint8_t a = selection == cp15sel::kData ? 0x16 : 0x15;
    return T517_WriteRegister(ctx, 7, selection, 0, a, 7, cp15origin::kAgent);
}

// Reads the live register, not the saved copy. The data cache counts as on only if the MMU is on
// too: 0x1004 reports the instruction cache alone, 0x1005 reports both.
DriverStatus T517_IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t v = 0;
    DriverStatus r = T517_ReadRegister(ctx, 1, cp15sel::kData, &v, 0, 1, cp15origin::kAgent);
    if (Failed(r)) return r;
    const bool data = (v & kMmuBit) && (v & kDataCacheBit);
    *state = static_cast<uint8_t>((data ? kStateData : 0) | ((v & kInstructionCacheBit) ? kStateInstruction : 0));
    return DriverStatus::kOk;
}

// Changes one bit of the live control register by reading, altering and writing it. Using the
// agent origin leaves savedControl and stateAtEntry untouched, so a temporary switch does not
// alter what T517_Restore puts back.
DriverStatus SetCacheBit(void* ctx, uint32_t selection, bool on) {
    Tarn517Context* c = Ctx(ctx);
    if (selection != cp15sel::kData && selection != cp15sel::kInstruction)
        return Fail(c, DriverStatus::kBadCacheSelection);
    const uint32_t bit = selection == cp15sel::kData ? kDataCacheBit : kInstructionCacheBit;
    uint32_t v = 0;
    DriverStatus r = T517_ReadRegister(ctx, 1, cp15sel::kData, &v, 0, 1, cp15origin::kAgent);
    // Returns a read failure, or kOk without a write when the bit is already as wanted.
    if (Failed(r) || ((v & bit) != 0) == on) return r;
    return T517_WriteRegister(ctx, 1, cp15sel::kData, on ? (v | bit) : (v & ~bit), 0, 1, cp15origin::kAgent);
}

DriverStatus T517_EnableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, true); }
DriverStatus T517_DisableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, false); }

DriverStatus T517_FlushCacheAddress(void* ctx, uint32_t selection, uint32_t, uint32_t) {
    return Fail(Ctx(ctx),
                selection == cp15sel::kUnified ? DriverStatus::kBadCacheSelection : DriverStatus::kUnsupported);
}

DriverStatus T517_CleanDataCache(void* ctx, uint32_t selection) {
    Tarn517Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (selection == cp15sel::kInstruction) return Fail(c, DriverStatus::kUnsupported);
    const uint32_t a = cp15::CleanCodeAddress(c->chain.handle);
    // A new address needs a new download, and also lifts an earlier failure.
    if (a != c->cleanAddress) {
        c->cleanAddress = a;
        c->cleanDownloaded = c->cleanFailed = false;
    }
    // A failed download is not tried again at the same address; later calls fail here without
    // touching memory.
    if (c->cleanFailed) return Fail(c, DriverStatus::kCacheOperationFailed);
    if (!c->cleanDownloaded) {
        // With address 0 nothing is downloaded or run, and the caller gets kOk although no line
        // was cleaned.
        if (a == 0) return DriverStatus::kOk;
        c->ownWrite = true;
        const DriverStatus r = cp15::DownloadCode(c->chain.handle, c->generic, a, &kCleanProgram, 1);
        // Cleared before the result is looked at, so a failed download cannot leave later debugger
        // writes ignored by T517_Next.
        c->ownWrite = false;
        if (Failed(r)) {
            c->cleanFailed = true;
            return Fail(c, DriverStatus::kCleanCodeNotWritten);
        }
        c->cleanDownloaded = true;
    }
    // The program is one 4-byte instruction, so a + 4 is the address just past it.
    if (Failed(cp15::RunCode(c->chain.handle, c->generic, a, a + 4)))
        return Fail(c, DriverStatus::kCacheOperationFailed);
    return DriverStatus::kOk;
}

DriverStatus T517_Preserve(void* ctx) {
    Tarn517Context* c = Ctx(ctx);
    // Stays 0 until every step below has succeeded. After a failure T517_Next therefore treats the
    // data cache as having been off.
    c->stateAtEntry = 0;
    c->flushNeeded = false;
    uint8_t state = 0;
    DriverStatus r = T517_IsCacheEnabled(ctx, &state);
    // Must come before either cache is disabled, or the cleared bits would be saved and restored.
    if (!Failed(r)) r = T517_ReadRegister(ctx, 1, cp15sel::kData, &c->savedControl, 0, 1, cp15origin::kAgent);
    if (!Failed(r) && (state & kStateInstruction)) r = T517_DisableCache(ctx, cp15sel::kInstruction);
    if (!Failed(r) && (state & kStateData)) {
        // Dirty lines have to reach memory before the cache is switched off, since later accesses
        // bypass it.
        r = CleanTolerated(c);
        if (!Failed(r)) r = T517_DisableCache(ctx, cp15sel::kData);
    }
    if (!Failed(r)) r = T517_ReadRegister(ctx, 5, cp15sel::kData, &c->savedFaultStatus, 0, 5, cp15origin::kAgent);
    if (!Failed(r)) r = T517_ReadRegister(ctx, 6, cp15sel::kData, &c->savedFaultAddress, 0, 6, cp15origin::kAgent);
    if (Failed(r)) return r;
    // Disabling the caches passed altered values to order, and with both caches off nothing was
    // passed at all; this gives it the entry value.
    c->order.TakeCore(c->savedControl);
    c->stateAtEntry = state;
    return DriverStatus::kOk;
}

DriverStatus T517_Restore(void* ctx) {
    Tarn517Context* c = Ctx(ctx);
    DriverStatus r = DriverStatus::kOk;
    // Must precede the control write, which turns the instruction cache back on and would let it
    // serve lines older than the debugger's writes.
    if ((c->stateAtEntry & kStateInstruction) && c->flushNeeded) {
        if (Failed(r = T517_FlushCache(ctx, cp15sel::kInstruction))) return r;
        c->flushNeeded = false;
    }
    // The agent origin is needed for all three writes: as the debugger, this one would lose its
    // cache bits and the next two would only update the saved copies.
    if (!Failed(r)) r = T517_WriteRegister(ctx, 1, cp15sel::kData, c->savedControl, 0, 1, cp15origin::kAgent);
    if (!Failed(r)) r = T517_WriteRegister(ctx, 5, cp15sel::kData, c->savedFaultStatus, 0, 5, cp15origin::kAgent);
    if (!Failed(r)) r = T517_WriteRegister(ctx, 6, cp15sel::kData, c->savedFaultAddress, 0, 6, cp15origin::kAgent);
    return r;
}

// Repairs nothing and reports the abort through Fail.
DriverStatus T517_PatchUp(void* ctx) { return Fail(Ctx(ctx), DriverStatus::kDataAbortWithDetails); }

DriverStatus FlushData(void* ctx) { return T517_FlushCache(ctx, cp15sel::kData); }

cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn517FunctionTable, ctx, cp15sel::kData, FlushData};
}

DriverStatus T517_Next(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes, uint32_t width,
                       uint32_t) {
    Tarn517Context* c = Ctx(ctx);
    // Anything but a write of kind 1 needs no preparation.
    if (write != 1 || c->ownWrite) return DriverStatus::kOk;
    DriverStatus r = cp15::ByteOrderBeforeWrite(c->order, OrderAccess(ctx), write);
    if (Failed(r)) return r;
    c->flushNeeded = true;
    // If the data cache was off at entry and has not been turned on since, it needs no update.
    if (!(c->stateAtEntry & kStateData)) return DriverStatus::kOk;
    // Emptying the whole cache replaces the second write for large blocks.
    if (bytes >= kSmallWriteLimit) return T517_FlushCache(ctx, cp15sel::kData);
    // A small write goes once through the data cache, so that lines it holds see it.
    if (Failed(r = T517_EnableCache(ctx, cp15sel::kData))) return r;
    c->ownWrite = true;
    cp15::WriteAgain(c->chain.handle, c->generic, data, address, bytes, width);
    c->ownWrite = false;
    // Off again before returning, so that the announced write itself goes to memory.
    return T517_DisableCache(ctx, cp15sel::kData);
}

DriverStatus T517_Last(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    Tarn517Context* c = Ctx(ctx);
    // The same test as in T517_Next, so the byte order steps before and after a write are skipped
    // together.
    if (write != 1 || c->ownWrite) return DriverStatus::kOk;
    return cp15::ByteOrderAfterWrite(c->order, OrderAccess(ctx), write);
}

// Only the instruction cache is emptied as the debugger turns it on: the write-back data cache
// may hold dirty lines.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kInstructionCacheBit, cp15sel::kInstruction}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_Tarn517FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

}  // namespace

// WriteRegister is wrapped here to empty caches being turned on. The functions above call
// T517_WriteRegister directly and so bypass that step.
const cp15FunctionTable cp15_Tarn517FunctionTable = {
    .Initialise = cp15::Initialise<Tarn517Context>,
    .Finalise = cp15::Finalise<Tarn517Context>,
    .ReadRegister = T517_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<T517_WriteRegister, kCaches>,
    .IsCacheTypeValid = T517_IsCacheTypeValid,
    .MemoryControllerType = T517_MemoryControllerType,
    .FlushCache = T517_FlushCache,
    .IsCacheEnabled = T517_IsCacheEnabled,
    .EnableCache = T517_EnableCache,
    .DisableCache = T517_DisableCache,
    .FlushCacheAddress = T517_FlushCacheAddress,
    .CleanDataCache = T517_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = T517_Preserve,
    .RestoreCacheBeforeLeavingDebugState = T517_Restore,
    .PatchUpCacheAfterDataAbort = T517_PatchUp,
    .InformAboutNextAction = T517_Next,
    .InformAboutLastAction = T517_Last,
};
