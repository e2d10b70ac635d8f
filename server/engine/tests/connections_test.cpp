// Connections end to end on the virtual two-TAP board: interleaved scans of two connections, the
// chain hold, scan-chain conflicts and the idle takeover, open refusals, peer binding, closing.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "server/engine/chain_hold.h"
#include "server/engine/driver_list.h"
#include "server/engine/engine.h"
#include "server/engine/macro_runner.h"
#include "server/engine/macro_store.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

class Connections : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kTwoTapBoard, {4, 5});
    }
    static constexpr const char* kRemotePeer = "192.0.2.10";
    // A connection on position 0 opened by kRemotePeer and one on position 1 by kLocalPeer.
    void OpenRemoteAndLocal(uint8_t* remote, uint8_t* local) {
        caller = kRemotePeer;
        ASSERT_EQ(Open(0, 4, remote), kOk);
        caller = kLocalPeer;
        ASSERT_EQ(Open(1, 5, local), kOk);
    }
};

TEST_F(Connections, TwoConnectionsOnTwoTapsInterleaveScansAndKeepTheirOwnRegisters) {
    uint8_t a = 0xFF, b = 0xFF;
    ASSERT_EQ(Open(0, 4, &a, {}, 1, 0, 0, 0, "Debugger A"), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    EXPECT_NE(a, b);

    ASSERT_EQ(IR(a, 5), kOk);
    ASSERT_EQ(IR(b, 6), kOk);
    ASSERT_EQ(WriteDR(a, 0x12345678, 32), kOk);
    ASSERT_EQ(WriteDR(b, 0xBEEF, 16), kOk);
    ASSERT_EQ(WriteDR(a, 0x0BADCAFE, 32), kOk);
    uint64_t va = 0, vb = 0;
    ASSERT_EQ(ReadDR(b, 16, &vb), kOk);
    ASSERT_EQ(ReadDR(a, 32, &va), kOk);
    EXPECT_EQ(va, 0x0BADCAFEu);
    EXPECT_EQ(vb, 0xBEEFu);
    EXPECT_EQ(Reg(1, "a_data"), 0x0BADCAFEu);
    EXPECT_EQ(Reg(0, "b_data"), 0xBEEFu);
    // The other TAP stays in its standing instruction (BYPASS) while one connection scans.
    EXPECT_EQ(vboard.InstructionOfTap(0), 0x1Fu);
    EXPECT_EQ(vboard.InstructionOfTap(1), 5u);

    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);  // interface reset before the first open, two opens
    EXPECT_EQ(log[0], "Resetting Polyprobe hardware\n");
    EXPECT_NE(log[1].find(" : connId  0 : Debugger A connected to TAP 0 using driver TestDriver\n"), std::string::npos)
        << log[1];
    EXPECT_EQ(log[1].size(),
              24 + std::strlen(" : connId  0 : Debugger A connected to TAP 0 using driver TestDriver\n"));
    EXPECT_NE(log[2].find(" : connId  1 : Debugger connected to TAP 1 using driver TestDriver\n"), std::string::npos);
    ShellState st = window.Snapshot();
    ASSERT_EQ(st.connections.size(), 2u);
    EXPECT_EQ(st.connections[0].debuggerName, "Debugger A");
    EXPECT_EQ(st.connections[1].tapNumber, 1u);
}

TEST_F(Connections, AConnectionHoldingTheChainMakesTheOthersBusy) {
    uint8_t a = 0, b = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    ASSERT_EQ(IR(a, 5, 0), kOk);  // no deselect: a keeps the chain
    EXPECT_EQ(IR(b, 6), kErrBusy);
    uint64_t v = 0;
    EXPECT_EQ(ReadDR(b, 16, &v), kErrBusy);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    ASSERT_EQ(WriteDR(a, 0x55AA55AA, 32, 1), kOk);
    EXPECT_EQ(IR(b, 6), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(Reg(1, "a_data"), 0x55AA55AAu);
}

// Turns at the chain: a connection answered busy while another held it takes the chain before the
// one that let it go, or any that did not wait, can take it again. Three connections, a on position
// 0, b and c on position 1; the connections' clock stands still unless a case moves it.
class ChainTurns : public Connections {
protected:
    void SetUp() override {
        Connections::SetUp();
        ASSERT_EQ(Open(0, 4, &a), kOk);
        ASSERT_EQ(Open(1, 5, &b), kOk);
        ASSERT_EQ(Open(1, 5, &c), kOk);
    }
    uint8_t a = 0, b = 0, c = 0;
};

TEST_F(ChainTurns, AConnectionAnsweredBusyHasTheNextTurnAtTheChain) {
    ASSERT_EQ(IR(a, 5, 0), kOk);  // a holds the chain
    EXPECT_EQ(IR(b, 6), kErrBusy);
    EXPECT_EQ(IR(c, 6), kErrBusy);
    ASSERT_EQ(WriteDR(a, 0x0F0F0F0F, 32), kOk);  // the holder's own calls go on; this one lets go
    EXPECT_EQ(WriteDR(a, 0x12345678, 32), kErrBusy) << "b and c wait: the one that let go queues behind them";
    EXPECT_EQ(IR(c, 6), kErrBusy) << "the waiters take their turns in the order they were refused";
    EXPECT_EQ(IR(b, 6), kOk);
    EXPECT_EQ(WriteDR(a, 0x12345678, 32), kErrBusy);
    EXPECT_EQ(IR(c, 6), kOk);
    EXPECT_EQ(WriteDR(a, 0x12345678, 32), kOk);
    // Nobody waits any more: consecutive calls of one connection, and of others, go straight on.
    EXPECT_EQ(WriteDR(a, 0x55AA55AA, 32), kOk);
    EXPECT_EQ(IR(b, 6), kOk);
    EXPECT_EQ(IR(c, 6), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(Reg(1, "a_data"), 0x55AA55AAu);
}

TEST_F(ChainTurns, AWaiterLosesItsPlaceWhenItDoesNotAskAgainOrIsClosed) {
    // b asks once while a holds the chain, then not again within the window.
    ASSERT_EQ(IR(a, 5, 0), kOk);
    EXPECT_EQ(IR(b, 6), kErrBusy);
    ASSERT_EQ(IR(a, 5), kOk);
    SetNow(1000.0 + (kChainTurnWindowMs - 10) / 1000.0);
    EXPECT_EQ(IR(a, 5), kErrBusy) << "b keeps its place within the window";
    SetNow(1000.0 + (kChainTurnWindowMs + 10) / 1000.0);
    EXPECT_EQ(IR(a, 5), kOk) << "b has not asked again within the window: a is first now";
    EXPECT_EQ(IR(c, 6), kOk);

    // A waiter that is closed leaves the queue at once.
    ASSERT_EQ(IR(a, 5, 0), kOk);
    EXPECT_EQ(IR(b, 6), kErrBusy);
    ASSERT_EQ(TAPOp_CloseConnection(eng, b), kOk);
    ASSERT_EQ(IR(a, 5), kOk);
    EXPECT_EQ(IR(c, 6), kOk);
    EXPECT_EQ(IR(a, 5), kOk);
}

// Parked waiters: a transport keeps the call of a connection answered busy and runs it again when
// the engine says it is that connection's turn. The holder's release tells the transports at once,
// and the turn goes to the first waiter whose call is kept, past waiters that stopped asking or went
// away, whatever the clock says (it stands still here).
class ParkedTurns : public ChainTurns {
protected:
    void SetUp() override {
        ChainTurns::SetUp();
        AddChainTurnWake(eng, [this] { ++wakes; });
    }
    // a holds the chain; b and c are answered busy and their calls kept, in that order.
    void HoldAndParkTwo() {
        ASSERT_EQ(IR(a, 5, 0), kOk);
        ASSERT_EQ(IR(b, 6), kErrBusy);
        ParkChainWaiter(eng, b);
        ASSERT_EQ(IR(c, 6), kErrBusy);
        ParkChainWaiter(eng, c);
    }
    std::atomic<int> wakes{0};
};

TEST_F(ParkedTurns, TheHoldersReleaseHandsTheTurnToTheParkedWaiterAtOnce) {
    ASSERT_EQ(IR(a, 5, 0), kOk);  // a holds the chain
    ASSERT_EQ(IR(b, 6), kErrBusy);
    ParkChainWaiter(eng, b);
    EXPECT_EQ(ParkedChainTurn(eng), -1) << "nobody's turn while a holds the chain";
    const int before = wakes.load();
    ASSERT_EQ(IR(a, 5), kOk);  // lets go
    EXPECT_GT(wakes.load(), before) << "the release tells the transport that keeps b's call";
    EXPECT_EQ(ParkedChainTurn(eng), b);
    EXPECT_EQ(IR(a, 5), kErrBusy) << "the turn is b's, whose call is run again";
    EXPECT_EQ(IR(b, 6), kOk);
    EXPECT_EQ(ParkedChainTurn(eng), -1);
}

TEST_F(ParkedTurns, AWaiterThatStoppedAskingOrWentAwayHoldsNobodyUp) {
    // b was answered busy and never asks again; c's call is kept.
    ASSERT_EQ(IR(a, 5, 0), kOk);
    ASSERT_EQ(IR(b, 6), kErrBusy);
    ASSERT_EQ(IR(c, 6), kErrBusy);
    ParkChainWaiter(eng, c);
    ASSERT_EQ(IR(a, 5), kOk);
    EXPECT_EQ(ParkedChainTurn(eng), c) << "the silent b is passed over at once, not after the window";
    EXPECT_EQ(IR(c, 6), kOk);
    EXPECT_EQ(IR(b, 6), kOk) << "b kept its place for when it asked again";

    // b's call was kept, then its peer went away; c's call is kept behind it.
    HoldAndParkTwo();
    UnparkChainWaiter(eng, b, false);
    EXPECT_FALSE(ChainWaiterParked(eng, b));
    ASSERT_EQ(IR(a, 5), kOk);
    EXPECT_EQ(ParkedChainTurn(eng), c);
    EXPECT_EQ(IR(c, 6), kOk);

    // A kept call answered busy after its bound keeps its place, as one that asks again at once.
    ASSERT_EQ(IR(a, 5, 0), kOk);
    ASSERT_EQ(IR(b, 6), kErrBusy);
    ParkChainWaiter(eng, b);
    UnparkChainWaiter(eng, b, true);
    ASSERT_EQ(IR(a, 5), kOk);
    EXPECT_EQ(IR(c, 6), kErrBusy) << "b is first while nobody's call is kept";
    EXPECT_EQ(IR(b, 6), kOk);
}

// A connection that took the chain in its turn keeps taking it with its next calls for its slice;
// the next parked waiter's turn comes when the slice is over, or at once for a transport that does
// not wait for slices.
TEST_F(ParkedTurns, AConnectionKeepsItsTurnForItsSlice) {
    HoldAndParkTwo();
    ASSERT_EQ(IR(a, 5), kOk);  // lets go: b's turn
    EXPECT_EQ(IR(b, 6), kOk);
    EXPECT_EQ(ParkedChainTurn(eng), -1) << "c waits while b's slice goes on";
    EXPECT_EQ(ParkedChainTurn(eng, false), c);
    EXPECT_EQ(IR(b, 6), kOk) << "b's next call within its slice";
    EXPECT_EQ(IR(a, 5), kErrBusy) << "c waits before a";
    SetNow(1000.0 + (kChainTurnSliceMs + 1) / 1000.0);
    EXPECT_EQ(ParkedChainTurn(eng), c);
    EXPECT_EQ(IR(b, 6), kErrBusy) << "b's slice is over: c's turn";
    EXPECT_EQ(IR(c, 6), kOk);
}

TEST_F(ParkedTurns, AParkedWaiterThatIsClosedOrClearedIsRunAgain) {
    HoldAndParkTwo();
    int before = wakes.load();
    ASSERT_EQ(TAPOp_CloseConnection(eng, b), kOk);
    EXPECT_GT(wakes.load(), before) << "b's kept call is answered (its connection is closed)";
    EXPECT_FALSE(ChainWaiterParked(eng, b));
    EXPECT_TRUE(ChainWaiterParked(eng, c));
    before = wakes.load();
    ClearChainWaiters(eng);
    EXPECT_GT(wakes.load(), before) << "c's kept call runs again and queues afresh";
    EXPECT_FALSE(ChainWaiterParked(eng, c));
    EXPECT_EQ(IR(a, 5), kOk);
}

// A run asked to deselect lets the chain go at its end, also when its last step takes no deselect
// of its own (a wait): the connection answered busy during the run has the next turn.
TEST_F(Connections, ARunOfWaitsLetsTheChainGoToAConnectionThatWaited) {
    uint8_t a = 0, b = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    const uint8_t step[] = {0x10, 0x27, 0, 0};  // TAPOp_Wait of 10000 us
    ASSERT_EQ(TAPOp_DefineMacro(eng, a, 1, "TAPOp_Wait:1", 1, step, sizeof step), kOk);
    uint32_t line = 0, loop = 0, size = 0;
    ASSERT_EQ(TAPOp_RunMacro(eng, a, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 0), kOk);
    EXPECT_EQ(IR(b, 6), kErrBusy) << "a run without deselect keeps the chain";
    ASSERT_EQ(TAPOp_RunMacro(eng, a, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 1), kOk);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_EQ(TAPOp_RunMacro(eng, a, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 1), kErrBusy);
    EXPECT_EQ(IR(b, 6), kOk);
    EXPECT_EQ(TAPOp_RunMacro(eng, a, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 1), kOk);
}

// A connection keeps the chain between its calls. A failed call that never got the chain leaves it
// the hold, whoever made the call: a run refused before it begins (another peer naming the
// connection's id, or the connection itself), a fill of a buffer that does not exist. A failed call
// that got the chain lets it go, as before.
TEST_F(Connections, AFailedCallLetsGoOnlyAChainItGot) {
    uint8_t a = 0, b = 0;
    OpenRemoteAndLocal(&a, &b);
    caller = kRemotePeer;
    ASSERT_EQ(IR(a, 5, 0), kOk);  // no deselect: a keeps the chain

    uint32_t line = 0, loop = 0, size = 9000;
    EXPECT_EQ(TAPOp_RunMacro(eng, a, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 1, "192.0.2.11"), kErrResultSpace);
    size = 9000;
    EXPECT_EQ(TAPOp_RunMacro(eng, a, 1, nullptr, 0, &line, &loop, nullptr, &size, 1, 1, caller), kErrResultSpace);
    const uint8_t bytes[4] = {};
    EXPECT_EQ(TAPOp_FillMacroBuffer(eng, a, 2, bytes, sizeof bytes, caller), kErrBadParameter);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    caller = kLocalPeer;
    EXPECT_EQ(IR(b, 6), kErrBusy) << "a still holds the chain";

    caller = kRemotePeer;
    uint64_t v = 0;
    EXPECT_EQ(ReadDR(a, 0, &v), kErrBadParameter);  // got the chain, then failed
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    caller = kLocalPeer;
    EXPECT_EQ(IR(b, 6), kOk);
}

// A connection that keeps the chain and then falls silent (its agent died between two operations
// of a sequence) is auto-disconnected when another connection's request finds the chain held.
TEST_F(Connections, AChainHeldByASilentConnectionIsFreedForTheOthers) {
    uint8_t a = 0, b = 0;
    ASSERT_EQ(Open(0, 4, &a, {}, 0), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    ASSERT_EQ(IR(a, 5, 0), kOk);  // no deselect: a keeps the chain
    SetNow(1010.0);
    NoteConnectionHeard(eng, b);
    ReleaseChainOfSilentHolder(eng, b);
    EXPECT_EQ(IR(b, 6), kErrBusy) << "silent for no longer than the idle time";
    SetNow(1010.5);
    NoteConnectionHeard(eng, b);
    ReleaseChainOfSilentHolder(eng, b);
    EXPECT_FALSE(eng.state().connections[a].InUse());
    EXPECT_EQ(IR(b, 6), kOk);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Server auto-disconnected TAP 0"), std::string::npos) << log.back();
}

TEST_F(Connections, ConflictingScanChainsAndTheIdleTakeover) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    ASSERT_EQ(Open(0, 4, &c1, {1}), kOk);
    ASSERT_EQ(Open(0, 4, &c2, {2}), kOk) << "another scan chain of the same TAP";
    EXPECT_EQ(Open(0, 4, &c3, {2, 5}), kErrInUse);

    // One connection of the TAP was pinged recently: still in use.
    SetNow(1010.5);
    ASSERT_EQ(TouchConnection(eng, c1), kOk);
    EXPECT_EQ(Open(0, 4, &c3, {2}), kErrInUse);

    // Both idle for 10.5 s: the TAP is taken over, every connection on it auto-disconnected.
    SetNow(1021.0);
    window.Sync();
    window.ClearLog();
    ASSERT_EQ(Open(0, 4, &c3, {2}), kOk);
    EXPECT_FALSE(eng.state().connections[c1].InUse() && c1 != c3);
    EXPECT_FALSE(eng.state().connections[c2].InUse() && c2 != c3);
    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 4u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NE(log[k].find("Server auto-disconnected TAP 0 as it no longer appears to be in use\n"),
                  std::string::npos)
            << log[k];
    }
    EXPECT_EQ(log[2], "Resetting Polyprobe hardware\n") << "no connection was left open";
    EXPECT_NE(log[3].find("connected to TAP 0"), std::string::npos);
    EXPECT_EQ(window.Snapshot().connections.size(), 1u);
}

TEST_F(Connections, AConnectionThatForbidsAutoDisconnectIsNeverTakenOver) {
    uint8_t c1 = 0, c2 = 0;
    ASSERT_EQ(Open(1, 5, &c1, {0}, 0), kOk);
    SetNow(5000.0);
    EXPECT_EQ(Open(1, 5, &c2, {0}), kErrInUse);
    EXPECT_TRUE(eng.state().connections[c1].InUse());
}

TEST_F(Connections, IdsAreHandedOutRoundRobin) {
    uint8_t a = 0, b = 0, c = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    ASSERT_EQ(TAPOp_CloseConnection(eng, a), kOk);
    ASSERT_EQ(Open(0, 4, &c), kOk);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
}

// The search for a free id tries every slot once: a single free slot anywhere is found.
TEST_F(Connections, TheOnlyFreeIdIsFoundWhereverItIs) {
    std::vector<uint8_t> ids(kMaxConnections);
    for (uint8_t& id : ids) ASSERT_EQ(Open(1, 5, &id), kOk);
    // Each slot lies where the old search, stepping 1, 2, 3, ... slots on, never looked.
    for (uint8_t freed : {1, 43, 50, 99}) {
        ASSERT_EQ(TAPOp_CloseConnection(eng, freed), kOk);
        uint8_t id = 0;
        EXPECT_EQ(Open(1, 5, &id), kOk) << "slot " << int{freed};
        EXPECT_EQ(id, freed);
    }
}

TEST_F(Connections, OpenRefusals) {
    struct Case {
        const char* what;
        uint8_t position, irLength;
        std::vector<uint8_t> chains;
        uint8_t scsr;
        TAPOp_Error expected;
    };
    const Case cases[] = {
        {"position past the chain", 2, 4, {}, 0, kErrBadTAPPosition},
        {"IR length differs from the configuration", 0, 5, {}, 0, kErrIRLengthMismatch},
        {"scan chain above 63", 0, 4, {3, 64}, 0, kErrBadParameter},
        {"select register wider than the 64-bit path", 0, 4, {}, 64, kErrBadParameter},
    };
    for (const Case& c : cases) {
        uint8_t id = 0;
        EXPECT_EQ(Open(c.position, c.irLength, &id, c.chains, 1, 0, c.scsr), c.expected) << c.what;
        EXPECT_FALSE(HWSectionHeldByMe(eng)) << c.what;
    }
    {
        uint8_t chains[51] = {};
        uint8_t id = 0;
        EXPECT_EQ(TAPOp_OpenConnection(eng, 0, &id, 51, chains, 0, 4, 0, 0, 0, 1, "dbg", "TestDriver"),
                  kErrBadParameter)
            << "more scan chains than the request's array holds";
    }

    eng.state().readiness.configAccepted = 0;
    uint8_t id = 0;
    EXPECT_EQ(Open(0, 4, &id), kErrNotConfigured);
    eng.state().readiness.configAccepted = 1;
    for (const Connection& c : eng.state().connections) EXPECT_FALSE(c.InUse());
}

TEST_F(Connections, IdsOutOfRangeOrClosedAnswerSeven) {
    uint8_t a = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    uint32_t block[4] = {};
    uint32_t flags = 0;
    for (uint32_t id : {100u, 255u, 7u}) {
        EXPECT_EQ(IR(static_cast<uint8_t>(id), 1), kErrClosedConnection) << id;
        EXPECT_EQ(TAPOp_ReadCommonData(eng, id, block, 1), kErrClosedConnection) << id;
        EXPECT_EQ(TAPOp_ReadPrivateFlags(eng, id, &flags), kErrClosedConnection) << id;
        EXPECT_EQ(TAPOp_SetAutoBypassInstruction(eng, id, 1), kErrClosedConnection) << id;
        EXPECT_EQ(TAPOp_Wait(eng, id, 0), kErrClosedConnection) << id;
        EXPECT_EQ(TAPOp_FlushScanQueue(eng, id), kErrClosedConnection) << id;
        EXPECT_EQ(TAPOp_CloseConnection(eng, id), kErrClosedConnection) << id;
        EXPECT_EQ(TouchConnection(eng, id), kErrClosedConnection) << id;
    }
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

// A thread that holds the hardware section around engine calls (as the window's long calls and a
// macro run do) keeps its hold whatever they answer: each call leaves exactly what it entered, on
// its error exits too, and the section is free once the holder lets go.
TEST_F(Connections, AHolderOfTheSectionKeepsItThroughFailingOperations) {
    uint8_t a = 0, b = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    auto depth = [&] {
        int32_t count = 0;
        QueryHWSection(eng, &count, nullptr);
        return count;
    };
    const uint32_t block[4] = {1, 2, 3, 4};
    uint64_t value = 0;
    struct Case {
        const char* what;
        TAPOp_Error expected;
        std::function<TAPOp_Error()> call;
    };
    const Case cases[] = {
        {"an id not open", kErrClosedConnection, [&] { return IR(7, 1); }},
        {"an id not open, checked inside the call", kErrClosedConnection,
         [&] { return TAPOp_WriteCommonData(eng, 7, block, 1); }},
        {"a disturbed connection", kErrChainState,
         [&] {
             eng.state().connections[b].privateFlags |= kPrivDisturbed;
             const TAPOp_Error rc = IR(b, 6);
             eng.state().connections[b].privateFlags &= ~kPrivDisturbed;
             return rc;
         }},
        {"a bad parameter after the switch", kErrBadParameter, [&] { return ReadDR(a, 0, &value); }},
        {"the chain held by another connection", kErrBusy,
         [&] {
             EXPECT_EQ(IR(a, 5, 0), kOk);
             const TAPOp_Error rc = IR(b, 6);
             EXPECT_EQ(IR(a, 5, 1), kOk);
             EXPECT_EQ(IR(b, 6), kOk);  // the turn the refusal queued it for
             return rc;
         }},
        {"a macro that is not defined", kErrUndefinedMacro,
         [&] {
             uint32_t line = 0, loop = 0, size = 0;
             return TAPOp_RunMacro(eng, a, 9, nullptr, 0, &line, &loop, nullptr, &size, 1, 1);
         }},
        {"a scan that succeeds", kOk, [&] { return IR(a, 5); }},
    };
    {
        HWSectionGuard holder(eng, "window");
        for (const Case& c : cases) {
            EXPECT_EQ(c.call(), c.expected) << c.what;
            EXPECT_TRUE(HWSectionHeldByMe(eng)) << c.what;
            EXPECT_EQ(depth(), 1) << c.what;
        }
    }
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    bool free = false;
    std::thread([&] { free = HWSectionGuard::TryEnter(eng, "other").has_value(); }).join();
    EXPECT_TRUE(free);
    EXPECT_EQ(IR(b, 6), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.InstructionOfTap(0), 6u);
}

TEST_F(Connections, ConnectionsAreBoundToThePeerThatOpenedThem) {
    uint8_t remote = 0, local = 0;
    OpenRemoteAndLocal(&remote, &local);
    EXPECT_EQ(IR(remote, 5), kErrClosedConnection);
    EXPECT_EQ(TouchConnection(eng, remote, kLocalPeer), kErrClosedConnection);
    EXPECT_EQ(TAPOp_CloseConnection(eng, remote, kLocalPeer), kErrClosedConnection);
    EXPECT_EQ(IR(local, 6), kOk);
    {
        const char* other = "192.0.2.11";
        uint32_t flags = 0;
        EXPECT_EQ(TAPOp_ReadPrivateFlags(eng, remote, &flags, other), kErrClosedConnection);
        EXPECT_EQ(TAPOp_WritePrivateFlags(eng, local, 0x1, other), kErrClosedConnection);
    }
    caller = kRemotePeer;
    EXPECT_EQ(IR(remote, 5), kOk);
    EXPECT_EQ(TAPOp_CloseConnection(eng, remote, caller), kOk);
    EXPECT_TRUE(eng.state().connections[local].InUse());
    // The engine's own callers may use every connection.
    EXPECT_EQ(TouchConnection(eng, local, kEngineCaller), kOk);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

// A peer that took every id and went away: an open reclaims the connection silent longest (even
// one that forbids auto-disconnect), never one heard from within the idle take-over time.
TEST_F(Connections, AFullTableReclaimsTheConnectionSilentLongest) {
    SetConnectionsPerPeer(eng, 0);
    std::vector<uint8_t> held(kMaxConnections);
    caller = "192.0.2.20";
    for (uint8_t& id : held) ASSERT_EQ(Open(1, 5, &id, {}, 0), kOk);
    uint8_t more = 0;
    EXPECT_EQ(Open(1, 5, &more), kErrNoFreeConnection);
    // Every connection but one is heard from again (a request, or the keep-alive ping).
    SetNow(1008.0);
    for (uint8_t id : held)
        if (id != held[37]) NoteConnectionHeard(eng, id, caller);

    caller = "192.0.2.21";
    uint8_t first = 0, second = 0;
    SetNow(1010.0);
    EXPECT_EQ(Open(0, 4, &first), kErrNoFreeConnection) << "silent for exactly the idle time";
    SetNow(1010.5);
    window.Sync();
    window.ClearLog();
    ASSERT_EQ(Open(0, 4, &first), kOk);
    EXPECT_EQ(first, held[37]);
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    const std::string line = "connId " + std::to_string(held[37]) +
                             " : Server auto-disconnected TAP 1 as it no longer appears to be in use\n";
    EXPECT_NE(log[0].find(line), std::string::npos) << log[0];

    EXPECT_EQ(Open(0, 4, &second), kErrNoFreeConnection) << "the others were heard 2.5 s ago";
    SetNow(1018.5);
    ASSERT_EQ(Open(0, 4, &second), kOk) << "the others have been silent for 10.5 s";
    EXPECT_NE(second, first) << "the newer connection was not silent long enough";
    EXPECT_TRUE(eng.state().connections[first].InUse());
    SetConnectionsPerPeer(eng, kDefaultConnectionsPerPeer);
}

// One host holds at most its share of the table; past it, an open of that host takes the place of
// one of its own silent connections, never another host's.
TEST_F(Connections, OneHostHoldsAtMostItsShare) {
    SetConnectionsPerPeer(eng, 3);
    std::vector<uint8_t> mine(3);
    uint8_t other = 0, engineOwn = 0, extra = 0;
    const char* const a = "192.0.2.30";
    const char* const b = "192.0.2.31";
    caller = a;
    for (uint8_t& id : mine) ASSERT_EQ(Open(1, 5, &id), kOk);
    EXPECT_EQ(Open(1, 5, &extra), kErrNoFreeConnection);
    caller = b;
    EXPECT_EQ(Open(1, 5, &other), kOk) << "another host has a share of its own";
    caller.clear();
    EXPECT_EQ(Open(1, 5, &engineOwn), kOk) << "the engine's own callers have no share";

    SetNow(1011.0);
    NoteConnectionHeard(eng, other, b);
    SetNow(1012.0);
    caller = a;
    ASSERT_EQ(Open(1, 5, &extra), kOk) << "in place of a silent connection of its own";
    int held = 0;
    for (uint32_t id = 0; id < static_cast<uint32_t>(kMaxConnections); ++id)
        held += eng.state().connections[id].InUse() && ConnectionPeer(eng, id) == a ? 1 : 0;
    EXPECT_EQ(held, 3);
    EXPECT_TRUE(eng.state().connections[other].InUse());
    EXPECT_TRUE(eng.state().connections[engineOwn].InUse());
    SetConnectionsPerPeer(eng, kDefaultConnectionsPerPeer);
}

// Peers that each take every id they may, one after another, never leave another peer without an
// id: each holds no more than it leaves free, so the shares halve (50, 25, 13, ...), and a peer that
// holds ids never takes the last one. Local users are peers of their own.
TEST_F(Connections, PeersHoldingAllTheyMayLeaveAnotherAnId) {
    const auto openAll = [&](const std::string& peer) {
        caller = peer;
        uint32_t n = 0;
        uint8_t id = 0;
        while (n < static_cast<uint32_t>(kMaxConnections) && Open(1, 5, &id) == kOk) ++n;
        return n;
    };
    const std::vector<uint32_t> expected = {kDefaultConnectionsPerPeer, 25, 13, 6, 3, 2};
    for (size_t k = 0; k < expected.size(); ++k) {
        const std::string peer = LocalUserPeer(static_cast<unsigned>(1000 + k));
        EXPECT_EQ(openAll(peer), expected[k]) << peer;
        uint8_t again = 0;
        caller = LocalUserPeer(static_cast<unsigned>(2000 + k));
        EXPECT_EQ(Open(1, 5, &again), kOk) << "another user opens beside " << expected.size() << " greedy users";
        EXPECT_EQ(TAPOp_CloseConnection(eng, again, caller), kOk);
    }
    // One id is free: a peer that holds ids may not take it (and is told why), one that holds none may.
    caller = LocalUserPeer(1005);
    window.Sync();
    window.ClearLog();
    uint8_t id = 0;
    EXPECT_EQ(Open(1, 5, &id), kErrNoFreeConnection);
    EXPECT_EQ(
        Count(Log(),
              "Connection refused: local:1005 holds 2 connections, not fewer than the connection ids left free (1)"),
        1u);
    caller = "192.0.2.50";
    EXPECT_EQ(Open(1, 5, &id), kOk);
}

// What the engine does for itself on a caller's behalf is not bound to the caller's peer: a close
// deletes the connection's macros, a take-over closes the idle connections of another peer.
TEST_F(Connections, TheEngineActsForItselfWhateverPeerCalls) {
    uint8_t owned = 0, taker = 0;
    caller = "192.0.2.40";
    ASSERT_EQ(Open(1, 5, &owned, {1}), kOk);
    uint8_t step[3] = {5, 0, 0};
    ASSERT_EQ(TAPOp_DefineMacro(eng, owned, 1, "TarnTAP_AccessIR_1Clk:12", 1, step, sizeof step, caller), kOk);
    EXPECT_EQ(TAPOp_DefineMacro(eng, owned, 2, "TarnTAP_AccessIR_1Clk:12", 1, step, sizeof step, "192.0.2.41"),
              kErrClosedConnection);
    SetNow(1020.0);
    caller = "192.0.2.41";
    ASSERT_EQ(Open(1, 5, &taker, {1}), kOk) << "the idle connection of the other peer is taken over";
    for (uint16_t key : eng.macros().keys) EXPECT_NE(key >> 8, owned) << "the closed connection's macros are gone";
    EXPECT_EQ(ConnectionPeer(eng, taker), "192.0.2.41");
    EXPECT_EQ(TAPOp_CloseConnection(eng, taker, caller), kOk);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

TEST(PeerKeys, LoopbackAddressesAreOneLocalHost) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"127.0.0.1", kLocalPeer},        {"127.5.6.7", kLocalPeer},  {"::1", kLocalPeer},
        {"::ffff:127.0.0.1", kLocalPeer}, {"192.0.2.7", "192.0.2.7"}, {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1"},
    };
    for (const Case& c : cases) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (std::strchr(c.address, ':')) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1) << c.address;
            len = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &in->sin_addr), 1) << c.address;
            len = sizeof(sockaddr_in);
        }
        EXPECT_EQ(PeerKeyFromAddress(reinterpret_cast<sockaddr*>(&ss), len), c.key) << c.address;
    }
}

TEST_F(Connections, ClosingTheCurrentConnectionForgetsItSoAReusedIdSwitchesAgain) {
    uint8_t a = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    ASSERT_EQ(IR(a, 5), kOk);
    ASSERT_EQ(WriteDR(a, 0x11223344, 32), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    ASSERT_EQ(Reg(1, "a_data"), 0x11223344u);
    uint8_t keep = 0;
    ASSERT_EQ(Open(1, 5, &keep), kOk);  // keeps the interface from being reset by the next open
    ASSERT_EQ(TAPOp_CloseConnection(eng, a), kOk);
    EXPECT_EQ(eng.state().ownership.currentConnection.load(), -1);

    // The next connection gets the same id; it starts in BYPASS, so its DR write must not reach
    // the register the closed connection had selected.
    eng.state().connections.lastAllocatedId = static_cast<int32_t>(a) - 1;
    uint8_t again = 0xFF;
    ASSERT_EQ(Open(0, 4, &again), kOk);
    ASSERT_EQ(again, a);
    ASSERT_EQ(WriteDR(again, 0xCAFEF00D, 32), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(Reg(1, "a_data"), 0x11223344u);
    EXPECT_EQ(vboard.InstructionOfTap(1), 0xFu);
}

TEST_F(Connections, ClosingATapsConnectionsFromTheWindow) {
    uint8_t a = 0, b = 0, c = 0;
    ASSERT_EQ(Open(0, 4, &a, {1}), kOk);
    ASSERT_EQ(Open(0, 4, &b, {2}), kOk);
    ASSERT_EQ(Open(1, 5, &c), kOk);
    uint32_t count = 0;
    uint32_t* list = nullptr;
    GetConnectedTAPList(eng, &count, &list);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], 0u);
    EXPECT_EQ(list[1], 1u);
    FreeConnectedTAPList(list);

    ASSERT_EQ(IR(c, 6, 0), kOk);  // c holds the chain
    EXPECT_EQ(window.Call([&] { return TAPOp_CloseTapConnection(eng, 0, 0); }), kErrChainSelected);
    EXPECT_TRUE(eng.state().connections[a].InUse());
    EXPECT_EQ(window.Call([&] { return TAPOp_CloseTapConnection(eng, 0, 1); }), kOk);
    EXPECT_FALSE(eng.state().connections[a].InUse());
    EXPECT_FALSE(eng.state().connections[b].InUse());
    EXPECT_TRUE(eng.state().connections[c].InUse());
    GetConnectedTAPList(eng, &count, &list);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0], 1u);
    FreeConnectedTAPList(list);
    std::vector<std::string> log = Log();
    EXPECT_NE(log.back().find(" : Disconnected from TAP 0\n"), std::string::npos) << log.back();
}

// The driver list's connection states come from the engine's own open connections, handed to the
// window side's provider in the order they were opened, each with the TAP its client gave and the
// driver name as the connection notice carries it.
TEST_F(Connections, TheDriverListIsAskedWithTheOpenConnectionsInTheOrderTheyOpened) {
    drivers.Set(true, {{0, 1, "Alpha", "", false}, {1, 1, "Beta", "", false}});
    // No scan chains: any number of connections shares a TAP.
    auto open = [&](uint8_t position, const std::string& driver) {
        uint8_t id = 0xFF;
        EXPECT_EQ(TAPOp_OpenConnection(eng, position, &id, 0, nullptr, 0, position == 0 ? 4 : 5, 0, 0, 0, 1, "dbg",
                                       driver.c_str(), caller),
                  kOk);
        return id;
    };
    auto ask = [&] {
        std::vector<uint8_t> area(2 * kDrvDetailsBytes);
        uint32_t count = 2, version = 0;
        EXPECT_EQ(TAPOp_GetDriverDetails(eng, area.data(), &count, &version), kOk);
        return std::vector<uint8_t>{area[2], area[kDrvDetailsBytes + 2]};
    };
    EXPECT_EQ(ask(), (std::vector<uint8_t>{0, 0}));
    const uint8_t beta = open(1, "Beta");
    EXPECT_EQ(ask(), (std::vector<uint8_t>{0, 1})) << "right after the open";
    std::vector<uint8_t> ids;
    for (int i = 0; i < kMaxConnections - 1; ++i) ids.push_back(open(0, std::string(60, 'n')));
    // With the table full, an id freed low in the table is the next open's, which comes last.
    const uint8_t freed = ids[3];
    ASSERT_EQ(TAPOp_CloseConnection(eng, freed), kOk);
    ASSERT_EQ(open(0, "Alpha"), freed);
    EXPECT_EQ(ask(), (std::vector<uint8_t>{1, 1}));
    std::vector<OpenDriverConnection> seen = drivers.LastOpen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kMaxConnections));
    EXPECT_EQ(seen.front().connectionId, beta);
    EXPECT_EQ(seen.front().tapNumber, 1u);
    EXPECT_EQ(seen.front().driverName, "Beta");
    EXPECT_EQ(seen[1].driverName, std::string(50, 'n')) << "cut as the connection notice cuts it";
    EXPECT_EQ(seen.back().connectionId, freed);
    EXPECT_EQ(seen.back().driverName, "Alpha");

    ASSERT_EQ(TAPOp_CloseConnection(eng, beta), kOk);
    EXPECT_EQ(ask(), (std::vector<uint8_t>{1, 0})) << "right after the close";
    for (const OpenDriverConnection& c : drivers.LastOpen()) EXPECT_NE(c.connectionId, beta);
}

TEST_F(Connections, StandingInstructionWaitAndFlush) {
    uint8_t a = 0, b = 0;
    ASSERT_EQ(Open(0, 4, &a), kOk);
    ASSERT_EQ(Open(1, 5, &b), kOk);
    ASSERT_EQ(TAPOp_SetAutoBypassInstruction(eng, b, 6), kOk);
    ASSERT_EQ(IR(a, 5), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.InstructionOfTap(0), 6u) << "b's TAP holds its standing instruction";

    EXPECT_EQ(TAPOp_Wait(eng, a, 1000001), kErrWaitTooLong);
    EXPECT_EQ(TAPOp_Wait(eng, a, 0), kOk);
    EXPECT_EQ(TAPOp_Wait(eng, a, 200), kOk);
    EXPECT_EQ(TAPOp_FlushScanQueue(eng, a), kOk);
    EXPECT_EQ(Ring_PendingCount(eng), 0u);
}

// The window closes a TAP's connections while protocol requests open connections on that TAP
// and scan another one: the lock order (protocol, macro, hardware section) keeps them apart.
TEST_F(Connections, WindowClosesRaceWithOpensAndScans) {
    uint8_t b = 0;
    ASSERT_EQ(Open(1, 5, &b), kOk);
    ASSERT_EQ(IR(b, 6), kOk);
    std::atomic<bool> stop{false};
    std::atomic<int> closes{0};
    std::thread closer([&] {
        while (!stop.load()) {
            EXPECT_EQ(window.Call([&] { return TAPOp_CloseTapConnection(eng, 0, 1); }), kOk);
            closes.fetch_add(1);
        }
    });
    int opened = 0;
    // At least 40 rounds, and on until the window has closed a few times.
    for (int k = 0; (k < 40 || closes.load() < 3) && k < 100000; ++k) {
        {
            pp::CriticalSectionLock protocol(ProtocolLock(eng));
            uint8_t id = 0;
            if (Open(0, 4, &id, {static_cast<uint8_t>(k % 2)}) == kOk) ++opened;
        }
        pp::CriticalSectionLock protocol(ProtocolLock(eng));
        ASSERT_EQ(WriteDR(b, static_cast<uint32_t>(0x1000 + k) & 0xFFFF, 16), kOk);
        uint64_t v = 0;
        ASSERT_EQ(ReadDR(b, 16, &v), kOk);
        ASSERT_EQ(v, static_cast<uint64_t>(0x1000 + k) & 0xFFFF);
    }
    stop = true;
    closer.join();
    EXPECT_GT(opened, 0);
    EXPECT_GE(closes.load(), 3);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

}  // namespace
}  // namespace enginetest
