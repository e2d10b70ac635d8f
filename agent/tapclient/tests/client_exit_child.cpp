// A process that connects its TAPOp client to the local server and exits. Its exit handler is
// registered before the client is first used, so it runs after every static object made later is
// destroyed, as a library destructor does; there it still makes a request through the client and
// finalises it.
// Exit status: 0 the client worked, 2 it did not connect, 3 it was gone in the exit handler.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "agent/tapclient/tapop_client.h"

namespace {
void LastHandler() {
    uint8_t flags = 0;
    const bool ok = TAPOp_ReadPPBFlags(6, &flags) == pp::tapop::kOk && flags == 0x20;
    TAPOp_RPC_Finalise();
    _exit(ok ? 0 : 3);
}
}  // namespace

int main() {
    std::atexit(LastHandler);
    return TAPOp_RPC_Initialise("localhost") == 0 ? 0 : 2;
}
