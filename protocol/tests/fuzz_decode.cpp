// Fuzz entry: random bytes through every record decoder (XDR and shared-memory image), the
// descriptor parser and the parameter-block reader. A record that decodes must encode again.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/tapop.h"

using namespace pp::tapop;

namespace {

const RecordCodec* const kCodecs[] = {
#define PP_FUZZ_CODEC(name, type) &codec::name,
    PP_TAPOP_RECORDS(PP_FUZZ_CODEC) PP_TAPOP_ALIASES(PP_FUZZ_CODEC)
#undef PP_FUZZ_CODEC
        & codec::ConnectionId,
    &codec::Int,
    &codec::Error,
};

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// One area large enough for any record, aligned for all of them.
alignas(16) unsigned char gRecord[1024];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(MaxRecordSize() <= sizeof gRecord);
    static std::vector<uint8_t> block(kShmBlockSize, 0);
    std::vector<uint8_t> wire;

    for (const RecordCodec* c : kCodecs) {
        size_t used = 0;
        if (XdrDecode(*c, data, size, gRecord, &used)) {
            Check(used <= size);
            Check(XdrEncode(*c, gRecord, wire));
            FreeRecord(*c, gRecord);
        }
    }

    // The input as a request block: the operation byte and the record image from the start,
    // the bulk area behind it holding whatever the input put there (zeros beyond it).
    static std::vector<uint8_t> out(kShmBlockSize, 0);
    size_t n = size < kShmBlockSize ? size : kShmBlockSize;
    if (n) std::memcpy(block.data(), data, n);
    for (const RecordCodec* c : kCodecs) {
        if (ShmRead(*c, block.data(), block.size(), gRecord)) {
            Check(XdrEncode(*c, gRecord, wire));
            Check(ShmWrite(*c, out.data(), out.size(), gRecord));
            FreeRecord(*c, gRecord);
        }
    }
    if (n) std::memset(block.data(), 0, n);

    // Descriptors and parameter blocks.
    char text[64];
    size_t t = size < sizeof text - 1 ? size : sizeof text - 1;
    if (t) std::memcpy(text, data, t);
    text[t] = '\0';
    MacroStepDescriptor d{};
    if (ParseMacroStepDescriptor(text, &d) == kOk) {
        char again[50];
        Check(FormatMacroStepDescriptor(d.procedure, d.fixedMask, again));
    }
    if (size >= 9) {
        uint32_t values[kMaxMacroParams] = {};
        uint32_t mask = LoadLE32(data + 1);
        uint32_t count = LoadLE32(data + 5) % 40;
        size_t pos = 0;
        if (ReadMacroParams(data[0], mask, count, data + 9, size - 9, &pos, values) == kOk) Check(pos <= size - 9);
    }
    return 0;
}
