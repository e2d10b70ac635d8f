// The client end to end over ONC RPC against an in-test server, and the transport choice for
// "localhost" against a fake shared-memory server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/local/shm_client.h"
#include "agent/local/tests/fake_shm_server.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tests/fake_rpc_server.h"
#include "platform/clock.h"
#include "platform/spawn.h"

using namespace pp::tapop;

namespace {

// Answers procedure 3 with the given version, pings with `pingError`, run macros by echoing
// the run block as the result; everything else with 0.
struct CannedServer {
    // ShmAnswering overwrites this with its own version on each request it decodes, so setting it
    // in a test matters only where requests arrive over RPC.
    uint32_t version = 37;
    TAPOp_Error detailsError = kOk;
    // Atomic, like the flag below, because a test changes it while the server may be answering a
    // ping from the keep-alive thread.
    std::atomic<TAPOp_Error> pingError{kOk};
    std::atomic<bool> silent{false};

    // The procedure number decides which record types in and out point to. A false return sends no
    // answer at all, which the client sees as a dead server. A case that leaves err alone relies
    // on the output record being zero, as the zero-filled buffer in ShmAnswering is.
    bool Answer(uint32_t proc, const void* in, void* out) {
        if (silent) return false;
        switch (proc) {
            case kProcGetDriverDetails: {
                auto* o = static_cast<TAPOp_GetDriverDetailsOut*>(out);
                o->numDrivers = 1;
                o->versionNo = version;
                o->err = detailsError;
                // One driver record is 513 bytes, the size of the buffers the tests pass for a
                // count of 1. It must come from the heap, because the record is released after it
                // has been encoded. The zero fill also terminates the name copied to offset 3.
                o->driverData.len = 513;
                o->driverData.val = static_cast<uint8_t*>(std::calloc(513, 1));
                std::strcpy(reinterpret_cast<char*>(o->driverData.val) + 3, "TestTarn3");
                return true;
            }
            case kProcOpenConnection:
                // Every connection gets the same id, so two clients of one server both hold 6.
                static_cast<TAPOp_OpenConnectionOut*>(out)->connectId = 6;
                return true;
            case kProcPingServer:
                *static_cast<TAPOp_Error*>(out) = pingError;
                return true;
            case kProcRunMacro: {
                auto* i = static_cast<const TAPOp_RunMacroIn*>(in);
                auto* o = static_cast<TAPOp_RunMacroOut*>(out);
                // resultSize counts bytes while len counts 32-bit words: a 7-byte macro block
                // arrives as 2 words and is answered with a size of 8.
                o->resultSize = i->ParamBlock.len * 4;
                o->resultBlock.len = i->ParamBlock.len;
                // The 4 spare bytes keep the request above zero for an empty block, where
                // malloc(0) could return null.
                o->resultBlock.val = static_cast<uint32_t*>(std::malloc(4 * i->ParamBlock.len + 4));
                if (i->ParamBlock.len) std::memcpy(o->resultBlock.val, i->ParamBlock.val, 4 * i->ParamBlock.len);
                return true;
            }
            case kProcReadPPBFlags:
                static_cast<TAPOp_ReadPPBFlagsOut*>(out)->flags = 0x20;
                return true;
            default:
                return true;
        }
    }
};

// Runs each test against its own RPC server. The client is pointed at the port the server reports,
// and this must happen before the test calls TAPOp_RPC_Initialise.
class RpcClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<FakeRpcServer>(
            [this](uint32_t proc, const void* in, void* out) { return canned.Answer(proc, in, out); });
        ASSERT_TRUE(server->ok());
        TAPOp_RPC_SetFixedPort(client, server->port());
    }
    void TearDown() override {
        // The client goes first, so its keep-alive thread has ended before the server it pings is
        // stopped.
        TAPOp_RPC_Finalise(client);
        server->Stop();
        TAPOp_RPC_SetFixedPort(client, 0);
        TAPOp_RPC_SetPulseIntervalForTesting(client, 0);
        TAPOp_RPC_SetTimeout(client, 66);
    }
    pp::tapclient::TAPOpClient client;
    CannedServer canned;
    // Declared after canned and therefore destroyed before it: the server's handler answers out of
    // canned.
    std::unique_ptr<FakeRpcServer> server;
};

TEST_F(RpcClientTest, InitialiseLearnsTheVersionFromProcedure3) {
    canned.version = 37;
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 0);
    EXPECT_EQ(ServerVersion(client), 37u);
    EXPECT_EQ(server->procedures(), std::vector<uint32_t>{kProcGetDriverDetails});
    // The set-up request starts with the number of driver records the client has room for.
    // Decoding just that leading integer shows that the client asks with its own capacity of 100,
    // not with a caller's count.
    FakeRpcServer::Call c = server->calls()[0];
    int capacity = 0;
    ASSERT_TRUE(XdrDecode(codec::Int, c.xdr.data(), c.xdr.size(), &capacity));
    EXPECT_EQ(capacity, 100);

    // Records of a remote server arrive in the caller's buffer.
    uint8_t records[513] = {};
    // Goes in as the room in records, one entry of 513 bytes, and comes back as the number of
    // drivers.
    int count = 1;
    uint32_t version = 0;
    EXPECT_EQ(TAPOp_GetDriverDetails(client, records, &count, &version), kOk);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(records) + 3, "TestTarn3");
    // TearDown finalises the same client again, so a second finalise has to be harmless.
    TAPOp_RPC_Finalise(client);
    EXPECT_EQ(ServerVersion(client), 0u);
    EXPECT_EQ(TAPOp_PingServer(client, 1), kErrCommsFailure);  // no handles any more
}

TEST_F(RpcClientTest, BusyAnswerToProcedure3FailsTheSetUp) {
    canned.detailsError = kErrBusy;
    // A failed set-up must leave no half-made state: the version stays 0, just as after a
    // finalise.
    EXPECT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 1);
    EXPECT_EQ(ServerVersion(client), 0u);
}

TEST_F(RpcClientTest, OlderServersGetGatesAndOlderForms) {
    canned.version = 33;
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 0);
    EXPECT_EQ(TAPOp_Wait(client, 6, 100), kErrServerTooOld);
    // The refusal is made by the client from the version it learnt; the request never reaches the
    // server.
    EXPECT_EQ(server->Count(kProcWait), 0u);
    // The version is learnt during initialisation, so the client has to be set up again to notice
    // the change from 33 to 36.
    TAPOp_RPC_Finalise(client);

    canned.version = 36;
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 0);
    EXPECT_EQ(TAPOp_Wait(client, 6, 100), kOk);
    EXPECT_EQ(server->Count(kProcWait), 1u);
    // Version 36 lacks the n-clocks procedure. Two clocks cannot be expressed in the older form
    // and are refused, while a single clock is sent as the 1Clk procedure instead.
    EXPECT_EQ(TarnTAP_AccessIR_nClks(client, 6, 0xC, 0, 2, 0), kErrServerTooOld);
    EXPECT_EQ(TarnTAP_AccessIR_nClks(client, 6, 0xC, 0, 1, 0), kOk);
    EXPECT_EQ(server->Count(kProcTarnAccessIR_1Clk), 1u);
    EXPECT_EQ(server->Count(kProcTarnAccessIR_nClks), 0u);
}

TEST_F(RpcClientTest, RunMacroBlocksSurviveTheRoundTrip) {
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 0);
    const uint8_t block[7] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    uint8_t result[8] = {};
    uint32_t size = sizeof result, line = 0, loop = 0;
    // The 7 bytes travel as two whole words, so 8 bytes come back. Only the first 7 are compared,
    // since the last one is padding.
    ASSERT_EQ(TAPOp_RunMacro(client, 6, 15, block, 7, &line, &loop, result, &size, 1, 1), kOk);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::memcmp(result, block, 7), 0);
}

TEST_F(RpcClientTest, DeadServerGives19WithinTheTimeoutAndLeavesKeepAlive) {
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 0);
    uint8_t id = 0;
    ASSERT_EQ(TAPOp_OpenConnection(client, 0, &id, 0, nullptr, 0, 4, 12, 4, 2, 1, "dbg", "TestTarn3"), kOk);
    EXPECT_EQ(id, 6);
    uint8_t ids[4];
    // Opening with 1 before "dbg" has put the connection on the keep-alive list. This is checked
    // first so that the 0 found after the failure means something.
    ASSERT_EQ(TAPOp_RPC_PulseConnections(client, ids, 4), 1);
    // The unit is seconds, hence the bounds of 900 and 5000 ms below. The server is silenced only
    // after the connection is open, so the logging request is the one that runs into the time-out.
    TAPOp_RPC_SetTimeout(client, 1);
    canned.silent = true;
    uint32_t t0 = pp::MonotonicMs();
    EXPECT_EQ(TAPOp_SetLogging(client, id, 1), kErrCommsFailure);
    // Unsigned subtraction gives the right elapsed time even if the millisecond counter wraps
    // between the two readings.
    uint32_t took = pp::MonotonicMs() - t0;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);
    // Checked without waiting: by the time the failed call returns, the list must be empty and the
    // thread gone.
    EXPECT_EQ(TAPOp_RPC_PulseConnections(client, ids, 4), 0);
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));
}

TEST_F(RpcClientTest, KeepAlivePingsAutoDisconnectConnections) {
    // Set before the thread starts. At 40 ms, three pings take roughly 120 ms, far inside the 5 s
    // limit of the loop below.
    TAPOp_RPC_SetPulseIntervalForTesting(client, 40);
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "127.0.0.1"), 0);
    uint8_t id = 0;
    ASSERT_EQ(TAPOp_OpenConnection(client, 0, &id, 0, nullptr, 0, 4, 12, 4, 2, 1, "dbg", "TestTarn3"), kOk);
    uint32_t t0 = pp::MonotonicMs();
    while (server->Count(kProcPingServer) < 3 && pp::MonotonicMs() - t0 < 5000) pp::SleepMs(5);
    EXPECT_GE(server->Count(kProcPingServer), 3u);
    // The server dropped the connection: the ping answer 7 removes it and the thread ends.
    canned.pingError = kErrClosedConnection;
    // The second wait gets its own 5 s, whatever the pings took.
    t0 = pp::MonotonicMs();
    while (TAPOp_RPC_PulseThreadRunning(client) && pp::MonotonicMs() - t0 < 5000) pp::SleepMs(5);
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));
    uint8_t ids[4];
    EXPECT_EQ(TAPOp_RPC_PulseConnections(client, ids, 4), 0);
}

// ---- "localhost": the shared-memory channel ----

class LocalTransportTest : public ::testing::Test {
protected:
    // Servers and clients find each other by instance name. Test name plus process id keeps tests
    // that run at the same time apart, and it must be set before a test creates its server.
    void SetUp() override {
        std::string instance = std::string("tapclient-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                               std::to_string(getpid());
        setenv("POLYPROBE_INSTANCE", instance.c_str(), 1);
    }
    void TearDown() override {
        // The shared-memory server is a local of the test body and is already destroyed here, so
        // finalising must work without a server at the other end.
        TAPOp_RPC_Finalise(client);
        if (rpc) rpc->Stop();
        TAPOp_RPC_SetFixedPort(client, 0);
        TAPOp_RPC_SetTimeout(client, 66);
    }
    // A shared-memory server of the given version that answers like CannedServer.
    FakeShmServer::Handler ShmAnswering(uint8_t version) {
        // The request and the reply share the block b: the input record is decoded from it,
        // answered by canned, and the output record is encoded over it. Operation numbers other
        // than the probe are the RPC procedure numbers.
        return [this, version](uint8_t op, uint8_t* b) {
            if (op == kShmProbeOperation) {
                FakeShmServer::ProbeReply(b, version);
                return true;
            }
            const ProcedureInfo* info = FindProcedure(op);
            if (!info) return true;
            // 64-bit elements give the records the alignment they need, and the extra two cover
            // the rounding: a 20-byte record gets 2 + 2 elements, 32 bytes. They start as zeros,
            // so fields that Answer skips read as 0.
            std::vector<uint64_t> in(info->in->size / 8 + 2), out(info->out->size / 8 + 2);
            if (!ShmRead(*info->in, b, kShmBlockSize, in.data())) return true;
            canned.version = version;
            // The result is not used, so canned.silent has no effect on this channel; a test makes
            // this server hang with SetStalled.
            canned.Answer(op, in.data(), out.data());
            ShmWrite(*info->out, b, kShmBlockSize, out.data());
            // Only after ShmWrite, which still reads the heap blocks the output record points to.
            FreeRecord(*info->in, in.data());
            FreeRecord(*info->out, out.data());
            return true;
        };
    }
    pp::tapclient::TAPOpClient client;
    CannedServer canned;
    std::unique_ptr<FakeRpcServer> rpc;
};

TEST_F(LocalTransportTest, Version37GetsEveryRequestThroughSharedMemory) {
    FakeShmServer shm(ShmAnswering(37));
    ASSERT_TRUE(shm.ok());
    TAPOp_RPC_SetFixedPort(client, 1);  // nothing listens there: RPC must not be needed
    // The odd capitals are deliberate: the host name has to be recognised whatever its case.
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "LocalHost"), 0);
    EXPECT_EQ(ServerVersion(client), 37u);
    uint8_t id = 0;
    ASSERT_EQ(TAPOp_OpenConnection(client, 0, &id, 0, nullptr, 0, 4, 12, 4, 2, 0, "dbg", "TestTarn3"), kOk);
    EXPECT_EQ(id, 6);
    uint8_t flags = 0;
    EXPECT_EQ(TAPOp_ReadPPBFlags(client, id, &flags), kOk);
    EXPECT_EQ(flags, 0x20);
    const uint8_t block[5] = {1, 2, 3, 4, 5};
    uint8_t result[8] = {};
    uint32_t size = 8, line, loop;
    ASSERT_EQ(TAPOp_RunMacro(client, id, 15, block, 5, &line, &loop, result, &size, 1, 1), kOk);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::memcmp(result, block, 5), 0);
    // The driver list of a local server is copied too.
    uint8_t records[513] = {};
    int count = 1;
    uint32_t version = 0;
    ASSERT_EQ(TAPOp_GetDriverDetails(client, records, &count, &version), kOk);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(records) + 3, "TestTarn3");
    // The probe alone supplies the version here; driver details appear only at the end, where the
    // test asks for them. The comparison is exact, so a keep-alive ping would show up in it too.
    EXPECT_EQ(shm.ops(), (std::vector<uint8_t>{kShmProbeOperation, kProcOpenConnection, kProcReadPPBFlags,
                                               kProcRunMacro, kProcGetDriverDetails}));
}

// The server on this computer is closed and started again while the client stays up: its
// drivers are asked afresh and answered, though the client's channel reaches the old one only.
TEST_F(LocalTransportTest, AServerStartedAgainIsAskedForItsDriversAfresh) {
    auto shm = std::make_unique<FakeShmServer>(ShmAnswering(37));
    ASSERT_TRUE(shm->ok());
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "localhost"), 0);
    shm.reset();  // its thread ends as a process that died, and its objects go
    // The reset above has to come first. Assigning directly would build the new server while the
    // old one still held the objects of the same instance name.
    shm = std::make_unique<FakeShmServer>(ShmAnswering(37));
    ASSERT_TRUE(shm->ok());
    uint8_t records[513] = {};
    int count = 1;
    uint32_t version = 0;
    ASSERT_EQ(TAPOp_GetDriverDetailsAt(client, "localhost", records, &count, &version), kOk);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(version, 37u);
    EXPECT_STREQ(reinterpret_cast<char*>(records) + 3, "TestTarn3");
}

TEST_F(LocalTransportTest, StalledServerMakesRequestsFailUntilDriverDetailsRevive) {
    FakeShmServer shm(ShmAnswering(37));
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "localhost"), 0);
    // Put on the keep-alive list by hand, without opening a connection, so that the time-out below
    // has an entry to remove.
    ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, 6), 0);
    shm.SetStalled(true);
    uint8_t flags;
    uint32_t t0 = pp::MonotonicMs();
    EXPECT_EQ(TAPOp_ReadPPBFlags(client, 6, &flags), kErrCommsFailure);
    EXPECT_GE(pp::MonotonicMs() - t0, 1900u);  // the 2000 ms reply time-out
    uint8_t ids[2];
    EXPECT_EQ(TAPOp_RPC_PulseConnections(client, ids, 2), 0);
    shm.SetStalled(false);
    t0 = pp::MonotonicMs();
    // The server answers again, but the time-out has marked the channel dead and ordinary requests
    // do not try it. The 500 ms bound tells this immediate failure from another 2000 ms wait.
    EXPECT_EQ(TAPOp_PingServer(client, 6), kErrCommsFailure);  // dead: at once
    EXPECT_LT(pp::MonotonicMs() - t0, 500u);
    uint8_t records[513];
    int count = 1;
    uint32_t version = 0;
    // Asking for driver details is the one request here that tries the channel afresh; once it
    // succeeds, the flags can be read again.
    EXPECT_EQ(TAPOp_GetDriverDetails(client, records, &count, &version), kOk);
    EXPECT_EQ(TAPOp_ReadPPBFlags(client, 6, &flags), kOk);
}

TEST_F(LocalTransportTest, Version25GetsTheFrequentFourThroughSharedMemoryAndRpcForTheRest) {
    FakeShmServer shm(ShmAnswering(25));
    rpc = std::make_unique<FakeRpcServer>([this](uint32_t proc, const void* in, void* out) {
        canned.version = 25;
        return canned.Answer(proc, in, out);
    });
    ASSERT_TRUE(rpc->ok());
    TAPOp_RPC_SetFixedPort(client, rpc->port());
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "localhost"), 0);
    EXPECT_EQ(ServerVersion(client), 25u);
    uint8_t flags;
    EXPECT_EQ(TAPOp_ReadPPBFlags(client, 6, &flags), kOk);
    EXPECT_EQ(TAPOp_PingServer(client, 6), kOk);
    EXPECT_EQ(TAPOp_SetLogging(client, 6, 1), kOk);
    // After the probe the client still asks this older server for its details, through shared
    // memory. Setting the logging is missing from this list and is the only procedure the RPC
    // server sees.
    EXPECT_EQ(shm.ops(),
              (std::vector<uint8_t>{kShmProbeOperation, kProcGetDriverDetails, kProcReadPPBFlags, kProcPingServer}));
    EXPECT_EQ(rpc->procedures(), std::vector<uint32_t>{kProcSetLogging});
}

// Finalising closes the channel and stops the keep-alive thread; the client then connects again
// and serves as before.
TEST_F(LocalTransportTest, AFinalisedClientConnectsAgain) {
    FakeShmServer shm(ShmAnswering(37));
    ASSERT_TRUE(shm.ok());
    // The second round finds whatever the first finalise left behind; the server stays up
    // throughout.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(TAPOp_RPC_Initialise(client, "localhost"), 0) << round;
        EXPECT_EQ(ServerVersion(client), 37u);
        uint8_t id = 0;
        ASSERT_EQ(TAPOp_OpenConnection(client, 0, &id, 0, nullptr, 0, 4, 12, 4, 2, 1, "dbg", "TestTarn3"), kOk);
        EXPECT_TRUE(TAPOp_RPC_PulseThreadRunning(client));
        uint8_t flags = 0;
        EXPECT_EQ(TAPOp_ReadPPBFlags(client, id, &flags), kOk);
        TAPOp_RPC_Finalise(client);
        EXPECT_EQ(ServerVersion(client), 0u);
        EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));
        // The id was valid a moment ago, but without a channel the request must fail instead of
        // reaching the server.
        EXPECT_EQ(TAPOp_ReadPPBFlags(client, id, &flags), kErrCommsFailure);
    }
}

// Two clients in one process are independent: finalising one closes its own channel and stops its
// own keep-alive thread, and the other goes on talking to the server.
TEST_F(LocalTransportTest, FinalisingOneClientLeavesAnothersConnectionAlone) {
    FakeShmServer shm(ShmAnswering(37));
    ASSERT_TRUE(shm.ok());
    pp::tapclient::TAPOpClient other;
    ASSERT_EQ(TAPOp_RPC_Initialise(client, "localhost"), 0);
    ASSERT_EQ(TAPOp_RPC_Initialise(other, "localhost"), 0);
    uint8_t mine = 0, theirs = 0;
    ASSERT_EQ(TAPOp_OpenConnection(client, 0, &mine, 0, nullptr, 0, 4, 12, 4, 2, 1, "dbg", "TestTarn3"), kOk);
    ASSERT_EQ(TAPOp_OpenConnection(other, 0, &theirs, 0, nullptr, 0, 4, 12, 4, 2, 1, "dbg", "TestTarn3"), kOk);
    ASSERT_TRUE(TAPOp_RPC_PulseThreadRunning(other));

    TAPOp_RPC_Finalise(client);
    uint8_t flags = 0;
    EXPECT_EQ(TAPOp_ReadPPBFlags(client, mine, &flags), kErrCommsFailure);
    EXPECT_EQ(ServerVersion(client), 0u);
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));

    EXPECT_EQ(ServerVersion(other), 37u);
    EXPECT_TRUE(TAPOp_RPC_PulseThreadRunning(other));
    uint8_t ids[4] = {};
    // Both ids are 6, so a keep-alive list shared between the clients would have lost this entry
    // when the first one was finalised.
    EXPECT_EQ(TAPOp_RPC_PulseConnections(other, ids, 4), 1);
    EXPECT_EQ(ids[0], theirs);
    EXPECT_EQ(TAPOp_ReadPPBFlags(other, theirs, &flags), kOk);
    EXPECT_EQ(flags, 0x20);
    // TearDown knows only the fixture's client, so this one is finalised here, while its server
    // still runs.
    TAPOp_RPC_Finalise(other);
}

// The library finalises its state's client from its destructor, after the exit handlers: a
// process that connected and exits still finds the client, and its channel, in its last exit
// handler.
TEST_F(LocalTransportTest, TheClientOutlivesTheExitHandlers) {
    FakeShmServer shm(ShmAnswering(37));
    ASSERT_TRUE(shm.ok());
    pid_t pid = 0;
    std::string error;
    ASSERT_TRUE(pp::SpawnProcess(PP_CLIENT_EXIT_CHILD, {PP_CLIENT_EXIT_CHILD}, &pid, {}, &error)) << error;
    // Starts as a value the child does not report, so an exit code that was never filled in cannot
    // pass for success.
    int code = -1;
    ASSERT_TRUE(pp::WaitProcess(pid, 10000, &code));
    EXPECT_EQ(code, 0) << "2: no connection, 3: the client was gone in the last exit handler";
}

}  // namespace
