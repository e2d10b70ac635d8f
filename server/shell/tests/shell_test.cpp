/*
 * Tests the server's shell: applying a configuration, tracking connections, the run-control table,
 * the log, engine notices, and the parsing of command lines and device lists. Most document tests
 * follow one path: Configure fills the document's configuration, ApplyConfiguration checks it and
 * calls the configureTAPs callback, and the test reads back what the callback, the engine or the
 * peers' driver list received. The fixture's callback only records its arguments and returns a
 * chosen result, so a refusal by the engine can be staged. The ShellWindow tests run a window
 * thread, so they touch its document through Call and wait with Sync before checking.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/engine/engine.h"
#include "server/engine/notify.h"
#include "server/engine/service/service.h"
#include "server/engine/sync_start.h"
#include "server/shell/document.h"
#include "server/shell/run_control.h"
#include "server/shell/shell.h"

namespace fs = std::filesystem;

namespace {

// Builds one driver record. The IR length is not part of it: it goes into the separate
// driverIRLength vector at the same index, so the two lists of a test must be kept in step.
shell::DriverRecord Rec(uint8_t tap, const std::string& name, uint8_t version = 0, const std::string& options = "") {
    shell::DriverRecord r;
    r.tapPosition = tap;
    r.name = name;
    r.versionRequired = version;
    r.options = options;
    return r;
}

// Fixture with one engine, one document and one published driver list. Both callbacks write into
// members of the fixture, which a test inspects after the call under test.
class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Messages are collected in order instead of being shown, so a test can check both the
        // text and how many there were.
        doc_.showMessage = [this](const std::string& t) { messages_.push_back(t); };
        doc_.configureTAPs = [this](uint32_t n, const uint8_t* ir, uint8_t identify, engine::DeviceIdentity*,
                                    uint8_t driverCount, const char* const* names) {
            // Lengths and names are copied out of the caller's arrays, because the tests compare
            // them after ApplyConfiguration has returned.
            passed_.assign(ir, ir + n);
            identify_ = identify;
            names_.assign(names, names + driverCount);
            // Read at the time of the call, so a test changes the engine's answer by assigning
            // engineResult_, without installing a new callback.
            return engineResult_;
        };
        // All three switches start at 0; a test that needs log display or the log file turns on
        // its own switch.
        engine::service::Switches(engine_).display = 0;
        engine::service::Switches(engine_).menu = 0;
        engine::service::Switches(engine_).remote = 0;
    }
    // Replaces the whole configuration but does not apply it. The reset comes first, since it
    // would otherwise wipe the lists just assigned; it also keeps cases run in a loop from
    // inheriting each other's settings.
    void Configure(std::vector<shell::DriverRecord> drivers, std::vector<uint8_t> ir) {
        doc_.ResetConfiguration(true);
        doc_.config.drivers = std::move(drivers);
        doc_.config.driverIRLength = std::move(ir);
    }

    // Declared before the engine and the document because both are constructed with its address.
    // Members are destroyed in reverse order, so the document goes first, then the engine, then
    // this list.
    shell::PublishedDriverList drivers_;
    engine::Engine engine_{&drivers_};
    shell::ServerDocument doc_{engine_, &drivers_};
    std::vector<std::string> messages_;
    std::vector<uint8_t> passed_;
    std::vector<std::string> names_;
    uint8_t identify_ = 0;
    TAPOp_Error engineResult_ = pp::tapop::kOk;
};

TEST_F(DocumentTest, ApplyPassesTheChainAndReportsEveryFailure) {
    // Success: IR lengths in TAP order; a second driver of IR length 0 shares its TAP.
    Configure({Rec(1, "B"), Rec(0, "A"), Rec(0, "Marlin"), Rec(2, "C")}, {5, 4, 0, 6});
    // Comes out as the identify argument of the callback, which the check on identify_ below
    // confirms.
    doc_.config.readCoreInfo = 1;
    ASSERT_EQ(doc_.ApplyConfiguration(), 1);
    // The file order is TAP 1, 0, 0, 2 with lengths 5, 4, 0, 6. Sorted by TAP, with the
    // zero-length Marlin adding nothing, the chain is 4, 5, 6: three TAPs from four drivers.
    EXPECT_EQ(passed_, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(names_, (std::vector<std::string>{"B", "A", "Marlin", "C"})) << "the driver table in file order";
    EXPECT_EQ(identify_, 1);
    EXPECT_EQ(doc_.config.engineTAPCount, 3u);
    EXPECT_TRUE(messages_.empty());

    // One refused configuration. The engine field is what the callback would answer: with kOk the
    // refusal has to come from the document's own checks, with an error it comes from the engine's
    // result.
    struct Case {
        std::vector<shell::DriverRecord> drivers;
        std::vector<uint8_t> ir;
        TAPOp_Error engine;
        std::string message;
    };
    // The same kErrIRLength result gives two texts. With lengths {4, 70} the document finds the
    // device above 63 bits and names TAP 1; with {4} no single device is too long, so the text
    // speaks of the combined length.
    const Case cases[] = {
        {{Rec(0, "A"), Rec(0, "B")},
         {4, 5},
         pp::tapop::kOk,
         "There was more than one device with non-zero instruction register length attached to TAP 0."},
        {{Rec(3, "A")}, {4}, pp::tapop::kOk, "Expected definition for TAPS 0, 1, 2 were not found."},
        {{Rec(0, "A"), Rec(2, "B")}, {4, 4}, pp::tapop::kOk, "Expected definition for TAP 1 was not found."},
        // The engine refuses a chain above 255 bits, and one device above 63 bits with the same result.
        {{Rec(0, "A")},
         {4},
         pp::tapop::kErrIRLength,
         "The combined length of all the devices' IRs must be <= 255 bits"},
        {{Rec(0, "A"), Rec(1, "B")},
         {4, 70},
         pp::tapop::kErrIRLength,
         "The instruction register of the device on TAP 1 is 70 bits long; at most 63 bits are allowed."},
        {{Rec(0, "A")}, {4}, pp::tapop::kErrTooManyTAPs, "The JTAG chain must hold between 1 and 64 TAPs."},
        // A TAP with only drivers of IR length 0 is refused before the engine: left out of the chain it
        // would move TAP 2 to the engine's position 1.
        {{Rec(0, "A"), Rec(1, "Marlin"), Rec(2, "C")},
         {4, 0, 6},
         pp::tapop::kOk,
         "No device with a non-zero instruction register length was attached to TAP 1."},
        {{Rec(0, "Marlin")},
         {0},
         pp::tapop::kOk,
         "No device with a non-zero instruction register length was attached to TAP 0."},
        {{Rec(0, "A")},
         {4},
         pp::tapop::kErrTargetPowerOff,
         "TAP configuration failed.  Please check that the target hardware and the Polyprobe unit are properly "
         "connected and powered up."},
        {{Rec(0, "A")},
         {4},
         pp::tapop::kErrInterfaceTimeout,
         "TAP configuration failed.  Please check that the target hardware and the Polyprobe unit are properly "
         "connected and powered up."},
        {{Rec(0, "A")},
         {4},
         pp::tapop::kErrConnectionOpen,
         "An error occurred whilst attempting to set up the TAP configuration."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        messages_.clear();
        // A marker that is no IR length used in the cases. If the callback ran, it would overwrite
        // the marker, so finding it unchanged proves that the chain was refused earlier.
        passed_ = {0xEE};
        engineResult_ = c.engine;
        Configure(c.drivers, c.ir);
        EXPECT_EQ(doc_.ApplyConfiguration(), 0);
        if (c.engine == pp::tapop::kOk) {
            EXPECT_EQ(passed_, std::vector<uint8_t>{0xEE}) << "the engine is not asked";
        }
        // Exactly one message per failure. The assertion stops the test here if there is none, so
        // the index below stays within the vector.
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0], c.message);
    }
}

// What the engine's peers are offered: the table of the configuration in force, each driver's
// connection state decided from the engine's open connections as the window's TAP lists decide it.
TEST_F(DocumentTest, ThePeersDriverListFollowsTheConfigurationAndTheOpenConnections) {
    // Renders the peers' list as text, one "tap:name=flag " item per driver with a trailing space.
    // The absence of a configuration gives "none", which keeps it apart from a configured but
    // empty list, which would give an empty string.
    auto states = [this](const std::vector<engine::OpenDriverConnection>& open) {
        std::string out;
        const engine::DriverList list = drivers_.CurrentDriverList(open);
        // The explicit std::string matters: the lambda's return type is deduced, and both return
        // statements must yield the same type.
        if (!list.configured) return std::string("none");
        for (const engine::DriverListEntry& e : list.drivers)
            out += std::to_string(e.tapPosition) + ":" + e.name + "=" + (e.connected ? "1 " : "0 ");
        return out;
    };
    EXPECT_EQ(states({}), "none") << "nothing before a load";
    Configure({Rec(0, "Core", 2, "fast"), Rec(0, "Marlin"), Rec(1, "Bscan"), Rec(2, "Twin"), Rec(2, "Twin")},
              {4, 0, 5, 6, 0});
    ASSERT_EQ(doc_.ApplyConfiguration(), 1);
    EXPECT_EQ(states({}), "none") << "applied, but not loaded yet";
    // Publishing is a separate step after applying. Only when the configuration is marked as
    // loaded do the peers see the table.
    doc_.SetConfigLoaded(true);

    // A set of open connections and the list text expected for it. The configuration stays the
    // same across the cases, so the flags depend on the open connections alone.
    struct Case {
        const char* what;
        std::vector<engine::OpenDriverConnection> open;
        std::string states;
    };
    // In the last case a single connection to Twin on TAP 2 marks both Twin entries as connected,
    // since the lookup by name stops at the first of them.
    const Case cases[] = {
        {"no connection", {}, "0:Core=0 0:Marlin=0 1:Bscan=0 2:Twin=0 2:Twin=0 "},
        {"a connection's driver name is matched without case",
         {{0, "core", 7}},
         "0:Core=1 0:Marlin=0 1:Bscan=0 2:Twin=0 2:Twin=0 "},
        {"on another TAP, of an unlisted driver, or beyond the 64 TAPs: nothing",
         {{1, "Core", 3}, {0, "Other", 4}, {64, "Bscan", 5}},
         "0:Core=0 0:Marlin=0 1:Bscan=0 2:Twin=0 2:Twin=0 "},
        // The lists compare the name exactly when they say whether a driver is free, and the first
        // entry of a name speaks for every entry of that name.
        {"one of two same-named drivers in use", {{2, "Twin", 1}}, "0:Core=0 0:Marlin=0 1:Bscan=0 2:Twin=1 2:Twin=1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(states(c.open), c.states);
    }

    // The engine answers its peers from the same list.
    std::vector<uint8_t> area(5 * engine::kDrvDetailsBytes);
    // The count passed in matches the five records the buffer has room for, and the five
    // configured drivers fill it exactly.
    uint32_t count = 5, version = 0;
    ASSERT_EQ(engine::TAPOp_GetDriverDetails(engine_, area.data(), &count, &version), pp::tapop::kOk);
    EXPECT_EQ(count, 5u);
    // These offsets lie in the first record, Core: its required version 2 is at byte 1, and its
    // options text "fast" starts after three leading bytes and the fixed-width name field.
    EXPECT_EQ(area[1], 2) << "required version";
    EXPECT_STREQ(reinterpret_cast<const char*>(&area[3 + engine::kDrvDetailsNameBytes]), "fast");

    doc_.ResetConfiguration(true);
    EXPECT_EQ(states({}), "none") << "a reset takes the table away";
    // A table has to be in force again here, otherwise the "none" seen after creating the second
    // document would prove nothing.
    Configure({Rec(0, "Core")}, {4});
    ASSERT_EQ(doc_.ApplyConfiguration(), 1);
    doc_.SetConfigLoaded(true);
    {
        // Shares the engine and the published list with doc_. Creating it withdraws the table doc_
        // had published, and its end does not bring that table back.
        shell::ServerDocument other(engine_, &drivers_);
        EXPECT_EQ(states({}), "none") << "a new document starts without a configuration";
    }
    EXPECT_EQ(states({}), "none") << "nor is one offered once the document has gone";
}

TEST_F(DocumentTest, AConnectionLandsOnTheFirstRunControlRecordOfItsTapAndName) {
    Configure({Rec(0, "Core", 2, "fast"), Rec(0, "Marlin"), Rec(1, "Bscan")}, {4, 0, 5});
    ASSERT_EQ(doc_.ApplyConfiguration(), 1);
    doc_.OnConnectionOpened(0, "dbg", "core", 7);  // bookkeeping ignores case
    // Record 0 takes the connection although the name was given as "core". Marlin sits on the same
    // TAP, but its name does not match.
    EXPECT_EQ(doc_.runControl.GetRunControlDevice(0)->connectionId, 7u);
    // Set by hand to a non-zero value, so that the check after the close shows it being cleared
    // along with the connection.
    doc_.runControl.GetRunControlDevice(0)->displayState = 2;
    doc_.OnConnectionClosed(0, 7);
    // All bits set means no connection. The engine's own table holds the same state as the signed
    // value -1.
    EXPECT_EQ(doc_.runControl.GetRunControlDevice(0)->connectionId, 0xFFFFFFFFu);
    EXPECT_EQ(doc_.runControl.GetRunControlDevice(0)->displayState, 0u);
}

// What the engine's synchronised start reads: every change of the document's run-control table.
std::vector<engine::RunControlDevice> EngineTable(engine::Engine& eng) {
    // The table is copied inside the callback, so the result is a snapshot. After each change to
    // the document a test has to call this again to see the effect.
    std::vector<engine::RunControlDevice> out;
    engine::WithRunControlDevices(eng, [&](std::vector<engine::RunControlDevice>& t) { out = t; });
    return out;
}

TEST_F(DocumentTest, RunControlReachesTheEngineOnEveryChange) {
    // Core1 and Marlin share TAP 1, so three records stand on two TAPs. The engine counts from the
    // other end: slot 0 becomes 2 - 1 - 0 = 1 and slot 1 becomes 0.
    Configure({Rec(0, "Core0"), Rec(1, "Core1"), Rec(1, "Marlin")}, {4, 5, 0});
    ASSERT_EQ(doc_.ApplyConfiguration(), 1);
    std::vector<engine::RunControlDevice> t = EngineTable(engine_);
    ASSERT_EQ(t.size(), 3u) << "built and handed over with the configuration";
    EXPECT_EQ(t[0].tapNumber, 1) << "TAP slot 0 of two is the engine's index 1 (from TDO)";
    EXPECT_EQ(t[1].tapNumber, 0);
    EXPECT_EQ(t[2].driverName, "Marlin");
    EXPECT_EQ(t[0].syncStart, 0u);
    EXPECT_TRUE(t[0].dependants.empty()) << "Independent after a load";
    // The engine's record points at the settings inside the document's own record, not at a copy.
    // Rebuilding or moving the document's records therefore needs a new hand-over to the engine.
    EXPECT_EQ(t[0].deviceList, &doc_.runControl.GetRunControlDevice(0)->settings);

    // In mode 1 every record depends on all the others: record 1 of three gets {0, 2}, its own
    // index left out.
    doc_.SetRunControlMode(1);
    t = EngineTable(engine_);
    EXPECT_EQ(t[1].stopMode, 1u);
    EXPECT_EQ(t[1].syncStart, 1u);
    EXPECT_EQ(t[1].dependants, (std::vector<uint32_t>{0, 2}));
    // Synchronised start stays on in mode 2; what the engine loses is the list of dependants,
    // which it receives as empty.
    doc_.SetRunControlMode(2);
    t = EngineTable(engine_);
    EXPECT_EQ(t[1].syncStart, 1u);
    EXPECT_TRUE(t[1].dependants.empty()) << "mode 2 leaves the array but counts no dependants";
    doc_.SetRunControlMode(7);
    EXPECT_EQ(doc_.config.runControlMode, 2u) << "an unknown mode changes nothing";

    doc_.SetSyncStopPollRate(60);
    EXPECT_EQ(engine::RunControlPollRate(engine_), 60u);
    doc_.SetSyncStopPollRate(50);

    // Connections: the engine's display state comes back on its redraw notice; a close clears it.
    doc_.OnConnectionOpened(1, "dbg", "CORE1", 5);
    EXPECT_EQ(EngineTable(engine_)[1].connectionId, 5);
    // Plays the engine's part by changing the view state in the engine's table. The document's
    // displayState follows only once RefreshRunControlDisplayStates has copied it over.
    engine::WithRunControlDevices(engine_, [](std::vector<engine::RunControlDevice>& d) { d[1].viewState = 2; });
    doc_.RefreshRunControlDisplayStates();
    EXPECT_EQ(doc_.runControl.GetRunControlDevice(1)->displayState, 2u);
    // The close works in both directions: it removes the connection and also clears the view state
    // just set in the engine's table.
    doc_.OnConnectionClosed(1, 5);
    t = EngineTable(engine_);
    EXPECT_EQ(t[1].connectionId, -1);
    EXPECT_EQ(t[1].viewState, 0u);

    doc_.ResetConfiguration(true);
    EXPECT_TRUE(EngineTable(engine_).empty()) << "freed with the configuration";
}

TEST_F(DocumentTest, OutputBitSettingsReachTheEngineSnapshot) {
    // For outputs 1 and 2 the second argument comes back as s and the third as t, so output 1
    // reads 3 and 1. The call for output 3 must leave both pairs as they are.
    doc_.SetOutputBit(1, 3, 1);
    doc_.SetOutputBit(2, 4, 0);
    doc_.SetOutputBit(3, 1, 1);  // no such bit
    uint32_t s1 = 0, t1 = 0, s2 = 0, t2 = 0;
    engine::Notify_GetUserOutputBits(engine_, &s1, &t1, &s2, &t2);
    EXPECT_EQ(s1, 3u);
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(s2, 4u);
    EXPECT_EQ(t2, 0u);
    doc_.SetOutputBit(1, 0, -1);
    doc_.SetOutputBit(2, 0, -1);
}

TEST(RunControl, SnapshotRestoresTheSettingsAndReappliesTheMode) {
    shell::RunControlDeviceTable t;
    // The last field of a build entry is the connection the record starts with, -1 for none.
    t.Build({{0, "A", false, -1}, {1, "B", false, -1}, {2, "C", false, -1}});
    // A reference into the table. It is used to the end of the test, so restoring a snapshot has
    // to write into the existing records instead of replacing them.
    shell::RunControlDeviceList& s0 = t.GetRunControlDevice(0)->settings;
    s0.SetStopMode(2);
    // The settings changed here are the user's choices. The record's own stopMode, syncStart and
    // dependants are the values in force, and these follow only when a mode is applied.
    s0.SetSyncStart(1);
    s0.AddRecentList({2});
    const uint32_t two[] = {2};
    s0.SetDependants(1, two);

    t.SnapshotRunControlLists();
    ASSERT_TRUE(t.HasSnapshot());
    // The set-up changes the settings, then is cancelled.
    s0.SetStopMode(1);
    s0.SetSyncStart(0);
    s0.AddRecentList({1, 2});
    s0.UseAllDevices(3, 0);
    // The first argument 1 means cancelled: the saved settings return, then the mode in the second
    // argument is applied. Mode 3 takes the values in force from the settings, hence stop mode 2
    // and dependants {2} on the record itself.
    t.EndRunControlSnapshot(1, 3);
    EXPECT_FALSE(t.HasSnapshot());
    EXPECT_EQ(s0.GetStopMode(), 2u);
    EXPECT_EQ(s0.GetListCount(), 1u);
    EXPECT_EQ(s0.dependants, (std::vector<uint32_t>{2}));
    const shell::RunControlDevice* d0 = t.GetRunControlDevice(0);
    EXPECT_EQ(d0->stopMode, 2u) << "the mode (Custom) is applied again";
    EXPECT_EQ(d0->syncStart, 1u);
    EXPECT_EQ(d0->dependants, (std::vector<uint32_t>{2}));

    // Accepted: the copy is only discarded.
    t.SnapshotRunControlLists();
    s0.SetStopMode(1);
    // With 0 the changes stand and the snapshot is dropped, so the cancel that follows finds
    // nothing to restore and stop mode 1 survives it.
    t.EndRunControlSnapshot(0, 3);
    EXPECT_EQ(s0.GetStopMode(), 1u);
    t.EndRunControlSnapshot(1, 3);  // no snapshot: nothing to restore
    EXPECT_EQ(s0.GetStopMode(), 1u);

    // A copy owns its arrays: changing the source leaves it alone.
    shell::RunControlDeviceList copy;
    copy.CopyFrom(s0);
    s0.RemoveAllLists();
    // A count of zero with a null pointer is a valid call that empties the dependants.
    s0.SetDependants(0, nullptr);
    EXPECT_EQ(copy.GetListCount(), 1u);
    EXPECT_EQ(copy.GetStopMode(), 1u);
    EXPECT_EQ(copy.dependantCount, 1u);
    EXPECT_EQ(copy.dependants, (std::vector<uint32_t>{2}));
}

TEST(TapConnectionArray, CaseRulesAndReusedIds) {
    shell::TapConnectionArray a;
    // Recording a connection ignores case while IsDriverFree does not. Callers asking whether a
    // driver is free must therefore use the spelling of the driver record.
    a.AddDriver(Rec(0, "Tarn_Core"));
    a.AddDriver(Rec(0, "Other"));
    EXPECT_EQ(a.IsDriverFree("Tarn_Core"), 1);
    EXPECT_EQ(a.IsDriverFree("tarn_core"), 0) << "IsDriverFree compares exactly";
    // A 0 does not tell an unknown name from a driver in use.
    EXPECT_EQ(a.IsDriverFree("Absent"), 0);
    a.RecordOpenedConnection("TARN_CORE", "dbg", 5, "Mon Dec 14 10:00:00");
    EXPECT_EQ(a.IsDriverFree("Tarn_Core"), 0);
    EXPECT_EQ(a.ClearConnection(5), 1);
    // Entry 0 held id 5 before and has been closed; now entry 1 gets the same id. A close has to
    // find the entry using the id at present, not the first one that ever held it.
    a.RecordOpenedConnection("other", "dbg2", 5, "Mon Dec 14 10:00:01");
    EXPECT_EQ(a.ClearConnection(5), 1);
    EXPECT_EQ(a.Entries()[1].inUse, 0u) << "the entry that holds id 5 now is cleared";
    // The id is no longer in use, so nothing is cleared and the result is 0.
    EXPECT_EQ(a.ClearConnection(5), 0);
}

TEST(TapConnectionArray, SameNamedDriversKeepTheirOwnIds) {
    shell::TapConnectionArray a;
    a.AddDriver(Rec(0, "Tarn316"));
    a.AddDriver(Rec(0, "Tarn316"));
    // Each opening takes the first free entry of that name: id 3 goes to entry 0, id 8 to entry 1.
    // Once 3 is closed, entry 0 is free again and takes id 4, while entry 1 keeps its connection.
    a.RecordOpenedConnection("tarn316", "one", 3, "Mon Dec 14 10:00:00");
    a.RecordOpenedConnection("Tarn316", "two", 8, "Mon Dec 14 10:00:01");
    EXPECT_EQ(a.Entries()[0].connectionId, 3);
    EXPECT_EQ(a.Entries()[1].connectionId, 8);
    EXPECT_EQ(a.Entries()[1].connectedTo, "two");
    EXPECT_EQ(a.ClearConnection(3), 1);
    EXPECT_EQ(a.Entries()[1].inUse, 1u);
    a.RecordOpenedConnection("Tarn316", "three", 4, "Mon Dec 14 10:00:02");
    EXPECT_EQ(a.Entries()[0].connectionId, 4);
}

TEST_F(DocumentTest, LogRingFlagsAndLogFile) {
    engine::service::Switches(engine_).display = 1;
    for (int i = 1; i <= 101; ++i) doc_.AppendLogText(("line " + std::to_string(i) + "\n").c_str(), 0);
    // Appended text may still be pending, so it is flushed into the ring before the lines are
    // counted.
    doc_.FlushPendingLines();
    ASSERT_EQ(doc_.GetLogLineCount(), 100u);
    std::string line;
    ASSERT_TRUE(doc_.GetLogLine(0, &line));
    EXPECT_EQ(line, "line 2");
    ASSERT_TRUE(doc_.GetLogLine(99, &line));
    EXPECT_EQ(line, "line 101");

    // Without RPC-call display only flag-1 lines are shown; a flag change completes the partial line.
    doc_.ClearLog();
    engine::service::Switches(engine_).display = 0;
    // mkstemp writes the generated name over the trailing X characters, so the template has to be
    // a writable array and not a string literal. Only the name is needed afterwards, which is why
    // the descriptor is closed.
    char tmpl[] = "/tmp/pp-shelllog-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    doc_.SetLogFileName(tmpl);
    engine::service::Switches(engine_).menu = 1;
    // This text has flag 0 and no newline. The next call has flag 1, so "abc" is ended as a line
    // of its own. The file receives both lines, the ring only "def", because display is off.
    doc_.AppendLogText("abc", 0);
    doc_.AppendLogText("def\n", 1);
    doc_.FlushPendingLines();
    ASSERT_EQ(doc_.GetLogLineCount(), 1u);
    ASSERT_TRUE(doc_.GetLogLine(0, &line));
    EXPECT_EQ(line, "def");
    engine::service::Switches(engine_).menu = 0;
    // The menu switch alone does not end the logging; this call acts on the change. It comes
    // before the file is read, so that all the text has been written out.
    doc_.UpdateLogging();  // closes the file
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "abc\ndef\n");
    unlink(tmpl);
}

// A window over the document: what it is told, and what the document held when it was told.
struct RecordingWindow : shell::DocumentObserver {
    explicit RecordingWindow(const shell::ServerDocument& d) : doc(d) {}
    // Asks the document during the callback, not later, so the recorded 0 or 1 shows whether the
    // connection list was already up to date when the window was told.
    void ConnectionsChanged() override {
        events.push_back("connections core=" + std::to_string(doc.slots[0].connections.IsDriverFree("Core")));
    }
    void RunControlStatesChanged() override { events.push_back("redraw"); }
    void LoggingChanged() override { events.push_back("logging"); }
    void Fatal(const std::string& text) override { events.push_back("fatal " + text); }
    void TitleChanged(const std::string& title) override { events.push_back("title " + title); }
    // Held by reference only, so the document has to outlive every callback made on this object.
    const shell::ServerDocument& doc;
    std::vector<std::string> events;
};

// The engine's notices cross to the window thread in order, land in the document, and only then
// reach the window.
TEST(ShellWindowNotices, EngineNoticesReachTheDocumentThenTheWindow) {
    engine::Engine eng;
    shell::ShellWindow window(eng, "ProbeCo");
    window.Start();
    // Call runs the lambda on the window thread and hands its result back, so the document is
    // never touched from the test's own thread while the window is running.
    RecordingWindow* seen = window.Call([&] {
        shell::ServerDocument& doc = window.Document();
        doc.config.drivers = {Rec(0, "Core")};
        doc.config.driverIRLength = {4};
        // Accepts any chain, so the configuration can be applied without a unit attached.
        doc.configureTAPs = [](uint32_t, const uint8_t*, uint8_t, engine::DeviceIdentity*, uint8_t,
                               const char* const*) { return pp::tapop::kOk; };
        EXPECT_EQ(doc.ApplyConfiguration(), 1);
        auto* w = new RecordingWindow(doc);
        doc.observer = w;
        return w;
    });
    // The document keeps only a plain pointer to the observer; ownership lies here. As this is
    // destroyed before the window, the observer must be set to null before the test ends.
    std::unique_ptr<RecordingWindow> owned(seen);
    // The log line below carries flag 0 and would not be shown with display off.
    engine::service::Switches(eng).display = 1;
    engine::Notify_ConnectionOpened(eng, 0, "dbg", "Core", 3);
    engine::Notify_LogText(eng, "opened\n", 0);
    engine::Notify_Redraw(eng);
    engine::Notify_LoggingChanged(eng);
    engine::Notify_UpdateTitle(eng);
    engine::Notify_ConnectionClosed(eng, 0, 3);
    engine::Notify_Fatal(eng, engine::FatalCause::kRpcServiceFailed);
    // The notices are handled on the window thread; this waits until those sent so far have been
    // dealt with.
    window.Sync();
    engine::service::Switches(eng).display = 0;

    std::vector<std::string> events = window.Call([&] { return seen->events; });
    // Seven notices give six events: the log text goes to the ring and is checked there, without a
    // call to the observer.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "connections core=0") << "the connection list changed before the window was told";
    EXPECT_EQ(events[1], "redraw");
    EXPECT_EQ(events[2], "logging");
    EXPECT_EQ(events[3], "title Tarn - ProbeCo Server");
    EXPECT_EQ(events[4], "connections core=1");
    // A search limited to position 0 tests for a prefix; the event text is printed if it fails.
    EXPECT_EQ(events[5].rfind("fatal A fatal RPC error occurred.", 0), 0u) << events[5];
    EXPECT_NE(events[5].find("ProbeCo requires network services"), std::string::npos) << "the product is named";
    EXPECT_EQ(window.FatalCode(), 1u);
    window.Call([&] {
        std::string line;
        EXPECT_TRUE(window.Document().GetLogLine(window.Document().GetLogLineCount() - 1, &line));
        EXPECT_EQ(line, "opened") << "without a view timer the line is in the ring at once";
        window.Document().observer = nullptr;
    });
    // Comes after the observer has been cleared, so no callback can reach the recording object
    // once it is deleted.
    window.Stop();
}

// The notice that the service's port is in use names the port wherever it is shown: to the window
// (its box), and kept for the box the front end shows when start-up ends before the window opened.
TEST(ShellWindowNotices, APortInUseIsNamedToTheWindowAndKeptForTheStartUpBox) {
    engine::Engine eng;
    shell::ShellWindow window(eng, "ProbeCo");
    window.Start();
    auto* seen = window.Call([&] {
        auto* w = new RecordingWindow(window.Document());
        window.Document().observer = w;
        return w;
    });
    std::unique_ptr<RecordingWindow> owned(seen);
    // The port travels with the notice as an extra argument, and the text is built from it on the
    // window's side.
    engine::Notify_Fatal(eng, engine::FatalCause::kPortInUse, 4321);
    window.Sync();
    const std::string expected = shell::FatalNoticeText(engine::FatalCause::kPortInUse, "ProbeCo", 4321);
    // The expected text comes from the same function that the window's text is compared with, so
    // the port number in it is checked separately.
    EXPECT_NE(expected.find("Port 4321 is already in use"), std::string::npos) << expected;
    const std::vector<std::string> events = window.Call([&] { return seen->events; });
    EXPECT_EQ(events, std::vector<std::string>{"fatal " + expected});
    // The text is kept even though an observer was told. Whoever shows the kept messages has to
    // allow for that.
    const std::vector<std::string> kept = window.Call([&] { return window.Document().unshownMessages; });
    EXPECT_EQ(kept, std::vector<std::string>{expected});
    EXPECT_EQ(window.FatalCode(), static_cast<uint32_t>(engine::FatalCause::kPortInUse));
    window.Call([&] { window.Document().observer = nullptr; });
    window.Stop();
}

TEST(ShellWindowNotices, FatalTexts) {
    // The port may be left out for causes whose text does not mention one. This text does not use
    // the product name either, while the other two insert it.
    EXPECT_EQ(shell::FatalNoticeText(engine::FatalCause::kAnotherServerRunning, "X"),
              "There appears to be another Server running on this machine.\nOnly one Server can run on a machine as "
              "it is addressed by the machine's network name or IP address. This application will terminate.");
    EXPECT_EQ(
        shell::FatalNoticeText(engine::FatalCause::kRpcServiceFailed, "Tool"),
        "A fatal RPC error occurred. There appears to be a problem with your TCP/IP protocol stack. Tool requires "
        "network services (including a port mapper) because network connections have been enabled. The server "
        "will terminate.");
    EXPECT_EQ(shell::FatalNoticeText(engine::FatalCause::kPortInUse, "Tool", 4321),
              "Port 4321 is already in use by another program, so Tool cannot serve network connections on it. End "
              "the program that uses the port, or start the server with another --port. The server will terminate.");
}

TEST(RunControl, BuildModesAndRememberedLists) {
    shell::RunControlDeviceTable t;
    // C starts with connection 4, the others with none. After the build, with no mode applied yet,
    // each record's dependants are all the other indices: record 2 of four has {0, 1, 3}.
    t.Build({{0, "A", false, -1}, {1, "B", false, -1}, {2, "C", true, 4}, {2, "D", false, -1}});
    ASSERT_EQ(t.GetRunControlDeviceCount(), 4u);
    // Points into the table and is valid only until the next Build; the later parts of the test
    // fetch their records anew.
    shell::RunControlDevice* d2 = t.GetRunControlDevice(2);
    EXPECT_EQ(d2->dependants, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(d2->settings.GetAllDevices(), 1u);
    EXPECT_EQ(d2->connectionId, 4u);
    EXPECT_EQ(t.GetRunControlDevice(4), nullptr);

    // Mode 1 turns synchronised start on with all dependants, mode 2 keeps it on but counts none,
    // mode 0 turns it off. An unknown mode leaves the last state in place.
    t.UpdateRunControlData(1);
    EXPECT_EQ(d2->stopMode, 1u);
    EXPECT_EQ(d2->syncStart, 1u);
    EXPECT_EQ(d2->dependantCount, 3u);
    t.UpdateRunControlData(2);
    EXPECT_EQ(d2->dependantCount, 0u);
    EXPECT_EQ(d2->syncStart, 1u);
    t.UpdateRunControlData(0);
    EXPECT_EQ(d2->syncStart, 0u);
    t.UpdateRunControlData(9);  // unknown: nothing changes
    EXPECT_EQ(d2->syncStart, 0u);

    // Same name twice on one TAP: each record keeps its own connection; a third one, with both
    // records taken, lands on the first.
    t.Build({{0, "X", false, -1}, {0, "X", false, -1}});
    // Id 3 takes record 0 and id 8 record 1. Closing 3 frees record 0 for id 4. When id 9 arrives
    // both are taken, so it replaces 4 on record 0.
    EXPECT_EQ(t.RunControlDeviceConnected(0, "x", 3), 1);
    EXPECT_EQ(t.RunControlDeviceConnected(0, "X", 8), 1);
    EXPECT_EQ(t.GetRunControlDevice(0)->connectionId, 3u);
    EXPECT_EQ(t.GetRunControlDevice(1)->connectionId, 8u);
    EXPECT_EQ(t.RunControlDeviceDisconnected(3), 1);
    EXPECT_EQ(t.GetRunControlDevice(1)->connectionId, 8u);
    EXPECT_EQ(t.RunControlDeviceConnected(0, "X", 4), 1);
    EXPECT_EQ(t.GetRunControlDevice(0)->connectionId, 4u);
    EXPECT_EQ(t.RunControlDeviceConnected(0, "X", 9), 1);
    EXPECT_EQ(t.GetRunControlDevice(0)->connectionId, 9u);
    // No record exists on TAP 1, so the connection is not recorded and the result is 0.
    EXPECT_EQ(t.RunControlDeviceConnected(1, "X", 9), 0);

    // A single device has no others to depend on, so even mode 1 yields an empty list.
    t.Build({{0, "Solo", false, -1}});
    t.UpdateRunControlData(1);
    EXPECT_EQ(t.GetRunControlDevice(0)->dependantCount, 0u);
    EXPECT_TRUE(t.GetRunControlDevice(0)->dependants.empty());

    shell::RunControlDeviceList l;
    l.AppendList({4});
    l.AppendList({1, 2, 3});
    l.AppendList({0});
    l.AppendList({2});
    // This list is already present, so it moves to the front and the count stays at four: {1,2,3},
    // {4}, {0}, {2}.
    l.AddRecentList({1, 2, 3});
    ASSERT_EQ(l.GetListCount(), 4u);
    EXPECT_EQ(l.GetList(0)->indices, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(l.GetList(1)->indices, (std::vector<int32_t>{4}));
    EXPECT_EQ(l.GetList(3)->indices, (std::vector<int32_t>{2}));
    // A new list goes in front and pushes out {2} at the end. The append after it works the other
    // way round: it drops {7} at the front and puts {8} last.
    l.AddRecentList({7});
    EXPECT_EQ(l.GetList(3)->indices, (std::vector<int32_t>{0})) << "the last list is dropped";
    l.AppendList({8});
    EXPECT_EQ(l.GetList(0)->indices, (std::vector<int32_t>{1, 2, 3})) << "a read list drops the first";
    EXPECT_EQ(l.GetList(3)->indices, (std::vector<int32_t>{8}));
}

TEST(CommandLine, SwitchesAndErrors) {
    shell::CommandLine cl;
    std::string err;
    ASSERT_TRUE(shell::ParseCommandLine(
        {"/A", "--board", "b.board", "--log", "x.log", "--port", "4242", "--headless", "--minimised", "c.cfg"}, &cl,
        &err));
    EXPECT_TRUE(cl.switchA);
    EXPECT_TRUE(cl.minimised);
    EXPECT_EQ(cl.boardFile, "b.board");
    EXPECT_EQ(cl.logFile, "x.log");
    EXPECT_EQ(cl.port, 4242);
    EXPECT_EQ(cl.configFile, "c.cfg");
    // The same object is parsed into again. The checks below show that minimised and the file name
    // from the first call are gone, so each parse starts from the defaults.
    ASSERT_TRUE(shell::ParseCommandLine({"-A"}, &cl, &err));
    EXPECT_TRUE(cl.switchA);
    EXPECT_FALSE(cl.minimised);
    EXPECT_TRUE(cl.configFile.empty());
    // Only a capital A is the switch: "/a" is a plain parameter (the file to open), "-a" unknown.
    ASSERT_TRUE(shell::ParseCommandLine({"/a"}, &cl, &err));
    EXPECT_FALSE(cl.switchA);
    EXPECT_EQ(cl.configFile, "/a");

    // Covers missing values, ports of 0 and above 65535, trailing characters after a number,
    // unknown switches and a second file name.
    const std::vector<std::vector<std::string>> bad = {{"--port"},        {"--port", "0"}, {"--port", "70000"},
                                                       {"--port", "12x"}, {"--bogus"},     {"a.cfg", "b.cfg"},
                                                       {"--log"},         {"-a"}};
    for (const auto& args : bad) {
        // Emptied for each case, so a text left by the previous refusal cannot satisfy the check.
        err.clear();
        EXPECT_FALSE(shell::ParseCommandLine(args, &cl, &err)) << args[0];
        EXPECT_FALSE(err.empty());
    }

    EXPECT_EQ(shell::ProductNameFromExecutable("/opt/bin/PolyprobeServer"), "Polyprobe");
    // The ending "Server" is removed whatever its case, after the directory has been cut off. A
    // name without that ending gives the default product name.
    EXPECT_EQ(shell::ProductNameFromExecutable("AcmeSERVER"), "Acme");
    EXPECT_EQ(shell::ProductNameFromExecutable("/x/probe"), "Polyprobe");
}

TEST(RunControl, DeviceListTexts) {
    using R = shell::DeviceListResult;
    // own is the device the list belongs to and count the number of devices, so valid entries run
    // from 0 to count - 1.
    struct Case {
        const char* text;
        uint32_t own;
        uint32_t count;
        R result;
        std::vector<int32_t> list;
    };
    // Far beyond 64 bits. The string has to outlive the case table, which keeps only a pointer to
    // its characters.
    const std::string longNumber(300, '9');
    // The list's own device is dropped silently: "4-6" for device 4 gives {5, 6}, but "4" alone
    // leaves nothing and is refused. An empty text is accepted as no devices, blanks alone are
    // not. The oversized numbers are 2^32 + 1, 2^64 + 1 and 2^32, which would wrap to 1, 1 and 0.
    const Case cases[] = {
        {"3-1", 4, 8, R::kInvalidRange, {}},
        {"1,,2", 4, 8, R::kBadlyFormatted, {}},
        {"1-2-3", 4, 8, R::kBadlyFormatted, {}},
        {",1", 4, 8, R::kBadlyFormatted, {}},
        {"-1", 4, 8, R::kBadlyFormatted, {}},
        {"1-", 4, 8, R::kBadlyFormatted, {}},
        {"2 2", 4, 8, R::kDuplicate, {}},
        {"0-7, 3", 4, 8, R::kDuplicate, {}},
        {"0-1, 1-2", 4, 8, R::kDuplicate, {}},
        {"9", 4, 8, R::kInvalidDevice, {}},
        {"8", 4, 8, R::kInvalidDevice, {}},
        {"a", 4, 8, R::kIllegalCharacters, {}},
        {"all devices", 4, 8, R::kIllegalCharacters, {}},
        {"1;2", 4, 8, R::kIllegalCharacters, {}},
        {"4", 4, 8, R::kNoValidEntries, {}},
        {"4-6", 4, 8, R::kAccepted, {5, 6}},
        {"", 4, 8, R::kAccepted, {}},
        {"   ", 4, 8, R::kNoValidEntries, {}},
        {"0-3, 5", 2, 8, R::kAccepted, {0, 1, 3, 5}},
        {"0,2", 1, 8, R::kAccepted, {0, 2}},
        {"0 2", 1, 8, R::kAccepted, {0, 2}},
        {" 0 , 2 ", 1, 8, R::kAccepted, {0, 2}},
        {"\t7\t", 1, 8, R::kAccepted, {7}},
        {"6 - 7", 1, 8, R::kAccepted, {6, 7}},
        {"007", 1, 8, R::kAccepted, {7}},
        // Numbers saturate: one that would wrap round to a small device number stays invalid.
        {"4294967297", 0, 8, R::kInvalidDevice, {}},
        {"18446744073709551617", 0, 8, R::kInvalidDevice, {}},
        {"0-4294967296", 0, 8, R::kInvalidDevice, {}},
        {longNumber.c_str(), 0, 8, R::kInvalidDevice, {}},
        // A list of more devices than there are is refused without being expanded.
        {"0-255, 0-255", 0, 256, R::kDuplicate, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with an entry that no case expects, so a refused text must also empty the list,
        // not just leave it alone.
        std::vector<int32_t> list{99};
        EXPECT_EQ(shell::ParseDeviceList(c.text, c.own, c.count, &list), c.result);
        EXPECT_EQ(list, c.list);
    }
    EXPECT_STREQ(shell::DeviceListMessage(R::kDuplicate), "Duplicate device entry in list.");
    EXPECT_STREQ(shell::DeviceListMessage(R::kIllegalCharacters), "This list contains illegal characters.");

    // Neighbouring numbers are joined even when there are only two: 7 and 8 become "7-8", while 1
    // and 3 stay apart.
    const std::pair<std::vector<int32_t>, const char*> formats[] = {
        {{}, ""},
        {{5}, "5"},
        {{0, 1, 2, 5, 7, 8}, "0-2, 5, 7-8"},
        {{0, 1, 3, 5}, "0-1, 3, 5"},
        {{1, 3}, "1, 3"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "0-7"},
    };
    for (const auto& [list, text] : formats) {
        EXPECT_EQ(shell::FormatDeviceList(list), text);
        std::vector<int32_t> back;
        if (!list.empty()) {
            // Own device 99 occurs in none of the lists, so nothing is dropped and the round trip
            // must return each list whole.
            EXPECT_EQ(shell::ParseDeviceList(text, 99, 100, &back), shell::DeviceListResult::kAccepted);
            EXPECT_EQ(back, list) << "a formatted list reads back as itself";
        }
    }
}

}  // namespace
