// Result codes the engine hands back. The TAPOp numbers are the protocol's; until protocol/ carries
// them they live here under engine-local names. Interface-layer errors n travel as kErrInterfaceBase + n.
#pragma once

#include <cstdint>

namespace engine {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrOutOfMemory = 1;
inline constexpr uint32_t kErrBusy = 2;
inline constexpr uint32_t kErrBadTAPPosition = 3;
inline constexpr uint32_t kErrNoChain = 4;
inline constexpr uint32_t kErrNoFreeConnection = 5;
inline constexpr uint32_t kErrConnectionOpen = 6;
inline constexpr uint32_t kErrBadConnection = 7;
inline constexpr uint32_t kErrChainState = 8;
inline constexpr uint32_t kErrBadParameter = 9;
inline constexpr uint32_t kErrChainSelected = 10;
inline constexpr uint32_t kErrIRLength = 11;
inline constexpr uint32_t kErrTooManyTAPs = 12;
inline constexpr uint32_t kErrInUse = 13;
inline constexpr uint32_t kErrTooManyDrivers = 15;
inline constexpr uint32_t kErrInterfaceOpen = 17;
inline constexpr uint32_t kErrUnknownUnit = 29;
inline constexpr uint32_t kErrNotConfigured = 37;
inline constexpr uint32_t kErrInterfaceBase = 64;
inline constexpr uint32_t kErrTargetPowerOff = 66;

// Interface-layer (unit) results.
inline constexpr uint32_t kHwOk = 0;
inline constexpr uint32_t kHwDriverCall = 1;
inline constexpr uint32_t kHwNoPort = 2;
inline constexpr uint32_t kHwNoDriver = 3;
inline constexpr uint32_t kHwCloseFailed = 4;
inline constexpr uint32_t kHwBadKind = 5;
inline constexpr uint32_t kHwDriverFailed = 20;
inline constexpr uint32_t kHwDriverTooOld = 21;

}  // namespace engine
