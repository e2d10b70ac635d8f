// A 1 MiB memory read through rdihost on a quiet and on a loaded machine: rdihost with the agent
// over the shared-memory channel ("localhost") against a PolyprobeServer process on the shipped
// two-core board, reading 1 MiB of the Tarn316's memory, first as the machine is, then with a
// spinning thread of this program on every processor (a stress-like load). Each the best of three
// (POLYPROBE_BENCH_RUNS). Printed: both times and their ratio; the goal is 2 or less.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/tests/bench_sessions.h"
#include "tests/support/host_run.h"

namespace {

using benchsessions::Clock;

// rdihost over the shared-memory channel: open the Tarn316 and read 1 MiB; its time, or a
// negative one when it failed (said on stderr).
double ReadSeconds(const testsupport::BoardServer& server) {
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    const std::vector<std::string> argv = {
        host,      "--agent", build + "/agent/libPolyprobe.so",     "--server", "localhost", "--tap", "0", "--driver",
        "Tarn316", "-c",      "open; read 0x100000 0x100000; close"};
    const auto start = Clock::now();
    const testsupport::HostRun run = testsupport::RunHostProgram(host, argv, server.dir, 600000);
    const double seconds = benchsessions::SecondsSince(start);
    if (run.exitCode != 0 || run.out.find("0x001ffff0:") == std::string::npos) {
        std::fprintf(stderr, "loaded_read_bench: the read failed (%d): %s\n", run.exitCode, run.err.c_str());
        return -1;
    }
    return seconds;
}

double BestOf(int runs, const testsupport::BoardServer& server) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double t = ReadSeconds(server);
        if (t < 0) return t;
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

int main() {
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 1);
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 1);
    int runs = 3;
    if (const char* s = std::getenv("POLYPROBE_BENCH_RUNS"); s && std::atoi(s) > 0) runs = std::atoi(s);
    testsupport::BoardServer server;
    std::string error;
    if (!server.Start("loaded-read-bench", "loadedread-", &error)) {
        std::fprintf(stderr, "loaded_read_bench: the server did not start: %s\n", error.c_str());
        return 1;
    }
    double load[3] = {};
    getloadavg(load, 3);
    const double quiet = BestOf(runs, server);
    const double quietLoad = load[0];

    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < processors; ++i)
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const double loaded = quiet < 0 ? -1 : BestOf(runs, server);
    stop = true;
    for (auto& t : spinners) t.join();
    server.Stop();
    if (quiet < 0 || loaded < 0) return 1;
    std::printf("1 MiB read through rdihost over shared memory (best of %d)\n", runs);
    std::printf("  as the machine is (load %.1f)      %8.3f s\n", quietLoad, quiet);
    std::printf("  with a spinner on each of %2u processors %8.3f s\n", processors, loaded);
    std::printf("  ratio loaded / as is = %.2f  (goal: 2 or less)\n", loaded / quiet);
    return 0;
}
