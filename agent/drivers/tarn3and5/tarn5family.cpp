/*
 * Controls a Tarn5 core through 40-bit windows of its data-bus chain, which carry instructions and
 * data as separate fields. On a stop the entry code works out whether the core was in Tarn, Wren
 * or J state, saves r0 and PC in the context and brings the core to Tarn state. A restart writes
 * the debug control register, puts the core back in the state it needs and runs a pre-execute
 * macro chosen by state, address and single step. Those macros are built on first use and begin
 * with data-bus scans, so that chain must be selected before they run.
 */
#include "agent/drivers/tarn3and5/tarn5family.h"

#include <initializer_list>
#include <new>
#include <utility>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/debugcell_regs.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;
using namespace tarn5;

namespace {

constexpr uint32_t kProcDR_W = pp::tapop::kProcTarnAccessDR_W;
// Every bit but bit 3 (single step) of the debug control register.
constexpr ScanData40 kReleaseMask{0xFFFFFFF7u, 0xFF};
// Bit 4 of the debug control register. It is written on each restart and handed to the close as
// well, so monitor mode survives both.
constexpr uint32_t kMonitorModeBit = 0x10;
// The status bit of a core in J state.
constexpr uint32_t kStatusJBit = 0x20;
// What an entry in J state adds to the PC read back (the switch to Tarn state included).
constexpr uint32_t kJEntryPcOffset = 44;

Tarn5FamilyContext* Ctx(void* p) { return static_cast<Tarn5FamilyContext*>(p); }

// A window of the data-bus chain: TDI, mask and offset of an instruction or a data image.
struct Window {
    // The 40 bits to send, which belong at chain bit `offset`.
    ScanData40 tdi{};
    // Bits of the window that are driven. All are until WindowOf fills in the mask of the field.
    ScanData40 mask = kAllOnes;
    uint8_t offset = 0;
    // Bit-order flag taken over from the image; it has to travel with the data into the scan.
    uint8_t rev = 0;
};

// Cuts the window for one field out of a full chain image. The flag picks the instruction or the
// data conversion, which must match the field that was set in the image: instruction images use
// true, the value image false.
Window WindowOf(Tarn5FamilyContext* c, const ChainImage& img, bool instruction) {
    Window w;
    w.rev = static_cast<uint8_t>(img.bitReversed);
    // The bundle takes a pointer to non-const words, hence the cast.
    SCRManDataBundle b{img.wholeWord, img.bitReversed, const_cast<uint32_t*>(img.words.data())};
    uint32_t offset = 0;
    if (instruction)
        SCRMan_ConvertInstructionBusJTAGDataToScanData40(c->scr, &b, &w.tdi, &w.mask, &offset);
    else
        SCRMan_ConvertDataBusJTAGDataToScanData40(c->scr, &b, &w.tdi, &w.mask, &offset);
    // The scan calls take the offset as one byte, so a window has to start below chain bit 256.
    w.offset = static_cast<uint8_t>(offset);
    return w;
}

DriverStatus ScanWindow(Tarn5FamilyContext* c, const Window& w, uint8_t nclks) {
    return ScanW(c->Scan(), w.tdi, w.rev, c->dataBusLength, nclks, 0, &w.mask, w.offset);
}

// Sends an instruction image at once. The data-bus chain has to be selected already, and images
// that hold data must not come this way, because the instruction window would be cut.
DriverStatus ScanImage(Tarn5FamilyContext* c, int image, uint8_t nclks) {
    return ScanWindow(c, WindowOf(c, c->images[image], true), nclks);
}

// Scans images in order, each with its clocks.
DriverStatus ScanImages(Tarn5FamilyContext* c, std::initializer_list<std::pair<int, uint8_t>> scans) {
    // Stops at the first failed scan, so the core may have received only part of a sequence.
    for (auto [image, nclks] : scans)
        if (const DriverStatus r = ScanImage(c, image, nclks); Failed(r)) return r;
    return DriverStatus::kOk;
}

// The data window carrying `value`.
DriverStatus ScanValue(Tarn5FamilyContext* c, uint32_t value, uint8_t nclks) {
    // One scratch image serves all values and is overwritten by each call. It is cleared first so
    // that bits of the previous value do not reach the bus.
    ChainImage& v = c->images[kValueImage];
    v.Clear();
    v.wholeWord = 1;
    SetField(c->scr, v, c->dataField, value, c->dataBusLength);
    return ScanWindow(c, WindowOf(c, v, false), nclks);
}

// Places 40 captured bits at chain bit `at` of a chain image.
void PlaceBits(ChainImage& img, const ScanData40& tdo, uint32_t at) {
    // The high byte is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. A low word of 0x89ABCDEF with a high byte of 0x12 becomes 0x1289ABCDEF.
    PlaceBits40(img.words.data(), img.words.size(), uint64_t{tdo.low} | (uint64_t{tdo.high} << 32), at);
}

// Scans an instruction image and reads the data field the core drives at the same time.
DriverStatus ReadWindow(Tarn5FamilyContext* c, int image, uint8_t nclks, uint32_t* value) {
    // Writing and reading use different places in the chain: the instruction goes in at w.offset
    // while the capture starts at readOffset. The captured bits are therefore put back at
    // readOffset in a cleared image before the data field is looked up there.
    Window w = WindowOf(c, c->images[image], true);
    ScanData40 tdo{};
    DriverStatus r = Check(c->Scan(), RetryBusy([&] {
                               return TarnTAP_AccessDR_RW(*c->client, c->connectId, &w.tdi, w.rev, &tdo, 0,
                                                          c->dataBusLength, w.offset, &w.mask, c->readOffset, nclks, 0);
                           }));
    if (Failed(r)) return r;
    ChainImage& rb = c->images[kReadBack1];
    rb.Clear();
    PlaceBits(rb, tdo, c->readOffset);
    *value = ExtractField(c->scr, rb.words.data(), rb.words.size(), c->dataField);
    return DriverStatus::kOk;
}

// Gives a sound answer only after Initialise has read coreRevision, because the value 0 is itself
// the revision tested for. It both refuses single-step mode and selects the exception-return
// restart.
bool SingleStepUnavailable(const Tarn5FamilyContext* c) {
    return (c->procDesc.Flags2() & ppd::kFlags2Rev0CacheClean) && c->coreRevision == 0;
}

// A pre-execute macro: window scans of images with their clocks, the Stopgate selection and the
// list that starts the core (10 for single step, 3 otherwise).
DriverStatus DefinePreExecute(Tarn5FamilyContext* c, uint8_t macro,
                              std::initializer_list<std::pair<int, uint8_t>> scans, bool step) {
    DriverStatus r;
    // The windows are computed now and stored in the macro, so a later change to an image does not
    // alter a macro already built.
    for (auto [image, nclks] : scans) {
        Window w = WindowOf(c, c->images[image], true);
        if (Failed(r = DefineStep(c->Scan(), macro, kProcDR_W, kAllOf8,
                                  DrW(w.tdi, w.rev, c->dataBusLength, w.offset, w.mask, nclks))))
            return r;
    }
    // The Stopgate chain is selected after the last window, because the list that starts the core
    // follows. The data-bus chain is no longer selected once such a macro has run.
    if (Failed(r = SCSelect_MacroiseSelectStopgateScanChain(c->sel, macro))) return r;
    return TarnCom_MacroiseList(c->com, macro, step ? ppd::kListSingleStep : 3);
}

// Builds the pair together, 40 with single step and 41 without, since one flag covers both. Here
// the breakpointed no-operation follows the branch, whereas macro 8 of the Tarn3 family puts it in
// front.
DriverStatus DefineTarnMacros(Tarn5FamilyContext* c) {
    for (auto [macro, step] : {std::pair<uint8_t, bool>{40, true}, {41, false}}) {
        DriverStatus r = DefinePreExecute(c, macro, {{kTarnNop, 3}, {kTarnBranchBack, 1}, {kTarnNopBreak, 1}}, step);
        if (Failed(r)) return r;
    }
    return DriverStatus::kOk;
}

// Macros 61 (single step) and 62. They need no branch computed from the processor description; the
// J restart instruction takes its place.
DriverStatus DefineJMacros(Tarn5FamilyContext* c) {
    for (auto [macro, step] : {std::pair<uint8_t, bool>{61, true}, {62, false}}) {
        DriverStatus r = DefinePreExecute(c, macro, {{kJRestart, 1}, {kTarnNopBreak, 1}}, step);
        if (Failed(r)) return r;
    }
    return DriverStatus::kOk;
}

// Four macros are needed because the branch distance depends on bit 1 of the restart address: 36
// and 37 serve addresses with the bit clear, 38 and 39 those with it set. The even number of each
// pair is the single-step one.
DriverStatus DefineWrenMacros(Tarn5FamilyContext* c) {
    struct {
        uint8_t macro;
        int branch;
        bool step;
    } const table[] = {{36, kWrenBranchBackA, true},
                       {37, kWrenBranchBackA, false},
                       {38, kWrenBranchBackB, true},
                       {39, kWrenBranchBackB, false}};
    for (const auto& e : table) {
        DriverStatus r = DefinePreExecute(c, e.macro, {{e.branch, 1}, {kWrenNopBreak, 1}}, e.step);
        if (Failed(r)) return r;
    }
    return DriverStatus::kOk;
}

}  // namespace

namespace tarn5 {

// One halfword further back than variant B, for restart addresses with bit 1 clear. An offset of
// -6 gives -7, masked to 0x7F9, and the word 0xE7F9E7F9.
uint32_t WrenBranchBackA(const ppd::ProcDesc& pd) {
    return (0xE000u | ((pd.WrenRestartOffset() - 1u) & 0x7FFu)) * 0x10001u;
}

// For restart addresses with bit 1 set. The same offset of -6 gives 0xE7FAE7FA, the instruction
// repeated in both halves of the word.
uint32_t WrenBranchBackB(const ppd::ProcDesc& pd) { return (0xE000u | (pd.WrenRestartOffset() & 0x7FFu)) * 0x10001u; }

// Turns the byte correction into words before subtracting it: an offset of -4 with a correction of
// 8 gives a distance of -6 and the instruction 0xEAFFFFFA.
uint32_t TarnBranchBack(const ppd::ProcDesc& pd) {
    return 0xEA000000u | ((pd.TarnRestartOffset() - (pd.RestartPcCorrection() >> 2)) & 0xFFFFFFu);
}

}  // namespace tarn5

// Instructions go into instrField, which equals dataField on cores whose map has no instruction
// field. Both fields, scr, the chain length and the processor description must be filled before
// this is called.
void Tarn5Family_SetUpImages(Tarn5FamilyContext* c) {
    const uint32_t L = c->dataBusLength;
    const uint32_t nop = c->procDesc.Nop();
    struct {
        int image;
        uint32_t insn;
        bool breakpoint;
    } const table[] = {
        {kWrenStore, kWrenStoreInsn, false},
        {kWrenReadPC, kWrenReadPCInsn, false},
        {kWrenBusLoad, kWrenBusLoadInsn, false},
        {kWrenToTarn, kWrenToTarnInsn, false},
        {kWrenNop, kWrenNopInsn, false},
        {kWrenNopBreak, kWrenNopInsn, true},
        {kWrenBranchBackA, WrenBranchBackA(c->procDesc), false},
        {kWrenBranchBackB, WrenBranchBackB(c->procDesc), false},
        {kTarnNop, nop, false},
        {kTarnNopBreak, nop, true},
        {kTarnToWren1, kTarnToWren1Insn, false},
        {kTarnToWren2, kTarnToWren2Insn, false},
        {kTarnToJ, kTarnToJInsn, false},
        {kJLoadPC, kJLoadPCInsn, false},
        {kJRestart, kJRestartInsn, false},
        {kTarnBranchBack, TarnBranchBack(c->procDesc), false},
    };
    // All images are reset and marked as whole words, including the scratch ones without a table
    // row, before instructions are placed.
    for (int i = 0; i < kImageCount; ++i) {
        c->images[i].Reset(L);
        c->images[i].wholeWord = 1;
    }
    for (const auto& e : table) {
        ChainImage& im = c->images[e.image];
        SetField(c->scr, im, c->instrField, e.insn, L);
        if (e.breakpoint) SetSignal(c->scr, im, c->signalField, 1, L);
    }
}

// Does with direct scans what macro 7 does for the Tarn3 family, starting from Tarn state. The bus
// load is followed by a no-operation so that r0 arrives in the data window when the load takes it;
// the last two clocks let the load finish before the caller goes on.
DriverStatus Tarn5Family_EnterWrenState(Tarn5FamilyContext* c, uint32_t r0) {
    DriverStatus r = SCSelect_SelectDataBusScanChain(c->sel);
    if (Failed(r)) return r;
    const std::pair<int, uint8_t> before[] = {
        {kTarnToWren1, 1}, {kTarnToWren2, 1}, {kTarnNop, 2}, {kWrenBusLoad, 1}, {kWrenNop, 2}};
    for (auto [image, nclks] : before)
        if (Failed(r = ScanImage(c, image, nclks))) return r;
    if (Failed(r = ScanValue(c, r0, 1))) return r;
    return ScanImage(c, kWrenNop, 2);
}

// The same pattern for J state, with `value` loaded as the PC instead of r0. The no-operations
// between the switch, the load and the value keep the scan that carries the value in step with the
// load.
DriverStatus Tarn5Family_EnterJState(Tarn5FamilyContext* c, uint32_t value) {
    DriverStatus r = SCSelect_SelectDataBusScanChain(c->sel);
    if (Failed(r)) return r;
    const std::pair<int, uint8_t> before[] = {{kTarnToJ, 1}, {kTarnNop, 2}, {kJLoadPC, 1}, {kTarnNop, 2}};
    for (auto [image, nclks] : before)
        if (Failed(r = ScanImage(c, image, nclks))) return r;
    if (Failed(r = ScanValue(c, value, 1))) return r;
    return ScanImage(c, kTarnNop, 3);
}

DriverStatus Tarn5Family_ReadDataBusSignal(Tarn5FamilyContext* c, uint32_t* signal) {
    DriverStatus r = SCSelect_SelectDataBusScanChain(c->sel);
    if (Failed(r)) return r;
    const ChainImage& t = c->images[kReadTemplate];
    const ScanData40 tdi = t.First40(), none{0, 0};
    ChainImage& rb = c->images[kReadBack2];
    rb.Clear();
    // Two captures, at chain bits 0 and 32, together cover bits 0 to 71, so the signal may lie
    // beyond the first 40 bits. A signal at bit 50, for example, comes from bit 18 of the second
    // capture. The empty mask keeps the template from being written to the chain.
    for (uint8_t at : {uint8_t{0}, uint8_t{32}}) {
        ScanData40 tdo{};
        r = Check(c->Scan(), RetryBusy([&] {
                      return TarnTAP_AccessDR_RW(*c->client, c->connectId, &tdi, static_cast<uint8_t>(t.bitReversed),
                                                 &tdo, 0, c->dataBusLength, 0, &none, at, 0, 0);
                  }));
        if (Failed(r)) return r;
        // Each capture goes to the position it was read from, so signalField can be used with its
        // ordinary chain position.
        PlaceBits(rb, tdo, at);
    }
    *signal = ExtractField(c->scr, rb.words.data(), rb.words.size(), c->signalField);
    return DriverStatus::kOk;
}

// ---- the family slots ----

static DriverStatus Tarn5Family_Initialise(uint8_t tapPos, const ppd::ProcDesc* pd, DAD_AgentState* agent, uint32_t,
                                           void** familyContextOut, uint32_t, DADDriverHandle* genericHandle,
                                           const DADGenOp* genericTable, DADCommonState* connectIdOut,
                                           SCSelect** selOut, SCRMan** scrOut, WPBP_State** wpbpLocation,
                                           const RDI_HostIF* hostif, uint32_t* coreRevision, uint32_t* debugcellVersion,
                                           uint32_t* commsSize, uint32_t monitorMode) {
    *familyContextOut = nullptr;
    // A new context starts zeroed unless a member has its own initialiser, and Tarn35Family_Fill
    // then adds the shared part. The fields below must be set before the layers open, because the
    // image setup called from there uses them.
    auto* c = new (std::nothrow) Tarn5FamilyContext{};
    if (!c) return DAD_KeepFirstError(*genericHandle, DriverStatus::kOutOfMemory);
    Tarn35Family_Fill(c, pd, agent, wpbpLocation, hostif, monitorMode, genericHandle, genericTable);
    ppd::ScanChainSet scs = pd->ScanChains();
    ppd::CoreMap map = pd->Map();
    c->readOffset = pd->RegisterReadOffset();
    c->dataField = SCRMan_FieldFromNode(map.Field(ppd::kDataField));
    ppd::FieldNode instr = map.Field(ppd::kInstructionField);
    // A core without a separate instruction field takes its instructions through the data field.
    c->instrField = instr ? SCRMan_FieldFromNode(instr) : c->dataField;
    c->signalField = SCRMan_FieldFromNode(map.Field(ppd::kBreakpointSignalField));

    bool opened = false;
    const DriverStatus selected =
        Tarn35Family_OpenLayers(c, pd, agent, hostif, tapPos, &Tarn5Family_TarnDadOp, Tarn5Family_SetUpImages,
                                familyContextOut, connectIdOut, selOut, scrOut, &opened);
    // With the layers not open there is nothing for the undo below to do, so the status is
    // returned directly.
    if (!opened) return selected;
    const uint8_t conn = c->connectId;

    DriverStatus first = DriverStatus::kOk;
    // Keeps the first failure and lets the later steps run, so one undo at the end covers them
    // all.
    auto keep = [&](DriverStatus s) {
        if (Failed(s) && !Failed(first)) first = s;
    };
    keep(selected);
    {
        // The IDCODE instruction is the image's fifth instruction.
        const uint16_t idcode = static_cast<uint16_t>(scs.Instruction(4).MaskWord(0) & 0xFFFF);
        // The context copy steers the revision-0 handling later on; the caller's value is written
        // only if the read succeeded.
        const DriverStatus st = Tarn35Family_ReadCoreRevision(c, idcode, &c->coreRevision);
        if (!Failed(st)) *coreRevision = c->coreRevision;
        keep(st);
    }
    bool wpbpUp = false;
    keep(Tarn35Family_StartWpbp(c, pd, tapPos, '9', &wpbpUp));
    keep(TarnCom_Initialise(pd, agent, c, conn, c->sel, c->scr, &Tarn5Family_TarnDadOp, commsSize, &c->com,
                            debugcellVersion, c->lastError, c->services, c->macro, c->client));
    // The list is run through com, so it is skipped when TarnCom_Initialise did not deliver one;
    // that failure has already been kept.
    if (c->com) keep(TarnCom_ProcessTAPCommandArray(c->com, map.List(7), map.Intest(), 1));
    c->inDebugState = 0;
    if (!Failed(first)) return DriverStatus::kOk;
    first = Tarn35Family_UndoOpen(c, first, wpbpUp);
    *familyContextOut = nullptr;
    // Storing the error happens after the context is gone, so the pointer to its location is saved
    // in a separate scan context.
    const ScanCtx owner{0, nullptr, nullptr, c->lastError};
    Tarn35Family_Free(c);
    return Store(owner, first);
}

// Closing a null context succeeds. The handle is saved before the free because the last error is
// reset through it at the end.
static DriverStatus Tarn5Family_Finalise(void* p) {
    Tarn5FamilyContext* c = Ctx(p);
    if (!c) return DriverStatus::kOk;
    Tarn35Family_Close(c, c->monitorMode ? kMonitorModeBit : 0u);
    DADDriverHandle generic = c->generic;
    Tarn35Family_Free(c);
    DAD_SetLastError(generic, DriverStatus::kOk);
    return DriverStatus::kOk;
}

static DriverStatus Tarn5Family_MacroiseDebugStateWait(void* p, uint8_t macro) {
    return Tarn35Family_MacroiseDebugStateWait(Ctx(p), macro);
}

static DriverStatus Tarn5Family_MacroiseTAPCommandArray(void* p, uint8_t macro) {
    return Tarn35Family_MacroiseTAPCommandArray(Ctx(p), macro);
}

static DriverStatus Tarn5Family_ProcessTAPCommandArray(void* p) { return Tarn35Family_ProcessTAPCommandArray(Ctx(p)); }

// ---- entry to debug state, in steps ----

// The state the core stopped in: Tarn, Wren or J; after a cancelled synchronised start, the
// armed restart says.
static DriverStatus FindStoppedState(Tarn5FamilyContext* c, uint32_t syncCancelled) {
    const bool hasJ = (c->procDesc.Flags2() & ppd::kFlags2JState) != 0;
    Tarn35StopState from{};
    // The status needs reading if the core has any state besides Tarn, so J support counts as well
    // as Wren support.
    DriverStatus r = Tarn35Family_FindStoppedState(c, syncCancelled, c->procDesc.HasWren() != 0 || hasJ, &from);
    if (Failed(r)) return r;
    switch (from) {
        case Tarn35StopState::kFromRestartMode:
            // Relies on the order of the restart modes: the Wren modes have to be numbered from
            // kModeWrenOddStep upwards and the Tarn and J modes below it. A new mode in the wrong
            // place would restore the wrong state.
            c->wren = c->restartMode >= kModeWrenOddStep ? 1 : 0;
            c->j = (c->restartMode == kModeJStep || c->restartMode == kModeJ) ? 1 : 0;
            break;
        case Tarn35StopState::kFromStatus:
            // The status bit counts only on cores that have J state; on others j is forced to 0
            // whatever the bit says.
            c->j = (hasJ && (c->status[0] & kStatusJBit)) ? 1 : 0;
            break;
        case Tarn35StopState::kTarn:
            c->j = 0;
            break;
    }
    return DriverStatus::kOk;
}

static DriverStatus ReadWatchpointHit(Tarn5FamilyContext* c) {
    uint32_t signal = 0;
    DriverStatus r = Tarn5Family_ReadDataBusSignal(c, &signal);
    if (!Failed(r)) c->watchpointHit = signal;
    return r;
}

// Revision-0 cores with the image flag: watchpoint units 0 and 1 are off while the driver works.
static bool UnitsOffDuringEntry(const Tarn5FamilyContext* c) {
    return (c->procDesc.Flags1() & ppd::kFlags1Rev0StopgateClear) && c->coreRevision == 0;
}

static DriverStatus SwitchUnitsOff(Tarn5FamilyContext* c, Tarn35StopgateOverride* units) {
    // Overriding the units moves the scan chain away from the data bus, so it is selected again
    // for the register reads that follow.
    DriverStatus r = Tarn35Family_OverrideStopgate(c, units);
    return Failed(r) ? r : SCSelect_SelectDataBusScanChain(c->sel);
}

// Entry in Wren state: r0 and the PC are stored through the data bus and read from windows, the
// core goes to Tarn state and r0 gets the safe address.
static DriverStatus ReadWrenEntry(Tarn5FamilyContext* c, uint32_t safe) {
    uint32_t r0 = 0, pc = 0;
    DriverStatus r;
    if (Failed(r = ScanImages(c, {{kWrenStore, 1}, {kWrenNop, 2}}))) return r;
    // r0 has to be captured here, before kWrenReadPC and the second store send out the PC.
    if (Failed(r = ReadWindow(c, kWrenNop, 1, &r0))) return r;
    if (Failed(r = ScanImages(c, {{kWrenNop, 2}, {kWrenReadPC, 1}, {kWrenStore, 1}, {kWrenNop, 2}}))) return r;
    if (Failed(r = ReadWindow(c, kWrenNop, 1, &pc))) return r;
    if (Failed(r = ScanImages(c, {{kWrenNop, 2}, {kWrenToTarn, 1}, {kWrenNop, 4}}))) return r;
    // The generic register slot works on a core in Tarn state, so this comes after the switch.
    // Mask 0x1 means r0 alone.
    if (Failed(r = c->genericTable->WriteTarnRegs(c->generic, 0x1, &safe))) return r;
    // The context is updated only after the last step has succeeded; a failure on the way leaves
    // the previous entry values.
    c->entryR0 = r0;
    c->entryPC = pc + c->procDesc.WrenEntryPcCorrection();
    return DriverStatus::kOk;
}

// Entry in Tarn or J state: the registers through the generic slots; a core in J state is then
// switched to Tarn state, which moves the PC further.
static DriverStatus ReadTarnEntry(Tarn5FamilyContext* c, uint32_t safe) {
    uint32_t pc = 0;
    DriverStatus r = Tarn35Family_ReadTarnEntry(c, safe, &pc);
    if (Failed(r)) return r;
    if (!c->j) {
        c->entryPC = pc + kTarnEntryPcOffset;
        return DriverStatus::kOk;
    }
    // The core is taken from J to Tarn state only after its registers have been read. This adds to
    // the PC's advance, which is why the larger offset applies: a PC of 0x9000 read back is
    // recorded as 0x902C.
    if (Failed(r = ScanImages(c, {{kTarnToWren2, 1}, {kTarnNop, 2}}))) return r;
    c->entryPC = pc + kJEntryPcOffset;
    return DriverStatus::kOk;
}

// Leaves the core in Tarn state with its original state noted in wren and j. The state is found
// first because the choice of register reader depends on it, and the signal is read before any
// instruction for the registers goes in.
static DriverStatus Tarn5Family_ProcessDebugStateEntry(void* p, uint32_t stoppedByRequest, uint32_t syncCancelled) {
    Tarn5FamilyContext* c = Ctx(p);
    c->inDebugState = 1;
    DriverStatus r = FindStoppedState(c, syncCancelled);
    // A stop this agent requested: the request is released, keeping the single-step bit.
    if (!Failed(r) && stoppedByRequest) r = Tarn35Family_ReleaseRequest(c, &kReleaseMask);
    if (Failed(r)) return r;
    const uint32_t safe = Tarn35_SafeNonVectorAddress(Tarn35_Services(c->services), c->agent);
    if (Failed(r = Tarn35Family_RunEntryList(c))) return r;
    if (Failed(r = ReadWatchpointHit(c))) return r;

    // The control registers of watchpoint units 0 and 1, each set to 0 for the time of the
    // register reads. The override object is passed on to the restore at the end.
    static const uint32_t kUnitControls[2] = {12, 20}, kOff[2] = {0, 0};
    Tarn35StopgateOverride units{kUnitControls, kOff, 2, {}};
    const bool unitsOff = UnitsOffDuringEntry(c);
    if (unitsOff && Failed(r = SwitchUnitsOff(c, &units))) return r;
    if (Failed(r = c->wren ? ReadWrenEntry(c, safe) : ReadTarnEntry(c, safe))) return r;
    bool aborted = false;
    // Looked for only in Tarn state and only after a stop that a watchpoint could have caused;
    // requested stops and cancelled synchronised starts are left out.
    if (c->watchpointHit != 0 && !stoppedByRequest && !syncCancelled && !c->wren && !c->j &&
        Failed(r = Tarn35Family_WatchedAccessAborted(c, &aborted)))
        return r;
    // The step-back is 0 here: this family does not probe for an instruction boundary after a
    // requested stop.
    Tarn35Family_CorrectEntryPC(c, syncCancelled, stoppedByRequest != 0, 0, aborted);
    return unitsOff ? Tarn35Family_RestoreStopgate(c, units) : DriverStatus::kOk;
}

// One wait, without the extra no-operation the Tarn3 family feeds in for a second try. A result
// that is neither a stop nor kNotInDebugState leaves inDebugState unchanged.
static int Tarn5Family_HaltExecution(void* p, uint32_t) {
    Tarn5FamilyContext* c = Ctx(p);
    const DriverStatus r = TarnCom_RequestHaltExecution(c->com);
    if (Failed(r)) return StatusCode(r);
    bool stopped = false;
    const int result = Tarn35Family_AwaitHalt(c, &stopped);
    if (!stopped && result != entrycode::kNotInDebugState) return result;
    c->inDebugState = stopped ? 1 : 0;
    return result;
}

// The exception-return restart of revision-0 cores: r0, r1 and the PC go into the words at 8, 12
// and 16 of the cache-clean code area, which then runs in mode 0xD1 or 0xD2.
static DriverStatus ExceptionReturnRestart(Tarn5FamilyContext* c, uint32_t r0, uint32_t pc, uint32_t cpsr) {
    // Bits 6 and 7 of cpsr pick the mode: with only bit 6 set, as in 0x50, it is 0xD2; 0x10 and
    // 0x90 both give 0xD1.
    const uint32_t m = (cpsr & 0xC0) == 0x40 ? 0xD2u : 0xD1u;
    const Tarn35BreakServices& b = Tarn35_Services(c->services).breaks;
    const uint32_t a = b.cacheCleanCodeAddress ? b.cacheCleanCodeAddress() : 0;
    const DADGenOp* g = c->genericTable;
    uint32_t r1 = 0;
    // The caller passes in r0 but not r1, so r1 is read from the core to be stored with the
    // others.
    DriverStatus r = g->ReadTarnRegs(c->generic, 0x2, &r1);
    if (Failed(r)) return r;
    // For a code area at 0x1000 the words go to 0x1008 (r0), 0x100C (r1) and 0x1010 (PC), which is
    // where the code there expects them.
    const uint32_t words[3][2] = {{a + 8, r0}, {a + 12, r1}, {a + 16, pc}};
    for (const auto& w : words)
        if (Failed(r = g->WriteMemoryWords(c->generic, w[0], &w[1], 1, m))) return r;
    DADDriverState* s = State(c->generic);
    // The mode is entered first so that the SPSR written next is the one belonging to that mode.
    // It carries the program's cpsr.
    if (Failed(r = WriteCPSR(s, m))) return r;
    if (Failed(r = WriteSPSR(s, cpsr))) return r;
    return g->WriteTarnRegs(c->generic, 0x8000, &a);
}

// ---- restart, in steps ----

// The ways a restart can go: how the core is put in its state, the pre-execute macros (built on
// first use) and the restart mode and macro without and with single step.
struct RestartPath {
    // Puts the core in its restart state and leaves the data-bus chain selected, as the
    // pre-execute macros require.
    DriverStatus (*enterState)(Tarn5FamilyContext* c, uint32_t r0, uint32_t pc);
    // Points to the context flag that records whether the macros of this path exist. Both Wren
    // paths share one flag, because DefineWrenMacros builds all four macros.
    uint32_t Tarn5FamilyContext::*macrosDefined;
    DriverStatus (*defineMacros)(Tarn5FamilyContext* c);
    // Index 0 is without single step, index 1 with it; `macro` below uses the same index, so the
    // two entries have to stay paired.
    RestartMode mode[2];  // [single step]
    uint8_t macro[2];
};

static DriverStatus EnterWren(Tarn5FamilyContext* c, uint32_t r0, uint32_t) {
    DriverStatus r = Tarn5Family_EnterWrenState(c, r0);
    return Failed(r) ? r : SCSelect_SelectDataBusScanChain(c->sel);
}

static DriverStatus EnterJ(Tarn5FamilyContext* c, uint32_t, uint32_t pc) {
    DriverStatus r = Tarn5Family_EnterJState(c, pc);
    return Failed(r) ? r : SCSelect_SelectDataBusScanChain(c->sel);
}

// Nothing has to change in the core, but the chain does: writing the debug control has just left
// the Stopgate chain selected.
static DriverStatus StayInTarn(Tarn5FamilyContext* c, uint32_t, uint32_t) {
    return SCSelect_SelectDataBusScanChain(c->sel);
}

static const RestartPath kWrenEvenPath{
    EnterWren, &Tarn5FamilyContext::wrenMacrosDefined, DefineWrenMacros, {kModeWrenEven, kModeWrenEvenStep}, {37, 36}};
// Restart address bit 1 set.
static const RestartPath kWrenOddPath{
    EnterWren, &Tarn5FamilyContext::wrenMacrosDefined, DefineWrenMacros, {kModeWrenOdd, kModeWrenOddStep}, {39, 38}};
static const RestartPath kJPath{EnterJ,
                                &Tarn5FamilyContext::jMacrosDefined,
                                DefineJMacros,
                                {kModeJ, kModeJStep},
                                {tapmacro::kTarn5Extra2, tapmacro::kTarn5Extra1}};
static const RestartPath kTarnPath{
    StayInTarn, &Tarn5FamilyContext::tarnMacrosDefined, DefineTarnMacros, {kModeTarn, kModeTarnStep}, {41, 40}};

// Agent code always restarts in Tarn state; user code in the state it stopped in.
static const RestartPath& RestartPathFor(const Tarn5FamilyContext* c, uint8_t userCode, uint32_t pc) {
    if (userCode && c->wren) return (pc & 2) ? kWrenOddPath : kWrenEvenPath;
    if (userCode && c->j) return kJPath;
    return kTarnPath;
}

// Debug control: single step (bit 3), interrupts off and acknowledge for agent code (bits 0 and
// 2); the monitor-mode bit (4) stays as the connection set it.
static DriverStatus WriteDebugControl(Tarn5FamilyContext* c, uint8_t userCode) {
    DriverStatus r = SCSelect_SelectStopgateScanChain(c->sel);
    if (Failed(r)) return r;
    // User code with single step gives 8; agent code without it in monitor mode gives 0x5 + 0x10 =
    // 0x15. The whole register is written, so each bit that should stay has to be part of this
    // value.
    const uint32_t control = (c->singleStep ? 8u : 0u) | (userCode ? 0u : 5u) | (c->monitorMode ? kMonitorModeBit : 0u);
    return ScanW(c->Scan(), ScanData40{control, 0x20}, 0, c->stopgateLength, 0, 0, &kAllOnes);
}

static DriverStatus Tarn5Family_RestartExecution(void* p, uint32_t r0, uint32_t pc, uint32_t cpsr, uint8_t userCode,
                                                 uint8_t sync) {
    Tarn5FamilyContext* c = Ctx(p);
    DriverStatus r;
    // The two states exclude each other, and RestartPathFor would silently prefer Wren, so the
    // restart is refused before anything is changed.
    if (c->wren && c->j) return Store(c->Scan(), DriverStatus::kWrenAndJBothSet);
    c->restartPC = pc;
    if (userCode) c->restartedSinceEntry = 1;
    // Taken only if bit 6 or bit 7 of cpsr is clear: 0x13 qualifies, 0xD3 does not, because 0xD3 &
    // 0xC0 is 0xC0.
    if (SingleStepUnavailable(c) && (cpsr & 0xC0) < 0xC0 && Failed(r = ExceptionReturnRestart(c, r0, pc, cpsr)))
        return Store(c->Scan(), r);
    // The debug control goes before the state change because it moves to the Stopgate chain, while
    // enterState ends on the data-bus chain that the macro starts with.
    if (Failed(r = WriteDebugControl(c, userCode))) return r;

    const RestartPath& path = RestartPathFor(c, userCode, pc);
    if (Failed(r = path.enterState(c, r0, pc))) return r;
    if (Failed(r = Tarn35Family_DefineOnce(c, path.macrosDefined, path.defineMacros))) return r;
    // Picks the macro and mode of the same column. The single-step bit in the debug control comes
    // from the same field, so macro and register agree.
    const int step = c->singleStep ? 1 : 0;
    return Tarn35Family_Run(c, path.macro[step], path.mode[step], sync);
}

static DriverStatus Tarn5Family_ReadDCCData(void* p, uint32_t* words, uint32_t room, uint32_t* count) {
    return TarnCom_ReadDCCData(Ctx(p)->com, words, room, count);
}

static DriverStatus Tarn5Family_WriteDCCData(void* p, const uint32_t* words, uint32_t count, uint32_t* written) {
    return TarnCom_WriteDCCData(Ctx(p)->com, words, count, written);
}

static DriverStatus Tarn5Family_ResetDCC(void* p) { return TarnCom_ResetDCC(Ctx(p)->com); }

// Only bit 4 counts here, unlike in the Tarn3 family, where bit 5 also switches the logging of the
// TAP client.
static DriverStatus Tarn5Family_SetLogging(void* p, uint32_t bits) {
    Ctx(p)->verbose = (bits >> 4) & 1;
    return DriverStatus::kOk;
}

// Only stores the setting; the next restart applies it to the debug control and to the choice of
// macro. `previous` may be null, and it is not written when the mode is refused.
static DriverStatus Tarn5Family_SetSingleStepMode(void* p, uint32_t value, uint32_t* previous) {
    Tarn5FamilyContext* c = Ctx(p);
    if (SingleStepUnavailable(c)) return DriverStatus::kUnsupported;
    if (previous) *previous = c->singleStep;
    c->singleStep = value != 0 ? 1 : 0;
    return DriverStatus::kOk;
}

static int Tarn5Family_TestForDebugStateEntry(void* p, uint32_t userCode, uint32_t syncCancelled) {
    return TarnCom_TestForDebugStateEntry(Ctx(p)->com, userCode, syncCancelled);
}

static DriverStatus Tarn5Family_LeaveDebugStateOnClose(void* p, uint32_t jFlag, uint32_t wrenFlag, uint32_t r0,
                                                       uint32_t pc) {
    Tarn5FamilyContext* c = Ctx(p);
    DriverStatus r = DriverStatus::kOk;
    // J state wins if both flags are set. It is entered with the PC plus 4, so 0x8100 is passed on
    // as 0x8104. With neither flag set the core is left as it is.
    if (jFlag) {
        r = Tarn5Family_EnterJState(c, pc + 4);
    } else if (wrenFlag) {
        // The PC is written 30 bytes low while the core is still in Tarn state, before the switch
        // feeds in its instructions. If the lowered address has bit 1 set, one more no-operation
        // follows: 0x8100 gives 0x80E2 and gets it, 0x8102 gives 0x80E4 and does not.
        const uint32_t target = pc - 30;
        r = c->genericTable->WriteTarnRegs(c->generic, 0x8000, &target);
        if (!Failed(r)) r = Tarn5Family_EnterWrenState(c, r0);
        if (!Failed(r) && (target & 2)) r = ScanImage(c, kWrenNop, 1);
    }
    return Store(c->Scan(), r);
}

// Filled by position, so the order has to follow TarnDadOp. Unlike the Tarn3 table, the last two
// slots are set, giving callers access to j.
const TarnDadOp Tarn5Family_TarnDadOp = {
    Tarn5Family_Initialise,
    Tarn5Family_Finalise,
    Tarn5Family_MacroiseDebugStateWait,
    Tarn5Family_MacroiseTAPCommandArray,
    Tarn5Family_ProcessDebugStateEntry,
    Tarn5Family_HaltExecution,
    Tarn5Family_RestartExecution,
    Tarn5Family_ProcessTAPCommandArray,
    Tarn35Family_Get<Tarn5FamilyContext, &Tarn35FamilyBase::entryPC>,        // GetEntryPC
    Tarn35Family_Get<Tarn5FamilyContext, &Tarn35FamilyBase::entryR0>,        // GetEntryR0
    Tarn35Family_Get<Tarn5FamilyContext, &Tarn35FamilyBase::watchpointHit>,  // GetWatchpointHit
    Tarn35Family_Set<Tarn5FamilyContext, &Tarn35FamilyBase::wren>,           // SetWrenState
    Tarn35Family_Get<Tarn5FamilyContext, &Tarn35FamilyBase::wren>,           // GetWrenState
    Tarn5Family_ReadDCCData,
    Tarn5Family_WriteDCCData,
    Tarn5Family_ResetDCC,
    Tarn5Family_SetLogging,
    Tarn5Family_SetSingleStepMode,
    Tarn35Family_Get<Tarn5FamilyContext, &Tarn35FamilyBase::inDebugState>,  // IsInDebugState
    Tarn5Family_TestForDebugStateEntry,
    Tarn5Family_LeaveDebugStateOnClose,
    Tarn35Family_Set<Tarn5FamilyContext, &Tarn5FamilyContext::j>,  // SetJState
    Tarn35Family_Get<Tarn5FamilyContext, &Tarn5FamilyContext::j>,  // GetJState
};
