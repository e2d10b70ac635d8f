#include "platform/thread.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include <system_error>

#include "platform/debuglog.h"
#include "platform/event.h"

namespace pp {

// Every thread of the process that runs meanwhile passes a full memory barrier (the kernel
// interrupts them), so a store of theirs before their compiler barrier is seen here, or their
// load after it sees the flag stored before the call.
bool ProcessFence() {
    // The kernel registers the process for the barrier, once.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static std::once_flag once;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process's registration
    static bool registered = false;
    std::call_once(once,
                   [] { registered = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0; });
    return registered && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

struct Thread::State {
    Event done{true, false};
    std::function<void()> fn;
};

Thread::Thread() = default;

Thread::Thread(std::function<void()> fn, const std::string& name) { Start(std::move(fn), name); }

Thread::~Thread() {
    if (!thread_.joinable()) return;
    if (state_->done.IsSet()) {
        thread_.join();
    } else {
        // Never killed: the thread keeps its own reference to the shared state.
        DebugLog("thread still running when its owner goes away; detached");
        thread_.detach();
    }
}

bool Thread::Start(std::function<void()> fn, const std::string& name) {
    if (thread_.joinable() || !fn) return false;
    auto state = std::make_shared<State>();
    state->fn = std::move(fn);
    try {
        thread_ = std::thread([state, name] {
            if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            state->fn();
            state->fn = nullptr;  // release captures before announcing the end
            state->done.Set();
        });
    } catch (const std::system_error& e) {
        DebugLog("thread creation failed: %s", e.what());
        return false;
    }
    state_ = std::move(state);
    return true;
}

bool Thread::Join(uint32_t ms) {
    if (!thread_.joinable()) return true;
    if (!state_->done.Wait(ms)) return false;
    thread_.join();
    return true;
}

bool Thread::Joinable() const { return thread_.joinable(); }

bool Thread::Running() const { return thread_.joinable() && !state_->done.IsSet(); }

}  // namespace pp
