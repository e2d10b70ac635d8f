// A person at the comms-channel terminal, for the end-to-end test: the real window on the
// channel (standard input and output, as the viewer library starts its window program). Once the
// target program's greeting is shown, the person types a line into the window and presses Enter.
// When the debugger disconnects, what the window shows (and its notice, and whether it still
// takes a line to send) is written to the file named by TERMINAL_TRANSCRIPT, and the program ends.
// With TERMINAL_SEEN set the person types nothing: once the greeting is shown the file it names is
// made, and the person waits.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <cstring>

#include "agent/viewer/terminal_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    terminal::TerminalWindow window(0, 1);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--notice") == 0) window.ShowNotice(QString::fromLocal8Bit(argv[i + 1]));
        if (std::strcmp(argv[i], "--notices") == 0) window.WatchNotices(std::atoi(argv[i + 1]));
    }
    window.show();
    bool typed = false;
    const char* seen = std::getenv("TERMINAL_SEEN");
    QObject::connect(window.Output(), &QPlainTextEdit::textChanged, &window, [&] {
        if (typed || !window.Output()->toPlainText().contains("Hello")) return;
        typed = true;
        if (seen != nullptr) {
            QFile marker(QString::fromLocal8Bit(seen));
            if (marker.open(QIODevice::WriteOnly)) marker.close();
            return;
        }
        QTest::keyClicks(window.Input(), "ping");
        QTest::keyClick(window.Input(), Qt::Key_Return);
    });
    window.SetDisconnected([&window] {
        const char* path = std::getenv("TERMINAL_TRANSCRIPT");
        if (path != nullptr) {
            // Written aside and renamed, so the test never reads half of it.
            QFile file(QString::fromLocal8Bit(path) + ".part");
            if (file.open(QIODevice::WriteOnly)) {
                file.write(window.Output()->toPlainText().toUtf8());
                file.write("\n--\n");
                file.write(window.Status()->text().toUtf8());
                if (window.SendButton()->isEnabled() || window.Input()->isEnabled()) file.write("\n(sending)");
                file.close();
                QFile::rename(file.fileName(), QString::fromLocal8Bit(path));
            }
        }
        QApplication::quit();
    });
    return QApplication::exec();
}
