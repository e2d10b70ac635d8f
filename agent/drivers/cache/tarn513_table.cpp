// The Tarn513 cache table (Tarn513 and Tarn514): separate write-back data and instruction caches
// and a memory management unit, reached through a 40-bit scan chain 15 (not reversed): bit 0
// access kind (1 physical, 0 interpreted), bits 1-32 data, bits 33-38 physical register index,
// bit 39 write. Physical accesses address a few registers directly; the others are transfer
// instructions that the core performs at its next data access (test register bit 0 set). The
// caches stay on in debug state: the table keeps them coherent with what the debugger writes,
// cleaning the data cache with code it downloads and runs.
//
// The Tarn514 and the Tarn513 from revision 1 are late cores (an instruction fault status
// register of their own, coherency kept write by write); the Tarn513 revision 0 is the early
// core (data cache cleaned at every entry, instruction cache invalidated after writes).
#include <cstring>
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
constexpr uint8_t kWordBits = 40;
constexpr uint64_t kPhysical = 1;
constexpr uint64_t kWriteBit = uint64_t{1} << 39;
// Physical register indexes on the chain, not coprocessor register numbers: the control register
// is coprocessor register 1 but index 2 here.
constexpr uint32_t kCacheType = 1, kControl = 2, kTest = 30;
constexpr uint32_t kDataCacheBit = 0x4, kMmuBit = 0x1, kInstructionCacheBit = 0x1000;
// Bits of the cache state byte that T513_IsCacheEnabled reports and stateAtEntry keeps.
constexpr uint8_t kStateData = 1, kStateInstruction = 2;
constexpr uint32_t kTestInterpreted = 0x1, kTestEarlyIcache = 0x10, kTestCleaning = 0x20, kTestLateIcache = 0x200;
// Bits taken out of the test register around an interpreted access or a write-through: 0x10, 0x20
// and 0x200 named above, and 0x400.
constexpr uint32_t kTestCleared = 0x630;
constexpr uint32_t kCleanStop = 44;       // the whole-cache clean stops at its word 11
constexpr uint32_t kRangeCodeBytes = 44;  // the range clean's code; it stops at its word 10
constexpr uint32_t kRangeCodeStop = 40;
constexpr uint32_t kEarlyFlushLimit = 256;

// Takes its inputs from r4 to r7, which LargeWrite loads before the run. The last word, at offset
// 40, is the stop address.
constexpr uint32_t kRangeClean[11] = {0xE24F0008, 0xEE070F36, 0xE0800005, 0xE2577001, 0x1AFFFFFB, 0xEE074F3E,
                                      0xEE074F35, 0xE1540006, 0xE0844005, 0x1AFFFFFA, 0xEEEEEEEE};
// A template: T513_CleanDataCache fills words 12 to 14 with the data cache's geometry before the
// download. Word 11, at offset 44, is where the run stops.
constexpr uint32_t kWholeClean[15] = {0xE59F3030, 0xE59F4028, 0xE59F0020, 0xE3A01000, 0xE0511003,
                                      0xE1802001, 0xEE072F5A, 0x1AFFFFFB, 0xE3500000, 0xE0400004,
                                      0x1AFFFFF7, 0,          0,          0,          0};

// Line and size are in bytes. The default line of 32 keeps the line masks usable until the cache
// type register has been read.
struct Geometry {
    uint32_t line = 32, size = 0, ways = 1;
};

// State of one connection. The geometry and the clean-code fields outlast a debug session, while
// the entry state, the saved registers and the pending flush are set up again by each
// T513_Preserve.
struct Tarn513Context : cp15::TableContext {
    bool geometryKnown = false;
    Geometry data, instruction;
    // Both describe the code at cleanAddress and are dropped when that address changes. They are
    // never true together.
    bool cleanDownloaded = false, cleanFailed = false;
    uint32_t cleanAddress = 0;
    // Caches found on at entry; 0 also while an entry is under way or after one that failed.
    uint8_t stateAtEntry = 0;
    // savedTest is meaningful only when stateAtEntry is not 0, because the test register is read
    // only if a cache was on. The fault values hold what the debugger sees and what T513_Restore
    // writes back.
    uint32_t savedTest = 0, savedDataFault = 0, savedInstructionFault = 0, savedFaultAddress = 0;
    bool isTarn514 = false;
    // An early core has had a write too large to invalidate line by line; T513_Restore then
    // empties the whole instruction cache.
    bool flushPending = false;
    // Set around the table's own memory writes, so that T513_Next and T513_Last return at once
    // instead of starting the coherency work again.
    bool ownWrite = false;
    bool userWantsDataCache = false;

    bool Late() const { return isTarn514 || chipRevision != 0; }
};

Tarn513Context* Ctx(void* ctx) { return static_cast<Tarn513Context*>(ctx); }

// ---- chain access ----

DriverStatus Physical(const Tarn513Context* c, uint32_t index, bool write, uint32_t* value) {
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (!Failed(r)) r = RequireDebugState(c);
    if (Failed(r)) return r;
    // Writing 5 to index 2 gives 0x840000000B: write bit 39, index 2 at bit 33, data 5 at bit 1
    // and the physical bit 0.
    const uint64_t word = kPhysical | (uint64_t{index} << 33) | (write ? (uint64_t{*value} << 1) | kWriteBit : 0);
    if (Failed(r = cp15::ScanW(c->chain, word, kWordBits, false, 0, write))) return r;
    if (write) return DriverStatus::kOk;
    uint64_t tdo = 0;
    // The first scan named the register, this one brings its value out. The shift below drops the
    // access-kind bit, and the cast drops the index and write bits.
    if (Failed(r = cp15::ScanRW(c->chain, kPhysical, &tdo, kWordBits, false, 0, true))) return r;
    *value = static_cast<uint32_t>(tdo >> 1);
    return DriverStatus::kOk;
}

DriverStatus ReadPhysical(const Tarn513Context* c, uint32_t index, uint32_t* value) {
    return Physical(c, index, false, value);
}
// `value` is this function's own copy, so passing its address lets Physical serve both directions.
DriverStatus WritePhysical(const Tarn513Context* c, uint32_t index, uint32_t value) {
    return Physical(c, index, true, &value);
}

// The address for interpreted transfers whose instruction names no particular line; 0x10000 stands
// in when the agent offers no service for it.
uint32_t SafeAddress(const Tarn513Context* c) {
    const DriverServices* s = c->chain.handle.state ? c->chain.handle.state->services : nullptr;
    return s && s->agent.returnSafeNonVectorAddress ? s->agent.returnSafeNonVectorAddress(c->agent) : 0x10000u;
}

// The core performs `instruction` at its next data access: a load at `address` answers a
// register read, a store of *value writes the register.
DriverStatus Interpreted(Tarn513Context* c, uint32_t instruction, bool read, uint32_t* value, uint32_t address) {
    DriverStatus r = cp15::SelectChain(c->chain, kChain);
    if (!Failed(r)) r = RequireDebugState(c);
    if (Failed(r)) return r;
    uint32_t test = 0;
    ReadPhysical(c, kTest, &test);
    // The test register is changed only for this one transfer: interpreted mode on and the cache
    // control bits off. For example 0x221 becomes 0x001, and `test` is written back below.
    if (Failed(r = WritePhysical(c, kTest, (test & ~kTestCleared) | kTestInterpreted))) return r;
    // Without kPhysical the chain word carries an instruction in its data bits instead of a
    // register index.
    r = cp15::ScanW(c->chain, (uint64_t{instruction} << 1) | kWriteBit, kWordBits, false, 0, true);
    DriverStatus access = DriverStatus::kOk;
    if (read) {
        access = c->generic->ReadMemoryWords(c->chain.handle, address, value, 1, kAccessModeUnchanged);
    } else {
        // This store exists to feed the coprocessor. The guard keeps the inform slots from
        // treating it as a debugger write, which would lead back into this function.
        c->ownWrite = true;
        access = c->generic->WriteMemoryWords(c->chain.handle, address, value, 1, kAccessModeUnchanged);
        c->ownWrite = false;
    }
    // Written back before any status is looked at, so a failed access does not leave the core in
    // interpreted mode. The access failure then outranks the other results.
    const DriverStatus restore = WritePhysical(c, kTest, test);
    if (Failed(access)) return Fail(c, DriverStatus::kCoprocessorUnreachable);
    return Failed(r) ? r : restore;
}

DriverStatus ReadGeometry(Tarn513Context* c) {
    if (c->geometryKnown) return DriverStatus::kOk;
    uint32_t t = 0;
    if (const DriverStatus r = ReadPhysical(c, kCacheType, &t); Failed(r)) return r;
    // Fields 2, 5 and 6 for line, size and ways give 8 << 2 = 32 bytes a line, 512 << 5 = 16384
    // bytes and 1 << 6 = 64 ways.
    c->data = Geometry{8u << ((t >> 12) & 3), 512u << ((t >> 18) & 15), 1u << ((t >> 15) & 7)};
    // The same three fields, each 12 bits lower than on the data side.
    c->instruction = Geometry{8u << (t & 3), 512u << ((t >> 6) & 15), 1u << ((t >> 3) & 7)};
    // Set only after a good read, so a failed one is tried again at the next call.
    c->geometryKnown = true;
    return DriverStatus::kOk;
}

// ---- the register map ----

enum class Side : uint8_t { Data, Instruction, Both, Neither };

// A read has to come from one side, so everything but the instruction selection reads the data
// side. A write without a particular selection goes to both sides where the register has two.
Side SideOf(uint32_t selection, bool write) {
    switch (selection) {
        case cp15sel::kData:
            return Side::Data;
        case cp15sel::kInstruction:
            return Side::Instruction;
        case cp15sel::kNoParticular:
            return write ? Side::Both : Side::Data;
        default:
            return write ? Side::Neither : Side::Data;
    }
}

// How a register is reached, or why it is not. The two maps below only choose; nothing is scanned
// until Perform carries the choice out.
struct Access {
    enum Kind : uint8_t { kPhysicalIndex, kInstruction, kStatus } kind;
    uint32_t value;                           // the physical index or the transfer instruction
    DriverStatus status = DriverStatus::kOk;  // the status of kStatus
};
constexpr Access P(uint32_t index) { return {Access::kPhysicalIndex, index}; }
constexpr Access I(uint32_t instruction) { return {Access::kInstruction, instruction}; }
constexpr Access S(DriverStatus status) { return {Access::kStatus, 0, status}; }

// The read of register `reg` on the data or the instruction side.
Access ReadAccess(const Tarn513Context* c, uint32_t reg, bool instruction) {
    switch (reg) {
        case 0:
            // On the instruction side register 0 gives the cache type register, the one
            // ReadGeometry decodes.
            return P(instruction ? kCacheType : 0);
        case 1:
            return P(kControl);
        case 2:
            return I(instruction ? 0xEEBF0F51 : 0xEE120F10);
        case 3:
            return I(instruction ? 0xEEBF0F71 : 0xEE130F10);
        case 5:
            // Only late cores have a fault status register of their own on the instruction side;
            // an early core answers both sides with the same one.
            return I(c->Late() && instruction ? 0xEE150F30 : 0xEE150F10);
        case 6:
            return I(0xEE160F10);
        case 8:
            return S(DriverStatus::kCoprocessorUnreachable);
        case 9:
            return P(instruction ? 19 : 18);
        case 10:
            return I(instruction ? 0xEE1A0F30 : 0xEE1A0F10);
        case 13:
            return P(26);
        case 15:
            return P(kTest);
        default:
            // A number above 15 is no coprocessor register, while those left over below it have no
            // read in this table.
            return S(reg > 15 ? DriverStatus::kCoprocessorUnreachable : DriverStatus::kUnsupported);
    }
}

// The write of register `reg` on one side (registers 2 and 3 are written per side).
Access WriteAccess(const Tarn513Context* c, uint32_t reg, bool instruction) {
    // Registers 0 and 7 do not get this far: T513_WriteRegister refuses the first and sends the
    // second to CacheOperation.
    switch (reg) {
        case 1:
            return P(kControl);
        case 2:
            return I(instruction ? 0xEEAF0F51 : 0xEEAF0F52);
        case 3:
            return I(instruction ? 0xEEAF0F71 : 0xEEAF0F72);
        case 5:
            return I(c->Late() && instruction ? 0xEE050F30 : 0xEE050F10);
        case 6:
            return I(0xEE060F10);
        case 8:
            return S(DriverStatus::kCoprocessorUnreachable);
        case 9:
            // Register 9 is read through a physical index but written through a transfer
            // instruction, so its read and write paths differ.
            return I(instruction ? 0xEE090F30 : 0xEE090F10);
        case 10:
            return I(instruction ? 0xEE0A0F30 : 0xEE0A0F10);
        case 13:
            return P(26);
        case 15:
            return P(kTest);
        default:
            return S(DriverStatus::kUnsupported);
    }
}

// The address matters only to an interpreted transfer. A kStatus entry reports its status without
// touching the target.
DriverStatus Perform(Tarn513Context* c, const Access& a, bool write, uint32_t* value, uint32_t address) {
    switch (a.kind) {
        case Access::kPhysicalIndex:
            return Physical(c, a.value, write, value);
        case Access::kInstruction:
            return Interpreted(c, a.value, !write, value, address);
        default:
            return Fail(c, a.status);
    }
}

// Register 7: the operation is the value's low three bits, plus 8 on the instruction side.
DriverStatus CacheOperation(Tarn513Context* c, uint32_t selection, uint32_t value) {
    const bool instruction = selection == cp15sel::kInstruction || selection == cp15sel::kNoParticular;
    // Value 0x8022 on the instruction side gives 2 + 8 = 10, the invalidation of one line. The
    // operation bits are then cleared and 0x8020 is both the data stored and the address used.
    const uint32_t op = (value & 7) + (instruction ? 8 : 0);
    uint32_t v = value & ~7u;
    struct Op {
        uint32_t instruction;
        bool line;  // the word access is at the line the value names, else at the safe address
    };
    switch (op) {
        case 0:
        case 1:
        case 9:
        case 10: {
            // Entries 2 to 8 are empty fillers; the case labels let only 0, 1, 9 and 10 reach the
            // array.
            static constexpr Op kOps[11] = {{0xEE070F16, false}, {0xEE070F36, true}, {}, {}, {}, {}, {}, {}, {},
                                            {0xEE070F15, false}, {0xEE070F35, true}};
            const Op& o = kOps[op];
            return Interpreted(c, o.instruction, false, &v, o.line ? (value & ~31u) : SafeAddress(c));
        }
        case 7:
            return Fail(c, DriverStatus::kUnsupported);
        default:
            // Operations 2 to 6, 8 and 11 are reported as unreachable, those above 11 as
            // unsupported.
            return Fail(c, op > 11 ? DriverStatus::kUnsupported : DriverStatus::kCoprocessorUnreachable);
    }
}

// ---- slots ----

// The Tarn514 is told from the Tarn513 by the configured driver name.
DriverStatus T513_Open(Tarn513Context& c) { return cp15::ChipNameIs(c, "Tarn514", &c.isTarn514); }

DriverStatus T513_ReadRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t* value, uint8_t, uint8_t,
                               uint8_t origin) {
    Tarn513Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    const bool instruction = SideOf(selection, false) == Side::Instruction;
    // The debugger gets the fault registers from the copies taken at entry, or from what it wrote
    // since, without a transfer on the core. The agent's own reads go to the hardware, which is
    // how the copies are filled.
    if (origin == cp15origin::kDebugger && (reg == 5 || reg == 6)) {
        *value = reg == 6                     ? c->savedFaultAddress
                 : (c->Late() && instruction) ? c->savedInstructionFault
                                              : c->savedDataFault;
        return DriverStatus::kOk;
    }
    if (reg == 7) return Fail(c, DriverStatus::kUnsupported);
    return Perform(c, ReadAccess(c, reg, instruction), false, value, SafeAddress(c));
}

// Keeps the saved copies in step with the debugger's writes. Without this T513_Restore would put
// the entry values back over them.
void NoteDebuggerWrite(Tarn513Context* c, uint32_t reg, Side side, uint32_t value) {
    if (reg == 1 && (c->stateAtEntry & kStateData)) c->userWantsDataCache = (value & kDataCacheBit) != 0;
    if (reg == 6) c->savedFaultAddress = value;
    if (reg != 5) return;
    if (c->Late() && side == Side::Instruction)
        c->savedInstructionFault = value;
    else
        c->savedDataFault = value;
}

DriverStatus T513_WriteRegister(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t, uint8_t,
                                uint8_t origin) {
    Tarn513Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    const Side side = SideOf(selection, true);
    // Taken for the agent's writes as well: the byte-order steps need the value the core holds,
    // whoever wrote it.
    if (reg == 1) c->order.TakeCore(value);
    if (origin == cp15origin::kDebugger) NoteDebuggerWrite(c, reg, side, value);
    if (reg == 0) return Fail(c, DriverStatus::kUnsupported);
    if (reg == 7) return CacheOperation(c, selection, value);
    if (reg == 2 || reg == 3) {
        // Both sides: the instruction side first.
        DriverStatus r = DriverStatus::kOk;
        // Each side has its own transfer instruction here, so a write to both takes two transfers;
        // a failure on the instruction side leaves the data side unwritten.
        if (side == Side::Instruction || side == Side::Both)
            r = Perform(c, WriteAccess(c, reg, true), true, &value, SafeAddress(c));
        if (!Failed(r) && (side == Side::Data || side == Side::Both))
            r = Perform(c, WriteAccess(c, reg, false), true, &value, SafeAddress(c));
        return r;
    }
    return Perform(c, WriteAccess(c, reg, side == Side::Instruction), true, &value, SafeAddress(c));
}

uint32_t T513_IsCacheTypeValid(void*, uint32_t selection) {
    return selection == cp15sel::kData || selection == cp15sel::kInstruction ? 1 : 0;
}
uint32_t T513_MemoryControllerType(void*) { return cp15mc::kMmu2; }

// r0 and r1 carry the word accesses of the interpreted transfers: kept around a run of them.
template <class F>
DriverStatus KeepingR0R1(Tarn513Context* c, F&& body) {
    uint32_t regs[2] = {};
    // Mask 0x3 selects r0 and r1. If they cannot be saved, the body does not run, since the user's
    // values would be lost.
    DriverStatus r = c->generic->ReadTarnRegs(c->chain.handle, 0x3, regs);
    if (Failed(r)) return r;
    r = body();
    // Restored even when the body failed. A failed restore outranks the body's status because the
    // user's registers are then wrong.
    const DriverStatus restore = c->generic->WriteTarnRegs(c->chain.handle, 0x3, regs);
    return Failed(restore) ? restore : r;
}

DriverStatus T513_FlushCache(void* ctx, uint32_t selection) {
    Tarn513Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    const bool instruction = selection == cp15sel::kInstruction;
    // Value 1 on the instruction side becomes operation 1 + 8 = 9 and value 0 on the data side
    // operation 0, the two that act on a whole cache.
    return KeepingR0R1(
        c, [&] { return T513_WriteRegister(ctx, 7, selection, instruction ? 1 : 0, 0, 7, cp15origin::kAgent); });
}

DriverStatus T513_IsCacheEnabled(void* ctx, uint8_t* state) {
    uint32_t v = 0;
    if (const DriverStatus r = ReadPhysical(Ctx(ctx), kControl, &v); Failed(r)) return r;
    // The data cache counts as on only while the MMU is on too: control 0x1005 reports 3, but
    // 0x1004 reports only the instruction cache, 2.
    const bool data = (v & kMmuBit) && (v & kDataCacheBit);
    *state = static_cast<uint8_t>((data ? kStateData : 0) | ((v & kInstructionCacheBit) ? kStateInstruction : 0));
    return DriverStatus::kOk;
}

DriverStatus SetCacheBit(void* ctx, uint32_t selection, bool on) {
    Tarn513Context* c = Ctx(ctx);
    if (selection != cp15sel::kData && selection != cp15sel::kInstruction)
        return Fail(c, DriverStatus::kBadCacheSelection);
    const uint32_t bit = selection == cp15sel::kData ? kDataCacheBit : kInstructionCacheBit;
    uint32_t v = 0;
    const DriverStatus r = ReadPhysical(c, kControl, &v);
    // Returns without a write when the bit already has the wanted value.
    if (Failed(r) || ((v & bit) != 0) == on) return r;
    return WritePhysical(c, kControl, on ? (v | bit) : (v & ~bit));
}

DriverStatus T513_EnableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, true); }
DriverStatus T513_DisableCache(void* ctx, uint32_t selection) { return SetCacheBit(ctx, selection, false); }

DriverStatus T513_FlushCacheAddress(void* ctx, uint32_t selection, uint32_t address, uint32_t length) {
    Tarn513Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    // An empty range touches no line, not even the one that holds `address`.
    if (length == 0) return DriverStatus::kOk;
    ReadGeometry(c);
    const bool instruction = selection == cp15sel::kInstruction;
    const uint32_t line = (instruction ? c->instruction : c->data).line;
    // Kept in 64 bits so that a range reaching the top of the address space does not wrap to 0 and
    // end the loop early.
    const uint64_t end = uint64_t{address} + length;
    return KeepingR0R1(c, [&] {
        // The start is rounded down and the end is not, so partly covered lines are included:
        // 0x8010 with length 0x30 and 32-byte lines takes 0x8000 and 0x8020. r0 and r1 are saved
        // once for the whole loop.
        for (uint64_t a = address & ~(line - 1); a < end; a += line) {
            // The low bits carry the operation for CacheOperation: 2 becomes 10 on the instruction
            // side, 1 stays 1 on the data side. Both act on the one line named by the rest of the
            // value.
            const uint32_t value = static_cast<uint32_t>(a) + (instruction ? 2 : 1);
            if (const DriverStatus r = T513_WriteRegister(ctx, 7, selection, value, 0, 7, cp15origin::kAgent);
                Failed(r))
                return r;
        }
        return DriverStatus::kOk;
    });
}

// Downloads code with the own-write guard set: the download's own inform calls must neither clean
// again nor undo the byte-order switch of the write that asked for it.
DriverStatus GuardedDownload(Tarn513Context* c, uint32_t address, const uint32_t* words, uint32_t count) {
    c->ownWrite = true;
    const DriverStatus r = cp15::DownloadCode(c->chain.handle, c->generic, address, words, count);
    c->ownWrite = false;
    return r;
}

DriverStatus T513_CleanDataCache(void* ctx, uint32_t selection) {
    Tarn513Context* c = Ctx(ctx);
    if (selection == cp15sel::kUnified) return Fail(c, DriverStatus::kBadCacheSelection);
    if (selection == cp15sel::kInstruction) return Fail(c, DriverStatus::kUnsupported);
    const uint32_t a = cp15::CleanCodeAddress(c->chain.handle);
    // What is known about the code holds for one address only. After a change it has to be
    // downloaded again, and an earlier failure no longer counts.
    if (a != c->cleanAddress) {
        c->cleanAddress = a;
        c->cleanDownloaded = c->cleanFailed = false;
    }
    // A download that failed once is not repeated at this address. The status differs from the
    // first failure's, so CleanTolerated shows its warning only once.
    if (c->cleanFailed) return Fail(c, DriverStatus::kCacheOperationFailed);
    if (!c->cleanDownloaded) {
        // Without a configured address there is nowhere to put the code, and kOk comes back with
        // nothing run.
        if (a == 0) return DriverStatus::kOk;
        ReadGeometry(c);
        const Geometry& g = c->data;
        uint32_t code[15];
        std::memcpy(code, kWholeClean, sizeof code);
        // Offset of the last line within one way. With 16384 bytes, 64 ways and 32-byte lines
        // there are 8 lines in a way, so this is 7 * 32 = 224.
        code[12] = (g.size / (g.ways * g.line) - 1) * g.line;
        code[13] = g.line;
        // Equals 2^32 / ways, worked out without leaving 32 bits: 64 ways give 0x80000000 / 32 =
        // 0x04000000. A single way is set apart because ways / 2 would be 0.
        code[14] = g.ways == 1 ? 0 : 0x80000000u / (g.ways / 2);
        // A word that reads back different counts as not written too, and the failure is
        // remembered for this address.
        if (Failed(GuardedDownload(c, a, code, 15))) {
            c->cleanFailed = true;
            return Fail(c, DriverStatus::kCleanCodeNotWritten);
        }
        // Later cleans run this copy without checking it again, so these 60 bytes must stay
        // untouched while the address is in use.
        c->cleanDownloaded = true;
    }
    // A failed run does not set cleanFailed, so the next clean tries the same code again.
    if (Failed(cp15::RunCode(c->chain.handle, c->generic, a, a + kCleanStop)))
        return Fail(c, DriverStatus::kCacheOperationFailed);
    return DriverStatus::kOk;
}

DriverStatus SaveFaultRegisters(Tarn513Context* c) {
    // Read with the agent's origin: the debugger's would return the saved copies that are being
    // filled here.
    DriverStatus r = T513_ReadRegister(c, 5, cp15sel::kData, &c->savedDataFault, 0, 5, cp15origin::kAgent);
    if (!Failed(r) && c->Late())
        r = T513_ReadRegister(c, 5, cp15sel::kInstruction, &c->savedInstructionFault, 0x20, 5, cp15origin::kAgent);
    if (!Failed(r)) r = T513_ReadRegister(c, 6, cp15sel::kData, &c->savedFaultAddress, 0, 6, cp15origin::kAgent);
    return r;
}

DriverStatus T513_Preserve(void* ctx) {
    Tarn513Context* c = Ctx(ctx);
    ReadGeometry(c);
    // Cleared first, so an entry that fails partway leaves 0 and T513_Restore does not write back
    // a test register value that was never read.
    c->stateAtEntry = 0;
    c->userWantsDataCache = false;
    uint8_t state = 0;
    DriverStatus r = T513_IsCacheEnabled(ctx, &state);
    if (Failed(r)) return r;
    bool testRead = false;
    uint32_t test = 0;
    // Reads the test register at most once, however many caches are on. savedTest keeps the
    // original and `test` collects the changes.
    auto readTest = [&] {
        if (testRead) return DriverStatus::kOk;
        testRead = true;
        const DriverStatus s = ReadPhysical(c, kTest, &c->savedTest);
        test = c->savedTest;
        return s;
    };
    if (state & kStateInstruction) {
        if (Failed(r = readTest())) return r;
        test |= c->Late() ? kTestLateIcache : kTestEarlyIcache;
    }
    if (state & kStateData) {
        if (Failed(r = readTest())) return r;
        // Late cores skip the clean at entry because T513_Next keeps them coherent write by write.
        if (!c->Late()) {
            test |= kTestCleaning;
            r = T513_CleanDataCache(ctx, cp15sel::kData);
            // Has to look at the status before CleanTolerated turns these two failures into kOk.
            // Without a completed clean the bit is not set in the test register.
            if (r == DriverStatus::kCacheOperationFailed || r == DriverStatus::kCleanCodeNotWritten)
                test &= ~kTestCleaning;
            if (Failed(r = cp15::CleanTolerated(c->chain.handle, c->hostif, r))) return r;
        }
    }
    // The collected bits go to the core in one write, after the clean, and only if they changed
    // something.
    if (testRead && test != c->savedTest && Failed(r = WritePhysical(c, kTest, test))) return r;
    if (Failed(r = KeepingR0R1(c, [&] { return SaveFaultRegisters(c); }))) return r;
    uint32_t control = 0;
    if (Failed(r = T513_ReadRegister(ctx, 1, cp15sel::kInstruction, &control, 0, 1, cp15origin::kAgent))) return r;
    c->order.TakeCore(control);
    // Set last: from here on the inform slots do their coherency work and T513_Restore may rely on
    // savedTest.
    c->stateAtEntry = state;
    c->flushPending = false;
    return DriverStatus::kOk;
}

DriverStatus T513_Restore(void* ctx) {
    Tarn513Context* c = Ctx(ctx);
    DriverStatus r = DriverStatus::kOk;
    // Makes up for the writes above kEarlyFlushLimit that T513_Last put off. It runs before the
    // core leaves debug state, since the core could otherwise execute old instructions.
    if ((c->stateAtEntry & kStateInstruction) && c->flushPending && !c->Late()) {
        if (Failed(r = T513_FlushCache(ctx, cp15sel::kInstruction))) return r;
        c->flushPending = false;
    }
    // With no cache on at entry the test register was neither read nor changed, so there is
    // nothing to write back.
    if (c->stateAtEntry && Failed(r = WritePhysical(c, kTest, c->savedTest))) return r;
    // The fault registers go back after the flush and the test register. They hold the entry
    // values or what the debugger wrote since.
    return KeepingR0R1(c, [&] {
        DriverStatus s = T513_WriteRegister(ctx, 5, cp15sel::kData, c->savedDataFault, 0, 5, cp15origin::kAgent);
        if (!Failed(s) && c->Late())
            s = T513_WriteRegister(ctx, 5, cp15sel::kInstruction, c->savedInstructionFault, 0x20, 5,
                                   cp15origin::kAgent);
        if (!Failed(s)) s = T513_WriteRegister(ctx, 6, cp15sel::kData, c->savedFaultAddress, 0, 6, cp15origin::kAgent);
        return s;
    });
}

DriverStatus T513_PatchUp(void* ctx) { return Fail(Ctx(ctx), DriverStatus::kDataAbortWithDetails); }

DriverStatus FlushData(void* ctx) { return T513_FlushCache(ctx, cp15sel::kData); }

cp15::ByteOrderAccess OrderAccess(void* ctx) {
    return cp15::ByteOrderAccess{&cp15_Tarn513FunctionTable, ctx, cp15sel::kInstruction, FlushData};
}

// A large write: the data lines of the range are cleaned and invalidated, and the instruction
// lines invalidated, by code placed in the range itself (the write overwrites it next).
DriverStatus LargeWrite(Tarn513Context* c, uint32_t address, uint32_t bytes) {
    const uint32_t line = c->data.line;
    uint32_t test = 0;
    DriverStatus r = ReadPhysical(c, kTest, &test);
    if (!Failed(r)) r = WritePhysical(c, kTest, test | kTestCleaning);
    if (Failed(r)) return r;
    // Rounded up to a line start inside the range: 0x8004 gives 0x8020 with 32-byte lines. The
    // size check in T513_Next makes sure the code still fits behind it.
    const uint32_t code = (address + line - 1) & ~(line - 1);
    if (Failed(GuardedDownload(c, code, kRangeClean, 11))) {
        WritePhysical(c, kTest, test);
        return Fail(c, DriverStatus::kCleanCodeDiffers);
    }
    // The core must fetch the words just downloaded, not older instructions cached for these
    // addresses.
    T513_FlushCacheAddress(c, cp15sel::kInstruction, code, kRangeCodeBytes);
    // First line, line size, end rounded down to a line and the number of lines the code covers.
    // For 0x100 bytes at 0x8004 with 32-byte lines: 0x8000, 32, 0x8100 and 44 / 32 + 1 = 2. Mask
    // 0xF0 below puts them in r4 to r7.
    const uint32_t regs[4] = {address & ~(line - 1), line, (address + bytes) & ~(line - 1), kRangeCodeBytes / line + 1};
    if (Failed(r = c->generic->WriteTarnRegs(c->chain.handle, 0xF0, regs))) return r;
    // Code that ran was fetched into the instruction cache again: those lines would hide what the
    // write puts there.
    if (!Failed(cp15::RunCode(c->chain.handle, c->generic, code, code + kRangeCodeStop)))
        r = T513_FlushCacheAddress(c, cp15sel::kInstruction, code, kRangeCodeBytes);
    const DriverStatus restore = WritePhysical(c, kTest, test);
    return Failed(r) ? r : restore;
}

// A smaller write: the data goes once more through the data cache written through to memory,
// then the instruction lines of the range are invalidated.
DriverStatus SmallWrite(Tarn513Context* c, const void* data, uint32_t address, uint32_t bytes, uint32_t width) {
    DriverStatus r = DriverStatus::kOk;
    if ((c->stateAtEntry & kStateData) && !c->userWantsDataCache) {
        uint32_t test = 0;
        if (Failed(r = ReadPhysical(c, kTest, &test))) return r;
        if (Failed(r = WritePhysical(c, kTest, (test & ~kTestCleared) | kTestCleaning))) return r;
        // Without the guard the repeated write would come back through T513_Next and start another
        // one.
        c->ownWrite = true;
        r = cp15::WriteAgain(c->chain.handle, c->generic, data, address, bytes, width);
        c->ownWrite = false;
        // The test register is put back before the result of the write is judged, so a failed
        // write does not leave the cleaning bit set.
        const DriverStatus restore = WritePhysical(c, kTest, test);
        if (Failed(r) || Failed(restore)) return Failed(r) ? r : restore;
    }
    // Comes after the data has gone out: invalidated earlier, the lines could be filled again with
    // the old contents.
    if (c->stateAtEntry & kStateInstruction) r = T513_FlushCacheAddress(c, cp15sel::kInstruction, address, bytes);
    return r;
}

DriverStatus T513_Next(void* ctx, uint32_t write, const void* data, uint32_t address, uint32_t bytes, uint32_t width,
                       uint32_t) {
    Tarn513Context* c = Ctx(ctx);
    // Reads and the table's own writes need no work here.
    if (write != 1 || c->ownWrite) return DriverStatus::kOk;
    const DriverStatus r = cp15::ByteOrderBeforeWrite(c->order, OrderAccess(ctx), write);
    // Early cores are dealt with after the write, in T513_Last. With no cache on at entry there is
    // nothing to keep coherent.
    if (Failed(r) || !c->Late() || c->stateAtEntry == 0) return r;
    const uint32_t line = c->data.line;
    const uint32_t codeLines = line * (kRangeCodeBytes / line + 1);
    // Leaves room for the code wherever the range starts: up to line - 1 bytes are lost to
    // rounding, then come the code's lines. With 32-byte lines that is 31 + 64 = 95 bytes; from
    // 0x8001 the code's two lines run from 0x8020 to 0x8060, just where the range ends.
    if (bytes >= line - 1 + codeLines) return LargeWrite(c, address, bytes);
    return SmallWrite(c, data, address, bytes, width);
}

DriverStatus T513_Last(void* ctx, uint32_t write, const void*, uint32_t address, uint32_t bytes, uint32_t, uint32_t) {
    Tarn513Context* c = Ctx(ctx);
    if (write != 1 || c->ownWrite) return DriverStatus::kOk;
    const DriverStatus r = cp15::ByteOrderAfterWrite(c->order, OrderAccess(ctx), write);
    // Late cores had their lines invalidated in T513_Next. An early core needs this only if its
    // instruction cache was on at entry.
    if (Failed(r) || c->Late() || !(c->stateAtEntry & kStateInstruction)) return r;
    // Up to 256 bytes are invalidated at once, 8 aligned lines of 32 bytes. Anything larger waits
    // for one whole flush in T513_Restore.
    if (bytes > kEarlyFlushLimit) {
        c->flushPending = true;
        return DriverStatus::kOk;
    }
    return T513_FlushCacheAddress(ctx, cp15sel::kInstruction, address, bytes);
}

// Only the instruction cache is emptied as the debugger turns it on: the write-back data cache
// may hold dirty lines.
constexpr cp15::CacheSwitch kCacheSwitches[] = {{kInstructionCacheBit, cp15sel::kInstruction}};
constexpr cp15::CachesTurnedOn kCaches{&cp15_Tarn513FunctionTable, kCacheSwitches, std::size(kCacheSwitches)};

}  // namespace

// Only writes that come through this table pass the step that empties the instruction cache as it
// is turned on. T513_EnableCache writes the control register directly and does not.
const cp15FunctionTable cp15_Tarn513FunctionTable = {
    .Initialise = cp15::Initialise<Tarn513Context, T513_Open>,
    .Finalise = cp15::Finalise<Tarn513Context>,
    .ReadRegister = T513_ReadRegister,
    .WriteRegister = cp15::WriteRegisterEmptyingCaches<T513_WriteRegister, kCaches>,
    .IsCacheTypeValid = T513_IsCacheTypeValid,
    .MemoryControllerType = T513_MemoryControllerType,
    .FlushCache = T513_FlushCache,
    .IsCacheEnabled = T513_IsCacheEnabled,
    .EnableCache = T513_EnableCache,
    .DisableCache = T513_DisableCache,
    .FlushCacheAddress = T513_FlushCacheAddress,
    .CleanDataCache = T513_CleanDataCache,
    .PreserveCacheOnDebugStateEntry = T513_Preserve,
    .RestoreCacheBeforeLeavingDebugState = T513_Restore,
    .PatchUpCacheAfterDataAbort = T513_PatchUp,
    .InformAboutNextAction = T513_Next,
    .InformAboutLastAction = T513_Last,
};
