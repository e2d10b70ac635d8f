/*
 * Builds, defines and runs TAP macros, and issues single data-register scans. Parameters are laid
 * out in a StepParams array; DefineStep fixes some of them in the macro, and the append functions
 * queue the rest, run by run, in the value stream reached through the ScanCtx. RunMacro then sends
 * that stream and collects the output in the context's result buffer. Defining and planning must
 * use the same fixedMask, or the queued bytes would not match what the macro expects.
 */
#include "agent/drivers/tarn3and5/drvcommon.h"

#include <cstdio>

#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"
#include "platform/debuglog.h"

namespace tarn35 {

StepParams DrW(const ScanData40& tdi, uint8_t tdiRev, uint8_t len, uint8_t wrOffset, const ScanData40& wrMask,
               uint8_t nclks) {
    StepParams p;
    // Values are identified by position alone, so the order must follow the procedure's parameter
    // list. The layouts differ: len is v[3] here but v[4] in DrRW and DrTest, where tdoRev comes
    // first, so a fixedMask for one does not suit the others.
    uint32_t* v = p.v;
    v[0] = tdi.low, v[1] = tdi.high, v[2] = tdiRev, v[3] = len, v[4] = wrOffset, v[5] = wrMask.low, v[6] = wrMask.high,
    v[7] = nclks;
    return p;
}

StepParams DrRW(const ScanData40& tdi, uint8_t tdiRev, uint8_t tdoRev, uint8_t len, uint8_t wrOffset,
                const ScanData40& wrMask, uint8_t rdOffset, uint8_t nclks) {
    StepParams p;
    uint32_t* v = p.v;
    v[0] = tdi.low, v[1] = tdi.high, v[2] = tdiRev, v[3] = tdoRev, v[4] = len, v[5] = wrOffset, v[6] = wrMask.low,
    v[7] = wrMask.high, v[8] = rdOffset, v[9] = nclks;
    return p;
}

StepParams DrTest(const ScanData40& tdi, uint8_t tdiRev, uint8_t tdoRev, uint8_t len, const ScanData40& maskBits,
                  const ScanData40& resBits, uint8_t wrOffset, const ScanData40& wrMask, uint8_t rdOffset,
                  uint32_t nTries) {
    StepParams p;
    uint32_t* v = p.v;
    v[0] = tdi.low, v[1] = tdi.high, v[2] = tdiRev, v[3] = tdoRev, v[4] = len, v[5] = maskBits.low,
    v[6] = maskBits.high, v[7] = resBits.low, v[8] = resBits.high, v[9] = wrOffset, v[10] = wrMask.low,
    v[11] = wrMask.high, v[12] = rdOffset, v[13] = nTries;
    return p;
}

// Reports through the agent's fatal-message hook, or the debug log without one, and then stores
// the status, so callers can simply return the result.
DriverStatus MacroSpaceFull(const ScanCtx& c) {
    char text[160];
    const DriverAgentServices& s = Tarn35_Services(c.services).agent;
    std::snprintf(text, sizeof text, "Fatal Error: %s DLL has run out of Macro Argument space",
                  s.productName ? s.productName() : "Polyprobe");
    if (s.fatalMessage) {
        s.fatalMessage(nullptr, text);
    } else {
        pp::DebugLog("%s\n", text);
    }
    return Store(c, DriverStatus::kMacroSpaceFull);
}

DriverStatus AppendRunParams(const ScanCtx& c, uint32_t procedure, uint32_t fixedMask, const StepParams& p) {
    return AppendPlannedRun(c, PlanRun(procedure, fixedMask), p);
}

// Works out once which parameters vary per run, so that repeated appends need not look up the
// procedure again. An unknown procedure still yields a plan, with step false, and the failure
// surfaces only when it is appended.
RunPlan PlanRun(uint32_t procedure, uint32_t fixedMask) {
    RunPlan plan;
    plan.procedure = procedure;
    plan.fixedMask = fixedMask;
    plan.step = pp::tapop::FindMacroStep(procedure) != nullptr;
    // The plan holds only parameters the procedure has, whatever the mask's high bits.
    plan.values = pp::tapop::PlanMacroValues(procedure, ~fixedMask);
    return plan;
}

DriverStatus AppendPlannedRun(const ScanCtx& c, const RunPlan& plan, const StepParams& p) {
    // An unknown procedure is reported the same way as a full stream.
    if (!plan.step || Values(c).AppendPlanned(plan.values, p.v) != pp::tapop::kOk) return MacroSpaceFull(c);
    return DriverStatus::kOk;
}

// Serialises one run outside the stream, so that identical runs can be appended repeatedly without
// converting the values each time. For an unknown procedure the size stays 0 and step false, which
// AppendRunBytes rejects.
RunBytes RunBytesOf(const RunPlan& plan, const StepParams& p) {
    RunBytes b;
    b.step = plan.step;
    size_t size = 0;
    // Every plan fits: no step has more than kMaxMacroParams values of at most 4 bytes.
    if (plan.step) pp::tapop::WritePlannedValues(plan.values, p.v, b.bytes, sizeof b.bytes, &size);
    b.size = static_cast<uint32_t>(size);
    return b;
}

DriverStatus AppendRunBytes(const ScanCtx& c, const RunBytes& b, uint32_t times) {
    pp::tapop::MacroValueStream& values = Values(c);
    // With times 0 nothing is checked or appended and the result is kOk. A failure partway leaves
    // the copies already appended in the stream.
    for (uint32_t i = 0; i < times; ++i)
        if (!b.step || values.AppendBytes(b.bytes, b.size) != pp::tapop::kOk) return MacroSpaceFull(c);
    return DriverStatus::kOk;
}

// A small cache keyed by procedure and mask together. The reference points into the cache, so a
// later call that misses may overwrite the plan behind it; copy the plan if it must last longer.
const RunPlan& RunPlans::For(uint32_t procedure, uint32_t fixedMask) {
    for (uint32_t k = 0; k < used_; ++k)
        if (plans_[k].procedure == procedure && plans_[k].fixedMask == fixedMask) return plans_[k];
    uint32_t slot = used_;
    if (used_ < kSlots) {
        ++used_;
    } else {
        // Once all slots are used, they are replaced in turn, whatever their recent use: after
        // slot kSlots - 1 comes slot 0.
        slot = next_;
        next_ = (next_ + 1) % kSlots;
    }
    plans_[slot] = PlanRun(procedure, fixedMask);
    return plans_[slot];
}

DriverStatus AppendU32(const ScanCtx& c, uint32_t v) {
    return Values(c).AppendU32(v) != pp::tapop::kOk ? MacroSpaceFull(c) : DriverStatus::kOk;
}
DriverStatus AppendU8(const ScanCtx& c, uint8_t v) {
    return Values(c).AppendU8(v) != pp::tapop::kOk ? MacroSpaceFull(c) : DriverStatus::kOk;
}

DriverStatus DefineStep(const ScanCtx& c, uint8_t macro, uint32_t procedure, uint32_t fixedMask, const StepParams& p,
                        uint8_t nTimes, const char* descriptor) {
    char text[50];
    if (!descriptor) {
        if (!pp::tapop::FormatMacroStepDescriptor(procedure, fixedMask, text))
            return Store(c, DriverStatus::kUnsupported);
        descriptor = text;
    }
    pp::tapop::MacroValueStream& values = Values(c);
    // The stream is shared with the run values, so anything queued before this call is lost. The
    // fixed values also stay in it afterwards; reset it before queueing the first run.
    values.Reset();
    if (values.AppendParams(procedure, fixedMask, p.v) != pp::tapop::kOk) return MacroSpaceFull(c);
    TAPOp_Error e = RetryBusy(
        [&] { return TAPOp_DefineMacro(*c.client, c.conn, macro, descriptor, nTimes, values.Values, values.ValPtr); });
    return Check(c, e);
}

TAPOp_Error RunMacroRaw(pp::tapclient::TAPOpClient& client, uint8_t conn, uint8_t macro, const void* params,
                        uint32_t len, void* result, uint32_t room, uint32_t nTimes, uint8_t deselect, RunResult* out) {
    RunResult r;
    TAPOp_Error e = RetryBusy([&] {
        // The size goes in as the room available and comes back as the amount produced, so it has
        // to be restored before each retry.
        r.size = room;
        return TAPOp_RunMacro(client, conn, macro, params, len, &r.line, &r.loop, result, &r.size, nTimes, deselect);
    });
    // The reported size can exceed the buffer; with room 16 and a reported 20, callers see 16 and
    // do not read past the end.
    if (r.size > room) r.size = room;
    if (out) *out = r;
    return e;
}

DriverStatus RunMacro(const ScanCtx& c, uint8_t macro, uint32_t nTimes, uint8_t deselect, uint32_t room, uint32_t need,
                      RunResult* out, bool withValues) {
    pp::tapop::MacroValueStream& values = Values(c);
    RunResult r;
    // A need above kResultsSize can therefore never be met and ends in the result-space error
    // below.
    if (room > pp::tapop::kResultsSize) room = pp::tapop::kResultsSize;
    TAPOp_Error e = RunMacroRaw(*c.client, c.conn, macro, withValues && values.ValPtr ? values.Values : nullptr,
                                withValues ? values.ValPtr : 0, Results(c), room, nTimes, deselect, &r);
    // Filled in before the error check, so that a caller can see the line and loop reported for a
    // failed run.
    if (out) *out = r;
    if (e != pp::tapop::kOk) return Failure(c, e);
    // A run that succeeds but returns too little is still an error: need 8 with 4 received fails,
    // while need 0 accepts any amount.
    if (r.size < need) return Store(c, DriverStatusFromTapOp(pp::tapop::kErrResultSpace));
    return DriverStatus::kOk;
}

DriverStatus ScanW(const ScanCtx& c, const ScanData40& tdi, uint8_t tdiRev, uint8_t len, uint8_t nclks,
                   uint8_t deselect, const ScanData40* wrMask, uint8_t wrOffset) {
    return Check(c, RetryBusy([&] {
                     return TarnTAP_AccessDR_W(*c.client, c.conn, &tdi, tdiRev, len, wrOffset, wrMask, nclks, deselect);
                 }));
}

DriverStatus ScanRW(const ScanCtx& c, const ScanData40& tdi, uint8_t tdiRev, ScanData40* tdo, uint8_t len,
                    uint8_t nclks, uint8_t deselect, uint8_t rdOffset, const ScanData40* wrMask, uint8_t wrOffset) {
    // Takes the captured data when the caller passes no tdo, so the scan call still gets a valid
    // destination.
    ScanData40 dummy{};
    return Check(c, RetryBusy([&] {
                     return TarnTAP_AccessDR_RW(*c.client, c.conn, &tdi, tdiRev, tdo ? tdo : &dummy, 0, len, wrOffset,
                                                wrMask, rdOffset, nclks, deselect);
                 }));
}

}  // namespace tarn35
