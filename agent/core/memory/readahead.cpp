// The read-ahead cache of an agent; only the debugger's thread reads through it.
#include "agent/core/memory/readahead.h"

#include <algorithm>
#include <cstring>

#include "agent/core/base/agent_state.h"

namespace {

// The bytes of a read of `read` bytes that lie at `offset` and after, at most `count`.
unsigned BytesFrom(unsigned read, uint32_t offset, unsigned count) {
    return read > offset ? std::min<unsigned>(read - offset, count) : 0;
}

// Reads the region's whole length from its start. The region keeps only the bytes the read
// gave (a halfword or word read rounds its count down, a read that fails part-way stops at the
// failure), so a later read of those bytes alone finds them and one of the bytes after them
// reads the target again; the caller gets the `count` bytes at `offset` that were read (also
// when the read failed) and is told how many.
int Fill(DAD_AgentState* st, ReadAheadRegion& r, RDI_ModuleHandle mh, uint32_t offset, void* buffer, unsigned* count,
         ReadAheadSource read) {
    unsigned n = r.length;
    int status = read(st, mh, r.start, r.data, &n, r.type);
    n = std::min<unsigned>(n, r.length);
    *count = BytesFrom(n, offset, *count);
    std::memcpy(buffer, r.data + offset, *count);
    r.length = n;  // 0 frees the region
    r.valid = n != 0 ? 1 : 0;
    return status;
}

}  // namespace

const ReadAheadRegion* ReadAhead_Table(const DAD_AgentState* st) { return st->memory.readAhead->regions; }
uint32_t ReadAhead_TotalHits(const DAD_AgentState* st) { return st->memory.readAhead->hits; }

void initialise_region_table(DAD_AgentState* st) {
    std::memset(st->memory.readAhead->regions, 0, sizeof st->memory.readAhead->regions);
    st->memory.readAhead->hits = 0;
}

void InvalidateReadAhead(DAD_AgentState* st) {
    for (ReadAheadRegion& r : st->memory.readAhead->regions) r.valid = 0;
}

void InvalidateReadAheadRange(DAD_AgentState* st, uint32_t address, uint32_t length) {
    if (st->memory.readAhead == nullptr || length == 0) return;
    const uint64_t end = uint64_t{address} + length;
    for (ReadAheadRegion& r : st->memory.readAhead->regions)
        if (r.length != 0 && uint64_t{r.start} < end && address < uint64_t{r.start} + r.length) r.valid = 0;
}

int find_region(const DAD_AgentState* st, const ReadAheadKey& key) {
    for (int i = 0; i < kReadAheadRegions; ++i) {
        const ReadAheadRegion& r = st->memory.readAhead->regions[i];
        if (r.length != 0 && r.start == key.address && r.type == key.type && r.length >= key.count) return i;
    }
    return -1;
}

int find_extendable_region(const DAD_AgentState* st, const ReadAheadKey& key) {
    for (int i = 0; i < kReadAheadRegions; ++i) {
        const ReadAheadRegion& r = st->memory.readAhead->regions[i];
        if (r.length != 0 && r.type == key.type && uint64_t{r.start} + r.length == key.address &&
            uint64_t{r.length} + key.count <= kReadAheadRegionBytes)
            return i;
    }
    return -1;
}

void add_region(DAD_AgentState* st, const ReadAheadKey& key) {
    for (ReadAheadRegion& r : st->memory.readAhead->regions) {
        if (r.length == 0) {
            r.start = key.address;
            r.length = key.count;
            r.type = key.type;
            r.useCount = 0;
            r.valid = 0;
            return;
        }
    }
    // All in use: evict the region with the least use (weighted by its length).
    uint64_t best = uint64_t{st->memory.readAhead->regions[0].length} * st->memory.readAhead->regions[0].useCount;
    int victim = 0;
    for (int i = 0; i < kReadAheadRegions; ++i) {
        const ReadAheadRegion& r = st->memory.readAhead->regions[i];
        if (uint64_t{r.length} * (uint64_t{r.useCount} + 1) < best) {
            victim = i;
            best = uint64_t{r.length} * r.useCount;
        }
    }
    ReadAheadRegion& r = st->memory.readAhead->regions[victim];
    r.start = key.address;
    r.length = key.count;
    r.type = key.type;
    r.useCount = 8;
    r.valid = 0;
}

int Read_readahead(DAD_AgentState* st, RDI_ModuleHandle mh, RDI_Word address, void* buffer, unsigned* count,
                   unsigned type, ReadAheadSource read) {
    if (st == nullptr || !st->memory.readAheadEnabled || mh == MH_SDM_CORE || *count == 0)
        return read(st, mh, address, buffer, count, type);
    const unsigned n = *count;
    // A hit: any valid region holding the whole range, whatever its access type.
    for (ReadAheadRegion& r : st->memory.readAhead->regions) {
        if (!r.valid || r.length == 0) continue;
        if (r.start <= address && uint64_t{address} + n <= uint64_t{r.start} + r.length) {
            ++r.useCount;
            if (++st->memory.readAhead->hits > 200) {
                for (ReadAheadRegion& each : st->memory.readAhead->regions)
                    each.useCount = static_cast<uint32_t>(static_cast<int32_t>(each.useCount) >> 2);
                st->memory.readAhead->hits = 0;
            }
            std::memcpy(buffer, r.data + (address - r.start), n);
            return 0;
        }
    }
    const ReadAheadKey key{address, n, type};
    int i = find_region(st, key);
    if (i >= 0) return Fill(st, st->memory.readAhead->regions[i], mh, 0, buffer, count, read);
    if (n > kReadAheadRegionBytes) return read(st, mh, address, buffer, count, type);
    i = find_extendable_region(st, key);
    if (i >= 0) {
        ReadAheadRegion& r = st->memory.readAhead->regions[i];
        const uint32_t offset = address - r.start;
        if (!r.valid) {
            r.length += n;
            return Fill(st, r, mh, offset, buffer, count, read);
        }
        unsigned got = n;
        int status = read(st, mh, address, r.data + r.length, &got, type);
        got = std::min(got, n);
        std::memcpy(buffer, r.data + r.length, got);
        r.length += got;  // what was read, also before a failure
        *count = got;
        return status;
    }
    add_region(st, key);
    i = find_region(st, key);
    if (i < 0) return read(st, mh, address, buffer, count, type);
    return Fill(st, st->memory.readAhead->regions[i], mh, 0, buffer, count, read);
}
