// Tarn6 debug state: entry processing (the whole register state of every mode, the
// coprocessor-15 fault and control values), the restore at exit, restart and halt.
#include <cstring>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/common/drvcom.h"
#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/tapop.h"

namespace tarn6 {

namespace {

constexpr uint32_t kDscrStartedByUs = 1u << 27;
constexpr uint32_t kDscrEntryClear = 1u << 28;
constexpr uint32_t kDscrEntrySet = (1u << 29) | (1u << 30);
constexpr uint32_t kDscrCoprocessorClear = 1u << 31;
constexpr uint32_t kR0ToBreakpointValue = 0xEE000ED0;  // MCR p14, 0, r0, c0, c<unit>, 6
constexpr uint32_t kModeSupervisor = 0xD3, kModeSystem = 0xDF, kModeFiqBits = 0x11, kModeFiq = 0xD1;

// The status register through the coprocessor: r0 := status with bit 31 clear, MCR into it.
DriverStatus ClearBit31ThroughCoprocessor(Tarn6State* s) {
    uint32_t dscr = 0;
    DriverStatus e = ReadDebugStatus(s, &dscr);
    if (!Failed(e)) e = ExecuteInstructionWithData(s, insn::kDtrToR0, dscr & ~kDscrCoprocessorClear);
    return Failed(e) ? e : ExecuteInstruction(s, 0xEE000E11);
}

DriverStatus ReadR0After(Tarn6State* s, uint32_t instruction, uint32_t* value) {
    const DriverStatus e = ExecuteInstruction(s, instruction);
    return Failed(e) ? e : ExecuteInstructionAndRead(s, insn::kR0ToDtr, value);
}

DriverStatus SetR0AndExecute(Tarn6State* s, uint32_t value, uint32_t instruction) {
    const DriverStatus e = ExecuteInstructionWithData(s, insn::kDtrToR0, value);
    return Failed(e) ? e : ExecuteInstruction(s, instruction);
}

// Runs a macro once with a parameter block and a result block of `room` bytes.
DriverStatus RunMacroOnce(Tarn6State* s, uint8_t macro, const uint8_t* params, uint32_t len, uint8_t* result,
                          uint32_t room) {
    uint32_t line = 0, loop = 0, size = 0;
    const TAPOp_Error e = tapclient::RetryBusy([&] {
        size = room;
        return TAPOp_RunMacro(*s->common.client, s->common.connectId, macro, params, len, &line, &loop, result, &size,
                              1, 1);
    });
    if (e != pp::tapop::kOk) return Failure(s, e, true);
    SelectionUnknown(s);
    if (size < room) return Failure(s, pp::tapop::kErrResultSpace);
    return DriverStatus::kOk;
}

// A revision-0 core parks r0 and r1 in the value registers of breakpoint units 0 and 1 at entry
// and exit: their values go back through r0, which then gets the program's value again.
DriverStatus RewriteScratchBreakpointUnits(Tarn6State* s) {
    DriverStatus e = DriverStatus::kOk;
    for (uint32_t u = 0; u < kScratchBreakpointUnits && !Failed(e); ++u)
        e = SetR0AndExecute(s, s->scratchUnitValues[u], kR0ToBreakpointValue | u);
    return Failed(e) ? e : ExecuteInstructionWithData(s, insn::kDtrToR0, s->regs[0]);
}

// The banked registers as the core holds them now, into `regs` by register index.
DriverStatus ReadBankedInto(Tarn6State* s, uint32_t (&regs)[kCachedRegisters]) {
    uint8_t out[17 * 5] = {};
    const DriverStatus e = RunMacroOnce(s, kMacroReadBanked, nullptr, 0, out, sizeof out);
    if (Failed(e)) return e;
    // Results: current r13, r14; undefined, abort, IRQ, FIQ, supervisor r13, r14, SPSR.
    static constexpr int kIndex[17] = {13, 14, 23, 24, 25, 20, 21, 22, 26, 27, 28, 34, 35, 36, 17, 18, 19};
    for (int i = 0; i < 17; ++i) regs[kIndex[i]] = WordOfTransfer(out + 5 * i);
    return DriverStatus::kOk;
}

DriverStatus ReadBankedRegisters(Tarn6State* s) { return ReadBankedInto(s, s->regs); }

// On a revision-0 core the debugger's own accesses that abort, or that no coprocessor takes,
// enter Abort or Undefined mode, which overwrites that mode's SPSR and r14, and no SPSR can be
// written in debug state. An SPSR the core still holds as it was at entry is left alone, so that
// every bit of it stays. One that changed goes back the way the core has: with the CPSR holding
// the program's value, an instruction that takes the mode's exception copies it into the SPSR
// (r14 and the CPSR are written back after this, with the other registers); that restores every
// bit the CPSR holds. A value whose mode field names no mode cannot be held by the CPSR, and stays
// as it is.
struct ExceptionSpsr {
    int index;
    uint32_t instruction;
};
constexpr ExceptionSpsr kExceptionSpsrs[] = {
    {kIndexSpsrAbort, 0xE1200070},      // BKPT: the prefetch abort
    {kIndexSpsrUndefined, 0xEE000710},  // MCR p7, 0, r0, c0, c0, 0: no coprocessor takes it
};

DriverStatus RestoreExceptionSpsrs(Tarn6State* s) {
    uint32_t live[kCachedRegisters] = {};
    DriverStatus e = ReadBankedInto(s, live);
    for (const ExceptionSpsr& x : kExceptionSpsrs) {
        if (Failed(e) || live[x.index] == s->regs[x.index] || !drvcom::NamesAMode(s->regs[x.index])) continue;
        e = WriteCpsr(s, s->regs[x.index]);
        if (!Failed(e)) e = ExecuteInstruction(s, x.instruction);
    }
    return e;
}

DriverStatus WriteBankedRegisters(Tarn6State* s) {
    static constexpr int kIndex[33] = {23, 24, 25, 20, 21, 22, 26, 27, 28, 17, 18, 19, 29, 30, 31, 32, 33,
                                       34, 35, 36, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14};
    uint8_t block[33 * 5];
    for (int i = 0; i < 33; ++i) TransferBytes(s->regs[kIndex[i]], block + 5 * i);
    return RunMacroOnce(s, kMacroWriteBanked, block, sizeof block, nullptr, 0);
}

DriverStatus ReadCoreRegistersAtEntry(Tarn6State* s) {
    uint32_t live[14] = {};
    DriverStatus e = DriverStatus::kOk;
    if (s->revision >= 1) {
        e = ReadLiveRegs(s, 0x9FFF, live);
        if (!Failed(e)) e = ReadCpsr(s, &s->regs[kIndexCpsr]);
    } else {
        // Park r0 and r1 in the scratch registers, read the CPSR in supervisor mode (in Wren
        // state for the PC correction), restore them and read r0-r12 and the PC.
        for (uint32_t i : {0xEE000ED0u, 0xEE001ED1u, insn::kR1FromCpsr, 0xE3A000D3u, 0xE12FF000u})
            if (!Failed(e)) e = ExecuteInstruction(s, i);
        if (!Failed(e)) e = ExecuteInstructionAndRead(s, insn::kR1ToDtr, &s->regs[kIndexCpsr]);
        if (!Failed(e) && (s->regs[kIndexCpsr] & 0x20)) e = WriteCpsr(s, 0xF3);
        for (uint32_t i : {0xEE100ED0u, 0xEE101ED1u})
            if (!Failed(e)) e = ExecuteInstruction(s, i);
        if (!Failed(e)) e = ReadLiveRegs(s, 0x9FFF, live);
    }
    if (Failed(e)) return e;
    std::memcpy(s->regs, live, sizeof live);
    s->regs[15] = live[13];
    return DriverStatus::kOk;
}

// FIQ r8-r12: from the live registers when they were read in FIQ mode, else read in FIQ mode, so
// that the restore never writes values that did not come from FIQ's own registers.
DriverStatus ReadFiqHighRegisters(Tarn6State* s, bool liveAreFiqs) {
    if (liveAreFiqs) {
        std::memcpy(&s->regs[29], &s->regs[8], 5 * sizeof(uint32_t));
        return ReadLiveRegs(s, 0x1F00, &s->regs[8]);
    }
    const DriverStatus e = WriteCpsr(s, kModeFiq);
    return Failed(e) ? e : ReadLiveRegs(s, 0x1F00, &s->regs[29]);
}

DriverStatus ReadCp15AtEntry(Tarn6State* s) {
    uint32_t* v = s->savedCp15;
    if (s->revision >= 1) {
        uint8_t out[6 * 5] = {};
        const DriverStatus e = RunMacroOnce(s, kMacroReadFault, nullptr, 0, out, sizeof out);
        if (Failed(e)) return e;
        v[kSavedR5Op0] = WordOfTransfer(out);
        v[kSavedR5Op1] = WordOfTransfer(out + 5);
        v[kSavedR6Op1] = WordOfTransfer(out + 10);
        v[kSavedR6Op0] = WordOfTransfer(out + 15);
        v[kSavedR15] = WordOfTransfer(out + 20);
        s->controlAtEntry = WordOfTransfer(out + 25);
        return DriverStatus::kOk;
    }
    DriverStatus e = ReadR0After(s, 0xEE150F10, &v[kSavedR5Op0]);
    if (!Failed(e)) e = ExecuteInstruction(s, 0xEE060F30);
    if (!Failed(e)) e = ReadR0After(s, 0xEE160F30, &v[kSavedR6Op1]);
    if (!Failed(e)) e = ReadR0After(s, 0xEE160F10, &v[kSavedR6Op0]);
    if (!Failed(e)) e = ReadR0After(s, 0xEE1F0F1B, &v[kSavedR15]);
    if (!Failed(e)) e = ReadR0After(s, 0xEE110F10, &s->controlAtEntry);
    return e;
}

// The data cache is on at entry: its geometry is read once and it is cleaned. A clean that could
// not be done, or a geometry the clean code cannot walk, is shown once as a warning and is
// otherwise no error: the core stays debuggable.
DriverStatus CleanAtEntry(Tarn6State* s) {
    const DriverStatus e = ReadCacheTypeAndClean(s);
    if (e != DriverStatus::kCacheOperationFailed && e != DriverStatus::kCleanCodeNotWritten &&
        !(e == DriverStatus::kUnsupported && s->dcacheLine != -1))
        return e;
    if (!s->cacheWarningShown) {
        s->cacheWarningShown = 1;
        const DriverServices* services = s->common.services;
        if (services && services->client.displayMessage)
            services->client.displayMessage(
                const_cast<RDI_HostIF*>(s->hostif),
                "Unable to clean the cache - the caches will not be preserved correctly\nand may become incoherent.",
                "Warning");
    }
    s->common.lastError = DriverStatus::kOk;
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus ProcessDebugStateEntry(Tarn6State* s, uint32_t* pc, uint32_t* cpsr) {
    uint32_t dscr = 0;
    DriverStatus e = ReadDebugStatus(s, &dscr);
    if (!Failed(e)) dscr = (dscr | kDscrEntrySet) & ~kDscrEntryClear, e = WriteDebugControl(s, dscr);
    if (Failed(e)) return e;
    if (s->regsValid) {
        // Stopped again after code the driver started: the cache keeps the first entry's state.
        e = ReadLiveRegs(s, 0x8000, pc);
        if (!Failed(e)) e = ReadCpsr(s, cpsr);
        if (!Failed(e)) e = WriteCpsr(s, kModeSupervisor);
        return Failed(e) ? e : ClearBit31ThroughCoprocessor(s);
    }
    // Comms check: a word the core has not taken yet is sent again by the next write.
    uint32_t busy = 0;
    e = DCCSendWord(s, 0, &busy);
    if (Failed(e)) return e;
    if (busy) s->dccResend = 1;
    e = WriteDebugControl(s, dscr & ~kDscrStartedByUs);
    if (!Failed(e)) e = ReadCoreRegistersAtEntry(s);
    if (!Failed(e)) e = WriteCpsr(s, kModeSystem);
    if (!Failed(e)) e = ExecuteInstruction(s, insn::kDtrToR0);
    // A revision-0 core reads r0-r12 in supervisor mode: its live r8-r12 are the other modes'
    // even when it stopped in FIQ mode.
    const bool liveAreFiqs = s->revision >= 1 && (s->regs[kIndexCpsr] & 0x1F) == kModeFiqBits;
    if (!Failed(e) && liveAreFiqs) e = ReadFiqHighRegisters(s, true);
    if (!Failed(e)) e = ReadBankedRegisters(s);
    if (!Failed(e) && !liveAreFiqs) e = ReadFiqHighRegisters(s, false);
    if (!Failed(e)) e = ClearBit31ThroughCoprocessor(s);
    if (!Failed(e)) e = ReadCp15AtEntry(s);
    if (Failed(e)) return e;
    s->regsValid = 1;
    if (s->savedCp15[kSavedR15] & 0xF) {
        e = SetR0AndExecute(s, s->savedCp15[kSavedR15] & ~0xFu, 0xEE0F0F1B);
        if (Failed(e)) return e;
    }
    *pc = s->regs[15];
    *cpsr = s->regs[kIndexCpsr];
    s->currentBigEndian = (s->controlAtEntry >> 7) & 1;
    return (s->controlAtEntry & kControlDataCache) ? CleanAtEntry(s) : DriverStatus::kOk;
}

DriverStatus RestoreDebugState(Tarn6State* s) {
    const uint32_t* v = s->savedCp15;
    DriverStatus e = DriverStatus::kOk;
    if (s->revision >= 1) {
        uint8_t block[4 * 5];
        const uint32_t words[4] = {v[kSavedR5Op0], v[kSavedR5Op1], v[kSavedR6Op0], v[kSavedR6Op1]};
        for (int i = 0; i < 4; ++i) TransferBytes(words[i], block + 5 * i);
        e = RunMacroOnce(s, kMacroWriteFault, block, sizeof block, nullptr, 0);
    } else {
        e = SetR0AndExecute(s, v[kSavedR5Op0], 0xEE050F10);
        if (!Failed(e)) e = SetR0AndExecute(s, v[kSavedR6Op0], 0xEE060F10);
    }
    if (!Failed(e) && (v[kSavedR15] & 0xF)) e = SetR0AndExecute(s, v[kSavedR15], 0xEE0F0F1B);
    if (!Failed(e) && s->revision == 0) e = RestoreExceptionSpsrs(s);
    if (!Failed(e)) e = WriteBankedRegisters(s);
    if (Failed(e)) return e;
    if (s->revision >= 1) {
        const uint32_t values[3] = {s->regs[0], s->regs[1], s->regs[15]};
        e = WriteCpsr(s, s->regs[kIndexCpsr]);
        if (!Failed(e)) e = WriteLiveRegs(s, 0x8003, values);
    } else {
        const uint32_t values[2] = {s->regs[0], s->regs[15]};
        e = WriteLiveRegs(s, 0x0003, values);
        for (uint32_t i : {0xEE000ED0u, 0xEE001ED1u})
            if (!Failed(e)) e = ExecuteInstruction(s, i);
        if (!Failed(e)) e = WriteLiveRegs(s, 0x0002, &s->regs[1]);
        if (!Failed(e)) e = WriteLiveRegs(s, 0x0001, &s->regs[kIndexCpsr]);
        for (uint32_t i : {0xE12FF000u, 0xEE100ED1u, insn::kPcFromR0, 0xEE100ED0u})
            if (!Failed(e)) e = ExecuteInstruction(s, i);
        if (!Failed(e)) e = RewriteScratchBreakpointUnits(s);
    }
    if (Failed(e)) return e;
    s->regsValid = 0;
    return DriverStatus::kOk;
}

// Before a restart: code the debugger wrote may sit in the instruction cache.
DriverStatus InvalidateAfterWrites(Tarn6State* s) {
    if (!s->memoryWritten) return DriverStatus::kOk;
    const DriverStatus e = InvalidateICache(s);
    if (!Failed(e)) s->memoryWritten = 0;
    return e;
}

// The code's input registers stay as the caller left them: the CPSR goes in through r1, which
// gets its value back after.
DriverStatus StartCodeExecution(Tarn6State* s, uint32_t address, uint32_t cpsr) {
    if (s->running) return DriverStatus::kNotInDebugState;
    DriverStatus e = InvalidateAfterWrites(s);
    uint32_t r1 = 0;
    if (!Failed(e)) e = ExecuteInstructionAndRead(s, insn::RegToDtr(1), &r1);
    if (!Failed(e)) e = WriteCpsr(s, cpsr);
    if (!Failed(e)) e = ExecuteInstructionWithData(s, insn::DtrToReg(1), r1);
    if (!Failed(e)) e = WriteLiveRegs(s, 0x8000, &address);
    return Failed(e) ? e : RestartCore(s);
}

DriverStatus TestForDebugStateEntry(Tarn6State* s, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                                    uint32_t* cpsr) {
    uint32_t dscr = 0;
    DriverStatus e = ReadDebugStatus(s, &dscr);
    if (Failed(e)) return e;
    if (!(dscr & 1)) {
        *entered = 0;
        *cause = entrycode::kNotInDebugState;
        return DriverStatus::kOk;
    }
    s->running = 0;
    s->entryReason = static_cast<int32_t>((dscr >> 2) & 7);
    *entered = 1;
    *cause = s->entryReason == 0 ? entrycode::kEnteredOnRequest : entrycode::kEnteredByItself;
    *hit = s->entryReason == 2 ? 1 : 0;
    return ProcessDebugStateEntry(s, pc, cpsr);
}

DriverStatus HaltExecution(Tarn6State* s, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                           uint32_t* cpsr) {
    DriverStatus e = TestForDebugStateEntry(s, entered, cause, hit, pc, cpsr);
    if (Failed(e) || *entered) return e;
    e = RequestHalt(s);
    for (int i = 0; i < 10 && !Failed(e); ++i) {
        e = TestForDebugStateEntry(s, entered, cause, hit, pc, cpsr);
        if (*entered) break;
    }
    return e;
}

constexpr uint32_t kRestartWaitMs = 1000;

DriverStatus RestartCore(Tarn6State* s) {
    const uint8_t conn = s->common.connectId;
    const TAPOp_Error e = tapclient::RetryBusy([&] {
        return ServerVersion(*s->common.client) >= 37
                   ? TarnTAP_AccessIR_nClks(*s->common.client, conn, kIrRestart, 0, 1, 0)
                   : TarnTAP_AccessIR_1Clk(*s->common.client, conn, kIrRestart, 0, 0);
    });
    if (e != pp::tapop::kOk) return Failure(s, e);
    SelectionUnknown(s);
    // The restarted flag is polled for a bounded time, not a number of reads: on a slow host (or a
    // loaded server) ten reads can all come before the core has left debug state.
    const uint32_t start = pp::MonotonicMs();
    for (int i = 0;; ++i) {
        uint32_t dscr = 0;
        const DriverStatus r = ReadDebugStatus(s, &dscr);
        if (Failed(r)) return r;
        if (dscr & 2) {
            s->running = 1;
            return DriverStatus::kOk;
        }
        if (i >= 10 && pp::MonotonicMs() - start >= kRestartWaitMs) return DriverStatus::kRestartFailed;
    }
}

}  // namespace tarn6
