// The Vireo family's generic-operations table: each slot clears the last-error word and runs the
// driver's operation on the connection state.
#include <cstdio>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/common/dadcom.h"
#include "agent/drivers/common/krxcom.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_jtag.h"
#include "agent/drivers/vireo/vireo_state.h"

using namespace vireo;

namespace {

// Shared entry step of most slots: turns the handle into the state and clears the last-error word.
// Paths that return kOk directly leave the word at the value written here.
VireoState* Begin(DADDriverHandle h) {
    VireoState* s = State(h);
    s->common.lastError = DriverStatus::kOk;
    return s;
}

// Does not go through Begin, because the handle is only an output here and there is no state to
// clear yet. The two unnamed words are accepted to fit the slot's signature and dropped.
DriverStatus VR_Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                           SCRMan** scrmanOut, uint32_t, uint32_t, DADDriverHandle* handleOut,
                           WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
                           const DriverServices* services) {
    return Initialise(tapPos, agent, procDesc, family, scrmanOut, handleOut, wpbpLocation, hostif, monitorMode,
                      services);
}

DriverStatus VR_Finalise(DADDriverHandle h) { return Finalise(h); }

// Refuses without writing through the pointer, so a caller must not read its buffer after this
// status. The variants below differ only in the parameter types their slots need.
DriverStatus VR_Unsupported(DADDriverHandle h, uint32_t, uint32_t*) {
    return Keep(Begin(h), DriverStatus::kUnsupported);
}
DriverStatus VR_UnsupportedW(DADDriverHandle h, uint32_t, const uint32_t*) {
    return Keep(Begin(h), DriverStatus::kUnsupported);
}
DriverStatus VR_UnsupportedMask(DADDriverHandle h, uint32_t, uint32_t*) {
    return Keep(Begin(h), DriverStatus::kUnsupported);
}
DriverStatus VR_UnsupportedMaskW(DADDriverHandle h, uint32_t, const uint32_t*) {
    return Keep(Begin(h), DriverStatus::kUnsupported);
}
// Fills the CheckSingleStepSupport slot: the refusal is itself the answer to the question.
DriverStatus VR_NoHardwareStep(DADDriverHandle h) { return Keep(Begin(h), DriverStatus::kUnsupported); }

// The width code of the cache table's notes about an access: 3 words, 2 halfwords, 1 bytes.
constexpr uint32_t WidthCode(unsigned size) { return size == 4 ? 3 : size; }

// A memory access between the cache table's notes before and after it.
template <typename F>
DriverStatus Noted(VireoState* s, uint32_t write, const void* data, uint32_t address, uint32_t bytes, unsigned size,
                   F&& access) {
    // The table and each of its two hooks are optional and tested separately. With none present
    // the access runs bare and its own status is the result.
    const cp15FunctionTable* table = CacheTable(s);
    // A failing note stops the operation before memory is touched. The final flag is not computed
    // like the one after the access: a halfword read passes width code 2 with flag 0 here and 2
    // with flag 1 below, while a byte write passes 1 with flag 1 both times.
    if (table && table->InformAboutNextAction)
        if (const DriverStatus e = table->InformAboutNextAction(s->common.cp15Context, write, data, address, bytes,
                                                                WidthCode(size), write && size == 1 ? 1 : 0);
            Failed(e))
            return e;
    // The status is held rather than returned, so that the note below goes out after a failed
    // access too.
    const DriverStatus e = access();
    // A failure of this note replaces the access's own status; otherwise the access's status is
    // returned.
    if (table && table->InformAboutLastAction)
        if (const DriverStatus last = table->InformAboutLastAction(s->common.cp15Context, write, data, address, bytes,
                                                                   WidthCode(size), size != 4 ? 1 : 0);
            Failed(last))
            return last;
    return e;
}

// Shared body of the three read slots. `count` is in elements and is turned into bytes for the
// cache notes: 3 halfwords are announced as 6 bytes. The last argument is ignored.
template <typename T, unsigned Size>
DriverStatus VR_Read(DADDriverHandle h, uint32_t address, T* buffer, uint32_t count, uint32_t) {
    VireoState* s = Begin(h);
    // The limit follows the element size and is tested before `count * Size` is computed. An empty
    // transfer is refused, not treated as a successful no-op.
    if (count == 0 || count > (Size == 4 ? kMaxReadWords : Size == 2 ? kMaxHalfwords : kMaxBytes))
        return Keep(s, DriverStatus::kUnsupported);
    // Memory is reached only while the core is held in debug state, so the request is refused
    // before the cache table hears of it.
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    return Keep(s, Noted(s, 0, buffer, address, count * Size, Size,
                         [&] { return ReadMemory(s, address, buffer, count, Size); }));
}

// Mirror of VR_Read with write set to 1 in the notes. Words have a write limit of their own, while
// halfwords and bytes share theirs with reads.
template <typename T, unsigned Size>
DriverStatus VR_Write(DADDriverHandle h, uint32_t address, const T* data, uint32_t count, uint32_t) {
    VireoState* s = Begin(h);
    if (count == 0 || count > (Size == 4 ? kMaxWriteWords : Size == 2 ? kMaxHalfwords : kMaxBytes))
        return Keep(s, DriverStatus::kUnsupported);
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    return Keep(
        s, Noted(s, 1, data, address, count * Size, Size, [&] { return WriteMemory(s, address, data, count, Size); }));
}

// Fits ReadMemory to the callback that the vector simulation takes: one element of 4 bytes. It
// bypasses Noted, so the cache table is not told of these reads.
DriverStatus ReadWordForSimulation(VireoState* s, uint32_t address, uint32_t* word) {
    return ReadMemory(s, address, word, 1, 4);
}

bool IsDataAbort(DriverStatus e) { return e == DriverStatus::kDataAbort || e == DriverStatus::kDataAbortWithDetails; }

// Builds the vector lines of this start and writes the Overwrite-memory words, reading each back.
DriverStatus PrepareVectors(VireoState* s, VectorLines* lines) {
    // The settings are refreshed first so that the lines are built from current values.
    RefreshVectorSettings(s);
    DriverStatus e = BuildVectorLines(s, lines);
    // Index 0 is the low table and 1 the high one. The loop condition also carries the status, so
    // a failed build skips both tables and a failure on the low one leaves the high one unwritten.
    for (int t = 0; t < 2 && !Failed(e); ++t) {
        if (!lines->hasOverwrite[t]) continue;
        const uint32_t table = t == 0 ? kLowTable : kHighTable;
        uint32_t back = 0;
        e = WriteMemory(s, table, &lines->overwrite[t], 1, 4);
        // The read-back catches a write that reports success but does not stick, as at an address
        // backed by ROM.
        if (!Failed(e)) e = ReadMemory(s, table, &back, 1, 4);
        if (!Failed(e) && back != lines->overwrite[t]) e = DriverStatus::kVectorWriteFailed;
    }
    // An abort from any step above, building the lines included, is reported as a vector failure,
    // so the caller does not take it for an abort of an access it asked for. Other errors pass
    // unchanged.
    return IsDataAbort(e) ? DriverStatus::kVectorWriteFailed : e;
}

// The full start. The order matters: work that reads or writes target memory comes first, then the
// program's state goes back, then the restart command. An error on the way returns with `running`
// still 0, so the connection continues to count as stopped.
DriverStatus StartExecution(VireoState* s) {
    if (s->running) return DriverStatus::kNotInDebugState;
    // The value is kept in the state, and the test below depends on it, so this read has to come
    // first.
    if (DriverStatus e = ReadCP(s, 15, 13, 0, 16, 29, 1, &s->startProcessId); Failed(e)) return e;
    const uint32_t pc = s->regs[kCopyPc];
    // A start exactly at the base of either vector table, with process ID zero, has its first
    // instruction simulated on the register copy. Any other pc, such as kLowTable + 4, skips this.
    if (s->startProcessId == 0 && (pc == kLowTable || pc == kHighTable)) {
        const DriverStatus e = SimulateVectorInstruction(
            s->regs, [s](uint32_t address, uint32_t* word) { return ReadWordForSimulation(s, address, word); });
        if (Failed(e)) return e;
    }
    VectorLines lines;
    // The result is held back on purpose: SwapProcessId must run whether or not the vectors could
    // be prepared. If both fail, the swap's error is the one returned.
    const DriverStatus prepared = PrepareVectors(s, &lines);
    if (DriverStatus e = SwapProcessId(s, false); Failed(e)) return e;
    if (Failed(prepared)) return prepared;
    // The program's saved registers go back after the last memory access of the start: reading a
    // Shadow table or writing an Overwrite word may abort, and an abort in debug state records
    // its fault in the core's fault status and address.
    if (DriverStatus e = RestoreCache(s); Failed(e)) return e;
    if (DriverStatus e = LoadVectorLines(s, lines.address[0], lines.address[1], lines.lines[0], lines.lines[1], false);
        Failed(e))
        return e;
    // Last step that can fail. The state is marked as running only once the restart has gone out.
    if (DriverStatus e = SendRegisters(s, kCmdRestart, false); Failed(e)) return e;
    s->running = 1;
    s->continuationValid = false;
    return DriverStatus::kOk;
}

DriverStatus VR_StartExecution(DADDriverHandle h, uint8_t, uint32_t) {
    VireoState* s = Begin(h);
    return Keep(s, StartExecution(s));
}

// The short start: no vector lines, process ID swap or cache restore, and SendRegisters gets true
// where the full start passes false. `continuationValid` is left as it was.
DriverStatus VR_StartCodeExecution(DADDriverHandle h, uint32_t, uint32_t, uint32_t) {
    VireoState* s = Begin(h);
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    const DriverStatus e = SendRegisters(s, kCmdRestart, true);
    if (!Failed(e)) s->running = 1;
    return Keep(s, e);
}

// Copies the recorded stop and asks nothing of the core, so it is called only once entry has been
// confirmed.
void Report(const VireoState* s, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    *cause = s->stop.cause;
    *hit = s->stop.watchHit;
    *pc = s->stop.pc;
    *cpsr = s->stop.cpsr;
}

// A poll, returning a plain status number instead of a DriverStatus. When the core has not
// entered, only `entered` and `cause` are written; the other three outputs keep whatever the
// caller had in them.
int VR_TestForDebugStateEntry(DADDriverHandle h, uint32_t, uint32_t* entered, uint32_t* cause, uint32_t* hit,
                              uint32_t* pc, uint32_t* cpsr) {
    VireoState* s = Begin(h);
    bool in = false;
    const DriverStatus e = TestForEntry(s, &in);
    *entered = in ? 1 : 0;
    if (in)
        Report(s, cause, hit, pc, cpsr);
    else
        *cause = entrycode::kNotInDebugState;
    return StatusCode(Keep(s, e));
}

DriverStatus VR_HaltExecution(DADDriverHandle h, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                              uint32_t* cpsr) {
    VireoState* s = Begin(h);
    bool in = false;
    // Tested before any halt is requested: a core that has already stopped, say at a breakpoint,
    // is then reported with its own cause and not asked to halt again.
    DriverStatus e = TestForEntry(s, &in);
    if (!Failed(e) && !in) {
        e = RequestHalt(s);
        // A wait that ends without error and without entry is not turned into a failure here. The
        // caller sees it as `entered` 0 with the not-in-debug-state cause.
        if (!Failed(e)) e = WaitForDebugEntry(s, &in);
    }
    *entered = in ? 1 : 0;
    if (in)
        Report(s, cause, hit, pc, cpsr);
    else
        *cause = entrycode::kNotInDebugState;
    return Keep(s, e);
}

DriverStatus VR_WriteBackRegisters(DADDriverHandle h) {
    VireoState* s = Begin(h);
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    // The handler takes the registers and enters again: its new report is taken at once, so the
    // register copy stays valid and the next message meets a handler waiting for it.
    const StopRecord stop = s->stop;
    DriverStatus e = SendRegisters(s, kCmdWriteBack, true);
    if (!Failed(e)) {
        bool entered = false;
        // Raised before the wait, as after a start, because the handler has left its waiting
        // point. This function does not lower it itself.
        s->running = 1;
        e = WaitForDebugEntry(s, &entered);
        // Unlike a halt request, a write-back must end in a new entry, so silence becomes an
        // error.
        if (!Failed(e) && !entered) e = DriverStatus::kHandlerNoAnswer;
    }
    // Put back on failure too: the debugger should go on seeing why the program stopped, not the
    // entry caused by this exchange.
    s->stop = stop;
    return Keep(s, e);
}

// Uses State, not Begin, so polling does not erase the last error of an earlier operation. It
// returns the driver's own flag without asking the core.
DriverStatus VR_IsProcessorRunning(DADDriverHandle h, uint32_t* running) {
    *running = State(h)->running;
    return DriverStatus::kOk;
}

// The register copy is 37 words; any other index is refused rather than read or written past it.
DriverStatus VR_ReadTarnReg(DADDriverHandle h, uint32_t index, uint32_t* value) {
    VireoState* s = Begin(h);
    // Reading also needs a valid copy, which writing below does not ask for. The highest index
    // accepted is 36.
    if (!s->regsValid || index >= kRegisterCopyWords) return Keep(s, DriverStatus::kUnsupported);
    *value = s->regs[index];
    return DriverStatus::kOk;
}

// Changes the copy only. The core gets the value when the registers are next sent, by a write-back
// or a start.
DriverStatus VR_WriteTarnReg(DADDriverHandle h, uint32_t index, uint32_t value) {
    VireoState* s = Begin(h);
    if (index >= kRegisterCopyWords) return Keep(s, DriverStatus::kUnsupported);
    s->regs[index] = value;
    return DriverStatus::kOk;
}

DriverStatus VR_ReadCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t a, uint8_t b,
                               uint8_t origin, uint32_t* value) {
    VireoState* s = Begin(h);
    // Coprocessor registers, like memory, are reached only while the core is stopped; the write
    // below keeps the same rule.
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    return Keep(s, ReadCP(s, cp, reg, word, a, b, origin, value));
}

DriverStatus VR_WriteCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t a, uint8_t b,
                                uint8_t origin, const uint32_t* value) {
    VireoState* s = Begin(h);
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    return Keep(s, WriteCP(s, cp, reg, word, a, b, origin, value));
}

DriverStatus VR_IsCacheTypeValid(DADDriverHandle h, uint32_t type, uint32_t* flag) {
    VireoState* s = Begin(h);
    const cp15FunctionTable* table = CacheTable(s);
    // A missing table and a table without this entry are treated alike, and `flag` is then left
    // unwritten.
    if (!table || !table->IsCacheTypeValid) return Keep(s, DriverStatus::kUnsupported);
    *flag = table->IsCacheTypeValid(s->common.cp15Context, type);
    return DriverStatus::kOk;
}

DriverStatus VR_GetMemoryControllerType(DADDriverHandle h, uint32_t* type) {
    VireoState* s = Begin(h);
    const cp15FunctionTable* table = CacheTable(s);
    // Same rule as above: the entry is optional, and a refusal leaves `type` unwritten.
    if (!table || !table->MemoryControllerType) return Keep(s, DriverStatus::kUnsupported);
    *type = table->MemoryControllerType(s->common.cp15Context);
    return DriverStatus::kOk;
}

DriverStatus VR_SetVectorCatch(DADDriverHandle h, uint32_t bits) {
    VireoState* s = Begin(h);
    return Keep(s, SetVectorCatch(s, bits));
}

// Reports the very limits that VR_Read and VR_Write enforce, so a caller splitting transfers by
// them is not refused for size. Change a limit through its constant and both sides stay in step.
DriverStatus VR_GetMaxTransferSizes(DADDriverHandle h, MaxTransferSizes* sizes) {
    Begin(h);
    *sizes = MaxTransferSizes{kMaxReadWords, kMaxWriteWords, kMaxHalfwords, kMaxHalfwords, kMaxBytes, kMaxBytes, 0};
    return DriverStatus::kOk;
}

// Accepts the request and does nothing beyond clearing the last error. It serves the
// break-on-reset slots and ReinstateAfterReset.
DriverStatus VR_Zero(DADDriverHandle h) {
    Begin(h);
    return DriverStatus::kOk;
}

// Answers from constants without asking the core. SetBreak uses the same kFirstBreakUnit to tell
// instruction units from data units.
DriverStatus VR_GetBreakDetails(DADDriverHandle h, uint8_t, uint32_t, uint32_t* watchUnits, uint32_t* breakUnits,
                                uint32_t* first) {
    Begin(h);
    *watchUnits = kWatchUnits;
    *breakUnits = kBreakUnits;
    *first = kFirstBreakUnit;
    return DriverStatus::kOk;
}

// Runs the `n` unit-writing instructions with the data words in r0 and r1: through the code
// sequence the debugger's module server hands back to the agent when it has registered itself as
// the agent's proxy (its answer, unchanged, is the result), else on the core through the handler.
// A monitor-mode connection has no handler: without the proxy a unit that is to stay off is left
// as the target's monitor keeps it, and one to be turned on cannot be.
DriverStatus WriteBreakUnit(VireoState* s, uint32_t n, uint32_t* data, uint32_t* instructions, bool on) {
    // Holds the proxy's answer, and is used only when the call reports that the proxy took the
    // work.
    int proxied = 0;
    if (WriteRegistersThroughProxy(AgentServices(s), s->agent, n, data, instructions, &proxied))
        return AsDriverStatus(proxied);
    if (s->monitorMode) return on ? DriverStatus::kNotInDebugState : DriverStatus::kOk;
    return ExecuteInstructionSequence(s, n, data, nullptr, n, instructions);
}

// Unit records: seven wanted values, then their seven dirty flags. Units 0 and 1 are the data
// breakpoints (sharing one control register), 2 and 3 the instruction breakpoints.
DriverStatus SetBreak(VireoState* s, uint32_t unit, const uint32_t values[7]) {
    // The flags follow directly after the seven values, so `values` must point at 14 words
    // although the parameter says 7.
    const uint32_t* dirty = values + 7;
    // Only values 0, 4 and 6 are used below, so a change in any other is accepted without touching
    // the core. This comes before the unit check: an unchanged record returns kOk whatever its
    // unit number.
    if (!dirty[0] && !dirty[4] && !dirty[6]) return DriverStatus::kOk;
    if (unit > 3) return DriverStatus::kUnsupported;
    // A monitor-mode connection may set units while the program runs, since it does not depend on
    // the debug handler.
    if (s->running && !s->monitorMode) return DriverStatus::kNotInDebugState;
    uint32_t address = values[0];
    // Addresses below 32 MB are relocated by the process ID, so the unit must match the relocated
    // one. With values[6] at 0x04000000, address 0x8000 becomes 0x04008000, while 0x02000000 and
    // above stay as given.
    if (address < 0x02000000) address |= values[6];
    const uint32_t control = values[4];
    if (unit >= kFirstBreakUnit) {
        uint32_t insn = unit == 2 ? 0xEE0E0F18 : 0xEE0E0F19;
        // Address and enable share one word, with bit 0 as the enable. Address 0x8002 with control
        // 1 gives 0x8003, and with control 0 it gives 0x8002, which turns the unit off.
        uint32_t data = (address & ~1u) | (control & 1);
        return WriteBreakUnit(s, 1, &data, &insn, (control & 1) != 0);
    }
    // Each data unit owns two bits of the shared control word: bits 0-1 for unit 0, bits 2-3 for
    // unit 1.
    const uint32_t shift = unit == 0 ? 0 : 2;
    // Replaces this unit's bits and keeps its neighbour's, which is why the word is remembered in
    // the state. With the word at 0b0010, unit 1 and control 1, the result is 0b0110 and unit 0 is
    // unchanged.
    s->dataBreakControl = (s->dataBreakControl & ~(3u << shift)) | (control & 3) << shift;
    // Instructions and data pair up by index: the address goes first and the shared control
    // second, so a unit is not enabled before its new address is in place.
    uint32_t insns[2] = {unit == 0 ? 0xEE0E0F10u : 0xEE0E0F13u, 0xEE0E1F14u};
    uint32_t data[2] = {address, s->dataBreakControl};
    // Whether the request turns something on is judged from this unit's bits alone, not from the
    // combined word, which may still enable the other unit.
    return WriteBreakUnit(s, 2, data, insns, (control & 3) != 0);
}

DriverStatus VR_SetBreak(DADDriverHandle h, uint32_t unit, const uint32_t values[7]) {
    VireoState* s = Begin(h);
    return Keep(s, SetBreak(s, unit, values));
}

// The comms channel serves only a monitor-mode connection.
DriverStatus VR_ReadDCCData(DADDriverHandle h, uint32_t* buffer, uint32_t maxWords, uint32_t* count) {
    // The count is zeroed before the mode test, so a refused call also reports no words.
    // VR_WriteDCCData does the same with `sent`.
    VireoState* s = Begin(h);
    *count = 0;
    if (!s->monitorMode) return Keep(s, DriverStatus::kUnsupported);
    return Keep(s, ReceiveWords(s, buffer, maxWords, count));
}

DriverStatus VR_WriteDCCData(DADDriverHandle h, const uint32_t* words, uint32_t count, uint32_t* sent) {
    VireoState* s = Begin(h);
    *sent = 0;
    if (!s->monitorMode) return Keep(s, DriverStatus::kUnsupported);
    return Keep(s, SendWords(s, words, count, sent));
}

DriverStatus VR_ResetDCC(DADDriverHandle h) {
    VireoState* s = Begin(h);
    if (!s->monitorMode) return Keep(s, DriverStatus::kUnsupported);
    // Goes straight to the link and clears only its receive register.
    return Keep(s, s->link->ClearReceiveRegister());
}

// The trace macrocell beside the core: a connection of its own on the core's TAP that leaves the
// driver image's KRX instruction selected; the common operations then reach its registers.
DriverStatus VR_KRXInitialise(uint8_t tapPos, DAD_AgentState*, const ppd::ProcDesc* procDesc, uint32_t, KRXHandle* out,
                              const DriverServices* services) {
    // Cleared before the checks, so a refusal below leaves a handle with a null context and not
    // stale contents.
    out->context = nullptr;
    // Must precede the use of `services->tapop` at the end, which is dereferenced without a
    // further test.
    if (!HasTAPOpClient(services)) return DriverStatus::kNotInitialised;
    const JtagInstructions ir = ReadJtagInstructions(procDesc);
    // A processor description that gives no such instruction means the macrocell cannot be
    // reached, and this is told apart from missing services by its status.
    if (ir.krx == kNoInstruction) return DriverStatus::kUnsupported;
    return ICEKRXCom_OpenOnInstruction(*services->tapop, tapPos, procDesc, ir.irLength, ir.krx, out);
}

}  // namespace

// clang-format off
const DADGenOp Vireo_DADGenOp = {
    .Initialise = VR_Initialise,
    .Finalise = VR_Finalise,
    .ReadStopgateRegister = VR_Unsupported,
    .WriteStopgateRegister = VR_UnsupportedW,
    .ReadTarnRegs = VR_UnsupportedMask,  // the register copy is read one by one
    .WriteTarnRegs = VR_UnsupportedMaskW,
    .ReadMemoryWords = VR_Read<uint32_t, 4>,
    .WriteMemoryWords = VR_Write<uint32_t, 4>,
    .ReadMemoryBytes = VR_Read<uint8_t, 1>,
    .WriteMemoryBytes = VR_Write<uint8_t, 1>,
    .ReadMemoryHalfwords = VR_Read<uint16_t, 2>,
    .WriteMemoryHalfwords = VR_Write<uint16_t, 2>,
    .StartExecution = VR_StartExecution,
    .StartCodeExecution = VR_StartCodeExecution,
    .SetLogging = DADCom_SetLogging,
    .IndicateDownloadInProgress = DADCom_IndicateDownloadInProgress,
    .ReadIOBit = DADCom_ReadIOBit,
    .WriteIOBit = DADCom_WriteIOBit,
    .WriteSystemResetBit = DADCom_WriteSystemResetBit,
    .AssertTestLogicResetBit = DADCom_AssertTestLogicResetBit,
    .HaltExecution = VR_HaltExecution,
    .ReadDCCData = VR_ReadDCCData,
    .WriteDCCData = VR_WriteDCCData,
    .ResetDCC = VR_ResetDCC,
    .CheckSingleStepSupport = VR_NoHardwareStep,
    .GetMaxTransferSizes = VR_GetMaxTransferSizes,
    .SetVectorCatch = VR_SetVectorCatch,
    .ProvideBPHALState = DADCom_ProvideBPHALState,
    .ReadTarnReg = VR_ReadTarnReg,
    .WriteTarnReg = VR_WriteTarnReg,
    .WriteBackRegisters = VR_WriteBackRegisters,
    .TestForDebugStateEntry = VR_TestForDebugStateEntry,
    .ReadPrivateFlags = DADCom_ReadPrivateFlags,
    .WritePrivateFlags = DADCom_WritePrivateFlags,
    .SetBreakOnReset = VR_Zero,
    .ClearBreakOnReset = VR_Zero,
    .GetChipType = DADCom_GetChipType,
    .ReadCPRegister = VR_ReadCPRegister,
    .WriteCPRegister = VR_WriteCPRegister,
    .IsCacheTypeValid = VR_IsCacheTypeValid,
    .GetMemoryControllerType = VR_GetMemoryControllerType,
    .LogString = DADCom_LogString,
    .ReinstateAfterReset = VR_Zero,
    .IsProcessorRunning = VR_IsProcessorRunning,
    .GetBreakDetails = VR_GetBreakDetails,
    .SetBreak = VR_SetBreak,
    .KRXInitialise = VR_KRXInitialise,
    .KRXFinalise = ICEKRXCom_Finalise,
    .KRXAccessReg = ICEKRXCom_AccessReg,
};
// clang-format on
