// Post-reset sequence parsing and the reset pulses, against the scripted driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/resets.h"
#include "server/engine/ring.h"
#include "server/engine/startup.h"
#include "server/engine/tests/fake_driver.h"
#include "tests/support/headless_window.h"

namespace {

using namespace engine;
using enginetest::FakeUnit;

// Guards g_waits, which the window thread fills during resets and the test thread reads and
// clears.
std::mutex g_waitsMutex;
std::vector<uint32_t> g_waits;
// Takes the place of the real sleep: it notes the requested milliseconds and returns at once, so
// tests check the timing without spending it.
void RecordWait(uint32_t ms) {
    std::lock_guard<std::mutex> l(g_waitsMutex);
    g_waits.push_back(ms);
}

TEST(PostResetParser, Helpers) {
    struct BitCase {
        const char* text;
        uint32_t value;
        uint32_t count;
        const char* rest;
    };
    // An underscore between digits is skipped and a comma after them is consumed, but a space is
    // left in the rest. Leading zeros count, so 0101 is value 5 with 4 bits. Parsing stops after
    // 32 digits, which leaves the eight zeros of the last row.
    const BitCase cases[] = {
        {"1_0101, RTI=3", 0b10101, 5, " RTI=3"},
        {"0101 IR=11", 0b0101, 4, " IR=11"},
        {"", 0, 0, ""},
        {"x", 0, 0, "x"},
        {"1111111111111111111111111111111100000000", 0xFFFFFFFFu, 32, "00000000"},
    };
    for (const BitCase& c : cases) {
        // Starting from 7 shows that both outputs are set to 0 even when the text holds no digit.
        uint32_t v = 7, n = 7;
        const char* rest = ParseBitString(c.text, &v, &n);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(n, c.count) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
    // Blanks on both sides of the separator are skipped, and the separator itself may be absent.
    EXPECT_STREQ(SkipSeparator("  =  5", '='), "5");
    EXPECT_STREQ(SkipSeparator("5", '='), "5");

    char buf[4];
    // The second argument is one past the end of the buffer. One byte is kept for the terminator,
    // so four bytes hold "abc", and the result points at that terminator.
    EXPECT_EQ(BoundedStrCopy(buf, buf + sizeof buf, "abcdef"), buf + 3);
    EXPECT_STREQ(buf, "abc");
    // With an empty range there is no room even for a terminator, and the start comes back.
    EXPECT_EQ(BoundedStrCopy(buf, buf, "x"), buf);

    std::string text;
    FormatBits(text, 0b10101, 5);
    EXPECT_EQ(text, "b'10101\n");
}

// Runs the engine on a scripted unit, with recorded waits in place of sleeps. Engine calls go
// through window.Call and so run on the window thread; the tests then compare the command bytes,
// the waits and the log lines.
class ResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        unit = std::make_shared<FakeUnit>();
        unit->Install(eng);
        window.Start();
        SetResetSleeper(eng, &RecordWait);
        {
            std::lock_guard<std::mutex> l(g_waitsMutex);
            g_waits.clear();
        }
        uint32_t mode = 0;
        // g_waits was cleared before this call, so the exact wait lists in PulseTimingsAndLines
        // also rely on initialising without a wait. A failure here skips the test body, but
        // TearDown still runs.
        ASSERT_EQ(window.Call([&] { return TAPOp_Initialise(eng, 0, 0, &mode); }), kOk);
        ResetPostResetSequenceForTest(eng);
    }
    void TearDown() override {
        for (Connection& c : eng.state().connections) c = Connection{};
        // Has to come before Stop, since the call needs a running window thread.
        window.Call([&] { return TAPOp_Finalise(eng); });
        window.Stop();
        SetResetSleeper(eng, nullptr);
        // The environment belongs to the whole process, so the variable is removed along with the
        // parsed sequence to keep it from reaching the next test.
        unsetenv("PPB_POST_TRST_SEQ");
        ResetPostResetSequenceForTest(eng);
    }
    std::vector<uint8_t> Commands() {
        std::vector<uint8_t> out;
        for (const auto& s : unit->Sent()) out.push_back(s.command);
        return out;
    }
    std::vector<std::string> LogLines() {
        // Log notices arrive through the window's queue, so it is drained before the copy is
        // taken.
        window.Sync();
        std::vector<std::string> out;
        for (const auto& l : window.Snapshot().log) out.push_back(l.text);
        return out;
    }
    Engine eng;
    enginetest::DriverOpenerReset reset{eng};
    std::shared_ptr<FakeUnit> unit;
    HeadlessWindow window{eng, "PolyprobeServer", 1000};
};

TEST_F(ResetTest, SequenceFromTheEnvironmentRunsAfterTAPReset) {
    // Takes effect although the engine is already initialised, because SetUp dropped the parsed
    // sequence and the next use reads the variable again.
    setenv("PPB_POST_TRST_SEQ", "IR=1_0101, RTI=3", 1);
    window.ClearLog();
    unit->ClearSent();
    window.Call([&] {
        HWSectionGuard hw(eng, "test");
        ResetTAPController(eng);
    });
    // RTI=3 becomes three commands, 0x28 twice and then 0x2A for the last; RTI=1 in the next test
    // is a lone 0x2A.
    const std::vector<uint8_t> expected = {0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x28, 0x2A,  // to Select-DR
                                           0x44,                                            // IR 5 bits, to RTI
                                           0x28, 0x28, 0x2A};                               // RTI spin
    EXPECT_EQ(Commands(), expected);
    // Index 8 is the IR scan, right after the eight commands of the TAP reset. Its five bits
    // travel in one command.
    EXPECT_EQ(unit->Sent()[8].data, 0b10101u);
    std::vector<std::string> log = LogLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Applying post-reset sequence IR[5]=b'10101\n");
    EXPECT_EQ(log[1], "Applying post-reset sequence RTI-spin=3\n");

    // The value was read once: a change now has no effect.
    setenv("PPB_POST_TRST_SEQ", "DR=1", 1);
    unit->ClearSent();
    window.Call([&] {
        HWSectionGuard hw(eng, "test");
        ApplyPostResetSequence(eng);
    });
    // One IR scan and three RTI commands, still from the first value. The eight reset commands are
    // missing because only the sequence was applied.
    EXPECT_EQ(Commands().size(), 4u);
}

TEST_F(ResetTest, SequenceVariants) {
    struct SeqCase {
        const char* seq;
        std::vector<uint8_t> commands;
        size_t logLines;
    };
    // The low hex digit of a scan command is its bit count less one: DR=0101 gives 0x73 and IR=11
    // gives 0x51. The same DR scan is 0x63 when RTI follows it. An item without bits is skipped
    // and parsing goes on, while an unknown word ends it, so the IR=1 after "bogus" is not sent.
    const SeqCase cases[] = {
        {"DR=0101 IR=11", {0x73, 0x51}, 2},
        {"DR = 0101 , RTI = 0x2", {0x63, 0x28, 0x2A}, 2},
        {"IR= , RTI=1", {0x2A}, 1},
        {"IR=1111111111111111111111111111111111111111 DR=1", {}, 1},
        {"bogus IR=1", {}, 0},
    };
    for (const SeqCase& c : cases) {
        // Without this the sequence of the previous row would be used again, since the variable is
        // read once.
        ResetPostResetSequenceForTest(eng);
        setenv("PPB_POST_TRST_SEQ", c.seq, 1);
        window.ClearLog();
        unit->ClearSent();
        window.Call([&] {
            HWSectionGuard hw(eng, "test");
            ApplyPostResetSequence(eng);
            HW_Flush(eng);
        });
        std::vector<uint8_t> cmds = Commands();
        // Matches only the row that starts with a long run of ones. It is checked by count, 3 + 32
        // + 2 = 37, and its empty command list is not compared.
        if (std::string(c.seq).rfind("IR=1111", 0) == 0) {
            // 32 bits were taken; the rest of the digits ends the parsing.
            EXPECT_EQ(cmds.size(), 3u + 32u + 2u) << c.seq;
        } else {
            EXPECT_EQ(cmds, c.commands) << c.seq;
        }
        EXPECT_EQ(LogLines().size(), c.logLines) << c.seq;
    }
}

TEST_F(ResetTest, PulseTimingsAndLines) {
    unit->ClearSent();
    window.Call([&] { Reset_target(eng, 1); });
    std::vector<uint8_t> cmds = Commands();
    ASSERT_GE(cmds.size(), 6u);
    // 3, 1, 0 is both lines, then nTRST alone, then neither, as the single pulses below show:
    // nSRST sends 2, 0 and nTRST sends 1, 0. The byte in between is 9 for argument 1 and 8 for
    // argument 0.
    EXPECT_EQ(std::vector<uint8_t>(cmds.begin(), cmds.begin() + 6), (std::vector<uint8_t>{3, 9, 1, 9, 0, 9}));
    EXPECT_EQ(cmds.size(), 6u + 8u) << "then the TAP controller reset";
    {
        // Locked in a block of its own, because RecordWait takes the same mutex on the window
        // thread; holding it across the next window.Call would deadlock.
        std::lock_guard<std::mutex> l(g_waitsMutex);
        EXPECT_EQ(g_waits, (std::vector<uint32_t>{100, 200, 10}));
        g_waits.clear();
    }

    unit->ClearSent();
    window.Call([&] { Reset_targetSRST(eng, 0); });
    EXPECT_EQ(Commands(), (std::vector<uint8_t>{2, 8, 0, 8}));
    {
        std::lock_guard<std::mutex> l(g_waitsMutex);
        EXPECT_EQ(g_waits, (std::vector<uint32_t>{100, 200}));
        g_waits.clear();
    }

    unit->ClearSent();
    window.Call([&] {
        HWSectionGuard hw(eng, "test");
        PulseNTRST(eng, 0);
    });
    cmds = Commands();
    EXPECT_EQ(std::vector<uint8_t>(cmds.begin(), cmds.begin() + 4), (std::vector<uint8_t>{1, 8, 0, 8}));
    std::lock_guard<std::mutex> l(g_waitsMutex);
    EXPECT_EQ(g_waits, (std::vector<uint32_t>{10, 10}));
}

TEST_F(ResetTest, PerformResetWaitsForChainHolderThenGivesUp) {
    // Nobody releases the chain during the call, so PerformReset goes through its 50 waits and
    // then reports kResetChainHeld.
    eng.state().ownership.chainSelected = 1;
    EXPECT_EQ(window.Call([&] { return PerformReset(eng, 1, 0); }), kResetChainHeld);
    {
        std::lock_guard<std::mutex> l(g_waitsMutex);
        EXPECT_EQ(g_waits.size(), 50u);
        g_waits.clear();
    }
    eng.state().ownership.chainSelected = 0;
    // A made-up current connection, so that the -1 expected below can only come from the reset.
    eng.state().ownership.currentConnection = 4;
    window.ClearLog();
    EXPECT_EQ(window.Call([&] { return PerformReset(eng, 1, 1); }), kResetDone);
    EXPECT_EQ(eng.state().ownership.currentConnection.load(), -1);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Resetting target using nTRST and nSRST"});
    // With neither line requested the call still reports success.
    EXPECT_EQ(window.Call([&] { return PerformReset(eng, 0, 0); }), kResetDone);
}

}  // namespace
