// The comms-channel terminal end to end: rdihost offering channel viewers loads the agent, which
// debugs the Tarn316 of the shipped two-core board through the server process; the user's
// settings enable the terminal viewer. When the debugger connects the agent starts the viewer,
// whose window (driven by a person, terminal_person) shows what a program on the core writes to
// the comms channel and sends the line the person types, which the program writes back in
// capitals. Closing the processor closes the viewer; the window then says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/viewer/tests/comms_programs.h"
#include "tests/support/board_server.h"

namespace {

using testsupport::BoardServer;
using testsupport::HostRun;

TEST(TerminalEndToEnd, TheWindowShowsTheProgramsTextAndSendsWhatIsTyped) {
    BoardServer board;
    std::string error;
    ASSERT_TRUE(board.Start("terminal", "terminal-", &error)) << error;
    const std::string viewer = std::string(TERMINAL_PERSON_DIR) + "/PolyprobeTerminal.so";
    std::ofstream(board.dir + "/polyprobe.ini", std::ios::app) << "[Channel Viewers]\nViewers Enabled=1\n"
                                                               << viewer << "=1\n";
    uint32_t done = 0;
    const std::string program =
        testsupport::WriteProgramFile(board.dir + "/echo.bin", commsprog::Greeting(true, &done));
    const std::string transcript = board.dir + "/transcript";
    setenv("TERMINAL_TRANSCRIPT", transcript.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char at[16];
    std::snprintf(at, sizeof at, "0x%x", done);
    const HostRun run = testsupport::RunRdiHost(
        board, testsupport::RdiHostSession("0", "Tarn316", {"--viewers"}),
        "open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break " + at + "; go; close");
    // The window writes what it showed once it has seen the debugger go.
    const std::string shown = commsprog::WaitForTranscript(transcript);
    unsetenv("TERMINAL_TRANSCRIPT");
    unsetenv("QT_QPA_PLATFORM");
    board.Stop();
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("stopped at breakpoint 1"), std::string::npos) << run.out;
    EXPECT_EQ(shown, "Hello\nPING\n\n--\nThe debugger has disconnected.") << run.err;
}

}  // namespace
