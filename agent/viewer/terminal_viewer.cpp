// PolyprobeTerminal.so: the comms-channel terminal as a channel viewer. When the agent starts it
// (the debugger has connected to its processor), it takes the debug comms channel through the
// agent's RDI vector and starts its window program (PolyprobeTerminal, beside this library) with
// a socket pair as the program's standard input and output: each word the target program writes
// to the channel goes to the window as one character (its low byte), and each character typed in
// the window goes to the target as one word. Both callbacks run on the debugger's thread, in the
// agent's execution loop, and never wait: what the window cannot take yet is kept (up to a limit),
// and what the user typed waits in the socket until the target program runs.
//
// When the channel cannot be taken (comms-channel semihosting holds it, say) the window still
// opens and says why. Closing the viewer gives the channel back and closes the socket; the window
// then says that the debugger has disconnected and stays until the user closes it. When the agent
// tells the viewer that the channel has ended (its server is lost), the viewer passes that on
// through a second socket, the window's descriptor 3, and ends the channel: the window says why.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "rdi/rdi.h"

namespace {

constexpr const char* kWindowProgram = "PolyprobeTerminal";
// What the window has not taken yet is kept up to this much; beyond it the text is dropped.
constexpr size_t kMaxPendingBytes = size_t{1} << 20;
constexpr size_t kReadChunk = 4096;

// Why the channel could not be taken, by the agent's answer.
struct ChannelRefusal {
    int error;
    const char* text;
};
constexpr ChannelRefusal kRefusals[] = {
    {RDIError_CommsChannelInUse, "the channel is in use (comms-channel semihosting may be on)"},
    {RDIError_NoDCCSemihostingHandler, "this processor has no comms channel"},
};

std::string RefusalText(int error) {
    for (const ChannelRefusal& r : kRefusals)
        if (r.error == error) return std::string("The comms channel cannot be used: ") + r.text + ".";
    return "The comms channel cannot be used (RDI error " + std::to_string(error) + ").";
}

// The viewer: one per library, as the agent starts a viewer library once.
struct Viewer {
    const RDI_ProcVec* rdi = nullptr;
    bool toHost = false;  // the callbacks this viewer registered
    bool fromHost = false;
    int fd = -1;       // this end of the socket pair
    int notices = -1;  // this end of the notices' socket pair
    pid_t window = 0;
    std::vector<pid_t> ended;  // windows of earlier connections, reaped once they end
    std::string pending;       // bytes for the window it has not taken yet
    std::string typed;         // bytes from the window not yet handed to the target
    size_t typedAt = 0;
};
// The viewer library's edge: the one terminal window it shows.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
Viewer g_viewer;

void FlushToWindow(Viewer* v) {
    while (!v->pending.empty() && v->fd >= 0) {
        const ssize_t n = send(v->fd, v->pending.data(), v->pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            v->pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        v->pending.clear();  // the window has been closed
        return;
    }
}

void ToHost(void* arg, RDI_Word word) {
    auto* v = static_cast<Viewer*>(arg);
    if (v->pending.size() < kMaxPendingBytes) v->pending.push_back(static_cast<char>(word & 0xFF));
    FlushToWindow(v);
}

void FromHost(void* arg, RDI_Word* word, int* valid) {
    auto* v = static_cast<Viewer*>(arg);
    *valid = 0;
    FlushToWindow(v);
    if (v->typedAt >= v->typed.size()) {
        v->typed.clear();
        v->typedAt = 0;
        if (v->fd < 0) return;
        char buffer[kReadChunk];
        const ssize_t n = recv(v->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return;
        v->typed.assign(buffer, static_cast<size_t>(n));
    }
    *word = static_cast<uint8_t>(v->typed[v->typedAt++]);
    *valid = 1;
}

// The agent's RDI vector, from the instance the agent gives its viewers (its library's base).
const RDI_ProcVec* AgentVector(void* agentInstance) {
    Dl_info info{};
    if (agentInstance == nullptr || dladdr(agentInstance, &info) == 0 || info.dli_fname == nullptr) return nullptr;
    void* agent = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (agent == nullptr) return nullptr;
    auto get = reinterpret_cast<WinRDI_GetRDIProcVec_Proc>(dlsym(agent, "WinRDI_GetRDIProcVec"));
    const RDI_ProcVec* vector = get != nullptr ? get() : nullptr;
    dlclose(agent);  // the agent stays loaded: its host holds it
    return vector;
}

// The window program beside this library.
std::string WindowProgram() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&AgentVector), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos || self[0] != '/') return {};
    return self.substr(0, slash + 1) + kWindowProgram;
}

int Register(Viewer* v, unsigned code, void* procedure) {
    if (v->rdi == nullptr || v->rdi->info == nullptr) return RDIError_NoSuchHandle;
    return v->rdi->info(MH_TARN_CORE, code, reinterpret_cast<RDI_Word*>(procedure), reinterpret_cast<RDI_Word*>(v));
}

// Gives back what this viewer registered (never a registration of someone else's).
void Unregister(Viewer* v) {
    if (v->toHost) Register(v, RDICommsChannel_ToHost, nullptr);
    if (v->fromHost) Register(v, RDICommsChannel_FromHost, nullptr);
    v->toHost = v->fromHost = false;
}

// Closes this end of the channel (the window sees its end) and of the notices.
void EndChannel(Viewer* v) {
    if (v->fd >= 0) {
        FlushToWindow(v);
        close(v->fd);
        v->fd = -1;
    }
    if (v->notices >= 0) close(v->notices);
    v->notices = -1;
}

void ReapEnded(Viewer* v) {
    std::vector<pid_t> still;
    for (pid_t pid : v->ended)
        if (waitpid(pid, nullptr, WNOHANG) == 0) still.push_back(pid);
    v->ended.swap(still);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* TCV_Description() {
    return "Comms channel terminal: shows what the program writes to the debug comms channel and sends what you type";
}

__attribute__((visibility("default"))) int TCV_Init(void* /*parentWindow*/, void* agentInstance) {
    Viewer* v = &g_viewer;
    ReapEnded(v);
    if (v->fd >= 0) return 1;  // running already
    const std::string program = WindowProgram();
    if (program.empty() || access(program.c_str(), X_OK) != 0) return 0;
    int pair[2];
    int notices[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notices) != 0) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    v->rdi = AgentVector(agentInstance);
    v->pending.clear();
    v->typed.clear();
    v->typedAt = 0;
    v->fd = pair[0];
    v->notices = notices[0];
    int refused = Register(v, RDICommsChannel_ToHost, reinterpret_cast<void*>(&ToHost));
    v->toHost = refused == RDIError_NoError;
    if (refused == RDIError_NoError) {
        refused = Register(v, RDICommsChannel_FromHost, reinterpret_cast<void*>(&FromHost));
        v->fromHost = refused == RDIError_NoError;
    }
    if (refused != RDIError_NoError) Unregister(v);
    std::vector<std::string> argv = {kWindowProgram, "--notices", "3"};
    if (refused != RDIError_NoError) argv.insert(argv.end(), {"--notice", RefusalText(refused)});
    pp::SpawnOptions streams;
    streams.stdinFd = pair[1];
    streams.stdoutFd = pair[1];
    streams.fd3 = notices[1];
    const bool started = pp::SpawnProcess(program, argv, &v->window, streams);
    close(pair[1]);
    close(notices[1]);
    if (!started) {
        Unregister(v);
        EndChannel(v);
        v->window = 0;
        return 0;
    }
    return 1;
}

// The channel has ended under the viewer (the agent's server is lost): the window is told why,
// then the channel ends. The window stays until the user closes it.
__attribute__((visibility("default"))) void TCV_Notice(const char* text) {
    Viewer* v = &g_viewer;
    if (v->fd < 0 || text == nullptr) return;
    Unregister(v);
    if (v->notices >= 0) {
        const std::string line = std::string(text) + "\n";
        // A line this short fits the empty socket whole.
        (void)!send(v->notices, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    EndChannel(v);
}

__attribute__((visibility("default"))) int TCV_Close() {
    Viewer* v = &g_viewer;
    Unregister(v);
    EndChannel(v);
    if (v->window > 0) v->ended.push_back(v->window);
    v->window = 0;
    ReapEnded(v);
    return 1;
}

}  // extern "C"
