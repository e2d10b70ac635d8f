// Round trips of the TAPOp client: a bare ONC RPC null call, a TAPOp ping over RPC, and the same
// ping through the shared-memory channel, each against an in-process stand-in server. At the end
// the run prints how many times faster a ping is over shared memory than over RPC.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

// The console report, keeping each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nsPerCall_[run.benchmark_name()] = run.GetAdjustedRealTime() * NsPerUnit(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() const {
        auto rpc = nsPerCall_.find("BM_RpcPing/real_time");
        auto shm = nsPerCall_.find("BM_SharedMemoryPing/real_time");
        if (rpc == nsPerCall_.end() || shm == nsPerCall_.end() || shm->second <= 0) return;
        std::printf("ping: %.2f us over RPC, %.2f us over shared memory: shared memory %.1fx faster\n",
                    rpc->second / 1000, shm->second / 1000, rpc->second / shm->second);
    }

private:
    static double NsPerUnit(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1;
        }
    }
    std::map<std::string, double> nsPerCall_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
