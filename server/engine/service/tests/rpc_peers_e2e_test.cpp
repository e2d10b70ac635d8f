// The RPC service of the server process against peers that misbehave: requests whose counted
// arrays claim more than they carry, a peer that opens every connection and goes away, a peer that
// sends its record a byte at a time, and calls that run for seconds.
// Each time the server goes on serving the others.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/macro_runner.h"
#include "server/engine/service/service.h"
#include "server/engine/tarn_tap.h"
#include "server/shell/server_main.h"
#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "tests/support/other_user.h"
#include "tests/support/tapop_rpc_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RpcClient;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A kilobyte figure of the server's /proc status ("VmData", "VmRSS").
long StatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// The request of a procedure with a counted array, cut short: the fields before the array, then a
// count of `claimed` elements of which only one follows.
struct ShortArrayRequest {
    uint32_t procedure;
    uint32_t claimed;
};

bool_t EncodeShortArray(XDR* xdrs, ShortArrayRequest* r) {
    u_int zero = 0;
    const int leading = r->procedure == pp::tapop::kProcDefineMacro ? 3 + 50  // ids, nTimes, callDetails
                        : r->procedure == pp::tapop::kProcRunMacro  ? 5       // size, nTimes, id, macro, deselect
                                                                    : 2;       // id, buffer
    for (int i = 0; i < leading; ++i)
        if (!xdr_u_int(xdrs, &zero)) return FALSE;
    return xdr_u_int(xdrs, &r->claimed) && xdr_u_int(xdrs, &zero);
}

bool_t DecodeNothing(XDR*, void*) { return TRUE; }
bool_t VoidFilter(XDR*, ...) { return TRUE; }

class RpcPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_ = "/tmp/pp-rpc-peers-" + std::to_string(getpid()) + ".log";
        // One loopback client may fill the whole table here.
        setenv("POLYPROBE_STARTUPOPTIONS_MAXCONNECTIONSPERHOST", "0", 1);
        std::string error;
        const bool started = server_.Start("rpc-peers", "rpcpeers-", &error, {"--log", log_});
        unsetenv("POLYPROBE_STARTUPOPTIONS_MAXCONNECTIONSPERHOST");
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() {
        server_.Stop();
        unlink(log_.c_str());
    }

    static uint16_t Port() { return server_.port; }
    static pid_t ServerPid() { return server_.server->pid; }

    // Opens a connection to the Tarn512 core on TAP 1 (or to another core) that claims no scan
    // chain, so that any number of them live side by side.
    static TAPOp_OpenConnectionOut Open(RpcClient& c, uint8_t tap = 1, const char* driver = "Tarn512") {
        TAPOp_OpenConnectionIn in{};
        in.TAPPos = tap;
        in.IRLen = 4;
        in.intest = 0xC;
        in.SCSRlen = 4;
        in.scan_n = 2;
        pp::tapop::CopyText(in.driverName, sizeof in.driverName, driver);
        TAPOp_OpenConnectionOut out{};
        EXPECT_EQ(c.Call(pp::tapop::kProcOpenConnection, &in, &out), RPC_SUCCESS);
        return out;
    }
    // A connection to the Tarn512 core parked in Select-DR-Scan, so that its scans run.
    static uint8_t OpenScanning(RpcClient& c) {
        TAPOp_OpenConnectionIn in{};
        in.TAPPos = 1;
        in.startState = 1;
        in.IRLen = 4;
        in.intest = 0xC;
        in.SCSRlen = 4;
        in.scan_n = 2;
        pp::tapop::CopyText(in.driverName, sizeof in.driverName, "Tarn512");
        TAPOp_OpenConnectionOut out{};
        EXPECT_EQ(c.Call(pp::tapop::kProcOpenConnection, &in, &out), RPC_SUCCESS);
        EXPECT_EQ(out.err, pp::tapop::kOk);
        return out.connectId;
    }
    static TAPOp_Error Close(RpcClient& c, uint8_t id) {
        TAPOp_Error err = pp::tapop::FromCode(-1);
        EXPECT_EQ(c.Call(pp::tapop::kProcCloseConnection, &id, &err), RPC_SUCCESS);
        return err;
    }
    // A null call over UDP answers.
    static bool UdpAnswers() {
        sockaddr_in a = Loopback(Port());
        int sock = RPC_ANYSOCK;
        CLIENT* clnt = clntudp_create(&a, pp::tapop::kProgram, pp::tapop::kVersion, timeval{0, 200000}, &sock);
        if (clnt == nullptr) return false;
        timeval total{3, 0};
        const clnt_stat st = clnt_call(clnt, 0, VoidFilter, nullptr, VoidFilter, nullptr, total);
        clnt_destroy(clnt);
        return st == RPC_SUCCESS;
    }
    static std::string ServerLog() { return testsupport::ReadTextFile(log_); }

    static std::string log_;
    static testsupport::BoardServer server_;
};
std::string RpcPeers::log_;
testsupport::BoardServer RpcPeers::server_;

// Thousands of requests whose counted array claims up to 128 KiB but carries one element: each is
// refused as undecodable, and whatever the decoder allocated for it is given back.
TEST_F(RpcPeers, RequestsWithShortArraysAreRefusedAndLeaveNothingBehind) {
    const ShortArrayRequest cases[] = {
        {pp::tapop::kProcDefineMacro, pp::tapop::kMaxDefinitionBlockBytes},
        {pp::tapop::kProcRunMacro, pp::tapop::kMaxRunBlockWords},
        {pp::tapop::kProcFillMacroBuffer, pp::tapop::kMaxRunBlockWords},
    };
    sockaddr_in a = Loopback(Port());
    int sock = RPC_ANYSOCK;
    CLIENT* clnt = clnttcp_create(&a, pp::tapop::kProgram, pp::tapop::kVersion, &sock, 0, 0);
    ASSERT_NE(clnt, nullptr);
    auto send = [&](ShortArrayRequest r, int times) {
        for (int i = 0; i < times; ++i) {
            timeval tv{10, 0};
            const clnt_stat st =
                clnt_call(clnt, r.procedure, reinterpret_cast<xdrproc_t>(EncodeShortArray),
                          reinterpret_cast<caddr_t>(&r), reinterpret_cast<xdrproc_t>(DecodeNothing), nullptr, tv);
            if (st != RPC_CANTDECODEARGS) return st;
        }
        return RPC_CANTDECODEARGS;
    };
    for (const ShortArrayRequest& r : cases) {
        ASSERT_EQ(send(r, 50), RPC_CANTDECODEARGS) << "procedure " << r.procedure;
        const long before = StatusKiB(ServerPid(), "VmData");
        // Each one used to keep its array: 2000 x 128 KiB, or 2000 x 32 KiB.
        ASSERT_EQ(send(r, 2000), RPC_CANTDECODEARGS) << "procedure " << r.procedure;
        const long after = StatusKiB(ServerPid(), "VmData");
        ASSERT_GT(before, 0);
#if defined(__SANITIZE_ADDRESS__)
        // Freed arrays wait in the sanitizer's quarantine, so the data size grows anyway; the
        // sanitizer's own leak check at the server's exit stands in for this measure.
        (void)after;
        continue;
#endif
        EXPECT_LT(after - before, 16 * 1024)
            << "procedure " << r.procedure << ": " << before << " KiB, then " << after << " KiB";
    }
    clnt_destroy(clnt);
    RpcClient c(Port());
    EXPECT_EQ(c.CallNull(), RPC_SUCCESS);
}

// A peer takes every connection id and goes away without closing them. Another open is refused
// while they are fresh; once they have been silent for longer than the idle take-over time, an
// open reclaims the one silent longest.
TEST_F(RpcPeers, AFullTableGivesUpAConnectionThatFellSilent) {
    std::vector<uint8_t> hoarded;
    {
        RpcClient hoarder(Port());
        ASSERT_TRUE(hoarder.ok());
        for (int i = 0; i < 100; ++i) {
            TAPOp_OpenConnectionOut out = Open(hoarder);
            ASSERT_EQ(out.err, pp::tapop::kOk) << "open " << i;
            hoarded.push_back(out.connectId);
        }
        EXPECT_EQ(Open(hoarder).err, pp::tapop::kErrNoFreeConnection);
    }
    RpcClient late(Port());
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(Open(late).err, pp::tapop::kErrNoFreeConnection) << "every connection was used a moment ago";

    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(engine::kAutoDisconnectSeconds * 1000) + 1500));
    TAPOp_OpenConnectionOut mine = Open(late);
    ASSERT_EQ(mine.err, pp::tapop::kOk);
    // The id given up is the only free one, so the new connection has it.
    char line[128];
    std::snprintf(line, sizeof line, "connId %2u : Server auto-disconnected TAP 1 as it no longer appears to be in use",
                  mine.connectId);
    bool logged = false;
    for (int i = 0; i < 50 && !logged; ++i) {
        logged = ServerLog().find(line) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged) << line;

    // Every loopback client is the same host: the late client closes them all, its own included.
    for (uint8_t id : hoarded) EXPECT_EQ(Close(late, id), pp::tapop::kOk) << int{id};
}

// A peer that sends a record a byte at a time holds only its own connection: TCP and UDP clients
// are answered at once meanwhile, and the stalled record ends its connection after the bound.
TEST_F(RpcPeers, ASlowPeerHoldsOnlyItsOwnConnection) {
    const sockaddr_in a = Loopback(Port());
    int slow = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(slow, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // The record mark of a 100-byte last fragment, one byte at a time.
    const uint8_t mark[4] = {0x80, 0, 0, 100};
    std::atomic<bool> dropped{false};
    const auto start = Clock::now();
    std::thread trickle([&] {
        for (int i = 0; !dropped && Clock::now() - start < 30s; ++i) {
            const uint8_t byte = i < 4 ? mark[i] : 0;
            if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{slow, POLLIN, 0};
            if (poll(&p, 1, 700) > 0) {
                char c;
                if (recv(slow, &c, 1, 0) <= 0) dropped = true;
            }
        }
    });
    std::this_thread::sleep_for(1500ms);
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        RpcClient other(Port());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.CallNull(), RPC_SUCCESS);
        EXPECT_TRUE(UdpAnswers());
        EXPECT_LT(Clock::now() - t0, 5s) << "round " << round;  // a stalled peer would hold it 10 s
        std::this_thread::sleep_for(1s);
    }
    trickle.join();
    EXPECT_TRUE(dropped) << "the server kept a record that never completed";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(engine::service::kRecordStallMs));
    close(slow);
    RpcClient after(Port());
    EXPECT_EQ(after.CallNull(), RPC_SUCCESS);
}

// The server's open sockets, counted from its descriptor table.
int SocketCount(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        char target[64] = {};
        const std::string path = dir + "/" + std::to_string(fd);
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    return n;
}

// True once the socket reads as closed by the server.
bool ClosedByServer(int sock) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(sock, &c, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
}

// A peer that opens sockets and never sends on them takes no more than the server's cap of
// descriptors: above it the silent ones give way to clients that talk (one that last talked before
// the flood began included), and each is closed once it has sent nothing for the stall bound.
TEST_F(RpcPeers, SocketsThatNeverSendAreCappedAndClosed) {
    const sockaddr_in a = Loopback(Port());
    const int baseline = SocketCount(ServerPid());
    RpcClient early(Port());
    ASSERT_TRUE(early.ok());
    ASSERT_EQ(early.CallNull(), RPC_SUCCESS);
    std::this_thread::sleep_for(300ms);  // silent longer than every socket of the flood
    std::vector<int> idle;
    const size_t opened = engine::service::kMaxTcpConnections + 60;
    for (size_t i = 0; i < opened; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << i;
        idle.push_back(s);
    }
    const auto t0 = Clock::now();
    RpcClient talker(Port());
    ASSERT_TRUE(talker.ok());
    EXPECT_EQ(talker.CallNull(), RPC_SUCCESS);
    EXPECT_LT(Clock::now() - t0, 5s);
    std::this_thread::sleep_for(600ms);  // a few service rounds
    EXPECT_LE(SocketCount(ServerPid()), baseline + static_cast<int>(engine::service::kMaxTcpConnections) + 2);
    EXPECT_EQ(talker.CallNull(), RPC_SUCCESS) << "a client that talks is not the one given up";
    EXPECT_EQ(early.CallNull(), RPC_SUCCESS) << "a client that talked before the flood is not given up";

    std::this_thread::sleep_for(std::chrono::milliseconds(engine::service::kRecordStallMs + 1000));
    size_t closed = 0;
    for (int s : idle) closed += ClosedByServer(s) ? 1 : 0;
    EXPECT_EQ(closed, opened);
    EXPECT_EQ(talker.CallNull(), RPC_SUCCESS);
    for (int s : idle) close(s);
}

// Another local user keeps as many TCP connections as the server keeps in all, each of which has
// talked. New clients of this user still get in and are answered, over fresh connections one after
// another: the cap is shared per user, and the user holding the most gives up its silent ones, as
// many as the newcomers need and no more.
TEST_F(RpcPeers, AnotherUsersTalkingSocketsLeaveNewClientsTheirWay) {
    if (!testsupport::OtherUser::Available("nobody"))
        GTEST_SKIP() << "a second account cannot be used here (needs root and the account nobody)";
    const uint16_t port = Port();
    testsupport::OtherUser hog;
    ASSERT_TRUE(hog.Start("nobody", [port](const testsupport::OtherUser::Child& child) {
        std::vector<std::unique_ptr<RpcClient>> clients;
        size_t talked = 0;
        for (size_t i = 0; i < engine::service::kMaxTcpConnections; ++i) {
            clients.push_back(std::make_unique<RpcClient>(port));
            talked += clients.back()->CallNull() == RPC_SUCCESS ? 1 : 0;
        }
        child.Report(std::to_string(talked));
        child.AwaitEnd();
        size_t answering = 0;
        for (auto& c : clients) answering += c->CallNull() == RPC_SUCCESS ? 1 : 0;
        child.Report(std::to_string(answering));
        return 0;
    }));
    ASSERT_EQ(hog.Report(), std::to_string(engine::service::kMaxTcpConnections));

    constexpr size_t kNewcomers = 5;
    std::vector<std::unique_ptr<RpcClient>> mine;
    for (size_t k = 0; k < kNewcomers; ++k) {
        mine.push_back(std::make_unique<RpcClient>(Port()));
        ASSERT_TRUE(mine.back()->ok()) << "newcomer " << k;
        EXPECT_EQ(mine.back()->CallNull(), RPC_SUCCESS) << "newcomer " << k;
        const TAPOp_OpenConnectionOut opened = Open(*mine.back());
        EXPECT_EQ(opened.err, pp::tapop::kOk) << "newcomer " << k;
        if (opened.err == pp::tapop::kOk) {
            EXPECT_EQ(Close(*mine.back(), opened.connectId), pp::tapop::kOk);
        }
    }
    for (auto& c : mine) EXPECT_EQ(c->CallNull(), RPC_SUCCESS) << "a newcomer that talked is not given up";
    hog.LetEnd();
    EXPECT_EQ(hog.Report(), std::to_string(engine::service::kMaxTcpConnections - kNewcomers))
        << "the other user's connections that still answer";
    EXPECT_EQ(hog.Finish(), 0);
}

// A client that ends (killed, or its socket closed) while its connection holds the chain (its last
// scan kept it selected) has hung up: the chain and the connection are given up at once, so a
// client on the other TAP goes on without waiting for the idle take-over time.
TEST_F(RpcPeers, AClientThatHangsUpHoldingTheChainGivesItUpAtOnce) {
    const auto selectBypass = [](RpcClient& c, uint8_t id, uint8_t deselect) {
        TAPOp_AccessIRIn in{};
        in.TDI = 0xF;
        in.connectId = id;
        in.deselect = deselect;
        TAPOp_Error err = pp::tapop::FromCode(-1);
        EXPECT_EQ(c.Call(pp::tapop::kProcAccessIR, &in, &err), RPC_SUCCESS);
        return err;
    };
    uint8_t held = 0;
    {
        RpcClient victim(Port());
        ASSERT_TRUE(victim.ok());
        const TAPOp_OpenConnectionOut opened = Open(victim);
        ASSERT_EQ(opened.err, pp::tapop::kOk);
        held = opened.connectId;
        ASSERT_EQ(selectBypass(victim, held, 0), pp::tapop::kOk);
    }  // its socket closes, as a killed client's does

    RpcClient other(Port());
    ASSERT_TRUE(other.ok());
    const TAPOp_OpenConnectionOut opened = Open(other, 0, "Tarn316");
    ASSERT_EQ(opened.err, pp::tapop::kOk);
    const auto t0 = Clock::now();
    TAPOp_Error err = selectBypass(other, opened.connectId, 1);
    while (err == pp::tapop::kErrBusy && Clock::now() - t0 < 30s) {
        std::this_thread::sleep_for(20ms);
        err = selectBypass(other, opened.connectId, 1);
    }
    EXPECT_EQ(err, pp::tapop::kOk);
    // Without the hang-up seen, the chain would stay held for the take-over time (10 s and more).
    EXPECT_LT(Clock::now() - t0, std::chrono::duration<double>(engine::kAutoDisconnectSeconds / 2))
        << "the other TAP waited for the idle take-over";
    EXPECT_EQ(Close(other, held), pp::tapop::kErrClosedConnection) << "the dead client's connection was kept";
    EXPECT_EQ(Close(other, opened.connectId), pp::tapop::kOk);
}

// Defines the connection's macro 1: one Wait step of a second.
void DefineOneSecondWait(RpcClient& c, uint8_t id) {
    TAPOp_DefineMacroIn def{};
    def.connectId = id;
    def.macroNo = 1;
    def.nTimes = 1;
    uint32_t values[pp::tapop::kMaxMacroParams] = {1000000};
    ASSERT_TRUE(pp::tapop::FormatMacroStepDescriptor(pp::tapop::kProcWait, 1, def.callDetails));
    uint8_t block[8];
    size_t pos = 0;
    ASSERT_EQ(pp::tapop::WriteMacroParams(pp::tapop::kProcWait, 1, values, block, sizeof block, &pos), pp::tapop::kOk);
    def.ParamBlock.len = static_cast<uint32_t>(pos);
    def.ParamBlock.val = block;
    TAPOp_Error err = pp::tapop::FromCode(-1);
    ASSERT_EQ(c.Call(pp::tapop::kProcDefineMacro, &def, &err), RPC_SUCCESS);
    ASSERT_EQ(err, pp::tapop::kOk);
}

// A read-and-test poll that can never match (an empty mask against a non-zero result) asked for
// 2^32 - 1 tries. It stops at its bound and answers 25, leaving the connection usable.
TarnTAP_AccessDR_RW_And_TestIn NeverMatchingPoll(uint8_t id) {
    TarnTAP_AccessDR_RW_And_TestIn in{};
    in.connectId = id;
    in.len = 8;
    in.maskBits_low = 0;
    in.resBits_low = 1;
    in.WRmask_low = 0xFF;
    in.nTries = 0xFFFFFFFFu;
    in.deselect = 1;
    return in;
}

TEST_F(RpcPeers, AReadAndTestPollIsBoundedWhateverItsCount) {
    RpcClient c(Port());
    ASSERT_TRUE(c.ok());
    const uint8_t id = OpenScanning(c);
    const TarnTAP_AccessDR_RW_And_TestIn in = NeverMatchingPoll(id);
    const auto t0 = Clock::now();
    TAPOp_Error err = pp::tapop::FromCode(-1);
    ASSERT_EQ(c.Call(pp::tapop::kProcTarnAccessDR_RW_And_Test, &in, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kErrPollFailed);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(engine::kPollBudgetMs + 5000));
    // The chain was released: the same connection scans again.
    TarnTAP_AccessDR_RW_And_TestIn once = in;
    once.nTries = 3;
    ASSERT_EQ(c.Call(pp::tapop::kProcTarnAccessDR_RW_And_Test, &once, &err), RPC_SUCCESS);
    EXPECT_EQ(err, pp::tapop::kErrPollFailed);
    EXPECT_EQ(Close(c, id), pp::tapop::kOk);
}

// A call that runs long leaves the loop to the other thread: null calls over TCP and UDP are
// answered while it is still out.
TEST_F(RpcPeers, NullCallsAreAnsweredWhileALongCallIsOut) {
    RpcClient c(Port());
    ASSERT_TRUE(c.ok());
    TAPOp_OpenConnectionOut opened = Open(c);
    ASSERT_EQ(opened.err, pp::tapop::kOk);
    const uint8_t id = opened.connectId;
    // Macro 1: a one-second wait; run twice, the call is out for two seconds.
    ASSERT_NO_FATAL_FAILURE(DefineOneSecondWait(c, id));

    std::atomic<bool> answered{false};
    std::thread runner([&] {
        TAPOp_RunMacroIn run{};
        run.connectId = id;
        run.macroNo = 1;
        run.nTimes = 2;
        run.deselect = 1;
        TAPOp_RunMacroOut out{};
        EXPECT_EQ(c.Call(pp::tapop::kProcRunMacro, &run, &out), RPC_SUCCESS);
        EXPECT_EQ(out.err, pp::tapop::kOk);
        pp::tapop::FreeRecord(out);
        answered = true;
    });
    // The run is under way (the server shows no sign of a call until it ends).
    std::this_thread::sleep_for(300ms);
    RpcClient other(Port());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.CallNull(), RPC_SUCCESS);
    EXPECT_TRUE(UdpAnswers());
    EXPECT_FALSE(answered) << "the null calls were answered only after the run";
    runner.join();
    EXPECT_EQ(Close(c, id), pp::tapop::kOk);
}

// A termination signal ends the server while a peer's poll is in progress.
TEST(RpcServerEnd, ATerminationSignalEndsTheServerDuringAPoll) {
    testsupport::BoardServer server;
    std::string error;
    ASSERT_TRUE(server.Start("rpc-end", "rpcend-", &error)) << error;
    RpcClient c(server.port);
    ASSERT_TRUE(c.ok());
    TAPOp_OpenConnectionIn open{};
    open.TAPPos = 1;
    open.startState = 1;
    open.IRLen = 4;
    open.intest = 0xC;
    open.SCSRlen = 4;
    open.scan_n = 2;
    pp::tapop::CopyText(open.driverName, sizeof open.driverName, "Tarn512");
    TAPOp_OpenConnectionOut opened{};
    ASSERT_EQ(c.Call(pp::tapop::kProcOpenConnection, &open, &opened), RPC_SUCCESS);
    ASSERT_EQ(opened.err, pp::tapop::kOk);
    std::thread poller([&] {
        RpcClient p(server.port);
        TarnTAP_AccessDR_RW_And_TestIn in = NeverMatchingPoll(opened.connectId);
        TAPOp_Error err = pp::tapop::FromCode(-1);
        (void)p.Call(pp::tapop::kProcTarnAccessDR_RW_And_Test, &in, &err);
    });
    std::this_thread::sleep_for(300ms);  // the poll is under way (it runs for seconds)
    const pid_t pid = server.server->pid;
    const auto t0 = Clock::now();
    kill(pid, SIGTERM);
    const int code = server.server->WaitExit((engine::kPollBudgetMs + shell::kShutdownBoundMs) / 1000 + 10);
    EXPECT_NE(code, -1) << "the server did not end";
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(engine::kPollBudgetMs + shell::kShutdownBoundMs + 5000));
    poller.join();
    server.Stop();
}

}  // namespace
