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
#include <functional>
#include <iterator>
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
#include "agent/core/memory/memory.h"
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
    // Runs the hello program with semihosting over the comms channel: the request goes over the
    // channel while the core runs; the exit is left to the SWI path, which stops the program at
    // its SWI. Semihosting goes back to SWIs after.
    void RunHelloOverTheCommsChannel();
};

constexpr uint32_t kSwi = 0xEF123456u;
constexpr uint32_t kLoop = 0xEAFFFFFEu;     // b .
constexpr unsigned kHardwareOnly = 0x200u;  // a breakpoint's placement bits 10..9 = 01
constexpr unsigned kSoftwareOnly = 0x400u;  // ... = 10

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

// Semihosting over the comms channel switched on; the handler's address.
RDI_Word CommsChannelSemihosting() {
    RDI_Word handler = 0, unused = 0;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_GetDCCHandlerAddress, &handler, &unused), 0);
    RDI_Word mode = 2;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
    return handler;
}

void ExecEndToEnd::RunHelloOverTheCommsChannel() {
    Load(0x8000, kHello);
    LoadBytes(0x8020, "hello\n");
    SetPc(0x8000);
    RDI_Word sp = 0x30000;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 3 /* supervisor */, 1u << 13, &sp), 0);
    Console().clear();
    EXPECT_EQ(Go(), 163);
    EXPECT_EQ(Console(), "hello\n");
    EXPECT_EQ(Pc(), 0x8014u);
    EXPECT_EQ(ICEOS_DCCRequestsServed(GetOSState(Edge_Agent())), 1u) << "write0 went over the comms channel";
    RDI_Word mode = 1, unused = 0;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
}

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
    RDI_Word handler = 0;
    ASSERT_NO_FATAL_FAILURE(handler = CommsChannelSemihosting());
    // The SWI vector now branches to the handler's entry (word 3).
    RDI_Word vector = 0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 8, &vector, &n, 0), 0);
    EXPECT_EQ(vector, 0xEA000000u | (((handler - 8) / 4 + 1) & 0xFFFFFFu));
    RunHelloOverTheCommsChannel();
}

// Semihosting's "enter supervisor mode" called from user mode: the program goes on after its SWI
// in supervisor mode with interrupts off, on the stack it had, and r0 holds 0.
TEST_F(ExecEndToEnd, EnteringSupervisorModeGoesOnInSupervisorMode) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_Word mode = 1, unused = 0;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
    Load(0x8000, {0xE3A00017u /* mov r0, #0x17 */, kSwi, kLoop});
    RDI_PointHandle bp = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8008, RDIPoint_EQ, 0, nullptr, &bp), 0);
    RDI_Word supervisorSp = 0x30000, userSp = 0x7000;
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 3, 1u << 13, &supervisorSp), 0);
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 0, 1u << 13, &userSp), 0);
    const RDI_Word start[2] = {0x8000, 0x10};  // user mode, interrupts on
    ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, (1u << 16) | (1u << 17), start), 0);
    EXPECT_EQ(Go(), 143);
    EXPECT_EQ(Pc(), 0x8008u);
    RDI_Word cpsr = 0, r0 = 0xFFFFFFFFu, sp = 0;
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 1u << 17, &cpsr), 0);
    EXPECT_EQ(cpsr & 0xFFu, 0xD3u) << "supervisor mode, IRQ and FIQ off";
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 1, &r0), 0);
    EXPECT_EQ(r0, 0u);
    ASSERT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, 3, 1u << 13, &sp), 0);
    EXPECT_EQ(sp, userSp) << "the caller's stack";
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

// The driver-table slots that write target memory, counted (the agent's table swapped for a copy
// whose write slots count and pass the call on) for as long as the counter lives.
class TargetWriteCounter {
public:
    explicit TargetWriteCounter(DAD_AgentState* agent) : agent_(agent), real_(agent->genop) {
        Real() = real_;
        Count() = 0;
        counting_ = *real_;
        counting_.WriteMemoryWords = [](DADDriverHandle h, uint32_t a, const uint32_t* d, uint32_t n, uint32_t m) {
            ++Count();
            return Real()->WriteMemoryWords(h, a, d, n, m);
        };
        counting_.WriteMemoryHalfwords = [](DADDriverHandle h, uint32_t a, const uint16_t* d, uint32_t n, uint32_t m) {
            ++Count();
            return Real()->WriteMemoryHalfwords(h, a, d, n, m);
        };
        counting_.WriteMemoryBytes = [](DADDriverHandle h, uint32_t a, const uint8_t* d, uint32_t n, uint32_t m) {
            ++Count();
            return Real()->WriteMemoryBytes(h, a, d, n, m);
        };
        agent_->genop = &counting_;
    }
    ~TargetWriteCounter() { agent_->genop = real_; }
    TargetWriteCounter(const TargetWriteCounter&) = delete;
    TargetWriteCounter& operator=(const TargetWriteCounter&) = delete;
    int Writes() const { return Count(); }

private:
    static const DADGenOp*& Real() {
        static const DADGenOp* real = nullptr;
        return real;
    }
    static int& Count() {
        static int count = 0;
        return count;
    }
    DAD_AgentState* agent_;
    const DADGenOp* real_;
    DADGenOp counting_{};
};

// A software breakpoint's word is in memory, yet the debugger's reads over it, in every width and
// over a part of it, show the program's word and write nothing to the target. A write there
// becomes the program's word: the break word stays and still stops the core, and the word the
// program finds when the breakpoint goes is the one written.
TEST_F(ExecEndToEnd, ReadsOverASoftwareBreakpointShowTheProgramAndWriteNothing) {
    ASSERT_EQ(OpenAll(), 0);
    const std::vector<uint32_t> program = {0xE3A00001u, 0xE2800001u, 0xE2800001u, 0xE2800001u, kLoop};
    Load(0x8000, program);
    SetPc(0x8000);
    RDI_PointHandle bp = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8008, kSoftwareOnly, 0, nullptr, &bp), 0);
    DAD_AgentState* agent = Edge_Agent();
    auto inMemory = [&](uint32_t address) {
        uint32_t word = 0;
        EXPECT_EQ(ReadWords(agent, address, reinterpret_cast<uint8_t*>(&word), 4, false, kAccessModeAgent), 0);
        return word;
    };
    const uint32_t breakWord = inMemory(0x8008);
    ASSERT_NE(breakWord, program[2]) << "no word placed";
    uint8_t image[sizeof(uint32_t) * 5];
    std::memcpy(image, program.data(), sizeof image);  // the core is little-endian
    {
        const TargetWriteCounter counter(agent);
        struct Case {
            uint32_t address;
            unsigned count;
            unsigned type;  // 0 mixed, 1 bytes, 2 halfwords, 3 words
        } cases[] = {{0x8000, 20, 0}, {0x8008, 4, 3}, {0x8009, 3, 1}, {0x800A, 2, 2}, {0x8004, 8, 2}, {0x8006, 5, 0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.address << " type " << c.type);
            uint8_t got[20] = {};
            unsigned n = c.count;
            ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, c.address, got, &n, c.type), 0);
            ASSERT_EQ(n, c.count);
            EXPECT_TRUE(std::equal(got, got + c.count, image + (c.address - 0x8000)));
        }
        EXPECT_EQ(counter.Writes(), 0) << "a read wrote to the target";
    }
    EXPECT_EQ(inMemory(0x8008), breakWord);
    Load(0x8008, {0xE2800002u});
    EXPECT_EQ(inMemory(0x8008), breakWord);
    RDI_Word shown = 0;
    unsigned n = 4;
    ASSERT_EQ(tapagent_rdi.read(MH_TARN_CORE, 0x8008, &shown, &n, 0), 0);
    EXPECT_EQ(shown, 0xE2800002u);
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Go(&h), 143);
    EXPECT_EQ(h, bp);
    EXPECT_EQ(Pc(), 0x8008u);
    ASSERT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, bp), 0);
    EXPECT_EQ(inMemory(0x8008), 0xE2800002u);
}

// The point status codes take the handles the set calls gave, passed in a 32-bit RDI word.
TEST_F(ExecEndToEnd, PointStatusFindsThePointsTheSetCallsReturned) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_PointHandle bp = nullptr, wp = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8000, kHardwareOnly, 0, nullptr, &bp), 0);
    ASSERT_EQ(tapagent_rdi.setwatch(MH_TARN_CORE, 0x9000, RDIPoint_EQ, RDIWatch_WordWrite, 0, nullptr, &wp), 0);
    const auto word = [](RDI_PointHandle h) { return static_cast<RDI_Word>(reinterpret_cast<uintptr_t>(h)); };
    ASSERT_EQ(reinterpret_cast<uintptr_t>(bp), uintptr_t{word(bp)}) << "a handle fits the RDI word";
    RDI_Word a1 = word(bp), a2 = 0xFFu;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Break, &a1, &a2), 0);
    EXPECT_EQ(a1, 1u) << "a hardware breakpoint";
    const RDI_Word breakUnit = a2;
    a1 = word(wp);
    a2 = 0;
    ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Watch, &a1, &a2), 0);
    EXPECT_EQ(a2, 1u);
    EXPECT_LT(a1, 2u);
    EXPECT_NE(a1, breakUnit) << "each point has a unit of its own";
    // A handle of the other kind, or one cleared, is not found.
    a1 = word(wp);
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Break, &a1, &a2), RDIError_NoSuchPoint);
    ASSERT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, bp), 0);
    a1 = word(bp);
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Break, &a1, &a2), RDIError_NoSuchPoint);
}

// ---- the debugger's point handles and the agent's own points ----

RDI_Word Word(RDI_PointHandle h) { return static_cast<RDI_Word>(reinterpret_cast<uintptr_t>(h)); }
RDI_PointHandle Handle(RDI_Word n) { return reinterpret_cast<RDI_PointHandle>(uintptr_t{n}); }

// What every RDI call that passes a handle answers for one the debugger holds no point by: 145,
// and nothing is cleared.
void ExpectNoPointBy(RDI_PointHandle h) {
    RDI_Word a1 = Word(h), a2 = 0;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Break, &a1, &a2), RDIError_NoSuchPoint) << Word(h);
    a1 = Word(h);
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Watch, &a1, &a2), RDIError_NoSuchPoint) << Word(h);
    EXPECT_EQ(tapagent_rdi.clearwatch(MH_TARN_CORE, h), RDIError_NoSuchPoint) << Word(h);
    EXPECT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, h), RDIError_NoSuchPoint) << Word(h);
}

// The agent's own breakpoint of comms-channel semihosting (on its handler) was given no handle:
// whatever small number the debugger passes, it is out of its reach, and semihosting is served
// after. A breakpoint the debugger sets on the same address is its own: cleared once it is gone,
// and a second clear answers 145 rather than taking the agent's.
TEST_F(ExecEndToEnd, TheAgentsOwnBreakpointsAreOutOfTheDebuggersReach) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_Word handler = 0;
    ASSERT_NO_FATAL_FAILURE(handler = CommsChannelSemihosting());
    for (RDI_Word n = 1; n <= 8; ++n) {
        ExpectNoPointBy(Handle(n));
        ASSERT_FALSE(HasFailure()) << "the agent's own point was reached by handle " << n;
    }
    RDI_PointHandle onHandler = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, handler, RDIPoint_EQ, 0, nullptr, &onHandler), 0);
    ASSERT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, onHandler), 0);
    ExpectNoPointBy(onHandler);
    ASSERT_FALSE(HasFailure());
    RunHelloOverTheCommsChannel();
}

// A handle kept from an earlier session names nothing in a later one, after the processor or the
// agent was closed and opened again: the debugger's new points get numbers of their own.
TEST_F(ExecEndToEnd, HandlesFromAnEarlierSessionNameNoPointOfALaterOne) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_PointHandle first = nullptr, watch = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8000, RDIPoint_EQ, 0, nullptr, &first), 0);
    ASSERT_EQ(tapagent_rdi.setwatch(MH_TARN_CORE, 0x9000, RDIPoint_EQ, RDIWatch_WordWrite, 0, nullptr, &watch), 0);

    ASSERT_EQ(tapagent_rdi.close(MH_TARN_CORE), 0);
    ASSERT_EQ(tapagent_rdi.open(MH_TARN_CORE, 0, config_, &hostif_, nullptr), 0);
    RDI_PointHandle second = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8004, RDIPoint_EQ, 0, nullptr, &second), 0);
    EXPECT_NE(second, first);
    EXPECT_NE(second, watch);
    ExpectNoPointBy(first);
    ExpectNoPointBy(watch);
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(tapagent_rdi.closeagent(MH_AGENT), 0);
    ASSERT_EQ(OpenAll(), 0);
    RDI_PointHandle third = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 0x8008, RDIPoint_EQ, 0, nullptr, &third), 0);
    for (RDI_PointHandle old : {first, watch, second}) {
        EXPECT_NE(third, old);
        ExpectNoPointBy(old);
    }
    ASSERT_FALSE(HasFailure());
    // The new point is the debugger's to see and clear.
    RDI_Word a1 = Word(third), a2 = 0;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Break, &a1, &a2), 0);
    EXPECT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, third), 0);
}

// Code the agent runs in debug state stops on breakpoints of its own (after the code and on the
// undefined-instruction vector): a breakpoint the debugger holds on that vector stays its own,
// with its handle, and the code's points leave nothing the debugger can reach.
TEST_F(ExecEndToEnd, CodeRunInDebugStateLeavesTheDebuggersBreakpointsAsTheyWere) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_PointHandle onUndefined = nullptr;
    ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, 4, RDIPoint_EQ, 0, nullptr, &onUndefined), 0);
    uint32_t code[1] = {0xE3A00055u};  // mov r0, #0x55
    uint32_t out[1] = {};
    CodeSequence run{0, 2, 0x13, 0, 1, 1, nullptr, out, code, 1, {0, 0}};  // values in registers
    ASSERT_EQ(tapagent_rdi.info(MH_SDM_CORE, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(&run), nullptr), 0);
    EXPECT_EQ(out[0], 0x55u);
    RDI_Word a1 = Word(onUndefined), a2 = 0;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Break, &a1, &a2), 0);
    for (RDI_Word n = 1; n <= 8; ++n)
        if (n != Word(onUndefined)) ExpectNoPointBy(Handle(n));
    EXPECT_EQ(tapagent_rdi.clearbreak(MH_TARN_CORE, onUndefined), 0);
    ExpectNoPointBy(onUndefined);
}

// What the breakpoint manager refuses reaches the debugger as the manager's own RDI error,
// through every way to the manager: point inquiry, the point status and lock codes, a write of
// the debug logic's unit registers (which locks the unit) and the module server's code sequence
// on them. Both units hold watchpoints, so that none is left.
TEST_F(ExecEndToEnd, BreakpointManagerRefusalsReachTheDebuggerUnmapped) {
    ASSERT_EQ(OpenAll(), 0);
    RDI_PointHandle w1 = nullptr, w2 = nullptr;
    ASSERT_EQ(tapagent_rdi.setwatch(MH_TARN_CORE, 0x9000, RDIPoint_EQ, RDIWatch_WordWrite, 0, nullptr, &w1), 0);
    ASSERT_EQ(tapagent_rdi.setwatch(MH_TARN_CORE, 0x9100, RDIPoint_EQ, RDIWatch_WordWrite, 0, nullptr, &w2), 0);
    RDI_Word unitAddress = 0;
    RDI_Word writeUnit = 0x40 | 8;  // the first unit's address value
    CodeSequence sequence{4, 0, 16, 1, 0, 1, &unitAddress, nullptr, &writeUnit, 0, {0, 0}};
    // An info code of the core with the value of its first argument, and a point inquiry.
    const auto info = [](unsigned code, RDI_Word value) {
        return [=] {
            RDI_Word a1 = value, a2 = 0;
            return tapagent_rdi.info(MH_TARN_CORE, code, &a1, &a2);
        };
    };
    const auto inquiry = [](RDI_Word address, unsigned type, unsigned datatype) {
        return [=] {
            RDI_Word a = address, bound = 0;
            return tapagent_rdi.pointinquiry(MH_TARN_CORE, &a, type, datatype, &bound);
        };
    };
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"inquiry of a third watchpoint", inquiry(0x9200, RDIPoint_EQ, RDIWatch_WordWrite), RDIError_NoMorePoints},
        {"inquiry of a hardware breakpoint", inquiry(0x8000, kHardwareOnly, 0), RDIError_NoMorePoints},
        {"status of an unknown breakpoint", info(RDIPointStatus_Break, 0x12345), RDIError_NoSuchPoint},
        {"status of an unknown watchpoint", info(RDIPointStatus_Watch, 0x12345), RDIError_NoSuchPoint},
        {"a lock mask of units there are not", info(RDIStopgate_SetLocks, 0x1F0), RDIError_BadPointLocks},
        {"a debugger write of a unit register",
         [] {
             RDI_Word value = 0;
             return tapagent_rdi.CPwrite(MH_TARN_CORE, 0, 1u << 8, &value);
         },
         RDIError_PointLockFailed},
        {"a code sequence writing a unit register",
         [&] {
             return tapagent_rdi.info(MH_SDM_CORE, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(&sequence),
                                      nullptr);
         },
         RDIError_PointLockFailed},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    // The refusals left the points as they were.
    RDI_Word a1 = static_cast<RDI_Word>(reinterpret_cast<uintptr_t>(w1)), a2 = 0;
    EXPECT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIPointStatus_Watch, &a1, &a2), 0);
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
    // The agent takes words from the core while it polls, so one or more may wait by the time
    // the debugger first asks.
    EXPECT_TRUE(poller.firstAnswer >= 4u && poller.firstAnswer <= 12u && poller.firstAnswer % 4u == 0u)
        << poller.firstAnswer << " after " << poller.emptyQuestions << " questions with count 0";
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
    ASSERT_NE(poller.firstAnswer, 0u);
    ASSERT_GE(CommsChannelBufferedWords(Edge_Agent()), 1u);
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

// ---- semihosted file transfers: a program's buffers between target memory and host files ----

class SemihostFileEndToEnd : public ExecEndToEnd {
protected:
    static constexpr uint32_t kBlock = 0x9000;  // the argument block
    static constexpr uint32_t kName = 0xA000;

    void SetUp() override {
        ExecEndToEnd::SetUp();
        ASSERT_EQ(OpenAll(), 0);
        RDI_Word mode = 1, unused = 0;
        ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
        file_ = dir_ + "/semihosted.bin";
        LoadBytes(kName, file_);
    }
    void TearDown() override {
        unlink(file_.c_str());
        ExecEndToEnd::TearDown();
    }

    // One semihosting operation through a SWI at 0x8000; the program then stores r0 and exits.
    uint32_t Call(uint32_t op, const std::vector<uint32_t>& block) {
        const std::vector<uint32_t> program = {
            kSwi,         // 8000 swi               r0 = op, r1 = the block
            0xE58F0008u,  // 8004 str r0, [pc, #8]  the result to 8014
            0xE3A00018u,  // 8008 mov r0, #0x18
            0xE59F1004u,  // 800C ldr r1, [pc, #4]  application exit
            kSwi,         // 8010
            0xDEADBEEFu,  // 8014 the result
            0x00020026u,  // 8018
        };
        Load(0x8000, program);
        Load(kBlock, block);
        const RDI_Word regs[4] = {op, kBlock, 0x8000, 0xD3};
        EXPECT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, 0x3 | (1u << 16) | (1u << 17), regs), 0);
        EXPECT_EQ(Go(), 163);
        return ReadWord(0x8014);
    }
    uint32_t Open(uint32_t mode) { return Call(1, {kName, mode, static_cast<uint32_t>(file_.size())}); }
    uint32_t ReadWord(uint32_t address) {
        RDI_Word w = 0;
        unsigned n = 4;
        EXPECT_EQ(tapagent_rdi.read(MH_TARN_CORE, address, &w, &n, 0), 0);
        return w;
    }
    static std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
        std::vector<uint8_t> p(length);
        for (uint8_t& b : p) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        return p;
    }
    std::vector<uint8_t> FileBytes() {
        std::ifstream in(file_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string file_;
};

// Buffers at every alignment and of odd lengths (one across the 4096-byte transfer chunk) go to
// the host file and come back with exactly their bytes; the target bytes around a buffer that
// is read into stay as they were.
TEST_F(SemihostFileEndToEnd, UnalignedBuffersOfOddLengthsMoveTheirBytesExactly) {
    struct Case {
        uint32_t offset, length;
    } cases[] = {{0, 1}, {1, 1}, {3, 2}, {2, 3}, {1, 7}, {0, 8}, {3, 4099}, {2, 1023}};
    const std::vector<uint8_t> source = Pattern(0x1100, 7);
    WriteBytes(0x10000, source);
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", length " + std::to_string(c.length));
        const uint32_t handle = Open(5);  // "wb"
        ASSERT_GE(handle, 1u);
        ASSERT_LE(handle, 20u);
        EXPECT_EQ(Call(5, {handle, 0x10000 + c.offset, c.length}), 0u) << "all bytes written";
        EXPECT_EQ(Call(2, {handle}), 0u);
        const std::vector<uint8_t> expected(source.begin() + c.offset, source.begin() + c.offset + c.length);
        EXPECT_TRUE(FileBytes() == expected);

        const std::vector<uint8_t> guard(c.length + 8, 0xEE);
        WriteBytes(0x20000 - 4 + c.offset, guard);
        const uint32_t in = Open(1);  // "rb"
        EXPECT_EQ(Call(6, {in, 0x20000 + c.offset, c.length}), 0u) << "all bytes read";
        EXPECT_EQ(Call(2, {in}), 0u);
        std::vector<uint8_t> around = ReadBytes(0x20000 - 4 + c.offset, c.length + 8);
        EXPECT_TRUE(std::vector<uint8_t>(around.begin() + 4, around.end() - 4) == expected);
        EXPECT_EQ(std::vector<uint8_t>(around.begin(), around.begin() + 4), std::vector<uint8_t>(4, 0xEE));
        EXPECT_EQ(std::vector<uint8_t>(around.end() - 4, around.end()), std::vector<uint8_t>(4, 0xEE));
    }
}

// A compiled program's way of moving a file: 128 writes of 1 KiB from consecutive buffers, then
// 128 reads of 1 KiB back into another area. The file and the read-back hold the program's data.
TEST_F(SemihostFileEndToEnd, AProgramWrites128KiBIn1KiBPiecesAndReadsThemBack) {
    constexpr uint32_t kData = 0x100000, kBack = 0x200000, kSize = 128 * 1024;
    const std::vector<uint32_t> loop = {
        0xE1A00007u,  // 8100 mov r0, r7            the operation
        0xE3A01A09u,  // 8104 mov r1, #0x9000       the block
        kSwi,         // 8108
        0xE5912004u,  // 810C ldr r2, [r1, #4]
        0xE2822B01u,  // 8110 add r2, r2, #0x400    the next 1 KiB
        0xE5812004u,  // 8114 str r2, [r1, #4]
        0xE2566001u,  // 8118 subs r6, r6, #1
        0x1AFFFFF7u,  // 811C bne 8100
        0xE3A00018u,  // 8120 mov r0, #0x18
        0xE59F1004u,  // 8124 ldr r1, [pc, #4]      application exit
        kSwi,         // 8128
        kLoop,        // 812C
        0x00020026u,  // 8130
    };
    const std::vector<uint8_t> data = Pattern(kSize, 11);
    WriteBytes(kData, data);
    auto run = [&](uint32_t op, uint32_t handle, uint32_t buffer) {
        Load(0x8100, loop);
        Load(kBlock, {handle, buffer, 1024});
        RDI_Word regs[4] = {128, op, 0x8100, 0xD3};
        ASSERT_EQ(
            tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, (1u << 6) | (1u << 7) | (1u << 16) | (1u << 17), regs),
            0);
        EXPECT_EQ(Go(), 163);
    };
    const uint32_t out = Open(5);
    run(5, out, kData);
    EXPECT_EQ(Call(2, {out}), 0u);
    EXPECT_TRUE(FileBytes() == data);
    const uint32_t in = Open(1);
    run(6, in, kBack);
    EXPECT_EQ(Call(2, {in}), 0u);
    EXPECT_TRUE(ReadBytes(kBack, kSize) == data);
}

}  // namespace
