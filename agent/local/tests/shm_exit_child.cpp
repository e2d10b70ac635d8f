// A process that opens the shared-memory channel and exits. Its exit handler is registered before
// the channel is first used, so it runs after every static object made later is destroyed, as a
// library destructor does; there it still exchanges through the channel and closes it.
// Exit status: 0 the channel worked, 2 it did not open, 3 it was gone in the exit handler.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "agent/local/shm_client.h"

namespace {
void LastHandler() {
    uint32_t version = 0;
    const bool ok = SharedMemory_Probe(&version) && version != 0;
    SharedMemory_Close();
    _exit(ok ? 0 : 3);
}
}  // namespace

int main() {
    std::atexit(LastHandler);
    return SharedMemory_Open() == 0 ? 0 : 2;
}
