// A small trace capture library for the router's tests, built in several forms by compile
// definitions:
//   CAPTURE_VERSION      the RDI version it reports (151)
//   CAPTURE_CAPABILITY   the first word of its capability answer (16: it captures trace)
//   CAPTURE_NO_PROCVEC   leaves out WinRDI_GetRDIProcVec
//   CAPTURE_OWN_THREAD   raises trace-ready events from a thread of its own
//   CAPTURE_MODULES      the module count its agent reports (1; only one is ever filled in)
//   CAPTURE_SILENT_INFO  WinRDI_Info answers 0 to every code and fills in nothing
// Its agent reports one module ("TRACE"). Trace control (0x602): 0 and 1 stop and start,
// 2 raises a trace-ready event with state 3, 3 fails with its own error 300. Its log level is
// read and set with 0x800 and 0x801. What it was asked is kept in a record the tests read
// through CaptureTest_Record.
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/trace/tests/capture/test_capture.h"
#include "rdi/rdi.h"

#ifndef CAPTURE_VERSION
#define CAPTURE_VERSION 151
#endif
#ifndef CAPTURE_CAPABILITY
#define CAPTURE_CAPABILITY 16
#endif

#ifndef CAPTURE_MODULES
#define CAPTURE_MODULES 1
#endif

#define CAPTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CaptureTestRecord g_record;
RDITrace_ReadyProc g_ready = nullptr;
void* g_readyArg = nullptr;
int g_agent, g_module;  // their addresses are the handles

constexpr int kOwnError = 300;

void Raise(int state) {
    const auto handle = reinterpret_cast<RDI_ModuleHandle>(&g_module);
    if (g_ready != nullptr) g_ready(&handle, g_readyArg, state);
}

void RaiseReady(int state) {
#ifdef CAPTURE_OWN_THREAD
    // From a thread of the library's own, finished before the call returns.
    std::thread raiser([state] {
        g_record.raisedOnThread = 1;
        Raise(state);
    });
    raiser.join();
#else
    Raise(state);
#endif
}

int OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer, const RDI_HostIF*, RDI_DbgState*) {
    ++g_record.openAgentCalls;
    g_record.openType = type;
    if (agent != nullptr) *agent = reinterpret_cast<RDI_AgentHandle>(&g_agent);
    return g_record.openAgentResult;
}

int CloseAgent(RDI_AgentHandle agent) {
    ++g_record.closeAgentCalls;
    g_record.closedAgent = agent;
    return 0;
}

int Open(RDI_ModuleHandle mh, unsigned, RDI_ConfigPointer, const RDI_HostIF*, RDI_DbgState*) {
    ++g_record.openCalls;
    g_record.openedModule = mh;
    return g_record.openResult;
}

int Close(RDI_ModuleHandle mh) {
    ++g_record.closeCalls;
    g_record.closedModule = mh;
    return 0;
}

int Modules(RDI_Word* count, RDI_Word* list) {
    if (count == nullptr) return RDIError_BadValue;
    if (list != nullptr && *count >= 1) {
        auto* d = reinterpret_cast<RDI_ModuleDesc*>(list);
        *d = RDI_ModuleDesc{};
        std::memcpy(d->type, "TRACE", 5);
        std::memcpy(d->name, "Capture", 7);
        d->handle = reinterpret_cast<RDI_ModuleHandle>(&g_module);
    }
    *count = CAPTURE_MODULES;
    return 0;
}

int Control(RDI_Word* arg1) {
    if (arg1 == nullptr) return RDIError_BadValue;
    switch (*arg1) {
        case 0:
        case 1:
            g_record.tracing = static_cast<int>(*arg1);
            g_record.controlSequence[g_record.controlCount++ % 8] = 10 + static_cast<int>(*arg1);
            return 0;
        case 2:
            RaiseReady(3);
            return 0;
        default:
            return kOwnError;
    }
}

int Info(RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    g_record.lastInfoHandle = mh;
    g_record.lastInfoCode = code;
    switch (code) {
        case RDIInfo_Modules:
            return Modules(arg1, arg2);
        case RDIInfo_ErrorSeverity:
            if (arg2 != nullptr) *arg2 = 1;
            g_record.severityAsked = arg1 != nullptr ? *arg1 : 0;
            return 0;
        case RDITrace_Control:
            return Control(arg1);
        case RDITrace_SetReadyProc:
            g_ready = reinterpret_cast<RDITrace_ReadyProc>(arg1);
            g_readyArg = arg2;
            return 0;
        case RDIInfo_Log:
            if (arg1 != nullptr) *arg1 = g_record.logLevel;
            return 0;
        case RDIInfo_SetLog:
            if (arg1 != nullptr) g_record.logLevel = *arg1;
            return 0;
        case 0x608:
        case 0x609:
        case 0x60B:
            g_record.controlSequence[g_record.controlCount++ % 8] = static_cast<int>(code);
            return 0;
        default:
            return RDIError_UnimplementedMessage;
    }
}

int ErrMess(RDI_AgentHandle, char* buf, int buflen, int errnum) {
    if (buf == nullptr || buflen < 1) return 0;
    return std::snprintf(buf, static_cast<size_t>(buflen), "capture error %d", errnum) + 1;
}

RDI_ProcVec MakeCaptureVector() {
    RDI_ProcVec v{};
    std::strncpy(v.rditypename, "capture", sizeof v.rditypename);
    v.openagent = OpenAgent;
    v.closeagent = CloseAgent;
    v.open = Open;
    v.close = Close;
    v.info = Info;
    v.errmess = ErrMess;
    return v;
}
const RDI_ProcVec kCaptureVector = MakeCaptureVector();

}  // namespace

CAPTURE_EXPORT int WinRDI_Valid_RDI_DLL(void) { return 1; }
CAPTURE_EXPORT void WinRDI_SetVersion(int version) { g_record.versionSet = version; }
CAPTURE_EXPORT int WinRDI_GetVersion(void) { return CAPTURE_VERSION; }
#ifndef CAPTURE_NO_PROCVEC
CAPTURE_EXPORT const RDI_ProcVec* WinRDI_GetRDIProcVec(void) { return &kCaptureVector; }
#endif
CAPTURE_EXPORT int WinRDI_Initialise(void*, RDI_ConfigPointer) { return 1; }
CAPTURE_EXPORT int WinRDI_Info(RDI_ConfigPointer, unsigned code, void* arg1, void* arg2) {
#ifdef CAPTURE_SILENT_INFO
    return 0;
#endif
    if (code == WinRDIInfo_ControllerCapabilities) {
        if (arg1 != nullptr) std::memcpy(&g_record.controllerCapabilities, arg1, sizeof(uint32_t));
        return 0;
    }
    if (code == WinRDIInfo_TargetCapabilities) {
        const uint32_t words[2] = {CAPTURE_CAPABILITY, 0};
        if (arg1 != nullptr) std::memcpy(arg1, &words[0], sizeof(uint32_t));
        if (arg2 != nullptr) std::memcpy(arg2, &words[1], sizeof(uint32_t));
        return 0;
    }
    return RDIError_UnimplementedMessage;
}
CAPTURE_EXPORT CaptureTestRecord* CaptureTest_Record(void) { return &g_record; }
