// The comms-channel terminal end to end: rdihost offering channel viewers loads the agent, which
// debugs the Tarn316 of the shipped two-core board through the server process; the user's
// settings enable the terminal viewer. When the debugger connects the agent starts the viewer,
// whose window (driven by a person, terminal_person) shows what a program on the core writes to
// the comms channel and sends the line the person types, which the program writes back in
// capitals. Closing the processor closes the viewer; the window then says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/viewer/tests/comms_programs.h"
#include "tests/support/board_server.h"

namespace {

using testsupport::BoardServer;
using testsupport::HostRun;

// The board's server with the user's settings enabling the terminal (its window the person's),
// and the program that greets and echoes a line in capitals (*done: its end).
void StartWithTheTerminal(BoardServer& board, const std::string& tag, std::string* program, uint32_t* done) {
    std::string error;
    ASSERT_TRUE(board.Start(tag, tag + "-", &error)) << error;
    const std::string viewer = std::string(TERMINAL_PERSON_DIR) + "/PolyprobeTerminal.so";
    std::ofstream(board.dir + "/polyprobe.ini", std::ios::app) << "[Channel Viewers]\nViewers Enabled=1\n"
                                                               << viewer << "=1\n";
    *program = testsupport::WriteProgramFile(board.dir + "/echo.bin", commsprog::Greeting(true, done));
}

TEST(TerminalEndToEnd, TheWindowShowsTheProgramsTextAndSendsWhatIsTyped) {
    BoardServer board;
    uint32_t done = 0;
    std::string program;
    ASSERT_NO_FATAL_FAILURE(StartWithTheTerminal(board, "terminal", &program, &done));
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

// The server dies while the program waits for a line: the debugger's run ends, and the window
// says that the server is lost and takes nothing more to send.
TEST(TerminalEndToEnd, TheWindowSaysWhenTheServerIsLostAndTakesNothingMore) {
    BoardServer board;
    uint32_t done = 0;
    std::string program;
    ASSERT_NO_FATAL_FAILURE(StartWithTheTerminal(board, "terminal-lost", &program, &done));
    const std::string transcript = board.dir + "/transcript";
    const std::string seen = board.dir + "/seen";
    setenv("TERMINAL_TRANSCRIPT", transcript.c_str(), 1);
    setenv("TERMINAL_SEEN", seen.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto run = std::async(std::launch::async, [&] {
        return testsupport::RunRdiHost(board, testsupport::RdiHostSession("0", "Tarn316", {"--viewers"}),
                                       "open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; close");
    });
    // The window has shown the greeting: the program now waits for a line, and the server dies.
    bool greeted = false;
    for (int i = 0; i < 600 && !greeted; ++i) {
        greeted = access(seen.c_str(), F_OK) == 0;
        if (!greeted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(greeted) << "the window never showed the greeting";
    kill(board.server->pid, SIGKILL);
    const std::string shown = commsprog::WaitForTranscript(transcript);
    const HostRun host = run.get();
    unsetenv("TERMINAL_TRANSCRIPT");
    unsetenv("TERMINAL_SEEN");
    unsetenv("QT_QPA_PLATFORM");
    board.Stop();
    EXPECT_NE(host.err.find("go failed: 371: Fatal Error: Communications failure"), std::string::npos)
        << host.out << host.err;
    EXPECT_EQ(shown, "Hello\n\n--\nThe connection to the server has been lost: the program can no longer be reached.")
        << host.err;
}

}  // namespace
