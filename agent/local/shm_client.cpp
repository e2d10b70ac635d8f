// Shared-memory channel, client side.
#include "agent/local/shm_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/shm.h"

using namespace pp::tapop;

namespace pp::local {

namespace {

// The lease of a turn at the block: a stopped holder keeps the others waiting at most this long.
constexpr uint32_t kBusyLeaseMs = 1000;

// How long a request of each kind is expected to take, for the wait of the next one like it. A
// kind is the operation and the head of its record image (for a macro run: result size, passes,
// connection, macro, deselect and the count of its parameters), hashed into a few slots; a slot
// holds the last of the slow kinds that share it. The estimate falls at once to a quicker reply
// and rises a quarter of the way to a slower one, so that the nap it sets ends before most
// replies. A wrong guess costs the next wait of that kind one wake-up, no more.
class ReplyTimes {
public:
    static constexpr size_t kHeadWords = 3;  // 64-bit words of the record image

    static uint64_t KindOf(const uint8_t* block) {
        uint64_t head[kHeadWords];
        std::memcpy(head, block + kShmRecordOffset, sizeof head);
        uint64_t h = ShmOperation(block);
        for (uint64_t word : head) {
            h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
            h ^= h >> 29;
        }
        return h;
    }
    uint32_t Expected(uint64_t kind) const {
        const Slot& slot = slots_[kind % kSlots];
        return slot.kind.load(std::memory_order_relaxed) == kind ? slot.us.load(std::memory_order_relaxed) : 0;
    }
    // `us` 0: the reply came within the wait's spin. Such a kind needs no slot, so it takes none
    // from a kind whose replies are slow.
    void Took(uint64_t kind, uint32_t us) {
        Slot& slot = slots_[kind % kSlots];
        uint32_t old = 0;
        if (slot.kind.load(std::memory_order_relaxed) == kind) {
            old = slot.us.load(std::memory_order_relaxed);
        } else {
            if (us == 0) return;
            slot.kind.store(kind, std::memory_order_relaxed);
        }
        slot.us.store(old == 0 || us <= old ? us : old + (us - old) / 4, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kSlots = 32;
    // Written by the holder of the turn at the block; a pair torn by a holder that was taken over
    // is a wrong guess, no more.
    struct Slot {
        std::atomic<uint64_t> kind{0};
        std::atomic<uint32_t> us{0};
    };
    std::array<Slot, kSlots> slots_;
};

}  // namespace

struct ShmChannelState {
    // Requests take it shared; opening and closing take it exclusively, so the objects never
    // go away under a request of another thread.
    std::shared_mutex objects;
    // The request areas; area 0 is "POLYPROBE_DATA_BUFFER". A turn writes its request into, and
    // reads its reply from, the area its hold of "SERVER_BUSY" names.
    std::array<pp::SharedMemory, kShmAreas> areas;
    pp::NamedEvent serverToClient;
    pp::NamedEvent clientToServer;
    // SERVER_BUSY: a client's turn at the block, from writing a request until it has read the
    // reply. A client stopped past its lease loses the turn to the next one, and finds that out
    // before it uses the block again; one stopped inside its write of a request finishes that
    // write into its own area, where nobody reads.
    pp::NamedLease busy;
    pp::NamedMutex alive;  // held by the server's thread while it serves
    // The server's reply slots (none from a server without them): a request that waits for the
    // chain, or runs long, is answered there while the block serves the others.
    pp::SharedMemory slots;
    bool open = false;
    std::atomic<uint32_t> timeoutMs{kShmBusyTimeoutMs};
    std::atomic<bool> dead{false};
    ReplyTimes replyTimes;
    std::atomic<void (*)()> turnTakenHook{nullptr};
    std::atomic<void (*)()> writingHook{nullptr};
};

namespace {

void CloseObjectsLocked(ShmChannelState& s) {
    s.busy.Close();
    s.alive.Close();
    s.serverToClient.Close();
    s.clientToServer.Close();
    for (pp::SharedMemory& area : s.areas) area.Close();
    s.slots.Close();
    s.open = false;
}

static_assert(kShmAreas == pp::NamedLease::kAreas, "one request area per area of the lease");

bool ServerAlive(ShmChannelState& s) { return s.alive.HeldByAnother(); }

// Waits for `ready` (called with a slice of the time left) for at most ms, looking between the
// slices whether the server is still there: a server that has gone is known within a slice, not
// at the end of the time-out. False on time-out or when the server has gone.
template <class Ready>
bool WaitWhileServerAlive(ShmChannelState& s, uint32_t ms, Ready ready) {
    if (ms == 0) return false;
    // A word that is ready at the first look (the block free again, as it nearly always is) costs
    // no clock read, nor does one ready within the first slice: the clock is first read when that
    // slice has run out, and the slice counts as the time it was given.
    if (ready(0)) return true;
    uint32_t start = 0;
    bool timing = false;
    for (uint32_t elapsed = 0; elapsed < ms;) {
        const uint32_t slice = std::min(kShmLivenessSliceMs, ms - elapsed);
        if (ready(slice)) return true;
        if (!ServerAlive(s)) {
            pp::DebugLog("shared memory: the server has gone\n");
            return false;
        }
        const uint32_t now = pp::MonotonicMs();
        if (!timing) {
            timing = true;
            start = now - slice;
        }
        elapsed = now - start;
    }
    return false;
}

// Takes "SERVER_BUSY"; a time-out marks the channel dead. A holder that died with the mutex
// held is reported by the robust mutex and the lock is then ours. Either way the block is ours
// only once a request that an earlier holder left with the server (one that died, or one that
// gave up waiting) is answered: the request event stays set until the reply is written.
bool LockBusy(ShmChannelState& s, uint32_t ms) {
    switch (s.busy.Lock(ms, kBusyLeaseMs)) {
        case pp::NamedLease::LockResult::Ok:
            break;
        case pp::NamedLease::LockResult::TakenOver:
            pp::DebugLog("shared memory: previous holder of SERVER_BUSY died or is stopped; taking it over\n");
            break;
        case pp::NamedLease::LockResult::Timeout:
            s.dead = true;
            return false;
        case pp::NamedLease::LockResult::Error:
            return false;
    }
    if (WaitWhileServerAlive(s, ms, [&](uint32_t slice) { return s.clientToServer.WaitUntil(false, slice); }))
        return true;
    s.dead = true;
    s.busy.Unlock();
    return false;
}

// Writes a request into the area of this client's turn: `write` runs only while the turn is still
// this client's, and a client stopped and taken over meanwhile writes nothing (one taken over
// while `write` runs finishes into its own area, which nobody reads). The area, where the reply
// comes too; null (the channel marked dead, the turn given up) when the turn was lost or `write`
// failed.
template <class Write>
uint8_t* WriteRequest(ShmChannelState& s, Write write) {
    if (s.turnTakenHook.load(std::memory_order_relaxed) != nullptr) {
        if (void (*hook)() = s.turnTakenHook.exchange(nullptr)) hook();
    }
    uint32_t area = 0;
    if (!s.busy.BeginWrite(&area)) {
        s.dead = true;
        return nullptr;
    }
    uint8_t* b = static_cast<uint8_t*>(s.areas[area].Data());
    if (s.writingHook.load(std::memory_order_relaxed) != nullptr) {
        if (void (*hook)() = s.writingHook.exchange(nullptr)) hook();
    }
    const bool written = write(b);
    if (!s.busy.EndWrite() || !written) {
        if (written) s.dead = true;
        s.busy.Unlock();
        return nullptr;
    }
    return b;
}

// Waits up to `slice` for the answer to this client's own request. A reply signal for another
// request (one left by a client that gave up, or the answer to a holder that lost its turn) is
// passed over; one taken while this client lost its turn is given back to the holder it is for.
bool WaitForAnswer(ShmChannelState& s, uint32_t slice, pp::NamedEvent::WaitHint& hint) {
    while (!s.busy.Answered()) {
        if (!s.serverToClient.Wait(slice, hint)) return s.busy.Answered();
        if (s.busy.Answered()) return true;
        if (!s.busy.StillHeld()) {
            s.serverToClient.Set();
            return false;
        }
    }
    return true;
}

// Sends the request in the block and waits for the reply; the caller holds the mutex. True
// with the mutex still held; false after releasing it. A time-out, or the server's end, marks
// the channel dead. `hint` says how long the reply is expected to take (from the first look on),
// and takes how long it took.
bool Exchange(ShmChannelState& s, bool keep, pp::NamedEvent::WaitHint& hint) {
    if (!keep && s.dead) {
        s.busy.Unlock();
        return false;
    }
    // A client that was stopped may have lost its turn: the block is another client's now.
    if (!s.busy.StillHeld()) {
        s.dead = true;
        return false;
    }
    s.clientToServer.Set();
    const auto replied = [&](uint32_t slice) {
        const bool got = WaitForAnswer(s, slice, hint);
        if (slice != 0) hint.expectUs = 0;  // the next slice begins after the expected end
        return got;
    };
    if (!WaitWhileServerAlive(s, s.timeoutMs, replied)) {
        s.dead = true;
        s.busy.Unlock();
        return false;
    }
    return true;
}

// Marks a request as one whose reply may come into its connection's slot (when the server has
// slots), and clears the parked mark the server would set.
void MarkCanWait(const ShmChannelState& s, uint8_t* area) {
    area[kShmWaitFlagOffset] = s.slots.IsOpen() ? kShmCanWaitInSlot : 0;
    area[kShmParkedOffset] = 0;
}

// The server answered that the reply comes into a slot (the request waits for its connection's turn
// at the chain, or runs long): the block is given up, and the client sleeps until the reply is in
// the slot (or the server has gone, or the time-out), then reads it from there. False without a
// usable reply; a time-out marks the channel dead, as one in the block does.
bool AwaitSlot(ShmChannelState& s, const uint8_t* b, const RecordCodec& out, void* outRec) {
    const uint32_t slot = LoadLE32(b + kShmRecordOffset);
    const uint32_t want = ShmSlotAnswered(LoadLE32(b + kShmRecordOffset + 4));
    const bool held = s.busy.StillHeld();
    s.busy.Unlock();
    if (!held || slot >= kShmSlots) {
        s.dead = true;
        return false;
    }
    uint8_t* at = static_cast<uint8_t*>(s.slots.Data()) + size_t{slot} * kShmSlotBytes;
    const auto& word = *reinterpret_cast<const std::atomic<uint32_t>*>(at);
    if (!WaitWhileServerAlive(s, s.timeoutMs, [&](uint32_t slice) { return pp::WaitSharedWord(word, want, slice); })) {
        s.dead = true;
        return false;
    }
    const uint8_t* area = at + kShmSlotHeaderBytes;
    ShmPrefetchMessage(area, kShmSlotAreaBytes);
    const bool ok = ShmRead(out, area, kShmSlotAreaBytes, outRec);
    // What was read is the reply only when the slot still holds it (not yet another request's).
    if (word.load(std::memory_order_acquire) != want) {
        if (ok) FreeRecord(out, outRec);
        std::memset(outRec, 0, out.size);
        return false;
    }
    return ok;
}

}  // namespace

ShmChannel::ShmChannel() : s_(std::make_unique<ShmChannelState>()) {}

ShmChannel::~ShmChannel() { Close(); }

int ShmChannel::Open() {
    ShmChannelState& s = *s_;
    std::unique_lock lock(s.objects);
    CloseObjectsLocked(s);
    s.timeoutMs = kShmBusyTimeoutMs;
    // The server creates and removes the channel's objects; a client only opens them.
    bool ok = s.serverToClient.Open(kShmServerToClientEvent) && s.clientToServer.Open(kShmClientToServerEvent) &&
              s.busy.Open(kShmBusyMutex) && s.alive.Open(kShmServerAliveMutex);
    for (size_t i = 0; ok && i < kShmAreas; ++i) ok = s.areas[i].Open(kShmAreaNames[i], kShmBlockSize);
    // An older server has no reply slots: every reply then comes in the block.
    if (ok) (void)s.slots.Open(kShmSlotsName, kShmSlotsSize);
    if (!ok) {
        pp::DebugLog("shared memory: cannot open the channel\n");
        CloseObjectsLocked(s);
        return 1;
    }
    // The client sets the request event: its waits spin only while the server runs elsewhere.
    pp::NamedEvent::Pair(s.clientToServer, s.serverToClient);
    s.open = true;
    s.dead = false;
    return 0;
}

void ShmChannel::Close() {
    ShmChannelState& s = *s_;
    std::unique_lock lock(s.objects);
    CloseObjectsLocked(s);
    s.timeoutMs = kShmBusyTimeoutMs;
}

void ShmChannel::SetTimeout(uint32_t seconds) { s_->timeoutMs = seconds * 1000u; }
void ShmChannel::SetTimeoutMsForTesting(uint32_t ms) { s_->timeoutMs = ms; }
uint32_t ShmChannel::TimeoutMs() const { return s_->timeoutMs; }
void ShmChannel::SetTurnTakenHookForTesting(void (*hook)()) { s_->turnTakenHook = hook; }
void ShmChannel::SetWritingHookForTesting(void (*hook)()) { s_->writingHook = hook; }

bool ShmChannel::IsOpen() const {
    std::shared_lock lock(s_->objects);
    return s_->open;
}

bool ShmChannel::IsDead() const { return s_->dead; }

bool ShmChannel::Probe(uint32_t* version) {
    ShmChannelState& s = *s_;
    std::shared_lock lock(s.objects);
    if (!s.open || s.dead) return false;
    if (!LockBusy(s, s.timeoutMs)) return false;
    uint8_t* b = WriteRequest(s, [](uint8_t* area) {
        ShmSetOperation(area, kShmProbeOperation);
        std::memset(area + kShmRecordOffset, 0, 3);
        return true;
    });
    if (b == nullptr) return false;
    pp::NamedEvent::WaitHint hint;
    if (!Exchange(s, false, hint)) return false;
    uint32_t v = 0;
    if (!ShmIsProbeReply(b, &v) || !s.busy.StillHeld()) v = 0;
    s.busy.Unlock();
    if (version) *version = v;
    return true;
}

bool ShmChannel::Request(uint32_t procedure, const RecordCodec& in, const void* inRec, const RecordCodec& out,
                         void* outRec) {
    ShmChannelState& s = *s_;
    std::memset(outRec, 0, out.size);
    const bool recovery = procedure == kProcGetDriverDetails;
    uint32_t lockMs = s.timeoutMs;
    if (procedure == kProcOpenConnection) {
        s.timeoutMs = kShmOpenConnectionTimeoutMs;  // stays until set again
        lockMs = kShmOpenConnectionTimeoutMs;
    }
    if (!recovery && s.dead) return false;
    if (procedure == kProcCloseConnection) {
        s.timeoutMs = kShmBusyTimeoutMs;
        lockMs = kShmBusyTimeoutMs;
    }

    std::shared_lock lock(s.objects);
    if (!s.open) return false;
    if (!LockBusy(s, lockMs)) return false;
    uint8_t* b = WriteRequest(s, [&](uint8_t* area) {
        ShmSetOperation(area, static_cast<uint8_t>(procedure));
        MarkCanWait(s, area);
        return ShmWrite(in, area, kShmBlockSize, inRec);
    });
    if (b == nullptr) return false;
    const uint64_t kind = ReplyTimes::KindOf(b);
    pp::NamedEvent::WaitHint hint{s.replyTimes.Expected(kind)};
    if (!Exchange(s, recovery, hint)) return false;
    if (s.slots.IsOpen() && b[kShmParkedOffset] == kShmParkedReply) return AwaitSlot(s, b, out, outRec);
    s.replyTimes.Took(kind, hint.tookUs);
    ShmPrefetchMessage(b, kShmBlockSize);
    // The reply image is read field by field; every count is checked against its maximum
    // and the block before anything is copied.
    bool ok = ShmRead(out, b, kShmBlockSize, outRec);
    // What was read is the reply only when the turn was still this client's after reading it.
    if (!s.busy.StillHeld()) {
        std::memset(outRec, 0, out.size);
        s.dead = true;
        return false;
    }
    s.busy.Unlock();
    if (procedure == kProcCloseConnection) s.timeoutMs = kShmBusyTimeoutMs;
    if (recovery && ok) s.dead = false;
    if (!ok) pp::DebugLog("shared memory: malformed reply to procedure %u\n", procedure);
    return ok;
}

}  // namespace pp::local
