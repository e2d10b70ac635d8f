// End to end across processes over the shared-memory channel of the PolyprobeServer process (the
// shipped two-core virtual board): client processes sharing the channel, a server killed while it
// waits and started again, a client killed in the middle of a call, and the debugger host (rdihost
// with the agent library) whose server dies in the middle of a session, over shared memory and
// over ONC RPC.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/shm_client.h"
#include "platform/clock.h"
#include "protocol/tapop.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tests/support/tapop_rpc_client.h"

using namespace pp::tapop;

namespace {

constexpr const char* kInstancePrefix = "shm-e2e-";

class ShmServerEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        channel.Close();
        server_.Stop();
    }

    void StartServer() {
        std::string error;
        ASSERT_TRUE(server_.Start("shm-e2e", kInstancePrefix, &error)) << error;
    }

    // Kills the server process outright and reaps it.
    void KillServer() {
        ASSERT_NE(server_.server, nullptr);
        kill(server_.server->pid, SIGKILL);
        EXPECT_EQ(server_.server->WaitExit(10), 128 + SIGKILL);
    }

    testsupport::BoardServer server_;
    pp::local::ShmChannel channel;
};

// A connection to the TAP at `tap` through the channel; 0xFF when none was opened.
uint8_t OpenConnection(pp::local::ShmChannel& channel, uint8_t tap, const std::string& debugger) {
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = tap;
    in.IRLen = 4;
    in.startState = 1;
    CopyText(in.debuggerName, sizeof in.debuggerName, debugger.c_str());
    CopyText(in.driverName, sizeof in.driverName, "Tarn316");
    TAPOp_OpenConnectionOut out{};
    if (!channel.Request(kProcOpenConnection, codec::TAPOp_OpenConnectionIn, &in, codec::TAPOp_OpenConnectionOut,
                         &out) ||
        out.err != pp::tapop::kOk)
        return 0xFF;
    return out.connectId;
}

void CloseConnection(pp::local::ShmChannel& channel, uint8_t id) {
    TAPOp_Error err = kOk;
    channel.Request(kProcCloseConnection, codec::ConnectionId, &id, codec::Error, &err);
}

// Writes `key` (below 2^19) into the connection's private flags, in the bits the server keeps as
// written, and reads them back: 0 when they come back, 1 when another value comes back, 2 when a
// request got no reply.
int FlagsRoundTrip(pp::local::ShmChannel& channel, uint8_t id, uint32_t key) {
    const uint32_t flags = key << 13;
    TAPOp_WritePrivateFlagsIn w{};
    w.connectId = id;
    w.flags = flags;
    TAPOp_Error err = kOk;
    if (!channel.Request(kProcWritePrivateFlags, codec::TAPOp_WritePrivateFlagsIn, &w, codec::Error, &err)) return 2;
    TAPOp_ReadPrivateFlagsOut r{};
    if (!channel.Request(kProcReadPrivateFlags, codec::ConnectionId, &id, codec::TAPOp_ReadPrivateFlagsOut, &r))
        return 2;
    return err == pp::tapop::kOk && r.err == pp::tapop::kOk && r.flags == flags ? 0 : 1;
}

int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Client processes that come and go while others exchange through the block: each one's
// replies are its own (a connection's private flags read back as written).
TEST_F(ShmServerEndToEnd, ClientProcessesEachGetTheirOwnReplies) {
    StartServer();
    constexpr int kClients = 3;
    std::vector<pid_t> children;
    for (int c = 0; c < kClients; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int wrong = 0;
            for (int round = 0; round < 4; ++round) {
                uint32_t version = 0;
                if (channel.Open() != 0 || !channel.Probe(&version)) _exit(2);
                const uint8_t id = OpenConnection(channel, static_cast<uint8_t>(c % 2), "client-" + std::to_string(c));
                if (id == 0xFF) _exit(3);
                for (uint32_t i = 0; i < 300; ++i) {
                    const int r = FlagsRoundTrip(channel, id, uint32_t(c) << 12 | uint32_t(round) << 9 | i);
                    if (r == 2) _exit(4);
                    wrong += r;
                }
                CloseConnection(channel, id);
                channel.Close();
            }
            _exit(wrong == 0 ? 0 : 5);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid), 0) << "2: no channel, 3: no connection, 4: no reply, 5: another client's reply";
}

// A server killed while its shared-memory thread waits leaves its objects behind; the server
// started next makes them afresh and serves a new session, and the old session learns of the
// death at once instead of at the end of its time-out.
TEST_F(ShmServerEndToEnd, AServerKilledWhileWaitingIsFollowedByAFreshOne) {
    StartServer();
    uint32_t version = 0;
    ASSERT_EQ(channel.Open(), 0);
    ASSERT_TRUE(channel.Probe(&version));
    const uint8_t id = OpenConnection(channel, 0, "before-the-crash");
    ASSERT_NE(id, 0xFF);
    ASSERT_EQ(FlagsRoundTrip(channel, id, 0x1234), 0);
    KillServer();

    const uint32_t t0 = pp::MonotonicMs();
    EXPECT_EQ(FlagsRoundTrip(channel, id, 0x5678), 2);
    EXPECT_LT(pp::MonotonicMs() - t0, 1000u) << "the server's death is known within a moment";
    EXPECT_TRUE(channel.IsDead());
    channel.Close();
    server_.Stop();

    StartServer();
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        ASSERT_EQ(channel.Open(), 0);
        ASSERT_TRUE(channel.Probe(&version));
        EXPECT_EQ(version, kServerProtocolVersion);
        const uint8_t again = OpenConnection(channel, 0, "after-the-crash");
        ASSERT_NE(again, 0xFF);
        for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(FlagsRoundTrip(channel, again, i), 0) << i;
        CloseConnection(channel, again);
        channel.Close();
    }
    EXPECT_EQ(server_.server->Stop(), 0) << server_.server->stderrText;
}

// A client killed in the middle of its calls (holding the mutex, or with a request in the
// block): later clients get their own replies and the server still shuts down cleanly.
TEST_F(ShmServerEndToEnd, AClientKilledMidCallHarmsNeitherLaterClientsNorShutdown) {
    StartServer();
    for (int victim = 0; victim < 3; ++victim) {
        SCOPED_TRACE(victim);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (channel.Open() != 0) _exit(2);
            const uint8_t id = OpenConnection(channel, 1, "victim");
            for (uint32_t i = 0;; ++i) FlagsRoundTrip(channel, id, i);
        }
        pp::SleepMs(200 + 70 * victim);
        kill(child, SIGKILL);
        EXPECT_EQ(WaitChild(child), 128 + SIGKILL);

        ASSERT_EQ(channel.Open(), 0);
        uint32_t version = 0;
        ASSERT_TRUE(channel.Probe(&version));
        const uint8_t id = OpenConnection(channel, 0, "survivor");
        ASSERT_NE(id, 0xFF);
        for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(FlagsRoundTrip(channel, id, 0x40000 | i), 0) << i;
        CloseConnection(channel, id);
        channel.Close();
    }
    EXPECT_EQ(server_.server->Stop(), 0) << server_.server->stderrText;
}

// Stops this child process as a debugger or Ctrl-Z would, in a process group of its own: a stopped
// child of the test runner's group would be ended with SIGHUP by the kernel should that group lose
// its last link to the rest of the session (a runner started in the background whose shell ended).
void StopHere() {
    setpgid(0, 0);
    raise(SIGSTOP);
}

// A client of this process that round-trips its connection's private flags on a thread until it
// is ended, reopening the channel after a request that got no reply, and counts what it saw.
class RunningClient {
public:
    // Opens the channel and a connection on TAP 0: false when either fails.
    bool Start() {
        if (channel.Open() != 0) return false;
        id_ = OpenConnection(channel, 0, "running");
        if (id_ == 0xFF) return false;
        thread_ = std::thread([this] {
            for (uint32_t key = 0; !end_; ++key) {
                const int r = FlagsRoundTrip(channel, id_, key & 0x3FFFF);
                if (r == 0) ++right;
                if (r == 1) ++wrong;
                if (r == 2) {
                    ++failed;
                    channel.Close();
                    channel.Open();
                }
                ++rounds;
            }
        });
        return true;
    }
    void End() {
        end_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~RunningClient() { End(); }
    void Close() { CloseConnection(channel, id_); }

    std::atomic<int> rounds{0}, right{0}, wrong{0}, failed{0};

private:
    pp::local::ShmChannel channel;
    uint8_t id_ = 0xFF;
    std::atomic<bool> end_{false};
    std::thread thread_;
};

// A client stopped (as under a debugger, or by Ctrl-Z) while it holds the block loses its turn to
// the next client after its lease; when it goes on it writes nothing into the block the other is
// using, and its own request is never answered with the other's: both only ever see their own
// answers (a connection's private flags read back as written). The stopped client stops itself
// with its turn taken and its request not yet written, the moment where going on would write
// into the other's turn.
TEST_F(ShmServerEndToEnd, AClientStoppedWhileHoldingTheBlockNeverWritesIntoAnothersTurn) {
    StartServer();
    // A child that has ended makes the write to it fail rather than end this process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, nullptr), 0);
    int arm[2], wrongPipe[2];
    ASSERT_EQ(pipe(arm), 0);
    ASSERT_EQ(pipe(wrongPipe), 0);
    pid_t stopped = fork();
    ASSERT_GE(stopped, 0);
    if (stopped == 0) {
        close(arm[1]);
        close(wrongPipe[0]);
        fcntl(arm[0], F_SETFL, O_NONBLOCK);
        uint32_t version = 0;
        if (channel.Open() != 0 || !channel.Probe(&version)) _exit(2);
        const uint8_t id = OpenConnection(channel, 1, "stopped");
        if (id == 0xFF) _exit(3);
        for (uint32_t key = 0;; ++key) {
            char c;
            if (read(arm[0], &c, 1) == 1) channel.SetTurnTakenHookForTesting(StopHere);
            const int r = FlagsRoundTrip(channel, id, 0x40000 | (key & 0x3FFFF));
            if (r == 1) (void)!write(wrongPipe[1], "x", 1);
            if (r == 2) {  // lost its turn while stopped: the channel is opened again
                channel.Close();
                if (channel.Open() != 0) _exit(4);
            }
        }
    }
    close(arm[0]);
    close(wrongPipe[1]);

    RunningClient running;
    ASSERT_TRUE(running.Start());
    constexpr int kStops = 6;
    int roundsWhileStopped = 0;
    for (int i = 0; i < kStops; ++i) {
        if (write(arm[1], "s", 1) != 1) {  // the child has ended: say why
            running.End();
            FAIL() << "the stopped client ended with " << WaitChild(stopped)
                   << " (2: no channel, 3: no connection, 4: could not reopen)";
        }
        int status = 0;
        ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);  // stopped with its turn taken
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        const int before = running.rounds;
        pp::SleepMs(1500);  // past the stopped client's lease
        roundsWhileStopped += running.rounds - before > 0 ? 1 : 0;
        kill(stopped, SIGCONT);
        pp::SleepMs(200);
    }
    running.End();
    kill(stopped, SIGKILL);
    EXPECT_EQ(WaitChild(stopped), 128 + SIGKILL) << "2: no channel, 3: no connection, 4: could not reopen";
    close(arm[1]);
    char buffer[64];
    int stoppedWrong = 0;
    for (ssize_t n; (n = read(wrongPipe[0], buffer, sizeof buffer)) > 0;) stoppedWrong += static_cast<int>(n);
    close(wrongPipe[0]);
    EXPECT_EQ(running.wrong.load(), 0) << "the running client got answers to another's requests";
    EXPECT_EQ(stoppedWrong, 0) << "the stopped client got answers to another's requests";
    EXPECT_EQ(roundsWhileStopped, kStops)
        << "the turn of a stopped client goes to the next; " << running.failed.load() << " failed rounds";
    running.Close();
}

// A client stopped inside its write of a request (its turn taken, marked as writing, nothing
// written yet) holds nobody up: once its lease has run out the next client takes the turn over and
// completes its requests in another area, with its own answers. When the stopped client goes on
// it writes its whole request, into its own area, where nobody reads: the other client's requests
// still get their own answers, and the stopped one learns that its turn is lost (no reply).
TEST_F(ShmServerEndToEnd, AClientStoppedInsideItsWriteHoldsNobodyUp) {
    StartServer();
    int lost[2];
    ASSERT_EQ(pipe(lost), 0);
    pid_t stopped = fork();
    ASSERT_GE(stopped, 0);
    if (stopped == 0) {
        close(lost[0]);
        uint32_t version = 0;
        if (channel.Open() != 0 || !channel.Probe(&version)) _exit(2);
        const uint8_t id = OpenConnection(channel, 1, "stopped");
        if (id == 0xFF) _exit(3);
        if (FlagsRoundTrip(channel, id, 0x41111) != 0) _exit(4);
        channel.SetWritingHookForTesting(StopHere);
        const char result = static_cast<char>('0' + FlagsRoundTrip(channel, id, 0x42222));
        (void)!write(lost[1], &result, 1);
        _exit(channel.IsDead() ? 0 : 5);
    }
    close(lost[1]);
    struct KillAtEnd {  // a test that fails half-way leaves no stopped client behind
        pid_t pid;
        ~KillAtEnd() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } left{stopped};
    int status = 0;
    ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);  // stopped inside its write
    ASSERT_TRUE(WIFSTOPPED(status)) << status;

    RunningClient running;
    ASSERT_TRUE(running.Start());
    // Several right round trips while the other is stopped, then several more after it went on.
    const auto waitRounds = [&](int count) {
        const int target = running.right + count;
        const uint32_t t0 = pp::MonotonicMs();
        while (running.right < target && pp::MonotonicMs() - t0 < 30000) pp::SleepMs(10);
        return running.right >= target;
    };
    EXPECT_TRUE(waitRounds(20)) << "no round trips beside the stopped client";
    kill(stopped, SIGCONT);
    char result = 0;
    EXPECT_EQ(read(lost[0], &result, 1), 1);
    close(lost[0]);
    EXPECT_EQ(result, '2') << "the stopped client's request after it went on: 0 answered, 1 another's answer";
    EXPECT_TRUE(waitRounds(20)) << "no round trips after the stopped client went on";
    running.End();
    left.pid = 0;
    EXPECT_EQ(WaitChild(stopped), 0) << "2: no channel, 3: no connection, 4: no reply before it stopped, 5: not dead";
    EXPECT_EQ(running.wrong.load(), 0) << "the running client got answers to another's requests";
    EXPECT_EQ(running.failed.load(), 0) << "the running client's requests failed beside the stopped one";
    running.Close();
}

// A file system under the runtime folder that fills up: the channel a server made before holds all
// its pages, so a client's large request still goes through (no SIGBUS); a server started on the
// full file system makes no channel, says why, and serves over RPC; a client finds no channel.
// Runs in a mount namespace of its own, on a small file system mounted there.
TEST_F(ShmServerEndToEnd, AFullRuntimeFileSystemNeverEndsAClientOrTheServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    char tmpl[] = "/tmp/pp-shm-full-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string runtime = tmpl;
    int report[2], servers[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(servers), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        close(servers[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
            _exit(10);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        testsupport::BoardServer server;
        const auto fail = [&](int code, const std::string& text) {
            (void)!write(report[1], text.data(), text.size());
            server.Stop();
            _exit(code);
        };
        // Fills the file system to the last byte.
        const auto fill = [&](const char* name) {
            const int fd = open((runtime + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            static char chunk[4096];
            while (write(fd, chunk, sizeof chunk) > 0) {
            }
            close(fd);
        };
        // The server processes, so that the test ends them should this process die.
        const auto tell = [&](const testsupport::BoardServer& s) {
            const pid_t pid = s.server->pid;
            (void)!write(servers[1], &pid, sizeof pid);
        };
        std::string error;
        if (!server.Start("shm-full", kInstancePrefix, &error)) fail(11, error);
        tell(server);
        uint32_t version = 0;
        if (channel.Open() != 0 || !channel.Probe(&version)) fail(12, server.server->stderrText);
        fill("filler");
        // 32 KiB of a macro buffer: pages of the block no request touched before.
        std::vector<uint32_t> words(8192, 0x5A5A5A5A);
        TAPOp_FillMacroBufferIn in{};
        in.connectId = 0;
        in.bufferNo = 0;
        in.ParamBlock.len = static_cast<uint32_t>(words.size());
        in.ParamBlock.val = words.data();
        TAPOp_Error err = kOk;
        if (!channel.Request(kProcFillMacroBuffer, codec::TAPOp_FillMacroBufferIn, &in, codec::Error, &err))
            fail(13, server.server->stderrText);
        channel.Close();
        if (server.server->Stop() != 0) fail(14, server.server->stderrText);
        fill("filler2");  // what the first server freed

        testsupport::BoardServer second;
        if (!second.Start("shm-full2", kInstancePrefix, &error)) fail(15, error);
        tell(second);
        const std::string said = second.server->stderrText;
        testsupport::RpcClient rpc(second.port);
        const bool rpcServes = rpc.ok() && rpc.CallNull() == RPC_SUCCESS;
        const bool noChannel = channel.Open() != 0;
        second.Stop();
        server.Stop();
        if (said.find("no shared-memory channel") == std::string::npos) fail(16, said);
        if (!rpcServes) fail(17, said);
        if (!noChannel) fail(18, said);
        _exit(0);
    }
    close(report[1]);
    close(servers[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    const int code = WaitChild(child);
    // A server left behind by a child that died: the process with that id whose environment names
    // this test's runtime folder (an id reused by another process is left alone).
    for (pid_t pid; read(servers[0], &pid, sizeof pid) == sizeof pid;) {
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
        const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (env.find("XDG_RUNTIME_DIR=" + runtime + '\0') != std::string::npos) kill(pid, SIGKILL);
    }
    close(servers[0]);
    rmdir(runtime.c_str());
    if (code == 10) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(code, 0) << "128+7: SIGBUS; 11, 15: no server; 12: no channel; 13: no reply; 14: bad exit; 16: the "
                          "second server did not say why it has no channel; 17: no RPC; 18: a channel opened\n"
                       << text;
}

// The debugger host runs a target whose server is killed: over either transport the host
// lives, reports the failure soon after the death, and ends; a server started again serves a
// new session over the same transport.
class HostWhenTheServerDies : public ShmServerEndToEnd, public ::testing::WithParamInterface<const char*> {
protected:
    testsupport::HostRun Host(const std::string& commands) {
        const std::string build = shelltest::Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,       "--agent",  build + "/agent/libPolyprobe.so",
                                         "--server", GetParam(), "--tap",
                                         "0",        "--driver", "Tarn316",
                                         "-c",       commands};
        return testsupport::RunHostProgram(host, argv, server_.dir, 90000);
    }
};

TEST_P(HostWhenTheServerDies, TheHostReportsTheFailureAndANewServerServes) {
    StartServer();
    const std::string loop = server_.dir + "/loop.bin";
    std::ofstream(loop, std::ios::binary).write("\xFE\xFF\xFF\xEA", 4);  // b .
    std::atomic<uint32_t> killedAt{0};
    std::thread killer([&] {
        pp::SleepMs(3000);
        killedAt = pp::MonotonicMs();
        kill(server_.server->pid, SIGKILL);
    });
    testsupport::HostRun run = Host("open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc");
    const uint32_t ended = pp::MonotonicMs();
    killer.join();
    EXPECT_EQ(run.exitCode, 1) << "141 is death by SIGPIPE\n" << run.out << run.err;
    EXPECT_NE(run.err.find("go failed"), std::string::npos) << run.out << run.err;
    EXPECT_LT(ended - killedAt, 10000u) << "from the server's death to the host's end";
    server_.server->WaitExit(10);
    server_.Stop();

    StartServer();
    testsupport::HostRun again = Host("open; write 0x8000 0x11 0x22; read 0x8000 2");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("11 22\n"), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Transports, HostWhenTheServerDies, ::testing::Values("localhost", "127.0.0.1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'l' ? "SharedMemory" : "Rpc");
                         });

}  // namespace
