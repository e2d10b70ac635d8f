// The engine object: everything the server's TAP engine keeps between calls. A server holds one,
// made by its start-up and handed to the service and the window side; a test makes its own. Every
// engine function takes the engine (or the part of it that its layer needs): below the edge that
// holds the object, nothing reaches engine state through a process-wide name.
#pragma once

#include "server/engine/engine_state.h"

namespace engine {

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Connection table, TAP chain table, chain ownership words and the scan caches.
    EngineState& state() { return state_; }
    const EngineState& state() const { return state_; }

private:
    EngineState state_;
};

}  // namespace engine
