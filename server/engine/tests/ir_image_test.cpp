// The whole-chain IR image: one TAP's field written into and read back from the 256-bit image,
// against a bit-by-bit model, for fields inside a word, across word boundaries and at the
// image's end.
#include "server/engine/ir_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "server/engine/engine.h"
#include "server/engine/engine_state.h"

namespace engine {
namespace {

using Image = std::array<uint32_t, 8>;

// The model: bit k of the value goes to image bit offset + k; bits past 255 are dropped.
Image ModelPut(Image img, uint32_t offset, uint32_t len, uint64_t value) {
    for (uint32_t k = 0; k < len && offset + k < 256; ++k) {
        const uint32_t bit = offset + k;
        const uint32_t mask = 1u << (bit & 31);
        img[bit >> 5] = ((value >> k) & 1) ? img[bit >> 5] | mask : img[bit >> 5] & ~mask;
    }
    return img;
}

class IRImageTest : public ::testing::Test {
protected:
    Engine eng;
    void SetUp() override { saved_ = eng.state().chain; }
    void TearDown() override { eng.state().chain = saved_; }

    // One TAP (index 1) with its field at `offset`, behind a TAP of one bit at index 0.
    void Chain(uint32_t offset, uint32_t len) {
        TAPChainTable& c = eng.state().chain;
        c.irLength = {1, static_cast<uint8_t>(len)};
        c.irOffset = {0, offset};
        c.totalIRBits = 256;
    }

private:
    TAPChainTable saved_;
};

struct FieldCase {
    uint32_t offset, len;
};

TEST_F(IRImageTest, FieldWrittenAndReadAsTheBitModelSays) {
    const FieldCase cases[] = {
        {0, 4},     // inside the first word
        {3, 29},    // up to the end of a word
        {28, 8},    // across a word boundary
        {30, 63},   // across three words, the longest field
        {64, 32},   // exactly one word
        {250, 6},   // the image's last bits
        {250, 12},  // past the image's end: the bits beyond are dropped
    };
    const uint64_t values[] = {0, ~uint64_t{0}, 0x5A5A5A5A5A5A5A5Aull, 0x0123456789ABCDEFull};
    const Image backgrounds[] = {
        Image{}, Image{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
        Image{0x13579BDFu, 0x2468ACE0u, 0xDEADBEEFu, 0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u, 0x0F0F0F0Fu}};
    for (const FieldCase& f : cases) {
        Chain(f.offset, f.len);
        for (uint64_t v : values) {
            for (const Image& bg : backgrounds) {
                SCOPED_TRACE(testing::Message()
                             << "offset " << f.offset << " len " << f.len << " value " << std::hex << v);
                // Into a copy of the current image (the chain's own image as the background).
                eng.state().chain.chainIRImage = bg;
                Image built{};
                BuildChainIRImage(eng, built.data(), 1, 1, v);
                EXPECT_EQ(built, ModelPut(bg, f.offset, f.len, v));

                // Into the chain's current image, and read back.
                SetCurrentIRImage(eng, 1, v);
                EXPECT_EQ(eng.state().chain.chainIRImage, ModelPut(bg, f.offset, f.len, v));
                const uint32_t kept = f.offset + f.len > 256 ? 256 - f.offset : f.len;
                const uint64_t mask = kept >= 64 ? ~uint64_t{0} : (uint64_t{1} << kept) - 1;
                EXPECT_EQ(GetTAPIRFromImage(eng, eng.state().chain.chainIRImage.data(), 1), v & mask);
            }
        }
    }
}

TEST_F(IRImageTest, UnknownTAPLeavesTheImageAlone) {
    Chain(8, 4);
    Image img{1, 2, 3, 4, 5, 6, 7, 8};
    const Image before = img;
    BuildChainIRImage(eng, img.data(), 0, 5, 0xF);
    EXPECT_EQ(img, before);
    EXPECT_EQ(GetTAPIRFromImage(eng, img.data(), 5), 0u);
}

}  // namespace
}  // namespace engine
