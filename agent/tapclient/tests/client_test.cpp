// The TAPOp wrappers against a recording fake transport: version gates, the failure exit,
// bounded copies out of replies, time-outs; the word swap and the back-off timer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tapclient/backoff.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tests/fake_transport.h"
#include "agent/tapclient/word_order.h"
#include "platform/clock.h"

using namespace pp::tapop;

namespace {

// The client is declared before the fake, so the fake is destroyed first and its destructor can
// still take itself off a living client.
class ClientTest : public ::testing::Test {
protected:
    // At 37 the gates tried below all let their calls through, so a test lowers the version only
    // when the refusal is its subject.
    void SetUp() override { client.SetServerVersionForTesting(37); }
    // Runs while the client and the fake both still exist. The id -1 empties the whole keep-alive
    // list, so a test that left an id listed does not take a pinging thread into the destruction
    // of the members.
    void TearDown() override {
        TAPOp_RPC_RemovePulseConnection(client, -1);
        TAPOp_RPC_SetTimeout(client, 66);
        client.SetServerVersionForTesting(0);
    }
    // TAPOp_RPC_PulseConnections returns the length of the list, not the number of ids it wrote: a
    // list of 1000 asked with room for 4 answers 1000. The smaller of n and 16 therefore bounds
    // the copy.
    std::vector<uint8_t> PulseIds() {
        uint8_t ids[16];
        int n = TAPOp_RPC_PulseConnections(client, ids, 16);
        return std::vector<uint8_t>(ids, ids + std::min(n, 16));
    }
    pp::tapclient::TAPOpClient client;
    FakeTransport t{client};
};

// Each gate is tried on either side of its version, and the IR calls also show which procedure a
// wrapper picks for the server it faces.
TEST_F(ClientTest, VersionGatesAnswer38WithoutARequest) {
    struct Case {
        uint32_t version;
        std::function<TAPOp_Error()> call;
        TAPOp_Error result;
        // The procedures the fake must have recorded, in order. Empty means the wrapper answered
        // by itself and nothing reached the transport.
        std::vector<uint32_t> sent;
    };
    // The fourth argument of TarnTAP_AccessIR_nClks after the client is the clock count. A server
    // of version 36 takes a count of 1 as the 1Clk procedure, but 2 has no older equivalent and is
    // refused. From 37 on the mapping turns round: the 1Clk wrapper itself goes out as nClks.
    const std::vector<Case> cases = {
        {33, [&] { return TAPOp_Wait(client, 1, 10); }, kErrServerTooOld, {}},
        {34, [&] { return TAPOp_Wait(client, 1, 10); }, kOk, {kProcWait}},
        {33, [&] { return TAPOp_SetAutoBypassInstruction(client, 1, 1); }, kErrServerTooOld, {}},
        {33, [&] { return TAPOp_FlushScanQueue(client, 1); }, kErrServerTooOld, {}},
        {34, [&] { return TAPOp_FlushScanQueue(client, 1); }, kOk, {kProcFlushScanQueue}},
        {36, [&] { return TarnTAP_AccessIR_nClks(client, 1, 0xC, 0, 2, 0); }, kErrServerTooOld, {}},
        {36, [&] { return TarnTAP_AccessIR_nClks(client, 1, 0xC, 0, 1, 0); }, kOk, {kProcTarnAccessIR_1Clk}},
        {36, [&] { return TarnTAP_AccessIR(client, 1, 0xC, 0, 0); }, kOk, {kProcTarnAccessIR}},
        {37, [&] { return TarnTAP_AccessIR_1Clk(client, 1, 0xC, 0, 0); }, kOk, {kProcTarnAccessIR_nClks}},
        {37, [&] { return TarnTAP_AccessIR_nClks(client, 1, 0xC, 0, 5, 0); }, kOk, {kProcTarnAccessIR_nClks}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        client.SetServerVersionForTesting(cases[i].version);
        // The fake only appends, so without this the list would still hold the requests of the
        // earlier cases.
        t.calls.clear();
        EXPECT_EQ(cases[i].call(), cases[i].result);
        EXPECT_EQ(t.procedures(), cases[i].sent);
    }
    // Procedure 10 carries the packed IR word.
    client.SetServerVersionForTesting(36);
    // Empties the record so that index 0 below is the request of the next call.
    t.calls.clear();
    TarnTAP_AccessIR_1Clk(client, 5, 0x1234, 1, 1);
    auto ir = t.Decoded<TarnTAP_AccessIRIn>(0);
    EXPECT_EQ(ir.TDI, 0x1234);
    EXPECT_EQ(ir.connectId, 5);
    EXPECT_EQ(ir.TDIrev, 1);
    EXPECT_EQ(ir.deselect, 1);
}

// A call of a client function on `client` with every other argument zero or null.
template <class... A>
TAPOp_Error CallWithNothing(pp::tapclient::TAPOpClient& client, TAPOp_Error (*f)(pp::tapclient::TAPOpClient&, A...)) {
    // The pack A is deduced from the wrapper's own signature, so a wrapper that gains a parameter
    // needs no change here. Numbers become 0 and pointers null, which means the row test below
    // also requires every wrapper to accept null pointers and zero lengths.
    return f(client, A{}...);
}

// Every procedure of the table has the client function its row names, and that function sends
// exactly that procedure with the row's records (to a server new enough for it and old enough
// to take procedures 9 and 10 as themselves).
TEST_F(ClientTest, EveryProcedureOfTheTableHasItsClientFunction) {
    size_t rows = 0;
    // N appears in no parameter and cannot be deduced, which is why the macro below names
    // operator() explicitly.
    auto row = [&]<uint32_t N>(auto function) {
        using P = Proc<N>;
        SCOPED_TRACE(P::kName);
        ++rows;
        // The lowest version that passes the row's gate. A fixed 37 would not do: there the 1Clk
        // wrapper sends the nClks procedure, and the comparison with N would fail.
        client.SetServerVersionForTesting(std::max(kMinServerVersion, P::kGate));
        t.calls.clear();
        EXPECT_EQ(CallWithNothing(client, function), kOk);
        // Guards the reads of calls[0]. Inside the lambda a failed ASSERT leaves only this row,
        // and the following rows still run.
        ASSERT_EQ(t.calls.size(), 1u);
        EXPECT_EQ(t.calls[0].procedure, N);
        // Compares the codec's address, so the wrapper has to pass the very codec of its row and
        // not merely one with the same layout.
        EXPECT_EQ(t.calls[0].in, P::kIn);
        EXPECT_EQ(t.calls[0].out, P::kOut);
    };
#define PP_ROW(n, Id, Name, In, Out, Use, Gate, Flags, Client, ...) row.template operator()<n>(&::Client);
    // Expands to one call of the lambda per row, so a row whose client function does not exist
    // already fails to compile.
    PP_TAPOP_PROCEDURES(PP_ROW)
#undef PP_ROW
    size_t count = 0;
    // The number of rows Procedures reports must match the number the macro expanded.
    Procedures(&count);
    EXPECT_EQ(rows, count);
}

// Each failing call takes its own connection off the list: 3 goes with the first, 4 with the
// second, and the emptied list ends the keep-alive thread. Opening has no connection id to drop
// yet and must still answer 19.
TEST_F(ClientTest, NoTransportGives19AndDropsTheConnectionFromKeepAlive) {
    ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, 3), 0);
    ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, 4), 0);
    t.available = false;
    uint8_t flags = 0;
    EXPECT_EQ(TAPOp_ReadPPBFlags(client, 3, &flags), kErrCommsFailure);
    EXPECT_EQ(TAPOp_Wait(client, 4, 1), kErrCommsFailure);  // the failure exit comes before the version gate
    EXPECT_TRUE(t.calls.empty());
    EXPECT_TRUE(PulseIds().empty());
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));
    uint8_t id = 0;
    EXPECT_EQ(TAPOp_OpenConnection(client, 0, &id, 0, nullptr, 0, 4, 12, 4, 2, 1, "dbg", "drv"), kErrCommsFailure);
}

// Unlike the case above the transport is available and the request goes out, but Call returns
// false. The caller must see the same error and the same removal from the list.
TEST_F(ClientTest, NoReplyGives19AndDropsTheConnection) {
    ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, 9), 0);
    t.handler = [&](uint32_t, const void*, void*) { return false; };
    EXPECT_EQ(TAPOp_SetLogging(client, 9, 1), kErrCommsFailure);
    EXPECT_TRUE(PulseIds().empty());
}

// Oversized input is cut to what the record holds: of 60 scan chains 50 are sent, and of an
// 80-character name 49 characters, which leaves room for the terminator. The argument before the
// debugger's name decides on keep-alive: with 0 the new id stays off the list, with 1 it is added.
TEST_F(ClientTest, OpenConnectionPacksTheRequestAndListsAutoDisconnectConnections) {
    t.handler = [&](uint32_t proc, const void*, void* out) {
        // The check of the procedure matters because out has a different type for each one; the
        // close request at the end of this test passes through the same handler.
        if (proc == kProcOpenConnection) static_cast<TAPOp_OpenConnectionOut*>(out)->connectId = 12;
        return true;
    };
    std::vector<uint8_t> chains(60);
    // Every chain holds its own index, so the value 49 at place 49 shows that order and position
    // survive the packing.
    for (size_t i = 0; i < chains.size(); ++i) chains[i] = uint8_t(i);
    std::string longName(80, 'n');
    uint8_t id = 0;
    ASSERT_EQ(TAPOp_OpenConnection(client, 2, &id, 60, chains.data(), 1, 4, 12, 4, 2, 0, longName.c_str(), "Tarn3"),
              kOk);
    EXPECT_EQ(id, 12);
    EXPECT_TRUE(PulseIds().empty());
    auto in = t.Decoded<TAPOp_OpenConnectionIn>(0);
    EXPECT_EQ(in.numScanChains, 50);
    EXPECT_EQ(in.scanChains[49], 49);
    EXPECT_EQ(std::string(in.debuggerName), std::string(49, 'n'));
    EXPECT_STREQ(in.driverName, "Tarn3");
    EXPECT_EQ(in.intest, 12u);
    EXPECT_EQ(in.scan_n, 2u);

    ASSERT_EQ(TAPOp_OpenConnection(client, 2, &id, 0, nullptr, 1, 4, 12, 4, 2, 1, "d", "Tarn3"), kOk);
    EXPECT_EQ(PulseIds(), std::vector<uint8_t>{12});
    EXPECT_TRUE(TAPOp_RPC_PulseThreadRunning(client));

    // Closing sets the 10 s time-out and leaves the list; the thread stops with the last id.
    EXPECT_EQ(TAPOp_CloseConnection(client, 12), kOk);
    EXPECT_EQ(TAPOp_RPC_GetTimeout(client), 10u);
    EXPECT_TRUE(PulseIds().empty());
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));
}

// Of 300 characters 255 arrive, and strlen stopping there shows that the cut text is still
// terminated.
TEST_F(ClientTest, LogStringSendsAtMost255Characters) {
    std::string text(300, 'x');
    TAPOp_LogString(client, 1, text.c_str());
    auto in = t.Decoded<TAPOp_LogStringIn>(0);
    EXPECT_EQ(std::strlen(in.text), 255u);
}

// The bytes copied are the smallest of three bounds: the caller's room, the size the reply claims
// and the words it really carries. First that is min(6, 100, 8) = 6, then min(16, 100, 4) = 4.
TEST_F(ClientTest, RunMacroSendsWordsAndCopiesNoMoreThanTheRoomAndTheReply) {
    uint32_t claimedSize = 100;
    uint32_t carriedWords = 2;
    TAPOp_Error err = kOk;
    // The variables above are captured by reference, so changing them between calls changes the
    // next reply.
    t.handler = [&](uint32_t, const void*, void* out) {
        auto* o = static_cast<TAPOp_RunMacroOut*>(out);
        o->err = err;
        o->lineno_error = 3;
        o->resultSize = claimedSize;
        o->resultBlock.len = carriedWords;
        // Has to come from malloc, because the wrapper releases the reply's counted arrays with
        // FreeRecord.
        o->resultBlock.val = static_cast<uint32_t*>(std::malloc(4 * carriedWords));
        // The words are 0x04030201 and 0x08070605, which are the bytes 1 to 8 in little-endian
        // order; result byte i must therefore be i + 1.
        for (uint32_t i = 0; i < carriedWords; ++i) o->resultBlock.val[i] = 0x04030201u + 0x04040404u * i;
        return true;
    };
    const uint8_t block[7] = {1, 2, 3, 4, 5, 6, 7};
    uint8_t result[16];
    std::memset(result, 0xEE, sizeof result);
    uint32_t size = 6, line = 0, loop = 0;
    ASSERT_EQ(TAPOp_RunMacro(client, 2, 21, block, 7, &line, &loop, result, &size, 1, 1), kOk);
    auto in = t.Decoded<TAPOp_RunMacroIn>(0);
    // Seven bytes are rounded up to two words.
    ASSERT_EQ(in.ParamBlock.len, 2u);
    EXPECT_EQ(in.ParamBlock.val[0], 0x04030201u);
    // The top byte is masked out because the block has no eighth byte to fill it.
    EXPECT_EQ(in.ParamBlock.val[1] & 0xFFFFFFu, 0x070605u);
    EXPECT_EQ(in.resultSize, 6u);
    // Decoding allocated ParamBlock, and Decoded hands that ownership to the test.
    FreeRecord(in);
    EXPECT_EQ(size, 6u);  // the room, not the 100 bytes the reply claimed
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(result[5], 6);
    EXPECT_EQ(result[6], 0xEE);

    // The reply carries fewer words than it claims: only those are copied.
    carriedWords = 1;
    size = 16;
    ASSERT_EQ(TAPOp_RunMacro(client, 2, 21, block, 7, &line, &loop, result, &size, 1, 1), kOk);
    EXPECT_EQ(size, 4u);

    // Busy copies nothing.
    err = kErrBusy;
    // The size goes in as the room and comes back as the bytes copied, so it has to be set again
    // before each call; the last one left it at 4.
    size = 16;
    line = 77;
    EXPECT_EQ(TAPOp_RunMacro(client, 2, 21, block, 7, &line, &loop, result, &size, 1, 1), kErrBusy);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(line, 77u);

    // Blocks the server could never take are refused here.
    std::vector<uint8_t> huge(kMaxRunBlockBytes + 1);
    // The handler would still answer busy here, so kErrBadParameter can only come from the
    // client's own check.
    EXPECT_EQ(TAPOp_RunMacro(client, 2, 21, huge.data(), uint32_t(huge.size()), &line, &loop, result, &size, 1, 1),
              kErrBadParameter);
}

// Here the claimed size is the smallest bound: two words carry 8 bytes and there is room for 8,
// but the reply claims 5, so byte 5 keeps its 0xEE fill. The calls at the end check that each
// wrapper uses the role of its thread.
TEST_F(ClientTest, RunBufferedMacroCopiesOnlyTheResultBytes) {
    t.handler = [&](uint32_t proc, const void*, void* out) {
        // The fill and ping requests have other reply records; left zeroed, they count as success.
        if (proc != kProcRunBufferedMacro) return true;
        auto* o = static_cast<TAPOp_RunMacroOut*>(out);
        o->resultSize = 5;
        o->resultBlock.len = 2;
        o->resultBlock.val = static_cast<uint32_t*>(std::malloc(8));
        o->resultBlock.val[0] = 0x44332211u;
        o->resultBlock.val[1] = 0x99887755u;
        return true;
    };
    uint8_t result[8];
    std::memset(result, 0xEE, sizeof result);
    uint32_t size = 8, line, loop;
    ASSERT_EQ(TAPOp_RunBufferedMacro(client, 2, 6, 1, &line, &loop, result, &size, 1, 0), kOk);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(result[4], 0x55);
    EXPECT_EQ(result[5], 0xEE);
    EXPECT_EQ(t.calls[0].role, TAPOpRole::Main);
    TAPOp_FillMacroBuffer(client, 2, 1, result, 8);
    EXPECT_EQ(t.calls[1].role, TAPOpRole::MacroBuffer);
    TAPOp_PingServer(client, 2);
    EXPECT_EQ(t.calls[2].role, TAPOpRole::Ping);
}

// The reply holds three records of 513 bytes, filled with a, b and c, while the caller has room
// for two. The time-out of 3 must read 10 while the request is under way and 3 again after
// success, a busy answer and no reply at all.
TEST_F(ClientTest, DriverDetailsAreBoundedAndTheTimeoutRestored) {
    uint32_t numDrivers = 3;
    TAPOp_Error err = kOk;
    t.handler = [&](uint32_t proc, const void* in, void* out) {
        EXPECT_EQ(proc, kProcGetDriverDetails);
        EXPECT_EQ(TAPOp_RPC_GetTimeout(client), 10u);
        // The request carries the caller's room, counted in records.
        EXPECT_EQ(*static_cast<const int*>(in), 2);
        auto* o = static_cast<TAPOp_GetDriverDetailsOut*>(out);
        o->numDrivers = numDrivers;
        o->versionNo = 37;
        o->err = err;
        o->driverData.len = 3 * 513;
        o->driverData.val = static_cast<uint8_t*>(std::malloc(3 * 513));
        for (int i = 0; i < 3; ++i) std::memset(o->driverData.val + 513 * i, 'a' + i, 513);
        return true;
    };
    TAPOp_RPC_SetTimeout(client, 3);
    // One byte more than two records, so that a copy running past the room shows as a changed last
    // byte.
    std::vector<uint8_t> records(2 * 513 + 1, 0xEE);
    int count = 2;
    uint32_t version = 0;
    EXPECT_EQ(TAPOp_GetDriverDetails(client, records.data(), &count, &version), kOk);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(version, 37u);
    EXPECT_EQ(records[513], 'b');
    EXPECT_EQ(records[2 * 513], 0xEE);
    EXPECT_EQ(TAPOp_RPC_GetTimeout(client), 3u);

    err = kErrBusy;
    count = 2;
    version = 0;
    EXPECT_EQ(TAPOp_GetDriverDetails(client, records.data(), &count, &version), kErrBusy);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(TAPOp_RPC_GetTimeout(client), 3u);

    t.handler = [&](uint32_t, const void*, void*) { return false; };
    EXPECT_EQ(TAPOp_GetDriverDetails(client, records.data(), &count, &version), kErrCommsFailure);
    EXPECT_EQ(TAPOp_RPC_GetTimeout(client), 3u);
}

// The list may hold an id more than once. The 1000 entries contain each id from 0 to 99 ten times,
// so removing 5 takes out ten and leaves 990, in their old order, with room for an addition again.
TEST_F(ClientTest, KeepAliveListAddsDuringRemovalAndBounds) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, uint8_t(i % 100)), 0);
    EXPECT_EQ(TAPOp_RPC_AddPulseConnection(client, 1), 1);  // full
    uint8_t ids[4];
    EXPECT_EQ(TAPOp_RPC_PulseConnections(client, ids, 4), 1000);
    TAPOp_RPC_RemovePulseConnection(client, 5);  // every entry of 5
    EXPECT_EQ(TAPOp_RPC_PulseConnections(client, ids, 4), 990);
    EXPECT_EQ(ids[3], 3);
    EXPECT_EQ(TAPOp_RPC_AddPulseConnection(client, 5), 0);

    // Additions racing with removals of other ids are never lost.
    TAPOp_RPC_RemovePulseConnection(client, -1);
    std::thread adder([&] {
        for (int i = 0; i < 200; ++i) TAPOp_RPC_AddPulseConnection(client, 50);
    });
    // Each pass changes the list by adding an id and taking it out again. If a removal wrote back
    // a stale copy of the list, an entry the other thread added meanwhile would vanish and the
    // count would end below 200.
    for (int i = 0; i < 200; ++i) {
        TAPOp_RPC_AddPulseConnection(client, 60);
        TAPOp_RPC_RemovePulseConnection(client, 60);
    }
    adder.join();
    std::vector<uint8_t> all(1000);
    int n = TAPOp_RPC_PulseConnections(client, all.data(), 1000);
    int fifties = 0;
    for (int i = 0; i < n; ++i) fifties += all[i] == 50;
    EXPECT_EQ(fifties, 200);
}

TEST_F(ClientTest, KeepAliveThreadPingsAndDropsClosedConnections) {
    TAPOp_RPC_SetPulseIntervalForTesting(client, 20);
    // Atomic because the handler runs on the keep-alive thread while the test reads the count.
    std::atomic<int> pings{0};
    t.handler = [&](uint32_t proc, const void* in, void* out) {
        if (proc == kProcPingServer) {
            ++pings;
            // The closed answer for id 8 must make the thread drop that id without any call from
            // the test.
            if (*static_cast<const uint8_t*>(in) == 8) *static_cast<TAPOp_Error*>(out) = kErrClosedConnection;
        }
        return true;
    };
    ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, 8), 0);
    uint32_t t0 = pp::MonotonicMs();
    while (TAPOp_RPC_PulseThreadRunning(client) && pp::MonotonicMs() - t0 < 5000) pp::SleepMs(5);
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));  // the thread removed its last id itself
    EXPECT_GE(pings.load(), 1);
    // A new connection starts a fresh thread after the one that stopped itself.
    ASSERT_EQ(TAPOp_RPC_AddPulseConnection(client, 9), 0);
    // The count runs on from id 8, and the wait is bounded so that a thread that failed to restart
    // ends in a failed expectation, not a hang.
    t0 = pp::MonotonicMs();
    while (pings.load() < 4 && pp::MonotonicMs() - t0 < 5000) pp::SleepMs(5);
    EXPECT_GE(pings.load(), 4);
    // Must come before the test returns: the handler holds a reference to pings, which is a local
    // of this body.
    TAPOp_RPC_RemovePulseConnection(client, 9);
    EXPECT_FALSE(TAPOp_RPC_PulseThreadRunning(client));
    TAPOp_RPC_SetPulseIntervalForTesting(client, 0);
}

// Bytes turn round within a word and the words keep their places: 0x11223344 becomes 0x44332211.
TEST(WordOrder, ReverseWordBytesSwapsEachWord) {
    uint32_t w[3] = {0x11223344u, 0xA0B0C0D0u, 0};
    pp::tapclient::ReverseWordBytes(w, 3);
    EXPECT_EQ(w[0], 0x44332211u);
    EXPECT_EQ(w[1], 0xD0C0B0A0u);
    EXPECT_EQ(w[2], 0u);
    // Stream words taken by memory copy go to the wire as the little-endian view of the stream.
    const uint8_t stream[4] = {1, 2, 3, 4};
    uint32_t word;
    std::memcpy(&word, stream, 4);
    // On a little-endian host the copy already gives 0x04030201 and must stay as it is; on a
    // big-endian host it gives 0x01020304 and must be swapped.
    pp::tapclient::StreamWordsToWire(&word, 1);
    EXPECT_EQ(word, 0x04030201u);
}

// The threads of this process with that name.
int ThreadsNamed(const std::string& name) {
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    // An answer of -1 differs from every count the tests compare with, so an unreadable directory
    // cannot pass for "no threads".
    if (!tasks) return -1;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        // A thread can end between the listing and the opening of its file; the read then fails
        // and it is not counted.
        if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(tasks);
    return n;
}

// A client of the test's own pings through its own transport, and its keep-alive thread ends with
// it, even while it pings.
TEST(ClientObject, AClientsKeepAliveThreadEndsWithTheClient) {
    struct Pings : TAPOpTransport {
        // The members are atomic because Call runs on the keep-alive thread while the test polls
        // them.
        std::atomic<int> count{0};
        std::atomic<bool> slow{false}, inCall{false};
        bool Available(TAPOpRole, uint32_t) override { return true; }
        bool Call(TAPOpRole role, uint32_t procedure, const RecordCodec&, const void*, const RecordCodec&,
                  void* out) override {
            if (role == TAPOpRole::Ping && procedure == kProcPingServer) {
                inCall = true;
                ++count;
                if (slow) pp::SleepMs(100);
                inCall = false;
            }
            *static_cast<TAPOp_Error*>(out) = kOk;
            return true;
        }
    };
    pp::tapclient::TAPOpClient other;
    FakeTransport otherTransport(other);  // must see nothing
    // Threads are looked up by name across the process, so one left over from an earlier test
    // would spoil the counts below.
    ASSERT_EQ(ThreadsNamed("tapop-pulse"), 0);
    for (int round = 0; round < 3; ++round) {
        // Made before the client, and so destroyed after it even on an early return, because the
        // client's thread calls through this pointer.
        auto pings = std::make_unique<Pings>();
        auto client = std::make_unique<pp::tapclient::TAPOpClient>();
        client->SetTransportForTesting(pings.get());
        client->KeepAliveList().SetIntervalForTesting(1);
        ASSERT_EQ(client->KeepAliveList().Add(5), 0);
        const uint32_t t0 = pp::MonotonicMs();
        while (pings->count < 3 && pp::MonotonicMs() - t0 < 5000) pp::SleepMs(1);
        EXPECT_GE(pings->count.load(), 3);
        EXPECT_EQ(ThreadsNamed("tapop-pulse"), 1);
        // Ended in the middle of a ping: the client waits for it.
        pings->slow = true;
        // Read after slow is set. A ping counted beyond this value therefore sees slow and sleeps
        // for 100 ms, which keeps the thread inside Call when the client is destroyed.
        const int before = pings->count;
        const uint32_t t1 = pp::MonotonicMs();
        while (!(pings->count > before && pings->inCall) && pp::MonotonicMs() - t1 < 5000) pp::SleepMs(1);
        client.reset();
        EXPECT_FALSE(pings->inCall) << "the client went while its keep-alive thread was still pinging";
        const int pinged = pings->count;
        // Allowed only now that the client, which held the pointer, is gone.
        pings.reset();
        // Joined: the thread has left; the kernel may list it for a moment longer.
        const uint32_t t2 = pp::MonotonicMs();
        while (ThreadsNamed("tapop-pulse") != 0 && pp::MonotonicMs() - t2 < 5000) pp::SleepMs(1);
        EXPECT_EQ(ThreadsNamed("tapop-pulse"), 0) << round << ", " << pinged << " pings";
    }
    EXPECT_TRUE(otherTransport.calls.empty());
}

// The clock is a plain function without captures, so the time it reports lives in a global that
// the test moves by hand.
uint32_t g_tick = 0;
uint32_t Tick() { return g_tick; }

// The first ten questions are answered 1 whatever the time. After that a 1 comes only when enough
// time has passed since the last 1, and the wait grows with the age of the record; with a limit of
// 3 the answer turns to 2 at 3000 ms.
TEST(BackOff, ScheduleAndLimit) {
    g_tick = 5000;
    BackOffRecord* r = nullptr;
    BackOff_SetClockForTesting(r, &Tick);
    BackOff_Initialise(r, 3);
    ASSERT_NE(r, nullptr);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(BackOff_IsItTimeYet(r), 1) << i;  // no clock needed
    struct Step {
        uint32_t at;  // ms since start
        int answer;
    };
    // The answers fit a wait of 10 ms in the first second and 100 ms after it. At 1050 only 51 ms
    // have passed since the 1 at 999, so the answer is 0; at 1099 it is 100 ms and the answer is
    // 1.
    const Step steps[] = {
        {5, 0}, {10, 1}, {15, 0}, {20, 1}, {999, 1}, {1000, 0}, {1050, 0}, {1099, 1}, {1150, 0}, {1199, 1}, {2999, 1},
    };
    for (const Step& s : steps) {
        g_tick = 5000 + s.at;
        EXPECT_EQ(BackOff_IsItTimeYet(r), s.answer) << s.at;
    }
    g_tick = 5000 + 3000;
    EXPECT_EQ(BackOff_IsItTimeYet(r), 2);

    // 500 ms from 5 s on; no limit never answers 2.
    BackOff_Initialise(r, 0);
    // Uses up the ten free answers, so that the next question depends on the clock.
    for (int i = 0; i < 10; ++i) BackOff_IsItTimeYet(r);
    g_tick += 6000;
    EXPECT_EQ(BackOff_IsItTimeYet(r), 1);
    g_tick += 499;
    EXPECT_EQ(BackOff_IsItTimeYet(r), 0);
    g_tick += 1;
    EXPECT_EQ(BackOff_IsItTimeYet(r), 1);
    g_tick += 100000;
    EXPECT_EQ(BackOff_IsItTimeYet(r), 1);

    // A tick below the start (wrap) restarts the reckoning from 0.
    BackOff_Initialise(r, 3);
    for (int i = 0; i < 10; ++i) BackOff_IsItTimeYet(r);
    // The record was started at tick 114500, far above 20. Reckoned from 0 instead, 20 ms have
    // passed, which is beyond the 10 ms wait, so the answer is 1.
    g_tick = 20;
    EXPECT_EQ(BackOff_IsItTimeYet(r), 1);
    EXPECT_EQ(r->start, 0u);
    BackOff_Finalise(r);
}

}  // namespace
