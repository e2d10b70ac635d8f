// The shared-memory channel's block and the byte images of the TAPOp records (see protocol/tapop.h).
//
// A request or reply record is written from offset 4 of the block, field by field at the
// offsets of the record's byte image, every value little-endian. A counted array occupies two
// words of the image (the element count, then an address word that only says "present":
// kShmBulkOffset when the count is non-zero, 0 otherwise); its elements are at offset 256.
// Reading checks every count against the array's maximum and the block's size, copies the
// elements into an allocation released by FreeRecord, and terminates every text field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/tapop_records.h"

namespace pp::tapop {

inline constexpr size_t kShmBlockSize = 0x40000;
inline constexpr size_t kShmOperationOffset = 0;
inline constexpr size_t kShmRecordOffset = 4;
inline constexpr size_t kShmBulkOffset = 256;
inline constexpr uint8_t kShmNoOperation = 0;
inline constexpr uint8_t kShmProbeOperation = 255;
inline constexpr uint8_t kShmProbeReply[3] = {0x55, 0xAA, kServerProtocolVersion};

inline constexpr const char* kShmBlockName = "POLYPROBE_DATA_BUFFER";
// The request areas, each of kShmBlockSize bytes and the block's layout: area 0 is the block itself,
// the others are used only after a client stopped inside its write of a request was taken over
// (pp::NamedLease), so that what it writes when it goes on lands where nobody reads.
inline constexpr size_t kShmAreas = 3;
inline constexpr const char* kShmAreaNames[kShmAreas] = {kShmBlockName, "POLYPROBE_DATA_BUFFER_1",
                                                         "POLYPROBE_DATA_BUFFER_2"};
inline constexpr const char* kShmClientToServerEvent = "CLIENT_TO_SERVER_DATA_AVAILABLE";
inline constexpr const char* kShmServerToClientEvent = "SERVER_TO_CLIENT_DATA_AVAILABLE";
inline constexpr const char* kShmBusyMutex = "SERVER_BUSY";
// Held by the server's shared-memory thread for as long as it serves: a client that finds it
// free while waiting knows that the server has gone.
inline constexpr const char* kShmServerAliveMutex = "SHARED_MEMORY_SERVER_ALIVE";
// How often a client waiting on the channel looks whether the server is still there.
inline constexpr uint32_t kShmLivenessSliceMs = 100;
inline constexpr uint32_t kShmBusyTimeoutMs = 2000;
inline constexpr uint32_t kShmOpenConnectionTimeoutMs = 66000;

// Reply slots: where the server answers a request it did not answer in the block. A client that can
// wait in a slot says so in its request (byte kShmWaitFlagOffset := kShmCanWaitInSlot, byte
// kShmParkedOffset := 0; the server clears the flag when it reads it, so a request of an older client
// in the same area is never taken for one). The server may then answer at once in the block with
// byte kShmParkedOffset := kShmParkedReply and, from offset 4, the slot and a ticket (two words):
// the request waits for its connection's turn at the chain, or runs long, and its reply comes into
// that slot, whose word becomes ShmSlotAnswered(ticket) once it is there. The client gives the block
// up at once and sleeps on the word. One slot per connection id; a server without slots (an older
// one) has no object kShmSlotsName, and its clients never set the flag.
inline constexpr const char* kShmSlotsName = "POLYPROBE_REPLY_SLOTS";
inline constexpr size_t kShmWaitFlagOffset = 1;
inline constexpr uint8_t kShmCanWaitInSlot = 0x5A;
inline constexpr size_t kShmParkedOffset = 2;
inline constexpr uint8_t kShmParkedReply = 0xA5;
inline constexpr size_t kShmSlots = kMaxConnections;
// A slot: its word (ShmSlotPending(ticket) while the request waits, ShmSlotAnswered(ticket) once
// its reply is there), then an area of the block's layout large enough for every reply of a
// request that needs the chain (a macro run's result block included).
inline constexpr size_t kShmSlotHeaderBytes = 64;
inline constexpr size_t kShmSlotAreaBytes = kShmBulkOffset + kMaxResultBytes;
inline constexpr size_t kShmSlotBytes = kShmSlotHeaderBytes + kShmSlotAreaBytes;
inline constexpr size_t kShmSlotsSize = kShmSlots * kShmSlotBytes;
constexpr uint32_t ShmSlotPending(uint32_t ticket) { return ticket << 1; }
constexpr uint32_t ShmSlotAnswered(uint32_t ticket) { return (ticket << 1) | 1U; }

// Write a record's image (and its bulk data) into the block; false when it does not fit or a
// counted array is above its maximum. Bytes of the block outside the image are left alone.
bool ShmWrite(const RecordCodec& c, uint8_t* block, size_t blockSize, const void* rec);
// Read a record's image from the block into `rec` (zeroed first); false, with nothing
// allocated, when a count is above its maximum or points beyond the block.
bool ShmRead(const RecordCodec& c, const uint8_t* block, size_t blockSize, void* rec);

template <class T>
bool ShmWrite(uint8_t* block, size_t blockSize, const T& rec) {
    return ShmWrite(CodecFor(&rec), block, blockSize, &rec);
}
template <class T>
bool ShmRead(const uint8_t* block, size_t blockSize, T& rec) {
    return ShmRead(CodecFor(&rec), block, blockSize, &rec);
}

inline uint8_t ShmOperation(const uint8_t* block) { return block[kShmOperationOffset]; }
inline void ShmSetOperation(uint8_t* block, uint8_t op) { block[kShmOperationOffset] = op; }

// The probe reply: bytes 4, 5, 6 := 0x55, 0xAA, 37; nothing else changes.
void ShmWriteProbeReply(uint8_t* block);
// True when the block holds a probe reply; `version` receives the server's protocol version.
bool ShmIsProbeReply(const uint8_t* block, uint32_t* version);

// A message arrives in cache lines that the other side's processor wrote last, and the record
// tells the size of its counted array only once its own line is here: read in order, the lines
// come one transfer after the other. This asks for the lines a message mostly occupies (the
// operation with the record's first bytes, and the first bytes of the bulk area) all at once, so
// their transfers overlap, and asks for them writable, since the answer to a request (or the next
// request after a reply) is written over the same lines. A hint only: nothing a program can
// observe changes, and a line the message does not use costs one spare fetch.
void ShmPrefetchMessage(const uint8_t* block, size_t blockSize);

// Little-endian accessors for the block.
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace pp::tapop
