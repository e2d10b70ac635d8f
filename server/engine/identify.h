// Device identification: turns a TAP's IDCODE into a device name and a manufacturer name, and
// tells whether the device is a known core or chip. Where one IDCODE covers several devices it
// probes the target through the TAP (probes.h).
//
// The part numbers and manufacturer codes below are this system's choices; every value lives in
// the one device table of identify.cpp. Virtual devices that want a name must carry these IDCODEs
// (IDCODE = version << 28 | part number << 12 | manufacturer << 1 | 1), for example:
//   Tarn316 core        0x?3160F2F  (part 0x3160, manufacturer 0x797 "Tarn")
//   Tarn512 core        0x?5120F2F  (part 0x5120)
//   KRXBUF trace buffer 0x?0C10F2F  (part 0x0C10)
//   Tarn611/Tarn614     0x?6110F2F  (told apart by the floating-point unit's implementer 0x54)
//   Vireo-Cedar         0x?A3000B7  (part 0xA300, the Vireo maker's code 0x05B)
//   Tarn513 of a Vantor chip 0x?5130055 (part 0x5130, the Vantor maker's code 0x02A)
//   boundary-scan part  0x?Fnxxxxx  (n = its IR length, 2-15; named from the low byte)
// A core whose part number is 0x5110 (Tarn511/513/514) or 0xF0F0 is named by the probes.
#pragma once

#include <cstdint>
#include <string>

#include "server/engine/device_identity.h"

namespace engine {

class Engine;

// Manufacturer codes (IDCODE bits 1-11: continuation count << 7 | identity code).
inline constexpr uint16_t kTarnMakerCode = 0x7A3;         // the cores' own maker: "Tarn"
inline constexpr uint16_t kTarnAltMakerCode = 0x797;      // also "Tarn"
inline constexpr uint16_t kGenericTarnMakerCode = 0x787;  // "UNKNOWN (Generic Tarn)"
inline constexpr uint16_t kVantorMakerCode = 0x02A;       // maker of the Vantor chips (Tarn513 row)
inline constexpr uint16_t kMossopMakerCode = 0x03C;
inline constexpr uint16_t kVireoMakerCode = 0x05B;
inline constexpr uint16_t kOrielMakerCode = 0x06A;

// Part numbers that the probes tell apart.
inline constexpr uint16_t kPartShared511 = 0x5110;  // Tarn511, Tarn513 and Tarn514 share it
inline constexpr uint16_t kPartGenericCore = 0xF0F0;

// Coprocessor part ids that the probes read back.
inline constexpr uint32_t kCpIdTarn511 = 0x511;
inline constexpr uint32_t kCpIdTarn513 = 0x513;
inline constexpr uint32_t kCpIdTarn514 = 0x514;
inline constexpr uint32_t kCpIdTarn317 = 0x317;
inline constexpr uint32_t kCpIdTarn318 = 0x318;
inline constexpr uint32_t kCpIdTarn321 = 0x321;
inline constexpr uint32_t kCpIdTarn521 = 0x521;

// A few part numbers that tests and virtual boards use.
inline constexpr uint16_t kPartTarn316 = 0x3160;
inline constexpr uint16_t kPartTarn512 = 0x5120;
inline constexpr uint16_t kPartKRXBUF = 0x0C10;

// Names the TAP of an IDCODE: through the engine's device identifier when one is set
// (SetDeviceIdentifier, device_identity.h), else by IdentifyDeviceBuiltIn. Called inside the
// hardware section with the TAPs in Select-DR-Scan.
void IdentifyDevice(Engine& eng, uint32_t idcode, DeviceIdentity* record, int tapIndex, int totalIRBits, int numTAPs,
                    int* known, int* clockLimit);

// The identification proper (IdentifyDevice calls it unless a test hook is installed). Inside the hardware section, IR
// offsets set, TAPs in Select-DR-Scan.
void IdentifyDeviceBuiltIn(Engine& eng, uint32_t idcode, DeviceIdentity* record, int tapIndex, int totalIRBits,
                           int numTAPs, int* known, int* clockLimit);

// The manufacturer name of an 11-bit manufacturer field.
std::string ManufacturerName(uint16_t manufacturer);

// The name of a part number in the boundary-scan family (0xF200-0xFFFF), else empty.
std::string BoundaryScanFamilyName(uint16_t partNumber);

}  // namespace engine
