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

#include "tests/support/board_server.h"
#include "vtarget/cpu/tests/tasm.h"

namespace {

using testsupport::BoardServer;
using testsupport::HostRun;

// Writes "Hello\n" to the comms channel, then reads characters from it and writes each back in
// capitals until a line end has gone back and been taken; then it stays at "done".
std::vector<uint32_t> GreetAndEcho(uint32_t* done) {
    using namespace tasm;
    Program p(0x8000);
    const uint32_t commsControl = Mrc(14, 0, R1, 0, 0, 0);
    p.Word(Add(R4, PC, Imm(0)));  // r4 = the text, 8 bytes on (at "text")
    p.B("send");
    p.Label("text");
    p.Word(0x6C6C6548u);  // "Hell"
    p.Word(0x00000A6Fu);  // "o\n"
    p.Label("send");
    p.Word(Xfer(true, true, R0, R4, 1, false));  // ldrb r0, [r4], #1
    p.Word(Cmp(R0, Imm(0)));
    p.B("receive", EQ);
    p.Label("wait_send");
    p.Word(commsControl);
    p.Word(Dp(TST, 0, R1, Imm(1)));  // to-host register still full?
    p.B("wait_send", NE);
    p.Word(Mcr(14, 0, R0, 1, 0, 0));
    p.B("send");
    p.Label("receive");
    p.Word(commsControl);
    p.Word(Dp(TST, 0, R1, Imm(2)));  // a word from the host?
    p.B("receive", EQ);
    p.Word(Mrc(14, 0, R0, 1, 0, 0));
    p.Word(Sub(R2, R0, Imm('a')));
    p.Word(Cmp(R2, Imm('z' - 'a')));
    p.Word(Sub(R0, R0, Imm(0x20), LS));  // a small letter becomes a capital
    p.Label("echo");
    p.Word(commsControl);
    p.Word(Dp(TST, 0, R1, Imm(1)));
    p.B("echo", NE);
    p.Word(Mcr(14, 0, R0, 1, 0, 0));
    p.Word(Cmp(R0, Imm('\n')));
    p.B("receive", NE);
    p.Label("drain");  // the debugger has taken the last character before the program stops
    p.Word(commsControl);
    p.Word(Dp(TST, 0, R1, Imm(1)));
    p.B("drain", NE);
    p.Label("done");
    p.B("done");
    std::vector<uint32_t> words;
    for (const Program::Item& item : p.Items()) words.push_back(item.value);
    *done = p.At("done");
    return words;
}

TEST(TerminalEndToEnd, TheWindowShowsTheProgramsTextAndSendsWhatIsTyped) {
    BoardServer board;
    std::string error;
    ASSERT_TRUE(board.Start("terminal", "terminal-", &error)) << error;
    const std::string viewer = std::string(TERMINAL_PERSON_DIR) + "/PolyprobeTerminal.so";
    std::ofstream(board.dir + "/polyprobe.ini", std::ios::app) << "[Channel Viewers]\nViewers Enabled=1\n"
                                                               << viewer << "=1\n";
    uint32_t done = 0;
    const std::string program = testsupport::WriteProgramFile(board.dir + "/echo.bin", GreetAndEcho(&done));
    const std::string transcript = board.dir + "/transcript";
    setenv("TERMINAL_TRANSCRIPT", transcript.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char at[16];
    std::snprintf(at, sizeof at, "0x%x", done);
    const HostRun run = testsupport::RunRdiHost(
        board, testsupport::RdiHostSession("0", "Tarn316", {"--viewers"}),
        "open; load " + program + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break " + at + "; go; close");
    // The window writes what it showed once it has seen the debugger go.
    std::string shown;
    for (int i = 0; i < 600 && shown.empty(); ++i) {
        std::ifstream in(transcript);
        if (in) shown.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    unsetenv("TERMINAL_TRANSCRIPT");
    unsetenv("QT_QPA_PLATFORM");
    board.Stop();
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("stopped at breakpoint 1"), std::string::npos) << run.out;
    EXPECT_EQ(shown, "Hello\nPING\n\n--\nThe debugger has disconnected.") << run.err;
}

}  // namespace
