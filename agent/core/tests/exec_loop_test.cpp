// Execute and step against a fake core: every kind of stop decoded into its RDI result, the
// semihosting SWI stop served and resumed, release, close, stop requests, the back-off of the
// polling loop, comms-channel traffic and the synchronised start.
#include <gtest/gtest.h>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/exec/exec_loop.h"
#include "agent/core/points/rdi_points.h"
#include "agent/core/registers/registers.h"
#include "agent/core/tests/exec_fake.h"
#include "agent/tapclient/backoff.h"

using namespace exectest;

namespace {

constexpr uint32_t kSvc = 0x13, kUser = 0x10, kUndefined = 0x1B;
constexpr uint32_t kLr = 1u << 14, kSpsr = 1u << 18;
const RDI_PointHandle kNoPoint = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});

StopReport StopAt(uint32_t pc, uint32_t cause = 0, uint32_t watchpoint = 0) { return {1, cause, watchpoint, pc}; }
StopReport Running() { return {0, 0, 0, 0}; }

int Execute(RDI_PointHandle* handle = nullptr, RDI_ModuleHandle* mh = nullptr) {
    RDI_ModuleHandle module = MH_TARN_CORE;
    RDI_PointHandle h = nullptr;
    return Exec_RDI_executeproc(Edge_Agent(), MH_AGENT, mh != nullptr ? mh : &module, 0,
                                handle != nullptr ? handle : &h);
}

void SetBanked(DAD_AgentState* st, uint32_t rdiMode, uint32_t mask, uint32_t value) {
    ASSERT_EQ(WriteCoreRegisters(st, rdiMode, mask, &value), 0);
}

struct StopCase {
    const char* name;
    StopReport stop;
    uint32_t cpsr;
    uint32_t vectorCatch;
    bool breakpointAtStop;
    int result;
    uint32_t pcAfter;  // 0: unchanged
};

TEST(ExecLoop, StopDecoding) {
    const StopCase cases[] = {
        {"breakpoint", StopAt(0x1000), kSvc, 0, true, 143, 0},
        {"watchpoint hit", StopAt(0x1000, 0, 1), kSvc, 0, false, 144, 0},
        {"stopped by request", StopAt(0x1000, 2), kSvc, 0, false, 147, 0},
        {"server stopped it", StopAt(0x1000, 36), kSvc, 0, false, 147, 0},
        {"undefined instruction caught", StopAt(0x4), kUndefined, 0x2, false, 2, 0x2000},
        {"reset caught", StopAt(0x0), kSvc, 0x1, false, 10, 0},
        {"FIQ caught", StopAt(0x1C), 0x11, 0x80, false, 8, 0},
        {"vector not caught is a watchpoint", StopAt(0x1C), 0x11, 0, false, 144, 0x1C + 4},
        {"other stop on Tarn3: watchpoint, PC advanced", StopAt(0x3000), kSvc, 0, false, 144, 0x3004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        agent.st.semihost.semihostingMode = 0;
        agent.st.points.vectorCatchMask = c.vectorCatch;
        RDI_PointHandle bp = nullptr;
        if (c.breakpointAtStop) {
            ASSERT_EQ(Points_RDI_setbreakproc(Edge_Agent(), MH_TARN_CORE, c.stop.pc, 0, 0, nullptr, &bp), 0);
        }
        agent.core.regs[16] = c.cpsr;
        agent.core.regs[15] = c.stop.pc;
        // The undefined-instruction handler's return address and the interrupted state.
        SetBanked(&agent.st, 11, kLr, 0x2004);
        SetBanked(&agent.st, 11, kSpsr, kUser);
        agent.core.onTest = [&](int) { return c.stop; };
        RDI_PointHandle h = nullptr;
        EXPECT_EQ(Execute(&h), c.result);
        EXPECT_EQ(agent.core.starts, 1);
        if (c.breakpointAtStop) {
            EXPECT_EQ(h, bp);
        }
        if (c.pcAfter != 0) {
            EXPECT_EQ(agent.core.regs[15], c.pcAfter);
        }
        if (c.result == 2) {
            EXPECT_EQ(agent.core.regs[16], kUser) << "CPSR from the SPSR";
        }
        EXPECT_EQ(agent.st.exec.coreRunning, 0u);
        EXPECT_EQ(agent.st.exec.executing, 0u);
        EXPECT_EQ(agent.core.flags & 1, 0u) << "private flag 'running' cleared";
    }
}

TEST(ExecLoop, SingleStepsAreNotAdvanced) {
    FakeAgent agent(0, 0x21);
    agent.st.semihost.semihostingMode = 0;
    agent.core.regs[16] = kSvc;
    agent.core.onTest = [&](int pass) {
        agent.core.regs[15] = 0x3000 + 4 * static_cast<uint32_t>(pass + 1);
        return StopAt(agent.core.regs[15]);
    };
    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Exec_RDI_stepproc(Edge_Agent(), MH_AGENT, &mh, 0, 3, &h), 0);
    EXPECT_EQ(agent.core.starts, 3);
    EXPECT_EQ(agent.core.lastStartSingleStep, 1u);
    EXPECT_EQ(agent.core.regs[15], 0x300Cu) << "three steps, no watchpoint correction";
    EXPECT_EQ(h, kNoPoint);

    FakeAgent plain(0, 0x20);  // no single step in the description
    EXPECT_EQ(Exec_RDI_stepproc(Edge_Agent(), MH_AGENT, &mh, 0, 1, &h), 254);
}

class ExecSwi : public ::testing::Test {
protected:
    FakeAgent agent;
    void SetUp() override {
        agent.core.regs[16] = kSvc;
        SetBanked(&agent.st, 3, kLr, 0x2004);
        SetBanked(&agent.st, 3, kSpsr, kUser);
        agent.core.SetWord(0x2000, 0xEF123456u);
    }
};

TEST_F(ExecSwi, ServedSwiResumesAfterTheSwi) {
    RDI_PointHandle bp = nullptr;
    ASSERT_EQ(Points_RDI_setbreakproc(Edge_Agent(), MH_TARN_CORE, 0x1000, 0, 0, nullptr, &bp), 0);
    agent.core.regs[0] = 17;  // time
    uint32_t pcAtSecondStart = 0, cpsrAtSecondStart = 0;
    agent.core.onTest = [&](int pass) {
        if (pass == 0) return StopAt(8);
        pcAtSecondStart = agent.core.regs[15];
        cpsrAtSecondStart = agent.core.regs[16];
        agent.core.regs[16] = kSvc;
        return StopAt(0x1000);
    };
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Execute(&h), 143);
    EXPECT_EQ(h, bp);
    EXPECT_EQ(agent.core.starts, 2);
    EXPECT_EQ(pcAtSecondStart, 0x2004u);
    EXPECT_EQ(cpsrAtSecondStart, kUser);
    EXPECT_NEAR(static_cast<double>(agent.core.regs[0]), static_cast<double>(time(nullptr)), 2.0);
}

TEST_F(ExecSwi, ExitStopsAtTheSwi) {
    struct Case {
        uint32_t reason;
        int result;
    } cases[] = {{0x20026, 163}, {0x20025, 147}, {0x20002, 3}, {0x20029, 271}, {0x12345, 268}};
    for (const auto& c : cases) {
        agent.core.regs[0] = 24;
        agent.core.regs[1] = c.reason;
        agent.core.regs[16] = kSvc;
        SetBanked(&agent.st, 3, kLr, 0x2004);
        agent.core.onTest = [](int) { return StopAt(8); };
        EXPECT_EQ(Execute(), c.result) << std::hex << c.reason;
        EXPECT_EQ(agent.core.regs[15], 0x2000u);
        EXPECT_EQ(agent.core.regs[16], kUser);
    }
}

TEST_F(ExecSwi, OtherSwisGoToTheTargetsHandler) {
    agent.core.SetWord(0x2000, 0xEF000011u);
    agent.core.SetWord(8, 0xEA000000u | ((0x400 - 8 - 8) / 4));  // b 0x400
    uint32_t pcAtSecondStart = 0;
    agent.core.onTest = [&](int pass) {
        if (pass == 0) return StopAt(8);
        pcAtSecondStart = agent.core.regs[15];
        return StopAt(0x500, 2);
    };
    EXPECT_EQ(Execute(), 147);
    EXPECT_EQ(pcAtSecondStart, 0x400u);
    // A PC load from a literal.
    agent.core.SetWord(8, 0xE59FF018u);  // ldr pc, [pc, #0x18]
    agent.core.SetWord(8 + 8 + 0x18, 0x600);
    agent.core.regs[16] = kSvc;
    agent.core.tests = 0;
    EXPECT_EQ(Execute(), 147);
    EXPECT_EQ(pcAtSecondStart, 0x600u);
}

TEST(ExecLoop, ReleaseCloseAndBusy) {
    FakeAgent agent;
    agent.st.semihost.semihostingMode = 0;
    agent.core.regs[16] = kSvc;
    agent.core.onTest = [&](int) {
        agent.st.exec.releaseRequested = 1;
        return Running();
    };
    EXPECT_EQ(Execute(), 168);
    EXPECT_EQ(agent.st.exec.coreRunning, 1u) << "released: the core goes on running";
    EXPECT_EQ(agent.st.exec.releaseRequested, 0u);
    // The next execute only resumes polling.
    agent.core.onTest = [](int) { return StopAt(0x1000, 2); };
    EXPECT_EQ(Execute(), 147);
    EXPECT_EQ(agent.core.starts, 1);

    agent.core.onTest = [&](int) {
        agent.st.exec.closing = 1;
        return Running();
    };
    EXPECT_EQ(Execute(), 303);
    EXPECT_EQ(Execute(), 303) << "after close processor started";
    agent.st.exec.closing = 0;
    agent.st.exec.executing = 1;
    EXPECT_EQ(Execute(), 166);
    agent.st.exec.executing = 0;
    agent.st.callingProxy = 1;
    EXPECT_EQ(Execute(), 171);
    agent.st.callingProxy = 0;
    RDI_ModuleHandle krx = MH_KRX;
    EXPECT_EQ(Execute(nullptr, &krx), 254);
}

TEST(ExecLoop, StopRequestHaltsTheCore) {
    FakeAgent agent;
    agent.st.semihost.semihostingMode = 0;
    agent.core.regs[16] = kSvc;
    agent.core.onTest = [&](int) {
        agent.st.exec.stopRequest = 1;  // RDISignal_Stop from another context
        return Running();
    };
    std::vector<uint32_t> flagsAtHalt;
    agent.core.onHalt = [&]() {
        flagsAtHalt.push_back(agent.core.flags);
        return StopAt(0x1234, 2);
    };
    EXPECT_EQ(Execute(), 147);
    EXPECT_EQ(agent.core.halts, 1);
    ASSERT_EQ(flagsAtHalt.size(), 1u);
    EXPECT_EQ(flagsAtHalt[0] & 1, 0u) << "the running flag is cleared around the halt";
    EXPECT_EQ(agent.st.exec.stopRequest, 0u);
    // A halt that does not work is reported and polling goes on.
    agent.core.onHalt = [] { return Running(); };
    agent.core.tests = 0;
    agent.core.onTest = [&](int pass) {
        if (pass == 0) agent.st.exec.stopRequest = 1;
        return pass < 3 ? Running() : StopAt(0x1000, 2);
    };
    g_messages.clear();
    EXPECT_EQ(Execute(), 147);
    bool warned = false;
    for (const auto& m : g_messages) warned |= m.find("Attempt to force processor") != std::string::npos;
    EXPECT_TRUE(warned);
}

uint32_t g_fakeNow = 0;
uint32_t FakeClock() { return g_fakeNow++; }

TEST(ExecLoop, PollingBacksOff) {
    FakeAgent agent;
    agent.st.semihost.semihostingMode = 0;
    agent.core.regs[16] = kSvc;
    g_fakeNow = 1000;
    BackOff_SetClockForTesting(agent.st.exec.backOff, FakeClock);
    std::vector<uint32_t> at;
    agent.core.onTest = [&](int pass) {
        at.push_back(g_fakeNow);
        return pass < 14 ? Running() : StopAt(0x1000, 2);
    };
    EXPECT_EQ(Execute(), 147);
    ASSERT_EQ(at.size(), 15u);
    EXPECT_LE(at[9] - at[0], 2u) << "the first ten passes ask at once";
    for (size_t i = 10; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 10u) << "pass " << i;
        EXPECT_LE(at[i] - at[i - 1], 12u) << "pass " << i;
    }
}

std::vector<RDI_Word> g_received;
void ToHost(void*, RDI_Word w) { g_received.push_back(w); }
int g_fromHostLeft = 0;
void FromHost(void*, RDI_Word* w, int* valid) {
    *valid = g_fromHostLeft > 0;
    if (*valid) *w = 0x100u + static_cast<RDI_Word>(g_fromHostLeft--);
}

TEST(ExecLoop, CommsChannelTraffic) {
    FakeAgent agent;
    agent.st.semihost.semihostingMode = 0;
    agent.core.regs[16] = kSvc;
    g_received.clear();
    g_fromHostLeft = 2;
    agent.os()->exec.toHost = ToHost;
    agent.os()->exec.fromHost = FromHost;
    agent.core.toHostWords = {1, 2, 3};
    agent.core.onTest = [](int pass) { return pass < 3 ? Running() : StopAt(0x1000, 2); };
    EXPECT_EQ(Execute(), 147);
    EXPECT_EQ(g_received, (std::vector<RDI_Word>{1, 2, 3}));
    EXPECT_EQ(agent.core.fromHostWords, (std::vector<uint32_t>{0x102, 0x101}));
}

TEST(ExecLoop, SynchronisedStart) {
    FakeAgent agent;
    agent.st.semihost.semihostingMode = 0;
    agent.core.regs[16] = kSvc;
    agent.core.flags = 0x40;  // member of a synchronised-start group
    int reads = 0;
    agent.core.onReadFlags = [&] {
        if (agent.core.flags == 0x10 && ++reads == 3) agent.core.flags |= 0x20;  // the server started it
    };
    agent.core.onTest = [](int) { return StopAt(0x1000, 2); };
    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Exec_RDI_executeproc(Edge_Agent(), MH_AGENT, &mh, 1, &h), 147);
    ASSERT_GE(agent.core.flagWrites.size(), 2u);
    EXPECT_EQ(agent.core.flagWrites[0], 0x10u) << "ready for the synchronised start";
    EXPECT_EQ(agent.core.flagWrites[1], 0u);
}

}  // namespace

namespace {

TEST(ExecLoop, ReinstateAfterReset) {
    FakeAgent agent;
    agent.core.regs[0] = 0x1234;
    agent.core.onTest = [](int) { return Running(); };
    agent.core.onHalt = [] { return StopAt(0, 2); };
    EXPECT_EQ(DLL_ReinstateDebugStateAfterReset(&agent.st, 1), 0);
    EXPECT_EQ(agent.core.halts, 1) << "a core still running is halted";
    EXPECT_EQ(agent.core.regs[0], 0x1234u) << "the register probe puts r0 back";
    const int applies = agent.core.setBreaksCalls;
    EXPECT_EQ(DLL_ReinstateDebugStateAfterReset(&agent.st, 0), 0);
    EXPECT_GT(agent.core.setBreaksCalls, applies) << "every unit is written again";
    agent.core.onHalt = [] { return Running(); };
    EXPECT_EQ(DLL_ReinstateDebugStateAfterReset(&agent.st, 1), 52);
    // The agent's own reset-and-stop: nothing to reinstate, and the core is not touched.
    agent.st.exec.resettingToStop = 1;
    const int halts = agent.core.halts;
    EXPECT_EQ(DLL_ReinstateDebugStateAfterReset(&agent.st, 1), StatusCode(DriverStatus::kNotInitialised));
    EXPECT_EQ(agent.core.halts, halts);
    EXPECT_EQ(agent.core.regs[0], 0x1234u);
}

}  // namespace
