// Starting the server on this computer: the installation's PolyprobeServer, auto-configured
// ("-A"), started without a shell; the caller waits for its ready signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Results: 0 ready (or already running); else the string id of the message to show.
inline constexpr int kLocalServerReady = 0;
inline constexpr int kLocalServerNotFound = 23;   // no "servpath", or no server there
inline constexpr int kLocalServerNotStarted = 4;  // could not start, or not ready in time
inline constexpr uint32_t kLocalServerWaitMs = 8000;

// True while a server of this user (and instance) runs on this computer.
bool LocalServer_IsRunning();
// Starts serverDirectory/PolyprobeServer -A and waits up to waitMs for it to be ready. *pid
// (when given) gets the child's id, or 0 when none was started. A child that is not reaped by
// the caller is reaped when it ends.
int LocalServer_Start(const std::string& serverDirectory, uint32_t waitMs, pid_t* pid = nullptr);
// The same from the machine value "servpath" with the 8000 ms wait.
int LocalServer_StartConfigured();
