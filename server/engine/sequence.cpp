#include "server/engine/sequence.h"
#include "server/engine/engine.h"

#include <algorithm>

#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/resets.h"

namespace engine {
namespace {

constexpr uint32_t kSequenceBits = 32 * kSequenceWords;

uint64_t LowBits(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

bool BitOf(const uint32_t* words, uint32_t i) { return i < kSequenceBits && ((words[i / 32] >> (i % 32)) & 1) != 0; }

uint64_t BitsOf(const uint32_t* words, uint32_t position, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t j = 0; j < n && j < 64; ++j) {
        if (BitOf(words, position + j)) v |= uint64_t{1} << j;
    }
    return v;
}

// Clocks the chain for one call of the player. A unit error is kept and every later clock is
// skipped, so the caller checks `failed` once per step.
class Clocker {
public:
    Clocker(Engine& eng, uint32_t* tdo) : eng_(eng), tdo_(tdo) {}

    bool failed() const { return error_ != 0; }
    uint32_t error() const { return error_; }

    // Up to 32 clocks; with read-back the TDO bits land at `position` of the agent's view.
    void Piece(uint32_t count, uint32_t tms, uint32_t tdi, uint32_t position) {
        uint32_t got = 0;
        Send(count, tms, tdi, &got);
        if (!failed() && tdo_) PutBitField(tdo_, position, count, got);
    }

    // Up to 64 clocks in pieces of 32; returns the TDO bits.
    uint64_t Clock64(uint32_t count, uint64_t tms, uint64_t tdi) {
        uint64_t out = 0;
        for (uint32_t done = 0; done < count && !failed(); done += 32) {
            const uint32_t chunk = std::min<uint32_t>(32, count - done);
            uint32_t got = 0;
            Send(chunk, static_cast<uint32_t>(tms >> done), static_cast<uint32_t>(tdi >> done), &got);
            out |= static_cast<uint64_t>(got & LowBits(chunk)) << done;
        }
        return out;
    }

    // `count` filler bits (TDI 1), TMS 1 on the very last when tmsOnLast; returns the last TDO bit.
    bool Filler(uint32_t count, bool tmsOnLast) {
        bool last = false;
        for (uint32_t done = 0; done < count && !failed();) {
            const uint32_t chunk = std::min<uint32_t>(32, count - done);
            const bool final = done + chunk == count;
            const uint32_t tms = (final && tmsOnLast) ? (1u << (chunk - 1)) : 0;
            uint32_t got = 0;
            Send(chunk, tms, static_cast<uint32_t>(LowBits(chunk)), &got);
            last = ((got >> (chunk - 1)) & 1) != 0;
            done += chunk;
        }
        return last;
    }

    void StoreBit(uint32_t position, bool value) {
        if (tdo_ && !failed()) PutBitField(tdo_, position, 1, value ? 1 : 0);
    }

private:
    void Send(uint32_t count, uint32_t tms, uint32_t tdi, uint32_t* tdo) {
        if (failed() || count == 0) return;
        uint32_t rc =
            tdo_ ? HW_ClockSequenceRead(eng_, count, tms, tdi, tdo, nullptr) : HW_ClockSequence(eng_, count, tms, tdi);
        if (rc) error_ = rc;
    }

    Engine& eng_;
    uint32_t* tdo_;
    uint32_t error_ = 0;
};

// The tracked TAP state takes over from the chain state the other scan forms keep.
void TakeOverChainState(EngineState& s) {
    s.caches.tdiCache.valid = false;
    if (s.ownership.chainState.load() != kChainUnknown) {
        s.ownership.trackedTAPState =
            s.ownership.chainState.load() == kChainSelectDR ? kTapSelectDRScan : kTapRunTestIdle;
        s.ownership.chainState = kChainUnknown;
    }
}

bool IsShiftState(uint32_t st) { return st == kTapShiftDR || st == kTapShiftIR; }

// The agent's side of one call: its TAP, its bit arrays and whether TDO is read back.
struct SequenceCall {
    uint32_t connectId;
    uint32_t tap;
    const uint32_t* TDI;
    const uint32_t* TMS;
    uint32_t* TDO;
    bool readBack;
};

// Up to 32 clocks gathered from the agent's bits, starting at bit `start`.
struct ClockPiece {
    uint32_t start = 0;
    uint32_t len = 0;
    uint32_t tms = 0;
    uint32_t tdi = 0;
};

// Plays one call's sequence on the chain, following the TAP controller state as it goes.
class SequencePlayer {
public:
    SequencePlayer(Engine& eng, EngineState& s, const SequenceCall& call, uint32_t n, TAPOp_Error result,
                   uint8_t deselect)
        : eng_(eng),
          s_(s),
          c_(s.chain),
          call_(call),
          n_(n),
          result_(result),
          deselect_(deselect),
          trailingTAPs_(c_.numTAPs - call.tap - 1),
          entryState_(s.ownership.trackedTAPState),
          st_(entryState_),
          clk_(eng, call.readBack ? call.TDO : nullptr),
          // Set when the state became Shift-DR or Shift-IR (also on the very last clock, and when
          // the call continues a shift): the other TAPs' bits go in before the clocking goes on.
          shiftReached_(n > 0 && IsShiftState(entryState_)) {}

    // Plays to the end of the sequence, a unit error or a wrong IR length. Returns 0, or the error
    // of restoring the TAP after a reset (the error exit has then deselected and released the section).
    TAPOp_Error Play() {
        while (!clk_.failed()) {
            if (shiftReached_ && st_ == kTapShiftDR) {
                shiftReached_ = false;
                ShiftDR();
                continue;
            }
            if (shiftReached_ && st_ == kTapShiftIR) {
                shiftReached_ = false;
                if (ShiftIR()) continue;
                break;
            }
            if (i_ >= n_) break;
            FreeClock();
            const TAPOp_Error rc = RestoreAfterReset();
            if (rc != kOk) return rc;
        }
        return kOk;
    }

    uint32_t TAPState() const { return st_; }
    TAPOp_Error Result() const { return clk_.failed() ? TapOpFromHw(clk_.error()) : result_; }
    uint8_t Deselect() const { return clk_.failed() ? 1 : deselect_; }

private:
    // A DR shift: the BYPASS bits of the TAPs nearer TDO, the agent's bits up to its exit clock,
    // then the BYPASS bits of the TAPs behind, which take the exit.
    void ShiftDR() {
        const uint32_t t = call_.tap;
        // The t BYPASS bits of the TAPs nearer TDO, unless the call continues a shift.
        if (!(i_ == 0 && entryState_ == kTapShiftDR) && t > 0) {
            const bool last = clk_.Filler(t, false);
            if (i_ > 0) clk_.StoreBit(i_ - 1, last);
        }
        bool exitSeen = false;
        while (i_ < n_ && !exitSeen && !clk_.failed()) {
            const ClockPiece p = CollectDRPiece(&exitSeen);
            clk_.Piece(p.len, p.tms, p.tdi, p.start);
        }
        if (!exitSeen) return;
        if (trailingTAPs_ > 0) {
            const bool last = clk_.Filler(trailingTAPs_, true);
            clk_.StoreBit(i_ - 1, last);
        }
        st_ = kTapExit1DR;
    }

    // Up to 32 of the agent's DR bits, ending after the exit clock (TMS 1).
    ClockPiece CollectDRPiece(bool* exitSeen) {
        ClockPiece p;
        p.start = i_;
        while (i_ < n_ && p.len < 32 && !*exitSeen) {
            if (BitOf(call_.TDI, i_)) p.tdi |= 1u << p.len;
            if (BitOf(call_.TMS, i_)) {
                *exitSeen = true;
                // With TAPs behind, the exit clock still shifts data; they take the TMS.
                if (trailingTAPs_ == 0) p.tms |= 1u << p.len;
            }
            ++p.len;
            ++i_;
        }
        return p;
    }

    // Clocks from i_ up to and including the next TMS 1 (all the rest when there is none).
    uint32_t ClocksToExit(bool* exitSeen) const {
        uint32_t k = 0;
        for (uint32_t j = i_; j < n_; ++j) {
            ++k;
            if (BitOf(call_.TMS, j)) {
                *exitSeen = true;
                break;
            }
        }
        return k;
    }

    // An IR shift: the other TAPs' standing instructions around the TAP's own. False when the
    // agent's shift is not the TAP's IR length: the TAP then gets BYPASS, the chain goes to
    // Select-DR-Scan and the rest of the sequence is dropped.
    bool ShiftIR() {
        const uint32_t t = call_.tap;
        const uint32_t irLen = c_.irLength[t];
        const uint32_t offset = c_.irOffset[t];
        const uint32_t trailingIR = c_.totalIRBits - offset - irLen;
        bool exitSeen = false;
        const uint32_t k = ClocksToExit(&exitSeen);
        if (k != irLen) exitSeen = false;
        if (offset > 0) {
            const bool last = clk_.Filler(offset, false);
            clk_.StoreBit(i_ - 1, last);
        }
        // The TAP's own instruction: the agent's bits, or BYPASS when they do not fit. The exit
        // goes on the TAP's last instruction bit when no other TAP's bits follow.
        const uint64_t own = exitSeen ? BitsOf(call_.TDI, i_, irLen) : LowBits(irLen);
        const uint64_t ownTMS = trailingIR == 0 ? uint64_t{1} << (irLen - 1) : 0;
        const uint64_t ownTDO = clk_.Clock64(irLen, ownTMS, own);
        if (call_.readBack && !clk_.failed()) PutBitField(call_.TDO, i_, irLen, ownTDO);
        if (trailingIR > 0) {
            const bool last = clk_.Filler(trailingIR, true);
            if (i_ + k > 0) clk_.StoreBit(i_ + k - 1, last);
        }
        if (!exitSeen) {
            // Update-IR, Select-DR-Scan; the rest of the sequence is dropped.
            if (!clk_.failed()) clk_.Clock64(2, 0b11, 0);
            st_ = kTapSelectDRScan;
            result_ = kErrSequenceIRLength;
            n_ = i_;
            deselect_ = 1;
            return false;
        }
        st_ = kTapExit1IR;
        i_ += k;
        return true;
    }

    // Free clocking up to the next shift, a return to Run-Test/Idle after a reset, or 32 clocks.
    void FreeClock() {
        ClockPiece p;
        p.start = i_;
        while (i_ < n_ && p.len < 32) {
            const bool tms = BitOf(call_.TMS, i_);
            if (tms) p.tms |= 1u << p.len;
            if (BitOf(call_.TDI, i_)) p.tdi |= 1u << p.len;
            ++p.len;
            ++i_;
            if (FollowClock(tms)) break;
        }
        clk_.Piece(p.len, p.tms, p.tdi, p.start);
        shiftReached_ = IsShiftState(st_);
    }

    // Follows one free clock; true when the free clocking stops after it.
    bool FollowClock(bool tms) {
        const uint32_t prev = st_;
        NextTAPState(&st_, tms ? 1 : 0);
        const bool reentered =
            (prev == kTapExit2DR && st_ == kTapShiftDR) || (prev == kTapExit2IR && st_ == kTapShiftIR);
        if (reentered && result_ == kOk) result_ = kErrShiftReentered;
        if (st_ == kTapTestLogicReset) {
            s_.ownership.tapResetSeen = 1;
            s_.ownership.othersDisturbed = 1;
        }
        return IsShiftState(st_) || (st_ == kTapRunTestIdle && s_.ownership.tapResetSeen.load());
    }

    // Back in Run-Test/Idle after a pass through Test-Logic-Reset: the connection's scan-chain
    // select and IR go back in. 0, or the error of the restore.
    TAPOp_Error RestoreAfterReset() {
        if (clk_.failed() || st_ != kTapRunTestIdle || !s_.ownership.tapResetSeen.load()) return kOk;
        Connection& conn = s_.connections[call_.connectId];
        conn.lastIR = GetTAPIRFromImage(eng_, c_.chainIRImage.data(), call_.tap);
        const TAPOp_Error rc = RestoreIRandSCSR(eng_, call_.tap, call_.connectId, 1);
        if (rc != kOk) return rc;
        s_.ownership.tapResetSeen = 0;
        return kOk;
    }

    Engine& eng_;
    EngineState& s_;
    const TAPChainTable& c_;
    const SequenceCall call_;
    uint32_t n_;
    TAPOp_Error result_;
    uint8_t deselect_;
    const uint32_t trailingTAPs_;
    const uint32_t entryState_;
    uint32_t st_;
    Clocker clk_;
    bool shiftReached_;
    uint32_t i_ = 0;
};

// After the sequence: in Select-DR-Scan or Run-Test/Idle the other scan forms take over; elsewhere
// the state is kept for the connection's next sequence, or with deselect the TAP controllers are
// reset and the other connections disturbed.
TAPOp_Error EndSequence(Engine& eng, EngineState& s, uint32_t connectId, uint32_t st, TAPOp_Error result,
                        uint8_t deselect) {
    s.ownership.trackedTAPState = st;
    if (st == kTapSelectDRScan || st == kTapRunTestIdle) {
        s.ownership.chainState = st == kTapSelectDRScan ? kChainSelectDR : kChainRunTestIdle;
        DeselectEpilogue(eng, connectId, deselect);
        return result;
    }
    // The next sequence of this connection continues from the tracked state.
    if (!deselect) return result;
    ResetTAPController(eng);
    s.ownership.chainState = kChainSelectDR;
    s.ownership.trackedTAPState = kTapSelectDRScan;
    MarkOthersDisturbed(eng, static_cast<int>(connectId));
    s.ownership.othersDisturbed = 0;
    ReleaseChainHold(eng, connectId);
    return result != kOk ? result : kErrChainState;
}

}  // namespace

void NextTAPState(uint32_t* state, uint8_t TMS) {
    static const uint8_t kNext[16][2] = {
        {kTapShiftDR, kTapUpdateDR},            // Exit2-DR
        {kTapPauseDR, kTapUpdateDR},            // Exit1-DR
        {kTapShiftDR, kTapExit1DR},             // Shift-DR
        {kTapPauseDR, kTapExit2DR},             // Pause-DR
        {kTapCaptureIR, kTapTestLogicReset},    // Select-IR-Scan
        {kTapRunTestIdle, kTapSelectDRScan},    // Update-DR
        {kTapShiftDR, kTapExit1DR},             // Capture-DR
        {kTapCaptureDR, kTapSelectIRScan},      // Select-DR-Scan
        {kTapShiftIR, kTapUpdateIR},            // Exit2-IR
        {kTapPauseIR, kTapUpdateIR},            // Exit1-IR
        {kTapShiftIR, kTapExit1IR},             // Shift-IR
        {kTapPauseIR, kTapExit2IR},             // Pause-IR
        {kTapRunTestIdle, kTapSelectDRScan},    // Run-Test/Idle
        {kTapRunTestIdle, kTapSelectDRScan},    // Update-IR
        {kTapShiftIR, kTapExit1IR},             // Capture-IR
        {kTapRunTestIdle, kTapTestLogicReset},  // Test-Logic-Reset
    };
    if (!state || *state > 15) return;
    *state = kNext[*state][TMS ? 1 : 0];
}

void PutBitField(uint32_t* words, uint32_t position, uint32_t n, uint64_t value, uint32_t limitBits) {
    for (uint32_t j = 0; j < n && j < 64; ++j) {
        const uint32_t bit = position + j;
        if (bit >= limitBits) break;
        const uint32_t mask = 1u << (bit % 32);
        if ((value >> j) & 1) {
            words[bit / 32] |= mask;
        } else {
            words[bit / 32] &= ~mask;
        }
    }
}

TAPOp_Error TAPOp_AnySequence_Internal(Engine& eng, uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                       const uint32_t* TMS, uint32_t* TDO, uint8_t deselect, uint32_t readBack,
                                       std::string_view peer) {
    EngineState& s = eng.state();
    HWSectionGuard section(eng, "TAPOp_AnySequence");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    if ((s.connections[connectId].privateFlags & kPrivDisturbed) != 0)
        return ReturnErrorAndDeselect(eng, connectId, kErrChainState);
    ChainHoldScope call(eng, connectId);
    rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;

    TAPOp_Error result = kOk;
    uint32_t n = numTCKs;
    if (!TDI || !TMS || n == 0 || (readBack && !TDO)) {
        result = kErrBadParameter;
        n = 0;
        deselect = 1;
    }
    TakeOverChainState(s);

    SequencePlayer player(eng, s, {connectId, t, TDI, TMS, TDO, readBack != 0}, n, result, deselect);
    rc = player.Play();
    if (rc != kOk) {
        s.ownership.trackedTAPState = player.TAPState();
        return rc;  // the error exit has deselected and released the section
    }
    return EndSequence(eng, s, connectId, player.TAPState(), player.Result(), player.Deselect());
}

TAPOp_Error TAPOp_AnySequence_RW(Engine& eng, uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                 const uint32_t* TMS, uint32_t* TDO, uint8_t deselect, std::string_view peer) {
    return TAPOp_AnySequence_Internal(eng, connectId, numTCKs, TDI, TMS, TDO, deselect, 1, peer);
}

TAPOp_Error TAPOp_AnySequence_W(Engine& eng, uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                const uint32_t* TMS, uint8_t deselect, std::string_view peer) {
    return TAPOp_AnySequence_Internal(eng, connectId, numTCKs, TDI, TMS, nullptr, deselect, 0, peer);
}

}  // namespace engine
