// TAP chain configuration: builds the chain table from the IR lengths, resets the unit and the
// TAP controllers, optionally reads each TAP's IDCODE and names it.
#pragma once

#include <cstdint>

#include "server/engine/device_identity.h"

namespace engine {

// numTAPs 1..65; irLengths in position order (position 0 first, nearest TDI), each 1..63.
// descriptions: numTAPs records in position order (may be null).
// Result 0; 1 out of memory; 6 a connection is open; 11 an IR length outside 1..63 or a total above
// 255 bits; 12 no TAPs or more than 65; 66 target power off; 64 + n an interface error n.
uint32_t TAPOp_ConfigTAPs(uint32_t numTAPs, const uint8_t* irLengths, uint8_t identify, DeviceIdentity* descriptions);

// The lowest connection id bound to the TAP at `position`, or -1.
uint32_t FindFirstConnectionOnTAP(uint32_t position, int32_t* id);

}  // namespace engine
