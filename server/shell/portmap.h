// The port mapper the server starts when its start-up options ask for one and none answers: the
// rpcbind program, found by the "servpath" setting (a folder) or along the path, started without
// a shell and stopped at exit only when this server started it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace shell {

// True when a port mapper answers on this machine (its TCP port on the loopback interface).
bool PortMapperAnswers();

// The port mapper program: servpath's "rpcbind" when servpath is set, else the first "rpcbind"
// in an absolute folder of pathList (":"-separated). Empty when there is none to run.
std::string FindPortMapper(const std::string& servpath, const std::string& pathList);

class PortMapper {
public:
    PortMapper() = default;
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;
    ~PortMapper() { Stop(); }

    enum class Result { kAlreadyRunning, kStarted, kNotFound, kFailed };
    // Starts the program (in the foreground, so that it stays this server's child) unless a port
    // mapper already answers; waits up to waitMs for it to answer.
    Result StartIfNeeded(const std::string& program, const std::function<bool()>& answers, int waitMs,
                         std::string* error);
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Ends the port mapper when this server started it; one started elsewhere is left alone.
    void Stop();

private:
    pid_t pid_ = -1;
};

}  // namespace shell
