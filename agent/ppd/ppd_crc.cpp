#include "agent/ppd/ppd_crc.h"

#include <array>

namespace ppd {

namespace {

// CRC of one byte under the reflected polynomial, starting from 0.
constexpr uint16_t ByteCrc(uint8_t byte) {
    uint16_t crc = byte;
    for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

// High[n] is the CRC of the byte n << 4, Low[n] that of the byte n.
constexpr std::array<uint16_t, 16> MakeTable(bool high) {
    std::array<uint16_t, 16> t{};
    for (int n = 0; n < 16; ++n) t[n] = ByteCrc(static_cast<uint8_t>(high ? n << 4 : n));
    return t;
}

constexpr std::array<uint16_t, 16> kHigh = MakeTable(true);
constexpr std::array<uint16_t, 16> kLow = MakeTable(false);
static_assert(kHigh[1] == 0x1081 && kLow[1] == 0x1189);

}  // namespace

uint16_t crc16(const uint8_t* data, size_t count, uint16_t initial) {
    uint16_t crc = initial;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t x = static_cast<uint8_t>(data[i] ^ (crc & 0xFF));
        crc = static_cast<uint16_t>(kHigh[x >> 4] ^ kLow[x & 15] ^ (crc >> 8));
    }
    return crc;
}

}  // namespace ppd
