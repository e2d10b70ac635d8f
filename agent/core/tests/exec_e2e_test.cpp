// Execution end to end, in one process: the RDI vector of the agent drives execute, step,
// breakpoints, watchpoints and semihosting; the Tarn3 family driver's TAPOp requests travel
// XDR-encoded into the server's procedures, which run them on a virtual board whose Tarn316
// core runs the test's programs. Only the server's driver list is given by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/winrdi_product.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/info/info.h"
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/semihost/semihost.h"
#include "agent/core/tests/agent_on_board.h"
#include "agent/tapclient/tapop_client.h"
#include "clx/toolconf.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

using agenttest::Console;

class ExecEndToEnd : public agenttest::AgentOnBoardTest {
protected:
    ExecEndToEnd() : AgentOnBoardTest("exec-e2e") {}

    // Writes a program (words) at an address through the RDI write procedure.
    void Load(uint32_t address, const std::vector<uint32_t>& words) {
        unsigned n = static_cast<unsigned>(4 * words.size());
        ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, words.data(), address, &n, 0), 0);
    }
    void LoadBytes(uint32_t address, const std::string& bytes) {
        unsigned n = static_cast<unsigned>(bytes.size() + 1);
        ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, bytes.c_str(), address, &n, 0), 0);
    }
    void SetPc(uint32_t pc) {
        RDI_Word regs[2] = {pc, 0xD3};  // supervisor mode, interrupts off
        ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, (1u << 16) | (1u << 17), regs), 0);
    }
    RDI_Word Pc() {
        RDI_Word pc = 0;
        EXPECT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 1u << 16, &pc), 0);
        return pc;
    }
    int Go(RDI_PointHandle* handle = nullptr) {
        RDI_ModuleHandle mh = MH_TARN_CORE;
        RDI_PointHandle h = nullptr;
        return tapagent_rdi.execute(MH_AGENT, &mh, 0, handle != nullptr ? handle : &h);
    }
    // Runs `action` from another context a little after execute has started.
    template <class F>
    int GoWhile(F action) {
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            action();
        });
        int r = Go();
        other.join();
        return r;
    }
};

constexpr uint32_t kSwi = 0xEF123456u;
constexpr uint32_t kLoop = 0xEAFFFFFEu;  // b .

// Prints "hello\n" with write0, then reports the application's exit.
const std::vector<uint32_t> kHello = {
    0xE3A00004u,  // 8000 mov r0, #4          write0
    0xE28F1014u,  // 8004 add r1, pc, #0x14   the string at 8020
    kSwi,         // 8008
    0xE3A00018u,  // 800C mov r0, #0x18       report exception
    0xE59F1004u,  // 8010 ldr r1, [pc, #4]    0x20026: application exit
    kSwi,         // 8014
    kLoop,        // 8018
    0x00020026u,  // 801C
};

TEST_F(ExecEndToEnd, SemihostedHelloPrintsAndExitStopsAtTheSwi) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_Word mode = 1, unused = 0;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
    Load(0x8000, kHello);
    LoadBytes(0x8020, "hello\n");
    SetPc(0x8000);
    Console().clear();
    EXPECT_EQ(Go(), 163);
    EXPECT_EQ(Console(), "hello\n");
    EXPECT_EQ(Pc(), 0x8014u) << "stopped at the SWI that exited";
}

TEST_F(ExecEndToEnd, CommsChannelSemihostingRunsTheDownloadedHandler) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_Word handler = 0, unused = 0;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_GetDCCHandlerAddress, &handler, &unused), 0);
    RDI_Word mode = 2;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
    // The SWI vector now branches to the handler's entry (word 3).
    RDI_Word vector = 0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 8, &vector, &n, 0), 0);
    EXPECT_EQ(vector, 0xEA000000u | (((handler - 8) / 4 + 1) & 0xFFFFFFu));
    Load(0x8000, kHello);
    LoadBytes(0x8020, "hello\n");
    SetPc(0x8000);
    RDI_Word sp = 0x30000;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 3 /* supervisor */, 1u << 13, &sp), 0);
    Console().clear();
    // The request goes over the comms channel while the core runs; the exit is left to the
    // SWI path, which stops the program at its SWI.
    EXPECT_EQ(Go(), 163);
    EXPECT_EQ(Console(), "hello\n");
    EXPECT_EQ(Pc(), 0x8014u);
    EXPECT_EQ(ICEOS_DCCRequestsServed(GetOSState(Edge_Agent())), 1u) << "write0 went over the comms channel";
    mode = 1;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
}

TEST_F(ExecEndToEnd, BreakpointStopsWith143AndStepMoves) {
    ASSERT_EQ(OpenAll(), 0);
    Load(0x8000, {0xE3A00001u, 0xE2800001u, 0xE2800001u, 0xE2800001u, kLoop});  // r0 = 1, +1, +1, +1
    SetPc(0x8000);
    RDI_PointHandle bp = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8008, 0, 0, nullptr, &bp), 0);
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Go(&h), 143);
    EXPECT_EQ(h, bp);
    EXPECT_EQ(Pc(), 0x8008u);
    RDI_Word r0 = 0;
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 1, &r0), 0);
    EXPECT_EQ(r0, 2u);
    ASSERT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, bp), 0);
    EXPECT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, bp), 145 + 0) << "cleared twice";
}

TEST_F(ExecEndToEnd, WriteWatchpointGives144) {
    ASSERT_EQ(OpenAll(), 0);
    Load(0x8000, {0xE3A00A09u,  // mov r0, #0x9000
                  0xE3A01005u,  // mov r1, #5
                  0xE5801000u,  // str r1, [r0]
                  0xE1A00000u,  // nop
                  0xE1A00000u,  // nop
                  kLoop});
    SetPc(0x8000);
    RDI_PointHandle wp = nullptr;
    ASSERT_EQ(tapagent_rdi.setwatch(MH_TARN_CORE, 0x9000, RDIPoint_EQ, RDIWatch_WordWrite, 0, nullptr, &wp), 0);
    EXPECT_EQ(Go(), 144);
    const RDI_Word pc = Pc();
    EXPECT_GT(pc, 0x8008u);
    EXPECT_LE(pc, 0x8014u);
    RDI_Word value = 0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x9000, &value, &n, 0), 0);
    EXPECT_EQ(value, 5u);
}

// Sends 0x11, 0x12 and 0x13 to the debugger over the comms channel (each when the to-host
// register is free), then loops.
const std::vector<uint32_t> kSendThreeWords = {
    0xE3A00011u,  // 8000 mov r0, #0x11
    0xEE101E10u,  // 8004 mrc p14, 0, r1, c0, c0    comms control
    0xE3110001u,  // 8008 tst r1, #1                to-host register still full?
    0x1AFFFFFCu,  // 800C bne 8004
    0xEE010E10u,  // 8010 mcr p14, 0, r0, c1, c0    comms data
    0xE2800001u,  // 8014 add r0, r0, #1
    0xE3500014u,  // 8018 cmp r0, #0x14
    0x1AFFFFF8u,  // 801C bne 8004
    kLoop,        // 8020
};

// A debugger that reads the comms channel while the core runs, from its yield callback: it
// first asks with no buffer (count 0) until the agent says words wait, then reads them two at
// a time, and stops the core once it has three (or after many tries).
struct CommsPoller {
    RDI_Word firstAnswer = 0;  // the count answered to the first empty question that found words
    int emptyQuestions = 0;
    std::vector<RDI_Word> words;
    bool stopAtFirstAnswer = false;
    bool wroteIntoEmptyBuffer = false;
    bool stopped = false;

    static void Yield(void* arg) { static_cast<CommsPoller*>(arg)->Poll(); }
    void Poll() {
        if (stopped) return;
        if (firstAnswer == 0) {
            RDI_Word untouched[1] = {0xDEADDEADu};
            RDI_Word bytes = 0;
            ++emptyQuestions;
            if (tapagent_rdi.info(MH_TARN_CORE, RDICallCC_ToHost, untouched, &bytes) == 0) firstAnswer = bytes;
            if (untouched[0] != 0xDEADDEADu) wroteIntoEmptyBuffer = true;
        } else {
            RDI_Word buffer[2] = {};
            RDI_Word bytes = sizeof buffer;
            if (tapagent_rdi.info(MH_TARN_CORE, RDICallCC_ToHost, buffer, &bytes) == 0)
                words.insert(words.end(), buffer, buffer + std::min<RDI_Word>(bytes / 4, 2));
        }
        if (words.size() >= 3 || emptyQuestions > 5000 || (stopAtFirstAnswer && firstAnswer != 0)) {
            RDI_Word a = 0, b = 0;
            tapagent_rdi.info(MH_TARN_CORE, RDISignal_Stop, &a, &b);
            stopped = true;
        }
    }
};

TEST_F(ExecEndToEnd, DebuggerPollingTheCommsChannelWithNoBufferLearnsThatWordsWait) {
    ASSERT_EQ(OpenAll(), 0);
    Load(0x8000, kSendThreeWords);
    SetPc(0x8000);
    CommsPoller poller;
    RunCtrl_WinRDI_Register_Yield_Callback(CommsPoller::Yield, &poller);
    EXPECT_EQ(Go(), 147);
    RunCtrl_WinRDI_Register_Yield_Callback(nullptr, nullptr);
    EXPECT_EQ(poller.firstAnswer, 4u) << "after " << poller.emptyQuestions << " questions with count 0";
    EXPECT_FALSE(poller.wroteIntoEmptyBuffer);
    EXPECT_EQ(poller.words, (std::vector<RDI_Word>{0x11, 0x12, 0x13}));
}

// A word the debugger has not taken yet does not outlive the connection it came from.
TEST_F(ExecEndToEnd, CommsChannelWordsWaitingAtCloseAreGoneAfterReopen) {
    ASSERT_EQ(OpenAll(), 0);
    Load(0x8000, kSendThreeWords);
    SetPc(0x8000);
    CommsPoller poller;
    poller.stopAtFirstAnswer = true;
    RunCtrl_WinRDI_Register_Yield_Callback(CommsPoller::Yield, &poller);
    EXPECT_EQ(Go(), 147);
    RunCtrl_WinRDI_Register_Yield_Callback(nullptr, nullptr);
    ASSERT_EQ(poller.firstAnswer, 4u);
    ASSERT_EQ(CommsChannelBufferedWords(Edge_Agent()), 1u);
    ASSERT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    ASSERT_EQ(tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr), 0);
    EXPECT_EQ(CommsChannelBufferedWords(Edge_Agent()), 0u);
}

TEST_F(ExecEndToEnd, StopReleaseAndCloseWhileRunning) {
    ASSERT_EQ(OpenAll(), 0);
    Load(0x8000, {kLoop});
    SetPc(0x8000);
    RDI_Word a = 0, b = 0;
    EXPECT_EQ(GoWhile([&] { tapagent_rdi.info(MH_TARN_CORE, RDISignal_Stop, &a, &b); }), 147);
    EXPECT_EQ(Pc(), 0x8000u);
    EXPECT_EQ(GoWhile([&] { tapagent_rdi.info(MH_TARN_CORE, RDISignal_ReleaseControl, &a, &b); }), 168);
    EXPECT_EQ(Edge_Agent()->exec.coreRunning, 1u);
    EXPECT_EQ(GoWhile([&] { tapagent_rdi.info(MH_TARN_CORE, RDISignal_Stop, &a, &b); }), 147);
    int closed = -1;
    EXPECT_EQ(GoWhile([&] { closed = tapagent_rdi.close(MH_TARN_CORE); }), 303);
    EXPECT_EQ(closed, 0);
}

}  // namespace
