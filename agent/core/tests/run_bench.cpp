// A compute loop under the debugger against the simulator alone, measured in one run, on a core
// of each family: the Tarn316 (the shipped two-core board), the Tarn611 and the Vireo (their
// shipped boards).
//
// The program (Tarn code at 0x8000) counts a register down from ten million, two instructions a
// turn, then exits through the semihosting exit call: 20 M instructions. Three timings per core:
//   - the simulator alone: the same image on a bare instruction-set core, run to the exit call;
//   - the session's fixed cost: rdihost with the agent against a PolyprobeServer process on the
//     core's board (every other core running free), opening, loading and running the same
//     program with a count of one, to its exit;
//   - the full run: the same session with the full count.
// Printed: the three times and the ratio (full run - fixed cost) / simulator time. Each time is
// the best of three; the simulator is timed right after each full run, so that a family's ratio
// compares times the machine gave at the same moments (a shared host's load changes within one
// program run). A virtual core that runs at the simulator's speed in real time keeps the ratio
// near 1 (but no lower than the simulator's speed over the board clock); the goal is 2 or less.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/tests/bench_sessions.h"
#include "rdi/rdi.h"
#include "tests/support/host_run.h"
#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using benchsessions::Clock;

constexpr uint32_t kOrigin = 0x8000;
constexpr uint32_t kExitAt = 0x801C;  // the semihosting call of the exit

// The program with its count (at most 24 bits, built from three immediates).
std::vector<uint32_t> Program(uint32_t count) {
    return {
        0xE3A02000u | 0x800u | ((count >> 16) & 0xFF),  // mov  r2, #count[23:16] << 16
        0xE3822C00u | ((count >> 8) & 0xFF),            // orr  r2, r2, #count[15:8] << 8
        0xE3822000u | (count & 0xFF),                   // orr  r2, r2, #count[7:0]
        0xE2522001u,                                    // loop: subs r2, r2, #1
        0x1AFFFFFDu,                                    //       bne  loop
        0xE3A00018u,                                    // mov  r0, #0x18   report exception
        0xE59F1004u,                                    // ldr  r1, [pc, #4] application exit
        0xEF123456u,                                    // swi  0x123456
        0xEAFFFFFEu,                                    // b    .
        0x00020026u,
    };
}

// The simulator alone: the program's instructions up to its exit call, timed; false when the
// core did not end up there.
bool SimulatorSeconds(const std::vector<uint32_t>& words, uint32_t count, double* seconds) {
    auto memory = vtarget::MemoryMap::CreateDefault(1u << 20);
    memory->LoadWords(kOrigin, words.data(), words.size());
    vtarget::TarnCore core(*memory, vtarget::TarnArch::Base);
    core.Reset();
    core.SetPc(kOrigin);
    const auto start = Clock::now();
    core.Run(5 + 2 * uint64_t{count});
    *seconds = benchsessions::SecondsSince(start);
    return core.Pc() == kExitAt;
}

// A core to run the program on: its board, server configuration, driver and host options.
struct Family {
    const char* driver;
    const char* boardFile;
    const char* configFile;
    const coreprofiles::CoreProfile& profile;
    std::vector<std::string> options;
};

benchsessions::TimedSession RunUnderDebugger(const testsupport::BoardServer& server, const Family& family,
                                             const std::string& image) {
    testsupport::RdiHostSession session{"0", family.driver, family.options};
    session.timeoutMs = 240000;
    return benchsessions::TimeSession(
        server, session, "open; info 385 1; load " + image + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; close",
        [](const testsupport::HostRun& run) {
            return run.exitCode == 0 && run.out.find("program exited") != std::string::npos;
        });
}

// The family's sessions; false (said on stderr) when one did not reach the program's exit.
bool RunFamily(const Family& family, const std::vector<uint32_t>& full, uint32_t count) {
    testsupport::BoardServer server;
    server.boardFile = family.boardFile;
    server.configFile = family.configFile;
    server.driverFiles = {&family.profile};
    std::string error;
    if (!server.Start("run-bench", "runbench-", &error)) {
        std::fprintf(stderr, "run_bench: the server did not start on %s: %s\n", family.boardFile, error.c_str());
        return false;
    }
    const std::string shortImage = testsupport::WriteProgramFile(server.dir + "/short.bin", Program(1));
    const std::string fullImage = testsupport::WriteProgramFile(server.dir + "/full.bin", full);
    benchsessions::TimedSession fixed, run;
    double sim = 1e9;
    bool simulated = true;
    benchsessions::BestOfThree([&] { return RunUnderDebugger(server, family, shortImage); },
                               [&] {
                                   benchsessions::TimedSession s = RunUnderDebugger(server, family, fullImage);
                                   double t = 0;
                                   simulated = SimulatorSeconds(full, count, &t) && simulated;
                                   sim = std::min(sim, t);
                                   return s;
                               },
                               &fixed, &run);
    server.Stop();
    if (!simulated) {
        std::fprintf(stderr, "run_bench: the simulator did not reach the exit call\n");
        return false;
    }
    if (!fixed.ok || !run.ok) {
        std::fprintf(stderr, "run_bench: a %s session did not reach the program's exit:\n%s\n%s\n", family.driver,
                     fixed.output.c_str(), run.output.c_str());
        return false;
    }
    const uint64_t executed = 5 + 2 * uint64_t{count};
    const double underDebugger = run.seconds - fixed.seconds;
    std::printf("%s (%s): %llu instructions\n", family.driver, family.boardFile,
                static_cast<unsigned long long>(executed));
    std::printf("  simulator alone          %8.3f s  (%.1f M instructions/s)\n", sim,
                static_cast<double>(executed) / sim / 1e6);
    std::printf("  session fixed cost       %8.3f s  (open, load, a one-turn run, close)\n", fixed.seconds);
    std::printf("  full session             %8.3f s\n", run.seconds);
    std::printf("  ratio (full - fixed) / simulator = %.2f  (goal: 2 or less)\n", underDebugger / sim);
    return true;
}

}  // namespace

int main() {
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 1);
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 1);
    constexpr uint32_t kCount = 10'000'000;
    const std::vector<uint32_t> full = Program(kCount);
    const std::string yes = std::to_string(RDIAnswer_Yes);
    const Family families[] = {
        {"Tarn316", "tarn3_tarn5.board", "tarn3_tarn5.cfg", vcores::Tarn316Profile(), {}},
        {"Tarn611", "tarn6.board", "tarn6.cfg", coreprofiles::Tarn611Profile(), {}},
        // The Vireo's debug handler is loaded by a reset the agent asks about.
        {"Vireo-Cedar", "vireo.board", "vireo.cfg", coreprofiles::VireoProfile(), {"--answer", yes}},
    };
    bool ok = true;
    for (const Family& f : families) ok = RunFamily(f, full, kCount) && ok;
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return ok ? 0 : 1;
}
