// The operation frame every engine operation on a connection follows: id check, chain switch,
// deselect epilogue and the error exit that releases the hardware section completely.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/engine/peers.h"

#include "protocol/tapop_defs.h"

namespace engine {

class Engine;
class ChainHoldScope;

// The id must be 0..99 and in use; otherwise the hardware section is released completely and
// the result is kErrClosedConnection. On success *tapIndex is the connection's TAP index.
TAPOp_Error ConvertConnectIdToTAPPos(Engine& eng, uint32_t connectId, uint32_t* tapIndex,
                                     std::string_view peer = kEngineCaller);
// Error exit: lets the chain go when this connection holds it, unless the call never got the chain
// and the connection kept it from an earlier call (ReleaseChainHoldAfterError, chain_hold.h);
// another connection's hold is left alone. Releases every level of the hardware section this
// thread entered above the floor (the innermost HWSectionGuard's level: the guards of the failing
// call leave theirs as it returns), so the whole call leaves the section; returns code.
TAPOp_Error ReturnErrorAndDeselect(Engine& eng, uint32_t connectId, TAPOp_Error code);
// Success exit: on deselect gives up the chain and spreads a pending disturbance. The operation's
// HWSectionGuard leaves the section when it returns.
void DeselectEpilogue(Engine& eng, uint32_t connectId, uint32_t deselect);
// Step 4 of the frame for the call `call` of its connection: selects the chain again when the
// connection holds it or may take it now (its turn, chain_hold.h), else switches to it. A hold the
// call takes is the call's (ChainHoldScope).
TAPOp_Error SwitchOrSelect(Engine& eng, uint32_t tapIndex, ChainHoldScope& call, uint32_t restoreIR);
TAPOp_Error TryToSwitchConnections(Engine& eng, uint32_t tapIndex, uint32_t connectId, uint32_t restoreIR);
TAPOp_Error RestoreIRandSCSR(Engine& eng, uint32_t tapIndex, uint32_t connectId, uint32_t applyPostReset);

}  // namespace engine
