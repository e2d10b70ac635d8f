// The trace router: puts a trace capture library beside the agent as if the two were one debug
// target. Once started it overwrites the RDI vector the debugger holds (the agent's exported
// one) with the router's own vector; every RDI call then reaches the router, which sends
// run-control calls to the agent's saved procedures (slot 0), trace calls to the capture
// library (slot 1) and some to both, keeping the parties' error numbers apart
// (trace_errors.h). Trace-ready events the capture library raises, from any thread, reach the
// debugger's callback on the debugger's own thread.
//
// The router works on a TraceRouter record that its caller owns; the library edge keeps the
// process's one record and the router's RDI vector, whose slots call the tr_ procedures below.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dynlib.h"
#include "platform/th_utils.h"
#include "rdi/rdi.h"

// The block by which the agent's open agent starts the router.
struct TraceRouterInitBlock {
    const char* libraryName;          // 1: the trace capture library (an absolute path)
    RDI_ProcVec* agentVector;         // 2: the vector the debugger got from WinRDI_GetRDIProcVec
    WinRDI_YieldProc yield;           // 3: the debugger's yield callback
    void* yieldArg;                   // 4: its argument
    void* parentWindow;               // 5
    uint32_t capabilities;            // 6: the controller capabilities
    RDI_AgentHandle runControlAgent;  // 7
    RDI_ModuleHandle runControlKRX;   // 8: the agent's trace-macrocell module
    RDI_AgentHandle* agentOut;        // 9: where the opened agent handle goes
    RDI_ConfigPointer toolconf;       // 10
    unsigned openType;                // 11
    const RDI_HostIF* hostif;         // 12
    RDI_DbgState* dbgState;           // 13
};

// What the agent library gives its router; every slot is called on the debugger's thread.
struct TraceRouterServices {
    // The agent's RDI version (its WinRDI_GetVersion); a capture library must report the same.
    int (*agentVersion)();
    // Stores the yield callback that the agent's long operations call (the run control's own).
    void (*registerRunControlYield)(WinRDI_YieldProc proc, void* arg);
    // Shows text in a box with caption "Error" and the exclamation icon through hostif (which
    // may be null: then nothing is shown).
    void (*showError)(const RDI_HostIF* hostif, const char* text);
};

// Trace info codes the router routes by number; the meaning of those without an RDI name
// belongs to the parties.
enum TraceInfoCode : unsigned {
    kTraceInfo = RDIInfo_Trace,                  // 0x600
    kTraceControl = RDITrace_Control,            // 0x602: 0 stop, 1 start, 2 and 3 the capture's
    kTraceSetReadyProc = RDITrace_SetReadyProc,  // 0x606
    kTraceCode608 = 0x608,                       // the capture's part of 0x609
    kTraceCode609 = 0x609,                       // both parties
    kTraceRunControlPart = 0x60A,                // run control's part of 0x600 (and of 51)
    kTraceCapturePart = 0x60B,                   // the capture's part of 0x600 (and of 51)
    kTraceGetLogLevel = RDIInfo_Log,             // 0x800
    kTraceSetLogLevel = RDIInfo_SetLog,          // 0x801
};

inline constexpr int kTraceRouterVersion = 151;
inline constexpr size_t kTraceLibraryNameMax = 255;
// The capability a capture library reports (first word of WinRDIInfo_TargetCapabilities).
inline constexpr uint32_t kTraceCaptureCapability = RDICapability_TraceCapture;

enum TraceRouterSlot : int { kRunControlSlot = 0, kTraceCaptureSlot = 1, kTraceRouterSlots = 2 };

struct TraceLibrarySlot {
    RDI_ProcVec vector{};
    bool present = false;
    pp::DynamicLibrary library;  // not loaded for run control (the agent itself)
};

struct TraceRouter;

// The yield callback the router registers with the agent while it is active.
struct TraceYieldRecord {
    WinRDI_YieldProc proc = nullptr;
    void* arg = nullptr;
    bool active = false;
    TraceRouter* router = nullptr;
};

struct TraceRouter {
    TraceRouterServices services{};
    const RDI_ProcVec* routerVector = nullptr;  // the router's own vector (traceRDI)

    std::string captureName;
    RDI_ProcVec* agentVector = nullptr;  // the debugger's vector, overwritten while active
    RDI_ProcVec savedAgentVector{};      // its contents before
    TraceLibrarySlot slots[kTraceRouterSlots];
    uint32_t capabilities = 0;
    bool initialised = false;

    RDI_AgentHandle runControlAgent = nullptr;
    RDI_ModuleHandle runControlKRX = nullptr;
    RDI_AgentHandle captureAgent = nullptr;
    bool captureModulePresent = false;
    RDI_ModuleHandle captureModule = nullptr;
    RDI_ConfigPointer toolconf = nullptr;
    const RDI_HostIF* messageHostIF = nullptr;  // where refusals of the capture library are shown

    bool opened = false;  // the open record: made at the first fresh open
    const RDI_HostIF* hostif = nullptr;
    uint32_t logLevel = 0;  // the router's own

    ThLock* readyLock = nullptr;  // guards pending and pendingState only
    bool pending = false;
    int pendingState = 0;
    RDITrace_ReadyProc readyCallback = nullptr;  // the debugger's (info 0x606)
    void* readyArg = nullptr;
    RDI_ModuleHandle readyHandle = nullptr;

    TraceYieldRecord yield;
    WinRDI_ProgressFunc progress = nullptr;
    WinRDI_ProgressInfo progressInfo{};
    RDI_ProcVec whilstExecuting{};  // the answer to info 50; its name stays empty
};

// ---- called by the agent library ----
// Starts the router in front of the agent and opens it; the result of the router's open agent.
int TraceRouter_Initialise(TraceRouter* r, const TraceRouterInitBlock* block);
// Ends it: yield callback and vector given back, lock destroyed (close agent calls it).
void TraceRouter_Finalise(TraceRouter* r);
int tri_IsTraceRouterInitialised(const TraceRouter* r);
// The agent library's WinRDI_Register_Yield_Callback: kept by the router while it is active,
// otherwise passed straight to the run control.
void TraceRouter_RegisterYieldCallback(TraceRouter* r, WinRDI_YieldProc proc, void* arg);
// Loads and checks the capture library into slot 1: 1, or 0 after showing the refusal.
int tr_WinRDI_Initialise(TraceRouter* r, void* parentWindow, RDI_ConfigPointer toolconf);
void tr_WinRDI_SetProgressFunc(TraceRouter* r, WinRDI_ProgressFunc func, void* arg);

// ---- accessors ----
const RDI_ProcVec* tri_GetLibraryProcVector(const TraceRouter* r, int slot);  // null when none
void tri_SetLibraryVector(TraceRouter* r, int slot, const RDI_ProcVec* vector);
int tri_IsControlLibraryLoaded(const TraceRouter* r, int slot);

// ---- the router's RDI procedures (the slots of its vector call these) ----
int tr_OpenAgentProc(TraceRouter* r, RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config,
                     const RDI_HostIF* hostif, RDI_DbgState* dbgState);
int tr_CloseAgentProc(TraceRouter* r, RDI_AgentHandle agent);
int tr_OpenProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                RDI_DbgState* dbgState);
int tr_CloseProc(TraceRouter* r, RDI_ModuleHandle mh);
int tr_ReadProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type);
int tr_WriteProc(TraceRouter* r, RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes,
                 unsigned type);
int tr_CPUReadProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state);
int tr_CPUWriteProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state);
int tr_CPReadProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state);
int tr_CPWriteProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state);
int tr_SetBreakProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound,
                    RDI_ThreadHandle thread, RDI_PointHandle* handle);
int tr_ClearBreakProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_PointHandle handle);
int tr_SetWatchProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype,
                    RDI_Word bound, RDI_ThreadHandle thread, RDI_PointHandle* handle);
int tr_ClearWatchProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_PointHandle handle);
int tr_ExecuteProc(TraceRouter* r, RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers,
                   RDI_PointHandle* handle);
int tr_StepProc(TraceRouter* r, RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers, unsigned ninstr,
                RDI_PointHandle* handle);
int tr_InfoProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);
int tr_ErrMessProc(TraceRouter* r, RDI_AgentHandle agent, char* buf, int buflen, int errnum);

// The callback the router gives the capture library (arg is the router); any thread.
void tri_TraceReadyProc(const RDI_ModuleHandle* handle, void* arg, int state);
// Delivers a pending trace-ready event to the debugger's callback (on the calling thread).
void tri_CheckTraceReady(TraceRouter* r);
