#include "server/gui/front_end.h"

#include <signal.h>

#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <string>
#include <vector>

namespace gui {

bool DisplayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

bool QtFrontEnd::DisplayAvailable(std::string* why) {
    if (gui::DisplayAvailable()) return true;
    *why = "no display available";
    return false;
}

shell::OwnerLoop* QtFrontEnd::Open(int& argc, char** argv) {
    qapp_ = std::make_unique<QApplication>(argc, argv);
    loop_ = std::make_unique<GuiOwnerLoop>();
    return loop_.get();
}

int QtFrontEnd::Run(shell::ServerApp& app) {
    window_ = std::make_unique<MainWindow>(app);
    if (app.Options().minimised)
        window_->showMinimized();
    else
        window_->show();
    // The termination signals stay blocked in every thread; the window thread takes them here.
    QTimer signals;
    QObject::connect(&signals, &QTimer::timeout, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        const timespec none{0, 0};
        if (sigtimedwait(&set, nullptr, &none) > 0) QApplication::exit(0);
    });
    signals.start(100);
    QObject::connect(qapp_.get(), &QApplication::lastWindowClosed, qapp_.get(), [] { QApplication::exit(0); });
    const int rc = QApplication::exec();
    signals.stop();
    loop_->Stop();  // shutdown joins engine threads: none may wait for this loop any more
    return rc;
}

// Start-up ended before the window: its messages (a second server, a configuration that could
// not be read) are shown in boxes of their own, so a user who started the program sees them.
void QtFrontEnd::StartupFailed(shell::ServerApp& app) {
    if (qapp_ == nullptr) return;
    std::vector<std::string> messages;
    messages.swap(app.Window().Document().unshownMessages);
    const QString caption = QString::fromStdString(app.ProductName() + " Server");
    for (const std::string& text : messages) {
        QMessageBox box(QMessageBox::Critical, caption, QString::fromStdString(text), QMessageBox::Ok);
        box.exec();
    }
}

// The process is ending from inside the window's loop (its display has gone): the shutdown that
// follows closes connections and the log, and none of it may reach a widget.
void QtFrontEnd::Abandon() {
    if (loop_ != nullptr) loop_->Stop();
    if (window_ != nullptr) window_->Detach();
}

void QtFrontEnd::Close() {
    window_.reset();
    loop_.reset();
    qapp_.reset();
}

}  // namespace gui
