#include "platform/critical_section.h"

#include "platform/debuglog.h"

namespace pp {

namespace {

bool TryTake(std::atomic<std::thread::id>& owner, std::thread::id self) {
    std::thread::id none{};
    return owner.compare_exchange_strong(none, self, std::memory_order_seq_cst);
}

}  // namespace

// Only the owner changes the depth, so a plain load and store do: a locked add would fence every
// nested enter and leave, and the hardware section is entered several times per scan.
int CriticalSection::AddDepth(int delta) {
    const int depth = depth_.load(std::memory_order_relaxed) + delta;
    depth_.store(depth, std::memory_order_relaxed);
    return depth;
}

// A waiter announces itself before it looks at the owner; a releaser clears the owner before it
// looks for waiters (both sequentially consistent), so one of the two always sees the other, and a
// waiter that saw the section owned is notified under the mutex it holds until it sleeps.
void CriticalSection::Acquire(std::thread::id self) {
    if (TryTake(owner_, self)) return;
    std::unique_lock<std::mutex> lock(m_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait(lock, [&] { return TryTake(owner_, self); });
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

void CriticalSection::Release() {
    owner_.store(std::thread::id{}, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> lock(m_);
    cv_.notify_one();
}

void CriticalSection::Enter() {
    const auto self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
        AddDepth(1);
        return;
    }
    Acquire(self);
    depth_.store(1, std::memory_order_relaxed);
}

bool CriticalSection::TryEnter() {
    const auto self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
        AddDepth(1);
        return true;
    }
    if (!TryTake(owner_, self)) return false;
    depth_.store(1, std::memory_order_relaxed);
    return true;
}

void CriticalSection::Leave() {
    if (!LeaveIfOwner()) DebugLog("critical section left by a thread that does not own it (depth %d)", Depth());
}

bool CriticalSection::LeaveIfOwner() {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id() || Depth() == 0) return false;
    if (AddDepth(-1) == 0) Release();
    return true;
}

int CriticalSection::ReleaseCompletely() {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    const int levels = depth_.exchange(0, std::memory_order_relaxed);
    Release();
    return levels;
}

void CriticalSection::Reacquire(int levels) {
    if (levels <= 0) return;
    const auto self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) != self) Acquire(self);
    AddDepth(levels);
}

bool CriticalSection::OwnedByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int CriticalSection::Depth() const { return depth_.load(std::memory_order_relaxed); }

bool CriticalSection::Awaited() const { return waiters_.load(std::memory_order_relaxed) > 0; }

// A waiter counted here has been woken by the leave that preceded this call, or is about to see
// the section free: either way it takes the section (or another thread does) without the caller.
void CriticalSection::LetWaitersIn() const {
    while (waiters_.load(std::memory_order_seq_cst) > 0 && owner_.load(std::memory_order_seq_cst) == std::thread::id{})
        std::this_thread::yield();
}

}  // namespace pp
