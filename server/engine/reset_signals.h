// The reset-signal operations of a connection (procedures 13 and 37): nSRST and nTRST driven for
// the connection's TAP, in the operation frame.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/engine/peers.h"

#include "protocol/tapop_defs.h"

namespace engine {

class Engine;

TAPOp_Error TAPOp_SystemResetSignal(Engine& eng, uint8_t connectId, uint8_t level, uint8_t deselect,
                                    std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_TestResetSignal(Engine& eng, uint8_t connectId, uint8_t level, uint8_t deselect,
                                  std::string_view peer = kEngineCaller);

}  // namespace engine
