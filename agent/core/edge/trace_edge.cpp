// The library's trace router: the process's one router record, the router's RDI vector
// ("trace") whose slots reach it, and the hook by which open agent starts it.
#include "agent/core/edge/trace_edge.h"

#include <cstring>

#include "agent/core/edge/dll.h"
#include "agent/trace/trace_router.h"

namespace {

// RDI slots carry no context argument, so each slot function below reaches its state through this
// single record. It has static storage and lasts as long as the library is loaded.
TraceRouter g_router;

int AgentVersion() { return DLL_NegotiateRDIVersion(); }

// Supplies the fixed title, button and icon, so the router only has to give the host interface and
// the text.
void ShowError(const RDI_HostIF* hostif, const char* text) {
    DisplayHostMessage(hostif, text, "Error", RDIMsg_OK | RDIMsg_IconExclamation);
}

// This and the following functions adapt the RDI slot signatures to the router's: they put the
// record in front and pass the other arguments and the result through unchanged. The unnamed
// namespace keeps short names such as Open and Read from clashing with other symbols when linking.
int OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
              RDI_DbgState* dbgState) {
    return tr_OpenAgentProc(&g_router, agent, type, config, hostif, dbgState);
}
int CloseAgent(RDI_AgentHandle agent) { return tr_CloseAgentProc(&g_router, agent); }
int Open(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
         RDI_DbgState* dbgState) {
    return tr_OpenProc(&g_router, mh, type, config, hostif, dbgState);
}
int Close(RDI_ModuleHandle mh) { return tr_CloseProc(&g_router, mh); }
int Read(RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type) {
    return tr_ReadProc(&g_router, mh, source, dest, nbytes, type);
}
int Write(RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes, unsigned type) {
    return tr_WriteProc(&g_router, mh, source, dest, nbytes, type);
}
int CPURead(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state) {
    return tr_CPUReadProc(&g_router, mh, mode, mask, state);
}
int CPUWrite(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state) {
    return tr_CPUWriteProc(&g_router, mh, mode, mask, state);
}
int CPRead(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state) {
    return tr_CPReadProc(&g_router, mh, cpnum, mask, state);
}
int CPWrite(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state) {
    return tr_CPWriteProc(&g_router, mh, cpnum, mask, state);
}
int SetBreak(RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound, RDI_ThreadHandle thread,
             RDI_PointHandle* handle) {
    return tr_SetBreakProc(&g_router, mh, address, type, bound, thread, handle);
}
int ClearBreak(RDI_ModuleHandle mh, RDI_PointHandle handle) { return tr_ClearBreakProc(&g_router, mh, handle); }
int SetWatch(RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype, RDI_Word bound,
             RDI_ThreadHandle thread, RDI_PointHandle* handle) {
    return tr_SetWatchProc(&g_router, mh, address, type, datatype, bound, thread, handle);
}
int ClearWatch(RDI_ModuleHandle mh, RDI_PointHandle handle) { return tr_ClearWatchProc(&g_router, mh, handle); }
int Execute(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers, RDI_PointHandle* handle) {
    return tr_ExecuteProc(&g_router, agent, mh, stopOthers, handle);
}
int Step(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stopOthers, unsigned ninstr, RDI_PointHandle* handle) {
    return tr_StepProc(&g_router, agent, mh, stopOthers, ninstr, handle);
}
int Info(RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2) {
    return tr_InfoProc(&g_router, mh, type, arg1, arg2);
}
int ErrMess(RDI_AgentHandle agent, char* buf, int buflen, int errnum) {
    return tr_ErrMessProc(&g_router, agent, buf, buflen, errnum);
}

// Slots 17 to 22, 24 and 25 are not offered.
RDI_ProcVec MakeTraceRDI() {
    // Starting from an empty vector leaves the slots that are not filled below as null.
    RDI_ProcVec v{};
    // strncpy adds no terminator when the text fills the field, but "trace" needs only six bytes,
    // and the field also has room for the ten of "Polyprobe". The rest is filled with zeros.
    std::strncpy(v.rditypename, "trace", sizeof v.rditypename);
    v.openagent = OpenAgent;
    v.closeagent = CloseAgent;
    v.open = Open;
    v.close = Close;
    v.read = Read;
    v.write = Write;
    v.CPUread = CPURead;
    v.CPUwrite = CPUWrite;
    v.CPread = CPRead;
    v.CPwrite = CPWrite;
    v.setbreak = SetBreak;
    v.clearbreak = ClearBreak;
    v.setwatch = SetWatch;
    v.clearwatch = ClearWatch;
    v.execute = Execute;
    v.step = Step;
    v.info = Info;
    v.errmess = ErrMess;
    return v;
}
// One shared vector, so the pointer placed in the router record and the one given out by
// tr_WinRDI_GetRDIProcVec are the same.
const RDI_ProcVec traceRDI = MakeTraceRDI();

// Fills in the services and the vector on each call and always with the same values, so whichever
// entry point comes first finds the record ready. The slot functions use g_router directly and do
// not do this.
TraceRouter& Router() {
    g_router.services = TraceRouterServices{AgentVersion, RunCtrl_WinRDI_Register_Yield_Callback, ShowError};
    g_router.routerVector = &traceRDI;
    return g_router;
}

}  // namespace

int Edge_StartTraceRouter(RDI_ProcVec* agentVector, const char* library, RDI_AgentHandle* agent, unsigned type,
                          RDI_ConfigPointer config, const RDI_HostIF* hostif, RDI_DbgState* dbgState) {
    // The values are matched to the block's members by position. Neighbours of the same type, such
    // as MH_AGENT and MH_KRX, could be swapped without a compile error, and type comes after
    // config here, unlike in the parameter list. The block itself lives only until this function
    // returns.
    const TraceRouterInitBlock block{library,
                                     agentVector,
                                     DLL_GetYieldProc(),
                                     DLL_GetYieldArg(),
                                     DLL_GetParentWindow(),
                                     DLL_GetControllerCapabilities(),
                                     MH_AGENT,
                                     MH_KRX,
                                     agent,
                                     config,
                                     type,
                                     hostif,
                                     dbgState};
    return TraceRouter_Initialise(&Router(), &block);
}

const RDI_ProcVec* tr_WinRDI_GetRDIProcVec() { return &traceRDI; }

// Asks the record directly and not through Router(), so a query changes nothing.
bool Edge_TraceRouterActive() { return tri_IsTraceRouterInitialised(&g_router) != 0; }

// Going through Router() sets up the services first, so a callback can be registered before an
// open has started the router.
void Edge_RegisterYieldCallback(WinRDI_YieldProc proc, void* arg) {
    TraceRouter_RegisterYieldCallback(&Router(), proc, arg);
}
