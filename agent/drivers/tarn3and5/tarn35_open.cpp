// Open and close of a Tarn3 or Tarn5 core connection (the generic Initialise and Finalise),
// the Debugcell debug control register, and the generic-operations table.
#include <algorithm>
#include <cstring>
#include <new>

#include "agent/drivers/common/dadcom.h"
#include "agent/drivers/common/krxcom.h"
#include "agent/drivers/cp15_registry.h"
#include "agent/drivers/cp15_table.h"
#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/breakunits.h"
#include "agent/drivers/tarn3and5/debugcell_regs.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;

namespace {

// The driver image describes a coprocessor-15 register bank.
bool HasCp15Bank(const ppd::ProcDesc& pd) {
    ppd::BankTable banks = pd.Banks();
    // The count is tested before bank 15 is asked for, because index 15 exists only in a table of
    // at least 16 entries.
    return banks && banks.Count() >= 16 && banks.Bank(15);
}

// Encodes bundles 1 to 12 once, each as a whole data-bus image holding one instruction, so that
// running one later needs no field work. It needs the scan manager, the chain lengths and the
// field descriptions, so it runs after the family's Initialise has succeeded.
void SetUpBundles(DADDriverState* s) {
    const uint32_t L = s->dataBusLength;
    const uint32_t nop = s->pd().Nop();
    // The position in this array is the bundle number. Entry 0 is a filler that the loop never
    // uses, and the order must match the kB constants. The NOP stands twice because one of the two
    // also gets the signal bit.
    const uint32_t values[13] = {0,
                                 nop,
                                 nop,
                                 insn::kLoadR1R14,
                                 insn::kStoreR1R14WB,
                                 insn::kLoadByteR1,
                                 insn::kStoreByteR1,
                                 insn::kLoadHalfR1,
                                 insn::kStoreHalfR1,
                                 insn::kMrsCpsrR1,
                                 insn::kMsrCpsrR1,
                                 insn::kMrsSpsrR1,
                                 insn::kMsrSpsrR1};
    for (int b = 1; b <= 12; ++b) {
        s->bundles[b].Reset(L);
        s->bundles[b].wholeWord = 1;
        SetField(s->common.scrman, s->bundles[b], s->instrField, values[b], L);
        if (b == kBNopFlagged) SetSignal(s->common.scrman, s->bundles[b], s->signalField, 1, L);
    }
    // The work images get their length here; users such as AccessStopgateRegister and
    // DataGroupScan only clear and refill them. They are shared by the whole connection, so each
    // use overwrites the last.
    for (ChainImage* im : {&s->instrWork, &s->dataWork, &s->dataWork2, &s->dataReadBack}) im->Reset(L);
    s->stopgateWork.Reset(s->stopgateLength);
    s->stopgateReadBack.Reset(s->stopgateLength);
}

// The break-unit state goes with the driver state: code the close runs after releasing it (a cache
// restore) can set breakpoints again.
void FreeState(DADDriverState* s) {
    Tarn35_ReleaseBreakUnits(s);
    delete s;
}

}  // namespace

// Declared early because the failure path of Tarn3and5_Initialise calls it ahead of its
// definition.
DriverStatus Tarn3and5_Finalise(DADDriverHandle h);

namespace tarn35 {

// Reads or writes one Debugcell register through a single chain image that holds the data, the
// register number and a write flag. The value pointer is read in both directions, since its
// content fills the data field even for a read, so it must always point to a readable word.
DriverStatus AccessStopgateRegister(DADDriverState* s, uint32_t reg, uint32_t* value, bool write) {
    DriverStatus r = SCSelect_SelectStopgateScanChain(s->common.scselect);
    if (Failed(r)) return r;
    // Register numbers run from 0 to 7. The test follows the chain selection, so a refused number
    // still leaves the stopgate chain selected.
    if (reg > 7) return Store(s->Scan(), DriverStatus::kUnsupported);
    ppd::RegisterDecoder dec = s->pd().Map().Decoder();
    ChainImage& img = s->stopgateWork;
    img.Clear();
    img.bitReversed = 0;
    const uint32_t L = s->stopgateLength;
    SetField(s->common.scrman, img, SCRMan_FieldFromNode(dec.T()), *value, L);
    SetField(s->common.scrman, img, SCRMan_FieldFromNode(dec.Q()), 0, L);
    SetField(s->common.scrman, img, SCRMan_FieldFromNode(dec.S()), reg, L);
    SetSignal(s->common.scrman, img, SCRMan_FieldFromNode(dec.P()), write ? 1 : 0, L);
    ScanCtx c = s->Scan();
    // For a write this one scan is the whole access. For a read it only presents the register
    // number with the write flag clear, and the closing 1 is held back for the second scan.
    if (Failed(r = ScanW(c, img.First40(), static_cast<uint8_t>(img.bitReversed), static_cast<uint8_t>(L), 0,
                         write ? 1 : 0)))
        return r;
    if (write) return DriverStatus::kOk;
    // The same image goes out a second time, and now the bits coming back are kept. They hold the
    // contents of the register named by the first scan.
    ScanData40 tdo{};
    if (Failed(
            r = ScanRW(c, img.First40(), static_cast<uint8_t>(img.bitReversed), &tdo, static_cast<uint8_t>(L), 0, 1)))
        return r;
    // The captured 40 bits go into an image of their own, low word first, so that the data field
    // can be extracted with the same field description that was used to place it.
    ChainImage& rb = s->stopgateReadBack;
    rb.Clear();
    rb.words[0] = tdo.low;
    rb.words[1] = tdo.high;
    *value = ExtractField(s->common.scrman, rb.words.data(), rb.words.size(), SCRMan_FieldFromNode(dec.T()));
    return DriverStatus::kOk;
}

}  // namespace tarn35

// Writes register 0 with 0x10 in monitor mode and 0 otherwise. A nonzero whole sends the scan
// without a mask, as the open does; zero adds the mask, as the reinstatement after a reset does.
DriverStatus Tarn3and5_WriteDebugControl(DADDriverHandle h, uint32_t whole) {
    DADDriverState* s = State(h);
    DriverStatus r = SCSelect_SelectStopgateScanChain(s->common.scselect);
    if (Failed(r)) return r;
    ppd::RegisterDecoder dec = s->pd().Map().Decoder();
    ChainImage& img = s->stopgateWork;
    img.Clear();
    const uint32_t L = s->stopgateLength;
    SetField(s->common.scrman, img, SCRMan_FieldFromNode(dec.T()), s->monitorMode ? 0x10 : 0, L);
    SetField(s->common.scrman, img, SCRMan_FieldFromNode(dec.Q()), 0, L);
    SetField(s->common.scrman, img, SCRMan_FieldFromNode(dec.S()), 0, L);
    SetSignal(s->common.scrman, img, SCRMan_FieldFromNode(dec.P()), 1, L);
    // Within the 40-bit scan this mask has bit 4 set, the one data bit this function ever sets,
    // and bits 32 to 37 in the high word.
    const ScanData40 mask{0x10, 0x3F};
    return ScanW(s->Scan(), img.First40(), static_cast<uint8_t>(img.bitReversed), static_cast<uint8_t>(L), 0, 1,
                 whole ? nullptr : &mask);
}

// Opens a connection in a fixed order: plain state, fields from the processor description, the
// family driver, the prebuilt scans, the debug control register, coprocessor 15, two macros and
// the download thread. Up to the family's Initialise a failure frees the state directly; after it,
// a failure goes through the full close.
DriverStatus Tarn3and5_Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                                  SCRMan** scrmanOut, uint32_t word1, uint32_t word2, DADDriverHandle* handleOut,
                                  WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
                                  const DriverServices* services) {
    // Cleared before the first test, so every early return leaves the caller with a null handle.
    handleOut->state = nullptr;
    if (!HasTAPOpClient(services)) return DriverStatus::kNotInitialised;
    auto* s = new (std::nothrow) DADDriverState{};
    if (!s) return DriverStatus::kOutOfMemory;
    const TarnDadOp* table = Tarn35_FamilyTableFor(family);
    if (!table) {
        FreeState(s);
        return DriverStatus::kUnsupportedFamily;
    }
    s->common.familyTable = table;
    s->common.services = &Tarn35_Services(services);
    s->common.client = services->tapop;
    s->common.macro = &s->macroBlocks;
    s->common.procDesc = *procDesc;
    s->tapPos = tapPos;
    s->agent = agent;
    s->family = family;
    s->hostif = hostif;
    s->monitorMode = monitorMode;
    // A lazy flag of 1 means that the macro still has to be defined; EnsureDefined looks at it on
    // first use.
    std::fill(std::begin(s->lazy), std::end(s->lazy), 1u);
    // The first debug entry counts as coming from user code, so ProcessEntry saves the full
    // register state instead of taking its short path.
    s->lastRestartUserCode = 1;
    s->downloadLimit = 128;
    ppd::ExtensionTable ext = procDesc->Extension();
    // Only the low byte of the second word is kept, and 0 stands for a description without that
    // word.
    s->systemSpeedVariant = (ext && ext.HasSecondWord()) ? static_cast<uint8_t>(ext.SecondWord() & 0xFF) : 0;
    s->readOffset = procDesc->RegisterReadOffset();
    s->clocksAfterInstruction = procDesc->ClocksAfterInstruction();
    // Marks all saved words as not yet read. SaveRegisters replaces the ones it covers at the
    // first entry from user code.
    std::fill(std::begin(s->saved), std::end(s->saved), kNeverRead);

    ppd::CoreMap map = procDesc->Map();
    ppd::RegisterDecoder dec = map.Decoder();
    s->stopgateLength = dec ? static_cast<uint8_t>(dec.Chain().Bits()) : 0;
    s->dataBusLength = static_cast<uint8_t>(map.DataBusChain().Bits());
    s->dataField = SCRMan_FieldFromNode(map.Field(ppd::kDataField));
    ppd::FieldNode instr = map.Field(ppd::kInstructionField);
    // A description without a separate instruction field sends instructions through the data
    // field.
    s->instrField = instr ? SCRMan_FieldFromNode(instr) : s->dataField;
    s->signalField = SCRMan_FieldFromNode(map.Field(ppd::kBreakpointSignalField));
    // Array A describes where registers appear when they are read, array B where they are placed
    // when they are written. The order of the nodes is the order of registers within one scan, and
    // an empty list makes the register code fall back to one value per scan in the data field.
    for (auto [arr, out] :
         {std::pair{procDesc->NodeArrayA(), &s->fieldsA}, std::pair{procDesc->NodeArrayB(), &s->fieldsB}}) {
        // A register mask has 16 bits, so more than 16 fields in one scan could never be filled.
        uint32_t n = std::min<uint32_t>(arr.Count(), 16);
        for (uint32_t i = 0; i < n; ++i) out->push_back(SCRMan_FieldFromNode(arr.Node(i)));
    }
    // A null table means no coprocessor-15 support, and each later use tests for it.
    s->common.cp15 = HasCp15Bank(*procDesc) ? DAD_Cp15TableFor(family, procDesc->Flags1()) : nullptr;

    // The handle points at the common part of the state and exists before the caller gets it,
    // because the family and coprocessor-15 code receive it while the open is still running.
    DADDriverHandle self{&s->common};
    // The transfer size starts at the default and keeps it unless the family's Initialise writes
    // another value.
    uint32_t revision = 0, dcVersion = 0, comms = kCommsTransferWords;
    DriverStatus r = table->Initialise(tapPos, procDesc, agent, word1, &s->common.familyContext, word2, &self,
                                       &Tarn3and5_DADGenOp, &s->common, &s->common.scselect, &s->common.scrman,
                                       wpbpLocation, hostif, &revision, &dcVersion, &comms, monitorMode);
    s->common.chipRevision = revision;
    s->common.debugcellVersion = dcVersion;
    s->commsSize = comms;
    // The family may have created its context before it failed, so the context is closed if
    // present. The full close is not used here because the bundles and work images it would need
    // for writing registers back have not been set up yet.
    if (Failed(r)) {
        if (s->common.familyContext) table->Finalise(s->common.familyContext);
        FreeState(s);
        return r;
    }
    *scrmanOut = s->common.scrman;
    s->wpbp = wpbpLocation ? *wpbpLocation : nullptr;
    SetUpBundles(s);
    // Needs the scan manager, the array A fields and the read offset, all of which are final by
    // now.
    PlanCaptures(s);

    // From here on the close undoes everything, including leaving debug state if the core is in
    // it. It also frees the state, so s must not be touched after a call to fail.
    auto fail = [&](DriverStatus status) {
        Tarn3and5_Finalise(self);
        handleOut->state = nullptr;
        return status;
    };
    if (Failed(r = Tarn3and5_WriteDebugControl(self, 1))) return fail(r);
    char name[256];
    char type = ' ';
    // A return of 0 means that a driver name was found. A table for that chip and revision
    // replaces the family's choice; without a match the earlier choice stays. This has to precede
    // the Initialise call below, so that the context belongs to the table that is finally used.
    if (Tarn35_GetConfiguredDriver(*s->common.services, name, sizeof name, &type) == 0) {
        if (const cp15FunctionTable* chipTable = DAD_Cp15TableForChip(name, revision)) s->common.cp15 = chipTable;
    }
    // A table may come without an Initialise entry, in which case the context stays as it is and
    // the open goes on.
    if (s->common.cp15 && s->common.cp15->Initialise &&
        Failed(r = s->common.cp15->Initialise(&s->common.cp15Context, s->common.familyContext, s->common.scrman, agent,
                                              self, &Tarn3and5_DADGenOp, s->common.connectId, s->common.scselect,
                                              procDesc, revision, hostif)))
        return fail(r);
    if (Failed(r = DefineMacro6(s))) return fail(r);
    if (Failed(r = DefineMacro20(s))) return fail(r);
    // The thread starts last, when the state is complete, and the caller receives the handle only
    // if this step succeeds too.
    if (Failed(r = StartDownloadThread(s))) return fail(r);
    *handleOut = self;
    return DriverStatus::kOk;
}

// Closes a connection from the outside in: the download thread, the break units, the core itself,
// coprocessor 15, the family context and finally the state. It also serves as the clean-up of a
// half-finished open, so each optional part is tested before use. A null handle counts as closed
// already.
DriverStatus Tarn3and5_Finalise(DADDriverHandle h) {
    DADDriverState* s = State(h);
    if (!s) return DriverStatus::kOk;
    // The thread is stopped before anything else is taken down, because the steps below release
    // what the connection is built on.
    StopDownloadThread(s);
    Tarn35_ReleaseBreakUnits(s);
    const TarnDadOp* t = s->ftab();
    void* f = s->fctx();
    uint32_t inDebug = 0;
    // A failed query counts as not being in debug state, and then the core is left as it is.
    if (f && !Failed(t->IsInDebugState(f, &inDebug)) && inDebug) {
        uint32_t pc = s->saved[kIdxPC], cpsr = s->saved[kIdxCPSR], r0 = s->saved[0];
        if (s->common.cp15 && s->common.cp15->RestoreCacheBeforeLeavingDebugState)
            s->common.cp15->RestoreCacheBeforeLeavingDebugState(s->common.cp15Context);
        // Only one of the two bits alone selects a special state. J alone leaves the PC unchanged,
        // Wren alone adds the Wren correction, and neither or both add the Tarn correction. The
        // same two tests are passed on below, so with both bits set the family sees two zeros.
        const bool j = (cpsr & kJBit) != 0, w = (cpsr & kWrenBit) != 0;
        if (j && !w) {
        } else if (w && !j) {
            pc += s->pd().WrenCloseCorrection();
        } else {
            pc += s->pd().TarnCloseCorrection();
        }
        // The write-back needs the core in debug state, so it comes before leaving. Its result is
        // ignored, since a close carries on whatever happens.
        RestoreRegisters(s, pc);
        t->LeaveDebugStateOnClose(f, j && !w, w && !j, r0, pc);
    }
    // The context is tested as well as the table, because an open that failed early can arrive
    // here with a table chosen but no context made.
    if (s->common.cp15 && s->common.cp15->Finalise && s->common.cp15Context)
        s->common.cp15->Finalise(s->common.cp15Context);
    // The family context goes after coprocessor 15, which was given that context when it was
    // opened.
    if (f) t->Finalise(f);
    FreeState(s);
    return DriverStatus::kOk;
}

// ---- Debugcell registers ----

static DriverStatus Tarn3and5_ReadDCCData(DADDriverHandle h, uint32_t* buffer, uint32_t maxWords, uint32_t* count) {
    // The three DCC calls clear the last error and pass their arguments unchanged to the family
    // table. No limit is applied here, so the counts reach the family as the caller gave them.
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    return s->ftab()->ReadDCCData(s->fctx(), buffer, maxWords, count);
}

static DriverStatus Tarn3and5_WriteDCCData(DADDriverHandle h, const uint32_t* words, uint32_t count, uint32_t* sent) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    return s->ftab()->WriteDCCData(s->fctx(), words, count, sent);
}

static DriverStatus Tarn3and5_ResetDCC(DADDriverHandle h) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    return s->ftab()->ResetDCC(s->fctx());
}

// Refused unless the description's flags announce vector catch.
static DriverStatus Tarn3and5_SetVectorCatch(DADDriverHandle h, uint32_t bits) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    if (!(s->pd().Flags3() & ppd::kFlags3VectorCatch)) return Store(s->Scan(), DriverStatus::kUnsupported);
    // The register number is not fixed; it comes from the processor description's extension table.
    // Only the low eight bits of the request are written, so 0x1FF becomes 0xFF.
    uint32_t reg = s->pd().Extension().EntryByte(2, 1);
    uint32_t v = bits & 0xFF;
    return Tarn3and5_DADGenOp.WriteStopgateRegister(h, reg, &v);
}

// ---- execution control ----

namespace {

// Finishes a debug entry that has already been detected. After user code it saves the whole core
// state. After code started by StartCodeExecution it leaves the saved state alone, so the user's
// registers survive the run, and reports only the PC and the CPSR.
DriverStatus ProcessEntry(DADDriverState* s, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    const TarnDadOp* t = s->ftab();
    void* f = s->fctx();
    // Undoes the step mode that Restart switched on, using the old mode that Restart stored.
    if (s->lastSingleStep && t->SetSingleStepMode) t->SetSingleStepMode(f, s->savedSingleStep, nullptr);
    t->GetWatchpointHit(f, hit);
    t->GetEntryPC(f, pc);
    uint32_t r0 = 0;
    t->GetEntryR0(f, &r0);
    DriverStatus r;
    if (s->lastRestartUserCode) {
        if (Failed(r = SaveRegisters(s, r0, *pc))) return r;
        // The cache is preserved only after the registers are in the saved state. If this fails
        // the entry is reported as failed, although the registers are already saved.
        if (s->common.cp15 && s->common.cp15->PreserveCacheOnDebugStateEntry &&
            Failed(r = s->common.cp15->PreserveCacheOnDebugStateEntry(s->common.cp15Context)))
            return Store(s->Scan(), r);
        *cpsr = s->saved[kIdxCPSR];
        return DriverStatus::kOk;
    }
    // r1 is fetched first because ReadCPSR carries the CPSR through it. Both r0 and r1 are then
    // written back, so the core again holds what the finished code left in them.
    uint32_t r1 = 0;
    DADDriverHandle g{&s->common};
    if (Failed(r = Tarn3and5_ReadTarnRegs(g, 0x2, &r1))) return r;
    if (Failed(r = ReadCPSR(s, cpsr))) return r;
    uint32_t regs[2] = {r0, r1};
    return Tarn3and5_WriteTarnRegs(g, 0x3, regs);
}

// Shared end of both ways to start the core. With user set, the caches and all saved registers are
// put back; otherwise only the PC is loaded and the other registers stay as the caller prepared
// them.
DriverStatus Restart(DADDriverState* s, uint32_t pc, uint32_t r0, uint32_t cpsr, bool user, uint8_t sync,
                     uint32_t step) {
    DriverStatus r = RequireDebugState(s);
    if (Failed(r)) return r;
    s->common.lastError = DriverStatus::kOk;
    const TarnDadOp* t = s->ftab();
    if (user && s->common.cp15 && s->common.cp15->RestoreCacheBeforeLeavingDebugState &&
        Failed(r = s->common.cp15->RestoreCacheBeforeLeavingDebugState(s->common.cp15Context)))
        return Store(s->Scan(), r);
    // The previous mode is kept in savedSingleStep for ProcessEntry to put back at the next entry.
    if (step && t->SetSingleStepMode && Failed(r = t->SetSingleStepMode(s->fctx(), 1, &s->savedSingleStep)))
        return Store(s->Scan(), r);
    pc += s->pd().RestartPcCorrection();
    if (user) {
        if (Failed(r = RestoreRegisters(s, pc))) return Store(s->Scan(), r);
    } else {
        // Bit 0 is dropped only for the register load, so 0x8001 is loaded as 0x8000, while
        // RestartExecution still gets the complete corrected value.
        uint32_t p = pc & ~1u;
        if (Failed(r = Tarn3and5_WriteTarnRegs(DADDriverHandle{&s->common}, 0x8000, &p))) return Store(s->Scan(), r);
    }
    // Recorded only once the preparation has succeeded. ProcessEntry and both entry tests depend
    // on these values to tell which kind of run has ended.
    s->lastSingleStep = step;
    s->lastRestartUserCode = user ? 1 : 0;
    s->lastSync = sync;
    return t->RestartExecution(s->fctx(), r0, pc, cpsr, user ? 1 : 0, sync);
}

}  // namespace

// Starts from the saved state, so changes made with WriteTarnReg take effect here.
static DriverStatus Tarn3and5_StartExecution(DADDriverHandle h, uint8_t sync, uint32_t step) {
    DADDriverState* s = State(h);
    return Restart(s, s->saved[kIdxPC], s->saved[0], s->saved[kIdxCPSR], true, sync, step);
}

static DriverStatus Tarn3and5_StartCodeExecution(DADDriverHandle h, uint32_t address, uint32_t step, uint32_t cpsr) {
    DADDriverState* s = State(h);
    DADDriverHandle g{&s->common};
    uint32_t regs[2] = {};
    // WriteCPSR overwrites r1, so r0 and r1 are read before it and written back after it. The
    // saved user state is not involved.
    DriverStatus r = Tarn3and5_ReadTarnRegs(g, 0x3, regs);
    if (!Failed(r)) r = WriteCPSR(s, cpsr);
    if (!Failed(r)) r = Tarn3and5_WriteTarnRegs(g, 0x3, regs);
    if (Failed(r)) return r;
    return Restart(s, address, regs[0], cpsr, false, 0, step);
}

// Polls for a debug entry and returns 0 when the poll itself worked, whether or not the core has
// stopped. The cause is set to all ones first and gets its real value only after the entry has
// been processed, so a failure in between leaves entered at 1 without a cause.
static int Tarn3and5_TestForDebugStateEntry(DADDriverHandle h, uint32_t syncCancelled, uint32_t* entered,
                                            uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    DADDriverState* s = State(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    *cause = 0xFFFFFFFFu;
    // A core that is already in debug state has no new entry to report, so the call is refused.
    // After a reset this test is skipped until the first entry has been seen.
    if (!s->freshAfterReset) {
        uint32_t in = 0;
        s->ftab()->IsInDebugState(s->fctx(), &in);
        if (in) return StatusCode(Store(s->Scan(), DriverStatus::kUnsupported));
    }
    // An entry code or a status in one int.
    const int r = s->ftab()->TestForDebugStateEntry(s->fctx(), s->lastRestartUserCode, syncCancelled);
    if (r == entrycode::kNotInDebugState) {
        *entered = 0;
        *cause = entrycode::kNotInDebugState;
        return 0;
    }
    // A value that is neither an entry code nor "not in debug state" is a status and goes back
    // unchanged.
    if (!entrycode::IsEntry(r)) return r;
    *entered = 1;
    s->freshAfterReset = 0;
    const DriverStatus st = ProcessEntry(s, hit, pc, cpsr);
    if (Failed(st)) return StatusCode(st);
    *cause = static_cast<uint32_t>(r);
    return 0;
}

// Success does not prove that the core stopped: if it did not, the call returns kOk with entered
// at 0, so callers must test entered.
static DriverStatus Tarn3and5_HaltExecution(DADDriverHandle h, uint32_t* entered, uint32_t* cause, uint32_t* hit,
                                            uint32_t* pc, uint32_t* cpsr) {
    DADDriverState* s = State(h);
    *entered = 0;
    *cause = entrycode::kNotInDebugState;
    // An entry code or a status in one int.
    const int r = s->ftab()->HaltExecution(s->fctx(), s->lastRestartUserCode);
    if (r == entrycode::kNotInDebugState) return DriverStatus::kOk;
    if (!entrycode::IsEntry(r)) return AsDriverStatus(r);
    *entered = 1;
    s->freshAfterReset = 0;
    DriverStatus st = ProcessEntry(s, hit, pc, cpsr);
    // Saving the registers works on the data-bus chain, so the stopgate chain is selected again
    // before returning.
    if (!Failed(st)) st = SCSelect_SelectStopgateScanChain(s->common.scselect);
    if (Failed(st)) return st;
    *cause = static_cast<uint32_t>(r);
    return DriverStatus::kOk;
}

// Probes by asking for step mode 0, so the test itself never turns stepping on. Whatever error the
// family gives is reported as kUnsupported.
static DriverStatus Tarn3and5_CheckSingleStepSupport(DADDriverHandle h) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    return Failed(s->ftab()->SetSingleStepMode(s->fctx(), 0, nullptr)) ? DriverStatus::kUnsupported : DriverStatus::kOk;
}

// Makes the next entry count as one from user code and lets TestForDebugStateEntry accept a core
// that is already stopped. The debug control register is then written with the mask.
static DriverStatus Tarn3and5_ReinstateAfterReset(DADDriverHandle h) {
    DADDriverState* s = State(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    s->lastRestartUserCode = 1;
    s->freshAfterReset = 1;
    return Tarn3and5_WriteDebugControl(h, 0);
}

// Designated initialisers must follow the member order of DADGenOp, so a new entry belongs at its
// declared position. The open passes this table to the family and coprocessor-15 code, which can
// call back through it.
const DADGenOp Tarn3and5_DADGenOp = {
    .Initialise = Tarn3and5_Initialise,
    .Finalise = Tarn3and5_Finalise,
    .ReadStopgateRegister = Tarn3and5_ReadStopgateRegister,
    .WriteStopgateRegister = Tarn3and5_WriteStopgateRegister,
    .ReadTarnRegs = Tarn3and5_ReadTarnRegs,
    .WriteTarnRegs = Tarn3and5_WriteTarnRegs,
    .ReadMemoryWords = Tarn3and5_ReadMemoryWords,
    .WriteMemoryWords = Tarn3and5_WriteMemoryWords,
    .ReadMemoryBytes = Tarn3and5_ReadMemoryBytes,
    .WriteMemoryBytes = Tarn3and5_WriteMemoryBytes,
    .ReadMemoryHalfwords = Tarn3and5_ReadMemoryHalfwords,
    .WriteMemoryHalfwords = Tarn3and5_WriteMemoryHalfwords,
    .StartExecution = Tarn3and5_StartExecution,
    .StartCodeExecution = Tarn3and5_StartCodeExecution,
    .SetLogging = DADCom_SetLogging,
    .IndicateDownloadInProgress = DADCom_IndicateDownloadInProgress,
    .ReadIOBit = DADCom_ReadIOBit,
    .WriteIOBit = DADCom_WriteIOBit,
    .WriteSystemResetBit = DADCom_WriteSystemResetBit,
    .AssertTestLogicResetBit = DADCom_AssertTestLogicResetBit,
    .HaltExecution = Tarn3and5_HaltExecution,
    .ReadDCCData = Tarn3and5_ReadDCCData,
    .WriteDCCData = Tarn3and5_WriteDCCData,
    .ResetDCC = Tarn3and5_ResetDCC,
    .CheckSingleStepSupport = Tarn3and5_CheckSingleStepSupport,
    .GetMaxTransferSizes = Tarn3and5_GetMaxTransferSizes,
    .SetVectorCatch = Tarn3and5_SetVectorCatch,
    .ProvideBPHALState = DADCom_ProvideBPHALState,
    .ReadTarnReg = Tarn3and5_ReadTarnReg,
    .WriteTarnReg = Tarn3and5_WriteTarnReg,
    .WriteBackRegisters = Tarn3and5_WriteBackRegisters,
    .TestForDebugStateEntry = Tarn3and5_TestForDebugStateEntry,
    .ReadPrivateFlags = DADCom_ReadPrivateFlags,
    .WritePrivateFlags = DADCom_WritePrivateFlags,
    .SetBreakOnReset = Tarn3and5_SetBreakOnReset,
    .ClearBreakOnReset = Tarn3and5_ClearBreakOnReset,
    .GetChipType = DADCom_GetChipType,
    .ReadCPRegister = DADCom_ReadCPRegister,
    .WriteCPRegister = DADCom_WriteCPRegister,
    .IsCacheTypeValid = DADCom_IsCacheTypeValid,
    .GetMemoryControllerType = DADCom_GetMemoryControllerType,
    .LogString = DADCom_LogString,
    .ReinstateAfterReset = Tarn3and5_ReinstateAfterReset,
    .IsProcessorRunning = DADCom_IsProcessorRunning,
    .GetBreakDetails = Tarn3and5_GetBreakDetails,
    .SetBreaks = Tarn3and5_SetBreaks,
    .DbgShowBreaks = Tarn3and5_DbgShowBreaks,
    .KRXInitialise = ICEKRXCom_Initialise,
    .KRXFinalise = ICEKRXCom_Finalise,
    .KRXAccessReg = ICEKRXCom_AccessReg,
};
