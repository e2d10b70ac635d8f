// Starting the server on this computer: the installation's PolyprobeServer, auto-configured
// ("-A") with its window minimised, started without a shell; the caller waits for its ready
// signal. The server is the one the machine value "servpath" names (its folder), or else the one
// beside the agent library, or the one installed with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Results: 0 ready (or already running); else the string id of the message to show.
inline constexpr int kLocalServerReady = 0;
inline constexpr int kLocalServerNotFound = 23;   // no server where it is looked for
inline constexpr int kLocalServerNotStarted = 4;  // could not start, or not ready in time
inline constexpr uint32_t kLocalServerWaitMs = 8000;
inline constexpr const char* kLocalServerProgram = "PolyprobeServer";

// True while a server of this user (and instance) runs on this computer.
bool LocalServer_IsRunning();
// The folder of the server to start: "servpath" when it is set; otherwise agentDirectory when
// the server is there, or the installation's program folder next to it. "" when none has it.
std::string LocalServer_Directory(const std::string& agentDirectory);
// Starts serverDirectory/PolyprobeServer -A --minimised and waits up to waitMs for it to be
// ready. *pid (when given) gets the child's id, or 0 when none was started. A child that is not
// reaped by the caller is reaped when it ends.
int LocalServer_Start(const std::string& serverDirectory, uint32_t waitMs, pid_t* pid = nullptr);
// The same for the server LocalServer_Directory finds, with the 8000 ms wait.
int LocalServer_StartConfigured(const std::string& agentDirectory, pid_t* pid = nullptr);
