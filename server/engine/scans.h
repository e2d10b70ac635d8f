// The generic scans that hide the rest of the chain from an agent (AccessIR, AccessDR_RW,
// AccessDR_W) and the pieces they share with the sequence player and the Tarn-TAP scans: the
// unit's two scan-parameter sets, the TDI register cache, bit reversal and the whole-chain shifts
// that deselect on a unit error.
//
// Every operation follows the operation frame (frame.h): the disturbed flag, the id check, the
// switch, the body, the deselect epilogue; every failure has deselected and released the hardware
// section completely. Results: kOk, kErrClosedConnection (bad connection), kErrChainState
// (disturbed, or the TAPs not in Run-Test/Idle), kErrBadParameter (a missing value or an
// inconsistent length or offset), kErrBusy (from the switch), TapOpFromHw(n) for a unit error n.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>

#include "protocol/tapop_records.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

// Bit j of value becomes bit n - 1 - j, for j < n (n up to 32); higher bits are dropped.
uint32_t ReverseBits(uint32_t value, uint32_t n);

// Whole-chain IR scan of the image from Select-DR-Scan. On a unit error n the connection is
// deselected and the hardware section released completely, and n is returned (callers answer
// TapOpFromHw(n)).
uint32_t ShiftIROrDeselect(Engine& eng, uint32_t connectId, uint32_t endInSelectDR, const uint32_t image[8]);
// DR scan of n bits (up to 64) from Select-DR-Scan, with the same error handling.
uint32_t ShiftDROrDeselect(Engine& eng, uint32_t connectId, uint32_t endInSelectDR, uint32_t valueLo, uint32_t valueHi,
                           uint32_t n);

// Makes the unit's active scan-parameter set fit an access of len bits of the connection's TAP:
// path length numTAPs + len - 1, window offset, end flag, write mask (40 bits; 0 means "no
// write", which sets mode bit 3). maskDontCare: a read that writes nothing accepts any stored
// mask. Sends nothing when the active set fits; switches to the other set when that one fits;
// otherwise rewrites only the registers that differ. The mode register is rewritten whenever the
// stored no-write bit differs from the access's, so a masked write after a read-only scan always
// writes. Result kOk, or TapOpFromHw(n) for a unit error n after the error exit.
// Most scans find the active set fitting: that look is inline, the rest is ChangeScanParameters.
TAPOp_Error ChangeScanParameters(Engine& eng, uint32_t connectId, uint32_t len, uint32_t endInSelectDR, uint32_t offset,
                                 uint32_t maskLo, uint32_t maskHi, uint32_t maskDontCare);
// The access as the unit's parameter registers hold it.
struct ScanParameterRequest {
    int32_t length;  // the path: numTAPs + len - 1, 8 bits
    int32_t offset;  // 8 bits
    int32_t end;     // 1: end in Select-DR-Scan
    int64_t mask;    // 40 bits
    int32_t noMask;  // 1: the mask is 0, nothing is written
};
inline ScanParameterRequest ScanParametersFor(Engine& eng, uint32_t len, uint32_t endInSelectDR, uint32_t offset,
                                              uint32_t maskLo, uint32_t maskHi) {
    const int64_t mask = static_cast<int64_t>(((static_cast<uint64_t>(maskHi & 0xFF) << 32) | maskLo));
    return ScanParameterRequest{static_cast<int32_t>((eng.state().chain.numTAPs + len - 1) & 0xFF),
                                static_cast<int32_t>(offset & 0xFF), endInSelectDR ? 1 : 0, mask, mask == 0 ? 1 : 0};
}
// Whether a stored set serves the access; maskDontCare: a read that writes nothing accepts any
// stored mask. The no-write bit must always match: a set left in "no write" by a read would
// swallow a write.
inline bool MaskFits(const ScanParameterSet& p, const ScanParameterRequest& r, uint32_t maskDontCare) {
    return (maskDontCare && r.noMask) || p.mask == r.mask;
}
// The look of every scan compares the fields one by one against plain values: compared with a
// request record, the compiler joins neighbouring fields into one wide load of a record it has
// just stored piecewise, and that load waits for the stores.
inline bool SetFits(const ScanParameterSet& p, int32_t length, int32_t offset, int32_t end, int64_t mask,
                    uint32_t maskDontCare) {
    const int32_t noMask = mask == 0 ? 1 : 0;
    return p.length == length && p.offset == offset && p.mode == end && p.noMask == noMask &&
           ((maskDontCare && noMask) || p.mask == mask);
}
inline TAPOp_Error EnsurePPBScanChainParameters(Engine& eng, uint32_t connectId, uint32_t len, uint32_t endInSelectDR,
                                                uint32_t offset, uint32_t maskLo, uint32_t maskHi,
                                                uint32_t maskDontCare) {
    const ScanParameterCache& cache = eng.state().caches.scanParams;
    const int32_t a = cache.active;
    if (a == 0 || a == 1) {
        const int32_t length = static_cast<int32_t>((eng.state().chain.numTAPs + len - 1) & 0xFF);
        const int64_t mask = static_cast<int64_t>(((static_cast<uint64_t>(maskHi & 0xFF) << 32) | maskLo));
        if (SetFits(cache.set[a], length, static_cast<int32_t>(offset & 0xFF), endInSelectDR ? 1 : 0, mask,
                    maskDontCare))
            return kOk;
    }
    return ChangeScanParameters(eng, connectId, len, endInSelectDR, offset, maskLo, maskHi, maskDontCare);
}

// The TDI register cache: the value last loaded into the unit's 40-bit data register and the
// write offset it was loaded for. Every path that changes the chain or the unit's registers
// outside the DR-access paths invalidates it.
void InvalidateTDIRegisterCache(Engine& eng);
// A write's TDI bits (at most 40) as the 40-bit data register is loaded with them: as they are,
// or with TDIrev the window's n = len - WRoffset bits moved to the top of the 40, so that the
// unit's 40-bit reversal puts TDI bit i at window bit n-1-i.
inline uint64_t LoadedTDI(uint64_t bits, uint32_t len, uint32_t WRoffset, uint32_t TDIrev) {
    constexpr uint64_t kAll40 = (uint64_t{1} << 40) - 1;
    return TDIrev ? (bits << (40 - std::min<uint32_t>(len - WRoffset, 40))) & kAll40 : bits;
}
// The bits of the 40-bit data register that a write of len bits at WRoffset loads.
inline uint64_t TDIFieldBits(uint32_t len, uint32_t WRoffset, uint32_t TDIrev) {
    return LoadedTDI(len >= 40 ? (uint64_t{1} << 40) - 1 : (uint64_t{1} << len) - 1, len, WRoffset, TDIrev);
}
// Whether the unit's data register holds v, loaded through the bank of TDIrev, for this write offset.
inline bool TDICacheHolds(const EngineState& s, uint64_t v, uint32_t WRoffset, uint32_t TDIrev) {
    const TDIRegisterCache& c = s.caches.tdiCache;
    return c.valid && c.value == v && c.writeOffset == WRoffset && c.bank == (TDIrev ? 1u : 0u);
}
// Records what a load through the bank of TDIrev left in the data register.
inline void TDICacheStore(EngineState& s, uint64_t v, uint32_t WRoffset, uint32_t TDIrev) {
    s.caches.tdiCache = TDIRegisterCache{true, v, WRoffset, TDIrev ? 1u : 0u};
}
// The byte register (0-4) a write reloads instead of the whole 40 bits when every bit of the
// scan's field that changed against the cached value lies in that one byte; -1 otherwise.
// `changed` holds only the field's bits (TDIFieldBits, which lie in the bytes the register
// covers); with nothing changed the field's end byte is reloaded: byte 0, or byte 4 when reversed.
inline int SingleChangedByte(uint64_t changed, uint32_t TDIrev) {
    if (changed == 0) return TDIrev ? 4 : 0;
    const int low = std::countr_zero(changed) / 8;
    const int high = (63 - std::countl_zero(changed)) / 8;
    return low == high ? low : -1;
}
// The write scan of a read whose windows lie apart starts with a load of byte register 0. With a
// mask the whole value was loaded (and cached) just before, so the byte changes nothing; without
// one the byte is all the unit holds of the value, and what the cache says is no longer so.
inline void ForgetUnwrittenLoad(Engine& eng, uint64_t mask) {
    if (mask == 0) eng.state().caches.tdiCache.valid = false;
}
// The byte register a write of v reloads against the cache, or -1 (the whole register): only a
// value cached for the same write offset and loaded through the same bank can be patched by a byte.
inline int TDICacheByteToReload(const EngineState& s, uint64_t v, uint32_t len, uint32_t WRoffset, uint32_t TDIrev) {
    const TDIRegisterCache& c = s.caches.tdiCache;
    if (!c.valid || c.writeOffset != WRoffset || c.bank != (TDIrev ? 1u : 0u)) return -1;
    return SingleChangedByte((v ^ c.value) & TDIFieldBits(len, WRoffset, TDIrev), TDIrev);
}
// A write's load of the data register with load-then-scan of `kind` (kKindScan or kKindClock):
// only the byte register that holds every bit of the write's field that changed against the cache
// when there is one, else all 40 bits. The cache then records what the register holds: after a
// byte load that is the byte loaded and, beside it, what the register held before, not the rest
// of v (a shorter write's field leaves bytes the unit never received). The unit's error, or 0.
uint32_t LoadTDIForWrite(Engine& eng, uint64_t v, uint32_t len, uint32_t WRoffset, uint32_t TDIrev, uint32_t kind);

// When the connection's last IR is its TAP's scan_n instruction, a DR write selected a scan
// chain: remember it (low SCSR-length bits, bit-reversed over that length when TDIrev). Every DR
// scan asks, and most come after another instruction: that look is inline.
void RecordScanChainSelect(Engine& eng, uint32_t connectId, uint32_t tapIndex, uint32_t tdiLow, uint32_t TDIrev);
inline void TrackScanChainSelect(Engine& eng, uint32_t connectId, uint32_t tapIndex, uint32_t tdiLow, uint32_t TDIrev) {
    const EngineState& s = eng.state();
    if (connectId >= static_cast<uint32_t>(kMaxConnections) || tapIndex >= s.chain.scanN.size()) return;
    if (s.connections[connectId].lastIR != s.chain.scanN[tapIndex]) return;
    RecordScanChainSelect(eng, connectId, tapIndex, tdiLow, TDIrev);
}

// ---- Protocol operations (procedures 15, 14, 12) ----
// TDI: the low 16 bits are the instruction; TDIrev is not used.
TAPOp_Error TAPOp_AccessIR(Engine& eng, uint32_t connectId, uint32_t TDI, uint8_t TDIrev, uint8_t deselect,
                           std::string_view peer = kEngineCaller);
// A null WRmask means all ones.
TAPOp_Error TAPOp_AccessDR_RW(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, ScanData40* TDO,
                              uint8_t TDOrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t RDoffset,
                              uint8_t deselect, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_AccessDR_W(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                             uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                             std::string_view peer = kEngineCaller);

}  // namespace engine
