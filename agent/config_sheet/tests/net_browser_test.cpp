// The network browser on fake servers: the port mapper's question and answer as datagrams,
// servers with their drivers, choosing (redirects, typing, double click), and closing while
// workers still ask.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeWidget>
#include <condition_variable>
#include <mutex>

#include "agent/config_sheet/net_browser.h"
#include "agent/config_sheet/tests/sheet_fixture.h"

namespace {

using configsheet::NetBrowser;

// Runs the dialog thread's events until the browser has finished (bounded).
bool WaitIdle(NetBrowser& browser, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (browser.Busy() && timer.elapsed() < ms) {
        // These tests never call exec(), so events posted to the dialog are handled only when this
        // loop runs them.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // One more pass takes events posted in the last round. The result reads Busy() again, so a
    // browser that never finishes gives false after the limit instead of hanging the test.
    QCoreApplication::processEvents();
    return !browser.Busy();
}

// Direct children only, in tree order and from column 0. A device below a driver is left out,
// which is why KRX needs a call of its own on its driver.
QStringList Texts(QTreeWidgetItem* parent) {
    QStringList texts;
    for (int i = 0; i < parent->childCount(); ++i) texts << parent->child(i)->text(0);
    return texts;
}

// Searches at every depth but only column 0, and takes the first of several equal rows. The result
// is null when nothing matches.
QTreeWidgetItem* Find(QTreeWidget* tree, const QString& text) {
    const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
}

TEST(PortMapperDatagrams, GetPortCallAndReply) {
    // 14 words of 4 bytes make the 56: six for the header, two each for the empty credentials and
    // verifier, and four arguments. Words go most significant byte first, so byte 0 is the top of
    // the transaction id, byte 15 the bottom of word 3 and byte 40 the start of the first
    // argument.
    const std::vector<uint8_t> call = configsheet::EncodeGetPortCall(0x11223344, 0x33333333, 5, 6);
    ASSERT_EQ(call.size(), 56u);
    EXPECT_EQ(call[0], 0x11);
    EXPECT_EQ(call[15], 0xA0);  // program 100000 (0x186A0)
    EXPECT_EQ(call[23], 3);     // GETPORT
    EXPECT_EQ(call[40], 0x33);

    // Writes each word in network byte order: 900 is 0x384 and becomes 00 00 03 84.
    auto reply = [](std::vector<uint32_t> words) {
        std::vector<uint8_t> out;
        for (uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool ok;
        uint32_t port;
    };
    // The words are transaction id, message type, reply state, verifier kind, verifier length,
    // accept state and port. In the second case a length of 8 puts 0xAA and 0xBB between the
    // length and the accept state, so the port is found two words later. The length 0xFFFFFFF0
    // added to the 20 bytes before it would wrap to 4 in 32 bits, so a bounds check on a wrapped
    // sum would let it through.
    const Case cases[] = {
        {"accepted", reply({7, 1, 0, 0, 0, 0, 900}), true, 900},
        {"verifier skipped", reply({7, 1, 0, 1, 8, 0xAA, 0xBB, 0, 901}), true, 901},
        {"other call", reply({8, 1, 0, 0, 0, 0, 900}), false, 0},
        {"a call, not a reply", reply({7, 0, 0, 0, 0, 0, 900}), false, 0},
        {"denied", reply({7, 1, 1, 0, 0, 0, 900}), false, 0},
        {"not successful", reply({7, 1, 0, 0, 0, 1, 900}), false, 0},
        {"verifier past the end", reply({7, 1, 0, 0, 0xFFFFFFF0u, 0}), false, 0},
        {"cut short", reply({7, 1, 0, 0, 0, 0}), false, 0},
    };
    for (const Case& c : cases) {
        uint32_t port = 0;
        // 7 is the transaction id of the call being answered, so the reply that carries 8 must be
        // refused although the rest of it is well formed.
        EXPECT_EQ(configsheet::DecodeGetPortReply(c.data.data(), c.data.size(), 7, &port), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.name;
        }
    }
    // Comma, semicolon, space and tab all separate names, and empty pieces are dropped, so ";;"
    // and the outer spaces add no names. The dash stays part of host-b.
    EXPECT_EQ(configsheet::SplitNameList(" board, 10.1.2.3;;host-b\tc "),
              (std::vector<std::string>{"board", "10.1.2.3", "host-b", "c"}));
}

class NetBrowserTest : public sheettest::SheetTest {
protected:
    // Sets the host list alone; the other settings keep their defaults.
    configsheet::BrowseSettings Hosts(std::vector<std::string> hosts) {
        configsheet::BrowseSettings settings;
        settings.hosts = std::move(hosts);
        return settings;
    }
};

// Every computer asked is listed: those that answered with their drivers, the others greyed
// with why (never chosen); the status line then says what was found.
TEST_F(NetBrowserTest, ListsEveryComputerAskedAndSaysWhatWasFound) {
    // Names that differ only in case are one computer, so four names give three rows. The fake
    // server compares case exactly and does not know "BOARD"; asking it separately would add a
    // second computer that does not answer.
    NetBrowser browser(nullptr, services_, Hosts({"board", "nowhere", "foreign", "BOARD"}));
    browser.Start();
    ASSERT_TRUE(WaitIdle(browser));
    QTreeWidget* tree = browser.Tree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    // The rows are not in the order asked, where "nowhere" came before "foreign". Workers may end
    // in any order, so these checks by index rely on the browser giving the rows a fixed order.
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "board");
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "foreign");
    EXPECT_EQ(tree->topLevelItem(2)->text(0), "nowhere (does not answer)");
    EXPECT_EQ(Texts(tree->topLevelItem(0)), (QStringList{"TAP 0: TARN514", "TAP 1: VIREO"}));
    EXPECT_EQ(Texts(tree->topLevelItem(0)->child(0)), QStringList{"KRX"});
    // The fake lists VIREO with kDriverBusy. The row's text stays plain and the tool tip tells the
    // state.
    EXPECT_EQ(tree->topLevelItem(0)->child(1)->toolTip(0), "busy");
    EXPECT_EQ(tree->topLevelItem(2)->childCount(), 0);
    EXPECT_FALSE(tree->topLevelItem(2)->flags() & Qt::ItemIsSelectable);
    EXPECT_FALSE(tree->topLevelItem(2)->flags() & Qt::ItemIsEnabled);
    // "foreign" counts as a found server although it lists nothing but a foreign device.
    EXPECT_EQ(browser.Status(), "Found 2 servers; 1 computer did not answer");
    EXPECT_FALSE(browser.OkButton()->isEnabled());
}

TEST_F(NetBrowserTest, ChoosingFollowsTheRedirects) {
    NetBrowser browser(nullptr, services_, Hosts({"board", "foreign"}));
    browser.Start();
    ASSERT_TRUE(WaitIdle(browser));
    QTreeWidget* tree = browser.Tree();
    struct Case {
        const char* click;
        const char* selected;
        const char* location;
        const char* driver;
        int tap;
    };
    // Clicking KRX moves the selection up to its parent, TAP 0: TARN514, and the driver and TAP
    // come from there. A chosen computer gives an empty driver and TAP 0, so TAP 0 alone does not
    // tell whether a driver was chosen.
    const Case cases[] = {
        {"TAP 1: VIREO", "TAP 1: VIREO", "board", "VIREO", 1},
        {"KRX", "TAP 0: TARN514", "board", "TARN514", 0},  // a device selects its processor driver
        {"TAP 0: FPGA", "foreign", "foreign", "", 0},      // a foreign driver selects its computer
        {"board", "board", "board", "", 0},
    };
    for (const Case& c : cases) {
        QTreeWidgetItem* item = Find(tree, c.click);
        ASSERT_NE(item, nullptr) << c.click;
        // Qt signals the change of current item within this call, so the redirect is already
        // visible on the next line without running events.
        tree->setCurrentItem(item);
        EXPECT_EQ(tree->currentItem()->text(0), c.selected) << c.click;
        EXPECT_EQ(browser.Location(), c.location) << c.click;
        EXPECT_EQ(browser.Driver(), c.driver) << c.click;
        EXPECT_EQ(browser.Tap(), c.tap) << c.click;
        EXPECT_EQ(browser.Address()->text(), c.location) << c.click;
        EXPECT_TRUE(browser.OkButton()->isEnabled()) << c.click;
    }
    // Typing an address clears the driver chosen in the tree; an empty one disables OK.
    tree->setCurrentItem(Find(tree, "TAP 1: VIREO"));
    // setText emits textChanged but not textEdited, so a handler on textEdited alone would not run
    // here.
    browser.Address()->setText("10.0.0.9");
    EXPECT_EQ(browser.Location(), "10.0.0.9");
    EXPECT_EQ(browser.Driver(), "");
    browser.Address()->clear();
    EXPECT_FALSE(browser.OkButton()->isEnabled());
    // A double click on a processor driver chooses it and closes with OK.
    Q_EMIT tree->itemDoubleClicked(Find(tree, "TAP 0: TARN514"), 0);
    EXPECT_EQ(browser.result(), QDialog::Accepted);
    // The address was cleared above, so "board" can only come from the row that was double
    // clicked.
    EXPECT_EQ(browser.Location(), "board");
    EXPECT_EQ(browser.Driver(), "TARN514");
}

TEST_F(NetBrowserTest, NothingToAskSaysNothingFound) {
    // With no hosts and the broadcast switched off by the fixture there is nobody to ask. The
    // browser must still become idle, and its text differs from "No server answered", which needs
    // at least one computer asked.
    NetBrowser browser(nullptr, services_, Hosts({}));
    browser.Start();
    ASSERT_TRUE(WaitIdle(browser));
    EXPECT_EQ(browser.Status(), "Nothing found");
    EXPECT_EQ(browser.Tree()->topLevelItemCount(), 0);
}

TEST_F(NetBrowserTest, TheStatusLineSaysWhatTheSearchFound) {
    struct Case {
        std::vector<std::string> hosts;
        const char* status;
    };
    const Case cases[] = {
        {{"nowhere", "elsewhere"}, "No server answered"},
        {{"nowhere", "board"}, "Found 1 server; 1 computer did not answer"},
        {{"board", "foreign"}, "Found 2 servers"},
    };
    for (const Case& c : cases) {
        NetBrowser browser(nullptr, services_, Hosts(c.hosts));
        browser.Start();
        ASSERT_TRUE(WaitIdle(browser));
        EXPECT_EQ(browser.Status(), c.status);
        // Computers that do not answer keep a row too. The names in each case are distinct, so
        // none are merged and the counts match.
        EXPECT_EQ(browser.Tree()->topLevelItemCount(), static_cast<int>(c.hosts.size()));
    }
}

// A computer found by its address shows the name the address resolves to, and is chosen by the
// address that answered.
int LoopbackDrivers(const char* server, DriverListEntry** list) {
    // Answers to the literal address alone, with the drivers of "board". Asking by the resolved
    // name would fail, so the test notices if the browser puts the name in place of the address.
    return std::string(server) == "127.0.0.1" ? sheettest::FakeServerDrivers(nullptr, "board", list) : 5;
}

TEST_F(NetBrowserTest, AnAddressShowsItsHostNameAndIsChosenByTheAddress) {
    // Must come before the browser is made. SetUp fills services_ afresh, so the change does not
    // reach the next test.
    services_.browseServerDrivers = LoopbackDrivers;
    NetBrowser browser(nullptr, services_, Hosts({"127.0.0.1"}));
    browser.Start();
    ASSERT_TRUE(WaitIdle(browser));
    ASSERT_EQ(browser.Tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* computer = browser.Tree()->topLevelItem(0);
    // The name this computer's resolver gives the address (a machine without one shows the address).
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0)
        EXPECT_EQ(computer->text(0), QString::fromUtf8(name) + " (127.0.0.1)");
    else
        EXPECT_EQ(computer->text(0), "127.0.0.1");
    browser.Tree()->setCurrentItem(computer->child(1));
    EXPECT_EQ(browser.Location(), "127.0.0.1");
    EXPECT_EQ(browser.Address()->text(), "127.0.0.1");
    EXPECT_EQ(browser.Driver(), "VIREO");
}

// The host list is edited in the dialog: Search again asks the new list and keeps it for the
// next browser.
TEST_F(NetBrowserTest, TheHostListIsEditedInTheDialogAndKept) {
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    // Set before the first ReadBrowseSettings, so that reading and keeping the list both use the
    // scratch folder. setenv copies the text, so the temporary byte array may go.
    setenv("POLYPROBE_CONFIG_DIR", settings.path().toUtf8().constData(), 1);
    NetBrowser browser(nullptr, services_, configsheet::ReadBrowseSettings());
    browser.show();
    browser.Start();
    ASSERT_TRUE(WaitIdle(browser));
    EXPECT_EQ(browser.Status(), "Nothing found");
    EXPECT_TRUE(browser.Hosts()->text().isEmpty());
    QTest::keyClicks(browser.Hosts(), "board, nowhere");
    QTest::mouseClick(browser.SearchAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitIdle(browser));
    EXPECT_EQ(browser.Status(), "Found 1 server; 1 computer did not answer");
    EXPECT_EQ(browser.Tree()->topLevelItem(0)->text(0), "board");
    // Read back from the settings and not from the dialog, which shows that the search stored the
    // list, already split into two names.
    EXPECT_EQ(configsheet::ReadBrowseSettings().hosts, (std::vector<std::string>{"board", "nowhere"}));
    // The next browser starts from the kept list.
    NetBrowser next(nullptr, services_, configsheet::ReadBrowseSettings());
    EXPECT_EQ(next.Hosts()->text(), "board, nowhere");
    // The variable holds for the whole process, while the folder it names goes away with this
    // test.
    unsetenv("POLYPROBE_CONFIG_DIR");
}

// Servers that answer only when the test lets them.
struct Gate {
    // Guards both fields below. The one condition variable serves both ways: workers announce that
    // they have arrived, and the test announces that the gate is open.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
} g_gate;
int SlowDrivers(const char* server, DriverListEntry** list) {
    std::unique_lock<std::mutex> hold(g_gate.lock);
    ++g_gate.waiting;
    g_gate.changed.notify_all();
    // Waiting gives up the lock, so the other workers can come in and be counted. A worker that
    // arrives after the gate has opened passes straight through.
    g_gate.changed.wait(hold, [] { return g_gate.open; });
    --g_gate.waiting;
    return sheettest::FakeServerDrivers(nullptr, "board", list) == 0 && server != nullptr ? 0 : 5;
}

TEST_F(NetBrowserTest, CancelWhileServersAreAskedStopsWhenTheLastWorkerEnds) {
    services_.browseServerDrivers = SlowDrivers;
    std::vector<std::string> hosts;
    for (int i = 0; i < 20; ++i) hosts.push_back("host" + std::to_string(i));
    NetBrowser browser(nullptr, services_, Hosts(hosts));
    browser.show();
    browser.Start();
    {
        std::unique_lock<std::mutex> hold(g_gate.lock);
        // The gate holds every worker, so the count reaches 20 only if all 20 hosts are asked at
        // the same time. With fewer workers this would run into the time limit.
        ASSERT_TRUE(g_gate.changed.wait_for(hold, std::chrono::seconds(20), [] { return g_gate.waiting == 20; }));
    }
    QCoreApplication::processEvents();
    browser.OkButton()->setEnabled(true);
    browser.reject();  // Cancel
    // The gate still holds the workers, so reject() cannot end the search here. The dialog stays
    // visible and closes once the last of them has returned.
    EXPECT_EQ(browser.Status(), "Stopping...");
    EXPECT_TRUE(browser.isVisible());
    QStringList seen;
    {
        // Changed under the lock, so that a worker between testing the condition and going to
        // sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> hold(g_gate.lock);
        g_gate.open = true;
    }
    g_gate.changed.notify_all();
    QElapsedTimer timer;
    timer.start();
    while (browser.Busy() && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Notes each new status text once. Several workers may end within one round, so some
        // counts can be skipped; the check below therefore asks for at least one text such as
        // "Stopping... (7 left)".
        if (seen.isEmpty() || seen.back() != browser.Status()) seen << browser.Status();
    }
    EXPECT_FALSE(browser.Busy());
    EXPECT_FALSE(browser.isVisible());
    EXPECT_EQ(browser.result(), QDialog::Rejected);
    EXPECT_TRUE(seen.filter(QRegularExpression("^Stopping\\.\\.\\. \\(\\d+ left\\)$")).size() > 0)
        << seen.join("|").toStdString();
    // Servers that answered after Cancel are not shown as chosen.
    EXPECT_FALSE(browser.HasChoice());
    // The gate outlives the test, so it is closed again for another run in the same process.
    g_gate.open = false;
}

}  // namespace
