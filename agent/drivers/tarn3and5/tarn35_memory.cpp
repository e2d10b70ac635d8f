// Memory access of the Tarn3 and Tarn5 generic operations: the core performs each load or
// store at system speed from registers loaded at debug speed, and the driver checks afterwards
// that the access did not abort.
#include <algorithm>

#include "agent/drivers/cp15_table.h"
#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

namespace tarn35 {

namespace {

constexpr uint32_t kMaxWordsRead = 4096;
// 256 blocks of 14 words, the same limit that DownloadWords sets on its block count.
constexpr uint32_t kMaxWordsWritten = 3584;
constexpr uint32_t kMaxItems = 1024;
using insn::kBlockWords;
// A PC from the non-vector address up to this many bytes above it counts as "no abort". Beyond
// kSafeSlack it is still good, but is put back before it can drift out of the window.
constexpr uint32_t kSafeWindow = 65535;
constexpr uint32_t kSafeSlack = 49152;
// How far above the written address the PC may read back during the set-up of a word read.
constexpr uint32_t kReadBackSlack = 80;
// Attempts to get r0 and the PC to read back as written before a word read gives up.
constexpr int kSetUpAttempts = 8;

// Called only after a run that succeeded; after a failure the selector's record stays as it was.
void StoppedOnStopgate(DADDriverState* s) { SCSelect_UpdateSelectedState(s->common.scselect, 1, 0, 0); }

// Selects r1 to rn: n = 3 gives 0x10 - 2 = 0xE, n = 14 gives 0x7FFE. r0 is left out because it
// holds the memory address.
uint32_t RegsMask(uint32_t n) { return ((1u << (n + 1)) - 2u) & 0xFFFF; }

// A core without a cache table, or a table with this slot empty, counts as success. A failure of
// the table is stored as the driver's last error before it is returned.
DriverStatus Notify(DADDriverState* s, bool after, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                    uint32_t width, uint32_t final) {
    const cp15FunctionTable* t = s->common.cp15;
    if (!t) return DriverStatus::kOk;
    auto fn = after ? t->InformAboutLastAction : t->InformAboutNextAction;
    if (!fn) return DriverStatus::kOk;
    DriverStatus r = fn(s->common.cp15Context, write, data, address, bytes, width, final);
    return Failed(r) ? Store(s->Scan(), r) : DriverStatus::kOk;
}

// Common prologue of the memory slots.
DriverStatus Prologue(DADDriverState* s, uint32_t count, uint32_t limit, uint32_t accessMode, uint32_t address,
                      uint32_t write, const void* data, uint32_t bytes, uint32_t width, uint32_t final) {
    s->common.lastError = DriverStatus::kOk;
    // Tested first, so a refused count reaches neither the target nor the cache table.
    if (count == 0 || count > limit) return Store(s->Scan(), DriverStatus::kUnsupported);
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = Notify(s, false, write, data, address, bytes, width, final);
    if (Failed(r)) return r;
    // Of the saved CPSR only the five mode bits are passed on. Any mode other than the two special
    // values is written as given.
    if (accessMode == kAccessModeSavedCpsr) {
        if (Failed(r = WriteCPSR(s, s->saved[kIdxCPSR] & 0x1F))) return r;
    } else if (accessMode != kAccessModeUnchanged) {
        if (Failed(r = WriteCPSR(s, accessMode))) return r;
    }
    // Mask 0x8001 is r0 and the PC, with the values in ascending register order. They are written
    // last, so that r0 holds the address and the PC lies at the start of its window when the
    // access begins; CheckForDataAbort depends on that PC.
    uint32_t regs[2] = {address, Tarn35_SafeNonVectorAddress(Tarn35_Services(&s->common), s->agent)};
    return Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, 0x8001, regs);
}

// The PC that tells whether the access aborted is read before the cache table hears of the
// access: the table's own work may use the core (interpreted transfers and invalidations are
// memory accesses of their own), which leaves the PC where that work left it.
DriverStatus Epilogue(DADDriverState* s, uint32_t write, const void* data, uint32_t address, uint32_t bytes,
                      uint32_t width, uint32_t final) {
    uint32_t pc = 0;
    DriverStatus r = Tarn3and5_ReadTarnRegs(DADDriverHandle{&s->common}, 0x8000, &pc);
    if (!Failed(r)) r = Notify(s, true, write, data, address, bytes, width, final);
    return Failed(r) ? r : CheckForDataAbort(s, pc);
}

// The variant decides where the flagged no-op goes: after a plain no-op and before the access,
// behind the access, or nowhere. The scans end up in the command array that ItemSystemSpeed has
// processed next.
DriverStatus SystemSpeedSingles(DADDriverState* s, int bundle) {
    DriverStatus r;
    BusScan x = BundleScan(s, bundle);
    switch (s->systemSpeedVariant) {
        case 0:
            if (Failed(r = SendBus(s, BundleScan(s, kBNop), 1, 0))) return r;
            if (Failed(r = SendBus(s, BundleScan(s, kBNopFlagged), 1, 0))) return r;
            return SendBus(s, x, 1, 0);
        case 1:
            if (Failed(r = SendBus(s, x, 1, 0))) return r;
            return SendBus(s, BundleScan(s, kBNopFlagged), 1, 0);
        default:
            return SendBus(s, x, 1, 0);
    }
}

DriverStatus ItemSystemSpeed(DADDriverState* s, int bundle) {
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = SCSelect_SelectDataBusScanChain(s->common.scselect);
    if (!Failed(r)) r = SystemSpeedSingles(s, bundle);
    // The access has to be sent before the macro below can wait for the core to return to debug
    // state.
    if (!Failed(r)) r = s->ftab()->ProcessTAPCommandArray(s->fctx());
    if (!Failed(r)) {
        // The wait macro takes no parameters, so values left from an earlier run are dropped.
        s->macroBlocks.values.Reset();
        r = RunMacro(s->Scan(), tapmacro::kDebugStateWait, 1, 1, 0, 0, nullptr, false);
    }
    if (!Failed(r)) StoppedOnStopgate(s);
    return r;
}

// A PC outside the safe window means an aborted access only while the target kept its power
// and was not reset: a reset (or power loss) after the last system-speed access takes the core
// out of debug state, and the PC then read back is no register of it. Such an access did not
// come back to debug state; it fails as a scan failure does, so that the target status check
// reports (or recovers from) the reset first. 0 when the interface status shows nothing.
DriverStatus FailureIfTargetDisturbed(DADDriverState* s) {
    // The flags for past events count as well as those for the present state, since the target may
    // be up again by the time it is asked.
    constexpr uint8_t kDisturbed = pp::tapop::kPPBResetSeen | pp::tapop::kPPBResetAsserted | pp::tapop::kPPBPowerOff |
                                   pp::tapop::kPPBPowerHasBeenOff;
    uint8_t flags = 0;
    const TAPOp_Error e = RetryBusy([&] { return TAPOp_ReadPPBFlags(*s->common.client, s->common.connectId, &flags); });
    if (e != pp::tapop::kOk) return Failure(s->Scan(), e);
    return (flags & kDisturbed) ? Failure(s->Scan(), pp::tapop::kErrPollFailed) : DriverStatus::kOk;
}

}  // namespace

// Loads r1 to rn from the address in r0. r0 moves on past the words, so that calls can follow one
// another without writing it again. The macro is defined on first use. Whether the access aborted
// is not known on return; the caller has to check the PC.
DriverStatus LoadWordsSystemSpeed(DADDriverState* s, uint32_t n) {
    DriverStatus r = SCSelect_SelectDataBusScanChain(s->common.scselect);
    if (!Failed(r)) r = EnsureDefined(s, kLazy2, tapmacro::kLoadWordsSystemSpeed, DefineMacro2);
    if (Failed(r)) return r;
    s->macroBlocks.values.Reset();
    if (Failed(r = AppendBusRun(s, InstructionScan(s, insn::LoadRegsWB(RegsMask(n))), 1, kDrW_TdiFromRun))) return r;
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kLoadWordsSystemSpeed, 1, 1))) return r;
    StoppedOnStopgate(s);
    return DriverStatus::kOk;
}

// The counterpart of LoadWordsSystemSpeed: r1 to rn must already hold the data and r0 the address.
// Here too the caller checks for an abort.
DriverStatus StoreWordsSystemSpeed(DADDriverState* s, uint32_t n) {
    DriverStatus r = SCSelect_SelectDataBusScanChain(s->common.scselect);
    if (!Failed(r)) r = EnsureDefined(s, kLazy1, tapmacro::kStoreWordsSystemSpeed, DefineMacro1);
    if (Failed(r)) return r;
    s->macroBlocks.values.Reset();
    // A full block has its store ready as a bundle; a shorter one needs an instruction built for
    // its register list.
    BusScan x = n == kBlockWords ? BundleScan(s, kBStoreR1R14WB) : InstructionScan(s, insn::StoreRegsWB(RegsMask(n)));
    if (Failed(r = AppendBusRun(s, x, 1, kDrW_TdiLowHighFromRun))) return r;
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kStoreWordsSystemSpeed, 1, 1))) return r;
    StoppedOnStopgate(s);
    return DriverStatus::kOk;
}

// The item arrives in r1. Callers write r0 only once for a whole transfer, so the instruction has
// to advance the address itself.
DriverStatus LoadItemSystemSpeed(DADDriverState* s, bool halfword) {
    return ItemSystemSpeed(s, halfword ? kBLoadHalf : kBLoadByte);
}
DriverStatus StoreItemSystemSpeed(DADDriverState* s, bool halfword) {
    return ItemSystemSpeed(s, halfword ? kBStoreHalf : kBStoreByte);
}

// Takes the PC read after the access and judges it by its distance from the non-vector address.
// Were that 0x10000, a PC of 0x10050 would pass, 0x1D000 would pass and be put back, and 0x10
// would count as an abort.
DriverStatus CheckForDataAbort(DADDriverState* s, uint32_t pc) {
    const uint32_t safe = Tarn35_SafeNonVectorAddress(Tarn35_Services(&s->common), s->agent);
    // Wraps to a large number when the PC is below the address, which is why the next test
    // compares the two directly as well.
    const uint32_t above = pc - safe;
    if (pc >= safe && above <= kSafeWindow) {
        if (above <= kSafeSlack) return DriverStatus::kOk;
        return Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, 0x8000, &safe);
    }
    // Asked before the CPSR is read, since after a reset or power loss the core's registers tell
    // nothing about the access.
    DriverStatus r = FailureIfTargetDisturbed(s);
    if (Failed(r)) return r;
    uint32_t cpsr = 0;
    r = ReadCPSR(s, &cpsr);
    if (Failed(r)) return r;
    // Leaves the core in abort mode whichever mode it was found in, so the cache table's repair
    // starts from the same state each time.
    if ((cpsr & 0x1F) != mode::kAbort && Failed(r = WriteCPSR(s, mode::kAbort))) return r;
    const cp15FunctionTable* t = s->common.cp15;
    // A failed repair is reported in place of the data abort.
    if (t && t->PatchUpCacheAfterDataAbort && Failed(r = t->PatchUpCacheAfterDataAbort(s->common.cp15Context)))
        return Store(s->Scan(), r);
    return Store(s->Scan(), DriverStatus::kDataAbort);
}

}  // namespace tarn35

using namespace tarn35;

// Reports the limits that the transfer functions enforce. Without an open driver state it still
// succeeds and gives the default comms size.
DriverStatus Tarn3and5_GetMaxTransferSizes(DADDriverHandle h, MaxTransferSizes* sizes) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    *sizes = MaxTransferSizes{kMaxWordsRead,
                              kMaxWordsWritten,
                              kMaxItems,
                              kMaxItems,
                              kMaxItems,
                              kMaxItems,
                              s ? s->commsSize : kCommsTransferWords};
    return DriverStatus::kOk;
}

// Reads blocks of up to 14 words through r1 to r14. The buffer is filled before the abort check,
// so its contents count only when the call succeeds.
DriverStatus Tarn3and5_ReadMemoryWords(DADDriverHandle h, uint32_t address, uint32_t* buffer, uint32_t count,
                                       uint32_t mode) {
    DADDriverState* s = State(h);
    DriverStatus r = Prologue(s, count, kMaxWordsRead, mode, address, 0, buffer, count * 4, 3, 0);
    if (Failed(r)) return r;
    const uint32_t safe = Tarn35_SafeNonVectorAddress(Tarn35_Services(&s->common), s->agent);
    DADDriverHandle g{&s->common};
    uint32_t back[2] = {};
    int attempt = 0;
    for (;;) {
        // Confirms that r0 and the PC took their values before the core loads from that address.
        // There are at most eight reads with seven rewrites between them; then the call gives up
        // with kWaitTimedOut.
        if (Failed(r = Tarn3and5_ReadTarnRegs(g, 0x8001, back))) return r;
        if (back[0] == address && back[1] >= safe && back[1] - safe <= kReadBackSlack) break;
        if (++attempt >= kSetUpAttempts) return Store(s->Scan(), DriverStatus::kWaitTimedOut);
        uint32_t regs[2] = {address, safe};
        if (Failed(r = Tarn3and5_WriteTarnRegs(g, 0x8001, regs))) return r;
    }
    uint32_t done = 0, pc = 0;
    uint32_t vals[16];
    while (done < count) {
        const uint32_t n = std::min(count - done, kBlockWords);
        // The PC is fetched along with the last block. For 30 words the blocks are 14, 14 and 2;
        // the last mask is 0x8006 and the PC lands in vals[2], behind the two data words. An abort
        // in an earlier block is therefore noticed only at the end.
        const bool last = done + n == count;
        if (Failed(r = LoadWordsSystemSpeed(s, n))) return r;
        if (Failed(r = Tarn3and5_ReadTarnRegs(g, RegsMask(n) | (last ? 0x8000u : 0u), vals))) return r;
        std::copy(vals, vals + n, buffer + done);
        if (last) pc = vals[n];
        done += n;
    }
    // Does the work of Epilogue, whose separate PC read is not needed here.
    if (Failed(r = Notify(s, true, 0, buffer, address, count * 4, 3, 0))) return r;
    return CheckForDataAbort(s, pc);
}

DriverStatus Tarn3and5_WriteMemoryWords(DADDriverHandle h, uint32_t address, const uint32_t* data, uint32_t count,
                                        uint32_t mode) {
    DADDriverState* s = State(h);
    DriverStatus r = Prologue(s, count, kMaxWordsWritten, mode, address, 1, data, count * 4, 3, 0);
    if (Failed(r)) return r;
    // 30 words make two blocks for DownloadWords and a rest of 2, taken from data + 28 and stored
    // from r1 and r2. r0 is not written in between: the rest goes to where the blocks ended.
    const uint32_t blocks = count / kBlockWords;
    if (blocks && Failed(r = DownloadWords(s, data, blocks))) return r;
    const uint32_t rest = count % kBlockWords;
    if (rest) {
        if (Failed(
                r = Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, RegsMask(rest), data + blocks * kBlockWords)))
            return r;
        if (Failed(r = StoreWordsSystemSpeed(s, rest))) return r;
    }
    if (Failed(r = Epilogue(s, 1, data, address, count * 4, 3, 0))) return r;
    // CheckForDataAbort puts the PC back only beyond kSafeSlack; after a word write it is put back
    // whatever the distance.
    const uint32_t safe = Tarn35_SafeNonVectorAddress(Tarn35_Services(&s->common), s->agent);
    return Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, 0x8000, &safe);
}

DriverStatus Tarn3and5_ReadMemoryHalfwords(DADDriverHandle h, uint32_t address, uint16_t* buffer, uint32_t count,
                                           uint32_t mode) {
    DADDriverState* s = State(h);
    DriverStatus r = Prologue(s, count, kMaxItems, mode, address, 0, buffer, count * 2, 2, 0);
    // r keeps the first failure: a refused Prologue skips the loop, a failed item ends it, and
    // Epilogue runs only when every item went through.
    for (uint32_t i = 0; i < count && !Failed(r); ++i) {
        uint32_t v = 0;
        r = LoadItemSystemSpeed(s, true);
        if (!Failed(r)) r = Tarn3and5_ReadTarnRegs(DADDriverHandle{&s->common}, 0x2, &v);
        // Only the low 16 bits of r1 belong to the item.
        if (!Failed(r)) buffer[i] = static_cast<uint16_t>(v);
    }
    return Failed(r) ? r : Epilogue(s, 0, buffer, address, count * 2, 2, 1);
}

DriverStatus Tarn3and5_WriteMemoryHalfwords(DADDriverHandle h, uint32_t address, const uint16_t* data, uint32_t count,
                                            uint32_t mode) {
    DADDriverState* s = State(h);
    DriverStatus r = Prologue(s, count, kMaxItems, mode, address, 1, data, count * 2, 2, 0);
    for (uint32_t i = 0; i < count && !Failed(r); ++i) {
        uint32_t v = data[i];
        // Mask 0x2 is r1, the register the store takes its item from; r0 keeps the running
        // address.
        r = Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, 0x2, &v);
        if (!Failed(r)) r = StoreItemSystemSpeed(s, true);
    }
    return Failed(r) ? r : Epilogue(s, 1, data, address, count * 2, 2, 1);
}

DriverStatus Tarn3and5_WriteMemoryBytes(DADDriverHandle h, uint32_t address, const uint8_t* data, uint32_t count,
                                        uint32_t mode) {
    DADDriverState* s = State(h);
    DriverStatus r = Prologue(s, count, kMaxItems, mode, address, 1, data, count, 1, 1);
    for (uint32_t i = 0; i < count && !Failed(r); ++i) {
        uint32_t v = data[i];
        // The byte is widened to a full register value; the byte store instruction picks the
        // width.
        r = Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, 0x2, &v);
        if (!Failed(r)) r = StoreItemSystemSpeed(s, false);
    }
    return Failed(r) ? r : Epilogue(s, 1, data, address, count, 1, 1);
}

DriverStatus Tarn3and5_ReadMemoryBytes(DADDriverHandle h, uint32_t address, uint8_t* buffer, uint32_t count,
                                       uint32_t mode) {
    DADDriverState* s = State(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    // Prologue repeats these checks. They are needed here because the macro is defined ahead of
    // it, and a refused call should define nothing.
    if (count == 0 || count > kMaxItems) return Store(s->Scan(), DriverStatus::kUnsupported);
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = EnsureDefined(s, kLazy14, tapmacro::kByteLoad, DefineMacro14);
    if (!Failed(r)) r = Prologue(s, count, kMaxItems, mode, address, 0, buffer, count, 1, 0);
    uint32_t done = 0;
    while (done < count && !Failed(r)) {
        // Up to four bytes share one macro run, each in a register of its own: ten bytes take runs
        // of 4, 4 and 2.
        const uint32_t k = std::min<uint32_t>(count - done, 4);
        s->macroBlocks.values.Reset();
        // One load instruction per repetition of the macro, with r1 to rk as targets, so the byte
        // order in the buffer follows the register order.
        for (uint32_t i = 1; i <= k && !Failed(r); ++i)
            r = AppendBusRun(s, InstructionScan(s, insn::LoadByte(i)), 1, kDrW_TdiFromRun);
        if (!Failed(r)) r = RunMacro(s->Scan(), tapmacro::kByteLoad, k, 1);
        if (Failed(r)) break;
        StoppedOnStopgate(s);
        uint32_t v[4];
        // A break leaves the failure in r, and the return below passes it on without running
        // Epilogue.
        if (Failed(r = Tarn3and5_ReadTarnRegs(DADDriverHandle{&s->common}, RegsMask(k), v))) break;
        for (uint32_t i = 0; i < k; ++i) buffer[done + i] = static_cast<uint8_t>(v[i]);
        done += k;
    }
    return Failed(r) ? r : Epilogue(s, 0, buffer, address, count, 1, 1);
}
