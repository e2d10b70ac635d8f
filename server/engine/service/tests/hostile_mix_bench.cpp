// Good clients beside one hostile peer: for each kind of hostile peer, a fresh server process on
// the shipped two-core board, the hostile peer started and given a second to set in, then eight
// good client processes (four over ONC RPC, four over the shared-memory channel) doing rounds for
// a few seconds. A round selects the bypass instruction on the client's TAP (a scan through the
// chain) and writes and reads back the client's private flags; "busy" (another connection holds
// the chain) is retried, as the agent does. Prints per kind and transport the good clients' round latency (p50, p99,
// slowest), the rounds through, the rounds whose flags read back wrong and the calls that failed.
//
// Where the program runs as root the hostile peers that need no shared memory run as the account
// "nobody", so that the server sees them as another peer (as it would an attack from another
// host); otherwise they share the good clients' user. `POLYPROBE_BENCH_SECONDS` sets how long the
// good clients run per kind (6), `POLYPROBE_BENCH_KINDS` (names, comma-separated) which kinds run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/shm_client.h"
#include "protocol/tapop.h"
#include "tests/support/board_server.h"
#include "tests/support/tapop_rpc_client.h"

namespace {

using namespace pp::tapop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGoodClients = 8;
constexpr uint8_t kHostileTap = 1;
constexpr uint32_t kBypass = 0xF;

// ---- A call over either transport ----

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool Call(uint32_t procedure, const void* in, void* out) = 0;
};

class RpcTransport : public Transport {
public:
    explicit RpcTransport(uint16_t port) : port_(port), client_(std::make_unique<testsupport::RpcClient>(port)) {}
    bool Call(uint32_t procedure, const void* in, void* out) override {
        if (client_->ok() && client_->Call(procedure, in, out) == RPC_SUCCESS) return true;
        client_ = std::make_unique<testsupport::RpcClient>(port_);  // a new connection for the next call
        return false;
    }

private:
    uint16_t port_;
    std::unique_ptr<testsupport::RpcClient> client_;
};

class ShmTransport : public Transport {
public:
    ShmTransport() { open_ = channel.Open() == 0; }
    bool Call(uint32_t procedure, const void* in, void* out) override {
        const ProcedureInfo* info = FindProcedure(procedure);
        return open_ && info != nullptr && channel.Request(procedure, *info->in, in, *info->out, out);
    }

private:
    pp::local::ShmChannel channel;
    bool open_ = false;
};

std::unique_ptr<Transport> MakeTransport(bool rpc, uint16_t port) {
    if (rpc) return std::make_unique<RpcTransport>(port);
    return std::make_unique<ShmTransport>();
}

// Opens a connection on `tap` that claims no scan chain; 0xFF when refused.
uint8_t Open(Transport& t, uint8_t tap, const char* name) {
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = tap;
    in.IRLen = 4;
    in.intest = 0xC;
    in.SCSRlen = 4;
    in.scan_n = 2;
    in.allowAutoDisconnect = 1;
    CopyText(in.debuggerName, sizeof in.debuggerName, name);
    CopyText(in.driverName, sizeof in.driverName, tap == 0 ? "Tarn316" : "Tarn512");
    TAPOp_OpenConnectionOut out{};
    if (!t.Call(kProcOpenConnection, &in, &out) || out.err != kOk) return 0xFF;
    return out.connectId;
}

TAPOp_Error SelectBypass(Transport& t, uint8_t id, bool deselect) {
    TAPOp_AccessIRIn in{};
    in.TDI = kBypass;
    in.connectId = id;
    in.deselect = deselect ? 1 : 0;
    TAPOp_Error err = FromCode(-1);
    return t.Call(kProcAccessIR, &in, &err) ? err : FromCode(-1);
}

// ---- The good clients ----

struct Rounds {
    std::vector<uint32_t> us;  // each round's time
    long wrong = 0;
    long failed = 0;
};

// A good client process: rounds for `seconds`; writes its round times, then its wrong and failed
// counts, into `file`.
pid_t GoodClient(int index, bool rpc, uint16_t port, double seconds, const std::string& file) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    auto t = MakeTransport(rpc, port);
    Rounds r;
    uint8_t id = 0xFF;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (uint32_t round = 0; Clock::now() < end; ++round) {
        const auto t0 = Clock::now();
        if (id == 0xFF) id = Open(*t, static_cast<uint8_t>(index % 2), "good");
        if (id == 0xFF) {
            ++r.failed;
            std::this_thread::sleep_for(10ms);
            continue;
        }
        TAPOp_Error err = SelectBypass(*t, id, true);
        while (err == kErrBusy && Clock::now() < end) err = SelectBypass(*t, id, true);
        if (err == kErrBusy) break;  // still busy when the time was up: no round, no failure
        if (err == kErrChainState) {
            // Another connection reset the TAPs: read (and so acknowledge) the flags and go on.
            TAPOp_ReadPrivateFlagsOut flags{};
            (void)t->Call(kProcReadPrivateFlags, &id, &flags);
        } else if (err != kOk) {
            if (r.failed < 3) std::fprintf(stderr, "good client %d: bypass select answered %d\n", index, Code(err));
            ++r.failed;
        }
        TAPOp_WritePrivateFlagsIn w{};
        w.connectId = id;
        w.flags = ((round & 0x3FFu) | (static_cast<uint32_t>(index) << 10)) << 13;
        TAPOp_Error written = kErrBusy;
        TAPOp_ReadPrivateFlagsOut back{};
        bool sent = true;
        while (sent && written == kErrBusy && Clock::now() < end) sent = t->Call(kProcWritePrivateFlags, &w, &written);
        if (sent && written == kErrBusy) break;
        if (!sent || written != kOk || !t->Call(kProcReadPrivateFlags, &id, &back) || back.err != kOk) {
            if (r.failed < 3)
                std::fprintf(stderr, "good client %d: flags answered %d, %d\n", index, Code(written), Code(back.err));
            ++r.failed;
            id = 0xFF;  // the connection may have been taken: open again
            continue;
        }
        if ((back.flags & (0x1FFFu << 13)) != w.flags) ++r.wrong;
        r.us.push_back(static_cast<uint32_t>((Clock::now() - t0) / 1us));
    }
    std::ofstream out(file, std::ios::binary);
    const auto n = static_cast<uint64_t>(r.us.size());
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(r.us.data()), static_cast<std::streamsize>(n * sizeof(uint32_t)));
    out.write(reinterpret_cast<const char*>(&r.wrong), sizeof r.wrong);
    out.write(reinterpret_cast<const char*>(&r.failed), sizeof r.failed);
    out.close();
    _exit(0);
}

Rounds ReadRounds(const std::string& file) {
    Rounds r;
    std::ifstream in(file, std::ios::binary);
    uint64_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n)) return r;
    r.us.resize(n);
    in.read(reinterpret_cast<char*>(r.us.data()), static_cast<std::streamsize>(n * sizeof(uint32_t)));
    in.read(reinterpret_cast<char*>(&r.wrong), sizeof r.wrong);
    in.read(reinterpret_cast<char*>(&r.failed), sizeof r.failed);
    return r;
}

// ---- The hostile peers (each runs in a process of its own until killed) ----

struct Hostile {
    const char* name;
    bool sameUser;  // needs the server's user (the shared-memory block is that user's)
    std::function<void(uint16_t port)> run;
};

// Gives up root for the account "nobody", where there is one.
void BecomeAnotherUser() {
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return;
    (void)!setgid(nobody->pw_gid);
    (void)!setuid(nobody->pw_uid);
}

sockaddr_in ServerAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connects and hangs up at once, as fast as it can, from several threads.
void ConnectAndDrop(uint16_t port) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([port] {
            const sockaddr_in a = ServerAddress(port);
            for (;;) {
                const int s = socket(AF_INET, SOCK_STREAM, 0);
                if (s < 0) continue;
                (void)connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
                close(s);
            }
        });
    for (auto& t : threads) t.join();
}

// An RPC call datagram of a cheap procedure: the flags of a connection id nobody has.
std::vector<uint32_t> CheapCallDatagram(uint32_t xid) {
    return {htonl(xid), htonl(0), htonl(2), htonl(kProgram), htonl(kVersion), htonl(kProcReadPrivateFlags),
            htonl(0),   htonl(0), htonl(0), htonl(0),        htonl(200)};
}

// Cheap calls from 2000 datagram sockets in turn, without waiting for answers.
void DatagramFlood(uint16_t port) {
    std::vector<int> sockets;
    for (int i = 0; i < 2000; ++i) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (s >= 0) sockets.push_back(s);
    }
    const sockaddr_in a = ServerAddress(port);
    char sink[512];
    for (uint32_t xid = 1;; ++xid) {
        const int s = sockets[xid % sockets.size()];
        const std::vector<uint32_t> call = CheapCallDatagram(xid);
        (void)sendto(s, call.data(), call.size() * 4, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        while (recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
}

// Cheap calls back to back over 64 connections.
void CheapCalls(uint16_t port) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([port] {
            testsupport::RpcClient c(port);
            uint8_t id = 200;
            for (;;) {
                TAPOp_ReadPrivateFlagsOut out{};
                if (c.Call(kProcReadPrivateFlags, &id, &out) != RPC_SUCCESS) std::this_thread::sleep_for(10ms);
            }
        });
    for (auto& t : threads) t.join();
}

// Defines macro `number` of `steps` one-second Waits.
TAPOp_Error DefineWaits(Transport& t, uint8_t id, uint8_t number, uint8_t steps) {
    TAPOp_DefineMacroIn def{};
    def.connectId = id;
    def.macroNo = number;
    def.nTimes = steps;
    uint32_t values[kMaxMacroParams] = {1000000};
    FormatMacroStepDescriptor(kProcWait, 1, def.callDetails);
    std::vector<uint8_t> block(4u * steps);
    size_t pos = 0;
    for (int i = 0; i < steps; ++i) WriteMacroParams(kProcWait, 1, values, block.data(), block.size(), &pos);
    def.ParamBlock.len = static_cast<uint32_t>(pos);
    def.ParamBlock.val = block.data();
    TAPOp_Error err = FromCode(-1);
    return t.Call(kProcDefineMacro, &def, &err) ? err : FromCode(-1);
}

// Runs a macro of six one-second Waits, again and again.
void WaitsMacro(uint16_t port) {
    RpcTransport t(port);
    const uint8_t id = Open(t, kHostileTap, "waits");
    DefineWaits(t, id, 1, 6);
    for (;;) {
        TAPOp_RunMacroIn run{};
        run.connectId = id;
        run.macroNo = 1;
        run.nTimes = 1;
        run.deselect = 1;
        TAPOp_RunMacroOut out{};
        if (t.Call(kProcRunMacro, &run, &out)) FreeRecord(*FindProcedure(kProcRunMacro)->out, &out);
    }
}

// Fills the macro store with long macros and keeps it full.
void MacroStore(uint16_t port) {
    RpcTransport t(port);
    const uint8_t id = Open(t, kHostileTap, "store");
    for (;;) {
        for (int number = 1; number < 256; ++number) DefineWaits(t, id, static_cast<uint8_t>(number), 255);
        std::this_thread::sleep_for(1s);
    }
}

// 255 clocks with TMS=1 on its own TAP once a second.
void TmsClocks(uint16_t port) {
    RpcTransport t(port);
    const uint8_t id = Open(t, kHostileTap, "tms");
    for (;;) {
        TAPOp_AnySequence_WIn in{};
        in.connectId = id;
        in.numTCKs = 255;
        in.deselect = 1;
        std::fill(std::begin(in.TMS), std::end(in.TMS), 0xFFFFFFFFu);
        TAPOp_Error err = FromCode(-1);
        (void)t.Call(kProcAnySequence_W, &in, &err);
        std::this_thread::sleep_for(1s);
    }
}

// Opens 50 connections and keeps them (pinging now and then).
void FiftyIds(uint16_t port) {
    RpcTransport t(port);
    std::vector<uint8_t> ids;
    for (int i = 0; i < 50; ++i) {
        const uint8_t id = Open(t, kHostileTap, "hoard");
        if (id != 0xFF) ids.push_back(id);
    }
    for (;;) {
        for (uint8_t id : ids) {
            TAPOp_Error err = FromCode(-1);
            (void)t.Call(kProcPingServer, &id, &err);
        }
        std::this_thread::sleep_for(2s);
    }
}

// Once a second a client that opens a connection, takes the chain (a scan without deselect) and
// is killed during its next call.
void KilledMidCall(uint16_t port) {
    for (;;) {
        const pid_t victim = fork();
        if (victim == 0) {
            RpcTransport t(port);
            const uint8_t id = Open(t, kHostileTap, "victim");
            (void)SelectBypass(t, id, false);
            for (;;) (void)SelectBypass(t, id, false);
        }
        std::this_thread::sleep_for(200ms);
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
        std::this_thread::sleep_for(800ms);
    }
}

// A shared-memory client that calls without a pause and is stopped for 1.2 s every 1.5 s.
void StoppedSharedMemoryClient(uint16_t) {
    const pid_t client = fork();
    if (client == 0) {
        ShmTransport t;
        const uint8_t id = Open(t, kHostileTap, "stopped");
        for (;;) {
            TAPOp_ReadPrivateFlagsOut out{};
            (void)t.Call(kProcReadPrivateFlags, &id, &out);
        }
    }
    for (;;) {
        std::this_thread::sleep_for(300ms);
        kill(client, SIGSTOP);
        std::this_thread::sleep_for(1200ms);
        kill(client, SIGCONT);
    }
}

const Hostile kKinds[] = {
    {"none", false, [](uint16_t) { pause(); }}, {"connect-and-drop", false, ConnectAndDrop},
    {"datagram-flood", false, DatagramFlood},   {"cheap-calls", false, CheapCalls},
    {"waits-macro", false, WaitsMacro},         {"macro-store", false, MacroStore},
    {"tms-clocks", false, TmsClocks},           {"fifty-ids", false, FiftyIds},
    {"killed-mid-call", false, KilledMidCall},  {"stopped-shm-client", true, StoppedSharedMemoryClient},
};

pid_t StartHostile(const Hostile& kind, uint16_t port) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    if (!kind.sameUser) BecomeAnotherUser();
    kind.run(port);
    _exit(0);
}

bool Wanted(const char* kind) {
    const char* list = std::getenv("POLYPROBE_BENCH_KINDS");
    if (list == nullptr || *list == '\0') return true;
    const std::string names = std::string(",") + list + ",";
    return names.find(std::string(",") + kind + ",") != std::string::npos;
}

uint32_t Percentile(std::vector<uint32_t>& us, double p) {
    if (us.empty()) return 0;
    const size_t at = std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())));
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(at), us.end());
    return us[at];
}

// One kind: the hostile peer beside the good clients; prints a line per transport.
bool RunKind(const Hostile& kind, double seconds) {
    testsupport::BoardServer server;
    std::string error;
    if (!server.Start("hostile-bench", "hostile-bench-", &error)) {
        std::fprintf(stderr, "the server did not start: %s\n", error.c_str());
        server.Stop();
        return false;
    }
    const uint16_t port = server.port;
    const pid_t hostile = StartHostile(kind, port);
    std::this_thread::sleep_for(1s);
    std::vector<pid_t> clients;
    for (int i = 0; i < kGoodClients; ++i)
        clients.push_back(GoodClient(i, i < kGoodClients / 2, port, seconds, server.dir + "/good" + std::to_string(i)));
    for (pid_t pid : clients) waitpid(pid, nullptr, 0);
    kill(-hostile, SIGCONT);
    kill(-hostile, SIGKILL);
    waitpid(hostile, nullptr, 0);
    for (bool rpc : {true, false}) {
        Rounds all;
        for (int i = rpc ? 0 : kGoodClients / 2; i < (rpc ? kGoodClients / 2 : kGoodClients); ++i) {
            const Rounds r = ReadRounds(server.dir + "/good" + std::to_string(i));
            all.us.insert(all.us.end(), r.us.begin(), r.us.end());
            all.wrong += r.wrong;
            all.failed += r.failed;
        }
        const size_t rounds = all.us.size();
        const uint32_t p50 = Percentile(all.us, 0.5), p99 = Percentile(all.us, 0.99);
        const uint32_t slowest = all.us.empty() ? 0 : *std::max_element(all.us.begin(), all.us.end());
        std::printf("kind=%s transport=%s rounds=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.1f wrong=%ld failed_calls=%ld\n",
                    kind.name, rpc ? "rpc" : "shm", rounds, p50 / 1000.0, p99 / 1000.0, slowest / 1000.0, all.wrong,
                    all.failed);
        std::fflush(stdout);
    }
    server.Stop();
    return true;
}

}  // namespace

int main() {
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 0);
    const char* text = std::getenv("POLYPROBE_BENCH_SECONDS");
    const double seconds = text != nullptr && std::atof(text) > 0 ? std::atof(text) : 6.0;
    std::printf("good clients: %d (%d over RPC, %d over shared memory); hostile peers as %s\n", kGoodClients,
                kGoodClients / 2, kGoodClients / 2,
                geteuid() == 0 && getpwnam("nobody") != nullptr ? "the account nobody" : "the same user");
    for (const Hostile& kind : kKinds)
        if (Wanted(kind.name) && !RunKind(kind, seconds)) return 1;
    return 0;
}
