// Messages, the status line, yielding and the settings accessors of the agent library.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/winrdi.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "clx/toolconf.h"

namespace {

struct Shown {
    std::string text;
    int style;
};
std::vector<Shown> g_shown;
int g_answer = -1;
std::string g_supportLog;

int Message(void*, const char* text, int style) {
    g_shown.push_back({text, style});
    return g_answer;
}
void Log(void*, const char* format, va_list ap) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    g_supportLog += buffer;
}

class AgentSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-test", 1);
        unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
        g_shown.clear();
        g_supportLog.clear();
        g_answer = -1;
        hostif_.message = Message;
        hostif_.dbgprint = Log;
        ASSERT_TRUE(DLL_Attach(nullptr, nullptr, nullptr));
    }
    void TearDown() override { Edge_Detach(); }
    void UseVersion(int version) {
        WinRDI_SetVersion(version);
        ASSERT_EQ(WinRDI_GetVersion(), version);
    }
    RDI_HostIF hostif_{};
};

TEST_F(AgentSupportTest, Rdi151HostsAnswerThroughTheMessageCallback) {
    UseVersion(151);
    g_answer = RDIAnswer_No;
    EXPECT_FALSE(AskYesNoMessageBox(&hostif_, "Start?", "Question"));
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, "Start?");
    EXPECT_EQ(g_shown[0].style, 770);
    g_answer = RDIAnswer_Cancel;
    EXPECT_EQ(AskYesNoCancelMessageBox(&hostif_, "Save?", "Q"), RDIAnswer_Cancel);
    EXPECT_EQ(g_shown.back().style, 771);
    g_answer = 42;  // not an answer of that box
    EXPECT_EQ(AskYesNoCancelMessageBox(&hostif_, "Save?", "Q"), RDIAnswer_None);
    EXPECT_EQ(DisplayHostMessage(&hostif_, "", "C", 0), RDIAnswer_None);
    EXPECT_EQ(DisplayHostMessage(nullptr, "text", "C", 0), RDIAnswer_None);
    RDI_HostIF silent{};
    EXPECT_EQ(DisplayHostMessage(&silent, "text", "C", 0), RDIAnswer_None);
}

// An RDI 1.50 host has no window for a question: it is logged and answered with the choice
// that changes nothing (No, Cancel, Abort), unless the settings name one of its buttons.
TEST_F(AgentSupportTest, Rdi150HostsLogQuestionsAndAnswerSafely) {
    UseVersion(150);
    EXPECT_FALSE(AskYesNoMessageBox(&hostif_, "Start?", ""));  // no caption: nothing shown
    EXPECT_EQ(g_supportLog, "");
    struct Case {
        const char* setting;  // "HeadlessAnswer", null when not set
        int style;
        int answer;
    } cases[] = {
        {nullptr, RDIMsg_OK, RDIAnswer_None},
        {nullptr, RDIMsg_OKCancel, RDIAnswer_Cancel},
        {nullptr, RDIMsg_YesNo | RDIMsg_IconQuestion, RDIAnswer_No},
        {nullptr, RDIMsg_YesNoCancel, RDIAnswer_Cancel},
        {nullptr, RDIMsg_RetryCancel, RDIAnswer_Cancel},
        {nullptr, RDIMsg_AbortRetryIgnore, RDIAnswer_Abort},
        {nullptr, RDIMsg_StatusText, RDIAnswer_Status},
        {"yes", RDIMsg_YesNo | RDIMsg_IconQuestion, RDIAnswer_Yes},
        {"No", RDIMsg_YesNoCancel, RDIAnswer_No},
        {"Retry", RDIMsg_RetryCancel, RDIAnswer_Retry},
        {"Ignore", RDIMsg_AbortRetryIgnore, RDIAnswer_Ignore},
        {"OK", RDIMsg_OKCancel, RDIAnswer_None},
        {"Yes", RDIMsg_RetryCancel, RDIAnswer_Cancel},  // not one of its buttons: the safe one
        {"maybe", RDIMsg_YesNo, RDIAnswer_No},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.setting ? c.setting : "(none)") << ", style " << c.style);
        if (c.setting != nullptr)
            setenv("POLYPROBE_POLYPROBE_HEADLESSANSWER", c.setting, 1);
        else
            unsetenv("POLYPROBE_POLYPROBE_HEADLESSANSWER");
        g_supportLog.clear();
        EXPECT_EQ(DisplayHostMessage(&hostif_, "Text %s", "Caption", c.style), c.answer);
        if (c.style != RDIMsg_StatusText) {
            EXPECT_NE(g_supportLog.find("Caption: Text %s\n"), std::string::npos) << g_supportLog;  // never a format
        }
    }
    unsetenv("POLYPROBE_POLYPROBE_HEADLESSANSWER");
    EXPECT_TRUE(g_shown.empty());
    // The yes/no question of the agent answers false by itself, and says so in the log.
    g_supportLog.clear();
    EXPECT_FALSE(AskYesNoMessageBox(&hostif_, "Reset the target?", "Warning"));
    EXPECT_NE(g_supportLog.find("Warning: answered No"), std::string::npos) << g_supportLog;
}

TEST_F(AgentSupportTest, StatusLine) {
    UseVersion(151);
    DisplayStatus(&hostif_, "0123456789012345678901234567890123456789");
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, "01234567890123456789012345678901");
    EXPECT_EQ(g_shown[0].style, 6);
    // No default status before a driver list exists.
    EXPECT_EQ(DestroySyncStartBox(&hostif_), 1);
    EXPECT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(DisplaySyncStartBox(nullptr, nullptr, &hostif_), 1);
    EXPECT_EQ(g_shown.back().text, "* Awaiting start of other CPUs *");
    AnimateSyncStartMsg(&hostif_, 2);
    EXPECT_EQ(g_shown.back().text, " *Awaiting start of other CPUs* ");
    AnimateSyncStartMsg(&hostif_, 3);
    EXPECT_EQ(g_shown.back().text, "* Awaiting start of other CPUs *");
    // RDI 1.5 hosts: status texts never reach them; the wait box is one at a time.
    UseVersion(150);
    size_t before = g_shown.size();
    DisplayStatus(&hostif_, "text");
    AnimateSyncStartMsg(&hostif_, 1);
    EXPECT_EQ(g_shown.size(), before);
    EXPECT_EQ(DisplaySyncStartBox(nullptr, nullptr, &hostif_), 1);
    EXPECT_EQ(ModelessMessageBox_Display(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(DestroySyncStartBox(&hostif_), 1);
    EXPECT_EQ(ModelessMessageBox_Destroy(), 0);
}

int g_yields = 0;
void ReenteringYield(void*) {
    ++g_yields;
    YieldControl(100, 5);  // a callback that calls back into the agent does not yield again
}

TEST_F(AgentSupportTest, YieldControlCallsTheCallbackOnce) {
    g_yields = 0;
    WinRDI_Register_Yield_Callback(ReenteringYield, nullptr);
    EXPECT_EQ(YieldControl(100, 5), 0);
    EXPECT_EQ(g_yields, 1);
    EXPECT_EQ(YieldControl(0, 0), 0);
    EXPECT_EQ(g_yields, 2);
}

TEST_F(AgentSupportTest, SettingsAccessorsAndTheirDefaults) {
    EXPECT_EQ(DLL_GetTargetEndianess(), 255);  // no byte order configured
    EXPECT_EQ(DLL_GetReadAheadCacheSetting(), 1);
    EXPECT_EQ(DLL_GetWarningsOnStartupSetting(), 1);
    EXPECT_EQ(DLL_CantSetSWBpts(), 0);
    EXPECT_EQ(DLL_GetCacheCleanCodeAddress(), 0x50u);
    EXPECT_EQ(DLL_GetCacheCleanDataAddress(), 0xE0000000u);
    // A family's own settings (the Vireo's here) keep their defaults without a configuration.
    DriverServices defaults;
    DLL_HostServices().FillDriverServices(&defaults);
    const vireo::Settings settings = vireo::ReadSettings(defaults.agent);
    EXPECT_EQ(settings[vireo::kHandlerBase], 0xFF000000u);
    EXPECT_EQ(settings[vireo::kHotDebug], 1u);
    EXPECT_EQ(settings[vireo::kOnExit], 2u);
    uint32_t delays[5];
    vireo::ResetDelays(settings[vireo::kLongReset] != 0, nullptr, delays);
    EXPECT_EQ(delays[1], 200u);
    int error = -1;
    EXPECT_STREQ(DLL_GetConfiguredConnectionName(&error), "");
    EXPECT_EQ(error, 0);
    const char* library = "x";
    EXPECT_EQ(DLL_GetTraceConfiguration(&library), 0);

    toolconf config = ToolConf_New(-1);
    ToolConf_UpdateTagged(config, "BYTESEX", "Big");
    ToolConf_UpdateTagged(config, "Polyprobe_DLL_Settings", "33");
    ToolConf_UpdateTagged(config, "Polyprobe_Connection_Name", "bench");
    ToolConf_UpdateTagged(config, "Polyprobe_ResetAndStopOnStartup", "TRUE");
    ToolConf_UpdateTagged(config, "TraceDLL_TraceControlName", "/opt/capture.so");
    DriverServices services;
    DLL_HostServices().FillDriverServices(&services);
    ASSERT_NE(services.agent.targetByteOrder, nullptr);
    EXPECT_EQ(services.agent.targetByteOrder(), 255);  // the cache tables' byte order follows the setting
    // The download's repetition limit depends on whether the server is this computer's.
    ASSERT_NE(services.agent.serverName, nullptr);
    EXPECT_STREQ(services.agent.serverName(), "localhost");
    SetCurrentServerName(g_DLLState->specifics, "10.1.2.3");
    EXPECT_STREQ(services.agent.serverName(), "10.1.2.3");
    SetCurrentServerName(g_DLLState->specifics, nullptr);
    DLL_SetToolConf(config);
    EXPECT_EQ(DLL_GetTargetEndianess(), 0);
    EXPECT_EQ(services.agent.targetByteOrder(), 0);
    EXPECT_EQ(DLL_GetReadAheadCacheSetting(), 0);
    EXPECT_EQ(DLL_CantSetSWBpts(), 1);
    EXPECT_STREQ(DLL_GetConfiguredConnectionName(nullptr), "bench");
    DriverListEntry tarn3{nullptr, nullptr, nullptr, '7', 0, 0, 16};
    DriverListEntry vireo{nullptr, nullptr, nullptr, 'S', 0, 0, 16};
    EXPECT_EQ(DLL_GetResetAndStopOnStartupSetting(&tarn3), 1);
    EXPECT_EQ(DLL_GetResetAndStopOnStartupSetting(&vireo), 0);  // only Tarn3 and Tarn5 drivers
    // Trace: needs trace support from the host, and nothing when the capture capability is set.
    uint32_t caps = RDICapability_Trace;
    WinRDI_Info(nullptr, 0x1000, &caps, nullptr);
    EXPECT_EQ(DLL_GetTraceConfiguration(&library), 1);
    EXPECT_STREQ(library, "/opt/capture.so");
    caps = RDICapability_Trace | RDICapability_TraceCapture;
    WinRDI_Info(nullptr, 0x1000, &caps, nullptr);
    EXPECT_EQ(DLL_GetTraceConfiguration(&library), 0);
    DLL_SetToolConf(nullptr);
    ToolConf_Reset(config);
}

TEST_F(AgentSupportTest, DriverListNeedsAServer) {
    toolconf config = ToolConf_New(-1);
    DLL_SetToolConf(config);
    DriverListEntry* list = nullptr;
    EXPECT_EQ(DLL_GetConfiguredDrvDetails(&list), 8);  // nothing configured
    ToolConf_UpdateTagged(config, "Polyprobe_Server_Location", "localhost");
    ToolConf_UpdateTagged(config, "Polyprobe_Driver0_Name", "TARN3");
    ToolConf_UpdateTagged(config, "Polyprobe_Tap0_Position", "0");
    EXPECT_EQ(DLL_RebuildDrvDetails(&list), 5);  // no driver source plugged in: no server reachable
    EXPECT_EQ(list, nullptr);
    DLL_SetToolConf(nullptr);
    ToolConf_Reset(config);
}

}  // namespace
