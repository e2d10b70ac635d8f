// Generic scans on the virtual two-TAP board: the TDI register cache with single-byte reloads,
// split read and write scans, the parameter sets, scan-chain tracking across switches.
#include <algorithm>

#include "server/engine/engine.h"
#include "server/engine/tests/engine_board_fixture.h"

namespace enginetest {
namespace {

using namespace engine;

size_t CountOf(const std::vector<uint8_t>& v, uint8_t command) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), command));
}

// Opens connection a on the TAP with a 4-bit instruction register, for scan chains 0, 1 and 2, and
// b on the one with 5 bits. The number given to Open runs opposite to the board's index, so a,
// opened as TAP 0, is checked through Reg(1, ...) and ScanChainOfTap(1).
class Scans : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kTwoTapBoard, {4, 5});
        ASSERT_EQ(Open(0, 4, &a, {0, 1, 2}, 1, 0, 4, 2), kOk);
        ASSERT_EQ(Open(1, 5, &b), kOk);
    }
    uint8_t a = 0, b = 0;
};

TEST(ScanByteReload, OneByteRegisterOnlyWhenEveryChangedBitLiesInIt) {
    struct Case {
        const char* what;
        uint64_t changed;
        uint32_t TDIrev;
        int reg;
    };
    // The result is the index of the byte holding the changed bits, or -1 when they span bytes:
    // bit 23 gives 23 / 8 = 2, while bits 7 and 8 fall in bytes 0 and 1. In these cases TDIrev
    // matters just when nothing changed, where it picks byte 4 instead of byte 0.
    const Case cases[] = {
        {"nothing changed: byte 0", 0, 0, 0},
        {"nothing changed, reversed: byte 4", 0, 1, 4},
        {"bit 0", 0x1, 0, 0},
        {"bits 8-15", 0xFF00, 0, 1},
        {"bit 23", 0x800000, 1, 2},
        {"bits 24 and 31", 0x81000000, 0, 3},
        {"bit 39", 0x8000000000, 1, 4},
        {"bits 7 and 8", 0x180, 0, -1},
        {"bits 0 and 39", 0x8000000001, 1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(SingleChangedByte(c.changed, c.TDIrev), c.reg) << c.what;
}

TEST_F(Scans, RepeatedWritesReloadOnlyTheChangedByte) {
    ASSERT_EQ(IR(a, 5), kOk);
    ASSERT_EQ(WriteDR(a, 0x12345678, 32), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    std::vector<uint8_t> first = TakeCommands();
    EXPECT_EQ(CountOf(first, 0xE7), 1u) << "first write loads all 40 bits and scans";

    struct Step {
        const char* what;
        uint32_t value;
        uint8_t byteCommand;  // kind 1 load of one byte register of bank 0
    };
    const Step steps[] = {
        {"same value: the first byte register", 0x12345678, 0xE0},
        {"bits 8-15 changed", 0x1234AB78, 0xE1},
        {"bits 24-31 changed", 0xFF34AB78, 0xE3},
    };
    // Each value is compared with the one before it, so the order of the steps matters: 0x12345678
    // to 0x1234AB78 differs by 0xFD00, which is byte 1 and command 0xE1, and going on to
    // 0xFF34AB78 differs by 0xED000000, which is byte 3 and 0xE3.
    for (const Step& s : steps) {
        ASSERT_EQ(WriteDR(a, s.value, 32), kOk) << s.what;
        ASSERT_TRUE(Ring_Flush(eng));
        std::vector<uint8_t> cmds = TakeCommands();
        EXPECT_EQ(CountOf(cmds, s.byteCommand), 1u) << s.what;
        EXPECT_EQ(CountOf(cmds, 0xE7), 0u) << s.what;
        EXPECT_EQ(Reg(1, "a_data"), s.value) << s.what;
    }
    // Changes in two bytes need the whole register again.
    ASSERT_EQ(WriteDR(a, 0x00000000, 32), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    // Going from 0xFF34AB78 to zero changes all four bytes, which no single-byte load can carry.
    EXPECT_EQ(CountOf(TakeCommands(), 0xE7), 1u);
    EXPECT_EQ(Reg(1, "a_data"), 0u);
}

// Consecutive values differ in all four bytes, so a write that wrongly relied on what the
// preceding read left in the TDI register would leave old bytes behind and show up in the next
// comparison.
TEST_F(Scans, AMaskedWriteAfterAReadOnlyScanIsNotLost) {
    ASSERT_EQ(IR(a, 5), kOk);
    uint64_t v = 0;
    ASSERT_EQ(WriteDR(a, 0x01020304, 32), kOk);
    ASSERT_EQ(ReadDR(a, 32, &v), kOk);
    EXPECT_EQ(v, 0x01020304u);
    ASSERT_EQ(WriteDR(a, 0xA0B0C0D0, 32), kOk);
    ASSERT_EQ(ReadDR(a, 32, &v), kOk);
    EXPECT_EQ(v, 0xA0B0C0D0u);
    ASSERT_EQ(WriteDR(a, 0x0F0F0F0F, 32), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(Reg(1, "a_data"), 0x0F0F0F0Fu);
}

TEST_F(Scans, ReadAndWriteAtDifferentOffsetsAreTwoScans) {
    ASSERT_EQ(IR(a, 5), kOk);
    ASSERT_EQ(WriteDR(a, 0x89ABCDEF, 32), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    TakeCommands();
    const ScanData40 tdi{0x55, 0};  // lands at bit 8 and up
    const ScanData40 mask{0xFF, 0};
    ScanData40 tdo{0, 0};
    // Reads 32 bits from offset 0 and writes at offset 8 under an 8-bit mask, so only bits 8 to 15
    // change: 0x89ABCDEF is returned and 0x89AB55EF remains.
    ASSERT_EQ(TAPOp_AccessDR_RW(eng, a, &tdi, 0, &tdo, 0, 32, 8, &mask, 0, 1), kOk);
    EXPECT_EQ(tdo.low, 0x89ABCDEFu);
    ASSERT_TRUE(Ring_Flush(eng));
    std::vector<uint8_t> cmds = TakeCommands();
    // The second search starts at the read command, which turns it into a check of order: a write
    // scan that came first would destroy the value to be read.
    auto read = std::find(cmds.begin(), cmds.end(), 0xC7);
    ASSERT_NE(read, cmds.end());
    EXPECT_NE(std::find(read, cmds.end(), 0xE0), cmds.end()) << "the write scan follows the read";
    EXPECT_EQ(Reg(1, "a_data"), 0x89AB55EFu);
}

TEST_F(Scans, ArgumentAndStateChecks) {
    const ScanData40 tdi{0, 0};
    ScanData40 tdo{0, 0};
    struct Case {
        const char* what;
        uint8_t len, wr, rd;
        bool haveTDO;
    };
    const Case cases[] = {
        {"zero length", 0, 0, 0, true},
        {"read offset not inside", 8, 0, 8, true},
        {"write offset not inside", 8, 9, 0, true},
        {"no TDO", 8, 0, 0, false},
    };
    // An offset must be smaller than the length, so 8 is already refused for an 8-bit scan. A
    // refused call must also give back the hardware section, or this thread would go on owning it.
    for (const Case& c : cases) {
        EXPECT_EQ(TAPOp_AccessDR_RW(eng, a, &tdi, 0, c.haveTDO ? &tdo : nullptr, 0, c.len, c.wr, nullptr, c.rd, 1),
                  kErrBadParameter)
            << c.what;
        EXPECT_FALSE(HWSectionHeldByMe(eng)) << c.what;
    }
    EXPECT_EQ(TAPOp_AccessDR_W(eng, a, nullptr, 0, 8, 0, nullptr, 1), kErrBadParameter);

    // A connection that leaves its TAPs in Select-DR-Scan cannot use the Run-Test/Idle scans.
    uint8_t s1 = 0;
    ASSERT_EQ(Open(1, 5, &s1, {3}, 1, 1), kOk);
    EXPECT_EQ(IR(s1, 6), kErrChainState);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u) << "the error exit deselects";
    EXPECT_EQ(IR(a, 5), kOk) << "the others go on";
}

TEST_F(Scans, TheSwitchRestoresEachConnectionsScanChainAndInstruction) {
    // a selects scan chain 1 through SCAN_N and writes its register.
    ASSERT_EQ(IR(a, 2), kOk);
    ASSERT_EQ(WriteDR(a, 1, 4), kOk);
    ASSERT_EQ(IR(a, 12), kOk);
    ASSERT_EQ(WriteDR(a, 0xABC, 12), kOk);
    EXPECT_EQ(eng.state().connections[a].currentScanChain, 1u);

    // Another connection of the same TAP on chain 3 selects it and writes through instruction 12
    // (a chain nobody has: a 1-bit register), and b scans its own TAP.
    uint8_t c = 0;
    ASSERT_EQ(Open(0, 4, &c, {3}, 1, 0, 4, 2), kOk);
    ASSERT_EQ(IR(c, 2), kOk);
    ASSERT_EQ(WriteDR(c, 3, 4), kOk);
    ASSERT_EQ(IR(b, 6), kOk);
    ASSERT_EQ(WriteDR(b, 0x1234, 16), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.ScanChainOfTap(1), 3u);

    // Back on a: chain 1 and instruction 12 are in place again.
    uint64_t v = 0;
    // No instruction is sent for a here, although c has since moved the shared TAP to chain 3. The
    // engine has to select chain 1 and load instruction 12 by itself before the data scan, or the
    // read would hit another register.
    ASSERT_EQ(ReadDR(a, 12, &v), kOk);
    EXPECT_EQ(v, 0xABCu);
    EXPECT_EQ(vboard.ScanChainOfTap(1), 1u);
    EXPECT_EQ(vboard.InstructionOfTap(1), 12u);
    EXPECT_EQ(Reg(1, "a_chain1"), 0xABCu);
}

// Built on EngineBoard directly because it needs a board with a single TAP: with no other TAP
// there are no bypass bits to add around the 8 data bits.
TEST_F(EngineBoard, AShortPathFitsOneShortDRShift) {
    Start(
        "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
        "tap irlen=4 idcode=0x1A5E0F1F\n"
        "device kind=register\n"
        "reg ir=5 length=8 name=small\n",
        {4});
    uint8_t id = 0;
    ASSERT_EQ(Open(0, 4, &id), kOk);
    ASSERT_EQ(IR(id, 5), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    TakeCommands();
    ASSERT_EQ(WriteDR(id, 0xA7, 8), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    std::vector<uint8_t> cmds = TakeCommands();
    EXPECT_EQ(CountOf(cmds, 0x67), 1u) << "8 bits, ending in Run-Test/Idle";
    EXPECT_EQ(CountOf(cmds, 0xE7), 0u);
    // With the cache invalid, the next ordinary scan cannot pick a one-byte reload by comparing
    // with bytes from before the short shift.
    EXPECT_FALSE(eng.state().caches.tdiCache.valid);
    EXPECT_EQ(Reg(0, "small"), 0xA7u);
    uint64_t v = 0;
    ASSERT_EQ(ReadDR(id, 8, &v), kOk);
    EXPECT_EQ(v, 0xA7u);
}

// Bit i moves to bit n - 1 - i: in 0b1101 the ones at 0, 2 and 3 land at 3, 1 and 0, giving
// 0b1011. Widths 0 and 32 are the ends of the range, where shifting a 32-bit word by its full
// width would be undefined.
TEST(ScanHelpers, ReverseBits) {
    EXPECT_EQ(ReverseBits(0b0001, 4), 0b1000u);
    EXPECT_EQ(ReverseBits(0b1101, 4), 0b1011u);
    EXPECT_EQ(ReverseBits(0xF0, 4), 0u) << "bits above n are dropped";
    EXPECT_EQ(ReverseBits(1, 32), 0x80000000u);
    EXPECT_EQ(ReverseBits(0x12345678, 0), 0u);
}

}  // namespace
}  // namespace enginetest
