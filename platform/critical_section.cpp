#include "platform/critical_section.h"

#include "platform/debuglog.h"

namespace pp {

void CriticalSection::Enter() {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_);
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return;
    }
    cv_.wait(lock, [this] { return depth_ == 0; });
    owner_ = self;
    depth_ = 1;
}

bool CriticalSection::TryEnter() {
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_);
    if (depth_ > 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    return true;
}

void CriticalSection::Leave() {
    std::lock_guard<std::mutex> lock(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) {
        DebugLog("critical section left by a thread that does not own it (depth %d)", depth_);
        return;
    }
    if (--depth_ == 0) {
        owner_ = std::thread::id{};
        cv_.notify_one();
    }
}

int CriticalSection::ReleaseCompletely() {
    std::lock_guard<std::mutex> lock(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    const int levels = depth_;
    depth_ = 0;
    owner_ = std::thread::id{};
    cv_.notify_one();
    return levels;
}

void CriticalSection::Reacquire(int levels) {
    if (levels <= 0) return;
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_);
    if (!(depth_ > 0 && owner_ == self)) {
        cv_.wait(lock, [this] { return depth_ == 0; });
        owner_ = self;
    }
    depth_ += levels;
}

bool CriticalSection::OwnedByCurrentThread() const {
    std::lock_guard<std::mutex> lock(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

int CriticalSection::Depth() const {
    std::lock_guard<std::mutex> lock(m_);
    return depth_;
}

}  // namespace pp
