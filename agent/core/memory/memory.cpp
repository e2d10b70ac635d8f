// Memory access: the RDI read and write procedures and the machinery beneath them.
#include "agent/core/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/placed_words.h"
#include "agent/core/memory/readahead.h"

namespace {

// Moves target memory to and from host buffers as words, halfwords and bytes. A request is checked
// for its access type and sent through a table to the routine for that width, which calls the
// per-width functions; these cut it into chunks the driver accepts. They share limits, and for
// words and halfwords a transfer buffer, set up at first use. Writes also drop read-ahead data and
// preserve words placed in memory, which reads hide again. The program's bytes beneath the agent's
// code area are saved separately and put back before a read procedure touches that range.
bool OrdersDiffer(const DAD_AgentState* st) { return st->hostLittleEndian != st->ident.targetLittleEndian; }

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// The descriptor is tested first, so a target without one counts as having no halfword access.
bool HalfwordSupport(const DAD_AgentState* st) { return st->ident.procDesc && st->ident.procDesc.Word(68) != 0; }

// A driver result of a width operation: a data abort is RDI's own 5 (after the target
// status check); everything else is mapped, target status first.
int WidthFailure(DAD_AgentState* st, int status) {
    if (status == StatusCode(DriverStatus::kDataAbort)) {
        if (int target = DAD_TargetStatus(st)) return target;
        return RDIError_DataAbort;
    }
    return DAD_MapDriverFailure(st, status);
}

// The buffer is made of 32-bit words, so this pointer is aligned well enough for the halfword
// casts.
uint8_t* TransferBytes(DAD_AgentState* st) { return reinterpret_cast<uint8_t*>(st->memory.transferBuffer.data()); }

int NoDriver(DAD_AgentState* st) {
    (void)st;
    return RdiErrorFromDriverStatus(DriverStatus::kUnsupported);
}

// The totals live in the host's info block and add up across transfers: after 100 bytes, a
// transfer of 28 reports a total of 128 and a step of 28.
void ReportProgress(DAD_AgentState* st, uint32_t count, bool written) {
    WinRDI_ProgressFunc progress = st->host->ProgressFunc();
    WinRDI_ProgressInfo* info = st->host->ProgressInfo();
    if (progress == nullptr || info == nullptr) return;
    uint32_t& counter = written ? info->bytesWritten : info->bytesRead;
    counter += count;
    progress(info, counter, count);
    st->host->Yield(100, 5);
}

}  // namespace

// Ends are exclusive and computed in 64 bits, so 0xFFFFFFF0 with length 0x10 ends at 0x100000000
// instead of wrapping to 0. Ranges that merely touch do not overlap.
bool RangesOverlap(uint32_t a, uint64_t alen, uint32_t b, uint64_t blen) {
    if (alen == 0 || blen == 0) return false;
    const uint64_t aEnd = uint64_t{a} + alen, bEnd = uint64_t{b} + blen;
    return uint64_t{a} < bEnd && uint64_t{b} < aEnd;
}

// Asks the driver once and keeps the answer. After a failure limitsKnown stays false, so the next
// access asks again.
int GetTransferLimits(DAD_AgentState* st) {
    if (st->memory.limitsKnown) return 0;
    const DriverOps driver = DriverOf(st);
    if (!driver.Open()) return RdiErrorFromDriverStatus(DriverStatus::kNotInitialised);
    MaxTransferSizes limits{};
    if (int s = driver.GetMaxTransferSizes(&limits).Rdi(RdiErrorFromDriverStatus(DriverStatus::kNotInitialised)))
        return s;
    if (limits.commsWords > 64) return RDIError_OutOfStore;
    // The largest of the six limits in bytes, so that one buffer serves every width. Without the
    // 64-bit arithmetic a limit of 0x40000000 words would come out as 0 bytes.
    const uint64_t largest =
        std::max({uint64_t{limits.wordsRead} * 4, uint64_t{limits.wordsWritten} * 4, uint64_t{limits.halfwordsRead} * 2,
                  uint64_t{limits.halfwordsWritten} * 2, uint64_t{limits.bytesRead}, uint64_t{limits.bytesWritten}});
    // The cap of 64 MB also keeps the 32-bit products of limit and width in the transfer functions
    // from overflowing.
    if (largest > (64u << 20)) return RDIError_OutOfStore;
    try {
        // Rounded up to whole words: a largest transfer of 10 bytes gets 3 words.
        st->memory.transferBuffer.assign(static_cast<size_t>((largest + 3) / 4), 0);
    } catch (const std::bad_alloc&) {
        return RDIError_OutOfStore;
    }
    // Stored only once the buffer exists, so limitsKnown implies a buffer that holds any single
    // chunk.
    st->memory.limits = limits;
    st->memory.limitsKnown = true;
    return 0;
}

// ---------------------------------------------------------------------------
// One access width each

int ReadWords(DAD_AgentState* st, uint32_t address, uint8_t* buffer, uint32_t bytes, bool image, uint32_t mode) {
    // Only whole words are moved: 10 bytes transfer 8, and fewer than 4 succeed with nothing done.
    // The return value does not tell, so the caller has to work out the count itself.
    if (bytes < 4) return 0;
    if (int s = GetTransferLimits(st)) return s;
    // Without this check a limit of zero would give chunks of zero bytes and the loop would not
    // end.
    if (st->memory.limits.wordsRead == 0) return NoDriver(st);
    const DriverOps driver = DriverOf(st);
    const uint32_t limit = st->memory.limits.wordsRead * 4;
    uint32_t remaining = bytes & ~3u;
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, limit);
        uint32_t* words = st->memory.transferBuffer.data();
        // If a later chunk fails, the earlier ones are already in the caller's buffer.
        if (int s = driver.ReadMemoryWords(address, words, n / 4, mode).Code()) return WidthFailure(st, s);
        // Image data must lie in the buffer as it lies in target memory. Bytes 11 22 33 44 on a
        // big-endian target form the word 0x11223344, which a little-endian host stores as 44 33
        // 22 11 until swapped. With image off the value stays in host order.
        if (image && OrdersDiffer(st))
            for (uint32_t i = 0; i < n / 4; ++i) words[i] = __builtin_bswap32(words[i]);
        std::memcpy(buffer, words, n);
        address += n;
        buffer += n;
        remaining -= n;
    }
    return 0;
}

int ReadHalfwords(DAD_AgentState* st, uint32_t address, uint8_t* buffer, uint32_t bytes, bool image, uint32_t mode) {
    if (bytes < 2) return 0;
    if (int s = GetTransferLimits(st)) return s;
    if (st->memory.limits.halfwordsRead == 0) return NoDriver(st);
    const DriverOps driver = DriverOf(st);
    const uint32_t limit = st->memory.limits.halfwordsRead * 2;
    uint32_t remaining = bytes & ~1u;
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, limit);
        auto* halves = reinterpret_cast<uint16_t*>(TransferBytes(st));
        if (int s = driver.ReadMemoryHalfwords(address, halves, n / 2, mode).Code()) return WidthFailure(st, s);
        if (image && OrdersDiffer(st))
            for (uint32_t i = 0; i < n / 2; ++i) halves[i] = Swap16(halves[i]);
        std::memcpy(buffer, halves, n);
        address += n;
        buffer += n;
        remaining -= n;
    }
    return 0;
}

// Bytes have neither order nor alignment, so the driver fills the caller's buffer directly and no
// image flag is needed.
int ReadBytes(DAD_AgentState* st, uint32_t address, uint8_t* buffer, uint32_t bytes, uint32_t mode) {
    if (bytes == 0) return 0;
    if (int s = GetTransferLimits(st)) return s;
    if (st->memory.limits.bytesRead == 0) return NoDriver(st);
    const DriverOps driver = DriverOf(st);
    while (bytes > 0) {
        const uint32_t n = std::min(bytes, st->memory.limits.bytesRead);
        if (int s = driver.ReadMemoryBytes(address, buffer, n, mode).Code()) return WidthFailure(st, s);
        address += n;
        buffer += n;
        bytes -= n;
    }
    return 0;
}

int WriteWords(DAD_AgentState* st, uint32_t address, const uint8_t* buffer, uint32_t bytes, bool image, uint32_t mode) {
    if (bytes < 4) return 0;
    // Done before the driver is called, so that a write failing halfway leaves no outdated
    // read-ahead data for the range.
    InvalidateReadAheadRange(st, address, bytes & ~3u);
    if (int s = GetTransferLimits(st)) return s;
    if (st->memory.limits.wordsWritten == 0) return NoDriver(st);
    const DriverOps driver = DriverOf(st);
    const uint32_t limit = st->memory.limits.wordsWritten * 4;
    uint32_t remaining = bytes & ~3u;
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, limit);
        uint32_t* words = st->memory.transferBuffer.data();  // also aligns an unaligned source
        std::memcpy(words, buffer, n);
        // The swap works on the copy, so the caller's data stays unchanged.
        if (image && OrdersDiffer(st))
            for (uint32_t i = 0; i < n / 4; ++i) words[i] = __builtin_bswap32(words[i]);
        if (int s = driver.WriteMemoryWords(address, words, n / 4, mode).Code()) return WidthFailure(st, s);
        address += n;
        buffer += n;
        remaining -= n;
    }
    return 0;
}

int WriteHalfwords(DAD_AgentState* st, uint32_t address, const uint8_t* buffer, uint32_t bytes, bool image,
                   uint32_t mode) {
    if (bytes < 2) return 0;
    InvalidateReadAheadRange(st, address, bytes & ~1u);
    if (int s = GetTransferLimits(st)) return s;
    if (st->memory.limits.halfwordsWritten == 0) return NoDriver(st);
    const DriverOps driver = DriverOf(st);
    const uint32_t limit = st->memory.limits.halfwordsWritten * 2;
    uint32_t remaining = bytes & ~1u;
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, limit);
        auto* halves = reinterpret_cast<uint16_t*>(TransferBytes(st));
        std::memcpy(halves, buffer, n);
        if (image && OrdersDiffer(st))
            for (uint32_t i = 0; i < n / 2; ++i) halves[i] = Swap16(halves[i]);
        if (int s = driver.WriteMemoryHalfwords(address, halves, n / 2, mode).Code()) return WidthFailure(st, s);
        address += n;
        buffer += n;
        remaining -= n;
    }
    return 0;
}

int WriteBytes(DAD_AgentState* st, uint32_t address, const uint8_t* buffer, uint32_t bytes, uint32_t mode) {
    if (bytes == 0) return 0;
    // The whole length is invalidated here, since no tail is dropped as with the wider accesses.
    InvalidateReadAheadRange(st, address, bytes);
    if (int s = GetTransferLimits(st)) return s;
    if (st->memory.limits.bytesWritten == 0) return NoDriver(st);
    const DriverOps driver = DriverOf(st);
    while (bytes > 0) {
        const uint32_t n = std::min(bytes, st->memory.limits.bytesWritten);
        if (int s = driver.WriteMemoryBytes(address, buffer, n, mode).Code()) return WidthFailure(st, s);
        address += n;
        buffer += n;
        bytes -= n;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Splitting a transfer

namespace {

// The operations of one direction, so that reads and writes split the same way.
struct Mover {
    DAD_AgentState* st;
    bool write;
    bool image;
    uint32_t mode;
    // Just one of the two pointers is set, matching the write flag; the other is null and must not
    // be used.
    uint8_t* in;         // read destination
    const uint8_t* out;  // write source
    int Bytes(uint32_t address, uint32_t offset, uint32_t n) const {
        return write ? WriteBytes(st, address, out + offset, n, mode) : ReadBytes(st, address, in + offset, n, mode);
    }
    int Halfwords(uint32_t address, uint32_t offset, uint32_t n) const {
        return write ? WriteHalfwords(st, address, out + offset, n, image, mode)
                     : ReadHalfwords(st, address, in + offset, n, image, mode);
    }
    int Words(uint32_t address, uint32_t offset, uint32_t n) const {
        return write ? WriteWords(st, address, out + offset, n, image, mode)
                     : ReadWords(st, address, in + offset, n, image, mode);
    }
};

// One direction's transfer of one access width: the bytes moved go into *count.
using WidthTransfer = int (*)(const Mover& m, uint32_t address, uint32_t requested, bool halfwords, unsigned* count);

// The count is set only on success. After a failure it keeps the 0 from Transfer, even if some
// chunks were moved.
int ByteTransfer(const Mover& m, uint32_t address, uint32_t requested, bool, unsigned* count) {
    int status = m.Bytes(address, 0, requested);
    if (status == 0) *count = requested;
    return status;
}

// Halfwords as byte accesses; host-order values need each byte pair swapped when the orders differ.
int SwappedHalfwordTransfer(const Mover& m, uint32_t address, uint32_t n) {
    DAD_AgentState* st = m.st;
    // Image data is already in target byte order, which byte accesses preserve. A host value
    // 0x1234 lies as 34 12 on a little-endian host and must reach a big-endian target as 12 34.
    const bool swap = !m.image && OrdersDiffer(st);
    if (m.write && swap) {
        // The source belongs to the caller and is const, so a copy is swapped and then written
        // directly, bypassing the Mover, which would send the original.
        std::vector<uint8_t> copy(m.out, m.out + n);
        for (uint32_t i = 0; i + 1 < n; i += 2) std::swap(copy[i], copy[i + 1]);
        return WriteBytes(st, address, copy.data(), n, m.mode);
    }
    int status = m.Bytes(address, 0, n);
    if (status == 0 && !m.write && swap)
        for (uint32_t i = 0; i + 1 < n; i += 2) std::swap(m.in[i], m.in[i + 1]);
    return status;
}

// Halfword accesses need both target support and an even address; otherwise bytes are used. An odd
// last byte is dropped, so a request for 7 reports 6.
int HalfwordTransfer(const Mover& m, uint32_t address, uint32_t requested, bool halfwords, unsigned* count) {
    const uint32_t n = requested & ~1u;
    int status =
        (halfwords && (address & 1) == 0) ? m.Halfwords(address, 0, n) : SwappedHalfwordTransfer(m, address, n);
    if (status == 0) *count = n;
    return status;
}

int WordTransfer(const Mover& m, uint32_t address, uint32_t requested, bool, unsigned* count) {
    const uint32_t n = requested & ~3u;
    int status = 0;
    // An unaligned image can go byte by byte because its order is already the target's. Host-order
    // words have no such byte path here and are refused.
    if (address & 3) {
        if (!m.image) return RDIError_BadAccessType;
        status = m.Bytes(address, 0, n);
    } else {
        status = m.Words(address, 0, n);
    }
    if (status == 0) *count = n;
    return status;
}

// A mixed transfer walks the range in pieces of the widest access that fits.
struct Walk {
    const Mover& m;
    uint32_t address;
    uint32_t remaining;
    unsigned* count;
    uint32_t offset = 0;

    // Position and count advance only after a piece succeeds, so a mixed transfer that fails
    // partway still reports the bytes moved so far, unlike the fixed widths.
    int Piece(int width, uint32_t n) {
        int s = width == 4   ? m.Words(address, offset, n)
                : width == 2 ? m.Halfwords(address, offset, n)
                             : m.Bytes(address, offset, n);
        if (s != 0) return s;
        address += n;
        offset += n;
        remaining -= n;
        *count += n;
        return 0;
    }
};

// Up to the first word boundary: a byte and a halfword where halfwords exist, else bytes.
int WalkToWordBoundary(Walk& w, bool halfwords) {
    // With halfwords, 10 bytes from 0x1001 start with a byte there and a halfword at 0x1002,
    // leaving 7 bytes at 0x1004. Without them the same three bytes go as one byte access.
    if ((w.address & 3) == 0) return 0;
    // The minimum keeps a short request from running past its end: 2 bytes at 0x1001 stay 2
    // although the boundary is 3 away.
    if (!halfwords || w.remaining < 2) return w.Piece(1, std::min<uint32_t>(4 - (w.address & 3), w.remaining));
    if (w.address & 1)
        if (int s = w.Piece(1, 1)) return s;
    // Tested again because the byte above may have moved the address or used up the range. A
    // single byte left over here is picked up by the tail.
    if ((w.address & 3) == 2 && w.remaining >= 2) return w.Piece(2, 2);
    return 0;
}

// What is left after the words: a halfword and a byte where halfwords exist, else bytes.
int WalkTail(Walk& w, bool halfwords) {
    // At most 3 bytes can be left at this point, so one halfword and one byte are enough.
    if (!halfwords) return w.remaining > 0 ? w.Piece(1, w.remaining) : 0;
    if (w.remaining >= 2)
        if (int s = w.Piece(2, 2)) return s;
    if (w.remaining == 1) return w.Piece(1, 1);
    return 0;
}

int MixedTransfer(const Mover& m, uint32_t address, uint32_t requested, bool halfwords, unsigned* count) {
    // Pieces of differing width have no common value size to swap by, so only image data can be
    // mixed.
    if (!m.image) return RDIError_BadAccessType;
    Walk w{m, address, requested, count};
    if (int s = WalkToWordBoundary(w, halfwords)) return s;
    // In the example of 10 bytes from 0x1001, this moves the one word at 0x1004 and leaves 3 bytes
    // for the tail.
    if (w.remaining >= 4)
        if (int s = w.Piece(4, w.remaining & ~3u)) return s;
    return WalkTail(w, halfwords);
}

// The RDI access types: 0 mixed widths, 1 bytes, 2 halfwords, 3 words, and the same four as 8 to 11.
bool KnownAccessType(unsigned type) { return type <= 3 || (type >= 8 && type <= 11); }

// By access type: 0 mixed widths, 1 bytes, 2 halfwords, 3 words.
constexpr WidthTransfer kWidthTransfers[4] = {MixedTransfer, ByteTransfer, HalfwordTransfer, WordTransfer};

// The count is both input and output. It is zeroed before any check, so a refused request reports
// nothing moved.
int Transfer(const Mover& m, uint32_t address, unsigned* count, unsigned type) {
    const uint32_t requested = *count;
    *count = 0;
    if (!KnownAccessType(type)) return RDIError_BadAccessType;
    // Types 8 to 11 behave as 0 to 3, so 11 means words. The check above also keeps the table
    // index within its four entries.
    if (type >= 8) type -= 8;
    if (requested == 0) return 0;
    int status = kWidthTransfers[type](m, address, requested, HalfwordSupport(m.st), count);
    if (status == 0) ReportProgress(m.st, *count, m.write);
    return status;
}

}  // namespace

namespace {

// How a transfer's buffer holds target memory: image bytes, or values of the access width.
BufferView ViewOf(uint32_t address, uint32_t bytes, unsigned type, bool image) {
    if (type >= 8 && type <= 11) type -= 8;
    // Types without a fixed value size, bytes and mixed, count as width 1.
    const uint32_t width = type == 3 ? 4 : type == 2 ? 2 : 1;
    return {address, bytes, image, width};
}

}  // namespace

int Read(DAD_AgentState* st, uint32_t address, void* buffer, unsigned* count, unsigned type, bool image,
         uint32_t accessMode) {
    Mover m{st, false, image, accessMode, static_cast<uint8_t*>(buffer), nullptr};
    // Afterwards *count holds what was reported as moved, so the masking also covers the part of a
    // mixed read that arrived before a failure.
    const int status = Transfer(m, address, count, type);
    // The words placed in memory read as the program's own.
    MaskPlacedWords(st, ViewOf(address, *count, type, image), static_cast<uint8_t*>(buffer));
    return status;
}

int Write(DAD_AgentState* st, const void* buffer, uint32_t address, unsigned* count, unsigned type, bool image,
          uint32_t accessMode) {
    // Drops all read-ahead data before anything else, even for an empty write.
    InvalidateReadAhead(st);
    if (*count == 0) return 0;
    // A write over a placed word becomes the program's word; the placed word stays in memory.
    const auto* data = static_cast<const uint8_t*>(buffer);
    const BufferView view = ViewOf(address, *count, type, image);
    std::vector<uint8_t> kept;
    // Data is copied only when words are placed in memory. If the substitution returns false, the
    // copy is emptied and the caller's own buffer is written.
    if (!st->memory.placedWords.empty()) {
        kept.resize(*count);
        if (!SubstitutePlacedWords(st, view, data, kept.data())) kept.clear();
    }
    Mover m{st, true, image, accessMode, nullptr, kept.empty() ? data : kept.data()};
    const int status = Transfer(m, address, count, type);
    // Done only after the target took the write, so a failed one leaves the placed-word records
    // alone. It gets the caller's data, not the substituted copy.
    if (status == 0 && !kept.empty()) CommitPlacedWords(st, view, data);
    return status;
}

// ---------------------------------------------------------------------------
// The code area and the restart code

int SaveCodeArea(DAD_AgentState* st, uint32_t bytes) {
    // Only the part not yet saved is read. If the area is large enough, a call for 10 bytes saves
    // 12, and a later one for 20 reads just the 8 bytes from offset 12.
    if (bytes > kCodeAreaBytes) return RDIError_BufferFull;
    if (bytes > st->memory.codeAreaSaved) {
        // The saved copy grows in whole words.
        const uint32_t from = st->memory.codeAreaSaved;
        const uint32_t to = (bytes + 3) & ~3u;
        unsigned n = std::min<uint32_t>(to, kCodeAreaBytes) - from;
        uint32_t words[kCodeAreaBytes / 4] = {};
        if (int s = Read(st, st->memory.codeAreaAddress + from, words, &n, 3, false, kAccessModeAgent)) return s;
        std::memcpy(st->memory.codeAreaBytes + from, words, n);
        st->memory.codeAreaSaved = from + n;  // whole words, so a later extension never re-reads agent code
    }
    // Kept apart from the saved length: after a restore the copy may still be valid with nothing
    // in use, and then only this mark has to rise again.
    if (bytes > st->memory.codeAreaInUse) st->memory.codeAreaInUse = bytes;
    return 0;
}

// An overlap with any part restores the whole area in use, not just the common bytes.
int RestoreCodeArea(DAD_AgentState* st, uint32_t address, uint32_t length, int forget) {
    if (st->memory.codeAreaInUse != 0 &&
        RangesOverlap(address, length, st->memory.codeAreaAddress, st->memory.codeAreaInUse)) {
        // Written in whole words, the unit in which the copy was saved.
        unsigned n = (st->memory.codeAreaInUse + 3) & ~3u;
        const uint32_t inUse = st->memory.codeAreaInUse;
        st->memory.codeAreaInUse = 0;  // before the write, which would otherwise come back here
        uint32_t words[kCodeAreaBytes / 4];
        std::memcpy(words, st->memory.codeAreaBytes, sizeof words);
        if (int s = Write(st, words, st->memory.codeAreaAddress, &n, 3, false, kAccessModeAgent)) {
            // Marks the area as in use again, so the next overlapping access retries the restore.
            st->memory.codeAreaInUse = inUse;
            return s;
        }
    }
    // Dropping the saved length makes the next SaveCodeArea read the program's bytes from the
    // target again instead of trusting the old copy.
    if (forget && RangesOverlap(address, length, st->memory.codeAreaAddress, st->memory.codeAreaSaved))
        st->memory.codeAreaSaved = 0;
    return 0;
}

// Success requires both words to read back unchanged, not merely a write without error. Both
// transfers use host-order words, so the values compare directly.
int DownloadRestartCode(DAD_AgentState* st) {
    const uint32_t code[2] = {0xE28F0000u, 0xE8D08003u};
    unsigned n = sizeof code;
    // The count is checked as well as the status, since it says how much was really moved.
    if (Write(st, code, st->memory.cacheCleanCodeAddress, &n, 11, false, kAccessModeAgent) != 0 || n != sizeof code)
        return RDIError_RestartCodeNotLoaded;
    uint32_t back[2] = {};
    n = sizeof back;
    if (Read(st, st->memory.cacheCleanCodeAddress, back, &n, 11, false, kAccessModeAgent) != 0 || n != sizeof back)
        return RDIError_RestartCodeNotLoaded;
    if (back[0] != code[0] || back[1] != code[1]) return RDIError_RestartCodeNotLoaded;
    return 0;
}

// ---------------------------------------------------------------------------
// The RDI procedures

int DAD_RDI_readproc(DAD_AgentState* st, RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes,
                     unsigned type) {
    if (st == nullptr) return RDIError_NoSuchHandle;
    if (st->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    if (st->callingProxy && mh == MH_TARN_CORE) return RDIError_ProxyCallInProgress;
    if (mh == MH_KRX || mh == MH_VR_TRACE) return RDIError_UnimplementedMessage;
    // A null destination is accepted only with a count of zero.
    if (nbytes == nullptr || (dest == nullptr && *nbytes != 0)) return RDIError_BadValue;
    // Refused before the read-ahead cache, whose hits answer whatever the access type.
    if (!KnownAccessType(type)) {
        *nbytes = 0;
        return RDIError_BadAccessType;
    }
    // The direct read is passed along as a procedure, for the read-ahead code to use when it needs
    // target memory.
    return Read_readahead(st, mh, source, dest, nbytes, type, DAD_RDI_readproc_internal);
}

// Expects a non-null nbytes, which DAD_RDI_readproc has checked before it gets here.
int DAD_RDI_readproc_internal(DAD_AgentState* st, RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes,
                              unsigned type) {
    if (st == nullptr) return RDIError_NoSuchHandle;
    if (mh != MH_TARN_CORE && mh != MH_MARLIN && mh != MH_SDM_CORE) return RDIError_NoSuchHandle;
    if (st->driverHandle.state == nullptr) {
        *nbytes = 0;
        return RDIError_NoSuchHandle;
    }
    // The program's bytes must be back in place before the read, or it would return the agent's
    // code. Passing 0 keeps the saved copy for later use.
    if (int s = RestoreCodeArea(st, source, *nbytes, 0)) {
        *nbytes = 0;
        return s;
    }
    // Image is on, so the caller gets the bytes in target memory order.
    return Read(st, source, dest, nbytes, type, true, kAccessModeAgent);
}
