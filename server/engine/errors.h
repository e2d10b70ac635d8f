// Result codes the engine hands back.
//
// TAPOp results are the protocol's catalogue (protocol/tapop_defs.h), used here under the same
// names. The interface layer (hw_interface.h) has a numbering space of its own, below; its error
// n reaches a TAPOp caller as kInterfaceErrorBase + n.
#pragma once

#include <cstdint>

#include "protocol/tapop_defs.h"

namespace engine {

using namespace pp::tapop::results;

// Interface-layer (unit) results.
inline constexpr uint32_t kHwOk = 0;
inline constexpr uint32_t kHwDriverCall = 1;  // a driver call failed
inline constexpr uint32_t kHwNoPort = 2;      // no port, or no unit answers behind it
inline constexpr uint32_t kHwNoDriver = 3;    // the driver could not be opened
inline constexpr uint32_t kHwCloseFailed = 4;
inline constexpr uint32_t kHwBadKind = 5;         // a parameter out of range (access kind, clock count)
inline constexpr uint32_t kHwNotInitialised = 6;  // a channel of the interface layer could not be started
inline constexpr uint32_t kHwDriverFailed = 20;   // the driver failed since the port was opened
inline constexpr uint32_t kHwDriverTooOld = 21;

}  // namespace engine
