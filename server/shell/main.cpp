// PolyprobeServer: serves TAP operations over ONC RPC and the shared-memory channel.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/shell/shell.h"
#include "vtarget/cores/registration.h"

#if defined(__SANITIZE_ADDRESS__)
// The port mapper client of libtirpc keeps a few bytes of every address it converts for the life
// of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
#endif

int main(int argc, char** argv) {
    // The virtual cores are board device kinds; the built-in board is one Tarn316 core.
    vcores::RegisterDeviceKinds();
    std::vector<std::string> args(argv + 1, argv + argc);
    shell::CommandLine cl;
    std::string error;
    if (!shell::ParseCommandLine(args, &cl, &error)) {
        std::fprintf(stderr, "PolyprobeServer: %s\n%s", error.c_str(), shell::UsageText().c_str());
        return 2;
    }
    if (cl.help) {
        std::fputs(shell::UsageText().c_str(), stdout);
        return 0;
    }
    // Termination signals are taken by the main thread only; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    shell::ServerApp app(cl, argv[0]);
    int rc = app.Startup();
    if (rc != 0) return rc;
    std::printf("PolyprobeServer ready\n");
    std::fflush(stdout);
    rc = app.WaitForEnd();
    app.Shutdown();
    return rc;
}
