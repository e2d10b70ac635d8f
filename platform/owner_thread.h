// A thread that owns a set of objects: other threads hand it work, either waiting until it ran
// (Send) or not (Post), and it runs a tick at a fixed interval while nothing waits. A window
// side without a window toolkit runs on one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pp {

class OwnerThread {
public:
    OwnerThread() = default;
    ~OwnerThread();
    OwnerThread(const OwnerThread&) = delete;
    OwnerThread& operator=(const OwnerThread&) = delete;

    // Starts the thread; tick runs every tickMs on it. Nothing when it already runs.
    void Start(std::function<void()> tick, uint32_t tickMs);
    // Runs what was handed over so far, then ends the thread. Later work is dropped.
    void Stop();
    bool Running() const;
    bool IsOwnerThread() const;
    // Runs fn on the thread and waits for it; on the thread itself runs it at once. Nothing when
    // the thread does not run.
    void Send(const std::function<void()>& fn);
    // Runs fn later on the thread; never waits.
    void Post(std::function<void()> fn);

private:
    void Run();

    std::function<void()> tick_;
    uint32_t tickMs_ = 250;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id ownerId_;
};

}  // namespace pp
