// The server window's help, About box and Information notice: every dialog opens its own help
// page, Help Topics the contents and F1 the window's page; About shows the interface unit; the
// notice closes by itself.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include "server/gui/dialogs.h"
#include "server/gui/help.h"
#include "server/gui/run_control_sheet.h"
#include "server/gui/tests/gui_server.h"

namespace {

using guitest::GuiServer;
using guitest::PumpUntil;

QString ShownPage() {
    gui::HelpViewer* viewer = gui::OpenHelpViewer();
    return viewer != nullptr ? viewer->Browser()->source().fileName() : QString();
}
QString ShownTitle() {
    gui::HelpViewer* viewer = gui::OpenHelpViewer();
    return viewer != nullptr ? viewer->Browser()->documentTitle() : QString();
}

void ClickHelp(QDialog* dialog) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QPushButton* help = box->button(QDialogButtonBox::Help);
    ASSERT_NE(help, nullptr);
    help->click();
}

gui::Ask Quiet() {
    return [](const QString&, QMessageBox::Icon, QMessageBox::StandardButtons) { return QMessageBox::Ok; };
}

TEST(ServerHelp, EveryDialogOpensItsPage) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    shell::ServerDocument& doc = s.window->Document();
    shell::TapConfiguration config = doc.config;
    shell::StartupSettings startup;
    int32_t port = 0, force4 = 0;
    gui::JtagSettingsDialog jtag(config, Quiet());
    gui::PortSettingsDialog ports(&port, &force4, 1, nullptr);
    gui::StartupOptionsDialog options(startup, "", Quiet());
    gui::UserOutputBitsDialog bits(doc, Quiet());
    gui::DriversForTapDialog drivers(doc, 0);
    gui::AboutDialog about(s.window->Document().ReadUnitDetails(), s.app->ProductName());
    gui::RunControlSheet sheet(doc.runControl, 50, 0, Quiet());
    const std::pair<QDialog*, const char*> cases[] = {
        {&jtag, "jtag_settings.html"},    {&ports, "port_settings.html"},     {&options, "startup_options.html"},
        {&bits, "user_output_bits.html"}, {&drivers, "drivers_for_tap.html"}, {&about, "about.html"},
        {&sheet, "run_control.html"}};
    for (const auto& [dialog, page] : cases) {
        SCOPED_TRACE(page);
        ClickHelp(dialog);
        EXPECT_EQ(ShownPage(), page);
        EXPECT_FALSE(ShownTitle().isEmpty()) << "the page was found";
    }
    // The run-control sheet's settings page has a page of its own.
    sheet.tabs->setCurrentWidget(sheet.settings);
    ClickHelp(&sheet);
    EXPECT_EQ(ShownPage(), "run_control_settings.html");
    gui::OpenHelpViewer()->close();
}

TEST(ServerHelp, HelpTopicsAndF1InTheWindow) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    QMenu* help = s.window->menuBar()->actions().last()->menu();
    ASSERT_NE(help, nullptr);
    QAction* topics = help->actions().value(0);
    ASSERT_NE(topics, nullptr);
    EXPECT_EQ(topics->text(), "&Help Topics");
    topics->trigger();
    EXPECT_EQ(ShownPage(), "index.html");
    // F1 (the window's help shortcut; the offscreen platform has no focused window to type in).
    int f1 = 0;
    for (QShortcut* shortcut : s.window->findChildren<QShortcut*>()) {
        if (shortcut->key() != QKeySequence(QKeySequence::HelpContents)) continue;
        ++f1;
        Q_EMIT shortcut->activated();
    }
    EXPECT_EQ(f1, 1);
    EXPECT_EQ(ShownPage(), "main_window.html");
    gui::OpenHelpViewer()->close();
}

// The About box names the virtual interface unit's model and revisions.
TEST(ServerHelp, AboutShowsTheInterfaceUnit) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    gui::AboutDialog about(s.window->Document().ReadUnitDetails(), s.app->ProductName());
    EXPECT_EQ(about.windowTitle(), "About Polyprobe Server");
    EXPECT_EQ(about.version->text(), "Polyprobe Server Application Version 2.5");
    EXPECT_TRUE(about.hardware->text().startsWith("Model: 0x")) << about.hardware->text().toStdString();
    EXPECT_TRUE(about.hardware->text().contains("FPGA revision: ")) << about.hardware->text().toStdString();
}

TEST(ServerHelp, InformationNoticeClosesByItself) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.app->Window().ShowNotice("Initializing the portmap service...", 1);
    ASSERT_NE(s.window->Notice(), nullptr);
    EXPECT_EQ(s.window->Notice()->text(), "Initializing the portmap service...");
    EXPECT_EQ(s.window->Notice()->windowTitle(), "Information");
    EXPECT_TRUE(s.window->Notice()->isVisible());
    EXPECT_TRUE(PumpUntil([&] { return s.window->Notice() == nullptr; }, 20000));
}

// The fields of Drivers For Tap show their whole texts (the connection's date and time too).
TEST(ServerHelp, DriversForTapFieldsShowTheirWholeText) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ASSERT_GE(s.Open(0, "Tarn316", "a-debugger-with-a-long-name"), 0);
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_TRUE(PumpUntil([&] { return doc.slots[0].connections.Entries().at(0).inUse != 0; }, 5000));
    gui::DriversForTapDialog d(doc, 0);
    d.show();
    for (QLineEdit* field : {d.connectedTo, d.at, d.deviceName, d.manufacturer}) {
        SCOPED_TRACE(field->text().toStdString());
        EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(field->text()));
    }
}

// Help Topics from the window, then Help in a dialog run from the Settings menu: the dialog's page
// shows where it can be read and closed (a click on the viewer's Close, through the window system,
// closes it while the dialog still runs); the dialog keeps running.
TEST(ServerHelp, HelpFromADialogCanBeClosedWhileTheDialogRuns) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window.get()));
    QMenu* help = s.window->menuBar()->actions().last()->menu();
    ASSERT_NE(help, nullptr);
    help->actions().value(0)->trigger();
    ASSERT_EQ(ShownPage(), "index.html");
    bool ran = false;
    QTimer::singleShot(0, s.window.get(), [&] {
        auto* dialog = dynamic_cast<gui::JtagSettingsDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        ran = true;
        ClickHelp(dialog);
        EXPECT_EQ(ShownPage(), "jtag_settings.html");
        QPointer<gui::HelpViewer> viewer = gui::OpenHelpViewer();
        ASSERT_NE(viewer, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
        QPushButton* close = viewer->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
        QTest::mouseClick(viewer->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          close->mapTo(viewer, close->rect().center()));
        EXPECT_TRUE(PumpUntil([&] { return viewer == nullptr || !viewer->isVisible(); }, 5000))
            << "the viewer took the click while the dialog runs";
        EXPECT_TRUE(dialog->isVisible());
        dialog->reject();
    });
    s.window->OpenJtagSettings();
    EXPECT_TRUE(ran);
}

}  // namespace
