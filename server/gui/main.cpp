// PolyprobeServer: serves TAP operations over ONC RPC and the shared-memory channel; shows its
// window when a display is available, and runs headless with --headless or without a display.
#include "server/gui/front_end.h"

#if defined(__SANITIZE_ADDRESS__)
// The port mapper client of libtirpc keeps a few bytes of every address it converts for the life
// of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
#endif

int main(int argc, char** argv) {
    gui::QtFrontEnd frontEnd;
    return shell::RunServer(argc, argv, &frontEnd);
}
