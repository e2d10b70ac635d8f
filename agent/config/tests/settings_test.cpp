// Settings getters of a configuration context over toolconf fixtures, for RDI 1.5 and
// RDI 1.5.1 hosts and in multiprocessor mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "clx/toolconf.h"

namespace {

// The fake host's answers live in globals that the callbacks read at every call, so a test can
// change what the host says after its context has been made. SetUp puts them back, because they
// outlast a single test.
int g_version = 151;
int g_multi = 0;
int g_trace = 0;
int FakeVersion() { return g_version; }
int FakeMulti() { return g_multi; }
int FakeTrace() { return g_trace; }
const char* FakeProduct() { return "Polyprobe"; }
const WinRDIConfigHost kFakeHost = {.currentRdiVersion = FakeVersion,
                                    .multiprocessorMode = FakeMulti,
                                    .supportsTrace = FakeTrace,
                                    .productName = FakeProduct};

// Each test gets a new context and an empty toolconf that are not yet joined. The test calls
// Attach itself, so it can also ask the context before it has a toolconf, or fill the toolconf
// first.
class ConfigSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_version = 151;
        g_multi = 0;
        g_trace = 0;
        // A value inherited from the shell that runs the tests would otherwise change the reset
        // times.
        unsetenv("VIREO_RESET_DELAYS");
        context_ = WinRDIConfig_Initialise(nullptr, "/opt/polyprobe/lib/libPolyprobe.so", &kFakeHost);
        // A fatal failure here keeps gtest from running the test body, so the tests use context_
        // without checking it.
        ASSERT_NE(context_, nullptr);
        root_ = ToolConf_New(-1);
    }
    void TearDown() override {
        // The context goes before the toolconf, since it reads root_ directly once Attach has run.
        WinRDIConfig_Finalise(context_);
        ToolConf_Reset(root_);
        unsetenv("VIREO_RESET_DELAYS");
    }
    // Setting a tag again replaces its value, which the tests rely on when they walk one key
    // through several values.
    void Set(const char* tag, const char* value) { ToolConf_UpdateTagged(root_, tag, value); }
    // The context keeps reading root_ itself, not a snapshot of it: keys set or deleted after this
    // call show in the next getter.
    void Attach() { WinRDIConfig_SetToolConf(context_, root_); }
    // The Vireo's own settings as the context reads them through the family's record, over
    // words that start as `fill`.
    vireo::Settings Vireo(uint32_t fill = 0) {
        // The fill value tells a word that was written from one that was left alone. A test that
        // expects 0 passes a fill other than 0, so that a setting nobody wrote cannot pass as a
        // correct one.
        vireo::Settings values;
        values.fill(fill);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method must
        // return the settings.
        EXPECT_EQ(WinRDIConfig_GetFamilySettings(context_, Vireo_Settings, values.data()), 0);
        return values;
    }

    WinRDIConfigContext* context_ = nullptr;
    toolconf root_ = nullptr;
};

TEST_F(ConfigSettingsTest, ConnectionKeysFollowTheHostsRdiVersion) {
    // Both name forms present with different values: each host kind reads only its own.
    Set("Polyprobe_Server_Location", "longserver");
    Set("PPBSERVER", "shortserver");
    Set("Polyprobe_Connection_Name", "longconn");
    Set("PPBDBGCONN", "shortconn");
    Set("Polyprobe_Driver0_Name", "TARN5");
    Set("PPBDRIVER0", "TARN3");
    Set("Polyprobe_Tap0_Position", "2");
    // The short form's position also has a 0x prefix, so the second case shows that hexadecimal
    // text is accepted: "0x3" gives TAP 3.
    Set("PPBTAPPOS0", "0x3");
    Attach();
    struct Case {
        int version;
        const char* server;
        const char* connection;
        const char* driver;
        int tap;
    } cases[] = {{151, "longserver", "longconn", "TARN5", 2}, {150, "shortserver", "shortconn", "TARN3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The version changes while the context and toolconf stay the same, so the key names must
        // be chosen at each query and not fixed when the context is made.
        g_version = c.version;
        const char* text = nullptr;
        ASSERT_EQ(WinRDIConfig_GetServerName(context_, &text), 0);
        EXPECT_STREQ(text, c.server);
        ASSERT_EQ(WinRDIConfig_GetConnectionName(context_, &text), 0);
        EXPECT_STREQ(text, c.connection);
        // 0xEE is neither expected position, so a getter that answered 0 without storing a TAP
        // would fail the check below.
        uint8_t tap = 0xEE;
        ASSERT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), 0);
        EXPECT_STREQ(text, c.driver);
        EXPECT_EQ(tap, c.tap);
    }
}

// Contexts side by side each answer for the host they were made with (null: the defaults, an
// RDI 1.5.1 host without trace).
TEST_F(ConfigSettingsTest, EachContextAnswersForTheHostItWasMadeWith) {
    Set("Polyprobe_Server_Location", "longserver");
    Set("PPBSERVER", "shortserver");
    // Both fake hosts now report trace support, which leaves the null host as the only one whose
    // trace page must stay hidden.
    g_trace = 1;
    const WinRDIConfigHost rdi150 = {.currentRdiVersion = [] { return 150; },
                                     .multiprocessorMode = FakeMulti,
                                     .supportsTrace = FakeTrace,
                                     .productName = FakeProduct};
    struct Case {
        const WinRDIConfigHost* host;
        const char* server;
        int traceShown;
    } cases[] = {{&kFakeHost, "longserver", 1}, {&rdi150, "shortserver", 1}, {nullptr, "longserver", 0}};
    // All contexts are made before the first one is asked. If the host were kept in shared state,
    // the last one made would answer for all three, and the rows would not match.
    std::vector<WinRDIConfigContext*> contexts;
    for (const Case& c : cases) {
        contexts.push_back(WinRDIConfig_Initialise(nullptr, nullptr, c.host));
        ASSERT_NE(contexts.back(), nullptr);
        // One toolconf serves all three, so different answers can come only from the hosts.
        WinRDIConfig_SetToolConf(contexts.back(), root_);
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
        SCOPED_TRACE(i);
        const char* text = nullptr;
        ASSERT_EQ(WinRDIConfig_GetServerName(contexts[i], &text), 0);
        EXPECT_STREQ(text, cases[i].server);
        WinRDIConfigTabEntry* trace = WinRDIConfig_FindTabData(contexts[i], kTabTrace);
        EXPECT_EQ(trace->procs->IsPageShown(trace), cases[i].traceShown);
    }
    // TearDown finalises only context_, so the contexts made here are released here, while root_
    // still exists.
    for (WinRDIConfigContext* context : contexts) WinRDIConfig_Finalise(context);
}

TEST_F(ConfigSettingsTest, MissingConnectionKeysGiveTheirStatuses) {
    const char* text = "untouched";
    uint8_t tap = 0;
    // No toolconf attached at all.
    EXPECT_EQ(WinRDIConfig_GetServerName(context_, &text), kCfgNoTab);
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), kCfgNoTab);
    // A missing connection name is no error, unlike a missing server or driver: the status is 0
    // and the text becomes empty, even with no toolconf attached.
    EXPECT_EQ(WinRDIConfig_GetConnectionName(context_, &text), 0);
    EXPECT_STREQ(text, "");
    Attach();
    EXPECT_EQ(WinRDIConfig_GetServerName(context_, &text), kCfgNotConfigured);
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), kCfgNotConfigured);
    // The driver getter needs both name and position; the name alone still counts as not
    // configured.
    Set("Polyprobe_Driver0_Name", "TARN3");
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), kCfgNotConfigured);  // TAP absent
    Set("Polyprobe_Tap0_Position", "-1");
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), kCfgNotConfigured);  // TAP unset
    // Positions outside the server's TAPs are refused, never cut to their low 8 bits.
    for (const char* position : {"256", "64", "-2", "511"}) {
        SCOPED_TRACE(position);
        // Cut to 8 bits, 256 would become 0 and pass as a valid TAP, while -2 and 511 would become
        // 254 and 255. 64 is the first position above the highest accepted one, 63.
        Set("Polyprobe_Tap0_Position", position);
        // Set again in each round, so the check below shows that a refused position leaves the
        // caller's variable as it was.
        tap = 0xEE;
        EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), kCfgNotConfigured);
        EXPECT_EQ(tap, 0xEE);
    }
    Set("Polyprobe_Tap0_Position", "63");
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), 0);
    EXPECT_EQ(tap, 63);
    // The lower end of the range: position 0 is a real TAP and must not be taken for an absent
    // key.
    Set("Polyprobe_Tap0_Position", "0");
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), 0);
    // An RDI 1.5 host never falls back to the long names.
    g_version = 150;
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &text, &tap), kCfgNotConfigured);
}

// Overlong names are shortened without an error status, and the two limits differ: of 300
// characters the connection name keeps 79 and the server name 100.
TEST_F(ConfigSettingsTest, LongValuesAreCutToTheirFields) {
    std::string longName(300, 'c');
    Set("Polyprobe_Connection_Name", longName.c_str());
    Set("Polyprobe_Server_Location", longName.c_str());
    Attach();
    const char* text = nullptr;
    ASSERT_EQ(WinRDIConfig_GetConnectionName(context_, &text), 0);
    EXPECT_EQ(std::string(text), std::string(79, 'c'));
    ASSERT_EQ(WinRDIConfig_GetServerName(context_, &text), 0);
    EXPECT_EQ(std::string(text), std::string(100, 'c'));
}

TEST_F(ConfigSettingsTest, AdvancedBitsAndByteOrder) {
    // In Polyprobe_DLL_Settings a set bit can turn something off: 1 disables the cache, 16 the
    // startup warnings, and 32 reports that software breakpoints can't be set. Bits 1-3 choose the
    // version: 1 gives 150, 2 gives 151. So "0x21", which is 32 + 1, gives cache 0 and noSwBp 1,
    // while warnings stay 1 and the version stays 0.
    struct Case {
        const char* settings;
        const char* bytesex;
        int cache, warnings, noSwBp, version;
        uint8_t little;
    } cases[] = {
        {nullptr, nullptr, 1, 1, 0, 0, 1},  // everything absent: defaults
        {"49", "Big", 0, 0, 1, 0, 0},       // values 1, 16, 32; version automatic
        {"2", "big", 1, 1, 0, 150, 0},      // lower-case b is big-endian too
        {"4", "Little", 1, 1, 0, 151, 1},
        {"6", "xyz", 1, 1, 0, 0, 1},  // bits 1-3 give 3: automatic; unknown byte order: little
        {"0x21", "B", 0, 1, 1, 0, 0},
    };
    Attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings != nullptr ? c.settings : "absent");
        // Both keys are removed first, so a row that leaves one out tests its absence and not the
        // value of the row before.
        ToolConf_Delete(root_, "Polyprobe_DLL_Settings");
        ToolConf_Delete(root_, "BYTESEX");
        if (c.settings) Set("Polyprobe_DLL_Settings", c.settings);
        if (c.bytesex) Set("BYTESEX", c.bytesex);
        int value = -1;
        ASSERT_EQ(WinRDIConfig_GetCacheSetting(context_, &value), 0);
        EXPECT_EQ(value, c.cache);
        ASSERT_EQ(WinRDIConfig_GetWarningsOnStartupSetting(context_, &value), 0);
        EXPECT_EQ(value, c.warnings);
        ASSERT_EQ(WinRDIConfig_CantSetSWBpts(context_, &value), 0);
        EXPECT_EQ(value, c.noSwBp);
        ASSERT_EQ(WinRDIConfig_GetRDIVersion(context_, &value), 0);
        EXPECT_EQ(value, c.version);
        // 7 stands for neither byte order, so the check on little proves that the getter stores 1
        // even when it returns kCfgNotConfigured. A caller must look at the status to tell a
        // configured order from the default.
        uint8_t little = 7;
        // Without the key the page shows little-endian, but no byte order is configured.
        EXPECT_EQ(WinRDIConfig_GetByteSex(context_, &little), c.bytesex != nullptr ? 0 : kCfgNotConfigured);
        EXPECT_EQ(little, c.little);
    }
}

TEST_F(ConfigSettingsTest, ProcessorSettingsAddressesAndFlags) {
    // Text is read by C's rules first, so "010" is octal 8 and "1234" is decimal. Only text that
    // those rules can't read is tried as plain hexadecimal, which is how "E0000000" becomes
    // 0xE0000000.
    struct Case {
        const char* value;
        uint32_t expected;  // for each of the three address keys, defaults apart
    } cases[] = {{"0", 0}, {"E0000000", 0xE0000000u}, {"0x100", 0x100}, {"010", 8}, {"1234", 1234}};
    Attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Set("Polyprobe_CleanCodeAddr", c.value);
        Set("Polyprobe_CleanDataAddr", c.value);
        Set("Polyprobe_HandlerBaseAddr", c.value);
        // No row expects 1, so the "0" row passes only if the getters really store 0. Vireo(1)
        // below does the same for the handler base.
        uint32_t a = 1, b = 1;
        ASSERT_EQ(WinRDIConfig_GetCleanCodeAddress(context_, &a), 0);
        ASSERT_EQ(WinRDIConfig_GetCleanDataAddress(context_, &b), 0);
        const uint32_t h = Vireo(1)[vireo::kHandlerBase];
        EXPECT_EQ(a, c.expected);
        EXPECT_EQ(b, c.expected);
        EXPECT_EQ(h, c.expected);
    }
    // Text that is no number in either reading, and absent keys, give the defaults.
    for (const char* value : {"zz", static_cast<const char*>(nullptr)}) {
        ToolConf_Delete(root_, "Polyprobe_CleanCodeAddr");
        ToolConf_Delete(root_, "Polyprobe_CleanDataAddr");
        ToolConf_Delete(root_, "Polyprobe_HandlerBaseAddr");
        // The null round sets nothing after the deletions, which makes it the test of absent keys.
        if (value) {
            Set("Polyprobe_CleanCodeAddr", value);
            Set("Polyprobe_CleanDataAddr", value);
            Set("Polyprobe_HandlerBaseAddr", value);
        }
        uint32_t a, b;
        WinRDIConfig_GetCleanCodeAddress(context_, &a);
        WinRDIConfig_GetCleanDataAddress(context_, &b);
        const uint32_t h = Vireo()[vireo::kHandlerBase];
        EXPECT_EQ(a, 0x50u);
        EXPECT_EQ(b, 0xE0000000u);
        EXPECT_EQ(h, 0xFF000000u);
    }
    int flag = -1;
    WinRDIConfig_GetResetAndStopOnStartupSetting(context_, &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Vireo()[vireo::kHotDebug], 1u);
    EXPECT_EQ(Vireo()[vireo::kOnExit], 2u);
    // Flags take words in place of numbers: "TRUE" reads as 1 and "off" as 0.
    Set("Polyprobe_ResetAndStopOnStartup", "TRUE");
    Set("Polyprobe_VRHotPluggingEnabled", "off");
    Set("Polyprobe_VROnExitSetting", "1");
    WinRDIConfig_GetResetAndStopOnStartupSetting(context_, &flag);
    EXPECT_EQ(flag, 1);
    // With the default fill of 0 this check would pass even if "off" were never stored; starting
    // from 7 it can't.
    EXPECT_EQ(Vireo(7)[vireo::kHotDebug], 0u);
    EXPECT_EQ(Vireo()[vireo::kOnExit], 1u);
}

TEST_F(ConfigSettingsTest, VireoResetTimes) {
    Attach();
    struct Case {
        const char* longReset;
        const char* env;
        // Expected times by delay index, which is not the order of the numbers in the variable: in
        // "1,2,3,4,5" the fourth number, 4, lands in delays[1].
        uint32_t delays[5];
    } cases[] = {
        {nullptr, "1,2,3,4,5", {10, 200, 10, 10, 20}},  // without long reset the variable is ignored
        {"TRUE", nullptr, {800, 800, 200, 200, 20}},
        {"TRUE", "1,2,3,4,5", {1, 4, 2, 3, 5}},     // numbers go to delays 0, 2, 3, 1, 4
        {"TRUE", "7,x,9", {7, 800, 200, 200, 20}},  // an unreadable number stops the rest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "no env");
        ToolConf_Delete(root_, "Polyprobe_VRLongResetEnabled");
        if (c.longReset) Set("Polyprobe_VRLongResetEnabled", c.longReset);
        if (c.env)
            setenv("VIREO_RESET_DELAYS", c.env, 1);
        else
            unsetenv("VIREO_RESET_DELAYS");
        // The family reads its long-reset setting and the variable, and makes the delays.
        uint32_t delays[5] = {};
        // Starting from 7, both answers, 0 and 1, have to be written by the family's reader.
        const uint32_t longReset = Vireo(7)[vireo::kLongReset];
        EXPECT_EQ(longReset, c.longReset != nullptr ? 1u : 0u);
        // getenv gives null when the variable is unset, so the second row also shows that null
        // text leaves the long times unchanged.
        vireo::ResetDelays(longReset != 0, std::getenv("VIREO_RESET_DELAYS"), delays);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(delays[i], c.delays[i]) << "delay " << i;
    }
}

TEST_F(ConfigSettingsTest, VireoVectorSettings) {
    Attach();
    vireo::Settings settings = Vireo(0xDEADBEEF);
    // This points into settings and is used again after settings is assigned below, so it relies
    // on that assignment overwriting the words in place.
    const uint32_t* vectors = settings.data() + vireo::kVectors;
    // Two tables of nine words, low vectors first and then high. Word 0 is the table's mode, word
    // 1 belongs to reset, and words 2 to 8 are the other vectors. A vector's index is t * 9 + 1 +
    // position, so high FIQ is 9 + 1 + 7 = 17.
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(vectors[t * 9], 0u);
        EXPECT_EQ(vectors[t * 9 + 1], 0xDEADBEEFu) << "the reset word is neither read nor written";
        for (int v = 2; v < 9; ++v) EXPECT_EQ(vectors[t * 9 + v], 0xE59FF014u);
    }
    Set("Polyprobe_VRCacheVectors[LO]", "7");  // 5 or more reads as Shadow
    Set("Polyprobe_VRCacheVectors[HI]", "2");
    Set("Polyprobe_VRCacheVectors[HI][FIQ]", "0xEA0003FD");
    Set("Polyprobe_VRCacheVectors[LO][SWI]", "0xE120BE70");
    settings = Vireo();
    EXPECT_EQ(vectors[0], 0u);
    EXPECT_EQ(vectors[9], 2u);
    EXPECT_EQ(vectors[3], 0xE120BE70u);   // low SWI: position 2
    EXPECT_EQ(vectors[17], 0xEA0003FDu);  // high FIQ: position 7
}

TEST_F(ConfigSettingsTest, TraceDetailsNeedTraceSupportAndAnRdi151Choice) {
    Set("TraceDLL_TraceControlName", "/opt/trace/capture.so");
    Attach();
    // The trace file's name is configured in every row, so the rows differ only in what the host
    // reports; both conditions must hold.
    struct Case {
        int version, trace, present;
    } cases[] = {{151, 1, 1}, {150, 1, 0}, {151, 0, 0}};
    for (const Case& c : cases) {
        g_version = c.version;
        g_trace = c.trace;
        int present = -1;
        // Starts as a non-null pointer, to show that the getter clears the path when there is no
        // trace.
        const char* path = "x";
        ASSERT_EQ(WinRDIConfig_TraceDetails(context_, &present, &path), 0);
        EXPECT_EQ(present, c.present);
        if (c.present)
            EXPECT_STREQ(path, "/opt/trace/capture.so");
        else
            EXPECT_EQ(path, nullptr);
    }
    // An empty name counts as no trace, even on a host that meets both conditions. The call below
    // also shows that the path argument may be null.
    Set("TraceDLL_TraceControlName", "");
    g_version = 151;
    g_trace = 1;
    int present = -1;
    WinRDIConfig_TraceDetails(context_, &present, nullptr);
    EXPECT_EQ(present, 0);
}

TEST_F(ConfigSettingsTest, MultiprocessorModeReadsTheFirstProcessorBlock) {
    // Switched on before Attach, so the context is already in multiprocessor mode when it receives
    // the toolconf.
    g_multi = 1;
    ToolConf_Add(root_, "TARGET_PROCESSORS:PLAIN=notablock");
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN5_0:Polyprobe_Driver0_Name=TARN5");
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN5_0:Polyprobe_Tap0_Position=0");
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN5_0:Polyprobe_CleanCodeAddr=0x80");
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN5_0:TARGET_TRACE_DLL=/t/cap.so");
    // Outside multiprocessor mode the value 4 selects version 151, so the 0 expected below shows
    // that the choice is ignored here.
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN5_0:Polyprobe_DLL_Settings=4");
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN3_1:Polyprobe_Driver0_Name=TARN3");
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN3_1:Polyprobe_Server_Location=farhost");
    // Both blocks have this key with different values, so the address returned reveals which block
    // was asked. The server name, in contrast, is in this block alone and must be found wherever
    // the block stands in the list.
    ToolConf_Add(root_, "TARGET_PROCESSORS:TARN3_1:Polyprobe_CleanCodeAddr=0x90");
    Attach();
    int nodes = 0;
    for (WinRDIConfigProcessorNode* n = context_->processorBlocks; n != nullptr; n = n->next) ++nodes;
    EXPECT_EQ(nodes, 2);  // the plain tag is skipped
    // The first node is the first child block that the walk visits; find which it is.
    const char* firstDriver = ToolConf_FlatLookup(context_->processorBlocks->block, "Polyprobe_Driver0_Name");
    ASSERT_NE(firstDriver, nullptr);
    const char* server = nullptr;
    EXPECT_EQ(WinRDIConfig_GetServerName(context_, &server), 0);
    EXPECT_STREQ(server, "farhost");  // the first block that has it
    int version = -1;
    WinRDIConfig_GetRDIVersion(context_, &version);
    EXPECT_EQ(version, 0);  // never in multiprocessor mode
    uint32_t code = 0;
    WinRDIConfig_GetCleanCodeAddress(context_, &code);
    // The order of the blocks is not fixed, so the expected address follows from the driver name
    // found in the first node.
    EXPECT_EQ(code, std::string(firstDriver) == "TARN5" ? 0x80u : 0x90u);
}

// Keys at the top level don't count in multiprocessor mode. The server set there is reported as
// not configured, and the clean code address falls back to 0x50 with status 0, not to the 0x90 set
// above.
TEST_F(ConfigSettingsTest, MultiprocessorModeWithoutProcessorsGivesDefaults) {
    g_multi = 1;
    Set("Polyprobe_Server_Location", "localhost");
    Set("Polyprobe_CleanCodeAddr", "0x90");
    Attach();
    const char* server = nullptr;
    EXPECT_EQ(WinRDIConfig_GetServerName(context_, &server), kCfgNotConfigured);
    uint32_t code = 0;
    EXPECT_EQ(WinRDIConfig_GetCleanCodeAddress(context_, &code), 0);
    EXPECT_EQ(code, 0x50u);
    uint8_t tap;
    EXPECT_EQ(WinRDIConfig_GetDriver(context_, &server, &tap), kCfgNotConfigured);
}

TEST_F(ConfigSettingsTest, TabsAndModuleDirectory) {
    for (int id : {kTabConnect, kTabProcsettings, kTabAdvanced, kTabBoard, kTabChanview, kTabTrace, kTabAbout})
        EXPECT_NE(WinRDIConfig_FindTabData(context_, id), nullptr) << id;
    EXPECT_EQ(WinRDIConfig_FindTabData(context_, 999), nullptr);
    // The directory is the module path up to its last slash, without the slash. A bare file name,
    // as below, gives an empty string and not ".".
    EXPECT_STREQ(context_->moduleDirectory, "/opt/polyprobe/lib");
    WinRDIConfigContext* bare = WinRDIConfig_Initialise(nullptr, "libPolyprobe.so", &kFakeHost);
    ASSERT_NE(bare, nullptr);
    EXPECT_STREQ(bare->moduleDirectory, "");
    // Every getter of a missing context answers 25.
    int value;
    EXPECT_EQ(WinRDIConfig_GetCacheSetting(nullptr, &value), kCfgNoTab);
    EXPECT_EQ(WinRDIConfig_TraceDetails(nullptr, &value, nullptr), kCfgNoTab);
    WinRDIConfig_Finalise(bare);
}

}  // namespace
