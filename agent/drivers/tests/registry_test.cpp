// The family registry: each family character reaches its family's table; the agent-core
// services reach a family with each connection.
#include <gtest/gtest.h>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/registry.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_caps.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn6/tarn6_caps.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/drivers/vireo/vireo_caps.h"
#include "agent/drivers/vireo/vireo_genop.h"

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

// Tarn3 and Tarn5 share a table but not a capability record: each character reaches its own.
TEST(FamilyRegistry, FamilyCharacterChoosesTheCapabilityRecord) {
    struct Case {
        char family;
        const FamilyCaps* caps;
    };
    const Case cases[] = {
        {'7', &Tarn3_FamilyCaps}, {'9', &Tarn5_FamilyCaps}, {'A', &Tarn6_FamilyCaps},
        {'S', &Vireo_FamilyCaps}, {'P', nullptr},           {'\0', nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DAD_CapsForFamily(c.family), c.caps) << "family '" << c.family << "'";
    }
}

const char* TestConnectionName() { return "bench-link"; }

// The services travel with each connection: two connections given different services answer
// differently, and a connection given none gets the neutral answers.
TEST(FamilyServices, EachConnectionAnswersWithTheServicesItWasGiven) {
    DriverServices named{};
    named.agent.getConfiguredConnectionName = TestConnectionName;
    named.agent.returnSafeNonVectorAddress = [](DAD_AgentState*) { return 0x2000u; };
    const DriverServices plain{};
    EXPECT_STREQ(Tarn35_ConnectionName(Tarn35_Services(&named)), "bench-link");
    EXPECT_EQ(Tarn35_SafeNonVectorAddress(Tarn35_Services(&named), nullptr), 0x2000u);
    for (const DriverServices* none : {&plain, static_cast<const DriverServices*>(nullptr)}) {
        EXPECT_STREQ(Tarn35_ConnectionName(Tarn35_Services(none)), "Polyprobe");
        EXPECT_EQ(Tarn35_SafeNonVectorAddress(Tarn35_Services(none), nullptr), 0x10000u);
        char name[8] = "x";
        char type = 'x';
        EXPECT_EQ(Tarn35_GetConfiguredDriver(Tarn35_Services(none), name, sizeof name, &type), 0);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(type, ' ');
    }
    DADCommonState common{};
    EXPECT_EQ(&Tarn35_Services(&common), &Tarn35_Services(static_cast<const DriverServices*>(nullptr)));
    common.services = &named;
    EXPECT_EQ(&Tarn35_Services(&common), &named);
}

}  // namespace
