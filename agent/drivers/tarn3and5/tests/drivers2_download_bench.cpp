// Download throughput: 1 MiB of word writes into a virtual Tarn5 core through the buffered
// download (macro 6 runs, the download thread filling the other server buffer), with the
// engine in the same process. Reported as bytes per second; the last pass is read back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent/core/ppd/ppd_relocate.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_transport.h"
#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/resets.h"
#include "server/engine/service/service.h"
#include "server/engine/window_host.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/registration.h"
#include "vtarget/system.h"

namespace {

// Times word writes of a 1 MiB block into a virtual Tarn512 core, with the driver, transport and
// engine in one process. BM_Download loads the board, starts the engine on a HeadlessWindow,
// installs the transport and the agent services, then opens and halts the core before the timed
// loop begins. Each driver request passes through Call, which sends the record through XDR in both
// directions around ServerProcedure. The installed transport and services are locals of
// BM_Download, so it detaches them before it returns.
class InProcessTransport : public TAPOpTransport {
public:
    bool Available(TAPOpRole, uint32_t) override { return true; }
    bool Call(TAPOpRole, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override {
        // The procedure works on a decoded copy of the request, so the cost of XDR coding is part
        // of the measured time.
        std::vector<uint8_t> wire;
        if (!pp::tapop::XdrEncode(in, inRec, wire)) return false;
        // Elements of max_align_t align the storage for a record of any type, and the extra one
        // covers the division's remainder: with 16-byte elements a 100-byte maximum gives 6 + 1 =
        // 7 elements, 112 bytes.
        std::vector<std::max_align_t> args(pp::tapop::MaxRecordSize() / sizeof(std::max_align_t) + 1);
        if (!pp::tapop::XdrDecode(in, wire.data(), wire.size(), args.data())) return false;
        void* result = engine::service::ServerProcedure(proc, args.data(), engine::service::kTransportSharedMemory);
        // Released before the result is tested, so a procedure that gives no result does not leave
        // the decoded arguments behind.
        pp::tapop::FreeRecord(in, args.data());
        if (!result) return false;
        std::vector<uint8_t> back;
        if (!pp::tapop::XdrEncode(out, result, back)) return false;
        return pp::tapop::XdrDecode(out, back.data(), back.size(), outRec);
    }
};

// Installed as the engine's reset sleeper, so that reset delays cost no real time.
void NoSleep(uint32_t) {}

// The 4 MiB of RAM must cover the download, which fills 0x100000 to 0x1FFFFF. The irlen of 4 has
// to agree with the length given to TAPOp_ConfigTAPs.
const char* kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn5 profile=Tarn512\n"
    "ram base=0 size=0x400000\n";

void BM_Download(benchmark::State& state) {
    vcores::RegisterDeviceKinds();
    vtarget::System& sys = vtarget::TheSystem();
    std::string error;
    if (!sys.LoadBoardText(kBoard, "bench.board", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    sys.SetUnitAttached(true);
    sys.SetTargetPower(true);
    engine::SetResetSleeper(&NoSleep);
    engine::SetEngineThreadHooks({});
    engine::HeadlessWindow window;
    window.Start();
    uint32_t mode = 0;
    uint8_t ir = 4;
    window.Call([&] { return engine::TAPOp_Initialise(0, 0, &mode); });
    window.Call([&] { return engine::TAPOp_ConfigTAPs(1, &ir, 0, nullptr); });
    InProcessTransport transport;
    TAPOp_SetTransportForTesting(&transport);
    ServerVersion = 37;
    DriverAgentServices svc{};
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "Tarn512");
        *type = '9';
        return 0;
    };
    svc.serverName = [] { return "localhost"; };
    Tarn35_SetAgentServices(&svc);
    auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
    auto image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
    ReverseAndRelocate(*image);
    ppd::ProcDesc desc = image->Desc();
    DADDriverHandle h{nullptr};
    SCRMan* scr = nullptr;
    WPBP_State* wpbp = nullptr;
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    if (Tarn3and5_DADGenOp.Initialise(0, nullptr, &desc, '9', &scr, 0, 0, &h, &wpbp, nullptr, 0) != 0 ||
        Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr) != 0 || !entered) {
        state.SkipWithError("the core did not open");
    } else {
        // 262144 words in calls of 3584 make 73 full calls and a last one of 512 words.
        const uint32_t total = (1u << 20) / 4, perCall = 3584, base = 0x100000;
        std::vector<uint32_t> data(total);
        // The multiplier is odd, so no two words are equal and a misplaced word shows up in the
        // read back.
        for (uint32_t i = 0; i < total; ++i) data[i] = i * 0x9E3779B9u;
        for (auto _ : state) {
            for (uint32_t done = 0; done < total; done += perCall) {
                const uint32_t n = std::min(perCall, total - done);
                if (Tarn3and5_DADGenOp.WriteMemoryWords(h, base + 4 * done, data.data() + done, n,
                                                        kAccessModeUnchanged) != 0) {
                    state.SkipWithError("download failed");
                    break;
                }
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total * 4);
        // The last 4096 words are exactly what the final two calls wrote, 3584 + 512. They start
        // at 0x1FC000 and are read outside the timed loop.
        std::vector<uint32_t> back(4096);
        Tarn3and5_DADGenOp.ReadMemoryWords(h, base + 4 * (total - 4096), back.data(), 4096, kAccessModeUnchanged);
        if (!std::equal(back.begin(), back.end(), data.end() - 4096)) state.SkipWithError("read back differs");
        Tarn3and5_DADGenOp.Finalise(h);
    }
    TAPOp_SetTransportForTesting(nullptr);
    Tarn35_SetAgentServices(nullptr);
    // The transport is already detached, so connections still in use are closed directly on the
    // engine before it is finalised.
    for (uint32_t id = 0; id < engine::kMaxConnections; ++id)
        if (engine::State().connections[id].InUse()) engine::TAPOp_CloseConnection(id);
    engine::ClearSelectedConnection();
    window.Call([] { return engine::TAPOp_Finalise(); });
    window.Stop();
    engine::SetResetSleeper(nullptr);
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
