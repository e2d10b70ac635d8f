// The program of PolyprobeServer: command line, the choice between the window and headless mode,
// start-up, the wait for the end and shutdown. A build with a window hands its front end in.
#pragma once

#include <string>

#include "server/shell/shell.h"

namespace shell {

// The window of the server as the program sees it.
class WindowFrontEnd {
public:
    virtual ~WindowFrontEnd() = default;
    // True when a window can be shown; otherwise *why says what is missing.
    virtual bool DisplayAvailable(std::string* why) = 0;
    // Makes the toolkit's application on this (the main) thread; its loop runs the window side.
    virtual OwnerLoop* Open(int& argc, char** argv) = 0;
    // After a successful start-up: shows the window and runs until it closes or a termination
    // signal arrives; the exit code.
    virtual int Run(ServerApp& app) = 0;
    // After a failed start-up, before Close: shows what start-up said and nobody saw.
    virtual void StartupFailed(ServerApp& /*app*/) {}
    // After shutdown: the window and the toolkit's application go.
    virtual void Close() = 0;
    // The toolkit is ending the process itself (its display went away): from now on nothing waits
    // for the window thread and nothing of the toolkit is touched; the shutdown follows.
    virtual void Abandon() {}
};

// The whole program; frontEnd may be null (a build without a window).
int RunServer(int argc, char** argv, WindowFrontEnd* frontEnd);

}  // namespace shell
