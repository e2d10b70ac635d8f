// The library's one TAPOp client as its users share it, against the server process on the shipped
// two-core board, over shared memory ("localhost") and over RPC: the agent and its processor, a
// second open of the agent while the processor is open (which rebuilds the driver list), the
// configuration sheet's driver list, the rpc_* exports and a second debugger in another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/edge/winrdi.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapop_driver_source.h"
#include "clx/toolconf.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using testsupport::HostRun;

std::vector<uint8_t> KeepAliveIds() {
    uint8_t ids[16] = {};
    const int n = TAPOp_RPC_PulseConnections(g_DLLState->client, ids, 16);
    return {ids, ids + std::min(n, 16)};
}

std::vector<uint8_t> OpenIds() {
    uint8_t ids[16] = {};
    const int n = TAPOp_RPC_OpenConnections(g_DLLState->client, ids, 16);
    return {ids, ids + std::min(n, 16)};
}

class ClientUsers : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(server_.Start("client-users", "clusers-", &error)) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    void SetUp() override {
        ASSERT_TRUE(DLL_Attach(nullptr, nullptr, &TAPOp_DriverSource()));
        config_ = ToolConf_New(-1);
        Configure(GetParam());
    }
    void TearDown() override {
        if (Edge_Agent() != nullptr) {
            tapagent_rdi.close(MH_TARN_CORE);
            tapagent_rdi.closeagent(agent_);
        }
        Edge_Detach();
        ToolConf_Reset(config_);
    }

    void Configure(const char* server) {
        ToolConf_UpdateTagged(config_, "Polyprobe_Server_Location", server);
        ToolConf_UpdateTagged(config_, "Polyprobe_Driver0_Name", "Tarn316");
        ToolConf_UpdateTagged(config_, "Polyprobe_Tap0_Position", "0");
    }
    int OpenAgent() { return tapagent_rdi.openagent(&agent_, 0, config_, &hostif_, nullptr); }
    int OpenProcessor() { return tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr); }
    // A read of the core's memory, through the connection the processor was opened on.
    int Read() {
        uint8_t bytes[4] = {};
        unsigned n = sizeof bytes;
        return tapagent_rdi.read(MH_TARN_CORE, 0x8000, bytes, &n, 0);
    }

    static testsupport::BoardServer server_;
    toolconf config_ = nullptr;
    RDI_HostIF hostif_{};
    RDI_AgentHandle agent_ = nullptr;
};
testsupport::BoardServer ClientUsers::server_;

// A second open of the agent rebuilds the driver list while the processor is open: the connection
// the core was opened on stays open and listed for keep-alive (a server drops a connection silent
// for 10 s and lets another debugger take the core), and the session goes on.
TEST_P(ClientUsers, ASecondOpenOfTheAgentKeepsTheOpenProcessorsConnectionAlive) {
    ASSERT_EQ(OpenAgent(), 0);
    ASSERT_EQ(OpenProcessor(), 0);
    const std::vector<uint8_t> listed = KeepAliveIds();
    const std::vector<uint8_t> open = OpenIds();
    ASSERT_FALSE(listed.empty()) << "the core's connection may be dropped when idle: it is pinged";
    ASSERT_FALSE(open.empty());

    ASSERT_EQ(OpenAgent(), 0);
    EXPECT_EQ(KeepAliveIds(), listed);
    EXPECT_TRUE(TAPOp_RPC_PulseThreadRunning(g_DLLState->client));
    EXPECT_EQ(OpenIds(), open);
    EXPECT_EQ(Read(), 0);

    // The configuration sheet asks the same server for its drivers through the same client: the
    // core's driver is shown connected, and the session's connection is left as it was.
    DriverListEntry* drivers = nullptr;
    ASSERT_EQ(
        WinRDISpecifics_GetServerDriverDetails(g_DLLState->specifics, g_DLLState->agentConfig, GetParam(), &drivers),
        0);
    ASSERT_NE(drivers, nullptr);
    EXPECT_STREQ(drivers->name, "Tarn316");
    EXPECT_NE(drivers->flags & kDriverBusy, 0u);
    Driver_Free(drivers);
    EXPECT_EQ(KeepAliveIds(), listed);

    // Another debugger, in a process of its own, is refused the core this session holds.
    HostRun other = testsupport::RunRdiHost(server_, {"0", "Tarn316"}, "open");
    EXPECT_NE(other.exitCode, 0) << other.out;
    EXPECT_NE(other.err.find("365: Error: Scan Chain was already claimed by another Debugger"), std::string::npos)
        << other.err;
    EXPECT_EQ(Read(), 0);

    // Closing the processor closes its connections: the next rebuild may make the client afresh.
    ASSERT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    EXPECT_TRUE(OpenIds().empty());
    EXPECT_TRUE(KeepAliveIds().empty());
    ASSERT_EQ(OpenAgent(), 0);
    ASSERT_EQ(OpenProcessor(), 0);
    EXPECT_EQ(Read(), 0);
}

// While the processor is open on one server, an open of the agent configured for another leaves
// the client to the open processor and says why it cannot serve the other.
TEST_P(ClientUsers, AnOpenForAnotherServerLeavesTheOpenProcessorItsServer) {
    ASSERT_EQ(OpenAgent(), 0);
    ASSERT_EQ(OpenProcessor(), 0);
    const std::vector<uint8_t> listed = KeepAliveIds();
    Configure("otherhost.invalid");
    EXPECT_EQ(OpenAgent(), RDIError_AgentBase + kSpecOtherServerInUse);
    EXPECT_EQ(KeepAliveIds(), listed);
    EXPECT_EQ(Read(), 0);
    char text[200] = {};
    tapagent_rdi.errmess(agent_, text, sizeof text, RDIError_AgentBase + kSpecOtherServerInUse);
    EXPECT_STREQ(text, "DAD_Error: Cannot support more than one processor");
    Configure(GetParam());
}

// The library's exports act on the same client: rpc_finalise closes it (its connections count as
// closed), rpc_initialise connects it again to the server named last, on which the processor
// opens again.
TEST_P(ClientUsers, TheRpcExportsCloseAndRemakeTheLibrarysClient) {
    ASSERT_EQ(OpenAgent(), 0);
    ASSERT_EQ(OpenProcessor(), 0);
    ASSERT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    rpc_finalise();
    EXPECT_EQ(ServerVersion(g_DLLState->client), 0u);
    EXPECT_EQ(rpc_initialise(), 0);
    EXPECT_EQ(ServerVersion(g_DLLState->client), 37u);
    ASSERT_EQ(OpenProcessor(), 0);
    EXPECT_EQ(Read(), 0);
    EXPECT_FALSE(KeepAliveIds().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientUsers, ::testing::Values("localhost", "127.0.0.1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "localhost" ? "SharedMemory" : "Rpc";
                         });

}  // namespace
