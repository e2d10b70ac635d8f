// Captured bits placed back into a chain image: word shifts give the same image as placing bit by
// bit, from every read offset, and nothing lands past the image's last word.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "agent/drivers/tarn3and5/scan_images.h"

namespace tarn35 {
namespace {

std::vector<uint32_t> PlacedBitByBit(std::vector<uint32_t> words, uint64_t bits, uint32_t at) {
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t pos = at + i;
        if (pos / 32 < words.size() && ((bits >> i) & 1)) words[pos / 32] |= 1u << (pos % 32);
    }
    return words;
}

TEST(PlaceBits40, MatchesBitByBitPlacementAtEveryOffset) {
    const uint64_t patterns[] = {0xFFFFFFFFFFull, 0x8000000001ull, 0x13579BDF2Eull, 0xFFFFFFFFFFFFFFFFull};
    for (size_t wordCount : {2u, 3u, 5u, 10u}) {
        for (uint32_t at = 0; at < 256; ++at) {
            for (uint64_t bits : patterns) {
                SCOPED_TRACE(testing::Message()
                             << "words " << wordCount << " at " << at << " bits " << std::hex << bits);
                // A guard word past the image shows any write beyond it.
                std::vector<uint32_t> image(wordCount + 1, 0u);
                image[0] = 0x00000100u;  // bits already set stay set
                image[wordCount] = 0xA5A5A5A5u;
                std::vector<uint32_t> expected = PlacedBitByBit({image.begin(), image.end() - 1}, bits, at);
                expected.push_back(0xA5A5A5A5u);
                PlaceBits40(image.data(), wordCount, bits, at);
                ASSERT_EQ(image, expected);
            }
        }
    }
}

}  // namespace
}  // namespace tarn35
