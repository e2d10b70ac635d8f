// Marlin execution control (restart, debug-state entry, resume, the work after a run, the stop
// check) and the transfer of register banks 0 to 6 through coprocessor loads and stores.
#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_common.h"
#include "agent/tapclient/tapop_client.h"

using namespace mrl;

// Moves the Marlin between running and debug state and carries register banks 0 to 6 over the
// coprocessor bus. Control turns on words saved in the connection record: savedC and savedA are
// captured after a run, can be changed through bank 0, and are loaded back by the resume, because
// the partial-restart and debug-entry macros overwrite the Marlin's own bank 0. A bank transfer
// runs one load or store instruction and then scans data cycles. Bus cycles need chain 5, while
// debug register access leaves chain 7 selected, so the order of selections matters throughout.
const uint32_t MRL_BankSizes[7] = {12, 64, 16, 32, 32, 32, 48};
// Bits 12 to 15 hold the bank and the low byte the word count, which must agree with
// MRL_BankSizes: 0xECF01810 loads bank 1, and 0x10 is 16 words or 64 bytes. The stores below
// differ in bit 20 alone.
const uint32_t MRL_LDC[7] = {0xECF00803, 0xECF01810, 0xECF02804, 0xECF03808, 0xECF04808, 0xECF05808, 0xECF0680C};
const uint32_t MRL_STC[7] = {0xECE00803, 0xECE01810, 0xECE02804, 0xECE03808, 0xECE04808, 0xECE05808, 0xECE0680C};

namespace {

constexpr uint32_t kResumeStatusMask = 0xFF80013F;  // bits 6, 7 and 9 to 22 cleared
constexpr uint32_t kSyncStartCancelledBit = 0x40;
constexpr uint32_t kRestartControlBit = 0x1000;
constexpr uint32_t kStoppedBit = 0x20;  // debug status register
constexpr uint32_t kExecuting = 1;

uint32_t Words(uint32_t bank) { return MRL_BankSizes[bank] / 4; }
// In mode 0 the stores of banks 1 to 3 take one more E cycle before their first word is captured.
bool SlowStore(const MrlConnection* r, uint32_t bank) { return MRL_Mode(r) == 0 && bank >= 1 && bank <= 3; }

DriverStatus SelectOrRelease(MrlConnection* r) {
    const DriverStatus st = Select5(r);
    if (Failed(st)) Abandon(*r->client, r->connectId);
    return st;
}

// Runs a macro with no run block after selecting chain 5.
DriverStatus SelectAndRun(MrlConnection* r, uint8_t macro) {
    if (DriverStatus st = SelectOrRelease(r); Failed(st)) return st;
    return RunMacro(*r->client, r->connectId, macro);
}

// Runs `macro` with the given cycle images as its run block.
DriverStatus RunWithImages(MrlConnection* r, uint8_t macro, std::initializer_list<ScanData40> images) {
    // The images must match the macro's run-block steps in number and order.
    std::vector<uint8_t> block;
    for (const ScanData40& image : images) AppendImage(block, image);
    return RunMacro(*r->client, r->connectId, macro, block);
}

DriverStatus WritePrivateFlags(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t flags) {
    return DriverStatusFromTapOp(RetryBusy([&] { return TAPOp_WritePrivateFlags(client, connectId, flags); }));
}

// Runs the bank transfer instruction (macro 29 with the bank's F image).
DriverStatus BankTransfer(MrlConnection* r, uint32_t instruction) {
    return RunWithImages(r, tapmacro::kMarlinBankTransfer, {MRL_CycleImage(MrlCycle::F, instruction)});
}

// The bank-4 load in mode 0 (macros 32 and 33).
DriverStatus WriteBank4ModeZero(MrlConnection* r, const uint32_t* w) {
    const uint32_t n = r->nop;
    auto f = [](uint32_t v) { return MRL_CycleImage(MrlCycle::F, v); };
    auto x = [](uint32_t v) { return MRL_CycleImage(MrlCycle::X, v); };
    auto d = [](uint32_t v) { return MRL_CycleImage(MrlCycle::D, v); };
    // The low byte of each load gives its data cycles, 8, 2 and 1, so with three cycles ahead of
    // each group the block fills the macro's 20 steps. Word 4 is left out, and word 5 takes the
    // last four places of the first load.
    DriverStatus st = RunWithImages(
        r, tapmacro::kMarlinBank4Load,
        {f(0xECF04808), f(n),          x(n), d(w[0]), d(w[1]), d(w[2]), d(w[3]),       d(w[5]), d(w[5]), d(w[5]),
         d(w[5]),       f(0xECF04802), f(n), x(n),    d(w[6]), d(w[6]), f(0xECF04801), f(n),    x(n),    d(w[7])});
    if (Failed(st)) return st;
    // Word 4 goes out only when bit 4 of word 1 is set, by its own load between a partial restart
    // and a return to debug state.
    if ((w[1] & 0x10) != 0) {
        if (Failed(st = MRL_PartialRestart(r))) return st;
        if (Failed(st = RunWithImages(r, tapmacro::kMarlinBank4SecondLoad, {d(w[4])}))) return st;
        if (Failed(st = MRL_EnterDebugState(r))) return st;
    }
    return MRL_Release(*r->client, r->connectId);
}

}  // namespace

DriverStatus MRL_PartialRestart(MrlConnection* r) { return SelectAndRun(r, tapmacro::kMarlinPartialRestart); }
DriverStatus MRL_EnterDebugState(MrlConnection* r) { return SelectAndRun(r, tapmacro::kMarlinEnterDebugState); }
// Selects no chain itself: chain 5 must be current, as it is after MRL_PartialRestart.
DriverStatus MRL_FlushICache(MrlConnection* r) {
    return RunMacro(*r->client, r->connectId, tapmacro::kMarlinFlushICache);
}

DriverStatus MRL_ResumeExecution(MrlConnection* r, uint8_t stepping) {
    // Cleared before anything can fail, so that after a failed resume the stop check asks the
    // Marlin instead of answering from the record.
    r->stopped = 0;
    uint8_t macro = tapmacro::kMarlinRestartControlClear;
    // A step runs with the control bit clear. A free run sets it in mode 0; in other modes it
    // follows savedD, so 0x1000 sets it and 0 does not.
    if (stepping == 0 && (MRL_Mode(r) == 0 || (r->savedD & kRestartControlBit) != 0))
        macro = tapmacro::kMarlinRestartControlSet;
    DriverStatus st = SelectOrRelease(r);
    if (!Failed(st)) st = MRL_PartialRestart(r);
    if (!Failed(st) && Failed(st = RunMacro(*r->client, r->connectId, macro))) return st;
    if (!Failed(st)) st = MRL_EnterDebugState(r);
    if (Failed(st)) {
        Abandon(*r->client, r->connectId);
        return st;
    }
    // Drops the sync-start bit that MRL_PostExecutionHandler may have added, but keeps bit 0,
    // which picks the restart instruction: 0x61 becomes 0x21 and selects 0xEE000820.
    r->savedA &= kResumeStatusMask;
    const uint32_t restart = (r->savedA & 1) != 0 ? 0xEE000820 : 0xEE000840;
    // The first two images are words 0 and 1 of the bank 0 load, the third the restart
    // instruction. This must follow MRL_EnterDebugState, which loads fixed words into the same
    // bank.
    st = RunWithImages(r, tapmacro::kMarlinRestoreAndRestart,
                       {MRL_CycleImage(MrlCycle::D, r->savedC), MRL_CycleImage(MrlCycle::D, r->savedA),
                        MRL_CycleImage(MrlCycle::F, restart)});
    if (Failed(st)) return st;
    if (Failed(st = MRL_WriteDADMrlReg(r, 0, stepping != 0 ? 2 : 3, 1))) return st;
    if (Failed(st = WritePrivateFlags(*r->client, r->connectId, kExecuting))) return st;
    r->selectedChain = -1;
    r->syncStartCancelled = 0;
    return DriverStatus::kOk;
}

DriverStatus MRL_PostExecutionHandler(MrlConnection* r) {
    DriverStatus st = WritePrivateFlags(*r->client, r->connectId, 0);
    if (Failed(st)) return st;
    // After a cancelled start nothing is captured: savedC stays as it was and savedA gains bit 6.
    // The flag itself lasts until the next resume.
    if (r->syncStartCancelled != 0) {
        r->stopped = 1;
        r->savedA |= kSyncStartCancelledBit;
        if (MRL_Mode(r) == 0) {
            if (Failed(st = MRL_PartialRestart(r))) return st;
            if (Failed(st = RunMacro(*r->client, r->connectId, tapmacro::kMarlinRestartControlClear))) return st;
            if (Failed(st = MRL_WriteDADMrlReg(r, 0, 3, 1))) return st;
        }
        return MRL_EnterDebugState(r);
    }
    const uint32_t n = r->nop;
    if (Failed(st = SelectOrRelease(r))) return st;
    for (uint32_t word : {n, n, 0xEE1F0810u, n})
        if (Failed(st = Cycle(r, MrlCycle::F, word, 0))) return st;
    // savedA and, through SaveStopAddress, savedC must be taken before MRL_PartialRestart, whose
    // macro loads bank 0 with 0, 4 and 0.
    if (Failed(st = Cycle(r, MrlCycle::X, n, 0)) || Failed(st = Capture(r, &r->savedA, 1))) return st;
    if (Failed(st = SaveStopAddress(r))) return st;
    if (Failed(st = MRL_PartialRestart(r)) || Failed(st = SelectOrRelease(r))) return st;
    if (MRL_Mode(r) != 0) {
        // The first instruction reads the restart control register and the second writes it. The
        // first captured word is kept in savedD for the next resume, and the closing D cycle feeds
        // 0 to the write.
        if (Failed(st = Cycle(r, MrlCycle::F, 0xEE510810, 0)) || Failed(st = Cycle(r, MrlCycle::F, 0xEE410810, 0)) ||
            Failed(st = Cycle(r, MrlCycle::X, n, 0)) || Failed(st = Capture(r, &r->savedD, 0)) ||
            Failed(st = Capture(r, nullptr, 0)) || Failed(st = Cycle(r, MrlCycle::X, n, 0)) ||
            Failed(st = Cycle(r, MrlCycle::D, 0, 0)))
            return st;
        return MRL_EnterDebugState(r);
    }
    if (Failed(st = RunMacro(*r->client, r->connectId, tapmacro::kMarlinRestartControlClear))) return st;
    if (Failed(st = MRL_FlushICache(r))) return st;
    return MRL_EnterDebugState(r);
}

DriverStatus MRL_ReadMrlBank(MrlConnection* r, uint32_t bank, uint32_t* out) {
    if (bank > 6) return DriverStatus::kIllegalBank;
    // Bank 0 comes from the record without a scan, because the Marlin's own copy holds what the
    // debug-entry macro loaded.
    if (bank == 0) {
        out[0] = r->savedC, out[1] = r->savedA, out[2] = r->savedB;
        return DriverStatus::kOk;
    }
    DriverStatus st = SelectOrRelease(r);
    if (!Failed(st)) st = BankTransfer(r, MRL_STC[bank]);
    if (Failed(st)) return st;
    if (SlowStore(r, bank) && Failed(st = Cycle(r, MrlCycle::E, r->nop, 0))) return st;
    for (uint32_t i = 0; i < Words(bank); ++i) {
        if (Failed(st = Capture(r, &out[i], 0))) return st;
        // Outside mode 0 a captured 0x00123456 is returned as 0x12345600. MRL_WriteMrlBank shifts
        // the other way, so the low 8 bits of a written value are lost.
        if (bank == 2 && MRL_Mode(r) != 0) out[i] <<= 8;
    }
    return MRL_Release(*r->client, r->connectId);
}

DriverStatus MRL_WriteMrlBank(MrlConnection* r, uint32_t bank, const uint32_t* words) {
    if (bank > 6) return DriverStatus::kIllegalBank;
    if (bank == 0) {
        // These reach the Marlin at the next resume. words[2] is ignored, so savedB cannot be
        // changed this way.
        r->savedC = words[0], r->savedA = words[1];
        return DriverStatus::kOk;
    }
    // Bank 2 has no load path in mode 0: say so rather than drop the values.
    if (bank == 2 && MRL_Mode(r) == 0) return DriverStatus::kBank2ReadOnly;
    DriverStatus st = SelectOrRelease(r);
    if (!Failed(st)) st = BankTransfer(r, MRL_LDC[bank]);
    if (Failed(st)) return st;
    if (bank == 4 && MRL_Mode(r) == 0) return WriteBank4ModeZero(r, words);
    for (uint32_t i = 0; i < Words(bank); ++i) {
        const uint32_t w = (bank == 2) ? words[i] >> 8 : words[i];
        if (Failed(st = Cycle(r, MrlCycle::D, w, 0))) return st;
    }
    return MRL_Release(*r->client, r->connectId);
}

DriverStatus MRL_CheckIfMarlinStopped(MrlConnection* r, uint8_t* stopped) {
    *stopped = 0;
    if (r->stopped != 0) {
        *stopped = 1;
        return DriverStatus::kOk;
    }
    r->selectedChain = -1;
    uint32_t status = 0;
    const DriverStatus st = MRL_ReadDADMrlReg(r, 1, &status, 0);
    if (!Failed(st) && (status & kStoppedBit) != 0) {
        *stopped = 1;
        r->stopped = 1;
    }
    // Runs even after a failed read; if both fail, the caller gets this status.
    if (DriverStatus rel = MRL_Release(*r->client, r->connectId); Failed(rel)) return rel;
    return st;
}

DriverStatus MRL_EnableTarnDBGACK(MrlConnection* r) {
    if (DriverStatus st = MRL_WriteDADMrlReg(r, 0, 3, 0); Failed(st)) return st;
    return MRL_Release(*r->client, r->connectId);
}

DriverStatus MRL_ChangeDownloadFlag(MrlConnection* r, uint8_t on) {
    uint32_t flags = 0;
    DriverStatus st =
        DriverStatusFromTapOp(RetryBusy([&] { return TAPOp_ReadPrivateFlags(*r->client, r->connectId, &flags); }));
    if (Failed(st)) return st;
    flags =
        on != 0 ? (flags | pp::tapop::kPrivUserBitsFollowDebugger) : (flags & ~pp::tapop::kPrivUserBitsFollowDebugger);
    return WritePrivateFlags(*r->client, r->connectId, flags);
}

DriverStatus MRL_SyncStartWasCancelled(MrlConnection* r) {
    // Both flags are needed: stopped makes the next stop check report a stop, and
    // syncStartCancelled sends MRL_PostExecutionHandler down its short path.
    r->syncStartCancelled = 1;
    r->stopped = 1;
    return DriverStatus::kOk;
}

uint8_t MRL_WasSyncStartWasCancelled(const MrlConnection* r) { return r->syncStartCancelled; }
