// The virtual interface unit as the engine's hardware port: wraps a handle on the virtual unit
// (vtarget/kernel_driver.h) in the engine's port contract (server/engine/hw_port.h). The server's
// start-up installs it on the board it builds; the engine's tests and the in-process fixtures
// install it on their own boards.
#pragma once

#include <functional>
#include <memory>

#include "server/engine/hw_port.h"
#include "vtarget/kernel_driver.h"

namespace engine {
class Engine;
}  // namespace engine
namespace vtarget {
class System;
}  // namespace vtarget

namespace virtualport {

// Opens a handle on a virtual unit: 0 with `out` set, or an errno value.
using DriverOpener = std::function<int(std::unique_ptr<vtarget::KernelDriver>&)>;

// The engine's port over one virtual-unit handle; every call is passed through unchanged.
std::unique_ptr<engine::HwPort> Wrap(std::unique_ptr<vtarget::KernelDriver> driver);

// The opener of the unit of `system` (System::OpenDriver); the system outlives every handle opened.
DriverOpener OpenerOf(vtarget::System& system);

// Opens the port through `opener`: 0 with `out` set, or an errno value.
int Open(const DriverOpener& opener, std::unique_ptr<engine::HwPort>& out);

// Binds the engine's port to a virtual unit: every later open of `eng` goes through Open with
// `opener` (tests that wrap the virtual handle, recording batches or injecting failures), or on
// the unit of `system`, which outlives the engine's use of it.
void Install(engine::Engine& eng, DriverOpener opener);
void Install(engine::Engine& eng, vtarget::System& system);

}  // namespace virtualport
