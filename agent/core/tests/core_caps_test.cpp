// The capability facade: a character no family answers to, and no core at all, give the
// defaults (a family that registers no record answers the same way).
#include <gtest/gtest.h>

#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_caps.h"

namespace {

void ExpectDefaults(const CoreCaps& caps) {
    EXPECT_FALSE(caps.Known());
    EXPECT_FALSE(caps.HasTraceBuffer());
    EXPECT_EQ(caps.TraceBuffer(), nullptr);
    EXPECT_FALSE(caps.HasDebugCell());
    EXPECT_FALSE(caps.OffersCodeAreaAddress());
    EXPECT_FALSE(caps.TakesResetAndStopAtStartup());
    EXPECT_FALSE(caps.ReportsWatchpointStopEarly());
    EXPECT_FALSE(caps.BreakInstructionNeedsNoUnit());
    EXPECT_FALSE(caps.CoprocessorsThroughDriver());
    EXPECT_FALSE(caps.HandlerMakesTransfers());
    EXPECT_FALSE(caps.CommsInDebugCoprocessor());
    EXPECT_EQ(caps.TargetInfoBits(), 0x200000u);
    EXPECT_EQ(std::string(caps.ModuleName(3)), "TARN %d");
    EXPECT_EQ(std::string(caps.ModuleName(12)), "TARN %d");
    EXPECT_EQ(caps.ViewerModuleName(), nullptr);
    EXPECT_TRUE(caps.ServesWatchMask(0xFFFFFFFFu));
    EXPECT_EQ(caps.BreakControl(), 0u);
    EXPECT_EQ(caps.WatchControl(0, 3), 0u);
}

TEST(CoreCaps, NoFamilyAnswersWithTheDefaults) {
    for (const char family : {'\0', 'P', 'x'}) {
        SCOPED_TRACE(std::string(1, family));
        ExpectDefaults(CoreCaps(family));
    }
    ExpectDefaults(CoreCaps());
    ExpectDefaults(CoreCaps::Of(nullptr));
    ExpectDefaults(CoreCaps::OfFirstDriver(nullptr));
    ExpectDefaults(CoreCaps::OfDriver(nullptr));
    DAD_AgentState agent;  // not identified, no driver list
    ExpectDefaults(CoreCaps::Of(&agent));
    ExpectDefaults(CoreCaps::OfFirstDriver(&agent));
}

// The identified core and the first driver of the list are asked apart: before identification
// the list answers, after it the driver image's family character.
TEST(CoreCaps, TheAgentsCoreAndItsFirstDriverAreAskedApart) {
    DAD_AgentState agent;
    ASSERT_EQ(Driver_Add(&agent.driverList, "Core", 1, static_cast<uint8_t>('S'), 0, 16), 0);
    EXPECT_TRUE(CoreCaps::OfFirstDriver(&agent).HasTraceBuffer());
    EXPECT_FALSE(CoreCaps::Of(&agent).Known());
    agent.ident.familyCharacter = '9';
    EXPECT_TRUE(CoreCaps::Of(&agent).HasDebugCell());
    EXPECT_FALSE(CoreCaps::Of(&agent).HasTraceBuffer());
    Driver_Free(agent.driverList);
    agent.driverList = nullptr;
}

// A module handle finds its driver: the core's first driver when a family serves it, the
// coprocessor among its devices by the driver type the registry gives it, the trace macrocell
// by its name.
TEST(CoreCaps, ModulesFindTheirDriversByTheRegisteredTypes) {
    DAD_AgentState agent;
    ASSERT_EQ(Driver_Add(&agent.driverList, "Core", 0, static_cast<uint8_t>('9'), 0, 16), 0);
    ASSERT_EQ(Driver_Add(&agent.driverList->devices, "KRX", 0, static_cast<uint8_t>('F'), 0, 16), 0);
    ASSERT_EQ(Driver_Add(&agent.driverList->devices, "DSP", 0, static_cast<uint8_t>('P'), 0, 16), 0);
    DriverListEntry* krx = agent.driverList->devices;
    DriverListEntry* dsp = krx->next;
    EXPECT_EQ(FindDriverForModule(&agent, MH_TARN_CORE), agent.driverList);
    EXPECT_EQ(FindDriverForModule(&agent, MH_MARLIN), dsp);
    EXPECT_EQ(FindDriverForModule(&agent, MH_KRX), krx);
    EXPECT_FALSE(IsCoprocessorDriver(krx));
    EXPECT_FALSE(IsCoprocessorDriver(nullptr));
    dsp->type = 'S';  // a core family's type is no coprocessor
    EXPECT_EQ(FindDriverForModule(&agent, MH_MARLIN), nullptr);
    agent.driverList->type = 'P';  // nor is a coprocessor a core
    EXPECT_EQ(FindDriverForModule(&agent, MH_TARN_CORE), nullptr);
    Driver_Free(agent.driverList);
    agent.driverList = nullptr;
}

}  // namespace
