// The trace router between a debugger's vector, a fake run control and the test capture
// libraries built beside this test (loaded for real, by path).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/trace/tests/capture/test_capture.h"
#include "agent/trace/trace_errors.h"
#include "agent/trace/trace_router.h"

namespace {

using namespace trace_router;

// ---- a fake run control (the agent) ----

struct RunControlFake {
    int closeAgentCalls = 0;
    int openCalls = 0, closeCalls = 0;
    RDI_ModuleHandle lastOpened = nullptr, lastClosed = nullptr;
    std::vector<unsigned> infoCodes;
    RDI_Word logLevel = 0;
    // The status RcCPURead answers; the register value is written whatever the status is.
    int cpuReadResult = 0;
    // The answer to codes that RcInfo's switch does not name. Setting it to 300 turns such a call
    // into an error in run control's own numbering.
    int infoResult = RDIError_UnimplementedMessage;
    RDI_Word severityAsked = 0;
    // Filled in by the register function that SetUp puts in the router's services. A test calls it
    // to play an agent that yields.
    WinRDI_YieldProc yield = nullptr;  // what the agent's long operations would call
    void* yieldArg = nullptr;
};
// The RDI functions below have no argument for test data, so they record into this global, which
// SetUp resets.
RunControlFake g_rc;

int RcOpenAgent(RDI_AgentHandle* agent, unsigned, RDI_ConfigPointer, const RDI_HostIF*, RDI_DbgState*) {
    if (agent != nullptr) *agent = MH_AGENT;
    return 0;
}
int RcCloseAgent(RDI_AgentHandle) {
    ++g_rc.closeAgentCalls;
    return 0;
}
int RcOpen(RDI_ModuleHandle mh, unsigned, RDI_ConfigPointer, const RDI_HostIF*, RDI_DbgState*) {
    ++g_rc.openCalls;
    g_rc.lastOpened = mh;
    return 0;
}
int RcClose(RDI_ModuleHandle mh) {
    ++g_rc.closeCalls;
    g_rc.lastClosed = mh;
    return 0;
}
int RcCPURead(RDI_ModuleHandle, unsigned, uint32_t, RDI_Word* state) {
    if (state != nullptr) state[0] = 0x1234;
    return g_rc.cpuReadResult;
}
// Declared ahead of its definition because RcInfo hands out its address, while the vector itself
// is built from RcInfo.
extern const RDI_ProcVec kRcWhilstExecuting;
int RcInfo(RDI_ModuleHandle, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    g_rc.infoCodes.push_back(code);
    switch (code) {
        case RDIInfo_AllowedWhilstExecuting:
            *reinterpret_cast<const RDI_ProcVec**>(arg1) = &kRcWhilstExecuting;
            return 0;
        // The number comes in through the first argument and the severity goes out through the
        // second. The answer 3 differs from the capture's 1 and the router's 2, so a test can tell
        // which party replied.
        case RDIInfo_ErrorSeverity:
            g_rc.severityAsked = *arg1;
            *arg2 = 3;
            return 0;
        case RDIInfo_Log:
            *arg1 = g_rc.logLevel;
            return 0;
        case RDIInfo_SetLog:
            g_rc.logLevel = *arg1;
            return 0;
        // Both succeed so that the router goes on to the capture's half of the sequence; infoCodes
        // keeps what was asked.
        case 0x609:
        case 0x60A:
            return 0;
        default:
            return g_rc.infoResult;
    }
}
int RcErrMess(RDI_AgentHandle, char* buf, int buflen, int errnum) {
    // snprintf leaves the terminator out of its count, so 1 is added: "agent error 300" gives 15 +
    // 1 = 16.
    return std::snprintf(buf, static_cast<size_t>(buflen), "agent error %d", errnum) + 1;
}

RDI_ProcVec MakeRunControlVector() {
    RDI_ProcVec v{};
    // strncpy fills the rest of the name with zeros, and slots not assigned below stay null from
    // the value initialisation.
    std::strncpy(v.rditypename, "tapagent", sizeof v.rditypename);
    v.openagent = RcOpenAgent;
    v.closeagent = RcCloseAgent;
    v.open = RcOpen;
    v.close = RcClose;
    v.CPUread = RcCPURead;
    v.info = RcInfo;
    v.errmess = RcErrMess;
    return v;
}
const RDI_ProcVec kRunControlVector = MakeRunControlVector();
RDI_ProcVec MakeRcWhilstExecuting() {
    // Just CPUread and info are set. The router's answer is expected to leave out slots that are
    // null here even where its own vector has them.
    RDI_ProcVec v{};
    std::strncpy(v.rditypename, "", sizeof v.rditypename);
    v.CPUread = RcCPURead;
    v.info = RcInfo;
    return v;
}
const RDI_ProcVec kRcWhilstExecuting = MakeRcWhilstExecuting();

// ---- the router's vector, as the library edge builds it ----

TraceRouter* g_router = nullptr;

// The debugger's calls carry no router pointer, so these wrappers take it from g_router. SetUp
// must set that before a call goes through the vector.
int TrOpenAgent(RDI_AgentHandle* a, unsigned t, RDI_ConfigPointer c, const RDI_HostIF* h, RDI_DbgState* d) {
    return tr_OpenAgentProc(g_router, a, t, c, h, d);
}
int TrCloseAgent(RDI_AgentHandle a) { return tr_CloseAgentProc(g_router, a); }
int TrOpen(RDI_ModuleHandle mh, unsigned t, RDI_ConfigPointer c, const RDI_HostIF* h, RDI_DbgState* d) {
    return tr_OpenProc(g_router, mh, t, c, h, d);
}
int TrClose(RDI_ModuleHandle mh) { return tr_CloseProc(g_router, mh); }
int TrCPURead(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* s) {
    return tr_CPUReadProc(g_router, mh, mode, mask, s);
}
int TrInfo(RDI_ModuleHandle mh, unsigned code, RDI_Word* a1, RDI_Word* a2) {
    return tr_InfoProc(g_router, mh, code, a1, a2);
}
int TrErrMess(RDI_AgentHandle a, char* b, int n, int e) { return tr_ErrMessProc(g_router, a, b, n, e); }

RDI_ProcVec MakeTraceVector() {
    RDI_ProcVec v{};
    std::strncpy(v.rditypename, "trace", sizeof v.rditypename);
    v.openagent = TrOpenAgent;
    v.closeagent = TrCloseAgent;
    v.open = TrOpen;
    v.close = TrClose;
    v.CPUread = TrCPURead;
    v.info = TrInfo;
    v.errmess = TrErrMess;
    return v;
}
// The vector that a successful start puts in the debugger's table; tests recognise it by its name
// and its function addresses.
const RDI_ProcVec kTraceVector = MakeTraceVector();

// ---- the debugger ----

struct ReadyEvent {
    RDI_ModuleHandle handle;
    void* arg;
    int state;
    std::thread::id thread;
};
std::vector<ReadyEvent> g_ready;
void DebuggerReady(const RDI_ModuleHandle* handle, void* arg, int state) {
    // Keeps the handle's value rather than the pointer, and the id of the calling thread, which
    // the relay test compares with its own.
    g_ready.push_back({*handle, arg, state, std::this_thread::get_id()});
}
int g_debuggerYields = 0;
void DebuggerYield(void*) { ++g_debuggerYields; }
std::vector<std::string> g_shown;

// Plays the debugger. hostVector is the table it calls through; a start hands its address to the
// router, which replaces the contents in place and puts them back on close. Tests call through
// hostVector rather than the router directly, so they also see which vector is installed.
class TraceRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_rc = RunControlFake{};
        g_ready.clear();
        g_shown.clear();
        g_debuggerYields = 0;
        g_router = &router;
        // The members are given by position: the version number the capture library will be told,
        // the registration of the agent's yield callback, and the display of a message to the
        // user. The last two just record into globals.
        router.services = TraceRouterServices{[] { return 151; },
                                              [](WinRDI_YieldProc proc, void* arg) {
                                                  g_rc.yield = proc;
                                                  g_rc.yieldArg = arg;
                                              },
                                              [](const RDI_HostIF*, const char* text) { g_shown.emplace_back(text); }};
        router.routerVector = &kTraceVector;
        hostVector = kRunControlVector;
        std::memset(&before, 0, sizeof before);
        // A byte copy, because the restored vector is compared with memcmp, and plain assignment
        // need not carry over padding bytes.
        std::memcpy(&before, &hostVector, sizeof hostVector);
    }
    void TearDown() override {
        // While the router is active this goes through TrCloseAgent and ends the session before
        // the members it was given by address are destroyed. A test that has already closed must
        // not close run control a second time.
        if (tri_IsTraceRouterInitialised(&router)) hostVector.closeagent(MH_AGENT);
    }

    int Start(const char* library) {
        // The members go by position. The 5 is what the capture library later reports as
        // controllerCapabilities, and hostVector is passed by address so that it can be rewritten.
        const TraceRouterInitBlock block{library, &hostVector, DebuggerYield, nullptr, nullptr, 5,      MH_AGENT,
                                         MH_KRX,  &agent,      nullptr,       0,       &hostif, nullptr};
        return TraceRouter_Initialise(&router, &block);
    }
    CaptureTestRecord* Capture() {
        // Looked up on each call instead of being kept, because closing unloads the library and a
        // test may start another one. The answer is null if the export is not found.
        auto get = router.slots[kTraceCaptureSlot].library.SymbolAs<CaptureTest_Record_Proc>("CaptureTest_Record");
        return get != nullptr ? get() : nullptr;
    }
    // The debugger calls through the vector it holds.
    int Info(unsigned code, RDI_Word* a1, RDI_Word* a2 = nullptr, RDI_ModuleHandle mh = MH_TARN_CORE) {
        return hostVector.info(mh, code, a1, a2);
    }
    std::string ErrMess(int number, int length = 200) {
        std::vector<char> buffer(static_cast<size_t>(length), '#');
        // A positive count means that a text was written. The string ends at the first zero byte,
        // so the router must terminate the text within length bytes, even when it has to cut it
        // short.
        const int n = hostVector.errmess(MH_AGENT, buffer.data(), length, number);
        return n > 0 ? std::string(buffer.data()) : std::string("(none)");
    }

    TraceRouter router;
    RDI_ProcVec hostVector{};
    RDI_ProcVec before{};
    RDI_AgentHandle agent = MH_AGENT;
    RDI_HostIF hostif{};
};

// ---- error numbering ----

TEST(TraceRouterErrors, EachPartyKeepsItsOwnRange) {
    struct Case {
        int number;
        Party party;
        int own;
    };
    // The router's own numbers are 256 to 355. Capture errors are moved up by 100 into 356 to
    // 1379, and run control errors by 1124 into 1380 and up: 400 - 100 and 1424 - 1124 both give
    // back 300. The cases take both ends of the first two ranges and the start of the third.
    const Case cases[] = {{256, Party::kRouter, 256},         {355, Party::kRouter, 355},
                          {356, Party::kTraceCapture, 256},   {400, Party::kTraceCapture, 300},
                          {1379, Party::kTraceCapture, 1279}, {1380, Party::kRunControl, 256},
                          {1424, Party::kRunControl, 300}};
    for (const Case& c : cases) {
        const ResolvedError e = tri_ResolveGenericTargetError(c.number);
        EXPECT_EQ(e.party, c.party) << c.number;
        EXPECT_EQ(e.number, c.own) << c.number;
    }
    EXPECT_EQ(FromTraceCapture(300), 400);
    EXPECT_EQ(FromRunControl(300), 1424);
    // Numbers below 256 are common to the parties and pass unchanged, so they no longer tell who
    // raised them.
    EXPECT_EQ(FromTraceCapture(12), 12);
    EXPECT_EQ(FromRunControl(12), 12);
}

TEST_F(TraceRouterTest, PartyErrorsReachTheDebuggerInTheirRangesAndFindTheirTexts) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    RDI_Word failing = 3;  // the capture's own error 300
    // The capture's 300 reaches the debugger as 300 + 100 = 400.
    EXPECT_EQ(Info(RDITrace_Control, &failing), 400);
    g_rc.cpuReadResult = 300;
    RDI_Word value = 0;
    // The same 300 from run control becomes 300 + 1124 = 1424, so the two cannot be confused.
    EXPECT_EQ(hostVector.CPUread(MH_TARN_CORE, 0, 1, &value), 1424);
    g_rc.cpuReadResult = 12;
    EXPECT_EQ(hostVector.CPUread(MH_TARN_CORE, 0, 1, &value), 12);

    EXPECT_EQ(ErrMess(265), "Trace capture configuration method is incompatible.");
    // Six bytes hold five characters and the terminator.
    EXPECT_EQ(ErrMess(265, 6), "Trace");
    // In the router's range but without a text of its own, so it gets the general one.
    EXPECT_EQ(ErrMess(300), "Unknown error in trace router.");
    EXPECT_EQ(ErrMess(400), "capture error 300");
    EXPECT_EQ(ErrMess(1424), "agent error 300");
    // Below the parties' ranges nobody supplies a text, and the count is not positive.
    EXPECT_EQ(ErrMess(12), "(none)");

    // Info 58 asks the party the number came from, with its own number.
    RDI_Word number = 400, severity = 0;
    EXPECT_EQ(Info(RDIInfo_ErrorSeverity, &number, &severity), 0);
    EXPECT_EQ(Capture()->severityAsked, 300u);
    EXPECT_EQ(severity, 1u);
    number = 1424;
    EXPECT_EQ(Info(RDIInfo_ErrorSeverity, &number, &severity), 0);
    EXPECT_EQ(g_rc.severityAsked, 300u);
    EXPECT_EQ(severity, 3u);
    // A number in the router's own range is answered by the router, with severity 2.
    number = 260;
    EXPECT_EQ(Info(RDIInfo_ErrorSeverity, &number, &severity), 0);
    EXPECT_EQ(severity, 2u);
    // Without a number there is nothing to look up; the call is refused instead of reading through
    // the null pointer.
    EXPECT_EQ(Info(RDIInfo_ErrorSeverity, nullptr, &severity), RDIError_BadValue);
}

// ---- start, vector and close ----

TEST_F(TraceRouterTest, HostVectorIsTheRoutersWhileActiveAndComesBackByteForByte) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    EXPECT_STREQ(hostVector.rditypename, "trace");
    EXPECT_EQ(hostVector.info, &TrInfo);
    CaptureTestRecord* capture = Capture();
    ASSERT_NE(capture, nullptr);
    // The 151 is what the services' version function answered.
    EXPECT_EQ(capture->versionSet, 151);
    EXPECT_EQ(capture->controllerCapabilities, 5u);
    EXPECT_EQ(capture->openAgentCalls, 1);
    EXPECT_EQ(capture->openType & RDIOpen_Reopen, 0u) << "the agent is already open: a fresh open";
    EXPECT_EQ(g_rc.closeAgentCalls, 0);

    // The capture pointer came from the loaded library, so it must not be used after this close.
    EXPECT_EQ(hostVector.closeagent(MH_AGENT), 0);
    EXPECT_EQ(g_rc.closeAgentCalls, 1);
    EXPECT_EQ(std::memcmp(&hostVector, &before, sizeof(RDI_ProcVec)), 0)
        << "every byte of the 64-bit vector (" << sizeof(RDI_ProcVec) << " bytes) comes back";
    EXPECT_FALSE(tri_IsTraceRouterInitialised(&router));
    EXPECT_EQ(tri_IsControlLibraryLoaded(&router, kTraceCaptureSlot), 0) << "closing unloads the capture library";
}

// One library the router must turn down, with the error number and the text expected for it. The
// test checks that the number maps to the text and that the text, followed by the path, is what
// the user sees.
struct RefusedLibrary {
    const char* label;
    const char* path;
    int error;
    const char* text;
};

// Inherits the whole debugger setup, so each refused library starts from a fresh router and an
// untouched vector.
class TraceRouterRefusal : public TraceRouterTest, public ::testing::WithParamInterface<RefusedLibrary> {};

TEST_P(TraceRouterRefusal, IsShownAndLeavesRunControlAlone) {
    const RefusedLibrary& c = GetParam();
    // The router still becomes active, with its capture slot empty, so the debugger can work
    // without trace.
    EXPECT_EQ(Start(c.path), 0) << "a refused capture library does not fail the open";
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0], std::string(c.text) + " (" + c.path + ")") << "the text names the library";
    EXPECT_EQ(tri_GetDLLErrorStringForNum(c.error), std::string(c.text));
    EXPECT_EQ(tri_GetLibraryProcVector(&router, kTraceCaptureSlot), nullptr);
    EXPECT_EQ(tri_IsControlLibraryLoaded(&router, kTraceCaptureSlot), 0);
    // Run control still answers through the router; capture-only codes have no vector.
    RDI_Word value = 0;
    EXPECT_EQ(hostVector.CPUread(MH_TARN_CORE, 0, 1, &value), 0);
    EXPECT_EQ(value, 0x1234u);
    RDI_Word extent = 0;
    // This code belongs to the capture side alone. It is not passed on to run control, whose
    // answer here would have been RDIError_UnimplementedMessage.
    EXPECT_EQ(Info(RDITrace_BufferExtent, &extent), kNoVector);
    EXPECT_EQ(hostVector.closeagent(MH_AGENT), 0);
    EXPECT_EQ(std::memcmp(&hostVector, &before, sizeof(RDI_ProcVec)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, TraceRouterRefusal,
    ::testing::Values(RefusedLibrary{"Missing", "/nonexistent/libcapture.so", kTraceCaptureNotLoaded,
                                     "Trace capture library could not be loaded."},
                      RefusedLibrary{"Relative", "libpp_capture_good.so", kTraceCaptureNotLoaded,
                                     "Trace capture library could not be loaded."},
                      RefusedLibrary{"NoVectorExport", PP_CAPTURE_NO_PROCVEC, kTraceCaptureInvalid,
                                     "Trace capture library was invalid."},
                      RefusedLibrary{"Version150", PP_CAPTURE_VERSION150, kTraceCaptureVersion,
                                     "Trace capture RDI version is not compatible."},
                      // A module count no agent has: refused when its agent opens, never allocated.
                      RefusedLibrary{"AbsurdModuleCount", PP_CAPTURE_MANY_MODULES, kTraceCaptureInvalid,
                                     "Trace capture library was invalid."}),
    [](const ::testing::TestParamInfo<RefusedLibrary>& i) { return std::string(i.param.label); });

// A library that does not say it captures trace (its capability word is 0, or it answers 0 to
// every WinRDI_Info code and fills in nothing) is still taken: only the exports are required.
TEST_F(TraceRouterTest, LibrariesThatDoNotReportTheirCapabilitiesAreTaken) {
    for (const char* library : {PP_CAPTURE_NO_TRACE, PP_CAPTURE_SILENT_INFO}) {
        SCOPED_TRACE(library);
        // Both passes use the same router, so a message from the first library must not count
        // against the second.
        g_shown.clear();
        ASSERT_EQ(Start(library), 0);
        // The streamed text is evaluated only if the expectation fails, so front() is not called
        // on an empty vector.
        EXPECT_TRUE(g_shown.empty()) << g_shown.front();
        EXPECT_NE(tri_GetLibraryProcVector(&router, kTraceCaptureSlot), nullptr);
        RDI_Word on = 1;
        EXPECT_EQ(Info(RDITrace_Control, &on, nullptr, MH_KRX), 0);
        EXPECT_EQ(Capture()->tracing, 1);
        // Ends this session so that the next pass can start the router with the other library.
        EXPECT_EQ(hostVector.closeagent(MH_AGENT), 0);
    }
}

TEST_F(TraceRouterTest, KRXModuleOpensOnBothSidesAndAFailedCaptureOpenClosesItAgain) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    CaptureTestRecord* capture = Capture();
    // Opening the core reaches run control but leaves the capture library's open count at zero.
    EXPECT_EQ(hostVector.open(MH_TARN_CORE, 0, nullptr, &hostif, nullptr), 0);
    EXPECT_EQ(capture->openCalls, 0) << "only the trace macrocell's module opens the capture side";
    EXPECT_EQ(hostVector.open(MH_KRX, 0, nullptr, &hostif, nullptr), 0);
    EXPECT_EQ(capture->openCalls, 1);
    EXPECT_NE(capture->openedModule, nullptr) << "the capture module its agent reported";
    EXPECT_EQ(hostVector.close(MH_KRX), 0);
    EXPECT_EQ(capture->closeCalls, 1);
    // The close must use the capture's own module handle, the one given at open, and not the
    // debugger's MH_KRX.
    EXPECT_EQ(capture->closedModule, capture->openedModule);

    // Makes the capture's next open fail with its error 300. Run control's half has succeeded by
    // then and has to be undone, or the module would stay open on one side after the debugger was
    // told that the open failed.
    capture->openResult = 300;
    const int closesBefore = g_rc.closeCalls;
    EXPECT_EQ(hostVector.open(MH_KRX, 0, nullptr, &hostif, nullptr), 400);
    // Compared with the count taken just before, because the successful open above has already
    // been closed once.
    EXPECT_EQ(g_rc.closeCalls, closesBefore + 1);
    EXPECT_EQ(g_rc.lastClosed, MH_KRX) << "run control's half of the module is closed again";
}

// ---- info routing ----

TEST_F(TraceRouterTest, TraceEnableRaisesItsEventAndCapturesOwnCodesGoThere) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    int marker = 0;
    // The callback and its argument travel in the two word pointers of the info call. Info's
    // default handle, MH_TARN_CORE, is the one the events must carry later; marker only lends a
    // recognisable address.
    ASSERT_EQ(
        Info(RDITrace_SetReadyProc, reinterpret_cast<RDI_Word*>(&DebuggerReady), reinterpret_cast<RDI_Word*>(&marker)),
        0);
    CaptureTestRecord* capture = Capture();
    RDI_Word on = 1, off = 0, other = 5;
    EXPECT_EQ(Info(RDITrace_Control, &on), 0);
    EXPECT_EQ(capture->tracing, 1);
    ASSERT_EQ(g_ready.size(), 1u);
    EXPECT_EQ(g_ready[0].state, 1);
    EXPECT_EQ(g_ready[0].arg, &marker);
    EXPECT_EQ(g_ready[0].handle, MH_TARN_CORE) << "the handle the callback was registered for";
    EXPECT_EQ(Info(RDITrace_Control, &off), 0);
    EXPECT_EQ(capture->tracing, 0);
    ASSERT_EQ(g_ready.size(), 2u);
    EXPECT_EQ(g_ready[1].state, 2);
    // A control value that is refused raises no event, so the count stays at two.
    EXPECT_EQ(Info(RDITrace_Control, &other), RDIError_UnimplementedMessage);
    EXPECT_EQ(g_ready.size(), 2u);

    // 0x609: run control, then the capture's 0x608 and 0x609; 0x600: run control's 0x60A, the capture's 0x60B.
    capture->controlCount = 0;
    RDI_Word a = 0;
    EXPECT_EQ(Info(0x609, &a), 0);
    EXPECT_EQ(Info(RDIInfo_Trace, &a), 0);
    // The count was set back to zero so that the start and stop made earlier in this test do not
    // stand in front of these three.
    EXPECT_EQ(std::vector<int>(capture->controlSequence, capture->controlSequence + 3),
              (std::vector<int>{0x608, 0x609, 0x60B}));
    // The last code run control saw, sent by the second of the two calls; the order within each
    // pair is not visible from the two separate records.
    EXPECT_EQ(g_rc.infoCodes.back(), 0x60Au);
    // Anything else goes to run control.
    g_rc.infoResult = 300;
    // 300 + 1124 again: info errors are renumbered like those of the other calls.
    EXPECT_EQ(Info(RDIInfo_Target, &a), 1424);
}

TEST_F(TraceRouterTest, LogLevelIsSplitBetweenTheParties) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    // The low byte, 3, goes to run control and the next byte, 1, to the capture. The 2 above them
    // reaches neither party's level but is still there when the level is read back.
    RDI_Word set = 0x020103;
    EXPECT_EQ(Info(RDIInfo_SetLog, &set), 0);
    EXPECT_EQ(Capture()->logLevel, 1u);
    EXPECT_EQ(g_rc.logLevel, 3u);
    RDI_Word level = 0;
    EXPECT_EQ(Info(RDIInfo_Log, &level), 0);
    EXPECT_EQ(level, 0x20103u);
}

TEST_F(TraceRouterTest, WhilstExecutingVectorOffersTheRoutersSlotsThatRunControlOffers) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    const RDI_ProcVec* answer = nullptr;
    // The answer is a pointer to a vector, written through the word argument, hence the cast of
    // its address.
    ASSERT_EQ(Info(RDIInfo_AllowedWhilstExecuting, reinterpret_cast<RDI_Word*>(&answer)), 0);
    ASSERT_NE(answer, nullptr);
    // The router's function rather than RcCPURead, so calls made while the core runs still have
    // their errors renumbered.
    EXPECT_EQ(answer->CPUread, &TrCPURead);
    EXPECT_EQ(answer->info, &TrInfo);
    // The router's full vector has both open and errmess, but run control does not offer them
    // during execution, so the answer leaves them null.
    EXPECT_EQ(answer->open, nullptr);
    EXPECT_EQ(answer->errmess, nullptr);
    EXPECT_STREQ(answer->rditypename, "");
}

// ---- trace-ready relay and yield ----

TEST_F(TraceRouterTest, ReadyEventFromTheCapturesThreadReachesTheDebuggerOnItsOwnThread) {
    ASSERT_EQ(Start(PP_CAPTURE_OWN_THREAD), 0);
    ASSERT_EQ(Info(RDITrace_SetReadyProc, reinterpret_cast<RDI_Word*>(&DebuggerReady), nullptr), 0);
    RDI_Word raise = 2;
    EXPECT_EQ(Info(RDITrace_Control, &raise), 0);
    // The library reports that it raised the event on a thread of its own; without that, the
    // thread check below would prove nothing.
    EXPECT_EQ(Capture()->raisedOnThread, 1);
    ASSERT_EQ(g_ready.size(), 1u) << "delivered at the end of the call";
    EXPECT_EQ(g_ready[0].state, 3);
    EXPECT_EQ(g_ready[0].thread, std::this_thread::get_id());

    // An event raised between calls waits for the next call (or yield) of the debugger's thread.
    std::thread([&] { tri_TraceReadyProc(nullptr, &router, 7); }).join();
    // The raising thread has been joined, so the vector can be read without a race. The event is
    // held by the router and not yet delivered.
    EXPECT_EQ(g_ready.size(), 1u);
    ASSERT_NE(g_rc.yield, nullptr);
    // Yield serves as a delivery point as well: it runs on the debugger's thread, hands over the
    // waiting event and then calls the debugger's own callback.
    g_rc.yield(g_rc.yieldArg);  // the agent yields during a long operation
    EXPECT_EQ(g_debuggerYields, 1) << "the debugger's own yield still runs";
    ASSERT_EQ(g_ready.size(), 2u);
    EXPECT_EQ(g_ready[1].state, 7);
    EXPECT_EQ(g_ready[1].thread, std::this_thread::get_id());
}

TEST_F(TraceRouterTest, YieldCallbackIsTheRoutersWhileActiveAndTheDebuggersAfter) {
    ASSERT_EQ(Start(PP_CAPTURE_GOOD), 0);
    // Starting the router has already put its own callback in the agent's place for the
    // debugger's.
    EXPECT_NE(g_rc.yield, &DebuggerYield);
    // DebuggerYield ignores its argument; the address is passed so that the check after the close
    // can recognise it.
    TraceRouter_RegisterYieldCallback(&router, DebuggerYield, &g_debuggerYields);
    EXPECT_NE(g_rc.yield, &DebuggerYield) << "the router keeps it while active";
    // The agent calls the router's callback, which passes the call on to the newly registered one.
    g_rc.yield(g_rc.yieldArg);
    EXPECT_EQ(g_debuggerYields, 1);
    EXPECT_EQ(hostVector.closeagent(MH_AGENT), 0);
    EXPECT_EQ(g_rc.yield, &DebuggerYield) << "close gives the debugger's callback back to the agent";
    // The argument comes back with the function, and both are the pair registered last, not the
    // one given at the start.
    EXPECT_EQ(g_rc.yieldArg, &g_debuggerYields);
    TraceRouter_RegisterYieldCallback(&router, nullptr, nullptr);
    EXPECT_EQ(g_rc.yield, nullptr) << "inactive: straight to run control";
}

}  // namespace
