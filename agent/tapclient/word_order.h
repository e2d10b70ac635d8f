// Parameter and result blocks travel as 32-bit words whose little-endian byte image is the
// block's byte stream. A big-endian host reverses the bytes of each word around the call, so
// the server sees the same stream; a little-endian host sends the words unchanged.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace pp::tapclient {

inline constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;
static_assert(std::endian::native == std::endian::big || std::endian::native == std::endian::little,
              "mixed-endian hosts are not supported");

// Reverses the bytes of each of the n words.
inline void ReverseWordBytes(uint32_t* words, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t w = words[i];
        words[i] = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    }
}

// Words taken from (or given back to) a byte stream by plain memory copy, converted to and
// from the order in which the server reads them.
inline void StreamWordsToWire(uint32_t* words, size_t n) {
    if constexpr (kHostIsBigEndian) ReverseWordBytes(words, n);
}
inline void WireWordsToStream(uint32_t* words, size_t n) {
    if constexpr (kHostIsBigEndian) ReverseWordBytes(words, n);
}

}  // namespace pp::tapclient
