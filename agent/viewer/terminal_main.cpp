// PolyprobeTerminal: the window of the comms-channel terminal. Its viewer library starts it with
// the channel on the standard input and output. Options: --notice TEXT shows a line of the
// viewer's own (why the channel cannot be used). When the debugger disconnects the window says
// so and stays until the user closes it.
#include <QApplication>
#include <QString>
#include <cstring>

#include "agent/viewer/terminal_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString notice;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--notice") == 0 && i + 1 < argc) notice = QString::fromLocal8Bit(argv[++i]);
    terminal::TerminalWindow window(0, 1);
    if (!notice.isEmpty()) window.ShowNotice(notice);
    window.show();
    return QApplication::exec();
}
