// Shift-DR and Shift-IR runs by whole words, and walks through the states where nothing shifts,
// against the same clocks one by one: two copies of one board, one taking the word and walk paths,
// the other held on the bit path (a device that watches every TCK, or single clocks), must agree
// on TDO, register contents, instructions, TCK counts and states, and every TAP's devices must see
// the same callbacks at the same TCK counts and states.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/jtag.h"
#include "vtarget/unit.h"

namespace vtarget {
namespace {

// Watches every TCK and does nothing else: its TAP keeps to the bit path.
class TckWatcher : public Device {
public:
    const char* Kind() const override { return "tck watcher"; }
    uint32_t Wants() const override { return kWantsEveryTck; }
    DataRegister* SelectDataRegister(const Tap&, uint64_t, uint32_t) override { return nullptr; }
    void OnTck(const Tap&, bool, bool) override { ++tcks; }
    uint64_t tcks = 0;
};

// Logs every callback of its TAP but the per-TCK one, with the TAP's TCK count and state then.
class CallbackLog : public Device {
public:
    const char* Kind() const override { return "callback log"; }
    uint32_t Wants() const override { return kWantsRunTestIdleClocks; }
    DataRegister* SelectDataRegister(const Tap&, uint64_t, uint32_t) override { return nullptr; }
    void OnCaptureDR(const Tap& t, DataRegister& r) override { Note(t, "capture-dr " + r.Name()); }
    void OnUpdateDR(const Tap& t, DataRegister& r) override { Note(t, "update-dr " + r.Name()); }
    void OnUpdateIR(const Tap& t) override { Note(t, "update-ir " + std::to_string(t.Instruction())); }
    void OnTapReset(const Tap& t) override { Note(t, "reset"); }
    void OnRunTestIdleClock(const Tap& t) override { Note(t, "idle"); }
    std::vector<std::string> entries;

private:
    void Note(const Tap& t, const std::string& what) {
        entries.push_back(what + " @" + std::to_string(t.TckCount()) + " " + TapStateName(t.State()));
    }
};

std::vector<CallbackLog*> LogEveryTap(Board& board) {
    std::vector<CallbackLog*> logs;
    for (size_t i = 0; i < board.chain.TapCount(); ++i) {
        auto log = std::make_unique<CallbackLog>();
        logs.push_back(log.get());
        board.chain.TapAt(i).AddDevice(std::move(log));
    }
    return logs;
}

std::unique_ptr<Board> Parse(const char* text) {
    std::string error;
    auto board = ParseBoard(text, "word-shift", DeviceKinds(), &error);
    EXPECT_TRUE(board) << error;
    return board;
}

std::vector<TckWatcher*> WatchEveryTap(Board& board) {
    std::vector<TckWatcher*> watchers;
    for (size_t i = 0; i < board.chain.TapCount(); ++i) {
        auto w = std::make_unique<TckWatcher>();
        watchers.push_back(w.get());
        board.chain.TapAt(i).AddDevice(std::move(w));
    }
    return watchers;
}

// What a chain shows: per TAP its state, TCK count, TDO and the selected register's bits.
struct TapView {
    TapState state;
    uint64_t tcks;
    bool tdo;
    uint64_t instruction;
    std::vector<uint64_t> bits;
    bool operator==(const TapView&) const = default;
};

std::vector<TapView> View(const Chain& chain) {
    std::vector<TapView> v;
    for (size_t i = 0; i < chain.TapCount(); ++i) {
        const Tap& t = chain.TapAt(i);
        const DataRegister& r = *t.SelectedRegister();
        TapView tv{t.State(), t.TckCount(), t.Tdo(), t.Instruction(), {}};
        for (uint32_t b = 0; b < r.Length(); b += 64) tv.bits.push_back(r.Read(b, 64));
        v.push_back(tv);
    }
    return v;
}

std::string Describe(const std::vector<TapView>& v) {
    std::string s;
    for (const TapView& t : v) {
        s += std::string(TapStateName(t.state)) + " tck=" + std::to_string(t.tcks) + " tdo=" + std::to_string(t.tdo) +
             " ir=" + std::to_string(t.instruction);
        for (uint64_t w : t.bits) s += " " + std::to_string(w);
        s += "; ";
    }
    return s;
}

// From Test-Logic-Reset by single clocks tck(tms, tdi): Run-Test/Idle, Select-DR-Scan; then the
// whole-chain IR image (first bit nearest TDO), back to Select-DR-Scan (none: the instructions of
// the reset stay).
template <typename Tck>
void LoadIrToSelectDr(Tck tck, const std::vector<int>& irImage) {
    for (int tms : {0, 1}) tck(tms, 0);
    if (irImage.empty()) return;
    for (int tms : {1, 0, 0}) tck(tms, 0);
    for (size_t i = 0; i < irImage.size(); ++i) tck(i + 1 == irImage.size() ? 1 : 0, irImage[i]);
    for (int tms : {1, 1}) tck(tms, 0);
}

// An nTRST pulse through the unit, then the IR image as above.
void Prepare(InterfaceUnit& unit, const std::vector<int>& irImage) {
    unit.Execute(0x01, 0);
    unit.Execute(0x00, 0);
    LoadIrToSelectDr([&](int tms, int tdi) { unit.Execute(static_cast<uint8_t>(0x28 + 2 * tms + tdi), 0); }, irImage);
}

std::vector<int> Bits(uint64_t v, unsigned n) {
    std::vector<int> bits;
    for (unsigned i = 0; i < n; ++i) bits.push_back(static_cast<int>((v >> i) & 1));
    return bits;
}

// A step of a case: a unit command with its data.
struct Command {
    uint8_t command;
    uint64_t data;
};

struct UnitCase {
    const char* name;
    const char* board;
    std::vector<int> irImage;
    std::vector<Command> commands;
    bool watchFirstTapOfWordBoard = false;  // both boards on the bit path
};

constexpr uint8_t kLength = 0xBA, kOffset = 0xBB, kMode = 0xBC, kMask = 0xB7, kToSelectDr = 0x2A;
constexpr uint8_t kLoadScan = 0xE7, kLoadScanClock = 0xF7, kScanRead = 0xC7, kScanReadReversed = 0xCF;

constexpr const char* kOneTap = R"(
tap irlen=4 idcode=0x10000001 idcode_ir=14
device kind=register
reg ir=5 length=40 name=w40 value=0x123456789A
)";

// TDI side first: an 8-bit register, a TAP without IDCODE (BYPASS after reset), an 8-bit register.
constexpr const char* kThreeTaps = R"(
tap irlen=4 idcode=0x10000001 idcode_ir=14
device kind=register
reg ir=5 length=8 name=d8 capture=0xA5
tap irlen=3
tap irlen=6 idcode=0x30000003
device kind=register
reg ir=9 length=130 name=long
)";

const std::vector<int> kLongAndD8 = [] {
    std::vector<int> ir = Bits(9, 6);          // index 0: the 130-bit register
    for (int b : Bits(7, 3)) ir.push_back(b);  // index 1: BYPASS
    for (int b : Bits(5, 4)) ir.push_back(b);  // index 2: d8
    return ir;
}();

// Scans of kind 1 with mode bit 0 clear end in Run-Test/Idle: kToSelectDr goes on to the next.
const std::vector<UnitCase>& UnitCases() {
    static const std::vector<UnitCase> cases = {
        {"one TAP, the whole register",
         kOneTap,
         Bits(5, 4),
         {{kLength, 40},
          {kOffset, 0},
          {kMode, 0},
          {kMask, 0xFFFFFFFFFF},
          {kLoadScan, 0xA5C3E1F00F},
          {kToSelectDr, 0},
          {kLoadScanClock, 0x0123456789},
          {kMode, 1},
          {kScanRead, 0}}},
        {"one TAP, a scan longer than the path feeds its own bits back",
         kOneTap,
         Bits(5, 4),
         {{kLength, 200},
          {kOffset, 3},
          {kMode, 1},
          {kMask, 0xF0F0F0F0F0},
          {kLoadScan, 0x5A5A5A5A5A},
          {kScanRead, 0},
          {kOffset, 170},
          {kLoadScanClock, 0xFFFFFFFFFF},
          {kScanRead, 0}}},
        {"one TAP, no write",
         kOneTap,
         Bits(5, 4),
         {{kLength, 41},
          {kOffset, 1},
          {kMode, 0x09},
          {kMask, 0xFFFFFFFFFF},
          {kLoadScan, 0x1111111111},
          {kScanRead, 0}}},
        {"three TAPs with BYPASS and a register over 64 bits",
         kThreeTaps,
         kLongAndD8,
         {{kLength, 139},
          {kOffset, 0},
          {kMode, 1},
          {kMask, 0xFFFFFFFFFF},
          {kLoadScan, 0x8000000001},
          {kOffset, 60},
          {kMask, 0x00FFFF0000},
          {kLoadScan, 0x123456789A},
          {kOffset, 99},
          {kMask, 0xFFFFFFFFFF},
          {kLoadScanClock, 0xCAFEF00D55},
          {kScanRead, 0},
          {kOffset, 125},
          {kScanReadReversed, 0}}},
        {"three TAPs, windows across the TAPs and past the path's end",
         kThreeTaps,
         kLongAndD8,
         {{kLength, 255},
          {kOffset, 120},
          {kMode, 1},
          {kMask, 0x0F0F0F0F0F},
          {kLoadScan, 0xFEDCBA9876},
          {kScanRead, 0},
          {kOffset, 215},
          {kLoadScan, 0x0000000001},
          {kScanRead, 0},
          {kLength, 1},
          {kOffset, 0},
          {kLoadScan, 1}}},
        {"three TAPs, IDCODE and BYPASS after reset",
         kThreeTaps,
         {},
         {{kLength, 65}, {kOffset, 0}, {kMode, 0x09}, {kScanRead, 0}, {kOffset, 32}, {kScanRead, 0}}},
        {"short DR shifts",
         kThreeTaps,
         kLongAndD8,
         {{0x7F, 0xBEEF},
          {0x70, 1},
          {0x65, 0x2A},
          {kToSelectDr, 0},
          {kLength, 139},
          {kOffset, 0},
          {kMode, 0x09},
          {kScanRead, 0}}},
        {"short IR shifts load the instructions the DR scans then see",
         kThreeTaps,
         {},
         {{0x4C, 0x1FE9},
          {kLength, 139},
          {kOffset, 0},
          {kMode, 0x09},
          {kScanRead, 0},
          {0x5C, 0x1FE5},
          {0x42, 0x5},
          {0x4F, 0x0123},
          {kToSelectDr, 0},
          {kOffset, 100},
          {kScanRead, 0}}},
        {"a device that watches every TCK keeps both boards on the bit path",
         kThreeTaps,
         kLongAndD8,
         {{kLength, 139}, {kOffset, 50}, {kMode, 1}, {kMask, 0xFFFFFFFFFF}, {kLoadScan, 0x123456789A}, {kScanRead, 0}},
         true},
    };
    return cases;
}

// The board copy of a case that shifts by words, unless the case watches its first TAP.
std::unique_ptr<Board> WordBoard(const UnitCase& c) {
    auto board = Parse(c.board);
    if (board && c.watchFirstTapOfWordBoard) board->chain.TapAt(0).AddDevice(std::make_unique<TckWatcher>());
    return board;
}

TEST(WordShift, WindowedScansByWordsMatchTheBitPath) {
    for (const UnitCase& c : UnitCases()) {
        SCOPED_TRACE(c.name);
        auto words = WordBoard(c);
        auto bits = Parse(c.board);
        auto probe = WordBoard(c);
        ASSERT_TRUE(words && bits && probe);
        const std::vector<CallbackLog*> wordLogs = LogEveryTap(*words), bitLogs = LogEveryTap(*bits);
        const std::vector<TckWatcher*> watchers = WatchEveryTap(*bits);
        // The word copy does shift by words once in Shift-DR.
        InterfaceUnit probeUnit(*probe);
        Prepare(probeUnit, c.irImage);
        for (int i = 0; i < 2; ++i) probeUnit.Execute(0x28, 0);
        EXPECT_EQ(probe->chain.ShiftsDrByWords(), !c.watchFirstTapOfWordBoard);
        InterfaceUnit wordUnit(*words), bitUnit(*bits);
        Prepare(wordUnit, c.irImage);
        Prepare(bitUnit, c.irImage);
        for (size_t k = 0; k < c.commands.size(); ++k) {
            SCOPED_TRACE("command " + std::to_string(k));
            const Command& cmd = c.commands[k];
            EXPECT_EQ(wordUnit.Execute(cmd.command, cmd.data), bitUnit.Execute(cmd.command, cmd.data));
            EXPECT_EQ(wordUnit.TdoLatch(), bitUnit.TdoLatch());
            const auto w = View(words->chain), b = View(bits->chain);
            EXPECT_TRUE(w == b) << "words: " << Describe(w) << "\nbits:  " << Describe(b);
            for (size_t i = 0; i < wordLogs.size(); ++i)
                EXPECT_EQ(wordLogs[i]->entries, bitLogs[i]->entries) << "callbacks of TAP " << i;
        }
        for (size_t i = 0; i < watchers.size(); ++i) EXPECT_EQ(watchers[i]->tcks, bits->chain.TapAt(i).TckCount());
    }
}

// Runs straight on the chain: Shift-DR reached by single clocks, then runs of various lengths by
// ShiftRun on one copy and by Clock on the other.
struct ShiftRunCase {
    uint32_t count;
    bool exit;
};

struct ChainCase {
    const char* name;
    const char* board;
    std::vector<int> irImage;
    std::vector<ShiftRunCase> runs;
};

void ToShiftDr(Chain& chain, const std::vector<int>& irImage) {
    chain.SetTestReset(true);
    chain.SetTestReset(false);
    auto tck = [&](int tms, int tdi) { chain.Clock(tms != 0, tdi != 0); };
    LoadIrToSelectDr(tck, irImage);
    for (int tms : {0, 0}) tck(tms, 0);  // Capture-DR, Shift-DR
}

uint64_t ClockRun(Chain& chain, uint64_t tdi, const ShiftRunCase& run) {
    uint64_t out = 0;
    for (uint32_t k = 0; k < run.count; ++k) {
        if (chain.Tdo()) out |= uint64_t{1} << k;
        chain.Clock(run.exit && k + 1 == run.count, ((tdi >> k) & 1) != 0);
    }
    return out;
}

TEST(WordShift, ChainRunsByWordsMatchClockByClock) {
    const std::vector<ChainCase> cases = {
        {"one TAP", kOneTap, Bits(5, 4), {{1, false}, {7, false}, {64, false}, {40, false}, {33, true}}},
        {"three TAPs with BYPASS and 130 bits",
         kThreeTaps,
         kLongAndD8,
         {{64, false}, {64, false}, {3, false}, {63, false}, {64, false}, {17, true}}},
        {"three TAPs, every register 1 bit but the IDCODEs", kThreeTaps, {}, {{64, false}, {64, false}, {2, true}}},
    };
    uint64_t seed = 0x9E3779B97F4A7C15u;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto words = Parse(c.board);
        auto bits = Parse(c.board);
        ASSERT_TRUE(words && bits);
        ToShiftDr(words->chain, c.irImage);
        ToShiftDr(bits->chain, c.irImage);
        for (const ShiftRunCase& run : c.runs) {
            SCOPED_TRACE(std::to_string(run.count) + (run.exit ? " bits to Exit1-DR" : " bits"));
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            ASSERT_TRUE(words->chain.ShiftsDrByWords());
            EXPECT_EQ(words->chain.ShiftRun(seed, run.count, run.exit), ClockRun(bits->chain, seed, run));
            EXPECT_EQ(words->chain.Tdo(), bits->chain.Tdo());
            const auto w = View(words->chain), b = View(bits->chain);
            EXPECT_TRUE(w == b) << "words: " << Describe(w) << "\nbits:  " << Describe(b);
        }
        EXPECT_EQ(words->chain.TapAt(0).State(), TapState::Exit1DR);
        EXPECT_FALSE(words->chain.ShiftsDrByWords());
    }
}

// Shift-IR runs on the chain: the instructions shifted in whole words, across TAPs of different
// IR lengths, then latched: the same TDO, instructions and per-TAP TCK counts as clock by clock.
TEST(WordShift, InstructionRunsByWordsMatchClockByClock) {
    struct IrCase {
        const char* name;
        const char* board;
        std::vector<ShiftRunCase> runs;  // the last one exits
    };
    const std::vector<IrCase> cases = {
        {"one TAP, the exact length", kOneTap, {{4, true}}},
        {"one TAP, runs longer than the register", kOneTap, {{64, false}, {9, false}, {6, true}}},
        {"three TAPs of 13 bits in one run", kThreeTaps, {{13, true}}},
        {"three TAPs, runs that split the TAPs", kThreeTaps, {{5, false}, {1, false}, {64, false}, {7, true}}},
    };
    uint64_t seed = 0xD1B54A32D192ED03u;
    for (const IrCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto words = Parse(c.board);
        auto bits = Parse(c.board);
        ASSERT_TRUE(words && bits);
        for (Chain* chain : {&words->chain, &bits->chain}) {
            chain->SetTestReset(true);
            chain->SetTestReset(false);
            for (int tms : {0, 1, 1, 0, 0}) chain->Clock(tms != 0, false);  // Capture-IR, Shift-IR
        }
        for (const ShiftRunCase& run : c.runs) {
            SCOPED_TRACE(std::to_string(run.count) + (run.exit ? " bits to Exit1-IR" : " bits"));
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            ASSERT_TRUE(words->chain.ShiftsIrByWords());
            ASSERT_FALSE(words->chain.ShiftsDrByWords());
            EXPECT_EQ(words->chain.ShiftRun(seed, run.count, run.exit), ClockRun(bits->chain, seed, run));
            EXPECT_EQ(words->chain.Tdo(), bits->chain.Tdo());
        }
        EXPECT_FALSE(words->chain.ShiftsIrByWords()) << "out of Shift-IR";
        for (Chain* chain : {&words->chain, &bits->chain}) chain->Clock(true, false);  // Update-IR
        const auto w = View(words->chain), b = View(bits->chain);
        EXPECT_TRUE(w == b) << "words: " << Describe(w) << "\nbits:  " << Describe(b);
        EXPECT_EQ(words->chain.TapAt(0).State(), TapState::UpdateIR);
    }
}

// Two copies of a board with a callback log on every TAP; the second also watches every TCK, so it
// clocks one TCK at a time.
struct WalkPair {
    std::unique_ptr<Board> walks, bits;
    std::vector<CallbackLog*> walkLogs, bitLogs;

    explicit WalkPair(const char* board) : walks(Parse(board)), bits(Parse(board)) {
        if (!walks || !bits) return;
        walkLogs = LogEveryTap(*walks);
        bitLogs = LogEveryTap(*bits);
        WatchEveryTap(*bits);
    }
    void ExpectSame() const {
        const auto w = View(walks->chain), b = View(bits->chain);
        EXPECT_TRUE(w == b) << "walks: " << Describe(w) << "\nbits:  " << Describe(b);
        EXPECT_EQ(walks->chain.Tdo(), bits->chain.Tdo());
        for (size_t i = 0; i < walkLogs.size(); ++i)
            EXPECT_EQ(walkLogs[i]->entries, bitLogs[i]->entries) << "TAP " << i;
    }
};

// The same clocks one at a time, straight through Chain::Clock: the reference for walks.
bool ClockWalk(Chain& chain, uint64_t tms, uint64_t tdi, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) chain.Clock(((tms >> k) & 1) != 0, ((tdi >> k) & 1) != 0);
    return chain.Tdo();
}

// Walks straight on the chain, from Test-Logic-Reset: TMS (first clock in bit 0) and the count.
struct WalkCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> walks;
};

TEST(WordShift, WalksMatchClockByClock) {
    const std::vector<WalkCase> cases = {
        {"Run-Test/Idle clocks", {{0, 1}, {0, 9}, {0, 64}}},
        {"Capture-DR and Update-DR without a shift, back to Run-Test/Idle", {{0b01011, 5}, {0b0, 3}}},
        {"Capture-IR and Update-IR without a shift latch the captured bits", {{0b011010, 6}, {0b1101, 4}}},
        {"through both pause states", {{0b00010, 5}, {0b11000, 5}, {0b001, 3}, {0b1101000, 7}, {0b0011, 4}}},
        {"into Shift-DR, then walks that shift and leave it", {{0b0010, 4}, {0, 7}, {0b1011, 4}, {0b01, 2}}},
        {"into Shift-IR and out again", {{0b00110, 5}, {0b10000, 5}, {0b011, 3}}},
        {"five TMS highs reset from every state", {{0b010, 3}, {0b11111, 5}, {0b0001101, 7}, {0b11111, 5}}},
        {"a windowed scan's walks", {{0b10, 2}, {0b00, 2}, {0b1, 1}, {0b11, 2}, {0b00, 2}, {0b1, 1}, {0b101, 3}}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        WalkPair pair(kThreeTaps);
        ASSERT_TRUE(pair.walks && pair.bits);
        for (Chain* chain : {&pair.walks->chain, &pair.bits->chain}) {
            chain->SetTestReset(true);
            chain->SetTestReset(false);
        }
        uint64_t seed = 0xA0761D6478BD642Fu;
        for (const auto& [tms, count] : c.walks) {
            SCOPED_TRACE(std::to_string(count) + " clocks, TMS " + std::to_string(tms));
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            EXPECT_EQ(pair.walks->chain.Walk(tms, seed, count), ClockWalk(pair.bits->chain, tms, seed, count));
            pair.ExpectSame();
        }
    }
}

// Random TMS and TDI walks of every length, most of them through shift states, the instructions
// of the TAPs changing as they go.
TEST(WordShift, RandomWalksMatchClockByClock) {
    WalkPair pair(kThreeTaps);
    ASSERT_TRUE(pair.walks && pair.bits);
    uint64_t seed = 0x8BB84B93962EACC9u;
    auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u; };
    for (int i = 0; i < 400; ++i) {
        const uint64_t tms = next() & next();  // mostly low: longer stays in each state
        const uint64_t tdi = next();
        const auto count = static_cast<uint32_t>(next() % 64 + 1);
        SCOPED_TRACE("walk " + std::to_string(i));
        EXPECT_EQ(pair.walks->chain.Walk(tms, tdi, count), ClockWalk(pair.bits->chain, tms, tdi, count));
        pair.ExpectSame();
        if (HasFailure()) break;
    }
}

// Single-TCK commands in a batch are clocked as walks and shift runs; one that reads TDO, or any
// other entry, ends a walk and sees the chain as the clocks before it left it. The reference runs
// each entry as one unit command.
TEST(WordShift, BatchedClockCommandsMatchClockByClock) {
    WalkPair pair(kThreeTaps);
    ASSERT_TRUE(pair.walks && pair.bits);
    InterfaceUnit walkUnit(*pair.walks), bitUnit(*pair.bits);
    ASSERT_EQ(walkUnit.SelectPort(0, 1), 0);
    ASSERT_EQ(bitUnit.SelectPort(0, 1), 0);
    uint8_t walkRing[kRingBytes] = {}, bitRing[kRingBytes] = {};
    unsigned n = 0;
    auto add = [&](uint8_t op, uint8_t command) {
        uint8_t* e = walkRing + ((250 + n++) & 0xFF) * kRingEntrySize;  // wraps round the ring's end
        e[5] = op;
        e[6] = command;
    };
    auto clocks = [&](unsigned count, uint64_t tms, uint64_t tdi) {
        for (unsigned i = 0; i < count; ++i)
            add(kOpCommand, static_cast<uint8_t>(0x28 + 2 * ((tms >> i) & 1) + ((tdi >> i) & 1)));
    };
    clocks(70, 0, 0);          // Run-Test/Idle clocks, more than one walk holds
    clocks(3, 0b001, 0b111);   // Select-DR-Scan, Capture-DR, Shift-DR
    add(kOpRead8, 0x2C);       // one shift clock that reads TDO
    clocks(5, 0, 0b10110);     // shifts, clock by clock
    clocks(4, 0b0011, 0);      // Exit1-DR, Update-DR, Run-Test/Idle, one clock there
    add(kOpCommand, 0x08);     // something else between two walks
    clocks(6, 0b011010, 0b1);  // Capture-IR, Update-IR, Run-Test/Idle
    add(kOpRead8, 0x2E);       // a read clock to Select-DR-Scan
    clocks(4, 0b1011, 0);      // Capture-DR, Exit1-DR, Update-DR, Select-DR-Scan
    std::memcpy(bitRing, walkRing, sizeof bitRing);
    ASSERT_EQ(walkUnit.RunBatch(250, static_cast<uint8_t>(n), walkRing), 0);
    // The reference: each entry as one unit command, its read-back byte where the batch puts it.
    for (unsigned i = 0; i < n; ++i) {
        uint8_t* e = bitRing + ((250 + i) & 0xFF) * kRingEntrySize;
        const auto answer = static_cast<uint8_t>(bitUnit.Execute(e[6], 0));
        if (e[5] == kOpRead8) e[0] = answer;
    }
    EXPECT_EQ(std::memcmp(walkRing, bitRing, sizeof walkRing), 0) << "read-back bytes";
    pair.ExpectSame();
    EXPECT_EQ(pair.walks->chain.TapAt(0).TckCount(), 70u + 3 + 1 + 5 + 4 + 6 + 1 + 4);
}

TEST(WordShift, RegisterWordShiftsMatchSingleShifts) {
    for (uint32_t length : {1u, 7u, 63u, 64u, 65u, 127u, 130u, 200u}) {
        DataRegister words(length), bits(length);
        uint64_t seed = length;
        for (uint32_t b = 0; b < length; b += 64) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            words.Write(seed, b, 64);
            bits.Write(seed, b, 64);
        }
        for (uint32_t count : {1u, 2u, 31u, 63u, 64u, 5u, 64u}) {
            SCOPED_TRACE("length " + std::to_string(length) + " count " + std::to_string(count));
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            uint64_t out = 0;
            for (uint32_t k = 0; k < count; ++k)
                if (bits.Shift(((seed >> k) & 1) != 0)) out |= uint64_t{1} << k;
            EXPECT_EQ(words.ShiftWord(seed, count), out);
            for (uint32_t i = 0; i < length + 2; ++i) ASSERT_EQ(words.Bit(i), bits.Bit(i)) << "bit " << i;
        }
    }
}

TEST(WordShift, ReadAndWriteMatchTheBitsAndStopAtTheEnd) {
    struct Window {
        uint32_t first, count;
    };
    for (const Window w : {Window{0, 64}, Window{3, 61}, Window{60, 10}, Window{64, 64}, Window{90, 64}, Window{99, 5},
                           Window{100, 1}, Window{130, 3}}) {
        SCOPED_TRACE(std::to_string(w.first) + "+" + std::to_string(w.count));
        DataRegister r(100);
        for (uint32_t i = 0; i < 100; ++i) r.SetBit(i, i % 3 == 0);
        const uint64_t value = 0xF0E1D2C3B4A59687u;
        r.Write(value, w.first, w.count);
        uint64_t expect = 0;
        for (uint32_t i = 0; i < 100; ++i) {
            const bool written = i >= w.first && i - w.first < w.count;
            EXPECT_EQ(r.Bit(i), written ? ((value >> (i - w.first)) & 1) != 0 : i % 3 == 0) << "bit " << i;
            if (written) expect |= uint64_t{r.Bit(i)} << (i - w.first);
        }
        EXPECT_EQ(r.Read(w.first, w.count), expect);
    }
}

}  // namespace
}  // namespace vtarget
