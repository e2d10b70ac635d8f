// The help of the Qt windows: pages of our own (HTML in the program's Qt resources, also
// installed with it) shown in one help viewer window per process, raised on each request; Help
// buttons, F1 and "?" on a control. A window names its help book (viewer title and the resource
// folder of its pages) and passes it in.
#pragma once

#include <QDialog>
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

private:
    QString folder_;
    QTextBrowser* browser_;
};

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
