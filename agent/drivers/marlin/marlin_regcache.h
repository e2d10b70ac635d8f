// The Marlin register cache: banks 0 to 6 of the Marlin and, as bank 7, its twelve debug
// registers. A bank is loaded on its first use after a flush, read and written in memory after
// that, and the modified banks are written back by the flush that comes before every run.
//
// Registers are numbered within a bank: bit j of a mask selects register j, and values are
// packed in ascending register order. Banks are stored in the order their words cross the data
// bus: register j of banks 3 and 5 is stored word j, of every other bank stored word
// (length - 1 - j). Bank 0 register 2 is the stop address, register 1 the status word and
// register 0 the mode word; bank 7 register j is debug register kMrlDebugRegisterMap[j].
#pragma once

#include <cstdint>

#include "agent/drivers/marlin/marlin.h"

inline constexpr uint32_t kMrlCacheBanks = 8;
extern const uint32_t kMrlBankLength[kMrlCacheBanks];  // words: 3, 16, 4, 8, 8, 8, 12, 12
extern const uint32_t kMrlDebugRegisterMap[12];        // 0, 1, 2, 3, 8, 9, 12, 13, 16, 17, 20, 21

struct MrlRegCache {
    uint32_t storage[3 + 16 + 4 + 8 + 8 + 8 + 12];
    uint32_t* bank[kMrlCacheBanks];
    uint32_t debugStorage[12];
    MrlConnection* connection;
    uint8_t modified;  // bit n: bank n holds values not yet written to the Marlin
    uint8_t valid;     // bit n: bank n was loaded since the last flush
};

// 0, or 1 when memory runs out (*out then null).
DriverStatus MrlRegC_Initialise(MrlConnection* connection, MrlRegCache** out);
DriverStatus MrlRegC_Finalise(MrlRegCache* cache);
// Results: 0; 25 without a cache; 39 for a bank above 7; 27 for a write to bank 2 in mode 0
// (the Marlin cannot load it); otherwise the failing Marlin operation's status.
DriverStatus MrlRegC_ReadRegsMasked(MrlRegCache* cache, uint8_t bank, uint32_t* out, uint32_t mask);
DriverStatus MrlRegC_WriteRegsMasked(MrlRegCache* cache, uint8_t bank, const uint32_t* values, uint32_t mask);
// Writes every modified bank (0 to 7) back and forgets the contents. A failure returns at once;
// the cache keeps its bits so that a later flush writes the still-modified banks again.
DriverStatus MrlRegC_Flush(MrlRegCache* cache);
