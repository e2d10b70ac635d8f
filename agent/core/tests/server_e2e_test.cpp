// End to end across processes: the PolyprobeServer process runs the shipped two-core virtual
// board; rdihost loads the agent library (libPolyprobe.so), which reaches the server over
// ONC RPC on a fixed test port and debugs the Tarn316 core on TAP 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;
using testsupport::HostRun;

class AgentServerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    const bool started = server_.Start("agent-server", "agentcore-", &error);
    dir_ = server_.dir;
    ASSERT_TRUE(started) << error;
  }
  static void TearDownTestSuite() { server_.Stop(); }

  // rdihost with the agent, the server on the test port and the core on TAP 0.
  HostRun Host(const std::string& commands) {
    const std::string build = Env("POLYPROBE_BUILD_DIR");
    const std::string host = build + "/host/rdihost";
    std::vector<std::string> argv = {host,      "--agent", build + "/agent/libPolyprobe.so",
                                     "--server", "127.0.0.1", "--tap", "0", "--driver", "Tarn316", "-c", commands};
    return testsupport::RunHostProgram(host, argv, dir_, 60000);
  }

  static std::string dir_;
  static testsupport::BoardServer server_;
};
std::string AgentServerEndToEnd::dir_;
testsupport::BoardServer AgentServerEndToEnd::server_;

TEST_F(AgentServerEndToEnd, OpenMemoryRegistersAndReopen) {
  HostRun run = Host(
      "open; write 0x8001 0x11 0x22 0x33 0x44 0x55 0x66 0x77; read 0x8001 7; "
      "reg pc=0x8000; reg pc; reg r8=0x12345678; reg r8; close; open; read 0x8001 7");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Connected to TAP 0, Tarn316 on Server \"127.0.0.1\", Little-Endian target.\n\n"),
            std::string::npos)
      << run.out;
  // The bytes come back the same, also after the core was closed and opened again.
  const std::string bytes = "11 22 33 44 55 66 77\n";
  size_t first = run.out.find(bytes);
  ASSERT_NE(first, std::string::npos) << run.out;
  EXPECT_NE(run.out.find(bytes, first + 1), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pc = 0x00008000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("r8 = 0x12345678"), std::string::npos) << run.out;
}

TEST_F(AgentServerEndToEnd, AnUnmappedReadIsADataAbort) {
  HostRun run = Host("open; read 0x40000000 4");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("read failed: 5"), std::string::npos) << run.err;
}

}  // namespace
