// The help of the Qt windows: pages of our own (HTML in the program's Qt resources, also
// installed with it) shown in one help viewer window per process, raised on each request; Help
// buttons, F1 and "?" on a control. A window names its help book (viewer title and the resource
// folder of its pages) and passes it in.
//
// The viewer belongs to the window that asked last: a modal dialog blocks every window but its
// own, so help asked for from a dialog moves the viewer to that dialog (beside it, where the
// screen has room), where it can be read and closed while the dialog stays open. When the dialog
// closes, the viewer goes back to the window behind it, or closes with a dialog that has none.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QString>

class QDialogButtonBox;
class QTextBrowser;
class QWidget;

namespace pp::qthelp {

// A set of help pages: the viewer's title and the resource folder ":/help/<name>" holding
// "<page>.html" ("index.html" the contents).
struct HelpBook {
    QString title;
    QString folder;
};

// The help viewer: one window for the process, raised on each request.
class HelpViewer : public QDialog {
public:
    HelpViewer(const HelpBook& book, QWidget* parent = nullptr);
    void ShowPage(const QString& page);
    QTextBrowser* Browser() const { return browser_; }
    // The window the viewer belongs to now: it sits on top of it and is used beside it.
    void MoveTo(QWidget* owner);

private:
    void OwnerFinished();

    QString folder_;
    QTextBrowser* browser_;
    QPointer<QDialog> ownerDialog_;
};

// Where a viewer of the given size goes beside the owner's frame on the screen: to its right, else
// to its left, narrowed to the room there when that still leaves a readable width; without such
// room at the side with more room, overlapping the owner as little as the screen allows. Always
// inside the screen as far as the size allows.
QRect PlaceBeside(const QRect& owner, const QSize& viewer, const QRect& screen);

// Shows a page of the book in the help viewer.
HelpViewer* ShowHelp(const HelpBook& book, QWidget* parent, const QString& page);
// The help viewer when one is open, else null (tests).
HelpViewer* OpenHelpViewer();

// Gives a dialog its help: a Help button in box (when given) and F1 show the page; F1 on a
// control with its own help shows that help in a pop-up; the title bar's "?" asks for a control.
// With controlHelp false, F1 and "?" show the page (the dialogs that have no control help).
void AddHelp(const HelpBook& book, QDialog* dialog, QDialogButtonBox* box, const QString& page,
             bool controlHelp = true);

}  // namespace pp::qthelp
