// The command ring between the engine (one producer: the holder of the hardware section) and its
// consumer, and the calls on the hardware port (hw_port.h). The consumer is the hardware worker
// thread when the producer kicks the ring and goes on queueing; a producer that has to wait for
// the ring to empty (a flush, an immediate read, a full ring) runs it itself when the worker is
// idle, so a request that waits for its scans costs no thread hand-over. One consumer at a time.
//
// Entries are 8 bytes: data[0..4], opcode, command, extra (right shift of a deferred read).
// At most 255 entries are pending. The consumer hands each batch of pending entries to the driver
// in one call and then delivers deferred reads and watches failed polling scans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/engine/hw_port.h"

namespace engine {

class Engine;

inline constexpr uint8_t kOpCommand = 0x01;
inline constexpr uint8_t kOpWrite8 = 0x02;
inline constexpr uint8_t kOpWrite16 = 0x03;
inline constexpr uint8_t kOpWrite40 = 0x04;
inline constexpr uint8_t kOpRead8 = 0x11;
inline constexpr uint8_t kOpRead40 = 0x13;
inline constexpr uint8_t kOpScan = 0x20;
inline constexpr uint8_t kOpMarker = 0x30;
inline constexpr uint8_t kOpRead8Deferred = 0x91;
inline constexpr uint8_t kOpRead40Deferred = 0x93;

inline constexpr uint32_t kWorkerPollMs = 10;
// After this many polls in a row that found the ring empty the worker stops polling and sleeps
// until an entry, a flush or a close wakes it. One: a producer that comes back after a pause wakes
// the worker with its first entry, no later than the poll would have.
inline constexpr uint32_t kWorkerPollsBeforeRest = 1;
inline constexpr uint32_t kWorkerStopWaitMs = 1000;
// How long a producer that needs the ring empty watches a busy worker before it sleeps.
inline constexpr uint32_t kSyncSpinUs = 50;

// Producer side. Callers hold the hardware section. Every queueing call answers as
// !Ring_DriverFailed() would right after it: false once the driver has failed (the entry may then
// never run), true otherwise, also when no ring is open and the entry was dropped.
bool Ring_Reserve(Engine& eng);
bool Ring_QueueCommand(Engine& eng, uint8_t command);
bool Ring_QueueWrite8(Engine& eng, uint8_t command, uint8_t value);
bool Ring_QueueWrite16(Engine& eng, uint8_t command, uint16_t value);
bool Ring_QueueWrite40(Engine& eng, uint8_t command, const uint8_t value[5]);
// Immediate reads: false when the worker is not running (nothing could be read).
bool Ring_Read8(Engine& eng, uint8_t command, uint8_t* out);
bool Ring_Read40(Engine& eng, uint8_t command, uint8_t out[5]);
bool Ring_QueueScan(Engine& eng, uint8_t command, uint8_t byte0, uint8_t byte1, uint32_t sideA, uint32_t sideB,
                    uint32_t sideC, uint16_t word);
bool Ring_QueueMarker(Engine& eng);
// The destination must stay valid until the entry has run (a flush, or the next read).
bool Ring_QueueRead8Deferred(Engine& eng, uint8_t command, uint8_t shift, uint8_t* destination);
bool Ring_QueueRead40Deferred(Engine& eng, uint8_t command, uint8_t shift, uint8_t destination[5]);
// Runs the ring and waits until it is empty: on the calling thread when the worker is idle,
// otherwise by the worker. False when the worker stopped with entries pending.
bool Ring_Sync(Engine& eng);
bool Ring_Flush(Engine& eng);
void Ring_Kick(Engine& eng);
uint32_t Ring_PendingCount(Engine& eng);
bool Ring_GetScanError(Engine& eng, uint32_t* a, uint32_t* b, uint32_t* c);
void Ring_ClearScanError(Engine& eng);
bool Ring_WorkerRunning(Engine& eng);
bool Ring_DriverFailed(Engine& eng);

// Driver side: the port installed with SetHwPortOpener. Results are 0 or an errno value.
int Driver_Open(Engine& eng);
int Driver_Close(Engine& eng);
bool Driver_IsOpen(Engine& eng);
int Driver_GetPortTable(Engine& eng, uint8_t out[kPortTableBytes]);
int Driver_SelectPort(Engine& eng, uint32_t portIndex, uint32_t mode);
int Driver_GetUnitInfo(Engine& eng, uint8_t out[kUnitInfoBytes]);

// Diagnostics for tests and benchmarks: driver batch calls made since the driver was opened.
uint64_t Ring_BatchCalls(Engine& eng);

}  // namespace engine
