// A whole debugging session on a Tarn316 core that carries a virtual Marlin coprocessor: the
// agent opens no Marlin connection, refuses the Marlin module, and none of its memory writes,
// runs or steps reaches the Marlin's scan chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/points/marlin_bp.h"
#include "agent/core/tests/agent_on_board.h"
#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_regcache.h"
#include "agent/tapclient/tapop_client.h"
#include "vtarget/cores/marlin.h"
#include "vtarget/system.h"

namespace {

// The agent's Marlin table over a register cache and its connection record, as a Marlin set-up
// would install it (no step of the agent does). Without a cache or record: 25.
MrlRegCache* CacheOf(void* ctx) { return static_cast<MrlRegCache*>(ctx); }
template <int (*Op)(MrlConnection*)>
int OnConnection(void* ctx) {
    MrlRegCache* cache = CacheOf(ctx);
    if (cache == nullptr || cache->connection == nullptr) return dadstatus::kNotInitialised;
    return Op(cache->connection);
}
uint8_t BankByte(uint32_t bank) { return bank < kMrlCacheBanks ? static_cast<uint8_t>(bank) : 0xFF; }
MarlinConnection Marlin_TableFor(MrlRegCache* cache) {
    MarlinConnection t{};
    t.ctx = cache;
    t.partialRestart = OnConnection<MRL_PartialRestart>;
    t.flushICache = OnConnection<MRL_FlushICache>;
    t.enterDebugState = OnConnection<MRL_EnterDebugState>;
    t.readRegsMasked = [](void* c, uint32_t bank, uint32_t mask, uint32_t* values) {
        return MrlRegC_ReadRegsMasked(CacheOf(c), BankByte(bank), values, mask);
    };
    t.writeRegsMasked = [](void* c, uint32_t bank, uint32_t mask, const uint32_t* values) {
        return MrlRegC_WriteRegsMasked(CacheOf(c), BankByte(bank), values, mask);
    };
    return t;
}

class MarlinSession : public agenttest::AgentOnBoardTest {
protected:
    MarlinSession() : AgentOnBoardTest("marlin-session") {}
    std::string BoardText() const override {
        return std::string(testsupport::kTarn316Board) + "device kind=tarn_marlin mode=0\n";
    }
    unsigned MarlinScans() {
        unsigned n = 0;
        vtarget::TheSystem().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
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
    ASSERT_EQ(MRL_Initialise(&r, 0, &DAD_Builtin_MARLIN_Config, agent->ident.procDesc), 0);
    MrlRegCache* cache = nullptr;
    ASSERT_EQ(MrlRegC_Initialise(r, &cache), 0);
    const MarlinConnection table = Marlin_TableFor(cache);
    Marlin_SetConnection(agent, &table);

    RDI_PointHandle inMemory = nullptr, inUnit = nullptr;
    ASSERT_EQ(Marlin_SetBreak(agent, 0x9000, &inMemory), 0);
    uint32_t word = 0;
    unsigned n = 4;
    agent->points.marlin->busy = true;  // read the raw word, breakpoint words included
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x9000, &word, &n, 0), 0);
    agent->points.marlin->busy = false;
    EXPECT_EQ(word, kMarlinBreakWord);
    ASSERT_EQ(Marlin_SetBreak(agent, 0x40000000, &inUnit), 0);  // aborting memory: a hardware unit
    RDI_PointHandle again = nullptr;
    EXPECT_EQ(Marlin_SetBreak(agent, 0x9000, &again), RDIError_ConflictingPoint);
    ASSERT_EQ(MrlRegC_Flush(cache), 0);
    EXPECT_EQ(MarlinRestartSequence(agent), 0);
    EXPECT_FALSE(Marlin_RestartNeeded(agent));
    vtarget::TheSystem().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
        TAPOp_FlushScanQueue(r->connectId);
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
    EXPECT_EQ(none.partialRestart(none.ctx), dadstatus::kNotInitialised);
    EXPECT_EQ(none.readRegsMasked(none.ctx, 0, 4, &pc), dadstatus::kNotInitialised);

    Marlin_SetConnection(agent, nullptr);
    MrlRegC_Finalise(cache);
    EXPECT_EQ(MRL_Finalise(r), 0);
}

}  // namespace
