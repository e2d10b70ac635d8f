/*
 * Filters and logs the requests on their way from the client to the server's procedures. A call
 * first meets the check for the procedure left unanswered, and one refused there goes no further,
 * so it is neither recorded nor shown to the hook. Other calls go on to the base transport, which
 * hands each request to OnRequest before it is encoded. The record, the hook and the unanswered
 * number share one mutex, and the query methods count or copy under it.
 */
#include "tests/support/recording_transport.h"

#include <algorithm>

#include "protocol/tapop.h"

namespace testsupport {
namespace {

// The procedure number alone tells which structure lies behind the pointer, so each case must cast
// to that procedure's own argument type. Fields a procedure does not carry stay 0.
RecordingTransport::Request RecordOf(uint32_t proc, const void* in) {
    RecordingTransport::Request r;
    r.proc = proc;
    switch (proc) {
        case pp::tapop::kProcDefineMacro:
            r.macroNo = static_cast<const TAPOp_DefineMacroIn*>(in)->macroNo;
            break;
        case pp::tapop::kProcRunMacro: {
            const auto* run = static_cast<const TAPOp_RunMacroIn*>(in);
            r.macroNo = run->macroNo;
            r.nTimes = run->nTimes;
            break;
        }
        case pp::tapop::kProcRunBufferedMacro: {
            const auto* run = static_cast<const TAPOp_RunBufferedMacroIn*>(in);
            r.macroNo = run->macroNo;
            r.bufferNo = run->bufferNo;
            r.nTimes = run->nTimes;
            break;
        }
        case pp::tapop::kProcFillMacroBuffer:
            r.bufferNo = static_cast<const TAPOp_FillMacroBufferIn*>(in)->bufferNo;
            break;
        case pp::tapop::kProcTarnAccessDR_W: {
            const auto* scan = static_cast<const TarnTAP_AccessDR_WIn*>(in);
            // Each half is widened before the shift: low 0x1 and high 0x2 give 0x200000001.
            r.tdi = uint64_t{scan->TDI.low} | uint64_t{scan->TDI.high} << 32;
            r.offset = scan->WRoffset;
            r.len = scan->len;
            break;
        }
        default:
            break;
    }
    return r;
}

}  // namespace

bool RecordingTransport::Call(TAPOpRole role, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
                              const pp::tapop::RecordCodec& out, void* outRec) {
    {
        // The lock ends before the base call, because OnRequest takes the same non-recursive mutex
        // within it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (unanswered_ != 0 && proc == unanswered_) return false;
    }
    return InProcessTransport::Call(role, proc, in, inRec, out, outRec);
}

void RecordingTransport::OnRequest(uint32_t proc, const void* inRec) {
    // The shared copy keeps the hook alive if another thread replaces it meanwhile, and lets it
    // run unlocked, so a hook may itself call Requests or SetOnRequest.
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(RecordOf(proc, inRec));
        hook = hook_;
    }
    if (hook && *hook) (*hook)(proc, inRec);
}

void RecordingTransport::LeaveUnanswered(uint32_t proc) {
    std::lock_guard<std::mutex> lock(mutex_);
    unanswered_ = proc;
}

void RecordingTransport::SetOnRequest(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty hook still gets a non-null pointer, which is why OnRequest tests the function as
    // well.
    hook_ = std::make_shared<const Hook>(std::move(hook));
}

std::vector<RecordingTransport::Request> RecordingTransport::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int RecordingTransport::Count(uint32_t proc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(requests_.begin(), requests_.end(), [proc](const Request& r) { return r.proc == proc; }));
}

int RecordingTransport::Definitions(uint8_t macroNo) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [macroNo](const Request& r) {
        return r.proc == pp::tapop::kProcDefineMacro && r.macroNo == macroNo;
    }));
}

// Counts direct runs only; buffered runs of the same macro are left out.
int RecordingTransport::Runs(uint8_t macroNo) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [macroNo](const Request& r) {
        return r.proc == pp::tapop::kProcRunMacro && r.macroNo == macroNo;
    }));
}

void RecordingTransport::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

}  // namespace testsupport
