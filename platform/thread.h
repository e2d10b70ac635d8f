// A thread with a bounded join. Threads are never killed: a thread that does
// not finish in time keeps running and the caller decides what to do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace pp {

using AtomicCounter = std::atomic<int32_t>;

// A hint to the processor inside a spin-wait loop: lets a sibling hardware thread run and saves
// power while the loop watches a word another thread will change.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The slow half of a fence between two threads of which one side runs often and the other
// seldom. The frequent side stores, then (after only a compiler barrier:
// std::atomic_signal_fence(std::memory_order_seq_cst)) loads a flag; the seldom side stores the
// flag, calls ProcessFence, then loads what the frequent side stored. As with a full fence on
// both sides, at least one of them sees the other's store. False when the system offers no such
// fence (the seldom side must then do without the pairing).
bool ProcessFence();

class Thread {
public:
    Thread();
    // Starts fn at once.
    explicit Thread(std::function<void()> fn, const std::string& name = {});
    // Joins a finished thread; a thread still running is detached (and logged),
    // never killed.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts fn; false when this object already runs a thread or creation failed.
    // name (up to 15 characters) is shown by debuggers.
    bool Start(std::function<void()> fn, const std::string& name = {});
    // Waits up to ms for the thread to finish; true when it has finished and has
    // been joined (also true when there is no thread).
    bool Join(uint32_t ms = kInfinite);
    // True while a started thread has not been joined.
    bool Joinable() const;
    // True while the thread function has not returned.
    bool Running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace pp
