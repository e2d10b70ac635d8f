// A whole debugging session on a Tarn316 core that carries a virtual Marlin coprocessor: the
// agent opens no Marlin connection, refuses the Marlin module, and none of its memory writes,
// runs or steps reaches the Marlin's scan chains. With a Marlin connection made by the Marlin
// code itself (no step of the agent makes one), runs and long writes take the Marlin along.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/memory/memory.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/core/tests/agent_on_board.h"
#include "agent/core/tests/fake_marlin.h"
#include "agent/drivers/marlin/agent_table.h"
#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_regcache.h"
#include "agent/tapclient/tapop_client.h"
#include "vtarget/cores/marlin.h"
#include "vtarget/system.h"

namespace {

class MarlinSession : public agenttest::AgentOnBoardTest {
protected:
    MarlinSession() : AgentOnBoardTest("marlin-session") {}
    std::string BoardText() const override {
        return std::string(testsupport::kTarn316Board) + "device kind=tarn_marlin mode=0\n";
    }
    template <class F>
    void WithMarlin(F&& fn) {
        board_.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* m = dynamic_cast<vcores::MarlinDevice*>(b.chain.TapAt(0).DeviceAt(1));
            ASSERT_NE(m, nullptr);
            fn(*m);
        });
    }
    // A short program at 0x8000 (64 additions, then a branch to itself) with the PC on it and a
    // breakpoint after four instructions; written in one piece of more than 100 bytes.
    void LoadProgram(RDI_PointHandle* bp) {
        std::vector<uint32_t> program(64, 0xE2800001u);  // add r0, r0, #1
        program.push_back(0xEAFFFFFEu);                  // b .
        unsigned n = static_cast<unsigned>(4 * program.size());
        ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, program.data(), 0x8000, &n, 0), 0);
        RDI_Word regs[2] = {0x8000, 0xD3};
        ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, (1u << 16) | (1u << 17), regs), 0);
        ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8010, RDIPoint_EQ, 0, nullptr, bp), 0);
    }
    unsigned MarlinScans() {
        unsigned n = 0;
        board_.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* m = dynamic_cast<vcores::MarlinDevice*>(b.chain.TapAt(0).DeviceAt(1));
            ASSERT_NE(m, nullptr);
            n = m->Scans();
        });
        return n;
    }
};

TEST_F(MarlinSession, NoMarlinTrafficAndTheMarlinModuleIsRefused) {
    ASSERT_EQ(OpenAll(), 0);
    EXPECT_EQ(tapagent_rdi.open(MH_MARLIN, 0, config_, &hostif_, nullptr), 160);

    // A long write (the size that raises the download flag) and two runs to a breakpoint.
    std::vector<uint32_t> program(64, 0xE2800001u);  // add r0, r0, #1
    program.push_back(0xEAFFFFFEu);                  // b .
    unsigned n = static_cast<unsigned>(4 * program.size());
    ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, program.data(), 0x8000, &n, 0), 0);
    RDI_Word regs[2] = {0x8000, 0xD3};
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, (1u << 16) | (1u << 17), regs), 0);
    RDI_PointHandle bp = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8010, RDIPoint_EQ, 0, nullptr, &bp), 0);
    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_PointHandle hit = nullptr;
    EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), 143);
    ASSERT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, bp), 0);
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8020, RDIPoint_EQ, 0, nullptr, &bp), 0);
    EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), 143);
    // The Marlin's own requests, with no Marlin connection: refused before any Marlin call.
    RDI_Word values[4] = {};
    EXPECT_EQ(tapagent_rdi.CPUread(MH_MARLIN, 0, 0xF, values), 160);
    EXPECT_EQ(tapagent_rdi.setbreak(MH_MARLIN, 0x9000, RDIPoint_EQ, 0, nullptr, &bp), 160);

    EXPECT_EQ(MarlinScans(), 0u);
}

// The agent's Marlin breakpoints over a Marlin connection and register cache made by the Marlin
// code itself (the set-up no agent step runs): a breakpoint word where memory takes it, a
// hardware unit where it does not, and the restart sequence, all seen in the virtual Marlin.
TEST_F(MarlinSession, BreakpointsReachTheMarlinThroughItsRegisterCache) {
    ASSERT_EQ(OpenAll(), 0);
    DAD_AgentState* agent = Edge_Agent();
    MrlConnection* r = nullptr;
    ASSERT_EQ(MRL_Initialise(&r, g_DLLState->client, 0, &DAD_Builtin_MARLIN_Config, agent->ident.procDesc),
              DriverStatus::kOk);
    MrlRegCache* cache = nullptr;
    ASSERT_EQ(MrlRegC_Initialise(r, &cache), DriverStatus::kOk);
    const MarlinConnection table = Marlin_TableFor(cache);
    Marlin_SetConnection(agent, &table);

    RDI_PointHandle inMemory = nullptr, inUnit = nullptr;
    ASSERT_EQ(Marlin_SetBreak(agent, 0x9000, &inMemory), 0);
    uint32_t word = 0;
    unsigned n = 4;
    // Memory as it is, breakpoint words included (the width operation shows no program words).
    ASSERT_EQ(ReadWords(agent, 0x9000, reinterpret_cast<uint8_t*>(&word), n, false, kAccessModeAgent), 0);
    EXPECT_EQ(word, kMarlinBreakWord);
    ASSERT_EQ(Marlin_SetBreak(agent, 0x40000000, &inUnit), 0);  // aborting memory: a hardware unit
    RDI_PointHandle again = nullptr;
    EXPECT_EQ(Marlin_SetBreak(agent, 0x9000, &again), RDIError_ConflictingPoint);
    ASSERT_EQ(MrlRegC_Flush(cache), DriverStatus::kOk);
    EXPECT_EQ(MarlinRestartSequence(agent), 0);
    EXPECT_FALSE(Marlin_RestartNeeded(agent));
    board_.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
        TAPOp_FlushScanQueue(g_DLLState->client, r->connectId);
        auto* m = dynamic_cast<vcores::MarlinDevice*>(b.chain.TapAt(0).DeviceAt(1));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->DebugRegister(8), 0x40000000u / 4);
        EXPECT_EQ(m->DebugRegister(9), 0u);
        EXPECT_EQ(m->DebugRegister(12), 8u);
        EXPECT_EQ(m->DebugRegister(13), 7u);
        EXPECT_GE(m->ICacheFlushes(), 1u);
        EXPECT_TRUE(m->InDebugState());
    });
    EXPECT_EQ(MarlinClearBreak(agent, inUnit), 0);
    EXPECT_EQ(MarlinClearBreak(agent, inMemory), 0);
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x9000, &word, &n, 0), 0);
    EXPECT_NE(word, kMarlinBreakWord);

    // A table over no cache answers 25 and never reaches a record.
    const MarlinConnection none = Marlin_TableFor(nullptr);
    uint32_t pc = 0;
    EXPECT_EQ(none.partialRestart(none.ctx), DriverStatus::kNotInitialised);
    EXPECT_EQ(none.readRegsMasked(none.ctx, 0, 4, &pc), DriverStatus::kNotInitialised);

    Marlin_SetConnection(agent, nullptr);
    MrlRegC_Finalise(cache);
    EXPECT_EQ(MRL_Finalise(r), DriverStatus::kOk);
}

// A run with a Marlin connection: the Marlin's register cache is flushed, the restart sequence
// the long write asked for runs, the Marlin runs with the core and is back in debug state after
// the stop, with its connection's running flag cleared.
TEST_F(MarlinSession, ARunTakesTheMarlinAlong) {
    ASSERT_EQ(OpenAll(), 0);
    DAD_AgentState* agent = Edge_Agent();
    MrlConnection* r = nullptr;
    ASSERT_EQ(MRL_Initialise(&r, g_DLLState->client, 0, &DAD_Builtin_MARLIN_Config, agent->ident.procDesc),
              DriverStatus::kOk);
    MrlRegCache* cache = nullptr;
    ASSERT_EQ(MrlRegC_Initialise(r, &cache), DriverStatus::kOk);
    const MarlinConnection table = Marlin_TableFor(cache);
    Marlin_SetConnection(agent, &table);

    RDI_PointHandle bp = nullptr;
    LoadProgram(&bp);
    EXPECT_TRUE(Marlin_RestartNeeded(agent));
    unsigned flushesBefore = 0;
    WithMarlin([&](vcores::MarlinDevice& m) { flushesBefore = m.ICacheFlushes(); });

    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_PointHandle hit = nullptr;
    EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), RDIError_BreakpointReached);
    EXPECT_EQ(mh, MH_TARN_CORE);
    EXPECT_EQ(hit, bp);
    ASSERT_EQ(TAPOp_FlushScanQueue(g_DLLState->client, r->connectId), pp::tapop::kOk);
    WithMarlin([&](vcores::MarlinDevice& m) {
        EXPECT_GT(m.ICacheFlushes(), flushesBefore) << "no restart sequence before the run";
        EXPECT_TRUE(m.InDebugState());
        EXPECT_FALSE(m.Running());
    });
    uint32_t flags = 0xFFFFFFFFu;
    EXPECT_EQ(TAPOp_ReadPrivateFlags(g_DLLState->client, r->connectId, &flags), pp::tapop::kOk);
    EXPECT_EQ(flags, 0u);

    Marlin_SetConnection(agent, nullptr);
    MrlRegC_Finalise(cache);
    EXPECT_EQ(MRL_Finalise(r), DriverStatus::kOk);
}

using coretest::FakeMarlin;

// The order of the Marlin steps of a run, and what a failure before the start does: a failed
// cache flush starts nothing; a failed restart keeps the restart pending for the next run.
TEST_F(MarlinSession, MarlinStepsOfARunComeInOrderAndFailuresStopTheStart) {
    ASSERT_EQ(OpenAll(), 0);
    DAD_AgentState* agent = Edge_Agent();
    FakeMarlin fake;
    const MarlinConnection table = fake.Table();
    Marlin_SetConnection(agent, &table);
    RDI_PointHandle bp = nullptr;
    LoadProgram(&bp);
    using Calls = std::vector<std::string>;
    EXPECT_EQ(fake.calls, (Calls{"download on", "download off"})) << "the long write";

    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_PointHandle hit = nullptr;
    fake.calls.clear();
    fake.failFlush = DriverStatus::kNotInitialised;
    EXPECT_NE(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), 0);
    EXPECT_EQ(fake.calls, (Calls{"flush"}));
    RDI_Word pc = 0;
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 1u << 16, &pc), 0);
    EXPECT_EQ(pc, 0x8000u) << "the core ran";

    fake.calls.clear();
    fake.failFlush = DriverStatus::kOk;
    fake.failRestart = DriverStatus::kNotInitialised;
    EXPECT_NE(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), 0);
    EXPECT_EQ(fake.calls, (Calls{"flush", "restart"}));
    EXPECT_TRUE(Marlin_RestartNeeded(agent));

    fake.calls.clear();
    fake.failRestart = DriverStatus::kOk;
    EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), RDIError_BreakpointReached);
    EXPECT_EQ(fake.calls, (Calls{"flush", "restart", "icache", "debug", "resume", "post"}));

    // A short write leaves the download flag alone.
    fake.calls.clear();
    const uint32_t word = 0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, &word, 0x9000, &n, 0), 0);
    EXPECT_EQ(fake.calls, Calls{});
    Marlin_SetConnection(agent, nullptr);
}

// The Marlin's stop decides the result: a synchronised start it saw cancelled is an interrupted
// run; a stop at one of its breakpoints is reported for the Marlin module with that breakpoint.
TEST_F(MarlinSession, TheMarlinsStopIsDecoded) {
    ASSERT_EQ(OpenAll(), 0);
    DAD_AgentState* agent = Edge_Agent();
    FakeMarlin fake;
    const MarlinConnection table = fake.Table();
    Marlin_SetConnection(agent, &table);
    RDI_PointHandle bp = nullptr;
    LoadProgram(&bp);
    RDI_PointHandle marlinBreak = nullptr;
    ASSERT_EQ(Marlin_SetBreak(agent, 0x9000, &marlinBreak), 0);

    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_PointHandle hit = nullptr;
    fake.cancelled = 1;
    EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), RDIError_UserInterrupt);

    fake.cancelled = 0;
    fake.pc = 0x9000;
    RDI_Word regs[1] = {0x8000};
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, 1u << 16, regs), 0);
    EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &hit), RDIError_BreakpointReached);
    EXPECT_EQ(mh, MH_MARLIN);
    EXPECT_EQ(hit, marlinBreak);
    EXPECT_EQ(MarlinClearBreak(agent, marlinBreak), 0);
    Marlin_SetConnection(agent, nullptr);
}

}  // namespace
