// Faults under load, end to end: the server process on the shipped two-core board, debug agents
// in rdihost processes, and misbehaving peers. Eight agents take turns on the two cores while a
// peer stalls mid-record on the RPC port; agents are killed in the middle of a download, of a run
// of read macros and of a shared-memory call. Every time the memory written reads back intact and
// a new session works.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "server/engine/connections.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tests/support/tapop_rpc_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shelltest::Env;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kLoadTime = 40s;
#else
constexpr auto kLoadTime = 30s;
#endif
// An agent whose TAP was left to a killed agent gets it back by the idle take-over (10 s).
constexpr auto kTakeOverWithin = 40s;

struct Core {
    const char* tap;
    const char* driver;
};
constexpr Core kCores[2] = {{"0", "Tarn316"}, {"1", "Tarn512"}};

// The 16 bytes an agent writes in a round, as rdihost prints them.
std::vector<int> Pattern(int agent, int round) {
    std::vector<int> bytes(16);
    for (int i = 0; i < 16; ++i) bytes[i] = (agent * 37 + round * 11 + i * 5) & 0xFF;
    return bytes;
}
std::string Dump(const std::vector<int>& bytes) {
    std::string text;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        text += b;
        text += i + 1 == bytes.size() ? "\n" : " ";
    }
    return text;
}
std::string WriteCommand(uint32_t address, const std::vector<int>& bytes) {
    std::string text = "write " + std::to_string(address);
    for (int b : bytes) text += " " + std::to_string(b);
    return text;
}
uint32_t RegionOf(int agent) { return 0x10000u + static_cast<uint32_t>(agent) * 0x1000u; }

bool_t VoidFilter(XDR*, ...) { return TRUE; }

// A null call over UDP answers.
bool UdpNullCall(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    CLIENT* clnt = clntudp_create(&a, pp::tapop::kProgram, pp::tapop::kVersion, timeval{0, 200000}, &sock);
    if (clnt == nullptr) return false;
    timeval total{5, 0};
    const clnt_stat st = clnt_call(clnt, 0, VoidFilter, nullptr, VoidFilter, nullptr, total);
    clnt_destroy(clnt);
    return st == RPC_SUCCESS;
}

class FaultMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        const bool started = server_.Start("fault-matrix", "faults-", &error);
        ASSERT_TRUE(started) << error;
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(server_.dir + "/Tarn512.ppd", std::ios::binary)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
        // Each core spins on a branch to itself whenever a session lets it run, so that it never
        // executes the data the agents write.
        for (const Core& core : kCores) {
            testsupport::HostRun run = Session(std::string("park") + core.tap, core, "127.0.0.1",
                                               "open; write 0x8000 0xfe 0xff 0xff 0xea; reg cpsr=0xd3; "
                                               "reg pc=0x8000; close");
            ASSERT_EQ(run.exitCode, 0) << run.err;
        }
    }
    static void TearDownTestSuite() { server_.Stop(); }

    static std::vector<std::string> HostArgs(const Core& core, const char* server, const std::string& commands) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        return {build + "/host/rdihost",
                "--agent",
                build + "/agent/libPolyprobe.so",
                "--server",
                server,
                "--tap",
                core.tap,
                "--driver",
                core.driver,
                "-c",
                commands};
    }
    // One rdihost session in its own scratch directory.
    static testsupport::HostRun Session(const std::string& name, const Core& core, const char* server,
                                        const std::string& commands, uint32_t timeoutMs = 60000) {
        const std::string dir = server_.dir + "/" + name;
        std::filesystem::create_directories(dir);
        const std::vector<std::string> argv = HostArgs(core, server, commands);
        return testsupport::RunHostProgram(argv[0], argv, dir, timeoutMs);
    }
    // Sessions until one answers; another agent may hold the TAP for a while.
    static testsupport::HostRun SessionWhenFree(const std::string& name, const Core& core, const char* server,
                                                const std::string& commands, std::chrono::seconds within) {
        const auto end = Clock::now() + within;
        testsupport::HostRun run;
        do {
            run = Session(name, core, server, commands);
            if (run.exitCode == 0) break;
            std::this_thread::sleep_for(300ms);
        } while (Clock::now() < end);
        return run;
    }

    static testsupport::BoardServer server_;
};
testsupport::BoardServer FaultMatrix::server_;

// A peer that sends a record a byte at a time, connecting again each time the server drops it.
class Slowloris {
public:
    explicit Slowloris(uint16_t port) : thread_([this, port] { Run(port); }) {}
    ~Slowloris() {
        stop_ = true;
        thread_.join();
    }
    int Drops() const { return drops_.load(); }

private:
    void Run(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop_) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close(s);
                std::this_thread::sleep_for(200ms);
                continue;
            }
            const uint8_t mark[4] = {0x80, 0, 0x10, 0};  // a 4 KiB record that never completes
            for (int i = 0; !stop_; ++i) {
                const uint8_t byte = i < 4 ? mark[i] : 0;
                if (send(s, &byte, 1, MSG_NOSIGNAL) != 1) break;
                pollfd p{s, POLLIN, 0};
                char c;
                if (poll(&p, 1, 400) > 0 && recv(s, &c, 1, 0) <= 0) {
                    ++drops_;
                    break;
                }
            }
            close(s);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> drops_{0};
    std::thread thread_;
};

// A peer that announces a record of `bytes` and then sends it a byte at a time, connecting again
// each time the server drops it.
class Trickler {
public:
    Trickler(uint16_t port, uint32_t bytes) : thread_([this, port, bytes] { Run(port, bytes); }) {}
    ~Trickler() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run(uint16_t port, uint32_t bytes) {
        const sockaddr_in a = Loopback(port);
        while (!stop_) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close(s);
                std::this_thread::sleep_for(200ms);
                continue;
            }
            const uint32_t word = htonl(0x80000000u | bytes);
            bool alive = send(s, &word, 4, MSG_NOSIGNAL) == 4;
            while (alive && !stop_) {
                const uint8_t zero = 0;
                alive = send(s, &zero, 1, MSG_NOSIGNAL) == 1;
                pollfd p{s, POLLIN, 0};
                char c;
                if (alive && poll(&p, 1, 200) > 0) alive = recv(s, &c, 1, 0) > 0;
            }
            close(s);
        }
    }
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A peer that keeps a socket open and never sends, connecting again when the server closes it.
class SilentPeer {
public:
    explicit SilentPeer(uint16_t port) : thread_([this, port] { Run(port); }) {}
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop_) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                pollfd p{s, POLLIN, 0};
                while (!stop_ && poll(&p, 1, 100) == 0) {
                }
            }
            close(s);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A peer that asks for a read-and-test poll of 2^32 - 1 tries that can never match, again and
// again, on a connection of its own to the Tarn512 core.
class EndlessPoller {
public:
    explicit EndlessPoller(uint16_t port) : thread_([this, port] { Run(port); }) {}
    ~EndlessPoller() {
        stop_ = true;
        thread_.join();
    }
    int Answered() const { return answered_.load(); }

private:
    void Run(uint16_t port) {
        testsupport::RpcClient c(port);
        TAPOp_OpenConnectionIn open{};
        open.TAPPos = 1;
        open.startState = 1;
        open.IRLen = 4;
        open.intest = 0xC;
        open.SCSRlen = 4;
        open.scan_n = 2;
        pp::tapop::CopyText(open.driverName, sizeof open.driverName, "Tarn512");
        TAPOp_OpenConnectionOut opened{};
        if (c.Call(pp::tapop::kProcOpenConnection, &open, &opened) != RPC_SUCCESS || opened.err != pp::tapop::kOk)
            return;
        while (!stop_) {
            TarnTAP_AccessDR_RW_And_TestIn in{};
            in.connectId = opened.connectId;
            in.len = 8;
            in.resBits_low = 1;  // against an empty mask: never matches
            in.WRmask_low = 0xFF;
            in.nTries = 0xFFFFFFFFu;
            in.deselect = 1;
            TAPOp_Error err = pp::tapop::FromCode(-1);
            if (c.Call(pp::tapop::kProcTarnAccessDR_RW_And_Test, &in, &err) == RPC_SUCCESS) ++answered_;
        }
        uint8_t id = opened.connectId;
        TAPOp_Error err = pp::tapop::FromCode(-1);
        (void)c.Call(pp::tapop::kProcCloseConnection, &id, &err);
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Null calls over TCP (a new connection each) and UDP, timed, while hostile peers hold the port:
// twenty tricklers (records of 8 KiB and 512 KiB), twenty sockets that never send and a peer whose
// polls run for seconds. Null calls are answered by the service loop at once; what the machine's
// load may add is allowed to a few of them, and none waits for a hostile peer.
TEST_F(FaultMatrix, NullCallsAreAnsweredPromptlyBesideHostilePeers) {
    std::vector<std::unique_ptr<Trickler>> tricklers;
    std::vector<std::unique_ptr<SilentPeer>> silent;
    for (int i = 0; i < 20; ++i) {
        tricklers.push_back(std::make_unique<Trickler>(server_.port, i % 2 ? 512 * 1024 : 8 * 1024));
        silent.push_back(std::make_unique<SilentPeer>(server_.port));
    }
    EndlessPoller poller(server_.port);
    std::this_thread::sleep_for(1s);  // every peer is connected and the first poll runs

    std::vector<long> tcpMs, udpMs;
    const auto end = Clock::now() + 15s;  // beyond the stall bound: dropped peers come back
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        testsupport::RpcClient c(server_.port);
        const bool tcpOk = c.ok() && c.CallNull() == RPC_SUCCESS;
        tcpMs.push_back(tcpOk ? static_cast<long>((Clock::now() - t0) / 1ms) : 100000);
        t0 = Clock::now();
        const bool udpOk = UdpNullCall(server_.port);
        udpMs.push_back(udpOk ? static_cast<long>((Clock::now() - t0) / 1ms) : 100000);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(poller.Answered(), 1) << "the endless poll was never answered";
    for (auto* times : {&tcpMs, &udpMs}) {
        std::vector<long> sorted = *times;
        std::sort(sorted.begin(), sorted.end());
        const long p90 = sorted[sorted.size() * 9 / 10];
        // The promptness itself is a benchmark's figure; the bounds here only tell an answer from
        // the loop apart from one that waited for a hostile peer (seconds, up to the stall bound),
        // with room for a busy two-processor machine.
        EXPECT_LE(p90, 500) << (times == &tcpMs ? "TCP" : "UDP") << " null calls, 90th percentile";
        EXPECT_LT(sorted.back(), 5000) << (times == &tcpMs ? "TCP" : "UDP") << " null calls, slowest";
    }
}

// A connection to the Tarn512 core that claims no scan chain, so that any number of them live side
// by side; the open's result.
TAPOp_OpenConnectionOut OpenPlain(testsupport::RpcClient& c) {
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = 1;
    in.IRLen = 4;
    in.intest = 0xC;
    in.SCSRlen = 4;
    in.scan_n = 2;
    pp::tapop::CopyText(in.driverName, sizeof in.driverName, "Tarn512");
    TAPOp_OpenConnectionOut out{};
    out.err = pp::tapop::FromCode(-1);
    (void)c.Call(pp::tapop::kProcOpenConnection, &in, &out);
    return out;
}

TAPOp_Error CallOnId(testsupport::RpcClient& c, uint32_t procedure, uint8_t id) {
    TAPOp_Error err = pp::tapop::FromCode(-1);
    if (procedure == pp::tapop::kProcTarnAccessDR_RW_And_Test) {
        TarnTAP_AccessDR_RW_And_TestIn in{};
        in.connectId = id;
        in.len = 8;
        in.maskBits_low = 0xFF;
        in.WRmask_low = 0xFF;
        in.nTries = 1;
        (void)c.Call(procedure, &in, &err);
    } else {
        (void)c.Call(procedure, &id, &err);
    }
    return err;
}

// Another local user, over loopback TCP, tries to close, ping and drive a connection of this
// user's and to take every connection id; the server tells the two users apart by the kernel's
// socket table. Needs root, to act as the account "nobody".
TEST_F(FaultMatrix, AnotherLocalUserCannotCloseDriveOrExhaustConnections) {
    const passwd* other = getpwnam("nobody");
    if (geteuid() != 0 || other == nullptr || other->pw_uid == 0)
        GTEST_SKIP() << "a second account cannot be used here (needs root and the account nobody)";
    testsupport::RpcClient mine(server_.port);
    const TAPOp_OpenConnectionOut opened = OpenPlain(mine);
    ASSERT_EQ(opened.err, pp::tapop::kOk);
    const uint8_t id = opened.connectId;

    int results[2], go[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(results[0]);
        close(go[1]);
        if (setgroups(0, nullptr) != 0 || setgid(other->pw_gid) != 0 || setuid(other->pw_uid) != 0) _exit(3);
        testsupport::RpcClient c(server_.port);
        char line[128];
        const int closeErr = pp::tapop::Code(CallOnId(c, pp::tapop::kProcCloseConnection, id));
        const int pingErr = pp::tapop::Code(CallOnId(c, pp::tapop::kProcPingServer, id));
        const int driveErr = pp::tapop::Code(CallOnId(c, pp::tapop::kProcTarnAccessDR_RW_And_Test, id));
        std::vector<uint8_t> hoard;
        for (int i = 0; i < 100; ++i) {
            const TAPOp_OpenConnectionOut out = OpenPlain(c);
            if (out.err != pp::tapop::kOk) break;
            hoard.push_back(out.connectId);
        }
        const int n = std::snprintf(line, sizeof line, "%d %d %d %zu\n", closeErr, pingErr, driveErr, hoard.size());
        (void)!write(results[1], line, static_cast<size_t>(n));
        char b;
        (void)!read(go[0], &b, 1);
        for (uint8_t h : hoard) (void)CallOnId(c, pp::tapop::kProcCloseConnection, h);
        _exit(0);
    }
    close(results[1]);
    close(go[0]);
    char text[128] = {};
    size_t got = 0;
    while (got < sizeof text - 1 && std::strchr(text, '\n') == nullptr) {
        const ssize_t n = read(results[0], text + got, sizeof text - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    int closeErr = -1, pingErr = -1, driveErr = -1;
    size_t hoarded = 0;
    const bool reported = std::sscanf(text, "%d %d %d %zu", &closeErr, &pingErr, &driveErr, &hoarded) == 4;
    // This user opens and uses connections while the other holds all it may.
    const TAPOp_OpenConnectionOut again = OpenPlain(mine);
    (void)!write(go[1], "x", 1);
    int code = -1;
    waitpid(child, &code, 0);
    close(results[0]);
    close(go[1]);

    ASSERT_TRUE(reported) << "the other account's client said: " << text;
    EXPECT_EQ(pp::tapop::FromCode(closeErr), pp::tapop::kErrClosedConnection);
    EXPECT_EQ(pp::tapop::FromCode(pingErr), pp::tapop::kErrClosedConnection);
    EXPECT_EQ(pp::tapop::FromCode(driveErr), pp::tapop::kErrClosedConnection);
    EXPECT_EQ(hoarded, engine::kDefaultConnectionsPerPeer);
    EXPECT_EQ(again.err, pp::tapop::kOk);
    EXPECT_EQ(CallOnId(mine, pp::tapop::kProcPingServer, id), pp::tapop::kOk) << "this user's connection is still open";
    EXPECT_EQ(CallOnId(mine, pp::tapop::kProcCloseConnection, again.connectId), pp::tapop::kOk);
    EXPECT_EQ(CallOnId(mine, pp::tapop::kProcCloseConnection, id), pp::tapop::kOk);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
}

// A shared-memory client stopped (SIGSTOP) in the middle of its work holds the block's turn: once
// its lease has run out the next shared-memory session takes the turn over and works, and the
// stopped client, when it goes on, finds its turn gone and fails instead of using the block.
TEST_F(FaultMatrix, AStoppedSharedMemoryClientHoldsNoOtherSessionUp) {
    const std::string dir = server_.dir + "/stopped";
    std::filesystem::create_directories(dir);
    const std::vector<std::string> argv = HostArgs(kCores[0], "localhost", "open; read 0x100000 0x100000; close");
    pp::SpawnOptions options;
    const int devnull = open("/dev/null", O_RDWR);
    const int out = open((dir + "/out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    options.stdinFd = devnull;
    options.stdoutFd = out;
    options.stderrFd = devnull;
    options.ownProcessGroup = true;  // it is stopped below
    pid_t pid = 0;
    std::string error;
    ASSERT_TRUE(pp::SpawnProcess(argv[0], argv, &pid, options, &error)) << error;
    close(out);
    close(devnull);
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline &&
           testsupport::ReadTextFile(dir + "/out").find("Connected to TAP") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);  // well into its reads, nearly always inside a request
    kill(pid, SIGSTOP);

    const std::vector<int> bytes = Pattern(300, 0);
    testsupport::HostRun run =
        SessionWhenFree("beside-stopped", kCores[1], "localhost",
                        "open; " + WriteCommand(0x32000, bytes) + "; read 0x32000 16; close", kTakeOverWithin);
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    int code = 0;
    pp::WaitProcess(pid, 10000, &code);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(Dump(bytes)), std::string::npos) << run.out;
}

// Eight agents, four on each core, write and verify their own regions in turn for a bounded
// time, while a peer stalls mid-record on the RPC port and a probe measures how long a null call
// waits. Each agent verifies its region; at the end every region holds what its agent wrote last.
TEST_F(FaultMatrix, EightAgentsGoOnWhileAPeerStallsMidRecord) {
    constexpr int kAgents = 8;
    Slowloris slow(server_.port);
    std::atomic<bool> stop{false};
    std::atomic<long> longestNullMs{0};
    std::thread probe([&] {
        while (!stop) {
            const auto t0 = Clock::now();
            testsupport::RpcClient c(server_.port);
            const bool ok = c.ok() && c.CallNull() == RPC_SUCCESS;
            const long ms =
                ok ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count())
                   : 100000;
            longestNullMs = std::max(longestNullMs.load(), ms);
            std::this_thread::sleep_for(250ms);
        }
    });

    struct Agent {
        int verified = 0;
        std::vector<std::string> failures;
        std::set<std::string> mayHold;  // what the region may hold: the last verified and later attempts
    };
    std::vector<Agent> agents(kAgents);
    const auto end = Clock::now() + kLoadTime;
    std::vector<std::thread> threads;
    for (int k = 0; k < kAgents; ++k) {
        threads.emplace_back([&, k] {
            Agent& a = agents[k];
            const Core& core = kCores[k % 2];
            for (int round = 0; Clock::now() < end; ++round) {
                const std::vector<int> bytes = Pattern(k, round);
                const std::string commands = "open; " + WriteCommand(RegionOf(k), bytes) + "; read " +
                                             std::to_string(RegionOf(k)) + " 16; close";
                a.mayHold.insert(Dump(bytes));
                testsupport::HostRun run = Session("agent" + std::to_string(k), core, "127.0.0.1", commands);
                if (run.exitCode == 0 && run.out.find(Dump(bytes)) != std::string::npos) {
                    ++a.verified;
                    a.mayHold = {Dump(bytes)};
                } else if (run.exitCode == 0) {
                    a.failures.push_back("read back differs: " + run.out);
                } else {
                    std::this_thread::sleep_for(100ms);  // the core is another agent's just now
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    stop = true;
    probe.join();

    for (int k = 0; k < kAgents; ++k) {
        EXPECT_GE(agents[k].verified, 1) << "agent " << k;
        EXPECT_TRUE(agents[k].failures.empty()) << "agent " << k << ": " << agents[k].failures.front();
    }
    EXPECT_GE(slow.Drops(), 1) << "the stalled record was never dropped";
    EXPECT_LT(longestNullMs.load(), 5000) << "a null call waited behind the stalled peer";

    // A new session on each core reads every region back.
    for (int c = 0; c < 2; ++c) {
        std::string commands = "open";
        for (int k = c; k < kAgents; k += 2) commands += "; read " + std::to_string(RegionOf(k)) + " 16";
        testsupport::HostRun run =
            SessionWhenFree("final" + std::to_string(c), kCores[c], "127.0.0.1", commands + "; close", kTakeOverWithin);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (int k = c; k < kAgents; k += 2) {
            const bool found = std::any_of(agents[k].mayHold.begin(), agents[k].mayHold.end(),
                                           [&](const std::string& d) { return run.out.find(d) != std::string::npos; });
            EXPECT_TRUE(found) << "region of agent " << k << ":\n" << run.out;
        }
    }
}

// An agent killed in the middle of its work leaves a connection nobody closes. The other core's
// agents go on at once; a new agent on the same core gets it back once the dead connection has
// been idle for the take-over time; memory written before reads back intact.
TEST_F(FaultMatrix, AnAgentKilledMidCallLeavesTheServerServing) {
    // A marker region on each core, written before the kills.
    for (int c = 0; c < 2; ++c) {
        const std::vector<int> bytes = Pattern(100 + c, 0);
        testsupport::HostRun run =
            SessionWhenFree("mark" + std::to_string(c), kCores[c], "127.0.0.1",
                            "open; " + WriteCommand(0x30000, bytes) + "; close", kTakeOverWithin);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    const std::string image = server_.dir + "/image.bin";
    {
        std::vector<char> data(1u << 20);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
        std::ofstream(image, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    struct Case {
        const char* what;
        const char* server;
        std::string commands;
    };
    const Case cases[] = {
        {"mid-download over RPC", "127.0.0.1", "open; load " + image + " 0x100000; close"},
        {"mid-run of read macros over RPC", "127.0.0.1", "open; read 0x100000 0x100000; close"},
        {"mid-call over shared memory", "localhost", "open; read 0x100000 0x100000; close"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string dir = server_.dir + "/victim";
        std::filesystem::create_directories(dir);
        const std::vector<std::string> argv = HostArgs(kCores[0], k.server, k.commands);
        pp::SpawnOptions options;
        const int devnull = open("/dev/null", O_RDWR);
        const int out = open((dir + "/out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        options.stdinFd = devnull;
        options.stdoutFd = out;
        options.stderrFd = devnull;
        pid_t pid = 0;
        std::string error;
        ASSERT_TRUE(pp::SpawnProcess(argv[0], argv, &pid, options, &error)) << error;
        close(out);
        close(devnull);
        // Killed once it is connected and well into its work.
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline &&
               testsupport::ReadTextFile(dir + "/out").find("Connected to TAP") == std::string::npos)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(700ms);
        kill(pid, SIGKILL);
        int code = 0;
        ASSERT_TRUE(pp::WaitProcess(pid, 10000, &code));

        // The other core's agent goes on (at the latest once a chain the victim kept selected has
        // been freed after the idle take-over time).
        const std::vector<int> other = Pattern(200, static_cast<int>(&k - cases));
        testsupport::HostRun run = SessionWhenFree(
            "other", kCores[1], "127.0.0.1",
            "open; " + WriteCommand(0x31000, other) + "; read 0x31000 16; read 0x30000 16; close", kTakeOverWithin);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(Dump(other)), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(Dump(Pattern(101, 0))), std::string::npos) << run.out;

        // The killed agent's core: a new session once the dead connection is taken over.
        run = SessionWhenFree("again", kCores[0], "127.0.0.1", "open; read 0x30000 16; close", kTakeOverWithin);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(Dump(Pattern(100, 0))), std::string::npos) << run.out;
    }
    std::filesystem::remove(image);
}

}  // namespace
