// Machine-wide values of the settings store (the section that stands in for the
// installation's registry key).
#pragma once

inline constexpr const char* kMachineSection = "Polyprobe";
inline constexpr const char* kKeyPpdPath = "ppdpath";
inline constexpr const char* kKeyServPath = "servpath";
inline constexpr const char* kKeyUseRDIVersion = "UseRDIVersion";
inline constexpr const char* kKeyNoScanCheck = "NoScanCheck";
