/*
 * Serves the requests that read and write a connection's flag word, the engine's shared data
 * block, the interface status and the two user output bits. A request first has its connection id
 * checked; those that need the chain then pass through SwitchOrSelect, with a ChainHoldScope
 * tracking the hold. Writing the flag word does the most: changed bits may drive outputs, clear a
 * reset latch and wake the synchronised start. The window numbers TAPs by chain position and the
 * connections by TAP index, which run in opposite directions, so the code converts between them.
 */
#include "server/engine/flags.h"
#include "server/engine/engine.h"

#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/sync_table.h"

namespace engine {
namespace {

// In a chain of 3, index 0 is position 2 and index 2 is position 0. An index outside the chain
// gives 0xFFFFFFFF, which equals no position in the chain.
uint32_t PositionOfIndex(Engine& eng, uint32_t tapIndex) {
    const uint32_t n = eng.state().chain.numTAPs;
    return tapIndex < n ? n - 1 - tapIndex : 0xFFFFFFFFu;
}

// Drives every user output bit with `setting` that belongs to the connection's TAP.
void FollowFlag(Engine& eng, uint32_t connectId, const uint32_t setting[2], const uint32_t tap[2], uint32_t wanted,
                bool high) {
    const uint32_t position = PositionOfIndex(eng, static_cast<uint32_t>(eng.state().connections[connectId].tapIndex));
    // Bits are numbered from 1, as the hardware call expects, while the setting and tap arrays
    // count from 0.
    for (uint32_t bit = 1; bit <= 2; ++bit) {
        if (setting[bit - 1] == wanted && tap[bit - 1] == position) {
            WritePpbUserBitWithoutSecurity(eng, connectId, high ? 1 : 0, bit);
        }
    }
}

TAPOp_Error WriteUserBit(Engine& eng, uint32_t connectId, uint8_t value, uint32_t bit, std::string_view peer) {
    EngineState& s = eng.state();
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    uint32_t setting[2] = {}, tap[2] = {};
    Notify_GetUserOutputBits(eng, &setting[0], &tap[0], &setting[1], &tap[1]);
    // Both conditions must hold: in a chain of 3, a connection on index 0 passes only when the bit
    // is set to the debugger and its TAP is position 2.
    if (setting[bit - 1] != kUserBitDebugger || tap[bit - 1] != PositionOfIndex(eng, t)) return kErrUserBitNotOwned;
    // The section spans the output and the remembered value, so TAPOp_GiveCurrentDriverBitSetting,
    // which reads under the same section, does not run between the two.
    HWSectionGuard section(eng, "TAPOp_WritePPBUser");
    WritePpbUserBitWithoutSecurity(eng, connectId, value, bit);
    if (t < kMaxTAPs) {
        (bit == 1 ? s.userBits.userBit1Value : s.userBits.userBit2Value)[t] = value & 0xFFu;
    }
    return kOk;
}

// What the agent reads of its device: it waits for the group's start only when the merged start
// takes the device in (the window put it in the group and its agent registered it as a member),
// and leaves the stop test to the server only when the poll thread tests the device's event (a
// stop mode, and event polling registered); otherwise it starts and watches its core itself.
bool SyncStartGroupMember(const RunControlDevice& d) { return d.syncStart != 0 && (d.flags & kRcSyncGroupMember); }
bool RunControlWatchesForStops(const RunControlDevice& d) { return d.stopMode != 0 && (d.flags & kRcEventPolling); }

// The range check comes first because the subtraction below would wrap for a position beyond the
// chain.
uint32_t TAPHasPrivateFlag(Engine& eng, uint32_t position, uint32_t flag) {
    const EngineState& s = eng.state();
    if (position >= s.chain.numTAPs) return 0;
    return TAPConnectionsHaveFlags(eng, s.chain.numTAPs - 1 - position, flag);
}

}  // namespace

// Clears the latch of this connection alone; the others keep reporting the event until they
// acknowledge it themselves. An id out of range skips the latch, but the unit command is still
// sent.
TAPOp_Error ClearResetLatch(Engine& eng, uint32_t connectId) {
    if (connectId < static_cast<uint32_t>(kMaxConnections)) eng.state().connections[connectId].resetLatch = 0;
    HWSectionGuard section(eng, "ClearResetLatch");
    return TapOpFromHw(HW_Command8(eng));
}

// Makes no ownership check, so the caller decides whether the bit may be driven. Any bit number
// other than 1 selects output 2, and only the lowest bit of value counts. The flush is needed
// because setting an output merely queues a command.
uint32_t WritePpbUserBitWithoutSecurity(Engine& eng, uint32_t /*connectId*/, uint32_t value, uint32_t bit) {
    HWSectionGuard section(eng, "WritePpbUserBitWithoutSecurity");
    uint32_t rc = bit == 1 ? HW_SetOutputBit1(eng, value & 1) : HW_SetOutputBit2(eng, value & 1);
    if (!rc) rc = HW_Flush(eng);
    return rc;
}

TAPOp_Error TAPOp_ReadPrivateFlags(Engine& eng, uint32_t connectId, uint32_t* flags, std::string_view peer) {
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    if (!flags) return ReturnErrorAndDeselect(eng, connectId, kErrBadParameter);
    // The stored copies of these two bits are masked out first, so what the agent reads comes from
    // the device's present state. They stay clear unless the device sets them below.
    uint32_t out = eng.state().connections[connectId].privateFlags & ~(kPrivSyncMember | kPrivHasStopMode);
    WithDeviceOfConnection(eng, static_cast<int32_t>(connectId), [&](RunControlDevice& d) {
        if (RunControlWatchesForStops(d)) out |= kPrivHasStopMode;
        if (SyncStartGroupMember(d)) out |= kPrivSyncMember;
    });
    *flags = out;
    return kOk;
}

TAPOp_Error TAPOp_WritePrivateFlags(Engine& eng, uint32_t connectId, uint32_t flags, std::string_view peer) {
    EngineState& s = eng.state();
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;

    // SyncStartLock is taken before the hardware section and must be left on each path out,
    // including the failed switch below.
    SyncStartLock(eng).Enter();
    ChainHoldScope call(eng, connectId);
    {
        HWSectionGuard section(eng, "TAPOp_WritePrivateFlags");
        rc = SwitchOrSelect(eng, t, call, 1);
    }
    if (rc != kOk) {
        SyncStartLock(eng).Leave();
        return rc;
    }

    Connection& conn = s.connections[connectId];
    const uint32_t old = conn.privateFlags;
    // The agent's word supplies its own bits, and the server's bits come from the old word, so an
    // agent cannot change them by writing back what it read.
    uint32_t now = (flags & ~kPrivServerMask) | (old & kPrivServerMask);
    // A core that executes can no longer count as stopped or as just started by the group, so
    // those marks are dropped.
    if (now & kPrivExecuting) now &= ~(kPrivStopped | kPrivStoppedByServer | kPrivStartedBySync);
    if (!(now & kPrivReadyForSyncStart)) now &= ~kPrivSyncStarted;
    // The acknowledgement acts once: it clears the disturbed mark and itself, so it is not stored
    // and the agent can send it again for the next disturbance.
    if (now & kPrivDisturbanceAcknowledged) now &= ~(kPrivDisturbed | kPrivDisturbanceAcknowledged);

    const bool hasDevice = WithDeviceOfConnection(eng, static_cast<int32_t>(connectId), [&](RunControlDevice& d) {
        // Executing wins over the debugger bit: flags 0x9 give 2, 0x8 gives 1, and neither bit
        // gives 0.
        d.viewState = (now & kPrivExecuting) ? 2 : (now & kPrivUserBitsFollowDebugger) ? 1 : 0;
    });
    if (hasDevice) Notify_Redraw(eng);

    uint32_t setting[2] = {}, tap[2] = {};
    Notify_GetUserOutputBits(eng, &setting[0], &tap[0], &setting[1], &tap[1]);
    TAPOp_Error result = kOk;
    {
        HWSectionGuard section(eng, "TAPOp_WritePrivateFlags");
        // The steps below react to changes, not to levels. With old 0x1 and new 0x9, changed is
        // 0x8, so only an output that follows the debugger bit is driven.
        const uint32_t changed = old ^ now;
        if (changed & kPrivExecuting) {
            const bool executing = (now & kPrivExecuting) != 0;
            FollowFlag(eng, connectId, setting, tap, kUserBitFollowsExecuting, executing);
            WithDeviceOfConnection(eng, static_cast<int32_t>(connectId),
                                   [&](RunControlDevice& d) { d.pollPending = executing ? 1 : 0; });
        }
        if (changed & kPrivUserBitsFollowDebugger) {
            FollowFlag(eng, connectId, setting, tap, kUserBitFollowsFlag8, (now & kPrivUserBitsFollowDebugger) != 0);
        }
        // Only the change from clear to set counts. An agent that leaves the bit set must first
        // write it as 0 before it can acknowledge another reset.
        if ((changed & kPrivResetAcknowledged) && (now & kPrivResetAcknowledged)) {
            HWSectionPause pause(section);
            result = ClearResetLatch(eng, connectId);
        }
        // The word is stored before SyncStartLock is left, so the next thread to take that lock
        // finds it complete. It is stored even when clearing the reset latch failed.
        conn.privateFlags = now;
        SyncStartLock(eng).Leave();
        SyncStart_SetPollInterval(eng, SyncStart_PollIntervalFor(eng, static_cast<int32_t>(connectId)));

        ReleaseChainHold(eng, connectId);
    }
    // Called after the lock and the section are left, and on each write with the ready bit set,
    // not only on the first.
    if (now & kPrivReadyForSyncStart) SyncStart_AgentReady(eng);
    return result;
}

TAPOp_Error TAPOp_ReadCommonData(Engine& eng, uint32_t connectId, uint32_t block[4], uint8_t deselect,
                                 std::string_view peer) {
    if (!block) return kErrBadParameter;
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    ChainHoldScope call(eng, connectId);
    rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    // One block serves the whole engine, so a connection reads here what another one wrote.
    for (int i = 0; i < 4; ++i) block[i] = eng.state().userBits.commonData[i];
    DeselectEpilogue(eng, connectId, deselect);
    return kOk;
}

TAPOp_Error TAPOp_WriteCommonData(Engine& eng, uint32_t connectId, const uint32_t block[4], uint8_t deselect,
                                  std::string_view peer) {
    if (!block) return kErrBadParameter;
    HWSectionGuard section(eng, "TAPOp_WriteCommonData");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    ChainHoldScope call(eng, connectId);
    rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    for (int i = 0; i < 4; ++i) eng.state().userBits.commonData[i] = block[i];
    DeselectEpilogue(eng, connectId, deselect);
    return kOk;
}

TAPOp_Error TAPOp_ReadPPBFlags(Engine& eng, uint32_t connectId, uint8_t* flags, std::string_view peer) {
    EngineState& s = eng.state();
    if (!flags) return kErrBadParameter;
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    uint8_t status = 0;
    uint32_t bit1 = 0, bit2 = 0;
    {
        HWSectionGuard section(eng, "TAPOp_ReadPPBFlags");
        if (const uint32_t hw = HW_ReadStatus(eng, &status))
            return ReturnErrorAndDeselect(eng, connectId, TapOpFromHw(hw));
        HW_GetOutputBits(eng, &bit1, &bit2);
    }

    // Keeps bits 1, 3, 4, 5 and 6 of the unit's status. Bits 0, 2 and 7 are filled in below from
    // the latch and the remembered outputs.
    uint8_t st = status & 0x7A;
    uint8_t out = 0;
    if (s.connections[connectId].resetLatch) {
        // While latched, bits 0 and 5 come from the stored event and the rest is live: a latched
        // 0x20 with a live 0x08 reads as 0x28.
        out = static_cast<uint8_t>((s.userBits.latchedStatus & 0x21) | (st & 0x5A));
    } else {
        // Power off now also means power has been off. Status 0x02 becomes 0x03 and is latched;
        // once power returns and the live status is 0, the latched read still gives 0x01.
        if (st & 0x02) st |= 0x01;
        out = st;
        if (st & 0x21) {
            // One read discovers the event for all: each open connection is latched, so its agent
            // still sees the event after the line has recovered.
            for (Connection& c : s.connections) {
                if (c.InUse()) c.resetLatch = 1;
            }
            s.ownership.hwResetPending = 1;
            s.userBits.latchedStatus = out;
        }
    }
    if (bit1) out |= 0x04;
    if (bit2) out |= 0x80;
    *flags = out;
    return kOk;
}

TAPOp_Error TAPOp_WritePPBUser1(Engine& eng, uint32_t connectId, uint8_t value, std::string_view peer) {
    return WriteUserBit(eng, connectId, value, 1, peer);
}

TAPOp_Error TAPOp_WritePPBUser2(Engine& eng, uint32_t connectId, uint8_t value, std::string_view peer) {
    return WriteUserBit(eng, connectId, value, 2, peer);
}

TAPOp_Error TAPOp_GetModelDetails(Engine& eng, uint32_t connectId, uint32_t block[4], uint8_t deselect,
                                  std::string_view peer) {
    if (!block) return kErrBadParameter;
    HWSectionGuard section(eng, "TAPOp_GetModelDetails");
    uint32_t t = 0;
    TAPOp_Error rc = ConvertConnectIdToTAPPos(eng, connectId, &t, peer);
    if (rc != kOk) return rc;
    ChainHoldScope call(eng, connectId);
    rc = SwitchOrSelect(eng, t, call, 1);
    if (rc != kOk) return rc;
    uint8_t model = 0, fpga = 0;
    HW_GetUnitDetails(eng, &model, &fpga, nullptr);
    // Revision 0x09 and model 0x82 give 0x0982. Both were remembered when the port was opened, so
    // the unit is not asked again.
    block[0] = (static_cast<uint32_t>(fpga) << 8) | model;
    block[1] = eng.state().chain.numTAPs;
    block[2] = 0;
    block[3] = 0;
    DeselectEpilogue(eng, connectId, deselect);
    return kOk;
}

// Answers kOk even when nothing is read, so the caller should preset *value. The values come from
// WriteUserBit; an output driven by FollowFlag does not update them.
TAPOp_Error TAPOp_GiveCurrentDriverBitSetting(Engine& eng, uint32_t position, uint32_t bit, uint32_t* value) {
    HWSectionGuard hw(eng, "TAPOp_GiveCurrentDriverBitSetting");
    const EngineState& s = eng.state();
    // Only positions of the configured chain name a TAP index; anything else reads nothing.
    if (value && position < s.chain.numTAPs) {
        const uint32_t index = s.chain.numTAPs - 1 - position;
        if (index < kMaxTAPs) *value = bit == 1 ? s.userBits.userBit1Value[index] : s.userBits.userBit2Value[index];
    }
    return kOk;
}

TAPOp_Error TAPHasPrivateFlag1(Engine& eng, uint32_t position, uint32_t* result) {
    if (result) *result = TAPHasPrivateFlag(eng, position, kPrivExecuting);
    return kOk;
}

TAPOp_Error TAPHasPrivateFlag8(Engine& eng, uint32_t position, uint32_t* result) {
    if (result) *result = TAPHasPrivateFlag(eng, position, kPrivUserBitsFollowDebugger);
    return kOk;
}

// One bit of the mask is enough: a connection with 0x8 matches mask 0x9.
uint32_t TAPConnectionsHaveFlags(Engine& eng, uint32_t tapIndex, uint32_t mask) {
    for (const Connection& c : eng.state().connections) {
        if (c.InUse() && static_cast<uint32_t>(c.tapIndex) == tapIndex && (c.privateFlags & mask) != 0) return 1;
    }
    return 0;
}

// Ids come out in ascending order. With ids null the connections are only counted.
uint32_t ListConnectionsOnTAP(Engine& eng, uint32_t tapIndex, uint32_t* ids) {
    uint32_t n = 0;
    for (int id = 0; id < kMaxConnections; ++id) {
        const Connection& c = eng.state().connections[id];
        if (c.InUse() && static_cast<uint32_t>(c.tapIndex) == tapIndex) {
            if (ids) ids[n] = static_cast<uint32_t>(id);
            ++n;
        }
    }
    return n;
}

}  // namespace engine
