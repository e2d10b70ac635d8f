/*
 * Carries calls from other threads to the thread this object lives in, as queued Qt events. Send
 * and its queued lambda share one PendingCall, whose flags under its mutex decide whether the call
 * still runs or is given up after the loop has stopped.
 */
#include "server/gui/owner_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace gui {
namespace {

// One waiting call: the GUI thread runs it unless the waiter gave it up first.
struct PendingCall {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    bool done = false;
    bool abandoned = false;
};

}  // namespace

bool GuiOwnerLoop::IsOwnerThread() const { return QThread::currentThread() == thread(); }

void GuiOwnerLoop::Send(const std::function<void()>& fn) {
    if (IsOwnerThread()) {
        fn();
        return;
    }
    if (stopped_) return;
    auto call = std::make_shared<PendingCall>();
    // The lambda can hold fn by reference because Send returns only once fn has finished, or with
    // abandoned set so that it never starts.
    QMetaObject::invokeMethod(
        this,
        [call, &fn] {
            {
                std::lock_guard<std::mutex> l(call->m);
                if (call->abandoned) return;
                call->running = true;
            }
            fn();
            std::lock_guard<std::mutex> l(call->m);
            call->done = true;
            call->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> l(call->m);
    while (!call->done) {
        if (stopped_ && !call->running) {
            call->abandoned = true;  // fn is never touched after this return
            return;
        }
        // Stop does not notify cv, so the 50 ms limit is what lets a waiter see it.
        call->cv.wait_for(l, std::chrono::milliseconds(50));
    }
}

void GuiOwnerLoop::Post(std::function<void()> fn) {
    if (stopped_) return;
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void GuiOwnerLoop::Pump() {
    if (IsOwnerThread()) QCoreApplication::processEvents();
}

}  // namespace gui
