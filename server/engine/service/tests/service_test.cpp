// The server procedures in-process: the protocol log texts, the per-transport results, the engine
// operations of procedures 4, 34 and 36, and the shared-memory request handling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/service/peer_turns.h"
#include "server/engine/service/peer_user.h"
#include "server/engine/service/service.h"
#include "server/engine/service/shm_server.h"
#include "tests/support/headless_window.h"

namespace svc = engine::service;

namespace {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine::InitialiseMultiThreading(eng);
        window.Start();
        Logging(1);
    }
    void TearDown() override {
        Logging(0);
        svc::Switches(eng).remote = 0;
        window.Stop();
    }
    void Logging(uint32_t on) { svc::Switches(eng).display = on; }
    // Everything logged so far as one text, and forget it.
    std::string Log() {
        window.Sync();
        std::string all;
        for (const auto& l : window.Snapshot().log) all += l.text;
        window.ClearLog();
        return all;
    }
    engine::TestDriverList drivers;
    engine::Engine eng{&drivers};
    engine::HeadlessWindow window{eng};
};

TEST_F(ServiceTest, NothingIsLoggedOrCountedWhileLoggingIsOff) {
    Logging(0);
    uint32_t before = svc::CallCounter(eng);
    uint8_t id = 99;
    auto* err = static_cast<TAPOp_Error*>(svc::ServerProcedure(eng, 2, &id, svc::kTransportRPC));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(*err, pp::tapop::kErrClosedConnection);
    EXPECT_EQ(svc::CallCounter(eng), before);
    EXPECT_EQ(Log(), "");

    Logging(1);
    svc::ServerProcedure(eng, 2, &id, svc::kTransportRPC);
    EXPECT_EQ(svc::CallCounter(eng), before + 1);
    EXPECT_EQ(Log(), std::to_string(before + 1) + ": ConId 99: TAPOp_CloseConnection(connectId=99) => err=7\n");
}

// Every row of the procedure table has a dispatch row of its own on both transports: its body runs
// (a procedure that names a connection finds connection 99 closed), its result record carries the
// err the dispatcher reports, and its call line names it as the table does.
TEST_F(ServiceTest, EveryProcedureOfTheTableIsDispatched) {
    const std::set<uint32_t> noCallLine = {4, 34, 36};
    const std::set<uint32_t> noConnectionCheck = {1, 3, 4, 34};
    auto row = [&]<uint32_t N>() {
        using P = pp::tapop::Proc<N>;
        SCOPED_TRACE(P::kName);
        typename P::In in{};
        if constexpr (std::is_same_v<typename P::In, uint8_t>)
            in = 99;
        else if constexpr (requires { in.connectId; })
            in.connectId = 99;
        void* results[2] = {};
        for (int transport : {svc::kTransportRPC, svc::kTransportSharedMemory}) {
            void* out = svc::ServerProcedure(eng, N, &in, transport);
            ASSERT_NE(out, nullptr);
            results[transport] = out;
            TAPOp_Error err = pp::tapop::kOk;
            std::memcpy(&err, static_cast<const uint8_t*>(out) + svc::ResultErrorOffset(N), sizeof err);
            if constexpr (std::is_same_v<typename P::Out, TAPOp_Error>) {
                EXPECT_EQ(err, *static_cast<const TAPOp_Error*>(out));
            } else {
                EXPECT_EQ(err, static_cast<const typename P::Out*>(out)->err);
            }
            if (!noConnectionCheck.count(N)) {
                EXPECT_EQ(err, pp::tapop::kErrClosedConnection);
            }
            std::string log = Log();
            const bool named = log.find(std::string(": ") + P::kName + "(") != std::string::npos;
            EXPECT_EQ(named, noCallLine.count(N) == 0) << log;
        }
        EXPECT_NE(results[0], results[1]) << "each transport has its own result record";
    };
#define PP_ROW(n, ...) row.template operator()<n>();
    PP_TAPOP_PROCEDURES(PP_ROW)
#undef PP_ROW
    svc::Switches(eng).remote = 0;
    svc::FreeDriverDetailsBuffer(eng);
}

TEST_F(ServiceTest, ProceduresWithoutAProcedureGiveNothing) {
    uint8_t id = 0;
    EXPECT_EQ(svc::ServerProcedure(eng, 0, &id, 0), nullptr);
    EXPECT_EQ(svc::ServerProcedure(eng, 35, &id, 0), nullptr);
    EXPECT_EQ(svc::ServerProcedure(eng, 43, &id, 0), nullptr);
    EXPECT_EQ(svc::ServerProcedure(eng, 2, &id, 2), nullptr) << "unknown transport";
}

TEST_F(ServiceTest, LongParameterBlocksAreCutAfterAThousandBytes) {
    std::vector<uint32_t> words(300, 0x04030201u);  // 1200 bytes
    TAPOp_RunMacroIn in{};
    in.connectId = 42;
    in.macroNo = 7;
    in.nTimes = 1;
    in.resultSize = 16;
    in.ParamBlock.len = static_cast<uint32_t>(words.size());
    in.ParamBlock.val = words.data();
    auto* out = static_cast<TAPOp_RunMacroOut*>(svc::ServerProcedure(eng, 21, &in, svc::kTransportRPC));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->err, pp::tapop::kErrClosedConnection);
    EXPECT_EQ(out->resultBlock.len, 0u) << "the words of the bytes produced, not of the room left";
    std::string log = Log();
    size_t open = log.find("ParamBlock=");
    size_t cut = log.find("*** DISPLAY TRUNCATED ***)");
    ASSERT_NE(open, std::string::npos) << log;
    ASSERT_NE(cut, std::string::npos) << log;
    std::string shown = log.substr(open + 11, cut - open - 11);
    size_t bytes = 0;
    for (size_t at = shown.find("0x"); at != std::string::npos; at = shown.find("0x", at + 1)) ++bytes;
    EXPECT_EQ(bytes, 1000u);
    EXPECT_EQ(shown.substr(0, 20), "0x01 0x02 0x03 0x04 ");
    EXPECT_NE(
        log.find("TAPOp_RunMacro(macroNo=7, nTimes=1, deselect=0, resultSize=16, ParamBlock_len=300, ParamBlock="),
        std::string::npos);
    EXPECT_NE(log.find("*** DISPLAY TRUNCATED ***) => err=7, loopno_error="), std::string::npos) << log;
    EXPECT_NE(log.find(", resultSize=0, resultBlock=\n"), std::string::npos) << "only the bytes produced";
}

TEST_F(ServiceTest, BufferedMacroWithABadBufferAnswersNineWithZeroCounts) {
    TAPOp_RunBufferedMacroIn in{};
    in.connectId = 3;
    in.macroNo = 1;
    in.bufferNo = 2;
    in.nTimes = 1;
    in.resultSize = 64;
    auto* out = static_cast<TAPOp_RunMacroOut*>(svc::ServerProcedure(eng, 32, &in, svc::kTransportSharedMemory));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->err, pp::tapop::kErrBadParameter);
    EXPECT_EQ(out->resultSize, 0u);
    EXPECT_EQ(out->resultBlock.len, 0u);
    EXPECT_EQ(out->lineno_error, 0u);
    std::string log = Log();
    EXPECT_NE(log.find(": ConId 3: TAPOp_RunBufferedMacro(macroNo=1, bufferNo=2, nTimes=1, deselect=0) >>> Calling "
                       "TAPOp_RunMacro()...\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("=> err"), std::string::npos) << "no result text";

    // A good buffer number on a closed connection goes through procedure 21, which logs its own line.
    in.bufferNo = 1;
    out = static_cast<TAPOp_RunMacroOut*>(svc::ServerProcedure(eng, 32, &in, svc::kTransportSharedMemory));
    EXPECT_EQ(out->err, pp::tapop::kErrClosedConnection);
    log = Log();
    EXPECT_NE(log.find(": ConId 3: TAPOp_RunMacro(macroNo=1, nTimes=1, deselect=0, resultSize=64, ParamBlock_len=0, "
                       "ParamBlock=) => err=7"),
              std::string::npos)
        << log;
}

TEST_F(ServiceTest, DriverDetailsPerTransportAndBounded) {
    std::vector<engine::DriverListEntry> table;
    for (int i = 0; i < 3; ++i) table.push_back({static_cast<uint32_t>(i), 1, "DRV" + std::to_string(i), "", false});
    drivers.Set(true, table);

    int32_t two = 2;
    auto* rpc = static_cast<TAPOp_GetDriverDetailsOut*>(svc::ServerProcedure(eng, 3, &two, svc::kTransportRPC));
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->err, pp::tapop::kErrTooManyDrivers);
    EXPECT_EQ(rpc->numDrivers, 2u);
    EXPECT_EQ(rpc->versionNo, 37u);
    EXPECT_EQ(rpc->driverData.len, 2u * 513);
    const uint8_t* rpcArea = rpc->driverData.val;

    // The shared-memory thread's call never touches the RPC thread's result or area.
    int32_t huge = 1 << 30;
    auto* shm =
        static_cast<TAPOp_GetDriverDetailsOut*>(svc::ServerProcedure(eng, 3, &huge, svc::kTransportSharedMemory));
    EXPECT_EQ(shm->err, pp::tapop::kOk);
    EXPECT_EQ(shm->numDrivers, 3u);
    EXPECT_NE(static_cast<void*>(shm), static_cast<void*>(rpc));
    EXPECT_EQ(rpc->numDrivers, 2u);
    EXPECT_EQ(rpc->driverData.val, rpcArea);
    EXPECT_STREQ(reinterpret_cast<const char*>(rpcArea + 513 + 3), "DRV1");

    // A second call on the same transport replaces (and frees) the first call's area.
    int32_t none = -5;
    rpc = static_cast<TAPOp_GetDriverDetailsOut*>(svc::ServerProcedure(eng, 3, &none, svc::kTransportRPC));
    EXPECT_EQ(rpc->numDrivers, 0u);
    EXPECT_EQ(rpc->err, pp::tapop::kErrTooManyDrivers);
    std::string log = Log();
    EXPECT_NE(
        log.find("TAPOp_GetDriverDetails(numDrivers=2) => err=15, numDrivers=2, versionNo=0x25 (V2.5), driver 0 = "
                 "{TAPPos=0, name=\"DRV0\", options=\"\", VersionReqd=1, IsConnected=0}, driver 1 = {TAPPos=1, "
                 "name=\"DRV1\", options=\"\", VersionReqd=1, IsConnected=0}\n"),
        std::string::npos)
        << log;
    svc::FreeDriverDetailsBuffer(eng);
}

TEST_F(ServiceTest, LogStringIsPlainTextWithControlsEscaped) {
    TAPOp_LogStringIn in{};
    pp::tapop::CopyText(in.text, sizeof in.text, "50%s %n done\nnext\x01");
    auto* err = static_cast<TAPOp_Error*>(svc::ServerProcedure(eng, 34, &in, svc::kTransportRPC));
    EXPECT_EQ(*err, pp::tapop::kOk);
    EXPECT_EQ(Log(), "50%s %n done\\nnext\\x01\n");
    Logging(0);
    svc::ServerProcedure(eng, 34, &in, svc::kTransportRPC);
    EXPECT_EQ(Log(), "");
}

TEST_F(ServiceTest, SetLoggingMarksAndSwitchesRemoteLogging) {
    Logging(0);
    TAPOp_SetLoggingIn in{};
    in.level = 3;
    svc::ServerProcedure(eng, 4, &in, svc::kTransportRPC);
    EXPECT_EQ(svc::Switches(eng).remote.load(), 3u);
    EXPECT_TRUE(svc::LoggingOn(eng));
    in.level = 0;
    svc::ServerProcedure(eng, 4, &in, svc::kTransportRPC);
    EXPECT_FALSE(svc::LoggingOn(eng));
    EXPECT_EQ(Log(),
              "*** TAPOp_SetLogging - marker message.  Logging being set to 3\n"
              "*** TAPOp_SetLogging - marker message.  Logging being set to 0\n");
    EXPECT_EQ(window.Snapshot().loggingChanged, 2u);
}

TEST_F(ServiceTest, PingAnswersSevenForIdsThatAreNotOpen) {
    for (uint8_t id : {uint8_t{0}, uint8_t{99}, uint8_t{100}, uint8_t{255}}) {
        auto* err = static_cast<TAPOp_Error*>(svc::ServerProcedure(eng, 36, &id, svc::kTransportRPC));
        EXPECT_EQ(*err, pp::tapop::kErrClosedConnection) << int(id);
    }
    EXPECT_EQ(Log(), "") << "procedure 36 writes no line";
}

TEST_F(ServiceTest, OpenConnectionLogBoundsTheScanChainList) {
    TAPOp_OpenConnectionIn in{};
    in.TAPPos = 0;
    in.numScanChains = 200;  // more than the record's 50
    for (int i = 0; i < 50; ++i) in.scanChains[i] = static_cast<uint8_t>(i);
    std::memcpy(in.debuggerName, "dbg\n\x1b", 6);
    pp::tapop::CopyText(in.driverName, sizeof in.driverName, "D");
    auto* out = static_cast<TAPOp_OpenConnectionOut*>(svc::ServerProcedure(eng, 1, &in, svc::kTransportRPC));
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->err, pp::tapop::kOk);
    std::string log = Log();
    std::string chains = "scanChains={";
    for (int i = 0; i < 50; ++i) chains += std::to_string(i) + (i == 49 ? "}" : ",");
    EXPECT_NE(log.find(": ConId -1: TAPOp_OpenConnection(TAPPos=0, numScanChains=200, " + chains + ", startState=0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("debuggerName=\"dbg\\n\\x1B\", driverName=\"D\")"), std::string::npos) << log;
}

TEST_F(ServiceTest, SharedMemoryRequestsAreCheckedAgainstTheBlock) {
    std::vector<uint8_t> block(pp::tapop::kShmBlockSize, 0);
    uint8_t* b = block.data();

    std::memset(b, 0x33, 16);
    b[0] = 255;
    svc::SharedMemory_HandleRequest(eng, b, block.size());
    EXPECT_EQ(b[4], 0x55);
    EXPECT_EQ(b[5], 0xAA);
    EXPECT_EQ(b[6], 37);
    EXPECT_EQ(b[7], 0x33);

    for (uint8_t op : {uint8_t{0}, uint8_t{35}, uint8_t{43}, uint8_t{200}}) {
        std::memset(b, 0x44, 16);
        b[0] = op;
        svc::SharedMemory_HandleRequest(eng, b, block.size());
        EXPECT_EQ(b[4], 0x44) << int(op);
        EXPECT_EQ(b[15], 0x44) << int(op);
    }

    // A definition block whose count reaches past the end of a (small) block is refused with 9 and
    // the server never reads beyond it.
    std::vector<uint8_t> small(1024, 0);
    small[0] = 20;
    pp::tapop::StoreLE32(&small[4 + 56], 4000);
    pp::tapop::StoreLE32(&small[4 + 60], 256);
    svc::SharedMemory_HandleRequest(eng, small.data(), small.size());
    EXPECT_EQ(pp::tapop::LoadLE32(&small[4]), 9u);

    // A run on a connection that is not open: no result words, and the reply's block address word
    // is never a server address.
    std::memset(b, 0, 512);
    b[0] = 21;
    pp::tapop::StoreLE32(b + 4, 8);   // resultSize
    pp::tapop::StoreLE32(b + 8, 1);   // nTimes
    b[12] = 5;                        // connection id
    pp::tapop::StoreLE32(b + 16, 3);  // three run words at offset 256
    pp::tapop::StoreLE32(b + 20, 256);
    svc::SharedMemory_HandleRequest(eng, b, block.size());
    EXPECT_EQ(static_cast<int32_t>(pp::tapop::LoadLE32(b + 12)), 7);
    EXPECT_EQ(pp::tapop::LoadLE32(b + 20), 0u) << "the words of the bytes produced, not of the room left";
    EXPECT_EQ(pp::tapop::LoadLE32(b + 24), 0u);
    EXPECT_NE(Log().find("ParamBlock_len=3, ParamBlock=0x00 "), std::string::npos);
}

}  // namespace

namespace {

// A TCP listener on a free loopback port, its address in *a; -1 when there is none.
int LoopbackListener(sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *a;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(a), &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

// A loopback peer is named by its user, read from the kernel's socket tables: a TCP connection's
// and a datagram's peer in this process are this process's user; a peer that is not local keeps
// its host key.
TEST(PeerUser, LoopbackPeersAreNamedByTheirUser) {
    const std::string mine = engine::LocalUserPeer(geteuid());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int listener = LoopbackListener(&a);
    ASSERT_GE(listener, 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(svc::PeerKeyOfConnection(accepted, reinterpret_cast<sockaddr*>(&peer), peerLen), mine);

    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    len = sizeof a;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);  // bound to every address when it sends
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    char c;
    peerLen = sizeof peer;
    ASSERT_EQ(recvfrom(server, &c, 1, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen), 1);
    EXPECT_EQ(svc::PeerKeyOfDatagram(server, reinterpret_cast<sockaddr*>(&peer), peerLen), mine);

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(0xC0000207);  // 192.0.2.7
    EXPECT_EQ(svc::PeerKeyOfConnection(accepted, reinterpret_cast<sockaddr*>(&remote), sizeof remote), "192.0.2.7");
    for (int fd : {listener, client, accepted, server, sender}) close(fd);
}

// Bytes this process has read so far (files and sockets), from /proc/self/io.
uint64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The user of a peer is looked up by its exact addresses, not by reading the machine's socket
// tables, which can hold thousands of lines (a flood of connections that hung up leaves them): a
// connection whose peer hung up before it was looked at is an unknown user at once, and a
// datagram's peer, of this user or of another, is found among many sockets.
TEST(PeerUser, PeersAreLookedUpWithoutReadingTheSocketTables) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    // Many sockets in both tables.
    std::vector<int> crowd;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1500; ++i) {
        const int u = socket(AF_INET, SOCK_DGRAM, 0);
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        if (u < 0 || t < 0) break;
        bind(u, reinterpret_cast<sockaddr*>(&any), sizeof any);
        bind(t, reinterpret_cast<sockaddr*>(&any), sizeof any);
        listen(t, 1);
        crowd.push_back(u);
        crowd.push_back(t);
    }
    ASSERT_GT(crowd.size(), 1000u);
    constexpr uint64_t kMostBytes = 32 * 1024;  // a table of the crowd is several times that

    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int listener = LoopbackListener(&a);
    ASSERT_GE(listener, 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    linger reset{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(client);  // hung up before the server looks
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    ASSERT_GE(accepted, 0);
    uint64_t before = BytesRead();
    EXPECT_EQ(svc::PeerKeyOfConnection(accepted, reinterpret_cast<sockaddr*>(&peer), peerLen),
              engine::kUnknownLocalPeer);
    EXPECT_LT(BytesRead() - before, kMostBytes) << "the connection's look-up read the socket table";

    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    a = any;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    len = sizeof a;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // A datagram of this user, and, where this test may become another user, one of another; a
    // datagram whose socket is gone before the look-up is of an unknown user.
    struct Sender {
        uid_t uid;
        bool connected;
        bool gone;
    };
    std::vector<Sender> senders = {{geteuid(), false, false}, {geteuid(), true, false}, {geteuid(), false, true}};
    if (geteuid() == 0) senders.push_back({65534, false, false});
    for (const Sender& who : senders) {
        SCOPED_TRACE(std::to_string(who.uid) + (who.connected ? " connected" : "") + (who.gone ? " gone" : ""));
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(done[1]);
            if (who.uid != geteuid() && setuid(who.uid) != 0) _exit(1);
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            if (who.connected && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
            if (sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1) _exit(3);
            char c;
            if (!who.gone) (void)!read(done[0], &c, 1);  // the socket stays until the look-up is over
            _exit(0);
        }
        char c;
        peerLen = sizeof peer;
        ASSERT_EQ(recvfrom(server, &c, 1, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen), 1);
        int status = 0;
        if (who.gone) waitpid(child, &status, 0);
        before = BytesRead();
        EXPECT_EQ(svc::PeerKeyOfDatagram(server, reinterpret_cast<sockaddr*>(&peer), peerLen),
                  who.gone ? std::string(engine::kUnknownLocalPeer) : engine::LocalUserPeer(who.uid));
        EXPECT_LT(BytesRead() - before, kMostBytes) << "the datagram's look-up read the socket table";
        close(done[1]);
        close(done[0]);
        if (!who.gone) waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : crowd) close(fd);
    for (int fd : {listener, accepted, server}) close(fd);
}

// Peers take turns at the call thread: a peer with many calls waiting (a flood over many
// connections) delays another peer's call by at most one of its own; each peer's calls keep their
// order; a peer quiet for long comes first when it calls again.
TEST(PeerTurns, PeersTakeTurnsAndEachKeepsItsOrder) {
    struct Step {
        std::vector<std::pair<std::string, std::string>> arrive;  // (peer, call) before this turn
        const char* runs;
    };
    const std::vector<Step> steps = {
        {{{"flood", "f1"}, {"flood", "f2"}, {"flood", "f3"}, {"flood", "f4"}, {"good", "g1"}}, "f1"},
        {{}, "g1"},
        {{{"good", "g2"}}, "f2"},
        {{{"third", "t1"}}, "t1"},  // never served: before the good peer, served a turn ago
        {{}, "g2"},
        {{}, "f3"},
        {{}, "f4"},
        {{{"good", "g3"}, {"flood", "f5"}}, "g3"},
        {{}, "f5"},
    };
    svc::PeerTurns<std::string> turns;
    for (const Step& step : steps) {
        for (const auto& [peer, call] : step.arrive) turns.Push(call, peer);
        ASSERT_FALSE(turns.Empty());
        EXPECT_EQ(turns.Next(), step.runs);
    }
    EXPECT_TRUE(turns.Empty());

    // Counting is per peer; taking all gives the calls in the order they arrived, and the peers keep
    // their turns: the peer served last comes last again.
    for (const char* call : {"a1", "b1", "a2", "b2", "a3"}) turns.Push(call, std::string(1, call[0]));
    const auto isTwo = [](const std::string& c) { return c[1] == '2'; };
    EXPECT_EQ(turns.CountOf("a", [](const std::string&) { return true; }), 3u);
    EXPECT_EQ(turns.CountOf("b", isTwo), 1u);
    EXPECT_EQ(turns.TakeAll(), (std::deque<std::string>{"a1", "b1", "a2", "b2", "a3"}));
    EXPECT_TRUE(turns.Empty());
    turns.Push("f6", "flood");
    turns.Push("g4", "good");
    EXPECT_EQ(turns.Next(), "g4");
}

}  // namespace
