#include "server/engine/reset_signals.h"

#include <cstdio>

#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/resets.h"

namespace engine {

uint32_t TAPOp_SystemResetSignal(Engine& eng, uint8_t id, uint8_t level, uint8_t deselect, std::string_view peer) {
    EnterLeaveHWSection(eng, 1, "TAPOp_SystemResetSignal");
    uint32_t t = 0;
    uint32_t rc = ConvertConnectIdToTAPPos(eng, id, &t, peer);
    if (rc) return rc;
    rc = SwitchOrSelect(eng, t, id, 1);
    if (rc) return rc;
    uint32_t lines = 0;
    HW_GetResetLines(eng, &lines);
    lines &= ~kLineNSRST;
    if (level) lines |= kLineNSRST;
    rc = HW_ResetLinesCommand8(eng, lines);
    if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
    DeselectEpilogue(eng, id, deselect);
    return kOk;
}

uint32_t TAPOp_TestResetSignal(Engine& eng, uint8_t id, uint8_t level, uint8_t deselect, std::string_view peer) {
    EngineState& s = eng.state();
    EnterLeaveHWSection(eng, 1, "TAPOp_TestResetSignal");
    uint32_t t = 0;
    uint32_t rc = ConvertConnectIdToTAPPos(eng, id, &t, peer);
    if (rc) return rc;
    rc = SwitchOrSelect(eng, t, id, 1);
    if (rc) return rc;
    uint32_t lines = 0;
    HW_GetResetLines(eng, &lines);
    lines &= ~kLineNTRST;
    if (level == 0) {
        rc = HW_ResetLinesCommand8(eng, lines);
        if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
        if (s.tapResetSeen.load()) {
            s.connections[id].lastIR = GetTAPIRFromImage(eng, s.chain.chainIRImage.data(), t);
            rc = HW_ClockSequence(eng, 1, 0, 0);
            if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
            s.chainState = kChainRunTestIdle;
            rc = RestoreIRandSCSR(eng, t, id, 1);
            if (rc) return rc;
            s.tapResetSeen = 0;
        }
    } else {
        rc = HW_ResetLinesCommand8(eng, lines | kLineNTRST);
        if (rc) return ReturnErrorAndDeselect(eng, id, TapOpFromHw(rc));
        s.tapResetSeen = 1;
        s.othersDisturbed = 1;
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
