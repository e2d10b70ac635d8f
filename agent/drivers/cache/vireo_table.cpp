// The Vireo cache table: the common coprocessor-15 operations over the driver's own register
// transfers (ReadCPRegister and WriteCPRegister, which the Vireo handler runs), described by a
// word of behaviour flags, with copies of the registers the agent's work in debug state
// overwrites (fault status and address of the data side, the process ID), which answer the
// debugger's reads. The data cache is cleaned by code run through the debug handler.
#include <iterator>
#include <new>

#include "agent/drivers/cache/cp15_common.h"
#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/handler_code.h"
#include "rdi/rdi.h"

namespace {

// Behaviour flags.
constexpr uint32_t kSplitCaches = 0x8;           // selections 0 and 1 valid, 16 not
constexpr uint32_t kSecondCaches = 0x10;         // selections 2 and 3 valid
constexpr uint32_t kSaveDataFar = 0x100;         // register 6, data side
constexpr uint32_t kSaveInstructionFar = 0x200;  // register 6, instruction side
constexpr uint32_t kSaveDataFsr = 0x400;         // register 5, data side
constexpr uint32_t kSaveInstructionFsr = 0x800;  // register 5, instruction side
constexpr uint32_t kDrainAfterDisable = 0x2000;  // drain the write buffer after the data cache goes
constexpr uint32_t kProtectionUnit = 0x4000;
constexpr uint32_t kSaveProcessId = 0x10000;
constexpr uint32_t kVireoFlags = 0x1250E;

// Control register 1.
constexpr uint32_t kMmuBit = 0x1, kDataCacheBit = 0x4, kBigEndianBit = 0x80, kInstructionCacheBit = 0x1000;

constexpr uint32_t kDefaultCleanDataAddress = 0xE0000000u;
constexpr uint32_t kCleanRuns = 8, kLinesPerRun = 128;
// Allocate the data-cache line at r0; r0 += 32; r1 -= 1 (flags); back to the first while r1 != 0.
constexpr uint32_t kAllocateLines[4] = {0xEE070FB2u, 0xE2800020u, 0xE2511001u, 0x1AFFFFFBu};
// Invalidate the data cache; drain the write buffer.
constexpr uint32_t kInvalidateAndDrain[2] = {0xEE07BF16u, 0xEE07BF9Au};

struct Context {
    DADDriverHandle handle{};
    const DADGenOp* genop = nullptr;
    const RDI_HostIF* hostif = nullptr;
    const HandlerCodeRunner* runner = nullptr;
    uint32_t flags = 0;
    bool cleanWarned = false;
    bool switched = false;    // the next after-write turns the byte-order bit back
    bool orderKnown = false;  // a byte order is configured
    uint8_t expectedBig = 0;  // the configured byte order's big-endian bit
    uint8_t coreBig = 0;      // the core's, from control register bit 7
    uint32_t control = 0;
    uint32_t dataFar = 0, instructionFar = 0, dataFsr = 0, instructionFsr = 0, processId = 0;
};

Context* Ctx(void* ctx) { return static_cast<Context*>(ctx); }

uint32_t Key(uint8_t a, uint8_t b) { return (uint32_t{b} & 0xE0u) << 4 | (a & 0xEFu); }

// Which fault-register copy (register 5 or 6) an access addresses, by its cache selection (the
// Vireo is no protection-unit core): the instruction side only for selection 1 with the
// instruction side's flag; every other access is the data side's.
uint32_t* SavedFault(Context* c, uint32_t reg, uint32_t selection) {
    const bool instruction = selection == cp15sel::kInstruction;
    if (reg == 5) {
        if (instruction && (c->flags & kSaveInstructionFsr)) return &c->instructionFsr;
        if ((!instruction || !(c->flags & kSaveInstructionFsr)) && (c->flags & kSaveDataFsr)) return &c->dataFsr;
    }
    if (reg == 6) {
        if (instruction && (c->flags & kSaveInstructionFar)) return &c->instructionFar;
        if ((!instruction || !(c->flags & kSaveInstructionFar)) && (c->flags & kSaveDataFar)) return &c->dataFar;
    }
    return nullptr;
}

// The copy that answers (and follows) the debugger's access, or null.
uint32_t* SavedCopy(Context* c, uint32_t reg, uint32_t selection, uint8_t a, uint8_t b) {
    if (reg == 5 || reg == 6) return SavedFault(c, reg, selection);
    if (reg == 13 && Key(a, b) == 0 && (c->flags & kSaveProcessId)) return &c->processId;
    return nullptr;
}

uint32_t IsCacheTypeValid(void* ctx, uint32_t selection) {
    const uint32_t f = Ctx(ctx)->flags;
    switch (selection) {
        case cp15sel::kData:
        case cp15sel::kInstruction:
            return (f & kSplitCaches) ? 1 : 0;
        case cp15sel::kSecondData:
        case cp15sel::kSecondInstruction:
            return (f & kSecondCaches) ? 1 : 0;
        case cp15sel::kUnified:
            return (f & kSplitCaches) ? 0 : 1;
        default:
            return 0;
    }
}

uint32_t MemoryControllerType(void* ctx) {
    return (Ctx(ctx)->flags & kProtectionUnit) ? cp15mc::kProtectionUnit : cp15mc::kMmu2;
}

// Running 56; a selection other than "no particular one" that the core does not have 26.
DriverStatus CheckAccess(Context* c, uint32_t selection) {
    uint32_t running = 0;
    if (c->genop->IsProcessorRunning && !Failed(c->genop->IsProcessorRunning(c->handle, &running)) && running)
        return DriverStatus::kNotInDebugState;
    if (selection != cp15sel::kNoParticular && !IsCacheTypeValid(c, selection)) return DriverStatus::kBadCacheSelection;
    return DriverStatus::kOk;
}

DriverStatus Transfer(Context* c, bool write, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t a, uint8_t b,
                      uint8_t origin) {
    const DADGenOp& g = *c->genop;
    if (write)
        return g.WriteCPRegister ? g.WriteCPRegister(c->handle, 15, reg, selection, a, b, origin, value)
                                 : DriverStatus::kUnsupported;
    return g.ReadCPRegister ? g.ReadCPRegister(c->handle, 15, reg, selection, a, b, origin, value)
                            : DriverStatus::kUnsupported;
}

DriverStatus ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t a, uint8_t b,
                          uint8_t origin) {
    Context* c = Ctx(ctx);
    if (const DriverStatus e = CheckAccess(c, selection); Failed(e)) return e;
    if (origin == cp15origin::kDebugger) {
        if (const uint32_t* saved = SavedCopy(c, reg, selection, a, b)) {
            *value = *saved;
            return DriverStatus::kOk;
        }
    }
    return Transfer(c, false, reg, selection, value, a, b, origin);
}

DriverStatus WriteRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t a, uint8_t b,
                           uint8_t origin) {
    Context* c = Ctx(ctx);
    if (const DriverStatus e = CheckAccess(c, selection); Failed(e)) return e;
    const uint32_t key = Key(a, b);
    if (reg == 1 && key == 0) {
        c->control = value;
        c->coreBig = (value & kBigEndianBit) ? 1 : 0;
    }
    if (reg == 7 && (key == 0x6A || key == 0x6E)) {  // test and clean: a read on the core
        uint32_t scratch = 0;
        return ReadRegister(ctx, reg, selection, &scratch, a, b, cp15origin::kAgent);
    }
    const DriverStatus e = Transfer(c, true, reg, selection, &value, a, b, origin);
    if (origin != cp15origin::kDebugger) return e;
    uint32_t back = 0;
    if (reg == 1 && key == 0) {
        if (!Failed(Transfer(c, false, 1, selection, &back, a, b, cp15origin::kAgent))) c->control = back;
    } else if (uint32_t* saved = SavedCopy(c, reg, selection, a, b)) {
        if (!Failed(Transfer(c, false, reg, selection, &back, a, b, cp15origin::kAgent))) *saved = back;
    }
    return e;
}

DriverStatus ReadControl(void* ctx, uint32_t selection, uint32_t* value) {
    return ReadRegister(ctx, 1, selection, value, 0, 0, cp15origin::kAgent);
}
DriverStatus WriteControl(void* ctx, uint32_t selection, uint32_t value) {
    return WriteRegister(ctx, 1, selection, value, 0, 0, cp15origin::kAgent);
}

// CRn 7, CRm 10, opcode 2 = 4; its status is not reported.
void DrainWriteBuffer(void* ctx) { WriteRegister(ctx, 7, cp15sel::kData, 0, 0x8A, 7, cp15origin::kAgent); }

DriverStatus FlushCache(void* ctx, uint32_t selection) {
    if (!IsCacheTypeValid(ctx, selection)) return DriverStatus::kBadCacheSelection;
    if (selection != cp15sel::kData && selection != cp15sel::kInstruction) return DriverStatus::kUnsupported;
    const uint8_t a = selection == cp15sel::kData ? 0x06 : 0x05;
    const DriverStatus e = WriteRegister(ctx, 7, cp15sel::kData, 0, a, 7, cp15origin::kAgent);
    if (selection == cp15sel::kData && (Ctx(ctx)->flags & kDrainAfterDisable)) DrainWriteBuffer(ctx);
    return e;
}

DriverStatus IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t control = 0;
    const DriverStatus e = ReadControl(ctx, cp15sel::kData, &control);
    *state = 0;
    if ((control & (kMmuBit | kDataCacheBit)) == (kMmuBit | kDataCacheBit)) *state |= 1;
    if (control & kInstructionCacheBit) *state |= 2;
    return e;
}

DriverStatus CacheBit(void* ctx, uint32_t selection, uint32_t* bit) {
    if (!IsCacheTypeValid(ctx, selection)) return DriverStatus::kBadCacheSelection;
    if (selection == cp15sel::kData || selection == cp15sel::kUnified) {
        *bit = kDataCacheBit;
        return DriverStatus::kOk;
    }
    if (selection == cp15sel::kInstruction) {
        *bit = kInstructionCacheBit;
        return DriverStatus::kOk;
    }
    return DriverStatus::kUnsupported;
}

DriverStatus EnableCache(void* ctx, uint32_t selection) {
    uint32_t bit = 0, control = 0;
    if (const DriverStatus e = CacheBit(ctx, selection, &bit); Failed(e)) return e;
    if (const DriverStatus e = ReadControl(ctx, cp15sel::kData, &control); Failed(e)) return e;
    return (control & bit) ? DriverStatus::kOk : WriteControl(ctx, cp15sel::kData, control | bit);
}

DriverStatus DisableCache(void* ctx, uint32_t selection) {
    uint32_t bit = 0, control = 0;
    if (const DriverStatus e = CacheBit(ctx, selection, &bit); Failed(e)) return e;
    if (const DriverStatus e = ReadControl(ctx, cp15sel::kData, &control); Failed(e)) return e;
    if (!(control & bit)) return DriverStatus::kOk;
    const DriverStatus e = WriteControl(ctx, cp15sel::kData, control & ~bit);
    if (bit == kDataCacheBit && (Ctx(ctx)->flags & kDrainAfterDisable)) DrainWriteBuffer(ctx);
    return e;
}

DriverStatus FlushCacheAddress(void* ctx, uint32_t selection, uint32_t address, uint32_t length) {
    if (!IsCacheTypeValid(ctx, selection)) return DriverStatus::kBadCacheSelection;
    if (selection != cp15sel::kData && selection != cp15sel::kInstruction) return DriverStatus::kUnsupported;
    if (length == 0 || (address & ~3u) != ((address + length - 1) & ~3u)) return DriverStatus::kUnsupported;
    const uint8_t a = selection == cp15sel::kData ? 0x26 : 0x25;
    return WriteRegister(ctx, 7, cp15sel::kData, address & ~3u, a, 7, cp15origin::kAgent);
}

uint32_t CleanDataAddress(const Context* c) {
    const DriverServices* services = c->handle.state ? c->handle.state->services : nullptr;
    return services != nullptr && services->agent.cacheCleanDataAddress != nullptr
               ? services->agent.cacheCleanDataAddress()
               : kDefaultCleanDataAddress;
}

// Allocates 1024 lines of 32 bytes from the clean data address (so that every dirty line is
// written back), then invalidates the data cache and drains the write buffer.
DriverStatus CleanDataCache(void* ctx, uint32_t selection) {
    Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return DriverStatus::kBadCacheSelection;
    if (selection == cp15sel::kInstruction || selection == cp15sel::kSecondData ||
        selection == cp15sel::kSecondInstruction)
        return DriverStatus::kUnsupported;
    const HandlerCodeRunner& r = *c->runner;
    if (const DriverStatus e = AsDriverStatus(r.load(r.handle, 4, kAllocateLines, 1)); Failed(e)) return e;
    uint32_t regs[2] = {CleanDataAddress(c), 0};
    for (uint32_t run = 0; run < kCleanRuns; ++run) {
        regs[1] = kLinesPerRun;
        if (const DriverStatus e = AsDriverStatus(r.execute(r.handle, 2, regs, regs)); Failed(e)) return e;
    }
    if (const DriverStatus e = AsDriverStatus(r.load(r.handle, 2, kInvalidateAndDrain, 1)); Failed(e)) return e;
    return AsDriverStatus(r.execute(r.handle, 0, nullptr, nullptr));
}

// Shown once per connection; entry goes on.
void WarnCleanFailed(Context* c) {
    if (c->cleanWarned) return;
    c->cleanWarned = true;
    const DriverServices* services = c->handle.state ? c->handle.state->services : nullptr;
    if (services != nullptr && services->agent.askUser != nullptr)
        services->agent.askUser(
            c->hostif,
            "Unable to clean the cache - the caches will not be preserved correctly\nand may become incoherent.",
            "Warning", RDIMsg_OK | RDIMsg_IconExclamation);
}

// Register 5 and 6 of each side whose flag is set, in the order of saving.
struct FaultSlot {
    uint32_t flag, reg, selection;
    uint8_t a;
    uint32_t Context::*copy;
};
constexpr FaultSlot kFaultSlots[] = {
    {kSaveDataFsr, 5, cp15sel::kData, 0x00, &Context::dataFsr},
    {kSaveInstructionFsr, 5, cp15sel::kInstruction, 0x20, &Context::instructionFsr},
    {kSaveDataFar, 6, cp15sel::kData, 0x00, &Context::dataFar},
    {kSaveInstructionFar, 6, cp15sel::kInstruction, 0x20, &Context::instructionFar},
};

DriverStatus PreserveCacheOnDebugStateEntry(void* ctx) {
    Context* c = Ctx(ctx);
    if (const DriverStatus e = ReadRegister(ctx, 1, cp15sel::kNoParticular, &c->control, 0, 0, cp15origin::kAgent);
        Failed(e))
        return e;
    c->coreBig = (c->control & kBigEndianBit) ? 1 : 0;
    if (c->control & kDataCacheBit) {
        const DriverStatus e = CleanDataCache(ctx, cp15sel::kData);
        if (e == DriverStatus::kCacheOperationFailed || e == DriverStatus::kCleanCodeNotWritten)
            WarnCleanFailed(c);
        else if (Failed(e))
            return e;
    }
    for (const FaultSlot& f : kFaultSlots) {
        if (!(c->flags & f.flag)) continue;
        if (const DriverStatus e = ReadRegister(ctx, f.reg, f.selection, &(c->*f.copy), f.a,
                                                static_cast<uint8_t>(f.reg), cp15origin::kAgent);
            Failed(e))
            return e;
    }
    if (c->flags & kSaveProcessId)
        return ReadRegister(ctx, 13, cp15sel::kInstruction, &c->processId, 0, 13, cp15origin::kAgent);
    return DriverStatus::kOk;
}

DriverStatus RestoreCacheBeforeLeavingDebugState(void* ctx) {
    Context* c = Ctx(ctx);
    for (const FaultSlot& f : kFaultSlots) {
        if (!(c->flags & f.flag)) continue;
        if (const DriverStatus e = WriteRegister(ctx, f.reg, f.selection, c->*f.copy, f.a, static_cast<uint8_t>(f.reg),
                                                 cp15origin::kAgent);
            Failed(e))
            return e;
    }
    return DriverStatus::kOk;
}

// A data abort on the Vireo reports no details.
DriverStatus PatchUpCacheAfterDataAbortNoDetails(void*) { return DriverStatus::kOk; }

// Turns the core's big-endian bit over for a write when it differs from the configured order.
DriverStatus InformAboutNextAction(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    Context* c = Ctx(ctx);
    if (!write || !c->orderKnown || c->expectedBig == c->coreBig) return DriverStatus::kOk;
    uint32_t control = 0;
    if (const DriverStatus e = CleanDataCache(ctx, cp15sel::kData); Failed(e)) return e;
    if (const DriverStatus e = FlushCache(ctx, cp15sel::kData); Failed(e)) return e;
    if (const DriverStatus e = ReadControl(ctx, cp15sel::kData, &control); Failed(e)) return e;
    if (const DriverStatus e = WriteRegister(ctx, 1, cp15sel::kData, control ^ kBigEndianBit, 0, 0, cp15origin::kAgent);
        Failed(e))
        return e;

    c->switched = true;
    return DriverStatus::kOk;
}

DriverStatus InformAboutLastAction(void* ctx, uint32_t write, const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    Context* c = Ctx(ctx);
    if (!write || !c->switched) return DriverStatus::kOk;
    c->switched = false;
    uint32_t control = 0;
    if (const DriverStatus e = ReadControl(ctx, cp15sel::kData, &control); Failed(e)) return e;
    return WriteRegister(ctx, 1, cp15sel::kData, control ^ kBigEndianBit, 0, 0, cp15origin::kAgent);
}

// The family context is the driver's handler-code runner: without one (a driver that cannot
// run code through a handler) the table does not serve the core.
DriverStatus Initialise(void** ctxOut, void* familyContext, SCRMan*, DAD_AgentState*, DADDriverHandle handle,
                        const DADGenOp* genop, uint8_t, SCSelect*, const ppd::ProcDesc*, uint32_t,
                        const RDI_HostIF* hostif) {
    *ctxOut = nullptr;
    const auto* runner = static_cast<const HandlerCodeRunner*>(familyContext);
    if (runner == nullptr || runner->load == nullptr || runner->execute == nullptr || genop == nullptr)
        return DriverStatus::kUnsupported;
    auto* c = new (std::nothrow) Context;
    if (c == nullptr) return DriverStatus::kOutOfMemory;
    c->handle = handle;
    c->genop = genop;
    c->hostif = hostif;
    c->runner = runner;
    c->flags = kVireoFlags;
    const uint8_t order = cp15::ConfiguredByteOrder(handle);
    c->orderKnown = order != cp15::ByteOrder::kUnknown;
    c->expectedBig = c->coreBig = order == 0 ? 1 : 0;
    *ctxOut = c;
    return DriverStatus::kOk;
}

DriverStatus Finalise(void* ctx) {
    if (ctx == nullptr) return DriverStatus::kNotInitialised;
    delete Ctx(ctx);
    return DriverStatus::kOk;
}

// Only the instruction cache is emptied as the debugger turns it on: the write-back data cache
// may hold dirty lines.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kInstructionCacheBit, cp15sel::kInstruction}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_VireoFunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

}  // namespace

const cp15FunctionTable cp15_VireoFunctionTable = {
    Initialise,
    Finalise,
    ReadRegister,
    cp15::WriteRegisterEmptyingCaches<WriteRegister, kCaches>,
    IsCacheTypeValid,
    MemoryControllerType,
    FlushCache,
    IsCacheEnabled,
    EnableCache,
    DisableCache,
    FlushCacheAddress,
    CleanDataCache,
    PreserveCacheOnDebugStateEntry,
    RestoreCacheBeforeLeavingDebugState,
    PatchUpCacheAfterDataAbortNoDetails,
    InformAboutNextAction,
    InformAboutLastAction,
};
