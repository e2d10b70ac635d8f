// Full-stack transfer throughput: RDI writes and reads of 1 MiB through the agent (its RDI vector,
// the Tarn3 family driver and the TAPOp client, linked in) against a PolyprobeServer process on the
// shipped two-core virtual board, over the shared-memory channel ("localhost") and over ONC RPC
// ("127.0.0.1").
//
// The baseline is the virtual chain clocking the same scans directly: the same transfer runs once
// with the engine in this process, every batch the engine hands the interface unit is recorded,
// and the batches are replayed straight into a fresh virtual unit of the same board.
//
// Reported per run: bytes per second; requests to the server per MiB (either channel, every
// client handle of the agent); and for the full-stack runs the efficiency ratio, the time the
// chain alone needs for the same scans divided by the full-stack time, and the ratio to the sum
// of the parts: the full-stack time over the chain's time plus one bare round trip of the same
// channel (a ping of the server) per request. The goal for that ratio is 1.3 or less.
//
// A shared machine slows single runs by up to half again, so the chain replay and each full-stack
// transfer run several times (POLYPROBE_BENCH_RUNS, 3 by default) and the ratios use the best
// time of each; the mean of the runs is what the benchmark's own time column shows.
//
// The chain's cost depends on the processor that clocks it, and on a virtual machine processors
// differ by half again and change over minutes. POLYPROBE_BENCH_CPUS=A,B pins the benchmark's
// threads to processor A and the server's to B, and replays the chain on B too: the chain is then
// timed on the processor that clocks it in the full-stack runs.
//
// A processor's speed drifts within one program run as well, so a chain replay timed seconds
// before a full-stack run may have seen a faster or slower processor. Each full-stack run is
// therefore paired with its own chain replay and burst of pings, timed right after it;
// to_parts_paired is the median over the runs of each run's ratio to its own parts.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/tests/board_driver_source.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tapop_transport.h"
#include "agent/tapop_driver_source.h"
#include "clx/toolconf.h"
#include "server/engine/ring.h"
#include "tests/support/board_server.h"
#include "tests/support/inprocess_board.h"
#include "vtarget/cores/registration.h"
#include "vtarget/kernel_driver.h"
#include "vtarget/system.h"

namespace {

constexpr uint32_t kBytes = 1u << 20;
constexpr uint32_t kBase = 0x100000;
constexpr double kMiB = 1024.0 * 1024.0;

int Runs() {
    const char* text = getenv("POLYPROBE_BENCH_RUNS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 3;
}

// ---- Processors (POLYPROBE_BENCH_CPUS) ----

struct Pinning {
    int bench = -1;   // the benchmark's threads
    int server = -1;  // the server's threads and the chain replay
    bool On() const { return bench >= 0 && server >= 0; }
};
Pinning g_pinning;

Pinning PinningFromEnvironment() {
    Pinning p;
    const char* text = getenv("POLYPROBE_BENCH_CPUS");
    if (text == nullptr || std::sscanf(text, "%d,%d", &p.bench, &p.server) != 2 || p.bench < 0 || p.server < 0)
        return {};
    return p;
}

// Pins one thread (0: the calling one); false when the processor cannot be used.
bool PinThread(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Pins every thread a process has now; threads it starts later inherit their creator's processor.
bool PinProcess(pid_t pid, int cpu) {
    std::error_code ec;
    bool ok = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ok = PinThread(static_cast<pid_t>(std::stoi(task.path().filename().string())), cpu) && ok;
    return ok && !ec;
}

enum Direction { kWrite, kRead };
const char* const kDirectionName[2] = {"Write", "Read"};

// ---- Requests to the server, counted on the way out ----

class CountingTransport : public TAPOpTransport {
public:
    explicit CountingTransport(TAPOpTransport& inner) : inner_(inner) {}
    bool Available(TAPOpRole role, uint32_t procedure) override { return inner_.Available(role, procedure); }
    bool Call(TAPOpRole role, uint32_t procedure, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        return inner_.Call(role, procedure, in, inRec, out, outRec);
    }
    std::atomic<uint64_t> calls{0};

private:
    TAPOpTransport& inner_;
};

// ---- The engine's batches, recorded and replayed ----

// A port selection or a batch, in the order the engine made them. The replay runs everything up
// to a transfer's first batch untimed, so that the cores are where the recorded run had them.
struct Event {
    bool select = false;
    uint32_t portIndex = 0, mode = 0;  // select
    uint8_t first = 0, count = 0;      // batch
    std::vector<uint8_t> entries;      // the batch's entries as the engine queued them
};

std::vector<Event> g_events;
size_t g_begin[2] = {0, 0}, g_end[2] = {0, 0};  // each transfer's events

class RecordingDriver : public vtarget::KernelDriver {
public:
    explicit RecordingDriver(std::unique_ptr<vtarget::KernelDriver> inner) : inner_(std::move(inner)) {}
    int GetPortTable(uint8_t out[vtarget::kPortTableBytes]) override { return inner_->GetPortTable(out); }
    int SelectPort(uint32_t portIndex, uint32_t mode) override {
        Event e;
        e.select = true;
        e.portIndex = portIndex;
        e.mode = mode;
        g_events.push_back(std::move(e));
        return inner_->SelectPort(portIndex, mode);
    }
    int Close() override { return inner_->Close(); }
    int GetUnitInfo(uint8_t out[vtarget::kUnitInfoBytes]) override { return inner_->GetUnitInfo(out); }
    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[vtarget::kRingBytes]) override {
        Event e;
        e.first = first;
        e.count = count;
        e.entries.resize(size_t{count} * vtarget::kRingEntrySize);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t slot = (first + i) & 0xFF;
            std::memcpy(&e.entries[i * vtarget::kRingEntrySize], &ring[slot * vtarget::kRingEntrySize],
                        vtarget::kRingEntrySize);
        }
        g_events.push_back(std::move(e));
        return inner_->RunBatch(first, count, ring);
    }

private:
    std::unique_ptr<vtarget::KernelDriver> inner_;
};

std::string BoardText() {
    std::ifstream in(std::string(getenv("POLYPROBE_SOURCE_DIR")) + "/vtarget/cores/boards/tarn3_tarn5.board");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- One agent session ----

std::vector<uint8_t> g_data;
uint64_t g_chainCalls[2] = {0, 0};  // requests of the recorded run, per direction

struct Session {
    toolconf config = nullptr;
    RDI_HostIF hostif{};
    RDI_AgentHandle agent = nullptr;
    bool open = false;

    bool Open(const char* server, std::string* error) {
        config = ToolConf_New(-1);
        ToolConf_UpdateTagged(config, "Polyprobe_Server_Location", server);
        ToolConf_UpdateTagged(config, "Polyprobe_Driver0_Name", "Tarn316");
        ToolConf_UpdateTagged(config, "Polyprobe_Tap0_Position", "0");
        int err = tapagent_rdi.openagent(&agent, 0, config, &hostif, nullptr);
        if (err == 0) {
            err = tapagent_rdi.open(MH_TARN_CORE, 0, config, &hostif, nullptr);
            if (err == RDIError_LittleEndian || err == RDIError_BigEndian) err = 0;
        }
        open = err == 0;
        if (!open) *error = "the agent did not open: RDI error " + std::to_string(err);
        return open;
    }
    int Transfer(Direction d, std::vector<uint8_t>& buffer) {
        unsigned n = kBytes;
        return d == kWrite ? tapagent_rdi.write(MH_TARN_CORE, g_data.data(), kBase, &n, 0)
                           : tapagent_rdi.read(MH_TARN_CORE, kBase, buffer.data(), &n, 0);
    }
    // The configuration stays until the process ends: the agent keeps the last one it was given
    // after its close and reads it again when the next session's agent is made.
    void Close() {
        if (open) tapagent_rdi.close(MH_TARN_CORE);
        if (Edge_Agent() != nullptr) tapagent_rdi.closeagent(agent);
        open = false;
        config = nullptr;
    }
};

// The transfer once with the engine in this process, recording its port selections and batches.
bool RecordChainRun(std::string* error) {
    testsupport::InProcessTransport inProcess;
    CountingTransport counting(inProcess);
    WinRDISpecifics_SetDriverSource(g_DLLState->specifics, &agenttest::kSource, &g_DLLState->client);
    testsupport::InProcessBoard board;
    board.SetDriverOpener([&board](std::unique_ptr<vtarget::KernelDriver>& out) {
        std::unique_ptr<vtarget::KernelDriver> inner;
        int rc = board.System().OpenDriver(inner);
        if (rc == 0) out = std::make_unique<RecordingDriver>(std::move(inner));
        return rc;
    });
    inProcess.Bind(board.Engine());
    const std::string text = BoardText();
    bool ok = board.Start(text.c_str(), "tarn3_tarn5.board", {4, 4}, g_DLLState->client, &counting, error);
    Session session;
    std::vector<uint8_t> back(kBytes);
    if (ok) ok = session.Open("vboard", error);
    for (Direction d : {kWrite, kRead}) {
        if (!ok) break;
        const uint64_t before = counting.calls.load();
        g_begin[d] = g_events.size();
        const int err = session.Transfer(d, back);
        g_end[d] = g_events.size();
        g_chainCalls[d] = counting.calls.load() - before;
        if (err != 0) {
            *error = std::string(kDirectionName[d]) + " failed: RDI error " + std::to_string(err);
            ok = false;
        }
    }
    if (ok && back != g_data) {
        *error = "the recorded run read back different data";
        ok = false;
    }
    session.Close();
    board.Stop();
    return ok;
}

// ---- The benchmarks ----

double g_chainSeconds[2] = {0, 0};

// Loads a fresh board into `sys` and opens its unit; false with the reason in *error.
bool FreshUnit(vtarget::System& sys, const std::string& text, std::unique_ptr<vtarget::KernelDriver>* driver,
               std::string* error) {
    if (!sys.LoadBoardText(text, "tarn3_tarn5.board", error)) return false;
    sys.SetUnitAttached(true);
    sys.SetTargetPower(true);
    if (sys.OpenDriver(*driver) != 0) {
        *error = "the virtual unit did not open";
        return false;
    }
    return true;
}

void Replay(vtarget::KernelDriver& driver, std::vector<uint8_t>& ring, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
        const Event& e = g_events[k];
        if (e.select) {
            driver.SelectPort(e.portIndex, e.mode);
            continue;
        }
        for (uint32_t i = 0; i < e.count; ++i)
            std::memcpy(&ring[((e.first + i) & 0xFF) * vtarget::kRingEntrySize],
                        &e.entries[i * vtarget::kRingEntrySize], vtarget::kRingEntrySize);
        driver.RunBatch(e.first, e.count, ring.data());
    }
}

// One timed replay of a transfer's batches on a fresh unit, after the untimed replay of what came
// before them, on the server's processor when pinned; the seconds, or a negative number with the
// reason in *error.
double TimedReplay(Direction d, const std::string& text, std::vector<uint8_t>& ring, std::string* error) {
    if (g_pinning.On()) PinThread(0, g_pinning.server);
    vtarget::System sys(vcores::CoreBoardKit());
    std::unique_ptr<vtarget::KernelDriver> driver;
    double run = -1;
    if (FreshUnit(sys, text, &driver, error)) {
        Replay(*driver, ring, 0, g_begin[d]);
        const auto start = std::chrono::steady_clock::now();
        Replay(*driver, ring, g_begin[d], g_end[d]);
        run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        driver->Close();
    }
    if (g_pinning.On()) PinThread(0, g_pinning.bench);
    return run;
}

// The benchmark's own time is the timed replay alone (manual time), not the unit's set-up.
void BM_Chain(benchmark::State& state, Direction d) {
    const std::string text = BoardText();
    std::vector<uint8_t> ring(vtarget::kRingBytes);
    double seconds = 0;  // the best run
    for (auto _ : state) {
        std::string error;
        const double run = TimedReplay(d, text, ring, &error);
        if (run < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(run);
        if (seconds == 0 || run < seconds) seconds = run;
    }
    g_chainSeconds[d] = seconds;
    state.counters["best_ms"] = seconds * 1e3;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
    state.counters["batches"] = static_cast<double>(g_end[d] - g_begin[d]);
    state.counters["requests_per_MiB"] = static_cast<double>(g_chainCalls[d]) * kMiB / kBytes;
}

// One bare round trip of the channel the session uses: the best mean of a few bursts of pings.
// Any answer of the server is a round trip: the ping names connection 1, which need not be the
// session's (a connection the server does not know is answered as closed); only a failure of
// the channel itself ends the measurement.
double BareRoundTripSeconds() {
    constexpr int kPings = 200;
    double best = 0;
    for (int burst = 0; burst < 3; ++burst) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPings; ++i)
            if (TAPOp_PingServer(g_DLLState->client, 1) == pp::tapop::kErrCommsFailure) return 0;
        const double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPings;
        if (burst == 0 || mean < best) best = mean;
    }
    return best;
}

void BM_FullStack(benchmark::State& state, Direction d, const char* server) {
    CountingTransport counting(g_DLLState->client.Wire());
    g_DLLState->client.SetTransportForTesting(&counting);
    Session session;
    std::string error;
    if (!session.Open(server, &error)) {
        session.Close();
        g_DLLState->client.SetTransportForTesting(nullptr);
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<uint8_t> back(kBytes);
    // The read finds the data where the write leaves it, also when it runs without the write
    // benchmark before it (a filter that names the read alone): one write first, untimed.
    if (d == kRead && session.Transfer(kWrite, back) != 0) {
        session.Close();
        g_DLLState->client.SetTransportForTesting(nullptr);
        state.SkipWithError("the write before the reads failed");
        return;
    }
    const std::string text = BoardText();
    std::vector<uint8_t> ring(vtarget::kRingBytes);
    std::vector<double> paired;  // each run over its own parts
    double seconds = 0;          // the best run
    uint64_t calls = 0;
    for (auto _ : state) {
        const uint64_t before = counting.calls.load();
        const auto start = std::chrono::steady_clock::now();
        const int err = session.Transfer(d, back);
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds == 0 || run < seconds) seconds = run;
        calls = counting.calls.load() - before;
        if (err != 0) {
            state.SkipWithError(("RDI error " + std::to_string(err)).c_str());
            break;
        }
        // This run's own parts, timed right after it (outside the benchmark's time).
        state.PauseTiming();
        const double chain = TimedReplay(d, text, ring, &error);
        const double ping = BareRoundTripSeconds();
        state.ResumeTiming();
        const double parts = chain + static_cast<double>(calls) * ping;
        if (chain > 0 && parts > 0) paired.push_back(run / parts);
    }
    if (d == kRead && back != g_data) state.SkipWithError("read back different data");
    const double roundTrip = BareRoundTripSeconds();
    session.Close();
    g_DLLState->client.SetTransportForTesting(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
    state.counters["requests_per_MiB"] = static_cast<double>(calls) * kMiB / kBytes;
    state.counters["best_ms"] = seconds * 1e3;
    if (seconds > 0) state.counters["efficiency"] = g_chainSeconds[d] / seconds;
    const double parts = g_chainSeconds[d] + static_cast<double>(calls) * roundTrip;
    state.counters["chain_ms"] = g_chainSeconds[d] * 1e3;
    state.counters["round_trip_us"] = roundTrip * 1e6;
    state.counters["parts_ms"] = parts * 1e3;
    if (parts > 0) state.counters["to_parts"] = seconds / parts;
    if (!paired.empty()) {
        std::sort(paired.begin(), paired.end());
        const size_t n = paired.size();
        state.counters["to_parts_paired"] = n % 2 ? paired[n / 2] : (paired[n / 2 - 1] + paired[n / 2]) / 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The server process and the board file are found through the test environment.
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 0);
    g_data.resize(kBytes);
    uint32_t x = 0x2468ACE1u;
    for (uint8_t& b : g_data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }

    // The driver file and the agent's settings live in the server's scratch directory. With
    // POLYPROBE_BENCH_ONE_CORE=1 the server's board is the Tarn316 alone (the shipped board less
    // its Tarn512, which otherwise runs free): the cost a free-running second core adds is the
    // difference between the two runs.
    g_pinning = PinningFromEnvironment();
    if (g_pinning.On()) {
        if (!PinThread(0, g_pinning.bench)) {
            std::fprintf(stderr, "processor %d cannot be used\n", g_pinning.bench);
            return 1;
        }
        std::printf("processors: the benchmark on %d, the server and the chain replay on %d\n", g_pinning.bench,
                    g_pinning.server);
    }
    testsupport::BoardServer server;
    std::string error;
    const char* oneCore = getenv("POLYPROBE_BENCH_ONE_CORE");
    std::function<std::string(const std::string&)> edit;
    if (oneCore != nullptr && std::strcmp(oneCore, "1") == 0) {
        server.configFile = "default.cfg";
        edit = [](const std::string& text) { return text.substr(0, text.find("tap name=Tarn512")); };
        std::printf("board: the Tarn316 alone\n");
    }
    if (!server.Start("transfer-bench", "transfer-bench-", &error, {}, edit)) {
        std::fprintf(stderr, "the server did not start: %s\n", error.c_str());
        server.Stop();
        return 1;
    }
    if (g_pinning.On() && !PinProcess(server.server->pid, g_pinning.server)) {
        std::fprintf(stderr, "the server could not be moved to processor %d\n", g_pinning.server);
        server.Stop();
        return 1;
    }
    if (!DLL_Attach(nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "the agent did not attach\n");
        server.Stop();
        return 1;
    }
    if (!RecordChainRun(&error)) {
        std::fprintf(stderr, "the recorded in-process run failed: %s\n", error.c_str());
        Edge_Detach();
        server.Stop();
        return 1;
    }
    // From here on the driver list comes from the server process.
    WinRDISpecifics_SetDriverSource(g_DLLState->specifics, &TAPOp_DriverSource(), &g_DLLState->client);
    for (Direction d : {kWrite, kRead}) {
        const std::string name = kDirectionName[d];
        benchmark::RegisterBenchmark((name + "/chain").c_str(), BM_Chain, d)
            ->Iterations(Runs())
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/shm").c_str(), BM_FullStack, d, "localhost")
            ->Iterations(Runs())
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/rpc").c_str(), BM_FullStack, d, "127.0.0.1")
            ->Iterations(Runs())
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Edge_Detach();
    server.Stop();
    return 0;
}
