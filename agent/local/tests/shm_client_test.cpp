// The shared-memory client against a fake server thread on the real block and events.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/shm_client.h"
#include "agent/local/tests/fake_shm_server.h"
#include "platform/clock.h"
#include "platform/shm.h"
#include "protocol/tapop_shm.h"

using namespace pp::tapop;

namespace {

class ShmClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string instance = std::string("shmclient-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                               std::to_string(getpid());
        setenv("POLYPROBE_INSTANCE", instance.c_str(), 1);
    }
    pp::local::ShmChannel channel;
};

// A server that answers every procedure with error `err` and probes with version 37.
FakeShmServer::Handler Answering(TAPOp_Error err, uint8_t version = 37) {
    return [err, version](uint8_t op, uint8_t* b) {
        if (op == kShmProbeOperation)
            FakeShmServer::ProbeReply(b, version);
        else
            StoreLE32(b + 4, static_cast<uint32_t>(pp::tapop::Code(err)));
        return true;
    };
}

TEST_F(ShmClientTest, ProbeReportsVersionOrZeroForForeignReply) {
    FakeShmServer server(Answering(pp::tapop::kOk, 37));
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(channel.Open(), 0);
    uint32_t version = 99;
    ASSERT_TRUE(channel.Probe(&version));
    EXPECT_EQ(version, 37u);
}

TEST_F(ShmClientTest, ProbeWithBadMarkerGivesVersionZero) {
    FakeShmServer server([](uint8_t, uint8_t* b) {
        b[4] = 0x55;
        b[5] = 0x00;
        b[6] = 37;
        return true;
    });
    ASSERT_EQ(channel.Open(), 0);
    uint32_t version = 99;
    ASSERT_TRUE(channel.Probe(&version));
    EXPECT_EQ(version, 0u);
}

TEST_F(ShmClientTest, ProbeOnClosedChannelFailsWithoutTouchingTheBlock) {
    FakeShmServer server(Answering(pp::tapop::kOk));
    uint32_t version = 5;
    EXPECT_FALSE(channel.Probe(&version));
    EXPECT_EQ(version, 5u);
    TAPOp_Error err = kOk;
    uint8_t id = 1;
    EXPECT_FALSE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    pp::SleepMs(20);
    EXPECT_TRUE(server.ops().empty());
}

TEST_F(ShmClientTest, DefineMacroCopiesExactlyTheBlockAndReturnsTheError) {
    std::vector<uint8_t> seenBulk;
    uint32_t seenCount = 0, seenPresent = 0;
    std::string seenName;
    FakeShmServer server([&](uint8_t op, uint8_t* b) {
        EXPECT_EQ(op, kProcDefineMacro);
        seenName = reinterpret_cast<const char*>(b + 4 + 3);
        seenCount = LoadLE32(b + 4 + 56);
        seenPresent = LoadLE32(b + 4 + 60);
        seenBulk.assign(b + 256, b + 256 + 12);
        StoreLE32(b + 4, 23);
        return true;
    });
    ASSERT_EQ(channel.Open(), 0);
    std::memset(server.block() + 256, 0xEE, 16);
    uint8_t params[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    TAPOp_DefineMacroIn in{};
    in.connectId = 3;
    in.macroNo = 15;
    in.nTimes = 1;
    CopyText(in.callDetails, sizeof in.callDetails, "TarnTAP_AccessDR_W:345678");
    in.ParamBlock = {10, params};
    TAPOp_Error err = kOk;
    ASSERT_TRUE(channel.Request(kProcDefineMacro, codec::TAPOp_DefineMacroIn, &in, codec::Error, &err));
    EXPECT_EQ(err, kErrBadFixedParameter);
    EXPECT_EQ(seenName, "TarnTAP_AccessDR_W:345678");
    EXPECT_EQ(seenCount, 10u);
    EXPECT_NE(seenPresent, 0u);
    std::vector<uint8_t> expected(params, params + 10);
    expected.push_back(0xEE);  // nothing written past the block
    expected.push_back(0xEE);
    EXPECT_EQ(seenBulk, expected);
}

TEST_F(ShmClientTest, RunMacroReplyIsDecodedAndOversizedCountsAreRefused) {
    uint32_t wordCount = 2;
    FakeShmServer server([&](uint8_t, uint8_t* b) {
        StoreLE32(b + 4, 7);   // lineno_error
        StoreLE32(b + 8, 1);   // loopno_error
        StoreLE32(b + 12, 0);  // err
        StoreLE32(b + 16, 5);  // resultSize
        StoreLE32(b + 20, wordCount);
        StoreLE32(b + 24, 0x1234);  // a server address
        StoreLE32(b + 256, 0x44332211);
        StoreLE32(b + 260, 0x55);
        return true;
    });
    ASSERT_EQ(channel.Open(), 0);
    uint32_t words[2] = {0xAABBCCDD, 0x11};
    TAPOp_RunMacroIn in{};
    in.resultSize = 8192;
    in.nTimes = 1;
    in.macroNo = 4;
    in.ParamBlock = {2, words};
    TAPOp_RunMacroOut out{};
    ASSERT_TRUE(channel.Request(kProcRunMacro, codec::TAPOp_RunMacroIn, &in, codec::TAPOp_RunMacroOut, &out));
    EXPECT_EQ(out.lineno_error, 7u);
    EXPECT_EQ(out.resultSize, 5u);
    ASSERT_EQ(out.resultBlock.len, 2u);
    EXPECT_EQ(out.resultBlock.val[0], 0x44332211u);
    FreeRecord(out);

    wordCount = 0x10000000;  // far beyond the block
    EXPECT_FALSE(channel.Request(kProcRunMacro, codec::TAPOp_RunMacroIn, &in, codec::TAPOp_RunMacroOut, &out));
    EXPECT_EQ(out.resultBlock.val, nullptr);
}

TEST_F(ShmClientTest, StalledServerMarksDeadAndDriverDetailsRevives) {
    FakeShmServer server([](uint8_t op, uint8_t* b) {
        if (op == kProcGetDriverDetails) {
            StoreLE32(b + 4, 0);   // numDrivers
            StoreLE32(b + 8, 37);  // versionNo
            StoreLE32(b + 12, 0);  // err
            StoreLE32(b + 16, 0);  // byte count
        } else {
            StoreLE32(b + 4, 0);
        }
        return true;
    });
    ASSERT_EQ(channel.Open(), 0);
    server.SetStalled(true);
    uint8_t id = 2;
    TAPOp_Error err = FromCode(-1);
    uint32_t t0 = pp::MonotonicMs();
    EXPECT_FALSE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_GE(pp::MonotonicMs() - t0, 1900u);
    EXPECT_TRUE(channel.IsDead());

    // Dead: the next request fails at once and never reaches the server.
    size_t before = server.ops().size();
    server.SetStalled(false);
    EXPECT_FALSE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    uint32_t version = 0;
    EXPECT_FALSE(channel.Probe(&version));
    pp::SleepMs(20);
    EXPECT_EQ(server.ops().size(), before);

    int capacity = 100;
    TAPOp_GetDriverDetailsOut details{};
    ASSERT_TRUE(
        channel.Request(kProcGetDriverDetails, codec::Int, &capacity, codec::TAPOp_GetDriverDetailsOut, &details));
    EXPECT_EQ(details.versionNo, 37u);
    FreeRecord(details);
    EXPECT_FALSE(channel.IsDead());
    EXPECT_TRUE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_EQ(err, kOk);
}

TEST_F(ShmClientTest, OpenConnectionKeepsLongTimeoutUntilClose) {
    FakeShmServer server([](uint8_t op, uint8_t* b) {
        if (op == kProcOpenConnection) {
            b[4] = 9;
            StoreLE32(b + 8, 0);
        } else {
            StoreLE32(b + 4, 0);
        }
        return true;
    });
    ASSERT_EQ(channel.Open(), 0);
    EXPECT_EQ(channel.TimeoutMs(), 2000u);
    TAPOp_OpenConnectionIn in{};
    TAPOp_OpenConnectionOut out{};
    ASSERT_TRUE(
        channel.Request(kProcOpenConnection, codec::TAPOp_OpenConnectionIn, &in, codec::TAPOp_OpenConnectionOut, &out));
    EXPECT_EQ(out.connectId, 9);
    EXPECT_EQ(channel.TimeoutMs(), 66000u);
    uint8_t id = 9;
    TAPOp_Error err = FromCode(-1);
    ASSERT_TRUE(channel.Request(kProcCloseConnection, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_EQ(channel.TimeoutMs(), 2000u);
}

TEST_F(ShmClientTest, MutexLeftHeldByACrashedClientIsTakenOver) {
    FakeShmServer server(Answering(pp::tapop::kOk));
    ASSERT_TRUE(server.ok());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pp::NamedLease m;
        if (m.Open(kShmBusyMutex) && m.Lock(100, 1000) == pp::NamedLease::LockResult::Ok) _exit(0);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(channel.Open(), 0);
    uint32_t version = 0;
    uint32_t t0 = pp::MonotonicMs();
    EXPECT_TRUE(channel.Probe(&version));
    EXPECT_LT(pp::MonotonicMs() - t0, 1500u);
    EXPECT_EQ(version, 37u);
    EXPECT_FALSE(channel.IsDead());
}

// The server makes and removes the channel's objects; a client only opens them. Without a
// server nothing opens and nothing is left behind; a client that closes leaves the server's
// objects, the mutex "SERVER_BUSY" among them, as they were.
TEST_F(ShmClientTest, ClientsNeitherCreateNorRemoveTheChannel) {
    const char* names[] = {kShmAreaNames[0],        kShmAreaNames[1], kShmAreaNames[2],    kShmClientToServerEvent,
                           kShmServerToClientEvent, kShmBusyMutex,    kShmServerAliveMutex};
    static_assert(kShmAreas == 3, "every area among the names");
    EXPECT_NE(channel.Open(), 0);
    for (const char* name : names) EXPECT_NE(access(pp::NamedObjectPath(name).c_str(), F_OK), 0) << name;

    FakeShmServer server(Answering(pp::tapop::kOk));
    ASSERT_TRUE(server.ok());
    struct stat before {};
    ASSERT_EQ(stat(pp::NamedObjectPath(kShmBusyMutex).c_str(), &before), 0);
    ASSERT_EQ(channel.Open(), 0);
    uint32_t version = 0;
    EXPECT_TRUE(channel.Probe(&version));
    channel.Close();
    for (const char* name : names) EXPECT_EQ(access(pp::NamedObjectPath(name).c_str(), F_OK), 0) << name;
    struct stat after {};
    ASSERT_EQ(stat(pp::NamedObjectPath(kShmBusyMutex).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same mutex for every client";
}

// Client processes that open and close the channel while others exchange through it: every
// reply is the answer to its own request (the server echoes the connection id + 1000).
TEST_F(ShmClientTest, ConcurrentClientProcessesEachGetTheirOwnReply) {
    FakeShmServer server([](uint8_t op, uint8_t* b) {
        if (op == kShmProbeOperation) {
            FakeShmServer::ProbeReply(b, 37);
        } else {
            const uint8_t id = b[4];
            // A little work between request and reply, so concurrent exchanges overlap.
            std::atomic<int> spin{0};
            while (spin.fetch_add(1, std::memory_order_relaxed) < 200) {
            }
            StoreLE32(b + 4, 1000u + id);
        }
        return true;
    });
    ASSERT_TRUE(server.ok());
    constexpr int kClients = 4;
    std::vector<pid_t> children;
    for (int c = 0; c < kClients; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int wrong = 0;
            for (int round = 0; round < 6; ++round) {
                if (channel.Open() != 0) _exit(2);
                for (int i = 0; i < 300; ++i) {
                    uint8_t id = static_cast<uint8_t>(c * 60 + i % 60);
                    TAPOp_Error err = kOk;
                    if (!channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err)) _exit(3);
                    if (err != FromCode(1000 + id)) ++wrong;
                }
                channel.Close();
            }
            _exit(wrong == 0 ? 0 : 4);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no channel, 3: no reply, 4: a reply to another request";
    }
}

// A server that ends while a client waits for its reply is known at once, not at the end of the
// time-out: the channel is then dead and the next request fails without waiting.
TEST_F(ShmClientTest, AServerThatHasGoneIsKnownWithinASlice) {
    FakeShmServer server(Answering(pp::tapop::kOk));
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(channel.Open(), 0);
    channel.SetTimeout(66);
    server.SetStalled(true);
    std::thread vanish([&] {
        pp::SleepMs(200);
        server.Vanish();
    });
    uint8_t id = 1;
    TAPOp_Error err = kOk;
    const uint32_t t0 = pp::MonotonicMs();
    EXPECT_FALSE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    vanish.join();
    EXPECT_LT(pp::MonotonicMs() - t0, 1000u);
    EXPECT_TRUE(channel.IsDead());
    uint32_t version = 0;
    EXPECT_FALSE(channel.Probe(&version));
}

// A request like one that was slow makes the client nap through most of its wait; the server's
// reply ends that nap whenever it comes. The server runs on another processor than the client
// (when there are two), so that the client would spin for it. The slow reply comes within the
// first liveness slice of the wait, so that the whole of it is learned.
TEST_F(ShmClientTest, ARequestLikeASlowOneIsAnsweredWhenTheServerAnswers) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    const auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    };
    if (cpus.size() >= 2) pin(cpus[1]);  // the server's thread is started on this one
    std::atomic<uint32_t> delayMs{0};
    FakeShmServer server([&](uint8_t op, uint8_t* b) {
        if (op == kProcRunMacro) pp::SleepMs(delayMs);
        StoreLE32(b + 4, 0);  // lineno_error
        StoreLE32(b + 8, 0);
        StoreLE32(b + 12, 0);  // err
        StoreLE32(b + 16, 0);  // resultSize
        StoreLE32(b + 20, 0);
        return true;
    });
    if (cpus.size() >= 2) pin(cpus[0]);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(channel.Open(), 0);
    uint32_t words[1] = {0x5A};
    TAPOp_RunMacroIn in{};
    in.resultSize = 64;
    in.nTimes = 256;
    in.macroNo = 6;
    in.ParamBlock = {1, words};
    const auto run = [&] {
        TAPOp_RunMacroOut out{};
        const uint32_t t0 = pp::MonotonicMs();
        const bool ok = channel.Request(kProcRunMacro, codec::TAPOp_RunMacroIn, &in, codec::TAPOp_RunMacroOut, &out);
        FreeRecord(out);
        EXPECT_TRUE(ok);
        EXPECT_EQ(out.err, kOk);
        return pp::MonotonicMs() - t0;
    };
    // A nap the reply does not end lasts until shortly before the learned time every time; a busy
    // machine may keep either end off its processor for tens of milliseconds now and then, so the
    // nap is as long as a slice allows and the best of five answers is what tells them apart.
    constexpr uint32_t kSlowMs = kShmLivenessSliceMs - 10;
    uint32_t best = UINT32_MAX;
    for (int i = 0; i < 5; ++i) {
        delayMs = kSlowMs;
        EXPECT_GE(run(), kSlowMs);  // slow: learned
        delayMs = 0;
        best = std::min(best, run());
    }
    EXPECT_LT(best, kSlowMs / 2) << "the reply did not end the nap";
    uint8_t id = 1;
    TAPOp_Error err = FromCode(-1);
    EXPECT_TRUE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_EQ(err, kOk);
    delayMs = 40;
    EXPECT_GE(run(), 40u);
    sched_setaffinity(0, sizeof all, &all);
}

// A client killed while the server still works on its request: the next client takes the mutex
// over, lets that request finish and then gets the reply to its own.
TEST_F(ShmClientTest, AClientKilledMidCallLeavesTheChannelToTheNext) {
    std::atomic<bool> inSlowRequest{false};
    FakeShmServer server([&](uint8_t op, uint8_t* b) {
        if (op == kShmProbeOperation) {
            FakeShmServer::ProbeReply(b, 37);
            return true;
        }
        const uint8_t id = b[4];
        if (id == 7) {
            inSlowRequest = true;
            pp::SleepMs(400);
        }
        StoreLE32(b + 4, 1000u + id);
        return true;
    });
    ASSERT_TRUE(server.ok());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint8_t id = 7;
        TAPOp_Error err = kOk;
        if (channel.Open() == 0) channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err);
        _exit(0);
    }
    while (!inSlowRequest) pp::SleepMs(1);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    ASSERT_EQ(channel.Open(), 0);
    uint8_t id = 9;
    TAPOp_Error err = kOk;
    ASSERT_TRUE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_EQ(err, FromCode(1009));
    EXPECT_FALSE(channel.IsDead());
}

// Two channels of one process hold their own handles and marks: one that timed out is dead, the
// other still serves, and closing one leaves the other open.
TEST_F(ShmClientTest, ChannelsOfOneProcessAreIndependent) {
    std::atomic<bool> stallPing{false};
    FakeShmServer server([&](uint8_t op, uint8_t* b) {
        if (op == kProcPingServer && stallPing) return false;
        StoreLE32(b + 4, static_cast<uint32_t>(pp::tapop::Code(kOk)));
        return true;
    });
    ASSERT_TRUE(server.ok());
    pp::local::ShmChannel other;
    ASSERT_EQ(channel.Open(), 0);
    ASSERT_EQ(other.Open(), 0);
    channel.SetTimeoutMsForTesting(200);
    other.SetTimeout(7);
    EXPECT_EQ(channel.TimeoutMs(), 200u);
    EXPECT_EQ(other.TimeoutMs(), 7000u);

    uint8_t id = 1;
    TAPOp_Error err = kOk;
    stallPing = true;
    EXPECT_FALSE(channel.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_TRUE(channel.IsDead());
    EXPECT_FALSE(other.IsDead());
    stallPing = false;
    TAPOp_ReadPrivateFlagsOut flags{};
    EXPECT_TRUE(
        other.Request(kProcReadPrivateFlags, codec::ConnectionId, &id, codec::TAPOp_ReadPrivateFlagsOut, &flags));
    EXPECT_FALSE(
        channel.Request(kProcReadPrivateFlags, codec::ConnectionId, &id, codec::TAPOp_ReadPrivateFlagsOut, &flags));

    channel.Close();
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_TRUE(other.IsOpen());
    EXPECT_TRUE(other.Request(kProcPingServer, codec::ConnectionId, &id, codec::Error, &err));
    EXPECT_EQ(err, kOk);
}

}  // namespace
