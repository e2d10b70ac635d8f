// Captured bits placed back into a chain image: word shifts give the same image as placing bit by
// bit, from every read offset, and nothing lands past the image's last word. Register fields read
// from a capture by one shift and mask give what the chain image gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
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

SCRManField Field(uint32_t kind, uint32_t width, std::vector<SCRManRange> ranges) {
    SCRManField f;
    f.kind = kind;
    f.width = width;
    f.ranges = std::move(ranges);
    return f;
}

// A register field read from 40 captured bits: where the plan says the layout is one shift and
// mask of the capture, that reading gives what the chain image and the general extraction give,
// for every layout kind, read offset and bit pattern; layouts that are no shift and mask fall to
// the chain image. The layouts real cores use (a run of unit step) must be found direct.
TEST(CaptureField, DirectReadingMatchesTheChainImage) {
    struct Layout {
        const char* name;
        SCRManField field;
        bool directAtEveryOffset;
    };
    const Layout layouts[] = {
        {"32 bits from chain bit 0", Field(0, 32, {{0, 31, 0, 1}}), true},
        {"32 bits from chain bit 1", Field(0, 32, {{0, 31, 1, 1}}), true},
        {"32 bits from chain bit 8", Field(0, 32, {{0, 31, 8, 1}}), true},
        {"16 bits in the middle", Field(0, 16, {{4, 19, 20, 1}}), true},
        {"two runs, one distance", Field(0, 32, {{0, 15, 3, 1}, {16, 31, 19, 1}}), true},
        {"a later range overrides", Field(0, 32, {{0, 31, 0, 1}, {8, 15, 100, 1}}), false},
        {"value bits past 31", Field(0, 40, {{0, 39, 0, 1}}), true},
        {"a single-bit signal", Field(1, 1, {{12, 12, 12, 1}}), true},
        {"reversed 32 bits", Field(0, 32, {{0, 31, 31, -1}}), false},
        {"reversed, running off the chain", Field(0, 8, {{0, 7, 3, -1}}), false},
        {"two value bits from one chain bit", Field(0, 2, {{0, 0, 5, 1}, {1, 1, 5, 1}}), false},
        {"every other chain bit", Field(0, 8, {{0, 7, 0, 2}}), false},
        {"an empty range", Field(0, 8, {{5, 4, 0, 1}}), true},
        {"no ranges", Field(0, 0, {}), true},
    };
    const uint64_t patterns[] = {0xFFFFFFFFFFull, 0x8000000001ull, 0x13579BDF2Eull, 0xA5C3F00F5Aull,
                                 0xFFFFFFFFFFFFFFFFull};
    bool sawDirect = false, sawGeneral = false;
    for (const Layout& l : layouts) {
        for (uint32_t at : {0u, 1u, 7u, 8u, 24u, 31u, 32u, 33u, 100u, 255u}) {
            SCOPED_TRACE(testing::Message() << l.name << ", captured at chain bit " << at);
            const CaptureField plan = PlanCaptureField(nullptr, l.field, at);
            if (l.directAtEveryOffset) {
                EXPECT_TRUE(plan.direct);
            }
            if (!plan.direct) {
                sawGeneral = true;
                continue;
            }
            sawDirect = true;
            for (uint64_t bits : patterns)
                ASSERT_EQ(plan.Extract(bits), ExtractCapturedField(nullptr, l.field, bits, at)) << std::hex << bits;
        }
    }
    EXPECT_TRUE(sawDirect);
    EXPECT_TRUE(sawGeneral);
}

// Shifts both ways: a field whose chain bits start below the read offset takes its low value bits
// from chain bits the capture does not hold (0) and the rest from the capture moved up.
TEST(CaptureField, FieldsBelowAndAboveTheReadOffset) {
    const SCRManField below = Field(0, 32, {{0, 31, 4, 1}});  // chain bits 4..35
    const CaptureField up = PlanCaptureField(nullptr, below, 10);
    ASSERT_TRUE(up.direct);
    EXPECT_EQ(up.Extract(0xFFFFFFFFFFull), 0xFFFFFFC0u) << "value bits 0..5 lie below chain bit 10";
    const CaptureField down = PlanCaptureField(nullptr, below, 0);
    ASSERT_TRUE(down.direct);
    EXPECT_EQ(down.Extract(0x123456789Aull), 0x23456789u);
}

}  // namespace
}  // namespace tarn35
