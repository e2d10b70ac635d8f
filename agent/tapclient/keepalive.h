// The keep-alive list of a TAPOp client and its Pulse thread: every listed connection (one the
// server may drop when it stays idle) is pinged every 2000 ms; a ping answered 7 (closed
// connection) drops the id. The list is guarded by a mutex, so an addition while another thread
// removes is never lost, and a removal made on the Pulse thread itself (a failed ping) stops the
// thread without joining itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "protocol/tapop.h"

namespace pp::tapclient {

class KeepAlive {
public:
    // Pings one connection for the Pulse thread (the client's TAPOp_PingServer); it may remove
    // ids from this list, and is never called once the destructor has begun.
    using Ping = std::function<TAPOp_Error(uint8_t connectId)>;

    explicit KeepAlive(Ping ping);
    // Empties the list and waits for the Pulse thread to end, however long its ping takes.
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    // Lists the id (again, when it is already listed), starting the thread when none runs. 0, or
    // 1 when the thread cannot be started or the list (1000 entries) is full.
    int Add(uint8_t connectId);
    // Removes every entry of connectId (-1: all). Removing the last stops the thread, waiting up
    // to 1 s for it.
    void Remove(int connectId);
    // The listed ids in order (at most `capacity` of them copied); the number listed.
    int Ids(uint8_t* ids, int capacity) const;
    bool Running() const;
    // Tests: the ping interval (0: the normal 2000 ms).
    void SetIntervalForTesting(uint32_t ms);

private:
    struct Control;
    void Pulse(const std::shared_ptr<Control>& control);
    std::unique_ptr<pp::Thread> StopLocked();
    void Linger(std::unique_ptr<pp::Thread> thread);

    Ping ping_;
    mutable std::mutex m_;
    std::vector<uint8_t> ids_;
    std::shared_ptr<Control> control_;  // the running thread's, or null
    std::unique_ptr<pp::Thread> thread_;
    std::unique_ptr<pp::Thread> retired_;  // a thread that stopped itself, joined later
    std::thread::id retiredId_{};
    std::vector<std::unique_ptr<pp::Thread>> lingering_;  // stopped, but not ended within 1 s
    std::atomic<uint32_t> intervalMs_{2000};
};

}  // namespace pp::tapclient
