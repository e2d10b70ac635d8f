// The Vireo family's own settings, registered with its table (registry.cpp): the debug handler's
// base address, hot debug, the longer reset, what happens at exit and the vector settings of the
// two exception-vector tables; their keys, defaults and the Processor Settings page's group that
// shows them (agent/config/family_settings.h), and the vector settings the debugger reaches as
// properties (setting_properties.h). The driver reads the configured values through its
// services (ReadSettings).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "agent/config/family_settings.h"
#include "agent/drivers/setting_properties.h"

struct DriverAgentServices;

namespace vireo {

// The settings, by their index in the record.
enum Setting : size_t {
    kHandlerBase,  // the debug handler's base address (a 2 KB boundary)
    kHotDebug,     // hot debug: the handler is probed for before the core is reset
    kLongReset,    // the reset is held longer when connecting (ResetDelays)
    kOnExit,       // bit 0 leave the core in monitor mode, bit 1 keep the handler's cache
    kVectors,      // the 18 words of the vector settings (VectorSettings) from here on
    kSettingCount = kVectors + 18,
};

inline constexpr uint32_t kDefaultHandlerBase = 0xFF000000u;
inline constexpr uint32_t kDefaultOnExit = 2;
inline constexpr uint32_t kDefaultVectorWord = 0xE59FF014u;

using Settings = std::array<uint32_t, kSettingCount>;

// The configured values (through the services' familySettings), the defaults without them.
Settings ReadSettings(const DriverAgentServices& services);

// The five reset delays in milliseconds, in the order d0 (after asserting the system reset), d1
// (after releasing it), d2 (after asserting the test reset), d3 (after releasing it), d4 (after
// loading the handler): 10, 200, 10, 10, 20; with the longer reset 800, 800, 200, 200, 20, and
// then the numbers of `overrides` ("%d,%d,%d,%d,%d", the environment's VIREO_RESET_DELAYS; null:
// none) go into delays 0, 2, 3, 1 and 4 in that order, up to the first that cannot be read.
void ResetDelays(bool longReset, const char* overrides, uint32_t delays[5]);

}  // namespace vireo

// The record and the properties, for the registry.
extern const FamilySettings Vireo_Settings;
extern const SettingProperties Vireo_SettingProperties;
