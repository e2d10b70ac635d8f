// Breakpoint hardware abstraction: wanted values, the shadow of the hardware, and the
// batch apply through the family driver.
#include "agent/core/points/bphal.h"

#include <cstdlib>
#include <new>

#include "agent/config/machine_settings.h"
#include "agent/core/base/core_caps.h"
#include "agent/core/base/driver.h"
#include "platform/settings.h"
#include "protocol/tapop_defs.h"

namespace {

// A driver without a way to write the units: a bad-parameter failure as the driver reports it.
constexpr int kNoWriteOperation = StatusCodeFromTapOp(pp::tapop::kErrBadParameter);

// The end of the walk: A + C, but never past the last unit.
uint32_t WalkEnd(const BPHAL_Block* b) {
    uint64_t end = static_cast<uint64_t>(b->A) + b->C;
    return end > kBphalUnits ? kBphalUnits : static_cast<uint32_t>(end);
}

void MarkAllDirty(BPHAL_UnitRecord& u) {
    for (uint32_t r = 0; r < kBphalRegisters; ++r) u.registerDirty[r] = 1;
    u.unitDirty = 1;
}

}  // namespace

bool BPHAL_UnitInUse(const BPHAL_Block* b, uint32_t unit) {
    if (b == nullptr || unit >= kBphalUnits) return false;
    if (b->C == 0) return unit < b->A || unit < b->B;
    if (unit < b->B) return true;
    return unit >= b->C && unit < WalkEnd(b);
}

bool BPHAL_ReadNoScanCheckSetting() {
    pp::Settings settings;
    return settings.Has(kMachineSection, kKeyNoScanCheck);
}

int BPHAL_Initialise(BPHAL_Block** out, char family, uint32_t scanCheck, DAD_AgentState* owner,
                     const DADDriverHandle* driver, const DADGenOp* genop, uint32_t monitorMode, uint32_t* A,
                     uint32_t* C, uint32_t* B) {
    if (out != nullptr) *out = nullptr;
    if (BPHAL_ReadNoScanCheckSetting()) scanCheck = 0;
    const CoreCaps caps(family);
    if (!caps.Known()) return StatusCode(DriverStatus::kUnsupportedFamily);
    auto* b = new (std::nothrow) BPHAL_Block{};
    if (b == nullptr) return StatusCode(DriverStatus::kOutOfMemory);
    for (auto& u : b->units) MarkAllDirty(u);  // the first apply writes everything in use
    b->driver = driver != nullptr ? *driver : DADDriverHandle{nullptr};
    b->genop = genop;
    b->owner = owner;
    uint32_t watch = 0, brk = 0, first = 0;
    // A table without the slot has no units.
    if (const int st = DriverOps(genop, b->driver).GetBreakDetails(1, scanCheck, &watch, &brk, &first).Code(0)) {
        DAD_SetLastError(b->driver, AsDriverStatus(st));
        delete b;
        return st;
    }
    // Counts from the driver are bounded to the 32 units the block has.
    b->B = watch > kBphalUnits ? kBphalUnits : watch;
    b->C = first > kBphalUnits ? kBphalUnits : first;
    b->A = brk > kBphalUnits - b->C ? kBphalUnits - b->C : brk;
    if (out != nullptr) *out = b;
    if (A) *A = b->A;
    if (C) *C = b->C;
    if (B) *B = b->B;
    if (monitorMode || caps.HasDebugCell()) {
        int st = BPHAL_ApplyBreakpoints(b, 1);
        if (st != 0) return st;
    }
    return 0;
}

void BPHAL_Finalise(BPHAL_Block* block) { delete block; }

int BPHAL_ReadRegister(BPHAL_Block* b, uint32_t unit, uint32_t reg, uint32_t* value) {
    if (b == nullptr || unit >= kBphalUnits || reg >= kBphalRegisters) return StatusCode(DriverStatus::kUnsupported);
    if (value != nullptr) *value = b->units[unit].wanted[reg];
    return 0;
}

int BPHAL_WriteRegister(BPHAL_Block* b, uint32_t unit, uint32_t reg, uint32_t value) {
    if (b == nullptr || unit >= kBphalUnits || reg >= kBphalRegisters) return StatusCode(DriverStatus::kUnsupported);
    b->units[unit].wanted[reg] = value;
    return 0;
}

void BPHAL_InvalidateCache(BPHAL_Block* b) {
    if (b == nullptr) return;
    for (auto& u : b->units) MarkAllDirty(u);
}

namespace {

// Every unit in use is written again; true when there is one.
bool MarkUnitsInUseDirty(BPHAL_Block* b) {
    bool any = false;
    for (uint32_t u = 0; u < WalkEnd(b) || u < b->B; ++u) {
        if (!BPHAL_UnitInUse(b, u)) continue;
        MarkAllDirty(b->units[u]);
        any = true;
    }
    return any;
}

// A register is written when its wanted value differs from the shadow (or it is already
// marked); true when a unit in use has one.
bool MarkChangedUnitsDirty(BPHAL_Block* b) {
    bool any = false;
    for (uint32_t u = 0; u < kBphalUnits; ++u) {
        if (!BPHAL_UnitInUse(b, u)) continue;
        BPHAL_UnitRecord& rec = b->units[u];
        for (uint32_t r = 0; r < kBphalRegisters; ++r) {
            if (rec.wanted[r] != b->shadow[u][r] || rec.registerDirty[r]) {
                rec.registerDirty[r] = 1;
                rec.unitDirty = 1;
            }
        }
        if (rec.unitDirty) any = true;
    }
    return any;
}

// The driver writes the dirty units: all at once where it can, else one by one.
int WriteDirtyUnits(BPHAL_Block* b) {
    const DriverOps driver(b->genop, b->driver);
    if (!driver.CanWriteBreakUnits()) return kNoWriteOperation;
    const DriverCall all = driver.SetBreaks(b->B, b->A, b->C, reinterpret_cast<const uint32_t*>(b->units));
    if (!all.IsMissing()) return all.Code();
    int st = 0;
    for (uint32_t u = 0; u < kBphalUnits && st == 0; ++u)
        if (BPHAL_UnitInUse(b, u) && b->units[u].unitDirty) st = driver.SetBreak(u, b->units[u].wanted).Code();
    return st;
}

// What was written becomes the shadow; nothing is dirty any more.
void TakeWrittenIntoShadow(BPHAL_Block* b) {
    for (uint32_t u = 0; u < kBphalUnits; ++u) {
        if (!BPHAL_UnitInUse(b, u) || !b->units[u].unitDirty) continue;
        BPHAL_UnitRecord& rec = b->units[u];
        for (uint32_t r = 0; r < kBphalRegisters; ++r) {
            b->shadow[u][r] = rec.wanted[r];
            rec.registerDirty[r] = 0;
        }
        rec.unitDirty = 0;
    }
}

}  // namespace

int BPHAL_ApplyBreakpoints(BPHAL_Block* b, uint32_t all) {
    if (b == nullptr) return StatusCode(DriverStatus::kUnsupported);
    const bool any = all ? MarkUnitsInUseDirty(b) : MarkChangedUnitsDirty(b);
    if (!any) return 0;
    // The driver sees dirty flags only on units in use.
    for (uint32_t u = 0; u < kBphalUnits; ++u)
        if (!BPHAL_UnitInUse(b, u)) b->units[u].unitDirty = 0;
    if (int st = WriteDirtyUnits(b)) {
        DAD_SetLastError(b->driver, AsDriverStatus(st));
        return st;
    }
    TakeWrittenIntoShadow(b);
    return 0;
}

void BPHAL_ShowRegisters(BPHAL_Block*) {}
