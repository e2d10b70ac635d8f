/*
 * Keeps one help window for the process and hands it from owner to owner. ShowHelp takes the
 * viewer from a shared guarded pointer, or creates it, then gives it its owner through MoveTo,
 * loads the page and raises it. When the owner is a dialog, MoveTo places the viewer beside it and
 * listens for its end, on which OwnerFinished passes the viewer to the window behind. AddHelp
 * leads a dialog's Help button and F1 into the same path.
 */
#include "platform/qt/help_viewer.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWhatsThis>
#include <algorithm>

namespace pp::qthelp {
namespace {

// Room kept between the viewer and the window it sits beside.
constexpr int kGap = 8;
// Narrower than this a page no longer reads well: the viewer overlaps its owner instead.
constexpr int kReadableWidth = 320;

QPointer<HelpViewer>& Viewer() {
    // The one viewer of the process (a window of the Qt thread, like every widget), beside the
    // process's one application object.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static QPointer<HelpViewer> viewer;
    return viewer;
}

}  // namespace

// QRect::right() is the last column inside, hence the + 1 in the sums. With an owner at x 400, 300
// wide, on a 1920 wide screen, right() is 699, the room is 1919 - 699 - 8 = 1212, and a 560 wide
// viewer goes to 708.
QRect PlaceBeside(const QRect& owner, const QSize& viewer, const QRect& screen) {
    // The size is cut to the screen first; otherwise the upper limit in the clamp below could fall
    // under the lower one, which std::clamp does not allow.
    const int width = std::min(viewer.width(), screen.width());
    const int height = std::min(viewer.height(), screen.height());
    const int y = std::clamp(owner.top(), screen.top(), screen.bottom() + 1 - height);
    const int rightRoom = screen.right() - owner.right() - kGap;
    const int leftRoom = owner.left() - screen.left() - kGap;
    if (rightRoom >= width) return {owner.right() + 1 + kGap, y, width, height};
    if (leftRoom >= width) return {owner.left() - kGap - width, y, width, height};
    const bool right = rightRoom >= leftRoom;
    const int room = right ? rightRoom : leftRoom;
    if (room >= kReadableWidth) return {right ? owner.right() + 1 + kGap : owner.left() - kGap - room, y, room, height};
    return {right ? screen.right() + 1 - width : screen.left(), y, width, height};
}

HelpViewer::HelpViewer(const HelpBook& book, QWidget* parent) : QDialog(parent), folder_(book.folder) {
    setObjectName(QStringLiteral("helpViewer"));
    setWindowTitle(book.title);
    // Closing destroys the viewer, which sets the shared QPointer to null, so the next request
    // builds a new one.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    browser_ = new QTextBrowser(this);
    browser_->setOpenLinks(true);
    browser_->setSearchPaths({QStringLiteral(":/help/") + folder_});
    layout->addWidget(browser_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* contents = buttons->addButton(QStringLiteral("&Contents"), QDialogButtonBox::ActionRole);
    connect(contents, &QPushButton::clicked, this, [this] { ShowPage(QStringLiteral("index")); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    resize(560, 480);
}

void HelpViewer::ShowPage(const QString& page) {
    browser_->setSource(QUrl(QStringLiteral("qrc:/help/%1/%2.html").arg(folder_, page)));
}

void HelpViewer::MoveTo(QWidget* owner) {
    // Further help from the same owner leaves the viewer where the user has put it.
    if (owner == parentWidget()) return;
    const bool shown = isVisible();
    // Without this, the end of a dialog the viewer has already left would move it again.
    if (ownerDialog_ != nullptr) disconnect(ownerDialog_, nullptr, this, nullptr);
    // setParent hides the widget, which is why its visibility was noted first. The flags are
    // passed along because the one-argument form would make it a plain child inside the owner.
    setParent(owner, windowFlags());
    ownerDialog_ = qobject_cast<QDialog*>(owner);
    if (ownerDialog_ != nullptr) {
        connect(ownerDialog_, &QDialog::finished, this, [this] { OwnerFinished(); });
        QScreen* screen = owner->screen() != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            // PlaceBeside works on outer sizes, while resize takes the size without the frame and
            // move the corner with it.
            const QSize frame = frameGeometry().size() - geometry().size();
            const QRect place = PlaceBeside(owner->frameGeometry(), size() + frame, screen->availableGeometry());
            resize(place.size() - frame);
            move(place.topLeft());
        }
    }
    if (shown) show();
}

// The dialog the viewer sat on has closed: the viewer goes back to the window behind it. A
// dialog with no window behind it takes the viewer with it (nothing may be left open that no
// event loop serves once the dialog has gone).
void HelpViewer::OwnerFinished() {
    QWidget* behind = ownerDialog_ != nullptr && ownerDialog_->parentWidget() != nullptr
                          ? ownerDialog_->parentWidget()->window()
                          : nullptr;
    if (behind == nullptr) {
        close();
        return;
    }
    // As a child of the dialog, the viewer would be destroyed along with it; the new parent
    // prevents that.
    MoveTo(behind);
}

HelpViewer* ShowHelp(const HelpBook& book, QWidget* parent, const QString& page) {
    QPointer<HelpViewer>& viewer = Viewer();
    QWidget* owner = parent != nullptr ? parent->window() : nullptr;
    if (viewer == nullptr) viewer = new HelpViewer(book);
    viewer->MoveTo(owner);
    viewer->ShowPage(page);
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
    return viewer;
}

HelpViewer* OpenHelpViewer() { return Viewer(); }

void AddHelp(const HelpBook& book, QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp) {
    if (box != nullptr) {
        box->addButton(QDialogButtonBox::Help);
        // With the dialog as context, the connection ends when the dialog is destroyed; book and
        // page are captured by value because they must outlive this call.
        QObject::connect(box, &QDialogButtonBox::helpRequested, dialog,
                         [book, dialog, page] { ShowHelp(book, dialog, page); });
    }
    if (controlHelp) dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    auto* f1 = new QShortcut(QKeySequence(QKeySequence::HelpContents), dialog);
    f1->setContext(Qt::WindowShortcut);
    QObject::connect(f1, &QShortcut::activated, dialog, [book, dialog, page, controlHelp] {
        QWidget* focus = dialog->focusWidget();
        if (controlHelp && focus != nullptr && !focus->whatsThis().isEmpty()) {
            QWhatsThis::showText(focus->mapToGlobal(focus->rect().bottomLeft()), focus->whatsThis(), focus);
            return;
        }
        ShowHelp(book, dialog, page);
    });
}

}  // namespace pp::qthelp
