// rdihost with a trace capture library against the PolyprobeServer process on the shipped trace
// board (a Tarn512 core with a trace macrocell on its TAP): the router's vector behind the
// host's pointer and the agent's again after close, the macrocell's registers through the
// router, refused capture libraries, and trace-ready events on the host's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cores/core_profiles.h"

namespace {

using shelltest::Env;
using testsupport::ExpectInOrder;
using testsupport::HostRun;

class RdiHostTrace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_.boardFile = "tarn5_trace.board";
        server_.configFile = "tarn5_trace.cfg";
        server_.driverFiles = {&vcores::Tarn512Profile()};
        std::string error;
        const bool started = server_.Start("rdihost-trace", "rdihost-trace-", &error);
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    // library: the trace capture library to name ("" for none).
    HostRun Host(const std::string& library, const std::string& commands) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server", "127.0.0.1", "--tap",
                                         "0",        "--driver",  "Tarn512",
                                         "-c",       commands};
        if (!library.empty()) argv.insert(argv.begin() + 1, {"--trace", library});
        return testsupport::RunHostProgram(host, argv, dir_, 60000);
    }

    static std::string dir_;
    static testsupport::BoardServer server_;
};
std::string RdiHostTrace::dir_;
testsupport::BoardServer RdiHostTrace::server_;

TEST_F(RdiHostTrace, HostSeesTheRoutersVectorUntilCloseGivesTheAgentsBackByteForByte) {
    HostRun plain = Host("", "open; vector; close");
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_NE(plain.out.find("vector Polyprobe, as loaded\n"), std::string::npos) << plain.out;

    HostRun run = Host(PP_CAPTURE_GOOD, "vector; open; vector; reg pc; close; vector");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectInOrder(run.out, {"vector Polyprobe, as loaded\n", "vector trace, changed\n", "pc = 0x00000000\n",
                            "vector Polyprobe, as loaded\n"});
    EXPECT_EQ(run.err.find("rdihost: message (style 0x100)"), std::string::npos) << "the good library is not refused\n"
                                                                                 << run.err;
}

TEST_F(RdiHostTrace, MacrocellRegistersWrittenThroughTheRouterReadBackFromTheBoard) {
    // Register 1 is the configuration code of the board line (version 1); register 0 starts
    // with the reset value and the programming bit the agent keeps set while the core is
    // stopped. A value written to register 0 reads back as written: the forced bit is the
    // agent's, not the caller's.
    // The port format follows the control register: a 4-bit port at reset, then 16 bits in mode 3.
    HostRun run = Host(PP_CAPTURE_GOOD,
                       "open; treg 0 0x3; tformat; treg 0 0x1=0x1000; treg 0 0x1; treg 0 0x204=0xfeed,0x77; "
                       "treg 0 0x204; treg 0 0x1=0x2c; tformat; treg 8 0x1=0x3c; treg 0 0x1; treg 7 0x1");
    EXPECT_EQ(run.exitCode, 1) << "bank 7 is refused on a version-1 macrocell\n" << run.err;
    ExpectInOrder(run.out, {"treg 0: 0x4b520401 0x10000004\n", "trace format 2 0x00020000\n", "treg 0: 0x00001000\n",
                            "treg 0: 0x0000feed 0x00000077\n", "trace format 2 0x00340000\n", "treg 0: 0x0000002c\n"});
    EXPECT_NE(run.err.find("treg failed: 1419"), std::string::npos) << "bank 8 is refused\n" << run.err;
    EXPECT_NE(run.err.find("treg failed: 1419: Error: Attempt to access an illegal bank"), std::string::npos)
        << "the agent's error 295 keeps its origin through the router\n"
        << run.err;
}

TEST_F(RdiHostTrace, EachRefusedCaptureLibraryIsShownWithItsOwnMessage) {
    struct Case {
        const char* library;
        const char* text;
    };
    const Case cases[] = {
        {PP_CAPTURE_NO_PROCVEC, "Trace capture library was invalid."},
        {PP_CAPTURE_VERSION150, "Trace capture RDI version is not compatible."},
        {PP_CAPTURE_MANY_MODULES, "Trace capture library was invalid."},
        {"/nonexistent/libcapture.so", "Trace capture library could not be loaded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        HostRun run = Host(c.library, "open; reg pc; info 0x603; close; vector");
        EXPECT_EQ(run.exitCode, 1) << run.err;  // info 0x603 has no capture library to go to
        EXPECT_NE(run.err.find(std::string("rdihost: message (style 0x100): ") + c.text + " (" + c.library + ")\n"),
                  std::string::npos)
            << run.err;
        ExpectInOrder(run.out, {"pc = 0x00000000\n", "vector Polyprobe, as loaded\n"});
    }
}

// Libraries that do not report a trace capability (word 0, or 0 to every WinRDI_Info code) are
// taken: tracing switches through them.
TEST_F(RdiHostTrace, CaptureLibrariesThatDoNotReportCapabilitiesAreTaken) {
    for (const char* library : {PP_CAPTURE_NO_TRACE, PP_CAPTURE_SILENT_INFO}) {
        SCOPED_TRACE(library);
        HostRun run = Host(library, "open; reg pc; info 0x602 1; info 0x602 0; close");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("rdihost: message (style 0x100)"), std::string::npos) << run.err;
    }
}

TEST_F(RdiHostTrace, TraceReadyEventsReachTheHostOnItsOwnThread) {
    HostRun run = Host(PP_CAPTURE_GOOD, "open; tready; info 0x602 1; info 0x602 0");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectInOrder(run.out, {"trace ready: state 1 on the host thread\n", "trace ready: state 2 on the host thread\n"});

    HostRun threaded = Host(PP_CAPTURE_OWN_THREAD, "open; tready; info 0x602 2");
    EXPECT_EQ(threaded.exitCode, 0) << threaded.err;
    EXPECT_NE(threaded.out.find("trace ready: state 3 on the host thread\n"), std::string::npos) << threaded.out;
}

}  // namespace
