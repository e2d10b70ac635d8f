/*
 * Runs data-register and instruction-register scans on one TAP of a JTAG chain, with optional
 * Run-Test/Idle clocks or a compare-and-retry poll. The public entry points turn a connection id
 * into a chain position t, enter the hardware section, open a chain hold and switch to the
 * connection; the _Internal forms expect all this to be done. A scan starts with the chain in
 * Select-DR and, on success, leaves it there through SuccessfulEnd. The write paths share a cache
 * of what the unit's TDI register holds, so a path that changes that register must update or drop
 * the cache.
 */
#include "server/engine/tarn_tap.h"
#include "server/engine/engine.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "protocol/tapop_defs.h"
#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/scans.h"

namespace engine {
namespace {

constexpr TAPOp_Error kBadParameter = kErrBadParameter;

// Indexed by DeprecatedSlot, so the order here must follow the procedure numbers from
// kProcTarnAccessDR_NoClk_W to kProcTarnClockTarn.
const char* const kDeprecatedNames[5] = {"TarnTAP_AccessDR_NoClk_W", "TarnTAP_AccessDR_1Clk_W", "TarnTAP_AccessIR",
                                         "TarnTAP_AccessIR_1Clk", "TarnTAP_ClockTarn"};

// A ScanData40 as a number; the high byte counts only for scans longer than 32 bits.
uint64_t Value40(const ScanData40* v, uint32_t len) {
    // An absent value reads as 0, so a null WRmask becomes an empty write mask and not an error.
    if (!v) return 0;
    uint64_t x = v->low;
    if (len > 32) x |= static_cast<uint64_t>(v->high) << 32;
    return x;
}

// Right shift that aligns a reversed read window: bit j of the window comes back as bit n-1-j.
uint8_t TDOShift(uint8_t TDOrev, uint32_t len, uint32_t RDoffset) {
    if (!TDOrev) return 0;
    // Callers have checked RDoffset < len, so this cannot wrap. With len 32 and RDoffset 8, n is
    // 24 and the shift is 16: window bit 0, which arrives at bit 39 of the reversed register,
    // lands on bit 23.
    uint32_t n = len - RDoffset;
    return static_cast<uint8_t>(n < 40 ? 40 - n : 0);
}

uint32_t Bank(uint8_t rev) { return rev ? 1u : 0u; }

// The id indexes the array unchecked, so it must have passed ConvertConnectIdToTAPPos first.
bool Disturbed(Engine& eng, uint32_t id) { return (eng.state().connections[id].privateFlags & kPrivDisturbed) != 0; }

// nclks Run-Test/Idle clocks with TMS 1 on the last, back to Select-DR-Scan.
uint32_t TrailingClocks(Engine& eng, uint32_t nclks) { return HW_ClockSequence(eng, nclks, 1u << (nclks - 1), 0); }

// Successful end of every internal form: the TAP is parked in Select-DR-Scan; deselect handling.
// The hardware section stays at the caller's level.
TAPOp_Error SuccessfulEnd(Engine& eng, uint32_t id, uint8_t deselect) {
    // Recorded before the epilogue, so that deselect handling already sees the state the scan left
    // behind.
    eng.state().ownership.chainState = kChainSelectDR;
    DeselectEpilogue(eng, id, deselect);
    return kOk;
}

// Whole-chain IR image with `value` in the TAP's field and BYPASS everywhere else.
void BypassImageWith(Engine& eng, uint32_t image[8], uint32_t t, uint64_t value) {
    // BYPASS is the all-ones instruction in JTAG, so filling with ones is right for the other TAPs
    // whatever their IR lengths are.
    std::fill(image, image + 8, 0xFFFFFFFFu);
    BuildChainIRImage(eng, image, 0, t, value);
}

// The forms differ in what follows the scan: W adds nclks clocks, NoClk goes straight to
// Select-DR, and OneClk adds exactly one clock.
enum class WriteForm { W, NoClk, OneClk };

// Short path: the whole data register from TDI bits 15-0, behind the bypass bits of the TAPs
// nearer TDO; window and mask do not apply.
TAPOp_Error WriteDRShort(Engine& eng, WriteForm form, uint32_t id, const ScanData40* TDI, uint8_t len, uint8_t nclks,
                         uint32_t t) {
    const uint32_t numTAPs = eng.state().chain.numTAPs;
    // The t TAPs nearer TDO hold one bypass bit each, so the value moves up by t. With 3 TAPs, len
    // 8 and t 1, the shift is 3 + 8 - 1 = 10 bits and TDI 0x12 goes out as 0x24. The caller's
    // limit of 17 on len + numTAPs keeps the total within these 16 bits.
    uint16_t value = static_cast<uint16_t>((TDI->low & 0xFFFF) << t);
    uint32_t rc = HW_ShiftDRShort(eng, numTAPs + len - 1, form == WriteForm::NoClk ? 1 : 0, value);
    // nclks is at least 1 here, because AccessDR_WFamily turns a W with 0 clocks into NoClk.
    // TrailingClocks relies on that: it shifts by nclks - 1, which would wrap for 0.
    if (rc == 0 && form == WriteForm::W) rc = TrailingClocks(eng, nclks);
    if (rc == 0 && form == WriteForm::OneClk) rc = TrailingClocks(eng, 1);
    // Done before rc is looked at, so a failed shift cannot leave a cached register value behind
    // either.
    InvalidateTDIRegisterCache(eng);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    return kOk;
}

// Window path: the TDI value through the write register, into the window at WRoffset under the mask.
TAPOp_Error WriteDRWindow(Engine& eng, WriteForm form, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                          uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks, uint32_t t) {
    uint64_t v = LoadedTDI(Value40(TDI, len), len, WRoffset, TDIrev);
    uint64_t m = Value40(WRmask, len);
    // Only the form without clocks may end the scan in Select-DR; the others still need
    // Run-Test/Idle for their clocks.
    uint32_t endInSelectDR = form == WriteForm::NoClk ? 1 : 0;
    TAPOp_Error e = EnsurePPBScanChainParameters(eng, id, len, endInSelectDR, t + WRoffset, static_cast<uint32_t>(m),
                                                 static_cast<uint32_t>(m >> 32), 0);
    if (e != kOk) return e;
    // A single clock is made part of the scan through kKindClock. With 2 or more the scan is a
    // plain one and TrailingClocks adds them: nclks 5 gives five clocks with TMS pattern 0x10.
    uint32_t kind = (form == WriteForm::OneClk || (form == WriteForm::W && nclks == 1)) ? kKindClock : kKindScan;

    uint32_t rc = LoadTDIForWrite(eng, v, len, WRoffset, TDIrev, kind);
    if (rc == 0 && form == WriteForm::W && nclks >= 2) rc = TrailingClocks(eng, nclks);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    return kOk;
}

// Common body of the three write forms. It checks the arguments and the chain state, picks the
// short or the window path, and does the tracking and the parking only after the scan succeeded.
// The caller must hold the hardware section and have switched to this connection.
TAPOp_Error AccessDR_WFamily(Engine& eng, WriteForm form, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                             uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks, uint8_t deselect,
                             uint32_t t) {
    EngineState& s = eng.state();
    if (Disturbed(eng, id)) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    if (!TDI || len == 0 || WRoffset >= len) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    // The TMS pattern of the trailing clocks is one 32-bit word with its last bit set, so 31
    // clocks is the largest count accepted.
    if (form == WriteForm::W && nclks >= 32) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    if (s.ownership.chainState.load() != kChainSelectDR) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    // From here on a W form has at least one clock, which both paths count on.
    if (form == WriteForm::W && nclks == 0) form = WriteForm::NoClk;

    // The total shift is len + numTAPs - 1 bits and must fit in 16. With 2 TAPs a 15-bit register
    // still goes the short way, while 16 bits take the window path. A reversed value also needs
    // the window path, since the short one shifts TDI as it stands.
    const bool shortPath = !TDIrev && len + s.chain.numTAPs <= 17;
    TAPOp_Error rc = shortPath ? WriteDRShort(eng, form, id, TDI, len, nclks, t)
                               : WriteDRWindow(eng, form, id, TDI, TDIrev, len, WRoffset, WRmask, nclks, t);
    // Both paths have handled their errors where they arose, so the code is passed on without a
    // second deselect.
    if (rc != kOk) return rc;
    // Gets the caller's TDI word, before any alignment or reversal, together with TDIrev.
    TrackScanChainSelect(eng, id, t, TDI->low, TDIrev);
    return SuccessfulEnd(eng, id, deselect);
}

// Plain ends the shift directly in Select-DR, OneClk adds one clock, and NClks adds nclks clocks
// but acts like Plain when nclks is 0.
enum class IRForm { Plain, OneClk, NClks };

// Common body of the instruction scans. It takes the low 16 bits of TDI as the instruction, shifts
// an image of the whole chain with the other TAPs in BYPASS, and then gives the clocks the form
// asks for. The caller must hold the hardware section and have switched to this connection.
TAPOp_Error AccessIRFamily(Engine& eng, IRForm form, uint32_t id, const ScanData40* TDI, uint8_t nclks,
                           uint8_t deselect, uint32_t t) {
    EngineState& s = eng.state();
    if (Disturbed(eng, id)) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    if (!TDI) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    if (form == IRForm::NClks && nclks >= 32) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    if (s.ownership.chainState.load() != kChainSelectDR) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    // Dropped before the first hardware access, so a failure at a later step cannot leave a stale
    // cache entry.
    InvalidateTDIRegisterCache(eng);

    uint64_t instruction = TDI->low & 0xFFFF;
    uint32_t image[8];
    BypassImageWith(eng, image, t, instruction);
    bool direct = form == IRForm::Plain || (form == IRForm::NClks && nclks == 0);
    // The flag is 1 when no clock follows, so the shift itself ends in Select-DR. A failure here
    // only has its code converted; unlike the clock errors below, it does not go through
    // ReturnErrorAndDeselect in this function.
    uint32_t n = ShiftIROrDeselect(eng, id, direct ? 1 : 0, image);
    if (n) return TapOpFromHw(n);
    uint32_t rc = 0;
    if (form == IRForm::OneClk) rc = TrailingClocks(eng, 1);
    if (form == IRForm::NClks && nclks >= 1) rc = TrailingClocks(eng, nclks);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    // Remembered only once the shift and the clocks have both succeeded, so an error return leaves
    // the previous instruction on record.
    s.connections[id].lastIR = instruction;
    return SuccessfulEnd(eng, id, deselect);
}

TAPOp_Error WriteTDIRegister(Engine& eng, uint32_t id, uint64_t v, uint8_t TDIrev, uint32_t WRoffset) {
    uint32_t rc = HW_WriteRegisterValue(eng, 7, Bank(TDIrev), kKindPlain, v);
    TDICacheStore(eng.state(), v, WRoffset, TDIrev);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    return kOk;
}

// Loads the TDI value into the 40-bit write register unless the unit holds it already; only a
// masked write needs it there. Most scans find it there: that look is inline.
inline TAPOp_Error LoadTDIRegister(Engine& eng, uint32_t id, uint64_t v, uint64_t m, uint8_t TDIrev,
                                   uint32_t WRoffset) {
    // An empty mask returns before the cache is asked, so after kOk the register is known to hold
    // v only when m is not 0.
    if (m == 0 || TDICacheHolds(eng.state(), v, WRoffset, TDIrev)) return kOk;
    return WriteTDIRegister(eng, id, v, TDIrev, WRoffset);
}

// The register a non-reversed poll reads: the byte register holding every bit of the mask
// (register 4 for the top byte), else the whole 40 bits.
uint32_t PollRegister(uint64_t mask) {
    // Looks for one byte that covers the whole mask, as a byte read is enough then. Mask 0xFF00
    // gives register 1, 0x1FF spans two bytes and gives 7, and a mask with bits only above bit 31
    // gives 4. An empty mask already fits register 0.
    for (uint32_t reg = 0; reg < 4; ++reg) {
        if ((mask & ~(uint64_t{0xFF} << (8 * reg))) == 0) return reg;
    }
    return static_cast<uint32_t>(mask) == 0 ? 4 : 7;
}

// One polled scan of procedure 25 with its values prepared.
struct PollScan {
    uint32_t id, t;
    uint8_t TDIrev, TDOrev, len, WRoffset, RDoffset;
    // v is the aligned write value and m its write mask; mask and res belong to the comparison.
    // PollOnce tests (read & mask) == res, so a bit set in res outside mask makes that test fail
    // on every try.
    uint64_t v, mask, res, m;
    uint8_t shift;
    // The line, loop and result offset serve only to label a miss of a hardware poll; the software
    // poll does not read them.
    uint32_t lineNo, loopNo, resultOffset, hardwarePoll;
};

// Read and write window in one scan. With a hardware poll the worker repeats the scan until the
// masked byte matches (`*queued`); a miss is reported through the scan-error record with the
// step's line, loop and result offset.
TAPOp_Error PollInPlace(Engine& eng, const PollScan& p, uint32_t remaining, uint64_t* read, bool* queued) {
    // The read and write offsets are equal here, so one parameter set with the write mask covers
    // both. The last argument is 1 because this scan also reads; write-only scans pass 0.
    TAPOp_Error e = EnsurePPBScanChainParameters(eng, p.id, p.len, 1, p.t + p.RDoffset, static_cast<uint32_t>(p.m),
                                                 static_cast<uint32_t>(p.m >> 32), 1);
    if (e != kOk) return e;
    uint32_t rc = 0;
    // The worker compares a single byte, so the mask must lie in bits 7-0 and the read must not be
    // reversed. The bound on remaining lets remaining + 1 fit in 16 bits: 65534 gives 65535, while
    // 65535 would wrap to 0.
    if (p.hardwarePoll && !p.TDOrev && (p.mask & ~uint64_t{0xFF}) == 0 && remaining < 65535) {
        // The count includes the current try: with 10 tries in all, the first call has remaining 9
        // and asks for 10 scans.
        rc = HW_QueueScan(eng, 0, 0, static_cast<uint8_t>(p.mask), static_cast<uint8_t>(p.res), p.lineNo, p.loopNo,
                          p.resultOffset, static_cast<uint16_t>(remaining + 1));
        if (rc) return ReturnErrorAndDeselect(eng, p.id, TapOpFromHw(rc));
        *queued = true;
        return kOk;
    }
    if (!p.TDOrev) {
        const uint32_t reg = PollRegister(p.mask);
        rc = HW_ReadRegister(eng, reg, 0, kKindScan, read, 0);
        // A byte register delivers its bits at 7-0, so they are moved back to their place in the
        // 40-bit value before the compare: 0x5A from register 1 becomes 0x5A00.
        if (reg != 7) *read = (*read & 0xFF) << (8 * reg);
    } else {
        rc = HW_ReadRegister(eng, 7, 1, kKindScan, read, p.shift);
    }
    if (rc) return ReturnErrorAndDeselect(eng, p.id, TapOpFromHw(rc));
    return kOk;
}

// Read and write windows apart: a read scan at RDoffset, then the low byte written at WRoffset.
TAPOp_Error PollApart(Engine& eng, const PollScan& p, uint64_t* read) {
    // The read scan runs with an empty write mask, so the window is sampled without the TDI value
    // being put into it. It ends in Select-DR because the write scan follows.
    TAPOp_Error e = EnsurePPBScanChainParameters(eng, p.id, p.len, 1, p.t + p.RDoffset, 0, 0, 1);
    if (e != kOk) return e;
    uint32_t rc = HW_ReadRegister(eng, 7, Bank(p.TDOrev), kKindScan, read, p.shift);
    if (rc) return ReturnErrorAndDeselect(eng, p.id, TapOpFromHw(rc));
    // The second parameter set moves the window to WRoffset and brings in the real mask, so it
    // must come after the read.
    e = EnsurePPBScanChainParameters(eng, p.id, p.len, 1, p.t + p.WRoffset, static_cast<uint32_t>(p.m),
                                     static_cast<uint32_t>(p.m >> 32), 0);
    if (e != kOk) return e;
    uint8_t lowByte = static_cast<uint8_t>(p.v);
    rc = HW_WriteRegister(eng, 0, Bank(p.TDIrev), kKindScan, &lowByte);
    // With an empty mask LoadTDIRegister wrote nothing, yet the low byte of the register has just
    // changed. The mask is passed on so that the cache can take this into account, and this
    // happens before the error check so that a failed write is covered too.
    ForgetUnwrittenLoad(eng, p.m);
    if (rc) return ReturnErrorAndDeselect(eng, p.id, TapOpFromHw(rc));
    return kOk;
}

// One try of the poll: its error, else whether it matched (or went to the worker).
TAPOp_Error PollOnce(Engine& eng, const PollScan& p, uint32_t remaining, bool* matched) {
    // Repeated on each try, but the cache check makes it cost nothing while the register still
    // holds the value.
    TAPOp_Error rc = LoadTDIRegister(eng, p.id, p.v, p.m, p.TDIrev, p.WRoffset);
    if (rc != kOk) return rc;
    uint64_t read = 0;
    bool queued = false;
    // A queued hardware poll counts as a match, which ends the caller's loop. Its real outcome
    // comes later through the scan-error record, so kOk does not yet mean that the value was seen.
    rc = p.RDoffset == p.WRoffset ? PollInPlace(eng, p, remaining, &read, &queued) : PollApart(eng, p, &read);
    if (rc != kOk) return rc;
    *matched = queued || (read & p.mask) == p.res;
    return kOk;
}

// Outer handler steps shared by procedures 6..10, 25 and 42: id check, hardware section, switch.
template <class Body>
TAPOp_Error Outer(Engine& eng, uint32_t id, uint32_t restoreIR, const char* owner, std::string_view peer, Body body) {
    uint32_t t = 0;
    // Whatever the reason for the refusal, the caller gets kErrClosedConnection, and neither the
    // hardware section nor the chain has been touched.
    if (ConvertConnectIdToTAPPos(eng, id, &t, peer) != kOk) return kErrClosedConnection;
    // The section is entered before the hold is opened. Destruction runs in reverse, so the hold
    // ends while the section is still held.
    HWSectionGuard section(eng, owner);
    ChainHoldScope call(eng, id);
    // restoreIR is 1 for the data-register procedures, which depend on the instruction in place,
    // and 0 for the instruction scans, which shift a new one anyway.
    TAPOp_Error rc = SwitchOrSelect(eng, t, call, restoreIR);
    if (rc != kOk) return rc;
    return body(t);
}

}  // namespace

// Maps the deprecated procedures, whose numbers are consecutive, to 0..4 and any other procedure
// to -1. The slot indexes both the name table and the warned flags.
int DeprecatedSlot(uint32_t procedure) {
    if (procedure >= pp::tapop::kProcTarnAccessDR_NoClk_W && procedure <= pp::tapop::kProcTarnClockTarn)
        return static_cast<int>(procedure - pp::tapop::kProcTarnAccessDR_NoClk_W);
    return -1;
}

// Logs at most one warning per connection, procedure and origin. It enters the hardware section
// itself, and several _Internal forms call it with that section already held, so the guard has to
// be one that nests.
void WarnDeprecatedOnce(Engine& eng, uint32_t connectId, uint32_t procedure, bool fromMacroDefinition) {
    int slot = DeprecatedSlot(procedure);
    if (slot < 0 || connectId >= static_cast<uint32_t>(kMaxConnections)) return;
    HWSectionGuard hw(eng, "WarnDeprecatedOnce");
    // Flags 0-4 belong to direct calls and 5-9 to macro definitions. Slot 2 therefore uses flag 2
    // for a call and flag 7 for a definition, and each origin gets its own warning.
    uint32_t& flag = eng.state().connections[connectId].deprecatedWarned[slot + (fromMacroDefinition ? 5 : 0)];
    // Without a notification window the flag stays clear, so a later call can still give the
    // warning.
    if (flag || !NotificationWindow(eng)) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  fromMacroDefinition ? pp::tapop::kDeprecatedMacroWarning : pp::tapop::kDeprecatedCallWarning,
                  static_cast<int>(connectId), kDeprecatedNames[slot]);
    Notify_LogText(eng, line, 1);
    flag = 1;
}

// ---- Procedure 5 ----

TAPOp_Error TarnTAP_AccessDR_RW_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                                         ScanData40* TDO, uint8_t TDOrev, uint8_t len, uint8_t WRoffset,
                                         const ScanData40* WRmask, uint8_t RDoffset, uint8_t nclks, uint8_t deselect,
                                         uint32_t canBuffer, uint32_t t) {
    EngineState& s = eng.state();
    if (Disturbed(eng, id)) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    // A buffered read delivers its value later through the queue, so TDO may be null only when
    // canBuffer is set.
    if (!TDI || (!TDO && !canBuffer)) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    if (len == 0 || RDoffset >= len || WRoffset >= len) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    if (s.ownership.chainState.load() != kChainSelectDR) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    if (nclks >= 32) return ReturnErrorAndDeselect(eng, id, kBadParameter);

    uint64_t v = LoadedTDI(Value40(TDI, len), len, WRoffset, TDIrev);
    uint64_t m = Value40(WRmask, len);
    // The register is loaded before the scan is set up, because the scan that follows is what
    // shifts its contents out.
    if (TAPOp_Error loaded = LoadTDIRegister(eng, id, v, m, TDIrev, WRoffset); loaded != kOk) return loaded;
    uint32_t rc = 0;
    const uint8_t shift = TDOShift(TDOrev, len, RDoffset);
    uint64_t read = 0;
    // Equal offsets let one scan read and write the same window. Different offsets need two scans,
    // the read first and with an empty mask, so the value returned is the one from before the
    // write.
    if (RDoffset == WRoffset) {
        TAPOp_Error e = EnsurePPBScanChainParameters(eng, id, len, nclks == 0 ? 1 : 0, t + RDoffset,
                                                     static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32), 1);
        if (e != kOk) return e;
        // As in the write forms, one clock is folded into the scan and 2 or more are added after
        // it.
        const uint32_t kind = nclks == 1 ? kKindClock : kKindScan;
        rc = canBuffer ? HW_QueueRead40(eng, Bank(TDOrev), kind, shift)
                       : HW_ReadRegister(eng, 7, Bank(TDOrev), kind, &read, shift);
    } else {
        // Ends in Select-DR whatever nclks is, since the clocks belong after the write scan.
        TAPOp_Error e = EnsurePPBScanChainParameters(eng, id, len, 1, t + RDoffset, 0, 0, 1);
        if (e != kOk) return e;
        rc = canBuffer ? HW_QueueRead40(eng, Bank(TDOrev), kKindScan, shift)
                       : HW_ReadRegister(eng, 7, Bank(TDOrev), kKindScan, &read, shift);
        // Checked here because rc is reused by the write below, which would otherwise hide a
        // failed read.
        if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
        e = EnsurePPBScanChainParameters(eng, id, len, nclks == 0 ? 1 : 0, t + WRoffset, static_cast<uint32_t>(m),
                                         static_cast<uint32_t>(m >> 32), 0);
        if (e != kOk) return e;
        uint8_t low = static_cast<uint8_t>(v);
        rc = HW_WriteRegister(eng, 0, Bank(TDIrev), nclks == 1 ? kKindClock : kKindScan, &low);
        ForgetUnwrittenLoad(eng, m);
    }
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    // TDO is filled before the trailing clocks run, so it already holds the read value when those
    // clocks fail and an error is returned.
    if (!canBuffer) {
        TDO->low = static_cast<uint32_t>(read);
        TDO->high = static_cast<uint8_t>(read >> 32);
    }
    if (nclks >= 2) {
        rc = TrailingClocks(eng, nclks);
        if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    }
    s.ownership.chainState = kChainSelectDR;
    TrackScanChainSelect(eng, id, t, TDI->low, TDIrev);
    return SuccessfulEnd(eng, id, deselect);
}

// Takes the same steps as Outer, with the added early check for a disturbed connection between the
// id lookup and the hardware section.
TAPOp_Error TarnTAP_AccessDR_RW(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, ScanData40* TDO,
                                uint8_t TDOrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask,
                                uint8_t RDoffset, uint8_t nclks, uint8_t deselect, std::string_view peer) {
    static const char* const kOwner = "TarnTAP_AccessDR_RW";
    uint32_t t = 0;
    if (ConvertConnectIdToTAPPos(eng, id, &t, peer) != kOk) return kErrClosedConnection;
    // A disturbed connection fails before it takes the chain over.
    if (Disturbed(eng, id)) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    HWSectionGuard section(eng, kOwner);
    ChainHoldScope call(eng, id);
    TAPOp_Error rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    // canBuffer is 0, so the read completes inside the call and TDO holds the result on return.
    return TarnTAP_AccessDR_RW_Internal(eng, id, TDI, TDIrev, TDO, TDOrev, len, WRoffset, WRmask, RDoffset, nclks,
                                        deselect, 0, t);
}

// ---- Procedure 25 ----

TAPOp_Error TarnTAP_AccessDR_RW_And_Test_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                                                  uint8_t TDOrev, uint8_t len, const ScanData40* maskBits,
                                                  const ScanData40* resBits, uint8_t WRoffset, const ScanData40* WRmask,
                                                  uint8_t RDoffset, uint32_t nTries, uint8_t deselect, uint32_t t,
                                                  uint32_t lineNo, uint32_t loopNo, uint32_t resultOffset,
                                                  uint32_t hardwarePoll) {
    EngineState& s = eng.state();
    if (Disturbed(eng, id)) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    if (!TDI || !maskBits || !resBits || nTries == 0) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    if (len == 0 || RDoffset >= len || WRoffset >= len) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    // Checked once for the whole poll: the scans inside the loop end in Select-DR, so each try
    // starts where the previous one left off.
    if (s.ownership.chainState.load() != kChainSelectDR) return ReturnErrorAndDeselect(eng, id, kErrChainState);

    const PollScan p{id,
                     t,
                     TDIrev,
                     TDOrev,
                     len,
                     WRoffset,
                     RDoffset,
                     LoadedTDI(Value40(TDI, len), len, WRoffset, TDIrev),
                     Value40(maskBits, len),
                     Value40(resBits, len),
                     Value40(WRmask, len),
                     TDOShift(TDOrev, len, RDoffset),
                     lineNo,
                     loopNo,
                     resultOffset,
                     hardwarePoll};
    bool matched = false;
    // The caller's count is capped at kMaxPollTries, and the time budget below can end the poll
    // sooner still.
    const uint32_t tries = std::min(nTries, kMaxPollTries);
    const uint32_t startMs = pp::MonotonicCoarseMs();
    for (uint32_t k = 0; k < tries && !matched; ++k) {
        // The first try is exempt, so at least one scan is made however short the budget is. The
        // clock is read only between tries, so a scan in progress is not cut short.
        if (k != 0 && pp::MonotonicCoarseMs() - startMs >= kPollBudgetMs) break;
        // Passes the tries left after this one: with 5 tries, k 0 passes 4 and k 4 passes 0.
        TAPOp_Error rc = PollOnce(eng, p, tries - k - 1, &matched);
        if (rc != kOk) return rc;
    }
    // State and tracking are updated before the match is judged, because a poll that missed has
    // still scanned the register and left the chain in Select-DR.
    s.ownership.chainState = kChainSelectDR;
    TrackScanChainSelect(eng, id, t, TDI->low, TDIrev);
    if (!matched) return ReturnErrorAndDeselect(eng, id, kErrPollFailed);
    return SuccessfulEnd(eng, id, deselect);
}

TAPOp_Error TarnTAP_AccessDR_RW_And_Test(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                                         uint8_t TDOrev, uint8_t len, const ScanData40* maskBits,
                                         const ScanData40* resBits, uint8_t WRoffset, const ScanData40* WRmask,
                                         uint8_t RDoffset, uint32_t nTries, uint8_t deselect, std::string_view peer) {
    return Outer(eng, id, 1, "TarnTAP_AccessDR_RW_And_Test", peer, [&](uint32_t t) {
        // The zeros are line, loop, result offset and hardware poll. With the last one 0 the tries
        // run in this call, so its return code is the final result of the poll.
        return TarnTAP_AccessDR_RW_And_Test_Internal(eng, id, TDI, TDIrev, TDOrev, len, maskBits, resBits, WRoffset,
                                                     WRmask, RDoffset, nTries, deselect, t, 0, 0, 0, 0);
    });
}

// ---- Procedures 6, 7, 8 ----

TAPOp_Error TarnTAP_AccessDR_W_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                                        uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks, uint8_t deselect,
                                        uint32_t t) {
    return AccessDR_WFamily(eng, WriteForm::W, id, TDI, TDIrev, len, WRoffset, WRmask, nclks, deselect, t);
}

// Gives no deprecation warning; that is left to the _Warned form, which the public call uses. The
// 1Clk form differs in that its _Internal function warns by itself.
TAPOp_Error TarnTAP_AccessDR_NoClk_W_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                                              uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                              uint32_t t) {
    return AccessDR_WFamily(eng, WriteForm::NoClk, id, TDI, TDIrev, len, WRoffset, WRmask, 0, deselect, t);
}

TAPOp_Error TarnTAP_AccessDR_NoClk_W_Warned(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                                            uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                            uint32_t t) {
    // Comes before the argument checks, so a call that is then refused for a bad parameter still
    // uses up the one warning.
    WarnDeprecatedOnce(eng, id, pp::tapop::kProcTarnAccessDR_NoClk_W, false);
    return TarnTAP_AccessDR_NoClk_W_Internal(eng, id, TDI, TDIrev, len, WRoffset, WRmask, deselect, t);
}

TAPOp_Error TarnTAP_AccessDR_1Clk_W_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev,
                                             uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                             uint32_t t) {
    WarnDeprecatedOnce(eng, id, pp::tapop::kProcTarnAccessDR_1Clk_W, false);
    return AccessDR_WFamily(eng, WriteForm::OneClk, id, TDI, TDIrev, len, WRoffset, WRmask, 1, deselect, t);
}

TAPOp_Error TarnTAP_AccessDR_W(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                               uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks, uint8_t deselect,
                               std::string_view peer) {
    return Outer(eng, id, 1, "TarnTAP_AccessDR_W", peer, [&](uint32_t t) {
        return TarnTAP_AccessDR_W_Internal(eng, id, TDI, TDIrev, len, WRoffset, WRmask, nclks, deselect, t);
    });
}

TAPOp_Error TarnTAP_AccessDR_NoClk_W(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                                     uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                     std::string_view peer) {
    return Outer(eng, id, 1, "TarnTAP_AccessDR_NoClk_W", peer, [&](uint32_t t) {
        return TarnTAP_AccessDR_NoClk_W_Warned(eng, id, TDI, TDIrev, len, WRoffset, WRmask, deselect, t);
    });
}

TAPOp_Error TarnTAP_AccessDR_1Clk_W(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                                    uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                    std::string_view peer) {
    return Outer(eng, id, 1, "TarnTAP_AccessDR_1Clk_W", peer, [&](uint32_t t) {
        return TarnTAP_AccessDR_1Clk_W_Internal(eng, id, TDI, TDIrev, len, WRoffset, WRmask, deselect, t);
    });
}

// ---- Procedures 9, 10, 42 ----

TAPOp_Error TarnTAP_AccessIR_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t /*TDIrev*/,
                                      uint8_t deselect, uint32_t t) {
    // TDIrev is ignored by the instruction scans: the low 16 bits of TDI are always taken in their
    // given order.
    WarnDeprecatedOnce(eng, id, pp::tapop::kProcTarnAccessIR, false);
    return AccessIRFamily(eng, IRForm::Plain, id, TDI, 0, deselect, t);
}

TAPOp_Error TarnTAP_AccessIR_1Clk_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t /*TDIrev*/,
                                           uint8_t deselect, uint32_t t) {
    WarnDeprecatedOnce(eng, id, pp::tapop::kProcTarnAccessIR_1Clk, false);
    return AccessIRFamily(eng, IRForm::OneClk, id, TDI, 1, deselect, t);
}

TAPOp_Error TarnTAP_AccessIR_nClks_Internal(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t /*TDIrev*/,
                                            uint8_t nclks, uint8_t deselect, uint32_t t) {
    // Not one of the deprecated procedures, so it gives no warning.
    return AccessIRFamily(eng, IRForm::NClks, id, TDI, nclks, deselect, t);
}

TAPOp_Error TarnTAP_AccessIR(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t deselect,
                             std::string_view peer) {
    return Outer(eng, id, 0, "TarnTAP_AccessIR", peer,
                 [&](uint32_t t) { return TarnTAP_AccessIR_Internal(eng, id, TDI, TDIrev, deselect, t); });
}

TAPOp_Error TarnTAP_AccessIR_1Clk(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t deselect,
                                  std::string_view peer) {
    return Outer(eng, id, 0, "TarnTAP_AccessIR_1Clk", peer,
                 [&](uint32_t t) { return TarnTAP_AccessIR_1Clk_Internal(eng, id, TDI, TDIrev, deselect, t); });
}

TAPOp_Error TarnTAP_AccessIR_nClks(Engine& eng, uint32_t id, const ScanData40* TDI, uint8_t TDIrev, uint8_t nclks,
                                   uint8_t deselect, std::string_view peer) {
    // restoreIR is 0, as for the other instruction scans, because this call is about to replace
    // the instruction.
    return Outer(eng, id, 0, "TarnTAP_AccessIR_nClks", peer,
                 [&](uint32_t t) { return TarnTAP_AccessIR_nClks_Internal(eng, id, TDI, TDIrev, nclks, deselect, t); });
}

// ---- Procedure 11 ----

TAPOp_Error TarnTAP_ClockTarn(Engine& eng, uint32_t id, uint8_t nclocks, uint8_t deselect, std::string_view peer) {
    static const char* const kOwner = "TarnTAP_ClockTarn";
    EngineState& s = eng.state();
    uint32_t t = 0;
    if (ConvertConnectIdToTAPPos(eng, id, &t, peer) != kOk) return kErrClosedConnection;
    // Stands ahead of the disturbed check and the hardware section, so a refused call is warned
    // about as well.
    WarnDeprecatedOnce(eng, id, pp::tapop::kProcTarnClockTarn, false);
    if (Disturbed(eng, id)) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    HWSectionGuard section(eng, kOwner);
    ChainHoldScope call(eng, id);
    TAPOp_Error rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    if (nclocks >= 32) return ReturnErrorAndDeselect(eng, id, kBadParameter);
    // With no clocks to give, nothing is shifted and lastIR stays as it was. The connection has
    // still been switched to, so the deselect request must be honoured. This also keeps 0 away
    // from TrailingClocks.
    if (nclocks == 0) {
        DeselectEpilogue(eng, id, deselect);
        return kOk;
    }
    if (s.ownership.chainState.load() != kChainSelectDR) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    // A TAP position beyond the end of the intest list uses instruction 0.
    uint64_t intest = t < s.chain.intest.size() ? s.chain.intest[t] : 0;
    uint32_t image[8];
    BypassImageWith(eng, image, t, intest);
    // The 0 keeps the shift from ending in Select-DR, because the clocks that follow have to be
    // spent in Run-Test/Idle.
    uint32_t n = ShiftIROrDeselect(eng, id, 0, image);
    if (n) return TapOpFromHw(n);
    if (const uint32_t hw = TrailingClocks(eng, nclocks)) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(hw));
    // The instruction shifted here replaces the one the connection had, so it is recorded as
    // lastIR, after the clocks have succeeded.
    s.connections[id].lastIR = intest;
    return SuccessfulEnd(eng, id, deselect);
}

}  // namespace engine
