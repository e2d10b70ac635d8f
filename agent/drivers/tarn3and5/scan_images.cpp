/*
 * Writes field values into chain images and reads them back through the scan-chain register layer,
 * which does all the bit placement. The setters lend an image's storage to the layer as a bundle.
 * The readers build a plain word array around the captured bits and extract from that.
 * PlanCaptureField probes this slow path one bit at a time, so that later reads of the same field
 * can be a shift and a mask.
 */
#include "agent/drivers/tarn3and5/scan_images.h"

#include <bit>

namespace tarn35 {

namespace {
// The bundle points at the image's own words, so the image must not be resized while the bundle is
// in use.
SCRManDataBundle AsBundle(ChainImage& img) {
    return SCRManDataBundle{img.wholeWord, img.bitReversed, img.words.data()};
}
// The words were changed in place; only the two flags were copied into the bundle and have to be
// brought back.
void Back(ChainImage& img, const SCRManDataBundle& b) {
    img.wholeWord = b.wholeWord;
    img.bitReversed = b.bitReversed;
}
}  // namespace

void SetField(SCRMan* scr, ChainImage& img, const SCRManField& field, uint32_t value, uint32_t length) {
    SCRManDataBundle b = AsBundle(img);
    SCRMan_SetUpDataBundle_W(scr, &b, &field, value, length);
    Back(img, b);
}

void SetSignal(SCRMan* scr, ChainImage& img, const SCRManField& field, uint32_t value, uint32_t length) {
    SCRManDataBundle b = AsBundle(img);
    SCRMan_SetUpDataSignal(scr, &b, &field, value, length);
    Back(img, b);
}

uint32_t ExtractField(SCRMan* scr, const uint32_t* chain, size_t chainWords, const SCRManField& field) {
    uint32_t v[2] = {0, 0};
    SCRMan_ExtractDataField(scr, chain, &field, static_cast<uint32_t>(chainWords * 32), v, 2);
    return v[0];
}

uint32_t ExtractField40(SCRMan* scr, const uint8_t* e, const SCRManField& field) {
    // Byte 0 holds chain bits 0 to 7 and byte 4 holds bits 32 to 39; the rest of the 96-bit chain
    // stays clear.
    uint32_t chain[3] = {uint32_t{e[0]} | (uint32_t{e[1]} << 8) | (uint32_t{e[2]} << 16) | (uint32_t{e[3]} << 24), e[4],
                         0};
    return ExtractField(scr, chain, 3, field);
}

void PlaceBits40(uint32_t* words, size_t wordCount, uint64_t bits, uint32_t at) {
    bits &= 0xFFFFFFFFFFull;
    const size_t first = at / 32;
    const uint32_t shift = at % 32;
    // 40 bits moved up by less than 32 span three words at most; the third only past bit 63.
    const uint64_t low = bits << shift;
    // At bit 60 the shift is 28, so the words from index 1 take 4, 32 and 4 bits. The test on the
    // shift also keeps a shift of 0 from asking for a shift by 64, which C++ leaves undefined.
    const uint32_t parts[3] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
                               shift > 24 ? static_cast<uint32_t>(bits >> (64 - shift)) : 0u};
    for (size_t k = 0; k < 3 && first + k < wordCount; ++k) words[first + k] |= parts[k];
}

uint32_t ExtractCapturedField(SCRMan* scr, const SCRManField& field, uint64_t bits, uint32_t at) {
    uint32_t chain[kCaptureChainWords] = {};
    PlaceBits40(chain, kCaptureChainWords, bits, at);
    return ExtractField(scr, chain, kCaptureChainWords, field);
}

CaptureField PlanCaptureField(SCRMan* scr, const SCRManField& field, uint32_t at) {
    // An empty capture must read as 0, or no mask and shift could reproduce the field.
    if (ExtractCapturedField(scr, field, 0, at) != 0) return {};
    CaptureField plan;
    int32_t shift = 0;  // captured bit - value bit
    bool placed = false;
    for (int32_t k = 0; k < 40; ++k) {
        const uint32_t got = ExtractCapturedField(scr, field, uint64_t{1} << k, at);
        if (got == 0) continue;
        if (!std::has_single_bit(got)) return {};
        // A field that starts at captured bit 5 gives distance 5 for each of its bits, hence down
        // = 5. One that starts 3 bits before the capture gives -3, hence up = 3. A bit-reversed
        // field changes distance from bit to bit and is refused below.
        const int32_t distance = k - std::countr_zero(got);
        if (placed && distance != shift) return {};
        placed = true;
        shift = distance;
        plan.mask |= got;
    }
    // A field wholly outside the capture also ends here, with mask 0, and reads as 0.
    plan.direct = true;
    plan.down = static_cast<uint8_t>(shift > 0 ? shift : 0);
    plan.up = static_cast<uint8_t>(shift < 0 ? -shift : 0);
    return plan;
}

}  // namespace tarn35
