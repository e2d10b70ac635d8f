// Chip records: what the agent core knows of particular chips of a core family beyond the
// family's table and capability record, the faults of some revisions it works around and the
// chip properties it offers the debugger. A chip is named as its driver is configured (the
// name GetChipType gives) with its revision. Each family keeps its records beside its table
// and registers them with the table (registry.cpp); the agent core finds a chip's record
// through the registry (DAD_ChipRecord) and never compares chip names itself.
#pragma once

#include <cstdint>

// Faults of a chip revision the agent works around.
enum class ChipErratum : uint32_t {
    // Breakpoints are caught through the undefined-instruction vector: a hardware breakpoint
    // may be skipped when it is branched to from the instruction two before it (the agent asks
    // first), a breakpoint on the undefined-instruction vector takes a unit and the others
    // prefer software, the vector-catch bit of that vector must stay set (the agent warns when
    // the debugger clears it), and a stop on that vector with a breakpoint there is the
    // breakpoint.
    kBreakpointsThroughUndefinedVector = 1u << 0,
    // The chip revision cannot be read from the core.
    kRevisionUnreadable = 1u << 1,
};

// What a chip revision does that others of its family do not.
enum class ChipTrait : uint32_t {
    // The core cleans its caches without the agent's downloaded cache-clean code.
    kCleansCacheWithoutCode = 1u << 0,
};

// Sets of chip properties the agent offers the debugger.
enum class ChipPropertySet : uint32_t {
    // The base address of the chip's special registers (property 1, kSpecialRegisterBase).
    kSpecialRegisterBase = 1u << 0,
    // The family's own settings that its record offers the debugger as properties
    // (setting_properties.h, registered with the family's table).
    kFamilySettings = 1u << 1,
};

struct ChipRecord {
    // The configured driver name the record covers: the whole name, compared without case, or,
    // with `namePrefix`, every name that begins with it (compared with case).
    const char* name = nullptr;
    bool namePrefix = false;
    // The revisions it covers, both included.
    uint32_t firstRevision = 0;
    uint32_t lastRevision = 0;
    uint32_t errata = 0;      // ChipErratum bits
    uint32_t traits = 0;      // ChipTrait bits
    uint32_t properties = 0;  // ChipPropertySet bits
};

constexpr uint32_t ChipBits(ChipErratum e) { return static_cast<uint32_t>(e); }
constexpr uint32_t ChipBits(ChipTrait t) { return static_cast<uint32_t>(t); }
constexpr uint32_t ChipBits(ChipPropertySet p) { return static_cast<uint32_t>(p); }

// True when the record covers the configured driver name and revision.
bool ChipRecordCovers(const ChipRecord& record, const char* name, uint32_t revision);

// The special-register base property: its number, name and text, the value before the debugger
// sets one, and the address bits it may take. The chip's cache table reads the value through
// the agent's services (DriverAgentServices::specialRegisterBase).
struct ChipPropertyText {
    uint32_t id;
    const char* name;
    const char* description;
};
inline constexpr ChipPropertyText kSpecialRegisterBase = {
    1, "vantor_special_base_address",
    "Base address of the VantorA Special Registers (writes don't modify hardware). Default 0x3ff0000."};
inline constexpr uint32_t kSpecialRegisterBaseDefault = 0x3FF0000u;
inline constexpr uint32_t kSpecialRegisterBaseBits = 0x03FF0000u;
