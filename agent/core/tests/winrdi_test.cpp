// The agent library's exports and DLL_State: validity, version negotiation, WinRDI_Info,
// the description, the vectors and the host details.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "agent/config/winrdi_config.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/edge/winrdi.h"
#include "clx/toolconf.h"

namespace {

// Runs each test between DLL_Attach and Edge_Detach, with both configuration variables pointing at
// paths that are not meant to exist, so that settings on the machine do not decide the results.
class WinRdiTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-test", 1);
        setenv("POLYPROBE_MACHINE_CONFIG", "/nonexistent/polyprobe-test/machine.ini", 1);
        // This override outranks the version a host asks for, so a value inherited from the shell
        // would change the expected answers.
        unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
        ASSERT_TRUE(DLL_Attach(nullptr, "/opt/polyprobe/lib/libPolyprobe.so", nullptr));
    }
    void TearDown() override {
        Edge_Detach();
        unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
    }
};

TEST_F(WinRdiTest, ValidOnlyWhileAttached) {
    EXPECT_EQ(WinRDI_Valid_RDI_DLL(), 1);
    Edge_Detach();
    EXPECT_EQ(WinRDI_Valid_RDI_DLL(), 0);  // a failed attach leaves the same null state
    EXPECT_EQ(WinRDI_Get_DLL_Description(), nullptr);
    EXPECT_EQ(WinRDI_Initialise(nullptr, nullptr), 0);
    WinRDI_SetVersion(151);  // harmless without state
    // TearDown detaches once more, so the state is put back first.
    ASSERT_TRUE(DLL_Attach(nullptr, nullptr, nullptr));
}

TEST_F(WinRdiTest, VersionNegotiation) {
    EXPECT_EQ(DLL_GetCurrentRDIVersion(), 151);  // a host that never asks is an RDI 1.5.1 host
    // With no override (null), 151 is granted as asked and the other requests, 150, 152 and 0, end
    // at 150. An override replaces the request: "1.51" turns 150 into 151, and "150" turns 151
    // into 150. Both spellings, "1.51" and "151", are understood, and "junk" leaves the request of
    // 151 standing.
    struct Case {
        int requested;
        const char* registry;
        int expected;
    } cases[] = {{151, nullptr, 151}, {150, nullptr, 150}, {152, nullptr, 150}, {0, nullptr, 150},
                 {150, "1.51", 151},  {152, "151", 151},   {151, "150", 150},   {151, "junk", 151}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // The environment outlasts one round of the loop, so a row without an override has to
        // clear the variable explicitly.
        if (c.registry)
            setenv("POLYPROBE_POLYPROBE_USERDIVERSION", c.registry, 1);
        else
            unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
        WinRDI_SetVersion(c.requested);
        EXPECT_EQ(WinRDI_GetVersion(), c.expected);
        EXPECT_EQ(DLL_GetCurrentRDIVersion(), c.expected);
    }
}

TEST_F(WinRdiTest, ToolconfChoiceBecomesTheOverrideAtInitialise) {
    toolconf config = ToolConf_New(-1);
    ToolConf_UpdateTagged(config, "Polyprobe_DLL_Settings", "2");  // RDI 1.5 chosen in the sheet
    // 0x1234 is no real window; it is a recognisable value that has to come back unchanged from
    // DLL_GetParentWindow.
    EXPECT_EQ(WinRDI_Initialise(reinterpret_cast<void*>(0x1234), config), 1);
    EXPECT_EQ(DLL_GetParentWindow(), reinterpret_cast<void*>(0x1234));
    // The setting in the toolconf now acts as an override, so a request for 151 is answered with
    // 150.
    WinRDI_SetVersion(151);
    EXPECT_EQ(WinRDI_GetVersion(), 150);
    // The headless sheet (no display) changes nothing and detaches the toolconf again.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    EXPECT_EQ(WinRDI_Config(config, nullptr), 0);
    // The sheet must not hold on to a toolconf that its caller is about to reset.
    EXPECT_EQ(WinRDIConfig_GetToolConf(g_DLLState->dialogConfig), nullptr);
    ToolConf_Reset(config);
}

TEST_F(WinRdiTest, InfoCodes) {
    uint32_t caps = RDICapability_SDM | RDICapability_Multiprocessor;
    // Code 0x1000 stores the capability word that the DLL_ queries below read back.
    EXPECT_EQ(WinRDI_Info(nullptr, 0x1000, &caps, nullptr), 0);
    EXPECT_EQ(DLL_GetControllerCapabilities(), caps);
    EXPECT_EQ(WinRDI_Info(nullptr, 0x1000, nullptr, nullptr), 0);  // null: capabilities unchanged
    EXPECT_EQ(DLL_GetControllerCapabilities(), caps);
    EXPECT_TRUE(DLL_DoesDebuggerSupportSDM());
    EXPECT_TRUE(DLL_IsMultiprocessorModeEnabled());
    // The stored capabilities stay as they are; only the version changes. The SDM answer depends
    // on both, so it turns false, while the multiprocessor answer follows its capability bit
    // alone.
    WinRDI_SetVersion(150);
    WinRDI_GetVersion();
    EXPECT_FALSE(DLL_DoesDebuggerSupportSDM());      // an RDI 1.5 host supports none of them
    EXPECT_TRUE(DLL_IsMultiprocessorModeEnabled());  // regardless of the version
    uint32_t a = 0, b = 0;
    EXPECT_EQ(WinRDI_Info(nullptr, 0x1001, &a, &b), 0);
    EXPECT_EQ(a, 199u);
    EXPECT_EQ(b, 251u);
    // Both result pointers may be null: the call still succeeds and just hands nothing out.
    EXPECT_EQ(WinRDI_Info(nullptr, 0x1001, nullptr, nullptr), 0);
    // 0x1002 is not among the codes answered with 0; the caller gets 254 instead.
    EXPECT_EQ(WinRDI_Info(nullptr, 0x1002, &a, &b), 254);
}

TEST_F(WinRdiTest, DescriptionProgressAndYield) {
    EXPECT_STREQ(WinRDI_Get_DLL_Description(),
                 "Connect the Tarn Debugger to a Polyprobe unit attached to target hardware.  Ensure that the unit is "
                 "powered up and that the server has been configured.");
    // Only the address matters here. It stands in for the progress function too, which works
    // because nothing in this test calls it.
    static int marker;
    WinRDI_SetProgressFunc(reinterpret_cast<WinRDI_ProgressFunc>(&marker), &marker);
    DLL_GetProgressInfo()->bytesRead = 10;
    DLL_GetProgressInfo()->bytesWritten = 20;
    // Only the two counters are cleared; the registered argument survives.
    WinRDI_ZeroProgressValues();
    EXPECT_EQ(DLL_GetProgressInfo()->arg, &marker);
    EXPECT_EQ(DLL_GetProgressInfo()->bytesRead, 0u);
    EXPECT_EQ(DLL_GetProgressInfo()->bytesWritten, 0u);
    // A lambda without captures converts to a plain function pointer, and the cast below repeats
    // that conversion to get the same address for the comparison.
    auto yield = [](void*) {};
    WinRDI_Register_Yield_Callback(yield, &marker);
    EXPECT_EQ(DLL_GetYieldProc(), static_cast<WinRDI_YieldProc>(yield));
    EXPECT_EQ(DLL_GetYieldArg(), &marker);
}

// Reads the vector as a row of pointer-sized slots starting at openagent and returns the indexes
// of those that are not null. An index is therefore the distance from openagent in pointers:
// errmess, 23 pointers on, is slot 23. This holds only while the layout has no gaps, which
// VectorsAndTheirSlots asserts at compile time.
std::set<int> FilledSlots(const RDI_ProcVec* vec) {
    std::set<int> slots;
    const char* first = reinterpret_cast<const char*>(vec) + offsetof(RDI_ProcVec, openagent);
    for (int i = 0; i < RDI_PROCVEC_SLOTS; ++i) {
        const void* slot;
        // Copying the bytes avoids reading a function pointer through an unrelated pointer type.
        std::memcpy(&slot, first + i * sizeof(void*), sizeof slot);
        if (slot != nullptr) slots.insert(i);
    }
    return slots;
}

// Beside the WinRDI entries the library exports the TAPOp client's set-up, finalisation and
// call time-out under their second names, callable from C.
TEST(AgentLibrary, ExportsTheClientEntriesUnderTheirSecondNames) {
    const char* build = std::getenv("POLYPROBE_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    const std::string path = std::string(build) + "/agent/libPolyprobe.so";
    // RTLD_NOW resolves every function at once, so an unresolved symbol fails here and not at a
    // later call; RTLD_LOCAL keeps the library's names from being used to resolve other libraries.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : {"rpc_initialise", "rpc_finalise", "set_rpc_timeout"}) {
        void* address = dlsym(library, name);
        ASSERT_NE(address, nullptr) << name << " is not exported";
        // dlsym on a handle also searches the library's dependencies, so finding a name does not
        // show where it comes from. dladdr maps the address back to its file and symbol, which
        // proves that the library itself defines it under this very name.
        Dl_info info{};
        ASSERT_NE(dladdr(address, &info), 0);
        EXPECT_STREQ(info.dli_sname, name);
        EXPECT_EQ(std::string(info.dli_fname), path) << name << " is the library's own";
    }
    // dlsym carries no type, so these casts have to agree with the exported C signatures; nothing
    // checks them.
    auto setTimeout = reinterpret_cast<void (*)(uint32_t)>(dlsym(library, "set_rpc_timeout"));
    auto finalise = reinterpret_cast<void (*)()>(dlsym(library, "rpc_finalise"));
    setTimeout(7);
    finalise();  // nothing is connected: nothing to close
    dlclose(library);
}

TEST_F(WinRdiTest, VectorsAndTheirSlots) {
    // The last slot must lie exactly RDI_PROCVEC_SLOTS - 1 pointers after the first; padding or a
    // member added without raising the count stops the build.
    static_assert(offsetof(RDI_ProcVec, unused25) - offsetof(RDI_ProcVec, openagent) ==
                  (RDI_PROCVEC_SLOTS - 1) * sizeof(void*));
    static_assert(offsetof(RDI_ProcVec, errmess) - offsetof(RDI_ProcVec, openagent) == 23 * sizeof(void*));
    EXPECT_EQ(WinRDI_GetRDIProcVec(), &tapagent_rdi);
    struct Case {
        const RDI_ProcVec* vec;
        const char* name;
        // The exact set of filled slots, so a handler that is added or lost both fail the
        // comparison. The sets differ on purpose: rdiprocvec_sdm, for one, leaves slot 23
        // (errmess) null, and rdiprocvec_null fills none.
        std::set<int> slots;
    } cases[] = {
        {&tapagent_rdi, "Polyprobe", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23}},
        {&rdiprocvec_rtmcapable_whilstexecuting, "Polyprobe", {3, 10, 11, 12, 13, 16, 23}},
        {&rdiprocvec_nonrtm_whilstexecuting, "Polyprobe", {3, 16, 23}},
        {&rdiprocvec_krx_whilstexecuting, "Polyprobe", {3, 6, 7, 16, 23}},
        {&rdiprocvec_sdm, "Polyprobe", {4, 5, 16}},
        {&rdiprocvec_null, "PPB Agent", {}},
    };
    for (const Case& c : cases) {
        // The length is bounded by 12 because a name that fills the field would have no
        // terminator.
        EXPECT_EQ(std::string(c.vec->rditypename, strnlen(c.vec->rditypename, 12)), c.name);
        EXPECT_EQ(FilledSlots(c.vec), c.slots) << c.name;
    }
    EXPECT_EQ(tapagent_rdi.errmess, RDI_errmessproc);
    EXPECT_EQ(tapagent_rdi.pointinquiry, RDI_pointinquiryproc);
}

TEST_F(WinRdiTest, HostDetails) {
    // The name is what follows the last slash or backslash, or the whole text when there is
    // neither. The last row is cut to 31 characters, which drops its "-x".
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/usr/bin/rdihost", "rdihost"},
                 {"rdihost", "rdihost"},
                 {"/opt/tools/QVIEW.EXE", "QVIEW.EXE"},
                 {"C:\\tools\\qterm", "qterm"},
                 {"/a/very/long/directory/name-of-a-debugger-host-program-x", "name-of-a-debugger-host-program"}};
    for (const Case& c : cases) {
        DLL_GetHostDetails(g_DLLState, c.path);
        EXPECT_EQ(g_DLLState->hostDetailsValid, 1u);
        EXPECT_STREQ(g_DLLState->hostName, c.name);
        // Size 0 and the year 2000 are the values reported for these paths, none of which the test
        // creates.
        EXPECT_EQ(g_DLLState->hostFileSize, 0u);
        EXPECT_EQ(g_DLLState->hostFileDate.year, 2000);
    }
    DLL_GetHostDetails(g_DLLState, "/opt/tools/QVIEW.EXE");
    EXPECT_TRUE(DLL_IsThisQview());
    EXPECT_FALSE(DLL_IsQviewKRXBuild());  // never without a file size
    EXPECT_FALSE(DLL_IsQviewTraceBuild());
    // A null path marks the details as invalid, and the QVIEW.EXE recognised just before no longer
    // counts.
    DLL_GetHostDetails(g_DLLState, nullptr);
    EXPECT_EQ(g_DLLState->hostDetailsValid, 0u);
    EXPECT_FALSE(DLL_IsThisQview());
}

}  // namespace

#include "agent/core/info/module_desc.h"

namespace {

TEST(ModuleDesc, NamesFitTheirFieldsForEveryTapPosition) {
    struct Case {
        const char* format;
        int tap;
        // The short name keeps at most seven characters plus the terminator: "Tarn3 10" is cut to
        // "Tarn3 1", while "KRX  -1" just fits. Positions 1 and 10 thus end up with the same short
        // name, so it cannot serve as a unique key.
        const char* name;
    } cases[] = {{"Tarn3 %d", 2, "Tarn3 2"}, {"Tarn3 %d", 10, "Tarn3 1"}, {"Tarn5 %d", 255, "Tarn5 2"},
                 {"TARNVR%d", 9, "TARNVR9"}, {"TARNVR%d", 12, "TARNVR1"}, {"KRX  %d", -1, "KRX  -1"}};
    for (const Case& c : cases) {
        RDI_ModuleDesc desc;
        // Filling with a non-zero byte exposes a missing terminator, a longName that is not reset
        // and a write past the end of the name, which zeroed memory would hide.
        std::memset(&desc, 0x5A, sizeof desc);
        ModuleDesc_SetShortName(&desc, c.format, c.tap);
        EXPECT_STREQ(desc.name, c.name);  // always terminated inside the field
        EXPECT_EQ(desc.longName, nullptr);
        EXPECT_EQ(static_cast<unsigned char>(desc.type[0]), 0x5A);  // the neighbouring field is untouched
    }
    RDI_ModuleDesc desc{};
    ModuleDesc_SetType(&desc, "VRTRACEXYZ");
    EXPECT_EQ(std::string(desc.type, 8), "VRTRACEX");  // a full field needs no terminator
    ModuleNamePool pool;
    // Dashes become underscores and the number is appended after another one: "tarn-5-rev2" with
    // 100 gives "tarn_5_rev2_100". The short name then holds only an apostrophe, and the full text
    // is entered in the pool.
    const char* longName = ModuleDesc_SetLongName(&pool, &desc, "tarn-5-rev2", 100);
    ASSERT_NE(longName, nullptr);
    EXPECT_STREQ(desc.name, "'");
    EXPECT_STREQ(desc.longName, "tarn_5_rev2_100");
    EXPECT_EQ(pool.names.size(), 1u);
    // Releases the texts the pool holds, so desc.longName must not be read after this.
    ModuleDesc_FreeLongNames(&pool);
    EXPECT_TRUE(pool.names.empty());
}

}  // namespace
