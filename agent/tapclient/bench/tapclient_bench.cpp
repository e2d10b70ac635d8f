// Round trips of the TAPOp client: a bare ONC RPC null call, a TAPOp ping over RPC, and the same
// ping through the shared-memory channel, each against an in-process stand-in server. The pings
// run in three settings: free processors; client and server pinned to one processor; client and
// server pinned to two processors, each busy with a competing spinner. At the end the run prints,
// per setting, how many times faster a ping is over shared memory than over RPC.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/tests/fake_shm_server.h"
#include "agent/tapclient/rpc_endpoint.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tests/fake_rpc_server.h"

using namespace pp::tapop;

namespace {

// The values serve three ways: as the benchmark argument read through state.range(0), as the index
// into kSettingNames, and as the number in the reported name, where kTwoBusyProcessors gives
// "/2/real_time". Keep the two lists in the same order.
enum Setting : int64_t { kFree, kOneProcessor, kTwoBusyProcessors };
constexpr const char* kSettingNames[] = {"free processors", "one processor for both",
                                         "two processors, each busy with a spinner"};

// Empty when the affinity cannot be read, which leaves kFree as the one setting Placement calls
// possible.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Process id 0 means the calling thread alone. The result is ignored, so a refused mask leaves the
// thread where it was.
void PinCallingThread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Places the client (the benchmark's thread) and the stand-in server's thread, which inherits the
// affinity of the thread that makes it, for a setting; competing spinners run until it ends.
class Placement {
public:
    // Pins the constructing thread to the server's processor, so build the Placement before the
    // server, whose thread then inherits that mask. With processors 0 to 7 allowed,
    // kTwoBusyProcessors puts the client on 7 and the server on 6, while kOneProcessor puts both
    // on 7. With kFree or fewer than two processors nothing is pinned and client_ stays -1.
    explicit Placement(Setting setting) : setting_(setting), all_(AllowedCpus()) {
        if (setting_ == kFree || all_.size() < 2) return;
        client_ = all_[all_.size() - 1];
        server_ = setting_ == kOneProcessor ? client_ : all_[all_.size() - 2];
        PinCallingThread({server_});
    }
    // Call once the server's thread has been made.
    void PlaceClient() {
        if (client_ < 0) return;
        // Moves this thread alone; the server's thread keeps the mask it inherited.
        PinCallingThread({client_});
        if (setting_ != kTwoBusyProcessors) return;
        for (int cpu : {client_, server_})
            spinners_.emplace_back([this, cpu] {
                // A spinner starts with the client's mask, so it has to move itself to its own
                // processor.
                PinCallingThread({cpu});
                // Relaxed order is enough because the flag publishes no other data.
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    bool Possible() const { return setting_ == kFree || all_.size() >= 2; }
    // The spinners read stop_, so they are joined before the members go. Giving the thread its
    // full mask back matters to the next benchmark: its Placement reads the allowed processors
    // from this same thread and would otherwise find just one.
    ~Placement() {
        stop_ = true;
        for (auto& t : spinners_) t.join();
        PinCallingThread(all_);
    }

private:
    Setting setting_;
    std::vector<int> all_;
    // Stays -1 when nothing is pinned, which PlaceClient takes as its cue to do nothing.
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

bool AnswerZero(uint32_t, const void*, void* out) {
    (void)out;
    return true;
}

// The baseline: it calls procedure 0 on a raw handle, without TAPOpClient and without a Placement,
// so it has no counterpart in the printed ratios.
void BM_RpcNullCall(benchmark::State& state) {
    FakeRpcServer server(&AnswerZero);
    CLIENT* c = pp::tapclient::CreateRpcClient("127.0.0.1", 10, server.port());
    if (!c) {
        state.SkipWithError("no client");
        return;
    }
    timeval tv{25, 0};
    // The cast goes through a plain function type because xdr_void's declared signature need not
    // match xdrproc_t.
    auto xv = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    for (auto _ : state) {
        if (clnt_call(c, 0, xv, nullptr, xv, nullptr, tv) != RPC_SUCCESS) state.SkipWithError("call failed");
    }
    clnt_destroy(c);
    server.Stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcNullCall)->UseRealTime();

void BM_RpcPing(benchmark::State& state) {
    // Declared first and so destroyed last: the server and client objects are gone before the
    // spinners stop and the mask is restored.
    Placement place(static_cast<Setting>(state.range(0)));
    if (!place.Possible()) {
        state.SkipWithError("needs two processors");
        return;
    }
    FakeRpcServer server([](uint32_t proc, const void*, void* out) {
        if (proc == kProcGetDriverDetails) static_cast<TAPOp_GetDriverDetailsOut*>(out)->versionNo = 37;
        return true;
    });
    place.PlaceClient();
    pp::tapclient::TAPOpClient client;
    TAPOp_RPC_SetFixedPort(client, server.port());
    if (TAPOp_RPC_Initialise(client, "127.0.0.1") != 0) {
        state.SkipWithError("no server");
        return;
    }
    for (auto _ : state) {
        if (TAPOp_PingServer(client, 1) != kOk) state.SkipWithError("ping failed");
    }
    TAPOp_RPC_Finalise(client);
    server.Stop();
    TAPOp_RPC_SetFixedPort(client, 0);
    state.SetItemsProcessed(state.iterations());
}
// UseRealTime measures wall time, which includes the wait for the server's thread, and adds the
// "/real_time" suffix that PrintRatios looks up.
BENCHMARK(BM_RpcPing)->UseRealTime()->Arg(kFree)->Arg(kOneProcessor)->Arg(kTwoBusyProcessors);

void BM_SharedMemoryPing(benchmark::State& state) {
    Placement place(static_cast<Setting>(state.range(0)));
    if (!place.Possible()) {
        state.SkipWithError("needs two processors");
        return;
    }
    // The process id keeps two benchmark runs from sharing an instance name. It is set before both
    // the server and the client are made, so that both see the same value.
    setenv("POLYPROBE_INSTANCE", ("tapclient-bench-" + std::to_string(getpid())).c_str(), 1);
    FakeShmServer server([](uint8_t op, uint8_t* b) {
        if (op == kShmProbeOperation)
            FakeShmServer::ProbeReply(b, 37);
        else
            StoreLE32(b + 4, 0);
        return true;
    });
    place.PlaceClient();
    pp::tapclient::TAPOpClient client;
    if (TAPOp_RPC_Initialise(client, "localhost") != 0) {
        state.SkipWithError("no channel");
        return;
    }
    for (auto _ : state) {
        if (TAPOp_PingServer(client, 1) != kOk) state.SkipWithError("ping failed");
    }
    TAPOp_RPC_Finalise(client);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMemoryPing)->UseRealTime()->Arg(kFree)->Arg(kOneProcessor)->Arg(kTwoBusyProcessors);

// The console report, keeping each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows such as mean and median are passed over, and a repeated benchmark overwrites
    // its earlier entry, so the last repetition counts. The adjusted time comes in the run's own
    // unit: 3.2 in microseconds is stored as 3200.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nsPerCall_[run.benchmark_name()] = run.GetAdjustedRealTime() * NsPerUnit(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (int setting : {kFree, kOneProcessor, kTwoBusyProcessors}) {
            // Rebuilds the registered name, for example "BM_RpcPing/1/real_time"; renaming a
            // benchmark or dropping UseRealTime would make the lookup miss.
            const std::string arg = "/" + std::to_string(setting) + "/real_time";
            auto rpc = nsPerCall_.find("BM_RpcPing" + arg);
            auto shm = nsPerCall_.find("BM_SharedMemoryPing" + arg);
            // A setting that was filtered out or skipped on either side has no pair to compare and
            // prints nothing.
            if (rpc == nsPerCall_.end() || shm == nsPerCall_.end() || shm->second <= 0) continue;
            // 30000 ns over RPC and 5000 ns over shared memory print as 30.00 us, 5.00 us and
            // 6.00x. The goal is printed for the reader and does not affect the exit code.
            std::printf(
                "ping, %s: %.2f us over RPC, %.2f us over shared memory: shared memory %.2fx faster (goal %s)\n",
                kSettingNames[setting], rpc->second / 1000, shm->second / 1000, rpc->second / shm->second,
                setting == kFree ? ">= 5x" : ">= 1.5x");
        }
        double load[3] = {};
        if (getloadavg(load, 3) == 3)
            std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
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
    // Initialize takes the library's own flags out of argv, so whatever remains is reported as
    // unrecognised.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the run, because ReportRuns fills the map the ratios come from.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
