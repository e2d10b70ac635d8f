// The virtual interface unit as the engine's hardware port: wraps a handle on the virtual unit
// (vtarget/kernel_driver.h) in the engine's port contract (server/engine/hw_port.h). The server's
// start-up installs it; the engine's tests and the in-process fixtures install it themselves.
#pragma once

#include <functional>
#include <memory>

#include "server/engine/hw_port.h"
#include "vtarget/kernel_driver.h"

namespace engine {
class Engine;
}  // namespace engine

namespace virtualport {

// Opens a handle on a virtual unit: 0 with `out` set, or an errno value.
using DriverOpener = std::function<int(std::unique_ptr<vtarget::KernelDriver>&)>;

// The engine's port over one virtual-unit handle; every call is passed through unchanged.
std::unique_ptr<engine::HwPort> Wrap(std::unique_ptr<vtarget::KernelDriver> driver);

// Opens the port: through `opener` when it is set (tests that wrap the virtual handle, recording
// batches or injecting failures), else on the unit of the process's virtual system
// (vtarget::OpenKernelDriver).
int Open(const DriverOpener& opener, std::unique_ptr<engine::HwPort>& out);

// Binds the engine's port to the virtual unit: every later open of `eng` goes through Open with
// `opener`.
void Install(engine::Engine& eng, DriverOpener opener = {});

}  // namespace virtualport
