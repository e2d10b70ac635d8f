// The capability records of the Tarn3 ('7') and Tarn5 ('9') families, registered with their
// table.
#pragma once

#include "agent/drivers/family_caps.h"

inline constexpr FamilyCaps Tarn3_FamilyCaps{
    .moduleName = "Tarn3 %d",
    .typeName = "Tarn 3",
    .debugCell = true,
    .codeAreaAddressInfo = true,
    .resetAndStopAtStartup = true,
    .watchpointStopsEarly = true,
};

inline constexpr FamilyCaps Tarn5_FamilyCaps{
    .moduleName = "Tarn5 %d",
    .typeName = "Tarn 5",
    .debugCell = true,
    .codeAreaAddressInfo = true,
    .resetAndStopAtStartup = true,
};
