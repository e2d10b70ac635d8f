// Pictures of every tab and dialog of the sheet, saved in the build folder
// (sheet-screens/*.png) for a person to look at; the test checks each is a real picture of the
// widget's size, and checks the widget as a person sees it: its title, the texts they look for
// on it, a size that fits the screen and nothing cut off. Offscreen: no display needed.
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "agent/config/board_tab.h"
#include "agent/config/channel_viewers.h"
#include "agent/config_sheet/help.h"
#include "agent/config_sheet/net_browser.h"
#include "agent/config_sheet/tests/sheet_fixture.h"
#include "tests/support/widget_checks.h"

namespace {

using sheettest::FakeHost;
using sheettest::SheetTest;
using testsupport::Shows;

// A test sets the fake host and the configuration, opens the sheet, chooses a page and hands the
// widget to Save. Dialogs are saved the same way.
class SheetScreenshots : public SheetTest {
protected:
    // A failed ASSERT in here leaves only this method, so the calling test goes on with its next
    // picture.
    void Save(QWidget* widget, const QString& name) {
        // Takes the larger of the hint and the minimum in each direction: a hint of 300 by 400
        // gives 480 by 400.
        widget->resize(widget->sizeHint().expandedTo(QSize(480, 360)));
        // Most widgets saved here were never shown, so their style may not have been applied yet.
        // grab() paints them without a window on screen.
        widget->ensurePolished();
        QPixmap picture = widget->grab();
        ASSERT_FALSE(picture.isNull()) << name.toStdString();
        // Without the variable the pictures go below the current directory.
        const char* build = std::getenv("POLYPROBE_BUILD_DIR");
        QDir dir(QString::fromUtf8(build != nullptr ? build : "."));
        // Also succeeds when the folder is already there, so every picture can ask for it.
        dir.mkpath("sheet-screens");
        const QString path = dir.filePath("sheet-screens/" + name + ".png");
        ASSERT_TRUE(picture.save(path)) << path.toStdString();
        // Loads the file again to prove that it can be decoded; an unreadable one gives an empty
        // image, whose size does not match.
        QImage back(path);
        EXPECT_EQ(back.size(), picture.size()) << path.toStdString();
        // The picture is in device pixels and the widget in logical ones: at a ratio of 2, a
        // widget of 480 by 360 gives 960 by 720.
        EXPECT_EQ(back.size(), widget->size() * picture.devicePixelRatio()) << path.toStdString();
        EXPECT_GT(QFileInfo(path).size(), 0) << path.toStdString();
        testsupport::ExpectShownWhole(widget, name.toStdString());
    }
};

// Like Save but without the resize, so the checks judge the size that the widget took by itself.
// Use it where the opening size matters, since Save would hide a window that opens too small.
void SaveAsIs(QWidget* widget, const QString& name) {
    widget->ensurePolished();
    QPixmap picture = widget->grab();
    ASSERT_FALSE(picture.isNull()) << name.toStdString();
    const char* build = std::getenv("POLYPROBE_BUILD_DIR");
    QDir dir(QString::fromUtf8(build != nullptr ? build : "."));
    dir.mkpath("sheet-screens");
    const QString path = dir.filePath("sheet-screens/" + name + ".png");
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    EXPECT_EQ(QImage(path).size(), widget->size() * picture.devicePixelRatio()) << path.toStdString();
    testsupport::ExpectShownWhole(widget, name.toStdString());
}

// Each text is on show in `widget`; a failure lists what is.
void ExpectShows(const QWidget* widget, const std::vector<QString>& texts, const char* name) {
    // Goes through all texts even after a miss, so one run reports everything that is absent.
    for (const QString& t : texts)
        EXPECT_TRUE(Shows(widget, t)) << name << " does not show \"" << t.toStdString()
                                      << "\" in: " << testsupport::ShownTexts(widget).join(" | ").toStdString();
}

TEST_F(SheetScreenshots, EveryTabAndDialog) {
    // The configuration must be complete before Open(), which hands it to the context and builds
    // the pages from it. Name and position match what the fake "board" lists: VIREO on TAP 1.
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "VIREO");
    Set("Polyprobe_Tap0_Position", "1");
    auto& sheet = Open();
    struct Tab {
        int id;
        const char* name;
        std::vector<QString> shows;
    };
    // The texts are a sample of what a person looks for on each page, not all that it shows. A
    // changed label on a page has to be changed here too.
    const Tab tabs[] = {
        {kTabConnect, "connect", {"Connect", "Processor Settings", "Advanced", "About"}},
        {kTabProcsettings,
         "processor-settings",
         {"Change the settings for processor:", "Vireo debug handler options", "Hot-debug enabled",
          "Configure vectors...", "Leave processor in"}},
        {kTabAdvanced,
         "advanced",
         {"Target Settings", "Never use software breakpoints", "Read-ahead Cache", "Start-up with cache enabled",
          "Debugger Interface Settings", "Currently using:"}},
        {kTabAbout, "about", {"Copyright the Polyprobe developers."}},
    };
    for (const Tab& tab : tabs) {
        // Stops the test on failure, since the picture and the texts would otherwise belong to the
        // page shown before.
        ASSERT_TRUE(sheet.ShowPage(tab.id)) << tab.name;
        Save(&sheet, QString::fromUtf8(tab.name));
        ExpectShows(&sheet, tab.shows, tab.name);
        const QAbstractButton* ok = testsupport::ShownButton(&sheet, "OK");
        ASSERT_NE(ok, nullptr) << tab.name;
        EXPECT_TRUE(ok->isEnabled()) << tab.name;
    }
    // Declared before the dialog that is given it, and so outlives it.
    uint32_t vectors[kVireoVectorWords] = {0,           0,           0xE59FF014u, 0xE59FF014u,
                                           0xEA000010u, 0xE120BE70u, 0xE3A0FF40u, 0x12345678u,
                                           0xE59FF014u, 2,           0,           0xE59FF014u};
    configsheet::VireoVectorDialog vectorsDialog(&sheet, vectors);
    Save(&vectorsDialog, "vireo-vectors");
    EXPECT_EQ(vectorsDialog.windowTitle(), "Vireo Vector Settings");
    testsupport::ExpectFits(&vectorsDialog, QSize(800, 600), "vireo-vectors");
    // The dialogs live on the stack with the sheet as parent. They go at the end of the test,
    // before TearDown deletes the sheet, so the sheet never deletes them as its children.
    configsheet::LocationDialog location(&sheet, "board");
    Save(&location, "server-location");
    EXPECT_EQ(location.windowTitle(), "Select Server Location");
    // Needs a current driver, which comes from the name and position set at the start of the test.
    configsheet::DriverDetailsDialog details(&sheet, services_, sheet.CurrentDriver());
    Save(&details, "driver-details");
    EXPECT_EQ(details.windowTitle(), "Driver Details");
}

// The sheet as it opens (no resize), the welcome box and the help viewer on a dialog's page.
TEST_F(SheetScreenshots, OpeningSizeWelcomeAndHelp) {
    // The host's features are set before Open(), because the pages are built there. SetUp puts
    // them back for the next test.
    FakeHost::trace = 1;
    FakeHost::viewerHost = 1;
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    sheet.show();
    // Lets the events of showing the window run, so that the picture has the layout and size of
    // the opened sheet.
    QCoreApplication::processEvents();
    SaveAsIs(&sheet, "opening-size");
    configsheet::WelcomeDialog welcome(nullptr, "Polyprobe");
    welcome.show();
    SaveAsIs(&welcome, "welcome");
    EXPECT_EQ(welcome.windowTitle(), "Polyprobe Setup");
    configsheet::HelpViewer* help = configsheet::ShowHelp(&sheet, "select_server_location");
    SaveAsIs(help, "help-select-server-location");
    // Closed so that the viewer does not stay open into the next test.
    help->close();
}

// A configured server that does not answer.
TEST_F(SheetScreenshots, ConnectToAServerThatDoesNotAnswer) {
    // The fake server does not know this name and reports that no server is there. Open() waits
    // for that answer, so the page already shows the outcome and no longer the question.
    Set("Polyprobe_Server_Location", "buildhost.example");
    Set("Polyprobe_Driver0_Name", "TARN514");
    Set("Polyprobe_Tap0_Position", "0");
    auto& sheet = Open();
    Save(&sheet, "connect-not-answering");
    ExpectShows(&sheet, {"The server on buildhost.example does not answer."}, "connect-not-answering");
}

// Another computer's server is asked in the background: the sheet is there at once, says that it
// asks, and takes the answer when it comes.
TEST_F(SheetScreenshots, ConnectAsksAnotherComputerWhileTheSheetIsShown) {
    // The flag is static and SetUp leaves it alone. If an earlier test had released the server, it
    // would answer at once and there would be no asking state to see.
    sheettest::SlowServer::released = false;
    Set("Polyprobe_Server_Location", "slow");
    // These are the steps of Open() without its last one. Open() waits for the answers, and by
    // then the sheet would have stopped asking.
    WinRDIConfig_SetToolConf(context_, root_);
    sheet_ =
        std::make_unique<configsheet::ConfigSheet>(&services_, context_, QStringLiteral("Polyprobe Configuration"));
    sheet_->SetMessageSink([this](const QString& text) { messages_ << text; });
    sheet_->BuildPages();
    // The slow server answers by itself after 5 seconds at the latest, so everything up to the
    // release has to be done within that time.
    ASSERT_TRUE(sheet_->Asking());
    Save(sheet_.get(), "connect-asking");
    ExpectShows(sheet_.get(), {"Asking the server on slow for its drivers...", "slow"}, "connect-asking");
    // The button is off while the answer is out and comes back with it, even when the answer is
    // that no server was found.
    EXPECT_FALSE(sheet_->findChild<QPushButton*>("thisComputer")->isEnabled());
    // OK meanwhile says that the answer is still out.
    EXPECT_FALSE(sheet_->TryAccept());
    EXPECT_EQ(messages_, QStringList{"The server on slow has not answered yet."});
    // Releasing only wakes the waiting question. The sheet takes the answer while WaitForAnswers
    // runs the events, so the checks must come after both.
    sheettest::SlowServer::Release();
    WaitForAnswers();
    EXPECT_FALSE(sheet_->Asking());
    ExpectShows(sheet_.get(), {"The server on slow does not answer."}, "connect-asking");
    EXPECT_TRUE(sheet_->findChild<QPushButton*>("thisComputer")->isEnabled());
}

TEST_F(SheetScreenshots, TraceWithTwoCaptureLibraries) {
    FakeHost::trace = 1;
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "TARN514");
    Set("Polyprobe_Tap0_Position", "0");
    Set("TraceDLL_TraceControlListItem0", PP_CAPTURE_NO_PROCVEC);
    Set("TraceDLL_TraceControlListItem1", PP_CAPTURE_GOOD);
    // Names the second library of the list, so the page cannot pass by simply taking the first
    // entry.
    Set("TraceDLL_TraceControlName", PP_CAPTURE_GOOD);
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabTrace));
    Save(&sheet, "trace");
    ExpectShows(&sheet, {"Select a Trace Capture DLL to use trace features in the debugger:", "libpp_capture_good.so"},
                "trace");
}

TEST_F(SheetScreenshots, MultiprocessorPanel) {
    FakeHost::multiprocessor = 1;
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    // No driver is configured here, so the server is asked through the connect page before the
    // processor page is opened.
    configsheet::QueryServer(sheet.Page(kTabConnect), "board");
    ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
    Save(&sheet, "multiprocessor");
    ExpectShows(&sheet, {"Change the settings for processor:"}, "multiprocessor");
}

TEST_F(SheetScreenshots, BoardChannelViewersAndNetworkBrowser) {
    // A host with self-describing modules and channel viewers; the module server is the tests'
    // stub beside the agent library, the viewer list a scratch settings file.
    std::string dir = "/tmp/pp-screens-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer; from here
    // on `dir` holds the real path.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
    FakeHost::viewerHost = 1;
    FakeHost::modules = 1;
    // The context from SetUp was made with another library path and before these host features
    // were switched on, so it is replaced and not changed.
    WinRDIConfig_Finalise(context_);
    const std::string agent =
        std::filesystem::path(STUB_MODULE_SERVER_PATH).parent_path().string() + "/libPolyprobe.so";
    context_ = WinRDIConfig_Initialise(nullptr, agent.c_str(), &services_.host);
    // Taken from the new context, since the list of the finalised one must no longer be used.
    ChannelViewers* viewers = TabChanview_Viewers(context_);
    viewers->SetMasterEnabled(true);
    // This viewer alone is switched on here; the next one is left as Add makes it, so the picture
    // has two entries to show.
    viewers->Add(TEST_VIEWER_PATH)->enabled = true;
    viewers->Add("/opt/viewers/libcomms-terminal.so");
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "TARN514");
    Set("Polyprobe_Tap0_Position", "0");
    Set("TARGET_BOARD", "Beta-Board");
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabBoard));
    Save(&sheet, "board");
    ExpectShows(&sheet, {"Board Name", "Coprocessors"}, "board");
    ASSERT_TRUE(sheet.ShowPage(kTabChanview));
    Save(&sheet, "channel-viewers");
    ExpectShows(
        &sheet,
        {"Channel Viewers", "Selected viewers start when the debugger connects, and close when it disconnects."},
        "channel-viewers");

    configsheet::BrowseSettings settings;
    settings.hosts = {"board", "foreign", "nowhere"};
    configsheet::NetBrowser browser(nullptr, services_, settings);
    browser.Start();
    QElapsedTimer timer;
    timer.start();
    // Runs the events until the workers have ended or 20 seconds are over. If they have not ended,
    // the search for the driver row below may find nothing and fails the test.
    while (browser.Busy() && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    const auto vireo = browser.Tree()->findItems("TAP 1: VIREO", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_FALSE(vireo.isEmpty());
    // Choosing a driver fills in the address, so the picture shows the browser with a choice made.
    browser.Tree()->setCurrentItem(vireo.front());
    Save(&browser, "network-browser");
    EXPECT_EQ(browser.windowTitle(), "Select Server Location");
    // The sheet was built on the context and must go first, the same order as in TearDown.
    sheet_.reset();
    WinRDIConfig_Finalise(context_);
    // TearDown finalises context_ once more, so it needs a live context again.
    context_ = WinRDIConfig_Initialise(nullptr, "/opt/polyprobe/libPolyprobe.so", &services_.host);
    unsetenv("POLYPROBE_CONFIG_DIR");
    // Removed after the sheet and the context that used the folder are gone.
    std::filesystem::remove_all(dir);
}

}  // namespace
