// TCK throughput of the virtual chain: a 4-TAP chain clocked through ring batches of windowed scans
// and of single TCK commands, and the bare chain.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "vtarget/system.h"
#include "vtarget/unit.h"

namespace {

// Tap lines run from the TDI end to the TDO end, so the last one, irlen 6, takes the first bits
// shifted in. With ir=5 in the first TAP and BYPASS in the others the data path is 252 + 1 + 1 + 1
// = 255 bits.
constexpr const char* kFourTaps = R"(
tap irlen=4 idcode=0x10000001 idcode_ir=14
device kind=register
reg ir=5 length=252
tap irlen=4 idcode=0x20000001 idcode_ir=14
device kind=register
reg ir=5 length=32
tap irlen=5 idcode=0x30000001
device kind=boundary
tap irlen=6 idcode=0x40000001
device kind=register
reg ir=3 length=40
)";

struct Rig {
    vtarget::System system;
    std::unique_ptr<vtarget::KernelDriver> driver;
    uint8_t ring[vtarget::kRingBytes];

    Rig() {
        std::string error;
        if (!system.LoadBoardText(kFourTaps, "bench", &error) || system.OpenDriver(driver) != 0 ||
            driver->SelectPort(0, 4) != 0)
            std::abort();
        std::memset(ring, 0, sizeof ring);
    }
    // Slot layout: data in bytes 0 to 4, lowest byte first, then op and cmd. Bits of data above
    // the 40th are dropped.
    void Set(int slot, uint8_t op, uint8_t cmd, uint64_t data) {
        uint8_t* e = ring + slot * vtarget::kRingEntrySize;
        for (int i = 0; i < 5; ++i) e[i] = static_cast<uint8_t>(data >> (8 * i));
        e[5] = op;
        e[6] = cmd;
    }
    // The count travels as a uint8_t, so a batch holds at most 255 entries; 256 would become 0.
    void Run(int count) {
        if (driver->RunBatch(0, static_cast<uint8_t>(count), ring) != 0) std::abort();
    }
};

// The first TAP's 252-bit register selected, the others in BYPASS: a 255-bit DR path.
void Prepare(Rig& rig) {
    int n = 0;
    rig.Set(n++, vtarget::kOpCommand, 0x01, 0);
    rig.Set(n++, vtarget::kOpCommand, 0x00, 0);
    rig.Set(n++, vtarget::kOpCommand, 0x28, 0);
    rig.Set(n++, vtarget::kOpCommand, 0x2A, 0);
    rig.Run(n);
    // IR image from TDO: 6 + 5 + 4 + 4 = 19 bits, too long for a short shift: clock it.
    const uint64_t image = 0x3Fu | 0x1Fu << 6 | 0xFu << 11 | uint64_t{5} << 15;
    n = 0;
    // In these commands bit 1 is TMS and bit 0 is TDI. The three clocks lead from Select-DR
    // through Select-IR and Capture-IR into Shift-IR.
    for (int tms : {1, 0, 0}) rig.Set(n++, vtarget::kOpCommand, static_cast<uint8_t>(0x28 + 2 * tms), 0);
    // Lowest image bit first. TMS rises together with bit 18, because the last bit shifts in on
    // the clock that leaves Shift-IR; that bit is 0, so the command is 0x2A.
    for (int i = 0; i < 19; ++i)
        rig.Set(n++, vtarget::kOpCommand, static_cast<uint8_t>(0x28 + 2 * (i == 18) + ((image >> i) & 1)), 0);
    // Update-IR puts the new instructions into effect, then comes Select-DR, where BM_BareChain
    // picks up.
    for (int tms : {1, 1}) rig.Set(n++, vtarget::kOpCommand, static_cast<uint8_t>(0x28 + 2 * tms), 0);
    rig.Set(n++, vtarget::kOpWrite8, 0xBA, 255);
    rig.Set(n++, vtarget::kOpWrite8, 0xBB, 3);
    rig.Set(n++, vtarget::kOpWrite8, 0xBC, 1);
    rig.Set(n++, vtarget::kOpWrite40, 0xB7, 0xFFFFFFFFFF);
    rig.Run(n);
}

void BM_WindowedScans(benchmark::State& state) {
    Rig rig;
    Prepare(rig);
    for (int i = 0; i < 255; ++i) rig.Set(i, vtarget::kOpWrite40, 0xE7, 0x5A5A5A5A5Aull + i);
    // Read after Prepare, so that its clocks stay out of the rate.
    const uint64_t start = rig.system.TckCount(0);
    for (auto _ : state) rig.Run(255);
    const double tcks = static_cast<double>(rig.system.TckCount(0) - start);
    state.counters["TCK/s"] = benchmark::Counter(tcks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WindowedScans);

void BM_SingleTckCommands(benchmark::State& state) {
    Rig rig;
    Prepare(rig);
    // Shift-DR round trips: Capture, Shift ... with TMS 0, bits alternating.
    rig.Set(0, vtarget::kOpCommand, 0x28, 0);
    // TMS stays 0, so once the first batch has entered Shift-DR the later ones go on shifting
    // without another Capture-DR.
    for (int i = 1; i < 255; ++i) rig.Set(i, vtarget::kOpCommand, static_cast<uint8_t>(0x28 + (i & 1)), 0);
    const uint64_t start = rig.system.TckCount(0);
    for (auto _ : state) rig.Run(255);
    const double tcks = static_cast<double>(rig.system.TckCount(0) - start);
    state.counters["TCK/s"] = benchmark::Counter(tcks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleTckCommands);

void BM_BareChain(benchmark::State& state) {
    Rig rig;
    Prepare(rig);
    uint64_t tcks = 0;
    // Clocks the chain directly, without ring or driver, so the gap to the other two results is
    // what those layers cost.
    rig.system.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
        b.chain.Clock(false, false);  // Capture-DR
        b.chain.Clock(false, false);  // Shift-DR
        for (auto _ : state) {
            for (int i = 0; i < 1024; ++i) benchmark::DoNotOptimize(b.chain.Clock(false, (i & 1) != 0));
            tcks += 1024;
        }
    });
    state.counters["TCK/s"] = benchmark::Counter(static_cast<double>(tcks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareChain);

}  // namespace

BENCHMARK_MAIN();
