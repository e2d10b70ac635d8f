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
#include "agent/drivers/vireo/vireo_settings.h"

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

// What the configuration and its sheet learn of each driver type character: the registered
// families are the processors, with their names and the settings the sheet offers; the other
// lines name the coprocessor and the foreign device; anything else is unknown and unnamed.
TEST(FamilyRegistry, EveryDriverTypeAnswersTheConfigurationsQuestions) {
    struct Case {
        uint8_t type;
        DriverKind kind;
        const char* name;
        bool resetAndStop;
        bool ownSettings;  // the family's own settings, and the clean-data address in place of the code's
    };
    const Case cases[] = {
        {'7', DriverKind::kProcessor, "Tarn 3", true, false},    {'9', DriverKind::kProcessor, "Tarn 5", true, false},
        {'A', DriverKind::kProcessor, "Tarn 6", false, false},   {'S', DriverKind::kProcessor, "Vireo", false, true},
        {'P', DriverKind::kCoprocessor, "Marlin", false, false}, {'F', DriverKind::kForeign, "Foreign", false, false},
        {' ', DriverKind::kUnknown, nullptr, false, false},      {'s', DriverKind::kUnknown, nullptr, false, false},
        {0, DriverKind::kUnknown, nullptr, false, false},        {0xA7, DriverKind::kUnknown, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type});
        const DriverTypeFacts facts = DAD_DriverType(c.type);
        EXPECT_EQ(facts.kind, c.kind);
        EXPECT_STREQ(facts.name, c.name);
        EXPECT_EQ(facts.resetAndStop, c.resetAndStop);
        EXPECT_EQ(facts.cleanData, c.ownSettings);
        EXPECT_EQ(facts.settings != nullptr, c.ownSettings);
    }
    EXPECT_EQ(DAD_DriverType('S').settings, &Vireo_Settings);
    // A processor is exactly a character that has a family table, over every byte.
    for (int type = 0; type < 256; ++type) {
        EXPECT_EQ(DAD_DriverType(static_cast<uint8_t>(type)).kind == DriverKind::kProcessor,
                  DAD_GenOpForFamily(static_cast<char>(type)) != nullptr)
            << "type " << type;
    }
}

// A family added by its registry line alone is a processor to the configuration, named and set
// up as its capability record says; a family without a record takes the defaults, and a line
// without a table makes no processor.
TEST(FamilyRegistry, AFamilyAddedByOneLineIsKnownToTheConfiguration) {
    constexpr FamilyCaps kFixtureCaps{
        .typeName = "Fixture core", .resetAndStopAtStartup = true, .cleanDataAddress = true};
    static constexpr FamilySetting kFixtureSetting[] = {{"Fixture_Setting", SettingKind::kNumber, 7}};
    static constexpr FamilySettings kFixtureSettings{.settings = kFixtureSetting};
    const DADGenOp fixtureTable{};
    const FamilyLine families[] = {
        {'7', &Tarn3and5_DADGenOp, &Tarn3_FamilyCaps},
        {'Q', &fixtureTable, &kFixtureCaps, {}, &kFixtureSettings},
        {'R', &fixtureTable, nullptr},
        {'N', nullptr, &kFixtureCaps},
    };
    const OtherDriverTypeLine others[] = {{'P', DriverKind::kCoprocessor, "Marlin"},
                                          {'G', DriverKind::kForeign, "Gate"}};

    const DriverTypeFacts fixture = DAD_DriverTypeIn(families, others, 'Q');
    EXPECT_EQ(fixture.kind, DriverKind::kProcessor);
    EXPECT_STREQ(fixture.name, "Fixture core");
    EXPECT_TRUE(fixture.resetAndStop);
    EXPECT_TRUE(fixture.cleanData);
    EXPECT_EQ(fixture.settings, &kFixtureSettings);

    const DriverTypeFacts bare = DAD_DriverTypeIn(families, others, 'R');
    EXPECT_EQ(bare.kind, DriverKind::kProcessor);
    EXPECT_EQ(bare.name, nullptr);
    EXPECT_FALSE(bare.resetAndStop);
    EXPECT_FALSE(bare.cleanData);
    EXPECT_EQ(bare.settings, nullptr);

    EXPECT_EQ(DAD_DriverTypeIn(families, others, 'N').kind, DriverKind::kUnknown);
    EXPECT_STREQ(DAD_DriverTypeIn(families, others, '7').name, "Tarn 3");
    EXPECT_EQ(DAD_DriverTypeIn(families, others, '9').kind, DriverKind::kUnknown) << "not among these lines";
    EXPECT_EQ(DAD_DriverTypeIn(families, others, 'G').kind, DriverKind::kForeign);
    EXPECT_EQ(DAD_DriverTypeIn(families, others, 'F').kind, DriverKind::kUnknown) << "not among these lines";
    EXPECT_EQ(DAD_DriverTypeIn(families, others, 'P').kind, DriverKind::kCoprocessor);
}

// The families' own settings, as the configuration and its sheet ask for them all: one record
// each, in the lines' order (two families sharing one record give it once), none past the last.
TEST(FamilyRegistry, EveryFamilysOwnSettingsAreListedOnce) {
    static constexpr FamilySetting kOne[] = {{"One_Setting"}};
    static constexpr FamilySetting kTwo[] = {{"Two_Setting"}};
    static constexpr FamilySettings kFirst{.settings = kOne}, kSecond{.settings = kTwo};
    const DADGenOp table{};
    const FamilyLine families[] = {
        {'7', &table, nullptr}, {'Q', &table, nullptr, {}, &kFirst},  {'R', &table, nullptr, {}, &kFirst},
        {'A', &table, nullptr}, {'T', &table, nullptr, {}, &kSecond},
    };
    EXPECT_EQ(DAD_FamilySettingsIn(families, 0), &kFirst);
    EXPECT_EQ(DAD_FamilySettingsIn(families, 1), &kSecond);
    EXPECT_EQ(DAD_FamilySettingsIn(families, 2), nullptr);
    EXPECT_EQ(DAD_FamilySettingsIn({}, 0), nullptr);
    // The registry's own: the Vireo's record is the one there is.
    EXPECT_EQ(DAD_FamilySettings(0), &Vireo_Settings);
    EXPECT_EQ(DAD_FamilySettings(1), nullptr);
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

// A connection's requests go through the TAPOp client its services carry: without one no family
// opens a connection (nor the trace macrocell's), and nothing is handed out.
TEST(FamilyServices, NoConnectionOpensWithoutATAPOpClient) {
    const DriverServices noClient{};
    for (char family : {'7', '9', 'A', 'S'}) {
        const DADGenOp* table = DAD_GenOpForFamily(family);
        ASSERT_NE(table, nullptr) << family;
        for (const DriverServices* services : {&noClient, static_cast<const DriverServices*>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << "family '" << family << "', services " << services);
            SCRMan* scr = nullptr;
            WPBP_State* wpbp = nullptr;
            DADDriverHandle h{reinterpret_cast<DADCommonState*>(&scr)};  // anything but null
            EXPECT_EQ(table->Initialise(0, nullptr, nullptr, family, &scr, 0, 0, &h, &wpbp, nullptr, 0, services),
                      DriverStatus::kNotInitialised);
            EXPECT_EQ(h.state, nullptr);
            KRXHandle k{&scr};
            ASSERT_NE(table->KRXInitialise, nullptr);
            EXPECT_EQ(table->KRXInitialise(0, nullptr, nullptr, 0, &k, services), DriverStatus::kNotInitialised);
            EXPECT_EQ(k.context, nullptr);
        }
    }
}

}  // namespace
