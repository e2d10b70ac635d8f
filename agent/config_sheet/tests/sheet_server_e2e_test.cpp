// The Connect tab against real servers: the PolyprobeServer process on the shipped two-core
// virtual board, asked through the agent's TAPOp client, and a server that the tab starts on
// this computer (no "servpath" set: the one beside the agent library); the network browser
// finding servers on this computer by the port mappers' broadcast and by the host list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <thread>

#include "agent/config/local_server.h"
#include "agent/config_sheet/net_browser.h"
#include "agent/config_sheet/pages.h"
#include "agent/drivers/registry.h"
#include "agent/ppd/ppd_file.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapop_driver_source.h"
#include "platform/spawn.h"
#include "server/shell/tests/port_mapper.h"
#include "tests/support/board_server.h"

namespace {

int RdiVersion() { return 151; }
int NotMulti() { return 0; }
int NoTrace() { return 0; }
const char* Product() { return "Polyprobe"; }
int NoOverride() { return 0; }
int NoHeader(const char*, uint8_t*) { return 1; }

WinRDISpecificsContext* g_specifics = nullptr;
int ServerDrivers(WinRDIConfigContext* context, const char* server, DriverListEntry** list) {
    return WinRDISpecifics_GetServerDriverDetails(g_specifics, context, server, list);
}
int BrowseDrivers(const char* server, DriverListEntry** list) {
    return WinRDISpecifics_BrowseServerDrivers(g_specifics, server, list);
}
int NeedsCleanCode(const DriverListEntry* entry) { return TabProcsettings_DriverNeedsCleanCode(g_specifics, entry); }
// The server the tab starts (the one beside the agent library), stopped by the test.
pid_t g_started = 0;
int ServerRunning() { return LocalServer_IsRunning() ? 1 : 0; }
int StartHere() { return LocalServer_StartConfigured(shelltest::Env("POLYPROBE_BUILD_DIR") + "/agent", &g_started); }

class SheetServerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        services_ = {kConfigSheetAbi,
                     sizeof(WinRDIConfigContext),
                     WinRDIConfigHost{.currentRdiVersion = RdiVersion,
                                      .multiprocessorMode = NotMulti,
                                      .supportsTrace = NoTrace,
                                      .productName = Product},
                     "",
                     NoOverride,
                     ServerDrivers,
                     Driver_Free,
                     NoHeader,
                     StartHere,
                     ServerRunning,
                     BrowseDrivers,
                     NeedsCleanCode,
                     DAD_DriverType,
                     DAD_FamilySettings};
        g_specifics = NewSpecifics();
        context_ = WinRDIConfig_Initialise(g_specifics, nullptr, &services_.host);
        root_ = ToolConf_New(-1);
        WinRDIConfig_SetToolConf(context_, root_);
    }
    void TearDown() override {
        sheet_.reset();
        WinRDIConfig_Finalise(context_);
        WinRDISpecifics_Finalise(g_specifics);
        ToolConf_Reset(root_);
    }
    // A specifics context that asks servers through the agent's TAPOp client and reads driver
    // files through the test's store.
    WinRDISpecificsContext* NewSpecifics() {
        WinRDISpecificsContext* specifics = WinRDISpecifics_Initialise(DAD_DriverType, &driverFiles_);
        WinRDISpecifics_SetDriverSource(specifics, &TAPOp_DriverSource(), &client_);
        return specifics;
    }
    // A new one in place of the context's (it reads the driver directory again).
    void RenewSpecifics() {
        WinRDISpecifics_Finalise(g_specifics);
        g_specifics = NewSpecifics();
        context_->specifics = g_specifics;
    }
    configsheet::ConfigSheet& Open(bool answer) {
        sheet_ = std::make_unique<configsheet::ConfigSheet>(&services_, context_, QStringLiteral("Configuration"));
        sheet_->SetMessageSink([this](const QString& text) { messages_ << text; });
        sheet_->SetQuestionSink([this, answer](const QString& text) {
            questions_ << text;
            return answer;
        });
        sheet_->BuildPages();
        QElapsedTimer timer;
        timer.start();
        while (sheet_->Asking() && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return *sheet_;
    }
    // Runs a browser over settings until it has finished; the servers it lists, each as
    // "name: driver, driver".
    QStringList Browse(const configsheet::BrowseSettings& settings) {
        configsheet::NetBrowser browser(nullptr, services_, settings);
        browser.Start();
        QElapsedTimer timer;
        timer.start();
        while (browser.Busy() && timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        QCoreApplication::processEvents();
        QStringList servers;
        for (int i = 0; i < browser.Tree()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = browser.Tree()->topLevelItem(i);
            QStringList drivers;
            for (int j = 0; j < item->childCount(); ++j) drivers << item->child(j)->text(0);
            servers << item->text(0) + ": " + drivers.join(", ");
        }
        return servers;
    }
    QStringList TreeTexts() const {
        QStringList texts;
        auto* tree = sheet_->findChild<QTreeWidget*>("driverTree");
        QTreeWidgetItem* root = tree->topLevelItem(0);
        for (int i = 0; root != nullptr && i < root->childCount(); ++i) texts << root->child(i)->text(0);
        return texts;
    }

    ConfigSheetServices services_{};
    ppd::DriverFileStore driverFiles_;
    pp::tapclient::TAPOpClient client_;  // the agent's, which the driver list asks servers through
    WinRDIConfigContext* context_ = nullptr;
    toolconf root_ = nullptr;
    std::unique_ptr<configsheet::ConfigSheet> sheet_;
    QStringList messages_;
    QStringList questions_;
};

TEST_F(SheetServerEndToEnd, ListsTheDriversOfARunningServer) {
    testsupport::BoardServer board;
    board.driverFiles = {&vcores::Tarn316Profile(), &vcores::Tarn512Profile()};
    std::string error;
    ASSERT_TRUE(board.Start("sheet-board", "sheet-", &error)) << error;
    // The driver files the families are read from are those of the board's directory.
    RenewSpecifics();
    ToolConf_UpdateTagged(root_, "Polyprobe_Server_Location", "127.0.0.1");
    ToolConf_UpdateTagged(root_, "Polyprobe_Driver0_Name", "Tarn512");
    ToolConf_UpdateTagged(root_, "Polyprobe_Tap0_Position", "1");
    auto& sheet = Open(false);
    const QStringList texts = TreeTexts();
    board.Stop();
    EXPECT_EQ(texts, (QStringList{"TAP 0: Tarn316", "TAP 1: Tarn512"})) << messages_.join("|").toStdString();
    ASSERT_NE(sheet.CurrentDriver(), nullptr);
    EXPECT_STREQ(sheet.CurrentDriver()->name, "Tarn512");
    EXPECT_EQ(sheet.findChild<QLabel*>("location")->text(), "127.0.0.1");
    EXPECT_TRUE(questions_.isEmpty());
}

TEST_F(SheetServerEndToEnd, ListsTheDriversOfAServerStartedFromTheTab) {
    namespace fs = std::filesystem;
    // The server the tab starts registers with the port mapper and ends when it cannot: on a
    // fresh machine nothing may have started it yet.
    std::string why;
    if (!shelltest::EnsureRpcbind(&why)) GTEST_SKIP() << why;
    const shelltest::PortMapperClaim claim;
    std::string dir = "/tmp/pp-sheet-local-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    for (const auto& e : fs::directory_iterator(shelltest::Env("POLYPROBE_SOURCE_DIR") + "/server/shell/configs"))
        fs::copy(e.path(), dir + "/" + e.path().filename().string());
    const uint16_t port = shelltest::FreePort();
    ASSERT_NE(port, 0);
    setenv("POLYPROBE_INSTANCE", ("sheet-local-" + std::to_string(getpid())).c_str(), 1);
    setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
    setenv("POLYPROBE_MACHINE_CONFIG", (dir + "/machine.ini").c_str(), 1);
    setenv("POLYPROBE_POLYPROBE_PPDPATH", dir.c_str(), 1);  // the server's installation files
    setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
    setenv("POLYPROBE_TAPOP_PORT", std::to_string(port).c_str(), 1);
    unsetenv("POLYPROBE_POLYPROBE_SERVPATH");
    ASSERT_FALSE(LocalServer_IsRunning());
    // No location configured: this computer, whose server the user agrees to start.
    auto& sheet = Open(true);
    const QStringList texts = TreeTexts();
    const QString location = sheet.findChild<QLabel*>("location")->text();
    if (g_started > 0) pp::TerminateProcess(g_started, 3000);
    unsetenv("POLYPROBE_TAPOP_PORT");
    unsetenv("POLYPROBE_POLYPROBE_PPDPATH");
    fs::remove_all(dir);
    ASSERT_EQ(questions_.size(), 1);
    ASSERT_GT(g_started, 0) << messages_.join("|").toStdString();
    EXPECT_FALSE(texts.isEmpty()) << messages_.join("|").toStdString();
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    EXPECT_EQ(location, "This computer");
}

// Only this computer is ever asked: the loopback broadcast address, the loopback host.
const char* const kLoopbackBroadcast = "127.255.255.255";

// How the browser shows the loopback host: with its name when the address has one.
QString Loopback() {
    const std::string name = configsheet::HostNameOf("127.0.0.1");
    return QString::fromStdString(name.empty() ? std::string("127.0.0.1") : name + " (127.0.0.1)");
}

TEST_F(SheetServerEndToEnd, BrowserFindsAServerOnThisComputerByBroadcastAndByHostList) {
    std::string why;
    if (!shelltest::EnsureRpcbind(&why)) GTEST_SKIP() << why;
    const shelltest::PortMapperClaim claim;
    // A server registered with the port mapper (no fixed port) on the shipped two-core board.
    testsupport::BoardServer board;
    board.driverFiles = {&vcores::Tarn316Profile(), &vcores::Tarn512Profile()};
    std::string error;
    ASSERT_TRUE(board.Start("sheet-browse", "sheet-browse-", &error)) << error;
    board.server->Stop();  // the files and settings stay; the server comes back registered
    delete board.server;
    unsetenv("POLYPROBE_TAPOP_PORT");
    board.server = new shelltest::ServerProcess;
    ASSERT_TRUE(board.server->Start(
        {"--headless", "--board", shelltest::Env("POLYPROBE_SOURCE_DIR") + "/vtarget/cores/boards/tarn3_tarn5.board",
         board.dir + "/tarn3_tarn5.cfg"},
        &error))
        << error;
    ASSERT_TRUE(board.server->WaitReady(60)) << board.server->stderrText;
    RenewSpecifics();

    configsheet::BrowseSettings byBroadcast;
    byBroadcast.broadcast = {kLoopbackBroadcast};
    byBroadcast.waitMs = 1500;
    const QStringList found = Browse(byBroadcast);
    configsheet::BrowseSettings byList;
    byList.hosts = {"127.0.0.1"};
    const QStringList listed = Browse(byList);
    board.Stop();
    EXPECT_EQ(found, QStringList{Loopback() + ": TAP 0: Tarn316, TAP 1: Tarn512"});
    EXPECT_EQ(listed, QStringList{Loopback() + ": TAP 0: Tarn316, TAP 1: Tarn512"});
}

TEST_F(SheetServerEndToEnd, BrowserFindsAServerOnAFixedPortFromTheHostList) {
    // The server the tests start on a fixed port is not registered: the host list finds it.
    testsupport::BoardServer board;
    board.driverFiles = {&vcores::Tarn316Profile(), &vcores::Tarn512Profile()};
    std::string error;
    ASSERT_TRUE(board.Start("sheet-fixed", "sheet-fixed-", &error)) << error;
    RenewSpecifics();
    configsheet::BrowseSettings byList;
    byList.hosts = {"127.0.0.1", "127.0.0.1"};
    const QStringList listed = Browse(byList);
    board.Stop();
    EXPECT_EQ(listed, QStringList{Loopback() + ": TAP 0: Tarn316, TAP 1: Tarn512"});
}

}  // namespace
