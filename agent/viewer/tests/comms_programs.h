// A program for a Tarn316 that talks over the debug comms channel, one character per word, and
// the wait for what the terminal's window showed: shared by the terminal's end-to-end test and
// rdihost's sheet tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_run.h"
#include "vtarget/cpu/tests/tasm.h"

namespace commsprog {

// Writes "Hello\n" to the channel. With echo it then reads characters and writes each back in
// capitals until a line end has gone back; without, it takes one character. Then it waits until
// the debugger has taken the last character it wrote, and stays at "done" (*done: its address).
inline std::vector<uint32_t> Greeting(bool echo, uint32_t* done) {
    using namespace tasm;
    Program p(0x8000);
    const uint32_t commsControl = Mrc(14, 0, R1, 0, 0, 0);
    auto waitToHostFree = [&](const char* label) {
        p.Label(label);
        p.Word(commsControl);
        p.Word(Dp(TST, 0, R1, Imm(1)));  // the to-host register still full?
        p.B(label, NE);
    };
    p.Word(Add(R4, PC, Imm(0)));  // r4 = the text, 8 bytes on
    p.B("send");
    p.Word(0x6C6C6548u);  // "Hell"
    p.Word(0x00000A6Fu);  // "o\n"
    p.Label("send");
    p.Word(Xfer(true, true, R0, R4, 1, false));  // ldrb r0, [r4], #1
    p.Word(Cmp(R0, Imm(0)));
    p.B("receive", EQ);
    waitToHostFree("wait_send");
    p.Word(Mcr(14, 0, R0, 1, 0, 0));
    p.B("send");
    p.Label("receive");
    p.Word(commsControl);
    p.Word(Dp(TST, 0, R1, Imm(2)));  // a word from the debugger?
    p.B("receive", EQ);
    p.Word(Mrc(14, 0, R0, 1, 0, 0));
    if (echo) {
        p.Word(Sub(R2, R0, Imm('a')));
        p.Word(Cmp(R2, Imm('z' - 'a')));
        p.Word(Sub(R0, R0, Imm(0x20), LS));  // a small letter becomes a capital
        waitToHostFree("echo");
        p.Word(Mcr(14, 0, R0, 1, 0, 0));
        p.Word(Cmp(R0, Imm('\n')));
        p.B("receive", NE);
    }
    waitToHostFree("drain");
    p.Label("done");
    p.B("done");
    std::vector<uint32_t> words;
    for (const Program::Item& item : p.Items()) words.push_back(item.value);
    *done = p.At("done");
    return words;
}

// What the terminal's window showed, once terminal_person has written it to path (it does when
// the debugger has gone); "" when nothing came within 30 s.
inline std::string WaitForTranscript(const std::string& path) {
    std::string shown;
    for (int i = 0; i < 600 && shown.empty(); ++i) {
        shown = testsupport::ReadTextFile(path);
        if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return shown;
}

}  // namespace commsprog
