// A 1 MiB memory read through rdihost on a quiet and on a loaded machine: rdihost with the agent
// over the shared-memory channel ("localhost") against a PolyprobeServer process on the shipped
// two-core board, reading 1 MiB of the Tarn316's memory, as the machine is and with a spinning
// thread of this program on every processor (a stress-like load).
//
// A shared machine's own load comes and goes, so the two cases are measured in rounds that take
// turns: each round reads once as the machine is and once loaded, in alternating order, and the
// figures are the medians of the rounds (9; POLYPROBE_BENCH_RUNS). Printed: every read's time,
// the processor time rdihost and the server used for it, how often the threads of each went to
// sleep (each sleep that a handover of the channel costs), the load average before it; then the
// medians, the ratio of the median times and the median of the rounds' own ratios (the goal is 2
// or less).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/tests/bench_sessions.h"
#include "agent/core/tests/proc_stats.h"
#include "tests/support/host_run.h"

namespace {

using benchsessions::Clock;

using procstats::ProcessorSeconds;

// The processor time of the children this program has waited for, in seconds, and how often
// they went to sleep.
double ChildrenSeconds(long* sleeps = nullptr) {
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    if (sleeps) *sleeps = use.ru_nvcsw;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

double LoadNow() {
    double load[3] = {};
    return getloadavg(load, 3) == 3 ? load[0] : -1;
}

struct Read {
    double seconds = -1;  // negative: it failed (said on stderr)
    double hostCpu = 0;   // rdihost's processor time
    double serverCpu = 0;
    long hostSleeps = 0;  // how often rdihost's threads and the server's went to sleep
    unsigned long long serverSleeps = 0;
    double load = 0;  // the load average before the read
};

// rdihost over the shared-memory channel: open the Tarn316 and read 1 MiB.
Read ReadOnce(const testsupport::BoardServer& server) {
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    const std::vector<std::string> argv = {
        host,      "--agent", build + "/agent/libPolyprobe.so",     "--server", "localhost", "--tap", "0", "--driver",
        "Tarn316", "-c",      "open; read 0x100000 0x100000; close"};
    Read r;
    r.load = LoadNow();
    long hostSleepsBefore = 0;
    const double hostBefore = ChildrenSeconds(&hostSleepsBefore);
    const double serverBefore = ProcessorSeconds(server.server->pid);
    const auto serverSleepsBefore = procstats::SleepsByTask(server.server->pid);
    const auto start = Clock::now();
    const testsupport::HostRun run = testsupport::RunHostProgram(host, argv, server.dir, 600000);
    r.seconds = benchsessions::SecondsSince(start);
    r.hostCpu = ChildrenSeconds(&r.hostSleeps) - hostBefore;
    r.hostSleeps -= hostSleepsBefore;
    r.serverCpu = ProcessorSeconds(server.server->pid) - serverBefore;
    r.serverSleeps = procstats::SleepsSince(server.server->pid, serverSleepsBefore);
    if (run.exitCode != 0 || run.out.find("0x001ffff0:") == std::string::npos) {
        std::fprintf(stderr, "loaded_read_bench: the read failed (%d): %s\n", run.exitCode, run.err.c_str());
        r.seconds = -1;
    }
    return r;
}

// A spinning thread on every processor while it lives.
class Load {
public:
    explicit Load(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& t : spinners_) t.join();
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintRead(const char* what, const Read& r) {
    std::printf("    %-7s %8.3f s   rdihost %6.3f s %7ld sleeps   server %6.3f s %7llu sleeps   (load %.1f)\n", what,
                r.seconds, r.hostCpu, r.hostSleeps, r.serverCpu, r.serverSleeps, r.load);
}

}  // namespace

int main() {
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 1);
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 1);
    int rounds = 9;
    if (const char* s = std::getenv("POLYPROBE_BENCH_RUNS"); s && std::atoi(s) > 0) rounds = std::atoi(s);
    testsupport::BoardServer server;
    std::string error;
    if (!server.Start("loaded-read-bench", "loadedread-", &error)) {
        std::fprintf(stderr, "loaded_read_bench: the server did not start: %s\n", error.c_str());
        return 1;
    }
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    std::printf(
        "1 MiB read through rdihost over shared memory: %d rounds, each as the machine is (\"as is\")\n"
        "and with a spinner on each of %u processors (\"loaded\"), in alternating order\n",
        rounds, processors);
    std::printf(
        "  time; processor time of rdihost and of the server for the read, and how often their threads\n"
        "  went to sleep; load average before it\n");
    std::vector<double> quiet, loaded, ratios;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        Read q, l;
        const auto loadedRead = [&] {
            Load spin(processors);
            l = ReadOnce(server);
        };
        if (round % 2 == 0) {
            q = ReadOnce(server);
            loadedRead();
        } else {
            loadedRead();
            q = ReadOnce(server);
        }
        ok = q.seconds >= 0 && l.seconds >= 0;
        if (!ok) break;
        std::printf("  round %d\n", round + 1);
        PrintRead("as is", q);
        PrintRead("loaded", l);
        std::fflush(stdout);
        quiet.push_back(q.seconds);
        loaded.push_back(l.seconds);
        ratios.push_back(l.seconds / q.seconds);
    }
    server.Stop();
    if (!ok) return 1;
    std::printf("  median as is  %8.3f s\n", Median(quiet));
    std::printf("  median loaded %8.3f s\n", Median(loaded));
    std::printf(
        "  ratio of the medians loaded / as is = %.2f; median of the rounds' ratios = %.2f  (goal: 2 or "
        "less)\n",
        Median(loaded) / Median(quiet), Median(ratios));
    return 0;
}
