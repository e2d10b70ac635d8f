/*
 * Finds the server program in a configured or a conventional folder, spawns it and waits on a
 * named event until it reports ready. LocalServer_StartConfigured gets the folder from
 * LocalServer_Directory and hands it to LocalServer_Start, which checks the program again before
 * it spawns. Both ask for the running flag first, so a server that is already up gives the ready
 * result with no new child and *pid at 0.
 */
#include "agent/config/local_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/config/machine_settings.h"
#include "platform/settings.h"
#include "platform/shm.h"
#include "platform/spawn.h"

namespace {

// Where an installed server lies from the installed agent library's folder.
#ifndef POLYPROBE_SERVER_FROM_AGENT
#define POLYPROBE_SERVER_FROM_AGENT "../bin"
#endif

// A relative folder is refused, so the result cannot depend on the current directory.
bool HasServer(const std::string& directory) {
    if (directory.empty() || directory[0] != '/') return false;
    struct stat info {};
    const std::string program = directory + "/" + kLocalServerProgram;
    return stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(program.c_str(), X_OK) == 0;
}

}  // namespace

bool LocalServer_IsRunning() { return pp::NamedFlag::Exists("SERVER_RUNNING"); }

std::string LocalServer_Directory(const std::string& agentDirectory) {
    const std::string configured = pp::Settings().GetString(kMachineSection, kKeyServPath, "");
    // A configured folder without the program gives "": the agent's own folders are not tried in
    // its place.
    if (!configured.empty()) return HasServer(configured) ? configured : std::string();
    const std::string candidates[] = {agentDirectory, agentDirectory + "/" + POLYPROBE_SERVER_FROM_AGENT};
    for (const std::string& directory : candidates)
        if (HasServer(directory)) return directory;
    return {};
}

int LocalServer_Start(const std::string& serverDirectory, uint32_t waitMs, pid_t* pid) {
    if (pid != nullptr) *pid = 0;
    if (LocalServer_IsRunning()) return kLocalServerReady;
    if (!HasServer(serverDirectory)) return kLocalServerNotFound;
    const std::string program = serverDirectory + "/" + kLocalServerProgram;
    pp::NamedEvent ready;
    if (!ready.Create("POLYPROBE_SERVER_READY", false, false)) return kLocalServerNotStarted;
    // Clears a signal left from before; this has to come before the spawn, or the new child's own
    // signal could be lost.
    ready.Reset();
    pid_t child = 0;
    if (!pp::SpawnProcess(program, {kLocalServerProgram, "-A", "--minimised"}, &child)) return kLocalServerNotStarted;
    if (pid != nullptr) *pid = child;
    // The server outlives the sheet; its exit status is collected whenever it ends.
    std::thread([child] { pp::WaitProcess(child, pp::kInfinite); }).detach();
    std::this_thread::yield();
    // A timeout does not stop the child: it runs on, and *pid already holds its id.
    return ready.Wait(waitMs) ? kLocalServerReady : kLocalServerNotStarted;
}

int LocalServer_StartConfigured(const std::string& agentDirectory, pid_t* pid) {
    if (pid != nullptr) *pid = 0;
    if (LocalServer_IsRunning()) return kLocalServerReady;
    const std::string directory = LocalServer_Directory(agentDirectory);
    if (directory.empty()) return kLocalServerNotFound;
    return LocalServer_Start(directory, kLocalServerWaitMs, pid);
}
