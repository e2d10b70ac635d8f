// The shared-memory server: the block "POLYPROBE_DATA_BUFFER", the two auto-reset events and the
// thread that serves requests written into the block through the server procedures (transport 1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {
class Engine;
}  // namespace engine

namespace engine::service {

// Creates the objects and starts the thread: kHwOk, or kHwNotInitialised (interface error 6) when
// anything could not be created (then nothing is left open).
uint32_t SharedMemory_Initialise(Engine& eng);
// Stops the thread (waiting at most 1 s) and releases the objects.
void SharedMemory_Finalise();
bool SharedMemory_Running();

// Serves one request in a block of `size` bytes (the thread's step, also used by tests).
void SharedMemory_HandleRequest(Engine& eng, uint8_t* block, size_t size);

// Registers the shared-memory server with engine start-up and shutdown.
void RegisterSharedMemoryWithEngine(Engine& eng);

}  // namespace engine::service
