/*
 * Drives the Stopgate scan chain of a core through macros stored on the server. Initialisation
 * decodes the chain images from the processor description into a context and defines the macros;
 * later calls run them by number and decode the result bytes, the failing line and the loop count.
 * The step order in each definition is therefore a contract with the function that reads its
 * results. The halt request and the debug-state tests share haltPending, which tells a requested
 * stop from one the core made itself. The data transfer calls do not select the chain, so it must
 * already be selected.
 */
#include "agent/drivers/tarn3and5/tarncom.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;

namespace {

constexpr uint32_t kProcDR_RW = pp::tapop::kProcTarnAccessDR_RW;
constexpr uint32_t kProcDR_W = pp::tapop::kProcTarnAccessDR_W;
constexpr uint32_t kProcTest = pp::tapop::kProcTarnAccessDR_RW_And_Test;
// Each iteration adds three macro lines and one 5-byte result, so a full old-style read is 1 + 50
// * 3 = 151 lines and 250 result bytes.
constexpr uint32_t kOldReadIterations = 50;
// Upper limit for one write call; a longer request is cut to this and the caller learns from the
// written count how much is left.
constexpr uint32_t kMaxWriteWords = 1024;

// Packs a 40-bit scan value: bits 0 to 31 come from w[0] and bits 32 to 39 from the low byte of
// w[1], so the array needs at least two words.
ScanData40 Mask40(const uint32_t* w) { return ScanData40{w[0], static_cast<uint8_t>(w[1] & 0xFF)}; }

// A fixed DR_W of a bundle on the Stopgate chain.
DriverStatus DefineW(TarnComContext* c, uint8_t macro, const TarnComBundle& b, uint8_t nclks) {
    // The image is fixed at definition time, so running this step takes nothing from the value
    // stream. A write returns no result bytes, which matters when result offsets are worked out.
    return DefineStep(c->Scan(), macro, kProcDR_W, kAllOf8,
                      DrW(b.First40(), static_cast<uint8_t>(b.bitReversed), c->stopgateLength, 0, kAllOnes, nclks));
}

// Like DefineW, but the step also returns the captured 40 bits as five result bytes: the low word
// first, then the top byte. The chain answers one scan late, so the captured value belongs to the
// scan before this one.
DriverStatus DefineRW(TarnComContext* c, uint8_t macro, const TarnComBundle& b) {
    return DefineStep(c->Scan(), macro, kProcDR_RW, kAllOf10,
                      DrRW(b.First40(), static_cast<uint8_t>(b.bitReversed), 0, c->stopgateLength, 0, kAllOnes, 0, 0));
}

// Adds a scan whose captured value must equal res under mask within nTries. If it does not, the
// macro stops with a poll failure, and the reported line number identifies the test that failed.
DriverStatus DefineTest(TarnComContext* c, uint8_t macro, const TarnComBundle& b, const uint32_t* mask,
                        const uint32_t* res, uint32_t nTries) {
    return DefineStep(c->Scan(), macro, kProcTest, kAllOf14,
                      DrTest(b.First40(), static_cast<uint8_t>(b.bitReversed), 0, c->stopgateLength, Mask40(mask),
                             Mask40(res), 0, kAllOnes, 0, nTries));
}

// Defines the macros for run control, halt and the debug-state test. Steps are appended in call
// order, and TarnCom_RequestHaltExecution and TarnCom_TestDebugState rely on that order for byte
// offsets and line numbers.
DriverStatus DefineRunControlMacros(TarnComContext* c) {
    ScanCtx s = c->Scan();
    DriverStatus r = Check(s, RetryBusy([&] { return TAPOp_WritePrivateFlags(*c->client, c->connectId, 0); }));
    if (Failed(r)) return r;
    // 16: the event macro returns the debug status.
    if (Failed(r = DefineW(c, tapmacro::kRunControlEvent, c->statusSelect, 0))) return r;
    if (Failed(r = DefineRW(c, tapmacro::kRunControlEvent, c->statusSelect))) return r;
    // 19: the stop request.
    if (Failed(r = DefineW(c, tapmacro::kRunControlStop, c->stopRequest, 1))) return r;
    if (Failed(r = TarnCom_MacroiseList(c, tapmacro::kRunControlExecute, ppd::kListExecute))) return r;
    if (Failed(r = TarnCom_MacroiseList(c, tapmacro::kRunControlAfterExecute, ppd::kListAfterExecute))) return r;
    // ControlByte(0) adds 2 to the base value 8 and ControlByte(1) adds 1, so both together give
    // 11.
    uint8_t flags = c->procDesc.ControlByte(0) ? 10 : 8;
    if (c->procDesc.ControlByte(1)) flags |= 1;
    ScanData40 mask = Mask40(c->debugMask), value = Mask40(c->debugValue);
    RetryBusy([&] {
        return TAPOp_SetControlMacros(*c->client, c->connectId, flags, tapmacro::kRunControlEvent, 0,
                                      tapmacro::kRunControlExecute, tapmacro::kRunControlAfterExecute,
                                      tapmacro::kRunControlStop, &mask, &value);
    });
    // 34: halt.
    StepParams none;
    if (Failed(
            r = DefineStep(s, tapmacro::kHalt, pp::tapop::kProcReadPrivateFlags, 0, none, 1, "TAPOp_ReadPrivateFlags")))
        return r;
    // The status is captured before the stop request goes out, so it shows whether the core was in
    // debug state before this halt. Results are 4 bytes of flags followed by 5 bytes of status.
    if (Failed(r = DefineW(c, tapmacro::kHalt, c->statusSelect, 0))) return r;
    if (Failed(r = DefineRW(c, tapmacro::kHalt, c->statusSelect))) return r;
    if (Failed(r = DefineW(c, tapmacro::kHalt, c->stopRequest, 0))) return r;
    if (Failed(r = TarnCom_MacroiseList(c, tapmacro::kHalt, ppd::kListHalt))) return r;
    // 23: debug-state test.
    if (Failed(r = DefineStep(s, tapmacro::kDebugStateTest, pp::tapop::kProcReadPrivateFlags, 0, none, 1,
                              "TAPOp_ReadPrivateFlags:")))
        return r;
    if (Failed(r = DefineW(c, tapmacro::kDebugStateTest, c->statusSelect, 0))) return r;
    return DefineTest(c, tapmacro::kDebugStateTest, c->statusSelect, c->debugMask, c->debugValue, 1);
}

// The read macro has two layouts chosen by debugcellVersion, so the version must be read from the
// hardware before this runs. TarnCom_ReadDCCData makes the same choice when it decodes the
// results.
DriverStatus DefineCommsMacros(TarnComContext* c) {
    DriverStatus r;
    const uint8_t m21 = tapmacro::kCommsRead, m22 = tapmacro::kCommsWrite;
    if (c->debugcellVersion >= 4) {
        if (Failed(r = DefineW(c, m21, c->commsDataSelect, 0))) return r;
        // Answers lag by one scan, so the write and these five scans request six words, and the
        // results of the five scans and of the control scan below deliver them. Ending on the
        // control register avoids asking for a seventh word.
        for (int i = 0; i < 5; ++i)
            if (Failed(r = DefineRW(c, m21, c->commsDataSelect))) return r;
        if (Failed(r = DefineRW(c, m21, c->commsControlRead))) return r;
    } else {
        if (Failed(r = DefineW(c, m21, c->commsControlRead, 0))) return r;
        for (uint32_t i = 0; i < kOldReadIterations; ++i) {
            if (Failed(r = DefineTest(c, m21, c->commsControlRead, c->readReady, c->readReady, 1))) return r;
            if (Failed(r = DefineW(c, m21, c->commsDataSelect, 0))) return r;
            if (Failed(r = DefineRW(c, m21, c->commsControlRead))) return r;
        }
    }
    static const uint32_t kZero[8] = {};
    if (Failed(r = DefineW(c, m22, c->commsControlRead, 0))) return r;
    if (Failed(r = DefineTest(c, m22, c->commsControlRead, c->writeReady, kZero, 1))) return r;
    // Only the top eight bits are fixed here; the low 32 bits come from the value stream at run
    // time, one word for each loop of the macro.
    ScanData40 tdi{0, static_cast<uint8_t>(c->commsDataWrite.words[1] & 0xFF)};
    return DefineStep(c->Scan(), m22, kProcDR_W, kDrW_TdiLowFromRun, DrW(tdi, 0, c->stopgateLength, 0, kAllOnes, 0));
}

DriverStatus SelectStopgate(TarnComContext* c) { return SCSelect_SelectStopgateScanChain(c->sel); }

}  // namespace

// The status is masked but value is not, so a bit set in value outside mask can never match. With
// mask 0x9 and value 0x9, status 0xD matches. Zero words count as a match.
bool Tarn35_StatusMatches(const uint32_t* status, const uint32_t* mask, const uint32_t* value, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i)
        if ((status[i] & mask[i]) != value[i]) return false;
    return true;
}

void Tarn35_BundleFromMask(const ppd::CoreMap& map, int mask, TarnComBundle* b) {
    // Clearing first means a mask the description lacks yields an all-zero bundle, and words
    // beyond the mask's own count are zero too.
    std::memset(b, 0, sizeof *b);
    if (!map.HasChainMask(mask)) return;
    uint32_t n = std::min<uint32_t>(map.ChainMaskWordCount(), 8);
    for (uint32_t i = 0; i < n; ++i) b->words[i] = map.ChainMaskWord(mask, i);
}

// Appends the commands to whatever the macro already holds, so it must be called at the point
// where they are to run.
DriverStatus TarnCom_MacroiseList(TarnComContext* c, uint8_t macro, int list) {
    ppd::CoreMap map = c->procDesc.Map();
    std::vector<TAPCommand> cmds = SCSelect_CommandsFromList(map.List(list));
    return SCSelect_MacroiseTAPCommandArray(c->sel, cmds.data(), static_cast<int>(cmds.size()),
                                            static_cast<uint16_t>(map.Intest().Value() & 0xFFFF), macro);
}

// On success the caller owns *out and releases it with TarnCom_Finalise; on failure *out stays
// null. The other objects are kept as pointers and must outlive the context. When the core has
// comms, familyContext must already be usable, because the reset at the end asks the family for
// the debug state.
DriverStatus TarnCom_Initialise(const ppd::ProcDesc* procDesc, DAD_AgentState* agent, void* familyContext,
                                uint8_t connectId, SCSelect* sel, SCRMan* scr, const TarnDadOp* familyTable,
                                uint32_t* commsTransferSize, TarnComContext** out, uint32_t* debugcellVersion,
                                DriverStatus* lastError, const DriverServices* services, pp::tapop::MacroBlocks* macro,
                                pp::tapclient::TAPOpClient* client) {
    *out = nullptr;
    auto* c = new (std::nothrow) TarnComContext{};
    if (!c) return KeepFirstError(lastError, DriverStatus::kOutOfMemory);
    c->lastError = lastError;
    c->services = services;
    c->macro = macro;
    c->client = client;
    c->familyContext = familyContext;
    c->procDesc = *procDesc;
    c->agent = agent;
    c->sel = sel;
    c->scr = scr;
    c->familyTable = familyTable;
    c->connectId = connectId;
    ppd::CoreMap map = procDesc->Map();
    ppd::RegisterDecoder dec = map.Decoder();
    c->stopgateLength = dec ? static_cast<uint8_t>(dec.Chain().Bits()) : 0;
    // Rounds up to whole words: 38 bits give (38 + 31) / 32 = 2, while 32 bits give 1. The limit
    // of 8 matches the words copied into a bundle.
    c->maskWords = std::min<uint32_t>((c->stopgateLength + 31u) / 32u, 8);
    c->hasComms = map.HasChainMask(ppd::kMaskCommsControlRead) ? 1 : 0;
    Tarn35_BundleFromMask(map, ppd::kMaskCommsControlRead, &c->commsControlRead);
    c->commsControlWrite = c->commsControlRead;
    c->commsControlWrite.words[1] |= 0x20;  // bit 37: the Stopgate write bit
    Tarn35_BundleFromMask(map, ppd::kMaskStatusSelect, &c->statusSelect);
    Tarn35_BundleFromMask(map, ppd::kMaskStopRequest, &c->stopRequest);
    Tarn35_BundleFromMask(map, ppd::kMaskRequestRelease, &c->requestRelease);
    Tarn35_BundleFromMask(map, ppd::kMaskCommsDataSelect, &c->commsDataSelect);
    Tarn35_BundleFromMask(map, ppd::kMaskCommsDataWrite, &c->commsDataWrite);
    // One scratch bundle can serve all four masks because Tarn35_BundleFromMask clears it on every
    // call.
    TarnComBundle tmp;
    Tarn35_BundleFromMask(map, ppd::kMaskDebugState, &tmp);
    std::memcpy(c->debugMask, tmp.words, sizeof c->debugMask);
    Tarn35_BundleFromMask(map, ppd::kMaskDebugValue, &tmp);
    std::memcpy(c->debugValue, tmp.words, sizeof c->debugValue);
    Tarn35_BundleFromMask(map, ppd::kMaskReadReady, &tmp);
    std::memcpy(c->readReady, tmp.words, sizeof c->readReady);
    Tarn35_BundleFromMask(map, ppd::kMaskWriteReady, &tmp);
    std::memcpy(c->writeReady, tmp.words, sizeof c->writeReady);

    // A failure while defining the run-control macros stays in the last-error word but does not end
    // the initialisation.
    if (map.HasChainMask(ppd::kMaskStopRequest)) DefineRunControlMacros(c);

    if (c->hasComms) {
        ScanCtx s = c->Scan();
        ScanData40 tdo{};
        DriverStatus r = SelectStopgate(c);
        // The first scan asks for the control register and the second brings its value back; a
        // single scan would return the answer to an earlier request.
        if (!Failed(r)) r = ScanW(s, c->commsControlRead.First40(), 0, c->stopgateLength, 0, 0);
        if (!Failed(r)) r = ScanRW(s, c->commsControlRead.First40(), 0, &tdo, c->stopgateLength, 0, 1);
        if (Failed(r)) {
            delete c;
            return Store(s, r);
        }
        // The version is the top four bits of the low word: 0x40000001 gives 4. Without comms it
        // stays 0 from the zero-initialised context.
        c->debugcellVersion = static_cast<uint8_t>(tdo.low >> 28);
    }
    *debugcellVersion = c->debugcellVersion;
    *commsTransferSize = kCommsTransferWords;
    *out = c;
    // The macros come first because the reset drains the channel by running the read macro.
    if (c->hasComms) {
        DefineCommsMacros(c);
        TarnCom_ResetDCC(c);
    }
    return DriverStatus::kOk;
}

DriverStatus TarnCom_Finalise(TarnComContext* ctx) {
    delete ctx;
    return DriverStatus::kOk;
}

// Runs a command list at once instead of storing it in a macro, and stops at the first failure.
// Kinds without a case are skipped, and an empty list succeeds without any scan.
DriverStatus TarnCom_ProcessTAPCommandArray(TarnComContext* c, const ppd::TaggedList& list,
                                            const ppd::MaskedEntry& intest, uint8_t finalDeselect) {
    ScanCtx s = c->Scan();
    uint32_t n = list.Count();
    for (uint32_t i = 0; i < n; ++i) {
        // Just the last entry carries the caller's deselect; with three entries, the first two
        // pass 0. The chain-select commands do not use it.
        uint8_t deselect = i + 1 == n ? finalDeselect : 0;
        ppd::TaggedEntry e = list.Entry(i);
        DriverStatus r = DriverStatus::kOk;
        switch (e.Kind()) {
            case ppd::kCmdIrScan:
            case ppd::kCmdIrScanClock: {
                uint16_t ir = static_cast<uint16_t>(e.Instruction().Value() & 0xFFFF);
                uint8_t clocks = e.Kind() == ppd::kCmdIrScanClock ? 1 : 0;
                r = Check(s, RetryBusy([&] {
                              return TarnTAP_AccessIR_nClks(*c->client, c->connectId, ir, 0, clocks, deselect);
                          }));
                // A raw instruction scan goes round the chain selector, so its record of the
                // selected chain no longer holds and must be dropped.
                if (!Failed(r)) SelectionUnknown(s);
                break;
            }
            case ppd::kCmdDrWrite: {
                ppd::CountedMask m = e.Mask();
                ScanData40 tdi{m.MaskWord(0), static_cast<uint8_t>(m.MaskWord(1) & 0xFF)};
                r = ScanW(s, tdi, 0, static_cast<uint8_t>(m.BitCount() & 0xFF), 0, deselect);
                break;
            }
            case ppd::kCmdSelectStopgate:
                r = SCSelect_SelectStopgateScanChain(c->sel);
                if (Failed(r)) return r;
                break;
            case ppd::kCmdSelectDataBus:
                r = SCSelect_SelectDataBusScanChain(c->sel);
                if (Failed(r)) return r;
                break;
            case ppd::kCmdClock: {
                uint8_t clocks = static_cast<uint8_t>(e.Word() & 0xFF);
                if (ServerVersion(*c->client) >= pp::tapop::kIRnClksGateVersion) {
                    if (clocks) {
                        // The clocks are given as part of an instruction scan that loads the
                        // intest instruction again.
                        uint16_t ir = static_cast<uint16_t>(intest.Value() & 0xFFFF);
                        r = Check(s, RetryBusy([&] {
                                      return TarnTAP_AccessIR_nClks(*c->client, c->connectId, ir, 0, clocks, deselect);
                                  }));
                    } else {
                        // With no clocks to give, this read serves to carry the deselect to the
                        // server; the block itself is not used.
                        uint32_t blk[4];
                        r = Check(s, RetryBusy([&] {
                                      return TAPOp_ReadCommonData(*c->client, c->connectId, blk, deselect);
                                  }));
                    }
                } else {
                    r = Check(s,
                              RetryBusy([&] { return TarnTAP_ClockTarn(*c->client, c->connectId, clocks, deselect); }));
                }
                break;
            }
            default:
                break;
        }
        if (Failed(r)) return r;
    }
    // Returns the last-error word, so an error stored before this call can also come back here.
    return n ? LastError(c->Scan()) : DriverStatus::kOk;
}

// Returns the words the target has sent. An empty channel is a success with a count of 0, and a
// buffer shorter than one transfer is refused before the hardware is touched.
DriverStatus TarnCom_ReadDCCData(TarnComContext* c, uint32_t* words, uint32_t room, uint32_t* count) {
    *count = 0;
    if (room < kCommsTransferWords) return Store(c->Scan(), DriverStatus::kOutOfMemory);
    ScanCtx s = c->Scan();
    RunResult rr;
    const uint8_t* res = Results(s);
    if (c->debugcellVersion >= 4) {
        DriverStatus r = RunMacro(s, tapmacro::kCommsRead, 1, 1, 400, 30, &rr, false);
        if (Failed(r)) return r;
        for (uint32_t i = 0; i < 6; ++i)
            if (res[i * 5 + 4] & 1) words[(*count)++] = LE32(res + i * 5);
        return DriverStatus::kOk;
    }
    // The raw call is used because a poll failure is the usual end of a burst here and must be
    // told apart from a real error.
    TAPOp_Error e = RunMacroRaw(*c->client, c->connectId, tapmacro::kCommsRead, nullptr, 0, Results(s), 400, 1, 1, &rr);
    uint32_t available = rr.size / 5;  // only entries the server actually returned are read
    if (e == pp::tapop::kOk) {
        uint32_t n = std::min(available, kOldReadIterations);
        for (uint32_t i = 0; i < n; ++i) words[i] = LE32(res + i * 5);
        *count = n;
        return DriverStatus::kOk;
    }
    if (e == pp::tapop::kErrPollFailed) {
        if (rr.line == 2) return DriverStatus::kOk;
        if (rr.line < 2 || (rr.line - 2) % 3 != 0)
            return Store(c->Scan(), DriverStatusFromTapOp(pp::tapop::kErrPollFailed));
        uint32_t n = std::min({(rr.line - 2) / 3, available, room});
        for (uint32_t i = 0; i < n; ++i) words[i] = LE32(res + i * 5);
        *count = n;
        return DriverStatus::kOk;
    }
    return Store(c->Scan(), DriverStatusFromTapOp(e));
}

// Sends up to kMaxWriteWords words and reports how many went out. For 1500 words at most 1024 are
// sent, and the caller must offer the rest again.
DriverStatus TarnCom_WriteDCCData(TarnComContext* c, const uint32_t* words, uint32_t count, uint32_t* written) {
    *written = 0;
    if (count < 1) return DriverStatus::kOk;
    uint32_t n = std::min(count, kMaxWriteWords);
    // The stream is shared between macro runs, so old values must be cleared before the words are
    // added.
    pp::tapop::MacroValueStream& v = Values(c->Scan());
    v.Reset();
    for (uint32_t i = 0; i < n; ++i)
        if (Failed(AppendU32(c->Scan(), words[i]))) return DriverStatus::kMacroSpaceFull;
    RunResult rr;
    TAPOp_Error e = RunMacroRaw(*c->client, c->connectId, tapmacro::kCommsWrite, v.Values, v.ValPtr, Results(c->Scan()),
                                0, n, 1, &rr);
    if (e == pp::tapop::kOk) {
        *written = n;
        return DriverStatus::kOk;
    }
    if (e == pp::tapop::kErrPollFailed && rr.line == 2) {
        *written = rr.loop >= 1 ? std::min(rr.loop - 1, n) : 0;
        return DriverStatus::kOk;
    }
    return Store(c->Scan(), DriverStatusFromTapOp(e));
}

// Drains pending words, then resets the channel by scan if the core is in debug state. A running
// core is left after the drain, with success.
DriverStatus TarnCom_ResetDCC(TarnComContext* c) {
    if (!c->hasComms) return DriverStatus::kOk;
    uint32_t drain[kCommsTransferWords];
    uint32_t got = 0;
    DriverStatus r = TarnCom_ReadDCCData(c, drain, kCommsTransferWords, &got);
    if (Failed(r)) return r;
    // Starts at 0, so if the family call does not set it, the core is treated as running.
    uint32_t inDebug = 0;
    c->familyTable->IsInDebugState(c->familyContext, &inDebug);
    if (!inDebug) return DriverStatus::kOk;
    if (Failed(r = SelectStopgate(c))) return r;
    ScanCtx s = c->Scan();
    if (c->debugcellVersion >= 4) return ScanW(s, c->commsControlWrite.First40(), 0, c->stopgateLength, 0, 0);
    ScanData40 tdo{};
    if (Failed(r = ScanW(s, c->commsControlRead.First40(), 0, c->stopgateLength, 0, 0))) return r;
    if (Failed(r = ScanRW(s, c->commsControlRead.First40(), 0, &tdo, c->stopgateLength, 0, 0))) return r;
    // When bit 0 of the control value is set, a zero data word is written, with the upper bits of
    // the data-write image selecting the register.
    if (tdo.low & 1) {
        ScanData40 zero{0, static_cast<uint8_t>(c->commsDataWrite.words[1] & 0xFF)};
        return ScanW(s, zero, 0, c->stopgateLength, 0, 0);
    }
    return DriverStatus::kOk;
}

// Asks the core to stop but does not wait for it; the caller finds out through
// TarnCom_TestDebugState or TarnCom_TestForDebugStateEntry.
DriverStatus TarnCom_RequestHaltExecution(TarnComContext* c) {
    DriverStatus r = SelectStopgate(c);
    if (Failed(r)) return r;
    ScanCtx s = c->Scan();
    if (Failed(r = RunMacro(s, tapmacro::kHalt, 1, 1, 12, 9, nullptr, false))) return r;
    const uint8_t* res = Results(s);
    // Skips the 4 flag bytes: the status has its low word at bytes 4 to 7 and its top byte at 8,
    // which makes up the 9 bytes the macro returns.
    uint32_t status[2] = {LE32(res + 4), res[8]};
    if (Tarn35_StatusMatches(status, c->debugMask, c->debugValue, std::min<uint32_t>(c->maskWords, 2))) {
        // The core was already in debug state before the request, so the request is withdrawn and
        // haltPending is left alone. Setting it would make the core's own stop look like a
        // requested one.
        return ScanW(s, c->requestRelease.First40(), 0, c->stopgateLength, 0, 0);
    }
    c->haltPending = 1;
    return DriverStatus::kOk;
}

// Returns either an entry code or a status code in the same int, so callers must compare with the
// entry codes they expect. It does not clear haltPending.
int TarnCom_TestDebugState(TarnComContext* c) {
    if (const DriverStatus r = SelectStopgate(c); Failed(r)) return StatusCode(r);
    RunResult rr;
    TAPOp_Error e =
        RunMacroRaw(*c->client, c->connectId, tapmacro::kDebugStateTest, nullptr, 0, Results(c->Scan()), 4, 1, 1, &rr);
    if (e == pp::tapop::kErrPollFailed && rr.line == 3) return entrycode::kNotInDebugState;
    if (e != pp::tapop::kOk) return StatusCodeFromTapOp(e);
    return c->haltPending ? entrycode::kEnteredOnRequest : entrycode::kEnteredByItself;
}

// Polls for debug state and, on entry, lets the family process it before working out the reason.
// Codes other than the two entry codes go straight back to the caller.
int TarnCom_TestForDebugStateEntry(TarnComContext* c, uint32_t /*userCode*/, uint32_t syncCancelled) {
    const int r = TarnCom_TestDebugState(c);
    if (r != entrycode::kEnteredByItself && r != entrycode::kEnteredOnRequest) return r;
    ScanCtx s = c->Scan();
    uint32_t flags = 0;
    DriverStatus st = Check(s, RetryBusy([&] { return TAPOp_ReadPrivateFlags(*c->client, c->connectId, &flags); }));
    if (Failed(st)) return StatusCode(st);
    // This changes haltPending after r was computed. That difference is what identifies a stop by
    // the server further down.
    if (flags & pp::tapop::kPrivStoppedByServer) c->haltPending = 1;
    st = c->familyTable->ProcessDebugStateEntry(c->familyContext, c->haltPending, syncCancelled);
    if (Failed(st)) return StatusCode(Store(c->Scan(), st));
    const DriverAgentServices& svc = Tarn35_Services(c->services).agent;
    // The Marlin services are optional, so each function pointer is checked before its call.
    MrlConnection* marlin = svc.getMarlinConnection ? svc.getMarlinConnection(c->agent) : nullptr;
    if (marlin) {
        uint8_t stopped = 0;
        if (svc.marlinCheckIfStopped) svc.marlinCheckIfStopped(marlin, &stopped);
        if (stopped && svc.isMarlinStepping && svc.isMarlinStepping(c->agent)) {
            pp::SleepMs(500);
            if (svc.marlinEnableTarnDBGACK) svc.marlinEnableTarnDBGACK(marlin);
        }
        if (Failed(st = SelectStopgate(c))) return StatusCode(st);
    }
    // If the driver asked for the stop, r is already kEnteredOnRequest and is kept. If r says the
    // core stopped by itself but the flag is now set, the server made the stop.
    int code = (c->haltPending && r == entrycode::kEnteredByItself) ? entrycode::kStoppedByServer : r;
    // Cleared once the entry has been handled, so the next stop starts fresh; the error returns
    // above leave it set. A cancelled synchronised start then takes precedence over the reason
    // found.
    c->haltPending = 0;
    return syncCancelled ? entrycode::kSyncStartCancelled : code;
}
