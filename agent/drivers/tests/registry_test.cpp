// The family registry: each family character reaches its family's table.
#include <gtest/gtest.h>

#include "agent/drivers/registry.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/unbuilt_tables.h"

namespace {

TEST(FamilyRegistry, FamilyCharacterChoosesTheTable) {
    struct Case {
        char family;
        const DADGenOp* table;
    };
    const Case cases[] = {
        {'7', &Tarn3and5_DADGenOp},
        {'9', &Tarn3and5_DADGenOp},
        {'A', &Tarn6_DADGenOp},
        {'S', &Vireo_DADGenOp},
        {'P', nullptr},
        {'\0', nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DAD_GenOpForFamily(c.family), c.table) << "family '" << c.family << "'";
    }
}

}  // namespace
