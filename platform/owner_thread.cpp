/*
 * Runs queued functions and a periodic tick on one thread. m_ guards the queue, the stop flag and
 * the thread's id, but is released while a function or the tick runs, so these may call Send and
 * Post themselves.
 */
#include "platform/owner_thread.h"

#include <chrono>
#include <utility>

namespace pp {

OwnerThread::~OwnerThread() { Stop(); }

void OwnerThread::Start(std::function<void()> tick, uint32_t tickMs) {
    std::lock_guard<std::mutex> l(m_);
    if (thread_.joinable()) return;
    tick_ = std::move(tick);
    tickMs_ = tickMs;
    stopping_ = false;
    // m_ stays held until ownerId_ is set. Run needs m_ before it executes anything, so no task
    // can see IsOwnerThread answer with an old id.
    thread_ = std::thread([this] { Run(); });
    ownerId_ = thread_.get_id();
}

void OwnerThread::Stop() {
    {
        std::lock_guard<std::mutex> l(m_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined without m_, because Run has to take it to empty the queue and see the flag.
    thread_.join();
    std::lock_guard<std::mutex> l(m_);
    ownerId_ = std::thread::id();
}

bool OwnerThread::Running() const {
    std::lock_guard<std::mutex> l(m_);
    return thread_.joinable() && !stopping_;
}

bool OwnerThread::IsOwnerThread() const {
    std::lock_guard<std::mutex> l(m_);
    return thread_.joinable() && std::this_thread::get_id() == ownerId_;
}

void OwnerThread::Run() {
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tickMs_);
    for (;;) {
        std::function<void()> task;
        bool tick = false;
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait_until(l, nextTick, [&] { return stopping_ || !queue_.empty(); });
            // Looking at the queue before the flag lets work accepted before Stop still run.
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            } else if (stopping_) {
                return;
            } else if (std::chrono::steady_clock::now() >= nextTick) {
                tick = true;
                // Counts from the due time, not from now: at 250 ms, a tick due at 1000 but run at
                // 1030 is followed by one at 1250.
                nextTick += std::chrono::milliseconds(tickMs_);
            }
        }
        if (task) {
            task();
        } else if (tick && tick_) {
            tick_();
        }
    }
}

void OwnerThread::Send(const std::function<void()>& fn) {
    // Waiting here for its own queue would block the thread forever.
    if (IsOwnerThread()) {
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!thread_.joinable() || stopping_) return;
        queue_.push_back([&] {
            fn();
            // Notifying under the lock keeps Send from returning and destroying doneCv, a local of
            // its own, during the call.
            std::lock_guard<std::mutex> g(doneMutex);
            done = true;
            doneCv.notify_all();
        });
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> l(doneMutex);
    doneCv.wait(l, [&] { return done; });
}

void OwnerThread::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (!thread_.joinable() || stopping_) return;
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

}  // namespace pp
