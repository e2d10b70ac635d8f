// The memory state of an agent (DAD_AgentState::memory).
//
// Owned by the memory module (memory/): the transfer limits and the buffer sized by them,
// the read-ahead cache, the agent's code area in target memory, the words placed in target
// memory in place of the program's (filled by the breakpoint code through memory/placed_words.h)
// and the cache-clean code.
// The session sets the first values at open (read-ahead setting, cache-clean code address)
// and forgets the limits and the code area at close; identification marks the cache-clean
// code in use; info/ and registers/ only read it.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/core/base/module_owned.h"
#include "agent/drivers/dadgenop.h"

struct ReadAheadCache;

// A word the agent keeps in target memory in place of the program's own (memory/placed_words.h):
// its address and size, and both contents as target memory holds them (byte i at address + i).
struct PlacedWord {
    uint32_t address;
    uint32_t size;
    uint8_t original[4];
    uint8_t placed[4];
};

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
    // The words the agent keeps in target memory in place of the program's own.
    std::vector<PlacedWord> placedWords;
    // The cache-clean code in target memory.
    uint32_t cacheCleanCodeInUse = 0;
    uint32_t cacheCleanCodeAddress = 0x50;
};
