// The window thread of the server's window: the Qt GUI thread runs the engine's notifications.
// A sender on another thread waits until its call has run on the GUI thread (a blocking queued
// call); on the GUI thread itself the call runs at once.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>

#include "server/shell/shell.h"

namespace gui {

class GuiOwnerLoop : public QObject, public shell::OwnerLoop {
public:
    GuiOwnerLoop() = default;

    bool IsOwnerThread() const override;
    void Send(const std::function<void()>& fn) override;
    void Post(std::function<void()> fn) override;
    void Pump() override;

    // After the window's loop has ended: waiting senders return and later calls are dropped, so
    // that no engine thread waits for a loop that no longer runs while shutdown joins it.
    void Stop() { stopped_ = true; }

private:
    std::atomic<bool> stopped_{false};
};

}  // namespace gui
