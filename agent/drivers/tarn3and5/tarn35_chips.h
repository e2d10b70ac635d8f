// The chip records of the Tarn3 ('7') and Tarn5 ('9') families, registered with their table.
#pragma once

#include "agent/drivers/chip_records.h"

inline constexpr ChipRecord Tarn35_ChipRecords[] = {
    {.name = "Tarn327",
     .firstRevision = 0,
     .lastRevision = 2,
     .errata = ChipBits(ChipErratum::kBreakpointsThroughUndefinedVector)},
    {.name = "Tarn519", .firstRevision = 0, .lastRevision = 0, .errata = ChipBits(ChipErratum::kRevisionUnreadable)},
    {.name = "Tarn513",
     .firstRevision = 1,
     .lastRevision = 0xFFFFFFFFu,
     .traits = ChipBits(ChipTrait::kCleansCacheWithoutCode)},
    // The Vantor chips keep a system configuration register among special registers whose base
    // the debugger may move.
    {.name = "VantorA",
     .namePrefix = true,
     .lastRevision = 0xFFFFFFFFu,
     .properties = ChipBits(ChipPropertySet::kSpecialRegisterBase)},
    {.name = "VantorC",
     .namePrefix = true,
     .lastRevision = 0xFFFFFFFFu,
     .properties = ChipBits(ChipPropertySet::kSpecialRegisterBase)},
};
