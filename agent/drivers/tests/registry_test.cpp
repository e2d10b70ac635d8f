// The family registry: each family character reaches its family's table, and the agent-core
// services reach every family that takes them.
#include <gtest/gtest.h>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/break_services.h"
#include "agent/drivers/registry.h"
#include "agent/drivers/tarn3and5/debugcell_regs.h"
#include "agent/drivers/tarn3and5/driver_services.h"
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

const char* TestConnectionName() { return "bench-link"; }
uint32_t TestCacheCleanAddress() { return 0x8000u; }
int TestReapply(WPBP_State*) { return 0; }

TEST(FamilyRegistry, AgentServicesReachTheFamiliesAndNullRestoresTheDefaults) {
    DriverAgentServices services{};
    services.getConfiguredConnectionName = TestConnectionName;
    DAD_SetAgentServices(&services);
    EXPECT_EQ(Tarn35_AgentServices().getConfiguredConnectionName, &TestConnectionName);
    EXPECT_STREQ(Tarn35_ConnectionName(), "bench-link");

    // A second installer adds its hooks to what the first put (as the agent core does).
    DriverAgentServices more = DAD_AgentServices();
    EXPECT_EQ(more.getConfiguredConnectionName, &TestConnectionName);
    more.returnSafeNonVectorAddress = [](DAD_AgentState*) { return 0x2000u; };
    DAD_SetAgentServices(&more);
    EXPECT_STREQ(Tarn35_ConnectionName(), "bench-link");
    EXPECT_EQ(Tarn35_SafeNonVectorAddress(nullptr), 0x2000u);

    DAD_SetAgentServices(nullptr);
    EXPECT_EQ(DAD_AgentServices().getConfiguredConnectionName, nullptr);
    EXPECT_STREQ(Tarn35_ConnectionName(), "Polyprobe");
    EXPECT_EQ(Tarn35_SafeNonVectorAddress(nullptr), 0x10000u);
}

TEST(FamilyRegistry, BreakServicesReachTheFamiliesAndNullRestoresTheDefaults) {
    Tarn35BreakServices breaks{};
    breaks.cacheCleanCodeAddress = TestCacheCleanAddress;
    DAD_SetBreakServices(&breaks);
    Tarn35BreakServices more = DAD_BreakServices();
    more.wpbpReapply = TestReapply;
    DAD_SetBreakServices(&more);
    EXPECT_EQ(Tarn35_BreakServices().cacheCleanCodeAddress, &TestCacheCleanAddress);
    EXPECT_EQ(Tarn35_BreakServices().wpbpReapply, &TestReapply);

    DAD_SetBreakServices(nullptr);
    EXPECT_EQ(Tarn35_BreakServices().cacheCleanCodeAddress, nullptr);
    EXPECT_EQ(DAD_BreakServices().wpbpReapply, nullptr);
}

}  // namespace
