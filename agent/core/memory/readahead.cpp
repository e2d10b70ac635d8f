// The read-ahead cache of an agent; only the debugger's thread reads through it.
#include "agent/core/memory/readahead.h"

#include <cstring>

#include "agent/core/base/agent_state.h"

namespace {

// Reads the region's whole length from its start, copies `count` bytes from `offset` to the
// caller (also when the read failed) and marks it valid on success.
int Fill(DAD_AgentState* st, ReadAheadRegion& r, RDI_ModuleHandle mh, uint32_t offset, void* buffer, unsigned count,
         ReadAheadSource read) {
    unsigned n = r.length;
    int status = read(st, mh, r.start, r.data, &n, r.type);
    std::memcpy(buffer, r.data + offset, count);
    if (status == 0) r.valid = 1;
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
    if (i >= 0) return Fill(st, st->memory.readAhead->regions[i], mh, 0, buffer, n, read);
    if (n > kReadAheadRegionBytes) return read(st, mh, address, buffer, count, type);
    i = find_extendable_region(st, key);
    if (i >= 0) {
        ReadAheadRegion& r = st->memory.readAhead->regions[i];
        const uint32_t offset = address - r.start;
        if (!r.valid) {
            r.length += n;
            return Fill(st, r, mh, offset, buffer, n, read);
        }
        unsigned got = n;
        int status = read(st, mh, address, r.data + r.length, &got, type);
        if (status != 0) return status;
        std::memcpy(buffer, r.data + r.length, n);
        r.length += n;
        r.valid = 1;
        return 0;
    }
    add_region(st, key);
    i = find_region(st, key);
    if (i < 0) return read(st, mh, address, buffer, count, type);
    return Fill(st, st->memory.readAhead->regions[i], mh, 0, buffer, n, read);
}
