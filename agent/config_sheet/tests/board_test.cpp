// The Board tab over a stub module server (agentmux.sdi in a folder of its own, standing beside
// the agent library): shown only to hosts with self-describing modules outside multiprocessor
// mode, the lists for the Connect tab's processor, the filter, the choice written as
// "TARGET_BOARD" and "TARGET_COMPONENTS", and one module-server load per context.
#include <dlfcn.h>
#include <stdlib.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "agent/config/board_tab.h"
#include "agent/config_sheet/tests/sheet_fixture.h"

namespace {

using sheettest::FakeHost;
namespace fs = std::filesystem;

// How many times the stub has been loaded (the test keeps it mapped, so its count survives).
class StubLoads {
public:
    StubLoads() : handle_(dlopen(STUB_MODULE_SERVER_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~StubLoads() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    int Count() const {
        auto loads =
            reinterpret_cast<int (*)()>(handle_ != nullptr ? dlsym(handle_, "StubModuleServer_Loads") : nullptr);
        return loads != nullptr ? loads() : -1;
    }

private:
    void* handle_;
};

class BoardTabTest : public sheettest::SheetTest {
protected:
    void SetUp() override {
        SheetTest::SetUp();
        FakeHost::modules = 1;
        unsetenv("STUB_MODULE_SERVER_CAPS");
        // The agent library's folder is the stub's.
        WinRDIConfig_Finalise(context_);
        context_ = WinRDIConfig_Initialise(nullptr, AgentPath().c_str(), &services_.host);
        Set("Polyprobe_Server_Location", "board");
        Set("Polyprobe_Driver0_Name", "TARN514");
        Set("Polyprobe_Tap0_Position", "0");
    }
    void TearDown() override {
        unsetenv("STUB_MODULE_SERVER_CAPS");
        SheetTest::TearDown();
    }
    static std::string AgentPath() {
        return fs::path(STUB_MODULE_SERVER_PATH).parent_path().string() + "/libPolyprobe.so";
    }
    configsheet::ConfigSheet& OpenOnBoard() {
        auto& sheet = Open();
        EXPECT_TRUE(sheet.ShowPage(kTabBoard));
        return sheet;
    }
    QComboBox* Board() const { return sheet_->findChild<QComboBox*>("board"); }
    QListWidget* Coprocessors() const { return sheet_->findChild<QListWidget*>("coprocessors"); }
    QStringList BoardItems() const {
        QStringList items;
        for (int i = 0; i < Board()->count(); ++i) items << Board()->itemText(i);
        return items;
    }
    QStringList CoprocessorItems(bool selectedOnly = false) const {
        QStringList items;
        for (int i = 0; i < Coprocessors()->count(); ++i)
            if (!selectedOnly || Coprocessors()->item(i)->isSelected()) items << Coprocessors()->item(i)->text();
        return items;
    }
    StubLoads loads_;
};

TEST_F(BoardTabTest, ShownOnlyWithSelfDescribingModulesOutsideMultiprocessorMode) {
    struct Case {
        int modules;
        int multi;
        bool shown;
    };
    for (const Case c : {Case{1, 0, true}, Case{0, 0, false}, Case{1, 1, false}}) {
        FakeHost::modules = c.modules;
        FakeHost::multiprocessor = c.multi;
        EXPECT_EQ(Open().Page(kTabBoard) != nullptr, c.shown) << c.modules << c.multi;
        sheet_.reset();
    }
    // Without a module server beside the agent the page stays hidden.
    FakeHost::modules = 1;
    FakeHost::multiprocessor = 0;
    WinRDIConfig_Finalise(context_);
    context_ = WinRDIConfig_Initialise(nullptr, "/opt/polyprobe/libPolyprobe.so", &services_.host);
    EXPECT_EQ(Open().Page(kTabBoard), nullptr);
}

TEST_F(BoardTabTest, ListsForTheProcessorAndTheChoiceWrittenOnOk) {
    auto& sheet = OpenOnBoard();
    EXPECT_EQ(BoardItems(), (QStringList{"None", "Alpha-Board", "Beta-Board"}));
    EXPECT_EQ(Board()->currentText(), "None");
    EXPECT_EQ(CoprocessorItems(), (QStringList{"CP15", "CP10"}));
    EXPECT_TRUE(sheet.findChild<QCheckBox*>("filterBoards")->isChecked());
    Board()->setCurrentIndex(2);
    Coprocessors()->item(1)->setSelected(true);
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("TARGET_BOARD"), "Beta-Board");
    EXPECT_EQ(Get("Polyprobe_FilterBoardList"), "TRUE");
    toolconf components = ToolConf_FlatChild(root_, "TARGET_COMPONENTS");
    ASSERT_NE(components, nullptr);
    EXPECT_STREQ(ToolConf_FlatLookup(components, "CP10"), "PERIPHERAL");
    EXPECT_EQ(ToolConf_FlatLookup(components, "CP15"), nullptr);

    // Read back by the next sheet; then "None" and no coprocessor: an empty board, no block.
    sheet_.reset();
    OpenOnBoard();
    EXPECT_EQ(Board()->currentText(), "Beta-Board");
    EXPECT_EQ(CoprocessorItems(true), QStringList{"CP10"});
    Board()->setCurrentIndex(0);
    Coprocessors()->clearSelection();
    ASSERT_TRUE(sheet_->TryAccept());
    EXPECT_EQ(Get("TARGET_BOARD"), "");
    EXPECT_EQ(ToolConf_FlatChild(root_, "TARGET_COMPONENTS"), nullptr);
}

// Clicks the tab of a page, as a person changes pages.
void ClickTab(configsheet::ConfigSheet& sheet, int dialogId) {
    QTabBar* bar = sheet.Tabs()->tabBar();
    const int index = sheet.Tabs()->indexOf(sheet.Page(dialogId));
    ASSERT_GE(index, 0);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
    ASSERT_EQ(sheet.CurrentPage(), sheet.Page(dialogId));
}

// What the user chose on the page (the filter, a board, coprocessors) is still there when they
// come back to it from another page before OK, and OK writes it.
TEST_F(BoardTabTest, ChoicesStayWhenThePageIsLeftAndShownAgain) {
    Set("TARGET_BOARD", "Alpha-Board");
    auto& sheet = OpenOnBoard();
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    auto* filter = sheet.findChild<QCheckBox*>("filterBoards");
    QTest::mouseClick(filter, Qt::LeftButton, Qt::NoModifier, QPoint(8, filter->height() / 2));
    ASSERT_FALSE(filter->isChecked());
    Board()->setCurrentIndex(BoardItems().indexOf("Gamma-Board"));
    Coprocessors()->item(CoprocessorItems().indexOf("CP14"))->setSelected(true);
    ClickTab(sheet, kTabAdvanced);
    ClickTab(sheet, kTabConnect);
    ClickTab(sheet, kTabBoard);
    EXPECT_FALSE(filter->isChecked());
    EXPECT_EQ(Board()->currentText(), "Gamma-Board");
    EXPECT_EQ(CoprocessorItems(true), QStringList{"CP14"});
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(Get("TARGET_BOARD"), "Gamma-Board");
    EXPECT_EQ(Get("Polyprobe_FilterBoardList"), "FALSE");
    toolconf components = ToolConf_FlatChild(root_, "TARGET_COMPONENTS");
    ASSERT_NE(components, nullptr);
    EXPECT_STREQ(ToolConf_FlatLookup(components, "CP14"), "PERIPHERAL");
}

TEST_F(BoardTabTest, FilterOffAndOnKeepsTheCoprocessorsInBothLists) {
    auto& sheet = OpenOnBoard();
    Coprocessors()->item(0)->setSelected(true);  // CP15
    auto* filter = sheet.findChild<QCheckBox*>("filterBoards");
    filter->setChecked(false);
    EXPECT_EQ(BoardItems(), (QStringList{"None", "Alpha-Board", "Beta-Board", "Gamma-Board"}));
    EXPECT_EQ(CoprocessorItems(), (QStringList{"CP14", "CP15", "CP10"}));
    EXPECT_EQ(CoprocessorItems(true), QStringList{"CP15"});
    Coprocessors()->item(0)->setSelected(true);  // CP14, only in the full list
    filter->setChecked(true);
    EXPECT_EQ(CoprocessorItems(true), QStringList{"CP15"});
    filter->setChecked(false);
    EXPECT_EQ(CoprocessorItems(true), (QStringList{"CP14", "CP15"}));
    ASSERT_TRUE(sheet.TryAccept());
    EXPECT_EQ(Get("Polyprobe_FilterBoardList"), "FALSE");
}

TEST_F(BoardTabTest, AProcessorWithoutBoardsOrAnotherDriversChoice) {
    // Coprocessors only: the board part says so and its list, label and text are hidden.
    setenv("STUB_MODULE_SERVER_CAPS", "4", 1);
    Set("TARGET_BOARD", "Alpha-Board");
    OpenOnBoard();
    EXPECT_TRUE(sheet_->findChild<QLabel*>("noBoards")->isVisibleTo(sheet_.get()));
    EXPECT_FALSE(Board()->isVisibleTo(sheet_.get()));
    EXPECT_EQ(CoprocessorItems(), (QStringList{"CP15", "CP10"}));
    sheet_.reset();
    unsetenv("STUB_MODULE_SERVER_CAPS");

    // A stored choice of another processor is not shown for this one.
    WinRDIConfig_Finalise(context_);
    context_ = WinRDIConfig_Initialise(nullptr, AgentPath().c_str(), &services_.host);
    Set("Polyprobe_Driver0_Name", "VIREO");
    Set("Polyprobe_Tap0_Position", "1");
    auto& sheet = Open();
    configsheet::QueryServer(sheet.Page(kTabConnect), "board");  // chooses TARN514, the first processor
    ASSERT_TRUE(sheet.ShowPage(kTabBoard));
    EXPECT_EQ(Board()->currentText(), "None");
}

TEST_F(BoardTabTest, TheModuleServerIsLoadedOncePerContext) {
    const int before = loads_.Count();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 3; ++i) {
        OpenOnBoard();
        sheet_.reset();
    }
    EXPECT_EQ(loads_.Count(), before + 1);
    // A context whose sheet is never shown loads none.
    WinRDIConfigContext* other = WinRDIConfig_Initialise(nullptr, AgentPath().c_str(), &services_.host);
    WinRDIConfig_Finalise(other);
    EXPECT_EQ(loads_.Count(), before + 1);
    EXPECT_EQ(TabBoard_Data(context_)->LoadAttempts(), 1);
}

}  // namespace
