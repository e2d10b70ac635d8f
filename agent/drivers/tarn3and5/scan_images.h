// Chain images the drivers scan: a data bundle of the scan-chain register layer with its own
// storage, filled through the field descriptions of the driver image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/scrman.h"
#include "protocol/tapop.h"

namespace tarn35 {

struct ChainImage {
    uint32_t wholeWord = 0;
    uint32_t bitReversed = 0;
    std::vector<uint32_t> words;  // ceil(length / 32) words, at least 2

    void Reset(uint32_t lengthBits) {
        words.assign(lengthBits / 32 + 2, 0u);
        wholeWord = 0;
    }
    void Clear() {
        for (uint32_t& w : words) w = 0;
        wholeWord = 0;
    }
    ScanData40 First40() const { return ScanData40{words[0], static_cast<uint8_t>(words[1] & 0xFF)}; }
};

// The value `value` written into `field` of the image (chain length `length`).
void SetField(SCRMan* scr, ChainImage& img, const SCRManField& field, uint32_t value, uint32_t length);
// A single-bit signal set (value 1) or cleared.
void SetSignal(SCRMan* scr, ChainImage& img, const SCRManField& field, uint32_t value, uint32_t length);
// The field read out of a chain image of chainWords words in natural orientation.
uint32_t ExtractField(SCRMan* scr, const uint32_t* chain, size_t chainWords, const SCRManField& field);
// The field read out of a 40-bit captured value (a 5-byte result entry).
uint32_t ExtractField40(SCRMan* scr, const uint8_t* entry5, const SCRManField& field);
// ORs the low 40 bits of `bits` into a chain image of `wordCount` words at chain bit `at` onwards
// (natural orientation); bits that fall past the last word are dropped.
void PlaceBits40(uint32_t* words, size_t wordCount, uint64_t bits, uint32_t at);

// A chain image that holds any 40 captured bits placed below chain bit 256 + 40.
inline constexpr size_t kCaptureChainWords = (255 + 40 + 31) / 32;
// The field read out of 40 captured bits that start at chain bit `at` (below 256): the bits
// placed in an otherwise clear chain image of kCaptureChainWords words, the field extracted.
uint32_t ExtractCapturedField(SCRMan* scr, const SCRManField& field, uint64_t bits, uint32_t at);

// How a field reads out of 40 captured bits at a fixed chain bit. Extraction copies every value
// bit from one chain bit or leaves it 0, whatever the data, so the captured bits taken one at a
// time show the whole layout. When value bit b comes from captured bit b + down - up for each b in
// `mask` (and the other bits are 0) the value is one shift and mask of the capture.
struct CaptureField {
    bool direct = false;
    uint8_t down = 0;  // 0..39
    uint8_t up = 0;    // 0..31; one of down and up is 0
    uint32_t mask = 0;

    uint32_t Extract(uint64_t bits) const { return static_cast<uint32_t>((bits >> down) << up) & mask; }
};
// The capture layout of `field` for captures at chain bit `at`; not direct when some captured bit
// lands in two value bits or the value bits do not keep one distance to their captured bits.
CaptureField PlanCaptureField(SCRMan* scr, const SCRManField& field, uint32_t at);

}  // namespace tarn35
