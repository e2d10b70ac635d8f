// Machine-wide values of the settings store (the section that stands in for the
// installation's registry key).
#pragma once

inline constexpr const char* kMachineSection = "Polyprobe";
inline constexpr const char* kKeyPpdPath = "ppdpath";
inline constexpr const char* kKeyServPath = "servpath";
inline constexpr const char* kKeyUseRDIVersion = "UseRDIVersion";
inline constexpr const char* kKeyNoScanCheck = "NoScanCheck";
// How the agent answers the questions it asks an RDI 1.50 host, which has no window to show them
// in: "Yes", "No", "Cancel", "OK", "Abort", "Retry" or "Ignore" (any case). A name that is not one
// of the question's buttons, or none, gives the safe answer (No, Cancel, or Abort).
inline constexpr const char* kKeyHeadlessAnswer = "HeadlessAnswer";
