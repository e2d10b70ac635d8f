#include "server/engine/frame.h"
#include "server/engine/engine.h"

#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/peers.h"
#include "server/engine/resets.h"

namespace engine {
namespace {

// Steps shared by the switch and the restore after a TAP reset: the scan-chain select, then the IR.
// Returns a unit error (HwCode; 0, HwError::kOk, on success).
uint32_t WriteSCSRandIR(Engine& eng, uint32_t t, uint32_t id, bool writeIR, bool irEndsInSelectDR) {
    EngineState& s = eng.state();
    const TAPChainTable& c = s.chain;
    Connection& conn = s.connections[id];
    uint32_t image[8] = {};
    if (t < c.scsrLength.size() && c.scsrLength[t] != 0) {
        BuildChainIRImage(eng, image, 1, t, c.scanN[t]);
        uint32_t rc = ShiftIR(eng, c.totalIRBits, 1, image);
        if (rc) return rc;
        // The chain number goes behind the t bypass bits nearer TDO; shifted in 64 bits so that a
        // TAP far down a long chain still gets its whole number.
        uint64_t value = t < 64 ? static_cast<uint64_t>(conn.currentScanChain) << t : 0;
        rc = ShiftDR(eng, c.scsrLength[t] + c.numTAPs - 1, 1, value);
        if (rc) return rc;
    }
    if (writeIR) {
        BuildChainIRImage(eng, image, 1, t, conn.lastIR);
        uint32_t rc = ShiftIR(eng, c.totalIRBits, irEndsInSelectDR ? 1 : 0, image);
        if (rc) return rc;
    }
    return 0;
}

}  // namespace

TAPOp_Error ConvertConnectIdToTAPPos(Engine& eng, uint32_t connectId, uint32_t* tapIndex, std::string_view peer) {
    // Also refuses a connection that another peer opened.
    if (!ConnectionIdValid(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    if (tapIndex) *tapIndex = static_cast<uint32_t>(eng.state().connections[connectId].tapIndex);
    return kOk;
}

TAPOp_Error ReturnErrorAndDeselect(Engine& eng, uint32_t connectId, TAPOp_Error code) {
    // A failed request of another connection (or of an id that is not open) leaves the holder its
    // hold, and a call that never got the chain leaves its connection a hold kept from before.
    ReleaseChainHoldAfterError(eng, connectId);
    ReleaseHWSectionCompletely(eng);
    return code;
}

void DeselectEpilogue(Engine& eng, uint32_t connectId, uint32_t deselect) {
    if (deselect) ReleaseChainHold(eng, connectId);
}

TAPOp_Error SwitchOrSelect(Engine& eng, uint32_t tapIndex, ChainHoldScope& call, uint32_t restoreIR) {
    const uint32_t connectId = call.connectId();
    if (call.Holds()) {
        call.Took();
        return kOk;
    }
    if (static_cast<int32_t>(connectId) == eng.state().ownership.currentConnection.load()) {
        // The connection the chain is switched to takes it again without a switch, when it is its turn.
        if (!TakeChainTurn(eng, connectId)) {
            ReleaseHWSectionCompletely(eng);
            return kErrBusy;
        }
        TakeChainHold(eng, connectId);
    } else if (TAPOp_Error rc = TryToSwitchConnections(eng, tapIndex, connectId, restoreIR); rc != kOk) {
        return rc;
    }
    call.Took();
    return kOk;
}

TAPOp_Error TryToSwitchConnections(Engine& eng, uint32_t t, uint32_t id, uint32_t restoreIR) {
    EngineState& s = eng.state();
    if (s.ownership.chainSelected.load()) {
        NoteChainRefused(eng, id);
        ReleaseHWSectionCompletely(eng);
        return kErrBusy;
    }
    if (s.ownership.chainState.load() == kChainUnknown) return ReturnErrorAndDeselect(eng, id, kErrChainState);
    if (!TakeChainTurn(eng, id)) {
        ReleaseHWSectionCompletely(eng);
        return kErrBusy;
    }
    HWSectionGuard section(eng, "TryToSwitchConnections");
    s.caches.tdiCache.valid = false;
    int32_t cur = s.ownership.currentConnection.load();
    if (cur >= 0 && cur < kMaxConnections) s.connections[cur].startState = s.ownership.chainState.load();
    if (s.ownership.chainState.load() == kChainRunTestIdle) {
        uint32_t rc = HW_ClockSequence(eng, 1, 1, 0);
        if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
        s.ownership.chainState = kChainSelectDR;
    }
    Connection& conn = s.connections[id];
    bool writeIR = restoreIR || conn.startState != 1;
    uint32_t rc = WriteSCSRandIR(eng, t, id, writeIR, conn.startState == 1);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    s.ownership.chainState = conn.startState == 1 ? kChainSelectDR : kChainRunTestIdle;
    TransferChainHold(eng, id, t);
    return kOk;
}

TAPOp_Error RestoreIRandSCSR(Engine& eng, uint32_t t, uint32_t id, uint32_t applyPostReset) {
    EngineState& s = eng.state();
    HWSectionGuard section(eng, "RestoreIRandSCSR");
    uint32_t rc = HW_ClockSequence(eng, 1, 1, 0);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    if (applyPostReset) ApplyPostResetSequence(eng);
    s.caches.tdiCache.valid = false;
    rc = WriteSCSRandIR(eng, t, id, true, false);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    return kOk;
}

}  // namespace engine
