// rdihost as a host of the agent's configuration sheet, worked by a hand (sheet_hand, a Qt
// plug-in that works the sheet with the mouse and the keyboard inside rdihost) on the offscreen
// platform, against the server process on the shipped two-core board: the settings chosen in the
// sheet are kept for the next run, multiprocessor mode shows the processor panel, the shipped
// descriptions give the Board tab without TARNCONF, the About tab shows rdihost's version and the
// trace library it was started with, and a channel viewer ticked in the sheet starts when the
// processor is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
    EXPECT_NE(Report().find("panel: shown Tarn316 (TAP 0)|Tarn512 (TAP 1)\n"), std::string::npos) << Report();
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

}  // namespace
