// Recursive critical section that knows its owner thread.
#pragma once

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
    // Leaves every level the calling thread holds and returns how many that
    // were; returns 0 (and changes nothing) when the caller is not the owner.
    int ReleaseCompletely();
    // Enters levels times (the count ReleaseCompletely returned); 0 does nothing.
    void Reacquire(int levels);
    bool OwnedByCurrentThread() const;
    // Nesting depth of the current owner (0 when free).
    int Depth() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_{};
    int depth_ = 0;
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
