// Connection flags, common data, the interface status with reset and power events latched per
// connection, the two user output bits and the unit's model details.
//
// Private flag word: agent-owned bits 0x1 executing, 0x8 user bits follow the debugger, 0x10 ready
// for a synchronised start, 0x100 reset acknowledged, 0x1000 disturbance acknowledged; the server
// keeps the bits of kPrivServerMask on every agent write; 0x40 and 0x80 are computed on read.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/engine/errors.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

// User output bit settings the window holds per bit.
inline constexpr uint32_t kUserBitLow = 0;
inline constexpr uint32_t kUserBitHigh = 1;
inline constexpr uint32_t kUserBitFollowsFlag8 = 2;
inline constexpr uint32_t kUserBitFollowsExecuting = 3;
inline constexpr uint32_t kUserBitDebugger = 4;

// ---- Protocol operations ----
TAPOp_Error TAPOp_ReadPrivateFlags(Engine& eng, uint32_t connectId, uint32_t* flags,
                                   std::string_view peer = kEngineCaller);
// Takes SyncStartLock, then the hardware section. kOk, kErrClosedConnection, a switch failure
// (kErrBusy or kErrChainState, nothing stored), or the result of clearing the reset latch.
TAPOp_Error TAPOp_WritePrivateFlags(Engine& eng, uint32_t connectId, uint32_t flags,
                                    std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_ReadCommonData(Engine& eng, uint32_t connectId, uint32_t block[4], uint8_t deselect,
                                 std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_WriteCommonData(Engine& eng, uint32_t connectId, const uint32_t block[4], uint8_t deselect,
                                  std::string_view peer = kEngineCaller);
// Status bits: 0 power has been off (latched), 1 power off, 2 user bit 1 high, 3 input 1, 4 input 2,
// 5 target reset seen (latched), 6 reset asserted, 7 user bit 2 high.
TAPOp_Error TAPOp_ReadPPBFlags(Engine& eng, uint32_t connectId, uint8_t* flags, std::string_view peer = kEngineCaller);
// kErrUserBitNotOwned unless the window assigned the bit to the debugger of this connection's TAP
// (setting kUserBitDebugger).
TAPOp_Error TAPOp_WritePPBUser1(Engine& eng, uint32_t connectId, uint8_t value, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_WritePPBUser2(Engine& eng, uint32_t connectId, uint8_t value, std::string_view peer = kEngineCaller);
// block := (FPGA revision << 8 | model byte, numTAPs, 0, 0).
TAPOp_Error TAPOp_GetModelDetails(Engine& eng, uint32_t connectId, uint32_t block[4], uint8_t deselect,
                                  std::string_view peer = kEngineCaller);

// ---- Engine side ----
// The connection's reset latch := 0, unit command 8 and flush. kOk, or TapOpFromHw(n) for a unit
// error n.
TAPOp_Error ClearResetLatch(Engine& eng, uint32_t connectId);
// bit 1 or 2. Takes the hardware section.
uint32_t WritePpbUserBitWithoutSecurity(Engine& eng, uint32_t connectId, uint32_t value, uint32_t bit);

// ---- Window side ----
TAPOp_Error TAPOp_GiveCurrentDriverBitSetting(Engine& eng, uint32_t position, uint32_t bit, uint32_t* value);
TAPOp_Error TAPHasPrivateFlag1(Engine& eng, uint32_t position, uint32_t* result);
TAPOp_Error TAPHasPrivateFlag8(Engine& eng, uint32_t position, uint32_t* result);
// 1 when any connection on the TAP index has a flag of mask.
uint32_t TAPConnectionsHaveFlags(Engine& eng, uint32_t tapIndex, uint32_t mask);
// The ids of the connections on the TAP index (ids: room for 100); returns the count.
uint32_t ListConnectionsOnTAP(Engine& eng, uint32_t tapIndex, uint32_t* ids);

}  // namespace engine
