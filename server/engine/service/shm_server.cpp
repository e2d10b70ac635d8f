#include "server/engine/service/shm_server.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/shm.h"
#include "platform/thread.h"
#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/service/service.h"
#include "server/engine/sync_start.h"

namespace engine::service {
namespace {

constexpr uint32_t kStopWaitMs = 1000;

struct ShmServer {
    pp::NamedEvent serverToClient;
    pp::NamedEvent clientToServer;
    pp::SharedMemory block;
    pp::Thread thread;
    std::atomic<bool> stop{false};
};

std::mutex g_mutex;
std::unique_ptr<ShmServer> g_server;

void ServeLoop(ShmServer* s) {
    uint8_t* block = static_cast<uint8_t*>(s->block.Data());
    size_t size = s->block.Size();
    if (!s->clientToServer.Wait(pp::kInfinite)) return;
    while (!s->stop.load()) {
        SharedMemory_HandleRequest(block, size);
        s->serverToClient.Set();
        if (!s->clientToServer.Wait(pp::kInfinite)) return;
    }
}

}  // namespace

void SharedMemory_HandleRequest(uint8_t* block, size_t size) {
    if (!block || size < pp::tapop::kShmBulkOffset) return;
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
    void* result;
    {
        ScopedPeer scope(kLocalPeer);  // every client of the block runs on this machine
        result = ServerProcedure(op, args, kTransportSharedMemory);
    }
    // The writer puts counted arrays at offset 256 and writes only their presence, never an address.
    if (result) pp::tapop::ShmWrite(*info->out, block, size, result);
    pp::tapop::FreeRecord(*info->in, args);
}

uint32_t SharedMemory_Initialise() {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_server) return kHwOk;
    auto s = std::make_unique<ShmServer>();
    if (!s->serverToClient.Create(pp::tapop::kShmServerToClientEvent, false, false)) return kHwNotInitialised;
    if (!s->clientToServer.Create(pp::tapop::kShmClientToServerEvent, false, false)) return kHwNotInitialised;
    s->serverToClient.Reset();
    s->clientToServer.Reset();
    if (!s->block.Create(pp::tapop::kShmBlockName, pp::tapop::kShmBlockSize) ||
        s->block.Size() < pp::tapop::kShmBlockSize)
        return kHwNotInitialised;
    s->stop = false;
    ShmServer* raw = s.get();
    if (!s->thread.Start([raw] { ServeLoop(raw); }, "pp-shm-server")) return kHwNotInitialised;
    g_server = std::move(s);
    return kHwOk;
}

void SharedMemory_Finalise() {
    std::unique_ptr<ShmServer> s;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        s = std::move(g_server);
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
    s->block.Close();
}

bool SharedMemory_Running() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_server != nullptr;
}

void RegisterSharedMemoryWithEngine() {
    EngineThreadHooks hooks;
    hooks.sharedMemoryInitialise = [] { return SharedMemory_Initialise(); };
    hooks.sharedMemoryFinalise = [] { SharedMemory_Finalise(); };
    SyncStart_RegisterEngineHooks(hooks);  // keeps the synchronised-start thread's hooks beside these
}

}  // namespace engine::service
