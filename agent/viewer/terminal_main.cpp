// PolyprobeTerminal: the window of the comms-channel terminal. Its viewer library starts it with
// the channel on the standard input and output. Options: --notice TEXT shows a line of the
// viewer's own (why the channel cannot be used); --notices FD is where the viewer says why the
// channel has ended. When the debugger disconnects the window says so (or why, when the viewer
// said it) and stays until the user closes it.
#include <QApplication>
#include <QString>
#include <cstdlib>
#include <cstring>

#include "agent/viewer/terminal_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString notice;
    int notices = -1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--notice") == 0)
            notice = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--notices") == 0)
            notices = std::atoi(argv[++i]);
    }
    terminal::TerminalWindow window(0, 1);
    if (notices > 2) window.WatchNotices(notices);
    if (!notice.isEmpty()) window.ShowNotice(notice);
    window.show();
    return QApplication::exec();
}
