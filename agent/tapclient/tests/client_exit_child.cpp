// A process with the agent library's entry linked in, that connects the library state's TAPOp
// client to the local server and exits. The library state is made before main (as the library's
// constructor makes it), so the exit handler registered in main runs before the library's
// destructor, as a host's last exit handler does; there it still makes a request through the
// client and finalises it.
// Exit status: 0 the client worked, 2 it did not connect, 3 it was gone in the exit handler.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "agent/core/edge/dll.h"
#include "agent/core/edge/winrdi.h"
#include "agent/tapclient/tapop_client.h"

namespace {
void LastHandler() {
    uint8_t flags = 0;
    const bool ok =
        g_DLLState != nullptr && TAPOp_ReadPPBFlags(g_DLLState->client, 6, &flags) == pp::tapop::kOk && flags == 0x20;
    rpc_finalise();
    _exit(ok ? 0 : 3);
}
}  // namespace

int main() {
    std::atexit(LastHandler);
    return rpc_initialise() == 0 ? 0 : 2;
}
