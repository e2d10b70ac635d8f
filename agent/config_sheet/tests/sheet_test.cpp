#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTreeWidget>

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "agent/config_sheet/tests/sheet_fixture.h"
#include "agent/ppd/ppd_file.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using sheettest::FakeHost;
using sheettest::SheetTest;

// The texts of the labels a person sees on a page.
QStringList VisibleTexts(QWidget* page) {
    QStringList texts;
    for (QLabel* label : page->findChildren<QLabel*>())
        if (label->isVisibleTo(page) && !label->text().isEmpty()) texts << label->text();
    return texts;
}

TEST_F(SheetTest, ConnectChoiceIsWrittenAndReadBackByTheGetters) {
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "VIREO");
    Set("Polyprobe_Tap0_Position", "1");
    auto& sheet = Open();
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    EXPECT_STREQ(sheet.CurrentDriver()->name, "VIREO");
    EXPECT_EQ(sheet.findChild<QLabel*>("chosenDriver")->text(), "VIREO on TAP 1 (busy)");
    // A device under a processor driver selects the processor driver.
    auto* tree = sheet.findChild<QTreeWidget*>("driverTree");
    QTreeWidgetItem* krx = tree->topLevelItem(0)->child(0)->child(0);
    ASSERT_EQ(krx->text(0), "KRX");
    tree->setCurrentItem(krx);
    EXPECT_STREQ(sheet.CurrentDriver()->name, "TARN514");
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0)->child(0));
    sheet.findChild<QLineEdit*>("connectionName")->setText("bench");

    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(sheet.SheetResult(), 1);
    const char* name = nullptr;
    uint8_t tap = 9;
    ASSERT_EQ(WinRDIConfig_GetDriver(context_, &name, &tap), 0);
    EXPECT_STREQ(name, "TARN514");
    EXPECT_EQ(tap, 0);
    ASSERT_EQ(WinRDIConfig_GetServerName(context_, &name), 0);
    EXPECT_STREQ(name, "board");
    ASSERT_EQ(WinRDIConfig_GetConnectionName(context_, &name), 0);
    EXPECT_STREQ(name, "bench");
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

TEST_F(SheetTest, ConfiguredDriverMissingFallsBackToTheFirstProcessorDriverSilently) {
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "VIREO");
    Set("Polyprobe_Tap0_Position", "3");
    auto& sheet = Open();
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    EXPECT_STREQ(sheet.CurrentDriver()->name, "TARN514");
    EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(SheetTest, RdiOneFiveHostWritesOnlyTheShortNames) {
    FakeHost::rdiVersion = 150;
    Set("PPBSERVER", "board");
    auto& sheet = Open();
    sheet.findChild<QLineEdit*>("connectionName")->setText("short");
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("PPBDRIVER0"), "TARN514");
    EXPECT_EQ(Get("PPBTAPPOS0"), "0");
    EXPECT_EQ(Get("PPBDBGCONN"), "short");
    EXPECT_EQ(Get("Polyprobe_Driver0_Name"), "<absent>");
    EXPECT_EQ(Get("Polyprobe_Server_Location"), "<absent>");
}

// Pages that refuse keep the sheet open on themselves after saying why.
TEST_F(SheetTest, RefusedPagesKeepTheSheetOpenWithTheirMessage) {
    struct Case {
        const char* server;  // null: none configured
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "Please enter a server location"},
        {"nowhere",
         "The server on nowhere cannot be found.\nIf you wish to use this server you should check\nthat it has been "
         "started and the location given correctly."},
        {"foreign", "You must select a driver."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server != nullptr ? c.server : "(none)");
        messages_.clear();
        ToolConf_Delete(root_, "Polyprobe_Server_Location");
        if (c.server != nullptr) Set("Polyprobe_Server_Location", c.server);
        auto& sheet = Open();
        sheet.ShowPage(kTabAdvanced);
        EXPECT_FALSE(sheet.TryAccept());
        EXPECT_EQ(sheet.CurrentPage()->DialogId(), kTabConnect);
        ASSERT_FALSE(messages_.isEmpty());
        EXPECT_EQ(messages_.last(), c.expected);
        EXPECT_EQ(Get("Polyprobe_Driver0_Name"), "<absent>");
    }
}

// After an OK that a page refused, every way a person has of leaving the sheet without OK (Esc,
// the window's close box, Cancel) cancels it: the debugger hears "cancelled", and what the pages
// before the refusing one wrote is gone from its settings.
TEST_F(SheetTest, LeavingAfterARefusedOkCancelsAndKeepsTheSettings) {
    enum class Way { kEscape, kCloseBox, kCancelButton };
    for (Way way : {Way::kEscape, Way::kCloseBox, Way::kCancelButton}) {
        SCOPED_TRACE(static_cast<int>(way));
        Set("Polyprobe_Server_Location", "board");
        Set("Polyprobe_Driver0_Name", "VIREO");
        Set("Polyprobe_Tap0_Position", "1");
        Set("Polyprobe_Connection_Name", "before");
        auto& sheet = Open();
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        QLineEdit* name = sheet.findChild<QLineEdit*>("connectionName");
        name->selectAll();
        QTest::keyClicks(name, "after");
        ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
        QLineEdit* base = sheet.findChild<QLineEdit*>("handlerBase");
        base->selectAll();
        QTest::keyClicks(base, "nonsense");
        auto* box = sheet.findChild<QDialogButtonBox*>();
        QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        ASSERT_TRUE(sheet.isVisible()) << "the page refused the OK";
        EXPECT_EQ(messages_.last(), "An address you have entered is invalid:\nDebug handler address");
        EXPECT_EQ(Get("Polyprobe_Connection_Name"), "before");
        switch (way) {
            case Way::kEscape:
                QTest::keyClick(&sheet, Qt::Key_Escape);
                break;
            case Way::kCloseBox:
                sheet.close();
                break;
            case Way::kCancelButton:
                QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
                break;
        }
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
        EXPECT_EQ(sheet.SheetResult(), 0);
        EXPECT_EQ(Get("Polyprobe_Connection_Name"), "before");
        EXPECT_EQ(Get("Polyprobe_HandlerBaseAddr"), "<absent>");
        sheet_.reset();
    }
}

TEST_F(SheetTest, NoLocationMeansThisComputerWhoseServerCanBeStarted) {
    answer_ = true;
    auto& sheet = Open();
    ASSERT_EQ(questions_.size(), 1);
    EXPECT_TRUE(questions_[0].startsWith("There appears to be no server running on this computer."));
    EXPECT_EQ(FakeHost::localStarts, 1);
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    EXPECT_STREQ(sheet.CurrentDriver()->name, "TARN514");
    EXPECT_EQ(sheet.findChild<QLabel*>("location")->text(), "This computer");
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("Polyprobe_Server_Location"), "localhost");
}

// The sheet offers to start the server on this computer only when none runs: for no location
// and for "localhost" configured, at the start and by "This computer..."; a server that runs but
// does not answer is named, never started again.
TEST_F(SheetTest, AServerOnThisComputerIsOfferedOnlyWhenNoneRuns) {
    struct Case {
        const char* what;
        const char* location;  // null: none configured
        bool mute;             // a server runs here and does not answer
        int questions;         // at the start, and after "This computer..."
    };
    const Case cases[] = {
        {"no location, no server", nullptr, false, 2},
        {"localhost, no server", "localhost", false, 2},
        {"LocalHost, no server", "LocalHost", false, 2},
        {"localhost, a server that does not answer", "localhost", true, 0},
        {"another computer, no server here", "nowhere", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolConf_Reset(root_);
        root_ = ToolConf_New(-1);
        if (c.location != nullptr) Set("Polyprobe_Server_Location", c.location);
        FakeHost::localServerMute = c.mute;
        questions_.clear();
        messages_.clear();
        answer_ = false;
        auto& sheet = Open();
        configsheet::QueryServer(sheet.Page(kTabConnect), "localhost");
        EXPECT_EQ(questions_.size(), c.questions) << questions_.join("|").toStdString();
        for (const QString& q : questions_)
            EXPECT_TRUE(q.startsWith("There appears to be no server running on this computer.")) << q.toStdString();
        EXPECT_EQ(FakeHost::localStarts, 0);
        // The server that runs and does not answer is named by "This computer...".
        if (c.mute) {
            ASSERT_FALSE(messages_.isEmpty());
            EXPECT_TRUE(messages_.last().startsWith("The server on localhost cannot be found."));
        }
        sheet_.reset();
    }
}

// The question whether to start a server on this computer (which stops the target) comes up over
// the sheet with No as its default: Enter starts nothing. After a Yes the started server's window
// may come up in front of the sheet; the sheet comes back to the front.
TEST_F(SheetTest, StartingAServerAsksOverTheSheetWithNoTheDefaultAndComesBackToTheFront) {
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    sheet.SetQuestionSink(nullptr);
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    QRect boxAt;
    bool defaultNo = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        boxAt = box->frameGeometry();
        defaultNo = box->defaultButton() == box->button(QMessageBox::No);
        QTest::keyClick(box, Qt::Key_Return);
    });
    auto* thisComputer = sheet.findChild<QPushButton*>("thisComputer");
    QTest::mouseClick(thisComputer, Qt::LeftButton);
    EXPECT_TRUE(defaultNo);
    EXPECT_TRUE(sheet.frameGeometry().contains(boxAt.center())) << "the question is placed over the sheet";
    EXPECT_EQ(FakeHost::localStarts, 0);

    QWidget server;  // the window of the server the sheet starts
    server.setWindowTitle("server");
    FakeHost::onStart = [&server] {
        server.show();
        server.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&server));
    };
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr) QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    QTest::mouseClick(thisComputer, Qt::LeftButton);
    EXPECT_EQ(FakeHost::localStarts, 1);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&sheet));
    EXPECT_EQ(QApplication::activeWindow(), &sheet);
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    EXPECT_EQ(sheet.findChild<QLabel*>("location")->text(), "This computer");
}

// A question asked while the sheet is being made (no location configured, no server here) is
// placed where the sheet then opens, not where the sheet's not yet shown window lies.
TEST_F(SheetTest, AQuestionBeforeTheSheetIsShownIsPlacedWhereTheSheetOpens) {
    WinRDIConfig_SetToolConf(context_, root_);
    configsheet::ConfigSheet sheet(&services_, context_, QStringLiteral("Polyprobe Configuration"));
    QRect boxAt;
    QTimer::singleShot(0, [&boxAt] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        boxAt = box->frameGeometry();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    sheet.BuildPages();
    ASSERT_FALSE(boxAt.isNull()) << "the start question was asked";
    EXPECT_EQ(FakeHost::localStarts, 0);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    // Both are centred on the screen (across it: a sheet taller than the screen is moved to its top).
    EXPECT_LE(std::abs(sheet.frameGeometry().center().x() - boxAt.center().x()), 2)
        << "sheet " << sheet.frameGeometry().center().x() << "," << sheet.frameGeometry().center().y() << " box "
        << boxAt.center().x() << "," << boxAt.center().y();
    EXPECT_TRUE(sheet.frameGeometry().contains(boxAt.center()));
}

// Fields that cannot be typed into look so: the window's background, not an edit field's.
TEST_F(SheetTest, ReadOnlyFieldsLookReadOnly) {
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    configsheet::DriverDetailsDialog details(&sheet, services_, sheet.CurrentDriver());
    QLineEdit* name = details.findChild<QLineEdit*>("Driver Name");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->isReadOnly());
    EXPECT_EQ(name->palette().color(QPalette::Base), name->palette().color(QPalette::Window));
    QLineEdit* editable = sheet.findChild<QLineEdit*>("connectionName");
    EXPECT_NE(editable->palette().color(QPalette::Base), editable->palette().color(QPalette::Window));
    ASSERT_TRUE(sheet.ShowPage(kTabAdvanced));
    QLineEdit* current = sheet.Page(kTabAdvanced)->findChild<QLineEdit*>();
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->isReadOnly());
    EXPECT_EQ(current->palette().color(QPalette::Base), current->palette().color(QPalette::Window));
}

TEST_F(SheetTest, LocalServerThatCannotStartLeavesNoListAndSaysWhy) {
    answer_ = true;
    FakeHost::localStartResult = 23;
    auto& sheet = Open();
    EXPECT_EQ(sheet.CurrentDriver(), nullptr);
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_EQ(messages_[0], "The Polyprobe Server could not be found\non this computer.");
    // "This computer..." asks again; No leaves everything as it was.
    answer_ = false;
    messages_.clear();
    configsheet::QueryServer(sheet.Page(kTabConnect), "localhost");
    EXPECT_EQ(questions_.size(), 2);
    EXPECT_EQ(FakeHost::localStarts, 1);
    EXPECT_TRUE(messages_.isEmpty());
    EXPECT_EQ(sheet.CurrentDriver(), nullptr);
}

// A configured server that does not answer stays the configured one, even with a server
// running on this computer: the page names it as not answering, keeps it as the location
// (offered again for correction) and asks nothing.
TEST_F(SheetTest, ConfiguredServerThatDoesNotAnswerIsKeptAndNamed) {
    FakeHost::localServerUp = true;
    Set("Polyprobe_Server_Location", "nowhere");
    Set("Polyprobe_Driver0_Name", "TARN514");
    Set("Polyprobe_Tap0_Position", "0");
    auto& sheet = Open();
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_TRUE(questions_.isEmpty());
    EXPECT_EQ(sheet.CurrentDriver(), nullptr);
    const QString page = VisibleTexts(sheet.Page(kTabConnect)).join("|");
    EXPECT_TRUE(page.contains("The server on nowhere does not answer.")) << page.toStdString();
    EXPECT_FALSE(page.contains("A location has not been specified")) << page.toStdString();
    EXPECT_EQ(sheet.findChild<QLabel*>("location")->text(), "nowhere");
    // "Another computer..." (nothing to browse here) asks for the address, offering this one.
    QString offered = "<no dialog>";
    QTimer::singleShot(0, [&offered] {
        auto* dialog = dynamic_cast<configsheet::LocationDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        offered = dialog->Edit()->text();
        dialog->reject();
    });
    QTest::mouseClick(sheet.findChild<QPushButton*>("anotherComputer"), Qt::LeftButton);
    EXPECT_EQ(offered, "nowhere");
    EXPECT_FALSE(sheet.TryAccept());
    EXPECT_TRUE(messages_.last().startsWith("The server on nowhere cannot be found."))
        << messages_.last().toStdString();
    EXPECT_EQ(Get("Polyprobe_Server_Location"), "nowhere");
}

TEST_F(SheetTest, QueryFailuresShowTheirMessageAndKeepTheList) {
    Set("Polyprobe_Server_Location", "board");
    auto& sheet = Open();
    configsheet::QueryServer(sheet.Page(kTabConnect), "nowhere");
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].startsWith("The server on nowhere cannot be found."));
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    configsheet::QueryServer(sheet.Page(kTabConnect), "foreign");
    EXPECT_EQ(sheet.CurrentDriver(), nullptr);
    EXPECT_TRUE(messages_.last().startsWith("The server on foreign has no drivers"));
}

// The Type field of the Driver Details names every registered driver type; a character nobody
// registered is shown as itself.
TEST_F(SheetTest, DriverDetailsNameEachDriverType) {
    const struct {
        uint8_t type;
        const char* text;
    } cases[] = {{'7', "Tarn 3"}, {'9', "Tarn 5"},  {'A', "Tarn 6"}, {'S', "Vireo"},
                 {'P', "Marlin"}, {'F', "Foreign"}, {'Q', "Q"},      {' ', " "}};
    for (const auto& c : cases) {
        DriverListEntry* entry = nullptr;
        ASSERT_EQ(Driver_Add(&entry, "DRV", 0, c.type, 0, 1), 0);
        configsheet::DriverDetailsDialog dialog(nullptr, services_, entry);
        EXPECT_EQ(dialog.Field("Type"), QString::fromUtf8(c.text)) << "type " << int{c.type};
        Driver_Free(entry);
    }
}

// A family added by its registry line alone ('Q' here, with a record that asks for the clean-data
// address and names one setting of its own): the sheet offers its driver as a processor, names it
// and shows the settings its record asks for, with nothing in the sheet changed. Without that line
// the same server has nothing to debug.
constexpr const char* kFixtureModes[] = {"SLOW", "FAST"};
constexpr FamilySetting kFixtureSetting[] = {{"Polyprobe_FixtureLevel", SettingKind::kNumber, 0x12, 0x100},
                                             {"Polyprobe_FixtureMode", SettingKind::kNumber, 2}};
constexpr SettingControl kFixtureControls[] = {
    {.kind = SettingControlKind::kAddress, .setting = 0, .text = "&Level:", .name = "fixtureLevel", .field = "Level"},
    {.kind = SettingControlKind::kChoice,
     .setting = 1,
     .text = "Run",
     .name = "fixtureSpeed",
     .mask = 1,
     .choices = kFixtureModes,
     .after = "at the next stop"},
    {.kind = SettingControlKind::kCheckBox,
     .setting = 1,
     .text = "&Quiet",
     .name = "fixtureQuiet",
     .mask = 2,
     .checkedWhenClear = true},
};
constexpr FamilySettings kFixtureSettings{.settings = kFixtureSetting,
                                          .title = "Fixture core options",
                                          .description = "How %s drives a fixture core.",
                                          .controls = kFixtureControls};

DriverTypeFacts FixtureRegistry(uint8_t type) {
    static constexpr FamilyCaps kCaps{.typeName = "Fixture core", .cleanDataAddress = true};
    static const DADGenOp kTable{};
    static const FamilyLine kLines[] = {{'Q', &kTable, &kCaps, {}, &kFixtureSettings}};
    return DAD_DriverTypeIn(kLines, {}, type);
}

TEST_F(SheetTest, AFamilyAddedByARegistryLineIsOfferedAsAProcessor) {
    Set("Polyprobe_Server_Location", "fixture");
    services_.driverType = FixtureRegistry;
    auto& sheet = Open();
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    EXPECT_STREQ(sheet.CurrentDriver()->name, "FIXCORE");
    QTreeWidgetItem* item = sheet.findChild<QTreeWidget*>("driverTree")->topLevelItem(0)->child(0);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->font(0).bold());
    configsheet::DriverDetailsDialog details(nullptr, services_, sheet.CurrentDriver());
    EXPECT_EQ(details.Field("Type"), "Fixture core");
    ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
    EXPECT_TRUE(sheet.findChild<QLineEdit*>("fixtureLevel")->isVisibleTo(sheet.CurrentPage()));
    EXPECT_TRUE(sheet.findChild<QLineEdit*>("address")->isVisibleTo(sheet.CurrentPage()));
    EXPECT_TRUE(sheet.findChild<QWidget*>("resetGroup")->isHidden());
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    sheet_.reset();

    services_.driverType = DAD_DriverType;
    auto& plain = Open();
    EXPECT_EQ(plain.CurrentDriver(), nullptr);
}

// The same family's own setting on the Processor Settings page: its group shows what the
// configuration holds (as its record reads it), takes what is typed through its controls, and OK
// writes it under the record's key; the Vireo's settings, which no shown group edits, are kept
// and written as they were. Nothing of the sheet knows the family.
TEST_F(SheetTest, AFamilysOwnSettingIsShownAndWrittenFromItsRecord) {
    Set("Polyprobe_Server_Location", "fixture");
    Set("Polyprobe_FixtureLevel", "0x40");
    Set("Polyprobe_VRHotPluggingEnabled", "FALSE");
    services_.driverType = FixtureRegistry;
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
    auto* level = sheet.findChild<QLineEdit*>("fixtureLevel");
    auto* speed = sheet.findChild<QComboBox*>("fixtureSpeed");
    auto* quiet = sheet.findChild<QCheckBox*>("fixtureQuiet");
    ASSERT_NE(level, nullptr);
    ASSERT_NE(speed, nullptr);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(level->text(), "0x00000040");
    EXPECT_EQ(speed->currentText(), "SLOW");
    EXPECT_FALSE(quiet->isChecked()) << "the mode's default 2 has the bit the box is checked without";
    auto* group = qobject_cast<QGroupBox*>(level->parentWidget());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Fixture core options");
    QStringList texts;
    for (QLabel* label : sheet.CurrentPage()->findChildren<QLabel*>())
        if (label->isVisibleTo(sheet.CurrentPage())) texts << label->text();
    EXPECT_TRUE(texts.contains("How Polyprobe drives a fixture core. The default is 0x00000012."))
        << texts.join("|").toStdString();

    level->setText("zz");
    EXPECT_FALSE(sheet.TryAccept());
    EXPECT_EQ(messages_.last(), "An address you have entered is invalid:\nLevel");
    level->setText("0x80");
    speed->setCurrentIndex(1);
    quiet->setChecked(true);
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("Polyprobe_FixtureLevel"), "128");
    EXPECT_EQ(Get("Polyprobe_FixtureMode"), "1");  // the speed's bit set, the quiet box's bit clear
    EXPECT_EQ(Get("Polyprobe_VRHotPluggingEnabled"), "FALSE");
}

TEST_F(SheetTest, ProcessorSettingsRefuseInvalidAddresses) {
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "VIREO");
    Set("Polyprobe_Tap0_Position", "1");
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
    auto* base = sheet.findChild<QLineEdit*>("handlerBase");
    auto* address = sheet.findChild<QLineEdit*>("address");
    EXPECT_EQ(base->text(), "0xFF000000");
    EXPECT_EQ(address->text(), "0xE0000000");
    const struct {
        const char* base;
        const char* data;
        const char* field;  // named by the message
    } bad[] = {{"zz", "0xE0000000", "Debug handler address"},
               {"0xFF000000", "E000000G", "Cache clean data address"},
               {"0xFF000400", "0xE0000000", "Debug handler address"},  // not on a 2 KB boundary
               // On a 2 KB boundary, but the vector lines cannot branch from the low table to a
               // handler there: the driver's own check refuses it before the target ever does.
               {"0x02000000", "0xE0000000", "Debug handler address"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.base) + " " + b.data);
        messages_.clear();
        base->setText(b.base);
        address->setText(b.data);
        EXPECT_FALSE(sheet.TryAccept());
        EXPECT_EQ(sheet.CurrentPage()->DialogId(), kTabProcsettings);
        ASSERT_FALSE(messages_.isEmpty());
        EXPECT_EQ(messages_.last(), QStringLiteral("An address you have entered is invalid:\n%1").arg(b.field));
        // Leaving the page is refused too.
        EXPECT_FALSE(sheet.ShowPage(kTabAdvanced));
    }
    base->setText("0xFF008000");
    address->setText("D0000000");
    ASSERT_TRUE(sheet.TryAccept());
    vireo::Settings settings{};
    ASSERT_EQ(WinRDIConfig_GetFamilySettings(context_, Vireo_Settings, settings.data()), 0);
    EXPECT_EQ(settings[vireo::kHandlerBase], 0xFF008000u);
    uint32_t value = 0;
    WinRDIConfig_GetCleanDataAddress(context_, &value);
    EXPECT_EQ(value, 0xD0000000u);
}

// The fake server's Tarn5 core "TARN514" with a driver file of its own in a driver directory:
// with flags1 bit 0x1000 its processor needs the cache-clean code region.
class CleanCodeTest : public SheetTest {
protected:
    void SetUp() override {
        SheetTest::SetUp();
        specifics_ = WinRDISpecifics_Initialise(DAD_DriverType, &driverFiles_);
        ASSERT_NE(specifics_, nullptr);
        FakeHost::driverFiles = specifics_;
    }
    void TearDown() override {
        SheetTest::TearDown();
        WinRDISpecifics_Finalise(specifics_);
    }
    void WriteDriver(uint32_t extraFlags1) {
        coreprofiles::CoreProfile profile = coreprofiles::Tarn512Profile();
        profile.header.name = "TARN514";
        profile.desc.flags1 |= extraFlags1;
        auto built = ppdbuild::BuildPpdImage(profile, ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(dir_.filePath("TARN514.ppd").toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
        ASSERT_TRUE(driverFiles_.SetPpdFilePath(dir_.path().toUtf8().constData()));
    }
    QTemporaryDir dir_;
    ppd::DriverFileStore driverFiles_;
    WinRDISpecificsContext* specifics_ = nullptr;
};

TEST_F(CleanCodeTest, AddressGroupOnlyForProcessorsThatNeedTheRegion) {
    for (uint32_t flag : {0u, 0x1000u}) {
        SCOPED_TRACE(flag);
        WriteDriver(flag);
        Set("Polyprobe_Server_Location", "board");
        Set("Polyprobe_Driver0_Name", "TARN514");
        auto& sheet = Open();
        ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
        // The reset group of a Tarn5 core is there either way.
        EXPECT_FALSE(sheet.findChild<QWidget*>("resetGroup")->isHidden());
        EXPECT_EQ(sheet.findChild<QWidget*>("addressGroup")->isHidden(), flag == 0);
        sheet_.reset();
    }
}

TEST_F(CleanCodeTest, CleanCodeAddressIsCheckedAndWritten) {
    WriteDriver(0x1000);
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Driver0_Name", "TARN514");
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
    auto* address = sheet.findChild<QLineEdit*>("address");
    EXPECT_EQ(address->text(), "0x00000050");  // the default
    for (const char* text : {"0x52", "0x5G", ""}) {
        SCOPED_TRACE(text);
        address->setText(text);
        EXPECT_FALSE(sheet.TryAccept());
        EXPECT_EQ(messages_.last(), "An address you have entered is invalid:\nCache clean code address");
    }
    address->setText("0x1000");
    ASSERT_TRUE(sheet.TryAccept());
    uint32_t value = 0;
    WinRDIConfig_GetCleanCodeAddress(context_, &value);
    EXPECT_EQ(value, 0x1000u);
    sheet_.reset();
    // The sheet opens again on the value written.
    auto& again = Open();
    ASSERT_TRUE(again.ShowPage(kTabProcsettings));
    EXPECT_EQ(again.findChild<QLineEdit*>("address")->text(), "0x00001000");
}

// The sheet opens wide enough for its whole row of tabs, with or without the Trace tab: no tab
// hides behind scroll arrows.
TEST_F(SheetTest, EveryTabIsInViewAtTheOpeningSize) {
    for (int trace : {0, 1}) {
        SCOPED_TRACE(trace);
        FakeHost::trace = trace;
        FakeHost::viewerHost = 1;
        auto& sheet = Open();
        sheet.show();
        QTabBar* bar = sheet.Tabs()->tabBar();
        EXPECT_EQ(bar->count(), trace != 0 ? 6 : 5);  // no Board tab: no module server here
        for (int i = 0; i < bar->count(); ++i) {
            const QRect tab = bar->tabRect(i);
            EXPECT_LE(tab.right(), bar->width()) << bar->tabText(i).toStdString();
            EXPECT_GE(tab.width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i)));
        }
        sheet.hide();
        sheet_.reset();
    }
}

TEST_F(SheetTest, AdvancedChoicesReadBackByTheGetters) {
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_DLL_Settings", "49");
    Set("BYTESEX", "big");
    auto& sheet = Open();
    ASSERT_TRUE(sheet.ShowPage(kTabAdvanced));
    auto* page = sheet.Page(kTabAdvanced);
    auto boxes = page->findChildren<QAbstractButton*>();
    auto find = [&](const char* text) -> QAbstractButton* {
        for (QAbstractButton* b : boxes)
            if (b->text() == text) return b;
        return nullptr;
    };
    EXPECT_FALSE(find("Start-up with &cache enabled")->isChecked());
    EXPECT_TRUE(find("Never use &software breakpoints")->isChecked());
    EXPECT_TRUE(find("&Big-endian")->isChecked());
    find("Start-up with &cache enabled")->click();
    find("&Little-endian")->click();
    find("RDI &1.5")->click();
    EXPECT_FALSE(find("&Little-endian")->isEnabled());
    ASSERT_TRUE(sheet.TryAccept());
    int flag = 0;
    WinRDIConfig_GetCacheSetting(context_, &flag);
    EXPECT_EQ(flag, 1);
    WinRDIConfig_GetWarningsOnStartupSetting(context_, &flag);
    EXPECT_EQ(flag, 0);
    int version = 0;
    WinRDIConfig_GetRDIVersion(context_, &version);
    EXPECT_EQ(version, 150);
    uint8_t little = 0;
    WinRDIConfig_GetByteSex(context_, &little);
    EXPECT_EQ(little, 1);
}

TEST_F(SheetTest, MultiprocessorPanelAndOkRewriteTheProcessorBlocks) {
    FakeHost::multiprocessor = 1;
    toolconf old = ToolConf_AddChild(root_, "TARGET_PROCESSORS");
    toolconf stale = ToolConf_AddChild(old, "STALE_7");
    ToolConf_UpdateTagged(stale, "Polyprobe_Server_Location", "board");
    ToolConf_UpdateTagged(stale, "Polyprobe_Driver0_Name", "STALE");
    auto& sheet = Open();
    // The stale block names a driver the server does not have: new blocks for everyone,
    // after the location is asked for again.
    configsheet::QueryServer(sheet.Page(kTabConnect), "board");
    ASSERT_EQ(sheet.Processors().size(), 2u);
    EXPECT_FALSE(sheet.Panel()->isHidden());
    EXPECT_EQ(sheet.Panel()->item(1)->text(), "VIREO (TAP 1)");
    ASSERT_TRUE(sheet.ShowPage(kTabAdvanced));
    auto* page = sheet.Page(kTabAdvanced);
    QAbstractButton* big = nullptr;
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>())
        if (b->text() == "&Big-endian") big = b;
    big->click();
    ASSERT_TRUE(sheet.SelectProcessor(1));
    EXPECT_TRUE(big->isEnabled());
    ASSERT_TRUE(sheet.TryAccept());
    toolconf list = ToolConf_FlatChild(root_, "TARGET_PROCESSORS");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ToolConf_FlatChild(list, "STALE_7"), nullptr);
    toolconf tarn = ToolConf_FlatChild(list, "TARN514_0");
    toolconf vireo = ToolConf_FlatChild(list, "VIREO_1");
    ASSERT_NE(tarn, nullptr);
    ASSERT_NE(vireo, nullptr);
    EXPECT_STREQ(ToolConf_FlatLookup(tarn, "BYTESEX"), "Big");
    EXPECT_STREQ(ToolConf_FlatLookup(vireo, "BYTESEX"), "Little");
    EXPECT_STREQ(ToolConf_FlatLookup(vireo, "Polyprobe_Server_Location"), "board");
    EXPECT_STREQ(ToolConf_FlatLookup(vireo, "Polyprobe_Tap0_Position"), "1");
}

TEST_F(SheetTest, ProcessorSwitchRefusedByAnInvalidAddressKeepsTheOldProcessor) {
    FakeHost::multiprocessor = 1;
    auto& sheet = Open();
    configsheet::QueryServer(sheet.Page(kTabConnect), "board");
    ASSERT_TRUE(sheet.SelectProcessor(1));  // the Vireo core
    ASSERT_TRUE(sheet.ShowPage(kTabProcsettings));
    sheet.findChild<QLineEdit*>("handlerBase")->setText("nonsense");
    EXPECT_FALSE(sheet.SelectProcessor(0));
    EXPECT_EQ(sheet.Panel()->currentRow(), 1);
    EXPECT_EQ(sheet.CurrentProcessor()->driver->tap, 1);
    EXPECT_EQ(messages_.last(), "An address you have entered is invalid:\nDebug handler address");
}

TEST_F(SheetTest, ConnectionNameHasOneLimitEverywhere) {
    const std::string longName(200, 'n');
    Set("Polyprobe_Server_Location", "board");
    Set("Polyprobe_Connection_Name", longName.c_str());
    auto& sheet = Open();
    auto* edit = sheet.findChild<QLineEdit*>("connectionName");
    EXPECT_EQ(edit->maxLength(), static_cast<int>(kMaxConnectionNameLength));
    EXPECT_EQ(edit->text().size(), static_cast<qsizetype>(kMaxConnectionNameLength));
    edit->setText(QString(200, 'm'));
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("Polyprobe_Connection_Name"), std::string(kMaxConnectionNameLength, 'm'));
    const char* name = nullptr;
    WinRDIConfig_GetConnectionName(context_, &name);
    EXPECT_EQ(std::string(name), std::string(kMaxConnectionNameLength, 'm'));
}

TEST(SheetDialogs, LocationDialogEnablesOkOnlyWithTextAndCutsAt100) {
    configsheet::LocationDialog dialog(nullptr, QString());
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    dialog.Edit()->setText(QString(101, 'h'));
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    EXPECT_EQ(dialog.Location().size(), 100);
}

TEST(SheetDialogs, AboutReadsOurVersionMarkAndUnknownOtherwise) {
    QTemporaryFile marked;
    ASSERT_TRUE(marked.open());
    marked.write(QByteArray(3000, 'x') + QByteArray("@(#)Polyprobe-version 1.2.3\tThe agent") + QByteArray(1, '\0'));
    marked.close();
    configsheet::FileVersion v = configsheet::ReadFileVersion(marked.fileName());
    EXPECT_EQ(v.version, "1.2.3");
    EXPECT_EQ(v.description, "The agent");
    v = configsheet::ReadFileVersion("/bin/sh");
    EXPECT_EQ(v.version, "Unknown");
    EXPECT_TRUE(v.description.isEmpty());
    EXPECT_EQ(configsheet::BaseName("/opt/x/libPolyprobe.so.1"), "libPolyprobe");
}

}  // namespace
