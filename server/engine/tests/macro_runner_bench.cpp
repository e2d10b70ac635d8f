// TAP operations per macro run and per second through the macro runner, against the virtual board:
// a download block of 14 words repeated to fill a parameter buffer, and an N-word read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine_state.h"
#include "server/engine/macro_runner.h"
#include "server/engine/macro_store.h"
#include "server/engine/resets.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/system.h"

namespace {

using namespace engine;

// Two TAPs with IR lengths 4 and 5, which TAPOp_ConfigTAPs is given again in Rig. Instruction 12
// of the core TAP selects the 40-bit register that the macros write and read.
constexpr const char* kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=core irlen=4 idcode=0x1A5E0F1F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=register\n"
    "reg ir=12 length=40 name=dr40\n"
    "tap name=other irlen=5 idcode=0x2B900F0F idcode_ir=30\n"
    "device kind=boundary\n";

constexpr uint32_t kDownload = 1, kRead = 2, kSelect = 3;
constexpr uint32_t kWordsPerBlock = 14;
constexpr uint32_t kBytesPerPass = kWordsPerBlock * 4;
// Whole blocks only: 585 passes of 56 bytes use 32760 of the 32768 bytes.
constexpr uint32_t kPasses = kMacroBufferBytes / kBytesPerPass;  // 585 blocks in one 32 KiB buffer
constexpr uint32_t kReadWords = kMaxResultBytes / 5;             // 1638 40-bit reads fill the results

// Replaces the engine's reset delay, so setting up the rig spends no time in it.
void NoSleep(uint32_t) {}

// The engine, board and connection with the macros both benchmarks run. Setup order matters: the
// board is loaded and installed as the port before the interface is initialised, the chain is
// configured before the connection opens, and macros need the connection's id. A failed step
// aborts, since timings from a half-built rig would mean nothing.
struct Rig {
    vtarget::System vboard;  // made before the engine, gone after it
    Engine eng;
    HeadlessWindow window{eng, "PolyprobeServer", 250};
    uint32_t id = 0;

    Rig() {
        std::string error;
        if (!vboard.LoadBoardText(kBoard, "bench", &error)) std::abort();
        virtualport::Install(eng, vboard);
        SetResetSleeper(eng, &NoSleep);
        window.Start();
        uint32_t mode = 0;
        std::vector<uint8_t> irs{4, 5};
        if (window.Call([&] { return TAPOp_Initialise(eng, 0, 0, &mode); }) != kOk) std::abort();
        if (window.Call([&] { return TAPOp_ConfigTAPs(eng, 2, irs.data(), 0, nullptr); }) != kOk) std::abort();
        uint8_t conn = 0;
        std::vector<uint8_t> chains{1};
        if (TAPOp_OpenConnection(eng, 0, &conn, 1, chains.data(), 1, 4, 0xC, 4, 2, 0, "bench", "bench") != kOk)
            std::abort();
        id = conn;
        // Download: select the data register, then 14 word writes whose data each pass supplies.
        const uint8_t ir[4] = {12, 0, 0, 0};
        // TDI high, TDIrev, len, WRoffset, mask low and high, nclks
        const uint8_t w[10] = {0, 0, 32, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
        // Defining the same macro number twice appends a step. The second step repeats 14 times
        // and fixes parameters 2 to 8, leaving the low 32 bits of TDI to the run, so each pass
        // consumes 14 * 4 = 56 bytes.
        if (TAPOp_DefineMacro(eng, id, kDownload, "TarnTAP_AccessIR_nClks:123", 1, ir, 4) != kOk ||
            TAPOp_DefineMacro(eng, id, kDownload, "TarnTAP_AccessDR_W:2345678", kWordsPerBlock, w, 10) != kOk) {
            std::abort();
        }
        // Read: one fully fixed 40-bit read, repeated by the run's pass count.
        const uint8_t r[16] = {0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0};
        // The instruction select is a macro of its own, so a timed read run contains nothing but
        // reads. With all parameters fixed, the read needs no parameter block, and its zero write
        // mask leaves the register unchanged.
        if (TAPOp_DefineMacro(eng, id, kSelect, "TarnTAP_AccessIR_nClks:123", 1, ir, 4) != kOk ||
            TAPOp_DefineMacro(eng, id, kRead, "TarnTAP_AccessDR_RW:123456789A", 1, r, 16) != kOk) {
            std::abort();
        }
    }
};

// Built on first use and shared by both benchmarks. It is never deleted, so no engine or window
// teardown runs at exit.
Rig& TheRig() {
    static Rig* rig = new Rig;
    return *rig;
}

// `ops` is a difference of the engine's running step counter, so work done before the timed loop
// is left out.
void Report(benchmark::State& state, uint64_t ops, uint64_t calls) {
    state.counters["tap_ops_per_call"] = calls ? static_cast<double>(ops) / static_cast<double>(calls) : 0.0;
    state.counters["tap_ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}

void BM_BufferedDownload(benchmark::State& state) {
    Rig& rig = TheRig();
    std::vector<uint8_t> block(kPasses * kBytesPerPass);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    // Filled once outside the timed loop; every iteration replays the same buffer 0.
    if (TAPOp_FillMacroBuffer(rig.eng, rig.id, 0, block.data(), static_cast<uint32_t>(block.size())) != kOk)
        std::abort();
    uint64_t before = MacroStepPerformances(rig.eng), calls = 0;
    for (auto _ : state) {
        uint32_t line = 0, loop = 0, size = 0;
        // One call performs 585 passes of one IR select and 14 writes, 8775 operations.
        TAPOp_Error rc = TAPOp_RunBufferedMacro(rig.eng, rig.id, kDownload, 0, static_cast<int32_t>(kPasses), 1, &line,
                                                &loop, nullptr, &size);
        if (rc != kOk) state.SkipWithError("download run failed");
        ++calls;
    }
    Report(state, MacroStepPerformances(rig.eng) - before, calls);
}
// Real time makes the per-second rate count wall-clock time, not just this thread's CPU time.
BENCHMARK(BM_BufferedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WordRead(benchmark::State& state) {
    Rig& rig = TheRig();
    const auto words = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> result(kMaxResultBytes);
    uint32_t line = 0, loop = 0, size = 0;
    // The read macro has no IR step, so the register is selected here, before the counter's
    // starting value is taken.
    if (TAPOp_RunMacro(rig.eng, rig.id, kSelect, nullptr, 0, &line, &loop, nullptr, &size, 1, 1) != kOk) std::abort();
    uint64_t before = MacroStepPerformances(rig.eng), calls = 0;
    for (auto _ : state) {
        // `size` is the capacity going in and the byte count coming out, so it must be reset
        // before each run.
        size = kMaxResultBytes;
        TAPOp_Error rc =
            TAPOp_RunMacro(rig.eng, rig.id, kRead, nullptr, 0, &line, &loop, result.data(), &size, words, 1);
        // Each 40-bit read returns 5 bytes: 64 words must give exactly 320.
        if (rc != kOk || size != static_cast<uint32_t>(words) * 5) state.SkipWithError("read run failed");
        ++calls;
    }
    Report(state, MacroStepPerformances(rig.eng) - before, calls);
}
// From a single read, where the cost of the call weighs most, to 1638 reads, which return 8190
// bytes.
BENCHMARK(BM_WordRead)->Arg(1)->Arg(64)->Arg(kReadWords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
