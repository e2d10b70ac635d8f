// Shared-memory block helpers: record images and the probe reply.
#include <algorithm>
#include <cstring>

#include "protocol/tapop_shm.h"

namespace pp::tapop {

bool ShmWrite(const RecordCodec& c, uint8_t* block, size_t blockSize, const void* rec) {
    if (!block || !c.shmWrite) return false;
    return c.shmWrite(block, blockSize, rec);
}

bool ShmRead(const RecordCodec& c, const uint8_t* block, size_t blockSize, void* rec) {
    // Zeroed before the early return, so even a refused read leaves an empty record, and
    // FreeRecord below never meets stale array pointers.
    std::memset(rec, 0, c.size);
    if (!block || !c.shmRead) return false;
    if (c.shmRead(block, blockSize, rec)) return true;
    FreeRecord(c, rec);
    return false;
}

namespace {

constexpr size_t kCacheLine = 64;
// The operation and the records of the common calls; a macro run's parameters or results, mostly.
constexpr size_t kPrefetchRecordBytes = 128;
constexpr size_t kPrefetchBulkBytes = 128;

void PrefetchForWrite(const uint8_t* from, const uint8_t* to) {
    // Arguments 1 and 3 ask for write intent and high temporal locality; a 128-byte range takes
    // two steps.
    for (const uint8_t* p = from; p < to; p += kCacheLine) __builtin_prefetch(p, 1, 3);
}

}  // namespace

void ShmPrefetchMessage(const uint8_t* block, size_t blockSize) {
    if (!block) return;
    PrefetchForWrite(block, block + std::min(blockSize, kPrefetchRecordBytes));
    // The guard keeps the start inside the block; with bulk data at 256, a 300-byte block gets one
    // bulk prefetch, at 256.
    if (blockSize > kShmBulkOffset)
        PrefetchForWrite(block + kShmBulkOffset, block + std::min(blockSize, kShmBulkOffset + kPrefetchBulkBytes));
}

// Takes no size, so the caller must supply a non-null block that holds the whole reply after the
// record offset.
void ShmWriteProbeReply(uint8_t* block) {
    std::memcpy(block + kShmRecordOffset, kShmProbeReply, sizeof kShmProbeReply);
}

bool ShmIsProbeReply(const uint8_t* block, uint32_t* version) {
    // Only the first two bytes decide the match; the third is reported as the version, whatever
    // its value.
    if (block[kShmRecordOffset] != kShmProbeReply[0] || block[kShmRecordOffset + 1] != kShmProbeReply[1]) return false;
    if (version) *version = block[kShmRecordOffset + 2];
    return true;
}

}  // namespace pp::tapop
