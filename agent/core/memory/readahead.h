// The read-ahead cache in front of the RDI read procedure: 128 regions of at most 64
// bytes of recently read target memory, grown when the debugger reads on past a region's
// end and evicted by least use. Every write and every start of execution invalidates it, and
// every write the agent makes for itself (breakpoints, handlers, code) the regions it covers.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

inline constexpr int kReadAheadRegions = 128;
inline constexpr uint32_t kReadAheadRegionBytes = 64;

struct ReadAheadRegion {
    uint32_t start;
    uint32_t length;  // 0: free
    uint32_t type;
    uint32_t useCount;
    uint32_t valid;
    uint8_t data[kReadAheadRegionBytes];
};

// The read-ahead cache of one agent: its regions and the hits since the use counts were last aged.
struct ReadAheadCache {
    ReadAheadRegion regions[kReadAheadRegions] = {};
    uint32_t hits = 0;
};

struct ReadAheadKey {
    uint32_t address;
    uint32_t count;
    uint32_t type;
};

// The read the cache stands in front of (the memory module's uncached read).
using ReadAheadSource = int (*)(DAD_AgentState* state, RDI_ModuleHandle mh, RDI_Word address, void* buffer,
                                unsigned* count, unsigned type);

int Read_readahead(DAD_AgentState* state, RDI_ModuleHandle mh, RDI_Word address, void* buffer, unsigned* count,
                   unsigned type, ReadAheadSource read);
void initialise_region_table(DAD_AgentState* state);
void InvalidateReadAhead(DAD_AgentState* state);
// Invalidates the regions that share a byte with [address, address + length): every write the
// agent makes to target memory calls it for what it wrote.
void InvalidateReadAheadRange(DAD_AgentState* state, uint32_t address, uint32_t length);
int find_region(const DAD_AgentState* state, const ReadAheadKey& key);
int find_extendable_region(const DAD_AgentState* state, const ReadAheadKey& key);
void add_region(DAD_AgentState* state, const ReadAheadKey& key);

// For tests: the table and the hit counter.
const ReadAheadRegion* ReadAhead_Table(const DAD_AgentState* state);
uint32_t ReadAhead_TotalHits(const DAD_AgentState* state);
