// Run-time step values in a connection's Values stream: appended by a plan, or as bytes made once and
// copied, they are the bytes the step table walk writes, and an overflow leaves the stream and the
// status as appending step by step does.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "agent/drivers/tarn3and5/drvcommon.h"
#include "agent/tapclient/dad_status.h"
#include "protocol/macro.h"

namespace tarn35 {
namespace {

using pp::tapop::kValuesSize;

// The macro blocks of the connection the tests append for.
pp::tapop::MacroBlocks& Blocks() {
    static auto* const blocks = new pp::tapop::MacroBlocks{};
    return *blocks;
}
pp::tapop::MacroValueStream& Values() { return Blocks().values; }
// A scan context of that connection with the given last-error word.
ScanCtx Ctx(DriverStatus* lastError = nullptr) { return ScanCtx{0, nullptr, nullptr, lastError, nullptr, &Blocks()}; }

struct Step {
    uint32_t procedure;
    uint32_t fixedMask;
};

// The steps the drivers append run values for, and others the table has.
const Step kSteps[] = {
    {pp::tapop::kProcTarnAccessDR_W, kDrW_TdiFromRun},
    {pp::tapop::kProcTarnAccessDR_W, kDrW_TdiLowHighFromRun},
    {pp::tapop::kProcTarnAccessDR_W, kDrW_TdiAndClocksFromRun},
    {pp::tapop::kProcTarnAccessDR_W, kDrW_TdiLowFromRun},
    {pp::tapop::kProcTarnAccessDR_W, 0},
    {pp::tapop::kProcTarnAccessDR_RW, kDrRW_TdiAndClocksFromRun},
    {pp::tapop::kProcTarnAccessDR_RW, kAllOf10},  // nothing at run time
    {pp::tapop::kProcTarnAccessDR_RW_And_Test, 0x1F0},
    {pp::tapop::kProcTarnAccessIR_nClks, 0x2},
    {pp::tapop::kProcAnySequence_W, 0x1},
};

StepParams Distinct() {
    StepParams p;
    for (uint32_t i = 0; i < pp::tapop::kMaxMacroParams; ++i) p.v[i] = 0x11223344u + 0x01010101u * i;
    return p;
}

std::vector<uint8_t> Stream() {
    const pp::tapop::MacroValueStream& s = Values();
    return {s.Values, s.Values + s.ValPtr};
}

// The bytes of the table walk for the parameters not fixed.
std::vector<uint8_t> Walked(const Step& step, const StepParams& p) {
    uint8_t out[96];
    size_t pos = 0;
    EXPECT_EQ(pp::tapop::WriteMacroParams(step.procedure, ~step.fixedMask, p.v, out, sizeof out, &pos), pp::tapop::kOk);
    return {out, out + pos};
}

TEST(RunValues, PlannedAndCopiedValuesAreTheTableWalksBytes) {
    const StepParams p = Distinct();
    const ScanCtx c = Ctx();
    for (const Step& step : kSteps) {
        SCOPED_TRACE(testing::Message() << "procedure " << step.procedure << " fixed 0x" << std::hex << step.fixedMask);
        const std::vector<uint8_t> walked = Walked(step, p);

        Values().Reset();
        ASSERT_EQ(AppendRunParams(c, step.procedure, step.fixedMask, p), DriverStatus::kOk);
        EXPECT_EQ(Stream(), walked);

        const RunPlan plan = PlanRun(step.procedure, step.fixedMask);
        Values().Reset();
        ASSERT_EQ(AppendPlannedRun(c, plan, p), DriverStatus::kOk);
        EXPECT_EQ(Stream(), walked);

        Values().Reset();
        ASSERT_EQ(AppendRunBytes(c, RunBytesOf(plan, p), 3), DriverStatus::kOk);
        std::vector<uint8_t> thrice;
        for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), walked.begin(), walked.end());
        EXPECT_EQ(Stream(), thrice);
    }
    Values().Reset();
}

// More (procedure, mask) pairs than the connection keeps plans for: each lookup still gives the
// pair's own plan, over several rounds.
TEST(RunValues, ConnectionPlansStayRightPastTheirSlots) {
    const StepParams p = Distinct();
    const ScanCtx c = Ctx();
    RunPlans plans;
    for (int round = 0; round < 3; ++round) {
        for (const Step& step : kSteps) {
            SCOPED_TRACE(testing::Message() << "round " << round << " procedure " << step.procedure << " fixed 0x"
                                            << std::hex << step.fixedMask);
            const RunPlan& plan = plans.For(step.procedure, step.fixedMask);
            EXPECT_EQ(plan.procedure, step.procedure);
            EXPECT_EQ(plan.fixedMask, step.fixedMask);
            Values().Reset();
            ASSERT_EQ(AppendPlannedRun(c, plan, p), DriverStatus::kOk);
            EXPECT_EQ(Stream(), Walked(step, p));
        }
    }
    Values().Reset();
}

// Near the end of the stream every way of appending stops at the same copy with the macro-space
// error in the last-error word; a procedure that is no macro step fails the same way with nothing
// appended.
TEST(RunValues, OverflowAndUnknownProceduresFailAsTheStepByStepAppend) {
    const StepParams p = Distinct();
    const Step step{pp::tapop::kProcTarnAccessDR_RW, kDrRW_TdiAndClocksFromRun};
    const uint32_t size = static_cast<uint32_t>(Walked(step, p).size());
    const RunPlan plan = PlanRun(step.procedure, step.fixedMask);
    for (uint32_t room : {0u, size - 1, size, 2 * size + 1, 3 * size}) {
        SCOPED_TRACE(testing::Message() << "room " << room);
        DriverStatus oneByOneError = DriverStatus::kOk;
        ScanCtx oneByOne = Ctx(&oneByOneError);
        Values().ValPtr = kValuesSize - room;
        DriverStatus oneByOneStatus = DriverStatus::kOk;
        for (int i = 0; i < 3 && !Failed(oneByOneStatus); ++i)
            oneByOneStatus = AppendRunParams(oneByOne, step.procedure, step.fixedMask, p);
        const uint32_t oneByOneEnd = Values().ValPtr;

        DriverStatus copiedError = DriverStatus::kOk;
        ScanCtx copied = Ctx(&copiedError);
        Values().ValPtr = kValuesSize - room;
        EXPECT_EQ(AppendRunBytes(copied, RunBytesOf(plan, p), 3), oneByOneStatus);
        EXPECT_EQ(Values().ValPtr, oneByOneEnd);
        EXPECT_EQ(copiedError, oneByOneError);
        EXPECT_EQ(oneByOneStatus, room >= 3 * size ? DriverStatus::kOk : DriverStatus::kMacroSpaceFull);
    }

    constexpr uint32_t kNoStep = pp::tapop::kProcRunMacro;
    ASSERT_EQ(pp::tapop::FindMacroStep(kNoStep), nullptr);
    RunPlans plans;
    const RunPlan nonSteps[] = {PlanRun(kNoStep, 0), plans.For(kNoStep, 0)};
    for (const RunPlan& none : nonSteps) {
        DriverStatus error = DriverStatus::kOk;
        ScanCtx c = Ctx(&error);
        Values().Reset();
        EXPECT_EQ(AppendRunParams(c, kNoStep, 0, p), DriverStatus::kMacroSpaceFull);
        EXPECT_EQ(AppendPlannedRun(c, none, p), DriverStatus::kMacroSpaceFull);
        EXPECT_EQ(AppendRunBytes(c, RunBytesOf(none, p)), DriverStatus::kMacroSpaceFull);
        EXPECT_EQ(Values().ValPtr, 0u);
        EXPECT_EQ(error, DriverStatus::kMacroSpaceFull);
    }
    Values().Reset();
}

}  // namespace
}  // namespace tarn35
