// Data-bus scans of the generic operations and the macros built from them (system-speed
// accesses, the download, the byte load and the debug-state wait).
#include <algorithm>
#include <bit>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

namespace tarn35 {

namespace {
// DefineBus defines its steps under this procedure and AppendBusRun looks up its run plan by it,
// so the two must go on sharing one value.
constexpr uint32_t kProcDR_W = pp::tapop::kProcTarnAccessDR_W;
}

DADDriverState* State(DADDriverHandle h) { return reinterpret_cast<DADDriverState*>(h.state); }

// The answer rests on the flag alone: `in` starts at 0, so a connection without a family table or
// context is refused as not being in debug state.
DriverStatus RequireDebugState(DADDriverState* s) {
    uint32_t in = 0;
    if (s->ftab() && s->fctx()) s->ftab()->IsInDebugState(s->fctx(), &in);
    return in ? DriverStatus::kOk : Store(s->Scan(), DriverStatus::kNotInDebugState);
}

// Scan steps take their clock count in 8 bits. Clamping first keeps -1 from wrapping to 255 and
// 300 from wrapping to 44; they become 0 and 255.
uint8_t ClampClocks(int64_t n) { return static_cast<uint8_t>(std::clamp<int64_t>(n, 0, 255)); }

// A chain of at most 40 bits is scanned whole; a longer one through the field's window.
BusScan ScanOf(DADDriverState* s, const ChainImage& img, bool instruction) {
    BusScan b;
    b.rev = static_cast<uint8_t>(img.bitReversed);
    // Here offset stays 0 and the mask stays all ones, the BusScan defaults.
    if (s->dataBusLength <= 40) {
        b.tdi = img.First40();
        return b;
    }
    SCRManDataBundle bundle{img.wholeWord, img.bitReversed, const_cast<uint32_t*>(img.words.data())};
    uint32_t offset = 0;
    // Instruction and data images go through different converters, so the flag must match the
    // field that was placed in the image.
    if (instruction)
        SCRMan_ConvertInstructionBusJTAGDataToScanData40(s->common.scrman, &bundle, &b.tdi, &b.mask, &offset);
    else
        SCRMan_ConvertDataBusJTAGDataToScanData40(s->common.scrman, &bundle, &b.tdi, &b.mask, &offset);
    b.offset = static_cast<uint8_t>(offset);
    return b;
}

BusScan BundleScan(DADDriverState* s, int bundle) { return ScanOf(s, s->bundles[bundle], true); }

BusScan InstructionScan(DADDriverState* s, uint32_t instruction) {
    // The work image is reused between calls, so bits of the previous instruction must go before
    // the new one is placed.
    s->instrWork.Clear();
    SetField(s->common.scrman, s->instrWork, s->instrField, instruction, s->dataBusLength);
    return ScanOf(s, s->instrWork, true);
}

BusScan WordScan(DADDriverState* s, const SCRManField& field, ChainImage& work, uint32_t word) {
    work.Clear();
    SetField(s->common.scrman, work, field, word, s->dataBusLength);
    return ScanOf(s, work, false);
}

namespace {

// Puts the 40 bits into one integer, `high` as bits 32 to 39, so that scans can be compared and
// XORed in one operation.
uint64_t Packed(const ScanData40& v) { return uint64_t{v.low} | (uint64_t{v.high} << 32); }

bool SameFrame(const BusScan& a, const BusScan& b) {
    return a.rev == b.rev && a.offset == b.offset && Packed(a.mask) == Packed(b.mask);
}

bool SameScan(const BusScan& a, const BusScan& b) { return SameFrame(a, b) && Packed(a.tdi) == Packed(b.tdi); }

}  // namespace

// Scans 0 and the 32 single-bit words, keeps how each bit changes the TDI, then expands those
// differences into one 256-entry table per byte. On false the tables may be partly filled, and Of
// must not be used.
bool WordScanMap::Build(DADDriverState* s, const SCRManField& field, ChainImage& work) {
    zero_ = WordScan(s, field, work, 0);
    uint64_t bit[32];
    for (uint32_t k = 0; k < 32; ++k) {
        const BusScan one = WordScan(s, field, work, 1u << k);
        // Of copies reversal, offset and mask from the scan of 0, so a bit that alters one of them
        // rules the map out.
        if (!SameFrame(one, zero_)) return false;
        bit[k] = Packed(one.tdi) ^ Packed(zero_.tdi);
    }
    for (uint32_t byte = 0; byte < 4; ++byte) {
        uint64_t* table = byBytes_[byte];
        table[0] = 0;
        // v & (v - 1) drops the lowest set bit, leaving a smaller index that is already filled;
        // hence the ascending order. For v = 6 this is table[4] XOR the difference of bit 1 of
        // that byte.
        for (uint32_t v = 1; v < 256; ++v) table[v] = table[v & (v - 1)] ^ bit[8 * byte + std::countr_zero(v)];
    }
    // Words whose bits interact would show it here.
    for (uint32_t word : {0xFFFFFFFFu, 0x9E3779B9u, 0x0F1E2D3Cu})
        if (!SameScan(Of(word), WordScan(s, field, work, word))) return false;
    return true;
}

// Needs a Build that returned true. For word 0x00000102 it XORs byBytes_[0][2] and byBytes_[1][1]
// into the TDI of 0; the two zero bytes pick entry 0, which changes nothing.
BusScan WordScanMap::Of(uint32_t word) const {
    const uint64_t tdi = Packed(zero_.tdi) ^ byBytes_[0][word & 0xFF] ^ byBytes_[1][(word >> 8) & 0xFF] ^
                         byBytes_[2][(word >> 16) & 0xFF] ^ byBytes_[3][word >> 24];
    BusScan b = zero_;
    b.tdi = ScanData40{static_cast<uint32_t>(tdi), static_cast<uint8_t>(tdi >> 32)};
    return b;
}

DriverStatus SendBus(DADDriverState* s, const BusScan& b, uint8_t nclks, uint8_t deselect) {
    return ScanW(s->Scan(), b.tdi, b.rev, s->dataBusLength, nclks, deselect, &b.mask, b.offset);
}

DriverStatus DefineBus(DADDriverState* s, uint8_t macro, const BusScan& b, uint8_t nclks, uint32_t fixedMask,
                       uint8_t nTimes) {
    return DefineStep(s->Scan(), macro, kProcDR_W, fixedMask,
                      DrW(b.tdi, b.rev, s->dataBusLength, b.offset, b.mask, nclks), nTimes);
}

// `fixedMask` selects the run plan, so it must be the mask the step was defined with in DefineBus.
DriverStatus AppendBusRun(DADDriverState* s, const BusScan& b, uint8_t nclks, uint32_t fixedMask) {
    return AppendPlannedRun(s->Scan(), s->runPlans.For(kProcDR_W, fixedMask),
                            DrW(b.tdi, b.rev, 0, b.offset, b.mask, nclks));
}

// The variant decides which no-operation scans surround `x`: both kinds before it, the flagged one
// after it, or none. Those scans are defined wholly fixed, so a run supplies the same parameters
// for `x` in each variant.
DriverStatus MacroiseSystemSpeed(DADDriverState* s, uint8_t macro, const BusScan& x, uint32_t xFixedMask) {
    DriverStatus r;
    switch (s->systemSpeedVariant) {
        case 0:
            if (Failed(r = DefineBus(s, macro, BundleScan(s, kBNop), 1))) return r;
            if (Failed(r = DefineBus(s, macro, BundleScan(s, kBNopFlagged), 1))) return r;
            return DefineBus(s, macro, x, 1, xFixedMask);
        case 1:
            if (Failed(r = DefineBus(s, macro, x, 1, xFixedMask))) return r;
            return DefineBus(s, macro, BundleScan(s, kBNopFlagged), 1);
        default:
            return DefineBus(s, macro, x, 1, xFixedMask);
    }
}

// Ends a macro after its system-speed access. The stopgate chain is selected before the
// debug-state wait, so a macro that scans the data bus must have done so before this tail.
DriverStatus MacroiseRestartTail(DADDriverState* s, uint8_t macro) {
    DriverStatus r = s->ftab()->MacroiseTAPCommandArray(s->fctx(), macro);
    if (!Failed(r)) r = SCSelect_MacroiseSelectStopgateScanChain(s->common.scselect, macro);
    if (!Failed(r)) r = s->ftab()->MacroiseDebugStateWait(s->fctx(), macro);
    return r;
}

// A nonzero lazy flag means the macro is still to be defined. It is cleared only on success, so a
// failed definition is tried again on the next call. `which`, `macro` and `define` must all belong
// to the same macro.
DriverStatus EnsureDefined(DADDriverState* s, Lazy which, uint8_t macro, DriverStatus (*define)(DADDriverState*)) {
    if (!s->lazy[which]) return DriverStatus::kOk;
    // A definition that failed part-way left its first steps on the server: remove them first.
    if (s->lazyFailed[which])
        RetryBusy([&] { return TAPOp_DeleteMacro(*s->common.client, s->common.connectId, macro); });
    DriverStatus r = define(s);
    if (!Failed(r)) {
        s->lazy[which] = 0;
        s->lazyFailed[which] = 0;
    } else {
        // Makes the next attempt delete the macro first; otherwise its steps would follow the
        // leftovers of this one.
        s->lazyFailed[which] = 1;
    }
    return r;
}

// The macro has no step selecting the data-bus chain, unlike DefineMacro6 and DefineMacro14, so
// that chain must be selected before it runs. The bundle gives the step its fixed reversal, offset
// and mask, while the TDI comes with the run.
DriverStatus DefineMacro1(DADDriverState* s) {
    DriverStatus r =
        MacroiseSystemSpeed(s, tapmacro::kStoreWordsSystemSpeed, BundleScan(s, kBStoreR1R14WB), kDrW_TdiLowHighFromRun);
    return Failed(r) ? r : MacroiseRestartTail(s, tapmacro::kStoreWordsSystemSpeed);
}

DriverStatus DefineMacro2(DADDriverState* s) {
    DriverStatus r =
        MacroiseSystemSpeed(s, tapmacro::kLoadWordsSystemSpeed, BundleScan(s, kBLoadR1R14), kDrW_TdiFromRun);
    return Failed(r) ? r : MacroiseRestartTail(s, tapmacro::kLoadWordsSystemSpeed);
}

// One run moves one block: the load instruction is scanned in, 14 data scans feed r1 to r14, and a
// system-speed store writes them to memory. The store writes r0 back, so the next run continues 56
// bytes further on.
DriverStatus DefineMacro6(DADDriverState* s) {
    const uint8_t m = tapmacro::kDownload;
    ppd::NodeArray b = s->pd().NodeArrayB();
    DriverStatus r = SCSelect_MacroiseSelectDataBusScanChain(s->common.scselect, m);
    if (Failed(r)) return r;
    if (Failed(r = DefineBus(s, m, BundleScan(s, kBLoadR1R14), 1))) return r;
    // A Word0 of 3 gives 2 clocks; 0 and 1 both give 0.
    if (Failed(r = DefineBus(s, m, BundleScan(s, kBNop), ClampClocks(int64_t{b.Word0()} - 1)))) return r;
    // The data arrives with the run, so a cleared image is enough to obtain the reversal, offset
    // and mask of the steps.
    s->dataWork.Clear();
    BusScan data = ScanOf(s, s->dataWork, false);
    // 13 scans here and one below make the 14 words of a block. The last is a step of its own
    // because its clock count differs: Word1 + 1 instead of 1.
    if (Failed(r = DefineBus(s, m, data, 1, kDrW_TdiFromRun, 13))) return r;
    if (Failed(r = DefineBus(s, m, data, ClampClocks(int64_t{b.Word1()} + 1), kDrW_TdiFromRun))) return r;
    // The store is the same for each block, so it is fixed entirely and a run carries just the
    // data words.
    if (Failed(r = MacroiseSystemSpeed(s, m, BundleScan(s, kBStoreR1R14WB), kAllOf8))) return r;
    return MacroiseRestartTail(s, m);
}

// Selects the data-bus chain itself, so runs can follow one another although the restart tail
// selects the stopgate chain.
DriverStatus DefineMacro14(DADDriverState* s) {
    const uint8_t m = tapmacro::kByteLoad;
    DriverStatus r = SCSelect_MacroiseSelectDataBusScanChain(s->common.scselect, m);
    if (Failed(r)) return r;
    if (Failed(r = MacroiseSystemSpeed(s, m, BundleScan(s, kBLoadByte), kDrW_TdiFromRun))) return r;
    return MacroiseRestartTail(s, m);
}

// The same select and wait that end MacroiseRestartTail, without the TAP command array, for
// waiting on its own.
DriverStatus DefineMacro20(DADDriverState* s) {
    DriverStatus r = SCSelect_MacroiseSelectStopgateScanChain(s->common.scselect, tapmacro::kDebugStateWait);
    if (!Failed(r)) r = s->ftab()->MacroiseDebugStateWait(s->fctx(), tapmacro::kDebugStateWait);
    return r;
}

}  // namespace tarn35
