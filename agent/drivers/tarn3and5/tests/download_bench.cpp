// Download throughput: 1 MiB of word writes into a virtual Tarn5 core through the buffered
// download (macro 6 runs, the download thread filling the other server buffer), with the
// engine in the same process. Reported as bytes per second; the last pass is read back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

// A board described in text: one probe unit, one Tarn512 on the chain and 4 MiB of RAM from
// address 0. The download goes to 0x100000 and ends at 0x1FFFFF, inside that RAM.
const char* kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn5 profile=Tarn512\n"
    "ram base=0 size=0x400000\n";

void BM_Download(benchmark::State& state) {
    testsupport::InProcessTransport transport;
    pp::tapclient::TAPOpClient client;
    testsupport::InProcessBoard board;
    std::string error;
    if (!board.Start(kBoard, "bench.board", {4}, client, &transport, &error)) {
        state.SkipWithError(error.c_str());
        board.Stop();
        return;
    }
    client.SetServerVersionForTesting(37);
    // The shared test services now point at a local client, so they must be reset before this
    // function returns.
    TestServices().tapop = &client;
    DriverAgentServices svc{};
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "Tarn512");
        *type = '9';
        return 0;
    };
    svc.serverName = [] { return "localhost"; };
    SetTestAgentServices(&svc);
    auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
    auto image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
    ReverseAndRelocate(*image);
    ppd::ProcDesc desc = image->Desc();
    DADDriverHandle h{nullptr};
    SCRMan* scr = nullptr;
    WPBP_State* wpbp = nullptr;
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    // The conditions run in order and stop at the first failure, so the halt is tried only on an
    // opened driver. Memory is written only when the halt also reports that the core entered debug
    // state.
    if (Tarn3and5_DADGenOp.Initialise(0, nullptr, &desc, '9', &scr, 0, 0, &h, &wpbp, nullptr, 0, &TestServices()) !=
            DriverStatus::kOk ||
        Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr) != DriverStatus::kOk || !entered) {
        state.SkipWithError("the core did not open");
    } else {
        // 1 MiB is 262144 words. In calls of 3584 words that makes 73 full calls and a last one of
        // 512 words, so the short final block is covered too.
        const uint32_t total = (1u << 20) / 4, perCall = 3584, base = 0x100000;
        std::vector<uint32_t> data(total);
        // The multiplier is odd, so no two of the words are equal modulo 2^32, and a block stored
        // at the wrong place shows up in the comparison.
        for (uint32_t i = 0; i < total; ++i) data[i] = i * 0x9E3779B9u;
        for (auto _ : state) {
            for (uint32_t done = 0; done < total; done += perCall) {
                const uint32_t n = std::min(perCall, total - done);
                if (Tarn3and5_DADGenOp.WriteMemoryWords(h, base + 4 * done, data.data() + done, n,
                                                        kAccessModeUnchanged) != DriverStatus::kOk) {
                    state.SkipWithError("download failed");
                    break;
                }
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total * 4);
        // The last 4096 words are exactly the last full call and the short one after it (3584 +
        // 512), read from 0x1FC000. This happens outside the timed loop and so does not count
        // towards the rate.
        std::vector<uint32_t> back(4096);
        Tarn3and5_DADGenOp.ReadMemoryWords(h, base + 4 * (total - 4096), back.data(), 4096, kAccessModeUnchanged);
        if (!std::equal(back.begin(), back.end(), data.end() - 4096)) state.SkipWithError("read back differs");
        Tarn3and5_DADGenOp.Finalise(h);
    }
    // The shared pointers to local objects are cleared on both the good and the failed path,
    // before those objects go away.
    SetTestAgentServices(nullptr);
    TestServices().tapop = nullptr;
    board.Stop();
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
