// The keep-alive list and its Pulse thread: every listed connection (one the server may drop
// when it stays idle) is pinged every 2000 ms; a ping answered 7 (closed connection) drops
// the id. The list is guarded by a mutex, so an addition while another thread removes is
// never lost, and a removal made on the Pulse thread itself (a failed ping) stops the thread
// without joining itself.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/tapclient/tapop_client.h"
#include "platform/debuglog.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace {

constexpr size_t kMaxPulseConnections = 1000;

struct PulseControl {
    std::atomic<bool> stop{false};
    pp::Event wake{false, false};
    std::atomic<std::thread::id> threadId{};
};

struct KeepAlive {
    std::mutex m;
    std::vector<uint8_t> ids;
    std::shared_ptr<PulseControl> control;  // the running thread's, or null
    std::unique_ptr<pp::Thread> thread;
    std::unique_ptr<pp::Thread> retired;  // a thread that stopped itself, joined later
    std::thread::id retiredId{};
    std::atomic<uint32_t> intervalMs{2000};
};

KeepAlive& K() {
    // The process's one keep-alive thread for its server connections.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static KeepAlive* k = new KeepAlive;  // outlives every static destructor
    return *k;
}

void Pulse(const std::shared_ptr<PulseControl>& control) {
    control->threadId = std::this_thread::get_id();
    KeepAlive& k = K();
    for (;;) {
        control->wake.Wait(k.intervalMs);
        if (control->stop) break;
        std::vector<uint8_t> snapshot;
        {
            std::lock_guard lock(k.m);
            snapshot = k.ids;
        }
        for (uint8_t id : snapshot) {
            if (control->stop) break;
            if (TAPOp_PingServer(id) == pp::tapop::kErrClosedConnection) TAPOp_RPC_RemovePulseConnection(id);
        }
        if (control->stop) break;
    }
}

// Called with k.m held: hands back the thread to join after the lock is released.
std::unique_ptr<pp::Thread> StopLocked(KeepAlive& k) {
    if (!k.control) return nullptr;
    k.control->stop = true;
    k.control->wake.Set();
    bool onPulseThread = k.control->threadId.load() == std::this_thread::get_id();
    k.control.reset();
    if (onPulseThread) {
        k.retired = std::move(k.thread);  // never join ourselves
        k.retiredId = std::this_thread::get_id();
        return nullptr;
    }
    return std::move(k.thread);
}

}  // namespace

void TAPOp_RPC_SetPulseIntervalForTesting(uint32_t ms) { K().intervalMs = ms ? ms : 2000; }

int TAPOp_RPC_AddPulseConnection(uint8_t connectId) {
    KeepAlive& k = K();
    std::lock_guard lock(k.m);
    if (k.ids.size() >= kMaxPulseConnections) {
        pp::DebugLog("TAPOp client: keep-alive list full, connection %u not listed\n", connectId);
        return 1;
    }
    if (!k.control) {
        if (k.retired) {
            // A Pulse thread that stopped itself has left its loop; reap it before starting anew.
            k.retired->Join(1000);
            k.retired.reset();
        }
        auto control = std::make_shared<PulseControl>();
        auto thread = std::make_unique<pp::Thread>();
        if (!thread->Start([control] { Pulse(control); }, "tapop-pulse")) {
            pp::DebugLog("TAPOp client: cannot start the keep-alive thread\n");
            return 1;
        }
        k.control = std::move(control);
        k.thread = std::move(thread);
        k.ids.clear();
    }
    k.ids.push_back(connectId);
    return 0;
}

void TAPOp_RPC_RemovePulseConnection(int connectId) {
    KeepAlive& k = K();
    std::unique_ptr<pp::Thread> toJoin, retired;
    {
        std::lock_guard lock(k.m);
        if (connectId < 0)
            k.ids.clear();
        else
            k.ids.erase(std::remove(k.ids.begin(), k.ids.end(), static_cast<uint8_t>(connectId)), k.ids.end());
        if (k.ids.empty()) toJoin = StopLocked(k);
        if (k.retired && k.retiredId != std::this_thread::get_id()) retired = std::move(k.retired);
    }
    if (toJoin && !toJoin->Join(1000)) pp::DebugLog("TAPOp client: keep-alive thread did not stop within 1 s\n");
    if (retired) retired->Join(1000);
}

int TAPOp_RPC_PulseConnections(uint8_t* ids, int capacity) {
    KeepAlive& k = K();
    std::lock_guard lock(k.m);
    int n = 0;
    for (uint8_t id : k.ids) {
        if (n >= capacity) break;
        ids[n++] = id;
    }
    return static_cast<int>(k.ids.size());
}

bool TAPOp_RPC_PulseThreadRunning() {
    KeepAlive& k = K();
    std::lock_guard lock(k.m);
    return k.control != nullptr;
}
