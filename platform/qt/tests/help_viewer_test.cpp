// The help viewer shared by the Qt windows: where it goes beside a dialog, and that help asked for
// from a modal dialog can be read and closed while the dialog stays open, also once the viewer
// was first opened from the window behind the dialog.
#include "platform/qt/help_viewer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>
#include <functional>

namespace {

using pp::qthelp::HelpViewer;

const pp::qthelp::HelpBook kBook{QStringLiteral("Test Help"), QStringLiteral("test")};

TEST(HelpViewerPlacement, BesideTheOwnerWhereTheScreenHasRoom) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize viewer(560, 480);
    struct Case {
        const char* what;
        QRect owner;
        QRect expected;
    };
    const Case cases[] = {
        {"room on the right", QRect(400, 300, 300, 400), QRect(708, 300, 560, 480)},
        {"room on the left only", QRect(1500, 300, 300, 400), QRect(932, 300, 560, 480)},
        {"narrowed on the side with more room", QRect(500, 300, 1000, 400), QRect(0, 300, 492, 480)},
        {"kept on the screen at its foot", QRect(400, 900, 300, 150), QRect(708, 600, 560, 480)},
        {"no readable room: at the screen's edge", QRect(200, 100, 1500, 800), QRect(1360, 100, 560, 480)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pp::qthelp::PlaceBeside(c.owner, viewer, screen), c.expected);
    }
    // A small screen: the side with more room, narrowed to it, never off the screen.
    const QRect small(0, 0, 1024, 768);
    const QRect placed = pp::qthelp::PlaceBeside(QRect(362, 150, 300, 400), viewer, small);
    EXPECT_TRUE(small.contains(placed)) << placed.x() << "," << placed.width();
    EXPECT_FALSE(placed.intersects(QRect(362, 150, 300, 400)));
}

// A window with a dialog of its own that has a Help button, as the servers' and the sheet's are.
struct Window {
    QMainWindow main;
    Window() {
        main.resize(600, 400);
        main.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&main));
    }
};

QDialog* NewDialog(QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    pp::qthelp::AddHelp(kBook, dialog, box, QStringLiteral("dialog"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(box);
    return dialog;
}

// Clicks the viewer's Close button as a person does: through the window system, where a window
// that a modal dialog blocks gets no input.
void ClickClose(HelpViewer* viewer) {
    auto* box = viewer->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QPushButton* close = box->button(QDialogButtonBox::Close);
    ASSERT_NE(close, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
    const QPoint at = close->mapTo(viewer, close->rect().center());
    QTest::mouseClick(viewer->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
}

// Runs fn inside the dialog's modal loop, then ends the loop.
int RunModal(QDialog* dialog, const std::function<void()>& fn) {
    QTimer::singleShot(0, dialog, [dialog, fn] {
        fn();
        dialog->accept();
    });
    return dialog->exec();
}

TEST(HelpViewer, HelpFromAModalDialogCanBeReadAndClosed) {
    Window w;
    // Help first from the window itself: the viewer belongs to it.
    pp::qthelp::ShowHelp(kBook, &w.main, QStringLiteral("index"));
    QPointer<HelpViewer> viewer = pp::qthelp::OpenHelpViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->Browser()->documentTitle(), "Contents");

    QPointer<QDialog> dialog = NewDialog(&w.main);
    RunModal(dialog, [&] {
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Help)->click();
        ASSERT_EQ(pp::qthelp::OpenHelpViewer(), viewer) << "one viewer, raised again";
        EXPECT_EQ(viewer->Browser()->documentTitle(), "The dialog");
        EXPECT_TRUE(viewer->isVisible());
        EXPECT_EQ(viewer->windowHandle()->transientParent(), dialog->windowHandle()) << "on top of the dialog";
        ClickClose(viewer);
        QApplication::processEvents();
        EXPECT_TRUE(viewer == nullptr || !viewer->isVisible()) << "the viewer took the click while the dialog runs";
        EXPECT_TRUE(dialog->isVisible());
    });
}

// When the dialog goes, its help stays open on the window behind it; a dialog with no window
// behind it takes the viewer with it.
TEST(HelpViewer, ViewerGoesBackToTheWindowWhenTheDialogCloses) {
    Window w;
    QPointer<QDialog> dialog = NewDialog(&w.main);
    RunModal(dialog, [&] { pp::qthelp::ShowHelp(kBook, dialog, QStringLiteral("dialog")); });
    QPointer<HelpViewer> viewer = pp::qthelp::OpenHelpViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->parentWidget(), &w.main);
    ASSERT_NO_FATAL_FAILURE(ClickClose(viewer));
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer == nullptr; }));

    QPointer<QDialog> alone = NewDialog(nullptr);
    RunModal(alone, [&] { pp::qthelp::ShowHelp(kBook, alone, QStringLiteral("dialog")); });
    viewer = pp::qthelp::OpenHelpViewer();
    EXPECT_TRUE(viewer == nullptr || !viewer->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return alone == nullptr && viewer == nullptr; }));
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
