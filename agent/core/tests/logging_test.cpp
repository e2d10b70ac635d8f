// The call log of the RDI wrappers, the info-code names and argument formats, and the
// busy answers of the agent's procedures.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/session/session.h"

namespace {

// Collects what the agent prints through the host's dbgprint. Text is appended, so a line printed
// in several pieces still compares as one string, and a test has to clear it right before the call
// it checks.
std::string g_log;
void CaptureLog(void*, const char* format, va_list ap) {
    // vsnprintf cuts one message at 2047 characters, so a longer one would fail an exact
    // comparison instead of overrunning the buffer.
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    g_log += buffer;
}

// Spells a pointer as the C library's %p does, so expected lines follow the platform. With glibc a
// null pointer gives (nil) and other pointers carry their own 0x, so a line with "0x" in front
// reads 0x(nil) or 0x0x7f... in full.
std::string P(const void* p) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

class AgentLoggingTest : public ::testing::Test {
protected:
    // Builds an agent that logs at level 1 with no processor opened. dbgprint is set before the
    // agent is made from hostif_, and the level goes through the RDI info call like a debugger's
    // request. The last clear drops whatever that call itself printed, so tests start from an
    // empty log.
    void SetUp() override {
        g_log.clear();
        hostif_.dbgprint = CaptureLog;
        ASSERT_TRUE(DLL_Attach(nullptr, nullptr, nullptr));
        Edge_Agent() = Edge_NewAgent(&hostif_);
        ASSERT_NE(Edge_Agent(), nullptr);
        RDI_Word level = 1, unused = 0;
        ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDIInfo_SetLog, &level, &unused), 0);
        g_log.clear();
    }
    // The state is freed first and the global pointer cleared next, so Edge_Detach cannot find a
    // pointer to freed memory.
    void TearDown() override {
        DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
        Edge_Detach();
    }
    // The agent is made with the address of this member, so it has to outlive the agent; TearDown
    // frees the agent before the fixture goes. Callbacks other than dbgprint stay null.
    RDI_HostIF hostif_{};
};

// Compares the whole text each wrapper prints, arguments and result included. No processor is
// open, so most calls are refused, which is enough to check the format without a target.
TEST_F(AgentLoggingTest, EveryWrapperWritesItsLine) {
    const RDI_ProcVec* v = &tapagent_rdi;
    uint8_t buffer[16] = {};
    // Shared by the read and the write case. Both lines expect 0x10 after the call too, so a
    // refused call must leave the count as it was.
    unsigned n = 16;
    RDI_Word regs[4] = {};
    RDI_PointHandle handle = nullptr;
    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_Word address = 0x100, bound = 0;
    char text[100];
    const std::string core = P(MH_TARN_CORE);
    struct Case {
        std::function<int()> call;
        std::string line;
    };
    // The expected lines are built here, before any call runs, and hold the addresses of the
    // locals above; the lambdas capture those same locals by reference. Number bases differ by
    // argument: errnum 301 is printed as 0x12d, while buflen, cpno and ninstr are decimal. For
    // errmess the err value 11 equals the ten characters of "Data Abort" plus a terminator.
    std::vector<Case> cases = {
        {[&] { return v->open(MH_TARN_CORE, 0x8, nullptr, &hostif_, nullptr); },
         "RDI_OpenProc(mh=0x" + core + ", type=0x8, toolconf=0x" + P(nullptr) + ", hostif=0x" + P(&hostif_) +
             ", dbg_state=0x" + P(nullptr) + ") => err=160\n"},  // no driver for the core
        {[&] { return v->read(MH_TARN_CORE, 0x8000, buffer, &n, 0); },
         "RDI_Read(mh=0x" + core + ", source=0x8000, dest=0x" + P(buffer) +
             ", *nbytes=0x10, type=0) => err=166, *nbytes=0x10\n"},
        {[&] { return v->write(MH_TARN_CORE, buffer, 0x8000, &n, 2); },
         "RDI_Write(mh=0x" + core + ", source=0x" + P(buffer) +
             ", dest=0x8000, *nbytes=0x10, type=2) => err=166, *nbytes=0x10\n"},
        {[&] { return v->CPUread(MH_TARN_CORE, 0xFF, 0xF, regs); },
         "RDI_CPUread(mh=0x" + core + ", mode=0xff, mask=0xf, registerState=0x" + P(regs) + ") => err=166\n"},
        {[&] { return v->CPUwrite(MH_TARN_CORE, 0x13, 0x1, regs); },
         "RDI_CPUwrite(mh=0x" + core + ", mode=0x13, mask=0x1, registerState=0x" + P(regs) + ") => err=166\n"},
        {[&] { return v->CPread(MH_TARN_CORE, 15, 0x60, regs); },
         "RDI_CPread(mh=0x" + core + ", cpno=15, mask=0x60, buffer=0x" + P(regs) + ") => err=135\n"},
        {[&] { return v->CPwrite(MH_TARN_CORE, 14, 0x2, regs); },
         "RDI_CPwrite(mh=0x" + core + ", cpno=14, mask=0x2, buffer=0x" + P(regs) + ") => err=135\n"},
        {[&] { return v->setbreak(MH_TARN_CORE, 0x8000, 0x10, 0, nullptr, &handle); },
         "RDI_SetBreak(mh=0x" + core + ", address=0x8000, type=0x10, bound=0x0, thread=0x" + P(nullptr) +
             ", handle=0x" + P(&handle) + ") => err=160, *handle=0x" + P(nullptr) + "\n"},
        {[&] { return v->clearbreak(MH_TARN_CORE, nullptr); },
         "RDI_ClearBreak(mh=0x" + core + ", handle=0x" + P(nullptr) + ") => err=160\n"},
        {[&] { return v->setwatch(MH_TARN_CORE, 0x40, 7, 0x8, 0xFF, nullptr, &handle); },
         "RDI_SetWatch(mh=0x" + core + ", address=0x40, type=0x7, datatype=0x8, bound=0xff, thread=0x" + P(nullptr) +
             ", handle=0x" + P(&handle) + ") => err=160, *handle=0x" + P(nullptr) + "\n"},
        {[&] { return v->clearwatch(MH_TARN_CORE, nullptr); },
         "RDI_ClearWatch(mh=0x" + core + ", handle=0x" + P(nullptr) + ") => err=160\n"},
        {[&] { return v->execute(MH_AGENT, &mh, 1, &handle); },
         "RDI_Execute(agent=0x" + P(MH_AGENT) + ", mh=0x" + P(&mh) + ", stop_others=1, handle=0x" + P(&handle) +
             ") => err=160, *mh=0x" + core + ", *handle=0x" + P(nullptr) + "\n"},
        {[&] { return v->execute(MH_AGENT, &mh, 0, nullptr); },  // *mh printed as 0 without a handle pointer
         "RDI_Execute(agent=0x" + P(MH_AGENT) + ", mh=0x" + P(&mh) + ", stop_others=0, handle=0x" + P(nullptr) +
             ") => err=160, *mh=0x" + P(nullptr) + ", *handle=0x" + P(nullptr) + "\n"},
        {[&] { return v->step(MH_AGENT, &mh, 0, 3, &handle); },
         "RDI_Step(agent=0x" + P(MH_AGENT) + ", mh=0x" + P(&mh) + ", stop_others=0, ninstr=3, handle=0x" + P(&handle) +
             ") => err=254, *mh=0x" + core + ", *handle=0x" + P(nullptr) + "\n"},
        {[&] { return v->pointinquiry(MH_TARN_CORE, &address, 0, 0x4, &bound); },
         "RDI_PointInquiry(mh=0x" + core + ", address=0x" + P(&address) + ", type=0x0, datatype=0x4, bound=0x" +
             P(&bound) + ") => err=160\n"},
        {[&] { return v->errmess(MH_AGENT, text, sizeof text, 301); },
         "RDI_ErrMess(agent=0x" + P(MH_AGENT) + ", buf=0x" + P(text) +
             ", buflen=100, errnum=0x12d) => err=11, buf[]=\"Data Abort\"\n"},
        {[&] {
             std::memset(text, 'z', sizeof text);  // no text for 419: the unterminated buffer is not shown
             return v->errmess(MH_AGENT, text, sizeof text, 419);
         },
         "RDI_ErrMess(agent=0x" + P(MH_AGENT) + ", buf=0x" + P(text) +
             ", buflen=100, errnum=0x1a3) => err=0, buf[]=\"\"\n"},
        {[&] { return v->close(MH_KRX); }, "RDI_Close(mh=0x" + P(MH_KRX) + ") => err=0\n"},
    };
    // The return value is dropped because the err= part of the line already shows it. Equality,
    // not a search, also catches extra output, and EXPECT lets the remaining cases run after a
    // mismatch.
    for (const Case& c : cases) {
        g_log.clear();
        c.call();
        EXPECT_EQ(g_log, c.line);
    }
}

TEST_F(AgentLoggingTest, InfoLinesNameTheCodeAndShowTheArgumentsByKind) {
    // 0x55 differs from the level set in SetUp, so arg1=1 in the first line shows that the call
    // stored the current level there. It also shows that the part after => is formatted once the
    // call has returned.
    RDI_Word a1 = 0x55, a2 = 0;
    g_log.clear();
    tapagent_rdi.info(MH_TARN_CORE, RDIInfo_Log, &a1, &a2);  // kind 33: shown after the call only
    EXPECT_EQ(g_log,
              "RDI_Info(mh=0x" + P(MH_TARN_CORE) + ", type=RDIInfo_Log, arg1=, arg2=) => err=0, arg1=1, arg2=\n");
    g_log.clear();
    tapagent_rdi.info(MH_TARN_CORE, 11, &a1, &a2);  // not in the table
    EXPECT_EQ(g_log,
              "RDI_Info(mh=0x" + P(MH_TARN_CORE) + ", type=RDIInfo #11, arg1=, arg2=) => err=254, arg1=, arg2=\n");
    // Receive the print kinds of the two arguments. By the cases in InfoArgPrint below, 16 in a
    // kind shows the argument before the call, 32 shows it after, and the low four bits choose the
    // form. So 39 is 32 + 7, after only, and 55 is 32 + 16 + 7, both times.
    unsigned char k1 = 0, k2 = 0;
    EXPECT_EQ(InfoCodeName(7, &k1, &k2), "RDIInfo_Stopgate");
    EXPECT_EQ(InfoCodeName(3, &k1, &k2), "RDIInfo_MMU");
    EXPECT_EQ(InfoCodeName(1543, &k1, &k2), "RDITrace_Read");
    EXPECT_EQ(k1, 39);
    EXPECT_EQ(k2, 55);
    EXPECT_EQ(InfoCodeName(35331, &k1, &k2), "RDIInfo_CanDoGeneralPurpose");
    // Callers that want only the name may pass null for both kinds.
    EXPECT_EQ(InfoCodeName(5, nullptr, nullptr), "RDIInfo_SemiHosting");
    EXPECT_EQ(InfoCodeName(3, nullptr, nullptr), "RDIInfo_MMU");
}

TEST(InfoArgPrint, FormatsByKind) {
    int32_t word = -2;
    signed char letter = 'A';
    char buffer[64];
    struct Case {
        unsigned char kind;
        bool before;
        // Either the address of the value or the value itself cast to a pointer, depending on the
        // kind. Kinds 17, 18, 22 and 33 read through it, 21 prints the address, and 19, 20 and 23
        // take the pointer's own bits. Kind 20 keeps the low byte: 0x142 gives 0x42, which is 66
        // (B).
        const void* arg;
        std::string expected;
    } cases[] = {
        {17, true, &word, "-2"},
        {17, false, &word, ""},  // shown in the call line only
        {33, false, &word, "-2"},
        {18, true, &letter, "65 (A)"},
        {19, true, reinterpret_cast<const void*>(1234), "1234"},
        {20, true, reinterpret_cast<const void*>(0x142), "66 (B)"},
        {21, true, &word, "0x" + P(&word)},
        {23, true, reinterpret_cast<const void*>(0xABC), "<<abc>>"},
        {16 | 9, true, &word, "?"},
        {0, true, &word, ""},
        {22, true, "abcdefghi", "\"abcdefghi\""},
        {22, true, "abcdefghij", "\"abcdefghij...\""},  // ten characters or more end with dots
        {22, true, "abcdefghijklmno", "\"abcdefghij...\""},
        {22, true, "a\tb", "\"a< 9>b\""},
        {17, true, nullptr, "?"},
    };
    for (const Case& c : cases) {
        // The buffer is reused without clearing, so a case that expects an empty string also
        // checks that the function writes a terminator when it shows nothing.
        infoArgPrint(buffer, sizeof buffer, c.before, c.kind, c.arg);
        EXPECT_EQ(std::string(buffer), c.expected) << static_cast<int>(c.kind);
    }
}

TEST_F(AgentLoggingTest, DataDumpsOnlyAtLevelThree) {
    // Twenty bytes make five words, one more than the four that fit on a dump line, so the fifth
    // must start a second line with its own arrow.
    uint32_t words[5] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};
    unsigned n = 20;
    g_log.clear();
    tapagent_rdi.read(MH_TARN_CORE, 0, words, &n, 0);
    EXPECT_EQ(g_log.find("data="), std::string::npos);
    // The dump shows the caller's buffer even though the read is refused with 166, so the expected
    // words are the ones set above.
    Edge_Agent()->logLevel = 3;
    g_log.clear();
    tapagent_rdi.read(MH_TARN_CORE, 0, words, &n, 0);
    EXPECT_NE(g_log.find(" => err=166, *nbytes=0x14\n => data=0x11111111 0x22222222 0x33333333 0x44444444 \n => "
                         "0x55555555 \n"),
              std::string::npos)
        << g_log;
    g_log.clear();
    // A write dumps its data before the result, marked <=, while a read dumps after it, marked =>.
    tapagent_rdi.write(MH_TARN_CORE, words, 0, &n, 0);
    EXPECT_NE(g_log.find("type=0)\n <= 0x11111111 0x22222222 0x33333333 0x44444444 \n <= 0x55555555 \n => err=166"),
              std::string::npos)
        << g_log;
    n = 3;  // fewer than four bytes: only the line end
    g_log.clear();
    tapagent_rdi.read(MH_TARN_CORE, 0, words, &n, 0);
    EXPECT_NE(g_log.find(" => data=\n"), std::string::npos) << g_log;
    RDI_Word regs[2] = {0xA, 0xB};
    g_log.clear();
    // The number of words dumped follows the mask: 0x81 has bits 0 and 7 set, so two registers are
    // shown, exactly as many as regs holds.
    tapagent_rdi.CPUwrite(MH_TARN_CORE, 0xFF, 0x81, regs);
    EXPECT_NE(g_log.find(")\n <= 0x0000000a 0x0000000b \n => err=166\n"), std::string::npos) << g_log;
}

TEST_F(AgentLoggingTest, NothingIsLoggedWithoutLevelOrState) {
    Edge_Agent()->logLevel = 0;
    unsigned n = 4;
    uint32_t word = 0;
    tapagent_rdi.read(MH_TARN_CORE, 0, &word, &n, 0);
    tapagent_rdi.close(MH_KRX);
    EXPECT_EQ(g_log, "");
    DAD_ProtocolLogPrint(3, "forced %d\n", 1);  // level 3 always reaches the host
    EXPECT_EQ(g_log, "forced 1\n");
    // The state is kept aside and put back at the end, because TearDown frees whatever
    // Edge_Agent() holds.
    DAD_AgentState* state = Edge_Agent();
    Edge_Agent() = nullptr;
    g_log.clear();
    DAD_ProtocolLogPrint(3, "no state\n");
    EXPECT_EQ(g_log, "");
    Edge_Agent() = state;
}

TEST_F(AgentLoggingTest, CloseAgentLineIsWrittenBeforeTheStateGoes) {
    g_log.clear();
    EXPECT_EQ(tapagent_rdi.closeagent(MH_AGENT), 0);
    // The call returns 0, yet the line says Unknown: it is written before the state is freed, when
    // there is no result to print.
    EXPECT_EQ(g_log, "RDI_CloseAgent(agent=0x" + P(MH_AGENT) + ") => err=Unknown\n");
    EXPECT_EQ(Edge_Agent(), nullptr);
    Edge_Agent() = Edge_NewAgent(&hostif_);  // for TearDown
}

TEST_F(AgentLoggingTest, BusyAnswers) {
    // Only return codes matter in this test, so logging is off.
    Edge_Agent()->logLevel = 0;
    uint8_t buffer[4];
    unsigned n = 4;
    RDI_Word regs[1];
    RDI_ModuleHandle mh = MH_TARN_CORE;
    RDI_AgentHandle agent = nullptr;
    RDI_PointHandle handle = nullptr;
    const RDI_ProcVec* v = &tapagent_rdi;
    // While a proxy call is in progress.
    Edge_Agent()->exec.coreRunning = 0;
    // The function returns the flag's previous value: 0 when it is set here, 1 when it is cleared
    // at the end of this part.
    EXPECT_EQ(DLL_CallingRDIProxyFn(Edge_Agent(), 1), 0);
    EXPECT_EQ(v->openagent(&agent, 0, nullptr, &hostif_, nullptr), 171);
    EXPECT_EQ(v->open(MH_KRX, 0, nullptr, &hostif_, nullptr), 171);
    // The module is checked before the busy flag, so a request that can never work gets 254 even
    // during a proxy call.
    EXPECT_EQ(v->write(MH_KRX, buffer, 0, &n, 0), 254);  // trace modules hold no memory
    EXPECT_EQ(v->write(MH_TARN_CORE, buffer, 0, &n, 0), 171);
    EXPECT_EQ(v->execute(agent, &mh, 0, &handle), 171);
    EXPECT_EQ(v->step(agent, &mh, 0, 1, &handle), 171);
    EXPECT_EQ(v->read(MH_TARN_CORE, 0, buffer, &n, 0), 171);
    EXPECT_EQ(v->read(MH_KRX, 0, buffer, &n, 0), 254);  // 171 only for the core
    EXPECT_EQ(v->CPUread(MH_TARN_CORE, 0, 1, regs), 171);
    EXPECT_EQ(v->setbreak(MH_TARN_CORE, 0, 0, 0, nullptr, &handle), 171);
    EXPECT_EQ(v->close(MH_TARN_CORE), 171);
    // The refusal must leave the state alive, since the lines below go on using Edge_Agent().
    EXPECT_EQ(v->closeagent(agent), 171);
    EXPECT_EQ(DLL_CallingRDIProxyFn(Edge_Agent(), 0), 1);
    // While execute runs.
    Edge_Agent()->exec.executing = 1;
    EXPECT_EQ(v->openagent(&agent, 0, nullptr, &hostif_, nullptr), 166);
    EXPECT_EQ(v->open(MH_TARN_CORE, 0, nullptr, &hostif_, nullptr), 166);
    EXPECT_EQ(v->execute(agent, &mh, 0, &handle), 166);
    EXPECT_EQ(v->closeagent(agent), 166);
    // Cleared so that the answers below come from coreRunning alone.
    Edge_Agent()->exec.executing = 0;
    // While the core runs user code: memory and registers, KRX registers excepted.
    Edge_Agent()->exec.coreRunning = 1;
    EXPECT_EQ(v->read(MH_TARN_CORE, 0, buffer, &n, 0), 166);
    EXPECT_EQ(v->CPwrite(MH_TARN_CORE, 15, 1, regs), 135);  // no description comes before running
    EXPECT_EQ(v->CPUread(MH_KRX, 0, 1, regs), 160);         // allowed while running; no trace module is open
    // From the start of close processor until it holds the lock.
    Edge_Agent()->exec.closing = 1;
    // coreRunning is still 1 here, so closing has to yield 303 in spite of it.
    EXPECT_EQ(v->execute(agent, &mh, 0, &handle), 303);
    Edge_Agent()->exec.closing = 0;
    // Open processor of a handle the agent does not know.
    EXPECT_EQ(v->open(MH_MARLIN, 0, nullptr, &hostif_, nullptr), 160);
}

}  // namespace
