// The hardware port of the engine: the five driver calls its interface layer makes on the
// interface unit, and the command ring they share. The engine owns this contract; whatever stands
// behind it (a kernel driver, the virtual unit, a test's fake) is bound from outside the engine by
// installing an opener. With no opener installed the engine has no port: opening one answers
// ENODEV, which the interface layer reports as "hardware not found".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace engine {

class Engine;

// The command ring: 256 entries of 8 bytes (data[0..4], opcode, command, extra), indexed modulo 256.
inline constexpr size_t kRingEntries = 256;
inline constexpr size_t kRingEntrySize = 8;
inline constexpr size_t kRingBytes = kRingEntries * kRingEntrySize;  // 2048
// Reply sizes of the port table and the unit information.
inline constexpr size_t kPortTableBytes = 12;
inline constexpr size_t kUnitInfoBytes = 14;

// One open handle on the port. Every call returns 0 or a system error code (errno value). Calls on
// one handle never overlap: the engine serialises them.
class HwPort {
public:
    virtual ~HwPort() = default;

    // Port table: three u32 (little-endian), non-zero = port present (LPT1, LPT2, third port).
    virtual int GetPortTable(uint8_t out[kPortTableBytes]) = 0;
    // Selects port index (0 = LPT1) in mode 1, 2 or 4 and re-initialises the unit behind it.
    virtual int SelectPort(uint32_t portIndex, uint32_t mode) = 0;
    // Closes the port. Afterwards the handle is only destroyed; a failure keeps it open.
    virtual int Close() = 0;
    // Unit information: bytes 0-1 interface kind (u16 LE), byte 11 driver version, byte 12 port
    // capabilities; the other bytes are zero.
    virtual int GetUnitInfo(uint8_t out[kUnitInfoBytes]) = 0;
    // Runs `count` entries starting at slot `first` (modulo 256) of the ring, in order, writing
    // read-back data and scan status into the same entries. May block until the unit is done.
    virtual int RunBatch(uint8_t first, uint8_t count, uint8_t ring[kRingBytes]) = 0;
};

// Opens a handle: 0 with `out` set, or an errno value (ENODEV: no unit attached).
using HwPortOpener = std::function<int(std::unique_ptr<HwPort>&)>;

// Binds the port: every later open goes through `opener`. Empty: no port (opens answer ENODEV).
void SetHwPortOpener(Engine& eng, HwPortOpener opener);

}  // namespace engine
