// The server's window as the program's front end: the Qt application, the GUI thread as the
// window thread, the main window, and the termination signals while the window runs.
#pragma once

#include <QApplication>
#include <memory>

#include "server/gui/main_window.h"
#include "server/gui/owner_loop.h"
#include "server/shell/server_main.h"

namespace gui {

// True when Qt can show a window: a platform chosen by QT_QPA_PLATFORM, or an X or Wayland display.
bool DisplayAvailable();

class QtFrontEnd : public shell::WindowFrontEnd {
public:
    bool DisplayAvailable(std::string* why) override;
    shell::OwnerLoop* Open(int& argc, char** argv) override;
    int Run(shell::ServerApp& app) override;
    void StartupFailed(shell::ServerApp& app) override;
    void Close() override;
    void Abandon() override;

    // The window while Run runs (tests and the screenshot take it from here).
    MainWindow* Window() { return window_.get(); }

private:
    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<GuiOwnerLoop> loop_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace gui
