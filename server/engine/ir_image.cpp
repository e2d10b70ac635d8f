/*
 * Keeps one bit image of the instruction registers of the whole scan chain and clocks IR and DR
 * scans out to the hardware. Each TAP has a field in the 256-bit image, placed by the chain
 * table's offsets and lengths, so one TAP's instruction can change while its neighbours' bits
 * stay. The image functions work on memory alone; shifting an image out and recording it as
 * current are separate calls. Both shifts count on the TAPs being in Select-DR-Scan.
 */
#include "server/engine/ir_image.h"
#include "server/engine/engine.h"

#include <algorithm>

#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"

namespace engine {
namespace {

// Writes the low `len` bits of `value` at bit `offset` of the 256-bit image, a word at a time;
// bits past the image's end are dropped.
void PutField(uint32_t img[8], uint32_t offset, uint32_t len, uint64_t value) {
    if (offset >= 256) return;
    len = std::min<uint32_t>({len, 64, 256 - offset});
    while (len > 0) {
        // A field may straddle words: 8 bits of 0xA5 at offset 28 put 5 into bits 28-31 of word 0,
        // then 0xA into bits 0-3 of word 1.
        const uint32_t shift = offset & 31;
        const uint32_t n = std::min<uint32_t>(len, 32 - shift);
        const uint32_t bits = n == 32 ? ~0u : (1u << n) - 1;
        uint32_t& word = img[offset >> 5];
        word = (word & ~(bits << shift)) | ((static_cast<uint32_t>(value) & bits) << shift);
        value >>= n;
        offset += n;
        len -= n;
    }
}

}  // namespace

// With fewer than 32 IR bits in the chain just dst[0] is written; the other seven words keep what
// the caller had there.
void GetCurrentIRImage(Engine& eng, uint32_t dst[8]) {
    const TAPChainTable& c = eng.state().chain;
    size_t words = c.totalIRBits >= 32 ? 8 : 1;
    std::copy_n(c.chainIRImage.begin(), words, dst);
}

// Without copyCurrent the other TAPs' fields keep the caller's dst contents, so those must be set
// beforehand. A tapIndex outside the table changes no field.
void BuildChainIRImage(Engine& eng, uint32_t dst[8], uint32_t copyCurrent, uint32_t tapIndex, uint64_t value) {
    const TAPChainTable& c = eng.state().chain;
    if (copyCurrent) GetCurrentIRImage(eng, dst);
    if (tapIndex >= c.irLength.size() || tapIndex >= c.irOffset.size()) return;
    PutField(dst, c.irOffset[tapIndex], c.irLength[tapIndex], value);
}

void SetCurrentIRImage(Engine& eng, uint32_t tapIndex, uint64_t value) {
    TAPChainTable& c = eng.state().chain;
    if (tapIndex >= c.irLength.size() || tapIndex >= c.irOffset.size()) return;
    PutField(c.chainIRImage.data(), c.irOffset[tapIndex], c.irLength[tapIndex], value);
}

uint64_t GetTAPIRFromImage(Engine& eng, const uint32_t image[8], uint32_t tapIndex) {
    const TAPChainTable& c = eng.state().chain;
    if (tapIndex >= c.irLength.size() || tapIndex >= c.irOffset.size()) return 0;
    uint64_t v = 0;
    for (uint32_t k = 0; k < c.irLength[tapIndex]; ++k) {
        uint32_t bit = c.irOffset[tapIndex] + k;
        if (bit >= 256) break;
        v |= static_cast<uint64_t>((image[bit >> 5] >> (bit & 31)) & 1) << k;
    }
    return v;
}

uint32_t ShiftIR(Engine& eng, uint32_t n, uint32_t endInSelectDR, const uint32_t* data) {
    if (n == 0) return 0;
    if (n <= 16) return HW_ShiftIRShort(eng, n, endInSelectDR, static_cast<uint16_t>(data[0]));
    uint32_t rc = HW_ClockSequence(eng, 3, 0b001, 0);  // Select-IR-Scan, Capture-IR, Shift-IR
    uint32_t done = 0;
    for (uint32_t w = 0; rc == 0 && done < n; ++w) {
        uint32_t chunk = std::min<uint32_t>(32, n - done);
        // TMS rises on the scan's last bit alone, which leaves Shift-IR: 40 bits go as 32 with TMS
        // 0, then 8 with TMS 0x80.
        uint32_t tms = (done + chunk == n) ? (1u << (chunk - 1)) : 0;
        rc = HW_ClockSequence(eng, chunk, tms, data[w]);
        done += chunk;
    }
    // From Exit1-IR, TMS 1,1 goes through Update-IR to Select-DR-Scan, and 1,0 ends in
    // Run-Test/Idle.
    if (rc == 0) rc = HW_ClockSequence(eng, 2, endInSelectDR ? 0b11 : 0b01, 0);
    return rc;
}

uint32_t ShiftDR(Engine& eng, uint32_t n, uint32_t endInSelectDR, uint64_t value) {
    if (n == 0) return 0;
    if (n > 64) n = 64;
    if (n <= 16) return HW_ShiftDRShort(eng, n, endInSelectDR, static_cast<uint16_t>(value));
    uint32_t rc = HW_ClockSequence(eng, 2, 0, 0);  // Capture-DR, Shift-DR
    if (rc == 0) {
        if (n <= 32) {
            rc = HW_ClockSequence(eng, n, 1u << (n - 1), static_cast<uint32_t>(value));
        } else {
            rc = HW_ClockSequence(eng, 32, 0, static_cast<uint32_t>(value));
            if (rc == 0) rc = HW_ClockSequence(eng, n - 32, 1u << (n - 33), static_cast<uint32_t>(value >> 32));
        }
    }
    if (rc == 0) rc = HW_ClockSequence(eng, 2, endInSelectDR ? 0b11 : 0b01, 0);
    return rc;
}

}  // namespace engine
