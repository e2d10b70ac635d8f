// The capability record of the Vireo family ('S'), registered with its table. A Vireo
// data-address comparator matches the word an access falls in (address bits 1-0 are never
// compared), so it serves an exact watch and any don't-care mask within those two bits. The
// comms registers carry the debug handler's messages in halt mode; a program has them only in
// monitor mode.
#pragma once

#include "agent/drivers/family_caps.h"

inline constexpr FamilyCaps Vireo_FamilyCaps{
    .moduleName = "Vireo",
    .viewerModuleName = "TARNVR%d",
    .typeName = "Vireo",
    .cleanDataAddress = true,
    .breakInstructionNeedsNoUnit = true,
    .breakControl = 1,
    .watchControl = {3, 1, 2},
    .watchMaskServed = 3,
    .coprocessorsThroughDriver = true,
    .handlerTransfers = true,
    .commsChannelOnlyInMonitorMode = true,
    .targetInfoBits = 0,
};
