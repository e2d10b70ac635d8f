// Tarn6 caches around debug state: invalidation, the cache geometry and the data-cache clean that
// runs a short code sequence on the core at the configured clean-code address.
#include <cstring>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tarn6/tarn6_state.h"
#include "platform/clock.h"

namespace tarn6 {

namespace {

constexpr uint32_t kInvalidateICache = 0xEE070F15;      // MCR p15, 0, r0, c7, c5, 0
constexpr uint32_t kInvalidateDCache = 0xEE070F16;      // MCR p15, 0, r0, c7, c6, 0
constexpr uint32_t kCleanInvalidateDLine = 0xEE070F3E;  // MCR p15, 0, r0, c7, c14, 1
constexpr uint32_t kReadCacheType = 0xEE100F30;         // MRC p15, 0, r0, c0, c0, 1
constexpr uint32_t kCleanCodeMode = 0x13;               // the clean's memory accesses: supervisor mode
constexpr uint32_t kCleanCodeCpsr = 0xD3;               // the clean runs in supervisor mode, IRQ and FIQ off
constexpr uint32_t kCleanCodeWords = 12;
// The clean code is given at least this many tests and this long to reach its breakpoint: on a
// quick link (a local server) the tests alone can all come before a busy host has run the core.
constexpr int kCleanCodeTests = 500;
constexpr uint32_t kCleanCodeWaitMs = 2000;

// Walks every set of the data cache (r0 down from the patched start in steps of a line) and every
// one of 64 ways in it (r1 up in steps of 0x04000000 until it wraps), cleaning and invalidating
// each line, and stops on the breakpoint instruction.
constexpr uint32_t kCleanCode[kCleanCodeWords] = {
    0xE3A00C02,  // r0 := 0x200 (patched: the bytes of one way)
    0xE3A01000,  // r1 := 0
    0xE2400E02,  // r0 := r0 - 0x20 (patched: the line length)
    0xE1802001,  // r2 := r0 | r1
    0xEE072F9A,  // drain the write buffer
    0xEE072F5E,  // clean and invalidate the line of set and way r2
    0xEE072F9A,  // drain the write buffer
    0xE2911301,  // r1 := r1 + 0x04000000, flags set
    0x1AFFFFF9,  // back to r2 := r0 | r1 while not zero
    0xE3500000,  // r0 = 0?
    0x1AFFFFF6,  // back to r0 := r0 - 0x20 while not zero
    0xE120BE70,  // breakpoint: back to debug state
};

constexpr uint32_t kCacheWays = 64;
constexpr uint32_t kMovR0 = 0xE3A00000;  // MOV r0, #immediate
constexpr uint32_t kSubR0 = 0xE2400000;  // SUB r0, r0, #immediate

// The immediate field (a byte rotated right by twice the 4-bit rotation) that gives `value`;
// false when no byte and rotation give it.
bool ImmediateField(uint32_t value, uint32_t* field) {
    for (uint32_t rot = 0; rot < 16; ++rot) {
        const uint32_t shift = 2 * rot;
        const uint32_t byte = shift == 0 ? value : (value << shift | value >> (32 - shift));
        if (byte < 256) {
            *field = rot << 8 | byte;
            return true;
        }
    }
    return false;
}

// Patches the clean code for the data cache's geometry: r0 starts one way's bytes up (the sets
// times the line length) and steps down by a line. False when the geometry gives no such code.
bool PatchForGeometry(uint32_t size, int32_t line, uint32_t code[kCleanCodeWords]) {
    if (line <= 0 || size / kCacheWays < static_cast<uint32_t>(line)) return false;
    uint32_t start = 0, step = 0;
    if (!ImmediateField(size / kCacheWays, &start) || !ImmediateField(static_cast<uint32_t>(line), &step)) return false;
    code[0] = kMovR0 | start;
    code[2] = kSubR0 | step;
    return true;
}

DriverStatus SetR0AndExecute(Tarn6State* s, uint32_t value, uint32_t instruction) {
    const DriverStatus e = ExecuteInstructionWithData(s, insn::kDtrToR0, value);
    return Failed(e) ? e : ExecuteInstruction(s, instruction);
}

// One 12-bit field of the cache type register: size and line length in bytes, 0 for no cache.
void Geometry(uint32_t field, uint32_t* size, int32_t* line) {
    if (((field >> 2) & 15) == 1) {
        *size = 0;
        *line = 0;
        return;
    }
    *line = 1 << ((field & 3) + 3);
    *size = ((field & 4) ? 3u : 2u) << (((field >> 6) & 7) + 8);
}

uint32_t ConfiguredCleanCodeAddress(const Tarn6State* s) {
    const DriverServices* services = s->common.services;
    return services && services->breaks.cacheCleanCodeAddress ? services->breaks.cacheCleanCodeAddress() : 0;
}

// Runs the clean code at `address` to its breakpoint; the core is halted when it does not get
// there in time. 0, or kCacheOperationFailed.
DriverStatus RunCleanCode(Tarn6State* s, uint32_t address) {
    // The entry the clean's breakpoint makes is not the program's: its reason is not kept.
    const int32_t reason = s->entryReason;
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    DriverStatus e = StartCodeExecution(s, address, kCleanCodeCpsr);
    const uint32_t start = pp::MonotonicMs();
    for (int i = 0; !Failed(e) && !entered; ++i) {
        if (i >= kCleanCodeTests && pp::MonotonicMs() - start >= kCleanCodeWaitMs) break;
        e = TestForDebugStateEntry(s, &entered, &cause, &hit, &pc, &cpsr);
    }
    if (!Failed(e) && !entered) {
        HaltExecution(s, &entered, &cause, &hit, &pc, &cpsr);
        e = DriverStatus::kCacheOperationFailed;
    }
    s->entryReason = reason;
    return Failed(e) ? DriverStatus::kCacheOperationFailed : DriverStatus::kOk;
}

}  // namespace

DriverStatus InvalidateICache(Tarn6State* s) {
    return s->revision == 0 ? DriverStatus::kOk : SetR0AndExecute(s, 0, kInvalidateICache);
}
DriverStatus InvalidateDCache(Tarn6State* s) {
    return s->revision == 0 ? DriverStatus::kOk : SetR0AndExecute(s, 0, kInvalidateDCache);
}
DriverStatus CleanInvalidateDCacheLine(Tarn6State* s, uint32_t address) {
    return s->revision == 0 ? DriverStatus::kOk : SetR0AndExecute(s, address, kCleanInvalidateDLine);
}

DriverStatus ReadCacheType(Tarn6State* s) {
    if (s->icacheLine != -1 && s->dcacheLine != -1) return DriverStatus::kOk;
    uint32_t type = 0;
    DriverStatus e = ExecuteInstruction(s, kReadCacheType);
    if (!Failed(e)) e = ReadLiveRegs(s, 1, &type);
    if (Failed(e)) return e;
    Geometry(type & 0xFFF, &s->icacheSize, &s->icacheLine);
    Geometry((type >> 12) & 0xFFF, &s->dcacheSize, &s->dcacheLine);
    return DriverStatus::kOk;
}

DriverStatus CleanDataCache(Tarn6State* s) {
    const uint32_t address = ConfiguredCleanCodeAddress(s);
    if (s->cleanCodeFailed && address == s->cleanCodeAddress) return DriverStatus::kCacheOperationFailed;
    if (address == 0) return DriverStatus::kOk;  // cleaning switched off
    uint32_t code[kCleanCodeWords];
    std::memcpy(code, kCleanCode, sizeof code);
    if (s->dcacheSize == 0) return DriverStatus::kOk;  // no data cache: nothing to clean
    if (!PatchForGeometry(s->dcacheSize, s->dcacheLine, code)) return DriverStatus::kUnsupported;

    uint32_t saved[kCleanCodeWords] = {};
    if (Failed(ReadMemoryWords(s, address, saved, kCleanCodeWords, kCleanCodeMode))) {
        s->cleanCodeFailed = 1;
        return DriverStatus::kCleanCodeNotWritten;
    }
    s->cleanCodeFailed = 0;
    s->cleanCodeAddress = address;
    const DriverStatus written = WriteMemoryWords(s, address, code, kCleanCodeWords, kCleanCodeMode);
    // The code goes out of the data cache to memory, where the core fetches it.
    for (uint32_t offset : {0u, 32u, 64u}) CleanInvalidateDCacheLine(s, address + offset);
    uint32_t back[kCleanCodeWords] = {};
    const bool ready = !Failed(written) &&
                       !Failed(ReadMemoryWords(s, address, back, kCleanCodeWords, kCleanCodeMode)) &&
                       std::memcmp(back, code, sizeof code) == 0;
    const DriverStatus ran = ready ? RunCleanCode(s, address) : DriverStatus::kCleanCodeNotWritten;
    // The borrowed words go back whatever happened: a write that failed part-way, or code that
    // read back different, may still have changed some of them.
    const DriverStatus restored = WriteMemoryWords(s, address, saved, kCleanCodeWords, kCleanCodeMode);
    if (!Failed(InvalidateICache(s))) s->memoryWritten = 0;
    if (Failed(ran)) return ran;
    return Failed(restored) ? DriverStatus::kCacheOperationFailed : DriverStatus::kOk;
}

DriverStatus ReadCacheTypeAndClean(Tarn6State* s) {
    const DriverStatus e = ReadCacheType(s);
    return Failed(e) ? e : CleanDataCache(s);
}

}  // namespace tarn6
