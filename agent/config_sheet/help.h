// The sheet's help: its pages (in the plug-in's resources, also installed beside it) in the
// shared help viewer; Help buttons, F1 and "?" on a control.
#pragma once

#include "platform/qt/help_viewer.h"

namespace configsheet {

using HelpViewer = pp::qthelp::HelpViewer;

// Shows a page ("connect", "procsettings", ...; "index" the contents) in the help viewer.
HelpViewer* ShowHelp(QWidget* parent, const QString& page);
// The help viewer when one is open, else null (tests).
inline HelpViewer* OpenHelpViewer() { return pp::qthelp::OpenHelpViewer(); }

// Gives a dialog its help (see pp::qthelp::AddHelp).
void AddHelp(QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp = true);

}  // namespace configsheet
