// Byte order of processor driver images.
//
// The .ppd code converts by the byte order of the image at hand, apart from the switch the agent
// uses for target data: reading a driver file in the middle of a session must never change how
// target memory is converted. The header reader takes the order from the magic of the header it
// holds and converts the header's 16- and 32-bit fields by it; the relocation walk takes it from
// the image's own magic.
#pragma once

#include <cstdint>

namespace ppd {

constexpr uint32_t Swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }
constexpr uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A 32-bit field of an image in host order: its bytes reversed when the image has the other
// byte order (`reversed`).
constexpr uint32_t PpdHostVal(uint32_t v, bool reversed) { return reversed ? Swap32(v) : v; }
// The low 16 bits of v in host order: swapped when the image has the other byte order.
constexpr uint32_t PpdHostVal16(uint32_t v, bool reversed) {
    return reversed ? Swap16(static_cast<uint16_t>(v)) : static_cast<uint16_t>(v);
}

// Host-independent loads and stores of unaligned words in native order.
uint32_t LoadNative32(const uint8_t* p);
uint16_t LoadNative16(const uint8_t* p);
void StoreNative32(uint8_t* p, uint32_t v);
void StoreNative16(uint8_t* p, uint16_t v);

}  // namespace ppd
