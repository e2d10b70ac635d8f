// rdihost as a host of the agent's configuration sheet, worked by a hand (sheet_hand, a Qt
// plug-in that works the sheet with the mouse and the keyboard inside rdihost) on the offscreen
// platform, against the server process on the shipped two-core board: the settings chosen in the
// sheet are kept for the next run, multiprocessor mode shows the processor panel, the shipped
// descriptions give the Board tab without TARNCONF, the About tab shows rdihost's version and the
// trace library it was started with, and a channel viewer ticked in the sheet starts when the
// processor is opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/viewer/tests/comms_programs.h"
#include "tests/support/board_server.h"

namespace {

using testsupport::BoardServer;
using testsupport::HostRun;

class RdiHostSheet : public ::testing::Test {
protected:
    void SetUp() override {
        board_.driverFiles = {&vcores::Tarn316Profile(), &vcores::Tarn512Profile()};
        std::string error;
        ASSERT_TRUE(board_.Start("rdihost-sheet", "rdihost-sheet-", &error)) << error;
        report_ = board_.dir + "/report";
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QT_PLUGIN_PATH", SHEET_HAND_DIR, 1);
        setenv("QT_QPA_GENERIC_PLUGINS", "polyprobesheethand", 1);
        setenv("SHEET_HAND_REPORT", report_.c_str(), 1);
        unsetenv("TARNCONF");
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer cannot look through a process that has loaded Qt with dlopen on this C
        // library: its tracer faults on the dynamic thread-local storage. rdihost runs here without
        // the leak check; the sheet's own code is leak-checked by its tests, which link Qt.
        const char* options = std::getenv("ASAN_OPTIONS");
        savedAsanOptions_ = options != nullptr ? options : "";
        setenv("ASAN_OPTIONS", (savedAsanOptions_ + ":detect_leaks=0").c_str(), 1);
#endif
    }
    void TearDown() override {
        for (const char* name :
             {"QT_QPA_PLATFORM", "QT_PLUGIN_PATH", "QT_QPA_GENERIC_PLUGINS", "SHEET_HAND_REPORT", "SHEET_HAND_SCRIPT"})
            unsetenv(name);
#if defined(__SANITIZE_ADDRESS__)
        setenv("ASAN_OPTIONS", savedAsanOptions_.c_str(), 1);
#endif
        board_.Stop();
    }
    // rdihost with the build's agent and options, the hand working the sheet by script.
    HostRun Run(const std::vector<std::string>& options, const std::string& script, const std::string& commands) {
        setenv("SHEET_HAND_SCRIPT", script.c_str(), 1);
        const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
        std::vector<std::string> argv = {build + "/host/rdihost", "--agent", build + "/agent/libPolyprobe.so"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-c", commands});
        return testsupport::RunHostProgram(argv[0], argv, board_.dir, 90000);
    }
    std::string Report() const { return testsupport::ReadTextFile(report_); }
    std::string Kept() const { return testsupport::ReadTextFile(board_.dir + "/rdihost.cfg"); }

    BoardServer board_;
    std::string report_;
    std::string savedAsanOptions_;  // the sanitizer's options before the test (sanitizer builds)
};

// The settings chosen in the sheet are kept: the next run (with no connection options at all)
// starts from them, and its sheet shows them.
TEST_F(RdiHostSheet, KeepsTheSheetsSettingsBetweenRuns) {
    HostRun first = Run({"--server", "127.0.0.1"}, "report; type connectionName bench; ok", "config");
    ASSERT_EQ(first.exitCode, 0) << first.err << first.out;
    EXPECT_NE(first.out.find("Polyprobe_Driver0_Name = Tarn316"), std::string::npos) << first.out << Report();
    EXPECT_NE(Kept().find("POLYPROBE_CONNECTION_NAME=bench"), std::string::npos) << Kept();

    std::remove(report_.c_str());
    HostRun second = Run({}, "report; cancel", "config; open; close");
    EXPECT_EQ(second.exitCode, 0) << second.err << second.out;
    EXPECT_NE(second.out.find("configuration unchanged"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Connected to TAP 0, Tarn316"), std::string::npos) << second.out << second.err;
    testsupport::ExpectInOrder(Report(), {"location: 127.0.0.1\n", "chosen: Tarn316 on TAP 0\n"});
}

TEST_F(RdiHostSheet, MultiprocessorModeShowsTheProcessorPanel) {
    HostRun run = Run({"--multiprocessor", "--server", "127.0.0.1"}, "report; ok", "config");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(Report().find("panel: shown icons Tarn316 (TAP 0)|Tarn512 (TAP 1)\n"), std::string::npos) << Report();
    testsupport::ExpectInOrder(Kept(), {"TARGET_PROCESSORS:TARN316_0:", "TARGET_PROCESSORS:TARN512_1:"});
}

// The module server's shipped descriptions lie beside the agent: the Board tab lists their board
// without TARNCONF. The About tab names rdihost with its version and the trace library it was
// started with.
TEST_F(RdiHostSheet, BoardTabWithoutTarnconfAndAboutNamesHostAndTraceLibrary) {
    HostRun run =
        Run({"--server", "127.0.0.1", "--tap", "0", "--driver", "Tarn316", "--modules", "--trace", PP_CAPTURE_GOOD},
            "tab Board; report; tab About; report; cancel", "config");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string report = Report();
    EXPECT_NE(report.find("tabs: Connect|Processor Settings|Advanced|Board|Trace|About\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("boards: None|PolyTwo\n"), std::string::npos) << report;
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    EXPECT_NE(report.find("about: rdihost|0.1.0|" + build + "/host/rdihost|rdihost debugger host\n"), std::string::npos)
        << report;
    const std::string capture = PP_CAPTURE_GOOD;
    EXPECT_NE(report.find("|" + capture + "|"), std::string::npos) << report;
}

// The sheet reads driver files through the agent library's store, whose directory the library took
// from "ppdpath" when it was loaded: the Driver Details show the driver file's version, and the
// Processor Settings offer the cache-clean code address only for a core whose driver file asks for
// it. The open that follows reads the same directory.
TEST_F(RdiHostSheet, TheSheetAndTheOpenReadTheLibrarysDriverDirectory) {
    for (uint32_t flag : {0u, 0x1000u}) {
        SCOPED_TRACE(flag);
        coreprofiles::CoreProfile profile = vcores::Tarn316Profile();
        profile.desc.flags1 |= flag;
        auto built = ppdbuild::BuildPpdImage(profile, ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(board_.dir + "/Tarn316.ppd", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
        std::remove(report_.c_str());
        HostRun run = Run({"--server", "127.0.0.1", "--tap", "0", "--driver", "Tarn316"},
                          "click details; details; tab Processor Settings; report; cancel", "config; open; close");
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        const std::string report = Report();
        // The version comes from the file's header (unreadable, it would say so).
        EXPECT_NE(report.find("details: Tarn316|Tarn 3|16.0|"), std::string::npos) << report;
        EXPECT_NE(report.find(flag != 0 ? "clean code address: shown\n" : "clean code address: hidden\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(run.out.find("Connected to TAP 0, Tarn316"), std::string::npos) << run.out << run.err;
    }
}

// A person ticks the comms-channel terminal in the sheet; when the processor is opened it starts
// (its window here is terminal_person, which types a line once the program greets it).
TEST_F(RdiHostSheet, AViewerTickedInTheSheetStartsWhenTheProcessorIsOpened) {
    const std::string viewer = std::string(TERMINAL_PERSON_DIR) + "/PolyprobeTerminal.so";
    const std::string transcript = board_.dir + "/transcript";
    setenv("TERMINAL_TRANSCRIPT", transcript.c_str(), 1);
    uint32_t done = 0;
    const std::string program =
        testsupport::WriteProgramFile(board_.dir + "/greet.bin", commsprog::Greeting(false, &done));
    char at[16];
    std::snprintf(at, sizeof at, "0x%x", done);
    HostRun run = Run({"--server", "127.0.0.1", "--tap", "0", "--driver", "Tarn316", "--viewers"},
                      "tab Channel Viewers; click viewersEnabled; click addViewer; file " + viewer +
                          "; select viewers PolyprobeTerminal.so; ok",
                      "config; open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break " +
                          std::string(at) + "; go; close");
    unsetenv("TERMINAL_TRANSCRIPT");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out << Report();
    const std::string shown = commsprog::WaitForTranscript(transcript);
    EXPECT_EQ(shown.substr(0, shown.find("\n--")), "Hello\n") << shown << Report();
}

// What rdihost wrote to its standard output so far (the prompt is flushed after each command).
std::string OutputSoFar(const std::string& dir) { return testsupport::ReadTextFile(dir + "/out"); }

// Runs the events of nobody: waits (bounded) until what rdihost wrote holds `count` prompts.
bool WaitForPrompts(const std::string& dir, size_t count) {
    for (int i = 0; i < 1200; ++i) {
        const std::string out = OutputSoFar(dir);
        size_t prompts = 0;
        for (size_t at = out.find("rdi> "); at != std::string::npos; at = out.find("rdi> ", at + 1)) ++prompts;
        if (prompts >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A debugger that stayed up while the server on this computer was closed and started again: its
// sheet asks the new server and lists its drivers, and asks nothing about starting one.
TEST_F(RdiHostSheet, TheSheetOfADebuggerThatStayedUpFindsTheLocalServerStartedAgain) {
    const std::string fifo = board_.dir + "/commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("SHEET_HAND_SCRIPT", "report; cancel", 1);
    const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
    const std::vector<std::string> argv = {build + "/host/rdihost",
                                           "--agent",
                                           build + "/agent/libPolyprobe.so",
                                           "--server",
                                           "localhost",
                                           "--tap",
                                           "0",
                                           "--driver",
                                           "Tarn316"};
    auto run = std::async(std::launch::async,
                          [&] { return testsupport::RunHostProgramFrom(argv[0], argv, board_.dir, fifo, 120000); });
    const int commands = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    auto say = [&](const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(commands, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    say("open");
    EXPECT_TRUE(WaitForPrompts(board_.dir, 2)) << OutputSoFar(board_.dir);
    EXPECT_NE(OutputSoFar(board_.dir).find("Connected to TAP 0, Tarn316"), std::string::npos);
    // The server is closed and started again, on another port.
    ASSERT_EQ(board_.server->Stop(), 0);
    const std::string boardFile = shelltest::Env("POLYPROBE_SOURCE_DIR") + "/vtarget/cores/boards/tarn3_tarn5.board";
    shelltest::ServerProcess again;
    uint16_t port = 0;
    std::string error;
    ASSERT_TRUE(shelltest::StartOnFreePort(
        again,
        [&](uint16_t p) {
            return std::vector<std::string>{"--headless", "--port",  std::to_string(p),
                                            "--board",    boardFile, board_.dir + "/tarn3_tarn5.cfg"};
        },
        &port, &error))
        << error;
    say("config");
    say("quit");
    close(commands);
    const HostRun host = run.get();
    again.Stop();
    EXPECT_EQ(host.exitCode, 0) << host.err << host.out;
    const std::string report = Report();
    testsupport::ExpectInOrder(report, {"location: This computer\n", "chosen: Tarn316 on TAP 0\n"});
    EXPECT_EQ(report.find("does not answer"), std::string::npos) << report;
    EXPECT_EQ(report.find("failed"), std::string::npos) << report;
}

// "localhost" configured (every run after the first OK has it) and no server running: the sheet
// offers to start one; No leaves the page without a list.
TEST_F(RdiHostSheet, ThisComputerWithoutAServerIsOfferedOne) {
    ASSERT_EQ(board_.server->Stop(), 0);
    HostRun run = Run({"--server", "localhost"}, "answer No; report; cancel", "config");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string report = Report();
    EXPECT_NE(report.find("question: There appears to be no server running on this computer. Would you like to "
                          "start one and connect to it?"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("location: This computer\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("failed"), std::string::npos) << report;
}

// A location whose server takes the call and never answers: the sheet is there at once and says
// that it asks; when the question times out it says that the server does not answer.
TEST_F(RdiHostSheet, TheSheetShowsAtOnceThatItAsksAServerThatDoesNotAnswer) {
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(silent, 4), 0);  // connections are taken by the system, never answered
    socklen_t length = sizeof at;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&at), &length), 0);
    setenv("POLYPROBE_TAPOP_PORT", std::to_string(ntohs(at.sin_port)).c_str(), 1);
    HostRun run = Run({"--server", "127.0.0.1"}, "glance; report; cancel", "config");
    close(silent);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    testsupport::ExpectInOrder(Report(),
                               {"intro: Asking the server on 127.0.0.1 for its drivers...\n", "location: 127.0.0.1\n",
                                "intro: The server on 127.0.0.1 does not answer.\n"});
}

// Multiprocessor mode after a session of one processor: the location kept in rdihost.cfg is the
// location, so no welcome box comes first; the processor panel shows each processor by its picture.
TEST_F(RdiHostSheet, MultiprocessorModeTakesTheKeptLocationAndShowsProcessorsByPicture) {
    HostRun first = Run({"--server", "127.0.0.1"}, "ok", "config");
    ASSERT_EQ(first.exitCode, 0) << first.err << first.out;
    std::remove(report_.c_str());
    HostRun run = Run({"--multiprocessor"}, "report; cancel", "config");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string report = Report();
    EXPECT_EQ(report.find("welcome"), std::string::npos) << report;
    EXPECT_NE(report.find("location: 127.0.0.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("panel: shown icons Tarn316 (TAP 0)|Tarn512 (TAP 1)\n"), std::string::npos) << report;
}

// The Trace tab as a person uses it: a capture library added through the file dialog, the list's
// choice changed with the keyboard, and OK; the next run shows the two with the choice.
TEST_F(RdiHostSheet, TraceTabAddsAChoosesAndKeepsCaptureLibraries) {
    board_.Stop();
    board_.boardFile = "tarn5_trace.board";
    board_.configFile = "tarn5_trace.cfg";
    board_.driverFiles = {&vcores::Tarn512Profile()};
    std::string error;
    ASSERT_TRUE(board_.Start("rdihost-sheet-trace", "rdihost-sheet-trace-", &error)) << error;
    report_ = board_.dir + "/report";
    setenv("SHEET_HAND_REPORT", report_.c_str(), 1);
    const std::string good = PP_CAPTURE_GOOD;
    const std::string other = PP_CAPTURE_NO_PROCVEC;
    const std::string goodName = good.substr(good.rfind('/') + 1);
    const std::string otherName = other.substr(other.rfind('/') + 1);
    const std::vector<std::string> options = {"--server", "127.0.0.1", "--tap", "0", "--driver", "Tarn512"};
    std::vector<std::string> withOther = options;
    withOther.insert(withOther.end(), {"--trace", other});
    HostRun first = Run(withOther,
                        "tab Trace; report; click addTraceDll; file " + good + "; report; choose traceDlls No Trace; " +
                            "report; choose traceDlls " + goodName + "; ok",
                        "config");
    EXPECT_EQ(first.exitCode, 0) << first.err << first.out;
    testsupport::ExpectInOrder(Report(), {"trace: No Trace|" + otherName + " (" + otherName + ")\n",
                                          "trace: No Trace|" + goodName + "|" + otherName + " (" + goodName + ")\n",
                                          "trace: No Trace|" + goodName + "|" + otherName + " (No Trace)\n"});
    const std::string kept = Kept();
    EXPECT_NE(kept.find("TRACEDLL_TRACECONTROLNAME=" + good), std::string::npos) << kept;
    EXPECT_NE(kept.find("=" + other), std::string::npos) << kept;

    std::remove(report_.c_str());
    std::vector<std::string> withGood = options;
    withGood.insert(withGood.end(), {"--trace", good});
    HostRun second = Run(withGood, "tab Trace; report; cancel", "config");
    EXPECT_EQ(second.exitCode, 0) << second.err << second.out;
    EXPECT_NE(Report().find("trace: No Trace|" + goodName + "|" + otherName + " (" + goodName + ")\n"),
              std::string::npos)
        << Report();
}

}  // namespace
