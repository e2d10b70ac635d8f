// Helpers every Tarn3 and Tarn5 driver module shares: the drivers' error rule, the busy retry,
// TAP macro step definitions built in the agent's Values stream, and macro runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/drivers/common/drvcom.h"
#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/macro.h"
#include "protocol/tapop.h"

namespace tarn35 {

// The busy retry, the error rule and the scan context are those every family shares.
using drvcom::Check;
using drvcom::Failure;
using drvcom::RetryBusy;
using drvcom::ScanCtx;
using drvcom::SelectionUnknown;
using drvcom::Store;

// Just the last-error word of a driver connection (for results stored before its state is at hand).
inline ScanCtx LastErrorOf(DADDriverHandle h) {
    return ScanCtx{0, nullptr, nullptr, h.state ? &h.state->lastError : nullptr};
}
// What the last-error word holds (kOk without one).
inline DriverStatus LastError(const ScanCtx& c) { return c.lastError ? *c.lastError : DriverStatus::kOk; }
// Keeps `status` in the last-error word unless an error is already there; returns what the word
// then holds (`status` without a word).
inline DriverStatus KeepFirstError(DriverStatus* lastError, DriverStatus status) {
    if (!lastError) return status;
    if (!Failed(*lastError)) *lastError = status;
    return *lastError;
}
// Parameter values of one step, indexed by parameter number - 1 (a 40-bit value is two).
struct StepParams {
    uint32_t v[pp::tapop::kMaxMacroParams] = {};
};

// Parameters of the DR steps, in procedure order.
StepParams DrW(const ScanData40& tdi, uint8_t tdiRev, uint8_t len, uint8_t wrOffset, const ScanData40& wrMask,
               uint8_t nclks);
StepParams DrRW(const ScanData40& tdi, uint8_t tdiRev, uint8_t tdoRev, uint8_t len, uint8_t wrOffset,
                const ScanData40& wrMask, uint8_t rdOffset, uint8_t nclks);
StepParams DrTest(const ScanData40& tdi, uint8_t tdiRev, uint8_t tdoRev, uint8_t len, const ScanData40& maskBits,
                  const ScanData40& resBits, uint8_t wrOffset, const ScanData40& wrMask, uint8_t rdOffset,
                  uint32_t nTries);
inline constexpr ScanData40 kAllOnes{0xFFFFFFFFu, 0xFF};

// Parameter masks (bit i: parameter i + 1).
inline constexpr uint32_t kAllOf8 = 0xFF;                     // "TarnTAP_AccessDR_W:12345678"
inline constexpr uint32_t kAllOf10 = 0x3FF;                   // "TarnTAP_AccessDR_RW:123456789A"
inline constexpr uint32_t kAllOf14 = 0x3FFF;                  // "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE"
inline constexpr uint32_t kDrW_TdiFromRun = 0xF8;             // ":45678"
inline constexpr uint32_t kDrW_TdiAndClocksFromRun = 0x78;    // ":4567"
inline constexpr uint32_t kDrW_TdiLowHighFromRun = 0xFC;      // ":345678"
inline constexpr uint32_t kDrW_TdiLowFromRun = 0xFE;          // ":2345678"
inline constexpr uint32_t kDrRW_TdiAndClocksFromRun = 0x1F8;  // ":456789"

// Defines one step of `macro`: the parameters selected by `fixedMask` go into the Values stream
// (least significant byte first) and the step is sent with TAPOp_DefineMacro. `descriptor`
// overrides the formatted descriptor (for the "Name:" form). Values overflow: kMacroSpaceFull (reported to
// the user as the fatal out-of-macro-space error).
DriverStatus DefineStep(const ScanCtx& c, uint8_t macro, uint32_t procedure, uint32_t fixedMask, const StepParams& p,
                        uint8_t nTimes = 1, const char* descriptor = nullptr);

// Appends the run-time parameters (those not in `fixedMask`) of one step to Values.
// kMacroSpaceFull on overflow (after the fatal message), else kOk.
DriverStatus AppendRunParams(const ScanCtx& c, uint32_t procedure, uint32_t fixedMask, const StepParams& p);

// The run-time parameters of one step in block order, worked out once: a run appends the same
// few steps scan after scan, and the plan spares each append the walk over the step table.
struct RunPlan {
    uint32_t procedure = 0;
    uint32_t fixedMask = 0;
    bool step = false;  // the procedure is a macro step (appending for any other fails with kMacroSpaceFull)
    pp::tapop::MacroValuePlan values;
};
RunPlan PlanRun(uint32_t procedure, uint32_t fixedMask);
// AppendRunParams by a plan: the same bytes and the same results.
DriverStatus AppendPlannedRun(const ScanCtx& c, const RunPlan& plan, const StepParams& p);

// One step's run-time values as the bytes they take in the Values stream: made once for a run
// that appends the same values scan after scan.
struct RunBytes {
    bool step = false;  // as RunPlan::step
    uint32_t size = 0;
    uint8_t bytes[pp::tapop::kMaxMacroParams * 4] = {};
};
RunBytes RunBytesOf(const RunPlan& plan, const StepParams& p);
// Appends them `times` times: the same bytes and results as that many AppendPlannedRun calls with
// the plan and parameters (the copies that fit are in Values when one does not).
DriverStatus AppendRunBytes(const ScanCtx& c, const RunBytes& b, uint32_t times = 1);

// A connection's run plans, made on first use. Few (procedure, fixed mask) pairs recur; when more
// than the slots are in use the oldest plan is made again.
class RunPlans {
public:
    // The plan of the pair; valid until the next call.
    const RunPlan& For(uint32_t procedure, uint32_t fixedMask);

private:
    static constexpr uint32_t kSlots = 6;
    RunPlan plans_[kSlots];
    uint32_t used_ = 0;
    uint32_t next_ = 0;  // the slot made again next once all are used
};
// Appends raw values to Values; kMacroSpaceFull on overflow.
DriverStatus AppendU32(const ScanCtx& c, uint32_t v);
DriverStatus AppendU8(const ScanCtx& c, uint8_t v);
// Reports the fatal out-of-macro-space error once per overflow and returns kMacroSpaceFull.
DriverStatus MacroSpaceFull(const ScanCtx& c);

// Result of a macro run.
struct RunResult {
    uint32_t line = 0;
    uint32_t loop = 0;
    uint32_t size = 0;  // bytes of result received
};
// Runs `macro` with `len` bytes of run block (null for none), result into `result` with room
// `room`; busy retried. Returns the raw TAPOp error.
TAPOp_Error RunMacroRaw(pp::tapclient::TAPOpClient& client, uint8_t conn, uint8_t macro, const void* params,
                        uint32_t len, void* result, uint32_t room, uint32_t nTimes, uint8_t deselect, RunResult* out);
// The same with the Values stream as run block and Results as result buffer, and the error
// rule applied. `need` is the least number of result bytes the caller parses: a shorter result
// block fails with DriverStatusFromTapOp(kErrResultSpace).
DriverStatus RunMacro(const ScanCtx& c, uint8_t macro, uint32_t nTimes, uint8_t deselect, uint32_t room = 0,
                      uint32_t need = 0, RunResult* out = nullptr, bool withValues = true);

// Result parsing.
inline uint32_t LE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// The connection's macro parameter stream and result buffer (the scan context's).
inline pp::tapop::MacroValueStream& Values(const ScanCtx& c) { return c.macro->values; }
inline uint8_t* Results(const ScanCtx& c) { return c.macro->results.Results; }

// DR scans now, with busy retry and the error rule.
DriverStatus ScanW(const ScanCtx& c, const ScanData40& tdi, uint8_t tdiRev, uint8_t len, uint8_t nclks,
                   uint8_t deselect, const ScanData40* wrMask = nullptr, uint8_t wrOffset = 0);
DriverStatus ScanRW(const ScanCtx& c, const ScanData40& tdi, uint8_t tdiRev, ScanData40* tdo, uint8_t len,
                    uint8_t nclks, uint8_t deselect, uint8_t rdOffset = 0, const ScanData40* wrMask = nullptr,
                    uint8_t wrOffset = 0);

// 40 bits of a chain image (word 0 and the low byte of word 1).
inline ScanData40 First40(const uint32_t* image, uint32_t words) {
    return ScanData40{words > 0 ? image[0] : 0u, static_cast<uint8_t>(words > 1 ? image[1] & 0xFF : 0u)};
}

}  // namespace tarn35
