// The server window's dialogs: each opens, refuses bad values with its message and writes the
// settings it owns.
#include <gtest/gtest.h>

#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include "platform/settings.h"
#include "server/engine/locks.h"
#include "server/gui/dialogs.h"
#include "server/gui/tests/gui_server.h"

namespace {

using guitest::GuiServer;
using guitest::PumpUntil;

struct Recorder {
    std::vector<QString> messages;
    gui::Ask ask() {
        return [this](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons) {
            messages.push_back(text);
            return QMessageBox::Ok;
        };
    }
};

shell::TapConfiguration LoadedTiming() {
    shell::TapConfiguration c;
    c.fileTiming = {9, 9, 0, 2, 2};
    c.userTiming = {0, 0, 0, 0, 2};
    return c;
}

TEST(JtagSettingsDialog, PeriodsAreCheckedOnOk) {
    guitest::App();
    struct Case {
        const char* high;
        const char* message;  // null: accepted
        int32_t stored;
    };
    const Case cases[] = {
        {"300", "High Period: This value is too large. The maximum allowed is 255.", 0},
        {"12a", "High Period: The value must be an integer between 0 and 255.", 0},
        {"-1", "High Period: The value must be an integer between 0 and 255.", 0},
        {"", nullptr, 0},
        {"255", nullptr, 255},
    };
    for (const Case& c : cases) {
        shell::TapConfiguration config = LoadedTiming();
        Recorder r;
        gui::JtagSettingsDialog d(config, r.ask());
        d.presets[4]->click();
        d.high->setText(c.high);
        d.low->setText("7");
        d.accept();
        if (c.message != nullptr) {
            ASSERT_EQ(r.messages.size(), 1u) << c.high;
            EXPECT_EQ(r.messages[0].toStdString(), c.message);
            EXPECT_NE(d.result(), QDialog::Accepted) << c.high;
            EXPECT_EQ(config.userTiming.high, 0) << "the document keeps its values";
        } else {
            EXPECT_TRUE(r.messages.empty()) << c.high;
            EXPECT_EQ(d.result(), QDialog::Accepted);
            EXPECT_EQ(config.userTiming.high, c.stored);
            EXPECT_EQ(config.userTiming.low, 7);
            EXPECT_EQ(config.userTiming.preset, 4);
        }
    }
    // The low period's refusal names its own field.
    shell::TapConfiguration config = LoadedTiming();
    Recorder r;
    gui::JtagSettingsDialog d(config, r.ask());
    d.presets[4]->click();
    d.high->setText("7");
    d.low->setText("256");
    d.accept();
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].toStdString(), "Low Period: This value is too large. The maximum allowed is 255.");
}

// Enter in a period edit checks the value and presses OK: the refusal is said once.
TEST(JtagSettingsDialog, EnterOnABadPeriodSaysItOnce) {
    guitest::App();
    shell::TapConfiguration config = LoadedTiming();
    Recorder r;
    gui::JtagSettingsDialog d(config, r.ask());
    d.show();
    d.presets[4]->click();
    d.high->setFocus();
    d.high->setText("300");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(d.high, &press);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].toStdString(), "High Period: This value is too large. The maximum allowed is 255.");
    EXPECT_TRUE(d.isVisible());
    // OK pressed again says it again; a good value is then taken.
    d.accept();
    EXPECT_EQ(r.messages.size(), 2u);
    d.high->setText("30");
    QApplication::sendEvent(d.high, &press);
    EXPECT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(config.userTiming.high, 30);
}

TEST(JtagSettingsDialog, PresetsAndTheConfigurationFileChoice) {
    guitest::App();
    shell::TapConfiguration config = LoadedTiming();
    Recorder r;
    gui::JtagSettingsDialog d(config, r.ask());
    d.useBelow->click();
    d.presets[3]->click();  // 20 kHz: the table's periods, read-only
    EXPECT_EQ(d.high->text(), "158");
    EXPECT_EQ(d.low->text(), "158");
    EXPECT_TRUE(d.high->isReadOnly());
    d.presets[4]->click();  // manual keeps them and makes them writable
    EXPECT_EQ(d.high->text(), "158");
    EXPECT_FALSE(d.high->isReadOnly());
    d.resets[1]->click();
    d.adaptive->click();
    d.accept();
    EXPECT_EQ(config.useFileTiming, 0u);
    EXPECT_EQ(config.userTiming.high, 158);
    EXPECT_EQ(config.userTiming.reset, 1);
    EXPECT_EQ(config.userTiming.adaptive, 1);

    // The file's settings: shown read-only; after a reset (periods -1) the choice is disabled.
    gui::JtagSettingsDialog f(config, r.ask());
    f.useFile->click();
    EXPECT_EQ(f.high->text(), "9");
    EXPECT_FALSE(f.presets[0]->isEnabled());
    f.accept();
    EXPECT_EQ(config.useFileTiming, 1u);
    config.Reset();
    gui::JtagSettingsDialog g(config, r.ask());
    EXPECT_FALSE(g.useFile->isEnabled());
    EXPECT_TRUE(r.messages.empty());
}

TEST(PortSettingsDialog, ShowsTheModeAndStoresTheChoice) {
    guitest::App();
    int32_t port = 0, force4 = 0;
    gui::PortSettingsDialog d(&port, &force4, 4, nullptr);
    EXPECT_EQ(d.modeField->text(), "ECP");
    EXPECT_EQ(d.portBox->currentText(), "AUTO");
    d.portBox->setCurrentIndex(2);
    d.force4->setChecked(true);
    d.accept();
    EXPECT_EQ(port, 2);
    EXPECT_EQ(force4, 1);
    gui::PortSettingsDialog e(&port, &force4, 1, nullptr);
    EXPECT_EQ(e.modeField->text(), "4-bit");
    EXPECT_EQ(e.portBox->currentText(), "LPT2 - 0x278");
}

TEST(StartupOptionsDialog, LoadConfigurationNeedsAReadableFile) {
    guitest::App();
    shell::StartupSettings s;
    Recorder r;
    gui::StartupOptionsDialog d(s, "", r.ask());
    EXPECT_TRUE(d.options[0]->isChecked());
    EXPECT_FALSE(d.fileEdit->isEnabled());
    d.options[2]->click();
    EXPECT_TRUE(d.fileEdit->isEnabled());
    d.accept();
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].toStdString(), "You must specify a configuration file to be loaded.");
    d.fileEdit->setText("/nonexistent/x.cfg");
    d.accept();
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1].toStdString(),
              "The  file /nonexistent/x.cfg cannot be accessed. Please check that a valid path has been specified "
              "and the file exists.");
    EXPECT_EQ(s.configOption, 1);
    // A directory opens for reading, but is no configuration file.
    d.fileEdit->setText("/tmp");
    d.accept();
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[2].toStdString(),
              "The  file /tmp cannot be accessed. Please check that a valid path has been specified and the file "
              "exists.");
    EXPECT_EQ(s.configOption, 1);
    r.messages.pop_back();
    const std::string file = "/tmp/pp-gui-startup-" + std::to_string(getpid()) + ".cfg";
    std::ofstream(file) << "[TAP 0]\nTarn316\n";
    d.fileEdit->setText(QString::fromStdString(file));
    d.accept();
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[2].toStdString(), "The new settings will be used the next time the server is started.");
    EXPECT_EQ(s.configOption, 3);
    EXPECT_EQ(s.configFile, file);
    std::remove(file.c_str());
}

TEST(StartupOptionsDialog, NetworkOffClearsThePortMapper) {
    guitest::App();
    shell::StartupSettings s;
    Recorder r;
    gui::StartupOptionsDialog d(s, "", r.ask());
    EXPECT_TRUE(d.startPortmap->isChecked());
    d.allowNetwork->click();
    EXPECT_FALSE(d.startPortmap->isChecked());
    EXPECT_FALSE(d.startPortmap->isEnabled());
    d.accept();
    EXPECT_EQ(s.remoteAccessAllowed, 0);
    EXPECT_EQ(s.startPortmap, 0);
    ASSERT_EQ(r.messages.size(), 1u);
    // Unchanged: no message.
    gui::StartupOptionsDialog e(s, "", r.ask());
    e.accept();
    EXPECT_EQ(r.messages.size(), 1u);
}

TEST(UserOutputBitsDialog, WithoutConfigurationNoTapAndModesOff) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start(""));
    shell::ServerDocument& doc = s.window->Document();
    doc.SetOutputBit(1, 4, -1);
    Recorder r;
    gui::UserOutputBitsDialog d(doc, r.ask());
    EXPECT_EQ(d.tapList(1)->count(), 0);
    EXPECT_FALSE(d.modeButtons(1)[4]->isEnabled());
    EXPECT_FALSE(d.modeButtons(2)[3]->isEnabled());
    EXPECT_EQ(doc.outputBits[0].mode, 0u);
    EXPECT_TRUE(r.messages.empty());  // no TAP was chosen: nothing to report
    // The TAP lists' labels carry their mnemonics (no "&" shown).
    int labelled = 0;
    for (QLabel* label : d.findChildren<QLabel*>())
        if (label->text().contains("Tap") && label->text().contains("Position")) {
            EXPECT_TRUE(label->buddy() == d.tapList(1) || label->buddy() == d.tapList(2));
            ++labelled;
        }
    EXPECT_EQ(labelled, 2);
}

TEST(UserOutputBitsDialog, AVanishedTapTurnsTheBitOffAndModesAreStored) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    shell::ServerDocument& doc = s.window->Document();
    doc.SetOutputBit(2, 3, 3);  // bit 2 followed TAP 3 on Go; the board has two TAPs
    Recorder r;
    gui::UserOutputBitsDialog d(doc, r.ask());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].toStdString(),
              "TAP 3 was previously specified but is no longer valid for output bit 2. The bit will be set off.");
    EXPECT_EQ(doc.outputBits[1].mode, 0u);
    EXPECT_EQ(d.tapList(1)->count(), 2);
    d.tapList(1)->setCurrentIndex(1);
    d.modeButtons(1)[4]->click();  // by the debugger, for TAP 1
    EXPECT_EQ(doc.outputBits[0].mode, 4u);
    EXPECT_EQ(doc.outputBits[0].tap, 1);
    EXPECT_TRUE(d.stateField(1)->isEnabled());
    EXPECT_EQ(d.stateField(1)->text(), "LOW");
    d.modeButtons(2)[1]->click();
    EXPECT_EQ(doc.outputBits[1].mode, 1u);
    EXPECT_FALSE(d.tapList(2)->isEnabled());
}

TEST(DriversForTapDialog, ShowsTheConnectionAndTheDevice) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    const int id = s.Open(0, "Tarn316", "dlg-debugger");
    ASSERT_GE(id, 0);
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_TRUE(PumpUntil([&] { return doc.slots[0].connections.Entries().at(0).inUse != 0; }, 500));
    gui::DriversForTapDialog d(doc, 0);
    EXPECT_EQ(d.windowTitle(), "Drivers for TAP 0");
    ASSERT_EQ(d.drivers->count(), 1);
    EXPECT_EQ(d.drivers->item(0)->text(), "Tarn316");
    EXPECT_EQ(d.connectedTo->text(), "dlg-debugger");
    EXPECT_EQ(d.connectId->text(), QString::number(id));
    EXPECT_EQ(d.at->text().size(), 19);
    EXPECT_EQ(d.irLength->text(), "4");
    EXPECT_FALSE(d.deviceName->text().isEmpty());  // the configuration asks for the TAP information
    EXPECT_TRUE(d.deviceNumber->text().startsWith("0x"));
}

TEST(ServerWindowSettings, JtagSettingsReachTheDocumentAndRecentFilesTheStore) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start(""));
    // A configuration loaded through the menu's path becomes the first recent file.
    const QString cfg = QString::fromStdString(s.dir + "/tarn3_tarn5.cfg");
    ASSERT_TRUE(s.window->LoadConfiguration(cfg, true));
    EXPECT_EQ(s.window->RecentFiles(), QStringList{cfg});
    EXPECT_EQ(pp::Settings().GetString("Recent File List", "File1"), cfg.toStdString());
    // In the File menu the recent files stand between separators.
    QMenu* fileMenu = s.window->menuBar()->actions().value(0)->menu();
    ASSERT_NE(fileMenu, nullptr);
    const QList<QAction*> items = fileMenu->actions();
    const auto first = std::find_if(items.begin(), items.end(), [](QAction* a) { return a->text().startsWith("&1 "); });
    ASSERT_NE(first, items.end());
    ASSERT_NE(first, items.begin());
    EXPECT_TRUE((*(first - 1))->isSeparator());
    EXPECT_TRUE((*(first + 1))->isSeparator());
    s.window->dialogHook = [](QDialog* d) {
        auto* j = static_cast<gui::JtagSettingsDialog*>(d);
        j->useBelow->click();
        j->presets[2]->click();
        j->accept();
    };
    s.window->OpenJtagSettings();
    EXPECT_EQ(s.window->Document().config.useFileTiming, 0u);
    EXPECT_EQ(s.window->Document().config.ActiveTiming().high, 9);

    // A recent file that went away is dropped with its message.
    const QString gone = QString::fromStdString(s.dir + "/gone.cfg");
    QFile::copy(cfg, gone);
    ASSERT_TRUE(s.window->LoadConfiguration(gone, true));
    QFile::remove(gone);
    s.window->OpenRecentFile(0);
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages.back().toStdString(),
              "This file no longer exists and will be removed from the recent file list.");
    EXPECT_EQ(s.window->RecentFiles(), QStringList{cfg});
}

TEST(ServerWindowSettings, UnchangedPortSettingsDoNothing) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.window->dialogHook = [](QDialog* d) { d->accept(); };
    s.window->OpenPortSettings();
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.window->Document().ConfigLoaded());
}

// Closes the window as its close box does; the placement it saved: top, bottom, left, right, top
// pane's height, show command.
std::array<int, 6> CloseAndReadPlacement(gui::MainWindow* window) {
    QCloseEvent e;
    QApplication::sendEvent(window, &e);
    EXPECT_TRUE(e.isAccepted());
    std::array<int, 6> p{};
    const std::string text = pp::Settings().GetString("Window Settings", "Main");
    EXPECT_EQ(std::sscanf(text.c_str(), "(%d,%d,%d,%d),%d,%d", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]), 6) << text;
    return p;
}

TEST(ServerWindowSettings, PlacementIsSavedOnClose) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.window->setGeometry(40, 50, 700, 600);
    const auto [top, bottom, left, right, pane, show] = CloseAndReadPlacement(s.window.get());
    EXPECT_EQ(right - left, 700);
    EXPECT_EQ(bottom - top, 600);
    EXPECT_GT(pane, 0);
    EXPECT_EQ(show, 1);
}

// A placement saved on a larger display (only a corner of the window would be left on this
// screen) opens where the window can be seen, and is saved so at the next close.
TEST(ServerWindowSettings, APlacementSavedOnALargerDisplayOpensWhereItCanBeSeen) {
    // Left 1700, top 1000: beyond the test screen's right and bottom edges.
    setenv("POLYPROBE_WINDOW_SETTINGS_MAIN", "(1000,1400,1700,2300),120,1", 1);
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    unsetenv("POLYPROBE_WINDOW_SETTINGS_MAIN");
    const QRect screen = s.window->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(s.window->geometry().topLeft()))
        << s.window->geometry().x() << "," << s.window->geometry().y() << " is off the screen";
    const auto placement = CloseAndReadPlacement(s.window.get());
    EXPECT_TRUE(screen.contains(QPoint(placement[2], placement[0]))) << placement[2] << "," << placement[0];
}

}  // namespace

namespace {

TEST(ServerWindowSettings, RunControlFilesSaveAndLoadFromTheWindow) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_EQ(doc.runControl.GetRunControlDeviceCount(), 2u);
    doc.runControl.GetRunControlDevice(0)->settings.SetStopMode(2);
    s.window->SetRunControlMode(3, false);
    const QString file = QString::fromStdString(s.dir + "/custom.rcf");
    ASSERT_TRUE(s.window->SaveRunControlSettings(file));
    doc.runControl.GetRunControlDevice(0)->settings.SetStopMode(0);
    s.window->SetRunControlMode(0, false);
    ASSERT_TRUE(s.window->LoadRunControlSettings(file));
    EXPECT_EQ(doc.config.runControlMode, 3u);  // the menu switches to Custom
    EXPECT_EQ(doc.runControl.GetRunControlDevice(0)->settings.GetStopMode(), 2u);
    EXPECT_EQ(doc.runControl.GetRunControlDevice(0)->stopMode, 2u);
    // A bad file: its message, and nothing changes.
    std::ofstream(s.dir + "/bad.rcf") << "DEVICE_COUNT 2\nRUN_CONTROL_SET 9\n";
    EXPECT_FALSE(s.window->LoadRunControlSettings(QString::fromStdString(s.dir + "/bad.rcf")));
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].toStdString(),
              "In file " + s.dir + "/bad.rcf at line 2 the run control method type  (9 )  is invalid.");
    EXPECT_EQ(doc.config.runControlMode, 3u);
    // Characters after a value: the message names the value.
    std::ofstream(s.dir + "/extra.rcf") << "DEVICE_COUNT 2 devices\n";
    EXPECT_FALSE(s.window->LoadRunControlSettings(QString::fromStdString(s.dir + "/extra.rcf")));
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[1].toStdString(), "Extraneous characters after 2 in file " + s.dir + "/extra.rcf at line 1\n");
}

// A field the user cannot change shows the window's background, one that can be changed the
// edit's; the JTAG periods change their look with the Manual choice. The Start-up Options' file
// field shows a whole path.
TEST(ServerWindowSettings, ReadOnlyFieldsLookReadOnlyAndThePathFieldFitsAPath) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    const QPalette standard = QApplication::palette();
    auto looksReadOnly = [&](QLineEdit* field) {
        return field->palette().color(QPalette::Active, QPalette::Base) == standard.color(QPalette::Window);
    };
    auto looksWritable = [&](QLineEdit* field) {
        return field->palette().color(QPalette::Active, QPalette::Base) == standard.color(QPalette::Base);
    };
    ASSERT_NE(standard.color(QPalette::Window), standard.color(QPalette::Base));
    int checked = 0;
    s.window->dialogHook = [&](QDialog* d) {
        for (QLineEdit* field : d->findChildren<QLineEdit*>()) {
            SCOPED_TRACE(d->windowTitle().toStdString() + ": " + field->objectName().toStdString());
            EXPECT_TRUE(field->isReadOnly() ? looksReadOnly(field) : looksWritable(field));
            ++checked;
        }
        if (auto* jtag = dynamic_cast<gui::JtagSettingsDialog*>(d)) {
            jtag->useBelow->click();
            jtag->presets[0]->click();
            EXPECT_TRUE(jtag->high->isReadOnly());
            EXPECT_TRUE(looksReadOnly(jtag->high));
            jtag->presets[4]->click();
            EXPECT_FALSE(jtag->high->isReadOnly());
            EXPECT_TRUE(looksWritable(jtag->high));
            EXPECT_TRUE(looksWritable(jtag->low));
        }
        if (auto* startup = dynamic_cast<gui::StartupOptionsDialog*>(d)) {
            startup->show();
            QApplication::processEvents();
            const QString path = "/home/someone/polyprobe/configurations/tarn3_tarn5.cfg";
            EXPECT_GE(startup->fileEdit->width(), startup->fileEdit->fontMetrics().horizontalAdvance(path));
        }
        d->reject();
    };
    s.window->OpenDriversForTap(0);
    s.window->OpenPortSettings();
    s.window->OpenUserOutputBits();
    s.window->OpenJtagSettings();
    s.window->OpenStartupOptions();
    EXPECT_GE(checked, 16);
}

// The interface unit's hardware section, held by a thread of the test until released, or for at
// most ten seconds: a window thread that waits for it fails the test rather than hangs it.
class HeldSection {
public:
    explicit HeldSection(engine::Engine& eng)
        : holder_([this, &eng] {
              const engine::HWSectionGuard section(eng, "test");
              std::unique_lock<std::mutex> l(m_);
              held_ = true;
              cv_.notify_all();
              cv_.wait_for(l, std::chrono::seconds(10), [this] { return released_; });
          }) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return held_; });
    }
    ~HeldSection() {
        Release();
        holder_.join();
    }
    HeldSection(const HeldSection&) = delete;
    HeldSection& operator=(const HeldSection&) = delete;
    void Release() {
        std::lock_guard<std::mutex> l(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
    std::thread holder_;
};

// What the window did while a command waited for the unit.
struct WhileHeld {
    bool handledEvents = false;  // the window thread handled an event meanwhile
    bool touchedEarly = false;   // the command's effect was there before the unit was free
    int works = 0;               // pieces of engine work through the document
    bool offWindowThread = true;
};

// Runs `command` on the window thread while another thread holds the unit's hardware section. The
// window's first event after the command has begun looks whether `effect` is there yet, then lets
// the section go.
WhileHeld WhileTheUnitIsHeld(GuiServer& s, const std::function<void()>& command, const std::function<bool()>& effect) {
    WhileHeld r;
    shell::ServerDocument& doc = s.window->Document();
    const auto window = doc.runEngineWork;
    const std::thread::id windowThread = std::this_thread::get_id();
    doc.runEngineWork = [&](const std::function<void()>& work) {
        ++r.works;
        window([&] {
            r.offWindowThread = r.offWindowThread && std::this_thread::get_id() != windowThread;
            work();
        });
    };
    {
        HeldSection section(*s.engine);
        QTimer look;
        look.setSingleShot(true);
        QObject::connect(&look, &QTimer::timeout, [&] {
            r.handledEvents = true;
            r.touchedEarly = effect();
            section.Release();
        });
        look.start(0);
        command();
    }
    doc.runEngineWork = window;
    return r;
}

// The dialog's writes to the interface unit take its hardware section: while another thread holds
// it, a click's write waits for it off the window thread, through the document's engine work, and
// the window keeps handling its events (a second click among them); the writes land in the order
// of the clicks once the unit is free.
TEST(UserOutputBitsDialog, WritesWaitForTheUnitOffTheWindowThreadInTheOrderClicked) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    Recorder r;
    gui::UserOutputBitsDialog d(s.window->Document(), r.ask());
    ASSERT_FALSE(s.target->OutputBit(1));
    bool lowClickReturned = false;
    const WhileHeld held = WhileTheUnitIsHeld(
        s, [&] { d.modeButtons(1)[1]->click(); },  // Set High
        [&] {
            d.modeButtons(1)[0]->click();  // Set Low, while the high waits
            lowClickReturned = true;
            return s.target->OutputBit(1);
        });
    EXPECT_TRUE(held.handledEvents) << "the window handled its events while the write waited";
    EXPECT_TRUE(held.offWindowThread);
    EXPECT_TRUE(lowClickReturned);
    EXPECT_FALSE(held.touchedEarly) << "nothing reached the unit while it was held";
    EXPECT_EQ(held.works, 2) << "both writes went through the document's engine work";
    EXPECT_EQ(s.window->Document().outputBits[0].mode, 0u);
    EXPECT_FALSE(s.target->OutputBit(1)) << "the bit ends low, as the last click left it";
    d.modeButtons(1)[1]->click();
    EXPECT_TRUE(s.target->OutputBit(1));
    EXPECT_TRUE(r.messages.empty());
}

// The window's other commands that write to the unit or read it wait for it in the same way, and
// have their effect once it is free.
TEST(ServerWindowWithTheUnitBusy, JtagSettingsAndAboutWaitForTheUnitOffTheWindowThread) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    QString aboutText;
    ASSERT_FALSE(s.target->AdaptiveClocking());
    struct Case {
        const char* name;
        std::function<void(QDialog*)> work;  // the dialog as the user works it
        void (gui::MainWindow::*open)();
        std::function<bool()> effect;
    };
    const Case cases[] = {
        {"JTAG Settings, adaptive clocking",
         [](QDialog* d) {
             auto* j = static_cast<gui::JtagSettingsDialog*>(d);
             j->useBelow->click();
             j->adaptive->setChecked(true);
             j->accept();
         },
         &gui::MainWindow::OpenJtagSettings, [&] { return s.target->AdaptiveClocking(); }},
        {"About", [&](QDialog* d) { aboutText = static_cast<gui::AboutDialog*>(d)->hardware->text(); },
         &gui::MainWindow::OpenAbout, [&] { return aboutText.startsWith("Model: 0x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.window->dialogHook = c.work;
        const WhileHeld held = WhileTheUnitIsHeld(
            s, [&] { (s.window.get()->*c.open)(); }, c.effect);
        EXPECT_TRUE(held.handledEvents) << "the window handled its events while the command waited";
        EXPECT_TRUE(held.offWindowThread);
        EXPECT_FALSE(held.touchedEarly);
        EXPECT_EQ(held.works, 1);
        EXPECT_TRUE(c.effect()) << "done once the unit was free";
    }
}

}  // namespace
