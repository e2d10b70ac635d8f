// Library constructor and destructor of libPolyprobe.so: they stand in for the
// attach and detach of the library entry. A failed attach leaves the state null, and
// WinRDI_Valid_RDI_DLL then answers 0.
#include <dlfcn.h>

#include "agent/core/edge/dll.h"

#include "agent/tapclient/agent_services.h"
#include "agent/tapop_driver_source.h"

namespace {

int ShowMessage(void* parent, const char* text, const char* caption) {
    return DisplayMessage(static_cast<const RDI_HostIF*>(parent), text, caption);
}

// The TAPOp client reaches the agent core through these services, and the driver
// list reaches the server through the client.
void ConnectTapClient() {
    static const TAPClientAgentServices services = {YieldControl, ShowMessage, nullptr};
    TAPClient_SetAgentServices(&services);
    TAPOp_RegisterDriverSource();
}

__attribute__((constructor)) void PolyprobeAttach() {
    Dl_info info{};
    const char* path = nullptr;
    if (dladdr(reinterpret_cast<void*>(&PolyprobeAttach), &info) != 0) path = info.dli_fname;
    if (DLL_Attach(info.dli_fbase, path)) ConnectTapClient();
}

__attribute__((destructor)) void PolyprobeDetach() { DLL_Detach(); }

}  // namespace
