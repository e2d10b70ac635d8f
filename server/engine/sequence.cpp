#include "server/engine/sequence.h"

#include <algorithm>

#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/operations.h"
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
    Clocker(uint32_t* tdo) : tdo_(tdo) {}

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
        uint32_t rc = tdo_ ? HW_ClockSequenceRead(count, tms, tdi, tdo, nullptr) : HW_ClockSequence(count, tms, tdi);
        if (rc) error_ = rc;
    }

    uint32_t* tdo_;
    uint32_t error_ = 0;
};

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

uint32_t TAPOp_AnySequence_Internal(uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI, const uint32_t* TMS,
                                    uint32_t* TDO, uint8_t deselect, uint32_t readBack) {
    EngineState& s = State();
    if (connectId < static_cast<uint32_t>(kMaxConnections) &&
        (s.connections[connectId].privateFlags & kFlagDisturbed) != 0) {
        return ReturnErrorAndDeselect(connectId, kErrChainState);
    }
    EnterLeaveHWSection(1, "TAPOp_AnySequence");
    uint32_t t = 0;
    uint32_t rc = ConvertConnectIdToTAPPos(connectId, &t);
    if (rc) return rc;
    rc = SwitchOrSelect(t, connectId, 1);
    if (rc) return rc;

    uint32_t result = kOk;
    uint32_t n = numTCKs;
    if (!TDI || !TMS || n == 0 || (readBack && !TDO)) {
        result = kErrBadParameter;
        n = 0;
        deselect = 1;
    }
    s.tdiCache.valid = false;
    if (s.chainState.load() != kChainUnknown) {
        s.trackedTAPState = s.chainState.load() == kChainSelectDR ? kTapSelectDRScan : kTapRunTestIdle;
        s.chainState = kChainUnknown;
    }
    const uint32_t entryState = s.trackedTAPState;
    uint32_t st = entryState;

    const TAPChainTable& c = s.chain;
    const uint32_t numTAPs = c.numTAPs;
    const uint32_t trailingTAPs = numTAPs - t - 1;
    Clocker clk(readBack ? TDO : nullptr);
    uint32_t i = 0;
    // Set when the state became Shift-DR or Shift-IR (also on the very last clock, and when the
    // call continues a shift): the other TAPs' bits go in before the clocking goes on.
    bool shiftReached = n > 0 && (st == kTapShiftDR || st == kTapShiftIR);

    while (!clk.failed()) {
        if (shiftReached && st == kTapShiftDR) {
            shiftReached = false;
            // The t BYPASS bits of the TAPs nearer TDO, unless the call continues a shift.
            if (!(i == 0 && entryState == kTapShiftDR) && t > 0) {
                const bool last = clk.Filler(t, false);
                if (i > 0) clk.StoreBit(i - 1, last);
            }
            bool exitSeen = false;
            while (i < n && !exitSeen && !clk.failed()) {
                const uint32_t start = i;
                uint32_t len = 0, tms = 0, tdi = 0;
                while (i < n && len < 32) {
                    if (BitOf(TDI, i)) tdi |= 1u << len;
                    if (BitOf(TMS, i)) {
                        exitSeen = true;
                        // With TAPs behind, the exit clock still shifts data; they take the TMS.
                        if (trailingTAPs == 0) tms |= 1u << len;
                    }
                    ++len;
                    ++i;
                    if (exitSeen) break;
                }
                clk.Piece(len, tms, tdi, start);
            }
            if (exitSeen) {
                if (trailingTAPs > 0) {
                    const bool last = clk.Filler(trailingTAPs, true);
                    clk.StoreBit(i - 1, last);
                }
                st = kTapExit1DR;
            }
            continue;
        }
        if (shiftReached && st == kTapShiftIR) {
            shiftReached = false;
            const uint32_t irLen = c.irLength[t];
            const uint32_t offset = c.irOffset[t];
            const uint32_t trailingIR = c.totalIRBits - offset - irLen;
            uint32_t k = 0;
            bool exitSeen = false;
            for (uint32_t j = i; j < n; ++j) {
                ++k;
                if (BitOf(TMS, j)) {
                    exitSeen = true;
                    break;
                }
            }
            if (k != irLen) exitSeen = false;
            if (offset > 0) {
                const bool last = clk.Filler(offset, false);
                clk.StoreBit(i - 1, last);
            }
            // The TAP's own instruction: the agent's bits, or BYPASS when they do not fit. The exit
            // goes on the TAP's last instruction bit when no other TAP's bits follow.
            const uint64_t own = exitSeen ? BitsOf(TDI, i, irLen) : LowBits(irLen);
            const uint64_t ownTMS = trailingIR == 0 ? uint64_t{1} << (irLen - 1) : 0;
            const uint64_t ownTDO = clk.Clock64(irLen, ownTMS, own);
            if (readBack && !clk.failed()) PutBitField(TDO, i, irLen, ownTDO);
            if (trailingIR > 0) {
                const bool last = clk.Filler(trailingIR, true);
                if (i + k > 0) clk.StoreBit(i + k - 1, last);
            }
            if (!exitSeen) {
                // Update-IR, Select-DR-Scan; the rest of the sequence is dropped.
                if (!clk.failed()) clk.Clock64(2, 0b11, 0);
                st = kTapSelectDRScan;
                result = kErrSequenceIRLength;
                n = i;
                deselect = 1;
                break;
            }
            st = kTapExit1IR;
            i += k;
            continue;
        }

        if (i >= n) break;
        // Free clocking up to the next shift, a return to Run-Test/Idle after a reset, or 32 clocks.
        const uint32_t start = i;
        uint32_t len = 0, tms = 0, tdi = 0;
        while (i < n && len < 32) {
            const bool b = BitOf(TMS, i);
            if (b) tms |= 1u << len;
            if (BitOf(TDI, i)) tdi |= 1u << len;
            ++len;
            ++i;
            const uint32_t prev = st;
            NextTAPState(&st, b ? 1 : 0);
            if ((prev == kTapExit2DR && st == kTapShiftDR) || (prev == kTapExit2IR && st == kTapShiftIR)) {
                if (result == kOk) result = kErrShiftReentered;
            }
            if (st == kTapTestLogicReset) {
                s.tapResetSeen = 1;
                s.othersDisturbed = 1;
            }
            if (st == kTapShiftDR || st == kTapShiftIR || (st == kTapRunTestIdle && s.tapResetSeen.load())) break;
        }
        clk.Piece(len, tms, tdi, start);
        shiftReached = st == kTapShiftDR || st == kTapShiftIR;
        if (!clk.failed() && st == kTapRunTestIdle && s.tapResetSeen.load()) {
            Connection& conn = s.connections[connectId];
            conn.lastIR = GetTAPIRFromImage(c.chainIRImage.data(), t);
            rc = RestoreIRandSCSR(t, connectId, 1);
            if (rc) {
                s.trackedTAPState = st;
                return rc;  // the error exit has deselected and released the section
            }
            s.tapResetSeen = 0;
        }
    }

    if (clk.failed()) {
        result = kInterfaceErrorBase + clk.error();
        deselect = 1;
    }
    s.trackedTAPState = st;
    if (st == kTapSelectDRScan || st == kTapRunTestIdle) {
        s.chainState = st == kTapSelectDRScan ? kChainSelectDR : kChainRunTestIdle;
        DeselectEpilogue(connectId, deselect);
        return result;
    }
    if (!deselect) {
        // The next sequence of this connection continues from the tracked state.
        EnterLeaveHWSection(0, "TAPOp_AnySequence");
        return result;
    }
    ResetTAPController();
    s.chainState = kChainSelectDR;
    s.trackedTAPState = kTapSelectDRScan;
    s.chainSelected = 0;
    for (int id = 0; id < kMaxConnections; ++id) {
        if (static_cast<uint32_t>(id) != connectId) s.connections[id].privateFlags |= kFlagDisturbed;
    }
    s.othersDisturbed = 0;
    EnterLeaveHWSection(0, "TAPOp_AnySequence");
    return result != kOk ? result : kErrChainState;
}

uint32_t TAPOp_AnySequence_RW(uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI, const uint32_t* TMS,
                              uint32_t* TDO, uint8_t deselect) {
    return TAPOp_AnySequence_Internal(connectId, numTCKs, TDI, TMS, TDO, deselect, 1);
}

uint32_t TAPOp_AnySequence_W(uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI, const uint32_t* TMS,
                             uint8_t deselect) {
    return TAPOp_AnySequence_Internal(connectId, numTCKs, TDI, TMS, nullptr, deselect, 0);
}

// ---- Record forms ----

uint32_t Op_AnySequence_RW(const TAPOp_AnySequence_RWIn& in, TAPOp_AnySequence_RWOut* out) {
    uint32_t tdo[kSequenceWords] = {};
    uint32_t rc = TAPOp_AnySequence_RW(in.connectId, in.numTCKs, in.TDI, in.TMS, tdo, in.deselect);
    if (out) {
        for (uint32_t i = 0; i < kSequenceWords; ++i) out->TDO[i] = tdo[i];
        out->err = static_cast<TAPOp_Error>(rc);
    }
    return rc;
}

uint32_t Op_AnySequence_W(const TAPOp_AnySequence_WIn& in) {
    return TAPOp_AnySequence_W(in.connectId, in.numTCKs, in.TDI, in.TMS, in.deselect);
}

}  // namespace engine
