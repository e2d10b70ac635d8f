#include "server/engine/engine.h"

namespace engine {

Engine::Engine() = default;
Engine::~Engine() = default;

}  // namespace engine
