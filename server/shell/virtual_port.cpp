/*
 * Lets the engine drive a virtual unit through its hardware port. An opener supplies a driver
 * handle, Wrap places it in an adapter that owns it, and Install gives the engine a callback that
 * does both on each open.
 */
#include "server/shell/virtual_port.h"

#include <utility>

#include "vtarget/system.h"

namespace virtualport {
namespace {

// Buffers go straight through to the driver as bare pointers, so a difference in size has to stop
// the build here.
static_assert(engine::kRingBytes == vtarget::kRingBytes, "one ring layout on both sides of the port");
static_assert(engine::kPortTableBytes == vtarget::kPortTableBytes, "port table size");
static_assert(engine::kUnitInfoBytes == vtarget::kUnitInfoBytes, "unit information size");

class VirtualPort : public engine::HwPort {
public:
    explicit VirtualPort(std::unique_ptr<vtarget::KernelDriver> driver) : driver_(std::move(driver)) {}
    int GetPortTable(uint8_t out[engine::kPortTableBytes]) override { return driver_->GetPortTable(out); }
    int SelectPort(uint32_t portIndex, uint32_t mode) override { return driver_->SelectPort(portIndex, mode); }
    int Close() override { return driver_->Close(); }
    int GetUnitInfo(uint8_t out[engine::kUnitInfoBytes]) override { return driver_->GetUnitInfo(out); }
    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[engine::kRingBytes]) override {
        return driver_->RunBatch(first, count, ring);
    }

private:
    std::unique_ptr<vtarget::KernelDriver> driver_;
};

}  // namespace

std::unique_ptr<engine::HwPort> Wrap(std::unique_ptr<vtarget::KernelDriver> driver) {
    // Without a handle there is no port: an adapter around null would fail on its first call.
    if (!driver) return nullptr;
    return std::make_unique<VirtualPort>(std::move(driver));
}

DriverOpener OpenerOf(vtarget::System& system) {
    return [&system](std::unique_ptr<vtarget::KernelDriver>& out) { return system.OpenDriver(out); };
}

int Open(const DriverOpener& opener, std::unique_ptr<engine::HwPort>& out) {
    std::unique_ptr<vtarget::KernelDriver> driver;
    const int rc = opener(driver);
    // Done whatever the result code, so a failed open that left no handle clears any port the
    // caller still held in out.
    out = Wrap(std::move(driver));
    return rc;
}

void Install(engine::Engine& eng, DriverOpener opener) {
    engine::SetHwPortOpener(
        eng, [opener = std::move(opener)](std::unique_ptr<engine::HwPort>& out) { return Open(opener, out); });
}

void Install(engine::Engine& eng, vtarget::System& system) { Install(eng, OpenerOf(system)); }

}  // namespace virtualport
