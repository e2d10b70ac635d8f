// Properties, module lists, the SORDI loader and the module server (with the test SORDI
// library), code sequences of the module server against the fake driver, and Marlin
// breakpoints against a fake Marlin connection.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/driver_list.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/info/info.h"
#include "agent/core/info/module_desc.h"
#include "agent/core/info/properties.h"
#include "agent/core/info/rdilib.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_driver.h"
#include "agent/core/tests/fake_marlin.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "clx/toolconf.h"
#include "platform/dynlib.h"

// The test's own names, apart from the other info tests built with it.
namespace info_modules {
namespace {

using fakedriver::TheTarget;

// The loader tests compare error texts with this full path, and LibraryStillLoaded looks the
// library up by it, so every use has to spell the path the same way.
const std::string kLibrary = std::string(SORDI_TEST_DIR) + "/agentmux.sdi";

// Answers for the two driver calls below, which read this object on each call. A test can
// therefore change the chip halfway through without touching the driver table, and SetUp puts the
// defaults back.
struct Chip {
    std::string name = "Tarn316";
    uint32_t memoryController = 0;  // 0: the driver cannot tell
} g_chip;

// Each output pointer may be null and is then skipped. The name is copied without a length check,
// so the caller's buffer must hold the longest name a test puts in g_chip, terminator included.
// Revision and cell are 2 for every chip.
DriverStatus ChipType(DADDriverHandle, char* name, uint32_t* revision, uint32_t* cell) {
    if (name != nullptr) std::strcpy(name, g_chip.name.c_str());
    if (revision != nullptr) *revision = 2;
    if (cell != nullptr) *cell = 2;
    return DriverStatus::kOk;
}
// Zero plays two parts: it is stored through the pointer and also turns the status into
// kUnsupported. A test thus picks "type unknown" and a real type with the same field. The pointer
// must not be null.
DriverStatus MemoryController(DADDriverHandle, uint32_t* type) {
    *type = g_chip.memoryController;
    return g_chip.memoryController == 0 ? DriverStatus::kUnsupported : DriverStatus::kOk;
}

// The agent state holds a pointer to this table, so it has static lifetime and outlasts any state
// a test creates. SetUp overwrites it from the fake driver's table each time, then replaces two
// entries.
DADGenOp g_table;

// The test library's record of calls, read through a handle of our own to the same file.
class SordiLog {
public:
    // The dynamic loader counts handles, so while a SordiLog is alive the library stays mapped
    // whatever the agent does. Its record can then still be read after the agent has closed the
    // library, but LibraryStillLoaded cannot turn false until the object is gone.
    SordiLog() { EXPECT_TRUE(lib_.Load(kLibrary)) << lib_.Error(); }
    // The text is copied into a new string, so a result kept by a test is a snapshot. Calls logged
    // later need another Text(). A missing symbol gives an empty string, which makes the searches
    // for expected entries fail.
    std::string Text() const {
        auto fn = lib_.SymbolAs<const char* (*)()>("SordiTest_Log");
        return fn != nullptr ? fn() : "";
    }
    int RunCodeSequence(CodeSequence* q) const {
        auto fn = lib_.SymbolAs<int (*)(CodeSequence*)>("SordiTest_RunCodeSequence");
        return fn != nullptr ? fn(q) : -100;
    }

private:
    pp::DynamicLibrary lib_;
};

bool LibraryStillLoaded() {
    // RTLD_NOLOAD yields a handle just when the library is already resident, so the question does
    // not load it. A successful answer still adds a reference, and without the dlclose the check
    // itself would keep the library mapped and spoil the next check.
    void* h = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Fixture that builds one stopped agent over the fake driver, with a single Tarn316 core at TAP
// position 3, and sends its requests through the agent's RDI vector. Tests adjust g_chip, the
// driver list and the capabilities and then ask again. The global agent state is shared by every
// test in the process, so whatever SetUp builds has to be undone in TearDown.
class InfoModules : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is set before DLL_Attach, with paths that do not exist, so that no
        // configuration found on the host machine can take part in the results.
        setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-info", 1);
        setenv("POLYPROBE_MACHINE_CONFIG", "/nonexistent/polyprobe-info/machine.ini", 1);
        ASSERT_TRUE(DLL_Attach(nullptr, nullptr, nullptr));
        // The loader hands this version on to the library: LoaderLoadsOnceAndRefusesUnsafeNames
        // looks for "SetVersion 151" in the log.
        g_DLLState->currentVersion = 151;
        g_DLLState->controllerCapabilities = 0;
        g_chip = Chip{};
        // The state is built on a reference to this description. As a fixture member it is
        // destroyed after TearDown has released the state, which is the order needed.
        desc_ = std::make_unique<fakedriver::FakeDesc>(true);
        Edge_Agent() = fakedriver::NewStoppedState(*desc_, true);
        g_table = fakedriver::Table();
        g_table.GetChipType = ChipType;
        g_table.GetMemoryControllerType = MemoryController;
        // The table must be complete before the agent is pointed at it, and this has to come after
        // NewStoppedState, because it replaces the driver table of the state made there.
        Edge_Agent()->genop = &g_table;
        SetDrivers({{"Tarn316", 3, '7'}});
        config_ = ToolConf_New(-1);
        ToolConf_UpdateTagged(config_, "Polyprobe_Server_Location", "vboard");
        // Some tests set these variables and leave them set, for example RIVEROD in the loader
        // test and SORDI_TEST_OPEN in ModuleServerOpenResults. Clearing them here keeps one test's
        // choice from steering the library in the next.
        for (const char* v :
             {"SORDI_TEST_VALID", "SORDI_TEST_INIT", "SORDI_TEST_OPEN", "SORDI_TEST_NO_INFO", "RIVEROD"})
            unsetenv(v);
    }
    void TearDown() override {
        // The module server goes first, while the agent state and the configuration tree it was
        // started with still exist. The long names and the driver list hang from the state, so
        // they are released before the state itself, and Edge_Detach ends what DLL_Attach began.
        ModuleServer_Close(Edge_Agent());
        ModuleDesc_FreeLongNames(&Edge_Agent()->info.longNames);
        Marlin_SetConnection(Edge_Agent(), nullptr);
        Driver_Free(Edge_Agent()->driverList);
        DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
        ToolConf_Reset(config_);
        Edge_Detach();
    }
    struct D {
        const char* name;
        uint8_t tap;
        char type;
    };
    // Replaces the whole driver list and takes the agent's family character from the first entry,
    // so the list must not be empty and its order matters: {"VireoA", 4, 'S'} in front makes the
    // agent treat its core as family 'S'.
    void SetDrivers(std::vector<D> drivers) {
        Driver_Free(Edge_Agent()->driverList);
        // Driver_Add works on the address of the list head. Without this reset it would go on from
        // the pointer to the list just freed.
        Edge_Agent()->driverList = nullptr;
        for (const D& d : drivers)
            ASSERT_EQ(Driver_Add(&Edge_Agent()->driverList, d.name, d.tap, static_cast<uint8_t>(d.type), 0, 16), 0);
        Edge_Agent()->ident.familyCharacter = static_cast<uint8_t>(drivers.front().type);
    }
    int Info(RDI_ModuleHandle mh, unsigned code, RDI_Word* a1 = nullptr, RDI_Word* a2 = nullptr) {
        return tapagent_rdi.info(mh, code, a1, a2);
    }
    // Some info codes carry a plain number in the first argument, such as a property id, although
    // its type is a pointer. The number travels as the pointer's value: id 18 arrives as address
    // 18 and must not be dereferenced.
    int InfoV(RDI_ModuleHandle mh, unsigned code, uintptr_t value, void* a2) {
        return tapagent_rdi.info(mh, code, reinterpret_cast<RDI_Word*>(value), static_cast<RDI_Word*>(a2));
    }
    std::unique_ptr<fakedriver::FakeDesc> desc_;
    toolconf config_ = nullptr;
};

RDI_ModuleHandle Agent() { return reinterpret_cast<RDI_ModuleHandle>(MH_AGENT); }

uint32_t WordAt(const uint8_t* p) {
    uint32_t w;
    // The records are byte buffers with words at fixed offsets. Copying avoids reading them
    // through a uint32_t pointer, which the aliasing rules do not allow and alignment might not
    // either.
    std::memcpy(&w, p, 4);
    return w;
}

// ---------------------------------------------------------------------------
// Properties

TEST_F(InfoModules, PropertyGroupsCountWhatTheChipOffers) {
    // The counts add up from parts that the description test lists by id. Ids 0, 4 and 5 are
    // always there, a memory controller of type 1, 2 or 3 adds id 6, a Vantor chip adds id 1, and
    // a Vireo chip adds sixteen vector properties. So VantorC with type 3 has 3 + 1 + 1 = 5, and
    // VireoX1 with type 1 has 3 + 1 + 16 = 20. Type 4 adds nothing for Tarn316.
    struct Case {
        const char* chip;
        uint32_t mc;
        uint32_t count;
        bool subgroups;
    } cases[] = {{"Tarn316", 0, 3, false}, {"Tarn316", 2, 4, false},  {"Tarn316", 4, 3, false},
                 {"VireoX1", 1, 20, true}, {"VantorA9", 0, 4, false}, {"VantorC", 3, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        g_chip.name = c.chip;
        g_chip.memoryController = c.mc;
        uint8_t record[kPropertyGroupBytes];
        // The fill pattern shows which bytes a request writes, since an untouched word still reads
        // 0xEEEEEEEE. The layout checked below is id at 0, name at 4, description at 64, property
        // count at 192 and subgroup count at 196.
        std::memset(record, 0xEE, sizeof record);
        ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestGroups, 0, record), 0);
        EXPECT_EQ(WordAt(record), 0u);
        EXPECT_STREQ(reinterpret_cast<char*>(record + 4), "Super Group");
        EXPECT_STREQ(reinterpret_cast<char*>(record + 64), "Group containing all properties");
        EXPECT_EQ(WordAt(record + 192), c.count);
        EXPECT_EQ(WordAt(record + 196), 0u);
        std::memset(record, 0xEE, sizeof record);
        // Group 1 succeeds for each chip here, but writes its subgroup count of 2 just for the
        // Vireo. For the others the call returns 0 and leaves the record as it was, so a caller
        // cannot tell from the result whether a count was stored.
        ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestGroups, 1, record), 0);
        EXPECT_EQ(WordAt(record + 196), c.subgroups ? 2u : 0xEEEEEEEEu);
        EXPECT_EQ(record[0], 0xEE);  // only the subgroup count is ever written
    }
    uint8_t record[kPropertyGroupBytes] = {};
    ASSERT_EQ(InfoV(Agent(), RDIProperty_RequestGroups, 0, record), 0);
    EXPECT_EQ(WordAt(record + 192), 0u);  // no properties outside the core
    // g_chip still holds the last case, VantorC, so this record is handed out although the chip is
    // no Vireo. The request for a group by id does not depend on what the chip offers.
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestGroups, 19, record), 0);
    EXPECT_EQ(WordAt(record), 19u);
    EXPECT_STREQ(reinterpret_cast<char*>(record + 4), "cache_hivecs_preload");
    EXPECT_STREQ(reinterpret_cast<char*>(record + 64), "Values preloaded into high (0xFFFF0000) vectors on Vireo");
    EXPECT_EQ(WordAt(record + 192), 7u);
    // An id that names no group is refused with 160, here 7, which lies between the valid ids 1
    // and 19.
    EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestGroups, 7, record), 160);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_Properties), 0);
}

TEST_F(InfoModules, PropertyDescriptionsListedWithTheirGroups) {
    g_chip.name = "Vireo2";
    g_chip.memoryController = 1;
    // Room for 30 zeroed records, more than the 20 expected, so that the check after the last one
    // reads a byte of the buffer and finds zero if nothing further was written.
    std::vector<uint8_t> records(30 * kPropertyDescriptionBytes, 0);
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestDescriptions, 0, records.data()), 0);
    // The order is part of what is checked. Each record has its id at offset 188, and the two mode
    // properties, 9 and 18, come together ahead of the words 11 to 17 and 20 to 26. Ids 10 and 19
    // are absent because they are the groups that hold those two runs of seven.
    const uint32_t expected[] = {0, 4, 5, 6, 9, 18, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26};
    for (size_t i = 0; i < std::size(expected); ++i) {
        const uint8_t* r = records.data() + i * kPropertyDescriptionBytes;
        EXPECT_EQ(WordAt(r + 188), expected[i]) << i;
        const bool mode = expected[i] == 9 || expected[i] == 18;
        // The five words at offset 192 depend on the kind of property. A mode has 1, 9, 1, 0, 3
        // and any other has 0, 0, 1, 0, 32. The second word is 9 for both modes, so id 18 does not
        // carry its own number there.
        const uint32_t words[5] = {mode ? 1u : 0u, mode ? 9u : 0u, 1, 0, mode ? 3u : 32u};
        for (int k = 0; k < 5; ++k) EXPECT_EQ(WordAt(r + 192 + 4 * k), words[k]) << expected[i];
        for (int k = 0; k < 4; ++k) EXPECT_EQ(WordAt(r + 212 + 4 * k), 0u);
    }
    EXPECT_STREQ(reinterpret_cast<char*>(records.data()), "sw_breakpoints_preferred");
    EXPECT_STREQ(reinterpret_cast<char*>(records.data() + 60),
                 "If set indicates Polyprobe will set S/W bpts rather than H/W ones whenever possible.");
    EXPECT_EQ(records[std::size(expected) * kPropertyDescriptionBytes], 0);  // nothing more
    // The preload groups: their seven properties.
    std::vector<uint8_t> low(7 * kPropertyDescriptionBytes, 0);
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestDescriptions, 10, low.data()), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(low.data()), "cache_lovecs_preload_undef");
    EXPECT_STREQ(reinterpret_cast<char*>(low.data() + 6 * kPropertyDescriptionBytes), "cache_lovecs_preload_fiq");
    EXPECT_STREQ(reinterpret_cast<char*>(low.data() + 60), "Value loaded into low Undefined vector on Vireo");
    // Group 1 is accepted even with a null buffer, so nothing may be written for it. Group 2 does
    // not exist and gives 160.
    EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestDescriptions, 1, nullptr), 0);
    EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestDescriptions, 2, low.data()), 160);
    // A Vantor chip without a memory controller type: 0, 4, 5 and 1.
    g_chip.name = "VantorA";
    g_chip.memoryController = 0;
    // The buffer still holds the 20 Vireo records. Without clearing it, the check that the fifth
    // record is empty would find an old name.
    std::fill(records.begin(), records.end(), 0);
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_RequestDescriptions, 0, records.data()), 0);
    EXPECT_EQ(WordAt(records.data() + 3 * kPropertyDescriptionBytes + 188), 1u);
    EXPECT_EQ(records[4 * kPropertyDescriptionBytes], 0);
}

// Word k of the Vireo vector settings as the agent keeps them (among the families' own settings,
// which its properties read and write).
uint32_t& VectorWord(size_t k) {
    // The loop takes each entry by reference because the result refers into the agent's live
    // values. PropertyValues uses that to plant a word the setters would refuse. An index past the
    // stored values makes at() throw.
    for (FamilySettingValues& f : Edge_Agent()->familySettings) {
        if (f.settings == &Vireo_Settings) return f.values.at(vireo::kVectors + k);
    }
    ADD_FAILURE() << "the agent keeps no Vireo settings";
    // ADD_FAILURE records the failure but lets the function go on, so it still needs something
    // valid to refer to. The static word serves callers until the test ends.
    static uint32_t none = 0;
    return none;
}

// The chip stays at Tarn316 throughout, yet ids 1, 11 and 26, which belong to the Vantor and Vireo
// lists, can be written. The chip decides what is listed and not which ids are accepted. A value
// out of range gives 164, and an id that is no numeric property gives 160.
TEST_F(InfoModules, PropertyValues) {
    auto set = [&](uintptr_t id, RDI_Word v) { return InfoV(MH_TARN_CORE, RDIProperty_SetAsNumeric, id, &v); };
    auto get = [&](uintptr_t id) {
        // The start value makes a getter that returns 0 without storing anything visible, since
        // 0xDEAD matches none of the values compared.
        RDI_Word v = 0xDEAD;
        EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_GetAsNumeric, id, &v), 0) << id;
        return v;
    };
    EXPECT_EQ(set(0, 2), 164);
    ASSERT_EQ(set(0, 1), 0);
    EXPECT_EQ(Edge_Agent()->points.swBreakpointsPreferred, 1u);
    EXPECT_EQ(set(1, 0x3FF0001), 164);
    ASSERT_EQ(set(1, 0x2340000), 0);
    EXPECT_EQ(get(1), 0x2340000u);
    ASSERT_EQ(set(4, 0), 0);
    EXPECT_EQ(Edge_Agent()->memory.readAheadEnabled, 0u);
    // Writing 1 to property 5 succeeds, but reading it back gives 0. Success of a set does not
    // mean that the value is kept.
    ASSERT_EQ(set(5, 1), 0);
    EXPECT_EQ(get(5), 0u);
    // Protection override: eight bits with memory controller types 3 and 4.
    g_chip.memoryController = 3;
    // 0x100 needs nine bits, so type 3 refuses it. With type 1 the same value is accepted and the
    // limit is sixteen bits, which 0x10000 just exceeds. The type is asked for at the time of the
    // write, as the change of g_chip between the calls shows.
    EXPECT_EQ(set(6, 0x100), 164);
    g_chip.memoryController = 1;
    ASSERT_EQ(set(6, 0x100), 0);
    EXPECT_EQ(get(6), 0x100u);
    EXPECT_EQ(set(6, 0x10000), 164);
    // The Vireo vector words in their order (id 9 is word 0, id 26 word 17).
    ASSERT_EQ(set(11, 0xE59FF018), 0);
    ASSERT_EQ(set(26, 0x12345678), 0);
    EXPECT_EQ(VectorWord(2), 0xE59FF018u);
    EXPECT_EQ(VectorWord(17), 0x12345678u);
    // Id 9 is a mode with few valid values, so 5 is refused, although it would fit the 32-bit
    // vector words beside it.
    EXPECT_EQ(set(9, 5), 164);
    // These are the gaps in the numbering: group ids such as 10 and 19, unassigned numbers, and
    // 27, the first one past the last property. Reading and writing must agree on refusing them.
    for (uintptr_t id : {2u, 3u, 7u, 8u, 10u, 19u, 27u}) {
        EXPECT_EQ(set(id, 0), 160) << id;
        RDI_Word v;
        EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_GetAsNumeric, id, &v), 160) << id;
    }
    RDI_Word v = 1;
    EXPECT_EQ(InfoV(Agent(), RDIProperty_SetAsNumeric, 0, &v), 160);

    // Text forms of the cache modes.
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_SetAsString, 18, const_cast<char*>("PRELOAD")), 0);
    // The word index is the id less 9, so id 18 lands in word 9. Matching ignores case, and the
    // stored number is turned back into the lower-case text.
    EXPECT_EQ(VectorWord(9), 2u);
    // GetAsString does not fill a buffer. It stores a pointer to its text through the second
    // argument, so the address of this pointer is passed.
    const char* text = nullptr;
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_GetAsString, 18, &text), 0);
    EXPECT_STREQ(text, "preload");
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_SetAsString, 9, const_cast<char*>("Ignore")), 0);
    EXPECT_EQ(VectorWord(0), 1u);
    EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_SetAsString, 9, const_cast<char*>("cached")), 164);
    // The value is planted directly because the setters would refuse it. Reading a mode outside
    // the known range still returns 0 and hands out a fixed text in place of an error.
    VectorWord(0) = 7;
    ASSERT_EQ(InfoV(MH_TARN_CORE, RDIProperty_GetAsString, 9, &text), 0);
    EXPECT_STREQ(text, "Bad value");
    // Property 4 can be set as a number but has no text form, so the string request is refused
    // with 160.
    EXPECT_EQ(InfoV(MH_TARN_CORE, RDIProperty_GetAsString, 4, &text), 160);
}

// ---------------------------------------------------------------------------
// Module lists

std::string Name(const RDI_ModuleDesc& d) {
    // A name field holding a lone quote character means that the name did not fit and stands in
    // longName.
    if (d.name[0] == '\'' && d.name[1] == '\0') return d.longName != nullptr ? d.longName : "";
    // The name field has a fixed size and may be full without a terminator, so its length is
    // bounded by the field.
    return std::string(d.name, strnlen(d.name, sizeof d.name));
}

TEST_F(InfoModules, CoreNamesByFamily) {
    // With capabilities 0 the name is built from the family and the TAP position in at most seven
    // characters. Position 12 therefore becomes "Tarn5 1", cut short, while the Tarn6 form drops
    // its space to keep both digits, "Tarn612". Vireo leaves the position out. With capabilities 2
    // the driver's own name is used, with dashes turned into underscores and the position
    // appended, so "Tarn-316" at 2 gives "Tarn_316_2".
    struct Case {
        const char* driver;
        uint8_t tap;
        char family;
        uint32_t caps;
        const char* name;
    } cases[] = {{"Tarn316", 3, '7', 0, "Tarn3 3"},     {"Tarn512", 2, '9', 0, "Tarn5 2"},
                 {"Tarn512", 12, '9', 0, "Tarn5 1"},    {"Tarn6x", 3, 'A', 0, "Tarn6 3"},
                 {"Tarn6x", 12, 'A', 0, "Tarn612"},     {"VireoA", 1, 'S', 0, "Vireo"},
                 {"Tarn-316", 2, '7', 2, "Tarn_316_2"}, {"Tarn6-x", 14, 'A', 2, "Tarn6_x_14"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDrivers({{c.driver, c.tap, c.family}});
        g_DLLState->controllerCapabilities = c.caps;
        RDI_Word count = 0;
        // The request works in two steps. A null buffer asks for the number of modules. With a
        // buffer, the count goes in as its capacity and comes back as the number of records
        // written, so it must be set again before each call.
        ASSERT_EQ(Info(Agent(), RDIInfo_Modules, &count, nullptr), 0);
        EXPECT_EQ(count, 1u);
        RDI_ModuleDesc descs[3] = {};
        count = 3;
        ASSERT_EQ(Info(Agent(), RDIInfo_Modules, &count, reinterpret_cast<RDI_Word*>(descs)), 0);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(std::string(descs[0].type), "TARN");
        EXPECT_EQ(Name(descs[0]), c.name);
        EXPECT_EQ(descs[0].handle, MH_TARN_CORE);
        EXPECT_EQ(descs[0].rdi, nullptr);
    }
}

TEST_F(InfoModules, SubModulesKrxTraceAndModuleServer) {
    SetDrivers({{"VireoA", 4, 'S'}});
    // The KRX is added under the first driver's devices and not as a further core, so the agent's
    // own sub-module list below still has one entry.
    ASSERT_EQ(Driver_Add(&Edge_Agent()->driverList->devices, "krx", 5, 'K', 0, 16), 0);
    Edge_Agent()->krxPresent = 1;
    g_DLLState->controllerCapabilities = RDICapability_Trace;
    RDI_Word count = 0;
    ASSERT_EQ(Info(Agent(), RDIInfo_Modules, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);  // core, KRX, trace buffer
    // The module server adds its own two.
    g_DLLState->controllerCapabilities = RDICapability_Trace | RDICapability_SDM;
    ASSERT_EQ(ModuleServer_StartWith(Edge_Agent(), kLibrary.c_str(), config_, nullptr, 0), 0);
    // StartWith returns 0 even when the library is not kept, as ModuleServerOpenResults shows, so
    // the loaded state has to be checked separately.
    ASSERT_TRUE(ModuleServer_IsLoaded(Edge_Agent()));
    count = 0;
    ASSERT_EQ(Info(Agent(), RDIInfo_Modules, &count, nullptr), 0);
    EXPECT_EQ(count, 5u);
    RDI_ModuleDesc descs[8] = {};
    count = 8;
    ASSERT_EQ(Info(Agent(), RDIInfo_Modules, &count, reinterpret_cast<RDI_Word*>(descs)), 0);
    ASSERT_EQ(count, 5u);
    // The module server's entries are placed after the agent's own KRX and before the trace
    // buffer, which stays last.
    const char* expected[5][2] = {
        {"TARN", "VireoA_4"}, {"KRX", "KRX  5"}, {"PERIPH", "UART0"}, {"PERIPH", "TIMER0"}, {"VRTRACE", "VRTrace"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::string(descs[i].type, strnlen(descs[i].type, 8)), expected[i][0]) << i;
        EXPECT_EQ(Name(descs[i]), expected[i][1]) << i;
    }
    EXPECT_EQ(descs[1].handle, MH_KRX);
    EXPECT_EQ(descs[4].handle, MH_VR_TRACE);
    // A short buffer: filled in order, the count says how many were written.
    RDI_ModuleDesc three[3] = {};
    count = 3;
    ASSERT_EQ(Info(Agent(), RDIInfo_Modules, &count, reinterpret_cast<RDI_Word*>(three)), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Name(three[2]), "UART0");
    // Sub-module lists: the agent lists its core, the core its sub-modules.
    count = 0;
    ASSERT_EQ(Info(Agent(), RDIInfo_SubModules, &count, nullptr), 0);
    EXPECT_EQ(count, 1u);
    count = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SubModules, &count, nullptr), 0);
    // The core reports the five modules less itself. The KRX has none, and a capacity of 9 passed
    // in must come back as 0.
    EXPECT_EQ(count, 4u);
    count = 9;
    ASSERT_EQ(Info(MH_KRX, RDIInfo_Modules, &count, reinterpret_cast<RDI_Word*>(descs)), 0);
    EXPECT_EQ(count, 0u);
    // With a module server the coprocessor descriptions and CP15 selections are its business.
    RDI_Word cp = 15;
    // Marking coprocessor 15 as present makes sure that the 135 below is the module server's doing
    // and not the answer for a missing coprocessor.
    Edge_Agent()->ident.coproDesc[15].present = true;
    std::vector<uint8_t> buffer(64, 0);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_RequestCoProDesc, &cp, reinterpret_cast<RDI_Word*>(buffer.data())), 135);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_CP15CacheSelection), 139);
}

// ---------------------------------------------------------------------------
// The loader

TEST_F(InfoModules, LoaderLoadsOnceAndRefusesUnsafeNames) {
    RDILib_Loader* loader = RDILib_Initialise();
    ASSERT_NE(loader, nullptr);
    const char* error = nullptr;
    const RDI_ProcVec* vec = RDILib_LoadSORDI(loader, kLibrary.c_str(), config_, &error);
    ASSERT_NE(vec, nullptr) << error;
    EXPECT_STREQ(error, "");
    {
        // The block ends the life of the log's own handle. If it lasted to the end of the test,
        // the library would still be mapped after RDILib_Finalise and the check there would fail.
        SordiLog log;
        // Loading the same path again returns the vector already held. The count stays 1 and the
        // library is queried once, so one unload is enough for any number of loads by that path.
        EXPECT_EQ(RDILib_LoadSORDI(loader, kLibrary.c_str(), config_, &error), vec);
        EXPECT_EQ(RDILib_Count(loader), 1);
        EXPECT_EQ(Occurrences(log.Text(), "QuerySORDI"), 1u);
        EXPECT_NE(log.Text().find("Valid\nSetVersion 151\nInitialise\nGetRDIProcVec\n"), std::string::npos)
            << log.Text();
        ASSERT_NE(RDILib_GetSORDIProcVec(loader, vec), nullptr);
        EXPECT_EQ(RDILib_GetSORDIProcVec(loader, vec)->size, sizeof(SORDI_ProcVec));
    }
    // A relative path, or a bare name outside the install directory and RIVEROD, is never loaded.
    EXPECT_EQ(RDILib_LoadSORDI(loader, "sordi_test/agentmux.sdi", config_, &error), nullptr);
    EXPECT_NE(std::string(error).find("sordi_test/agentmux.sdi: "), std::string::npos);
    EXPECT_EQ(RDILib_LoadSORDI(loader, "agentmux.sdi", config_, &error), nullptr);
    setenv("RIVEROD", "sordi_test", 1);  // relative directories do not count
    EXPECT_EQ(RDILib_LoadSORDI(loader, "agentmux.sdi", config_, &error), nullptr);
    EXPECT_NE(std::string(error).find("agentmux.sdi: "), std::string::npos);
    // RIVEROD is a list separated by colons, searched in order. The first directory does not exist
    // and is passed over, and the second one supplies the file.
    setenv("RIVEROD", (std::string("/nonexistent:") + SORDI_TEST_DIR).c_str(), 1);
    const RDI_ProcVec* byName = RDILib_LoadSORDI(loader, "agentmux.sdi", config_, &error);
    EXPECT_NE(byName, nullptr) << error;
    // Entries are kept by the name asked for, so the same file under its bare name counts as a
    // second one and is unloaded on its own.
    EXPECT_EQ(RDILib_Count(loader), 2);
    RDILib_UnloadSORDI(loader, byName);
    EXPECT_EQ(RDILib_Count(loader), 1);
    // The entry loaded by full path was not unloaded before this, so finalising the loader has to
    // release what is left.
    RDILib_Finalise(loader);
    EXPECT_FALSE(LibraryStillLoaded());
    EXPECT_EQ(RDILib_LoadSORDI(nullptr, kLibrary.c_str(), config_, &error), nullptr);
    EXPECT_NE(std::string(error).find("No such state"), std::string::npos);
}

TEST_F(InfoModules, LibrariesThatFailACheckAreNotKept) {
    struct Case {
        const char* variable;
        const char* value;
        const char* error;
    } cases[] = {{"SORDI_TEST_INIT", "0", ": test library refuses"},
                 {"SORDI_TEST_VALID", "0", ": Target is not a valid SORDI target"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // The test library reads these variables and fails the chosen check, and the message
        // expected is the full path followed by the reason.
        setenv(c.variable, c.value, 1);
        RDILib_Loader* loader = RDILib_Initialise();
        const char* error = nullptr;
        EXPECT_EQ(RDILib_LoadSORDI(loader, kLibrary.c_str(), config_, &error), nullptr);
        EXPECT_EQ(std::string(error), kLibrary + c.error);
        EXPECT_EQ(RDILib_Count(loader), 0);
        // This comes before RDILib_Finalise on purpose: the failed load itself must let go of the
        // library, not the later clean-up.
        EXPECT_FALSE(LibraryStillLoaded());
        RDILib_Finalise(loader);
        unsetenv(c.variable);
    }
    const char* error = nullptr;
    RDILib_Loader* loader = RDILib_Initialise();
    EXPECT_EQ(RDILib_LoadSORDI(loader, "/nonexistent/agentmux.sdi", config_, &error), nullptr);
    // Searching backwards from position 0 makes this a test for a prefix. The rest of the message
    // comes from the system and may differ between machines.
    EXPECT_EQ(std::string(error).rfind("/nonexistent/agentmux.sdi: ", 0), 0u) << error;
    RDILib_Finalise(loader);
}

// ---------------------------------------------------------------------------
// The module server

TEST_F(InfoModules, ModuleServerOpenedPerProcessorAndAllClosed) {
    // Three of the four drivers are processors. Widget, of family 'P', gets no agent, so the count
    // below is 3 and its name must not appear in the log.
    SetDrivers({{"Tarn316", 0, '7'}, {"Tarn6-e", 1, 'A'}, {"Widget", 2, 'P'}, {"Tarn512", 3, '9'}});
    g_DLLState->controllerCapabilities = RDICapability_SDM;
    // Created before the module server starts, so the library remains mapped after
    // ModuleServer_Close and the closeagent entries can still be read.
    SordiLog log;
    ASSERT_EQ(ModuleServer_StartWith(Edge_Agent(), kLibrary.c_str(), config_, nullptr, 0), 0);
    ASSERT_TRUE(ModuleServer_IsLoaded(Edge_Agent()));
    EXPECT_EQ(ModuleServer_AgentCount(Edge_Agent()), 3);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Info 0x1000 caps=2"), std::string::npos) << text;
    EXPECT_NE(text.find("openagent #1 type=0 controller=PPB core=TARN TARGET_CONTROLLER_IS_AGENT=TRUE "
                        "TARGET_PROCESSOR=Tarn316 TARGET_DCELL=Debugcell"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("openagent #2 type=0 controller=PPB core=TARN TARGET_CONTROLLER_IS_AGENT=TRUE "
                        "TARGET_PROCESSOR=Tarn6-e TARGET_DCELL=(none)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TARGET_PROCESSOR=Tarn512 TARGET_DCELL=Debugcell"), std::string::npos) << text;
    EXPECT_EQ(text.find("Widget"), std::string::npos);
    // The keys went into clones; the host's tree only got the module server's own answer.
    EXPECT_EQ(ToolConf_Lookup(config_, "TARGET_PROCESSOR"), nullptr);
    EXPECT_STREQ(ToolConf_Lookup(config_, "AGENTMUX_CONTROLLER_USES_SDM"), "TRUE");
    // Module lists ask the last one opened.
    RDI_Word count = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SubModules, &count, nullptr), 0);
    EXPECT_NE(log.Text().find("info 28 #3 capacity=0"), std::string::npos);
    ModuleServer_Close(Edge_Agent());
    EXPECT_FALSE(ModuleServer_IsLoaded(Edge_Agent()));
    for (const char* closed : {"closeagent #1", "closeagent #2", "closeagent #3"})
        EXPECT_NE(log.Text().find(closed), std::string::npos) << closed;
}

TEST_F(InfoModules, ModuleServerOpenResults) {
    struct Case {
        const char* open;
        const char* noInfo;
        // Open results 0, 240 and 241 count as success. Any other result, tried here with 5, or a
        // library that gives no information, makes the agent drop it.
        bool kept;
    } cases[] = {{"0", "0", true}, {"240", "0", true}, {"241", "0", true}, {"5", "0", false}, {"0", "1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.open) + " " + c.noInfo);
        setenv("SORDI_TEST_OPEN", c.open, 1);
        setenv("SORDI_TEST_NO_INFO", c.noInfo, 1);
        SetDrivers({{"Tarn316", 0, '7'}, {"Tarn512", 1, '9'}});
        ASSERT_EQ(ModuleServer_StartWith(Edge_Agent(), kLibrary.c_str(), config_, nullptr, 0), 0);
        EXPECT_EQ(ModuleServer_IsLoaded(Edge_Agent()), c.kept);
        EXPECT_EQ(ModuleServer_AgentCount(Edge_Agent()), c.kept ? 2 : 0);
        if (!c.kept) {
            // An unsuitable library must be gone before ModuleServer_Close is called. Closing
            // afterwards has nothing to do, and TearDown repeats it once more without harm.
            EXPECT_FALSE(LibraryStillLoaded());
        }
        ModuleServer_Close(Edge_Agent());
        EXPECT_FALSE(LibraryStillLoaded());
    }
}

// ---------------------------------------------------------------------------
// Code sequences of the module server against the fake driver

struct Points {
    std::vector<uint32_t> set;
    int cleared = 0;
} g_points;

class CodeSequences : public InfoModules {
protected:
    void SetUp() override {
        InfoModules::SetUp();
        // Starts from the seams in force and changes two of them, so the rest of the agent's core
        // behaves as usual. The replacements are plain function pointers and cannot capture
        // anything, which is why they record into the global g_points.
        AgentCoreSeams seams = DAD_CoreSeams(Edge_Agent());
        seams.setBreakpoint = [](DAD_AgentState*, uint32_t address, RDI_PointHandle* h) {
            // One is added so that a breakpoint at address 0 would not give a null handle.
            g_points.set.push_back(address);
            *h = reinterpret_cast<RDI_PointHandle>(static_cast<uintptr_t>(address + 1));
            return 0;
        };
        seams.clearBreakpoint = [](DAD_AgentState*, RDI_PointHandle) {
            ++g_points.cleared;
            return 0;
        };
        DAD_SetCoreSeams(Edge_Agent(), &seams);
        g_points = {};
        // The fake core does not run code. It reports this address as its stopping point, which
        // has to be the breakpoint word after the sequence: 4 for one instruction, 8 for two, 12
        // for three. A test with a longer sequence sets it again.
        TheTarget().stopPc = Edge_Agent()->memory.codeAreaAddress + 4;
    }
    int Run(CodeSequence& q) { return Info(MH_SDM_CORE, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(&q)); }
};

TEST_F(CodeSequences, RefusedSequences) {
    uint32_t ins[3] = {0xEE110F10, 0xEE110F10, 0xEE110F10};
    uint32_t in[9] = {}, out[9] = {};
    struct Case {
        uint32_t access, cpKind, count, inputs, outputs, flags, reserved;
        int result;
    } cases[] = {
        {0, 3, 1, 0, 1, 1, 0, 133},   // coprocessor kind not supported
        {1, 2, 1, 0, 1, 1, 0, 134},   // unknown access kind
        {0, 2, 1, 0, 1, 1, 1, 154},   // reserved word set
        {0, 2, 10, 0, 1, 1, 0, 133},  // more instructions than the code area holds
        {0, 2, 9, 4, 0, 0, 0, 154},   // code and values in memory beyond the code area
        {0, 2, 1, 5, 0, 1, 0, 154},   // too many register values
        {0, 2, 1, 5, 4, 0, 0, 154},   // too many memory values
    };
    for (const Case& c : cases) {
        // The columns of the case table are in another order than the fields here: the instruction
        // count stands before the inputs in the table but after the outputs in the sequence. The
        // rows with 9 and 10 instructions exceed the three words in ins, so they must be refused
        // before the instructions are read.
        CodeSequence q{c.access, c.cpKind, 16, c.inputs, c.outputs, c.count, in, out, ins, c.flags, {c.reserved, 0}};
        EXPECT_EQ(Run(q), c.result) << c.access << " " << c.cpKind << " " << c.count;
    }
    // Debug-logic registers only on Tarn3 and Tarn5 cores.
    SetDrivers({{"VireoA", 0, 'S'}});
    CodeSequence q{4, 0, 16, 0, 1, 1, in, out, ins, 0, {0, 0}};
    EXPECT_EQ(Run(q), 133);
}

TEST_F(CodeSequences, RegisterTransferThroughTheDriverThenByCode) {
    // MRC p15, 0, r0, c1, c0, 0 through the driver.
    uint32_t ins[1] = {0xEE110F10};
    uint32_t out[2] = {};
    TheTarget().cpResult = 0;
    TheTarget().cpValue = 0x00052078;
    // The sequence points at ins rather than copying it, so the assignments to q.instructions[0]
    // below change the array itself. Bit 0 of the flags selects registers for the values.
    CodeSequence q{0, 0, 16, 0, 1, 1, nullptr, out, ins, (1u << 11) | 1u, {0, 0}};  // values in registers
    ASSERT_EQ(Run(q), 0);
    EXPECT_EQ(out[0], 0x00052078u);
    // The fake driver notes the first coprocessor register of each transfer, here c1. No start of
    // the core means that the driver did the work alone.
    EXPECT_EQ(TheTarget().cpCalls, (std::vector<uint32_t>{1}));
    EXPECT_EQ(TheTarget().starts, 0);
    // A write needs inputs and no outputs.
    q.instructions[0] = 0xEE010F10;
    EXPECT_EQ(Run(q), 133);
    // The driver cannot reach the coprocessor: the instruction runs in the code area with the
    // value in r0, and the code area is given back afterwards.
    const std::vector<uint8_t> before(TheTarget().memory.begin() + 0x20, TheTarget().memory.begin() + 0x48);
    TheTarget().cpResult = 43;
    // As the instruction is not really executed, the value planted in r0 stands for its result and
    // should come back as the output.
    TheTarget().regs[0] = 0xC0DEC0DE;
    q.instructions[0] = 0xEE110E10;  // MRC p14, 0, r0, c1, c0, 0
    ASSERT_EQ(Run(q), 0);
    EXPECT_EQ(out[0], 0xC0DEC0DEu);
    EXPECT_EQ(TheTarget().starts, 1);
    EXPECT_EQ(TheTarget().lastCodeWord, 0xEE110E10u);
    EXPECT_EQ(TheTarget().startAddress, Edge_Agent()->memory.codeAreaAddress);
    EXPECT_EQ(g_points.set.front(), Edge_Agent()->memory.codeAreaAddress + 4);
    EXPECT_EQ(std::vector<uint8_t>(TheTarget().memory.begin() + 0x20, TheTarget().memory.begin() + 0x48), before);
}

// A Vireo data-breakpoint write (the address from r0, then the control from r1) is two driver
// transfers in order, with no code run; a driver that cannot reach the registers leaves it to
// code, and another failure of the driver is the answer.
TEST_F(CodeSequences, AVireoDataUnitWriteIsTwoDriverTransfers) {
    uint32_t ins[2] = {0xEE0E0F10, 0xEE0E1F14};
    uint32_t in[2] = {0x9000, 0x2};
    const uint32_t base = Edge_Agent()->memory.codeAreaAddress;
    struct Case {
        int driver;
        int result;
        int starts;
        std::vector<uint32_t> cpCalls;
    } cases[] = {
        {0, 0, 0, {14, 14}},
        {43, 0, 1, {14}},
        {StatusCode(DriverStatus::kNotInDebugState), RdiErrorFromDriverStatus(DriverStatus::kNotInDebugState), 0, {14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        SetDrivers({{"Vireo", 0, 'S'}});
        g_points = {};
        TheTarget().starts = 0;
        TheTarget().cpCalls.clear();
        TheTarget().cpValue = 0;
        TheTarget().cpResult = c.driver;
        TheTarget().stopPc = base + 8;
        CodeSequence q{2, 1, 31, 2, 0, 2, in, nullptr, ins, 1, {0, 0}};
        EXPECT_EQ(Run(q), c.result);
        EXPECT_EQ(TheTarget().cpCalls, c.cpCalls);
        EXPECT_EQ(TheTarget().starts, c.starts);
        if (c.driver == 0) {
            // The fake keeps the value of the latest transfer, so 0x2, the second input, shows
            // that the control was written after the address.
            EXPECT_EQ(TheTarget().cpValue, 0x2u);
        }
    }
    // A write from a register that is not an input runs as code.
    TheTarget().cpResult = 0;
    TheTarget().cpCalls.clear();
    TheTarget().starts = 0;
    // Two inputs fill r0 and r1, so the value of r2 is not known to the agent. It must see this
    // before making any transfer, hence the empty list of driver calls.
    ins[1] = 0xEE0E2F14;  // from r2
    CodeSequence q{2, 1, 31, 2, 0, 2, in, nullptr, ins, 1, {0, 0}};
    EXPECT_EQ(Run(q), 0);
    EXPECT_TRUE(TheTarget().cpCalls.empty());
    EXPECT_EQ(TheTarget().starts, 1);
}

// The three writes of a breakpoint unit (a coprocessor-transfer sequence the driver cannot take
// as one transfer) run as code with r0-r2 in. While the driver is in its call to the proxy the
// breakpoint manager is writing units: the code then stops at a breakpoint instruction of its own
// and the manager is not asked for points.
TEST_F(CodeSequences, ABreakpointUnitWriteRunsAsCode) {
    uint32_t ins[3] = {0xEE000EF3, 0xEE001ED3, 0xEE002EF3};
    uint32_t in[3] = {0, 0x8008, 31};
    const uint32_t base = Edge_Agent()->memory.codeAreaAddress;
    for (uint32_t calling : {0u, 1u}) {
        SCOPED_TRACE(calling);
        SetDrivers({{"Tarn611", 0, 'A'}});
        g_points = {};
        TheTarget().starts = 0;
        TheTarget().cpCalls.clear();
        TheTarget().stopPc = base + 12;
        const std::vector<uint8_t> before(TheTarget().memory.begin() + base, TheTarget().memory.begin() + base + 40);
        Edge_Agent()->callingProxy = calling;
        CodeSequence q{2, 1, 31, 3, 0, 3, in, nullptr, ins, 1, {0, 0}};
        const int result = Run(q);
        // Cleared before the assertion, because a failing ASSERT leaves the test at once and the
        // flag would still be set during TearDown.
        Edge_Agent()->callingProxy = 0;
        ASSERT_EQ(result, 0);
        EXPECT_TRUE(TheTarget().cpCalls.empty());
        EXPECT_EQ(TheTarget().starts, 1);
        // The word noted is the one at the start address, so it is the first of the three
        // instructions.
        EXPECT_EQ(TheTarget().lastCodeWord, 0xEE000EF3u);
        EXPECT_EQ(TheTarget().regs[1], 0x8008u);
        EXPECT_EQ(TheTarget().regs[2], 31u);
        if (calling) {
            EXPECT_TRUE(g_points.set.empty());
        } else {
            EXPECT_EQ(g_points.set.front(), base + 12);
        }
        EXPECT_EQ(std::vector<uint8_t>(TheTarget().memory.begin() + base, TheTarget().memory.begin() + base + 40),
                  before);
    }
}

TEST_F(CodeSequences, ValuesInMemoryAroundTheCode) {
    // Two inputs and one output in memory: r0 points at the inputs right after the code's
    // breakpoint word, r1 two words further on, and the output comes back from r1's address.
    uint32_t ins[1] = {0xE5910000};  // any instruction: the fake core does not run it
    uint32_t in[2] = {0x11111111, 0x22222222}, out[1] = {};
    const uint32_t base = Edge_Agent()->memory.codeAreaAddress;
    // Planted before the snapshot, so it belongs to the contents to be restored. The layout from
    // the base is the instruction at 0, the breakpoint word at 4, the inputs at 8 and 12 and the
    // output at 16.
    TheTarget().Put(base + 16, 4, 0x0BADCAFE);  // where the output will be found
    const std::vector<uint8_t> before(TheTarget().memory.begin() + base, TheTarget().memory.begin() + base + 40);
    CodeSequence q{2, 2, 16, 2, 1, 1, in, out, ins, 0, {0, 0}};
    ASSERT_EQ(Run(q), 0);
    EXPECT_EQ(TheTarget().regs[0], base + 8);
    EXPECT_EQ(TheTarget().regs[1], base + 16);
    EXPECT_EQ(out[0], 0x0BADCAFEu);
    EXPECT_EQ(std::vector<uint8_t>(TheTarget().memory.begin() + base, TheTarget().memory.begin() + base + 40), before);
}

// ---------------------------------------------------------------------------
// Marlin breakpoints

TEST_F(InfoModules, MarlinBreakpoints) {
    // Without a Marlin connection nothing is set, and memory access leaves the flags alone.
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Marlin_SetBreak(Edge_Agent(), 0x100, &h), 160);
    uint32_t word = 0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x100, &word, &n, 0), 0);
    EXPECT_FALSE(Marlin_BreakWordsInMemory(Edge_Agent()));

    coretest::FakeMarlin marlin;
    const MarlinConnection c = marlin.Table();
    Marlin_SetConnection(Edge_Agent(), &c);
    // The original word is stored first, so that the later reads can tell it from the breakpoint
    // word that replaces it.
    TheTarget().Put(0x100, 4, 0x12345678);
    ASSERT_EQ(Marlin_SetBreak(Edge_Agent(), 0x100, &h), 0);
    EXPECT_EQ(TheTarget().Get(0x100, 4), kMarlinBreakWord);
    RDI_PointHandle again = nullptr;
    // A second breakpoint at the same address is refused with 161, so the saved word cannot be
    // overwritten by the breakpoint word.
    EXPECT_EQ(Marlin_SetBreak(Edge_Agent(), 0x100, &again), 161);
    // The debugger sees the saved word, and the breakpoint word stays in memory.
    n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x100, &word, &n, 0), 0);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(TheTarget().Get(0x100, 4), kMarlinBreakWord);
    uint32_t u = 0, hw = 0;
    ASSERT_TRUE(Marlin_FindBreak(Edge_Agent(), h, &u, &hw));
    EXPECT_EQ(hw, 0u);  // a memory breakpoint
    // ROM: the plant fails and a hardware unit takes it.
    TheTarget().abortAt = 0x200;
    RDI_PointHandle rom = nullptr;
    ASSERT_EQ(Marlin_SetBreak(Edge_Agent(), 0x200, &rom), 0);
    ASSERT_TRUE(Marlin_FindBreak(Edge_Agent(), rom, &u, &hw));
    EXPECT_EQ(hw, 1u);
    EXPECT_EQ(u, 0u);
    // The unit takes the address as a word number: 0x200 / 4 = 0x80.
    EXPECT_EQ(marlin.bank7[4], 0x200u / 4);
    EXPECT_EQ(marlin.bank7[6], 8u);
    // Restart before running: partial restart, cache flush, debug state, once.
    ASSERT_EQ(MarlinRestartSequence(Edge_Agent()), 0);
    EXPECT_EQ(marlin.calls, (std::vector<std::string>{"restart", "icache", "debug"}));
    // The second call succeeds but adds no steps, so the list of calls stays at three.
    EXPECT_EQ(MarlinRestartSequence(Edge_Agent()), 0);
    EXPECT_EQ(marlin.calls.size(), 3u);
    // Clearing puts the word back and frees the unit.
    ASSERT_EQ(MarlinClearBreak(Edge_Agent(), h), 0);
    EXPECT_EQ(TheTarget().Get(0x100, 4), 0x12345678u);
    ASSERT_EQ(MarlinClearBreak(Edge_Agent(), rom), 0);
    EXPECT_EQ(marlin.bank7[4], 0u);
    EXPECT_EQ(marlin.bank7[7], 7u);
    // The handle was released above, so using it again gives 145 and leaves the count of
    // breakpoints at 0.
    EXPECT_EQ(MarlinClearBreak(Edge_Agent(), h), 145);
    EXPECT_EQ(Marlin_BreakpointCount(Edge_Agent()), 0);
}

}  // namespace

}  // namespace info_modules
