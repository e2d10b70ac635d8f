// Data-bus scans of the generic operations and the macros built from them (system-speed
// accesses, the download, the byte load and the debug-state wait).
#include <algorithm>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

namespace tarn35 {

namespace {
constexpr uint32_t kProcDR_W = pp::tapop::kProcTarnAccessDR_W;
}

DADDriverState* State(DADDriverHandle h) { return reinterpret_cast<DADDriverState*>(h.state); }

int RequireDebugState(DADDriverState* s) {
    uint32_t in = 0;
    if (s->ftab() && s->fctx()) s->ftab()->IsInDebugState(s->fctx(), &in);
    return in ? 0 : StatusCode(Store(s->Scan(), DriverStatus::kNotInDebugState));
}

uint8_t ClampClocks(int64_t n) { return static_cast<uint8_t>(std::clamp<int64_t>(n, 0, 255)); }

// A chain of at most 40 bits is scanned whole; a longer one through the field's window.
BusScan ScanOf(DADDriverState* s, const ChainImage& img, bool instruction) {
    BusScan b;
    b.rev = static_cast<uint8_t>(img.bitReversed);
    if (s->dataBusLength <= 40) {
        b.tdi = img.First40();
        return b;
    }
    SCRManDataBundle bundle{img.wholeWord, img.bitReversed, const_cast<uint32_t*>(img.words.data())};
    uint32_t offset = 0;
    if (instruction)
        SCRMan_ConvertInstructionBusJTAGDataToScanData40(s->common.scrman, &bundle, &b.tdi, &b.mask, &offset);
    else
        SCRMan_ConvertDataBusJTAGDataToScanData40(s->common.scrman, &bundle, &b.tdi, &b.mask, &offset);
    b.offset = static_cast<uint8_t>(offset);
    return b;
}

BusScan BundleScan(DADDriverState* s, int bundle) { return ScanOf(s, s->bundles[bundle], true); }

BusScan InstructionScan(DADDriverState* s, uint32_t instruction) {
    s->instrWork.Clear();
    SetField(s->common.scrman, s->instrWork, s->instrField, instruction, s->dataBusLength);
    return ScanOf(s, s->instrWork, true);
}

int SendBus(DADDriverState* s, const BusScan& b, uint8_t nclks, uint8_t deselect) {
    return ScanW(s->Scan(), b.tdi, b.rev, s->dataBusLength, nclks, deselect, &b.mask, b.offset);
}

int DefineBus(DADDriverState* s, uint8_t macro, const BusScan& b, uint8_t nclks, uint32_t fixedMask, uint8_t nTimes) {
    return DefineStep(s->Scan(), macro, kProcDR_W, fixedMask,
                      DrW(b.tdi, b.rev, s->dataBusLength, b.offset, b.mask, nclks), nTimes);
}

int AppendBusRun(DADDriverState* s, const BusScan& b, uint8_t nclks, uint32_t fixedMask) {
    return AppendPlannedRun(s->Scan(), s->runPlans.For(kProcDR_W, fixedMask),
                            DrW(b.tdi, b.rev, 0, b.offset, b.mask, nclks));
}

int MacroiseSystemSpeed(DADDriverState* s, uint8_t macro, const BusScan& x, uint32_t xFixedMask) {
    int r;
    switch (s->systemSpeedVariant) {
        case 0:
            if ((r = DefineBus(s, macro, BundleScan(s, kBNop), 1))) return r;
            if ((r = DefineBus(s, macro, BundleScan(s, kBNopFlagged), 1))) return r;
            return DefineBus(s, macro, x, 1, xFixedMask);
        case 1:
            if ((r = DefineBus(s, macro, x, 1, xFixedMask))) return r;
            return DefineBus(s, macro, BundleScan(s, kBNopFlagged), 1);
        default:
            return DefineBus(s, macro, x, 1, xFixedMask);
    }
}

int MacroiseRestartTail(DADDriverState* s, uint8_t macro) {
    int r = StatusCode(s->ftab()->MacroiseTAPCommandArray(s->fctx(), macro));
    if (!r) r = StatusCode(SCSelect_MacroiseSelectStopgateScanChain(s->common.scselect, macro));
    if (!r) r = StatusCode(s->ftab()->MacroiseDebugStateWait(s->fctx(), macro));
    return r;
}

int EnsureDefined(DADDriverState* s, Lazy which, uint8_t macro, int (*define)(DADDriverState*)) {
    if (!s->lazy[which]) return 0;
    // A definition that failed part-way left its first steps on the server: remove them first.
    if (s->lazyFailed[which]) RetryBusy([&] { return TAPOp_DeleteMacro(s->common.connectId, macro); });
    int r = define(s);
    if (r == 0) {
        s->lazy[which] = 0;
        s->lazyFailed[which] = 0;
    } else {
        s->lazyFailed[which] = 1;
    }
    return r;
}

int DefineMacro1(DADDriverState* s) {
    int r =
        MacroiseSystemSpeed(s, tapmacro::kStoreWordsSystemSpeed, BundleScan(s, kBStoreR1R14WB), kDrW_TdiLowHighFromRun);
    return r ? r : MacroiseRestartTail(s, tapmacro::kStoreWordsSystemSpeed);
}

int DefineMacro2(DADDriverState* s) {
    int r = MacroiseSystemSpeed(s, tapmacro::kLoadWordsSystemSpeed, BundleScan(s, kBLoadR1R14), kDrW_TdiFromRun);
    return r ? r : MacroiseRestartTail(s, tapmacro::kLoadWordsSystemSpeed);
}

int DefineMacro6(DADDriverState* s) {
    const uint8_t m = tapmacro::kDownload;
    ppd::NodeArray b = s->pd().NodeArrayB();
    int r = StatusCode(SCSelect_MacroiseSelectDataBusScanChain(s->common.scselect, m));
    if (r) return r;
    if ((r = DefineBus(s, m, BundleScan(s, kBLoadR1R14), 1))) return r;
    if ((r = DefineBus(s, m, BundleScan(s, kBNop), ClampClocks(int64_t{b.Word0()} - 1)))) return r;
    s->dataWork.Clear();
    BusScan data = ScanOf(s, s->dataWork, false);
    if ((r = DefineBus(s, m, data, 1, kDrW_TdiFromRun, 13))) return r;
    if ((r = DefineBus(s, m, data, ClampClocks(int64_t{b.Word1()} + 1), kDrW_TdiFromRun))) return r;
    if ((r = MacroiseSystemSpeed(s, m, BundleScan(s, kBStoreR1R14WB), kAllOf8))) return r;
    return MacroiseRestartTail(s, m);
}

int DefineMacro14(DADDriverState* s) {
    const uint8_t m = tapmacro::kByteLoad;
    int r = StatusCode(SCSelect_MacroiseSelectDataBusScanChain(s->common.scselect, m));
    if (r) return r;
    if ((r = MacroiseSystemSpeed(s, m, BundleScan(s, kBLoadByte), kDrW_TdiFromRun))) return r;
    return MacroiseRestartTail(s, m);
}

int DefineMacro20(DADDriverState* s) {
    int r = StatusCode(SCSelect_MacroiseSelectStopgateScanChain(s->common.scselect, tapmacro::kDebugStateWait));
    if (!r) r = StatusCode(s->ftab()->MacroiseDebugStateWait(s->fctx(), tapmacro::kDebugStateWait));
    return r;
}

}  // namespace tarn35
