// TAP chain configuration: builds the chain table from the IR lengths, resets the unit and the
// TAP controllers, optionally reads each TAP's IDCODE and names it.
#pragma once

#include <cstdint>

#include "server/engine/device_identity.h"

namespace engine {

class Engine;

// numTAPs 1..65; irLengths in position order (position 0 first, nearest TDI), each 1..63.
// descriptions: numTAPs records in position order (may be null).
// Result kOk; kErrOutOfStore; kErrConnectionOpen (a connection is open); kErrIRLength (an IR
// length outside 1..63 or a total above 255 bits); kErrTooManyTAPs (no TAPs or more than 65);
// kErrTargetPowerOff; TapOpFromHw(n) for an interface error n.
// driverCount and driverNames: the window's driver table that goes with this chain (count entries,
// at most 64); the chain set-up itself does not read them.
TAPOp_Error TAPOp_ConfigTAPs(Engine& eng, uint32_t numTAPs, const uint8_t* irLengths, uint8_t identify,
                             DeviceIdentity* descriptions, uint8_t driverCount = 0,
                             const char* const* driverNames = nullptr);

// The lowest connection id bound to the TAP at `position`, or -1.
TAPOp_Error FindFirstConnectionOnTAP(Engine& eng, uint32_t position, int32_t* id);

}  // namespace engine
