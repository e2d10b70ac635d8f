// The server's window with the server in this process on the two-core virtual board: the chain
// view's layout and keys, connections appearing and going, the Connection menu, the question
// before close, the log view, and the window at work while the engine auto-configures a chain.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <fstream>

#include "platform/qt/help_viewer.h"
#include "server/engine/probes.h"
#include "server/gui/chain_view.h"
#include "server/gui/dialogs.h"
#include "server/gui/tests/gui_server.h"

namespace {

using guitest::GuiServer;
using guitest::PumpUntil;

int FixedWidth(const std::string& s) { return static_cast<int>(s.size()) * 20; }

std::vector<QString> MenuTexts(QMenu* menu) {
    std::vector<QString> out;
    for (QAction* a : menu->actions()) out.push_back(a->text());
    return out;
}

TEST(ChainLayout, BoxesRowsAndExtent) {
    // Four TAPs a row: TAP 4 opens the second row one row pitch lower.
    EXPECT_EQ(gui::TapBoxOrigin(0).x, 243);
    EXPECT_EQ(gui::TapBoxOrigin(0).y, -140);
    EXPECT_EQ(gui::TapBoxOrigin(3).x, 243 + 3 * 513);
    EXPECT_EQ(gui::TapBoxOrigin(4).x, 243);
    EXPECT_EQ(gui::TapBoxOrigin(4).y, -140 - 429);
    // Five TAPs: two rows of at most four columns.
    EXPECT_EQ(gui::ChainExtent(5, true).x, 513 * 4 + 386);
    EXPECT_EQ(gui::ChainExtent(5, true).y, 429 * 2 + 140);
    EXPECT_EQ(gui::ChainExtent(2, true).x, 513 * 2 + 386);
    EXPECT_EQ(gui::ChainExtent(0, false).x, 1);
}

shell::TapSlot SlotOf(const std::vector<std::pair<std::string, std::string>>& drivers) {
    shell::TapSlot slot;
    slot.present = 1;
    for (const auto& [name, options] : drivers) {
        shell::DriverRecord r;
        r.name = name;
        r.options = options;
        slot.connections.AddDriver(r);
    }
    return slot;
}

TEST(ChainLayout, DriverLinesCutAndMarked) {
    shell::RunControlDeviceTable rc;
    // Six drivers: four lines, the fourth cut with "...".
    shell::TapSlot six = SlotOf({{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}, {"F", ""}});
    auto lines = gui::DriverLinesOf(0, six, rc, FixedWidth);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].text, "      D...");
    EXPECT_EQ(lines[0].marker, "[X]");
    // A line reaching the limit (17 characters of 20 units) ends in "..." and keeps the limit.
    shell::TapSlot wide = SlotOf({{"VeryLongDriverName", "opt"}});
    lines = gui::DriverLinesOf(0, wide, rc, FixedWidth);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(FixedWidth(lines[0].text), gui::kDriverLineLimit);
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 3), "...");
    EXPECT_EQ(lines[0].text.substr(0, 10), "      Very");
    // Never below nine characters, however narrow the limit.
    lines = gui::DriverLinesOf(0, wide, rc, [](const std::string&) { return 1000; });
    EXPECT_EQ(lines[0].text.size(), 9u);
    // A "*" in the second driver's options: markers on the first line only; the star is dropped.
    shell::TapSlot star = SlotOf({{"A", ""}, {"B", "x*y"}, {"C", ""}});
    lines = gui::DriverLinesOf(0, star, rc, FixedWidth);
    EXPECT_TRUE(lines[0].showMarker);
    EXPECT_FALSE(lines[1].showMarker);
    EXPECT_FALSE(lines[2].showMarker);
    EXPECT_EQ(lines[1].text, "      B (xy)");
}

TEST(ChainLayout, ConnectedDriverShowsRunState) {
    shell::TapSlot slot = SlotOf({{"Tarn316", ""}});
    slot.connections.RecordOpenedConnection("tarn316", "dbg", 3, "Mon Jan 01 00:00:00");
    shell::RunControlDeviceTable rc;
    rc.Build({{0, "Tarn316", true, 3}});
    struct Case {
        uint32_t state;
        const char* marker;
    };
    for (const Case& c : {Case{0, "[S]"}, Case{1, "[D]"}, Case{2, "[R]"}}) {
        rc.GetRunControlDevice(0)->displayState = c.state;
        auto lines = gui::DriverLinesOf(0, slot, rc, FixedWidth);
        EXPECT_TRUE(lines[0].inUse);
        EXPECT_EQ(lines[0].marker, c.marker);
    }
}

TEST(ServerWindow, ChainViewLaysOutTheTwoCoreBoard) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_TRUE(doc.ConfigLoaded());
    EXPECT_EQ(gui::PresentTapCount(doc), 2u);
    ASSERT_TRUE(PumpUntil([&] { return !s.window->Chain()->TapRect(1).isEmpty(); }, 2000));  // painted
    const QRect tap0 = s.window->Chain()->TapRect(0);
    const QRect tap1 = s.window->Chain()->TapRect(1);
    ASSERT_FALSE(tap0.isEmpty());
    ASSERT_FALSE(tap1.isEmpty());
    EXPECT_LT(tap0.right(), tap1.left());  // one row, TDI first
    EXPECT_EQ(tap0.top(), tap1.top());
    EXPECT_EQ(s.window->Chain()->TapAt(tap1.center()), 1);
    EXPECT_EQ(s.window->Chain()->TapAt(QPoint(1, 1)), -1);
    EXPECT_EQ(doc.slots[0].connections.Entries().at(0).driverName, "Tarn316");
    EXPECT_EQ(doc.slots[1].connections.Entries().at(0).driverName, "Tarn512");
    EXPECT_FALSE(s.window->ConnectionMenu()->isEnabled());
}

TEST(ServerWindow, ConnectionAppearsInViewAndLogAndGoesOnClose) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.window->Document().ShowRpcCalls(true);  // every protocol line is shown
    shell::ServerDocument& doc = s.window->Document();
    const int id = s.Open(1, "Tarn512", "gui-debugger");
    ASSERT_GE(id, 0);
    // Within one tick the list, the view and the menu know it; the log view within its timer.
    EXPECT_TRUE(PumpUntil([&] { return doc.slots[1].connections.Entries().at(0).inUse != 0; }, 250));
    EXPECT_EQ(doc.slots[1].connections.Entries().at(0).connectedTo, "gui-debugger");
    EXPECT_TRUE(s.window->ConnectionMenu()->isEnabled());
    EXPECT_EQ(MenuTexts(s.window->ConnectionMenu()), std::vector<QString>{"Kill connections to TAP &1"});
    auto lines = gui::DriverLinesOf(1, doc.slots[1], doc.runControl, FixedWidth);
    EXPECT_TRUE(lines.at(0).inUse);
    EXPECT_EQ(lines.at(0).marker, "[S]");
    EXPECT_TRUE(PumpUntil([&] { return s.window->Log()->toPlainText().contains("TAPOp_OpenConnection"); }, 600))
        << s.window->Log()->toPlainText().toStdString();

    ASSERT_TRUE(s.Close(id));
    EXPECT_TRUE(PumpUntil([&] { return doc.slots[1].connections.Entries().at(0).inUse == 0; }, 250));
    EXPECT_FALSE(s.window->ConnectionMenu()->isEnabled());
    EXPECT_TRUE(PumpUntil([&] { return s.window->Log()->toPlainText().contains("TAPOp_CloseConnection"); }, 600));
}

TEST(ServerWindow, CloseAsksWhileConnectionsAreOpen) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ASSERT_GE(s.Open(0, "Tarn316", "one"), 0);
    ASSERT_GE(s.Open(1, "Tarn512", "two"), 0);
    ASSERT_TRUE(PumpUntil([&] { return s.window->Document().slots[1].connections.Entries().at(0).inUse != 0; }, 500));
    s.answer = QMessageBox::No;
    QCloseEvent refused;
    QApplication::sendEvent(s.window.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].toStdString(),
              "There are open connections to the following TAPs 0, 1. All connections will be closed if you carry "
              "out this action. Do you wish to proceed ?");
    EXPECT_NE(s.window->Document().slots[0].connections.Entries().at(0).inUse, 0u);

    s.answer = QMessageBox::Yes;
    QCloseEvent accepted;
    QApplication::sendEvent(s.window.get(), &accepted);
    EXPECT_TRUE(accepted.isAccepted());
    EXPECT_TRUE(PumpUntil([&] { return s.window->Document().slots[0].connections.Entries().at(0).inUse == 0; }, 500));
}

TEST(ServerWindow, KillTapClosesItsConnections) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ASSERT_GE(s.Open(0, "Tarn316", "one"), 0);
    ASSERT_TRUE(PumpUntil([&] { return s.window->ConnectionMenu()->isEnabled(); }, 500));
    s.window->ConnectionMenu()->actions().at(0)->trigger();
    // The document hears of the close by the engine's notice.
    EXPECT_TRUE(PumpUntil([&] { return s.window->Document().slots[0].connections.Entries().at(0).inUse == 0; }, 2000));
    EXPECT_FALSE(s.window->ConnectionMenu()->isEnabled());
}

// First start without a configuration: the prompt has room in the chain's pane; after
// Auto-Configure the pane grows to show the whole chain with no splitter drag.
TEST(ServerWindow, ChainPaneShowsThePromptAndThenTheWholeChain) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start(""));
    gui::ChainView* chain = s.window->Chain();
    QSplitter* splitter = s.window->Splitter();
    ASSERT_TRUE(PumpUntil([&] { return splitter->sizes().value(0) >= chain->height(); }, 5000))
        << splitter->sizes().value(0) << " " << chain->height();
    const QFontMetrics prompt(chain->font());
    EXPECT_GT(chain->height(), prompt.height());
    EXPECT_GT(chain->width(), prompt.horizontalAdvance("Please load a configuration file or use Auto-Configure"));

    ASSERT_TRUE(s.window->AutoConfigure(true));
    ASSERT_TRUE(s.window->Document().ConfigLoaded());
    EXPECT_EQ(gui::PresentTapCount(s.window->Document()), 2u);
    ASSERT_TRUE(PumpUntil([&] { return splitter->sizes().value(0) >= chain->height(); }, 5000))
        << splitter->sizes().value(0) << " " << chain->height();
    EXPECT_GT(splitter->sizes().value(1), 0) << "the log keeps a part";
}

// A configuration named on the command line that cannot be read is said in a box once the
// window is up, not only in the log.
TEST(ServerWindow, StartUpMessagesReachABoxOnceTheWindowIsUp) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start("no-such-configuration.cfg"));
    EXPECT_FALSE(s.window->Document().ConfigLoaded());
    ASSERT_TRUE(PumpUntil([&] { return !s.messages.empty(); }, 5000));
    EXPECT_NE(s.messages[0].toStdString().find("no-such-configuration.cfg"), std::string::npos)
        << s.messages[0].toStdString();
    EXPECT_TRUE(s.window->Document().unshownMessages.empty());
}

TEST(ServerWindow, NoConfigurationClosesWithoutAsking) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start(""));
    EXPECT_FALSE(s.window->Document().ConfigLoaded());
    QCloseEvent e;
    QApplication::sendEvent(s.window.get(), &e);
    EXPECT_TRUE(e.isAccepted());
    EXPECT_TRUE(s.messages.empty());
}

// A driver of IR length 0 shares a TAP with a core; a TAP of such drivers alone has no place in the
// chain, and leaving it out would move the later TAPs: the configuration is refused.
TEST(ServerWindow, ATapWithOnlyIRLengthZeroDriversIsRefused) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start(""));
    std::ofstream(s.dir + "/IRlength.tarn", std::ios::app) << "Trace = 0\n";
    const std::string shared = s.dir + "/shared.cfg";
    std::ofstream(shared) << "[TAP 0]\nTarn316\nTrace\n[TAP 1]\nTarn512\n";
    ASSERT_TRUE(s.window->LoadConfiguration(QString::fromStdString(shared), false));
    EXPECT_EQ(s.window->Document().slots[0].connections.Entries().size(), 2u);
    EXPECT_GE(s.Open(1, "Tarn512", "debugger-one"), 0);

    const std::string alone = s.dir + "/alone.cfg";
    std::ofstream(alone) << "[TAP 0]\nTarn316\n[TAP 1]\nTrace\n[TAP 2]\nTarn512\n";
    s.answer = QMessageBox::Yes;  // the open connection may be closed
    s.messages.clear();
    EXPECT_FALSE(s.window->LoadConfiguration(QString::fromStdString(alone), false));
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages.back(), "No device with a non-zero instruction register length was attached to TAP 1.");
    EXPECT_FALSE(s.window->Document().ConfigLoaded());
    EXPECT_LT(s.Open(2, "Tarn512", "debugger-two"), 0);
}

// The chain pane scrolled by a person: a click into the chain, then keys; and a new
// configuration shown from its origin.
TEST(ServerWindow, HomeAndEndGoToTheChainsCornersAndALoadBackToItsOrigin) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.window->resize(420, 380);  // smaller than the two-TAP chain both ways
    s.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.window.get()));
    QScrollBar* across = s.window->ChainScroll()->horizontalScrollBar();
    QScrollBar* down = s.window->ChainScroll()->verticalScrollBar();
    ASSERT_TRUE(PumpUntil([&] { return across->maximum() > 0 && down->maximum() > 0; }, 5000))
        << across->maximum() << " " << down->maximum();
    QTest::mouseClick(s.window->Chain(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    ASSERT_EQ(QApplication::focusWidget(), s.window->ChainScroll());

    QTest::keyClick(s.window->windowHandle(), Qt::Key_End);
    EXPECT_EQ(across->value(), across->maximum());
    EXPECT_EQ(down->value(), down->maximum());
    QTest::keyClick(s.window->windowHandle(), Qt::Key_Home);
    EXPECT_EQ(across->value(), 0);
    EXPECT_EQ(down->value(), 0);
    // The other keys keep their scrolling: Page Down goes down a page.
    QTest::keyClick(s.window->windowHandle(), Qt::Key_PageDown);
    EXPECT_GT(down->value(), 0);

    QTest::keyClick(s.window->windowHandle(), Qt::Key_End);
    ASSERT_TRUE(s.window->LoadConfiguration(QString::fromStdString(s.dir + "/tarn3_tarn5.cfg"), false));
    EXPECT_EQ(across->value(), 0);
    EXPECT_EQ(down->value(), 0);
}

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

QAction* MenuAction(QMenuBar* bar, const QString& menu, const QString& entry) {
    for (QAction* m : bar->actions()) {
        if (m->text() != menu || m->menu() == nullptr) continue;
        for (QAction* a : m->menu()->actions())
            if (a->text() == entry) return a;
    }
    return nullptr;
}

// The menu that holds an entry.
QMenu* MenuOf(QAction* entry) {
    for (QObject* o : entry->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(o)) return menu;
    return nullptr;
}

// Auto-Configure at 20 kHz of a chain of nine TAPs, from the File menu. While the engine works
// (held at its pause after measuring the chain) the window paints, says what runs and takes no
// command; afterwards it shows the nine TAPs from the chain's origin.
TEST(ServerWindow, WindowPaintsAndSaysWhatRunsWhileTheChainIsAutoConfigured) {
    GuiServer s;
    const std::string board = shelltest::Env("POLYPROBE_SOURCE_DIR") + "/server/gui/tests/nine_taps.board";
    ASSERT_NO_FATAL_FAILURE(s.Start("", board));
    ASSERT_TRUE(s.window->AutoConfigure(true));
    ASSERT_EQ(gui::PresentTapCount(s.window->Document()), 9u);
    QScrollBar* down = s.window->ChainScroll()->verticalScrollBar();
    ASSERT_TRUE(PumpUntil([&] { return down->maximum() > 0; }, 5000));
    down->setValue(down->maximum());

    PaintCounter painted;
    s.window->Chain()->installEventFilter(&painted);
    engine::SetProbeSleeper(*s.engine, &guitest::HeldPause::Sleep);
    QString saidWhileHeld;
    bool menusRestedWhileHeld = false;
    QString restedState;
    bool helpUsableWhileHeld = false;
    int paintsWhileHeld = -1;
    QAction* reset = MenuAction(s.window->menuBar(), "&File", "&Reset Target");
    QAction* topics = MenuAction(s.window->menuBar(), "&Help", "&Help Topics");
    ASSERT_NE(reset, nullptr);
    ASSERT_NE(topics, nullptr);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!guitest::HeldPause::Held()) return;
        if (paintsWhileHeld < 0) {
            saidWhileHeld = s.window->WorkText();
            menusRestedWhileHeld = !MenuOf(reset)->isEnabled() && !s.window->Toolbar()->isEnabled() &&
                                   !s.window->ConnectionMenu()->isEnabled() && MenuOf(topics)->isEnabled();
            restedState = QString("file %1, toolbar %2, connection %3, help %4")
                              .arg(MenuOf(reset)->isEnabled())
                              .arg(s.window->Toolbar()->isEnabled())
                              .arg(s.window->ConnectionMenu()->isEnabled())
                              .arg(MenuOf(topics)->isEnabled());
            // A command's shortcut does nothing meanwhile; the help can be read.
            reset->trigger();
            topics->trigger();
            helpUsableWhileHeld = topics->isEnabled() && pp::qthelp::OpenHelpViewer() != nullptr &&
                                  pp::qthelp::OpenHelpViewer()->isVisible();
            paintsWhileHeld = painted.paints;
            s.window->Chain()->update();
            return;
        }
        if (painted.paints > paintsWhileHeld) guitest::HeldPause::Release();
    });
    watch.start(10);
    QAction* slow = MenuAction(s.window->menuBar(), "&File", "Auto-&Configure at 20kHz");
    ASSERT_NE(slow, nullptr);
    slow->trigger();
    watch.stop();
    engine::SetProbeSleeper(*s.engine, nullptr);

    EXPECT_TRUE(guitest::HeldPause::released) << "the window painted while the engine worked";
    EXPECT_EQ(saidWhileHeld.toStdString(), "Auto-configuring the JTAG chain at 20 kHz...");
    EXPECT_TRUE(menusRestedWhileHeld) << restedState.toStdString();
    EXPECT_TRUE(helpUsableWhileHeld) << "the Help menu is usable while the engine works";
    EXPECT_TRUE(s.window->WorkText().isEmpty());
    EXPECT_TRUE(MenuOf(reset)->isEnabled());
    EXPECT_TRUE(s.window->Toolbar()->isEnabled());
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_TRUE(doc.ConfigLoaded());
    EXPECT_EQ(gui::PresentTapCount(doc), 9u);
    EXPECT_EQ(doc.config.title, "Auto-detected TAP Configuration (20kHz)");
    EXPECT_EQ(down->value(), 0) << "back at the chain's origin";
}

// The top line the log view shows.
std::string TopLine(QPlainTextEdit* log) { return log->cursorForPosition(QPoint(2, 2)).block().text().toStdString(); }

// New lines while the user reads older ones leave them in place; at the end, the view follows.
TEST(ServerWindow, LogViewFollowsNewLinesOnlyFromItsEnd) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    shell::ServerDocument& doc = s.window->Document();
    gui::LogView* log = s.window->Log();
    int next = 0;
    auto arrive = [&](int lines) {
        for (int i = 0; i < lines; ++i) doc.AppendLogText(("line " + std::to_string(next++) + "\n").c_str(), 1);
        log->Flush();
        QApplication::processEvents();
    };
    arrive(120);  // past the ring's hundred lines
    QScrollBar* bar = log->verticalScrollBar();
    ASSERT_TRUE(PumpUntil([&] { return bar->maximum() > 0; }, 5000));
    EXPECT_EQ(bar->value(), bar->maximum());
    arrive(3);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(log->document()->lastBlock().text().toStdString(), "line 122");
    EXPECT_EQ(log->document()->blockCount(), 100);

    // The user scrolls up to read: the lines in sight stay while more arrive, the oldest going.
    bar->setValue(bar->maximum() / 2);
    const std::string top = TopLine(log);
    arrive(5);
    EXPECT_EQ(TopLine(log), top);
    EXPECT_LT(bar->value(), bar->maximum());
    EXPECT_EQ(log->document()->firstBlock().text().toStdString(), "line 28");

    // Back at the end, the view follows again.
    bar->setValue(bar->maximum());
    arrive(4);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(log->document()->lastBlock().text().toStdString(), "line 131");
}

// A client that keeps the chain selected makes Kill TAP retry; when it stays locked the question
// comes, and Yes frees the link.
TEST(ServerWindow, KillTapOfALockedLinkAsksAndForcesTheClose) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    const int id = s.Open(0, "Tarn316", "holder");
    ASSERT_GE(id, 0);
    const uint16_t port = s.port;
    const TAPOp_Error held = guitest::OffThread([=] {
        testsupport::RpcClient c(port);
        TarnTAP_AccessIR_nClksIn ir{};
        ir.TDI = 0xF;
        ir.connectId = static_cast<uint8_t>(id);
        ir.deselect = 0;  // the chain stays this connection's
        TAPOp_Error err = pp::tapop::FromCode(-1);
        return c.Call(42, &ir, &err) == RPC_SUCCESS ? err : pp::tapop::FromCode(-1);
    });
    ASSERT_EQ(held, pp::tapop::kOk);
    ASSERT_TRUE(PumpUntil([&] { return s.window->ConnectionMenu()->isEnabled(); }, 5000));
    s.answer = QMessageBox::Yes;
    s.window->ConnectionMenu()->actions().at(0)->trigger();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].toStdString(),
              "The communications link appears to be locked. Freeing up the link may affect other debugger "
              "connections. Do you wish to continue ?");
    EXPECT_TRUE(PumpUntil([&] { return s.window->Document().slots[0].connections.Entries().at(0).inUse == 0; }, 5000));
    EXPECT_TRUE(s.window->WorkText().isEmpty());
}

// The questions before something is closed or lost are answered No by Enter: a person who hits
// Enter without reading keeps the connections and the configuration.
TEST(ServerWindow, QuestionsThatLoseSomethingDefaultToNo) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ASSERT_GE(s.Open(1, "Tarn512", "debugger"), 0);
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_TRUE(PumpUntil([&] { return doc.slots[1].connections.Entries().at(0).inUse != 0; }, 5000));
    s.window->ask = [&](const QString& text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
        return s.window->AskInBox(text, icon, buttons);
    };
    std::vector<std::string> asked;
    auto enterInTheBox = [&] {
        QTimer::singleShot(0, s.window.get(), [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            asked.push_back(box->text().toStdString());
            QTest::keyClick(box, Qt::Key_Return);
        });
    };
    enterInTheBox();
    QCloseEvent e;
    QApplication::sendEvent(s.window.get(), &e);
    EXPECT_FALSE(e.isAccepted());
    EXPECT_NE(doc.slots[1].connections.Entries().at(0).inUse, 0u);

    // Port Settings changed with OK: the question before the configuration goes.
    ASSERT_TRUE(s.Close(doc.slots[1].connections.Entries().at(0).connectionId));
    ASSERT_TRUE(PumpUntil([&] { return doc.slots[1].connections.Entries().at(0).inUse == 0; }, 5000));
    s.window->dialogHook = [](QDialog* d) {
        auto* ports = dynamic_cast<gui::PortSettingsDialog*>(d);
        ASSERT_NE(ports, nullptr);
        ports->portBox->setCurrentIndex(2);
        ports->accept();
    };
    enterInTheBox();
    s.window->OpenPortSettings();
    EXPECT_TRUE(doc.ConfigLoaded());
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0],
              "There are one or more open connections to TAP 1. These will be closed if you carry out this action. Do "
              "you wish to proceed ?");
    EXPECT_EQ(asked[1],
              "Changing the port settings will lose the currently loaded configuration. Do you wish to proceed ?");
}

// The window and its toolbar have pictures: the program's, and one for each tool with its tip.
TEST(ServerWindow, WindowAndToolbarHavePictures) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    auto drawn = [](const QIcon& icon) {
        const QImage image = icon.pixmap(32, 32).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) != 0 ? 1 : 0;
        return inked;
    };
    EXPECT_GT(drawn(s.window->windowIcon()), 100);
    std::vector<std::string> tools;
    for (QAction* a : s.window->Toolbar()->actions()) {
        if (a->isSeparator()) continue;
        SCOPED_TRACE(a->text().toStdString());
        tools.push_back(a->toolTip().toStdString());
        EXPECT_GT(drawn(a->icon()), 50);
        EXPECT_FALSE(a->statusTip().isEmpty());
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"Load Configuration", "Auto-Configure", "Reset Target", "JTAG Settings",
                                               "Help Topics"}));
}

// Logging to a file that cannot be opened says so, the file's name apart from the sentence.
TEST(ServerWindow, ALogFileThatCannotBeOpenedIsNamed) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.window->Document().SetLogFileName("/nonexistent/server.log");
    QAction* log = MenuAction(s.window->menuBar(), "&File", "Lo&g");
    ASSERT_NE(log, nullptr);
    log->trigger();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].toStdString(),
              "The log file could not be opened. Logging will not be enabled. /nonexistent/server.log");
    EXPECT_FALSE(log->isChecked());
}

// The Drivers For Tap dialog of a TAP opens from the View menu as well as by a double-click on its
// box: with the keyboard alone (Alt+V, D, the TAP's number) or by the mouse in the menu.
TEST(ServerWindow, DriversForTapOpensFromTheKeyboardAndTheMenu) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    QStringList opened;
    s.window->dialogHook = [&](QDialog* d) {
        opened << d->windowTitle();
        d->reject();
    };
    QMenu* drivers = s.window->DriversMenu();
    EXPECT_EQ(MenuTexts(drivers), (std::vector<QString>{"TAP &0 (Tarn316)...", "TAP &1 (Tarn512)..."}));
    EXPECT_TRUE(drivers->isEnabled());

    s.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.window.get()));
    QTest::keyClick(s.window.get(), Qt::Key_V, Qt::AltModifier);
    ASSERT_TRUE(PumpUntil([] { return QApplication::activePopupWidget() != nullptr; }, 2000)) << "View did not open";
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_D);
    ASSERT_TRUE(PumpUntil([&] { return QApplication::activePopupWidget() == drivers; }, 2000))
        << "Drivers For TAP did not open";
    QTest::keyClick(drivers, Qt::Key_1);
    EXPECT_TRUE(PumpUntil([&] { return !opened.isEmpty(); }, 2000));
    EXPECT_EQ(opened, QStringList{"Drivers for TAP 1"});

    drivers->actions().at(0)->trigger();
    EXPECT_EQ(opened, (QStringList{"Drivers for TAP 1", "Drivers for TAP 0"}));

    // Without a chain there is no TAP to show.
    s.window->Document().ResetConfiguration(true);
    s.window->Chain()->LayoutChain();
    EXPECT_TRUE(drivers->actions().isEmpty());
    EXPECT_FALSE(drivers->isEnabled());
}

}  // namespace
