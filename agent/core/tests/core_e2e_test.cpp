// The agent core end to end, in one process: the RDI vector drives open agent and open
// processor, target identification reads the driver file that ppdbuild made for the core,
// and the family driver's TAPOp requests travel XDR-encoded into the server's procedures,
// which run them on a virtual board with a Tarn3 core. Only the server's driver list is
// given by the test (one Tarn316 driver on TAP 0).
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
#include "agent/core/tests/agent_on_board.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/tapclient/tapop_client.h"
#include "clx/toolconf.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

using agenttest::Console;

class AgentCoreEndToEnd : public agenttest::AgentOnBoardTest {
protected:
    AgentCoreEndToEnd() : AgentOnBoardTest("agentcore") {}
};

TEST_F(AgentCoreEndToEnd, OpenPrintsTheBannerAndStopsTheCore) {
    ASSERT_EQ(OpenAll(), 0);
    EXPECT_NE(Console().find("Connected to TAP 0, Tarn316 on Server \"vboard\", Little-Endian target.\n\n"),
              std::string::npos)
        << Console();
    ASSERT_NE(Edge_Agent(), nullptr);
    EXPECT_EQ(Edge_Agent()->exec.coreRunning, 0u);
    EXPECT_EQ(Edge_Agent()->ident.familyCharacter, '7');
    EXPECT_TRUE(Edge_Agent()->memory.limitsKnown);
    EXPECT_EQ(Edge_Agent()->genop, &Tarn3and5_DADGenOp);
}

// The open answers with the byte order only when the debugger leaves it to the agent, which
// takes a target without a byte-order setting as little-endian.
TEST_F(AgentCoreEndToEnd, OpenAnswersWithTheByteOrderWhenLeftToTheAgent) {
    struct Case {
        unsigned type;
        int answer;
    };
    const Case cases[] = {{0, 0}, {RDIOpen_ByteSexFromAgent, RDIError_LittleEndian}};
    for (const Case& c : cases) {
        RDI_AgentHandle agent = nullptr;
        ASSERT_EQ(tapagent_rdi.openagent(&agent, 0, config_, &hostif_, nullptr), 0);
        EXPECT_EQ(tapagent_rdi.open(MH_TARN_CORE, c.type, config_, &hostif_, nullptr), c.answer) << "type " << c.type;
        ASSERT_NE(Edge_Agent(), nullptr);
        EXPECT_NE(Edge_Agent()->ident.targetLittleEndian, 0u) << "type " << c.type;
        EXPECT_EQ(Edge_Agent()->exec.coreRunning, 0u) << "type " << c.type;
        EXPECT_EQ(tapagent_rdi.closeagent(MH_AGENT), 0);
    }
}

// Each new agent takes its settings from the configuration of its own open, read as it is made:
// the host may free the configuration of an agent it closed.
TEST_F(AgentCoreEndToEnd, ANewAgentReadsTheConfigurationOfItsOwnOpen) {
    for (const char* address : {"0x1000", "0x2400"}) {
        toolconf config = ToolConf_New(-1);
        ToolConf_UpdateTagged(config, "Polyprobe_Server_Location", "vboard");
        ToolConf_UpdateTagged(config, "Polyprobe_Driver0_Name", "Tarn316");
        ToolConf_UpdateTagged(config, "Polyprobe_Tap0_Position", "0");
        ToolConf_UpdateTagged(config, "Polyprobe_CleanCodeAddr", address);
        RDI_AgentHandle agent = nullptr;
        ASSERT_EQ(tapagent_rdi.openagent(&agent, 0, config, &hostif_, nullptr), 0);
        ASSERT_NE(Edge_Agent(), nullptr);
        EXPECT_EQ(Edge_Agent()->memory.cacheCleanCodeAddress, std::stoul(address, nullptr, 16)) << address;
        EXPECT_EQ(tapagent_rdi.closeagent(agent), 0);
        ToolConf_Reset(config);
    }
}

TEST_F(AgentCoreEndToEnd, MemoryRoundTripsAndADataAbort) {
    ASSERT_EQ(OpenAll(), 0);
    // Every alignment and length up to 9 bytes, then a long download through the cache.
    for (uint32_t address = 0x10001; address < 0x10005; ++address) {
        for (unsigned length = 1; length <= 9; ++length) {
            std::vector<uint8_t> out(length), in(length, 0);
            for (unsigned i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(address * 31 + i * 7 + length);
            unsigned n = length;
            ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, out.data(), address, &n, 0), 0);
            n = length;
            ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, address, in.data(), &n, 0), 0);
            ASSERT_EQ(in, out) << std::hex << address << " " << length;
        }
    }
    std::vector<uint8_t> big(4000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
    // The download is reported to the host's progress function.
    static uint32_t progressCounter = 0, progressCalls = 0;
    g_DLLState->progressFunc = [](WinRDI_ProgressInfo*, uint32_t counter, uint32_t) {
        progressCounter = counter;
        ++progressCalls;
    };
    g_DLLState->progress.bytesWritten = 0;
    unsigned n = static_cast<unsigned>(big.size());
    ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, big.data(), 0x20000, &n, 0), 0);
    g_DLLState->progressFunc = nullptr;
    EXPECT_EQ(progressCalls, 1u);
    EXPECT_EQ(progressCounter, 4000u);
    std::vector<uint8_t> back(big.size());
    n = static_cast<unsigned>(back.size());
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x20000, back.data(), &n, 0), 0);
    EXPECT_EQ(back, big);
    // Small reads are answered from the cache and still match.
    uint32_t word = 0;
    n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x20010, &word, &n, 0), 0);
    n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x20010, &word, &n, 0), 0);
    uint32_t expected;
    std::memcpy(&expected, big.data() + 0x10, 4);
    EXPECT_EQ(word, expected);
    // The aborting region.
    n = 4;
    EXPECT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x40000000, &word, &n, 0), RDIError_DataAbort);
    n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x20010, &word, &n, 3), 0);  // still usable
}

// A word read of 6 bytes reads 4: the read-ahead cache keeps those 4, so the halfword after
// them comes from the target.
TEST_F(AgentCoreEndToEnd, AShortenedWordReadCachesOnlyWhatItRead) {
    ASSERT_EQ(OpenAll(), 0);
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    unsigned n = sizeof bytes;
    ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, bytes, 0x3000, &n, 0), 0);
    uint8_t in[6] = {};
    n = sizeof in;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x3000, in, &n, 3), 0);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 4), std::vector<uint8_t>(bytes, bytes + 4));
    uint8_t half[2] = {};
    n = sizeof half;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x3004, half, &n, 0), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(half[0], 0x55);
    EXPECT_EQ(half[1], 0x66);
}

TEST_F(AgentCoreEndToEnd, RegistersByModeAndMask) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_Word all[19] = {};
    // Supervisor mode: all 19 words, SPSR included.
    RDI_Word cpsr = 0xD3;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, 0x20000, &cpsr), 0);
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 0x7FFFF, all), 0);
    EXPECT_EQ(all[17] & 0x1F, 0x13u);
    // FIQ banking: FIQ r8 and user r8 are different registers.
    RDI_Word fiqR8 = 0xF1F1F1F1, userR8 = 0x05050505;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 1, 0x100, &fiqR8), 0);
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 0, 0x100, &userR8), 0);
    RDI_Word got = 0;
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, 1, 0x100, &got), 0);
    EXPECT_EQ(got, fiqR8);
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, 0, 0x100, &got), 0);
    EXPECT_EQ(got, userR8);
    // The PC written back is the PC read.
    RDI_Word pc = 0x8000;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, 0x8000, &pc), 0);
    RDI_Word pcs[2] = {};
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 0x18000, pcs), 0);
    EXPECT_EQ(pcs[0], 0x8000u);
    EXPECT_EQ(pcs[1], 0x8000u);
    // User mode has no SPSR.
    cpsr = 0x10;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, 0x20000, &cpsr), 0);
    EXPECT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 0x7FFFF, all), RDIError_BadCPUStateSetting);
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 0x3FFFF, all), 0);
    EXPECT_EQ(all[8], userR8);
}

TEST_F(AgentCoreEndToEnd, CloseThenOpenAgain) {
    ASSERT_EQ(OpenAll(), 0);
    const uint32_t pattern = 0xA5C3E1F0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, &pattern, 0x3000, &n, 0), 0);
    const uint32_t timeout = TAPOp_RPC_GetTimeout(g_DLLState->client);
    EXPECT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    EXPECT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);                // twice is harmless
    EXPECT_EQ(TAPOp_RPC_GetTimeout(g_DLLState->client), timeout);  // the shortened time-out was only for the close
    EXPECT_EQ(tapagent_rdi.closeagent(MH_AGENT), 0);
    EXPECT_EQ(Edge_Agent(), nullptr);
    Console().clear();
    ASSERT_EQ(OpenAll(), 0);
    EXPECT_NE(Console().find("Connected to TAP 0"), std::string::npos);
    uint32_t back = 0;
    n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x3000, &back, &n, 0), 0);
    EXPECT_EQ(back, pattern);
}

// The library's state goes with its detach: a library attached again knows no server until its
// configuration names one, and then connects to the one named.
TEST_F(AgentCoreEndToEnd, ALibraryAttachedAgainKeepsNoServerOfTheLastOne) {
    ASSERT_EQ(OpenAll(), 0);
    DriverServices services;
    DLL_HostServices().FillDriverServices(&services);
    EXPECT_STREQ(services.agent.serverName(), "vboard");
    EXPECT_EQ(tapagent_rdi.closeagent(MH_AGENT), 0);
    board_.Route(nullptr, nullptr);  // the client goes with the library state
    Edge_Detach();
    ASSERT_TRUE(DLL_Attach(nullptr, nullptr, &agenttest::kSource));
    board_.Route(&g_DLLState->client, &transport_);
    EXPECT_STREQ(services.agent.serverName(), "localhost");
    char status[64] = "";
    EXPECT_EQ(WinRDISpecifics_GetDefaultStatusMessage(g_DLLState->specifics, status, sizeof status), 0);

    ToolConf_UpdateTagged(config_, "Polyprobe_Server_Location", "vboard2");
    Console().clear();
    ASSERT_EQ(OpenAll(), 0);
    EXPECT_NE(Console().find("on Server \"vboard2\""), std::string::npos) << Console();
    EXPECT_STREQ(services.agent.serverName(), "vboard2");
}

TEST_F(AgentCoreEndToEnd, AFailedIdentificationIsNeverSuccess) {
    RDI_AgentHandle agent = nullptr;
    ASSERT_EQ(tapagent_rdi.openagent(&agent, 0, config_, &hostif_, nullptr), 0);
    // The driver file goes away between open agent and open processor.
    unlink((dir_ + "/Tarn316.ppd").c_str());
    EXPECT_EQ(tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr), 277);
    ASSERT_NE(Edge_Agent(), nullptr);
    EXPECT_EQ(Edge_Agent()->driverHandle.state, nullptr);
    EXPECT_EQ(Console().find("Connected"), std::string::npos);
    uint32_t word = 0;
    unsigned n = 4;
    EXPECT_NE(tapagent_rdi.read(MH_TARN_CORE, 0, &word, &n, 0), 0);
    // Close processor after the failed open, and again.
    EXPECT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    EXPECT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    EXPECT_EQ(tapagent_rdi.closeagent(agent), 0);
}

}  // namespace
