// The memory state of an agent (DAD_AgentState::memory).
//
// Owned by the memory module (memory/): the transfer limits and the buffer sized by them,
// the read-ahead cache, the agent's code area in target memory and the cache-clean code.
// The session sets the first values at open (read-ahead setting, cache-clean code address)
// and forgets the limits and the code area at close; identification marks the cache-clean
// code in use; info/ and registers/ only read it.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/core/base/module_owned.h"
#include "agent/drivers/dadgenop.h"

struct ReadAheadCache;

inline constexpr uint32_t kCodeAreaBytes = 40;

struct MemoryState {
    // The largest transfers the driver takes, asked once per open processor.
    bool limitsKnown = false;
    MaxTransferSizes limits{};
    std::vector<uint32_t> transferBuffer;  // as large as the largest transfer limit
    // The read-ahead cache: its setting and the cache itself (made when the agent is set up).
    uint32_t readAheadEnabled = 1;
    ModuleOwned<ReadAheadCache> readAhead;
    // The agent's code area in target memory and the words it held before the agent used it.
    uint32_t codeAreaAddress = 0x20;
    uint32_t codeAreaSaved = 0;
    uint32_t codeAreaInUse = 0;
    uint8_t codeAreaBytes[kCodeAreaBytes] = {};
    // The cache-clean code in target memory.
    uint32_t cacheCleanCodeInUse = 0;
    uint32_t cacheCleanCodeAddress = 0x50;
};
