/*
 * Places short programs in target memory, runs them on the halted core and judges how they ended.
 * A caller first has DownloadCode write and verify the words, then has RunCode borrow a watchpoint
 * unit, start the core and poll it until it stops or time runs out. The remaining helpers repeat a
 * memory write, look up the configured code address and turn a failed cache clean into a warning
 * or a plain success. Nothing is remembered here between calls, so the caller keeps track of what
 * is already downloaded.
 */
#include "agent/drivers/cache/cp15_debug_code.h"

#include "agent/drivers/agent_services.h"
#include "platform/clock.h"

namespace cp15 {

namespace {

// The order pairs with the values in RunCode's `breakpoint` array: register 8 gets the stop
// address, register 13 the last entry.
constexpr uint32_t kUnitRegisters[5] = {8, 9, 11, 12, 13};
constexpr uint32_t kDebugCodeCpsr = 0xD3;  // Supervisor, interrupts off

const DriverServices* Services(DADDriverHandle handle) { return handle.state ? handle.state->services : nullptr; }

// Waits for the core to stop after StartCodeExecution; true when it stopped at or after `stop`.
bool AwaitStop(DADDriverHandle handle, const DADGenOp* generic, uint32_t stop) {
    const uint64_t start = pp::MonotonicUs();
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    while (pp::MonotonicUs() - start < uint64_t{kDebugCodeLimitMs} * 1000) {
        if (generic->TestForDebugStateEntry(handle, 0, &entered, &cause, &hit, &pc, &cpsr) != 0) return false;
        // Whatever stopped the core ends the wait, but only a pc equal to `stop` counts as
        // completion.
        if (entered) return pc == stop;
        pp::SleepMs(1);
    }
    HaltStillRunning(handle, generic);
    return false;
}

}  // namespace

void HaltStillRunning(DADDriverHandle handle, const DADGenOp* generic) {
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    if (generic->HaltExecution) generic->HaltExecution(handle, &entered, &cause, &hit, &pc, &cpsr);
}

DriverStatus DownloadCode(DADDriverHandle handle, const DADGenOp* generic, uint32_t address, const uint32_t* words,
                          uint32_t count) {
    // Checked before the transfers because `back` holds just kMaxCodeWords words.
    if (count > kMaxCodeWords) return DriverStatus::kOutOfMemory;
    uint32_t back[kMaxCodeWords] = {};
    if (Failed(generic->WriteMemoryWords(handle, address, words, count, kAccessModeUnchanged)) ||
        Failed(generic->ReadMemoryWords(handle, address, back, count, kAccessModeUnchanged)))
        return DriverStatus::kCleanCodeNotWritten;
    for (uint32_t i = 0; i < count; ++i)
        if (back[i] != words[i]) return DriverStatus::kCleanCodeDiffers;
    return DriverStatus::kOk;
}

DriverStatus RunCode(DADDriverHandle handle, const DADGenOp* generic, uint32_t start, uint32_t stop) {
    uint32_t saved[5] = {};
    // Nothing is programmed until all five registers have been read, so a failed read returns with
    // the unit untouched.
    for (int i = 0; i < 5; ++i)
        if (const DriverStatus r = generic->ReadStopgateRegister(handle, kUnitRegisters[i], &saved[i]); Failed(r))
            return r;
    const uint32_t breakpoint[5] = {stop, 3, 0xFFFFFFFFu, 0x100, 0xF7};
    DriverStatus r = DriverStatus::kOk;
    for (int i = 0; i < 5 && !Failed(r); ++i)
        r = generic->WriteStopgateRegister(handle, kUnitRegisters[i], &breakpoint[i]);
    bool completed = false;
    if (!Failed(r) && !Failed(generic->StartCodeExecution(handle, start, 0, kDebugCodeCpsr)))
        completed = AwaitStop(handle, generic, stop);
    // Runs even when programming broke off halfway or the core never started: a breakpoint left
    // behind could stop the user's program at `stop`.
    for (int i = 0; i < 5; ++i)
        if (const DriverStatus w = generic->WriteStopgateRegister(handle, kUnitRegisters[i], &saved[i]); Failed(w))
            return w;
    if (Failed(r)) return r;
    return completed ? DriverStatus::kOk : DriverStatus::kInstructionIncomplete;
}

DriverStatus WriteAgain(DADDriverHandle handle, const DADGenOp* generic, const void* data, uint32_t address,
                        uint32_t bytes, uint32_t width) {
    // The slots count in units of their width: 64 bytes go out as 16 words, 32 halfwords or 64
    // bytes. Division rounds down, so `bytes` must be a multiple of the width.
    switch (width) {
        case 3:
            return generic->WriteMemoryWords(handle, address, static_cast<const uint32_t*>(data), bytes / 4,
                                             kAccessModeUnchanged);
        case 2:
            return generic->WriteMemoryHalfwords(handle, address, static_cast<const uint16_t*>(data), bytes / 2,
                                                 kAccessModeUnchanged);
        default:
            return generic->WriteMemoryBytes(handle, address, static_cast<const uint8_t*>(data), bytes,
                                             kAccessModeUnchanged);
    }
}

uint32_t CleanCodeAddress(DADDriverHandle handle) {
    const DriverServices* s = Services(handle);
    return s && s->breaks.cacheCleanCodeAddress ? s->breaks.cacheCleanCodeAddress() : 0;
}

void WarnCleanFailed(DADDriverHandle handle, const RDI_HostIF* hostif) {
    const DriverServices* s = Services(handle);
    if (s && s->client.displayMessage)
        s->client.displayMessage(const_cast<RDI_HostIF*>(hostif),
                                 "Could not clean D-Cache - memory may appear incoherent in writeback regions",
                                 "Warning");
}

DriverStatus CleanTolerated(DADDriverHandle handle, const RDI_HostIF* hostif, DriverStatus clean) {
    // The warning belongs to the failed download alone; a clean that did not run is tolerated
    // silently.
    if (clean == DriverStatus::kCleanCodeNotWritten) WarnCleanFailed(handle, hostif);
    if (clean != DriverStatus::kCleanCodeNotWritten && clean != DriverStatus::kCacheOperationFailed) return clean;
    DAD_SetLastError(handle, DriverStatus::kOk);
    return DriverStatus::kOk;
}

}  // namespace cp15
