// PolyprobeServer without a window: serves TAP operations over ONC RPC and the shared-memory
// channel, headless.
#include "server/shell/server_main.h"

#if defined(__SANITIZE_ADDRESS__)
// The port mapper client of libtirpc keeps a few bytes of every address it converts for the life
// of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
#endif

int main(int argc, char** argv) { return shell::RunServer(argc, argv, nullptr); }
