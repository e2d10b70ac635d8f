// Byte order of processor driver images.
//
// The .ppd code keeps a byte-order switch of its own, apart from the switch the agent uses
// for target data: reading a driver file in the middle of a session must never change how
// target memory is converted. The header reader sets this switch from the magic of the
// image it read last (and leaves it so); code that holds a raw 64-byte header converts its
// 16- and 32-bit fields through it. The relocation walk does not use it at all: it takes
// the byte order from the image's own magic.
#pragma once

#include <cstdint>

namespace ppd {

constexpr uint32_t Swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }
constexpr uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// The .ppd byte-order switch: on while the image last read has the other byte order.
void SetPpdReversing(bool on);
bool PpdReversing();
// A 32-bit field in host order: its bytes reversed while the switch is on.
uint32_t PpdHostVal(uint32_t v);
// The low 16 bits of v in host order: swapped while the switch is on.
uint32_t PpdHostVal16(uint32_t v);

// Host-independent loads and stores of unaligned words in native order.
uint32_t LoadNative32(const uint8_t* p);
uint16_t LoadNative16(const uint8_t* p);
void StoreNative32(uint8_t* p, uint32_t v);
void StoreNative16(uint8_t* p, uint16_t v);

}  // namespace ppd
