// What the configuration and its sheet ask about a driver type: the family character of a
// driver file, as a driver-list entry carries it. The family registry knows the answers
// (agent/drivers/registry.h, DAD_DriverType); it lies above the configuration, so the agent
// hands its answer in: to the driver-list code when it makes the context
// (WinRDISpecifics_Initialise) and to the sheet among its services. Nothing here names a type.
#pragma once

#include <cstdint>

#include "agent/config/family_settings.h"

// What a driver of the type is.
enum class DriverKind : uint8_t {
    kUnknown,      // no type the registry knows (also ' ', an unreadable driver file)
    kProcessor,    // a core family this agent debugs: the sheet offers it as a processor
    kCoprocessor,  // the coprocessor beside a core (a device of the core's TAP)
    kForeign,      // a device that is no Tarn core: refused as the configured driver (24)
};

struct DriverTypeFacts {
    DriverKind kind = DriverKind::kUnknown;
    // The type's name in the driver details; null: the character itself is shown.
    const char* name = nullptr;
    // The processor settings page offers "reset and stop at start-up" for the core.
    bool resetAndStop = false;
    // The processor settings page offers the cache-clean data address (the region the family's
    // cache clean uses) in place of the cache-clean code address.
    bool cleanData = false;
    // The family's own settings (family_settings.h); null for a family without any.
    const FamilySettings* settings = nullptr;
};

// The answer for one type character; every character has one (kUnknown and no name for a
// type nobody registered).
using DriverTypeQuery = DriverTypeFacts (*)(uint8_t type);
// The own settings of every registered family, one record each, by index from 0: null past the
// last.
using FamilySettingsQuery = const FamilySettings* (*)(size_t index);

// The answer of query, or the answer for an unknown type when there is no query.
inline DriverTypeFacts DriverTypeOf(DriverTypeQuery query, uint8_t type) {
    return query != nullptr ? query(type) : DriverTypeFacts{};
}
