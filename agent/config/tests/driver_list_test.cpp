// The server driver list, rebuilt from a fake driver source (the TAPOp client's place)
// and a fake driver-file reader; the current server name; product names and the RDI
// version overrides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/drivers/registry.h"
#include "clx/toolconf.h"

namespace {

// One driver as the fake server reports it; FakeRecords writes the three numbers to bytes 0 to 2
// of a record and the name from byte 3.
struct FakeRecord {
    uint8_t tap;
    uint8_t versionRequired;
    uint8_t connected;
    std::string name;
};

// The fake server.
struct FakeServer {
    int initialiseResult = 0;
    // With anything but kOk, FakeRecords returns at once and leaves the caller's records, count
    // and version unwritten.
    TAPOp_Error error = pp::tapop::kOk;
    // The tests treat 37 as new enough and 18 as too old.
    uint32_t version = 37;
    int reportedCount = -1;  // -1: the number of records
    std::vector<FakeRecord> records;
    int initialiseCalls = 0;
    int finaliseCalls = 0;
    std::vector<void*> clients;  // the client each call was handed
} g_server;
// The client the contexts are given with the fake source.
int g_client = 0;

// Lies outside g_server, so the reset in SetUp does not clear it: it holds the name from the last
// initialise call of any test.
std::string g_serverInitialised;
int FakeInitialise(void* client, const char* server) {
    g_server.clients.push_back(client);
    ++g_server.initialiseCalls;
    g_serverInitialised = server;
    return g_server.initialiseResult;
}
void FakeFinalise(void* client) {
    g_server.clients.push_back(client);
    ++g_server.finaliseCalls;
}
// On entry *count is the room in the caller's array, on return the number of records claimed. With
// reportedCount at 101 and one record, a single record is written but 101 are claimed, which is
// how a server's excessive count is played.
TAPOp_Error FakeRecords(uint8_t* records, int* count, uint32_t* version) {
    if (g_server.error != pp::tapop::kOk) return g_server.error;
    int n = 0;
    for (const FakeRecord& r : g_server.records) {
        // Stops at the caller's capacity, so a long list in a test cannot write past the array.
        if (n >= *count) break;
        uint8_t* out = records + static_cast<size_t>(n) * kDrvDetailsSize;
        std::memset(out, 0, kDrvDetailsSize);
        out[0] = r.tap;
        out[1] = r.versionRequired;
        out[2] = r.connected;
        // The copy brings no terminating zero; for a short name it comes from the memset above.
        // Longer names are cut at 255 bytes.
        std::memcpy(out + 3, r.name.data(), std::min<size_t>(r.name.size(), 255));
        ++n;
    }
    *count = g_server.reportedCount >= 0 ? g_server.reportedCount : n;
    *version = g_server.version;
    return pp::tapop::kOk;
}
// Set by both query functions, so it tells which server was asked but not through which of the
// two.
std::string g_serverAsked;
TAPOp_Error FakeGetDriverDetailsFrom(void* client, const char* server, uint8_t* records, int* count,
                                     uint32_t* version) {
    g_server.clients.push_back(client);
    g_serverAsked = server;
    return FakeRecords(records, count, version);
}
// The agent's own client at a named server: it must find the current server name of the
// context that asks (g_asking) untouched.
const WinRDISpecificsContext* g_asking = nullptr;
std::string g_currentDuringQuery;
// Reads the current server name in the middle of the query. A name that was switched for the call
// and put back afterwards would look unchanged to the test, but not here. g_asking must point to a
// live context when this runs.
TAPOp_Error FakeGetDriverDetails(void* client, const char* server, uint8_t* records, int* count, uint32_t* version) {
    g_server.clients.push_back(client);
    g_serverAsked = server;
    const char* current = nullptr;
    GetServerName(g_asking, &current);
    g_currentDuringQuery = current;
    return FakeRecords(records, count, version);
}
const ServerDriverSource kFakeSource = {FakeInitialise, FakeFinalise, FakeGetDriverDetails, FakeGetDriverDetailsFrom};
// Without the last function there is no way to ask an arbitrary named server; only the agent's own
// client is left, which serves "localhost".
const ServerDriverSource kLocalOnlySource = {FakeInitialise, FakeFinalise, FakeGetDriverDetails, nullptr};

// The fake driver files: name -> (family, format version, big-endian file, reader result).
struct FakeFile {
    char family;
    uint16_t version;
    bool bigEndian;
    // 0 is a readable file. FakeReadHeader returns other values as they are, while FakeReadFamily
    // turns 3 into 1 and the rest into 23.
    int result;
};
std::map<std::string, FakeFile> g_files;
// Both readers add the name before they look it up, so an empty list proves that no file was asked
// for at all, not just that none was found.
std::vector<std::string> g_filesAsked;

// A name that is not in g_files answers 1, the same as an entry whose result is 1. The header is
// written only on success.
int FakeReadHeader(const char* name, uint8_t header[64]) {
    g_filesAsked.push_back(name);
    auto it = g_files.find(name);
    if (it == g_files.end()) return 1;
    if (it->second.result != 0) return it->second.result;
    std::memset(header, 0, 64);
    const FakeFile& f = it->second;
    // Stored in the file's own byte order, so the first four bytes show which order it is: 01 23
    // 45 67 for a big-endian file, 67 45 23 01 for a little-endian one.
    uint32_t magic = 0x01234567;
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<uint8_t>(f.bigEndian ? magic >> (24 - 8 * i) : magic >> (8 * i));
    // The version follows the same order: 16 becomes 00 10 in a big-endian file and 10 00 in a
    // little-endian one.
    header[40] = static_cast<uint8_t>(f.bigEndian ? f.version >> 8 : f.version & 0xFF);
    header[41] = static_cast<uint8_t>(f.bigEndian ? f.version & 0xFF : f.version >> 8);
    header[48] = static_cast<uint8_t>(f.family);
    return 0;
}
// On failure the family is left as a space, which is also the type the tests expect in the list
// for a driver whose file gave none.
int FakeReadFamily(const char* name, char* family) {
    g_filesAsked.push_back(name);
    auto it = g_files.find(name);
    *family = ' ';
    if (it == g_files.end()) return 21;
    if (it->second.result == 3) return 1;
    if (it->second.result != 0) return 23;
    *family = it->second.family;
    return 0;
}
const DriverFileReader kFakeReader = {FakeReadHeader, FakeReadFamily};

// Gives each test a context over the fakes with TARN3 on TAP 0 of "benchhost" configured, so that
// a test need only set the server's records and change what it is about.
class DriverListTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_server = FakeServer{};
        // Replacing the whole map also undoes entries that an earlier test changed, such as
        // another family for TARN3.
        g_files = {{"TARN3", {'7', 16, false, 0}}, {"KRX", {'F', 16, false, 0}}, {"TARN5", {'9', 16, true, 0}}};
        g_filesAsked.clear();
        specifics_ = NewSpecifics(DAD_DriverType);
        config_ = WinRDIConfig_Initialise(specifics_, nullptr, nullptr);
        root_ = ToolConf_New(-1);
        ToolConf_UpdateTagged(root_, "Polyprobe_Server_Location", "benchhost");
        ToolConf_UpdateTagged(root_, "Polyprobe_Driver0_Name", "TARN3");
        ToolConf_UpdateTagged(root_, "Polyprobe_Tap0_Position", "0");
        WinRDIConfig_SetToolConf(config_, root_);
    }
    // The configuration was made on specifics_ and handed root_, so it is finalised before either
    // of them goes. g_asking is cleared because it would otherwise point to the finalised context.
    void TearDown() override {
        WinRDIConfig_Finalise(config_);
        WinRDISpecifics_Finalise(specifics_);
        ToolConf_Reset(root_);
        g_asking = nullptr;
    }
    // A context over the fake server and the fake driver files.
    static WinRDISpecificsContext* NewSpecifics(DriverTypeQuery types) {
        WinRDISpecificsContext* specifics = WinRDISpecifics_Initialise(types, nullptr);
        WinRDISpecifics_SetDriverSource(specifics, &kFakeSource, &g_client);
        WinRDISpecifics_SetDriverFileReader(specifics, &kFakeReader);
        // FakeGetDriverDetails questions this context, so the pointer has to follow whenever a
        // test replaces the fixture's context.
        g_asking = specifics;
        return specifics;
    }
    // A test that wants only the status passes nothing. The list is not freed here or by the
    // callers: it is the one the context keeps and gives out again through
    // WinRDISpecifics_GetDriverList.
    int Rebuild(DriverListEntry** list = nullptr) {
        DriverListEntry* local = nullptr;
        return WinRDISpecifics_RebuildDriverList(specifics_, config_, list != nullptr ? list : &local);
    }

    WinRDISpecificsContext* specifics_ = nullptr;
    WinRDIConfigContext* config_ = nullptr;
    toolconf root_ = nullptr;
};

// TARN3 and KRX share TAP 0. The configured driver heads the list and KRX hangs below it as a
// device, each with the version the server requires for it, 16 and 12.
TEST_F(DriverListTest, ConfiguredDriverFirstWithItsTapsOtherDriversAsDevices) {
    g_server.records = {{0, 16, 0, "TARN3"}, {1, 16, 0, "TARN5"}, {0, 12, 1, "KRX"}};
    DriverListEntry* list = nullptr;
    ASSERT_EQ(Rebuild(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, "TARN3");
    EXPECT_EQ(list->type, '7');
    EXPECT_EQ(list->tap, 0);
    EXPECT_EQ(list->flags, kDriverOnConfiguredTap);
    EXPECT_EQ(list->versionRequired, 16);
    EXPECT_EQ(list->next, nullptr);  // the driver on TAP 1 is not listed
    ASSERT_NE(list->devices, nullptr);
    EXPECT_STREQ(list->devices->name, "KRX");
    EXPECT_EQ(list->devices->type, 'F');
    EXPECT_EQ(list->devices->flags, kDriverOnConfiguredTap | kDriverBusy);  // the server reports it connected
    EXPECT_EQ(list->devices->versionRequired, 12);
    EXPECT_EQ(list->devices->next, nullptr);
    // Every call reached the server through the client the context was given.
    ASSERT_FALSE(g_server.clients.empty());
    for (void* client : g_server.clients) EXPECT_EQ(client, &g_client);
    DriverListEntry* kept = nullptr;
    EXPECT_EQ(WinRDISpecifics_GetDriverList(specifics_, &kept), 0);
    // The same pointer, not an equal copy: flag changes made later through the context show in the
    // list the test already holds.
    EXPECT_EQ(kept, list);
    const char* server = nullptr;
    GetServerName(specifics_, &server);
    EXPECT_STREQ(server, "benchhost");
    // Both the initialise call and the query must get the configured name; either could go to a
    // different server unnoticed if only one were checked.
    EXPECT_EQ(g_serverInitialised, "benchhost");
    EXPECT_EQ(g_serverAsked, "benchhost");

    // Connecting sets the busy mark as well as our own, on the driver and its devices alike; TARN3
    // was not busy until now.
    WinRDISpecifics_InformConnected(specifics_, 1);
    EXPECT_EQ(list->flags, kDriverOnConfiguredTap | kDriverBusy | kDriverConnectedByUs);
    EXPECT_EQ(list->devices->flags, kDriverOnConfiguredTap | kDriverBusy | kDriverConnectedByUs);
    // Disconnecting clears both marks, even the busy mark that the server itself had reported for
    // KRX before we connected.
    WinRDISpecifics_InformConnected(specifics_, 0);
    EXPECT_EQ(list->flags, kDriverOnConfiguredTap);
    EXPECT_EQ(list->devices->flags, kDriverOnConfiguredTap);
}

// Covers failures from the client, the server's reply, its version, its count, the search for the
// configured driver and the driver file. Apart from the condition it names, a row is set up like a
// rebuild that would succeed, or has no records because the server gives an error.
TEST_F(DriverListTest, StatusMappingOfTheRebuild) {
    struct Case {
        const char* what;
        int initialiseResult;
        TAPOp_Error error;
        uint32_t version;
        int reportedCount;
        std::vector<FakeRecord> records;
        int status;
    } cases[] = {
        {"client cannot connect", kSourceNoServer, pp::tapop::kOk, 37, -1, {{0, 16, 0, "TARN3"}}, kSpecNoServer},
        {"client in use on another server",
         kSourceInUseElsewhere,
         pp::tapop::kOk,
         37,
         -1,
         {{0, 16, 0, "TARN3"}},
         kSpecOtherServerInUse},
        {"no reply", 0, pp::tapop::kErrCommsFailure, 37, -1, {}, kSpecNoServer},
        {"server not configured", 0, pp::tapop::kErrNoChain, 37, -1, {}, kSpecServerNotInitialised},
        {"too much information", 0, pp::tapop::kErrTooManyDrivers, 37, -1, {}, kSpecTooMuchDriverInfo},
        {"other server error", 0, pp::tapop::kErrClosedConnection, 37, -1, {}, kSpecServerError},
        {"server too old", 0, pp::tapop::kOk, 18, -1, {{0, 16, 0, "TARN3"}}, kSpecServerTooOld},
        {"count beyond what was asked", 0, pp::tapop::kOk, 37, 101, {{0, 16, 0, "TARN3"}}, kSpecTooMuchDriverInfo},
        {"driver only on another TAP", 0, pp::tapop::kOk, 37, -1, {{1, 16, 0, "TARN3"}}, kSpecDriverNotOnServer},
        {"name differs in case", 0, pp::tapop::kOk, 37, -1, {{0, 16, 0, "tarn3"}}, kSpecDriverNotOnServer},
        {"driver file older than required", 0, pp::tapop::kOk, 37, -1, {{0, 17, 0, "TARN3"}}, kSpecDriverFileTooOld},
    };
    // Every field that the rows vary is set again in each round, so no failure carries over into
    // the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_server.initialiseResult = c.initialiseResult;
        g_server.error = c.error;
        g_server.version = c.version;
        g_server.reportedCount = c.reportedCount;
        g_server.records = c.records;
        // A marker that is never followed. It shows that a failed rebuild writes null to the
        // caller's pointer instead of leaving it as it was.
        DriverListEntry* list = reinterpret_cast<DriverListEntry*>(1);
        EXPECT_EQ(Rebuild(&list), c.status);
        EXPECT_EQ(list, nullptr);
        DriverListEntry* kept = nullptr;
        // The failure is remembered: asking for the list afterwards gives the same status again,
        // not the list of an earlier success.
        EXPECT_EQ(WinRDISpecifics_GetDriverList(specifics_, &kept), c.status);
        EXPECT_EQ(kept, nullptr);
    }
}

// The server always lists TARN3 on the right TAP and requires version 16, so the file alone
// decides each result: version 16 passes and 15 is too old.
TEST_F(DriverListTest, DriverFileChecks) {
    struct Case {
        const char* driver;
        FakeFile file;
        int status;
    } cases[] = {
        {"TARN3", {'7', 16, false, 1}, kSpecDriverFileMissing},
        {"TARN3", {'7', 16, false, 2}, kSpecDriverFileBad},
        {"TARN3", {'7', 16, false, 3}, kSpecOutOfMemory},
        {"TARN3", {'F', 16, false, 0}, kSpecNotTarnCore},
        {"TARN3", {'F', 15, false, 0}, kSpecNotTarnCore},  // the type is refused before the version
        {"TARN3", {'P', 16, false, 0}, 0},                 // a coprocessor's driver: the agent core refuses it at open
        {"TARN3", {'9', 15, false, 0}, kSpecDriverFileTooOld},
        {"TARN3", {'9', 16, true, 0}, 0},  // big-endian file: version read in its byte order
    };
    g_server.records = {{0, 16, 0, "TARN3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        g_files["TARN3"] = c.file;
        EXPECT_EQ(Rebuild(), c.status);
    }
}

// The configured driver's type is refused as the context's type question says: a type a
// registry line makes foreign is refused, and without a question no type is.
DriverTypeFacts FixtureTypes(uint8_t type) {
    // Makes 'Q' foreign. The first argument is empty, so 'F', which DAD_DriverType has refused for
    // the configured driver, is not foreign by this answer.
    static const OtherDriverTypeLine kLines[] = {{'Q', DriverKind::kForeign, "Fixture device"}};
    return DAD_DriverTypeIn({}, kLines, type);
}

// The cases cross over on purpose: 'Q' is refused with FixtureTypes but accepted with
// DAD_DriverType, and 'F' passes both with FixtureTypes and with no question at all. A type fixed
// in the rebuild itself would fail one of them.
TEST_F(DriverListTest, TheTypeRefusedIsTheOneTheRegistrySaysIsForeign) {
    g_server.records = {{0, 16, 0, "TARN3"}};
    const struct {
        DriverTypeQuery types;
        char type;
        int status;
    } cases[] = {
        {FixtureTypes, 'Q', kSpecNotTarnCore}, {FixtureTypes, 'F', 0}, {nullptr, 'F', 0}, {DAD_DriverType, 'Q', 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The type question is handed over when a context is made, so each case needs a new pair.
        // They go into the fixture's members, which leaves the last pair for TearDown; root_
        // outlives the configurations and is used again.
        WinRDIConfig_Finalise(config_);
        WinRDISpecifics_Finalise(specifics_);
        specifics_ = NewSpecifics(c.types);
        config_ = WinRDIConfig_Initialise(specifics_, nullptr, nullptr);
        WinRDIConfig_SetToolConf(config_, root_);
        g_files["TARN3"] = {c.type, 16, false, 0};
        EXPECT_EQ(Rebuild(), c.status);
    }
}

TEST_F(DriverListTest, DriverNamesThatAreNoPlainIdentifierNeverBecomeFileNames) {
    // Configured driver with a path in its name: refused as a missing file, never read.
    ToolConf_UpdateTagged(root_, "Polyprobe_Driver0_Name", "../../etc/TARN3");
    // The server lists the very same name, so the refusal comes from the name's form and not from
    // a driver that the server lacks.
    g_server.records = {{0, 16, 0, "../../etc/TARN3"}};
    EXPECT_EQ(Rebuild(), kSpecDriverFileMissing);
    EXPECT_TRUE(g_filesAsked.empty());
    // Another driver of the TAP with such a name is listed with an unknown type.
    ToolConf_UpdateTagged(root_, "Polyprobe_Driver0_Name", "TARN3");
    // Odd names beside the configured driver do not fail the rebuild, unlike an odd name of the
    // configured driver itself.
    g_server.records = {{0, 16, 0, "TARN3"}, {0, 16, 0, "a/b"}, {0, 16, 0, ""}};
    DriverListEntry* list = nullptr;
    ASSERT_EQ(Rebuild(&list), 0);
    ASSERT_NE(list->devices, nullptr);
    EXPECT_EQ(list->devices->type, ' ');
    for (const std::string& asked : g_filesAsked) EXPECT_TRUE(ppd::IsPlainDriverName(asked.c_str())) << asked;
    // Underscore and hyphen are allowed in a name; a space, either kind of slash, two dots and the
    // empty string are not.
    struct Case {
        const char* name;
        bool plain;
    } names[] = {{"TARN3", true}, {"tarn_5-rev2", true}, {"", false},    {"a b", false},
                 {"..", false},   {"x/y", false},        {"x\\y", false}};
    for (const Case& c : names) EXPECT_EQ(ppd::IsPlainDriverName(c.name), c.plain) << c.name;
}

TEST_F(DriverListTest, UnconfiguredServerOrDriverGivesEight) {
    ToolConf_Delete(root_, "Polyprobe_Server_Location");
    EXPECT_EQ(Rebuild(), kSpecNotConfigured);
    // The server is put back first, so that the second rebuild can fail only for the missing
    // driver name.
    ToolConf_UpdateTagged(root_, "Polyprobe_Server_Location", "benchhost");
    ToolConf_Delete(root_, "Polyprobe_Driver0_Name");
    EXPECT_EQ(Rebuild(), kSpecNotConfigured);
    // Both settings are checked before the server is contacted, so an incomplete configuration
    // never makes the client connect.
    EXPECT_EQ(g_server.initialiseCalls, 0);
}

// The configuration is complete here. A missing source gives the same status as a server that does
// not answer.
TEST_F(DriverListTest, WithoutADriverSourceNoServerCanBeReached) {
    WinRDISpecifics_SetDriverSource(specifics_, nullptr, nullptr);
    EXPECT_EQ(Rebuild(), kSpecNoServer);
}

// Every rebuild asks the source to make the client ready, and never closes it itself: whether a
// client in use keeps its connections is the source's to decide.
TEST_F(DriverListTest, EveryRebuildMakesTheClientReadyAndNoneClosesIt) {
    g_server.records = {{0, 16, 0, "TARN3"}};
    ASSERT_EQ(Rebuild(), 0);
    ASSERT_EQ(Rebuild(), 0);
    EXPECT_EQ(g_server.initialiseCalls, 2);
    EXPECT_EQ(g_server.finaliseCalls, 0);
}

// Unlike a rebuild, this query keeps the drivers of other TAPs: TAP 0 and TAP 1 each get an entry
// in the next chain, with the TAP's further drivers below it as devices. The caller gets a list of
// its own and frees it.
TEST_F(DriverListTest, ServerQueryListsEveryTapAndMarksTheConfiguredDriver) {
    g_server.records = {{0, 16, 1, "TARN3"}, {1, 16, 0, "TARN5"}, {0, 16, 1, "KRX"}, {1, 16, 0, "x/y"}};
    ASSERT_EQ(Rebuild(), 0);  // the configured driver is TARN3 on TAP 0 of "benchhost"
    // Connects first, so that the query has a mark of ours to carry over into its new list.
    WinRDISpecifics_InformConnected(specifics_, 1);
    DriverListEntry* list = nullptr;
    // Differs from the configured "benchhost" only in case: it counts as the same server for the
    // marks, yet reaches the client exactly as written.
    ASSERT_EQ(WinRDISpecifics_GetServerDriverDetails(specifics_, config_, "BENCHHOST", &list), 0);
    EXPECT_EQ(g_serverAsked, "BENCHHOST");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, "TARN3");
    EXPECT_EQ(list->flags, kDriverBusy | kDriverOnConfiguredTap | kDriverConnectedByUs);
    ASSERT_NE(list->devices, nullptr);
    EXPECT_STREQ(list->devices->name, "KRX");
    EXPECT_EQ(list->devices->flags, kDriverBusy | kDriverOnConfiguredTap | kDriverConnectedByUs);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->name, "TARN5");
    // TARN5 is on TAP 1 and reported as free, so neither the configured TAP nor our connection
    // marks it.
    EXPECT_EQ(list->next->flags, 0u);
    EXPECT_EQ(list->next->type, '9');
    ASSERT_NE(list->next->devices, nullptr);
    EXPECT_EQ(list->next->devices->type, ' ');  // not a plain name: never a file name
    Driver_Free(list);
    // Another server: nothing is marked.
    ASSERT_EQ(WinRDISpecifics_GetServerDriverDetails(specifics_, config_, "otherhost", &list), 0);
    // Busy stays because it comes from the server's own record; the other two marks depend on the
    // server being the configured one.
    EXPECT_EQ(list->flags, kDriverBusy);
    Driver_Free(list);
    // "localhost" goes through the agent's own client by name; the current server name is never
    // changed for it, not even meanwhile (the agent's calls may read it).
    WinRDISpecifics_SetDriverSource(specifics_, &kLocalOnlySource, &g_client);
    // Emptied first, so the name checked below can only have been recorded by the query that
    // follows.
    g_currentDuringQuery.clear();
    ASSERT_EQ(WinRDISpecifics_GetServerDriverDetails(specifics_, config_, "localhost", &list), 0);
    Driver_Free(list);
    EXPECT_EQ(g_serverAsked, "localhost");
    EXPECT_EQ(g_currentDuringQuery, "benchhost");
    const char* server = nullptr;
    GetServerName(specifics_, &server);
    EXPECT_STREQ(server, "benchhost");
    EXPECT_EQ(WinRDISpecifics_GetServerDriverDetails(specifics_, config_, "otherhost", &list), kSpecNoServer);
    g_server.version = 18;
    EXPECT_EQ(WinRDISpecifics_GetServerDriverDetails(specifics_, config_, "localhost", &list), kSpecServerTooOld);
    // The pointer still held the address of a list freed above, so null here shows that a failed
    // query overwrites it.
    EXPECT_EQ(list, nullptr);
}

// Case does not matter, and "localhost" equals this computer's own host name whichever of the two
// comes first. A null name matches nothing, not even "localhost".
TEST(SameServer, NamesAndThisComputer) {
    char host[256] = {};
    // One byte is held back from the zeroed buffer because gethostname need not terminate a name
    // that it cuts short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_TRUE(WinRDISpecifics_IsSameServer("benchhost", "BenchHost"));
    EXPECT_FALSE(WinRDISpecifics_IsSameServer("benchhost", "otherhost"));
    EXPECT_TRUE(WinRDISpecifics_IsSameServer("localhost", host));
    EXPECT_TRUE(WinRDISpecifics_IsSameServer(host, "LOCALHOST"));
    EXPECT_FALSE(WinRDISpecifics_IsSameServer("localhost", "not-this-computer.example"));
    EXPECT_FALSE(WinRDISpecifics_IsSameServer(nullptr, "localhost"));
}

// Before a rebuild there is no message and the buffer is left alone, and the current server is
// "localhost" although the toolconf already names "benchhost": the rebuild is what takes the
// configured name over.
TEST_F(DriverListTest, DefaultStatusMessageAndServerName) {
    char buffer[64] = "untouched";
    EXPECT_EQ(WinRDISpecifics_GetDefaultStatusMessage(specifics_, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");
    const char* server = nullptr;
    GetServerName(specifics_, &server);
    EXPECT_STREQ(server, "localhost");
    // The record and the configured position both move to TAP 3, since a driver on another TAP
    // would not be found and there would be no message.
    g_server.records = {{3, 16, 0, "TARN3"}};
    ToolConf_UpdateTagged(root_, "Polyprobe_Tap0_Position", "3");
    ASSERT_EQ(Rebuild(), 0);
    EXPECT_EQ(WinRDISpecifics_GetDefaultStatusMessage(specifics_, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "benchhost: TAP 3, TARN3");
    // A current server name is cut at 100 characters, so 100 of these 150 letters remain.
    SetCurrentServerName(specifics_, std::string(150, 's').c_str());
    GetServerName(specifics_, &server);
    EXPECT_EQ(std::string(server), std::string(100, 's'));
}

// The folder, a leading "lib" and the ".so" ending with whatever follows it are dropped, in either
// case of letters. What is left gets a capital first letter and small ones after it, except for
// the first "dad": MYDADPROBE gives MyDADprobe. Null and empty paths give the default name.
TEST(AgentProductName, FromTheLibraryFileName) {
    WinRDISpecificsContext* context = WinRDISpecifics_Initialise(DAD_DriverType, nullptr);
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/lib/polyprobe/libPolyprobe.so", "Polyprobe"},
        {"/tools/Polyprobe.so", "Polyprobe"},
        {"libPolyprobe.so.1", "Polyprobe"},
        {"/x/MYDADPROBE.SO", "MyDADprobe"},  // first "dad" in capitals
        {"/x/libdad.so", "DAD"},
        {nullptr, "Polyprobe"},
        {"", "Polyprobe"},
    };
    for (const Case& c : cases) EXPECT_STREQ(WinRDISpecifics_GetDefaultProductName(context, c.path), c.name);
    WinRDISpecifics_Finalise(context);
}

TEST(AgentVersionOverride, RegistryValueWinsOverTheToolconfChoice) {
    // Keep the developer's own settings files out of the way.
    setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-test", 1);
    setenv("POLYPROBE_MACHINE_CONFIG", "/nonexistent/polyprobe-test/machine.ini", 1);
    WinRDISpecificsContext* specifics = WinRDISpecifics_Initialise(DAD_DriverType, nullptr);
    WinRDIConfigContext* config = WinRDIConfig_Initialise(specifics, nullptr, nullptr);
    toolconf root = ToolConf_New(-1);
    ToolConf_UpdateTagged(root, "Polyprobe_DLL_Settings", "2");  // RDI 1.5 chosen
    WinRDIConfig_SetToolConf(config, root);
    // Carries the toolconf choice over to the context, where "2" counts as 150. That is the answer
    // for as long as the registry value is absent or not accepted.
    WinRDISpecifics_UpdateToolconfVersionOverride(specifics, config);
    struct Case {
        const char* registry;
        int expected;
    } cases[] = {{nullptr, 150}, {"151", 151}, {"1.51", 151}, {"1.50", 150}, {"150", 150}, {"152", 150}, {"", 150}};
    // 151 is accepted with or without the point. "152" and the empty value are not versions that
    // can be chosen, so they fall back to the toolconf's 150 like an unset value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry != nullptr ? c.registry : "unset");
        if (c.registry)
            setenv("POLYPROBE_POLYPROBE_USERDIVERSION", c.registry, 1);
        else
            unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
        // One context gives a different answer after each change of the environment, so the value
        // is looked up on every call and not kept from initialisation.
        EXPECT_EQ(WinRDISpecifics_GetVersionOverride(specifics), c.expected);
    }
    unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
    WinRDIConfig_Finalise(config);
    WinRDISpecifics_Finalise(specifics);
    ToolConf_Reset(root);
}

TEST(DriverListEntries, AddAndFree) {
    DriverListEntry* list = nullptr;
    ASSERT_EQ(Driver_Add(&list, "A", 1, '7', 4, 16), 0);
    ASSERT_EQ(Driver_Add(&list, "B", 2, '9', 0, 16), 0);
    // Devices are a list of the same entries, so Driver_Add can append to an entry's devices
    // pointer just as to the head of the main list.
    ASSERT_EQ(Driver_Add(&list->devices, "KRX", 1, 'F', 4, 16), 0);
    EXPECT_STREQ(list->name, "A");
    EXPECT_STREQ(list->next->name, "B");  // appended at the end
    // Without a list to append to, the call fails with 1.
    EXPECT_EQ(Driver_Add(nullptr, "C", 0, '7', 0, 0), 1);
    Driver_Free(list);  // frees devices and names too (checked by the leak checker)
    // Freeing a null list is allowed, so callers need no check after a failed query.
    Driver_Free(nullptr);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/ppd/ppd_crc.h"
#include "agent/ppd/ppd_file.h"

namespace {

// A 64-byte driver image: the header alone, little-endian, with a correct CRC.
std::vector<uint8_t> HeaderImage(const char* name, char family, uint16_t version) {
    std::vector<uint8_t> image(64, 0);
    // Writes the lowest byte first: 64 becomes 40 00 00 00.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, 0x01234567);
    put32(4, 64);
    // The length is not checked. The name starts at byte 12 and the version at byte 40, so a name
    // must stay below 28 bytes to keep its terminating zero.
    std::memcpy(&image[12], name, std::strlen(name));
    image[40] = static_cast<uint8_t>(version & 0xFF);
    image[41] = static_cast<uint8_t>(version >> 8);
    image[48] = static_cast<uint8_t>(family);
    // Has to come after all the other fields are written. The sum covers the whole image while its
    // own two bytes, 58 and 59, are still zero.
    uint16_t crc = ppd::crc16(image.data(), image.size(), 0);
    image[58] = static_cast<uint8_t>(crc & 0xFF);
    image[59] = static_cast<uint8_t>(crc >> 8);
    return image;
}

// Runs the rebuild over real files: only the server is faked, so the path setting, the file names
// and the header check are exercised together.
TEST(DriverListWithDriverFiles, ReadsHeadersFromThePpdPathSetting) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/pp-ppd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    for (auto [name, family, version] : {std::tuple{"TARN3", '7', 16}, std::tuple{"KRX", 'F', 16}}) {
        std::vector<uint8_t> image = HeaderImage(name, family, static_cast<uint16_t>(version));
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before anything reads it.
        std::ofstream(dir + "/" + name + ".ppd", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-test", 1);
    // Must be set before the context is made, as the folder is read during its initialisation and
    // not at the rebuild.
    setenv("POLYPROBE_POLYPROBE_PPDPATH", dir.c_str(), 1);
    // This test does not use the fixture, so it has to clear what earlier tests left in the global
    // fake server. GONE is listed by the server but has no file on purpose.
    g_server = FakeServer{};
    g_server.records = {{1, 16, 0, "TARN3"}, {1, 16, 0, "KRX"}, {1, 16, 0, "GONE"}};
    // A new context reads "ppdpath" into the store it is given and has the real .ppd reader.
    ppd::DriverFileStore driverFiles;
    // The context works with driverFiles, which is declared first and so outlives the context's
    // finalisation below.
    WinRDISpecificsContext* specifics = WinRDISpecifics_Initialise(DAD_DriverType, &driverFiles);
    std::string directory;
    EXPECT_TRUE(driverFiles.ReturnPpdFilePath(&directory));
    EXPECT_EQ(directory, dir);
    WinRDISpecifics_SetDriverSource(specifics, &kFakeSource, nullptr);
    WinRDIConfigContext* config = WinRDIConfig_Initialise(specifics, nullptr, nullptr);
    toolconf root = ToolConf_New(-1);
    ToolConf_UpdateTagged(root, "Polyprobe_Server_Location", "localhost");
    ToolConf_UpdateTagged(root, "Polyprobe_Driver0_Name", "TARN3");
    ToolConf_UpdateTagged(root, "Polyprobe_Tap0_Position", "1");
    WinRDIConfig_SetToolConf(config, root);
    DriverListEntry* list = nullptr;
    EXPECT_EQ(WinRDISpecifics_RebuildDriverList(specifics, config, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, '7');
    ASSERT_NE(list->devices, nullptr);
    EXPECT_EQ(list->devices->type, 'F');
    ASSERT_NE(list->devices->next, nullptr);
    EXPECT_EQ(list->devices->next->type, ' ');  // no driver file: still listed
    // A configured driver without its file.
    ToolConf_UpdateTagged(root, "Polyprobe_Driver0_Name", "GONE");
    // The server does list GONE on TAP 1, so the status stands for the absent file and not for a
    // driver the server lacks. As a mere device the same driver was accepted above.
    EXPECT_EQ(WinRDISpecifics_RebuildDriverList(specifics, config, &list), kSpecDriverFileMissing);
    WinRDIConfig_Finalise(config);
    WinRDISpecifics_Finalise(specifics);
    ToolConf_Reset(root);
    unsetenv("POLYPROBE_POLYPROBE_PPDPATH");
    // rmdir removes only an empty folder, so both driver files go first.
    unlink((dir + "/TARN3.ppd").c_str());
    unlink((dir + "/KRX.ppd").c_str());
    rmdir(dir.c_str());
}

}  // namespace
