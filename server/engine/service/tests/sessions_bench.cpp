// Concurrent debug sessions against one server process over RPC: rdihost sessions on the shipped
// two-core board, each writing 1 MiB and reading it back. Timed alone, eight one after another, and
// eight at once (four on each core; a session whose core another holds tries again). Prints the
// figures; the cost of concurrency is the wall time of the eight at once over the time the two
// cores would need if they took the same sessions in turn without any loss (half the eight one
// after another, as two cores work in parallel). The server runs one call at a time on one chain,
// so the two cores' sessions share its calls: over_in_turn, the eight at once over the eight one
// after another, is the cost of sharing them. `POLYPROBE_BENCH_SESSIONS` sets how many.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Core {
    const char* tap;
    const char* driver;
};
constexpr Core kCores[2] = {{"0", "Tarn316"}, {"1", "Tarn512"}};

testsupport::BoardServer g_server;

testsupport::HostRun Session(const std::string& name, const Core& core, const std::string& commands) {
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::string dir = g_server.dir + "/" + name;
    std::filesystem::create_directories(dir);
    const std::vector<std::string> argv = {build + "/host/rdihost",
                                           "--agent",
                                           build + "/agent/libPolyprobe.so",
                                           "--server",
                                           "127.0.0.1",
                                           "--tap",
                                           core.tap,
                                           "--driver",
                                           core.driver,
                                           "-c",
                                           commands};
    return testsupport::RunHostProgram(argv[0], argv, dir, 600000);
}

// One session's round trip, tried again while its core is another session's.
struct Trip {
    double seconds = -1;    // from the first try to the end of the one that worked; -1 when none did
    double ownSeconds = 0;  // the try that worked
    int tries = 0;
};

Trip RoundTrip(int k, const std::string& image) {
    // Each core's sessions take the three MiB above the first in turn (the board has 4 MiB).
    const std::string base = std::to_string(0x100000 + (k / 2) % 3 * 0x100000);
    const std::string commands = "open; load " + image + " " + base + "; read " + base + " 0x100000; close";
    Trip trip;
    const auto t0 = Clock::now();
    for (trip.tries = 1; trip.tries <= 2000; ++trip.tries) {
        const auto t1 = Clock::now();
        const testsupport::HostRun run = Session("s" + std::to_string(k), kCores[k % 2], commands);
        if (run.exitCode == 0) {
            trip.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            trip.ownSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
            return trip;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return trip;
}

}  // namespace

int main() {
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 0);
    const char* count = std::getenv("POLYPROBE_BENCH_SESSIONS");
    const int sessions = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 8;
    g_server.driverFiles = {&vcores::Tarn316Profile(), &vcores::Tarn512Profile()};
    std::string error;
    if (!g_server.Start("sessions-bench", "sessions-bench-", &error)) {
        std::fprintf(stderr, "the server did not start: %s\n", error.c_str());
        g_server.Stop();
        return 1;
    }
    const std::string image = g_server.dir + "/image.bin";
    {
        std::vector<char> data(1u << 20);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
        std::ofstream(image, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // Each core spins on a branch to itself, so that it never runs the data written.
    for (const Core& core : kCores)
        Session(std::string("park") + core.tap, core,
                "open; write 0x8000 0xfe 0xff 0xff 0xea; reg cpsr=0xd3; reg pc=0x8000; close");

    const double alone = RoundTrip(0, image).seconds;
    int failed = alone < 0 ? 1 : 0;
    const auto s0 = Clock::now();
    for (int k = 0; k < sessions; ++k) failed += RoundTrip(k, image).seconds < 0 ? 1 : 0;
    const double inTurn = std::chrono::duration<double>(Clock::now() - s0).count();
    std::vector<Trip> each(static_cast<size_t>(sessions));
    std::vector<std::thread> threads;
    const auto c0 = Clock::now();
    for (int k = 0; k < sessions; ++k)
        threads.emplace_back([&, k] { each[static_cast<size_t>(k)] = RoundTrip(k, image); });
    for (std::thread& t : threads) t.join();
    const double atOnce = std::chrono::duration<double>(Clock::now() - c0).count();
    double longest = 0, own = 0;
    int tries = 0;
    for (const Trip& t : each) {
        longest = std::max(longest, t.seconds);
        own += t.ownSeconds;
        tries += t.tries;
        failed += t.seconds < 0 ? 1 : 0;
    }
    // own_session_s: the mean time of the try that worked, beside the other core's session; the
    // rest of a session's time at once is its wait for its core.
    std::printf(
        "sessions=%d alone_s=%.2f in_turn_s=%.2f at_once_s=%.2f longest_session_s=%.2f own_session_s=%.2f "
        "tries=%d failed=%d concurrency_cost=%.2f over_in_turn=%.2f\n",
        sessions, alone, inTurn, atOnce, longest, own / sessions, tries, failed, atOnce / (inTurn / 2),
        atOnce / inTurn);
    g_server.Stop();
    return 0;
}
