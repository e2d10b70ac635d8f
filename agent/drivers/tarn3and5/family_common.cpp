/*
 * Takes a Tarn3 or Tarn5 core through a debug session, each step working on one shared context.
 * Fill prepares that context, and the open, run, stop and close steps then pass results on through
 * its fields. A stop is worked out in stages: the selection or status shows which state the core
 * halted in, r0 and the PC are read, and the PC is corrected for the kind of stop.
 * restartedSinceEntry links these stages: it starts at 1, the PC correction clears it, and both
 * the state search and the close branch on it. The scans depend on which chain is selected, so
 * code that goes around the select layer marks the selection unknown.
 */
#include "agent/drivers/tarn3and5/family_common.h"

#include <algorithm>
#include <cstring>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/agent_services.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;

namespace {

// The image's list run on every entry to debug state.
constexpr int kDebugEntryList = 2;

// The data abort's vector in the low table, and where the high table starts.
constexpr uint32_t kDataAbortVector = 0x10, kHighVectors = 0xFFFF0000u;

// Bit 1 follows control byte 0 and bit 0 follows control byte 1, on top of a constant 12. With
// neither set the result is 12, with only the second 13, with only the first 14, with both 15.
uint8_t ControlMacroFlags(const ppd::ProcDesc& pd) {
    uint8_t flags = pd.ControlByte(0) ? 14 : 12;
    if (pd.ControlByte(1)) flags |= 1;
    return flags;
}

// The debug-state mask and value of the status, as the 40 bits a scan compares.
ScanData40 First40Of(const uint32_t* words) { return ScanData40{words[0], static_cast<uint8_t>(words[1] & 0xFF)}; }

}  // namespace

// Leaves sel, scr, com and connectId alone, as later open steps supply them. A generic handle
// without state gives null lastError, services, macro and client.
void Tarn35Family_Fill(Tarn35FamilyBase* c, const ppd::ProcDesc* pd, DAD_AgentState* agent, WPBP_State** wpbp,
                       const RDI_HostIF* hostif, uint32_t monitorMode, const DADDriverHandle* genericHandle,
                       const DADGenOp* genericTable) {
    c->procDesc = *pd;
    c->agent = agent;
    c->wpbp = wpbp;
    c->parent = hostif;
    c->monitorMode = monitorMode;
    c->generic = *genericHandle;
    // Points into the generic state rather than copying the word, so errors from either side meet
    // in one place and that state must outlive this context.
    c->lastError = genericHandle->state ? &genericHandle->state->lastError : nullptr;
    c->services = genericHandle->state ? genericHandle->state->services : nullptr;
    c->macro = genericHandle->state ? genericHandle->state->macro : nullptr;
    c->client = genericHandle->state ? genericHandle->state->client : nullptr;
    c->genericTable = genericTable;
    // Counts as restarted before the first entry: FindStoppedState then does not assume Tarn state
    // for a core with other states, and Close does not try to restart a core that never completed
    // an entry.
    c->restartedSinceEntry = 1;
    ppd::CoreMap map = pd->Map();
    c->irLength = static_cast<uint8_t>(pd->ScanChains().IrLength());
    ppd::RegisterDecoder dec = map.Decoder();
    // The bit length used by the Stopgate scans below; 0 when the image has no register decoder.
    c->stopgateLength = dec ? static_cast<uint8_t>(dec.Chain().Bits()) : 0;
    c->dataBusLength = static_cast<uint8_t>(map.DataBusChain().Bits());
    Tarn35_BundleFromMask(map, ppd::kMaskStatusSelect, &c->statusSelect);
    Tarn35_BundleFromMask(map, ppd::kMaskRequestRelease, &c->requestRelease);
}

DriverStatus Tarn35Family_OpenConnection(Tarn35FamilyBase* c, uint8_t tapPos, uint8_t* conn) {
    char driverName[256];
    char type = ' ';
    // The agent service answers a status as a C int.
    if (const int r = Tarn35_GetConfiguredDriver(Tarn35_Services(c->services), driverName, sizeof driverName, &type))
        return Store(c->Scan(), AsDriverStatus(r));
    ppd::ScanChainSet scs = c->procDesc.ScanChains();
    ppd::CoreMap map = c->procDesc.Map();
    uint8_t chains[pp::tapop::kMaxScanChains] = {};
    // Clipped to the size of `chains`; the same clipped count goes to the open call, so further
    // chains of the image are left out.
    uint32_t nChains = std::min<uint32_t>(scs.ChainCount(), pp::tapop::kMaxScanChains);
    for (uint32_t i = 0; i < nChains; ++i) chains[i] = static_cast<uint8_t>(scs.ChainNumber(i));
    uint32_t intest = map.Intest().Value();
    uint32_t scanN = map.ScanSelect().Value();
    TAPOp_Error e = RetryBusy([&] {
        return TAPOp_OpenConnection(*c->client, tapPos, conn, static_cast<uint8_t>(nChains), chains, 1, c->irLength,
                                    intest, static_cast<uint8_t>(scs.SelectRegisterLength()), scanN, 1,
                                    Tarn35_ConnectionName(Tarn35_Services(c->services)), driverName);
    });
    // The error context carries only the last-error word, because OpenLayers sets the connection
    // id and the select layer after this returns.
    return e != pp::tapop::kOk ? Failure(ScanCtx{0, nullptr, nullptr, c->lastError}, e) : DriverStatus::kOk;
}

// `*revision` is written only when both scans succeed. An identity code of 0x50000001 gives
// 0x50000001 >> 28 = 5.
DriverStatus Tarn35Family_ReadCoreRevision(Tarn35FamilyBase* c, uint16_t idcode, uint32_t* revision) {
    ScanCtx s = c->Scan();
    DriverStatus st =
        Check(s, RetryBusy([&] { return TarnTAP_AccessIR_nClks(*c->client, c->connectId, idcode, 0, 0, 1); }));
    ScanData40 zero{}, id{};
    if (!Failed(st)) st = ScanRW(s, zero, 0, &id, 32, 0, 1);
    if (!Failed(st)) *revision = id.low >> 28;
    // Done after a failure too: the instruction and data scans above went straight to the TAP, so
    // the select layer's record of the selected chain no longer holds.
    SelectionUnknown(s);
    return st;
}

// `*up` turns true before the service is called, so a start that fails still reports true and
// UndoOpen, given that flag, finalises the services. Without an initialise service the result is
// kOk with `*up` false.
DriverStatus Tarn35Family_StartWpbp(Tarn35FamilyBase* c, const ppd::ProcDesc* pd, uint8_t tapPos, char family,
                                    bool* up) {
    const DriverAgentServices& svc = Tarn35_Services(c->services).agent;
    *up = false;
    if (!svc.wpbpInitialise) return DriverStatus::kOk;
    *up = true;
    // The service answers a status as a C int.
    return AsDriverStatus(svc.wpbpInitialise(c->wpbp, pd, c->agent, c->scr, c->generic, c->genericTable, c->sel,
                                             c->parent, tapPos, c->connectId, family, c->monitorMode));
}

// Expects the layers of a completed OpenLayers call, since it closes the connection
// unconditionally. A close failure replaces `first`, so the status returned may not be the one
// that caused the undo.
DriverStatus Tarn35Family_UndoOpen(Tarn35FamilyBase* c, DriverStatus first, bool wpbpUp) {
    // OpenLayers gave the register layer the address of c->connectId; that link is dropped before
    // the connection it names is closed.
    SCRMan_SetConnectId(c->scr, nullptr, c->sel);
    TAPOp_Error ce = RetryBusy([&] { return TAPOp_CloseConnection(*c->client, c->connectId); });
    if (ce != pp::tapop::kOk) first = Failure(ScanCtx{c->connectId, c->sel, nullptr, c->lastError}, ce);
    const DriverAgentServices& svc = Tarn35_Services(c->services).agent;
    if (wpbpUp && svc.wpbpFinalise) svc.wpbpFinalise(c->wpbp);
    TarnCom_Finalise(c->com);
    SCSelect_Finalise(c->sel);
    SCRMan_Finalise(c->scr);
    return first;
}

// Scan and close results are not checked, so one failing step does not stop the later ones from
// releasing their resources.
void Tarn35Family_Close(Tarn35FamilyBase* c, uint32_t control) {
    ScanCtx s = c->Scan();
    if (c->restartedSinceEntry == 0 && !Failed(SCSelect_SelectStopgateScanChain(c->sel))) {
        // `control` fills bits 0 to 31 of the scan and 0x20 lands in bits 32 to 39, which sets bit
        // 37.
        ScanW(s, ScanData40{control, 0x20}, 0, c->stopgateLength, 0, 1);
    }
    // Needs both com and an open connection, so it runs before either is given up.
    if (c->com) TarnCom_ProcessTAPCommandArray(c->com, c->procDesc.Map().List(8), c->procDesc.Map().Intest(), 1);
    TarnCom_Finalise(c->com);
    c->com = nullptr;
    const DriverAgentServices& svc = Tarn35_Services(c->services).agent;
    if (svc.wpbpFinalise) svc.wpbpFinalise(c->wpbp);
    // The list and the watchpoint services may have left another chain selected, so Stopgate is
    // selected again before the instruction that lets a halted core go.
    SCSelect_SelectStopgateScanChain(c->sel);
    if (c->restartedSinceEntry == 0)
        RetryBusy([&] { return TarnTAP_AccessIR_nClks(*c->client, c->connectId, 4, 0, 1, 1); });
    SCRMan_SetConnectId(c->scr, nullptr, c->sel);
    RetryBusy([&] { return TAPOp_CloseConnection(*c->client, c->connectId); });
    SCRMan_Finalise(c->scr);
    SCSelect_Finalise(c->sel);
}

DriverStatus Tarn35Family_ScanStopgate(Tarn35FamilyBase* c, const TarnComBundle& b, uint8_t deselect,
                                       const ScanData40* mask) {
    return ScanW(c->Scan(), b.First40(), static_cast<uint8_t>(b.bitReversed), c->stopgateLength, 0, deselect, mask);
}

// A scan shifts out what the previous one selected, so the status select must already have been
// scanned in, as ReadStatus does. On failure c->status keeps its old contents.
DriverStatus Tarn35Family_CaptureStatus(Tarn35FamilyBase* c, uint8_t deselect) {
    ScanData40 tdo{};
    DriverStatus r = ScanRW(c->Scan(), c->statusSelect.First40(), static_cast<uint8_t>(c->statusSelect.bitReversed),
                            &tdo, c->stopgateLength, 0, deselect);
    if (Failed(r)) return r;
    // Only 40 bits are captured: word 0 takes the low 32 and word 1 the high 8. Words 2 to 7 stay
    // zero.
    std::memset(c->status, 0, sizeof c->status);
    c->status[0] = tdo.low;
    c->status[1] = tdo.high;
    return DriverStatus::kOk;
}

DriverStatus Tarn35Family_ReadStatus(Tarn35FamilyBase* c, uint8_t deselect) {
    DriverStatus r = Tarn35Family_ScanStopgate(c, c->statusSelect, deselect);
    return Failed(r) ? r : Tarn35Family_CaptureStatus(c, deselect);
}

// The mask also serves as the expected value, so the WREN bits must be set to match. At most two
// words are compared, because CaptureStatus fills no more. Needs c->com.
bool Tarn35Family_StatusShowsWren(Tarn35FamilyBase* c) {
    TarnComBundle wrenMask;
    Tarn35_BundleFromMask(c->procDesc.Map(), ppd::kMaskWren, &wrenMask);
    return Tarn35_StatusMatches(c->status, wrenMask.words, wrenMask.words, std::min<uint32_t>(c->com->maskWords, 2));
}

// A failed selection check is never turned into success: the target status only decides which
// error is stored and returned, its own failure taking precedence over `r`.
DriverStatus Tarn35Family_CheckSelectionAfterStop(Tarn35FamilyBase* c) {
    DriverStatus r = SCSelect_CheckScanChainSelection(c->sel, 1, 0, 0);
    if (!Failed(r)) return DriverStatus::kOk;
    SelectionUnknown(c->Scan());
    const DriverStatus target = SCRMan_CheckTargetStatus(c->scr);
    return Store(c->Scan(), Failed(target) ? target : r);
}

DriverStatus Tarn35Family_ReadTarnEntry(Tarn35FamilyBase* c, uint32_t safe, uint32_t* pc) {
    uint32_t regs[2] = {};
    // Mask 0x8001 has bits 0 and 15 set, for r0 and the PC, so regs[0] is r0 and regs[1] the PC.
    // The PC is handed back as read, without kTarnEntryPcOffset.
    DriverStatus r = c->genericTable->ReadTarnRegs(c->generic, 0x8001, regs);
    if (Failed(r)) return r;
    if (Failed(r = c->genericTable->WriteTarnRegs(c->generic, 0x1, &safe))) return r;
    // Set only after `safe` is in r0; if the write fails, entryR0 and `*pc` keep their former
    // values.
    c->entryR0 = regs[0];
    *pc = regs[1];
    return DriverStatus::kOk;
}

DriverStatus Tarn35Family_FindStoppedState(Tarn35FamilyBase* c, uint32_t syncCancelled, bool otherStates,
                                           Tarn35StopState* from) {
    if (syncCancelled) {
        *from = Tarn35StopState::kFromRestartMode;
        // c->wren and c->status are not refreshed on this path; the caller derives the state from
        // c->restartMode.
        return SCSelect_SelectStopgateScanChain(c->sel);
    }
    DriverStatus r = Tarn35Family_CheckSelectionAfterStop(c);
    if (Failed(r)) return r;
    if (c->restartedSinceEntry == 0 || !otherStates) {
        *from = Tarn35StopState::kTarn;
        c->wren = 0;
        return DriverStatus::kOk;
    }
    *from = Tarn35StopState::kFromStatus;
    // `*from` is already set when this read fails, so check the returned status before using it.
    if (Failed(r = Tarn35Family_ReadStatus(c, 1))) return r;
    c->wren = Tarn35Family_StatusShowsWren(c) ? 1 : 0;
    return DriverStatus::kOk;
}

DriverStatus Tarn35Family_ReleaseRequest(Tarn35FamilyBase* c, const ScanData40* mask) {
    DriverStatus r = SCSelect_SelectStopgateScanChain(c->sel);
    // The scan names no chain and goes to the selected one, hence the selection first and no scan
    // if that fails.
    return Failed(r) ? r : Tarn35Family_ScanStopgate(c, c->requestRelease, 0, mask);
}

DriverStatus Tarn35Family_RunEntryList(Tarn35FamilyBase* c) {
    ppd::CoreMap map = c->procDesc.Map();
    DriverStatus r = TarnCom_ProcessTAPCommandArray(c->com, map.List(kDebugEntryList), map.Intest(), 1);
    return Failed(r) ? Store(c->Scan(), r) : DriverStatus::kOk;
}

// `count` must not exceed 4, the size of `saved`. All reads come before the first write, so a
// failed read leaves the registers unchanged. A failed write leaves the earlier registers
// overridden until RestoreStopgate is called.
DriverStatus Tarn35Family_OverrideStopgate(Tarn35FamilyBase* c, Tarn35StopgateOverride* o) {
    const DADGenOp* g = c->genericTable;
    DriverStatus r;
    for (int i = 0; i < o->count; ++i)
        if (g->ReadStopgateRegister && Failed(r = g->ReadStopgateRegister(c->generic, o->regs[i], &o->saved[i])))
            return r;
    for (int i = 0; i < o->count; ++i)
        if (g->WriteStopgateRegister && Failed(r = g->WriteStopgateRegister(c->generic, o->regs[i], &o->values[i])))
            return r;
    return DriverStatus::kOk;
}

DriverStatus Tarn35Family_RestoreStopgate(Tarn35FamilyBase* c, const Tarn35StopgateOverride& o) {
    const DADGenOp* g = c->genericTable;
    // Stops at the first failure, which leaves the registers after it with their override values.
    for (int i = 0; i < o.count; ++i)
        if (g->WriteStopgateRegister)
            if (const DriverStatus r = g->WriteStopgateRegister(c->generic, o.regs[i], &o.saved[i]); Failed(r))
                return r;
    return DriverStatus::kOk;
}

// Call before CorrectEntryPC, since the test adds the second correction to the uncorrected entryPC
// itself.
DriverStatus Tarn35Family_WatchedAccessAborted(Tarn35FamilyBase* c, bool* aborted) {
    *aborted = false;
    const uint32_t at = c->entryPC + c->procDesc.StopPcCorrectionB();
    // With a correction of -8, for example, an entryPC of 0x18 gives 0x10 and 0xFFFF0018 gives
    // 0xFFFF0010; both go on to the mode check. Other addresses return without accessing the core.
    if (at != kDataAbortVector && at != kHighVectors + kDataAbortVector) return DriverStatus::kOk;
    DADDriverState* s = State(c->generic);
    uint32_t r1 = 0, cpsr = 0;
    DriverStatus r = c->genericTable->ReadTarnRegs(c->generic, 0x2, &r1);
    if (!Failed(r)) r = ReadCPSR(s, &cpsr);
    if (!Failed(r)) r = c->genericTable->WriteTarnRegs(c->generic, 0x2, &r1);
    // The low five bits of the CPSR hold the processor mode. After any failed access `*aborted`
    // stays false.
    if (!Failed(r)) *aborted = (cpsr & 0x1F) == mode::kAbort;
    return r;
}

// Call once per entry, because the corrections are added to entryPC in place. The conditions are
// tried in order: a cancelled start outranks a request, which outranks an aborted watch.
void Tarn35Family_CorrectEntryPC(Tarn35FamilyBase* c, uint32_t syncCancelled, bool requested, uint32_t requestBack,
                                 bool abortedWatch) {
    const ppd::ProcDesc& pd = c->procDesc;
    if (syncCancelled) {
        // Replaces the PC with the address of the armed restart and applies no correction.
        c->entryPC = c->restartPC;
    } else if (requested) {
        c->entryPC += pd.RequestedStopPcCorrection();
        // For example, entryPC 0x8010 with a correction of -4 and requestBack 4 becomes 0x8008.
        c->entryPC -= requestBack;
    } else if (abortedWatch) {
        c->entryPC += pd.StopPcCorrectionB();
    } else {
        c->entryPC += pd.StopPcCorrectionA();
    }
    if (c->restartedSinceEntry == 1) c->restartedSinceEntry = 0;
}

// The int returned is either an entry code or a status code, so test `*stopped` first. The
// back-off record stays in the context and is freed with it.
int Tarn35Family_AwaitHalt(Tarn35FamilyBase* c, bool* stopped) {
    int result = entrycode::kNotInDebugState;
    *stopped = false;
    BackOff_Initialise(c->backoff, 3);
    if (!c->backoff) return StatusCode(Store(c->Scan(), DriverStatus::kOutOfMemory));
    for (;;) {
        int t = BackOff_IsItTimeYet(c->backoff);
        // Running out of time is not an error: the caller gets kNotInDebugState with `*stopped`
        // false and may start another round.
        if (t == kBackOffTimeUp) return result;
        if (t == kBackOffAskNow) {
            result = TarnCom_TestForDebugStateEntry(c->com, 0, 0);
            if (result == entrycode::kEnteredByItself || result == entrycode::kEnteredOnRequest ||
                result == entrycode::kStoppedByServer) {
                *stopped = true;
                return result;
            }
            // Any other code means the test itself failed, so polling ends with `*stopped` still
            // false.
            if (result != entrycode::kNotInDebugState) return result;
        } else {
            const TAPClientAgentServices& a = Tarn35_Services(c->services).client;
            if (a.yieldControl) a.yieldControl(100, 5);
            pp::SleepMs(1);
        }
    }
}

DriverStatus Tarn35Family_Run(Tarn35FamilyBase* c, uint8_t preMacro, uint32_t mode, uint8_t sync) {
    ScanCtx s = c->Scan();
    DriverStatus r;
    if (sync) {
        // The macros stay armed on the connection, so a repeated start in the same mode sends
        // nothing.
        if (c->restartMode != mode) {
            ScanData40 mask = First40Of(c->com->debugMask), value = First40Of(c->com->debugValue);
            const uint8_t flags = ControlMacroFlags(c->procDesc);
            r = Check(s, RetryBusy([&] {
                          return TAPOp_SetControlMacros(*c->client, c->connectId, flags, tapmacro::kRunControlEvent,
                                                        preMacro, tapmacro::kRunControlExecute,
                                                        tapmacro::kRunControlAfterExecute, tapmacro::kRunControlStop,
                                                        &mask, &value);
                      }));
            if (Failed(r)) return r;
            // Recorded only after success, so a failed arming is tried again on the next call.
            c->restartMode = mode;
            SelectionUnknown(s);
        }
    } else {
        // The three macros run without a run block (withValues is false); the reset also drops
        // parameters left over from earlier work.
        Values(s).Reset();
        for (uint8_t m : {preMacro, tapmacro::kRunControlExecute, tapmacro::kRunControlAfterExecute})
            if (Failed(r = RunMacro(s, m, 1, 1, 0, 0, nullptr, false))) return r;
        // The macros bypass the select layer, so it is told the resulting selection, with the same
        // arguments CheckSelectionAfterStop later checks.
        SCSelect_UpdateSelectedState(c->sel, 1, 0, 0);
    }
    // Cleared for an armed start as well, although that core may not be running yet.
    // restartedSinceEntry is not changed here.
    c->inDebugState = 0;
    return DriverStatus::kOk;
}

// The first step scans the status select in, so that the second has a status to read. The second
// then tests up to 500 times whether the bits under debugMask equal debugValue. Both steps have
// all parameters fixed, so running the macro takes no values from the stream.
DriverStatus Tarn35Family_MacroiseDebugStateWait(Tarn35FamilyBase* c, uint8_t macro) {
    TarnComContext* com = c->com;
    const TarnComBundle& b = com->statusSelect;
    ScanData40 mask = First40Of(com->debugMask), value = First40Of(com->debugValue);
    DriverStatus r =
        DefineStep(c->Scan(), macro, pp::tapop::kProcTarnAccessDR_W, kAllOf8,
                   DrW(b.First40(), static_cast<uint8_t>(b.bitReversed), c->stopgateLength, 0, kAllOnes, 0));
    if (Failed(r)) return r;
    return DefineStep(c->Scan(), macro, pp::tapop::kProcTarnAccessDR_RW_And_Test, kAllOf14,
                      DrTest(b.First40(), static_cast<uint8_t>(b.bitReversed), 0, c->stopgateLength, mask, value, 0,
                             kAllOnes, 0, 500));
}

// Adds the core command list to `macro` for a later run, whereas ProcessTAPCommandArray carries
// out the same list at once.
DriverStatus Tarn35Family_MacroiseTAPCommandArray(Tarn35FamilyBase* c, uint8_t macro) {
    DriverStatus r = TarnCom_MacroiseList(c->com, macro, ppd::kListCoreCommand);
    return Failed(r) ? Store(c->Scan(), r) : DriverStatus::kOk;
}

DriverStatus Tarn35Family_ProcessTAPCommandArray(Tarn35FamilyBase* c) {
    ppd::CoreMap map = c->procDesc.Map();
    DriverStatus r = TarnCom_ProcessTAPCommandArray(c->com, map.List(ppd::kListCoreCommand), map.Intest(), 1);
    return Failed(r) ? Store(c->Scan(), r) : DriverStatus::kOk;
}
