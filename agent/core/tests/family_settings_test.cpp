// A family with a setting of its own, made here and nowhere else: its record (the key, the
// default, the largest value taken) is all the configuration learns of it, and its driver reads
// the configured value through the services the agent hands each connection it opens. Nothing of
// the agent core, the configuration or the library names the family.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/config/family_settings.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/session/session.h"
#include "clx/toolconf.h"

namespace familysettings_test {

constexpr FamilySetting kLevel[] = {{"Polyprobe_FixtureLevel", SettingKind::kNumber, 3, 10}};
constexpr FamilySettings kFixtureSettings{.settings = kLevel};

// The family's driver: its open reads its one setting as the agent's services give it.
uint32_t g_level = 0;
DriverStatus FixtureInitialise(uint8_t, DAD_AgentState*, const ppd::ProcDesc*, char, SCRMan**, uint32_t, uint32_t,
                               DADDriverHandle*, WPBP_State**, const RDI_HostIF*, uint32_t,
                               const DriverServices* services) {
    uint32_t level = 0;
    FamilySettings_Defaults(kFixtureSettings, &level);
    if (services != nullptr && services->agent.familySettings != nullptr)
        services->agent.familySettings(&kFixtureSettings, &level);
    g_level = level;
    return DriverStatus::kNotInitialised;  // nothing to connect to
}

class FamilySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-test", 1);
        ASSERT_TRUE(DLL_Attach(nullptr, nullptr, nullptr));
        config_ = ToolConf_New(-1);
        table_.Initialise = FixtureInitialise;
    }
    void TearDown() override {
        DLL_SetToolConf(nullptr);
        ToolConf_Reset(config_);
        Edge_Detach();
    }
    // What the family's driver reads when the agent opens a connection with it.
    uint32_t LevelTheDriverReads() {
        DAD_AgentState* st = AllocateStateMemory(&hostif_, &DLL_HostServices(), AgentVectors{});
        EXPECT_NE(st, nullptr);
        if (st == nullptr) return 0;
        st->genop = &table_;
        g_level = 0;
        DriverOf(st).Initialise(0, st, &st->ident.procDesc, 'Q', &st->scrman, 0, 0, &st->driverHandle,
                                &st->points.manager, &hostif_, 0, &st->driverServices);
        DeallocateStateMemory(st);
        return g_level;
    }

    toolconf config_ = nullptr;
    DADGenOp table_{};
    RDI_HostIF hostif_{};
};

TEST_F(FamilySettingsTest, AFamilysOwnSettingReachesItsDriverFromTheConfiguration) {
    EXPECT_EQ(LevelTheDriverReads(), 3u) << "no configuration: the record's default";
    DLL_SetToolConf(config_);
    EXPECT_EQ(LevelTheDriverReads(), 3u) << "the key absent: the default";
    ToolConf_UpdateTagged(config_, "Polyprobe_FixtureLevel", "7");
    EXPECT_EQ(LevelTheDriverReads(), 7u);
    ToolConf_UpdateTagged(config_, "Polyprobe_FixtureLevel", "0x9");
    EXPECT_EQ(LevelTheDriverReads(), 9u);
    ToolConf_UpdateTagged(config_, "Polyprobe_FixtureLevel", "12");
    EXPECT_EQ(LevelTheDriverReads(), 3u) << "at or above the record's limit: the default";
}

}  // namespace familysettings_test
