// What an idle server costs on every shipped board: a PolyprobeServer process on the board, its
// processor time over a window after its start (10 s; POLYPROBE_BENCH_IDLE_SECONDS), first with no
// session, then with an rdihost session that has opened one of the board's cores, loaded a branch
// to itself at 0x8000 and set the core going there (the agent polls a core that never stops). The
// goal is under 5 % of one processor either way. Beside each share: how often each of the server's
// threads went to sleep and woke again (by thread name), the threads that did so once a second or
// more.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/tests/proc_stats.h"
#include "platform/spawn.h"
#include "rdi/rdi.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using procstats::ProcessorSeconds;
using procstats::SleepsByThread;

struct Share {
    double processor = -1;  // share of one processor
    std::string wakeUps;    // the threads that woke at least once a second, and how often
};

// What the server used over `seconds` from now.
Share ShareOver(pid_t pid, double seconds) {
    const double before = ProcessorSeconds(pid);
    const auto sleepsBefore = SleepsByThread(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double after = ProcessorSeconds(pid);
    const auto sleepsAfter = SleepsByThread(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Share share;
    share.processor = before < 0 || after < 0 ? -1 : (after - before) / wall;
    std::vector<std::pair<double, std::string>> rates;
    for (const auto& [name, count] : sleepsAfter) {
        const auto old = sleepsBefore.find(name);
        const double rate = static_cast<double>(count - (old == sleepsBefore.end() ? 0 : old->second)) / wall;
        if (rate >= 1) rates.emplace_back(rate, name);
    }
    std::sort(rates.rbegin(), rates.rend());
    char text[64];
    for (const auto& [rate, name] : rates) {
        std::snprintf(text, sizeof text, "%s%s %.0f", share.wakeUps.empty() ? "" : ", ", name.c_str(), rate);
        share.wakeUps += text;
    }
    return share;
}

struct BoardCase {
    const char* board;
    const char* config;
    const char* driver;  // the core the session opens
    const char* tap;
    const coreprofiles::CoreProfile& profile;
    bool asksForReset;  // the Vireo's handler goes in with a reset the host agrees to
};

// rdihost on the board's core running a branch to itself, left running; its pid (<= 0 when it did
// not start).
pid_t StartSession(const testsupport::BoardServer& server, const BoardCase& c) {
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    std::vector<std::string> argv = {
        host, build + "/agent/libPolyprobe.so", "--server", "127.0.0.1", "--tap", c.tap, "--driver", c.driver};
    argv.insert(argv.begin() + 1, "--agent");
    if (c.asksForReset) argv.insert(argv.end(), {"--answer", std::to_string(RDIAnswer_Yes)});
    const std::string park = testsupport::WriteProgramFile(server.dir + "/park.bin", {0xEAFFFFFEu});  // B .
    argv.insert(argv.end(), {"-c", "open; load " + park + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go"});
    pid_t pid = -1;
    pp::SpawnOptions options;
    options.stdinFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    options.stdoutFd = open((server.dir + "/session.out").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    options.stderrFd = open((server.dir + "/session.err").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    std::string error;
    const bool started = pp::SpawnProcess(host, argv, &pid, options, &error);
    for (int fd : {options.stdinFd, options.stdoutFd, options.stderrFd}) close(fd);
    if (!started) std::fprintf(stderr, "idle_bench: rdihost did not start: %s\n", error.c_str());
    return started ? pid : -1;
}

}  // namespace

int main() {
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 1);
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 1);
    double window = 10;
    if (const char* s = std::getenv("POLYPROBE_BENCH_IDLE_SECONDS"); s && std::atof(s) > 0) window = std::atof(s);
    using namespace coreprofiles;
    const BoardCase boards[] = {
        {"tarn3_tarn5.board", "tarn3_tarn5.cfg", "Tarn316", "0", Tarn316Profile(), false},
        {"tarn317_tarn318.board", "tarn317_tarn318.cfg", "Tarn317", "0", Tarn317Profile(), false},
        {"tarn513_tarn517.board", "tarn513_tarn517.cfg", "Tarn513", "0", Tarn513Profile(), false},
        {"tarn521_tarn519.board", "tarn521_tarn519.cfg", "Tarn521", "0", Tarn521Profile(), false},
        {"tarn526.board", "tarn526.cfg", "Tarn526", "0", Tarn526Profile(), false},
        {"tarn316_ieu.board", "tarn316_ieu.cfg", "Tarn316", "0", Tarn316Profile(), false},
        {"tarn5_tarn6.board", "tarn5_tarn6.cfg", "Tarn611", "1", Tarn611Profile(), false},
        {"tarn5_trace.board", "tarn5_trace.cfg", "Tarn512", "0", Tarn512Profile(), false},
        {"tarn5_marlin.board", "tarn5_marlin.cfg", "Tarn512", "0", Tarn512Profile(), false},
        {"tarn6.board", "tarn6.cfg", "Tarn611", "0", Tarn611Profile(), false},
        {"vireo.board", "vireo.cfg", "Vireo-Cedar", "0", VireoProfile(), true},
    };
    std::printf("idle server, share of one processor over %.0f s (goal: under 5 %%)\n", window);
    std::printf("  %-24s %12s %16s\n", "board", "no session", "core parked");
    bool ok = true;
    for (const BoardCase& c : boards) {
        testsupport::BoardServer server;
        server.boardFile = c.board;
        server.configFile = c.config;
        server.driverFiles = {&c.profile};
        std::string error;
        if (!server.Start("idle-bench", "idlebench-", &error)) {
            std::fprintf(stderr, "idle_bench: the server did not start on %s: %s\n", c.board, error.c_str());
            ok = false;
            continue;
        }
        const pid_t pid = server.server->pid;
        const Share alone = ShareOver(pid, window);
        const pid_t session = StartSession(server, c);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the session opens and starts the core
        const Share withSession = session > 0 ? ShareOver(pid, window) : Share{};
        int code = 0;
        const bool ended = session > 0 && pp::WaitProcess(session, 0, &code);
        if (ended) {
            std::ifstream err(server.dir + "/session.err");
            std::fprintf(stderr, "idle_bench: the session on %s ended early (%d): %s\n", c.board, code,
                         std::string((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>()).c_str());
            ok = false;
        } else if (session > 0) {
            pp::TerminateProcess(session, 2000);
        }
        server.Stop();
        std::printf("  %-24s %10.2f %% %14.2f %%\n", c.board, 100 * alone.processor, 100 * withSession.processor);
        std::printf("    wake-ups per second, no session:  %s\n", alone.wakeUps.c_str());
        std::printf("    wake-ups per second, core parked: %s\n", withSession.wakeUps.c_str());
        std::fflush(stdout);
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return ok ? 0 : 1;
}
