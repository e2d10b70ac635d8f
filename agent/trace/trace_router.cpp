/*
 * Stands between a debugger and two RDI parties, run control and a trace capture library, and
 * sends each call to one of them or to both. TraceRouter_Initialise puts the router's procedures
 * into the vector the debugger already holds, loads the capture library and opens its agent;
 * tr_CloseAgentProc undoes all this. Results of 256 and more are moved into the range of the party
 * they came from, and moved back when the debugger asks about them. Trace-ready events are parked
 * in the router under a lock and handed to the debugger at the end of a forwarded call or from the
 * yield callback.
 */
#include "agent/trace/trace_router.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "agent/trace/trace_errors.h"

using namespace trace_router;

namespace {

// The 26 procedure slots follow the name, all of one pointer size.
constexpr size_t kProcSlots = 26;
// The slot arithmetic below needs the procedures to follow each other without gaps. The check on
// the next line stops the build if a slot is added or padding appears, so kProcSlots has to change
// together with the vector.
constexpr size_t kFirstSlot = offsetof(RDI_ProcVec, openagent);
static_assert(sizeof(RDI_ProcVec) == kFirstSlot + kProcSlots * sizeof(void (*)()),
              "the vector is its name and 26 procedure slots");

using AnyProc = void (*)();
// Copies the pointer as bytes, because the slots have different function types and are handled
// here as one. The index is not checked: it must be below kProcSlots.
AnyProc SlotAt(const RDI_ProcVec& v, size_t i) {
    AnyProc p;
    std::memcpy(&p, reinterpret_cast<const char*>(&v) + kFirstSlot + i * sizeof p, sizeof p);
    return p;
}
void SetSlotAt(RDI_ProcVec* v, size_t i, AnyProc p) {
    std::memcpy(reinterpret_cast<char*>(v) + kFirstSlot + i * sizeof p, &p, sizeof p);
}

// Open results that report success (byte order, a core left running).
bool OpenSucceeded(int result) {
    return result == RDIError_NoError || result == RDIError_LittleEndian || result == RDIError_BigEndian ||
           result == RDIError_ExecutingLittleEndian || result == RDIError_ExecutingBigEndian;
}

// The pointer leads to the copy inside the router's slot, not to the party's own vector. ClearSlot
// blanks that copy in place, so a pointer fetched earlier stays non-null but then shows empty
// procedures.
const RDI_ProcVec* RunControl(const TraceRouter* r) { return tri_GetLibraryProcVector(r, kRunControlSlot); }
const RDI_ProcVec* Capture(const TraceRouter* r) { return tri_GetLibraryProcVector(r, kTraceCaptureSlot); }

// Calls a run-control procedure: 162 without a vector, 254 without the procedure, the result
// moved into run control's range.
template <typename Proc, typename... Args>
int CallRunControl(const TraceRouter* r, Proc RDI_ProcVec::*slot, Args... args) {
    const RDI_ProcVec* v = RunControl(r);
    if (v == nullptr) return kNoVector;
    if (v->*slot == nullptr) return kNoProcedure;
    // Only the party's own answer is shifted, and 162 and 254 lie below 256 in any case. Run
    // control's 260 leaves as 1384, which keeps it apart from the router's own 260.
    return FromRunControl((v->*slot)(args...));
}

// The same steps as CallRunControl with the capture library's vector and its offset of 100, so its
// 260 leaves as 360.
template <typename Proc, typename... Args>
int CallCapture(const TraceRouter* r, Proc RDI_ProcVec::*slot, Args... args) {
    const RDI_ProcVec* v = Capture(r);
    if (v == nullptr) return kNoVector;
    if (v->*slot == nullptr) return kNoProcedure;
    return FromTraceCapture((v->*slot)(args...));
}

// Every forwarding procedure ends by delivering a pending trace-ready event.
int Deliver(TraceRouter* r, int result) {
    // The result was worked out before this function was entered, so the debugger's callback runs
    // after the party's procedure has returned.
    tri_CheckTraceReady(r);
    return result;
}

// ---- library loading ----

struct SlotErrors {
    int notLoaded, invalid, version, configMethod;
};
// Indexed by slot number, so the order of the rows has to match the slot constants.
constexpr SlotErrors kSlotErrors[kTraceRouterSlots] = {
    {kRunControlNotLoaded, kRunControlInvalid, kRunControlVersion, kRunControlConfigMethod},
    {kTraceCaptureNotLoaded, kTraceCaptureInvalid, kTraceCaptureVersion, kTraceCaptureConfigMethod},
};

// Checks that the library calls itself valid, offers it the version to speak, and then reads back
// what it settled on. WinRDI_SetVersion may be missing, in which case the library's own version
// has to match already. Returns 0 or the router error for this slot, and stores nothing in the
// router.
int ValidateControlLibrary(const TraceRouter* r, int slot, const pp::DynamicLibrary& lib) {
    const SlotErrors& e = kSlotErrors[slot];
    auto valid = lib.SymbolAs<WinRDI_Valid_RDI_DLL_Proc>("WinRDI_Valid_RDI_DLL");
    if (valid == nullptr || valid() == 0) return e.invalid;
    const int version = r->services.agentVersion != nullptr ? r->services.agentVersion() : kTraceRouterVersion;
    if (auto setVersion = lib.SymbolAs<WinRDI_SetVersion_Proc>("WinRDI_SetVersion")) setVersion(version);
    auto getVersion = lib.SymbolAs<WinRDI_GetVersion_Proc>("WinRDI_GetVersion");
    if (getVersion == nullptr) return e.invalid;
    if (getVersion() != version) return e.version;
    // InitialiseControlLibrary calls this procedure without testing it again, so the check here
    // must stay.
    if (lib.SymbolAs<WinRDI_GetRDIProcVec_Proc>("WinRDI_GetRDIProcVec") == nullptr) return e.invalid;
    return 0;
}

// The router's text for the error, naming the library it is about.
void ShowRouterError(const TraceRouter* r, int error, const std::string& library) {
    if (r->services.showError == nullptr) return;
    const std::string text = std::string(tri_GetDLLErrorStringForNum(error)) + " (" + library + ")";
    r->services.showError(r->messageHostIF, text.c_str());
}

// Loads and checks the slot's library, then takes its vector: 0 or the router error (shown).
int InitialiseControlLibrary(TraceRouter* r, int slot, const std::string& name, void* window,
                             RDI_ConfigPointer toolconf) {
    const SlotErrors& e = kSlotErrors[slot];
    pp::DynamicLibrary lib;
    // Each later step runs only while this is still 0, so the first failure is the one shown and
    // returned. Until the end the library is held by the local lib alone, and a refused one leaves
    // the slot as it was.
    int error = 0;
    // Plug-ins load from an absolute configured path only (never along a search path).
    if (name.size() > kTraceLibraryNameMax || !lib.Load(name)) error = e.notLoaded;
    if (error == 0) error = ValidateControlLibrary(r, slot, lib);
    const RDI_ProcVec* vector = nullptr;
    if (error == 0) {
        vector = lib.SymbolAs<WinRDI_GetRDIProcVec_Proc>("WinRDI_GetRDIProcVec")();
        if (vector == nullptr) error = e.invalid;
    }
    if (error == 0) {
        // This procedure may be missing; when it is there, an answer of 0 means that the library
        // refuses to start.
        auto initialise = lib.SymbolAs<WinRDI_Initialise_Proc>("WinRDI_Initialise");
        if (initialise != nullptr && initialise(window, toolconf) == 0) error = e.invalid;
    }
    if (error != 0) {
        ShowRouterError(r, error, name);
        return error;  // lib unloads on the way out
    }
    TraceLibrarySlot& s = r->slots[slot];
    // The slot has to own the library for as long as its vector is used, because the copied
    // procedures are code inside that library.
    s.library = std::move(lib);  // a library the slot held before is unloaded
    tri_SetLibraryVector(r, slot, vector);
    return 0;
}

// Blanks the vector along with the unload, so that later calls find no vector and answer 162
// instead of jumping into code that is gone. Run control's slot is cleared the same way, although
// its vector came from the agent.
void ClearSlot(TraceRouter* r, int slot) {
    TraceLibrarySlot& s = r->slots[slot];
    s.library.Unload();
    s.vector = RDI_ProcVec{};
    s.present = false;
}

// ---- modules ----

// More modules than any agent has: a count past it is a library's nonsense.
constexpr RDI_Word kMaxAgentModules = 1024;

// The modules an agent reports (info 28, first counting, then filling): 0, the info result, or
// `tooMany` for a count past any agent's (the list is never made for it).
int AgentModules(const RDI_ProcVec* v, RDI_AgentHandle agent, std::vector<RDI_ModuleDesc>* modules, int tooMany) {
    modules->clear();
    if (v == nullptr || v->info == nullptr) return kNoProcedure;
    // Info calls take a module handle, so a question to the agent itself passes the agent handle
    // in its place.
    auto mh = reinterpret_cast<RDI_ModuleHandle>(agent);
    RDI_Word count = 0;
    if (int s = v->info(mh, RDIInfo_Modules, &count, nullptr)) return s;
    if (count == 0) return 0;
    if (count > kMaxAgentModules) return tooMany;
    modules->assign(count, RDI_ModuleDesc{});
    if (int s = v->info(mh, RDIInfo_Modules, &count, reinterpret_cast<RDI_Word*>(modules->data()))) return s;
    // The second call may report another count. If the first said 3 and the second says 2, two
    // entries are kept; if it says 5, the list stays at the 3 it was made for.
    modules->resize(std::min<size_t>(count, modules->size()));
    return 0;
}

// Takes the handle of the module whose type is exactly "KRX"; with several, the last one wins.
// When there is none the earlier handle stays, and that is no error.
int FindRunControlKRX(TraceRouter* r) {
    std::vector<RDI_ModuleDesc> modules;
    if (int s = AgentModules(RunControl(r), r->runControlAgent, &modules, kRunControlInvalid)) return s;
    for (const RDI_ModuleDesc& d : modules)
        if (std::strncmp(d.type, "KRX", sizeof d.type) == 0) r->runControlKRX = d.handle;
    return 0;
}

// The first module the capture library reports stands for the whole library in later calls; the
// others are not used. An empty list is accepted and leaves the fields as they are.
int FindCaptureModule(TraceRouter* r) {
    std::vector<RDI_ModuleDesc> modules;
    if (int s = AgentModules(Capture(r), r->captureAgent, &modules, kTraceCaptureInvalid)) return s;
    if (!modules.empty()) {
        r->captureModule = modules.front().handle;
        r->captureModulePresent = true;
    }
    return 0;
}

// The capture library's open agent (or the shared agent when both names are equal).
int OpenCaptureAgent(TraceRouter* r, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                     RDI_DbgState* dbgState) {
    const RDI_ProcVec* capture = Capture(r);
    int result = 0;
    if (r->captureName.empty()) {  // run control's name is empty: both are the agent
        r->captureAgent = r->runControlAgent;
    } else {
        result = capture->openagent(&r->captureAgent, type, config, hostif, dbgState);
    }
    // The modules can be asked for only once the agent is open. A failure there replaces the
    // open's result, while success keeps it, byte order included.
    if (OpenSucceeded(result)) {
        if (int s = FindCaptureModule(r)) result = s;
    }
    // For instance, a library that reports 5000 modules is over the limit of 1024, so AgentModules
    // answers 261 and control comes here. The agent is closed before ClearSlot, because closeagent
    // is code in the library about to be unloaded. An agent shared with run control is left open.
    if (result == kTraceCaptureInvalid) {
        // A library whose answers make no sense is refused as an invalid one is at loading: the
        // user is told, and run control goes on alone.
        if (!r->captureName.empty() && capture->closeagent != nullptr) capture->closeagent(r->captureAgent);
        ShowRouterError(r, kTraceCaptureInvalid, r->captureName);
        ClearSlot(r, kTraceCaptureSlot);
        r->captureAgent = nullptr;
        return 0;
    }
    // A library that does not implement the open (254) is taken as one that needs none.
    if (result == RDIError_UnimplementedMessage) result = 0;
    return FromTraceCapture(result);
}

// ---- the yield callback while the router is active ----

void YieldControlFunction(void* arg) {
    // The debugger's own callback goes first, then a parked trace-ready event is handed over, so
    // the event need not wait for the next forwarded call to end.
    auto* record = static_cast<TraceYieldRecord*>(arg);
    if (record->proc != nullptr) record->proc(record->arg);
    if (record->router != nullptr) tri_CheckTraceReady(record->router);
}

// Hands out the address of the record inside the router, so the router must not move or be freed
// while this registration stands. TraceRouter_Finalise replaces it with the debugger's own
// callback.
void UpdateRunControlYield(TraceRouter* r) {
    if (r->services.registerRunControlYield != nullptr)
        r->services.registerRunControlYield(YieldControlFunction, &r->yield);
}

// ---- info routing ----

// The handle a capture call takes: the capture agent for the run-control agent, else the
// capture module.
RDI_ModuleHandle CaptureHandle(const TraceRouter* r, RDI_ModuleHandle mh) {
    if (mh == reinterpret_cast<RDI_ModuleHandle>(r->runControlAgent))
        return reinterpret_cast<RDI_ModuleHandle>(r->captureAgent);
    return r->captureModule;
}

// Callers pass the debugger's handle as it came. Only the capture branch translates it, so the
// routes below must not do so themselves.
int ForwardInfo(const TraceRouter* r, int slot, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (slot == kRunControlSlot) return CallRunControl(r, &RDI_ProcVec::info, mh, code, arg1, arg2);
    return CallCapture(r, &RDI_ProcVec::info, CaptureHandle(r, mh), code, arg1, arg2);
}

// The capture side of a call that goes to both parties: skipped (0) without a capture library.
int CaptureSide(const TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    // ForwardInfo would answer 162 here, and each call meant for both parties would fail when run
    // control works alone.
    if (Capture(r) == nullptr) return 0;
    return ForwardInfo(r, kTraceCaptureSlot, mh, code, arg1, arg2);
}

// Parks an event of the router's own in the same place as the library's events. It reaches the
// debugger when tr_InfoProc ends in Deliver, not from here.
void RaiseTraceReady(TraceRouter* r, int state) { tri_TraceReadyProc(&r->runControlKRX, r, state); }

// Switches capture on or off and tells the debugger, with state 1 for on and 2 for off, whatever
// the library answers. Only one event can be parked, so the order matters: when switching off, an
// event the library raises during the call replaces the router's 2; when switching on, the
// router's 1 replaces whatever the library raised.
int ForwardTraceEnable(TraceRouter* r, RDI_Word value, RDI_Word* arg2) {
    RDI_Word v = value;
    if (value == 0) {
        RaiseTraceReady(r, 2);
        return ForwardInfo(r, kTraceCaptureSlot, r->runControlKRX, kTraceControl, &v, arg2);
    }
    const int result = ForwardInfo(r, kTraceCaptureSlot, r->runControlKRX, kTraceControl, &v, arg2);
    RaiseTraceReady(r, 1);
    return result;
}

using InfoRoute = int (*)(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);

// Answers with a vector of the procedures that may be called while the core runs. If run control's
// answer holds just read and info, the debugger gets the router's read and info and null in the
// other 24 slots, so its calls still pass through the router. The storage behind arg1 must have
// room for a pointer. The vector belongs to the router and is rebuilt by the next such call.
int InfoWhilstExecutingVector(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word*) {
    if (arg1 == nullptr) return kMissingArgument;
    const int result = ForwardInfo(r, kRunControlSlot, mh, code, arg1, nullptr);
    if (result != 0) return result;
    // The info call returns a pointer through its word argument, so the word's storage is read,
    // and later written, as a pointer.
    const RDI_ProcVec* answer = *reinterpret_cast<const RDI_ProcVec* const*>(arg1);
    r->whilstExecuting = RDI_ProcVec{};
    for (size_t i = 0; i < kProcSlots; ++i)
        if (answer != nullptr && SlotAt(*answer, i) != nullptr)
            SetSlotAt(&r->whilstExecuting, i, SlotAt(*r->routerVector, i));
    *reinterpret_cast<const RDI_ProcVec**>(arg1) = &r->whilstExecuting;
    return result;
}

int InfoAllowedWhilstExecuting(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || *arg1 != kTraceInfo) return ForwardInfo(r, kRunControlSlot, mh, code, arg1, arg2);
    // kTraceInfo is split between the parties, so run control is asked about its own part. The
    // code goes into a local, which leaves the caller's *arg1 as it was.
    RDI_Word part = kTraceRunControlPart;
    int result = ForwardInfo(r, kRunControlSlot, mh, code, &part, arg2);
    if (result == 0) result = CaptureSide(r, mh, kTraceCapturePart, nullptr, arg2);
    return result;
}

int InfoErrorSeverity(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr || arg2 == nullptr) return kMissingArgument;
    *arg2 = 2;
    // The severity 2 set above stands for numbers below 256, numbers past 4094 and the router's
    // own errors. Otherwise the party is asked with its own number: 360 goes to the capture
    // library as 260, and 1384 goes to run control as 260.
    const int number = static_cast<int>(*arg1);
    if (number < kPartyBase || number > kLastNumbered) return 0;
    const ResolvedError e = tri_ResolveGenericTargetError(number);
    if (e.party == Party::kRouter) return 0;
    RDI_Word reduced = static_cast<RDI_Word>(e.number);
    const int slot = e.party == Party::kTraceCapture ? kTraceCaptureSlot : kRunControlSlot;
    return ForwardInfo(r, slot, mh, code, &reduced, arg2);
}

// Run control answers first, and the capture library is asked only if that gave 0. Both receive
// the same argument pointers, so the library sees whatever run control left behind them.
int InfoTrace(TraceRouter* r, RDI_ModuleHandle mh, unsigned, RDI_Word* arg1, RDI_Word* arg2) {
    int result = ForwardInfo(r, kRunControlSlot, mh, kTraceRunControlPart, arg1, arg2);
    if (result == 0) result = CaptureSide(r, mh, kTraceCapturePart, arg1, arg2);
    return result;
}

int InfoTraceControl(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr) return kMissingArgument;
    // Values 0 and 1 switch capture and also raise an event; 2 and 3 go to the capture library as
    // they are; anything higher is answered with 254.
    if (*arg1 <= 1) return ForwardTraceEnable(r, *arg1, arg2);
    if (*arg1 <= 3) return ForwardInfo(r, kTraceCaptureSlot, mh, code, arg1, arg2);
    return RDIError_UnimplementedMessage;
}

int InfoCaptureOnly(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    return ForwardInfo(r, kTraceCaptureSlot, mh, code, arg1, arg2);
}

// Keeps the debugger's callback, argument and handle, and registers tri_TraceReadyProc with the
// library in their place, with the router as its argument. That way the library's event is only
// parked and the debugger is called later from one of its own calls. The three fields are set
// before forwarding, and they stay set even if the library refuses.
int InfoSetReadyProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    r->readyCallback = reinterpret_cast<RDITrace_ReadyProc>(arg1);
    r->readyArg = arg2;
    r->readyHandle = mh;
    auto* proc = reinterpret_cast<RDI_Word*>(&tri_TraceReadyProc);
    return ForwardInfo(r, kTraceCaptureSlot, mh, code, proc, reinterpret_cast<RDI_Word*>(r));
}

// One code from the debugger becomes up to three calls: this code to run control, then
// kTraceCode608 and this code to the capture library. The first non-zero result ends the sequence.
int InfoTrace609(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    int result = ForwardInfo(r, kRunControlSlot, mh, code, arg1, arg2);
    if (result == 0) result = CaptureSide(r, mh, kTraceCode608, arg1, arg2);
    if (result == 0) result = CaptureSide(r, mh, code, arg1, arg2);
    return result;
}

// Packs three levels into one word: run control in bits 0 to 7, the capture library in bits 8 to
// 15 and the router in bits 16 to 23. Levels 3, 2 and 1 in that order give 0x010203. The word is
// written only when both parties have answered with 0.
int InfoGetLogLevel(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr) return kMissingArgument;
    RDI_Word capture = 0, runControl = 0;
    if (int s = CaptureSide(r, mh, code, &capture, arg2)) return s;
    if (int s = ForwardInfo(r, kRunControlSlot, mh, code, &runControl, arg2)) return s;
    *arg1 = ((capture & 0xFF) << 8) + (runControl & 0xFF) + ((r->logLevel & 0xFF) << 16);
    return 0;
}

// Splits the word as InfoGetLogLevel packs it and ignores bits 24 to 31. The capture library is
// set first, so if run control then fails, the library keeps its new level and the router its old
// one.
int InfoSetLogLevel(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (arg1 == nullptr) return kMissingArgument;
    RDI_Word capture = (*arg1 >> 8) & 0xFF, runControl = *arg1 & 0xFF;
    if (int s = CaptureSide(r, mh, code, &capture, arg2)) return s;
    if (int s = ForwardInfo(r, kRunControlSlot, mh, code, &runControl, arg2)) return s;
    r->logLevel = (*arg1 >> 16) & 0xFF;
    return 0;
}

struct InfoRouteEntry {
    unsigned code;
    InfoRoute route;
};
// Codes that need more than plain forwarding to run control; tr_InfoProc sends a code missing here
// to run control unchanged. The search runs to the end of the table, so if a code stood here twice
// the later entry would count.
constexpr InfoRouteEntry kInfoRoutes[] = {
    {RDIInfo_AllowedWhilstExecuting, InfoWhilstExecutingVector},
    {RDIInfo_InfoAllowedWhilstExecuting, InfoAllowedWhilstExecuting},
    {RDIInfo_ErrorSeverity, InfoErrorSeverity},
    {kTraceInfo, InfoTrace},
    {kTraceControl, InfoTraceControl},
    {RDITrace_BufferExtent, InfoCaptureOnly},
    {RDITrace_GetBlockSize, InfoCaptureOnly},
    {RDITrace_SetTriggerPosition, InfoCaptureOnly},
    {kTraceSetReadyProc, InfoSetReadyProc},
    {RDITrace_Read, InfoCaptureOnly},
    {kTraceCode609, InfoTrace609},
    {0x60C, InfoCaptureOnly},
    {0x60D, InfoCaptureOnly},
    {0x60E, InfoCaptureOnly},
    {kTraceGetLogLevel, InfoGetLogLevel},
    {kTraceSetLogLevel, InfoSetLogLevel},
};

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

const RDI_ProcVec* tri_GetLibraryProcVector(const TraceRouter* r, int slot) {
    // Goes by the present flag and not by a loaded library, because run control's vector comes
    // from the agent and its slot holds no library. Callers may pass a null router.
    if (r == nullptr || slot < 0 || slot >= kTraceRouterSlots || !r->slots[slot].present) return nullptr;
    return &r->slots[slot].vector;
}

// Copies the vector, so the source may change or go away afterwards, though the procedures it
// names must stay loaded. A null vector empties the slot without unloading its library.
void tri_SetLibraryVector(TraceRouter* r, int slot, const RDI_ProcVec* vector) {
    if (slot < 0 || slot >= kTraceRouterSlots) return;
    TraceLibrarySlot& s = r->slots[slot];
    s.present = vector != nullptr;
    s.vector = vector != nullptr ? *vector : RDI_ProcVec{};
}

// Asks about the library and not the vector, so a slot that was given just a vector, as run
// control's is, answers 0.
int tri_IsControlLibraryLoaded(const TraceRouter* r, int slot) {
    return slot >= 0 && slot < kTraceRouterSlots && r->slots[slot].library.IsLoaded() ? 1 : 0;
}

int tri_IsTraceRouterInitialised(const TraceRouter* r) { return r != nullptr && r->initialised ? 1 : 0; }

// ---------------------------------------------------------------------------
// Start and end

int tr_WinRDI_Initialise(TraceRouter* r, void* parentWindow, RDI_ConfigPointer toolconf) {
    // Returns 1 for success and 0 for failure, the other way round from the router's error
    // results. The error number is dropped here, since the user has already been shown its text.
    r->toolconf = toolconf;
    return InitialiseControlLibrary(r, kTraceCaptureSlot, r->captureName, parentWindow, toolconf) == 0 ? 1 : 0;
}

// Registering a callback sets both byte counts back to 0, so totals run from the last
// registration.
void tr_WinRDI_SetProgressFunc(TraceRouter* r, WinRDI_ProgressFunc func, void* arg) {
    r->progress = func;
    r->progressInfo = WinRDI_ProgressInfo{arg, 0, 0};
}

int TraceRouter_Initialise(TraceRouter* r, const TraceRouterInitBlock* block) {
    // Tested before the router is changed in any way, so a refusal with 256 leaves the debugger's
    // vector as it was.
    if (block == nullptr || block->agentVector == nullptr) return kInsufficientInitialisation;
    // Copies up to one character more than the limit. A name that is too long thus stays too long
    // and is refused at loading, instead of being cut down to a different path.
    const char* name = block->libraryName != nullptr ? block->libraryName : "";
    r->captureName.assign(name, strnlen(name, kTraceLibraryNameMax + 1));
    // The router starts: no progress callback, an empty yield record, the trace-ready lock.
    r->progress = nullptr;
    r->progressInfo = WinRDI_ProgressInfo{};
    r->yield = TraceYieldRecord{nullptr, nullptr, false, r};
    r->pending = false;
    r->readyLock = th_CreateLock();  // without it no trace-ready event is relayed
    r->messageHostIF = block->hostif;

    // The debugger calls through the pointer it holds: from now on that reaches the router.
    // Copied as bytes (padding included), so that close puts back exactly what was there.
    r->agentVector = block->agentVector;
    // The save has to come before the overwrite. Run control's slot is filled from this copy
    // below, and if it held the router's procedures, each forwarded call would come straight back
    // here.
    std::memcpy(&r->savedAgentVector, block->agentVector, sizeof(RDI_ProcVec));
    std::memcpy(block->agentVector, r->routerVector, sizeof(RDI_ProcVec));

    r->capabilities = block->capabilities;  // the capture library is told them while it is checked
    tr_WinRDI_Initialise(r, block->parentWindow, block->toolconf);  // a refusal has been shown
    tri_SetLibraryVector(r, kRunControlSlot, &r->savedAgentVector);
    // Must be set before the next call, which wraps the debugger's yield callback only when the
    // router is initialised and otherwise registers it directly.
    r->initialised = true;
    TraceRouter_RegisterYieldCallback(r, block->yield, block->yieldArg);
    // Needed before the open below, which takes this agent handle when the two parties share one
    // agent.
    r->runControlAgent = block->runControlAgent;
    r->runControlKRX = block->runControlKRX;
    // The agent is already open at this point. Without the reopen bit tr_OpenAgentProc leaves run
    // control's openagent alone, resets the session's fields and opens just the capture side.
    return tr_OpenAgentProc(r, block->agentOut, block->openType & ~RDIOpen_Reopen, block->toolconf, block->hostif,
                            block->dbgState);
}

void TraceRouter_Finalise(TraceRouter* r) {
    // Cleared first, so that the registration on the next line takes the direct branch and no
    // pointer into the router stays with the agent.
    r->initialised = false;
    TraceRouter_RegisterYieldCallback(r, r->yield.proc, r->yield.arg);  // straight to the agent now
    if (r->agentVector != nullptr) std::memcpy(r->agentVector, &r->savedAgentVector, sizeof(RDI_ProcVec));
    if (r->readyLock != nullptr) th_DestroyLock(r->readyLock);
    // A null lock makes tri_TraceReadyProc and tri_CheckTraceReady return at once, so a late event
    // is dropped. The slots are not cleared here; tr_CloseAgentProc does that after closing the
    // capture agent.
    r->readyLock = nullptr;
    r->pending = false;
}

void TraceRouter_RegisterYieldCallback(TraceRouter* r, WinRDI_YieldProc proc, void* arg) {
    // While the router is active its wrapper is registered even for a null proc, because
    // trace-ready events still have to be relayed from the yield.
    if (tri_IsTraceRouterInitialised(r)) {
        r->yield.proc = proc;
        r->yield.arg = arg;
        r->yield.active = proc != nullptr;
        UpdateRunControlYield(r);
        return;
    }
    if (r->services.registerRunControlYield != nullptr) r->services.registerRunControlYield(proc, arg);
}

// ---------------------------------------------------------------------------
// Agents and modules

int tr_OpenAgentProc(TraceRouter* r, RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config,
                     const RDI_HostIF* hostif, RDI_DbgState* dbgState) {
    r->toolconf = config;
    const bool reopen = (type & RDIOpen_Reopen) != 0;
    // A reopen keeps the log level and host interface of the first open and does not tell the
    // library the capabilities again.
    if (!reopen) {
        r->opened = true;
        r->hostif = hostif;
        r->logLevel = 0;
        const TraceLibrarySlot& capture = r->slots[kTraceCaptureSlot];
        if (auto info = capture.library.SymbolAs<WinRDI_Info_Proc>("WinRDI_Info")) {
            // The library gets a pointer to a copy, so it cannot change the value the router
            // keeps.
            uint32_t capabilities = r->capabilities;
            info(config, WinRDIInfo_ControllerCapabilities, &capabilities, nullptr);
        }
    }
    int result = 0;
    if (reopen) {
        const RDI_ProcVec* rc = RunControl(r);
        if (rc == nullptr || rc->openagent == nullptr) {
            result = rc == nullptr ? kNoVector : kNoProcedure;
        } else {
            result = rc->openagent(agent, type, config, hostif, dbgState);
            // Taken before the module search, since FindRunControlKRX asks this agent for its
            // modules.
            if (agent != nullptr) r->runControlAgent = *agent;
            if (OpenSucceeded(result)) {
                if (int s = FindRunControlKRX(r)) result = s;
            }
            result = FromRunControl(result);
        }
    }
    if (!OpenSucceeded(result)) {
        UpdateRunControlYield(r);
        return result;
    }
    const RDI_ProcVec* capture = Capture(r);
    if (capture != nullptr && capture->openagent != nullptr) {
        const int c = OpenCaptureAgent(r, type, config, hostif, dbgState);
        // A capture result of 0 leaves run control's answer standing. If run control reported
        // little endian and the library answers 0, the debugger still learns the byte order.
        if (c != 0) result = c;
    }
    UpdateRunControlYield(r);
    return result;
}

// The order matters: run control is closed first, then the debugger's vector is put back, then the
// capture agent is closed, and only then are the libraries unloaded. The capture agent is closed
// only if run control answered 0, but the slots and handles are cleared in either case.
int tr_CloseAgentProc(TraceRouter* r, RDI_AgentHandle agent) {
    const RDI_ProcVec* rc = RunControl(r);
    int result = rc != nullptr && rc->closeagent != nullptr ? rc->closeagent(agent) : kNoProcedure;
    TraceRouter_Finalise(r);
    result = FromRunControl(result);
    if (result == 0) {
        const RDI_ProcVec* capture = Capture(r);
        // A library without closeagent, or one that answers 254, counts as closed.
        int c = capture != nullptr && capture->closeagent != nullptr ? capture->closeagent(r->captureAgent) : 0;
        if (c == RDIError_UnimplementedMessage) c = 0;
        result = FromTraceCapture(c);
    }
    for (int slot = 0; slot < kTraceRouterSlots; ++slot) ClearSlot(r, slot);
    r->captureAgent = nullptr;
    r->captureModule = nullptr;
    r->captureModulePresent = false;
    r->runControlAgent = nullptr;
    r->runControlKRX = nullptr;
    r->opened = false;
    r->readyCallback = nullptr;
    return result;
}

int tr_OpenProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                RDI_DbgState* dbgState) {
    int result = CallRunControl(r, &RDI_ProcVec::open, mh, type, config, hostif, dbgState);
    // Opening the KRX module opens the capture module as well. If that fails, run control's half
    // is closed again, so that neither stays open alone, and the debugger gets the capture error.
    // If it works, run control's result is returned.
    if (OpenSucceeded(result) && mh == r->runControlKRX && Capture(r) != nullptr) {
        const int c = CallCapture(r, &RDI_ProcVec::open, r->captureModule, type, config, hostif, dbgState);
        if (!OpenSucceeded(c)) {
            CallRunControl(r, &RDI_ProcVec::close, mh);
            result = c;
        }
    }
    return Deliver(r, result);
}

int tr_CloseProc(TraceRouter* r, RDI_ModuleHandle mh) {
    int result = CallRunControl(r, &RDI_ProcVec::close, mh);
    // The capture module is closed with the KRX module whatever run control answered, which
    // mirrors the pair opened in tr_OpenProc.
    if (mh == r->runControlKRX && Capture(r) != nullptr) result = CallCapture(r, &RDI_ProcVec::close, r->captureModule);
    return Deliver(r, result);
}

// ---------------------------------------------------------------------------
// Run control alone

int tr_ReadProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type) {
    const int result = CallRunControl(r, &RDI_ProcVec::read, mh, source, dest, nbytes, type);
    // Only successful reads count, with *nbytes as it stands after the call. The callback sees the
    // running total and not the size of this transfer: reads of 16 and 32 bytes report 16 and then
    // 48.
    if (result == 0 && r->progress != nullptr && nbytes != nullptr) {
        r->progressInfo.bytesRead += *nbytes;
        r->progress(&r->progressInfo, 0, 0);
    }
    return Deliver(r, result);
}

int tr_WriteProc(TraceRouter* r, RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes,
                 unsigned type) {
    const int result = CallRunControl(r, &RDI_ProcVec::write, mh, source, dest, nbytes, type);
    // Writes add to a total of their own, under the same conditions as reads.
    if (result == 0 && r->progress != nullptr && nbytes != nullptr) {
        r->progressInfo.bytesWritten += *nbytes;
        r->progress(&r->progressInfo, 0, 0);
    }
    return Deliver(r, result);
}

// This procedure and the ones after it, up to tr_StepProc, hand their arguments to run control
// unchanged. The router adds just the error shift and the event delivery.
int tr_CPUReadProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::CPUread, mh, mode, mask, state));
}
int tr_CPUWriteProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::CPUwrite, mh, mode, mask, state));
}
int tr_CPReadProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::CPread, mh, cpnum, mask, state));
}
int tr_CPWriteProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::CPwrite, mh, cpnum, mask, state));
}
int tr_SetBreakProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound,
                    RDI_ThreadHandle thread, RDI_PointHandle* handle) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::setbreak, mh, address, type, bound, thread, handle));
}
int tr_ClearBreakProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_PointHandle handle) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::clearbreak, mh, handle));
}
int tr_SetWatchProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype,
                    RDI_Word bound, RDI_ThreadHandle thread, RDI_PointHandle* handle) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::setwatch, mh, address, type, datatype, bound, thread, handle));
}
int tr_ClearWatchProc(TraceRouter* r, RDI_ModuleHandle mh, RDI_PointHandle handle) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::clearwatch, mh, handle));
}
int tr_ExecuteProc(TraceRouter* r, RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers,
                   RDI_PointHandle* handle) {
    // An event already parked is delivered before the core is started; the Deliver below picks up
    // one that arrives during the call.
    tri_CheckTraceReady(r);
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::execute, agent, mh, stopOthers, handle));
}
int tr_StepProc(TraceRouter* r, RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers, unsigned ninstr,
                RDI_PointHandle* handle) {
    return Deliver(r, CallRunControl(r, &RDI_ProcVec::step, agent, mh, stopOthers, ninstr, handle));
}

// ---------------------------------------------------------------------------
// Info and error texts

// The trace codes of the agent's Vireo trace-buffer module are the agent's own: that buffer is
// read by run control, not by a capture library.
bool IsRunControlTraceBuffer(RDI_ModuleHandle mh, unsigned code) {
    return mh == MH_VR_TRACE && code >= kTraceInfo && code <= 0x60F;
}

int tr_InfoProc(TraceRouter* r, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    // Tested ahead of kInfoRoutes, which goes by the code alone and would send this module's trace
    // codes to the capture library.
    if (IsRunControlTraceBuffer(mh, code)) return Deliver(r, ForwardInfo(r, kRunControlSlot, mh, code, arg1, arg2));
    InfoRoute route = nullptr;
    for (const InfoRouteEntry& e : kInfoRoutes)
        if (e.code == code) route = e.route;
    const int result =
        route != nullptr ? route(r, mh, code, arg1, arg2) : ForwardInfo(r, kRunControlSlot, mh, code, arg1, arg2);
    return Deliver(r, result);
}

int tr_ErrMessProc(TraceRouter* r, RDI_AgentHandle agent, char* buf, int buflen, int errnum) {
    // Returns 0 when there is no text to give. Refusing a buflen below 1 here also keeps the
    // unsigned subtraction further down from wrapping round.
    if (errnum < kPartyBase || errnum > kLastNumbered || buf == nullptr || buflen < 1) return 0;
    const ResolvedError e = tri_ResolveGenericTargetError(errnum);
    if (e.party == Party::kRouter) {
        const char* text = tri_GetDLLErrorStringForNum(errnum);
        // Cuts the text to fit and counts the closing zero in the return value. Number 260 with a
        // buflen of 8 yields "Run con" and returns 8.
        const size_t n = std::min(std::strlen(text), static_cast<size_t>(buflen) - 1);
        std::memcpy(buf, text, n);
        buf[n] = '\0';
        return static_cast<int>(n) + 1;
    }
    const bool capture = e.party == Party::kTraceCapture;
    const RDI_ProcVec* v = capture ? Capture(r) : RunControl(r);
    if (v == nullptr || v->errmess == nullptr) return 0;
    // The party gets its own number back, so 360 is asked of the capture library as 260, together
    // with the capture agent instead of the debugger's handle.
    return v->errmess(capture ? r->captureAgent : agent, buf, buflen, e.number);
}

// ---------------------------------------------------------------------------
// Trace-ready relay

void tri_TraceReadyProc(const RDI_ModuleHandle*, void* arg, int state) {
    // The router comes back as the argument that InfoSetReadyProc registered. The event is only
    // noted here and the debugger is not called. There is room for one: if states 1 and 2 arrive
    // before a delivery, the debugger sees just 2.
    auto* r = static_cast<TraceRouter*>(arg);
    if (r == nullptr || r->readyLock == nullptr) return;
    th_Lock(r->readyLock);
    r->pendingState = state;
    r->pending = true;
    th_Unlock(r->readyLock);
}

void tri_CheckTraceReady(TraceRouter* r) {
    if (r == nullptr || r->readyLock == nullptr) return;
    th_Lock(r->readyLock);
    // The event is taken and cleared in one locked step, so it is delivered once, even if the
    // debugger's callback calls the router again and arrives back here. With no callback
    // registered the event is dropped and not kept for a later one.
    const bool pending = r->pending;
    const int state = r->pendingState;
    r->pending = false;
    r->pendingState = 0;
    th_Unlock(r->readyLock);
    // Outside the lock, on the calling (debugger's) thread.
    if (pending && r->readyCallback != nullptr) r->readyCallback(&r->readyHandle, r->readyArg, state);
}

namespace trace_router {

const char* tri_GetDLLErrorStringForNum(int number) {
    static constexpr struct {
        int number;
        const char* text;
    } kTexts[] = {
        {kInsufficientInitialisation, "Insufficient initialisation data."},
        {kCommsLinkFailed, "Could not initialise communications link. Please update the version of winsock.dll."},
        {kRunControlNotLoaded, "Run control library could not be loaded."},
        {kTraceCaptureNotLoaded, "Trace capture library could not be loaded."},
        {kRunControlInvalid, "Run control library was invalid."},
        {kTraceCaptureInvalid, "Trace capture library was invalid."},
        {kRunControlVersion, "Run Control RDI version is not compatible."},
        {kTraceCaptureVersion, "Trace capture RDI version is not compatible."},
        {kRunControlConfigMethod, "Run Control configuration method is incompatible."},
        {kTraceCaptureConfigMethod, "Trace capture configuration method is incompatible."},
    };
    // Numbers 266 to 355 also resolve to the router but have no entry, so they get the text for
    // unknown errors. The texts are literals that live as long as the program, and the caller must
    // not free them.
    for (const auto& t : kTexts)
        if (t.number == number) return t.text;
    return "Unknown error in trace router.";
}

}  // namespace trace_router
