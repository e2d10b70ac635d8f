// Engine start-up and shutdown, called by the window thread.
#pragma once

#include <cstdint>
#include <functional>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

// port: 0 automatic, 1 LPT1, 2 LPT2. mode out: 1, 2, 4, or 0 when no mode worked.
// Result kOk, kErrInterfaceOpen (interface not opened; already shown to the user), kErrUnknownUnit,
// TapOpFromHw(n) (the shared-memory server failed with n), or the synchronised-start start-up
// error.
TAPOp_Error TAPOp_Initialise(Engine& eng, uint32_t port, uint32_t force4Bit, uint32_t* mode);
// Result kOk, kErrConnectionOpen while a connection is open, or TapOpFromHw(n) when closing the
// interface failed with n.
TAPOp_Error TAPOp_Finalise(Engine& eng);

void SetEngineThreadHooks(Engine& eng, EngineThreadHooks hooks);

// Whether start-up found and identified the interface unit (until shutdown begins): the unit's
// input bits and details can be asked for.
bool InterfaceReady(Engine& eng);

}  // namespace engine
