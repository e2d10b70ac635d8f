// Round trips of the TAPOp client: a bare ONC RPC null call, a TAPOp ping over RPC, and the same
// ping through the shared-memory channel, each against an in-process stand-in server. Compare
// the items per second of the three in one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/local/tests/fake_shm_server.h"
#include "agent/tapclient/rpc_endpoint.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tests/fake_rpc_server.h"

using namespace pp::tapop;

namespace {

bool AnswerZero(uint32_t, const void*, void* out) {
    (void)out;
    return true;
}

void BM_RpcNullCall(benchmark::State& state) {
    FakeRpcServer server(&AnswerZero);
    TAPOp_RPC_SetFixedPort(server.port());
    CLIENT* c = pp::tapclient::CreateRpcClient("127.0.0.1", 10);
    if (!c) {
        state.SkipWithError("no client");
        return;
    }
    timeval tv{25, 0};
    auto xv = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    for (auto _ : state) {
        if (clnt_call(c, 0, xv, nullptr, xv, nullptr, tv) != RPC_SUCCESS) state.SkipWithError("call failed");
    }
    clnt_destroy(c);
    server.Stop();
    TAPOp_RPC_SetFixedPort(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcNullCall)->UseRealTime();

void BM_RpcPing(benchmark::State& state) {
    FakeRpcServer server([](uint32_t proc, const void*, void* out) {
        if (proc == kProcGetDriverDetails) static_cast<TAPOp_GetDriverDetailsOut*>(out)->versionNo = 37;
        return true;
    });
    TAPOp_RPC_SetFixedPort(server.port());
    if (TAPOp_RPC_Initialise("127.0.0.1") != 0) {
        state.SkipWithError("no server");
        return;
    }
    for (auto _ : state) {
        if (TAPOp_PingServer(1) != 0) state.SkipWithError("ping failed");
    }
    TAPOp_RPC_Finalise();
    server.Stop();
    TAPOp_RPC_SetFixedPort(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcPing)->UseRealTime();

void BM_SharedMemoryPing(benchmark::State& state) {
    setenv("POLYPROBE_INSTANCE", ("tapclient-bench-" + std::to_string(getpid())).c_str(), 1);
    FakeShmServer server([](uint8_t op, uint8_t* b) {
        if (op == kShmProbeOperation)
            FakeShmServer::ProbeReply(b, 37);
        else
            StoreLE32(b + 4, 0);
        return true;
    });
    if (TAPOp_RPC_Initialise("localhost") != 0) {
        state.SkipWithError("no channel");
        return;
    }
    for (auto _ : state) {
        if (TAPOp_PingServer(1) != 0) state.SkipWithError("ping failed");
    }
    TAPOp_RPC_Finalise();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMemoryPing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
