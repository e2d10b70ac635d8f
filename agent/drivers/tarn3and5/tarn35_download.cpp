// The buffered download: word writes of whole 14-word blocks through TAP macro 6, one block per
// repetition. While the server runs one buffer of parameters, the connection's download thread
// sends the next chunk into the server's other buffer over the client's macro-buffer handle.
#include <strings.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"
#include "platform/event.h"
#include "platform/thread.h"

// The download thread and the order it is given. From the request until the driver has taken
// `done`, the thread owns the order and reads the connection's value stream (`stream`) as it
// sends it: the driver's thread touches neither, nor anything that rewrites the stream (the
// recovery from a reset that a failed call may start rewrites it with the breakpoint units),
// until it has waited for the fill.
struct DownloadThread {
    std::atomic<bool> stop{false};
    pp::Event request{false, false};
    pp::Event done{false, false};
    pp::Thread thread;
    // The order handed to the thread.
    pp::tapclient::TAPOpClient* client = nullptr;
    uint8_t connectId = 0;
    uint8_t buffer = 0;
    const uint8_t* stream = nullptr;
    uint32_t length = 0;
    TAPOp_Error status = pp::tapop::kOk;
};

namespace tarn35 {

namespace {

using insn::kBlockWords;
constexpr uint32_t kMaxBlocks = 3584 / kBlockWords;
constexpr uint32_t kMapFromWords = 4 * kBlockWords;
// A server run takes at most a quarter of the client's call time-out.
constexpr uint32_t kRunMsPerTimeoutSecond = 250;

void ThreadMain(DownloadThread* d) {
    for (;;) {
        if (!d->request.Wait(pp::kInfinite) || d->stop.load()) return;
        d->status =
            RetryBusy([&] { return TAPOp_FillMacroBuffer(*d->client, d->connectId, d->buffer, d->stream, d->length); });
        d->done.Set();
    }
}

// The parameters of `n` blocks in Values: each word placed in the data field and sent as the
// TDI, high byte and reversal flag of a data scan. The scans come from the field's word map;
// the last word is placed in the work image as well, which is left as placing every word leaves it.
// Making the map costs about three dozen placements, so a build of a few blocks places its words.
DriverStatus BuildBlocks(DADDriverState* s, const uint32_t* data, uint32_t n) {
    s->macroBlocks.values.Reset();
    const SCRManField& field = s->fieldsB.empty() ? s->dataField : s->fieldsB[0];
    const uint32_t words = n * kBlockWords;
    std::unique_ptr<WordScanMap> map;
    if (words > kMapFromWords) {
        map = std::make_unique<WordScanMap>();
        if (!map->Build(s, field, s->dataWork2)) map.reset();
    }
    const RunPlan& plan = s->runPlans.For(pp::tapop::kProcTarnAccessDR_W, kDrW_TdiFromRun);
    const ScanCtx c = s->Scan();
    for (uint32_t i = 0; i < words; ++i) {
        const BusScan b = map && i + 1 < words ? map->Of(data[i]) : WordScan(s, field, s->dataWork2, data[i]);
        DriverStatus r = AppendPlannedRun(c, plan, DrW(b.tdi, b.rev, 0, b.offset, b.mask, 1));
        if (Failed(r)) return r;
    }
    return DriverStatus::kOk;
}

void GiveToThread(DADDriverState* s, uint8_t buffer) {
    DownloadThread* d = s->download;
    const pp::tapop::MacroValueStream& v = s->macroBlocks.values;
    d->client = s->common.client;
    d->connectId = s->common.connectId;
    d->buffer = buffer;
    d->stream = v.Values;
    d->length = v.ValPtr;
    d->request.Set();
}

// The run's TAPOp error, not judged yet: judging a failure may start a recovery, which must wait
// for a fill in flight.
TAPOp_Error RunBuffered(DADDriverState* s, uint8_t buffer, uint32_t blocks) {
    uint32_t line = 0, loop = 0, size = 0;
    return RetryBusy([&] {
        size = 0;
        return TAPOp_RunBufferedMacro(*s->common.client, s->common.connectId, tapmacro::kDownload, buffer, &line, &loop,
                                      nullptr, &size, blocks, 1);
    });
}

bool ServerIsLocal(const DADDriverState* s) {
    const DriverAgentServices& svc = Tarn35_Services(&s->common).agent;
    const char* name = svc.serverName ? svc.serverName() : nullptr;
    return name && strcasecmp(name, "localhost") == 0;
}

}  // namespace

DriverStatus StartDownloadThread(DADDriverState* s) {
    auto* d = new (std::nothrow) DownloadThread;
    if (!d) return DriverStatus::kNotInitialised;
    if (!d->thread.Start([d] { ThreadMain(d); }, "pp-download")) {
        delete d;
        return DriverStatus::kNotInitialised;
    }
    s->download = d;
    return DriverStatus::kOk;
}

void StopDownloadThread(DADDriverState* s) {
    DownloadThread* d = s->download;
    if (!d) return;
    d->stop = true;
    d->request.Set();
    if (d->thread.Join(1000)) {
        delete d;
    }
    // A thread that did not end keeps its (small) record: it may still touch it.
    s->download = nullptr;
}

namespace {

// The first download of a connection: runs one block on its own and lowers the repetition limit
// so that one server run stays within its share of the client's call time-out.
DriverStatus MeasureFirstBlock(DADDriverState* s, const uint32_t* data) {
    s->downloadLimit = ServerIsLocal(s) ? 256 : 128;
    DriverStatus r = BuildBlocks(s, data, 1);
    if (Failed(r)) return r;
    const uint32_t start = pp::MonotonicMs();
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kDownload, 1, 1))) return r;
    const uint32_t elapsed = pp::MonotonicMs() - start;
    const uint64_t budget = uint64_t{kRunMsPerTimeoutSecond} * TAPOp_RPC_GetTimeout(*s->common.client);
    if (uint64_t{elapsed} * s->downloadLimit > budget) {
        s->downloadLimit = static_cast<uint32_t>(budget / elapsed);
        if (s->downloadLimit == 0) s->downloadLimit = 1;
    }
    s->lazy[kLazyMeasure] = 0;
    return DriverStatus::kOk;
}

// One run per chunk of at most `limit` blocks, each built and run in turn.
DriverStatus DownloadInRuns(DADDriverState* s, const uint32_t* data, uint32_t blocks, uint32_t limit) {
    while (blocks > 0) {
        const uint32_t n = std::min(blocks, limit);
        DriverStatus r = BuildBlocks(s, data, n);
        if (Failed(r)) return r;
        if (Failed(r = RunMacro(s->Scan(), tapmacro::kDownload, n, 1))) return r;
        data += n * kBlockWords;
        blocks -= n;
    }
    return DriverStatus::kOk;
}

// Waits for the fill the download thread was given; its TAPOp error.
TAPOp_Error WaitForFill(DADDriverState* s) {
    DownloadThread* d = s->download;
    d->done.Wait(pp::kInfinite);
    return d->status;
}

// Chunks of at most `limit` blocks through the two macro buffers: while the server runs one
// buffer, the download thread fills the other with the next chunk.
DriverStatus DownloadThroughThread(DADDriverState* s, const uint32_t* data, uint32_t blocks, uint32_t limit) {
    // First chunk into buffer 0, waited for.
    uint32_t chunk = std::min(blocks, limit);
    DriverStatus r = BuildBlocks(s, data, chunk);
    if (Failed(r)) return r;
    GiveToThread(s, 0);
    if (Failed(r = Check(s->Scan(), WaitForFill(s)))) return r;
    uint8_t current = 0;
    while (blocks > 0) {
        const uint32_t after = blocks - chunk;
        const uint32_t nextChunk = std::min(after, limit);
        if (nextChunk > 0) {
            if (Failed(r = BuildBlocks(s, data + chunk * kBlockWords, nextChunk))) return r;
            GiveToThread(s, static_cast<uint8_t>(current ^ 1));
        }
        const TAPOp_Error run = RunBuffered(s, current, chunk);
        // The next fill ends before anything else, the judging of a failed run included.
        const TAPOp_Error filled = nextChunk > 0 ? WaitForFill(s) : pp::tapop::kOk;
        r = Check(s->Scan(), run);
        const DriverStatus fill = Check(s->Scan(), filled);
        if (Failed(r)) return r;
        if (Failed(fill)) return fill;
        data += chunk * kBlockWords;
        blocks = after;
        chunk = nextChunk;
        current ^= 1;
    }
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus DownloadWords(DADDriverState* s, const uint32_t* data, uint32_t blocks) {
    s->common.lastError = DriverStatus::kOk;
    if (blocks > kMaxBlocks) return Store(s->Scan(), DriverStatus::kUnsupported);
    DriverStatus r = RequireDebugState(s);
    if (Failed(r)) return r;
    uint32_t done = 0;
    if (s->lazy[kLazyMeasure] && blocks > 0) {
        if (Failed(r = MeasureFirstBlock(s, data))) return r;
        done = 1;
    }
    const uint32_t limit = std::max<uint32_t>(1, s->downloadLimit);
    const uint32_t left = blocks - done;
    if (left > 0) {
        // One run, or without a download thread one run per chunk; else the two buffers in turn.
        const bool inRuns = left <= limit || !s->download;
        r = inRuns ? DownloadInRuns(s, data + done * kBlockWords, left, limit)
                   : DownloadThroughThread(s, data + done * kBlockWords, left, limit);
        if (Failed(r)) return r;
    }
    SCSelect_UpdateSelectedState(s->common.scselect, 1, 0, 0);
    return DriverStatus::kOk;
}

}  // namespace tarn35
