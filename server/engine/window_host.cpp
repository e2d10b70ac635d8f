/*
 * Runs one background thread in place of a window's message loop: it works off queued functions
 * and, between them, a periodic tick that samples the input bits. Callers hand it work through
 * SendToOwner, which waits for the result, or PostToOwner, which does not. Notices and message
 * boxes are recorded in state_ instead of being displayed, and Snapshot copies that record out.
 * Two locks divide the data: m_ covers the queue, the thread and the stop flag, stateMutex_ the
 * recorded state and the driver table. Work is accepted only between Start and Stop.
 */
#include "server/engine/window_host.h"

#include <chrono>

#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"

namespace engine {

HeadlessWindow::HeadlessWindow(std::string productName, uint32_t tickMs)
    : productName_(std::move(productName)), tickMs_(tickMs) {}

HeadlessWindow::~HeadlessWindow() { Stop(); }

void HeadlessWindow::Start() {
    std::lock_guard<std::mutex> l(m_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
    // Set while m_ is still held: Run needs m_ before it can take a task, so IsOwnerThread already
    // answers correctly inside the very first one.
    ownerId_ = thread_.get_id();
    SetNotificationWindow(this);
    PublishUserOutputBitSettings(userBits_);
    PublishJTAGTiming(timing_);
}

// Must be called from another thread, because it joins the owner. The join happens with m_
// released, since Run has to lock m_ to see stopping_. Functions queued before the flag was set
// still run, so a SendToOwner already waiting gets its answer.
void HeadlessWindow::Stop() {
    if (NotificationWindow() == this) SetNotificationWindow(nullptr);
    {
        std::lock_guard<std::mutex> l(m_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> l(m_);
    ownerId_ = std::thread::id();
}

bool HeadlessWindow::IsOwnerThread() const {
    std::lock_guard<std::mutex> l(m_);
    return thread_.joinable() && std::this_thread::get_id() == ownerId_;
}

void HeadlessWindow::Run() {
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tickMs_);
    for (;;) {
        std::function<void()> task;
        bool tick = false;
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait_until(l, nextTick, [&] { return stopping_ || !queue_.empty(); });
            // Queued work goes before both the stop flag and the tick, so the thread ends only
            // once the queue is empty.
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            } else if (stopping_) {
                return;
            } else if (std::chrono::steady_clock::now() >= nextTick) {
                tick = true;
                // Advances from the due time and not from now, so late ticks are made up one per
                // pass. With a tick of 100 ms and a task that runs for 350 ms, the ticks due at
                // 100, 200 and 300 follow one another without a wait.
                nextTick += std::chrono::milliseconds(tickMs_);
            }
        }
        if (task) {
            // Runs with m_ released, so the task may itself call PostToOwner or IsOwnerThread.
            task();
        } else if (tick) {
            // The frame timer: input bits while the interface is ready.
            // The timer never waits on the chain: while a call holds it the bits keep their last
            // value.
            uint32_t in1 = 0, in2 = 0;
            bool ready = State().interfaceReady.load() != 0 && TryReadInputBits(&in1, &in2);
            std::lock_guard<std::mutex> l(stateMutex_);
            ++state_.ticks;
            if (ready) {
                state_.inputBit1 = in1;
                state_.inputBit2 = in2;
            }
        }
    }
}

void HeadlessWindow::SendToOwner(const std::function<void()>& fn) {
    // On the owner thread the function runs at once; queued, it would wait for the very thread
    // that is waiting.
    if (IsOwnerThread()) {
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    {
        std::lock_guard<std::mutex> l(m_);
        // Without a running thread fn is dropped and the caller returns at once.
        if (!thread_.joinable() || stopping_) return;
        queue_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> g(doneMutex);
            done = true;
            // Notifies with doneMutex held, so the waiter cannot return and destroy the condition
            // variable, a local of its own stack, while this call still uses it.
            doneCv.notify_all();
        });
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> l(doneMutex);
    doneCv.wait(l, [&] { return done; });
}

void HeadlessWindow::PostToOwner(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (!thread_.joinable() || stopping_) return;
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void HeadlessWindow::Sync() {
    SendToOwner([] { DrainNotifications(); });
}

uint32_t HeadlessWindow::OnEngineNotification(uint32_t wParam, void* data) {
    switch (wParam) {
        case kRequestNotice: {
            const NoticeBlock* b = static_cast<const NoticeBlock*>(data);
            std::lock_guard<std::mutex> l(stateMutex_);
            switch (b->subKind) {
                case kNoticeLogText:
                    state_.log.push_back({b->text1, b->a});
                    break;
                case kNoticeConnectionOpened:
                    state_.connections[b->b] = {b->a, b->text1, b->text2};
                    break;
                case kNoticeConnectionClosed:
                    state_.connections.erase(b->b);
                    break;
                case kNoticeFatal:
                    state_.fatalCode = b->a;
                    state_.exitRequested = true;
                    break;
                case kNoticeLoggingChanged:
                    ++state_.loggingChanged;
                    break;
                case kNoticeRedraw:
                    ++state_.redraws;
                    break;
                default:
                    break;
            }
            return 0;
        }
        case kRequestDriverDetails: {
            DriverDetailsBlock* b = static_cast<DriverDetailsBlock*>(data);
            // Called without stateMutex_: it is handed this window, whose HasConfiguration,
            // DriverCount and Driver each take that lock, and a std::mutex cannot be locked twice
            // by one thread.
            return FillDriverDetails(this, b->records, b->count, b->version);
        }
        case kRequestTitle: {
            std::lock_guard<std::mutex> l(stateMutex_);
            ++state_.titleUpdates;
            state_.title = UnitName() + " " + productName_;
            return 0;
        }
        default:
            return 0;
    }
}

void HeadlessWindow::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
    std::lock_guard<std::mutex> l(stateMutex_);
    state_.boxes.push_back({text, caption, icon});
}

bool HeadlessWindow::HasConfiguration() const {
    std::lock_guard<std::mutex> l(stateMutex_);
    return configured_;
}

size_t HeadlessWindow::DriverCount() const {
    std::lock_guard<std::mutex> l(stateMutex_);
    return drivers_.size();
}

// An index past the table throws std::out_of_range. The reference outlives the lock and is good
// only until SetDriverTable replaces the table.
const DriverTableEntry& HeadlessWindow::Driver(size_t i) const {
    std::lock_guard<std::mutex> l(stateMutex_);
    return drivers_.at(i);
}

bool HeadlessWindow::IsDriverInUse(uint32_t tapPosition, const std::string& name) const {
    std::lock_guard<std::mutex> l(stateMutex_);
    return idle_.count({tapPosition, name}) != 0;
}

ShellState HeadlessWindow::Snapshot() const {
    std::lock_guard<std::mutex> l(stateMutex_);
    return state_;
}

void HeadlessWindow::ClearLog() {
    std::lock_guard<std::mutex> l(stateMutex_);
    state_.log.clear();
}

void HeadlessWindow::SetUserOutputBits(const UserOutputBitSettings& s) {
    {
        std::lock_guard<std::mutex> l(stateMutex_);
        userBits_ = s;
    }
    // Published after the lock is released, with the caller's copy, so the engine is not entered
    // with stateMutex_ held.
    PublishUserOutputBitSettings(s);
}

void HeadlessWindow::SetJTAGTiming(const JTAGTiming& t) {
    {
        std::lock_guard<std::mutex> l(stateMutex_);
        timing_ = t;
    }
    PublishJTAGTiming(t);
}

void HeadlessWindow::SetDriverTable(bool configured, std::vector<DriverTableEntry> drivers) {
    std::lock_guard<std::mutex> l(stateMutex_);
    configured_ = configured;
    drivers_ = std::move(drivers);
}

void HeadlessWindow::SetDriverIdle(uint32_t tapPosition, const std::string& name, bool idle) {
    std::lock_guard<std::mutex> l(stateMutex_);
    if (idle) {
        idle_.insert({tapPosition, name});
    } else {
        idle_.erase({tapPosition, name});
    }
}

}  // namespace engine
