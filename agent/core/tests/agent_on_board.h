// The fixture of the agent's in-process end-to-end tests: libPolyprobe's RDI vector over the
// Tarn3 family driver, whose TAPOp requests travel XDR-encoded into the server procedures and
// run on a virtual board with one Tarn316 core. The server's driver list (one Tarn316 driver on
// TAP 0) is the only thing the test stands in for. Console output of the host interface is
// collected in Console().
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include <unistd.h>
#include <memory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config/winrdi_product.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/tests/board_driver_source.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "clx/toolconf.h"
#include "tests/support/inprocess_board.h"
#include "tests/support/recording_transport.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace agenttest {

inline std::string& Console() {
    static std::string text;
    return text;
}
inline int HostWrite(void*, const char* text, int length) {
    Console().append(text, static_cast<size_t>(length));
    return 0;
}
inline void HostWriteC(void*, int c) { Console().push_back(static_cast<char>(c)); }

class AgentOnBoardTest : public ::testing::Test {
protected:
    // `tag` names the temporary driver directory and the board.
    explicit AgentOnBoardTest(std::string tag) : tag_(std::move(tag)) {}

    // Runs after the library is attached and before the board starts (debugger settings).
    virtual void Configure() {}
    // Runs at the start of TearDown.
    virtual void Unconfigure() {}
    // The board the test runs on (one Tarn316 core on TAP 0 unless a test adds devices to it).
    virtual std::string BoardText() const { return testsupport::kTarn316Board; }

    void SetUp() override {
        std::string pattern = "/tmp/pp-" + tag_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(dir_ + "/Tarn316.ppd", std::ios::binary)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
        const std::string settings = "/nonexistent/polyprobe-" + tag_;
        setenv("POLYPROBE_CONFIG_DIR", settings.c_str(), 1);
        setenv("POLYPROBE_MACHINE_CONFIG", (settings + "/machine.ini").c_str(), 1);
        setenv("POLYPROBE_POLYPROBE_PPDPATH", dir_.c_str(), 1);
        ASSERT_TRUE(DLL_Attach(nullptr, nullptr, &kSource));
        Configure();

        std::string error;
        ASSERT_TRUE(
            board_.Start(BoardText().c_str(), (tag_ + ".board").c_str(), {4}, g_DLLState->client, &transport_, &error))
            << error;

        config_ = ToolConf_New(-1);
        ToolConf_UpdateTagged(config_, "Polyprobe_Server_Location", "vboard");
        ToolConf_UpdateTagged(config_, "Polyprobe_Driver0_Name", "Tarn316");
        ToolConf_UpdateTagged(config_, "Polyprobe_Tap0_Position", "0");
        hostif_ = RDI_HostIF{};
        hostif_.write = HostWrite;
        hostif_.writec = HostWriteC;
        Console().clear();
    }
    void TearDown() override {
        Unconfigure();
        if (Edge_Agent() != nullptr) tapagent_rdi.closeagent(MH_AGENT);
        if (g_DLLState != nullptr) g_DLLState->client.SetServerVersionForTesting(0);
        board_.Stop();
        Edge_Detach();
        ToolConf_Reset(config_);
        unlink((dir_ + "/Tarn316.ppd").c_str());
        rmdir(dir_.c_str());
        unsetenv("POLYPROBE_POLYPROBE_PPDPATH");
    }

    // Target memory through the RDI read and write procedures, as byte images.
    void WriteBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
        unsigned n = static_cast<unsigned>(bytes.size());
        ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, bytes.data(), address, &n, 0), 0);
    }
    std::vector<uint8_t> ReadBytes(uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        unsigned n = length;
        EXPECT_EQ(tapagent_rdi.read(MH_TARN_CORE, address, bytes.data(), &n, 0), 0);
        return bytes;
    }

    int OpenAll() {
        RDI_AgentHandle agent = nullptr;
        int err = tapagent_rdi.openagent(&agent, 0, config_, &hostif_, nullptr);
        if (err != 0) return err;
        return tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr);
    }

    std::string tag_;
    testsupport::InProcessBoard board_;
    testsupport::RecordingTransport transport_;  // a test's hook sees every request
    toolconf config_ = nullptr;
    RDI_HostIF hostif_{};
    std::string dir_;
};

}  // namespace agenttest
