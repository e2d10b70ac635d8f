/*
 * Drives nSRST or nTRST to the requested level on behalf of one connection. Both calls take the
 * hardware section, resolve the connection to its TAP position, select that TAP, and then change
 * one bit of the current line state. Asserting nTRST records in the shared ownership state that
 * the TAPs were reset; the later release uses that record to restore the connection's IR and scan
 * state.
 */
#include "server/engine/reset_signals.h"

#include <cstdio>

#include "server/engine/chain_hold.h"
#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/resets.h"

namespace engine {

// A nonzero level sets the nSRST bit and zero clears it.
TAPOp_Error TAPOp_SystemResetSignal(Engine& eng, uint8_t id, uint8_t level, uint8_t deselect, std::string_view peer) {
    HWSectionGuard section(eng, "TAPOp_SystemResetSignal");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, id, &t, peer);
    if (rc != kOk) return rc;
    ChainHoldScope call(eng, id);
    rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    uint32_t lines = 0;
    // Read first so that nTRST keeps its level: with both lines set (3), level 0 writes 1.
    HW_GetResetLines(eng, &lines);
    lines &= ~kLineNSRST;
    if (level) lines |= kLineNSRST;
    if (const uint32_t hw = HW_ResetLinesCommand8(eng, lines)) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(hw));
    DeselectEpilogue(eng, id, deselect);
    return kOk;
}

TAPOp_Error TAPOp_TestResetSignal(Engine& eng, uint8_t id, uint8_t level, uint8_t deselect, std::string_view peer) {
    EngineState& s = eng.state();
    HWSectionGuard section(eng, "TAPOp_TestResetSignal");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, id, &t, peer);
    if (rc != kOk) return rc;
    ChainHoldScope call(eng, id);
    rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    uint32_t lines = 0;
    HW_GetResetLines(eng, &lines);
    lines &= ~kLineNTRST;
    if (level == 0) {
        if (const uint32_t hw = HW_ResetLinesCommand8(eng, lines))
            return ReturnErrorAndDeselect(eng, id, TapOpFromHw(hw));
        // Restoring is needed only if a reset was recorded; releasing an idle line just writes the
        // lines.
        if (s.ownership.tapResetSeen.load()) {
            // The IR is taken from the chain image before the restore, which has to put it back.
            s.connections[id].lastIR = GetTAPIRFromImage(eng, s.chain.chainIRImage.data(), t);
            // One clock with TMS 0 moves the TAPs from Test-Logic-Reset to Run-Test/Idle, the
            // state recorded next.
            if (const uint32_t hw = HW_ClockSequence(eng, 1, 0, 0))
                return ReturnErrorAndDeselect(eng, id, TapOpFromHw(hw));
            s.ownership.chainState = kChainRunTestIdle;
            rc = RestoreIRandSCSR(eng, t, id, 1);
            if (rc != kOk) return rc;
            // Cleared only after the restore succeeded, so an early error return above leaves the
            // record set.
            s.ownership.tapResetSeen = 0;
        }
    } else {
        if (const uint32_t hw = HW_ResetLinesCommand8(eng, lines | kLineNTRST))
            return ReturnErrorAndDeselect(eng, id, TapOpFromHw(hw));
        s.ownership.tapResetSeen = 1;
        s.ownership.othersDisturbed = 1;
        // This only warns; the call still deselects and succeeds.
        if (deselect) {
            char line[128];
            std::snprintf(line, sizeof line, "WARNING: Connection %d has deselected with nTRST asserted!\n",
                          static_cast<int>(id));
            Notify_LogText(eng, line, 1);
        }
    }
    DeselectEpilogue(eng, id, deselect);
    return kOk;
}

}  // namespace engine
