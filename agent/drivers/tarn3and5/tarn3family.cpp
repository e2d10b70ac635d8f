/*
 * Controls a Tarn3 core by scanning instructions into it over the data-bus chain, either directly
 * or as macros stored under fixed numbers. Opening a connection fills a context, prepares the
 * chain images and builds macros 7 and 35; macros 8 and 9 follow on first use. When the core
 * stops, the entry code settles the request and then reads the watchpoint signal, r0 and PC into
 * the context, and a restart sends the core off from there. Macros that open with data-bus scans
 * need that chain selected beforehand. Callers come in through the slot table near the end.
 */
#include "agent/drivers/tarn3and5/tarn3family.h"

#include <algorithm>
#include <new>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn5family.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;
using namespace tarn3;

namespace {

constexpr uint32_t kProcDR_W = pp::tapop::kProcTarnAccessDR_W;
constexpr uint32_t kProcDR_RW = pp::tapop::kProcTarnAccessDR_RW;
// Polls of the status after a retried debug request before giving up.
constexpr int kRecoveryPolls = 500;

Tarn3FamilyContext* Ctx(void* p) { return static_cast<Tarn3FamilyContext*>(p); }

const ChainImage& Img(Tarn3FamilyContext* c, int i) { return c->images[i]; }

// A fixed data-bus scan of an image (length L, WRoffset 0, WRmask all ones).
DriverStatus DefineImage(Tarn3FamilyContext* c, uint8_t macro, int image, uint8_t nclks) {
    const ChainImage& im = Img(c, image);
    return DefineStep(c->Scan(), macro, kProcDR_W, kAllOf8,
                      DrW(im.First40(), static_cast<uint8_t>(im.bitReversed), c->dataBusLength, 0, kAllOnes, nclks));
}

// Like DefineImage, but the step also captures the bus. A capture is 40 bits, so it adds five
// bytes to the macro's results, in the order in which the read steps were defined.
DriverStatus DefineImageRead(Tarn3FamilyContext* c, uint8_t macro, int image) {
    const ChainImage& im = Img(c, image);
    return DefineStep(c->Scan(), macro, kProcDR_RW, kAllOf10,
                      DrRW(im.First40(), static_cast<uint8_t>(im.bitReversed), 0, c->dataBusLength, 0, kAllOnes, 0, 1));
}

// Sends an image at once instead of storing it in a macro. It selects no chain, so the data-bus
// chain has to be selected when it is called.
DriverStatus ScanImage(Tarn3FamilyContext* c, int image, uint8_t nclks, uint8_t deselect) {
    const ChainImage& im = Img(c, image);
    return ScanW(c->Scan(), im.First40(), static_cast<uint8_t>(im.bitReversed), c->dataBusLength, nclks, deselect);
}

// Judges the status words held in the context, so a capture has to come first. At most two words
// are compared, even if the masks are longer.
bool StatusInDebugState(Tarn3FamilyContext* c) {
    return Tarn35_StatusMatches(c->status, c->com->debugMask, c->com->debugValue,
                                std::min<uint32_t>(c->com->maskWords, 2));
}

// Runs macro 7 with r0 = value: the core is switched to Wren state with that r0.
DriverStatus RunMacro7(Tarn3FamilyContext* c, uint32_t r0) {
    // The value image is scratch space. It is cleared first so that no bits of an earlier value
    // end up in this scan.
    ChainImage& v = c->images[kValueImage];
    v.Clear();
    SetField(c->scr, v, c->dataField, r0, c->dataBusLength);
    // The run-time list is emptied before this run's six bytes go in: four for the low word, one
    // for the high byte and one for the bit-order flag. They feed the step of macro 7 that was
    // defined with kDrW_TdiFromRun, so their order has to match what that step takes.
    c->macro->values.Reset();
    ScanData40 t = v.First40();
    const ScanCtx s = c->Scan();
    DriverStatus r = AppendU32(s, t.low);
    if (!Failed(r)) r = AppendU8(s, t.high);
    if (!Failed(r)) r = AppendU8(s, static_cast<uint8_t>(v.bitReversed));
    if (Failed(r)) return r;
    return RunMacro(c->Scan(), tapmacro::kTarn3ToWrenWithR0, 1, 1, pp::tapop::kResultsSize);
}

// The breakpoint signal of a data-bus capture kept in image `readBack`.
uint32_t CapturedSignal(Tarn3FamilyContext* c, int readBack, const ScanData40& tdo) {
    // A capture holds 40 bits, 32 in the low word and 8 in the high byte. They are laid out as
    // chain words 0 and 1 so that the field can be looked up as in any other image, which means
    // the signal has to lie within those 40 bits.
    ChainImage& rb = c->images[readBack];
    rb.Clear();
    rb.words[0] = tdo.low;
    rb.words[1] = tdo.high;
    return ExtractField(c->scr, rb.words.data(), rb.words.size(), c->signalField);
}

// Selects the data-bus chain itself and leaves it selected for the steps that follow. *signal is
// written only after a good scan, so a caller must check the status before using it.
DriverStatus ReadDataBusSignal(Tarn3FamilyContext* c, uint32_t* signal) {
    DriverStatus r = SCSelect_SelectDataBusScanChain(c->sel);
    if (Failed(r)) return r;
    const ChainImage& t = Img(c, kReadTemplate);
    ScanData40 tdi = t.First40(), tdo{};
    r = ScanRW(c->Scan(), tdi, static_cast<uint8_t>(t.bitReversed), &tdo, c->dataBusLength, 0, 0, 0, &tdi);
    if (Failed(r)) return r;
    *signal = CapturedSignal(c, kReadBack2, tdo);
    return DriverStatus::kOk;
}

}  // namespace

namespace tarn3 {

// Keeps the low 11 bits of the offset as the branch distance and repeats the 16-bit instruction in
// both halves of the bus word, so the core gets it whichever half it reads. An offset of -6
// becomes 0x7FA, the instruction 0xE7FA and the image word 0xE7FAE7FA.
uint32_t WrenBranchBack(const ppd::ProcDesc& pd) { return (0xE000u | (pd.WrenRestartOffset() & 0x7FFu)) * 0x10001u; }

// The correction is in bytes and the branch distance in words, hence the shift by 2. With an
// offset of -4 and a correction of 8 the distance is -4 - 2 = -6, which masked to 24 bits gives
// 0xEAFFFFFA.
uint32_t TarnBranchBack(const ppd::ProcDesc& pd) {
    return 0xEA000000u | ((pd.TarnRestartOffset() - (pd.RestartPcCorrection() >> 2)) & 0xFFFFFFu);
}

}  // namespace tarn3

// Needs dataBusLength, both fields, scr and procDesc in place, since the no-operation and the
// branches are computed from the processor description. It is handed to Tarn35Family_OpenLayers as
// a callback instead of being called directly.
void Tarn3Family_SetUpImages(Tarn3FamilyContext* c) {
    const SCRManField& signal = c->signalField;
    const uint32_t L = c->dataBusLength;
    const uint32_t nop = c->procDesc.Nop();
    struct {
        int image;
        uint32_t insn;
        bool breakpoint;
    } const table[] = {
        {kWrenStore, kWrenStoreInsn, false},
        {kWrenLoad, kWrenLoadInsn, false},
        {kWrenReadPC, kWrenReadPCInsn, false},
        {kWrenAddress, kWrenAddressInsn, false},
        {kWrenToTarn, kWrenToTarnInsn, false},
        {kWrenBranchBack, WrenBranchBack(c->procDesc), false},
        {kWrenNop, kWrenNopInsn, false},
        {kWrenNopBreak, kWrenNopInsn, true},
        {kTarnNop, nop, false},
        {kTarnNopBreak, nop, true},
        {kTarnToWren1, kTarnToWren1Insn, false},
        {kTarnToWren2, kTarnToWren2Insn, false},
        {kTarnBranchBack, TarnBranchBack(c->procDesc), false},
    };
    // Each image gets the chain length before a field goes in. The read template, the value image
    // and the two read-back images have no row in the table, so no instruction is put in them.
    for (int i = 0; i < kImageCount; ++i) c->images[i].Reset(L);
    for (const auto& e : table) {
        ChainImage& im = c->images[e.image];
        // The signal is added on top of the instruction, so kTarnNop and kTarnNopBreak carry the
        // same instruction and differ only in the breakpoint signal.
        SetField(c->scr, im, c->dataField, e.insn, L);
        if (e.breakpoint) SetSignal(c->scr, im, signal, 1, L);
    }
    c->images[kReadTemplate].bitReversed = 1;
}

// Only records steps; nothing reaches the core until a macro is run. Macro 7 takes a core from
// Tarn to Wren state and loads r0, and macro 35 restarts it in Wren state. A failed step ends the
// build at once and leaves the macro incomplete.
DriverStatus Tarn3Family_DefineMacros(Tarn3FamilyContext* c) {
    const uint8_t m7 = tapmacro::kTarn3ToWrenWithR0, m35 = tapmacro::kTarn3PreExecuteWren;
    DriverStatus r;
    struct {
        int image;
        uint8_t nclks;
    } const before[] = {{kTarnToWren1, 1}, {kTarnToWren2, 1}, {kTarnNop, 2}, {kWrenNop, 2},
                        {kWrenAddress, 1}, {kWrenLoad, 1},    {kWrenNop, 2}};
    // The rows are stored in the order the core receives them. The load and its no-operations
    // stand last so that the value scanned next is on the bus when the load takes it; moving a row
    // or changing its clocks would break that timing.
    for (const auto& s : before)
        if (Failed(r = DefineImage(c, m7, s.image, s.nclks))) return r;
    // The data of this step is left empty and supplied at run time, which lets one stored macro
    // load a different r0 on each run.
    if (Failed(r = DefineStep(c->Scan(), m7, kProcDR_W, kDrW_TdiFromRun,
                              DrW(ScanData40{}, 0, c->dataBusLength, 0, kAllOnes, 1))))
        return r;
    if (Failed(r = DefineImage(c, m7, kWrenNop, 2))) return r;

    // Macro 35 does its data-bus scans first and selects the Stopgate chain only afterwards,
    // because the command list at its end starts the core. After the list the core is running and
    // can take no more instructions from here.
    if (Failed(r = DefineImage(c, m35, kWrenNopBreak, 1))) return r;
    if (Failed(r = DefineImage(c, m35, kWrenBranchBack, 1))) return r;
    if (Failed(r = SCSelect_MacroiseSelectStopgateScanChain(c->sel, m35))) return r;
    return TarnCom_MacroiseList(c->com, m35, 3);
}

// The Tarn counterpart of macro 35, with one plain no-operation in front. It relies on c->com for
// the closing list, and on the data-bus chain being selected when it runs.
DriverStatus Tarn3Family_DefineMacro8(Tarn3FamilyContext* c) {
    const uint8_t m8 = tapmacro::kTarn3PreExecuteTarn;
    DriverStatus r;
    if (Failed(r = DefineImage(c, m8, kTarnNop, 1))) return r;
    if (Failed(r = DefineImage(c, m8, kTarnNopBreak, 1))) return r;
    if (Failed(r = DefineImage(c, m8, kTarnBranchBack, 1))) return r;
    if (Failed(r = SCSelect_MacroiseSelectStopgateScanChain(c->sel, m8))) return r;
    return TarnCom_MacroiseList(c->com, m8, 3);
}

// Reads r0 and then the PC of a core in Wren state, and leaves the core in Tarn state. Both values
// come out through the same store instruction, so r0 has to be captured before kWrenReadPC
// replaces what is stored.
DriverStatus Tarn3Family_DefineMacro9(Tarn3FamilyContext* c) {
    const uint8_t m9 = tapmacro::kTarn3WrenEntry;
    DriverStatus r;
    if (Failed(r = DefineImage(c, m9, kWrenStore, 1))) return r;
    if (Failed(r = DefineImage(c, m9, kWrenNop, 2))) return r;
    // First capture, bytes 0 to 4 of the results: r0. The second read step below gives bytes 5 to
    // 9, the PC. ReadEntryRegisters depends on this order.
    if (Failed(r = DefineImageRead(c, m9, kWrenNop))) return r;
    if (Failed(r = DefineImage(c, m9, kWrenReadPC, 1))) return r;
    if (Failed(r = DefineImage(c, m9, kWrenStore, 1))) return r;
    if (Failed(r = DefineImage(c, m9, kWrenNop, 2))) return r;
    if (Failed(r = DefineImageRead(c, m9, kWrenNop))) return r;
    // From here on the core is in Tarn state although c->wren stays 1: that field records the
    // state the core stopped in, and the restart uses it to go back there.
    if (Failed(r = DefineImage(c, m9, kWrenToTarn, 1))) return r;
    return DefineImage(c, m9, kWrenNop, 2);
}

// ---- the family slots ----

static DriverStatus Tarn3Family_Initialise(uint8_t tapPos, const ppd::ProcDesc* pd, DAD_AgentState* agent, uint32_t,
                                           void** familyContextOut, uint32_t, DADDriverHandle* genericHandle,
                                           const DADGenOp* genericTable, DADCommonState* connectIdOut,
                                           SCSelect** selOut, SCRMan** scrOut, WPBP_State** wpbpLocation,
                                           const RDI_HostIF* hostif, uint32_t* coreRevision, uint32_t* debugcellVersion,
                                           uint32_t* commsSize, uint32_t monitorMode) {
    *familyContextOut = nullptr;
    // The braces zero macro8Defined and macro9Defined, so both macros count as not yet built for a
    // new connection.
    auto* c = new (std::nothrow) Tarn3FamilyContext{};
    if (!c) return DAD_KeepFirstError(*genericHandle, DriverStatus::kOutOfMemory);
    Tarn35Family_Fill(c, pd, agent, wpbpLocation, hostif, monitorMode, genericHandle, genericTable);
    ppd::CoreMap map = pd->Map();
    c->dataField = SCRMan_FieldFromNode(map.Field(ppd::kDataField));
    c->signalField = SCRMan_FieldFromNode(map.Field(ppd::kBreakpointSignalField));
    // Rounds the chain length up to whole 32-bit words: 32 bits need 1 word, 33 bits need 2.
    c->wordsPerImage = (c->dataBusLength + 31u) / 32u;
    Tarn35_BundleFromMask(map, ppd::kMaskRequestRetry, &c->requestRetry);

    // Two answers come back from opening the layers: a status, and whether they are open. The open
    // ends here only if they are not; a failure with the layers open is carried into `keep`, so
    // that the common undo at the end handles it.
    bool opened = false;
    const DriverStatus selected =
        Tarn35Family_OpenLayers(c, pd, agent, hostif, tapPos, &Tarn3Family_TarnDadOp, Tarn3Family_SetUpImages,
                                familyContextOut, connectIdOut, selOut, scrOut, &opened);
    if (!opened) return selected;
    const uint8_t conn = c->connectId;

    // From here every step runs; the first failure is kept.
    DriverStatus first = DriverStatus::kOk;
    auto keep = [&](DriverStatus s) {
        if (Failed(s) && !Failed(first)) first = s;
    };
    keep(selected);
    keep(TarnCom_Initialise(pd, agent, c, conn, c->sel, c->scr, &Tarn3Family_TarnDadOp, commsSize, &c->com,
                            debugcellVersion, c->lastError, c->services, c->macro, c->client));
    keep(Tarn35Family_ReadCoreRevision(c, 14, coreRevision));
    // Macro 35 ends in a list taken from com, so the macros can be built only after
    // TarnCom_Initialise has delivered one.
    if (c->com) keep(Tarn3Family_DefineMacros(c));
    bool wpbpUp = false;
    keep(Tarn35Family_StartWpbp(c, pd, tapPos, '7', &wpbpUp));
    if (c->com) keep(TarnCom_ProcessTAPCommandArray(c->com, map.List(7), map.Intest(), 1));
    c->inDebugState = 0;
    if (!Failed(first)) return DriverStatus::kOk;
    // Undo the open: the caller gets no family context.
    first = Tarn35Family_UndoOpen(c, first, wpbpUp);
    *familyContextOut = nullptr;
    // The error location is copied out of the context first, because the context is freed before
    // the error is stored.
    const ScanCtx owner{0, nullptr, nullptr, c->lastError};
    Tarn35Family_Free(c);
    return Store(owner, first);
}

// A null context counts as already closed. The generic handle is copied before the context is
// freed, since the last error is cleared through it afterwards.
static DriverStatus Tarn3Family_Finalise(void* p) {
    Tarn3FamilyContext* c = Ctx(p);
    if (!c) return DriverStatus::kOk;
    Tarn35Family_Close(c, 0);
    DADDriverHandle generic = c->generic;
    Tarn35Family_Free(c);
    DAD_SetLastError(generic, DriverStatus::kOk);
    return DriverStatus::kOk;
}

static DriverStatus Tarn3Family_MacroiseDebugStateWait(void* p, uint8_t macro) {
    return Tarn35Family_MacroiseDebugStateWait(Ctx(p), macro);
}

static DriverStatus Tarn3Family_MacroiseTAPCommandArray(void* p, uint8_t macro) {
    return Tarn35Family_MacroiseTAPCommandArray(Ctx(p), macro);
}

static DriverStatus Tarn3Family_ProcessTAPCommandArray(void* p) { return Tarn35Family_ProcessTAPCommandArray(Ctx(p)); }

// ---- entry to debug state, in steps ----

// The state the core stopped in; after a cancelled synchronised start, the armed restart says.
static DriverStatus FindStoppedState(Tarn3FamilyContext* c, uint32_t syncCancelled) {
    Tarn35StopState from{};
    // The shared helper reports where the answer has to come from. If it names the restart mode,
    // the mode is translated here, because its values belong to this family.
    DriverStatus r = Tarn35Family_FindStoppedState(c, syncCancelled, c->procDesc.HasWren() != 0, &from);
    if (!Failed(r) && from == Tarn35StopState::kFromRestartMode) c->wren = c->restartMode == kModeWren ? 1 : 0;
    return r;
}

// With the units set to probe: a no-operation and a breakpointed one go in, and a third
// no-operation captures the signal. No signal means the core had not reached an instruction
// boundary (*adjust 1).
static DriverStatus ScanBoundaryProbe(Tarn3FamilyContext* c, uint32_t* adjust) {
    DriverStatus r;
    if (Failed(r = SCSelect_SelectDataBusScanChain(c->sel))) return r;
    if (Failed(r = ScanImage(c, kTarnNop, 1, 0))) return r;
    if (Failed(r = ScanImage(c, kTarnNopBreak, 0, 0))) return r;
    if (Failed(r = SCSelect_SelectStopgateScanChain(c->sel))) return r;
    if (Failed(r = SCSelect_SelectDataBusScanChain(c->sel))) return r;
    const ChainImage& nop = Img(c, kTarnNop);
    ScanData40 tdo{};
    if (Failed(
            r = ScanRW(c->Scan(), nop.First40(), static_cast<uint8_t>(nop.bitReversed), &tdo, c->dataBusLength, 0, 0)))
        return r;
    *adjust = CapturedSignal(c, kReadBack1, tdo) == 0 ? 1 : 0;
    return DriverStatus::kOk;
}

// A requested stop of a core without Wren state: the breakpoint units are set to probe for the
// length of the boundary probe and put back after it (not after a failure).
static DriverStatus ProbeStopBoundary(Tarn3FamilyContext* c, uint32_t* adjust) {
    // The two arrays pair up by index, register 9 with the first value and register 13 with the
    // last, and the 4 below is their common length. The same override object is handed to the
    // restore.
    static const uint32_t kRegs[4] = {9, 11, 12, 13};
    static const uint32_t kProbe[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80, 0x7F};
    Tarn35StopgateOverride probe{kRegs, kProbe, 4, {}};
    DriverStatus r = Tarn35Family_OverrideStopgate(c, &probe);
    if (!Failed(r)) r = ScanBoundaryProbe(c, adjust);
    return Failed(r) ? r : Tarn35Family_RestoreStopgate(c, probe);
}

// Polls the status until the core is back in debug state; the wait is bounded.
static DriverStatus AwaitDebugStateAgain(Tarn3FamilyContext* c) {
    // The bound is a number of captures with no pause between them, so the time it allows depends
    // on how long a capture takes.
    for (int i = 0; i < kRecoveryPolls; ++i) {
        if (const DriverStatus r = Tarn35Family_CaptureStatus(c, 0); Failed(r)) return r;
        if (StatusInDebugState(c)) return DriverStatus::kOk;
    }
    return Store(c->Scan(), DriverStatus::kWaitTimedOut);
}

// The debug request is retried through the core's command list; the core must come back to
// debug state before the request is released again.
static DriverStatus RetryRequest(Tarn3FamilyContext* c) {
    DriverStatus r;
    // Expects the Stopgate chain to be selected, as SettleRequestedStop leaves it. The chain is
    // selected again after the command list, because the status scans need it whatever the list
    // did. If the wait runs out, the release at the end is not sent.
    if (Failed(r = Tarn35Family_ScanStopgate(c, c->requestRetry, 0))) return r;
    ppd::CoreMap map = c->procDesc.Map();
    if (Failed(r = TarnCom_ProcessTAPCommandArray(c->com, map.List(ppd::kListCoreCommand), map.Intest(), 1))) return r;
    if (Failed(r = SCSelect_SelectStopgateScanChain(c->sel))) return r;
    if (Failed(r = Tarn35Family_ScanStopgate(c, c->statusSelect, 0))) return r;
    if (Failed(r = AwaitDebugStateAgain(c))) return r;
    return Tarn35Family_ScanStopgate(c, c->requestRelease, 0);
}

// A requested stop of a core with Wren state: a core in Tarn state gets a no-operation; a core
// the status does not show in debug state is stopped again (*adjust 1).
static DriverStatus SettleRequestedStop(Tarn3FamilyContext* c, uint32_t* adjust) {
    DriverStatus r;
    if (Failed(r = SCSelect_SelectDataBusScanChain(c->sel))) return r;
    if (!c->wren && Failed(r = ScanImage(c, kTarnNop, 1, 0))) return r;
    if (Failed(r = SCSelect_SelectStopgateScanChain(c->sel))) return r;
    if (Failed(r = Tarn35Family_ReadStatus(c, 0))) return r;
    *adjust = StatusInDebugState(c) ? 0 : 1;
    // *adjust stays 1 after a successful retry: the core is back in debug state, but
    // RequestStepBack still has to move the PC back.
    return *adjust ? RetryRequest(c) : DriverStatus::kOk;
}

// A stop this agent requested: the request is released and whether the core stopped short of
// an instruction boundary found out (*adjust).
static DriverStatus SettleRequest(Tarn3FamilyContext* c, uint32_t* adjust) {
    DriverStatus r = Tarn35Family_ReleaseRequest(c);
    if (Failed(r)) return r;
    // Each helper writes *adjust when its scans succeed. They find the boundary differently: with
    // Wren state from the debug status, without it from a probe of the breakpoint signal.
    return c->procDesc.HasWren() ? SettleRequestedStop(c, adjust) : ProbeStopBoundary(c, adjust);
}

// A requested stop leaves no watchpoint hit; any other stop reads the breakpoint signal.
static DriverStatus ReadWatchpointHit(Tarn3FamilyContext* c, uint32_t stoppedByRequest) {
    // Both ways out leave the data-bus chain selected. ReadEntryRegisters needs that, because
    // macro 9 contains no chain selection of its own.
    if (stoppedByRequest) {
        c->watchpointHit = 0;
        return SCSelect_SelectDataBusScanChain(c->sel);
    }
    uint32_t signal = 0;
    DriverStatus r = ReadDataBusSignal(c, &signal);
    if (!Failed(r)) c->watchpointHit = signal;
    return r;
}

// Entry r0 and PC: through the generic register slots in Tarn state, through macro 9 (built on
// first use) in Wren state.
static DriverStatus ReadEntryRegisters(Tarn3FamilyContext* c, uint32_t safe) {
    DriverStatus r;
    if (!c->wren) {
        uint32_t pc = 0;
        if (Failed(r = Tarn35Family_ReadTarnEntry(c, safe, &pc))) return r;
        c->entryPC = pc + kTarnEntryPcOffset;
        return DriverStatus::kOk;
    }
    if (Failed(r = Tarn35Family_DefineOnce(c, &Tarn3FamilyContext::macro9Defined, Tarn3Family_DefineMacro9))) return r;
    if (Failed(r = RunMacro(c->Scan(), tapmacro::kTarn3WrenEntry, 1, 0, pp::tapop::kResultsSize, 10, nullptr, false)))
        return r;
    // Ten result bytes were asked for, five per capture: r0 starts at byte 0 and the PC at byte 5.
    // The PC read includes the instructions fed in since the stop, which the correction from the
    // processor description accounts for.
    const uint8_t* res = Results(c->Scan());
    c->entryR0 = ExtractField40(c->scr, res, c->dataField);
    c->entryPC = ExtractField40(c->scr, res + 5, c->dataField) + c->procDesc.WrenEntryPcCorrection();
    return DriverStatus::kOk;
}

// How far a requested stop short of an instruction boundary sets the PC back.
static uint32_t RequestStepBack(const Tarn3FamilyContext* c, uint32_t adjust) {
    // The distance is in bytes: 2 in Wren state and 4 in Tarn state, or 8 on a core that has no
    // Wren state at all. A requested stop in Wren state with adjust 1 thus moves 0x8010 back to
    // 0x800E.
    if (!adjust) return 0;
    if (!c->procDesc.HasWren()) return 8;
    return c->wren ? 2 : 4;
}

// The order matters: the stopped state comes first because the later steps branch on c->wren, and
// the request is settled before registers are read because settling may stop the core again. After
// the first failure the remaining steps are skipped and the entry PC is left uncorrected.
static DriverStatus Tarn3Family_ProcessDebugStateEntry(void* p, uint32_t stoppedByRequest, uint32_t syncCancelled) {
    Tarn3FamilyContext* c = Ctx(p);
    // Set before the first scan and not taken back on failure, so the core still counts as stopped
    // when reading its state goes wrong.
    c->inDebugState = 1;
    const uint32_t safe = Tarn35_SafeNonVectorAddress(Tarn35_Services(c->services), c->agent);
    uint32_t adjust = 0;
    DriverStatus r = FindStoppedState(c, syncCancelled);
    if (!Failed(r) && stoppedByRequest) r = SettleRequest(c, &adjust);
    if (!Failed(r)) r = Tarn35Family_RunEntryList(c);
    if (!Failed(r)) r = ReadWatchpointHit(c, stoppedByRequest);
    if (!Failed(r)) r = ReadEntryRegisters(c, safe);
    bool aborted = false;
    // An abort is looked for only after a real watchpoint hit in Tarn state. A requested stop has
    // had its hit cleared, and a cancelled synchronised start did not stop on one.
    if (!Failed(r) && c->watchpointHit == 1 && !stoppedByRequest && !syncCancelled && !c->wren)
        r = Tarn35Family_WatchedAccessAborted(c, &aborted);
    if (Failed(r)) return r;
    Tarn35Family_CorrectEntryPC(c, syncCancelled, stoppedByRequest != 0, RequestStepBack(c, adjust), aborted);
    return DriverStatus::kOk;
}

static int Tarn3Family_HaltExecution(void* p, uint32_t) {
    Tarn3FamilyContext* c = Ctx(p);
    DriverStatus r = TarnCom_RequestHaltExecution(c->com);
    if (Failed(r)) return StatusCode(r);
    int result = entrycode::kNotInDebugState;
    bool stopped = false;
    // The second round feeds the core one no-operation before waiting again, for a core that did
    // not reach debug state by itself. A result other than kNotInDebugState without a stop is
    // returned at once, leaving inDebugState as it was.
    for (int round = 0; round < 2 && !stopped; ++round) {
        if (round == 1) {
            if (Failed(r = SCSelect_SelectDataBusScanChain(c->sel))) return StatusCode(r);
            if (Failed(r = ScanImage(c, kTarnNop, 1, 0))) return StatusCode(r);
        }
        result = Tarn35Family_AwaitHalt(c, &stopped);
        if (!stopped && result != entrycode::kNotInDebugState) return result;
    }
    c->inDebugState = stopped ? 1 : 0;
    return result;
}

static DriverStatus Tarn3Family_RestartExecution(void* p, uint32_t r0, uint32_t pc, uint32_t, uint8_t userCode,
                                                 uint8_t sync) {
    Tarn3FamilyContext* c = Ctx(p);
    DriverStatus r;
    c->restartPC = pc;
    if (userCode) c->restartedSinceEntry = 1;
    // Macros 7, 8 and 35 begin with data-bus scans and do not select the chain, so it is selected
    // here for both branches.
    if (Failed(r = SCSelect_SelectDataBusScanChain(c->sel))) return r;
    uint8_t pre;
    uint32_t mode;
    // Agent code goes to the other branch even when the program stopped in Wren state. r0 is used
    // only here, as the value macro 7 loads while it switches the core over; the Tarn branch
    // leaves r0 alone.
    if (userCode && c->wren) {
        if (Failed(r = RunMacro7(c, r0))) return r;
        pre = tapmacro::kTarn3PreExecuteWren;
        mode = kModeWren;
    } else {
        if (Failed(r = Tarn35Family_DefineOnce(c, &Tarn3FamilyContext::macro8Defined, Tarn3Family_DefineMacro8)))
            return r;
        pre = tapmacro::kTarn3PreExecuteTarn;
        mode = kModeTarn;
    }
    return Tarn35Family_Run(c, pre, mode, sync);
}

static DriverStatus Tarn3Family_ReadDCCData(void* p, uint32_t* words, uint32_t room, uint32_t* count) {
    Tarn3FamilyContext* c = Ctx(p);
    if (!c->com || !c->com->hasComms) return DriverStatus::kNoCommsChannel;
    return TarnCom_ReadDCCData(c->com, words, room, count);
}

static DriverStatus Tarn3Family_WriteDCCData(void* p, const uint32_t* words, uint32_t count, uint32_t* written) {
    Tarn3FamilyContext* c = Ctx(p);
    if (!c->com || !c->com->hasComms) return DriverStatus::kNoCommsChannel;
    return TarnCom_WriteDCCData(c->com, words, count, written);
}

static DriverStatus Tarn3Family_ResetDCC(void* p) { return TarnCom_ResetDCC(Ctx(p)->com); }

// Bit 4 sets verbose in the context and bit 5 turns logging on in the TAP client: 0x30 sets both,
// while 0x10 sets verbose and turns client logging off.
static DriverStatus Tarn3Family_SetLogging(void* p, uint32_t bits) {
    Tarn3FamilyContext* c = Ctx(p);
    c->verbose = (bits >> 4) & 1;
    return DriverStatusFromTapOp(TAPOp_SetLogging(*c->client, c->connectId, (bits & 0x20) ? 1 : 0));
}

static DriverStatus Tarn3Family_SetSingleStepMode(void*, uint32_t, uint32_t*) { return DriverStatus::kUnsupported; }

static int Tarn3Family_TestForDebugStateEntry(void* p, uint32_t userCode, uint32_t syncCancelled) {
    return TarnCom_TestForDebugStateEntry(Ctx(p)->com, userCode, syncCancelled);
}

// Puts a core that is to go on in Wren state back there; otherwise it does nothing. The PC is
// written while the register slots can still be used, and 28 bytes low, before macro 7 feeds in
// its instructions: for 0x8100 the value written is 0x80E4.
static DriverStatus Tarn3Family_LeaveDebugStateOnClose(void* p, uint32_t, uint32_t wren, uint32_t r0, uint32_t pc) {
    Tarn3FamilyContext* c = Ctx(p);
    if (!wren) return DriverStatus::kOk;
    uint32_t newPC = pc - 28;
    DriverStatus r = c->genericTable->WriteTarnRegs(c->generic, 0x8000, &newPC);
    if (Failed(r)) return r;
    if (Failed(r = SCSelect_SelectDataBusScanChain(c->sel))) return r;
    return RunMacro7(c, r0);
}

// The slots are filled by position, so the order has to follow the declaration of TarnDadOp. The
// last two, the J state accessors, are null here, and a caller has to test them before use.
const TarnDadOp Tarn3Family_TarnDadOp = {
    Tarn3Family_Initialise,
    Tarn3Family_Finalise,
    Tarn3Family_MacroiseDebugStateWait,
    Tarn3Family_MacroiseTAPCommandArray,
    Tarn3Family_ProcessDebugStateEntry,
    Tarn3Family_HaltExecution,
    Tarn3Family_RestartExecution,
    Tarn3Family_ProcessTAPCommandArray,
    Tarn35Family_Get<Tarn3FamilyContext, &Tarn35FamilyBase::entryPC>,        // GetEntryPC
    Tarn35Family_Get<Tarn3FamilyContext, &Tarn35FamilyBase::entryR0>,        // GetEntryR0
    Tarn35Family_Get<Tarn3FamilyContext, &Tarn35FamilyBase::watchpointHit>,  // GetWatchpointHit
    Tarn35Family_Set<Tarn3FamilyContext, &Tarn35FamilyBase::wren>,           // SetWrenState
    Tarn35Family_Get<Tarn3FamilyContext, &Tarn35FamilyBase::wren>,           // GetWrenState
    Tarn3Family_ReadDCCData,
    Tarn3Family_WriteDCCData,
    Tarn3Family_ResetDCC,
    Tarn3Family_SetLogging,
    Tarn3Family_SetSingleStepMode,
    Tarn35Family_Get<Tarn3FamilyContext, &Tarn35FamilyBase::inDebugState>,  // IsInDebugState
    Tarn3Family_TestForDebugStateEntry,
    Tarn3Family_LeaveDebugStateOnClose,
    nullptr,
    nullptr,
};

// Any character other than '7' or '9' gives a null pointer, which the caller has to handle.
const TarnDadOp* Tarn35_FamilyTableFor(char family) {
    return family == '7' ? &Tarn3Family_TarnDadOp : family == '9' ? &Tarn5Family_TarnDadOp : nullptr;
}
