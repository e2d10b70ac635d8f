// The sheet's help, icons and welcome box: every page and dialog opens its own help page in the
// help viewer, the trees show the drivers' pictures with the busy mark, and the welcome box
// appears only while no server location is configured.
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include "agent/config_sheet/help.h"
#include "agent/config_sheet/icons.h"
#include "agent/config_sheet/net_browser.h"
#include "agent/config_sheet/tests/sheet_fixture.h"

namespace {

using sheettest::FakeHost;
using sheettest::SheetTest;

// The help viewer's page after a request: the file name and the page's title.
std::pair<QString, QString> ShownHelp() {
    configsheet::HelpViewer* viewer = configsheet::OpenHelpViewer();
    if (viewer == nullptr) return {};
    return {viewer->Browser()->source().fileName(), viewer->Browser()->documentTitle()};
}

void ClickHelp(QWidget* dialog) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QPushButton* help = box->button(QDialogButtonBox::Help);
    ASSERT_NE(help, nullptr);
    help->click();
}

TEST_F(SheetTest, HelpButtonOpensTheCurrentPagesTopic) {
    FakeHost::trace = 1;
    FakeHost::viewerHost = 1;
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    const struct {
        int tab;
        const char* file;
        const char* title;
    } cases[] = {
        {kTabConnect, "connect.html", "Connect"},    {kTabProcsettings, "procsettings.html", "Processor Settings"},
        {kTabAdvanced, "advanced.html", "Advanced"}, {kTabChanview, "chanview.html", "Channel Viewers"},
        {kTabTrace, "trace.html", "Trace"},          {kTabAbout, "about.html", "About"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(sheet.ShowPage(c.tab));
        ClickHelp(&sheet);
        EXPECT_EQ(ShownHelp(), std::make_pair(QString(c.file), QString(c.title)));
    }
    // The contents page links every page.
    configsheet::OpenHelpViewer()->ShowPage("index");
    const QString contents = configsheet::OpenHelpViewer()->Browser()->toHtml();
    for (const auto& c : cases) EXPECT_TRUE(contents.contains(c.file)) << c.file;
    configsheet::OpenHelpViewer()->close();
}

TEST_F(SheetTest, EveryDialogHasItsHelpPage) {
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    DriverListEntry* driver = sheet.CurrentDriver();
    ASSERT_NE(driver, nullptr);
    uint32_t vectors[kVireoVectorWords] = {};
    configsheet::BrowseSettings hosts;
    hosts.hosts = {"board"};
    configsheet::DriverDetailsDialog details(&sheet, services_, driver);
    configsheet::LocationDialog location(&sheet, "board");
    configsheet::NetBrowser browser(&sheet, services_, hosts);
    configsheet::VireoVectorDialog vectorDialog(&sheet, vectors);
    const std::pair<QDialog*, const char*> cases[] = {{&details, "driver_details.html"},
                                                      {&location, "server_address.html"},
                                                      {&browser, "select_server_location.html"},
                                                      {&vectorDialog, "vireo_vectors.html"}};
    for (const auto& [dialog, file] : cases) {
        SCOPED_TRACE(file);
        ClickHelp(dialog);
        EXPECT_EQ(ShownHelp().first, file);
        EXPECT_FALSE(ShownHelp().second.isEmpty()) << "the page was found";
    }
    configsheet::OpenHelpViewer()->close();
}

// Help from the sheet, then Help in a dialog the sheet runs: the dialog's page can be read and
// closed (a click on the viewer's Close, through the window system) while both still run.
TEST_F(SheetTest, HelpFromADialogOfTheSheetCanBeClosedWhileItRuns) {
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    bool closed = false;
    QTimer::singleShot(0, &sheet, [&] {
        ClickHelp(&sheet);
        configsheet::LocationDialog location(&sheet, "board");
        QTimer::singleShot(0, &location, [&] {
            ClickHelp(&location);
            QPointer<configsheet::HelpViewer> viewer = configsheet::OpenHelpViewer();
            ASSERT_NE(viewer, nullptr);
            EXPECT_EQ(ShownHelp().first, "server_address.html");
            ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
            QPushButton* close = viewer->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
            QTest::mouseClick(viewer->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              close->mapTo(viewer, close->rect().center()));
            closed = QTest::qWaitFor([&] { return viewer == nullptr || !viewer->isVisible(); });
            EXPECT_TRUE(location.isVisible());
            location.reject();
        });
        location.exec();
        sheet.reject();
    });
    sheet.exec();
    EXPECT_TRUE(closed) << "the viewer took the click while the dialog ran";
}

// The Connect tree: pictures by kind, and a busy mark over the driver another debugger holds.
TEST_F(SheetTest, DriverTreeShowsPicturesAndTheBusyMark) {
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    auto* tree = sheet.findChild<QTreeWidget*>("driverTree");
    ASSERT_NE(tree, nullptr);
    QTreeWidgetItem* server = tree->topLevelItem(0);
    ASSERT_EQ(server->childCount(), 2);
    QTreeWidgetItem* tarn = server->child(0);   // free
    QTreeWidgetItem* vireo = server->child(1);  // busy
    auto image = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
    EXPECT_FALSE(server->icon(0).isNull());
    EXPECT_EQ(image(tarn->icon(0)), image(configsheet::TreeIcon(configsheet::TreeImage::kProcessor)));
    EXPECT_EQ(image(vireo->icon(0)), image(configsheet::TreeIcon(configsheet::TreeImage::kProcessor, true)));
    EXPECT_NE(image(vireo->icon(0)), image(tarn->icon(0)));
    EXPECT_EQ(image(tarn->child(0)->icon(0)), image(configsheet::TreeIcon(configsheet::TreeImage::kDevice)));
}

TEST_F(SheetTest, WelcomeBoxOnlyWithoutAServerLocation) {
    WinRDIConfig_SetToolConf(context_, root_);
    EXPECT_TRUE(configsheet::NeedsWelcome(context_));
    Set("Polyprobe_Server_Location", "board");
    EXPECT_FALSE(configsheet::NeedsWelcome(context_));
    configsheet::WelcomeDialog welcome(nullptr, "Polyprobe");
    EXPECT_EQ(welcome.windowTitle(), "Polyprobe Setup");
    EXPECT_EQ(welcome.size(), QSize(507, 450));
    EXPECT_EQ(welcome.OkButton()->pos(), QPoint(227, 411));
    welcome.OkButton()->click();
    EXPECT_EQ(welcome.result(), QDialog::Accepted);
}

// Multiprocessor mode before any processor block names a location: the one kept from a session
// of one processor is the location, with no welcome box first.
TEST_F(SheetTest, MultiprocessorModeTakesTheLocationKeptFromOneProcessor) {
    FakeHost::multiprocessor = 1;
    WinRDIConfig_SetToolConf(context_, root_);
    EXPECT_TRUE(configsheet::NeedsWelcome(context_));
    Set("Polyprobe_Server_Location", "board");
    WinRDIConfig_SetToolConf(context_, root_);
    EXPECT_FALSE(configsheet::NeedsWelcome(context_));
    auto& sheet = Open();
    EXPECT_EQ(sheet.findChild<QLabel*>("location")->text(), "board");
    EXPECT_EQ(sheet.Processors().size(), 2u);
    EXPECT_TRUE(questions_.isEmpty());
}

}  // namespace
