// The kernel-mode driver interface of the interface unit, as the server's engine sees it.
//
// On this platform there is no parallel-port driver: the "device" is the virtual interface unit
// of a virtual board, opened with System::OpenDriver (see vtarget/system.h). The engine's interface layer talks to
// it only through the five control calls below, exactly as it would to the real driver, so the
// layer above never knows the difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vtarget {

inline constexpr size_t kRingEntries = 256;
inline constexpr size_t kRingEntrySize = 8;
inline constexpr size_t kRingBytes = kRingEntries * kRingEntrySize;  // 2048
inline constexpr size_t kPortTableBytes = 12;
inline constexpr size_t kUnitInfoBytes = 14;

// Control codes of device type 0x8500 (kept for logs and for the engine's own tables).
inline constexpr uint32_t kIoctlPortTable = 0x85004000;
inline constexpr uint32_t kIoctlSelectPort = 0x85004004;
inline constexpr uint32_t kIoctlClose = 0x85004008;
inline constexpr uint32_t kIoctlUnitInfo = 0x85004030;
inline constexpr uint32_t kIoctlRunBatch = 0x85004035;

// One open handle on the driver. Every call returns 0 or a system error code (errno value).
class KernelDriver {
public:
    virtual ~KernelDriver() = default;

    // 0x85004000: three u32 (little-endian), non-zero = port present (LPT1, LPT2, third port).
    virtual int GetPortTable(uint8_t out[kPortTableBytes]) = 0;
    // 0x85004004: select port index (0 = LPT1) in mode 1, 2 or 4; re-initialises the unit.
    virtual int SelectPort(uint32_t portIndex, uint32_t mode) = 0;
    // 0x85004008: close the port. The handle stays usable only for destruction afterwards.
    virtual int Close() = 0;
    // 0x85004030: bytes 0-1 interface kind (u16 LE), byte 11 driver version, byte 12 port capabilities.
    virtual int GetUnitInfo(uint8_t out[kUnitInfoBytes]) = 0;
    // 0x85004035: run `count` entries starting at slot `first` (modulo 256) of the 2048-byte ring,
    // in order, writing read-back data and scan status into the same entries.
    virtual int RunBatch(uint8_t first, uint8_t count, uint8_t ring[kRingBytes]) = 0;
};

}  // namespace vtarget
