// Target memory through the family driver: splitting into bytes, halfwords and words
// within the driver's transfer limits, byte-order conversion in image and value modes,
// the agent's code area (whose own words the debugger never sees) and the restart code.
// Every function here returns an RDI status (driver failures mapped, target status first).
#pragma once

#include <cstdint>

struct DAD_AgentState;

inline constexpr uint32_t kAccessModeAgent = 0xFFFFFFFFu;  // what the agent passes to the driver

int Read(DAD_AgentState* state, uint32_t address, void* buffer, unsigned* count, unsigned type, bool image,
         uint32_t accessMode);
int Write(DAD_AgentState* state, const void* buffer, uint32_t address, unsigned* count, unsigned type, bool image,
          uint32_t accessMode);

int ReadWords(DAD_AgentState* state, uint32_t address, uint8_t* buffer, uint32_t bytes, bool image, uint32_t mode);
int ReadHalfwords(DAD_AgentState* state, uint32_t address, uint8_t* buffer, uint32_t bytes, bool image, uint32_t mode);
int ReadBytes(DAD_AgentState* state, uint32_t address, uint8_t* buffer, uint32_t bytes, uint32_t mode);
int WriteWords(DAD_AgentState* state, uint32_t address, const uint8_t* buffer, uint32_t bytes, bool image,
               uint32_t mode);
int WriteHalfwords(DAD_AgentState* state, uint32_t address, const uint8_t* buffer, uint32_t bytes, bool image,
                   uint32_t mode);
int WriteBytes(DAD_AgentState* state, uint32_t address, const uint8_t* buffer, uint32_t bytes, uint32_t mode);

int GetTransferLimits(DAD_AgentState* state);

// Reserves n bytes of the code area (saving the target memory underneath); 153 above 40.
int SaveCodeArea(DAD_AgentState* state, uint32_t bytes);
// Puts the saved target memory back when [address, address + length) overlaps the agent's
// code; with forget set, a saved copy that overlaps the range is dropped as well.
int RestoreCodeArea(DAD_AgentState* state, uint32_t address, uint32_t length, int forget);
int DownloadRestartCode(DAD_AgentState* state);

// True when [a, a + alen) and [b, b + blen) share a byte (lengths may reach past 2^32).
bool RangesOverlap(uint32_t a, uint64_t alen, uint32_t b, uint64_t blen);
