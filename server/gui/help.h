// The server window's help: its pages (in the program's resources, also installed with it) in
// the shared help viewer; Help Topics, Help buttons, F1 and "?" on a control.
#pragma once

#include "platform/qt/help_viewer.h"

namespace gui {

using HelpViewer = pp::qthelp::HelpViewer;

// Shows a page ("jtag_settings", ...; "index" the contents) in the help viewer.
HelpViewer* ShowHelp(QWidget* parent, const QString& page);
// The help viewer when one is open, else null (tests).
inline HelpViewer* OpenHelpViewer() { return pp::qthelp::OpenHelpViewer(); }

// Gives a dialog its help (see pp::qthelp::AddHelp).
void AddHelp(QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp = true);

}  // namespace gui
