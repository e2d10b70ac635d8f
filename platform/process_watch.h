// Tells when other processes end, without polling: a thread of its own sleeps until one of the
// watched processes ends (a process descriptor each) and then calls `ended` with its id, on that
// thread. A process that ended before it was watched is told at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace pp {

class ProcessWatch {
public:
    using Ended = std::function<void(uint32_t pid)>;

    // Starts the thread; `ended` must not wait for anything the watch's owner holds while it stops
    // the watch (the owner stops it in Stop or the destructor, which join the thread).
    explicit ProcessWatch(Ended ended);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Whether the thread runs (it could be started, and the system tells process ends).
    bool Running() const;
    // Watches the process `pid` until it ends (then it is told once); watching it again meanwhile
    // changes nothing.
    void Watch(uint32_t pid);
    void Stop();

    // The process the thread `tid` belongs to; 0 when the thread has gone.
    static uint32_t ProcessOfThread(uint32_t tid);

    // What the watch and its thread share (process_watch.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pp
