// The Tarn521 and Tarn522 cache table: cores with a protection unit, separate data and
// instruction caches and two region registers (2 cacheable, 3 bufferable; one bit per region).
// Scan chain 15 addresses the coprocessor by a 6-bit code. Chain word, 39 bits, not reversed:
// bits 0-31 data, bits 32-37 the code, bit 38 write (1) or read (0).
//
// In debug state the instruction cache is off and, when the data cache is on, the region
// registers are rewritten: the Tarn521 makes every region uncacheable and cleans the data cache
// with code it downloads; the Tarn522 makes every region write-through and sets bit 0x400 of its
// test register. The Tarn522 is the core whose configured driver name is "Tarn522".
#include <cstring>
#include <iterator>
#include <new>

#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_debug_code.h"
#include "agent/drivers/cache/cp15_tables.h"

namespace {

using cp15::Fail;
using cp15::RequireDebugState;

constexpr uint8_t kChain = 15;
constexpr uint8_t kWordBits = 39;
constexpr uint64_t kWriteBit = uint64_t{1} << 38;
constexpr uint32_t kControlUnit = 0x1;      // control register 1: protection unit on
constexpr uint32_t kControlData = 0x4;      // data cache on
constexpr uint32_t kControlInstr = 0x1000;  // instruction cache on
constexpr uint8_t kStateData = 0x1, kStateInstr = 0x2;

// Codes used directly.
constexpr uint32_t kCodeId = 0, kCodeCacheType = 1;
constexpr uint32_t kCodeFlushInstr = 15;  // Tarn521 from revision 1: write all ones, poll bit 31
constexpr uint32_t kCodeTest = 30;        // Tarn522 test register
constexpr uint32_t kCodeTagIndex = 58, kCodeTagRead = 23, kCodeTagInvalidate = 29;
constexpr uint32_t kTestWriteThrough = 0x400;
constexpr uint32_t kFlushBusy = 0x80000000u;
constexpr uint32_t kTagValid = 0x10;

// The whole-cache clean (the same words as the Tarn513's, its own copy): words 12 to 14 are
// patched with the last set offset, the line length and the way step; the code stops at word 11.
constexpr uint32_t kCleanTemplate[15] = {0xE59F3030, 0xE59F4028, 0xE59F0020, 0xE3A01000, 0xE0511003,
                                         0xE1802001, 0xEE072F5A, 0x1AFFFFFB, 0xE3500000, 0xE0400004,
                                         0x1AFFFFF7, 0,          0,          0,          0};
constexpr uint32_t kCleanOffset = 24;  // the code goes to the clean code address + 24
constexpr uint32_t kCleanStopWord = 11;
constexpr uint32_t kCodeRunLimitMs = 2000;
constexpr uint32_t kSupervisorNoInterrupts = 0xD3;

struct Geometry {
    uint32_t line = 16, size = 4096, ways = 64;
};

struct Tarn521Context : cp15::TableContext {
    bool cleanDownloaded = false;
    uint32_t cleanAt = 0xFFFFFFFFu;
    uint8_t stateAtEntry = 0;
    uint32_t savedRegion2 = 0, savedRegion3 = 0;
    bool instrFlushPending = false;
    bool is522 = false;
    bool ownAccess = false;  // the table's own memory accesses: the inform slots stay out of them
    Geometry data, instr;
};

Tarn521Context* Ctx(void* ctx) { return static_cast<Tarn521Context*>(ctx); }
bool Odd(uint32_t selection) { return (selection & 1) != 0; }
bool ValidSelection(const Tarn521Context* c, uint32_t selection) {
    return selection <= cp15sel::kInstruction || (c->is522 && selection <= cp15sel::kSecondInstruction);
}

// ---- code map ----

DriverStatus CodeOfRegister7(const Tarn521Context* c, uint32_t selection, uint8_t a, uint32_t* code) {
    if (!c->is522 || (a != 0x05 && a != 0x06)) return DriverStatus::kCoprocessorUnreachable;
    if (selection > cp15sel::kInstruction) return DriverStatus::kBadCacheSelection;
    *code = a == 0x05 ? 15 : 14;
    return DriverStatus::kOk;
}

// Register, cache selection and selector A -> code; a status when there is none.
DriverStatus CodeOf(const Tarn521Context* c, uint32_t reg, uint32_t selection, uint8_t a, uint32_t* code) {
    switch (reg) {
        case 0:
            *code = selection == 1 ? 1 : selection == 2 ? 8 : 0;
            return DriverStatus::kOk;
        case 1:
            *code = 2;
            return DriverStatus::kOk;
        case 2:
            *code = Odd(selection) ? 5 : 4;
            return DriverStatus::kOk;
        case 3:
            *code = 6;
            return DriverStatus::kOk;
        case 5:
            *code = Odd(selection) ? 11 : 10;
            return DriverStatus::kOk;
        case 6:
            *code = 32 + 2 * (a & 0xFu) + (!c->is522 && selection == cp15sel::kInstruction ? 1 : 0);
            return DriverStatus::kOk;
        case 7:
            return CodeOfRegister7(c, selection, a, code);
        case 9: {
            static constexpr uint32_t kCodes[4] = {18, 19, 49, 51};
            *code = selection < 4 ? kCodes[selection] : 18;
            return DriverStatus::kOk;
        }
        case 13:
            return c->is522 ? DriverStatus::kUnsupported : DriverStatus::kBadCacheSelection;
        case 15:
            return DriverStatus::kCoprocessorUnreachable;
        default:
            return DriverStatus::kBadCacheSelection;
    }
}

// ---- chain access ----

uint64_t Word(uint32_t code, uint32_t data, bool write) {
    return uint64_t{data} | (uint64_t{code & 0x3F} << 32) | (write ? kWriteBit : 0);
}

DriverStatus ReadCode(Tarn521Context* c, uint32_t code, uint32_t* value, uint8_t clocks) {
    DriverStatus r = RequireDebugState(c);
    if (!Failed(r)) r = cp15::ScanW(c->chain, Word(code, 0, false), kWordBits, false, 0, false);
    uint64_t tdo = 0;
    if (!Failed(r)) r = cp15::ScanRW(c->chain, 0, &tdo, kWordBits, false, clocks, true);
    if (!Failed(r)) *value = static_cast<uint32_t>(tdo);
    return r;
}

DriverStatus WriteCode(Tarn521Context* c, uint32_t code, uint32_t value) {
    DriverStatus r = RequireDebugState(c);
    return Failed(r) ? r : cp15::ScanW(c->chain, Word(code, value, true), kWordBits, false, 0, true);
}

DriverStatus Select(Tarn521Context* c) { return cp15::SelectChain(c->chain, kChain); }

// ---- registers ----

DriverStatus T521_ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t a, uint8_t,
                               uint8_t origin) {
    Tarn521Context* c = Ctx(ctx);
    if (!ValidSelection(c, selection)) return Fail(c, DriverStatus::kBadCacheSelection);
    DriverStatus r = Select(c);
    if (Failed(r)) return r;
    uint32_t code = 0;
    r = CodeOf(c, reg, selection, a, &code);
    r = Failed(r) ? Fail(c, r) : ReadCode(c, code, value, 1);
    if (origin != cp15origin::kDebugger) return r;
    // What the debugger sees is what the user's program will find, not the debug-state settings.
    if (reg == 1 && (c->stateAtEntry & kStateInstr)) *value |= kControlInstr;
    if ((c->stateAtEntry & kStateData) && reg == 2 && selection == cp15sel::kData) *value = c->savedRegion2;
    if ((c->stateAtEntry & kStateData) && reg == 3) *value = c->savedRegion3;
    return r;
}

DriverStatus T521_WriteRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t a, uint8_t,
                                uint8_t origin) {
    Tarn521Context* c = Ctx(ctx);
    if (!ValidSelection(c, selection)) return Fail(c, DriverStatus::kBadCacheSelection);
    DriverStatus r = Select(c);
    if (Failed(r)) return r;
    if (origin == cp15origin::kDebugger) {
        if (reg == 1) {
            // The instruction cache stays off in debug state; the restart turns it on.
            if (value & kControlInstr) {
                value &= ~kControlInstr;
                c->stateAtEntry |= kStateInstr;
            } else {
                c->stateAtEntry &= static_cast<uint8_t>(~kStateInstr);
            }
        }
        const bool region = (reg == 2 && selection == cp15sel::kData) || reg == 3;
        if (region && (c->stateAtEntry & kStateData)) {
            (reg == 2 ? c->savedRegion2 : c->savedRegion3) = value;
            return DriverStatus::kOk;
        }
    }
    if (reg == 1) c->order.TakeCore(value);
    if (!c->is522 && c->chipRevision == 1 && reg == 6 && selection == cp15sel::kData) {
        uint32_t before = 0;
        if (Failed(r = T521_ReadRegister(ctx, 6, selection, &before, a, 6, cp15origin::kAgent))) return r;
    }
    uint32_t code = 0;
    if (Failed(r = CodeOf(c, reg, selection, a, &code))) return Fail(c, r);
    return WriteCode(c, code, value);
}

uint32_t T521_IsCacheTypeValid(void* ctx, uint32_t selection) { return ValidSelection(Ctx(ctx), selection) ? 1 : 0; }
uint32_t T521_MemoryControllerType(void*) { return cp15mc::kProtectionUnit; }

DriverStatus ReadControl(void* ctx, uint32_t selection, uint32_t* v) {
    return T521_ReadRegister(ctx, 1, selection, v, 0, 1, cp15origin::kAgent);
}
DriverStatus WriteControl(void* ctx, uint32_t selection, uint32_t v) {
    return T521_WriteRegister(ctx, 1, selection, v, 0, 1, cp15origin::kAgent);
}

DriverStatus T521_IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t v = 0;
    DriverStatus r = ReadControl(ctx, cp15sel::kData, &v);
    if (Failed(r)) return r;
    const uint32_t data = kControlUnit | kControlData, instr = kControlUnit | kControlInstr;
    *state = static_cast<uint8_t>(((v & data) == data ? kStateData : 0) | ((v & instr) == instr ? kStateInstr : 0));
    return DriverStatus::kOk;
}

DriverStatus SetCacheBit(void* ctx, uint32_t selection, bool on) {
    if (selection > cp15sel::kInstruction) return Fail(Ctx(ctx), DriverStatus::kBadCacheSelection);
    const uint32_t bit = selection == cp15sel::kData ? kControlData : kControlInstr;
    uint32_t v = 0;
    DriverStatus r = ReadControl(ctx, selection, &v);
    if (Failed(r) || ((v & bit) != 0) == on) return r;
    return WriteControl(ctx, selection, on ? (v | bit) : (v & ~bit));
}

DriverStatus T521_EnableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, true); }
DriverStatus T521_DisableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, false); }

// The Tarn521 from revision 1 invalidates its instruction cache on a write of all ones to code 15
// and clears bit 31 of the code when it is done. A core that never clears it ends the flush with
// DriverStatus::kWaitTimedOut.
DriverStatus FlushInstructionAndWait(Tarn521Context* c) {
    DriverStatus r = Select(c);
    if (!Failed(r)) r = WriteCode(c, kCodeFlushInstr, 0xFFFFFFFFu);
    if (Failed(r)) return r;
    return cp15::PollUntilDone(c->chain, [&](bool* done) {
        uint32_t v = 0;
        DriverStatus s = ReadCode(c, kCodeFlushInstr, &v, 0);
        *done = !Failed(s) && (v & kFlushBusy) == 0;
        return s;
    });
}

// A write of 0 to register 7 (cache selection 0 the data cache, 1 the instruction cache) through
// the agent's coprocessor write; its memory accesses are the table's own.
DriverStatus InvalidateThroughAgent(Tarn521Context* c, uint32_t selection) {
    const DriverServices* services = c->chain.handle.state ? c->chain.handle.state->services : nullptr;
    if (!services || !services->agent.coprocessorWrite) return Fail(c, DriverStatus::kCacheOperationFailed);
    constexpr uint32_t kRegister7 = 1u << 7;
    const uint32_t zero = 0;
    c->ownAccess = true;
    const int r = services->agent.coprocessorWrite(c->agent, 15, kRegister7, &zero, cp15origin::kAgent, selection);
    c->ownAccess = false;
    return r != 0 ? Fail(c, DriverStatus::kCacheOperationFailed) : DriverStatus::kOk;
}

DriverStatus T521_FlushCache(void* ctx, uint32_t selection) {
    Tarn521Context* c = Ctx(ctx);
    if (selection > cp15sel::kInstruction) return Fail(c, DriverStatus::kBadCacheSelection);
    if (c->is522)
        return T521_WriteRegister(ctx, 7, selection, 0, selection == cp15sel::kInstruction ? 0x05 : 0x06, 7,
                                  cp15origin::kAgent);
    if (c->chipRevision >= 1 && selection == cp15sel::kInstruction) return FlushInstructionAndWait(c);
    // The other Tarn521 invalidations are register-7 writes that the chain cannot reach: the
    // agent's coprocessor write makes the core perform them.
    return InvalidateThroughAgent(c, selection);
}

// The Tarn522's instruction-cache line invalidation through the tag access: for each line of the
// range, the ways of its set are searched for the line and its tag is cleared.
DriverStatus InvalidateInstructionLine(Tarn521Context* c, uint32_t line, uint32_t step, uint32_t setMask) {
    uint32_t way = 0;
    do {
        DriverStatus r = WriteCode(c, kCodeTagIndex, way | (line & setMask));
        uint32_t tag = 0;
        if (!Failed(r)) r = ReadCode(c, kCodeTagRead, &tag, 0);
        if (Failed(r)) return r;
        if ((tag & kTagValid) && (tag & ~(c->instr.line - 1)) == line) return WriteCode(c, kCodeTagInvalidate, 0);
        way += step;
    } while (way != 0);
    return DriverStatus::kOk;
}

DriverStatus T521_FlushCacheAddress(void* ctx, uint32_t selection, uint32_t address, uint32_t length) {
    Tarn521Context* c = Ctx(ctx);
    if (!c->is522 || selection != cp15sel::kInstruction || length > 2 * c->data.line || length == 0)
        return Fail(c, DriverStatus::kUnsupported);
    const uint32_t lineBytes = c->instr.line, ways = c->instr.ways;
    const uint32_t step = ways > 1 ? 0x80000000u / (ways / 2) : 0;
    const uint32_t setMask = 0xFFFFFFFFu / ways;
    DriverStatus r = Select(c);
    const uint32_t last = (address + length - 1) & ~(lineBytes - 1);
    for (uint32_t line = address & ~(lineBytes - 1); !Failed(r); line += lineBytes) {
        r = InvalidateInstructionLine(c, line, step, setMask);
        if (line == last) break;
    }
    return r;
}

// ---- the data-cache clean ----

DriverStatus RunCleanCode(Tarn521Context* c, uint32_t start, uint32_t stop) {
    const DADGenOp* g = c->generic;
    const DADDriverHandle h = c->chain.handle;
    static constexpr uint32_t kUnitRegisters[5] = {8, 9, 11, 12, 13};
    uint32_t saved[5] = {};
    for (int i = 0; i < 5; ++i)
        if (const DriverStatus r = g->ReadStopgateRegister(h, kUnitRegisters[i], &saved[i]); Failed(r)) return r;
    const uint32_t breakpoint[5] = {stop, 0, 0xFFFFFFFFu, 0x100, 0xF7};
    DriverStatus r = DriverStatus::kOk;
    for (int i = 0; i < 5 && !Failed(r); ++i) r = g->WriteStopgateRegister(h, kUnitRegisters[i], &breakpoint[i]);
    bool completed = false;
    if (!Failed(r) && !Failed(g->StartCodeExecution(h, start, 0, kSupervisorNoInterrupts))) {
        const uint64_t begin = pp::MonotonicUs();
        while (pp::MonotonicUs() - begin < uint64_t{kCodeRunLimitMs} * 1000) {
            uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
            // A core still running the code answers 0 with nothing entered: it is asked again.
            // Its int, shared with the entry codes, is a failure status when not 0: the wait ends.
            if (const int e = g->TestForDebugStateEntry(h, 0, &entered, &cause, &hit, &pc, &cpsr); e != 0) {
                r = AsDriverStatus(e);
                break;
            }
            if (entered) {
                completed = true;
                break;
            }
        }
        // Still running the code: the core is taken back into debug state before the clean fails.
        if (!Failed(r) && !completed) cp15::HaltStillRunning(h, g);
    }
    for (int i = 0; i < 5; ++i) {
        const DriverStatus w = g->WriteStopgateRegister(h, kUnitRegisters[i], &saved[i]);
        if (!Failed(r)) r = w;
    }
    if (Failed(r)) return Fail(c, r);
    return completed ? DriverStatus::kOk : Fail(c, DriverStatus::kCacheOperationFailed);
}

DriverStatus DownloadCleanCode(Tarn521Context* c, uint32_t at) {
    uint32_t code[15];
    std::memcpy(code, kCleanTemplate, sizeof code);
    const Geometry& d = c->data;
    code[12] = (d.size / (d.ways * d.line) - 1) * d.line;
    code[13] = d.line;
    code[14] = d.ways > 1 ? 0x80000000u / (d.ways / 2) : 0;
    uint32_t back[15] = {};
    c->ownAccess = true;
    DriverStatus r = c->generic->WriteMemoryWords(c->chain.handle, at, code, 15, kAccessModeUnchanged);
    if (!Failed(r)) r = c->generic->ReadMemoryWords(c->chain.handle, at, back, 15, kAccessModeUnchanged);
    c->ownAccess = false;
    if (Failed(r) || std::memcmp(code, back, sizeof code) != 0) return Fail(c, DriverStatus::kCleanCodeNotWritten);
    c->cleanDownloaded = true;
    c->cleanAt = at;
    return DriverStatus::kOk;
}

uint32_t CleanCodeAddress(const Tarn521Context* c) {
    const DriverServices* s = c->chain.handle.state ? c->chain.handle.state->services : nullptr;
    return s && s->breaks.cacheCleanCodeAddress ? s->breaks.cacheCleanCodeAddress() : 0;
}

DriverStatus T521_CleanDataCache(void* ctx, uint32_t selection) {
    Tarn521Context* c = Ctx(ctx);
    if (selection == cp15sel::kInstruction) return Fail(c, DriverStatus::kUnsupported);
    if (selection != cp15sel::kData) return Fail(c, DriverStatus::kBadCacheSelection);
    const uint32_t at = CleanCodeAddress(c) + kCleanOffset;
    if (!(c->cleanDownloaded && c->cleanAt == at))
        if (const DriverStatus r = DownloadCleanCode(c, at); Failed(r)) return r;
    return RunCleanCode(c, at, at + 4 * kCleanStopWord);
}

// ---- debug-state entry and exit ----

Geometry Decode(uint32_t type, unsigned shift) {
    Geometry g;
    g.line = 8u << ((type >> shift) & 3);
    g.size = 512u << ((type >> (shift + 6)) & 15);
    g.ways = 1u << ((type >> (shift + 3)) & 7);
    return g;
}

DriverStatus ReadGeometry(Tarn521Context* c) {
    uint32_t id = 0, type = 0;
    DriverStatus r = Select(c);
    if (!Failed(r)) r = ReadCode(c, kCodeId, &id, 1);
    if (!Failed(r)) r = ReadCode(c, kCodeCacheType, &type, 1);
    if (Failed(r)) return r;
    if (id == type) {
        c->data = c->instr = Geometry{};
    } else {
        c->data = Decode(type, 12);
        c->instr = Decode(type, 0);
    }
    return DriverStatus::kOk;
}

DriverStatus SetTestBit(Tarn521Context* c, bool on) {
    uint32_t v = 0;
    DriverStatus r = Select(c);
    if (!Failed(r)) r = ReadCode(c, kCodeTest, &v, 1);
    if (!Failed(r)) r = WriteCode(c, kCodeTest, on ? (v | kTestWriteThrough) : (v & ~kTestWriteThrough));
    return r;
}

// The data side for debug state: the user's region registers are kept for the restart.
DriverStatus PrepareDataSide(void* ctx) {
    Tarn521Context* c = Ctx(ctx);
    DriverStatus r = T521_ReadRegister(ctx, 2, cp15sel::kData, &c->savedRegion2, 0, 2, cp15origin::kAgent);
    if (!Failed(r)) r = T521_ReadRegister(ctx, 3, cp15sel::kData, &c->savedRegion3, 0, 3, cp15origin::kAgent);
    if (!Failed(r)) r = T521_WriteRegister(ctx, 2, cp15sel::kData, c->is522 ? 0xFF : 0, 0, 2, cp15origin::kAgent);
    if (!Failed(r)) r = T521_WriteRegister(ctx, 3, cp15sel::kData, c->is522 ? 0 : 0xFF, 0, 3, cp15origin::kAgent);
    if (Failed(r)) return r;
    if (c->is522) return SetTestBit(c, true);
    return cp15::CleanTolerated(c->chain.handle, c->hostif, T521_CleanDataCache(ctx, cp15sel::kData));
}

DriverStatus T521_Preserve(void* ctx) {
    Tarn521Context* c = Ctx(ctx);
    ReadGeometry(c);
    c->stateAtEntry = 0;
    uint8_t state = 0;
    DriverStatus r = T521_IsCacheEnabled(ctx, &state);
    if (!Failed(r) && (state & kStateInstr)) r = T521_DisableCache(ctx, cp15sel::kInstruction);
    if (!Failed(r) && (state & kStateData)) r = PrepareDataSide(ctx);
    if (Failed(r)) return r;
    c->stateAtEntry = state;
    uint32_t v = 0;
    if (Failed(r = ReadControl(ctx, cp15sel::kInstruction, &v))) return r;
    c->order.TakeCore(v);
    c->instrFlushPending = false;
    return DriverStatus::kOk;
}

DriverStatus T521_Restore(void* ctx) {
    Tarn521Context* c = Ctx(ctx);
    DriverStatus r = DriverStatus::kOk;
    if (c->stateAtEntry & kStateInstr) {
        if (c->instrFlushPending) {
            if (Failed(r = T521_FlushCache(ctx, cp15sel::kInstruction))) return r;
            c->instrFlushPending = false;
        }
        if (Failed(r = T521_EnableCache(ctx, cp15sel::kInstruction))) return r;
    }
    if (c->stateAtEntry & kStateData) {
        r = T521_WriteRegister(ctx, 2, cp15sel::kData, c->savedRegion2, 0, 2, cp15origin::kAgent);
        if (!Failed(r)) r = T521_WriteRegister(ctx, 3, cp15sel::kData, c->savedRegion3, 0, 3, cp15origin::kAgent);
        if (!Failed(r) && c->is522) r = SetTestBit(c, false);
    }
    return r;
}

// A Tarn521 of revision 0 may leave its protection unit wedged after an abort: it is turned off
// for one read at the safe address and back on.
DriverStatus T521_PatchUp(void* ctx) {
    Tarn521Context* c = Ctx(ctx);
    if (c->is522 || c->chipRevision != 0) return DriverStatus::kOk;
    uint32_t v = 0;
    DriverStatus r = ReadControl(ctx, cp15sel::kData, &v);
    if (Failed(r) || !(v & kControlUnit)) return r;
    if (Failed(r = WriteControl(ctx, cp15sel::kData, v & ~kControlUnit))) return r;
    const DriverServices* s = c->chain.handle.state ? c->chain.handle.state->services : nullptr;
    const uint32_t safe =
        s && s->agent.returnSafeNonVectorAddress ? s->agent.returnSafeNonVectorAddress(c->agent) : 0x10000;
    uint32_t word = 0;
    c->ownAccess = true;
    c->generic->ReadMemoryWords(c->chain.handle, safe, &word, 1, kAccessModeSavedCpsr);
    c->ownAccess = false;
    return WriteControl(ctx, cp15sel::kData, v);
}

DriverStatus FlushData(void* ctx) { return T521_FlushCache(ctx, cp15sel::kData); }

cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn521FunctionTable, ctx, cp15sel::kInstruction, FlushData};
}

DriverStatus T521_Next(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    Tarn521Context* c = Ctx(ctx);
    if (write != 1 || c->ownAccess) return DriverStatus::kOk;
    return cp15::ByteOrderBeforeWrite(c->order, OrderAccess(ctx), write);
}

DriverStatus T521_Last(void* ctx, uint32_t write, const void*, uint32_t address, uint32_t bytes, uint32_t, uint32_t) {
    Tarn521Context* c = Ctx(ctx);
    if (write != 1 || c->ownAccess) return DriverStatus::kOk;
    if ((c->stateAtEntry & kStateInstr) && !c->instrFlushPending) {
        // The Tarn521 invalidates its instruction cache at the restart; the Tarn522 the lines
        // written, or all of it when the range is too long for the tag walk. That answer is no
        // failure: the last-error word is left as the walk found it, for the write's own steps
        // after this one read it.
        const DriverStatus before = DAD_LastError(c->chain.handle);
        DriverStatus r =
            c->is522 ? T521_FlushCacheAddress(ctx, cp15sel::kInstruction, address, bytes) : DriverStatus::kUnsupported;
        if (r == DriverStatus::kUnsupported) {
            c->instrFlushPending = true;
            DAD_SetLastError(c->chain.handle, before);
        } else if (Failed(r)) {
            return r;
        }
    }
    return cp15::ByteOrderAfterWrite(c->order, OrderAccess(ctx), write);
}

// The Tarn522 is told from the Tarn521 by the configured driver name.
DriverStatus T521_Open(Tarn521Context& c) { return cp15::ChipNameIs(c, "Tarn522", &c.is522); }

// Only the instruction cache is emptied as the debugger turns it on: the write-back data cache
// may hold dirty lines.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kControlInstr, cp15sel::kInstruction}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_Tarn521FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

}  // namespace

const cp15FunctionTable cp15_Tarn521FunctionTable = {
    .Initialise = cp15::Initialise<Tarn521Context, T521_Open>,
    .Finalise = cp15::Finalise<Tarn521Context>,
    .ReadRegister = T521_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<T521_WriteRegister, kCaches>,
    .IsCacheTypeValid = T521_IsCacheTypeValid,
    .MemoryControllerType = T521_MemoryControllerType,
    .FlushCache = T521_FlushCache,
    .IsCacheEnabled = T521_IsCacheEnabled,
    .EnableCache = T521_EnableCache,
    .DisableCache = T521_DisableCache,
    .FlushCacheAddress = T521_FlushCacheAddress,
    .CleanDataCache = T521_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = T521_Preserve,
    .RestoreCacheBeforeLeavingDebugState = T521_Restore,
    .PatchUpCacheAfterDataAbort = T521_PatchUp,
    .InformAboutNextAction = T521_Next,
    .InformAboutLastAction = T521_Last,
};
