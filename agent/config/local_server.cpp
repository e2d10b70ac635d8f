#include "agent/config/local_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/config/machine_settings.h"
#include "platform/settings.h"
#include "platform/shm.h"
#include "platform/spawn.h"

bool LocalServer_IsRunning() { return pp::NamedFlag::Exists("SERVER_RUNNING"); }

int LocalServer_Start(const std::string& serverDirectory, uint32_t waitMs, pid_t* pid) {
    if (pid != nullptr) *pid = 0;
    if (LocalServer_IsRunning()) return kLocalServerReady;
    if (serverDirectory.empty() || serverDirectory[0] != '/') return kLocalServerNotFound;
    const std::string program = serverDirectory + "/PolyprobeServer";
    struct stat info {};
    if (stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kLocalServerNotFound;
    pp::NamedEvent ready;
    if (!ready.Create("POLYPROBE_SERVER_READY", false, false)) return kLocalServerNotStarted;
    ready.Reset();
    pid_t child = 0;
    if (!pp::SpawnProcess(program, {"PolyprobeServer", "-A"}, &child)) return kLocalServerNotStarted;
    if (pid != nullptr) *pid = child;
    // The server outlives the sheet; its exit status is collected whenever it ends.
    std::thread([child] { pp::WaitProcess(child, pp::kInfinite); }).detach();
    std::this_thread::yield();
    return ready.Wait(waitMs) ? kLocalServerReady : kLocalServerNotStarted;
}

int LocalServer_StartConfigured() {
    pp::Settings settings;
    std::string directory = settings.GetString(kMachineSection, kKeyServPath, "");
    if (directory.empty()) return kLocalServerNotFound;
    return LocalServer_Start(directory, kLocalServerWaitMs);
}
