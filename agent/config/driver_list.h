// The agent's list of server drivers: one entry per driver of the configured TAP,
// built from the server's answer and read by the agent core and the configuration.
#pragma once

#include <cstdint>

// Flag values of DriverListEntry::flags.
inline constexpr uint32_t kDriverBusy = 1;           // the server reports the driver connected
inline constexpr uint32_t kDriverConnectedByUs = 2;  // connected by this agent
inline constexpr uint32_t kDriverOnConfiguredTap = 4;

struct DriverListEntry {
    DriverListEntry* next;
    DriverListEntry* devices;  // the other drivers (devices) on the same TAP, e.g. "KRX"
    char* name;                // own copy
    uint8_t type;              // family character of its driver file, ' ' unknown (driver_types.h)
    uint8_t tap;               // TAP position on the server's chain
    uint32_t flags;
    uint8_t versionRequired;  // lowest driver-file format version the server accepts
};

// Appends a new entry (no devices, own copy of the name) at the end of *list.
// 1 when out of memory (the list is unchanged), else 0.
int Driver_Add(DriverListEntry** list, const char* name, uint8_t tap, uint8_t type, uint32_t flags,
               uint8_t versionRequired);

// Frees head, every entry after it, their devices lists and names. Null is allowed.
void Driver_Free(DriverListEntry* head);
