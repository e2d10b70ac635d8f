// The cache and MMU table registry: family character and driver-image flags -> cp15 table.
#include "agent/drivers/cp15_registry.h"

#include <strings.h>

#include "agent/drivers/cache/cp15_tables.h"

namespace {

struct Cp15Entry {
    char family;
    uint32_t flags1Bit;  // 0: any driver image of the family
    const cp15FunctionTable* table;
};

// In order: the first entry of the family whose bit is set (or that needs none) decides.
constexpr Cp15Entry kCp15Tables[] = {
    {'7', 0x4000, &cp15_VantorA1FunctionTable},  // Tarn3 family: Vantor A1
    {'7', 0, &cp15_Tarn3FunctionTable},          // any other Tarn3
    {'9', 0x100, &cp15_Tarn521FunctionTable},    // Tarn5 family: Tarn521
    {'9', 0x200, &cp15_Tarn513FunctionTable},    // Tarn513
    {'9', 0x400, &cp15_Tarn517FunctionTable},    // Tarn517
    {'9', 0x8000, &cp15_Tarn519FunctionTable},   // Tarn519
    {'9', 0x10000, &cp15_Tarn526FunctionTable},  // Tarn526
    {'S', 0, &cp15_VireoFunctionTable},          // any Vireo
};

struct ChipEntry {
    const char* name;  // compared without regard to case
    uint32_t fromRevision;
    const cp15FunctionTable* table;
};

constexpr ChipEntry kChipTables[] = {
    {"Tarn318", 4, &cp15_Tarn318r4FunctionTable},
};

}  // namespace

const cp15FunctionTable* DAD_Cp15TableFor(char family, uint32_t flags1) {
    for (const Cp15Entry& entry : kCp15Tables) {
        if (entry.family == family && (entry.flags1Bit == 0 || (flags1 & entry.flags1Bit) != 0)) return entry.table;
    }
    return nullptr;
}

const cp15FunctionTable* DAD_Cp15TableForChip(const char* chipName, uint32_t revision) {
    if (chipName == nullptr) return nullptr;
    for (const ChipEntry& entry : kChipTables) {
        if (strcasecmp(chipName, entry.name) == 0 && revision >= entry.fromRevision) return entry.table;
    }
    return nullptr;
}
