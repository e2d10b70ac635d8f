#include "server/engine/macro_runner.h"
#include "server/engine/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "protocol/tapop_defs.h"
#include "server/engine/chain_hold.h"
#include "server/engine/connections.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/flags.h"
#include "server/engine/frame.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/macro_store.h"
#include "server/engine/scans.h"
#include "server/engine/sequence.h"
#include "server/engine/tarn_tap.h"

namespace engine {
namespace {

using namespace pp::tapop;

ScanData40 S40(const uint32_t* p, int lowIndex) {
    return ScanData40{p[lowIndex], static_cast<uint8_t>(p[lowIndex + 1])};
}
uint8_t U8(uint32_t v) { return static_cast<uint8_t>(v); }

void Put32(uint8_t* out, uint32_t v) {
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
}

// ---- Step operations: the internal forms of the Tarn-TAP scans, the engine handlers of the rest.

TAPOp_Error StepTarnDR_RW(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi = S40(p, 0), mask = S40(p, 6), unused{};
    return TarnTAP_AccessDR_RW_Internal(eng, c.connectId, &tdi, U8(p[2]), &unused, U8(p[3]), U8(p[4]), U8(p[5]), &mask,
                                        U8(p[8]), U8(p[9]), d, 1, c.tapIndex);
}
TAPOp_Error StepTarnDR_W(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi = S40(p, 0), mask = S40(p, 5);
    return TarnTAP_AccessDR_W_Internal(eng, c.connectId, &tdi, U8(p[2]), U8(p[3]), U8(p[4]), &mask, U8(p[7]), d,
                                       c.tapIndex);
}
TAPOp_Error StepTarnDR_NoClk_W(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi = S40(p, 0), mask = S40(p, 5);
    return TarnTAP_AccessDR_NoClk_W_Warned(eng, c.connectId, &tdi, U8(p[2]), U8(p[3]), U8(p[4]), &mask, d, c.tapIndex);
}
TAPOp_Error StepTarnDR_1Clk_W(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi = S40(p, 0), mask = S40(p, 5);
    return TarnTAP_AccessDR_1Clk_W_Internal(eng, c.connectId, &tdi, U8(p[2]), U8(p[3]), U8(p[4]), &mask, d, c.tapIndex);
}
TAPOp_Error StepTarnIR(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi{p[0], 0};
    return TarnTAP_AccessIR_Internal(eng, c.connectId, &tdi, U8(p[1]), d, c.tapIndex);
}
TAPOp_Error StepTarnIR_1Clk(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi{p[0], 0};
    return TarnTAP_AccessIR_1Clk_Internal(eng, c.connectId, &tdi, U8(p[1]), d, c.tapIndex);
}
TAPOp_Error StepTarnIR_nClks(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi{p[0], 0};
    return TarnTAP_AccessIR_nClks_Internal(eng, c.connectId, &tdi, U8(p[1]), U8(p[2]), d, c.tapIndex);
}
TAPOp_Error StepClockTarn(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    return TarnTAP_ClockTarn(eng, c.connectId, U8(p[0]), d);
}
TAPOp_Error StepTarnDR_RW_And_Test(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi = S40(p, 0), maskBits = S40(p, 5), resBits = S40(p, 7), wrmask = S40(p, 10);
    return TarnTAP_AccessDR_RW_And_Test_Internal(eng, c.connectId, &tdi, U8(p[2]), U8(p[3]), U8(p[4]), &maskBits,
                                                 &resBits, U8(p[9]), &wrmask, U8(p[12]), p[13], d, c.tapIndex, c.lineNo,
                                                 c.loopNo, c.resultOffset, 1);
}
TAPOp_Error StepAccessDR_W(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    ScanData40 tdi = S40(p, 0), mask = S40(p, 5);
    return TAPOp_AccessDR_W(eng, c.connectId, &tdi, U8(p[2]), U8(p[3]), U8(p[4]), &mask, d);
}
TAPOp_Error StepAccessDR_RW(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t* out) {
    ScanData40 tdi = S40(p, 0), mask = S40(p, 6), tdo{};
    TAPOp_Error rc =
        TAPOp_AccessDR_RW(eng, c.connectId, &tdi, U8(p[2]), &tdo, U8(p[3]), U8(p[4]), U8(p[5]), &mask, U8(p[8]), d);
    Put32(out, tdo.low);
    out[4] = tdo.high;
    return rc;
}
TAPOp_Error StepAccessIR(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    return TAPOp_AccessIR(eng, c.connectId, p[0] & 0xFFFF, U8(p[1]), d);
}
TAPOp_Error StepAnySequence_RW(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t* out) {
    uint32_t tdo[kSequenceWords] = {};
    TAPOp_Error rc = TAPOp_AnySequence_RW(eng, c.connectId, U8(p[0]), p + 1, p + 9, tdo, d);
    for (uint32_t w = 0; w < kSequenceWords; ++w) Put32(out + 4 * w, tdo[w]);
    return rc;
}
TAPOp_Error StepAnySequence_W(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    return TAPOp_AnySequence_W(eng, c.connectId, U8(p[0]), p + 1, p + 9, d);
}
TAPOp_Error StepReadPPBFlags(Engine& eng, const MacroStepContext& c, const uint32_t*, uint8_t, uint8_t* out) {
    return TAPOp_ReadPPBFlags(eng, c.connectId, out);
}
TAPOp_Error StepReadPrivateFlags(Engine& eng, const MacroStepContext& c, const uint32_t*, uint8_t, uint8_t* out) {
    uint32_t flags = 0;
    TAPOp_Error rc = TAPOp_ReadPrivateFlags(eng, c.connectId, &flags);
    Put32(out, flags);
    return rc;
}
TAPOp_Error StepWritePrivateFlags(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t, uint8_t*) {
    return TAPOp_WritePrivateFlags(eng, c.connectId, p[0]);
}
TAPOp_Error StepReadCommonData(Engine& eng, const MacroStepContext& c, const uint32_t*, uint8_t d, uint8_t* out) {
    uint32_t block[4] = {};
    TAPOp_Error rc = TAPOp_ReadCommonData(eng, c.connectId, block, d);
    for (int w = 0; w < 4; ++w) Put32(out + 4 * w, block[w]);
    return rc;
}
TAPOp_Error StepWriteCommonData(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t d, uint8_t*) {
    return TAPOp_WriteCommonData(eng, c.connectId, p, d);
}
TAPOp_Error StepWriteUser1(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t, uint8_t*) {
    return TAPOp_WritePPBUser1(eng, c.connectId, U8(p[0]));
}
TAPOp_Error StepWriteUser2(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t, uint8_t*) {
    return TAPOp_WritePPBUser2(eng, c.connectId, U8(p[0]));
}
TAPOp_Error StepWait(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t, uint8_t*) {
    return TAPOp_Wait(eng, c.connectId, p[0]);
}
TAPOp_Error StepAutoBypass(Engine& eng, const MacroStepContext& c, const uint32_t* p, uint8_t, uint8_t*) {
    return TAPOp_SetAutoBypassInstruction(eng, c.connectId, p[0]);
}
TAPOp_Error StepFlush(Engine& eng, const MacroStepContext& c, const uint32_t*, uint8_t, uint8_t*) {
    return TAPOp_FlushScanQueue(eng, c.connectId);
}

// The built-in step operations, by procedure number.
constexpr std::array<MacroStepHandler, kMacroStepSlots> kBuiltInSteps = [] {
    std::array<MacroStepHandler, kMacroStepSlots> h{};
    h[kProcTarnAccessDR_RW] = StepTarnDR_RW;
    h[kProcTarnAccessDR_W] = StepTarnDR_W;
    h[kProcTarnAccessDR_NoClk_W] = StepTarnDR_NoClk_W;
    h[kProcTarnAccessDR_1Clk_W] = StepTarnDR_1Clk_W;
    h[kProcTarnAccessIR] = StepTarnIR;
    h[kProcTarnAccessIR_1Clk] = StepTarnIR_1Clk;
    h[kProcTarnAccessIR_nClks] = StepTarnIR_nClks;
    h[kProcTarnClockTarn] = StepClockTarn;
    h[kProcTarnAccessDR_RW_And_Test] = StepTarnDR_RW_And_Test;
    h[kProcAccessDR_W] = StepAccessDR_W;
    h[kProcAccessDR_RW] = StepAccessDR_RW;
    h[kProcAccessIR] = StepAccessIR;
    h[kProcAnySequence_RW] = StepAnySequence_RW;
    h[kProcAnySequence_W] = StepAnySequence_W;
    h[kProcReadPPBFlags] = StepReadPPBFlags;
    h[kProcReadPrivateFlags] = StepReadPrivateFlags;
    h[kProcWritePrivateFlags] = StepWritePrivateFlags;
    h[kProcReadCommonData] = StepReadCommonData;
    h[kProcWriteCommonData] = StepWriteCommonData;
    h[kProcWritePPBUser1] = StepWriteUser1;
    h[kProcWritePPBUser2] = StepWriteUser2;
    h[kProcWait] = StepWait;
    h[kProcSetAutoBypassInstruction] = StepAutoBypass;
    h[kProcFlushScanQueue] = StepFlush;
    return h;
}();

// Steps whose read result the runner copies into the result block after the call.
constexpr uint64_t StepBit(uint32_t op) { return uint64_t{1} << op; }
constexpr uint64_t kCopiedResultSteps = StepBit(kProcAccessDR_RW) | StepBit(kProcAnySequence_RW) |
                                        StepBit(kProcReadPPBFlags) | StepBit(kProcReadPrivateFlags) |
                                        StepBit(kProcReadCommonData);
static_assert(kProcLast < 64, "one bit per step operation");
bool StepIn(uint64_t steps, uint32_t op) { return op <= kProcLast && ((steps >> op) & 1) != 0; }

}  // namespace

MacroStepHandler GetMacroStepHandler(Engine& eng, uint32_t procedure) {
    if (procedure > kProcLast) return nullptr;
    const MacroRunState& r = eng.macroRuns();
    return r.replaced[procedure].load(std::memory_order_acquire) ? r.handlers[procedure].load(std::memory_order_acquire)
                                                                 : kBuiltInSteps[procedure];
}

void SetMacroStepHandler(Engine& eng, uint32_t procedure, MacroStepHandler handler) {
    if (procedure > kProcLast) return;
    MacroRunState& r = eng.macroRuns();
    r.handlers[procedure].store(handler, std::memory_order_release);
    r.replaced[procedure].store(true, std::memory_order_release);
}

uint64_t MacroStepPerformances(Engine& eng) { return eng.macroRuns().performances.load(std::memory_order_relaxed); }

void SetMacroRunBudget(Engine& eng, uint32_t ms) { eng.macroRuns().runBudgetMs = ms ? ms : kMacroRunBudgetMs; }

void AddPassGapCalls(Engine& eng, PassGapCalls calls) {
    MacroRunState& r = eng.macroRuns();
    std::lock_guard<std::mutex> l(r.gapMutex);
    r.gapCallsWaiting.push_back(std::move(calls.waiting));
    r.gapCallsServe.push_back(std::move(calls.serve));
}

namespace {

// One run of a macro: where it reads its parameters, where its results go, and how far it got.
struct MacroRun {
    Engine& eng;
    uint32_t connectId;
    uint32_t macroNo;
    uint32_t tap;
    const uint8_t* block;
    uint32_t blockLen;
    uint8_t* result;
    uint32_t capacity;
    int32_t nTimes;
    uint8_t deselect;
    std::string_view peer;               // the caller's: the run's connection is checked against it after every gap
    const MacroRecord* macro = nullptr;  // the macro it runs, and its steps when the run began
    uint32_t stepCount = 0;
    uint32_t line = 0;
    uint32_t loop = 1;
    uint32_t offset = 0;
    size_t pos = 0;
    uint32_t startMs = 0;            // when the passes began (under the run's locks), on the coarse clock,
                                     // moved on by the time spent in gaps
    uint32_t sliceMs = 0;            // when the run began or last gave way (or last found no one waiting)
    uint64_t performed = 0;          // step performances of this run
    uint32_t queuedUnchecked = 0;    // queued scans performed since the clock was last read
    ChainHoldScope* call = nullptr;  // the run's use of the chain, taken again after each gap
};

// The time the run has taken so far, on the coarse clock (a tick of error against a budget of
// minutes).
TAPOp_Error CheckRunTime(const MacroRun& run) {
    if (pp::MonotonicCoarseMs() - run.startMs >= run.eng.macroRuns().runBudgetMs.load()) return kErrWaitTooLong;
    return kOk;
}

// Steps that only queue scans on the command ring: one waits at most for the unit to take a full
// ring's entries, so the clock is read before every kQueuedScansPerClockRead-th of them. Every
// other step can wait (for read-back data, a poll, a delay, a lock): the clock is read before each.
constexpr uint64_t kQueuedScanSteps = StepBit(kProcTarnAccessDR_RW) | StepBit(kProcTarnAccessDR_W) |
                                      StepBit(kProcTarnAccessDR_NoClk_W) | StepBit(kProcTarnAccessDR_1Clk_W) |
                                      StepBit(kProcTarnAccessIR) | StepBit(kProcTarnAccessIR_1Clk) |
                                      StepBit(kProcTarnAccessIR_nClks) | StepBit(kProcTarnClockTarn);

TAPOp_Error CheckRunTimeBefore(MacroRun& run, bool onlyQueues) {
    if (onlyQueues && ++run.queuedUnchecked < kQueuedScansPerClockRead) return kOk;
    run.queuedUnchecked = 0;
    return CheckRunTime(run);
}

// ---- Gaps between passes and in waits ----

// A gap is due once the run has had its slice, when it runs for a client and someone waits for the
// engine or for this thread. Finding no one waiting starts a new slice, so the locks and the calls
// are looked at once a slice at most.
bool GapDue(MacroRun& run) {
    const uint32_t now = pp::MonotonicCoarseMs();
    Engine& eng = run.eng;
    if (now - run.sliceMs < kMacroSliceMs || !ProtocolLock(eng).OwnedByCurrentThread()) return false;
    if (EngineLocksAwaited(eng) || GapCallsWaiting(eng)) return true;
    run.sliceMs = now;
    return false;
}

// After a gap the run goes on as a call begins: its connection still open, its macro the one it
// runs (steps added meanwhile wait for the next run), the chain selected for it again.
TAPOp_Error ResumeAfterGap(MacroRun& run) {
    Engine& eng = run.eng;
    if (!ConnectionIdValid(eng, run.connectId, run.peer)) return kErrClosedConnection;
    NoteConnectionHeard(eng, static_cast<int32_t>(run.connectId), run.peer);
    const MacroRecord* found = FindMacro(eng, run.connectId, run.macroNo);
    if (found != run.macro || found->StepCount() < run.stepCount) return kErrUndefinedMacro;
    run.tap = static_cast<uint32_t>(eng.state().connections[run.connectId].tapIndex);
    return SwitchOrSelect(eng, run.tap, *run.call, 1);
}

// Gives way, with the run's locks held and the chain selected for it, for at least `waitUs` (a
// wait step's time; 0 between passes). The run's queued scans reach the unit and their read-backs
// the result block first, so no other thread queues behind them and a failed poll is seen here
// (the run's end reports it). Of the gap's time only the wait counts against the run's budget.
TAPOp_Error GiveWay(MacroRun& run, uint32_t waitUs) {
    Engine& eng = run.eng;
    const uint32_t gapStart = pp::MonotonicCoarseMs();
    HW_QueueMarker(eng);
    HW_Flush(eng);
    HW_SetScanOption(eng, nullptr);
    uint32_t failed = 0, a = 0, b = 0, c = 0;
    HW_GetScanError(eng, &failed, &a, &b, &c);
    if (failed) return kErrPollFailed;
    GiveWayFor(eng, waitUs);
    const uint32_t now = pp::MonotonicCoarseMs();
    const uint32_t others = std::max<uint32_t>(now - gapStart, waitUs / 1000) - waitUs / 1000;
    run.startMs += others;
    run.sliceMs = now;
    return ResumeAfterGap(run);
}

// ---- Steps ----

// What every performance of one step needs; the same for all its repeats.
struct StepWork {
    MacroStepHandler handler;
    uint32_t resultBytes;
    bool queuedRead;  // the read-back is queued to the result block at the run's offset
    bool copies;      // the runner copies the step's result bytes after the call
    bool onlyQueues;  // the step only queues scans: it never waits long
};

// One performance of a step with its parameters decoded; the read result lands at the run's offset.
TAPOp_Error PerformStep(Engine& eng, MacroRun& run, const MacroStep& step, const StepWork& work, uint8_t d) {
    if (work.queuedRead) {
        if (run.offset + 5 > run.capacity) return kErrResultSpace;
        HW_SetScanOption(eng, run.result + run.offset);
    }
    const MacroStepContext ctx{run.connectId, run.tap, run.line, run.loop, run.offset};
    uint8_t out[32];
    if (work.copies) std::memset(out, 0, sizeof out);
    ++run.performed;
    if (TAPOp_Error err = work.handler(run.eng, ctx, step.params, d, out); err != kOk) return err;
    if (work.copies) {
        if (run.offset + work.resultBytes > run.capacity) return kErrResultSpace;
        std::memcpy(run.result + run.offset, out, work.resultBytes);
    }
    run.offset += work.resultBytes;
    return kOk;
}

// A wait step of a client's run gives way while it waits: a long wait always, a short one when
// the run's slice is over and someone waits (else it waits in place, as the built-in step does).
// false: the step is performed as any other.
bool WaitGivesWay(MacroRun& run, const MacroStep& step, const StepWork& work) {
    if (step.operation != kProcWait || work.handler != &StepWait) return false;
    const uint32_t us = step.params[0];
    if (us == 0 || us > kMaxWaitMicroseconds) return false;
    return us >= kGiveWayWaitUs ? ProtocolLock(run.eng).OwnedByCurrentThread() : GapDue(run);
}

// A step with its repeats; the variable parameters of each repeat come from the parameter block.
// `lastDeselect` is what the step's last repeat passes as deselect (the run's on the run's last
// step, else 0); every other repeat passes 0.
TAPOp_Error RunStep(Engine& eng, MacroRun& run, MacroStep& step, uint8_t lastDeselect) {
    const StepWork work{GetMacroStepHandler(run.eng, step.operation), step.info ? step.info->resultBytes : 0,
                        step.operation == kProcTarnAccessDR_RW, StepIn(kCopiedResultSteps, step.operation),
                        StepIn(kQueuedScanSteps, step.operation)};
    if (!step.info || !work.handler) return kErrUnknownProcedureName;
    const bool takesValues = step.variable.count != 0;
    for (uint32_t left = step.repeat; left > 0; --left) {
        if (TAPOp_Error err = CheckRunTimeBefore(run, work.onlyQueues); err != kOk) return err;
        if (takesValues) {
            TAPOp_Error err = ReadPlannedValues(step.variable, run.block, run.blockLen, &run.pos, step.params);
            if (err != kOk) return err;
        }
        if (WaitGivesWay(run, step, work)) {
            ++run.performed;
            if (TAPOp_Error err = GiveWay(run, step.params[0]); err != kOk) return err;
            continue;
        }
        if (TAPOp_Error err = PerformStep(eng, run, step, work, left == 1 ? lastDeselect : 0); err != kOk) return err;
    }
    return kOk;
}

// Every pass over the macro's steps; stops at the first failing step. An error of a gap between
// passes names the first step of the pass that was not performed.
TAPOp_Error RunPasses(Engine& eng, MacroRun& run, const MacroRecord& macro) {
    const uint32_t stepCount = macro.StepCount();
    run.macro = &macro;
    run.stepCount = stepCount;
    run.startMs = pp::MonotonicCoarseMs();
    run.sliceMs = run.startMs;
    for (int64_t pass = 1; pass <= run.nTimes; ++pass) {
        run.loop = static_cast<uint32_t>(pass);
        if (pass > 1 && GapDue(run)) {
            run.line = 1;
            if (TAPOp_Error err = GiveWay(run, 0); err != kOk) return err;
        }
        const uint32_t lastStep = pass == run.nTimes ? stepCount : 0;  // 1-based; 0: none in this pass
        for (uint32_t line = 1; line <= stepCount; ++line) {
            run.line = line;
            const uint8_t lastDeselect = line == lastStep ? run.deselect : 0;
            if (TAPOp_Error err = RunStep(eng, run, *macro.steps[line - 1], lastDeselect); err != kOk) return err;
        }
    }
    return kOk;
}

// End of the run, with the hardware section held: the queued scans reach the unit, and a poll the
// worker saw fail replaces the line, loop and result size. Returns the run's error.
TAPOp_Error SettleRun(Engine& eng, MacroRun& run, TAPOp_Error err, uint32_t* size) {
    HW_QueueMarker(eng);
    // Deferred reads must land before the caller's result block goes away, also when the step
    // that queued one failed afterwards; a flush of an empty ring costs nothing.
    HW_Flush(eng);
    HW_SetScanOption(eng, nullptr);
    *size = run.offset;
    uint32_t failed = 0, a = 0, b = 0, c = 0;
    HW_GetScanError(eng, &failed, &a, &b, &c);
    if (failed) {
        run.line = a;
        run.loop = b;
        *size = c;
        if (err == kOk) err = kErrPollFailed;
    }
    HW_ClearScanError(eng);
    return err;
}

}  // namespace

TAPOp_Error TAPOp_RunMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, const uint8_t* block, uint32_t blockLen,
                           uint32_t* lineNo, uint32_t* loopNo, uint8_t* result, uint32_t* resultSize, int32_t nTimes,
                           uint8_t deselect, std::string_view peer) {
    static const char* const kOwner = "TAPOp_RunMacro";
    const uint32_t capacity = resultSize ? *resultSize : 0;
    MacroRun run{eng, connectId, macroNo, 0, block, blockLen, result, capacity, nTimes, deselect, peer};
    auto report = [&](uint32_t size) {
        if (lineNo) *lineNo = run.line;
        if (loopNo) *loopNo = run.loop;
        if (resultSize) *resultSize = size;
    };
    report(0);
    if (capacity > kMaxResultBytes) return ReturnErrorAndDeselect(eng, connectId, kErrResultSpace);
    if (!ConnectionIdValid(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    if (capacity > 0 && !result) return ReturnErrorAndDeselect(eng, connectId, kErrBadParameter);

    MacroRunLocks locks(eng, true);
    HW_ClearScanError(eng);
    EngineState& s = eng.state();
    run.tap = static_cast<uint32_t>(s.connections[connectId].tapIndex);
    // The run's hold of the section; a failed step's error exit leaves it to the run, so the ring
    // keeps one producer until the run has settled it.
    HWSectionGuard section(eng, kOwner);
    ChainHoldScope call(eng, connectId);
    run.call = &call;
    TAPOp_Error rc = SwitchOrSelect(eng, run.tap, call, 1);
    if (rc != kOk) return rc;

    const MacroRecord* macro = FindMacro(eng, connectId, macroNo);
    const TAPOp_Error err = macro ? RunPasses(eng, run, *macro) : kErrUndefinedMacro;
    // Counted under the macro lock, which every run holds while it performs steps, so by one writer
    // at a time: no locked add.
    eng.macroRuns().performances.store(eng.macroRuns().performances.load(std::memory_order_relaxed) + run.performed,
                                       std::memory_order_relaxed);

    uint32_t size = 0;
    const TAPOp_Error settled = SettleRun(eng, run, err, &size);
    report(size);
    // The chain is deselected only when this connection holds it: after a gap another may.
    if (settled != kOk) return ReturnErrorAndDeselect(eng, connectId, settled);
    // A run asked to deselect lets the chain go also when its last performance took no deselect
    // (a wait, a flags read, a step repeated 0 times): the others would otherwise be answered busy
    // until this connection's next call that deselects.
    if (deselect && call.Holds()) DeselectEpilogue(eng, connectId, 1);
    return kOk;
}

TAPOp_Error TAPOp_FillMacroBuffer(Engine& eng, uint32_t connectId, uint32_t bufferNo, const uint8_t* bytes,
                                  uint32_t len, std::string_view peer) {
    if (!ConnectionIdValid(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    if (len > kMacroBufferBytes || bufferNo > 1 || (len > 0 && !bytes)) {
        return ReturnErrorAndDeselect(eng, connectId, kErrBadParameter);
    }
    MacroBuffer& buf = eng.state().connections[connectId].macroBuffer[bufferNo];
    if (buf.data.size() < kMacroBufferBytes) buf.data.resize(kMacroBufferBytes);
    if (len > 0) std::memcpy(buf.data.data(), bytes, len);
    buf.fill = len;
    return kOk;
}

TAPOp_Error TAPOp_RunBufferedMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, uint32_t bufferNo, int32_t nTimes,
                                   uint8_t deselect, uint32_t* lineNo, uint32_t* loopNo, uint8_t* result,
                                   uint32_t* resultSize, std::string_view peer) {
    if (bufferNo > 1) {
        if (lineNo) *lineNo = 0;
        if (loopNo) *loopNo = 0;
        if (resultSize) *resultSize = 0;
        return kErrBadParameter;
    }
    const uint8_t* block = nullptr;
    uint32_t len = 0;
    if (ConnectionIdValid(eng, connectId, peer)) {
        const MacroBuffer& buf = eng.state().connections[connectId].macroBuffer[bufferNo];
        block = buf.data.empty() ? nullptr : buf.data.data();
        len = block ? std::min<uint32_t>(buf.fill, static_cast<uint32_t>(buf.data.size())) : 0;
    }
    return TAPOp_RunMacro(eng, connectId, macroNo, block, len, lineNo, loopNo, result, resultSize, nTimes, deselect,
                          peer);
}

}  // namespace engine
