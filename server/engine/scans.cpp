/*
 * Carries out one connection's instruction and data scans on a chain it shares with other TAPs,
 * and keeps cached copies of unit registers so that repeated scans send fewer writes. The three
 * TAPOp calls take the hardware section, pass the id, disturbed and switch checks, and clock the
 * chain from Run-Test/Idle to Select-DR-Scan before shifting. The data accesses set the scan
 * parameters before the register access that starts the scan, because that access uses them.
 * chainState is moved along after each successful step, and the next call relies on it. An
 * instruction scan leaves lastIR behind, by which a later data scan is recognised as a scan-chain
 * select.
 */
#include "server/engine/scans.h"
#include "server/engine/engine.h"

#include <algorithm>

#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"

namespace engine {
namespace {

// Stands in for an absent value, so a null write mask lets the whole 40-bit window through.
constexpr uint64_t kMask40 = (uint64_t{1} << 40) - 1;

// The high byte is read only for len above 32, so a shorter access ignores whatever the caller
// left there. Bits of low beyond len are not cleared: with len 8, all 32 bits of low are returned.
uint64_t Value40(const ScanData40* v, uint32_t len) {
    if (!v) return kMask40;
    uint64_t r = v->low;
    if (len > 32) r |= static_cast<uint64_t>(v->high) << 32;
    return r;
}

// The case for 64 and above is separate because shifting a 64-bit value by 64 is undefined in C++.
uint64_t LowBits(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Asked of a connection the id check has found open.
bool Disturbed(Engine& eng, uint32_t connectId) {
    return (eng.state().connections[connectId].privateFlags & kPrivDisturbed) != 0;
}

// Records and writes one parameter-set register; false on a unit error (already handled).
bool WriteParam(Engine& eng, uint32_t connectId, uint32_t reg, uint32_t bank, uint64_t value, TAPOp_Error* failure) {
    // Callers update the cached field only after this returns true, so a failed write leaves the
    // cache entry at its earlier value.
    uint32_t rc = HW_WriteRegisterValue(eng, reg, bank, kKindPlain, value);
    if (rc) {
        *failure = ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(rc));
        return false;
    }
    return true;
}

// Steps 1 to 3 shared by both DR accesses, inside the caller's hold of the hardware section: id
// check, disturbed flag, switch, TAPs in Run-Test/Idle, one TCK to Select-DR-Scan. Returns kOk with
// *t set, or the error (already exited).
TAPOp_Error BeginDRAccess(Engine& eng, ChainHoldScope& call, uint32_t* t, bool argumentsOK, std::string_view peer) {
    const uint32_t connectId = call.connectId();
    EngineState& s = eng.state();
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, t, peer);
    if (rc != kOk) return rc;
    if (Disturbed(eng, connectId)) return ReturnErrorAndDeselect(eng, connectId, kErrChainState);
    rc = SwitchOrSelect(eng, *t, call, 1);
    if (rc != kOk) return rc;
    // Bad arguments are reported only after the switch, so a closed connection, a disturbed one or
    // a failed switch takes precedence over them.
    if (!argumentsOK) return ReturnErrorAndDeselect(eng, connectId, kErrBadParameter);
    // One clock with TMS 1 reaches Select-DR-Scan only from a state such as Run-Test/Idle; from a
    // shift state it would go to an exit state instead.
    if (s.ownership.chainState.load() != kChainRunTestIdle)
        return ReturnErrorAndDeselect(eng, connectId, kErrChainState);
    if (const uint32_t hw = HW_ClockSequence(eng, 1, 1, 0))
        return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
    s.ownership.chainState = kChainSelectDR;
    return kOk;
}

}  // namespace

// With value 0b0011 and n 4 the result is 0b1100. The clamp keeps the shift counts below 32, and n
// 0 gives 0.
uint32_t ReverseBits(uint32_t value, uint32_t n) {
    if (n > 32) n = 32;
    uint32_t r = 0;
    for (uint32_t j = 0; j < n; ++j) {
        if ((value >> j) & 1) r |= 1u << (n - 1 - j);
    }
    return r;
}

// Clearing the flag is enough: the stored value stays, but TDICacheByteToReload then answers -1
// and the next write loads the whole register.
void InvalidateTDIRegisterCache(Engine& eng) { eng.state().caches.tdiCache.valid = false; }

uint32_t LoadTDIForWrite(Engine& eng, uint64_t v, uint32_t len, uint32_t WRoffset, uint32_t TDIrev, uint32_t kind) {
    EngineState& s = eng.state();
    const uint32_t bank = TDIrev ? 1 : 0;
    // Example without reversal, len 16 and the same offset: cached 0x1234 against v 0x5634 differs
    // by 0x4400, which lies in byte 1, so only 0x56 goes to register 1. An unchanged value still
    // causes a byte write, because with a scanning kind that write also starts the scan.
    const int k = TDICacheByteToReload(s, v, len, WRoffset, TDIrev);
    if (k < 0) {
        TDICacheStore(s, v, WRoffset, TDIrev);
        return HW_WriteRegisterValue(eng, 7, bank, kind, v);
    }
    // The cache is valid for this offset and bank (TDICacheByteToReload): only byte k changes.
    const uint64_t byte = uint64_t{0xFF} << (8 * k);
    s.caches.tdiCache.value = (s.caches.tdiCache.value & ~byte) | (v & byte);
    return HW_WriteRegisterValue(eng, static_cast<uint32_t>(k), bank, kind, (v >> (8 * k)) & 0xFF);
}

uint32_t ShiftIROrDeselect(Engine& eng, uint32_t connectId, uint32_t endInSelectDR, const uint32_t image[8]) {
    uint32_t rc = ShiftIR(eng, eng.state().chain.totalIRBits, endInSelectDR, image);
    // The error exit is used here only to deselect and release, so it gets kOk and its result is
    // dropped. The caller receives the raw unit error and must convert it without running the exit
    // again.
    if (rc) ReturnErrorAndDeselect(eng, connectId, kOk);
    return rc;
}

uint32_t ShiftDROrDeselect(Engine& eng, uint32_t connectId, uint32_t endInSelectDR, uint32_t valueLo, uint32_t valueHi,
                           uint32_t n) {
    uint64_t v = (static_cast<uint64_t>(valueHi) << 32) | valueLo;
    uint32_t rc = ShiftDR(eng, n, endInSelectDR, v);
    if (rc) ReturnErrorAndDeselect(eng, connectId, kOk);
    return rc;
}

TAPOp_Error ChangeScanParameters(Engine& eng, uint32_t connectId, uint32_t len, uint32_t endInSelectDR, uint32_t offset,
                                 uint32_t maskLo, uint32_t maskHi, uint32_t maskDontCare) {
    ScanParameterCache& cache = eng.state().caches.scanParams;
    const ScanParameterRequest r = ScanParametersFor(eng, len, endInSelectDR, offset, maskLo, maskHi);
    // Bit 0 is the end flag and bit 3 the no-write flag: a read-only scan ending in Select-DR-Scan
    // gives 9, a masked write ending in Run-Test/Idle gives 0.
    const int32_t modeValue = r.end | (r.noMask << 3);

    const int32_t a = cache.active;
    if (a == 0 || a == 1) {
        ScanParameterSet& p = cache.set[a];
        if (p.length == r.length && p.offset == r.offset && MaskFits(p, r, maskDontCare)) {
            // Only the mode differs (the caller found the set not fitting as it is).
            HWSectionGuard section(eng, "EnsurePPBScanChainParameters");
            TAPOp_Error failure = kOk;
            if (!WriteParam(eng, connectId, 4, 3, static_cast<uint64_t>(modeValue), &failure)) return failure;
            p.mode = r.end;
            // The cached mask is left alone because the mask register was not written. A later
            // write with that same mask then needs only the mode register again.
            p.noMask = r.noMask;
            return kOk;
        }
    }
    // The set not in use is changed, so two alternating shapes each keep a set and soon cost one
    // switch command apiece. When the active set is unknown, set 0 is taken.
    const int32_t b = (a == 0) ? 1 : 0;
    ScanParameterSet& p = cache.set[b];
    HWSectionGuard section(eng, "EnsurePPBScanChainParameters");
    uint32_t rc = HW_Command(eng, static_cast<uint8_t>(0x10 | b));
    if (rc) return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(rc));
    // Recorded as soon as the switch succeeds, before the register writes: if one of those fails,
    // the cache still names the set the unit was switched to.
    cache.active = b;
    TAPOp_Error failure = kOk;
    if (p.length != r.length) {
        if (!WriteParam(eng, connectId, 2, 3, static_cast<uint64_t>(r.length), &failure)) return failure;
        p.length = r.length;
    }
    if (p.offset != r.offset) {
        if (!WriteParam(eng, connectId, 3, 3, static_cast<uint64_t>(r.offset), &failure)) return failure;
        p.offset = r.offset;
    }
    if (p.mode != r.end || p.noMask != r.noMask) {
        if (!WriteParam(eng, connectId, 4, 3, static_cast<uint64_t>(modeValue), &failure)) return failure;
        p.mode = r.end;
        p.noMask = r.noMask;
    }
    // For a read that writes nothing the old mask may stay, since the no-write bit is already in
    // place.
    if (!MaskFits(p, r, maskDontCare)) {
        if (!WriteParam(eng, connectId, 7, 2, static_cast<uint64_t>(r.mask), &failure)) return failure;
        p.mask = r.mask;
    }
    return kOk;
}

// With a length of 4, tdiLow 0x13 is cut to 0x3, and TDIrev turns that into 0xC. connectId and
// tapIndex are used as indexes unchecked; TrackScanChainSelect checks them first.
void RecordScanChainSelect(Engine& eng, uint32_t connectId, uint32_t tapIndex, uint32_t tdiLow, uint32_t TDIrev) {
    EngineState& s = eng.state();
    const uint32_t n = std::min<uint32_t>(s.chain.scsrLength[tapIndex], 32);
    uint32_t chain = static_cast<uint32_t>(tdiLow & LowBits(n));
    if (TDIrev) chain = ReverseBits(chain, n);
    s.connections[connectId].currentScanChain = chain;
}

TAPOp_Error TAPOp_AccessIR(Engine& eng, uint32_t connectId, uint32_t TDI, uint8_t /*TDIrev*/, uint8_t deselect,
                           std::string_view peer) {
    EngineState& s = eng.state();
    HWSectionGuard section(eng, "TAPOp_AccessIR");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    if (Disturbed(eng, connectId)) return ReturnErrorAndDeselect(eng, connectId, kErrChainState);
    ChainHoldScope call(eng, connectId);
    rc = SwitchOrSelect(eng, t, call, 0);
    if (rc != kOk) return rc;
    if (s.ownership.chainState.load() != kChainRunTestIdle)
        return ReturnErrorAndDeselect(eng, connectId, kErrChainState);
    s.caches.tdiCache.valid = false;
    if (const uint32_t hw = HW_ClockSequence(eng, 1, 1, 0))
        return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
    s.ownership.chainState = kChainSelectDR;
    uint32_t image[8] = {};
    BuildChainIRImage(eng, image, 1, t, TDI & 0xFFFF);
    // The helper has already deselected on failure, so the error is only converted here.
    if (const uint32_t hw = ShiftIROrDeselect(eng, connectId, 0, image)) return TapOpFromHw(hw);
    s.ownership.chainState = kChainRunTestIdle;
    // Stored only after the shift succeeded. TrackScanChainSelect compares it with the TAP's
    // scan_n instruction on later data scans.
    s.connections[connectId].lastIR = TDI & 0xFFFF;
    DeselectEpilogue(eng, connectId, deselect);
    return kOk;
}

TAPOp_Error TAPOp_AccessDR_RW(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, ScanData40* TDO,
                              uint8_t TDOrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t RDoffset,
                              uint8_t deselect, std::string_view peer) {
    EngineState& s = eng.state();
    uint32_t t = 0;
    // Requiring len to exceed both offsets leaves each window at least one bit, so the
    // subtractions below cannot wrap.
    const bool argsOK = TDI && TDO && len != 0 && len > RDoffset && len > WRoffset;
    HWSectionGuard section(eng, "TAPOp_AccessDR_RW");
    ChainHoldScope call(eng, connectId);
    TAPOp_Error rc = BeginDRAccess(eng, call, &t, argsOK, peer);
    if (rc != kOk) return rc;

    // With TDIrev, len 8 and WRoffset 0, the value 0xA5 is loaded as 0xA500000000.
    const uint64_t v = LoadedTDI(Value40(TDI, len), len, WRoffset, TDIrev);
    const uint64_t m = Value40(WRmask, len);
    const uint32_t bankIn = TDIrev ? 1 : 0;
    const uint32_t bankOut = TDOrev ? 1 : 0;
    // This load does not scan; the read further down starts the scan. A zero mask writes nothing,
    // so the load is skipped and the cache stays as it was.
    if (m != 0 && !TDICacheHolds(s, v, WRoffset, TDIrev)) {
        if (const uint32_t hw = HW_WriteRegisterValue(eng, 7, bankIn, kKindPlain, v))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
        TDICacheStore(s, v, WRoffset, TDIrev);
    }
    const uint32_t readSpan = static_cast<uint32_t>(len - RDoffset);
    // Reversing 40 bits leaves a short window at the top. With len 12 and RDoffset 4 the span is
    // 8, so a right shift of 32 brings it down to bit 0.
    const uint8_t shift = (TDOrev && readSpan < 40) ? static_cast<uint8_t>(40 - readSpan) : 0;
    uint64_t out = 0;
    // With equal offsets one window serves both directions, so a single scan reads and writes.
    if (RDoffset == WRoffset) {
        rc = EnsurePPBScanChainParameters(eng, connectId, len, 0, t + RDoffset, static_cast<uint32_t>(m),
                                          static_cast<uint32_t>(m >> 32), 1);
        if (rc != kOk) return rc;
        if (const uint32_t hw = HW_ReadRegister(eng, 7, bankOut, kKindScan, &out, shift))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
    } else {
        // The read goes first, with a zero mask so that it changes nothing, and ends in
        // Select-DR-Scan, where the write scan starts without another clock.
        rc = EnsurePPBScanChainParameters(eng, connectId, len, 1, t + RDoffset, 0, 0, 1);
        if (rc != kOk) return rc;
        if (const uint32_t hw = HW_ReadRegister(eng, 7, bankOut, kKindScan, &out, shift))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
        rc = EnsurePPBScanChainParameters(eng, connectId, len, 0, t + WRoffset, static_cast<uint32_t>(m),
                                          static_cast<uint32_t>(m >> 32), 0);
        if (rc != kOk) return rc;
        // Writing byte register 0 is what starts the write scan; under a nonzero mask the register
        // already holds this byte.
        if (const uint32_t hw = HW_WriteRegisterValue(eng, 0, bankIn, kKindScan, v & 0xFF))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
        ForgetUnwrittenLoad(eng, m);
    }
    // TDO is filled only once every step has succeeded, so an error return leaves the caller's
    // buffer untouched.
    TDO->low = static_cast<uint32_t>(out);
    TDO->high = static_cast<uint8_t>(out >> 32);
    s.ownership.chainState = kChainRunTestIdle;
    TrackScanChainSelect(eng, connectId, t, TDI->low, TDIrev);
    DeselectEpilogue(eng, connectId, deselect);
    return kOk;
}

TAPOp_Error TAPOp_AccessDR_W(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                             uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect, std::string_view peer) {
    EngineState& s = eng.state();
    uint32_t t = 0;
    const bool argsOK = TDI && len != 0 && len > WRoffset;
    HWSectionGuard section(eng, "TAPOp_AccessDR_W");
    ChainHoldScope call(eng, connectId);
    TAPOp_Error rc = BeginDRAccess(eng, call, &t, argsOK, peer);
    if (rc != kOk) return rc;
    const uint32_t numTAPs = s.chain.numTAPs;

    // The path is len + numTAPs - 1 bits, so this limit keeps it within the 16-bit value. With len
    // 8, three TAPs and t 1, 0xA5 becomes 0x14A in a 10-bit shift, the low bit falling to the TAP
    // nearer TDO. Reversed data takes the other branch, as this shift has no reversal argument.
    if (!TDIrev && len + numTAPs <= 17) {
        // The whole path fits one short shift; the write window and mask play no part here.
        const uint16_t value = static_cast<uint16_t>((TDI->low & 0xFFFF) << t);
        if (const uint32_t hw = HW_ShiftDRShort(eng, len + numTAPs - 1, 0, value))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
        // The cache has no record of this shift, so the next write loads all 40 bits.
        s.caches.tdiCache.valid = false;
    } else {
        const uint64_t m = Value40(WRmask, len);
        // The parameters must be in place first, because the data load below starts the scan
        // itself.
        rc = EnsurePPBScanChainParameters(eng, connectId, len, 0, t + WRoffset, static_cast<uint32_t>(m),
                                          static_cast<uint32_t>(m >> 32), 0);
        if (rc != kOk) return rc;
        const uint64_t v = LoadedTDI(Value40(TDI, len), len, WRoffset, TDIrev);
        if (const uint32_t hw = LoadTDIForWrite(eng, v, len, WRoffset, TDIrev, kKindScan))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
    }
    s.ownership.chainState = kChainRunTestIdle;
    TrackScanChainSelect(eng, connectId, t, TDI->low, TDIrev);
    DeselectEpilogue(eng, connectId, deselect);
    return kOk;
}

}  // namespace engine
