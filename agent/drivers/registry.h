// The family registry: which generic-operations table serves a driver image's family
// character. The registry lies outside every family; a new family adds one line to it.
//
// Adding a core family (docs/architecture.md, "Adding a core family", says it in full):
//  1. A new folder under agent/drivers/ (as tarn3and5/) holds the family's code; it includes
//     only the contracts here (dadgenop.h, cp15_table.h, cp15_registry.h, macro_numbers.h,
//     agent_services.h, break_services.h) and
//     the layers below (agent/tapclient, agent/ppd, protocol, rdi, platform), never agent/core.
//  2. The folder defines the family's generic-operations table, one `const DADGenOp` filling
//     the slots it provides as dadgenop.h states them (a slot it cannot do stays null), and
//     declares it in a header of its own.
//  3. One line in kFamilies (registry.cpp) maps the family character of the driver images to
//     that table, to the family's capability record (family_caps.h; a header of the folder
//     beside the table, or null when every default fits) and to the records of its chips
//     (chip_records.h; a header of the folder, or none). A chip that needs the agent to work
//     around a fault or offers properties of its own is a new line in the family's records. The agent core asks about
//     the core only through these, and the configuration and its sheet ask what a driver type is through
//     DAD_DriverType, so nothing in agent/core, agent/config or agent/config_sheet changes.
//  4. The folder's CMakeLists.txt builds one library (pp_library) that links pp_drvcom (what
//     every family shares, agent/drivers/common), pp_tapclient and pp_ppd;
//     agent/drivers/CMakeLists.txt adds the folder and links the library into pp_drivers. The
//     agent-core services reach the family with each connection (the last argument of
//     Initialise); it keeps no copy of its own. Tests and an end-to-end test against a virtual
//     core go in its tests/ folder.
#pragma once

#include <cstdint>
#include <span>

#include "agent/config/driver_types.h"
#include "agent/drivers/chip_records.h"
#include "agent/drivers/dadgenop.h"
#include "agent/drivers/family_caps.h"
#include "agent/drivers/setting_properties.h"
#include "agent/drivers/trace_buffer.h"

// One line of the registry: a core family's character, its table, its capability record
// (null: the defaults of every capability), the records of its chips (chip_records.h) and the
// record of its own settings (agent/config/family_settings.h) with those of them the debugger
// reaches as properties (setting_properties.h); null for a family without settings of its own.
struct FamilyLine {
    char family;
    const DADGenOp* table;
    const FamilyCaps* caps;
    std::span<const ChipRecord> chips = {};
    const FamilySettings* settings = nullptr;
    const SettingProperties* properties = nullptr;
};
// One line for a driver type that is no core family of the agent: a coprocessor beside a core,
// a foreign device.
struct OtherDriverTypeLine {
    char type;
    DriverKind kind;
    const char* name;  // its name in the configuration's driver details
};

// What the registry's lines make of a driver type (the configuration's DriverTypeQuery): a
// family's character is a processor with the family record's name, "reset and stop" and
// clean-data answers and the family's own settings; another line's character is what that line
// says; any other character is unknown.
DriverTypeFacts DAD_DriverType(uint8_t type);
// The same question answered from the given lines (DAD_DriverType asks it of the registry's own).
DriverTypeFacts DAD_DriverTypeIn(std::span<const FamilyLine> families, std::span<const OtherDriverTypeLine> others,
                                 uint8_t type);

// The table for a driver image's family character: '7' or '9' Tarn3/Tarn5, 'A' Tarn6, 'S'
// Vireo; null for anything else (open agent then fails with 24).
const DADGenOp* DAD_GenOpForFamily(char family);
// The capability record registered with a family's table; null for a family that registers
// none (every capability then has its default) and for anything else.
const FamilyCaps* DAD_CapsForFamily(char family);
// The record of a chip, by its configured driver name and revision, among the records every
// family registers (the first that covers it); null for a chip no record names.
const ChipRecord* DAD_ChipRecord(const char* name, uint32_t revision);
// The same question asked of the given lines.
const ChipRecord* DAD_ChipRecordIn(std::span<const FamilyLine> families, const char* name, uint32_t revision);
// The trace-buffer operations of a family whose cores have an on-chip trace buffer: 'S' Vireo;
// null for the others.
const TraceBufferOps* DAD_TraceBufferForFamily(char family);
// The registry's family lines.
std::span<const FamilyLine> DAD_FamilyLines();
// The own settings of the registry's families, one record each, by index from 0; null past the
// last (the configuration's FamilySettingsQuery).
const FamilySettings* DAD_FamilySettings(size_t index);
// The same question asked of the given lines.
const FamilySettings* DAD_FamilySettingsIn(std::span<const FamilyLine> families, size_t index);
// The line of the family that registers a chip record (one of the registry's own); null for
// any other record.
const FamilyLine* DAD_FamilyOfChip(const ChipRecord* record);
