// Info codes, module lists and the module server end to end, in one process: the agent opens
// against the server's procedures on a virtual board with a Tarn3 core, loads the test SORDI
// library as its module server, and the module server runs a code sequence on the virtual core
// through the agent's restricted vector. Only the server's driver list is given by the test
// (one Tarn316 driver on TAP 0).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/winrdi_product.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/info/rdilib.h"
#include "agent/core/tests/agent_on_board.h"
#include "agent/tapclient/tapop_client.h"
#include "clx/toolconf.h"
#include "platform/dynlib.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

using agenttest::Console;

class InfoEndToEnd : public agenttest::AgentOnBoardTest {
protected:
    InfoEndToEnd() : AgentOnBoardTest("info") {}
    // A debugger that wants self-describing modules, with the test library as module server.
    void Configure() override {
        g_DLLState->currentVersion = 151;
        g_DLLState->controllerCapabilities = RDICapability_SDM;
        setenv("RIVEROD", SORDI_TEST_DIR, 1);
    }
    void Unconfigure() override { unsetenv("RIVEROD"); }
};

// The test library's record of calls, read through a handle of our own to the same file.
class SordiLibrary {
public:
    SordiLibrary() {
        std::string path = SORDI_TEST_DIR;
        path += "/agentmux.sdi";
        EXPECT_TRUE(lib_.Load(path)) << lib_.Error();
    }
    std::string Log() const {
        auto fn = lib_.SymbolAs<const char* (*)()>("SordiTest_Log");
        return fn != nullptr ? fn() : "";
    }
    int RunCodeSequence(CodeSequence* q) const {
        auto fn = lib_.SymbolAs<int (*)(CodeSequence*)>("SordiTest_RunCodeSequence");
        return fn != nullptr ? fn(q) : -100;
    }

private:
    pp::DynamicLibrary lib_;
};

// The module server is opened with the debugger's open type, and its way back into the agent
// answers only the codes that way offers.
TEST_F(InfoEndToEnd, ModuleServerGetsTheOpenTypeAndARestrictedInfo) {
    RDI_AgentHandle agent = nullptr;
    const unsigned type = RDIOpen_Bit4;
    ASSERT_EQ(tapagent_rdi.openagent(&agent, type, config_, &hostif_, nullptr), 0);
    ASSERT_TRUE(ModuleServer_IsLoaded(Edge_Agent()));
    SordiLibrary sordi;
    EXPECT_NE(sordi.Log().find("openagent #1 type=16 controller=PPB"), std::string::npos) << sordi.Log();
    ASSERT_EQ(tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr), 0);
    RDI_Word error = 258, severity = 99;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIInfo_ErrorSeverity, &error, &severity), 0);
    EXPECT_EQ(severity, 1u);
    severity = 99;
    EXPECT_EQ(rdiprocvec_sdm.info(MH_SDM_CORE, RDIInfo_ErrorSeverity, &error, &severity), 254);
    EXPECT_EQ(severity, 99u);
    RDI_Word a1 = 0, a2 = 0;
    EXPECT_EQ(rdiprocvec_sdm.info(MH_SDM_CORE, RDIInfo_ChipRevision, &a1, &a2), 0);
}

TEST_F(InfoEndToEnd, ModuleServerSeesTheProcessorAndRunsACodeSequence) {
    RDI_AgentHandle agent = nullptr;
    ASSERT_EQ(tapagent_rdi.openagent(&agent, 0, config_, &hostif_, nullptr), 0);
    ASSERT_TRUE(ModuleServer_IsLoaded(Edge_Agent()));
    SordiLibrary sordi;
    EXPECT_NE(sordi.Log().find("Info 0x1000 caps=2"), std::string::npos) << sordi.Log();
    EXPECT_NE(sordi.Log().find("openagent #1 type=0 controller=PPB core=TARN TARGET_CONTROLLER_IS_AGENT=TRUE "
                               "TARGET_PROCESSOR=Tarn316 TARGET_DCELL=Debugcell"),
              std::string::npos)
        << sordi.Log();
    ASSERT_EQ(tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr), 0);

    // The capabilities of the real Tarn3 driver.
    RDI_Word a1 = 0, a2 = 0;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIInfo_Target, &a1, &a2), 0);
    EXPECT_EQ(a1 & 0x1201037u, 0x1201037u);
    EXPECT_EQ(a1 & ~(0x1201037u | 0x18000u), 0u);
    EXPECT_EQ(a2, 0x4D726C6Eu);
    a1 = RDIInfo_Stopgate;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), 0);
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIInfo_Stopgate, nullptr, nullptr), 0);

    // The module list: counted first, then filled; the core in its long form, then the module
    // server's own modules.
    RDI_Word count = 0;
    ASSERT_EQ(tapagent_rdi.info(reinterpret_cast<RDI_ModuleHandle>(MH_AGENT), RDIInfo_Modules, &count, nullptr), 0);
    ASSERT_EQ(count, 3u);
    std::vector<RDI_ModuleDesc> modules(count);
    ASSERT_EQ(tapagent_rdi.info(reinterpret_cast<RDI_ModuleHandle>(MH_AGENT), RDIInfo_Modules, &count,
                                reinterpret_cast<RDI_Word*>(modules.data())),
              0);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(modules[0].name, "'");
    ASSERT_NE(modules[0].longName, nullptr);
    EXPECT_STREQ(modules[0].longName, "Tarn316_0");
    EXPECT_EQ(modules[0].handle, MH_TARN_CORE);
    EXPECT_EQ(std::string(modules[1].name, strnlen(modules[1].name, 8)), "UART0");
    EXPECT_EQ(std::string(modules[2].name, strnlen(modules[2].name, 8)), "TIMER0");

    // The module server asks for the core's comms-channel data register: the driver cannot reach
    // coprocessor 14, so the agent runs the MRC in its code area on the virtual core.
    const uint32_t word = 0xC0DE1234;
    uint32_t sent = 0;
    ASSERT_EQ(Edge_Agent()->genop->WriteDCCData(Edge_Agent()->driverHandle, &word, 1, &sent), DriverStatus::kOk);
    ASSERT_EQ(sent, 1u);
    uint32_t ins[1] = {0xEE110E10};  // MRC p14, 0, r0, c1, c0, 0
    uint32_t out[1] = {};
    CodeSequence q{0, 0, 16, 0, 1, 1, nullptr, out, ins, 1, {0, 0}};
    ASSERT_EQ(sordi.RunCodeSequence(&q), 0);
    EXPECT_EQ(out[0], word);
    // The agent's code area is given back: memory reads there show the target's own words.
    uint32_t codeArea = 0xFFFFFFFF;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, Edge_Agent()->memory.codeAreaAddress, &codeArea, &n, 0), 0);
    EXPECT_NE(codeArea, 0xEE110E10u);

    // A debug-logic register through the module server's access kind 4 (register 1, read).
    uint32_t reg[1] = {1};
    uint32_t status[1] = {0xFFFFFFFF};
    CodeSequence cell{4, 0, 16, 0, 1, 1, nullptr, status, reg, 0, {0, 0}};
    ASSERT_EQ(sordi.RunCodeSequence(&cell), 0);
    EXPECT_NE(status[0], 0xFFFFFFFFu);

    // Point inquiry against the core's breakpoint manager.
    RDI_Word address = 0x8000, bound = 0;
    EXPECT_EQ(tapagent_rdi.pointinquiry(MH_TARN_CORE, &address, RDIPoint_EQ, 0, &bound), 0);
    EXPECT_EQ(tapagent_rdi.pointinquiry(MH_TARN_CORE, &address, RDIPoint_GT, 0, &bound), 139);
    EXPECT_EQ(tapagent_rdi.pointinquiry(MH_KRX, &address, RDIPoint_EQ, 0, &bound), 254);
    // Vector catch on the stopped core.
    RDI_Word mask = 0x1B;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIVector_Catch, &mask, nullptr), 0);
    EXPECT_EQ(Edge_Agent()->points.vectorCatchMask & 0xFF, 0x1Bu);

    // The chip revision through the same way back.
    a1 = 0;
    a2 = 0xFFFF;
    ASSERT_EQ(rdiprocvec_sdm.info(MH_SDM_CORE, RDIInfo_ChipRevision, &a1, &a2), 0);
    EXPECT_EQ(a1, 0xFFFFFFFFu);
    EXPECT_NE(a2, 0xFFFFu);

    ASSERT_EQ(tapagent_rdi.closeagent(MH_AGENT), 0);
    EXPECT_FALSE(ModuleServer_IsLoaded(Edge_Agent()));
    EXPECT_NE(sordi.Log().find("closeagent #1"), std::string::npos);
}

}  // namespace
