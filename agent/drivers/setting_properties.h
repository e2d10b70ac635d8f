// The settings of a core family's own (agent/config/family_settings.h) that the debugger reaches
// as RDI properties of the core: the family lists them in its record, beside its settings, and
// registers both with its table (registry.cpp). The agent core offers them when the chip's record
// offers ChipPropertySet::kFamilySettings, keeps their values (read from the configuration at
// every open of the processor) and answers for them without knowing the family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct SettingProperty {
    uint32_t id;
    const char* name;
    const char* description;
    size_t setting;  // the setting that holds its value: its index in the family's settings
    // The texts of the values 0, 1, ... when the value is one of a list: the property is then
    // also read and written as text, and a larger value is refused. Empty: any word.
    std::span<const char* const> texts = {};
};

struct SettingPropertyGroup {
    uint32_t id;
    const char* name;
    const char* description;
    std::span<const uint32_t> members;  // the ids of its properties, in order
};

struct SettingProperties {
    // In the order the debugger's list of every property of the core gives them.
    std::span<const SettingProperty> properties;
    std::span<const SettingPropertyGroup> groups;  // the subgroups of the list
};
