/*
 * Builds devices from parsed board lines and serves their data registers to a TAP. The register
 * factory checks each line and hands it to Add, which stores the register together with its
 * selection rule, initial value and optional capture value. While the chain is clocked, the TAP
 * asks SelectDataRegister for a register and later passes that register back to the capture and
 * update callbacks, which look it up by address.
 */
#include "vtarget/devices.h"

#include <utility>

namespace vtarget {

// The first matching binding wins. A nullptr result makes the TAP ask its next device; if none
// claims the instruction, UsesScanChain decides between the 1-bit unknown-chain register and
// BYPASS.
DataRegister* RegisterDevice::SelectDataRegister(const Tap&, uint64_t instruction, uint32_t scanChain) {
    for (Binding& b : bindings_)
        if (b.instruction == instruction && (!b.byChain || b.chain == scanChain)) return b.reg.get();
    return nullptr;
}

bool RegisterDevice::UsesScanChain(uint64_t instruction) const {
    for (const Binding& b : bindings_)
        if (b.instruction == instruction && b.byChain) return true;
    return false;
}

RegisterDevice::Binding* RegisterDevice::FindBinding(const DataRegister& reg) {
    for (Binding& b : bindings_)
        if (b.reg.get() == &reg) return &b;
    return nullptr;
}

// The TAP reports captures of registers this device doesn't own too, so the lookup filters them
// out. Write reaches only bits 0 to 63, so a longer register keeps its upper bits even with a
// capture value.
void RegisterDevice::OnCaptureDR(const Tap&, DataRegister& reg) {
    Binding* b = FindBinding(reg);
    if (b && b->hasCapture) reg.Write(b->capture);
}

void RegisterDevice::OnUpdateDR(const Tap&, DataRegister& reg) {
    if (FindBinding(reg)) ++updates_;
}

void RegisterDevice::OnTapReset(const Tap&) { ++tapResets_; }

void RegisterDevice::OnRunTestIdleClock(const Tap&) { ++rtiClocks_; }

// Only assertion acts; releasing the line leaves registers and counter alone.
void RegisterDevice::OnSystemReset(const Tap&, bool asserted) {
    if (!asserted) return;
    ++systemResets_;
    RestoreInitialValues();
}

void RegisterDevice::OnPowerChange(const Tap&, bool on) {
    if (on) RestoreInitialValues();
}

void RegisterDevice::RestoreInitialValues() {
    for (Binding& b : bindings_) {
        // Write sets at most 64 bits, so without Clear a 100-bit register would keep old data in
        // bits 64 to 99.
        b.reg->Clear();
        b.reg->Write(b.initial);
    }
}

DataRegister& RegisterDevice::Add(const std::string& name, uint32_t length, uint64_t instruction, bool byChain,
                                  uint32_t chain, uint64_t initial, bool hasCapture, uint64_t capture) {
    Binding b;
    b.instruction = instruction;
    b.byChain = byChain;
    b.chain = chain;
    b.initial = initial;
    b.hasCapture = hasCapture;
    b.capture = capture;
    b.reg = std::make_unique<DataRegister>(length, name);
    b.reg->Write(initial);
    bindings_.push_back(std::move(b));
    // The register lives on the heap, so this reference and the TAP's pointer stay valid when
    // bindings_ grows and moves its elements.
    return *bindings_.back().reg;
}

DataRegister* RegisterDevice::Find(const std::string& name) {
    for (Binding& b : bindings_)
        if (b.reg->Name() == name) return b.reg.get();
    return nullptr;
}

namespace {

bool Fail(BoardError* error, int line, std::string message) {
    error->line = line;
    error->message = std::move(message);
    return false;
}

}  // namespace

// reg ir=<instruction> [chain=<n>] length=<bits> [value=<initial>] [capture=<value>] [name=<text>]
std::unique_ptr<Device> MakeRegisterDevice(const DeviceDescription& desc, BoardError* error) {
    std::string e;
    if (!desc.params.CheckAllUsed("a register device line", &e)) {
        Fail(error, desc.line, e);
        return nullptr;
    }
    const TapConfig& tap = *desc.tap;
    // The all-ones instruction, 15 for irLength 4, is also the largest that fits and so serves as
    // the upper limit for ir.
    const uint64_t bypass = (uint64_t{1} << tap.irLength) - 1;
    auto dev = std::make_unique<RegisterDevice>();
    struct Seen {
        uint64_t ir;
        bool byChain;
        uint32_t chain;
    };
    std::vector<Seen> seen;
    for (const DeviceLine& l : desc.lines) {
        const int line = l.params.Line();
        if (l.keyword != "reg") {
            Fail(error, line, "unknown statement '" + l.keyword + "' for a register device (expected reg)");
            return nullptr;
        }
        uint64_t ir = 0, length = 0, chain = 0, value = 0, capture = 0;
        std::string name;
        const ParamList& p = l.params;
        const bool byChain = p.Has("chain");
        const uint64_t maxChain = tap.hasScanN ? (uint64_t{1} << tap.scanChainSelectLength) - 1 : 0;
        if (!p.GetNumber("ir", bypass, &ir, true, &e) || !p.GetNumber("length", 4096, &length, true, &e) ||
            !p.GetNumber("chain", maxChain, &chain, false, &e) ||
            !p.GetNumber("value", UINT64_MAX, &value, false, &e) ||
            !p.GetNumber("capture", UINT64_MAX, &capture, false, &e) || !p.GetString("name", &name, false, &e) ||
            !p.CheckAllUsed("a reg line", &e)) {
            Fail(error, line, e);
            return nullptr;
        }
        if (byChain && !tap.hasScanN) {
            Fail(error, line, "'chain' needs a TAP with scan_n");
            return nullptr;
        }
        // GetNumber is given only an upper limit, and DataRegister would silently turn length 0
        // into 1.
        if (length < 1) {
            Fail(error, line, "'length' must be 1 to 4096");
            return nullptr;
        }
        // Tap::Resolve handles these instructions before it asks a device, so a register bound to
        // one could never be selected.
        if (ir == bypass || (tap.hasIdcode && ir == tap.idcodeInstruction) ||
            (tap.hasScanN && ir == tap.scanNInstruction)) {
            Fail(error, line, "instruction " + std::to_string(ir) + " is the TAP's own (BYPASS, IDCODE or SCAN_N)");
            return nullptr;
        }
        // SelectDataRegister stops at the first match, so overlapping bindings would hide later
        // ones. Instruction 2 with chains 1 and 2 is accepted; chain 1 twice, or instruction 2
        // once with and once without a chain, is refused.
        for (const Seen& s : seen) {
            if (s.ir != ir) continue;
            if (s.byChain != byChain) {
                Fail(error, line, "instruction " + std::to_string(ir) + " is used both with and without a chain");
                return nullptr;
            }
            if (!byChain || s.chain == chain) {
                Fail(error, line,
                     "a second register for instruction " + std::to_string(ir) +
                         (byChain ? " and chain " + std::to_string(chain) : std::string()));
                return nullptr;
            }
        }
        seen.push_back({ir, byChain, static_cast<uint32_t>(chain)});
        // Instruction 12 on chain 3 gets the name ir12_chain3.
        if (name.empty()) name = "ir" + std::to_string(ir) + (byChain ? "_chain" + std::to_string(chain) : "");
        dev->Add(name, static_cast<uint32_t>(length), ir, byChain, static_cast<uint32_t>(chain), value,
                 p.Has("capture"), capture);
    }
    return dev;
}

std::unique_ptr<Device> MakeBoundaryScanDevice(const DeviceDescription& desc, BoardError* error) {
    std::string e;
    if (!desc.params.CheckAllUsed("a boundary device line", &e)) {
        Fail(error, desc.line, e);
        return nullptr;
    }
    if (!desc.lines.empty()) {
        Fail(error, desc.lines.front().params.Line(),
             "unknown statement '" + desc.lines.front().keyword + "' for a boundary device");
        return nullptr;
    }
    return std::make_unique<BoundaryScanDevice>();
}

}  // namespace vtarget
