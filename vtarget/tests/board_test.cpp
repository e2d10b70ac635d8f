// Board files: the accepted format, the schema errors with file and line, the default board and
// device kinds registered from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/devices.h"
#include "vtarget/system.h"

namespace vtarget {
namespace {

// One accepted text covers many spellings at once, so a change to the reader that drops any of
// them shows up here. ParseBoard works on the text alone; "b.txt" is just the name that messages
// would carry.
TEST(BoardFile, ReadsUnitTapsAndDevicesInChainOrder) {
    // The forms are mixed on purpose: full-line and trailing comments, a blank line, an indented
    // line, a CRLF ending, underscores inside numbers, and hexadecimal, binary and decimal values.
    // Each device line belongs to the tap line above it, and the reg line to the device above it.
    const char* text =
        "# a comment line\n"
        "unit kind=5 model=0x3F fpga=10 driver=0x17 caps=0 ports=0x3BC,0x378,0 return_clock=on\r\n"
        "tap name=near_tdi irlen=4 idcode=0x0000_1001 idcode_ir=0b1110 scan_n=2 scsr=5   # trailing comment\n"
        "device kind=register\n"
        "  reg ir=12 chain=31 length=33 value=0x1_0000_0001 capture=5 name=c31\n"
        "\n"
        "tap irlen=63\n"
        "tap irlen=1 idcode=0x3\n"
        "device kind=boundary\n";
    std::string error;
    auto board = ParseBoard(text, "b.txt", DeviceKinds(), &error);
    ASSERT_TRUE(board) << error;
    EXPECT_EQ(board->unit.model, 0x3F);
    EXPECT_EQ(board->unit.fpgaRevision, 10);
    EXPECT_EQ(board->unit.driverVersion, 0x17);
    EXPECT_EQ(board->unit.portCapabilities, 0);
    EXPECT_EQ(board->unit.ports[0], 0x3BCu);
    EXPECT_EQ(board->unit.ports[1], 0x378u);
    EXPECT_TRUE(board->unit.returnClock);
    ASSERT_EQ(board->chain.TapCount(), 3u);
    // The first tap line is nearest TDI: highest index.
    const Tap& first = board->chain.TapAt(2);
    EXPECT_EQ(first.Config().name, "near_tdi");
    // Position counts from TDI while TapAt's index counts from the other end: with three TAPs the
    // first line has position 0 and index 2.
    EXPECT_EQ(first.Position(), 0u);
    // 0b1110 is 14, the highest code a 4-bit instruction register has below BYPASS (15).
    EXPECT_EQ(first.Config().idcodeInstruction, 14u);
    EXPECT_EQ(first.Config().scanChainSelectLength, 5u);
    // The cast is unchecked and relies on the text above, where the first tap's only device is of
    // kind register.
    auto* regs = static_cast<RegisterDevice*>(first.DeviceAt(0));
    ASSERT_NE(regs, nullptr);
    // The value needs bit 32, so it just fills the 33-bit register and would lose its top bit in
    // any 32-bit step on the way.
    EXPECT_EQ(regs->Find("c31")->Read(), 0x100000001u);
    EXPECT_EQ(board->chain.TapAt(1).Config().irLength, 63u);
    EXPECT_FALSE(board->chain.TapAt(1).Config().hasIdcode);
    EXPECT_EQ(board->chain.TapAt(0).Config().idcodeInstruction, 0u);  // 1-bit IR: all ones but bit 0
    EXPECT_STREQ(board->chain.TapAt(0).DeviceAt(0)->Kind(), "boundary");
}

// Every case must both yield no board and give its message. Messages are matched as substrings, so
// an entry without the "f.txt:N:" prefix leaves the line number unchecked.
TEST(BoardFile, SchemaErrorsNameFileAndLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"tap irlen=4\nfrob x=1\n", "f.txt:2: unknown statement 'frob'"},
        {"tap irlen=0\n", "f.txt:1: 'irlen' must be 1 to 63"},
        {"tap irlen=64\n", "f.txt:1: 'irlen' is 64, at most 63 allowed"},
        {"tap\n", "f.txt:1: missing key 'irlen'"},
        {"tap irlen=4 idcode=0x10\n", "f.txt:1: 'idcode' must have bit 0 set"},
        {"tap irlen=4 idcode=0x11 idcode_ir=15\n", "'idcode_ir' must not be the BYPASS instruction"},
        {"tap irlen=4 idcode_ir=3\n", "'idcode_ir' needs 'idcode'"},
        {"tap irlen=4 scan_n=2\n", "missing key 'scsr'"},
        {"tap irlen=4 idcode=0x11 idcode_ir=2 scan_n=2 scsr=4\n", "'scan_n' and 'idcode_ir' are the same"},
        {"tap irlen=4 colour=red\n", "f.txt:1: unknown key 'colour' on a tap line"},
        {"tap irlen=four\n", "'irlen' needs a number, not 'four'"},
        {"tap irlen=4 irlen=5\n", "key 'irlen' given twice"},
        {"tap irlen=4 oops\n", "expected key=value, found 'oops'"},
        {"unit model=256\ntap irlen=4\n", "f.txt:1: 'model' is 256, at most 255 allowed"},
        {"unit ports=1,2\n", "'ports' needs exactly three values"},
        {"unit\nunit\n", "f.txt:2: a second unit line"},
        {"unit return_clock=maybe\n", "'return_clock' needs yes or no"},
        {"device kind=register\n", "f.txt:1: a device line before any tap line"},
        {"tap irlen=4\ndevice kind=warpdrive\n", "f.txt:2: unknown device kind 'warpdrive' (known: "},
        {"tap irlen=4\ndevice\n", "f.txt:2: missing key 'kind'"},
        {"tap irlen=4\ndevice kind=register speed=3\n", "f.txt:2: unknown key 'speed'"},
        {"tap irlen=4\ndevice kind=register\nreg ir=5\n", "f.txt:3: missing key 'length'"},
        {"tap irlen=4\ndevice kind=register\nreg ir=15 length=2\n", "f.txt:3: instruction 15 is the TAP's own"},
        {"tap irlen=4\ndevice kind=register\nreg ir=16 length=2\n", "f.txt:3: 'ir' is 16, at most 15 allowed"},
        {"tap irlen=4\ndevice kind=register\nreg ir=5 length=0\n", "'length' must be 1 to 4096"},
        {"tap irlen=4\ndevice kind=register\nreg ir=5 chain=1 length=3\n", "f.txt:3: 'chain' is 1, at most 0"},
        {"tap irlen=4 scan_n=2 scsr=2\ndevice kind=register\nreg ir=5 chain=4 length=3\n", "at most 3 allowed"},
        {"tap irlen=4 scan_n=2 scsr=4\ndevice kind=register\nreg ir=5 chain=1 length=3\n\nreg ir=5 chain=1 length=3\n",
         "f.txt:5: a second register for instruction 5 and chain 1"},
        {"tap irlen=4 scan_n=2 scsr=4\ndevice kind=register\nreg ir=5 chain=1 length=3\nreg ir=5 length=3\n",
         "f.txt:4: instruction 5 is used both with and without a chain"},
        {"tap irlen=4\ndevice kind=register\nfield x=1\n", "f.txt:3: unknown statement 'field' for a register device"},
        {"tap irlen=4\ndevice kind=boundary\nreg ir=1 length=1\n", "f.txt:3: unknown statement 'reg' for a boundary"},
        {"tap irlen=0x\n", "needs a number"},
        {"tap irlen=99999999999999999999999\n", "needs a number"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case keeps the message of an earlier one from satisfying a later
        // check.
        std::string error;
        EXPECT_EQ(ParseBoard(c.text, "f.txt", DeviceKinds(), &error), nullptr) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error << "\nfor: " << c.text;
    }

    std::string tooMany;
    for (size_t i = 0; i <= kMaxTaps; ++i) tooMany += "tap irlen=2\n";
    std::string error;
    EXPECT_EQ(ParseBoard(tooMany, "f.txt", DeviceKinds(), &error), nullptr);
    // The limit is spelled out in the expected text, so a change of kMaxTaps must be made here as
    // well.
    EXPECT_EQ(error, "f.txt:65: more than 64 TAPs");
}

TEST(BoardFile, LoadsFromDiskAndReportsMissingFiles) {
    const std::string path = ::testing::TempDir() + "vtarget_board_test.txt";
    {
        // The inner block closes the stream, which flushes the text to disk before the load below
        // reads it.
        std::ofstream out(path);
        out << "tap irlen=5 idcode=0x12345679\nbogus\n";
    }
    std::string error;
    EXPECT_EQ(LoadBoardFile(path, DeviceKinds(), &error), nullptr);
    EXPECT_EQ(error, path + ":2: unknown statement 'bogus' (expected unit, tap or device)");
    {
        // Opening the stream again truncates the file, so the bad second line is gone and the same
        // path now loads.
        std::ofstream out(path);
        out << "tap irlen=5 idcode=0x12345679\n";
    }
    auto board = LoadBoardFile(path, DeviceKinds(), &error);
    ASSERT_TRUE(board) << error;
    EXPECT_EQ(board->source, path);
    std::remove(path.c_str());
    EXPECT_EQ(LoadBoardFile(path, DeviceKinds(), &error), nullptr);
    EXPECT_EQ(error, path + ": cannot open the board file");
    // A device or a directory is refused at once, never read; so is a board file past its size.
    EXPECT_EQ(LoadBoardFile("/dev/zero", DeviceKinds(), &error), nullptr);
    EXPECT_EQ(error, "/dev/zero: not a regular file");
    EXPECT_EQ(LoadBoardFile("/", DeviceKinds(), &error), nullptr);
    EXPECT_EQ(error, "/: not a regular file");
    {
        std::ofstream out(path);
        // Each line is 32 bytes with its newline, and the loop writes one more than
        // kMaxBoardFileBytes / 32 of them, so the file exceeds the limit by 1 to 32 bytes. Since
        // they are all comments, no line can raise a syntax error instead.
        for (size_t n = 0; n <= kMaxBoardFileBytes / 32; ++n) out << "# a board file of comments only\n";
    }
    EXPECT_EQ(LoadBoardFile(path, DeviceKinds(), &error), nullptr);
    EXPECT_EQ(error, path + ": larger than " + std::to_string(kMaxBoardFileBytes) + " bytes");
    // The removal also sets up the next part, where the system's load of this path has to fail.
    std::remove(path.c_str());

    // The system keeps its board when a load fails.
    System system;
    // Two TAPs tell this board from the default one, which has a single TAP: a count of 2 after
    // the failed load means the old board was kept, not replaced by the default.
    ASSERT_TRUE(system.LoadBoardText("tap irlen=3\ntap irlen=3\n", "two", &error)) << error;
    EXPECT_FALSE(system.LoadBoardFile(path, &error));
    EXPECT_EQ(system.TapCount(), 2u);
    EXPECT_EQ(system.BoardSource(), "two");
    EXPECT_EQ(system.LastLoadError(), error);
}

TEST(BoardFile, DefaultBoardIsOneTapWithARegisterDevice) {
    System system;
    // Nothing was loaded, so this first call builds the board. It gets the default only while the
    // environment variable for a board file is unset.
    EXPECT_EQ(system.BoardSource(), "built-in default board");
    ASSERT_EQ(system.TapCount(), 1u);
    // The lambda runs with the system's lock held, and that mutex is not recursive: use the two
    // references here and never call back into the system, or the test deadlocks.
    system.WithBoard([](Board& b, InterfaceUnit&) {
        // Only the top bit of the model is checked; the other bits may change freely.
        EXPECT_EQ(b.unit.model & 0x80, 0x80);
        EXPECT_GE(b.unit.driverVersion, 24);
        EXPECT_EQ(b.unit.interfaceKind, 5);
        EXPECT_TRUE(b.chain.TapAt(0).Config().hasIdcode);
        EXPECT_STREQ(b.chain.TapAt(0).DeviceAt(0)->Kind(), "register");
    });
}

// The variable is consulted when a system without a load builds its first board, so each half uses
// a new System and the variable stays set through both.
TEST(BoardFile, EnvironmentNamesTheBoardOfAFreshSystem) {
    const std::string path = ::testing::TempDir() + "vtarget_env_board.txt";
    {
        std::ofstream out(path);
        // Three TAPs cannot be mistaken for the default board's one.
        out << "tap irlen=4\ntap irlen=4\ntap irlen=4\n";
    }
    ::setenv(kBoardEnvironmentVariable, path.c_str(), 1);
    {
        System system;
        EXPECT_EQ(system.TapCount(), 3u);
        EXPECT_EQ(system.BoardSource(), path);
    }
    {
        std::ofstream out(path);
        // The variable still names this path, so rewriting the file is enough to give the next
        // system a broken board.
        out << "tap irlen=99\n";
    }
    {
        // A broken file falls back to the default board and says why.
        System system;
        EXPECT_EQ(system.BoardSource(), "built-in default board");
        // The failed file load is remembered although the fallback succeeded; this is how a caller
        // learns that the board in use is not the one it named.
        EXPECT_EQ(system.LastLoadError(), path + ":1: 'irlen' is 99, at most 63 allowed");
    }
    ::unsetenv(kBoardEnvironmentVariable);
    // The variable belongs to the whole process, so it is cleared before the test ends; left set,
    // it would decide the first board of later systems too.
    std::remove(path.c_str());
}

// A device kind from another module, with its own lines.
class Lamp : public Device {
public:
    explicit Lamp(uint64_t ir) : ir_(ir) {}
    const char* Kind() const override { return "lamp"; }
    // Claims a single instruction whatever the scan chain; null leaves any other instruction
    // unclaimed. The returned register is a member, so the pointer is good only as long as the
    // lamp lives.
    DataRegister* SelectDataRegister(const Tap&, uint64_t instruction, uint32_t) override {
        return instruction == ir_ ? &reg_ : nullptr;
    }
    uint64_t ir_;
    DataRegister reg_{3, "lamp"};
};

// This folder's kinds and the lamp, with a default board of lamps.
BoardKit LampKit() {
    // A new kit already holds the boundary and register kinds; the lamp is added to them.
    BoardKit kit;
    // A factory reports failure by filling *error with a line number and a text and returning
    // null; ParseBoard puts the source name in front.
    kit.kinds.Add("lamp", [](const DeviceDescription& desc, BoardError* error) -> std::unique_ptr<Device> {
        uint64_t ir = 0;
        std::string e;
        // The largest code allowed is all ones minus one, which keeps BYPASS out: 3 bits give 8 -
        // 2 = 6. Even 63 bits, the longest register, fit the 64-bit shift. The || stops at the
        // first failure, so e holds that one's message.
        if (!desc.params.GetNumber("ir", (uint64_t{1} << desc.tap->irLength) - 2, &ir, true, &e) ||
            !desc.params.CheckAllUsed("a lamp line", &e)) {
            *error = {desc.line, e};
            return nullptr;
        }
        // A lamp takes no lines of its own, so the first one found is the error, reported with its
        // own line number and not the device's.
        for (const DeviceLine& l : desc.lines) {
            *error = {l.params.Line(), "lamps have no '" + l.keyword + "'"};
            return nullptr;
        }
        return std::make_unique<Lamp>(ir);
    });
    // Two TAPs, so that a count tells this default board from the built-in one.
    kit.defaultBoard = "tap irlen=3\ndevice kind=lamp ir=2\ntap irlen=2\n";
    return kit;
}

TEST(BoardFile, DeviceKindsFromOutsideBuildTheirDevicesAndCheckTheirLines) {
    const BoardKit kit = LampKit();
    // The names come back in alphabetical order: the lamp was added last but stands in the middle.
    EXPECT_EQ(kit.kinds.Names(), (std::vector<std::string>{"boundary", "lamp", "register"}));
    std::string error;
    auto board = ParseBoard("tap irlen=3\ndevice kind=lamp ir=4\n", "x", kit.kinds, &error);
    ASSERT_TRUE(board) << error;
    EXPECT_STREQ(board->chain.TapAt(0).DeviceAt(0)->Kind(), "lamp");
    // 7 is BYPASS for a 3-bit instruction register, one above the factory's limit of 6.
    EXPECT_EQ(ParseBoard("tap irlen=3\ndevice kind=lamp ir=7\n", "x", kit.kinds, &error), nullptr);
    EXPECT_EQ(error, "x:2: 'ir' is 7, at most 6 allowed");
    EXPECT_EQ(ParseBoard("tap irlen=3\ndevice kind=lamp ir=1\nbulb w=60\n", "x", kit.kinds, &error), nullptr);
    EXPECT_EQ(error, "x:3: lamps have no 'bulb'");
}

// The kinds and the default board are the system's own, given by whoever builds it: a system of
// another kit in the same process neither knows the lamp nor starts with lamps.
TEST(BoardFile, EachSystemBuildsItsBoardsFromItsOwnKit) {
    System lamps(LampKit());
    System plain;
    // The first use builds each system's default board, and the counts 2 and 1 show that each took
    // it from its own kit.
    EXPECT_EQ(lamps.TapCount(), 2u);
    EXPECT_EQ(plain.TapCount(), 1u);
    plain.WithBoard([](Board& b, InterfaceUnit&) { EXPECT_STREQ(b.chain.TapAt(0).DeviceAt(0)->Kind(), "register"); });
    std::string error;
    EXPECT_FALSE(plain.LoadBoardText("tap irlen=3\ndevice kind=lamp ir=4\n", "x", &error));
    // The list of known kinds comes from the kit of the system asked, so the lamp is absent
    // although another live system has it.
    EXPECT_EQ(error, "x:2: unknown device kind 'lamp' (known: boundary, register)");
    EXPECT_TRUE(lamps.LoadBoardText("tap irlen=3\ndevice kind=lamp ir=4\n", "x", &error)) << error;
    // An explicit default load works after a failed one, and still yields the plain kit's single
    // TAP after the other system has loaded a lamp.
    EXPECT_TRUE(plain.LoadDefaultBoard(&error)) << error;
    EXPECT_EQ(plain.TapCount(), 1u);
}

}  // namespace
}  // namespace vtarget
