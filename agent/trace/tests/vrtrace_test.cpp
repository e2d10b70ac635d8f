// The Vireo trace buffer's module over a stand-in driver: the copy read once per stop, the read
// guard, clears, ready events, the registers of bank 0 and the formats.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "agent/trace/vrtrace.h"

namespace {

// The stand-in core: coprocessor 14 registers and a trace buffer whose byte i is i + `seed`.
struct FakeCore {
    std::map<uint32_t, uint32_t> cp14;
    std::vector<uint32_t> writes;  // registers written
    int reads = 0, clears = 0;
    int failRead = 0;  // the status the next buffer read fails with
    uint8_t seed = 0;
};
FakeCore* g_core = nullptr;

DriverStatus ReadCP(DADDriverHandle, uint32_t cp, uint32_t reg, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t* value) {
    if (cp != 14) return DriverStatus::kCoprocessorUnreachable;
    *value = g_core->cp14[reg];
    return DriverStatus::kOk;
}
DriverStatus WriteCP(DADDriverHandle, uint32_t cp, uint32_t reg, uint32_t, uint8_t, uint8_t, uint8_t,
                     const uint32_t* value) {
    if (cp != 14) return DriverStatus::kCoprocessorUnreachable;
    g_core->cp14[reg] = *value;
    g_core->writes.push_back(reg);
    return DriverStatus::kOk;
}
int ReadBuffer(DADDriverHandle, uint8_t* buffer) {
    if (buffer == nullptr) return ++g_core->clears, 0;
    if (int e = std::exchange(g_core->failRead, 0)) return e;
    ++g_core->reads;
    for (size_t i = 0; i < kTraceBufferBytes; ++i) buffer[i] = static_cast<uint8_t>(i + g_core->seed);
    return 0;
}

DADGenOp MakeGenOp() {
    DADGenOp g{};
    g.ReadCPRegister = ReadCP;
    g.WriteCPRegister = WriteCP;
    return g;
}
const DADGenOp kGenOp = MakeGenOp();
const TraceBufferOps kOps = {ReadBuffer};

struct Event {
    RDI_ModuleHandle handle;
    int state;
};
void Ready(const RDI_ModuleHandle* handle, void* arg, int state) {
    static_cast<std::vector<Event>*>(arg)->push_back({*handle, state});
}

class VRTrace : public ::testing::Test {
protected:
    void SetUp() override {
        g_core = &core_;
        ASSERT_EQ(VRTrace_Initialise(&state_, nullptr, &handle_, &kGenOp, &kOps), DriverStatus::kOk);
        VRTrace_SetExecutionState(state_, 0);  // stopped
    }
    void TearDown() override {
        VRTrace_Finalise(state_);
        g_core = nullptr;
    }
    // Reads `count` bytes at `offset` into a 300-byte area whose bytes past what is copied stay
    // 0xEE; the count the read answers.
    RDI_Word Read(uint32_t offset, uint32_t count, int* result = nullptr) {
        area_.fill(0xEE);
        RDI_Word request[2] = {count, offset};
        const int r = VRTrace_ReadTraceBuffer(state_, area_.data(), request);
        if (result != nullptr) *result = r;
        return request[0];
    }

    FakeCore core_;
    DADCommonState common_{};
    DADDriverHandle handle_{&common_};
    VRTraceState* state_ = nullptr;
    std::array<uint8_t, 300> area_{};
};

TEST_F(VRTrace, ReadCountIsBoundedByTheBytesAfterTheOffsetWithoutWrapping) {
    struct Case {
        uint32_t offset, count, copied;
    };
    const Case cases[] = {
        {0, 256, 256},         {250, 10, 6}, {256, 5, 0}, {0xFFFFFFFF, 5, 0} /* -1 */,
        {10, 0xFFFFFFFF, 246},  // offset + count - 1 would wrap round to 8
        {200, 0xFFFFFF80, 56},  // and here to 71
        {0x7FFFFFFF, 2, 0},    {255, 1, 1},  {5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
        int result = -1;
        EXPECT_EQ(Read(c.offset, c.count, &result), c.copied);
        EXPECT_EQ(result, 0);
        for (uint32_t i = 0; i < c.copied; ++i) ASSERT_EQ(area_[i], static_cast<uint8_t>(c.offset + i));
        EXPECT_EQ(area_[c.copied], 0xEE) << "nothing past the count is written";
    }
    EXPECT_EQ(core_.reads, 1) << "one read of the core per stop";
}

TEST_F(VRTrace, CopyLastsUntilTheNextStartAndAClearEmptiesItUntilTheNextStop) {
    std::vector<Event> events;
    ASSERT_EQ(VRTrace_SetReadyProc(state_, Ready, &events), 0);
    ASSERT_EQ(VRTrace_Control(state_, 1), 0);  // tracing on
    EXPECT_EQ(core_.cp14[10], 1u);

    // A failed read leaves the copy unread: the next read asks again.
    core_.failRead = StatusCode(DriverStatus::kHandlerNoAnswer);
    int result = 0;
    Read(0, 4, &result);
    EXPECT_EQ(result, RdiErrorFromDriverStatus(DriverStatus::kHandlerNoAnswer));
    EXPECT_EQ(Read(0, 4), 4u);
    EXPECT_EQ(core_.reads, 1);

    ASSERT_EQ(VRTrace_Control(state_, 2), 0);  // clear after a read: the copy and the core's buffer
    EXPECT_EQ(core_.clears, 1);
    EXPECT_EQ(Read(0, 4), 0u) << "nothing until the next stop";

    VRTrace_SetExecutionState(state_, 1);
    VRTrace_SetExecutionState(state_, 1);  // no change, no event
    core_.seed = 0x40;
    ASSERT_EQ(VRTrace_Control(state_, 2), 0);  // clear while running: the core's buffer at the stop
    EXPECT_EQ(core_.clears, 1);
    VRTrace_SetExecutionState(state_, 0);
    EXPECT_EQ(core_.clears, 2);
    EXPECT_EQ(Read(0, 1), 0u) << "the run mixed bytes from before the clear";
    VRTrace_SetExecutionState(state_, 1);
    VRTrace_SetExecutionState(state_, 0);
    EXPECT_EQ(Read(0, 1), 1u);
    EXPECT_EQ(area_[0], 0x40) << "the new stop's bytes";

    const std::vector<int> states = {2, 0, 2, 1, 0, 1};
    ASSERT_EQ(events.size(), states.size());
    for (size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(events[i].state, states[i]);
        EXPECT_EQ(events[i].handle, MH_VR_TRACE);
    }

    ASSERT_EQ(VRTrace_Control(state_, 0), 0);  // off: no more events, bit 0 written once
    const size_t writes = core_.writes.size();
    ASSERT_EQ(VRTrace_Control(state_, 0), 0);
    EXPECT_EQ(core_.writes.size(), writes) << "an unchanged enable is not written";
    VRTrace_SetExecutionState(state_, 1);
    EXPECT_EQ(events.size(), states.size());
}

// Without tracing the core records nothing: a clear stays in force across runs, and a copy that
// was read stays valid.
TEST_F(VRTrace, WithTracingOffAClearLastsAcrossRuns) {
    EXPECT_EQ(Read(0, 4), 4u);
    ASSERT_EQ(VRTrace_Control(state_, 2), 0);
    for (int run = 0; run < 2; ++run) {
        VRTrace_SetExecutionState(state_, 1);
        VRTrace_SetExecutionState(state_, 0);
        EXPECT_EQ(Read(0, 4), 0u) << run;
    }
    EXPECT_EQ(core_.reads, 1);
}

TEST_F(VRTrace, RegistersOfBankZeroAreTenTwelveAndThirteen) {
    core_.cp14 = {{10, 0x8000001F}, {12, 0x1234}, {13, 0x5678}};
    uint32_t values[3] = {};
    ASSERT_EQ(VRTrace_ReadReg(state_, 0, 0x3400, values), 0);
    EXPECT_EQ(values[0], 0x2u) << "register 10 shows only its bit 1";
    EXPECT_EQ(values[1], 0x1234u);
    EXPECT_EQ(values[2], 0x5678u);

    EXPECT_EQ(VRTrace_ReadReg(state_, 0, 0x0800, values), RDIError_BadValue);  // register 11
    EXPECT_EQ(VRTrace_ReadReg(state_, 1, 0x0400, values), RDIError_BadValue);
    const uint32_t written[2] = {0xFFFFFFFD, 0x99};  // bit 1 clear, then checkpoint 0
    EXPECT_EQ(VRTrace_WriteReg(state_, 0, 0x1C00, written), RDIError_BadValue) << "11 in the mask: nothing written";
    EXPECT_TRUE(core_.writes.empty());
    ASSERT_EQ(VRTrace_WriteReg(state_, 0, 0x1400, written), 0);
    EXPECT_EQ(core_.cp14[10], 0x8000001Du) << "only bit 1 replaced";
    EXPECT_EQ(core_.cp14[12], 0x99u);

    EXPECT_EQ(VRTrace_ReadReg(nullptr, 0, 0x400, values), RdiErrorFromDriverStatus(DriverStatus::kNotInitialised));
    handle_.state = nullptr;  // the core's connection closed since
    EXPECT_EQ(VRTrace_ReadReg(state_, 0, 0x400, values), RdiErrorFromDriverStatus(DriverStatus::kNotInitialised));
}

TEST_F(VRTrace, OnlyFormat0x200IsOffered) {
    struct Case {
        RDI_Word offered, wanted;
        int result;
    };
    const Case cases[] = {{0x300, 0x300, RDIError_BadFormat}, {0x100, 0x400, 0}, {0x200, 0x600, 0}};
    for (const Case& c : cases) {
        RDI_Word offered = c.offered, wanted = c.wanted;
        EXPECT_EQ(VRTrace_GetBufferFormats(state_, &offered, &wanted), c.result);
        if (c.result == 0) {
            EXPECT_EQ(offered, 0x200u);
            EXPECT_EQ(wanted, 0x200u);
        }
    }
    EXPECT_EQ(VRTrace_SetBufferFormat(state_, 0x200), 0);
    EXPECT_EQ(VRTrace_SetBufferFormat(state_, 0x100), RDIError_BadFormat);
    RDI_Word count = 0;
    const VRTraceRegisterEntry* map = nullptr;
    ASSERT_EQ(VRTrace_DescribeRegisterMap(state_, &count, &map), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(map[2].number, 13u);
    EXPECT_STREQ(map[2].shortName, "Reg 0D");
}

}  // namespace
