// The per-TAP identification record the chain configuration fills, and the hook through which
// device identification names each TAP from its IDCODE.
#pragma once

#include <cstdint>
#include <functional>

namespace engine {

class Engine;

inline constexpr size_t kDeviceNameBytes = 50;

struct DeviceIdentity {
    uint16_t partNumber = 0;
    char deviceName[kDeviceNameBytes] = {};
    uint8_t version = 0;
    uint16_t manufacturer = 0;
    char manufacturerName[kDeviceNameBytes] = {};
};

// Marks a record "UNDETECTED (Disabled)" with its numeric fields 0.
void MarkUndetected(DeviceIdentity* record);
// Part number, version and manufacturer code of an IDCODE; names left to the identifier.
void DecodeIDCode(uint32_t idcode, DeviceIdentity* record);

// Stores the IR offset of a TAP index for the probes. The table has an entry for every TAP index the
// chain configuration accepts (65), so the 65th TAP of a configured chain has its offset too.
void SetTAPIROffset(int tapIndex, int offset);
int GetTAPIROffset(int tapIndex);

// IdentifyDevice (idcode, record, TAP index, total IR bits, number of TAPs, known out, clock-limit
// out). Called inside the hardware section with the TAPs in Select-DR-Scan.
using DeviceIdentifier = std::function<void(uint32_t, DeviceIdentity*, int, int, int, int*, int*)>;
void SetDeviceIdentifier(DeviceIdentifier identifier);  // empty: the built-in identification (identify.h)
void IdentifyDevice(Engine& eng, uint32_t idcode, DeviceIdentity* record, int tapIndex, int totalIRBits, int numTAPs,
                    int* known, int* clockLimit);

}  // namespace engine
