// The Channel Viewers tab: shown to the viewers' host only; adding, refusing, enabling and
// removing viewers; OK hands the list to the context, which writes it to the user's settings,
// and a new context reads it back; a viewer ticked there starts when the debugger connects.
// Cancel changes nothing.
#include <stdlib.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "agent/config/channel_viewers.h"
#include "agent/config_sheet/tests/sheet_fixture.h"
#include "platform/dynlib.h"

namespace {

using sheettest::FakeHost;
namespace fs = std::filesystem;

class ChanviewTabTest : public sheettest::SheetTest {
protected:
    void SetUp() override {
        dir_ = "/tmp/pp-chanview-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        setenv("POLYPROBE_CONFIG_DIR", dir_.c_str(), 1);
        SheetTest::SetUp();
        FakeHost::viewerHost = 1;
        FakeHost::localServerUp = true;  // the Connect page lets the sheet change pages
    }
    void TearDown() override {
        SheetTest::TearDown();
        unsetenv("POLYPROBE_CONFIG_DIR");
        fs::remove_all(dir_);
    }
    configsheet::ConfigSheet& OpenOnViewers() {
        auto& sheet = Open();
        EXPECT_TRUE(sheet.ShowPage(kTabChanview));
        return sheet;
    }
    QListWidget* List() const { return sheet_->findChild<QListWidget*>("viewers"); }
    QStringList Items() const {
        QStringList names;
        for (int i = 0; i < List()->count(); ++i) names << List()->item(i)->text();
        return names;
    }
    void Add(const QString& path) {
        configsheet::SetChannelViewerChooser(sheet_->Page(kTabChanview), [path] { return path; });
        sheet_->findChild<QPushButton*>("addViewer")->click();
    }
    // Finalises the context (the settings are written) and makes a new one that reads them.
    void Reopen() {
        sheet_.reset();
        WinRDIConfig_Finalise(context_);
        context_ = WinRDIConfig_Initialise(nullptr, "/opt/polyprobe/libPolyprobe.so", &services_.host);
    }
    std::string dir_;
};

const QString kViewer = QStringLiteral(TEST_VIEWER_PATH);
const QString kNoClose = QStringLiteral(TEST_VIEWER_NOCLOSE_PATH);
QString FileName(const QString& path) { return QString::fromStdString(fs::path(path.toStdString()).filename()); }

TEST_F(ChanviewTabTest, ShownToTheViewersHostOnly) {
    FakeHost::viewerHost = 0;
    EXPECT_EQ(Open().Page(kTabChanview), nullptr);
    sheet_.reset();
    FakeHost::viewerHost = 1;
    EXPECT_NE(Open().Page(kTabChanview), nullptr);
}

TEST_F(ChanviewTabTest, AddsViewersAndRefusesWhatIsNoViewer) {
    auto& sheet = OpenOnViewers();
    auto* enabled = sheet.findChild<QCheckBox*>("viewersEnabled");
    // The master switch is off on a fresh list: list and buttons follow it.
    EXPECT_FALSE(enabled->isChecked());
    EXPECT_FALSE(List()->isEnabled());
    enabled->setChecked(true);
    EXPECT_TRUE(List()->isEnabled());
    EXPECT_TRUE(sheet.findChild<QPushButton*>("addViewer")->isEnabled());
    EXPECT_TRUE(sheet.findChild<QPushButton*>("removeViewer")->isEnabled());

    struct Case {
        QString path;
        QStringList messages;
    };
    const Case cases[] = {
        {kViewer, {}},
        {kViewer, {"Channel Viewer already present!"}},
        {kNoClose, {"Not a valid Channel Viewer!"}},
        {QString::fromStdString(dir_) + "/missing.so",
         {"Failed to load Channel Viewer library!", "Not a valid Channel Viewer!"}},
    };
    for (const Case& c : cases) {
        messages_.clear();
        Add(c.path);
        EXPECT_EQ(messages_, c.messages) << c.path.toStdString();
        EXPECT_EQ(Items(), QStringList{FileName(kViewer)}) << c.path.toStdString();
    }
    // A new viewer is listed disabled (not selected).
    EXPECT_FALSE(List()->item(0)->isSelected());
}

TEST_F(ChanviewTabTest, RemoveTakesTheSelectedViewers) {
    std::ofstream(dir_ + "/polyprobe.ini") << "[Channel Viewers]\nViewers Enabled=1\n/a/libone.so=1\n/b/libtwo.so=0\n"
                                           << "/c/libthree.so=1\n";
    Reopen();  // the context reads the list when it is made
    auto& sheet = OpenOnViewers();
    EXPECT_EQ(Items(), (QStringList{"libone.so", "libtwo.so", "libthree.so"}));
    auto* remove = sheet.findChild<QPushButton*>("removeViewer");
    List()->clearSelection();
    remove->click();
    EXPECT_EQ(messages_, QStringList{"Nothing selected."});
    List()->item(0)->setSelected(true);
    List()->item(2)->setSelected(true);
    remove->click();
    EXPECT_EQ(Items(), QStringList{"libtwo.so"});
}

TEST_F(ChanviewTabTest, OkWritesTheListAndANewContextReadsItBack) {
    auto& sheet = OpenOnViewers();
    sheet.findChild<QCheckBox*>("viewersEnabled")->setChecked(true);
    Add(kViewer);
    List()->item(0)->setSelected(true);
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(sheet.SheetResult(), 1);
    Reopen();
    pp::Settings settings(dir_ + "/polyprobe.ini", "");
    EXPECT_EQ(settings.GetInt(kChanViewSection, kChanViewMasterKey, -1), 1);
    EXPECT_EQ(settings.GetInt(kChanViewSection, kViewer.toStdString(), -1), 1);

    auto& again = OpenOnViewers();
    EXPECT_TRUE(again.findChild<QCheckBox*>("viewersEnabled")->isChecked());
    ASSERT_EQ(Items(), QStringList{FileName(kViewer)});
    EXPECT_TRUE(List()->item(0)->isSelected());
    EXPECT_EQ(List()->item(0)->toolTip(), kViewer);
    // Disabled and switched off, then OK: both written.
    List()->item(0)->setSelected(false);
    again.findChild<QCheckBox*>("viewersEnabled")->setChecked(false);
    ASSERT_TRUE(again.TryAccept());
    Reopen();
    settings.Reload();
    EXPECT_EQ(settings.GetInt(kChanViewSection, kChanViewMasterKey, -1), 0);
    EXPECT_EQ(settings.GetInt(kChanViewSection, kViewer.toStdString(), -1), 0);
}

// How often the test viewer was started and closed (the probe holds it loaded, so the counts
// survive the list's own loads and unloads).
class ViewerCounts {
public:
    ViewerCounts() { EXPECT_TRUE(library_.Load(TEST_VIEWER_PATH)) << library_.Error(); }
    std::pair<int, int> Read() const {
        int inits = -1, closes = -1;
        if (auto counts = library_.SymbolAs<void (*)(int*, int*)>("TestViewer_Counts")) counts(&inits, &closes);
        return {inits, closes};
    }

private:
    pp::DynamicLibrary library_;
};

// A person switches viewers on, adds one, ticks it and presses OK: the viewer starts when the
// debugger connects (no initialisation of the agent after the sheet needed) and ends when it
// disconnects.
TEST_F(ChanviewTabTest, AViewerTickedOnThePageStartsWhenTheDebuggerConnects) {
    const ViewerCounts counts;
    const auto before = counts.Read();
    auto& sheet = OpenOnViewers();
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    auto* enabled = sheet.findChild<QCheckBox*>("viewersEnabled");
    QTest::mouseClick(enabled, Qt::LeftButton, Qt::NoModifier, QPoint(8, enabled->height() / 2));
    ASSERT_TRUE(enabled->isChecked());
    configsheet::SetChannelViewerChooser(sheet.Page(kTabChanview), [] { return kViewer; });
    QTest::mouseClick(sheet.findChild<QPushButton*>("addViewer"), Qt::LeftButton);
    ASSERT_EQ(Items(), QStringList{FileName(kViewer)});
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      List()->visualItemRect(List()->item(0)).center());
    ASSERT_TRUE(List()->item(0)->isSelected());
    QTest::mouseClick(sheet.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    ASSERT_EQ(sheet.result(), QDialog::Accepted);
    sheet_.reset();
    EXPECT_EQ(counts.Read(), before);

    EXPECT_EQ(WinRDIConfig_StartChannelViewers(context_), 1);
    EXPECT_EQ(counts.Read().first, before.first + 1);
    WinRDIConfig_EndChannelViewers(context_);
    EXPECT_EQ(counts.Read().second, before.second + 1);
}

TEST_F(ChanviewTabTest, CancelLeavesTheListAsItWas) {
    auto& sheet = OpenOnViewers();
    sheet.findChild<QCheckBox*>("viewersEnabled")->setChecked(true);
    Add(kViewer);
    sheet.Cancel();
    EXPECT_EQ(sheet.SheetResult(), 0);
    Reopen();
    EXPECT_FALSE(fs::exists(dir_ + "/polyprobe.ini"));
    OpenOnViewers();
    EXPECT_TRUE(Items().isEmpty());
}

}  // namespace
