// The chip records of the Vireo family ('S'), registered with its table.
#pragma once

#include "agent/drivers/chip_records.h"

inline constexpr ChipRecord Vireo_ChipRecords[] = {
    // Every Vireo chip can cache its exception vectors: the vector settings are its properties.
    {.name = "Vireo",
     .namePrefix = true,
     .lastRevision = 0xFFFFFFFFu,
     .properties = ChipBits(ChipPropertySet::kFamilySettings)},
};
