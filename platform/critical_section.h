// Recursive critical section that knows its owner thread. The owner and the depth are atomics:
// entering a free section, nesting, leaving and asking whether the caller is the owner take no
// lock; only a thread that has to wait for another owner (and the owner that lets it in) use the
// mutex and the condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pp {

class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    // Leaves one level. Leave by a thread that does not own the section is
    // ignored (and logged).
    void Leave();
    // Leaves one level when the calling thread owns the section; false (and nothing changed)
    // otherwise. One look at the owner, for callers that may or may not hold it.
    bool LeaveIfOwner();
    // Leaves every level the calling thread holds and returns how many that
    // were; returns 0 (and changes nothing) when the caller is not the owner.
    int ReleaseCompletely();
    // Enters levels times (the count ReleaseCompletely returned); 0 does nothing.
    void Reacquire(int levels);
    bool OwnedByCurrentThread() const;
    // Nesting depth of the current owner (0 when free).
    int Depth() const;
    // Whether a thread waits to enter (a hint: it may enter or give up waiting at any moment).
    bool Awaited() const;
    // For a thread that has just left the section completely: returns once the threads that
    // waited for it have had their turn, that is once another thread owns the section or none
    // waits any more. The waiter a leave wakes takes the section before the caller enters again,
    // where entering at once would usually take it back before the waiter wakes.
    void LetWaitersIn() const;

private:
    // Takes the free section for the calling thread, waiting while another thread owns it.
    void Acquire(std::thread::id self);
    // Frees the section (the caller owns it and has set the depth to 0) and lets a waiter in.
    void Release();
    // Changes the owner's depth by delta and returns the new depth; the caller owns the section.
    int AddDepth(int delta);

    // Written by the owning thread only (and by a thread taking the free section): a thread reads
    // its own id here only when it owns the section.
    std::atomic<std::thread::id> owner_{};
    std::atomic<int> depth_{0};
    std::atomic<int> waiters_{0};  // threads waiting in Acquire
    std::mutex m_;
    std::condition_variable cv_;
};

// Scoped Enter/Leave.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CriticalSectionLock() { cs_.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& cs_;
};

}  // namespace pp
