// The server window's help: pages of our own (HTML in the program's resources, also installed
// with it) shown in one help viewer window; Help Topics, Help buttons, F1 and "?" on a control.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QDialogButtonBox;
class QTextBrowser;
class QWidget;

namespace gui {

// The help viewer: one window for the process, raised on each request.
class HelpViewer : public QDialog {
public:
    explicit HelpViewer(QWidget* parent = nullptr);
    void ShowPage(const QString& page);
    QTextBrowser* Browser() const { return browser_; }

private:
    QTextBrowser* browser_;
};

// Shows a page ("jtag_settings", ...; "index" the contents) in the help viewer.
HelpViewer* ShowHelp(QWidget* parent, const QString& page);
// The help viewer when one is open, else null (tests).
HelpViewer* OpenHelpViewer();

// Gives a dialog its help: a Help button in box (when given) and F1 show the page; F1 on a
// control with its own help shows that help in a pop-up; the title bar's "?" asks for a control.
// With controlHelp false, F1 and "?" show the page (the dialogs that have no control help).
void AddHelp(QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp = true);

}  // namespace gui
