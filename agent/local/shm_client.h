// The agent's shared-memory channel to a server on the same machine.
//
// The server owns the block "POLYPROBE_DATA_BUFFER" (with the further request areas beside it),
// the two auto-reset events and the lease "SERVER_BUSY": it creates them and removes them; a
// client only opens them. A client writes its request into, and reads its reply from, the area
// its turn names: area 0, the block, unless an earlier holder stopped inside its write was taken
// over. Every client (any thread of any local agent) holds "SERVER_BUSY" from writing its request
// until it has read the reply. A time-out on the mutex or on the reply marks the channel dead, and
// so does the server's end, known within kShmLivenessSliceMs by the mutex its thread holds while
// it serves: every later request fails at once (the caller reports 19) until the channel is
// reopened or a driver-details request, which ignores the mark, is answered.
//
// Replies are decoded from the block into a record of the caller's (counted arrays allocated,
// released with pp::tapop::FreeRecord), with every count checked against the record's maximum
// and the block's size; nothing is copied into a caller's buffer here.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/tapop.h"

namespace pp::local {

struct ShmChannelState;

// One client's channel. Objects of it are independent of each other (each opens its own handles
// on the server's objects); the agent's TAPOp client holds the one its requests go through.
// Every member may be called from any thread; opening and closing wait for the requests in flight.
class ShmChannel {
public:
    ShmChannel();
    // Closes whatever is open.
    ~ShmChannel();
    ShmChannel(const ShmChannel&) = delete;
    ShmChannel& operator=(const ShmChannel&) = delete;

    // 0 on success, otherwise 1 (an object could not be opened or mapped, e.g. no server runs;
    // nothing stays open).
    int Open();
    // Closes whatever is open and sets the time-out back to 2000 ms.
    void Close();
    // The reply and mutex time-out in seconds (stored as milliseconds).
    void SetTimeout(uint32_t seconds);
    uint32_t TimeoutMs() const;
    bool IsOpen() const;
    bool IsDead() const;

    // The probe (operation 255): true when the exchange worked; *version is the server's protocol
    // version, or 0 when the reply is not a probe reply. False when the channel is not open, is
    // dead, or the exchange timed out.
    bool Probe(uint32_t* version);

    // One TAPOp request through the block: the request record's image at offset 4 (bulk data at
    // 256), the reply decoded into outRec (zeroed first). False when there was no usable reply.
    // Procedure 1 waits up to 66000 ms (and leaves that time-out in place), procedure 2 sets
    // 2000 ms, procedure 3 is the recovery request that ignores and then clears the dead mark.
    bool Request(uint32_t procedure, const pp::tapop::RecordCodec& in, const void* inRec,
                 const pp::tapop::RecordCodec& out, void* outRec);

    // Tests: the time-out in milliseconds (the normal form is whole seconds).
    void SetTimeoutMsForTesting(uint32_t ms);
    // Tests: runs `hook` (once) when the next request has taken its turn at the block and is about
    // to write into it; null clears it.
    void SetTurnTakenHookForTesting(void (*hook)());
    // Tests: runs `hook` (once) inside the next request's write into the block, after the client
    // has marked itself as writing and before it writes the request; null clears it.
    void SetWritingHookForTesting(void (*hook)());

private:
    std::unique_ptr<ShmChannelState> s_;
};

}  // namespace pp::local
