#include "server/engine/service/shm_server.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/shm.h"
#include "platform/thread.h"
#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/errors.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/service/service.h"
#include "server/engine/startup.h"
#include "server/engine/sync_start.h"

namespace engine::service {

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
    pp::Thread thread;
    pp::Event started{true, false};
    std::atomic<bool> serving{false};
    std::atomic<bool> stop{false};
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
    return made;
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
void ServeLoop(Engine& eng, ShmServer* s) {
    const auto locked = s->alive.Lock(0);
    s->serving = locked == pp::NamedMutex::LockResult::Ok || locked == pp::NamedMutex::LockResult::Abandoned;
    s->started.Set();
    if (!s->serving) return;
    // The thread sets the reply event: its waits spin only while the client runs elsewhere.
    pp::NamedEvent::Pair(s->serverToClient, s->clientToServer);
    while (!s->stop.load() && s->clientToServer.WaitAndHold(pp::kInfinite) && !s->stop.load()) {
        uint32_t turn = 0;
        uint32_t area = 0;
        if (s->busy.CommittedUnanswered(&turn, &area)) {
            SharedMemory_HandleRequest(eng, static_cast<uint8_t*>(s->areas[area].Data()), s->areas[area].Size());
            s->busy.Answer(turn);
            s->serverToClient.Set();
        }
        s->clientToServer.EndHold();
    }
    s->alive.Unlock();
}

}  // namespace

void SharedMemory_HandleRequest(Engine& eng, uint8_t* block, size_t size) {
    if (!block || size < pp::tapop::kShmBulkOffset) return;
    pp::tapop::ShmPrefetchMessage(block, size);  // before the first look at the operation
    uint8_t op = pp::tapop::ShmOperation(block);
    if (op == pp::tapop::kShmProbeOperation) {
        pp::tapop::ShmWriteProbeReply(block);
        return;
    }
    const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(op);
    if (!info) return;  // no operation, 35, or above 42: the block stays as it is

    alignas(16) unsigned char args[512];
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
    // Every client of the block runs on this machine as the server's user: no other user can open
    // the block.
    void* result = ServerProcedure(eng, op, args, kTransportSharedMemory, OwnUserPeer());
    // The writer puts counted arrays at offset 256 and writes only their presence, never an address.
    if (result) pp::tapop::ShmWrite(*info->out, block, size, result);
    pp::tapop::FreeRecord(*info->in, args);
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
    if (!s->thread.Start([raw, &eng] { ServeLoop(eng, raw); }, "pp-shm-server")) return HwError::kNotInitialised;
    // Clients judge the server alive by the mutex the thread holds: serve only once it is held.
    s->started.Wait();
    if (!s->serving) {
        s->thread.Join();
        return HwError::kNotInitialised;
    }
    server_ = std::move(s);
    return HwError::kOk;
}

void SharedMemoryServer::Finalise() {
    std::unique_ptr<ShmServer> s;
    {
        std::lock_guard<std::mutex> l(mutex_);
        s = std::move(server_);
    }
    if (!s) return;
    s->stop = true;
    s->clientToServer.Set();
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
}

bool SharedMemoryServer::Running() {
    std::lock_guard<std::mutex> l(mutex_);
    return server_ != nullptr;
}

void RegisterSharedMemoryWithEngine(Engine& eng) {
    auto server = std::make_shared<SharedMemoryServer>(eng);
    EngineThreadHooks hooks;
    hooks.sharedMemoryInitialise = [server] { return server->Initialise(); };
    hooks.sharedMemoryFinalise = [server] { server->Finalise(); };
    SyncStart_RegisterEngineHooks(eng, hooks);  // keeps the synchronised-start thread's hooks beside these
}

}  // namespace engine::service
