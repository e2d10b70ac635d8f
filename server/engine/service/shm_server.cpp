#include "server/engine/service/shm_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/process_watch.h"
#include "platform/shm.h"
#include "platform/thread.h"
#include "protocol/tapop.h"
#include "server/engine/chain_hold.h"
#include "server/engine/connections.h"
#include "server/engine/errors.h"
#include "server/engine/macro_runner.h"
#include "server/engine/notify.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/service/service.h"
#include "server/engine/startup.h"
#include "server/engine/sync_start.h"

namespace engine::service {

// A request that waits for its connection's turn at the chain (parked), answered in the
// connection's reply slot when it has run again, or after kParkedCallMs busy after all. Its decoded
// record keeps its counted arrays until then.
struct ParkedRequest {
    uint8_t op = 0;
    uint32_t client = 0;  // the thread that sent it (a client gone is passed over)
    uint32_t connectId = 0;
    uint32_t ticket = 0;
    uint32_t untilMs = 0;
    alignas(16) unsigned char args[512] = {};
};

// The request the thread serves outside a gap: the block is its client's until it is answered, or
// until it is detached (its client then waits in its reply slot and the block serves others).
struct Serving {
    uint8_t* block = nullptr;
    size_t size = 0;
    uint32_t turn = 0;
    bool canWait = false;
    int32_t connectId = -1;
    bool blockFree = false;  // answered or detached: calls may be served in the gaps of its run
    uint32_t ticket = 0;     // detached: the ticket its reply goes into the slot with
};

// The channel's objects belong to the server: it makes them fresh at start-up (whatever a server
// that crashed left behind is removed first) and removes them when it stops. Clients only open
// them, the mutex "SERVER_BUSY" included.
struct ShmServer {
    pp::NamedEvent serverToClient;
    pp::NamedEvent clientToServer;
    pp::NamedLease busy;   // SERVER_BUSY: the clients' turn at the block
    pp::NamedMutex alive;  // held by the thread while it serves
    // The request areas; area 0 is "POLYPROBE_DATA_BUFFER". A request is served in (and answered
    // into) the area its holder's turn names.
    std::array<pp::SharedMemory, pp::tapop::kShmAreas> areas;
    pp::SharedMemory slots;  // the reply slots, one per connection id
    pp::Thread thread;
    pp::Event started{true, false};
    std::atomic<bool> serving{false};
    std::atomic<bool> stop{false};
    std::atomic<std::thread::id> threadId{};
    std::atomic<size_t> parkedCount{0};
    // The thread's own: the parked requests, the slots they (or a detached run) hold, the request
    // it serves outside a gap.
    std::deque<std::unique_ptr<ParkedRequest>> parked;
    std::array<bool, pp::tapop::kShmSlots> slotTaken{};
    uint32_t nextTicket = 0;
    Serving* current = nullptr;
    // The client of each connection the block serves: the thread that last named it and its
    // process, which the watch tells the end of. A process that ends lets its connections go at
    // once (ForgetEndedClients), whether it held the block, waited for it or waited in its slot.
    std::array<uint32_t, pp::tapop::kShmSlots> clientThread{};
    std::array<uint32_t, pp::tapop::kShmSlots> clientProcess{};
    std::unique_ptr<pp::ProcessWatch> watch;
    std::mutex endedMutex;        // guards `ended`, which the watch's thread fills
    std::vector<uint32_t> ended;  // processes ended since the thread last looked
};

namespace {

// The peer key of the block's clients: the server's own user.
const std::string& OwnUserPeer() {
    static const std::string key = LocalUserPeer(geteuid());
    return key;
}

constexpr uint32_t kStopWaitMs = 1000;

// A channel that cannot be made is said on stderr: the server then serves RPC only.
bool Made(bool ok, const char* name, const std::string& error) {
    if (!ok) std::fprintf(stderr, "no shared-memory channel: cannot create %s: %s\n", name, error.c_str());
    return ok;
}

bool CreateObjects(ShmServer& s) {
    using namespace pp::tapop;
    static_assert(kShmAreas == pp::NamedLease::kAreas, "one request area per area of the lease");
    for (const char* name : {kShmServerToClientEvent, kShmClientToServerEvent, kShmBusyMutex, kShmServerAliveMutex})
        pp::SharedMemory::Unlink(name);
    for (const char* name : kShmAreaNames) pp::SharedMemory::Unlink(name);
    bool made = Made(s.serverToClient.Create(kShmServerToClientEvent, false, false) && s.serverToClient.Created(),
                     kShmServerToClientEvent, s.serverToClient.Error()) &&
                Made(s.clientToServer.Create(kShmClientToServerEvent, false, false) && s.clientToServer.Created(),
                     kShmClientToServerEvent, s.clientToServer.Error()) &&
                Made(s.busy.Create(kShmBusyMutex) && s.busy.Created(), kShmBusyMutex, s.busy.Error()) &&
                Made(s.alive.Create(kShmServerAliveMutex) && s.alive.Created(), kShmServerAliveMutex, s.alive.Error());
    for (size_t i = 0; made && i < kShmAreas; ++i)
        made = Made(s.areas[i].Create(kShmAreaNames[i], kShmBlockSize, true) && s.areas[i].Size() >= kShmBlockSize,
                    kShmAreaNames[i], s.areas[i].Error());
    pp::SharedMemory::Unlink(kShmSlotsName);
    return made && Made(s.slots.Create(kShmSlotsName, kShmSlotsSize, true) && s.slots.Size() >= kShmSlotsSize,
                        kShmSlotsName, s.slots.Error());
}

// ---- Reply slots ----

std::atomic<uint32_t>& SlotWord(ShmServer& s, uint32_t slot) {
    auto* at = static_cast<uint8_t*>(s.slots.Data()) + size_t{slot} * pp::tapop::kShmSlotBytes;
    return *reinterpret_cast<std::atomic<uint32_t>*>(at);
}

uint8_t* SlotArea(ShmServer& s, uint32_t slot) {
    return static_cast<uint8_t*>(s.slots.Data()) + size_t{slot} * pp::tapop::kShmSlotBytes +
           pp::tapop::kShmSlotHeaderBytes;
}

// Takes the connection's slot for a request whose reply will come there: its ticket, written into the
// block as the answer the client sees now (the slot and the ticket). False when the slot is taken.
bool TakeSlot(ShmServer& s, uint32_t connectId, uint8_t* block, uint32_t* ticket) {
    if (connectId >= pp::tapop::kShmSlots || s.slotTaken[connectId]) return false;
    s.slotTaken[connectId] = true;
    s.nextTicket = (s.nextTicket + 1) & 0x7FFFFFFFU;
    if (s.nextTicket == 0) s.nextTicket = 1;
    *ticket = s.nextTicket;
    SlotWord(s, connectId).store(pp::tapop::ShmSlotPending(*ticket), std::memory_order_release);
    block[pp::tapop::kShmParkedOffset] = pp::tapop::kShmParkedReply;
    pp::tapop::StoreLE32(block + pp::tapop::kShmRecordOffset, connectId);
    pp::tapop::StoreLE32(block + pp::tapop::kShmRecordOffset + 4, *ticket);
    return true;
}

// The reply of a request that waited in its slot goes there, and its client wakes.
void AnswerInSlot(ShmServer& s, uint32_t connectId, uint32_t ticket, const pp::tapop::ProcedureInfo& info,
                  const void* result) {
    uint8_t* area = SlotArea(s, connectId);
    std::memset(area, 0, pp::tapop::kShmBulkOffset);
    if (!pp::tapop::ShmWrite(*info.out, area, pp::tapop::kShmSlotAreaBytes, result)) {
        TAPOp_Error err = pp::tapop::kErrBadParameter;
        std::memcpy(area + pp::tapop::kShmRecordOffset + ResultErrorOffset(info.number), &err, sizeof err);
    }
    std::atomic<uint32_t>& word = SlotWord(s, connectId);
    word.store(pp::tapop::ShmSlotAnswered(ticket), std::memory_order_release);
    pp::WakeSharedWord(word);
    s.slotTaken[connectId] = false;
}

bool AnsweredBusy(uint32_t op, const void* result) {
    TAPOp_Error err{};
    std::memcpy(&err, static_cast<const unsigned char*>(result) + ResultErrorOffset(op), sizeof err);
    return err == pp::tapop::kErrBusy;
}

// A request answered busy whose client can wait in its slot is kept (parked) for its connection's
// turn at the chain: the client is answered at once that its reply will come into the slot. Its
// decoded record is the parked request's from now on. False when it is to be answered as it is.
bool Park(Engine& eng, ShmServer& s, uint8_t op, unsigned char* args, Serving& req) {
    if (req.connectId < 0) return false;
    const auto id = static_cast<uint32_t>(req.connectId);
    uint32_t ticket = 0;
    if (!TakeSlot(s, id, req.block, &ticket)) return false;
    auto parked = std::make_unique<ParkedRequest>();
    parked->op = op;
    parked->client = s.busy.HolderThread();
    parked->connectId = id;
    parked->ticket = ticket;
    parked->untilMs = (pp::MonotonicMs() + kParkedCallMs) | 1U;
    std::memcpy(parked->args, args, sizeof parked->args);
    ParkChainWaiter(eng, id);
    s.parked.push_back(std::move(parked));
    s.parkedCount.fetch_add(1);
    return true;
}

// ---- Client processes ----

// The connection a served request leaves to its client: the one it opened, or the one it named
// (-1 when none, or when it closed it).
int32_t ClientConnection(uint8_t op, int32_t named, const void* result) {
    if (op == pp::tapop::kProcOpenConnection) {
        const auto* out = static_cast<const TAPOp_OpenConnectionOut*>(result);
        return out->err == pp::tapop::kOk ? out->connectId : -1;
    }
    return named;
}

// The block's holder (the client of the request just served) is the connection's client now; a
// process not seen before is watched for its end.
void NoteClient(ShmServer& s, uint8_t op, int32_t named, const void* result) {
    if (op == pp::tapop::kProcCloseConnection && named >= 0 && named < static_cast<int32_t>(pp::tapop::kShmSlots)) {
        s.clientThread[named] = 0;
        s.clientProcess[named] = 0;
        return;
    }
    const int32_t id = ClientConnection(op, named, result);
    if (!s.watch || id < 0 || id >= static_cast<int32_t>(pp::tapop::kShmSlots)) return;
    const uint32_t tid = s.busy.HolderThread();
    if (tid == 0 || s.clientThread[id] == tid) return;
    s.clientThread[id] = tid;
    s.clientProcess[id] = pp::ProcessWatch::ProcessOfThread(tid);
    s.watch->Watch(s.clientProcess[id]);
}

// The watch's thread: a client process ended; the serving thread lets its connections go.
void NoteClientEnded(ShmServer& s, uint32_t pid) {
    {
        std::lock_guard<std::mutex> l(s.endedMutex);
        s.ended.push_back(pid);
    }
    s.clientToServer.Set();
}

// The connections of client processes that ended count as silent past the take-over time at once
// (as for a peer that hangs up): a chain one holds goes to whoever waits, and the next request or
// open meets it let go.
void ForgetEndedClients(Engine& eng, ShmServer& s) {
    std::vector<uint32_t> ended;
    {
        std::lock_guard<std::mutex> l(s.endedMutex);
        ended.swap(s.ended);
    }
    for (const uint32_t pid : ended) {
        for (uint32_t id = 0; id < pp::tapop::kShmSlots; ++id) {
            if (s.clientProcess[id] != pid) continue;
            s.clientThread[id] = 0;
            s.clientProcess[id] = 0;
            ConnectionPeerGone(eng, static_cast<int32_t>(id), OwnUserPeer());
            const std::string line = "ConId " + std::to_string(id) + ": its client process " + std::to_string(pid) +
                                     " has ended: the connection is let go\n";
            Notify_LogText(eng, line.c_str(), 1);
        }
    }
}

// Serves the request in req.block through the server procedures. With a server (`s`), a request
// whose client can wait in its slot is parked when answered busy, and a request whose run was
// detached in one of its gaps is answered in its slot; any other is answered in the block.
void ServeRequest(Engine& eng, ShmServer* s, Serving& req) {
    uint8_t* block = req.block;
    const size_t size = req.size;
    if (!block || size < pp::tapop::kShmBulkOffset) return;
    pp::tapop::ShmPrefetchMessage(block, size);  // before the first look at the operation
    uint8_t op = pp::tapop::ShmOperation(block);
    // The flag is the request's: cleared, so a later request of a client that knows nothing of slots
    // is never taken for one.
    req.canWait = s != nullptr && block[pp::tapop::kShmWaitFlagOffset] == pp::tapop::kShmCanWaitInSlot;
    block[pp::tapop::kShmWaitFlagOffset] = 0;
    if (op == pp::tapop::kShmProbeOperation) {
        pp::tapop::ShmWriteProbeReply(block);
        return;
    }
    const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(op);
    if (!info) return;  // no operation, 35, or above 42: the block stays as it is

    alignas(16) unsigned char args[sizeof ParkedRequest::args];
    alignas(16) unsigned char refused[64];
    if (info->in->size > sizeof args || info->out->size > sizeof refused) return;
    // The reader checks every count against its maximum and the block's size.
    if (!pp::tapop::ShmRead(*info->in, block, size, args)) {
        std::memset(refused, 0, sizeof refused);
        TAPOp_Error err = pp::tapop::kErrBadParameter;
        std::memcpy(refused + ResultErrorOffset(op), &err, sizeof err);
        pp::tapop::ShmWrite(*info->out, block, size, refused);
        return;
    }
    req.connectId = ConnectionNamed(op, args);
    // Every client of the block runs on this machine as the server's user: no other user can open
    // the block. The call has result areas of its own: calls run in the gaps of its macro run.
    CallAreas areas;
    void* result = ServerProcedure(eng, op, args, kTransportSharedMemory, OwnUserPeer(), &areas);
    if (s && result) NoteClient(*s, op, req.connectId, result);
    if (result && s && req.canWait && !req.blockFree && AnsweredBusy(op, result) && Park(eng, *s, op, args, req))
        return;
    // The writer puts counted arrays at offset 256 and writes only their presence, never an address.
    if (result && s && req.blockFree && req.ticket != 0)
        AnswerInSlot(*s, static_cast<uint32_t>(req.connectId), req.ticket, *info, result);
    else if (result)
        pp::tapop::ShmWrite(*info->out, block, size, result);
    pp::tapop::FreeRecord(*info->in, args);
}

// A request stays signalled while it is served: the thread holds the request event's signal
// until it has signalled the reply. A client waits for the request event to be clear before it
// writes the block, so a request left by a client that died or gave up is answered (and its
// reply signal is there to be dropped) before the next one is written; a request signalled again
// while one is served is a new request, served next.
//
// Only the request of the client whose turn it is ("SERVER_BUSY"), committed in full, is served,
// and once: a signal from a client that lost its turn while stopped (its request, or the one now
// being written by the next client, is in the block) or a second signal of an answered request
// is passed over without a reply. The request is read from, and answered into, the area its turn
// names: a client stopped in its write and taken over finishes it into an area nobody reads.
// `outside` (not in a gap): the request is the one the thread serves, which its run may detach.
void ServeSignalled(Engine& eng, ShmServer& s, bool outside) {
    uint32_t turn = 0;
    uint32_t area = 0;
    if (!s.busy.CommittedUnanswered(&turn, &area)) {
        s.clientToServer.EndHold();
        return;
    }
    Serving req;
    req.block = static_cast<uint8_t*>(s.areas[area].Data());
    req.size = s.areas[area].Size();
    req.turn = turn;
    Serving* const outer = s.current;
    if (outside) s.current = &req;
    ServeRequest(eng, &s, req);
    s.current = outer;
    if (req.blockFree) return;  // detached: its client was answered then, its reply is in its slot
    s.busy.Answer(turn);
    s.serverToClient.Set();
    s.clientToServer.EndHold();
}

// The request the thread serves gives its block up in a gap of its run: its client is answered that
// its reply will come into its slot, and the block serves the other clients meanwhile.
void Detach(ShmServer& s) {
    Serving* req = s.current;
    if (req == nullptr || req->blockFree || !req->canWait || req->connectId < 0) return;
    uint32_t ticket = 0;
    if (!TakeSlot(s, static_cast<uint32_t>(req->connectId), req->block, &ticket)) return;
    req->ticket = ticket;
    req->blockFree = true;
    s.busy.Answer(req->turn);
    s.serverToClient.Set();
    s.clientToServer.EndHold();
}

// Whether a parked request's bound has passed (it is answered busy now, also in a gap).
bool ParkedDue(const ShmServer& s) {
    const uint32_t now = pp::MonotonicMs();
    return std::any_of(s.parked.begin(), s.parked.end(),
                       [now](const auto& p) { return static_cast<int32_t>(now - p->untilMs) >= 0; });
}

void RunParked(Engine& eng, ShmServer& s);

// The calls of a macro run's gap on the thread: a client waits for the block the run's client holds
// (the run is detached), a request waits in a block that is free, or a parked request is due.
bool GapRequestsWaiting(ShmServer& s) {
    const Serving* req = s.current;
    if (req == nullptr) return false;
    if (!req->blockFree) return req->canWait && s.busy.Sleepers() > 0;
    return s.clientToServer.IsSet() || ParkedDue(s);
}

// At most this many requests run in one gap, so that a gap ends.
constexpr int kGapRequests = 16;

void ServeGapRequests(Engine& eng, ShmServer& s) {
    Serving* req = s.current;
    if (req == nullptr) return;
    Detach(s);
    if (!req->blockFree) return;
    // The requests served here may give way themselves: they serve nothing in their gaps.
    s.current = nullptr;
    for (int i = 0; i < kGapRequests && s.clientToServer.WaitAndHold(0); ++i) ServeSignalled(eng, s, false);
    RunParked(eng, s);
    s.current = req;
}

// A parked request whose client has gone is dropped: its connection waits no more.
void DropParkedRequest(Engine& eng, ShmServer& s, ParkedRequest& p) {
    UnparkChainWaiter(eng, p.connectId, false);
    s.slotTaken[p.connectId] = false;
    pp::tapop::FreeRecord(*pp::tapop::FindProcedure(p.op)->in, p.args);
    s.parkedCount.fetch_sub(1);
}

// Runs a parked request again: answered in its slot unless it is still busy within its bound.
void RunParkedRequest(Engine& eng, ShmServer& s, std::unique_ptr<ParkedRequest> p) {
    // The one whose turn it is is looked at first: a client that has gone must not take the chain.
    if (!pp::ThreadExists(p->client)) {
        DropParkedRequest(eng, s, *p);
        return;
    }
    const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(p->op);
    Serving req;
    req.blockFree = true;  // its client waits in its slot: its run's gaps serve the block
    Serving* const outer = s.current;
    s.current = &req;
    CallAreas areas;
    void* result = ServerProcedure(eng, p->op, p->args, kTransportSharedMemory, OwnUserPeer(), &areas);
    s.current = outer;
    const bool busy = result != nullptr && AnsweredBusy(p->op, result);
    if (busy && static_cast<int32_t>(pp::MonotonicMs() - p->untilMs) < 0) {
        ParkChainWaiter(eng, p->connectId);
        s.parked.push_back(std::move(p));
        return;
    }
    // Answered busy after all (its turn did not come in time: it keeps its place), or answered.
    UnparkChainWaiter(eng, p->connectId, busy);
    if (result) AnswerInSlot(s, p->connectId, p->ticket, *info, result);
    pp::tapop::FreeRecord(*info->in, p->args);
    s.parkedCount.fetch_sub(1);
}

// Runs again the parked requests of the connection whose turn it is, those whose bound has passed
// and those whose connection waits no more (closed, or the waiters were cleared).
void RunParked(Engine& eng, ShmServer& s) {
    if (s.parked.empty()) return;
    const int32_t turn = ParkedChainTurn(eng);
    const uint32_t now = pp::MonotonicMs();
    std::vector<std::unique_ptr<ParkedRequest>> due;
    for (auto it = s.parked.begin(); it != s.parked.end();) {
        const ParkedRequest& p = **it;
        if (static_cast<int32_t>(p.connectId) == turn || static_cast<int32_t>(now - p.untilMs) >= 0 ||
            !ChainWaiterParked(eng, p.connectId)) {
            due.push_back(std::move(*it));
            it = s.parked.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : due) RunParkedRequest(eng, s, std::move(p));
}

// How long the thread may sleep before a parked request's bound passes, or the slice of the
// connection whose turn it is ends (the turn may pass to a parked request then).
uint32_t UntilNextBound(Engine& eng, const ShmServer& s) {
    if (s.parked.empty()) return pp::kInfinite;
    const uint32_t now = pp::MonotonicMs();
    int32_t least = static_cast<int32_t>(kParkedCallMs);
    for (const auto& p : s.parked) least = std::min(least, static_cast<int32_t>(p->untilMs - now));
    if (const uint32_t slice = ChainTurnSliceLeftMs(eng); slice != 0)
        least = std::min(least, static_cast<int32_t>(slice) + 1);
    return static_cast<uint32_t>(std::max(least, 1));
}

// Requests still parked when the thread ends get no reply: their clients see the server gone.
void DropParked(ShmServer& s) {
    for (auto& p : s.parked) pp::tapop::FreeRecord(*pp::tapop::FindProcedure(p->op)->in, p->args);
    s.parked.clear();
    s.parkedCount = 0;
}

void ServeLoop(Engine& eng, ShmServer* s) {
    const auto locked = s->alive.Lock(0);
    s->serving = locked == pp::NamedMutex::LockResult::Ok || locked == pp::NamedMutex::LockResult::Abandoned;
    s->threadId = std::this_thread::get_id();
    s->started.Set();
    if (!s->serving) return;
    // The thread sets the reply event: its waits spin only while the client runs elsewhere.
    pp::NamedEvent::Pair(s->serverToClient, s->clientToServer);
    while (!s->stop.load()) {
        // A wake for the parked requests (their turn may have come) sets the request event too.
        const uint32_t wait = UntilNextBound(eng, *s);
        const bool signalled = s->clientToServer.WaitAndHold(wait);
        if (s->stop.load()) break;
        if (signalled)
            ServeSignalled(eng, *s, true);
        else if (wait == pp::kInfinite)
            break;  // a failed wait ends the thread
        ForgetEndedClients(eng, *s);
        RunParked(eng, *s);
    }
    DropParked(*s);
    s->alive.Unlock();
}

}  // namespace

void SharedMemory_HandleRequest(Engine& eng, uint8_t* block, size_t size) {
    Serving req;
    req.block = block;
    req.size = size;
    ServeRequest(eng, nullptr, req);
}

SharedMemoryServer::SharedMemoryServer(Engine& eng) : eng_(eng) {}

SharedMemoryServer::~SharedMemoryServer() = default;

HwError SharedMemoryServer::Initialise() {
    std::lock_guard<std::mutex> l(mutex_);
    if (server_) return HwError::kOk;
    Engine& eng = eng_;
    auto s = std::make_unique<ShmServer>();
    if (!CreateObjects(*s)) return HwError::kNotInitialised;
    s->stop = false;
    ShmServer* raw = s.get();
    s->watch = std::make_unique<pp::ProcessWatch>([raw](uint32_t pid) { NoteClientEnded(*raw, pid); });
    if (!s->thread.Start([raw, &eng] { ServeLoop(eng, raw); }, "pp-shm-server")) return HwError::kNotInitialised;
    // Clients judge the server alive by the mutex the thread holds: serve only once it is held.
    s->started.Wait();
    if (!s->serving) {
        s->thread.Join();
        return HwError::kNotInitialised;
    }
    {
        std::lock_guard<std::mutex> w(wakeMutex_);
        live_ = raw;
    }
    server_ = std::move(s);
    return HwError::kOk;
}

void SharedMemoryServer::WakeForParked() {
    std::lock_guard<std::mutex> w(wakeMutex_);
    ShmServer* s = live_.load();
    if (s != nullptr && s->parkedCount.load() != 0) s->clientToServer.Set();
}

ShmServer* SharedMemoryServer::OnThread() const {
    ShmServer* s = live_.load();
    return s != nullptr && s->threadId.load() == std::this_thread::get_id() ? s : nullptr;
}

bool SharedMemoryServer::GapCallsWaiting() const {
    ShmServer* s = OnThread();
    return s != nullptr && GapRequestsWaiting(*s);
}

void SharedMemoryServer::ServeGapCalls() {
    if (ShmServer* s = OnThread()) ServeGapRequests(eng_, *s);
}

void SharedMemoryServer::Finalise() {
    std::unique_ptr<ShmServer> s;
    {
        std::lock_guard<std::mutex> l(mutex_);
        s = std::move(server_);
    }
    if (!s) return;
    {
        std::lock_guard<std::mutex> w(wakeMutex_);
        live_ = nullptr;
    }
    s->stop = true;
    s->clientToServer.Set();
    s->watch->Stop();
    if (!s->thread.Join(kStopWaitMs)) {
        // A request still running keeps the objects: the thread may touch them when it returns.
        static_cast<void>(s.release());
        return;
    }
    s->clientToServer.Close();
    s->serverToClient.Close();
    s->busy.Close();
    s->alive.Close();
    for (pp::SharedMemory& area : s->areas) area.Close();
    s->slots.Close();
}

bool SharedMemoryServer::Running() {
    std::lock_guard<std::mutex> l(mutex_);
    return server_ != nullptr;
}

void RegisterSharedMemoryWithEngine(Engine& eng) {
    auto server = std::make_shared<SharedMemoryServer>(eng);
    // A macro run on the thread lets other clients' requests through in its gaps, and the thread
    // runs a parked request again as soon as its turn may have come.
    AddPassGapCalls(eng, {[server] { return server->GapCallsWaiting(); }, [server] { server->ServeGapCalls(); }});
    AddChainTurnWake(eng, [server] { server->WakeForParked(); });
    EngineThreadHooks hooks;
    hooks.sharedMemoryInitialise = [server] { return server->Initialise(); };
    hooks.sharedMemoryFinalise = [server] { server->Finalise(); };
    SyncStart_RegisterEngineHooks(eng, hooks);  // keeps the synchronised-start thread's hooks beside these
}

}  // namespace engine::service
