// A whole debugging session on a Tarn316 core that carries a virtual Marlin coprocessor: the
// agent opens no Marlin connection, refuses the Marlin module, and none of its memory writes,
// runs or steps reaches the Marlin's scan chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/tests/agent_on_board.h"
#include "vtarget/cores/marlin.h"
#include "vtarget/system.h"

namespace {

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

}  // namespace
