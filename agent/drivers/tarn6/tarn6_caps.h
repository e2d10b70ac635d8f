// The capability record of the Tarn6 family ('A'), registered with its table.
#pragma once

#include "agent/drivers/family_caps.h"

inline constexpr FamilyCaps Tarn6_FamilyCaps{
    .moduleName = "Tarn6 %d",
    .wideModuleName = "Tarn6%d",
    .typeName = "Tarn 6",
    .breakInstructionNeedsNoUnit = true,
    .breakControl = 31,
    .watchControl = {247, 239, 255},
    .watchMaskStep = 512,
    .coprocessorsThroughDriver = true,
    .commsInDebugCoprocessor = true,
};
