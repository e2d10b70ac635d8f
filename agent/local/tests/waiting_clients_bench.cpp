// What clients cost the machine while they wait their turn at the shared-memory block: client
// processes on the shipped two-core board's server, each writing and reading back its connection's
// private flags for a few seconds, first one alone and then eight at once (so that at any moment
// one has its turn and seven wait). Prints per client its processor share (processor time over
// wall time) and the part of it that is not its own requests' work (that work measured alone,
// per round), and the server's share. `POLYPROBE_BENCH_SECONDS` sets how long each run lasts (5).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/local/shm_client.h"
#include "protocol/tapop.h"
#include "tests/support/board_server.h"

namespace {

using namespace pp::tapop;
using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The processor time of a process so far, in seconds (utime + stime from /proc).
double ProcessorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        const size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool Call(pp::local::ShmChannel& channel, uint32_t procedure, const void* in, void* out) {
    const ProcedureInfo* info = FindProcedure(procedure);
    return info != nullptr && channel.Request(procedure, *info->in, in, *info->out, out);
}

// A client process: rounds of a flags write and read on its own connection for `seconds`; its
// exit code is 0 when every round came back as written. The rounds are written to `report`.
pid_t Client(int index, double seconds, int report) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    pp::local::ShmChannel channel;
    if (channel.Open() != 0) _exit(2);
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = static_cast<uint8_t>(index % 2);
    in.IRLen = 4;
    in.startState = 1;
    CopyText(in.debuggerName, sizeof in.debuggerName, "waiting-bench");
    CopyText(in.driverName, sizeof in.driverName, "bench");
    TAPOp_OpenConnectionOut open{};
    if (!Call(channel, kProcOpenConnection, &in, &open) || open.err != kOk) _exit(3);
    long rounds = 0;
    int wrong = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        TAPOp_WritePrivateFlagsIn w{};
        w.connectId = open.connectId;
        w.flags = static_cast<uint32_t>(rounds & 0x3FFF) << 13;
        TAPOp_Error err = kOk;
        TAPOp_ReadPrivateFlagsOut r{};
        if (!Call(channel, kProcWritePrivateFlags, &w, &err) ||
            !Call(channel, kProcReadPrivateFlags, &open.connectId, &r))
            _exit(4);
        wrong += r.flags == w.flags ? 0 : 1;
        ++rounds;
    }
    TAPOp_Error err = kOk;
    Call(channel, kProcCloseConnection, &open.connectId, &err);
    (void)!write(report, &rounds, sizeof rounds);
    _exit(wrong == 0 ? 0 : 5);
}

struct Run {
    double wall = 0;
    std::vector<double> cpu;  // per client
    std::vector<long> rounds;
    double server = 0;
    int failed = 0;
};

Run RunClients(int clients, double seconds, pid_t server) {
    Run run;
    int pipes[2];
    if (pipe(pipes) != 0) return run;
    const double server0 = ProcessorSeconds(server);
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) pids.push_back(Client(i, seconds, pipes[1]));
    close(pipes[1]);
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        run.cpu.push_back(Seconds(usage.ru_utime) + Seconds(usage.ru_stime));
        run.failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    run.server = ProcessorSeconds(server) - server0;
    long rounds = 0;
    while (read(pipes[0], &rounds, sizeof rounds) == sizeof rounds) run.rounds.push_back(rounds);
    close(pipes[0]);
    return run;
}

}  // namespace

int main() {
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 0);
    const char* text = std::getenv("POLYPROBE_BENCH_SECONDS");
    const double seconds = text != nullptr && std::atof(text) > 0 ? std::atof(text) : 5.0;
    testsupport::BoardServer server;
    std::string error;
    if (!server.Start("waiting-bench", "waiting-bench-", &error)) {
        std::fprintf(stderr, "the server did not start: %s\n", error.c_str());
        server.Stop();
        return 1;
    }
    const pid_t pid = server.server->pid;
    const Run alone = RunClients(1, seconds, pid);
    long aloneRounds = 0;
    for (long r : alone.rounds) aloneRounds += r;
    const double perRound = aloneRounds > 0 ? alone.cpu[0] / static_cast<double>(aloneRounds) : 0;
    std::printf("alone: rounds_per_s=%.0f client_share=%.3f cpu_us_per_round=%.1f server_share=%.3f failed=%d\n",
                static_cast<double>(aloneRounds) / alone.wall, alone.cpu.empty() ? 0 : alone.cpu[0] / alone.wall,
                perRound * 1e6, alone.server / alone.wall, alone.failed);
    constexpr int kClients = 8;
    const Run eight = RunClients(kClients, seconds, pid);
    long total = 0, fewest = eight.rounds.empty() ? 0 : eight.rounds[0], most = 0;
    double cpu = 0;
    for (long r : eight.rounds) {
        total += r;
        fewest = std::min(fewest, r);
        most = std::max(most, r);
    }
    for (double c : eight.cpu) cpu += c;
    const double waiting = cpu - static_cast<double>(total) * perRound;
    std::printf(
        "eight: rounds_per_s=%.0f clients_share=%.3f mean_client_share=%.3f waiting_share_per_client=%.3f "
        "server_share=%.3f client_rounds_min=%ld client_rounds_max=%ld failed=%d\n",
        static_cast<double>(total) / eight.wall, cpu / eight.wall, cpu / eight.wall / kClients,
        waiting / eight.wall / kClients, eight.server / eight.wall, fewest, most, eight.failed);
    server.Stop();
    return 0;
}
