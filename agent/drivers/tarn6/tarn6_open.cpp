// Open and close of a Tarn6 core connection, and the family's generic-operations table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/common/dadcom.h"
#include "agent/drivers/common/krxcom.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/tapop.h"

using namespace tarn6;

namespace {

// Connects the agent's generic debug operations to one core. Initialise builds a Tarn6State, opens
// the connection, reads the revision, defines the macros and only then hands out the handle that
// the other operations take. A typical operation clears the last-error word through Begin, calls a
// helper working on the state, and records a failing status through Keep. Single-register access
// works on a cache in the state, while masked register access goes to the halted core;
// StartExecution puts the cache back before it restarts the core. Finalise undoes Initialise, and
// also serves as its clean-up after a failure part-way.
const DriverServices kNeutralServices{};

// Falls back to the neutral table when none was given, so callers test a single hook for null and
// never the table itself.
const DriverServices& Services(const Tarn6State* s) {
    return s->common.services ? *s->common.services : kNeutralServices;
}

// Clearing the word first means that whatever it holds afterwards belongs to this operation. The
// state is dereferenced at once, so the handle must be a live one; Finalise, which accepts an
// empty handle, calls State directly instead.
Tarn6State* Begin(DADDriverHandle h) {
    Tarn6State* s = State(h);
    s->common.lastError = DriverStatus::kOk;
    return s;
}

// Keeps a failing status in the last-error word; returns the status.
DriverStatus Keep(Tarn6State* s, DriverStatus status) {
    // A success does not touch the word, so an error that a helper stored during the same
    // operation is not wiped here.
    if (Failed(status)) s->common.lastError = status;
    return status;
}

// Declared ahead because Initialise calls it to release a half-built state.
DriverStatus Tarn6_Finalise(DADDriverHandle h);

// Works in two stages. Up to the opened connection, the first failure ends the call. After that,
// failures of the revision read, the macros and the wpbp hook are collected in `first` while the
// remaining set-up still runs, and are reported at the end. The handle is emptied on entry and
// filled in only on full success.
DriverStatus Tarn6_Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                              SCRMan** scrmanOut, uint32_t, uint32_t, DADDriverHandle* handleOut,
                              WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
                              const DriverServices* services) {
    handleOut->state = nullptr;
    // The argument checks come before the allocation, so these early returns have nothing to
    // release.
    if (family != 'A') return DriverStatus::kUnsupportedFamily;
    if (!HasTAPOpClient(services)) return DriverStatus::kNotInitialised;
    auto* s = new (std::nothrow) Tarn6State{};
    if (!s) return DriverStatus::kOutOfMemory;
    s->common.services = services;
    s->common.client = services->tapop;
    s->common.procDesc = *procDesc;
    s->tapPos = tapPos;
    s->agent = agent;
    s->hostif = hostif;
    s->monitorMode = monitorMode;
    const DriverAgentServices& a = Services(s).agent;
    const uint8_t order = a.targetByteOrder ? a.targetByteOrder() : 255;
    // Swaps 0 and 1 and passes anything else through: a reported 1 is stored as 0, a reported 0 as
    // 1, and the 255 used when the hook is absent stays 255.
    s->configuredBigEndian = order == 1 ? 0 : order == 0 ? 1 : order;
    s->currentBigEndian = s->configuredBigEndian;
    // The handle exists locally from here on so that the failure paths can pass it to Finalise.
    DADDriverHandle h{&s->common};

    SCRManImage image = SCRMan_ImageFromProcDesc(*procDesc);
    // The scan manager receives the address of this state's last-error word, so it must be
    // finalised before the state is deleted.
    DriverStatus e =
        AsDriverStatus(SCRMan_Initialise(&s->common.scrman, *s->common.client, &image, agent,
                                         const_cast<RDI_HostIF*>(hostif), &s->common.lastError, &Services(s).client));
    char name[64] = "";
    char type = ' ';
    if (!Failed(e) && a.getConfiguredDriver) e = AsDriverStatus(a.getConfiguredDriver(name, sizeof name, &type));
    const char* debugger = a.getConfiguredConnectionName ? a.getConfiguredConnectionName() : "Polyprobe";
    if (!Failed(e)) e = OpenConnection(s, name, debugger ? debugger : "Polyprobe");
    // Finalise tests for the connection and the scan manager before it releases them, so it can be
    // used whichever of the steps above failed.
    if (Failed(e)) {
        Tarn6_Finalise(h);
        return e;
    }
    *scrmanOut = s->common.scrman;
    // The manager is given the address of the connection number, not a copy; Finalise takes it
    // away again before closing the connection.
    SCRMan_SetConnectId(s->common.scrman, &s->common.connectId, nullptr);
    uint32_t id = 0;
    DriverStatus first = ReadChain32(s, kChainId, &id);
    // The low four bits of the identification word are the revision, so a word ending in hex 1
    // gives revision 1. A failed read counts as revision 0. This must be settled before
    // DefineMacros, which leaves the SPSR writes out of a macro for revision 0.
    s->revision = Failed(first) ? 0 : id & 15;
    s->common.chipRevision = s->revision;
    s->common.debugcellVersion = 0xFFFFFFFFu;
    const DriverStatus macros = DefineMacros(s);
    // The earliest failure wins: a macro error is taken over only when the revision read
    // succeeded.
    if (!Failed(first)) first = macros;
    // Noted before the hook runs, so that Finalise calls wpbpFinalise even when the hook itself
    // reports an error.
    s->wpbp = wpbpLocation;
    if (a.wpbpInitialise) {
        const int w = a.wpbpInitialise(wpbpLocation, procDesc, agent, s->common.scrman, h, &Tarn6_DADGenOp, nullptr,
                                       hostif, tapPos, s->common.connectId, 'A', monitorMode);
        if (!Failed(first)) first = AsDriverStatus(w);
    }
    uint32_t dscr = 0;
    e = ReadDebugStatus(s, &dscr);
    // Only bit 30 changes; the other bits go back as read. With a status of 0, monitor mode writes
    // 0 and the other mode writes 0x40000000.
    if (!Failed(e)) e = WriteDebugControl(s, monitorMode ? dscr & ~(1u << 30) : dscr | 1u << 30);
    // An error from the status read or the control write takes precedence over the one collected
    // in `first`.
    if (!Failed(e)) e = first;
    if (Failed(e)) {
        Tarn6_Finalise(h);
        return e;
    }
    *handleOut = h;
    return DriverStatus::kOk;
}

// The order matters: the wpbp part is finalised and the registers restored while the connection is
// open, then the connection is closed, and the state goes last because the scan manager was given
// addresses inside it. Statuses from the restore and the close are dropped, so the result is kOk
// even when the core no longer answers.
DriverStatus Tarn6_Finalise(DADDriverHandle h) {
    Tarn6State* s = State(h);
    // An empty handle, such as the one a failed Initialise leaves behind, is accepted and does
    // nothing.
    if (!s) return DriverStatus::kOk;
    const DriverAgentServices& a = Services(s).agent;
    if (s->wpbp && a.wpbpFinalise) a.wpbpFinalise(s->wpbp);
    // A core still halted gets its registers back and stays halted; a register cache never
    // loaded is not written. What the debugger wrote to memory is not left behind a stale
    // instruction cache for the next session's start.
    if (!s->running && s->regsValid && s->connected) {
        // Same order as in StartExecution: the invalidation first, then the registers.
        InvalidateAfterWrites(s);
        RestoreDebugState(s);
    }
    // Withdraws the address of the connection number before that connection is closed.
    if (s->common.scrman) SCRMan_SetConnectId(s->common.scrman, nullptr, nullptr);
    if (s->connected) {
        tapclient::RetryBusy([&] { return TAPOp_CloseConnection(*s->common.client, s->common.connectId); });
    }
    if (s->common.scrman) SCRMan_Finalise(s->common.scrman);
    delete s;
    return DriverStatus::kOk;
}

// Fills the read slot of the table, and the W form below the write slot, whose value pointer is
// const. The status also lands in the last-error word.
DriverStatus Tarn6_Unsupported(DADDriverHandle h, uint32_t, uint32_t*) {
    return Keep(Begin(h), DriverStatus::kUnsupported);
}
DriverStatus Tarn6_UnsupportedW(DADDriverHandle h, uint32_t, const uint32_t*) {
    return Keep(Begin(h), DriverStatus::kUnsupported);
}

// Talks to the core, not to the register cache. Bit n of the mask selects register n and the
// values are packed without gaps: mask 0x8001 puts r0 in values[0] and the pc in values[1].
DriverStatus Tarn6_ReadTarnRegs(DADDriverHandle h, uint32_t mask, uint32_t* values) {
    Tarn6State* s = Begin(h);
    return Keep(s, ReadLiveRegs(s, mask, values));
}
DriverStatus Tarn6_WriteTarnRegs(DADDriverHandle h, uint32_t mask, const uint32_t* values) {
    Tarn6State* s = Begin(h);
    return Keep(s, WriteLiveRegs(s, mask, values));
}

DriverStatus Tarn6_ReadMemoryWords(DADDriverHandle h, uint32_t a, uint32_t* b, uint32_t n, uint32_t m) {
    Tarn6State* s = Begin(h);
    return Keep(s, ReadMemoryWords(s, a, b, n, m));
}
DriverStatus Tarn6_WriteMemoryWords(DADDriverHandle h, uint32_t a, const uint32_t* b, uint32_t n, uint32_t m) {
    Tarn6State* s = Begin(h);
    return Keep(s, WriteMemoryWords(s, a, b, n, m));
}
// Bytes and halfwords share one narrow helper; the last argument is the unit size in bytes, 1 here
// and 2 for halfwords.
DriverStatus Tarn6_ReadMemoryBytes(DADDriverHandle h, uint32_t a, uint8_t* b, uint32_t n, uint32_t m) {
    Tarn6State* s = Begin(h);
    return Keep(s, ReadMemoryNarrow(s, a, b, n, m, 1));
}
DriverStatus Tarn6_WriteMemoryBytes(DADDriverHandle h, uint32_t a, const uint8_t* b, uint32_t n, uint32_t m) {
    Tarn6State* s = Begin(h);
    return Keep(s, WriteMemoryNarrow(s, a, b, n, m, 1));
}
DriverStatus Tarn6_ReadMemoryHalfwords(DADDriverHandle h, uint32_t a, uint16_t* b, uint32_t n, uint32_t m) {
    Tarn6State* s = Begin(h);
    return Keep(s, ReadMemoryNarrow(s, a, b, n, m, 2));
}
DriverStatus Tarn6_WriteMemoryHalfwords(DADDriverHandle h, uint32_t a, const uint16_t* b, uint32_t n, uint32_t m) {
    Tarn6State* s = Begin(h);
    return Keep(s, WriteMemoryNarrow(s, a, b, n, m, 2));
}

// Each step runs only if the one before it succeeded, so a core whose registers could not be put
// back is not restarted.
DriverStatus Tarn6_StartExecution(DADDriverHandle h, uint8_t, uint32_t) {
    Tarn6State* s = Begin(h);
    if (s->running) return DriverStatus::kNotInDebugState;
    DriverStatus e = InvalidateAfterWrites(s);
    if (!Failed(e)) e = RestoreDebugState(s);
    if (!Failed(e)) e = RestartCore(s);
    uint32_t dscr = 0;
    // The status is read again after the restart, so the write that sets bit 27 carries the other
    // bits as they are now.
    if (!Failed(e)) e = ReadDebugStatus(s, &dscr);
    if (!Failed(e)) e = WriteDebugControl(s, dscr | 1u << 27);
    return Keep(s, e);
}

DriverStatus Tarn6_StartCodeExecution(DADDriverHandle h, uint32_t address, uint32_t, uint32_t cpsr) {
    Tarn6State* s = Begin(h);
    return Keep(s, StartCodeExecution(s, address, cpsr));
}

// This slot returns a plain int, so the kept status is converted with StatusCode.
int Tarn6_TestForDebugStateEntry(DADDriverHandle h, uint32_t, uint32_t* entered, uint32_t* cause, uint32_t* hit,
                                 uint32_t* pc, uint32_t* cpsr) {
    Tarn6State* s = Begin(h);
    return StatusCode(Keep(s, TestForDebugStateEntry(s, entered, cause, hit, pc, cpsr)));
}

DriverStatus Tarn6_HaltExecution(DADDriverHandle h, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                                 uint32_t* cpsr) {
    Tarn6State* s = Begin(h);
    return Keep(s, HaltExecution(s, entered, cause, hit, pc, cpsr));
}

// Puts the cached registers back without restarting the core.
DriverStatus Tarn6_WriteBackRegisters(DADDriverHandle h) {
    Tarn6State* s = Begin(h);
    return Keep(s, RestoreDebugState(s));
}

// Served from the cache without any scan, so it needs a cache that has been loaded and an index
// inside it. On refusal the caller's value is left untouched.
DriverStatus Tarn6_ReadTarnReg(DADDriverHandle h, uint32_t index, uint32_t* value) {
    Tarn6State* s = Begin(h);
    if (!s->regsValid || index >= static_cast<uint32_t>(kCachedRegisters)) return Keep(s, DriverStatus::kUnsupported);
    *value = s->regs[index];
    return DriverStatus::kOk;
}

// Changes the cache alone; the core gets the value when RestoreDebugState next runs, from
// StartExecution, WriteBackRegisters or Finalise.
DriverStatus Tarn6_WriteTarnReg(DADDriverHandle h, uint32_t index, uint32_t value) {
    Tarn6State* s = Begin(h);
    if (index >= static_cast<uint32_t>(kCachedRegisters)) return Keep(s, DriverStatus::kUnsupported);
    // A revision-0 core cannot write its SPSRs in debug state: the value would be shown and never
    // reach the core.
    if (s->revision == 0 && IsSpsrIndex(index)) return DriverStatus::kRegisterReadOnly;
    s->regs[index] = value;
    return DriverStatus::kOk;
}

// Revision 1 and later: after a first word, the captures go in runs of one macro each while words
// keep coming (the core refills the channel between two captures of a run).
DriverStatus ReadCommsRuns(Tarn6State* s, uint32_t* buffer, uint32_t maxWords, uint32_t* count) {
    constexpr uint32_t kRun = 16;
    // Starting `got` at 1 only lets the loop begin. It ends after a run without a single valid
    // word or when the buffer is full: with 40 words of room and 1 already taken, the runs are at
    // most 16, 16 and 7 captures.
    for (uint32_t got = 1; got != 0 && *count < maxWords;) {
        const uint32_t times = std::min(kRun, maxWords - *count);
        // Five bytes per capture, 80 for the longest run.
        uint8_t results[5 * kRun];
        if (const DriverStatus e = CaptureCommsWords(s, times, results); Failed(e)) return e;
        got = 0;
        // Bit 0 of a capture marks it as valid and the word sits above it. Empty captures are
        // skipped and the rest packed: valid, empty, valid with *count at 1 fills buffer[1] and
        // buffer[2].
        for (uint32_t i = 0; i < times; ++i)
            if (results[5 * i] & 1) buffer[*count + got++] = WordOfTransfer(results + 5 * i);
        *count += got;
    }
    return DriverStatus::kOk;
}

DriverStatus Tarn6_ReadDCCData(DADDriverHandle h, uint32_t* buffer, uint32_t maxWords, uint32_t* count) {
    Tarn6State* s = Begin(h);
    *count = 0;
    // A poll takes every word the core has ready, up to the room given: the channel's words come
    // in runs (a request, a block read), which then cost one poll, not one each. An empty channel
    // costs the first read alone.
    uint32_t valid = 0;
    // Must return before the first read, which would otherwise take a word from the channel with
    // nowhere to put it.
    if (maxWords == 0) return DriverStatus::kOk;
    if (const DriverStatus e = DCCReceiveWord(s, buffer, &valid); Failed(e)) return Keep(s, e);
    *count = valid;
    // Revision 0 goes on to the loop below, which reads one word at a time until a read comes back
    // empty or the room is used up.
    if (valid && s->revision >= 1) return Keep(s, ReadCommsRuns(s, buffer, maxWords, count));
    while (valid && *count < maxWords) {
        // Words taken before a failure stay in the buffer and in *count.
        if (const DriverStatus e = DCCReceiveWord(s, buffer + *count, &valid); Failed(e)) return Keep(s, e);
        *count += valid;
    }
    return DriverStatus::kOk;
}

// A full channel is not an error: the call returns kOk and *sent says how many words went. With
// three words and the second refused, *sent is 1.
DriverStatus Tarn6_WriteDCCData(DADDriverHandle h, const uint32_t* words, uint32_t count, uint32_t* sent) {
    Tarn6State* s = Begin(h);
    *sent = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t busy = 0;
        // A pending repeat of the last word goes ahead of new ones. The call ends after that one
        // attempt, and the repeated word is not added to *sent; if the channel is busy, the flag
        // stays set for the next call.
        if (s->dccResend) {
            const DriverStatus e = DCCSendWord(s, s->dccLastSent, &busy);
            if (Failed(e)) return Keep(s, e);
            if (!busy) s->dccResend = 0;
            return DriverStatus::kOk;
        }
        const DriverStatus e = DCCSendWord(s, words[i], &busy);
        if (Failed(e)) return Keep(s, e);
        if (busy) return DriverStatus::kOk;
        // Remembered only once the word has been accepted, as this is the word a repeat sends.
        s->dccLastSent = words[i];
        ++*sent;
    }
    return DriverStatus::kOk;
}

// Sets bit 27, reads one word and throws it away, then clears the bit. The last write uses the
// status read at the start, so other bits return to their earlier values, while bit 27 ends up
// clear even if it was set before. The pending repeat is dropped in any case.
DriverStatus Tarn6_ResetDCC(DADDriverHandle h) {
    Tarn6State* s = Begin(h);
    uint32_t dscr = 0, word = 0, valid = 0;
    DriverStatus e = ReadDebugStatus(s, &dscr);
    if (!Failed(e)) e = WriteDebugControl(s, dscr | 1u << 27);
    if (!Failed(e)) e = DCCReceiveWord(s, &word, &valid);
    if (!Failed(e)) e = WriteDebugControl(s, dscr & ~(1u << 27));
    s->dccResend = 0;
    return Keep(s, e);
}

DriverStatus Tarn6_CheckSingleStepSupport(DADDriverHandle h) { return Keep(Begin(h), DriverStatus::kUnsupported); }

DriverStatus Tarn6_GetMaxTransferSizes(DADDriverHandle h, MaxTransferSizes* sizes) {
    // Called just to clear the last-error word; the limits are constants and the core is not
    // asked.
    Begin(h);
    *sizes = MaxTransferSizes{1024, 1024, 1024, 1024, 1024, 1024, 0};
    return DriverStatus::kOk;
}

DriverStatus Tarn6_SetVectorCatch(DADDriverHandle h, uint32_t bits) {
    Tarn6State* s = Begin(h);
    uint32_t dscr = 0;
    DriverStatus e = ReadDebugStatus(s, &dscr);
    if (Failed(e)) return Keep(s, e);
    // The catch bits occupy bits 16 to 23. The mask 0xDF drops bit 5 of the request along with
    // anything above bit 7, so a request of 0xFF becomes 0x00DF0000.
    dscr = (dscr & ~0x00FF0000u) | (bits & 0xDF) << 16;
    if (s->revision >= 1) return Keep(s, WriteDebugControl(s, dscr));
    // Revision 0 does not get the value by scan: it goes into r0 and an instruction run on the
    // core passes it on. That uses up the live r0 and needs a halted core, since WriteLiveRegs
    // refuses a running one.
    e = WriteLiveRegs(s, 1, &dscr);
    if (!Failed(e)) e = ExecuteInstruction(s, 0xEE000E11);
    return Keep(s, e);
}

// The common test-logic reset; the reset also clears the core's chain selection, which this driver
// keeps a note of.
DriverStatus Tarn6_AssertTestLogicResetBit(DADDriverHandle h, uint32_t milliseconds) {
    const DriverStatus e = DADCom_AssertTestLogicResetBit(h, milliseconds);
    // Done even if the reset reported a failure. Forgetting needlessly costs a few scans, whereas
    // a stale note would let SelectChain skip a selection the core needs.
    SelectionUnknown(State(h));
    return e;
}

// Stands in the table for SetBreakOnReset, ClearBreakOnReset and ReinstateAfterReset, which
// succeed here without doing anything.
DriverStatus Tarn6_Zero(DADDriverHandle h) {
    Begin(h);
    return DriverStatus::kOk;
}

DriverStatus Tarn6_ReadCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t a, uint8_t b,
                                  uint8_t flags, uint32_t* value) {
    Tarn6State* s = Begin(h);
    return Keep(s, ReadCPRegister(s, cp, reg, word, a, b, flags, value));
}

DriverStatus Tarn6_WriteCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t a, uint8_t b,
                                   uint8_t flags, const uint32_t* value) {
    Tarn6State* s = Begin(h);
    return Keep(s, WriteCPRegister(s, cp, reg, word, a, b, flags, value));
}

DriverStatus Tarn6_IsCacheTypeValid(DADDriverHandle h, uint32_t type, uint32_t* flag) {
    Begin(h);
    *flag = type <= 1 ? 1 : 0;
    return DriverStatus::kOk;
}

DriverStatus Tarn6_GetMemoryControllerType(DADDriverHandle h, uint32_t* type) {
    Begin(h);
    *type = 2;
    return DriverStatus::kOk;
}

// Reports the driver's own note without scanning the core. It does not call Begin, so polling it
// leaves the error of the previous operation readable.
DriverStatus Tarn6_IsProcessorRunning(DADDriverHandle h, uint32_t* running) {
    *running = State(h)->running;
    return DriverStatus::kOk;
}

DriverStatus Tarn6_GetBreakDetails(DADDriverHandle h, uint8_t, uint32_t, uint32_t* watchUnits, uint32_t* breakUnits,
                                   uint32_t* first) {
    Tarn6State* s = Begin(h);
    uint32_t id = 0;
    // Read afresh because Initialise keeps just the revision bits. An identification word ending
    // in 0x5201 gives 5 breakpoint units and 2 watchpoint units; revision 0 reports no watchpoint
    // units, whatever its field says.
    const DriverStatus e = ReadChain32(s, kChainId, &id);
    if (Failed(e)) return Keep(s, e);
    *breakUnits = (id >> 12) & 15;
    *watchUnits = s->revision >= 1 ? (id >> 8) & 15 : 0;
    *first = kFirstBreakpointUnit;
    return DriverStatus::kOk;
}

// Unit records: seven register values, then seven changed flags; registers 0 (address), 4
// (control) and 6 (a value ORed into addresses below 32 MB). The agent's breakpoint manager
// numbers the watchpoint units from 0 and the breakpoint units from 16 (the first breakpoint
// unit GetBreakDetails reports): unit 16 + n is breakpoint unit n (CRm n), unit n below 16
// watchpoint unit n. The control register is cleared, the value register written, then the
// control register: by the driver itself, or by a code sequence that the debugger's module server
// runs for it when it has registered itself as the agent's proxy (its answer is the result).
DriverStatus Tarn6_SetBreak(DADDriverHandle h, uint32_t unit, const uint32_t values[7]) {
    Tarn6State* s = Begin(h);
    // The array bound in the signature is not enforced, as the parameter is a plain pointer: the
    // caller must supply 14 words, the flags directly after the values.
    const uint32_t* changed = values + 7;
    // With none of the three registers in use here changed, the unit is left alone and no scan is
    // spent.
    if (!changed[0] && !changed[4] && !changed[6]) return DriverStatus::kOk;
    const bool breakpoint = unit >= kFirstBreakpointUnit;
    const uint32_t crm = breakpoint ? unit - kFirstBreakpointUnit : unit;
    // The unit number is ORed into the low four bits of the instructions, so 16 or more would
    // spill into the next field. Unit 18 gives 2; unit 40 gives 24 and is refused.
    if (crm > 15) return Keep(s, DriverStatus::kUnsupported);
    // Bits 12 to 15 of the three instructions hold 0, 1 and 2, a separate register for each of the
    // three data words when the proxy runs them as one sequence.
    RDI_Word code[3] = {(breakpoint ? 0xEE000EF0u : 0xEE000EB0u) | crm, (breakpoint ? 0xEE001ED0u : 0xEE001E90u) | crm,
                        (breakpoint ? 0xEE002EF0u : 0xEE002EB0u) | crm};
    // The shift gives zero exactly for addresses below 0x02000000. With values[6] at 0x04000000,
    // address 0x8000 becomes 0x04008000, while 0x02000000 stays as it is.
    const uint32_t address = (values[0] >> 25) == 0 ? values[0] | values[6] : values[0];
    // The leading 0 switches the unit off, so it cannot match on the old control setting together
    // with the new address.
    RDI_Word data[3] = {0, address, values[4]};
    int proxied = 0;
    if (WriteRegistersThroughProxy(Services(s).agent, s->agent, 3, data, code, &proxied)) {
        // The note of the unit's value follows the hardware: here, as on the direct path below, it
        // changes only after the writes have succeeded.
        if (proxied == 0 && breakpoint && crm < kScratchBreakpointUnits) s->scratchUnitValues[crm] = address;
        return AsDriverStatus(proxied);
    }
    for (int i = 0; i < 3; ++i) {
        DriverStatus e = ExecuteInstructionWithData(s, insn::kDtrToR0, data[i]);
        // On this path each data word arrives in r0 just before its instruction, so the register
        // field is cleared to make all three read r0.
        if (!Failed(e)) e = ExecuteInstruction(s, code[i] & ~0xF000u);
        if (Failed(e)) return Keep(s, e);
    }
    if (breakpoint && crm < kScratchBreakpointUnits) s->scratchUnitValues[crm] = address;
    return DriverStatus::kOk;
}

}  // namespace

// clang-format off
const DADGenOp Tarn6_DADGenOp = {
    .Initialise = Tarn6_Initialise,
    .Finalise = Tarn6_Finalise,
    .ReadStopgateRegister = Tarn6_Unsupported,
    .WriteStopgateRegister = Tarn6_UnsupportedW,
    .ReadTarnRegs = Tarn6_ReadTarnRegs,
    .WriteTarnRegs = Tarn6_WriteTarnRegs,
    .ReadMemoryWords = Tarn6_ReadMemoryWords,
    .WriteMemoryWords = Tarn6_WriteMemoryWords,
    .ReadMemoryBytes = Tarn6_ReadMemoryBytes,
    .WriteMemoryBytes = Tarn6_WriteMemoryBytes,
    .ReadMemoryHalfwords = Tarn6_ReadMemoryHalfwords,
    .WriteMemoryHalfwords = Tarn6_WriteMemoryHalfwords,
    .StartExecution = Tarn6_StartExecution,
    .StartCodeExecution = Tarn6_StartCodeExecution,
    .SetLogging = DADCom_SetLogging,
    .IndicateDownloadInProgress = DADCom_IndicateDownloadInProgress,
    .ReadIOBit = DADCom_ReadIOBit,
    .WriteIOBit = DADCom_WriteIOBit,
    .WriteSystemResetBit = DADCom_WriteSystemResetBit,
    .AssertTestLogicResetBit = Tarn6_AssertTestLogicResetBit,
    .HaltExecution = Tarn6_HaltExecution,
    .ReadDCCData = Tarn6_ReadDCCData,
    .WriteDCCData = Tarn6_WriteDCCData,
    .ResetDCC = Tarn6_ResetDCC,
    .CheckSingleStepSupport = Tarn6_CheckSingleStepSupport,
    .GetMaxTransferSizes = Tarn6_GetMaxTransferSizes,
    .SetVectorCatch = Tarn6_SetVectorCatch,
    .ProvideBPHALState = DADCom_ProvideBPHALState,
    .ReadTarnReg = Tarn6_ReadTarnReg,
    .WriteTarnReg = Tarn6_WriteTarnReg,
    .WriteBackRegisters = Tarn6_WriteBackRegisters,
    .TestForDebugStateEntry = Tarn6_TestForDebugStateEntry,
    .ReadPrivateFlags = DADCom_ReadPrivateFlags,
    .WritePrivateFlags = DADCom_WritePrivateFlags,
    .SetBreakOnReset = Tarn6_Zero,
    .ClearBreakOnReset = Tarn6_Zero,
    .GetChipType = DADCom_GetChipType,
    .ReadCPRegister = Tarn6_ReadCPRegister,
    .WriteCPRegister = Tarn6_WriteCPRegister,
    .IsCacheTypeValid = Tarn6_IsCacheTypeValid,
    .GetMemoryControllerType = Tarn6_GetMemoryControllerType,
    .LogString = DADCom_LogString,
    .ReinstateAfterReset = Tarn6_Zero,
    .IsProcessorRunning = Tarn6_IsProcessorRunning,
    .GetBreakDetails = Tarn6_GetBreakDetails,
    .SetBreak = Tarn6_SetBreak,
    .KRXInitialise = ICEKRXCom_Initialise,
    .KRXFinalise = ICEKRXCom_Finalise,
    .KRXAccessReg = ICEKRXCom_AccessReg,
};
// clang-format on
