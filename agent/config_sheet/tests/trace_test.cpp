// The Trace tab with the trace router's test capture libraries: shown only to hosts that support
// trace, offered only for a processor with a trace macrocell ("KRX"), each library checked when
// added, the choice written on OK and read back by the agent core's getter.
#include <dlfcn.h>

#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>

#include "agent/config/trace_tab.h"
#include "agent/config_sheet/tests/sheet_fixture.h"
#include "agent/trace/tests/capture/test_capture.h"

namespace {

using sheettest::FakeHost;
namespace fs = std::filesystem;

// Drives the Trace tab through its real Qt widgets, found by object name, against the fake host
// and an in-memory configuration. Settings are seeded with Set before a sheet is opened, libraries
// go in through Add, and the result is read back with Get or the agent's getters after TryAccept
// or Cancel. The helpers look widgets up in the fixture's current sheet_, so a sheet must be open
// before they are called. Tests that open a second sheet reset sheet_ first, and references to the
// old sheet are dead from then on.
class TraceTabTest : public sheettest::SheetTest {
protected:
    // The base fixture is set up first, then the defaults go on top. Tests that need another core
    // or host overwrite these values before opening a sheet.
    void SetUp() override {
        SheetTest::SetUp();
        FakeHost::trace = 1;
        Set("Polyprobe_Server_Location", "board");
        Set("Polyprobe_Driver0_Name", "TARN514");  // the core with the trace macrocell
        Set("Polyprobe_Tap0_Position", "0");
    }
    // EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT returns without a value and cannot be
    // used in a function that returns a reference.
    configsheet::ConfigSheet& OpenOnTrace() {
        auto& sheet = Open();
        EXPECT_TRUE(sheet.ShowPage(kTabTrace));
        return sheet;
    }
    // Searched anew on each call instead of cached, so it follows sheet_ when a test replaces the
    // sheet.
    QComboBox* List() const { return sheet_->findChild<QComboBox*>("traceDlls"); }
    QStringList Items() const {
        QStringList items;
        for (int i = 0; i < List()->count(); ++i) items << List()->itemText(i);
        return items;
    }
    // Stands in for the user picking a file: the chooser is replaced by one that returns the path,
    // then the button is clicked. The lambda holds its own copy of the path, since the page may
    // keep it after Add returns. click() runs the handler before it returns, so callers can check
    // messages and items on the next line.
    void Add(const QString& file) {
        configsheet::SetTraceLibraryChooser(sheet_->Page(kTabTrace), [file] { return file; });
        sheet_->findChild<QPushButton*>("addTraceDll")->click();
    }
    static QString FileName(const char* path) { return QString::fromStdString(fs::path(path).filename().string()); }
};

TEST_F(TraceTabTest, ShownOnlyToHostsThatSupportTrace) {
    FakeHost::trace = 0;
    EXPECT_EQ(Open().Page(kTabTrace), nullptr);
    // The first sheet is destroyed before the flag changes, so each of the two sheets is judged by
    // the value it was opened with.
    sheet_.reset();
    FakeHost::trace = 1;
    EXPECT_NE(Open().Page(kTabTrace), nullptr);
}

TEST_F(TraceTabTest, OfferedOnlyForAProcessorWithATraceMacrocell) {
    auto& sheet = OpenOnTrace();
    // With a suitable core but no library, the list holds a single placeholder and is disabled,
    // while Add stays usable. The second half expects a different placeholder and Add disabled
    // too.
    EXPECT_EQ(Items(), QStringList{"No DLLs added"});
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_TRUE(sheet.findChild<QPushButton*>("addTraceDll")->isEnabled());
    sheet_.reset();

    // The Vireo core on TAP 1 has no "KRX" device.
    Set("Polyprobe_Driver0_Name", "VIREO");
    Set("Polyprobe_Tap0_Position", "1");
    // A library that would be accepted for TARN514 is stored as listed and chosen, so the checks
    // below show that the core decides, not the stored list.
    Set("TraceDLL_TraceControlListItem0", PP_CAPTURE_GOOD);
    Set("TraceDLL_TraceControlName", PP_CAPTURE_GOOD);
    auto& other = OpenOnTrace();
    EXPECT_EQ(Items(), QStringList{"Trace not available"});
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(other.findChild<QPushButton*>("addTraceDll")->isEnabled());
    EXPECT_FALSE(other.findChild<QPushButton*>("removeTraceDll")->isEnabled());
    // isVisibleTo asks whether the group would show if the sheet did, so the check does not depend
    // on the sheet itself being on screen.
    EXPECT_FALSE(other.findChild<QGroupBox*>("traceConfiguration")->isVisibleTo(&other));
    ASSERT_TRUE(other.TryAccept());
    // An empty string differs from "<absent>", which Get gives for a tag that was not written: OK
    // has overwritten the stored choice.
    EXPECT_EQ(Get("TraceDLL_TraceControlName"), "");  // no choice for a core without trace
}

TEST_F(TraceTabTest, EachBadLibraryIsRefusedWithItsMessage) {
    // A real file with text in it gets past the search for the file and fails at loading, a
    // separate message from that of a missing path.
    const std::string notALibrary = fs::temp_directory_path() / "pp-trace-not-a-library.so";
    if (FILE* f = std::fopen(notALibrary.c_str(), "w")) {
        std::fputs("text\n", f);
        std::fclose(f);
    }
    struct Case {
        QString file;
        QString message;
    };
    const QString version = FileName(PP_CAPTURE_VERSION150), noTrace = FileName(PP_CAPTURE_NO_TRACE);
    // Each case gets further than the ones before it: not found, not loadable, no capture library,
    // wrong RDI version, no trace functions. The message shows which check stopped it.
    const Case cases[] = {
        {"/nonexistent/libcapture.so", "Unable to locate the file libcapture.so"},
        {"libpp_capture_good.so", "Unable to locate the file libpp_capture_good.so"},  // absolute paths only
        {QString::fromStdString(notALibrary), "Unable to load the DLL pp-trace-not-a-library.so"},
        {TEST_VIEWER_PATH, "The file " + FileName(TEST_VIEWER_PATH) + "\nis not a valid Trace Capture DLL"},
        {PP_CAPTURE_VERSION150, "The DLL " + version + "\nuses an incompatible RDI version"},
        {PP_CAPTURE_NO_TRACE, "The file " + noTrace + "\ndoes not support Trace Capture functions"},
    };
    OpenOnTrace();
    for (const Case& c : cases) {
        // Cleared per case, so the comparison demands exactly one message from this library and
        // none left over from the previous one.
        messages_.clear();
        Add(c.file);
        EXPECT_EQ(messages_, QStringList{c.message}) << c.file.toStdString();
    }
    // None of the six refused files has left an entry behind.
    EXPECT_EQ(Items(), QStringList{"No DLLs added"});

    // One that is listed already.
    Add(PP_CAPTURE_GOOD);
    messages_.clear();
    Add(PP_CAPTURE_GOOD);
    EXPECT_EQ(messages_, QStringList{"The file " + FileName(PP_CAPTURE_GOOD) + "\nhas already been added"});
    // The first accepted library replaces the placeholder by "No Trace" plus its file name; the
    // refused duplicate adds no third item.
    EXPECT_EQ(Items(), (QStringList{"No Trace", FileName(PP_CAPTURE_GOOD)}));
    fs::remove(notALibrary);
}

TEST_F(TraceTabTest, TheChosenLibraryIsWrittenOnOkAndReadBackByTheAgent) {
    auto& sheet = OpenOnTrace();
    // The library added last ends up first in the list and selected, so the expected order below
    // is not the order of adding.
    Add(PP_CAPTURE_NO_PROCVEC);
    Add(PP_CAPTURE_GOOD);
    EXPECT_TRUE(messages_.isEmpty());
    EXPECT_EQ(Items(), (QStringList{"No Trace", FileName(PP_CAPTURE_GOOD), FileName(PP_CAPTURE_NO_PROCVEC)}));
    EXPECT_EQ(List()->currentText(), FileName(PP_CAPTURE_GOOD));
    // Checking a library tells it what the debugger offers. The page keeps it loaded, so this
    // handle reaches the same copy.
    void* good = dlopen(PP_CAPTURE_GOOD, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(good, nullptr);
    auto record = reinterpret_cast<CaptureTestRecord* (*)()>(dlsym(good, "CaptureTest_Record"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record()->controllerCapabilities, FakeHost::Controller());
    EXPECT_EQ(record()->versionSet, kTraceCaptureVersion);
    // Gives back only the reference taken by the dlopen above; the page's own one is untouched.
    dlclose(good);
    // The test libraries have no configuration of their own: no embedded page, no Configure.
    EXPECT_FALSE(sheet.findChild<QGroupBox*>("traceConfiguration")->isVisibleTo(&sheet));
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(sheet.SheetResult(), 1);
    // Items are stored as full paths, numbered from 0 in list order. "No Trace" is an entry of the
    // widget only and takes no number.
    EXPECT_EQ(Get("TraceDLL_TraceControlListItem0"), PP_CAPTURE_GOOD);
    EXPECT_EQ(Get("TraceDLL_TraceControlListItem1"), PP_CAPTURE_NO_PROCVEC);
    EXPECT_EQ(Get("TraceDLL_TraceControlName"), PP_CAPTURE_GOOD);
    EXPECT_EQ(Get("TARGET_LOCATION_TYPE"), "Polyprobe");
    // Built from the three settings of SetUp: server "board", driver "TARN514" and TAP position 0.
    EXPECT_EQ(Get("TARGET_LOCATION"), "board:TARN514,0");

    int present = 0;
    const char* path = nullptr;
    ASSERT_EQ(WinRDIConfig_TraceDetails(context_, &present, &path), kCfgOk);
    EXPECT_EQ(present, 1);
    EXPECT_STREQ(path, PP_CAPTURE_GOOD);

    // The next sheet lists both and shows the choice; an RDI 1.5 host is told of none.
    sheet_.reset();
    OpenOnTrace();
    EXPECT_EQ(List()->currentText(), FileName(PP_CAPTURE_GOOD));
    EXPECT_EQ(List()->count(), 3);
    // The stored choice is unchanged and only the host's version differs. Both outputs still hold
    // the values of the first call, so the getter has to reset them itself, to 0 and null.
    FakeHost::rdiVersion = 150;
    ASSERT_EQ(WinRDIConfig_TraceDetails(context_, &present, &path), kCfgOk);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(path, nullptr);
}

// The trace target is where the Connect tab points now: a server chosen there and not yet
// saved is the one the capture library is told of, both while the page is used and on OK.
TEST_F(TraceTabTest, LocationFollowsTheConnectTabsCurrentChoice) {
    FakeHost::localServerUp = true;
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabConnect));
    // SetUp stored "board", so "localhost" in the location below can only come from the Connect
    // page.
    configsheet::QueryServer(sheet.Page(kTabConnect), "localhost");
    ASSERT_TRUE(sheet.ShowPage(kTabTrace));
    Add(PP_CAPTURE_GOOD);
    // Read before OK: adding the library has already put the location into the configuration.
    EXPECT_EQ(Get("TARGET_LOCATION"), "localhost:TARN514,0");
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("Polyprobe_Server_Location"), "localhost");
    EXPECT_EQ(Get("TARGET_LOCATION"), "localhost:TARN514,0");
}

// The About tab lists the capture libraries of the Trace tab after the host program and the
// agent, and shows every column whole.
TEST_F(TraceTabTest, AboutListsTheCaptureLibrariesWithColumnsUncut) {
    auto& sheet = OpenOnTrace();
    Add(PP_CAPTURE_GOOD);
    ASSERT_TRUE(sheet.ShowPage(kTabAbout));
    auto* list = sheet.findChild<QTreeWidget*>("components");
    // Fatal on failure, because topLevelItem returns null for a row that does not exist and the
    // lines below dereference it.
    ASSERT_EQ(list->topLevelItemCount(), 3);
    QTreeWidgetItem* capture = list->topLevelItem(2);
    EXPECT_EQ(capture->text(0), configsheet::BaseName(PP_CAPTURE_GOOD));
    EXPECT_EQ(capture->text(2), PP_CAPTURE_GOOD);
    EXPECT_EQ(list->topLevelItem(1)->text(2), "/nonexistent/libPolyprobe.so");
    for (int column = 0; column < list->columnCount(); ++column) {
        SCOPED_TRACE(column);
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            const QString text = list->topLevelItem(row)->text(column);
            // Compares pixels: the column must be at least as wide as the text drawn in the list's
            // own font.
            EXPECT_GE(list->columnWidth(column), list->fontMetrics().horizontalAdvance(text)) << text.toStdString();
        }
    }
}

TEST_F(TraceTabTest, CancelChangesNothing) {
    auto& sheet = OpenOnTrace();
    Add(PP_CAPTURE_GOOD);
    sheet.Cancel();
    EXPECT_EQ(sheet.SheetResult(), 0);
    EXPECT_EQ(Get("TraceDLL_TraceControlListItem0"), "<absent>");
    EXPECT_EQ(Get("TraceDLL_TraceControlName"), "<absent>");
    // The location is written while the sheet is still open, as the Connect test shows, so Cancel
    // has to take it back.
    EXPECT_EQ(Get("TARGET_LOCATION"), "<absent>");
    // Starts at 1 so that the 0 below must come from the getter, which is also called without a
    // place for the path.
    int present = 1;
    WinRDIConfig_TraceDetails(context_, &present, nullptr);
    EXPECT_EQ(present, 0);
}

TEST_F(TraceTabTest, RemovingRenumbersTheListAndClearsTheOldItems) {
    // Items 0 and 5 (3 empty, 4 a library that is gone): two listed.
    Set("TraceDLL_TraceControlListItem0", PP_CAPTURE_GOOD);
    // Items 1 and 2 are not set at all, so reading must go on past gaps and empty entries to reach
    // item 5.
    Set("TraceDLL_TraceControlListItem3", "");
    Set("TraceDLL_TraceControlListItem4", "/nonexistent/libgone.so");
    Set("TraceDLL_TraceControlListItem5", PP_CAPTURE_NO_PROCVEC);
    Set("TraceDLL_TraceControlName", PP_CAPTURE_GOOD);
    auto& sheet = OpenOnTrace();
    EXPECT_EQ(List()->count(), 3);
    EXPECT_EQ(List()->currentText(), FileName(PP_CAPTURE_GOOD));
    // The first click is answered with no and must leave all three entries; only the second,
    // answered with yes, removes one.
    answer_ = false;
    sheet.findChild<QPushButton*>("removeTraceDll")->click();
    EXPECT_EQ(List()->count(), 3);
    answer_ = true;
    sheet.findChild<QPushButton*>("removeTraceDll")->click();
    EXPECT_EQ(questions_.last(), "Are you sure you want to\nremove " + FileName(PP_CAPTURE_GOOD) + " from the list?");
    EXPECT_EQ(Items(), (QStringList{"No Trace", FileName(PP_CAPTURE_NO_PROCVEC)}));
    // Removing the chosen library falls back to "No Trace", not to the library that is left.
    EXPECT_EQ(List()->currentText(), "No Trace");
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("TraceDLL_TraceControlListItem0"), PP_CAPTURE_NO_PROCVEC);
    // The remaining library moves from item 5 to item 0, and the rest are emptied, including 1 and
    // 2, which had no value before. A stale item 5 would otherwise bring the library back twice.
    for (const char* tag :
         {"TraceDLL_TraceControlListItem1", "TraceDLL_TraceControlListItem2", "TraceDLL_TraceControlListItem3",
          "TraceDLL_TraceControlListItem4", "TraceDLL_TraceControlListItem5"})
        EXPECT_EQ(Get(tag), "") << tag;
    EXPECT_EQ(Get("TraceDLL_TraceControlName"), "");
    EXPECT_EQ(TabTrace_GetCaptureDLLList(context_, nullptr), 1);
}

TEST_F(TraceTabTest, MultiprocessorChoiceGoesIntoTheProcessorBlock) {
    // Set before Open, as the other host properties are. The choice then belongs to one
    // processor's block instead of the top level.
    FakeHost::multiprocessor = 1;
    auto& sheet = Open();
    configsheet::QueryServer(sheet.Page(kTabConnect), "board");
    ASSERT_TRUE(sheet.ShowPage(kTabTrace));
    ASSERT_NE(sheet.CurrentProcessor(), nullptr);
    ASSERT_STREQ(sheet.CurrentProcessor()->driver->name, "TARN514");
    Add(PP_CAPTURE_GOOD);
    toolconf block = sheet.CurrentProcessor()->block;
    // Checked before OK: the trace target already sits in a child of the processor's own block.
    toolconf config = ToolConf_FlatChild(block, "TARGET_TRACE_CONFIG");
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(ToolConf_FlatLookup(config, "TARGET_LOCATION_TYPE"), "Polyprobe");
    ASSERT_TRUE(sheet.TryAccept());
    // After OK the values are looked up again from the root, where the processor's block is named
    // by driver and TAP position, "TARN514_0".
    toolconf processors = ToolConf_FlatChild(root_, "TARGET_PROCESSORS");
    ASSERT_NE(processors, nullptr);
    toolconf tarn = ToolConf_FlatChild(processors, "TARN514_0");
    ASSERT_NE(tarn, nullptr);
    EXPECT_STREQ(ToolConf_FlatLookup(tarn, "TARGET_TRACE_DLL"), PP_CAPTURE_GOOD);
    EXPECT_STREQ(ToolConf_FlatLookup(tarn, "TraceDLL_TraceControlListItem0"), PP_CAPTURE_GOOD);
    // In this mode the choice is kept as TARGET_TRACE_DLL in the block, and the top-level tag
    // stays unwritten.
    EXPECT_EQ(Get("TraceDLL_TraceControlName"), "<absent>");
}

}  // namespace
