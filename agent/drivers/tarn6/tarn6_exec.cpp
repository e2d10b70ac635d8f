// Tarn6 debug state: entry processing (the whole register state of every mode, the
// coprocessor-15 fault and control values), the restore at exit, restart and halt.
#include <cstring>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tarn6/tarn6_state.h"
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
int ClearBit31ThroughCoprocessor(Tarn6State* s) {
    uint32_t dscr = 0;
    int e = ReadDebugStatus(s, &dscr);
    if (!e) e = ExecuteInstructionWithData(s, insn::kDtrToR0, dscr & ~kDscrCoprocessorClear);
    return e ? e : ExecuteInstruction(s, 0xEE000E11);
}

int ReadR0After(Tarn6State* s, uint32_t instruction, uint32_t* value) {
    const int e = ExecuteInstruction(s, instruction);
    return e ? e : ExecuteInstructionAndRead(s, insn::kR0ToDtr, value);
}

int SetR0AndExecute(Tarn6State* s, uint32_t value, uint32_t instruction) {
    const int e = ExecuteInstructionWithData(s, insn::kDtrToR0, value);
    return e ? e : ExecuteInstruction(s, instruction);
}

// Runs a macro once with a parameter block and a result block of `room` bytes.
int RunMacroOnce(Tarn6State* s, uint8_t macro, const uint8_t* params, uint32_t len, uint8_t* result, uint32_t room) {
    uint32_t line = 0, loop = 0, size = 0;
    TAPOp_Error e;
    while ((e = [&] {
               size = room;
               return TAPOp_RunMacro(s->common.connectId, macro, params, len, &line, &loop, result, &size, 1, 1);
           }()) == pp::tapop::kErrBusy)
        pp::SleepMs(0);
    if (e != pp::tapop::kOk) return Failure(s, e, true);
    SelectionUnknown(s);
    if (size < room) return Failure(s, pp::tapop::kErrResultSpace);
    return 0;
}

// A revision-0 core parks r0 and r1 in the value registers of breakpoint units 0 and 1 at entry
// and exit: their values go back through r0, which then gets the program's value again.
int RewriteScratchBreakpointUnits(Tarn6State* s) {
    int e = 0;
    for (uint32_t u = 0; u < kScratchBreakpointUnits && !e; ++u)
        e = SetR0AndExecute(s, s->scratchUnitValues[u], kR0ToBreakpointValue | u);
    return e ? e : ExecuteInstructionWithData(s, insn::kDtrToR0, s->regs[0]);
}

int ReadBankedRegisters(Tarn6State* s) {
    uint8_t out[17 * 5] = {};
    const int e = RunMacroOnce(s, kMacroReadBanked, nullptr, 0, out, sizeof out);
    if (e) return e;
    // Results: current r13, r14; undefined, abort, IRQ, FIQ, supervisor r13, r14, SPSR.
    static constexpr int kIndex[17] = {13, 14, 23, 24, 25, 20, 21, 22, 26, 27, 28, 34, 35, 36, 17, 18, 19};
    for (int i = 0; i < 17; ++i) s->regs[kIndex[i]] = WordOfTransfer(out + 5 * i);
    return 0;
}

int WriteBankedRegisters(Tarn6State* s) {
    static constexpr int kIndex[33] = {23, 24, 25, 20, 21, 22, 26, 27, 28, 17, 18, 19, 29, 30, 31, 32, 33,
                                       34, 35, 36, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14};
    uint8_t block[33 * 5];
    for (int i = 0; i < 33; ++i) TransferBytes(s->regs[kIndex[i]], block + 5 * i);
    return RunMacroOnce(s, kMacroWriteBanked, block, sizeof block, nullptr, 0);
}

int ReadCoreRegistersAtEntry(Tarn6State* s) {
    uint32_t live[14] = {};
    int e = 0;
    if (s->revision >= 1) {
        e = ReadLiveRegs(s, 0x9FFF, live);
        if (!e) e = ReadCpsr(s, &s->regs[kIndexCpsr]);
    } else {
        // Park r0 and r1 in the scratch registers, read the CPSR in supervisor mode (in Wren
        // state for the PC correction), restore them and read r0-r12 and the PC.
        for (uint32_t i : {0xEE000ED0u, 0xEE001ED1u, insn::kR1FromCpsr, 0xE3A000D3u, 0xE12FF000u})
            if (!e) e = ExecuteInstruction(s, i);
        if (!e) e = ExecuteInstructionAndRead(s, insn::kR1ToDtr, &s->regs[kIndexCpsr]);
        if (!e && (s->regs[kIndexCpsr] & 0x20)) e = WriteCpsr(s, 0xF3);
        for (uint32_t i : {0xEE100ED0u, 0xEE101ED1u})
            if (!e) e = ExecuteInstruction(s, i);
        if (!e) e = ReadLiveRegs(s, 0x9FFF, live);
    }
    if (e) return e;
    std::memcpy(s->regs, live, sizeof live);
    s->regs[15] = live[13];
    return 0;
}

// FIQ r8-r12: from the live registers when the core stopped in FIQ mode, else read in FIQ mode,
// so that the restore never writes values that did not come from the core.
int ReadFiqHighRegisters(Tarn6State* s, bool stoppedInFiq) {
    if (stoppedInFiq) {
        std::memcpy(&s->regs[29], &s->regs[8], 5 * sizeof(uint32_t));
        return ReadLiveRegs(s, 0x1F00, &s->regs[8]);
    }
    const int e = WriteCpsr(s, kModeFiq);
    return e ? e : ReadLiveRegs(s, 0x1F00, &s->regs[29]);
}

int ReadCp15AtEntry(Tarn6State* s) {
    uint32_t* v = s->savedCp15;
    if (s->revision >= 1) {
        uint8_t out[6 * 5] = {};
        const int e = RunMacroOnce(s, kMacroReadFault, nullptr, 0, out, sizeof out);
        if (e) return e;
        v[kSavedR5Op0] = WordOfTransfer(out);
        v[kSavedR5Op1] = WordOfTransfer(out + 5);
        v[kSavedR6Op1] = WordOfTransfer(out + 10);
        v[kSavedR6Op0] = WordOfTransfer(out + 15);
        v[kSavedR15] = WordOfTransfer(out + 20);
        s->controlAtEntry = WordOfTransfer(out + 25);
        return 0;
    }
    int e = ReadR0After(s, 0xEE150F10, &v[kSavedR5Op0]);
    if (!e) e = ExecuteInstruction(s, 0xEE060F30);
    if (!e) e = ReadR0After(s, 0xEE160F30, &v[kSavedR6Op1]);
    if (!e) e = ReadR0After(s, 0xEE160F10, &v[kSavedR6Op0]);
    if (!e) e = ReadR0After(s, 0xEE1F0F1B, &v[kSavedR15]);
    if (!e) e = ReadR0After(s, 0xEE110F10, &s->controlAtEntry);
    return e;
}

// The data cache is on at entry: its geometry is read once and it is cleaned. A clean that could
// not be done, or a geometry the clean code cannot walk, is shown once as a warning and is
// otherwise no error: the core stays debuggable.
int CleanAtEntry(Tarn6State* s) {
    const int e = ReadCacheTypeAndClean(s);
    if (e != StatusCode(DriverStatus::kCacheOperationFailed) && e != StatusCode(DriverStatus::kCleanCodeNotWritten) &&
        !(e == StatusCode(DriverStatus::kUnsupported) && s->dcacheLine != -1))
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
    return 0;
}

}  // namespace

int ProcessDebugStateEntry(Tarn6State* s, uint32_t* pc, uint32_t* cpsr) {
    uint32_t dscr = 0;
    int e = ReadDebugStatus(s, &dscr);
    if (!e) dscr = (dscr | kDscrEntrySet) & ~kDscrEntryClear, e = WriteDebugControl(s, dscr);
    if (e) return e;
    if (s->regsValid) {
        // Stopped again after code the driver started: the cache keeps the first entry's state.
        e = ReadLiveRegs(s, 0x8000, pc);
        if (!e) e = ReadCpsr(s, cpsr);
        if (!e) e = WriteCpsr(s, kModeSupervisor);
        return e ? e : ClearBit31ThroughCoprocessor(s);
    }
    // Comms check: a word the core has not taken yet is sent again by the next write.
    uint32_t busy = 0;
    e = DCCSendWord(s, 0, &busy);
    if (e) return e;
    if (busy) s->dccResend = 1;
    e = WriteDebugControl(s, dscr & ~kDscrStartedByUs);
    if (!e) e = ReadCoreRegistersAtEntry(s);
    if (!e) e = WriteCpsr(s, kModeSystem);
    if (!e) e = ExecuteInstruction(s, insn::kDtrToR0);
    const bool fiq = (s->regs[kIndexCpsr] & 0x1F) == kModeFiqBits;
    if (!e && fiq) e = ReadFiqHighRegisters(s, true);
    if (!e) e = ReadBankedRegisters(s);
    if (!e && !fiq) e = ReadFiqHighRegisters(s, false);
    if (!e) e = ClearBit31ThroughCoprocessor(s);
    if (!e) e = ReadCp15AtEntry(s);
    if (e) return e;
    s->regsValid = 1;
    if (s->savedCp15[kSavedR15] & 0xF) {
        e = SetR0AndExecute(s, s->savedCp15[kSavedR15] & ~0xFu, 0xEE0F0F1B);
        if (e) return e;
    }
    *pc = s->regs[15];
    *cpsr = s->regs[kIndexCpsr];
    s->currentBigEndian = (s->controlAtEntry >> 7) & 1;
    return (s->controlAtEntry & kControlDataCache) ? CleanAtEntry(s) : 0;
}

int RestoreDebugState(Tarn6State* s) {
    const uint32_t* v = s->savedCp15;
    int e = 0;
    if (s->revision >= 1) {
        uint8_t block[4 * 5];
        const uint32_t words[4] = {v[kSavedR5Op0], v[kSavedR5Op1], v[kSavedR6Op0], v[kSavedR6Op1]};
        for (int i = 0; i < 4; ++i) TransferBytes(words[i], block + 5 * i);
        e = RunMacroOnce(s, kMacroWriteFault, block, sizeof block, nullptr, 0);
    } else {
        e = SetR0AndExecute(s, v[kSavedR5Op0], 0xEE050F10);
        if (!e) e = SetR0AndExecute(s, v[kSavedR6Op0], 0xEE060F10);
    }
    if (!e && (v[kSavedR15] & 0xF)) e = SetR0AndExecute(s, v[kSavedR15], 0xEE0F0F1B);
    if (!e) e = WriteBankedRegisters(s);
    if (e) return e;
    if (s->revision >= 1) {
        const uint32_t values[3] = {s->regs[0], s->regs[1], s->regs[15]};
        e = WriteCpsr(s, s->regs[kIndexCpsr]);
        if (!e) e = WriteLiveRegs(s, 0x8003, values);
    } else {
        const uint32_t values[2] = {s->regs[0], s->regs[15]};
        e = WriteLiveRegs(s, 0x0003, values);
        for (uint32_t i : {0xEE000ED0u, 0xEE001ED1u})
            if (!e) e = ExecuteInstruction(s, i);
        if (!e) e = WriteLiveRegs(s, 0x0002, &s->regs[1]);
        if (!e) e = WriteLiveRegs(s, 0x0001, &s->regs[kIndexCpsr]);
        for (uint32_t i : {0xE12FF000u, 0xEE100ED1u, insn::kPcFromR0, 0xEE100ED0u})
            if (!e) e = ExecuteInstruction(s, i);
        if (!e) e = RewriteScratchBreakpointUnits(s);
    }
    if (e) return e;
    s->regsValid = 0;
    return 0;
}

// Before a restart: code the debugger wrote may sit in the instruction cache.
int InvalidateAfterWrites(Tarn6State* s) {
    if (!s->memoryWritten) return 0;
    const int e = InvalidateICache(s);
    if (!e) s->memoryWritten = 0;
    return e;
}

// The code's input registers stay as the caller left them: the CPSR goes in through r1, which
// gets its value back after.
int StartCodeExecution(Tarn6State* s, uint32_t address, uint32_t cpsr) {
    if (s->running) return StatusCode(DriverStatus::kNotInDebugState);
    int e = InvalidateAfterWrites(s);
    uint32_t r1 = 0;
    if (!e) e = ExecuteInstructionAndRead(s, insn::RegToDtr(1), &r1);
    if (!e) e = WriteCpsr(s, cpsr);
    if (!e) e = ExecuteInstructionWithData(s, insn::DtrToReg(1), r1);
    if (!e) e = WriteLiveRegs(s, 0x8000, &address);
    return e ? e : RestartCore(s);
}

int TestForDebugStateEntry(Tarn6State* s, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                           uint32_t* cpsr) {
    uint32_t dscr = 0;
    int e = ReadDebugStatus(s, &dscr);
    if (e) return e;
    if (!(dscr & 1)) {
        *entered = 0;
        *cause = entrycode::kNotInDebugState;
        return 0;
    }
    s->running = 0;
    s->entryReason = static_cast<int32_t>((dscr >> 2) & 7);
    *entered = 1;
    *cause = s->entryReason == 0 ? entrycode::kEnteredOnRequest : entrycode::kEnteredByItself;
    *hit = s->entryReason == 2 ? 1 : 0;
    return ProcessDebugStateEntry(s, pc, cpsr);
}

int HaltExecution(Tarn6State* s, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    int e = TestForDebugStateEntry(s, entered, cause, hit, pc, cpsr);
    if (e || *entered) return e;
    e = RequestHalt(s);
    for (int i = 0; i < 10 && !e; ++i) {
        e = TestForDebugStateEntry(s, entered, cause, hit, pc, cpsr);
        if (*entered) break;
    }
    return e;
}

constexpr uint32_t kRestartWaitMs = 1000;

int RestartCore(Tarn6State* s) {
    const uint8_t conn = s->common.connectId;
    TAPOp_Error e;
    while ((e = ServerVersion >= 37 ? TarnTAP_AccessIR_nClks(conn, kIrRestart, 0, 1, 0)
                                    : TarnTAP_AccessIR_1Clk(conn, kIrRestart, 0, 0)) == pp::tapop::kErrBusy)
        pp::SleepMs(0);
    if (e != pp::tapop::kOk) return Failure(s, e);
    SelectionUnknown(s);
    // The restarted flag is polled for a bounded time, not a number of reads: on a slow host (or a
    // loaded server) ten reads can all come before the core has left debug state.
    const uint32_t start = pp::MonotonicMs();
    for (int i = 0;; ++i) {
        uint32_t dscr = 0;
        const int r = ReadDebugStatus(s, &dscr);
        if (r) return r;
        if (dscr & 2) {
            s->running = 1;
            return 0;
        }
        if (i >= 10 && pp::MonotonicMs() - start >= kRestartWaitMs) return StatusCode(DriverStatus::kRestartFailed);
    }
}

}  // namespace tarn6
