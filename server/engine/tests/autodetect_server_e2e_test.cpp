// PolyprobeServer -A on the two-core virtual board: the server auto-configures at start, writes
// AUTOCONF.CFG into its install directory, loads it, and serves both cores over ONC RPC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "protocol/tapop.h"
#include "server/engine/tests/autodetect_boards.h"
#include "server/shell/tests/server_process.h"
#include "tests/support/tapop_rpc_client.h"
#include "vtarget/cores/registration.h"

namespace {

namespace fs = std::filesystem;

using Client = testsupport::RpcClient;

TEST(AutodetectServer, SwitchAConfiguresTheTwoCoreBoardAndServesBothCores) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pp-autodetect-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before the server starts.
        std::ofstream(dir + "/IRlength.tarn") << "Tarn316=4\nTarn512=4\n";
        std::ofstream(dir + "/two.board") << vcores::TwoCoreBoardText();
    }
    // The environment must be set before Start for the child process to inherit it. The process id
    // in the instance name keeps parallel runs apart.
    setenv("POLYPROBE_INSTANCE", ("autodetect-" + std::to_string(getpid())).c_str(), 1);
    setenv("POLYPROBE_CONFIG_DIR", dir.c_str(), 1);
    setenv("POLYPROBE_POLYPROBE_PPDPATH", dir.c_str(), 1);
    setenv("POLYPROBE_STARTUPOPTIONS_STARTPORTMAP", "0", 1);
    const uint16_t port = shelltest::FreePort();
    ASSERT_NE(port, 0);

    shelltest::ServerProcess server;
    std::string error;
    ASSERT_TRUE(
        server.Start({"--headless", "--port", std::to_string(port), "--board", dir + "/two.board", "-A"}, &error))
        << error;
    ASSERT_TRUE(server.WaitReady(120)) << server.stderrText;

    // The file is written during start-up, so it is read only once the server is ready, and then
    // compared whole with the golden text.
    EXPECT_EQ(shelltest::ReadFile(dir + "/AUTOCONF.CFG"),
              shelltest::ReadFile(autodetect_test::GoldenPath("two_cores.cfg")));

    Client c(port);
    ASSERT_TRUE(c.ok());
    // Matches the size of d below, so the records asked for fit the array.
    int32_t capacity = 8;
    TAPOp_GetDriverDetailsOut out{};
    ASSERT_EQ(c.Call(3, &capacity, &out), RPC_SUCCESS);
    EXPECT_EQ(out.err, pp::tapop::kOk);
    DrvDetails d[8];
    uint32_t count = 0;
    // The records are copied into d before FreeRecord releases the reply they came from.
    ASSERT_TRUE(pp::tapop::ReadDriverRecords(out, d, 8, &count));
    pp::tapop::FreeRecord(out);
    // Fatal on a mismatch, because the lines below index both records.
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(d[0].name, "Tarn316");
    EXPECT_EQ(d[0].TAPPos, 0);
    EXPECT_STREQ(d[1].name, "Tarn512");
    EXPECT_EQ(d[1].TAPPos, 1);

    // Both cores' TAPs take a connection.
    for (uint8_t pos = 0; pos < 2; ++pos) {
        TAPOp_OpenConnectionIn open{};
        open.TAPPos = pos;
        open.numScanChains = 1;
        open.scanChains[0] = 2;
        open.startState = 1;
        // Both cores have a 4-bit instruction register in the table written above, so one value
        // serves both passes.
        open.IRLen = 4;
        open.intest = 0xC;
        open.SCSRlen = 4;
        open.scan_n = 2;
        pp::tapop::CopyText(open.debuggerName, sizeof open.debuggerName, "autodetect-e2e");
        pp::tapop::CopyText(open.driverName, sizeof open.driverName, d[pos].name);
        TAPOp_OpenConnectionOut opened{};
        ASSERT_EQ(c.Call(1, &open, &opened), RPC_SUCCESS);
        EXPECT_EQ(opened.err, pp::tapop::kOk) << "TAP " << int(pos);
        uint8_t id = opened.connectId;
        // Starts from -1 so that a reply which never fills it in does not pass for success.
        TAPOp_Error err = pp::tapop::FromCode(-1);
        ASSERT_EQ(c.Call(2, &id, &err), RPC_SUCCESS);
        EXPECT_EQ(err, pp::tapop::kOk);
    }

    // The directory goes only after the server has ended. An earlier fatal failure returns before
    // this point and leaves the files for inspection.
    EXPECT_EQ(server.Stop(), 0) << server.stderrText;
    fs::remove_all(dir);
}

}  // namespace
