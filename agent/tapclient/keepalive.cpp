/*
 * Pings the listed connections from one background thread, which the first Add starts and the
 * removal of the last id stops. Each thread has its own Control, shared with the object, so a stop
 * request reaches exactly that thread even after a successor has started. The mutex m_ guards the
 * list and the thread pointers, but pings and the joins in Remove and the destructor run outside
 * it, because Pulse needs it too. A stopped thread is joined at once, kept in retired_ if it
 * stopped itself, or moved to lingering_ if it outlasts the wait.
 */
#include "agent/tapclient/keepalive.h"

#include <algorithm>

#include "platform/debuglog.h"
#include "platform/event.h"

namespace pp::tapclient {

namespace {
constexpr size_t kMaxPulseConnections = 1000;
constexpr uint32_t kPulseIntervalMs = 2000;
constexpr uint32_t kStopWaitMs = 1000;
}  // namespace

struct KeepAlive::Control {
    std::atomic<bool> stop{false};
    pp::Event wake{false, false};
    std::atomic<std::thread::id> threadId{};
};

KeepAlive::KeepAlive(Ping ping) : ping_(std::move(ping)) {}

KeepAlive::~KeepAlive() {
    std::vector<std::unique_ptr<pp::Thread>> threads;
    {
        std::lock_guard lock(m_);
        ids_.clear();
        threads = std::move(lingering_);
        // StopLocked comes before retired_ is collected because it may itself fill retired_.
        threads.push_back(StopLocked());
        threads.push_back(std::move(retired_));
    }
    // The threads read this object: they must have ended before the object goes.
    for (auto& thread : threads)
        if (thread) thread->Join();
}

void KeepAlive::Pulse(const std::shared_ptr<Control>& control) {
    // Lets StopLocked recognise a removal that comes from inside this thread.
    control->threadId = std::this_thread::get_id();
    for (;;) {
        control->wake.Wait(intervalMs_);
        if (control->stop) break;
        // Pinging from a copy leaves m_ free, since a ping may remove ids and the mutex is not
        // recursive. An id listed twice is pinged twice in a pass.
        std::vector<uint8_t> snapshot;
        {
            std::lock_guard lock(m_);
            snapshot = ids_;
        }
        for (uint8_t id : snapshot) {
            if (control->stop) break;
            if (ping_(id) == pp::tapop::kErrClosedConnection) Remove(id);
        }
        if (control->stop) break;
    }
}

// Called with m_ held: hands back the thread to join after the lock is released.
std::unique_ptr<pp::Thread> KeepAlive::StopLocked() {
    if (!control_) return nullptr;
    // The flag is set before the event, so the woken thread finds it. Dropping control_ below
    // marks the list as not running, while the thread's own reference keeps the Control alive.
    control_->stop = true;
    control_->wake.Set();
    const bool onPulseThread = control_->threadId.load() == std::this_thread::get_id();
    control_.reset();
    if (onPulseThread) {
        retired_ = std::move(thread_);  // never join ourselves
        retiredId_ = std::this_thread::get_id();
        return nullptr;
    }
    return std::move(thread_);
}

void KeepAlive::SetIntervalForTesting(uint32_t ms) { intervalMs_ = ms ? ms : kPulseIntervalMs; }

int KeepAlive::Add(uint8_t connectId) {
    std::lock_guard lock(m_);
    if (ids_.size() >= kMaxPulseConnections) {
        pp::DebugLog("TAPOp client: keep-alive list full, connection %u not listed\n", connectId);
        return 1;
    }
    if (!control_) {
        if (retired_) {
            // A Pulse thread that stopped itself has left its loop; reap it before starting anew.
            if (!retired_->Join(kStopWaitMs)) lingering_.push_back(std::move(retired_));
            retired_.reset();
        }
        // A fresh Control, so an older thread still finishing its ping keeps its stop flag and
        // cannot be revived.
        auto control = std::make_shared<Control>();
        auto thread = std::make_unique<pp::Thread>();
        if (!thread->Start([this, control] { Pulse(control); }, "tapop-pulse")) {
            pp::DebugLog("TAPOp client: cannot start the keep-alive thread\n");
            return 1;
        }
        // Published only once the thread has started, so a failed start leaves Running() false.
        // The new thread cannot copy the list before Add releases m_, by which time the id is in
        // it.
        control_ = std::move(control);
        thread_ = std::move(thread);
        ids_.clear();
    }
    ids_.push_back(connectId);
    return 0;
}

void KeepAlive::Remove(int connectId) {
    std::unique_ptr<pp::Thread> toJoin, retired;
    {
        std::lock_guard lock(m_);
        if (connectId < 0)
            ids_.clear();
        else
            ids_.erase(std::remove(ids_.begin(), ids_.end(), static_cast<uint8_t>(connectId)), ids_.end());
        if (ids_.empty()) toJoin = StopLocked();
        // A self-stopped thread is collected by the next Remove from another thread; on the Pulse
        // thread itself this would be a self-join.
        if (retired_ && retiredId_ != std::this_thread::get_id()) retired = std::move(retired_);
    }
    if (toJoin && !toJoin->Join(kStopWaitMs)) {
        pp::DebugLog("TAPOp client: keep-alive thread did not stop within 1 s\n");
        Linger(std::move(toJoin));
    }
    if (retired && !retired->Join(kStopWaitMs)) Linger(std::move(retired));
}

// A stopped thread still inside a ping is joined by the destructor, never left to run on alone.
void KeepAlive::Linger(std::unique_ptr<pp::Thread> thread) {
    std::lock_guard lock(m_);
    lingering_.push_back(std::move(thread));
}

// The result may exceed what was copied: with six ids and a capacity of 4, four are written and 6
// is returned.
int KeepAlive::Ids(uint8_t* ids, int capacity) const {
    std::lock_guard lock(m_);
    int n = 0;
    for (uint8_t id : ids_) {
        if (n >= capacity) break;
        ids[n++] = id;
    }
    return static_cast<int>(ids_.size());
}

bool KeepAlive::Running() const {
    std::lock_guard lock(m_);
    return control_ != nullptr;
}

}  // namespace pp::tapclient
