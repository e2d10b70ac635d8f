// The shared-memory server: the block "POLYPROBE_DATA_BUFFER", the two auto-reset events and the
// thread that serves requests written into the block through the server procedures (transport 1).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/engine/errors.h"

namespace engine {
class Engine;
}  // namespace engine

namespace engine::service {

struct ShmServer;

// The shared-memory server of one engine: its objects and its thread, while it runs.
class SharedMemoryServer {
public:
    explicit SharedMemoryServer(Engine& eng);
    ~SharedMemoryServer();
    SharedMemoryServer(const SharedMemoryServer&) = delete;
    SharedMemoryServer& operator=(const SharedMemoryServer&) = delete;

    // Creates the objects and starts the thread: HwError::kOk, or HwError::kNotInitialised
    // when anything could not be created (then nothing is left open).
    HwError Initialise();
    // Stops the thread (waiting at most 1 s) and releases the objects.
    void Finalise();
    bool Running();

    // The parked requests' turn may have come: the thread looks (any thread; only signals).
    void WakeForParked();
    // A macro run on the thread gives way: whether requests wait for the block, and serving them
    // (detaching the run's own request from the block first). Nothing on other threads.
    bool GapCallsWaiting() const;
    void ServeGapCalls();

private:
    ShmServer* OnThread() const;
    Engine& eng_;
    std::mutex mutex_;
    std::unique_ptr<ShmServer> server_;
    // The server while its thread runs, for the wakes (under wakeMutex_) and the thread's own gaps.
    std::mutex wakeMutex_;
    std::atomic<ShmServer*> live_{nullptr};
};

// Serves one request in a block of `size` bytes (the thread's step, also used by tests).
void SharedMemory_HandleRequest(Engine& eng, uint8_t* block, size_t size);

// Registers a shared-memory server of `eng` with its start-up and shutdown; the engine's hooks
// hold it.
void RegisterSharedMemoryWithEngine(Engine& eng);

}  // namespace engine::service
