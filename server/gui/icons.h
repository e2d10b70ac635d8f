// The server window's pictures, drawn here at every size asked for: the program's icon (a chain
// of two TAPs from TDI to TDO) and the toolbar's.
#pragma once

#include <QIcon>

namespace gui {

enum class ToolPicture { kLoadConfiguration, kAutoConfigure, kResetTarget, kJtagSettings, kHelp };

QIcon ProgramIcon();
QIcon ToolbarIcon(ToolPicture picture);

}  // namespace gui
