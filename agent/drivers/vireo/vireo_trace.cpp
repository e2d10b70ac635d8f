// The Vireo trace buffer through the debug handler: message 0x18 reads its 256 bytes, 0x17
// clears it. The trace-buffer registers (coprocessor 14 registers 10, 12 and 13) are the
// generic coprocessor operations'.
#include "agent/drivers/vireo/vireo_trace.h"

#include "agent/drivers/vireo/vireo_state.h"

namespace vireo {
namespace {

constexpr uint32_t kTraceWords = kTraceBufferBytes / 4;

// The handler sends the bytes in the order it reads them, four to a word with the first in
// bits 31-24: word k (1 to 64) holds bytes 259 - 4k down to 256 - 4k of the copy.
void PlaceTraceWords(const uint32_t* words, uint8_t* buffer) {
    for (uint32_t k = 1; k <= kTraceWords; ++k) {
        const uint32_t top = kTraceBufferBytes + 3 - 4 * k;
        for (uint32_t i = 0; i < 4; ++i) buffer[top - i] = static_cast<uint8_t>(words[k - 1] >> (24 - 8 * i));
    }
}

}  // namespace

DriverStatus ReadTraceBuffer(VireoState* s, uint8_t* buffer) {
    if (s->running) return Keep(s, DriverStatus::kNotInDebugState);
    if (buffer == nullptr) {
        if (DriverStatus e = SendWord(s, CommandWord(kCmdClearTrace, 0)); Failed(e)) return e;
        return ReceiveAck(s);
    }
    if (DriverStatus e = SendWord(s, CommandWord(kCmdReadTrace, 0)); Failed(e)) return e;
    uint32_t words[1 + kTraceWords] = {};
    if (DriverStatus e = ReceiveWords(s, words, 1 + kTraceWords, nullptr); Failed(e)) return e;
    if (!IsAck(words[0])) return Keep(s, DriverStatus::kHandlerNoAnswer);
    PlaceTraceWords(words + 1, buffer);
    return DriverStatus::kOk;
}

}  // namespace vireo

namespace {

int VR_ReadTraceBuffer(DADDriverHandle h, uint8_t* buffer) {
    if (h.state == nullptr) return StatusCode(DriverStatus::kNotInitialised);
    vireo::VireoState* s = vireo::State(h);
    s->common.lastError = DriverStatus::kOk;
    return StatusCode(vireo::Keep(s, vireo::ReadTraceBuffer(s, buffer)));
}

}  // namespace

const TraceBufferOps Vireo_TraceBufferOps = {
    VR_ReadTraceBuffer,
};
