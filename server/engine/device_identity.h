// The per-TAP identification record the chain configuration fills, and the hook through which
// device identification names each TAP from its IDCODE.
#pragma once

#include <cstdint>
#include <functional>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

// Marks a record "UNDETECTED (Disabled)" with its numeric fields 0.
void MarkUndetected(DeviceIdentity* record);
// Part number, version and manufacturer code of an IDCODE; names left to the identifier.
void DecodeIDCode(uint32_t idcode, DeviceIdentity* record);

// Stores the IR offset of a TAP index for the probes. The table has an entry for every TAP index the
// chain configuration accepts (65), so the 65th TAP of a configured chain has its offset too.
void SetTAPIROffset(Engine& eng, int tapIndex, int offset);
int GetTAPIROffset(Engine& eng, int tapIndex);

// Empty: the built-in identification (IdentifyDevice, identify.h).
void SetDeviceIdentifier(Engine& eng, DeviceIdentifier identifier);

}  // namespace engine
