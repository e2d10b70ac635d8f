// Devices that come with the chain itself: a plain boundary-scan part (IDCODE only) and a generic
// register device whose data registers are described in the board file (used by tests and by the
// default board).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/jtag.h"

namespace vtarget {

// A boundary-scan part with nothing behind the TAP but its IDCODE (kind "boundary").
class BoundaryScanDevice : public Device {
public:
    const char* Kind() const override { return "boundary"; }
    DataRegister* SelectDataRegister(const Tap&, uint64_t, uint32_t) override { return nullptr; }
};

// Data registers bound to instructions, optionally to a scan chain number (kind "register").
// Registers keep their contents between scans unless they have a capture value; nSRST and power-on
// put every register back to its initial value. Counters let tests see what the TAP did.
class RegisterDevice : public Device {
public:
    struct Binding {
        uint64_t instruction = 0;
        bool byChain = false;
        uint32_t chain = 0;
        bool hasCapture = false;
        uint64_t capture = 0;
        uint64_t initial = 0;
        std::unique_ptr<DataRegister> reg;
    };

    const char* Kind() const override { return "register"; }
    uint32_t Wants() const override { return kWantsRunTestIdleClocks; }
    DataRegister* SelectDataRegister(const Tap& tap, uint64_t instruction, uint32_t scanChain) override;
    bool UsesScanChain(uint64_t instruction) const override;
    void OnCaptureDR(const Tap& tap, DataRegister& reg) override;
    void OnUpdateDR(const Tap& tap, DataRegister& reg) override;
    void OnTapReset(const Tap& tap) override;
    void OnRunTestIdleClock(const Tap& tap) override;
    void OnSystemReset(const Tap& tap, bool asserted) override;
    void OnPowerChange(const Tap& tap, bool on) override;

    // Adds a register; the caller checks that (instruction, chain) is new.
    DataRegister& Add(const std::string& name, uint32_t length, uint64_t instruction, bool byChain, uint32_t chain,
                      uint64_t initial, bool hasCapture, uint64_t capture);
    DataRegister* Find(const std::string& name);

    uint64_t RunTestIdleClocks() const { return rtiClocks_; }
    uint64_t Updates() const { return updates_; }
    uint64_t TapResets() const { return tapResets_; }
    uint64_t SystemResets() const { return systemResets_; }

private:
    Binding* FindBinding(const DataRegister& reg);
    void RestoreInitialValues();

    std::vector<Binding> bindings_;
    uint64_t rtiClocks_ = 0;
    uint64_t updates_ = 0;
    uint64_t tapResets_ = 0;
    uint64_t systemResets_ = 0;
};

// Factories for the device registry.
std::unique_ptr<Device> MakeRegisterDevice(const DeviceDescription& desc, BoardError* error);
std::unique_ptr<Device> MakeBoundaryScanDevice(const DeviceDescription& desc, BoardError* error);

}  // namespace vtarget
