// Screenshots of the server's window on the two-core board with two connections open, and of
// each dialog, saved as PNG files under the build folder (server/gui/screenshots), each checked
// for what a person sees on it: its title, its texts and buttons, a size that fits the screen and
// nothing cut off. Runs under Xvfb when the build found it, else on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "server/engine/probes.h"
#include "server/gui/dialogs.h"
#include "server/gui/help.h"
#include "server/gui/run_control_sheet.h"
#include "server/gui/tests/gui_server.h"
#include "tests/support/widget_checks.h"

namespace {

using guitest::GuiServer;
using guitest::PumpUntil;

std::string ShotDir() { return shelltest::Env("POLYPROBE_BUILD_DIR") + "/server/gui/screenshots"; }

// Saves the widget's picture and checks the file: non-empty, and the widget's size. Checks the
// widget as a person sees it first: a title, a size that fits the screen, nothing cut off.
void Shoot(QWidget* w, const std::string& name) {
    w->show();
    PumpUntil([] { return false; }, 200);  // laid out and painted
    testsupport::ExpectShownWhole(w, name);
    const QPixmap shot = w->grab();
    const std::string path = ShotDir() + "/" + name + ".png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG")) << path;
    EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
    const QImage back(QString::fromStdString(path));
    ASSERT_FALSE(back.isNull()) << path;
    const double ratio = shot.devicePixelRatio();
    EXPECT_EQ(back.width(), static_cast<int>(w->width() * ratio)) << path;
    EXPECT_EQ(back.height(), static_cast<int>(w->height() * ratio)) << path;
}

// Every shot needs a display (Xvfb, or Qt's offscreen platform) and the shots' folder.
class Screenshots : public testing::Test {
protected:
    void SetUp() override {
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (platform != nullptr && std::string(platform) == "xcb" && std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no X display";
        std::filesystem::create_directories(ShotDir());
    }
};

TEST_F(Screenshots, MainWindowAndDialogs) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ASSERT_GE(s.Open(0, "Tarn316", "debugger-one"), 0);
    ASSERT_GE(s.Open(1, "Tarn512", "debugger-two"), 0);
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_TRUE(PumpUntil([&] { return doc.slots[1].connections.Entries().at(0).inUse != 0; }, 1000));
    ASSERT_TRUE(PumpUntil([&] { return s.window->Log()->toPlainText().contains("debugger-two"); }, 2000));
    s.window->resize(QSize(1100, 700).boundedTo(s.window->screen()->availableGeometry().size()));
    ASSERT_NO_FATAL_FAILURE(Shoot(s.window.get(), "main_window"));

    // The window: its title names the server, the log shows both debuggers.
    EXPECT_FALSE(s.window->windowTitle().isEmpty());
    EXPECT_TRUE(s.window->Log()->toPlainText().contains("debugger-one"));

    // The View menu open on Drivers For TAP, one entry a TAP.
    QMenu* drivers = s.window->DriversMenu();
    QMenu* view = nullptr;
    for (QAction* a : s.window->menuBar()->actions())
        if (a->text() == "&View") view = a->menu();
    ASSERT_NE(view, nullptr);
    view->popup(s.window->mapToGlobal(QPoint(40, s.window->menuBar()->height())));
    ASSERT_TRUE(PumpUntil([&] { return view->isVisible(); }, 2000));
    view->setActiveAction(drivers->menuAction());
    drivers->popup(view->mapToGlobal(view->actionGeometry(drivers->menuAction()).topRight()));
    ASSERT_TRUE(PumpUntil([&] { return drivers->isVisible(); }, 2000));
    // A menu has no title of its own: its picture alone, with nothing on it cut off.
    for (const auto& [menu, name] :
         {std::pair<QMenu*, const char*>{view, "view_menu"}, {drivers, "drivers_for_tap_menu"}}) {
        EXPECT_TRUE(testsupport::CutOff(menu).empty()) << name;
        EXPECT_TRUE(menu->grab().save(QString::fromStdString(ShotDir() + "/" + name + ".png"), "PNG")) << name;
    }
    ASSERT_EQ(drivers->actions().size(), 2);
    EXPECT_EQ(drivers->actions().at(1)->text(), "TAP &1 (Tarn512)...");
    drivers->hide();
    view->hide();

    // Each dialog with its title, texts a person looks for on it, and the button that accepts it
    // (enabled).
    struct Dialog {
        const char* name;
        const char* title;
        std::vector<QString> shows;
        const char* accept;
        std::function<void()> open;
    };
    const Dialog dialogs[] = {
        {"jtag_settings",
         "JTAG Settings",
         {"Use Settings from Config File", "Use Settings Below", "JTAG Bit Transfer Timing", "High Period",
          "Low Period", "Adaptive", "Reset Behavior"},
         "OK",
         [&] { s.window->OpenJtagSettings(); }},
        {"user_output_bits", "User Output Bits", {}, "OK", [&] { s.window->OpenUserOutputBits(); }},
        {"port_settings",
         "Port Settings",
         {"Port Address", "Force 4-bit access", "Current Port Mode"},
         "OK",
         [&] { s.window->OpenPortSettings(); }},
        {"startup_options",
         "Start-up Options",
         {"Network Settings", "Allow Network Connections", "Start Portmap Service", "Start-up Configuration",
          "Loaded File", "Browse..."},
         "OK",
         [&] { s.window->OpenStartupOptions(); }},
        {"drivers_for_tap",
         "Drivers for TAP 0",
         {"List of Drivers", "Driver Details", "Connected To", "debugger-one", "Device Details", "IR Length",
          "Device Name", "Tarn316", "Manufacturer"},
         "Close",
         [&] { s.window->OpenDriversForTap(0); }},
        {"run_control_sheet", "Run Control Dialog", {"Settings"}, "OK", [&] { s.window->SetupCustomRunControl(); }},
    };
    for (const Dialog& d : dialogs) {
        s.window->dialogHook = [&](QDialog* dialog) {
            Shoot(dialog, d.name);
            EXPECT_EQ(dialog->windowTitle().toStdString(), d.title) << d.name;
            const QStringList texts = testsupport::ShownTexts(dialog);
            for (const QString& t : d.shows)
                EXPECT_TRUE(testsupport::Shows(dialog, t))
                    << d.name << " does not show \"" << t.toStdString() << "\" in: " << texts.join(" | ").toStdString();
            const QAbstractButton* accept = testsupport::ShownButton(dialog, d.accept);
            EXPECT_NE(accept, nullptr) << d.name << " has no " << d.accept
                                       << " in: " << texts.join(" | ").toStdString();
            if (accept != nullptr) {
                EXPECT_TRUE(accept->isEnabled()) << d.name;
            }
            dialog->reject();
        };
        d.open();
    }
    // The run-control sheet's poll-rate page.
    s.window->dialogHook = [&](QDialog* dialog) {
        auto* sheet = dynamic_cast<gui::RunControlSheet*>(dialog);
        ASSERT_NE(sheet, nullptr);
        sheet->tabs->setCurrentWidget(sheet->settings);
        Shoot(dialog, "run_control_settings");
        dialog->reject();
    };
    s.window->SetupCustomRunControl();
    EXPECT_TRUE(std::filesystem::exists(ShotDir() + "/run_control_settings.png"));
    // The About box, and the help viewer on a dialog's page.
    s.window->dialogHook = [&](QDialog* dialog) {
        Shoot(dialog, "about");
        EXPECT_TRUE(dialog->windowTitle().startsWith("About ")) << dialog->windowTitle().toStdString();
        EXPECT_TRUE(testsupport::Shows(dialog, "Copyright the Polyprobe developers."));
        dialog->reject();
    };
    s.window->OpenAbout();
    gui::HelpViewer* help = gui::ShowHelp(s.window.get(), "jtag_settings");
    ASSERT_NO_FATAL_FAILURE(Shoot(help, "help_jtag_settings"));
    help->close();
    for (const Dialog& d : dialogs) EXPECT_TRUE(std::filesystem::exists(ShotDir() + "/" + d.name + ".png")) << d.name;
}

// First start without a configuration, then Auto-Configure on the two-core board, with no
// splitter drag in between.
TEST_F(Screenshots, FirstStartAndAutoConfigure) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start(""));
    ASSERT_NO_FATAL_FAILURE(Shoot(s.window.get(), "first_start"));
    ASSERT_TRUE(s.window->AutoConfigure(true));
    ASSERT_TRUE(PumpUntil([&] { return s.window->Splitter()->sizes().value(0) >= s.window->Chain()->height(); }, 5000));
    ASSERT_NO_FATAL_FAILURE(Shoot(s.window.get(), "after_autoconfigure"));
}

// The screen as a person sees it: the windows drawn at their places (no window manager frames).
void ShootScreen(const std::vector<QWidget*>& windows, const std::string& name) {
    PumpUntil([] { return false; }, 200);
    QScreen* screen = windows.front()->screen();
    QPixmap canvas(screen->geometry().size());
    canvas.fill(QColor(90, 100, 110));
    QPainter p(&canvas);
    for (QWidget* w : windows) p.drawPixmap(w->geometry().topLeft(), w->grab());
    p.end();
    const std::string path = ShotDir() + "/" + name + ".png";
    ASSERT_TRUE(canvas.save(QString::fromStdString(path), "PNG")) << path;
}

// Help Topics from the window, then Help in the JTAG Settings dialog: the viewer beside the dialog.
TEST_F(Screenshots, HelpBesideADialog) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    gui::ShowHelp(s.window.get(), "index");
    QTimer::singleShot(0, s.window.get(), [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Help)->click();
        ShootScreen({s.window.get(), dialog, gui::OpenHelpViewer()}, "help_beside_dialog");
        dialog->close();
    });
    s.window->OpenJtagSettings();
    EXPECT_TRUE(std::filesystem::exists(ShotDir() + "/help_beside_dialog.png"));
}

// A chain of nine TAPs auto-configured at 20 kHz: the window while the engine works, and after.
TEST_F(Screenshots, AutoConfigureAtWork) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start("", shelltest::Env("POLYPROBE_SOURCE_DIR") + "/server/gui/tests/nine_taps.board"));
    engine::SetProbeSleeper(*s.engine, &guitest::HeldPause::Sleep);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!guitest::HeldPause::Held()) return;
        watch.stop();
        Shoot(s.window.get(), "autoconfigure_at_work");
        guitest::HeldPause::Release();
    });
    watch.start(10);
    ASSERT_TRUE(s.window->AutoConfigure(false));
    engine::SetProbeSleeper(*s.engine, nullptr);
    EXPECT_TRUE(guitest::HeldPause::released);
    ASSERT_NO_FATAL_FAILURE(Shoot(s.window.get(), "autoconfigure_nine_taps"));
}

}  // namespace
