// The cache and MMU table registry: the driver image's family and Flags1 word choose the table,
// and a configured chip of a late enough revision takes its own.
#include <gtest/gtest.h>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/cp15_registry.h"

namespace {

TEST(Cp15Registry, FamilyAndFlagsChooseTheTable) {
    struct Case {
        char family;
        uint32_t flags1;
        const cp15FunctionTable* table;
    };
    const Case cases[] = {
        {'7', 0, &cp15_Tarn3FunctionTable},
        {'7', 0x100, &cp15_Tarn3FunctionTable},  // the Tarn5 bits mean nothing to a Tarn3
        {'7', 0x4000, &cp15_VantorA1FunctionTable},
        {'9', 0, nullptr},
        {'9', 0x4000, nullptr},
        {'9', 0x100, &cp15_Tarn521FunctionTable},
        {'9', 0x200, &cp15_Tarn513FunctionTable},
        {'9', 0x400, &cp15_Tarn517FunctionTable},
        {'9', 0x8000, &cp15_Tarn519FunctionTable},
        {'9', 0x10000, &cp15_Tarn526FunctionTable},
        {'9', 0x10000 | 0x400 | 0x200, &cp15_Tarn513FunctionTable},  // the first bit in order decides
        {'9', 0x18000, &cp15_Tarn519FunctionTable},
        {'A', 0x4000, nullptr},
        {'S', 0, &cp15_VireoFunctionTable},
        {'S', 0x100, &cp15_VireoFunctionTable},  // every Vireo takes the Vireo table
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DAD_Cp15TableFor(c.family, c.flags1), c.table)
            << "family '" << c.family << "' flags1 0x" << std::hex << c.flags1;
    }
}

TEST(Cp15Registry, ChipOfLateRevisionTakesItsOwnTable) {
    struct Case {
        const char* chip;
        uint32_t revision;
        const cp15FunctionTable* table;
    };
    const Case cases[] = {
        {"Tarn318", 4, &cp15_Tarn318r4FunctionTable},
        {"tARN318", 9, &cp15_Tarn318r4FunctionTable},
        {"Tarn318", 3, nullptr},
        {"Tarn3180", 4, nullptr},
        {"", 4, nullptr},
        {nullptr, 4, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DAD_Cp15TableForChip(c.chip, c.revision), c.table)
            << (c.chip ? c.chip : "(none)") << " revision " << c.revision;
    }
}

}  // namespace
