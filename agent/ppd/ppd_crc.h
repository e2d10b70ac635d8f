// CRC-16 of driver images: reflected polynomial 0x8408, no final XOR, one byte at a time
// through two 16-entry nibble tables. Check value of "123456789" from 0: 0x2189.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ppd {

uint16_t crc16(const uint8_t* data, size_t count, uint16_t initial);

}  // namespace ppd
