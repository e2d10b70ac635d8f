#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace pp {

// A WaitAny caller registers one of these with both events; Set wakes it.
struct Event::Watcher {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
};

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

Event::~Event() = default;

bool Event::TakeLocked() {
    if (!set_) return false;
    if (!manual_) set_ = false;
    return true;
}

void Event::Set() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = true;
    if (manual_) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
    // A WaitAny caller may be the only one waiting. Only one thread can take an
    // auto-reset event (under m_), so waking extra watchers costs a retry at most.
    for (Watcher* w : watchers_) {
        std::lock_guard<std::mutex> wl(w->m);
        w->signalled = true;
        w->cv.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
}

bool Event::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (ms == kInfinite) {
        cv_.wait(lock, [this] { return set_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; })) {
        return false;
    }
    TakeLocked();
    return true;
}

int WaitAny(Event& a, Event& b, uint32_t ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms == kInfinite ? 0 : ms);
    Event::Watcher w;
    auto unregister = [&w](Event& e) {
        std::lock_guard<std::mutex> lock(e.m_);
        e.watchers_.erase(std::remove(e.watchers_.begin(), e.watchers_.end(), &w), e.watchers_.end());
    };
    for (;;) {
        // Register before testing so that a Set between test and sleep is not lost.
        {
            std::lock_guard<std::mutex> lock(a.m_);
            if (a.TakeLocked()) return 0;
            a.watchers_.push_back(&w);
        }
        {
            std::lock_guard<std::mutex> lock(b.m_);
            if (b.TakeLocked()) {
                unregister(a);
                return 1;
            }
            b.watchers_.push_back(&w);
        }
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> lock(w.m);
            if (ms == kInfinite) {
                w.cv.wait(lock, [&w] { return w.signalled; });
            } else {
                timedOut = !w.cv.wait_until(lock, deadline, [&w] { return w.signalled; });
            }
            w.signalled = false;
        }
        unregister(a);
        unregister(b);
        if (timedOut) {
            {
                std::lock_guard<std::mutex> lock(a.m_);
                if (a.TakeLocked()) return 0;
            }
            std::lock_guard<std::mutex> lock(b.m_);
            return b.TakeLocked() ? 1 : -1;
        }
    }
}

}  // namespace pp
