// Debug sessions sharing one chain: one server process on a board of eight Tarn316 cores, and 1,
// 2, 4 and 8 rdihost sessions at once, each on a TAP of its own, over the shared-memory channel
// and over RPC. A session opens its core, loads 1 MiB of its own pattern and reads the first
// 256 KiB back; every byte read is checked. Prints per transport and count the wall time, the
// data moved per second by all the sessions together, its ratio to one session's, and each
// session's processor use: its share of a processor over its whole time, and over the time it
// spent beyond a session alone (its waiting for the chain), which is the cost of waiting.
// `POLYPROBE_BENCH_RUNS` sets how many rounds each count runs (the best is printed; 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoadBytes = 1u << 20;
constexpr uint32_t kReadBytes = 256u << 10;
constexpr uint32_t kBase = 0x100000;
constexpr int kCounts[] = {1, 2, 4, 8};

struct Session {
    pid_t pid = -1;
    Clock::time_point start;
    double seconds = 0;
    double cpuSeconds = 0;
    bool ok = false;
    std::string dir;
};

std::string Image(const std::string& dir, int k) {
    const std::string path = dir + "/image" + std::to_string(k) + ".bin";
    std::vector<char> data(kLoadBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3 + k * 29 + (i >> 11));
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

// The bytes rdihost printed for its read ("0xADDR: xx xx ..." lines) equal the image's first ones.
bool ReadBackMatches(const std::string& out, const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<char> expected(kReadBytes);
    in.read(expected.data(), kReadBytes);
    std::istringstream lines(out);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        unsigned address = 0;
        if (std::sscanf(line.c_str(), "0x%x:", &address) != 1 || address < kBase) continue;
        std::istringstream bytes(line.substr(line.find(':') + 1));
        unsigned b = 0;
        for (size_t at = address - kBase; bytes >> std::hex >> b; ++at, ++n)
            if (at >= kReadBytes || static_cast<unsigned char>(expected[at]) != b) return false;
    }
    return n == kReadBytes;
}

Session Start(const std::string& dir, const std::string& server, int k, const std::string& image) {
    Session s;
    s.dir = dir + "/s" + std::to_string(k);
    std::filesystem::create_directories(s.dir);
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    const std::string agent = build + "/agent/libPolyprobe.so";
    const std::string tap = std::to_string(k);
    const std::string commands = "open; load " + image + " " + std::to_string(kBase) + "; read " +
                                 std::to_string(kBase) + " " + std::to_string(kReadBytes) + "; close";
    s.start = Clock::now();
    s.pid = fork();
    if (s.pid == 0) {
        const int out = open((s.dir + "/out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        const int err = open((s.dir + "/err").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        execl(host.c_str(), host.c_str(), "--agent", agent.c_str(), "--server", server.c_str(), "--tap", tap.c_str(),
              "--driver", "Tarn316", "-c", commands.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return s;
}

double CpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits for every session; each one's wall and processor time.
void Finish(std::vector<Session>& sessions, const std::vector<std::string>& images) {
    for (size_t left = sessions.size(); left > 0; --left) {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0) return;
        for (size_t k = 0; k < sessions.size(); ++k) {
            Session& s = sessions[k];
            if (s.pid != pid) continue;
            s.seconds = std::chrono::duration<double>(Clock::now() - s.start).count();
            s.cpuSeconds = CpuSeconds(usage);
            s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   ReadBackMatches(testsupport::ReadTextFile(s.dir + "/out"), images[k]);
            if (!s.ok)
                std::fprintf(stderr, "session %zu failed:\n%s", k, testsupport::ReadTextFile(s.dir + "/err").c_str());
        }
    }
}

struct Round {
    double wall = 0;
    double meanSession = 0;
    double meanCpu = 0;
    double maxCpuShare = 0;  // the largest session's processor time over its wall time
    int failed = 0;
};

Round RunAtOnce(const std::string& dir, const std::string& server, int count, const std::vector<std::string>& images) {
    std::vector<Session> sessions;
    const auto t0 = Clock::now();
    for (int k = 0; k < count; ++k) sessions.push_back(Start(dir, server, k, images[static_cast<size_t>(k)]));
    Finish(sessions, images);
    Round r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const Session& s : sessions) {
        r.meanSession += s.seconds / count;
        r.meanCpu += s.cpuSeconds / count;
        r.maxCpuShare = std::max(r.maxCpuShare, s.seconds > 0 ? s.cpuSeconds / s.seconds : 0);
        r.failed += s.ok ? 0 : 1;
    }
    return r;
}

int Runs() {
    const char* text = std::getenv("POLYPROBE_BENCH_RUNS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

}  // namespace

int main() {
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 0);
    testsupport::BoardServer board;
    board.boardFile = "eight_tarn316.board";
    board.configFile = "eight_tarn316.cfg";
    std::string error;
    if (!board.Start("chain-share-bench", "chain-share-bench-", &error)) {
        std::fprintf(stderr, "the server did not start: %s\n", error.c_str());
        board.Stop();
        return 1;
    }
    std::vector<std::string> images;
    for (int k = 0; k < 8; ++k) images.push_back(Image(board.dir, k));
    const double mib = static_cast<double>(kLoadBytes + kReadBytes) / (1u << 20);
    int failed = 0;
    for (const char* server : {"localhost", "127.0.0.1"}) {
        const char* transport = std::strcmp(server, "localhost") == 0 ? "shm" : "rpc";
        Round alone;
        for (const int count : kCounts) {
            Round best;
            for (int run = 0; run < Runs(); ++run) {
                const Round r = RunAtOnce(board.dir, server, count, images);
                failed += r.failed;
                if (best.wall == 0 || r.wall < best.wall) best = r;
            }
            if (count == 1) alone = best;
            const double rate = count * mib / best.wall;
            const double aloneRate = mib / alone.wall;
            // The processor time a session spent beyond a session alone, over the time it waited.
            const double waited = best.meanSession - alone.meanSession;
            const double waitingShare = waited > 0.05 ? (best.meanCpu - alone.meanCpu) / waited : 0;
            std::printf(
                "transport=%s sessions=%d wall_s=%.2f mib_per_s=%.2f vs_one=%.2f mean_session_s=%.2f "
                "cpu_s=%.2f max_cpu_share=%.1f%% waiting_cpu_share=%.1f%% failed=%d\n",
                transport, count, best.wall, rate, rate / aloneRate, best.meanSession, best.meanCpu,
                100 * best.maxCpuShare, 100 * std::max(0.0, waitingShare), best.failed);
            std::fflush(stdout);
        }
    }
    board.Stop();
    return failed == 0 ? 0 : 1;
}
