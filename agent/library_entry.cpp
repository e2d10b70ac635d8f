// Library constructor and destructor of libPolyprobe.so: they stand in for the
// attach and detach of the library entry. A failed attach leaves the state null, and
// WinRDI_Valid_RDI_DLL then answers 0.
#include <dlfcn.h>

#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"

#include "agent/tapop_driver_source.h"

namespace {

// The driver list reaches the server through the TAPOp client. (The client reaches the agent
// core through the services each agent hands its driver connections.)
__attribute__((constructor)) void PolyprobeAttach() {
    Dl_info info{};
    const char* path = nullptr;
    if (dladdr(reinterpret_cast<void*>(&PolyprobeAttach), &info) != 0) path = info.dli_fname;
    DLL_Attach(info.dli_fbase, path, &TAPOp_DriverSource());
}

__attribute__((destructor)) void PolyprobeDetach() { Edge_Detach(); }

}  // namespace
