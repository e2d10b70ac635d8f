#include "server/engine/ring.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/thread.h"
#include "server/engine/engine.h"

namespace engine {
namespace {

using Session = RingSession;

std::shared_ptr<Session> Current(Engine& eng) {
    std::lock_guard<std::mutex> l(eng.ring().sessionMutex);
    return eng.ring().session;
}

// Replaces the current session (under the hardware section). The one replaced is freed here, or
// by its worker when that is still stuck in a driver call.
void SetCurrent(Engine& eng, std::shared_ptr<Session> s) {
    RingState& r = eng.ring();
    std::shared_ptr<Session> replaced;
    {
        std::lock_guard<std::mutex> l(r.sessionMutex);
        replaced = std::move(r.session);
        r.session = std::move(s);
        r.live.store(r.session.get(), std::memory_order_release);
    }
}

// The current session as the ring calls under the hardware section see it: read without a lock,
// and valid while the caller holds the section, since only an open or close under it replaces the
// session.
Session* ThreadView(Engine& eng) { return eng.ring().live.load(std::memory_order_acquire); }

uint64_t Value40(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 4; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Publishes the read index and wakes whoever waits for the ring to empty. The store and the look
// at the sleepers are sequentially consistent, as are a sleeper's count and its look at the index
// (under `m`): either the publisher sees the sleeper, or the sleeper sees the new index.
void Publish(Session& s, uint32_t r) {
    s.read.store(r, std::memory_order_seq_cst);
    if (s.emptyWaiters.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> l(s.m); }
    s.doneCv.notify_all();
}

// After a failed poll the entries up to the next marker are dropped unsent; returns the first
// entry still to run and leaves in `n` how many remain.
uint32_t SkipDiscarded(Session& s, uint32_t r, uint32_t* n) {
    while (*n > 0 && s.discarding) {
        if (s.ring[r * 8 + 5] == kOpMarker) s.discarding = false;
        r = (r + 1) & 0xFF;
        --*n;
    }
    Publish(s, r);
    return r;
}

// What the worker does with one entry once the unit has run it.
void CompleteEntry(Session& s, uint32_t slot) {
    const uint8_t* e = &s.ring[slot * 8];
    switch (e[5]) {
        case kOpRead8Deferred:
            if (!s.discarding && s.dest[slot]) *s.dest[slot] = static_cast<uint8_t>(e[0] >> (e[7] & 7));
            break;
        case kOpRead40Deferred:
            if (!s.discarding && s.dest[slot]) {
                if (e[7] == 0) {
                    std::memcpy(s.dest[slot], e, 5);  // unshifted: the captured bytes as they are
                } else {
                    uint64_t v = Value40(e) >> (e[7] < 64 ? e[7] : 63);
                    for (int b = 0; b < 5; ++b) s.dest[slot][b] = static_cast<uint8_t>(v >> (8 * b));
                }
            }
            break;
        case kOpScan:
            if (e[2] != 0 && !s.discarding) {
                s.discarding = true;
                std::memcpy(s.scanRecord, s.side[slot], sizeof s.scanRecord);
                s.scanError = true;
            }
            break;
        case kOpMarker:
            s.discarding = false;
            break;
        default:
            break;
    }
}

// The caller holds `consumer`.
void RunPending(Session& s) {
    for (;;) {
        const uint32_t w = s.write.load(std::memory_order_acquire);
        uint32_t r = s.read.load(std::memory_order_relaxed);
        if (r == w) return;
        uint32_t n = (w - r) & 0xFF;
        if (s.discarding) {
            r = SkipDiscarded(s, r, &n);
            if (n == 0) continue;
        }
        s.inDriverCall.store(true, std::memory_order_release);
        const int rc = s.driver->RunBatch(static_cast<uint8_t>(r), static_cast<uint8_t>(n), s.ring);
        s.inDriverCall.store(false, std::memory_order_release);
        // One consumer at a time (under `consumer`): a plain increment, no locked add per batch.
        s.batches.store(s.batches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (rc != 0) s.driverFailed = true;
        for (uint32_t i = 0; i < n; ++i) CompleteEntry(s, (r + i) & 0xFF);
        Publish(s, (r + n) & 0xFF);
    }
}

// The worker's last pass. Whatever was queued before the close was already answered as done: it
// still goes to the unit (a closing connection's last scans, e.g. the restart). The worker gives
// up `consumer` only once it counts as gone, so no producer runs entries on the device the close
// is about to shut. Returns whether the worker closes the device itself.
bool FinishWorker(Session& s) {
    std::lock_guard<std::mutex> c(s.consumer);
    if (!s.driverFailed) RunPending(s);
    std::lock_guard<std::mutex> l(s.m);
    s.alive = false;
    s.exited = true;
    return s.closeOnExit;
}

// The ring stayed empty through a run of polls: the worker sleeps until a producer or a close
// wakes it. The worker says so, then passes the process fence and looks at the ring again; a
// producer publishes its entry, then looks whether the worker rests (PublishEntry): one of the two
// sees the other. False, without a rest, when the system has no process fence.
bool RestUntilWork(Session& s, std::unique_lock<std::mutex>& l) {
    s.resting.store(true, std::memory_order_relaxed);
    const bool fenced = pp::ProcessFence();
    if (fenced && s.Pending() == 0) s.workCv.wait(l, [&] { return s.workSignal || s.stop; });
    s.resting.store(false, std::memory_order_relaxed);
    return fenced;
}

void WorkerMain(std::shared_ptr<Session> s) {
    pthread_setname_np(pthread_self(), "pp-hw-worker");
    uint32_t emptyPolls = 0;  // polls in a row that timed out and found the ring empty
    for (;;) {
        {
            std::unique_lock<std::mutex> l(s->m);
            const auto woken = [&] { return s->workSignal || s->stop; };
            bool looked = emptyPolls >= kWorkerPollsBeforeRest && RestUntilWork(*s, l);
            if (!looked) looked = s->workCv.wait_for(l, std::chrono::milliseconds(kWorkerPollMs), woken);
            s->workSignal = false;
            if (s->stop) break;
            emptyPolls = !looked && s->Pending() == 0 ? emptyPolls + 1 : 0;
        }
        {
            std::lock_guard<std::mutex> c(s->consumer);
            RunPending(*s);
        }
        { std::lock_guard<std::mutex> l(s->m); }
        s->doneCv.notify_all();
    }
    const bool closeHere = FinishWorker(*s);
    s->doneCv.notify_all();
    if (closeHere) {
        std::lock_guard<std::mutex> l(s->consumer);
        s->driver->Close();
        s->driver.reset();
    }
}

void WakeWorker(Session& s) {
    std::lock_guard<std::mutex> l(s.m);
    s.workSignal = true;
    s.workCv.notify_one();
}

bool SyncSession(Session& s);

// Claims the next slot; returns its index or -1 when the entry must be dropped. Only a full ring
// waits: it is emptied first (the producer is the only writer of the write index).
int Claim(Engine& eng, Session*& out) {
    out = ThreadView(eng);
    if (!out || !out->alive.load(std::memory_order_acquire)) return -1;
    if (out->Full() && !SyncSession(*out)) return -1;
    return static_cast<int>(out->write.load(std::memory_order_relaxed));
}

// A worker that rests polls no more: the entry wakes it (see RestUntilWork; this is the frequent
// side of the fence, a compiler barrier between the store and the look).
void PublishEntry(Session& s, int slot) {
    s.write.store((static_cast<uint32_t>(slot) + 1) & 0xFF, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (s.resting.load(std::memory_order_relaxed)) WakeWorker(s);
}

// A queueing call's answer, from the session its claim looked at: false once the driver failed.
bool DriverOk(const Session* s) { return !s || !s->driverFailed.load(std::memory_order_relaxed); }

uint8_t* Entry(Session& s, int slot, uint8_t op, uint8_t command, uint8_t extra) {
    uint8_t* e = &s.ring[slot * 8];
    // Byte stores: a head gathered on the stack and copied as one word would be read back before
    // its bytes reached memory, which stalls the store.
    std::memset(e, 0, 5);
    e[5] = op;
    e[6] = command;
    e[7] = extra;
    s.dest[slot] = nullptr;
    return e;
}

// Claims a slot, writes the entry's head, lets `fill` complete the entry and publishes it; a
// dropped entry is not filled. Answers as every queueing call does (see ring.h).
template <class Fill>
bool QueueEntry(Engine& eng, uint8_t op, uint8_t command, uint8_t extra, Fill fill) {
    Session* s;
    const int slot = Claim(eng, s);
    if (slot >= 0) {
        fill(*s, slot, Entry(*s, slot, op, command, extra));
        PublishEntry(*s, slot);
    }
    return DriverOk(s);
}

constexpr auto kNothingMore = [](Session&, int, uint8_t*) {};

// Runs the pending entries on the calling thread (the producer) when the worker is idle: the
// ring is then emptied without waking anybody. False when the worker is busy with them, or gone.
bool RunHere(Session& s) {
    std::unique_lock<std::mutex> c(s.consumer, std::try_to_lock);
    if (!c.owns_lock() || !s.alive.load(std::memory_order_acquire)) return false;
    RunPending(s);
    return true;
}

// Empties the ring: runs it here when the worker is idle; while the worker is busy with it (after
// a kick) watches it for a bounded while, taking over as soon as the worker lets go, and only
// then sleeps until the worker is done. The watch offers the processor to others now and then
// (the worker may be waiting for this very one). False when the worker stopped with entries
// pending.
// The watch's bound is measured from its first offer of the processor: a flush that finds the
// worker idle (the common case) reads no clock.
bool SyncSession(Session& s) {
    std::chrono::steady_clock::time_point spinEnd{};
    bool watching = false;
    for (unsigned i = 0; s.Pending() != 0 && s.alive.load(std::memory_order_acquire); ++i) {
        if (RunHere(s)) continue;
        if ((i & 15) != 15) {
            pp::CpuRelax();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!watching) {
            watching = true;
            spinEnd = now + std::chrono::microseconds(kSyncSpinUs);
        }
        if (now < spinEnd) {
            std::this_thread::yield();
            continue;
        }
        std::unique_lock<std::mutex> l(s.m);
        s.workSignal = true;
        s.workCv.notify_one();
        s.emptyWaiters.fetch_add(1, std::memory_order_seq_cst);
        s.doneCv.wait(l, [&] {
            return s.write.load(std::memory_order_seq_cst) == s.read.load(std::memory_order_seq_cst) || !s.alive;
        });
        s.emptyWaiters.fetch_sub(1, std::memory_order_seq_cst);
        break;
    }
    return s.Pending() == 0;
}

}  // namespace

void SetHwPortOpener(Engine& eng, HwPortOpener opener) {
    std::lock_guard<std::mutex> l(eng.ring().openerMutex);
    eng.ring().opener = std::move(opener);
}

bool Ring_Reserve(Engine& eng) {
    Session* s;
    return Claim(eng, s) >= 0;
}

bool Ring_QueueCommand(Engine& eng, uint8_t command) { return QueueEntry(eng, kOpCommand, command, 0, kNothingMore); }

bool Ring_QueueWrite8(Engine& eng, uint8_t command, uint8_t value) {
    return QueueEntry(eng, kOpWrite8, command, 0, [&](Session&, int, uint8_t* e) { e[0] = value; });
}

bool Ring_QueueWrite16(Engine& eng, uint8_t command, uint16_t value) {
    return QueueEntry(eng, kOpWrite16, command, 0, [&](Session&, int, uint8_t* e) {
        e[0] = static_cast<uint8_t>(value);
        e[1] = static_cast<uint8_t>(value >> 8);
    });
}

bool Ring_QueueWrite40(Engine& eng, uint8_t command, const uint8_t value[5]) {
    return QueueEntry(eng, kOpWrite40, command, 0, [&](Session&, int, uint8_t* e) { std::memcpy(e, value, 5); });
}

bool Ring_Read8(Engine& eng, uint8_t command, uint8_t* out) {
    Session* s;
    int slot = Claim(eng, s);
    if (slot < 0) return false;
    Entry(*s, slot, kOpRead8, command, 0);
    PublishEntry(*s, slot);
    if (!SyncSession(*s)) return false;
    *out = s->ring[slot * 8];
    return true;
}

bool Ring_Read40(Engine& eng, uint8_t command, uint8_t out[5]) {
    Session* s;
    int slot = Claim(eng, s);
    if (slot < 0) return false;
    Entry(*s, slot, kOpRead40, command, 0);
    PublishEntry(*s, slot);
    if (!SyncSession(*s)) return false;
    std::memcpy(out, &s->ring[slot * 8], 5);
    return true;
}

bool Ring_QueueScan(Engine& eng, uint8_t command, uint8_t byte0, uint8_t byte1, uint32_t sideA, uint32_t sideB,
                    uint32_t sideC, uint16_t word) {
    return QueueEntry(eng, kOpScan, command, 0, [&](Session& s, int slot, uint8_t* e) {
        e[0] = byte0;
        e[1] = byte1;
        e[3] = static_cast<uint8_t>(word);
        e[4] = static_cast<uint8_t>(word >> 8);
        s.side[slot][0] = sideA;
        s.side[slot][1] = sideB;
        s.side[slot][2] = sideC;
    });
}

bool Ring_QueueMarker(Engine& eng) { return QueueEntry(eng, kOpMarker, 0, 0, kNothingMore); }

bool Ring_QueueRead8Deferred(Engine& eng, uint8_t command, uint8_t shift, uint8_t* destination) {
    return QueueEntry(eng, kOpRead8Deferred, command, shift,
                      [&](Session& s, int slot, uint8_t*) { s.dest[slot] = destination; });
}

bool Ring_QueueRead40Deferred(Engine& eng, uint8_t command, uint8_t shift, uint8_t destination[5]) {
    return QueueEntry(eng, kOpRead40Deferred, command, shift,
                      [&](Session& s, int slot, uint8_t*) { s.dest[slot] = destination; });
}

bool Ring_Sync(Engine& eng) {
    Session* s = ThreadView(eng);
    if (!s) return false;
    return SyncSession(*s);
}

bool Ring_Flush(Engine& eng) {
    Session* s = ThreadView(eng);
    if (!s || s->Pending() == 0) return true;
    return SyncSession(*s);
}

// The kick and the count are asked for outside the hardware section too (the service's kick after a
// call): they hold a reference to the session they look at.
void Ring_Kick(Engine& eng) {
    const std::shared_ptr<Session> s = Current(eng);
    if (!s || s->Pending() == 0) return;
    WakeWorker(*s);
}

uint32_t Ring_PendingCount(Engine& eng) {
    const std::shared_ptr<Session> s = Current(eng);
    return s ? s->Pending() : 0;
}

bool Ring_GetScanError(Engine& eng, uint32_t* a, uint32_t* b, uint32_t* c) {
    Session* s = ThreadView(eng);
    if (!s || !s->scanError.load()) return false;
    if (a) *a = s->scanRecord[0];
    if (b) *b = s->scanRecord[1];
    if (c) *c = s->scanRecord[2];
    return true;
}

// Only a failed poll sets the flag, so most runs find it clear and store nothing: a locked store
// here would wait for every store of the batch just run. The flush leaves no consumer running.
void Ring_ClearScanError(Engine& eng) {
    Ring_Flush(eng);
    Session* s = ThreadView(eng);
    if (s && s->scanError.load(std::memory_order_relaxed)) s->scanError.store(false, std::memory_order_release);
}

bool Ring_WorkerRunning(Engine& eng) {
    Session* s = ThreadView(eng);
    return s && s->alive.load(std::memory_order_acquire);
}

bool Ring_DriverFailed(Engine& eng) {
    Session* s = ThreadView(eng);
    return s && s->driverFailed.load(std::memory_order_relaxed);
}

uint64_t Ring_BatchCalls(Engine& eng) {
    Session* s = ThreadView(eng);
    return s ? s->batches.load() : 0;
}

int Driver_Open(Engine& eng) {
    if (Current(eng)) Driver_Close(eng);
    auto s = std::make_shared<Session>();
    HwPortOpener opener;
    {
        std::lock_guard<std::mutex> l(eng.ring().openerMutex);
        opener = eng.ring().opener;
    }
    int rc = opener ? opener(s->driver) : ENODEV;
    if (rc != 0 || !s->driver) return rc != 0 ? rc : ENODEV;
    s->alive = true;
    try {
        s->thread = std::thread(WorkerMain, s);
    } catch (const std::system_error& e) {
        s->alive = false;
        s->driver->Close();
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    SetCurrent(eng, std::move(s));
    return 0;
}

int Driver_Close(Engine& eng) {
    std::shared_ptr<Session> s = Current(eng);
    if (!s) return 0;
    {
        std::unique_lock<std::mutex> l(s->m);
        s->stop = true;
        s->workCv.notify_all();
        // A worker that is not in a driver call ends as soon as it runs: on a busy machine that
        // can take a while, and a close that gave up then would leave the device open for the
        // next open. Only one driver call that lasts through a whole bound counts as stuck.
        bool ended = false;
        bool wasInCall = s->inDriverCall.load(std::memory_order_acquire);
        uint64_t lastBatches = s->batches.load(std::memory_order_relaxed);
        for (;;) {
            ended = s->doneCv.wait_for(l, std::chrono::milliseconds(kWorkerStopWaitMs), [&] { return s->exited; });
            if (ended) break;
            const bool inCall = s->inDriverCall.load(std::memory_order_acquire);
            const uint64_t batches = s->batches.load(std::memory_order_relaxed);
            if (wasInCall && inCall && batches == lastBatches) break;
            wasInCall = inCall;
            lastBatches = batches;
        }
        if (!ended) {
            // The worker is stuck in a driver call: it closes the device itself when the call
            // returns, and nothing it uses is freed before that.
            s->closeOnExit = true;
            l.unlock();
            if (Current(eng) == s) SetCurrent(eng, nullptr);
            return 0;
        }
    }
    if (s->thread.joinable()) s->thread.join();
    int rc;
    {
        std::lock_guard<std::mutex> l(s->consumer);
        rc = s->driver ? s->driver->Close() : 0;
    }
    if (rc != 0) return rc;  // the handle is kept
    if (Current(eng) == s) SetCurrent(eng, nullptr);
    return 0;
}

bool Driver_IsOpen(Engine& eng) { return Current(eng) != nullptr; }

int Driver_GetPortTable(Engine& eng, uint8_t out[kPortTableBytes]) {
    std::shared_ptr<Session> s = Current(eng);
    if (!s || !s->driver) return EBADF;
    std::lock_guard<std::mutex> l(s->consumer);
    return s->driver->GetPortTable(out);
}

int Driver_SelectPort(Engine& eng, uint32_t portIndex, uint32_t mode) {
    std::shared_ptr<Session> s = Current(eng);
    if (!s || !s->driver) return EBADF;
    std::lock_guard<std::mutex> l(s->consumer);
    return s->driver->SelectPort(portIndex, mode);
}

int Driver_GetUnitInfo(Engine& eng, uint8_t out[kUnitInfoBytes]) {
    std::shared_ptr<Session> s = Current(eng);
    if (!s || !s->driver) return EBADF;
    std::lock_guard<std::mutex> l(s->consumer);
    return s->driver->GetUnitInfo(out);
}

}  // namespace engine
