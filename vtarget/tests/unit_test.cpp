// The virtual interface unit driven through the kernel-driver calls with ring batches, on two- and
// three-TAP boards.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "vtarget/devices.h"
#include "vtarget/tests/ring_helper.h"

namespace vtarget::testing {
namespace {

// Position 0 (TDI side) is "core" = index 1; "part" is index 0, nearest TDO.
// IR image of the chain: part's 5 bits first (bits 0-4), then core's 4 bits (bits 5-8).
constexpr const char* kTwoTapBoard = R"(
unit model=0x85 fpga=9 driver=25 caps=0x10 ports=0,0x278,0
tap name=core irlen=4 idcode=0x1C0DE0A1 idcode_ir=14 scan_n=2 scsr=4
device kind=register
reg ir=12 chain=1 length=33 name=c1
reg ir=12 chain=2 length=38 name=c2
reg ir=5 length=8 name=d8 capture=0xA5
tap name=part irlen=5 idcode=0x2B0B0E53
device kind=register
reg ir=3 length=40 name=w40 value=0x123456789A
)";

constexpr const char* kThreeTapBoard = R"(
tap name=first irlen=4 idcode=0x10000001 idcode_ir=14
device kind=register
reg ir=5 length=8 name=d8
tap name=nobody irlen=3
tap name=last irlen=6 idcode=0x30000003
device kind=boundary
)";

constexpr uint8_t kCore = 1;  // indices in the two-TAP board
constexpr uint8_t kPart = 0;

class UnitTest : public BoardFixture {
protected:
    RegisterDevice& Dev(size_t index) {
        return *system_.WithBoard(
            [&](Board& b, InterfaceUnit&) { return static_cast<RegisterDevice*>(b.chain.TapAt(index).DeviceAt(0)); });
    }
    uint64_t RegValue(size_t index, const char* name) {
        return system_.WithBoard([&](Board& b, InterfaceUnit&) {
            auto* d = static_cast<RegisterDevice*>(b.chain.TapAt(index).DeviceAt(0));
            return d->Find(name)->Read();
        });
    }
    void SetRegValue(size_t index, const char* name, uint64_t v) {
        system_.WithBoard([&](Board& b, InterfaceUnit&) {
            auto* d = static_cast<RegisterDevice*>(b.chain.TapAt(index).DeviceAt(0));
            d->Find(name)->Write(v);
        });
    }

    // nTRST pulse, then Test-Logic-Reset -> Run-Test/Idle -> Select-DR-Scan.
    void Park() {
        Ring r;
        r.Start();
        r.Cmd(0x01);
        r.Cmd(0x00);
        r.Clocks(2, 0b10, 0);
        Run(r);
        for (size_t i = 0; i < system_.TapCount(); ++i) ASSERT_EQ(system_.StateOfTap(i), TapState::SelectDRScan);
    }

    // Loads the two-TAP IR image with a short IR shift ending in Select-DR-Scan.
    void LoadIR(uint8_t core, uint8_t part) {
        Ring r;
        r.Start();
        r.Write16(0x50 + 8, static_cast<uint16_t>(part | core << 5));
        Run(r);
    }

    void SetScan(uint8_t length, uint8_t offset, uint8_t mode, uint64_t mask) {
        Ring r;
        r.Start();
        r.Write8(0xBA, length);
        r.Write8(0xBB, offset);
        r.Write8(0xBC, mode);
        r.Write40(0xB7, mask);
        Run(r);
    }
};

// ---- Driver calls --------------------------------------------------------------------------

TEST_F(UnitTest, UnitInformationPortTableAndIdentity) {
    Load(kTwoTapBoard);
    uint8_t info[kUnitInfoBytes];
    ASSERT_EQ(driver_->GetUnitInfo(info), 0);
    EXPECT_EQ(info[0] | info[1] << 8, 5);
    EXPECT_EQ(info[11], 25);
    EXPECT_EQ(info[12], 0x10);
    uint8_t ports[kPortTableBytes];
    ASSERT_EQ(driver_->GetPortTable(ports), 0);
    const std::vector<uint8_t> expected{0, 0, 0, 0, 0x78, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(ports, ports + 12), expected);

    // Right after a port select the timing registers read the model byte and FPGA revision.
    EXPECT_EQ(Read(0x98), 0x85u);
    EXPECT_EQ(Read(0x99), 9u);
    ring_.Start();
    ring_.Write8(0xB8, 0x55);
    ring_.Write8(0xB9, 0xAA);
    const uint8_t a = ring_.Read8(0x98), b = ring_.Read8(0x99);
    Run(ring_);
    EXPECT_EQ(ring_.Data(a, 1), 0x55u);
    EXPECT_EQ(ring_.Data(b, 1), 0xAAu);
    // Selecting the port again re-initialises the unit.
    ASSERT_EQ(driver_->SelectPort(1, 1), 0);
    EXPECT_EQ(Read(0x98), 0x85u);
    EXPECT_EQ(Read(0x99), 9u);
    // The 40-bit test register reads back what was written.
    ring_.Start();
    ring_.Write40(0xBF, 0x12345678);
    const uint8_t t = ring_.Read40(0x9F);
    Run(ring_);
    EXPECT_EQ(ring_.Data(t), 0x12345678u);
}

TEST_F(UnitTest, SelectPortChecksPortAndMode) {
    struct Case {
        uint32_t port, mode;
        int result;
    };
    Load(kTwoTapBoard);  // ports 0, 0x278, 0; ECP-capable
    for (const Case& c : {Case{0, 2, ENXIO}, Case{2, 2, ENXIO}, Case{7, 1, ENXIO}, Case{1, 3, EINVAL},
                          Case{1, 0, EINVAL}, Case{1, 1, 0}, Case{1, 2, 0}, Case{1, 4, 0}})
        EXPECT_EQ(driver_->SelectPort(c.port, c.mode), c.result) << c.port << "/" << c.mode;

    Load("unit caps=0x20\ntap irlen=4\n");
    EXPECT_EQ(driver_->SelectPort(0, 4), EINVAL);  // no ECP on this port
    EXPECT_EQ(driver_->SelectPort(0, 2), 0);
}

TEST_F(UnitTest, HandleLifecycleAndFailureHooks) {
    Load(kTwoTapBoard);
    std::unique_ptr<KernelDriver> second;
    EXPECT_EQ(system_.OpenDriver(second), EBUSY);

    // A failed batch runs nothing; the next one runs again.
    system_.FailNextBatch();
    ring_.Start();
    ring_.Cmd(0x0D);
    EXPECT_EQ(ring_.Run(*driver_), EIO);
    EXPECT_FALSE(system_.OutputBit(1));
    EXPECT_EQ(ring_.Run(*driver_), 0);
    EXPECT_TRUE(system_.OutputBit(1));

    // An unknown opcode stops the batch after the entries before it.
    ring_.Start();
    ring_.Cmd(0x0F);
    ring_.Add(0x55, 0x0C);
    ring_.Cmd(0x0C);
    EXPECT_EQ(ring_.Run(*driver_), EINVAL);
    EXPECT_TRUE(system_.OutputBit(2));
    EXPECT_TRUE(system_.OutputBit(1));

    EXPECT_EQ(driver_->Close(), 0);
    uint8_t info[kUnitInfoBytes];
    EXPECT_EQ(driver_->GetUnitInfo(info), EBADF);
    EXPECT_EQ(ring_.Run(*driver_), EBADF);
    EXPECT_EQ(driver_->Close(), EBADF);
    // A closed handle no longer holds the device, even before it is destroyed.
    ASSERT_EQ(system_.OpenDriver(second), 0);
    EXPECT_EQ(driver_->SelectPort(1, 2), EBADF);
    second.reset();
    driver_.reset();

    system_.FailNextOpen(EACCES);
    EXPECT_EQ(system_.OpenDriver(driver_), EACCES);
    system_.SetUnitAttached(false);
    EXPECT_EQ(system_.OpenDriver(driver_), ENODEV);
    system_.SetUnitAttached(true);
    ASSERT_EQ(system_.OpenDriver(driver_), 0);
    // No port selected yet: batches are refused.
    EXPECT_EQ(ring_.Run(*driver_), ENXIO);
}

// ---- Ring handling -------------------------------------------------------------------------

TEST_F(UnitTest, BatchWrapsAroundTheRingAndFillsReadEntries) {
    Load(kTwoTapBoard);
    ring_.Start(250);
    ring_.Write40(0xBF, 0xAB12345678);
    std::vector<uint8_t> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(ring_.Read40(0x9F));
    reads.push_back(ring_.Add(kOpRead40Deferred, 0x9F));
    reads.push_back(ring_.Add(kOpRead8Deferred, 0x9B));  // (3, 3) offset register
    ring_.Write8(0xBC, 0x09);
    const uint8_t mode = ring_.Read8(0x9C);
    ring_.Entry(reads[4])[7] = 3;  // the shift of a deferred read is the worker's business
    Run(ring_);
    EXPECT_EQ(reads[0], 251);
    EXPECT_EQ(mode, 2);  // wrapped past slot 255
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ring_.Data(reads[i]), 0xAB12345678u) << i;
    EXPECT_EQ(ring_.Entry(reads[4])[7], 3);
    EXPECT_EQ(ring_.Data(reads[5], 1), 0u);
    EXPECT_EQ(ring_.Data(mode, 1), 0x09u);
}

// ---- Chain access --------------------------------------------------------------------------

TEST_F(UnitTest, IdcodesThroughReadBackClocksComeOutInChainOrder) {
    Load(kThreeTapBoard);
    Park();
    // Capture-DR, then one read-back clock per bit: index 0 ("last") first, then the bypass bit of
    // "nobody", then "first".
    ring_.Start();
    ring_.Cmd(0x28);
    std::vector<uint8_t> slots;
    for (int i = 0; i < 65; ++i) slots.push_back(ring_.Read8(0x2C));
    Run(ring_);
    auto bits = [&](int from, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{ring_.Data(slots[from + i], 1) & 1u} << i;
        return v;
    };
    EXPECT_EQ(bits(0, 32), 0x30000003u);
    EXPECT_EQ(bits(32, 1), 0u);  // no IDCODE: the 1-bit bypass register
    EXPECT_EQ(bits(33, 32), 0x10000001u);
    EXPECT_EQ(system_.TckCount(0), system_.TckCount(2));
}

TEST_F(UnitTest, ShortShiftsEndWhereTheCommandSays) {
    struct Case {
        uint8_t command;
        TapState end;
    };
    Load(kTwoTapBoard);
    for (const Case& c : {Case{0x40 + 8, TapState::RunTestIdle}, Case{0x50 + 8, TapState::SelectDRScan}}) {
        Park();
        ring_.Start();
        ring_.Write16(c.command, static_cast<uint16_t>(3 | 5 << 5));  // part: w40, core: d8
        Run(ring_);
        EXPECT_EQ(system_.StateOfTap(kPart), c.end);
        EXPECT_EQ(system_.StateOfTap(kCore), c.end);
        EXPECT_EQ(system_.InstructionOfTap(kPart), 3u);
        EXPECT_EQ(system_.InstructionOfTap(kCore), 5u);
    }
    for (const Case& c : {Case{0x60 + 8, TapState::RunTestIdle}, Case{0x70 + 8, TapState::SelectDRScan}}) {
        Park();
        LoadIR(5, 0x1F);  // core: d8, part: BYPASS -> a 9-bit DR path, part's bypass bit first
        ring_.Start();
        ring_.Write16(c.command, static_cast<uint16_t>(0x3C << 1));
        Run(ring_);
        EXPECT_EQ(system_.StateOfTap(kCore), c.end);
        EXPECT_EQ(RegValue(kCore, "d8"), 0x3Cu);
    }
    // Up to 8 bits take one data byte.
    Park();
    LoadIR(0xF, 0x1F);
    ring_.Start();
    ring_.Write8(0x70 + 1, 0x3);  // a 2-bit DR shift through both bypass bits
    Run(ring_);
    EXPECT_EQ(system_.StateOfTap(kCore), TapState::SelectDRScan);
}

TEST_F(UnitTest, WindowedScansWriteOnlyMaskedWindowBits) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint64_t mask;
        uint64_t tdi;
        uint64_t after;
    };
    const uint64_t initial = 0x123456789A;
    const Case cases[] = {
        {"no-write mode bit", 0x09, 0xFFFFFFFFFF, 0, initial},
        {"mask clear", 0x01, 0, 0, initial},
        {"low byte only", 0x01, 0xFF, 0x55, 0x1234567855},
        {"whole window", 0x01, 0xFFFFFFFFFF, 0xFEDCBA9876, 0xFEDCBA9876},
    };
    Load(kTwoTapBoard);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetRegValue(kPart, "w40", initial);
        Park();
        LoadIR(0xF, 3);  // part: w40 (index 0, window at 0); core: BYPASS
        SetScan(41, 0, c.mode, c.mask);
        ring_.Start();
        ring_.Write40(0xA7, c.tdi);
        const uint8_t s = ring_.Read40(0xC7);  // scan, then read the TDO window
        Run(ring_);
        EXPECT_EQ(ring_.Data(s), initial);
        EXPECT_EQ(RegValue(kPart, "w40"), c.after);
        EXPECT_EQ(system_.StateOfTap(kPart), TapState::SelectDRScan);
    }

    // A window at offset 1 over core's 8-bit register: the capture value comes back, the bits of
    // the window past the end of the 9-bit path read 0, and a read-only scan leaves the register
    // holding what it captured.
    Park();
    LoadIR(5, 0x1F);
    SetScan(9, 1, 0x09, 0xFFFFFFFFFF);
    EXPECT_EQ(Read(0xC7, true), 0xA5u);
    EXPECT_EQ(RegValue(kCore, "d8"), 0xA5u);
    // The byte registers of the TDO window.
    EXPECT_EQ(Read(0x80), 0xA5u);
    EXPECT_EQ(Read(0x81), 0u);
}

TEST_F(UnitTest, LoadThenScanWritesAByteRegisterIntoTheWindow) {
    Load(kTwoTapBoard);
    SetRegValue(kPart, "w40", 0);
    Park();
    LoadIR(0xF, 3);
    SetScan(41, 0, 0x01, 0xFFFFFFFFFF);
    ring_.Start();
    ring_.Write40(0xA7, 0x1100000000);
    ring_.Write8(0xE2, 0x77);  // byte 2, kind 1: load it, then scan the whole latch
    Run(ring_);
    EXPECT_EQ(RegValue(kPart, "w40"), 0x1100770000u);
}

TEST_F(UnitTest, BankOneIsTheDataRegisterBitReversed) {
    Load(kTwoTapBoard);
    Park();
    LoadIR(0xF, 3);
    SetScan(41, 0, 0x01, 0xFFFFFFFFFF);
    ring_.Start();
    ring_.Write40(0xEF, 0x1);  // bank 1, kind 1: bit 0 of the value lands on bit 39 of the window
    Run(ring_);
    EXPECT_EQ(RegValue(kPart, "w40"), uint64_t{1} << 39);

    SetRegValue(kPart, "w40", 0x00000000F1);
    EXPECT_EQ(Read(0xCF, true), Reverse40(0xF1));
    EXPECT_EQ(Reverse40(0xF1), 0x8F00000000u);
    EXPECT_EQ(Read(0x8C), 0x8Fu);  // bank 1, byte register 4 = reversed bits 39-32

    // A byte write in bank 1 addresses the reversed view.
    ring_.Start();
    ring_.Write40(0xA7, 0);
    ring_.Write8(0xA8, 0x01);  // (1, 0): reversed bit 0 = latch bit 39
    Run(ring_);
    EXPECT_EQ(system_.WithBoard([](Board&, InterfaceUnit& u) { return u.TdiLatch(); }), uint64_t{1} << 39);
}

TEST_F(UnitTest, KindTwoAddsOneRunTestIdleClock) {
    struct Case {
        uint8_t command;
        uint8_t mode;
        TapState end;
        uint64_t rtiClocks;
    };
    Load(kTwoTapBoard);
    for (const Case& c : {Case{0xC7, 0x08, TapState::RunTestIdle, 0}, Case{0xC7, 0x09, TapState::SelectDRScan, 0},
                          Case{0xD7, 0x08, TapState::SelectDRScan, 1}, Case{0xD7, 0x09, TapState::SelectDRScan, 1},
                          Case{0xF7, 0x00, TapState::SelectDRScan, 1}}) {
        SCOPED_TRACE(c.command);
        Park();
        LoadIR(5, 0x1F);
        SetScan(9, 1, c.mode, 0);
        const uint64_t before = Dev(kCore).RunTestIdleClocks();
        const uint64_t updates = Dev(kCore).Updates();
        ring_.Start();
        ring_.Add(c.command >= 0xE0 ? kOpWrite40 : kOpRead40, c.command);
        Run(ring_);
        EXPECT_EQ(system_.StateOfTap(kCore), c.end);
        EXPECT_EQ(Dev(kCore).RunTestIdleClocks() - before, c.rtiClocks);
        EXPECT_EQ(Dev(kCore).Updates() - updates, 1u);
    }
}

TEST_F(UnitTest, ParameterSetsKeepTheirOwnLengthOffsetModeAndMask) {
    Load(kTwoTapBoard);
    SetScan(10, 1, 0x01, 0x00000000FF);
    ring_.Start();
    ring_.Cmd(0x11);
    Run(ring_);
    SetScan(20, 2, 0x08, 0xFF00000000);
    EXPECT_EQ(Read(0x9A), 20u);
    ring_.Start();
    ring_.Cmd(0x10);
    ring_.Cmd(0x0B);  // adaptive clocking shows in bit 7 of the mode register
    Run(ring_);
    EXPECT_EQ(Read(0x9A), 10u);
    EXPECT_EQ(Read(0x9B), 1u);
    EXPECT_EQ(Read(0x9C), 0x81u);
    EXPECT_EQ(Read(0x97, true), 0xFFu);
    EXPECT_EQ(Read(0x90), 0xFFu);  // mask byte register 0
    EXPECT_TRUE(system_.AdaptiveClocking());
    ring_.Start();
    ring_.Cmd(0x0A);
    Run(ring_);
    EXPECT_EQ(Read(0x9C), 0x01u);
}

TEST_F(UnitTest, PollingScanRepeatsUntilMatchOrSkipsToTheMarker) {
    struct Case {
        const char* what;
        uint8_t mask, expect;
        uint16_t tries;
        bool failed;
        uint64_t scans;
    };
    // d8 captures 0xA5; each try is one 9-bit scan of 13 TCKs (mode bit 0 set).
    const Case cases[] = {
        {"match at once", 0xF0, 0xA0, 10, false, 1},
        {"never matches", 0xFF, 0x00, 3, true, 3},
        {"no tries", 0x00, 0x00, 0, true, 0},
    };
    Load(kTwoTapBoard);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Park();
        LoadIR(5, 0x1F);
        SetScan(9, 1, 0x09, 0);
        ring_.Start();
        ring_.Cmd(0x0C);
        ring_.Cmd(0x0E);
        ring_.Write40(0xBF, 0);
        const uint64_t tcks = system_.TckCount(kCore);
        const uint8_t poll = ring_.Poll(0xC0, c.mask, c.expect, c.tries);
        ring_.Cmd(0x0D);         // skipped after a failed poll
        ring_.Write40(0xBF, 7);  // skipped
        ring_.Marker();
        const uint8_t after = ring_.Read40(0x9F);  // runs in any case
        ring_.Cmd(0x0F);
        Run(ring_);
        EXPECT_EQ(ring_.Entry(poll)[2], c.failed ? 1 : 0);
        EXPECT_EQ(system_.TckCount(kCore) - tcks, 13 * c.scans);
        EXPECT_EQ(system_.OutputBit(1), !c.failed);
        EXPECT_EQ(ring_.Data(after), c.failed ? 0u : 7u);
        EXPECT_TRUE(system_.OutputBit(2));
    }
}

// ---- Status, resets, user bits -------------------------------------------------------------

TEST_F(UnitTest, StatusByteLatchesPowerAndResetEvents) {
    Load(kTwoTapBoard);
    auto status = [&] { return static_cast<uint8_t>(Read(0x24)); };
    auto command = [&](uint8_t c) {
        Ring r;
        r.Start();
        r.Cmd(c);
        Run(r);
    };
    EXPECT_EQ(status(), 0x00);

    system_.SetTargetPower(false);
    EXPECT_EQ(status(), kStatusPowerOff | kStatusPowerWasOff);
    command(0x08);  // acknowledged while still off: the latch stays
    EXPECT_EQ(status(), kStatusPowerOff | kStatusPowerWasOff);
    system_.SetTargetPower(true);
    EXPECT_EQ(status(), kStatusPowerWasOff);
    command(0x08);
    EXPECT_EQ(status(), 0x00);
    system_.SetPowerWasOff();
    EXPECT_EQ(status(), kStatusPowerWasOff);
    command(0x08);

    const uint64_t resets = Dev(kCore).SystemResets();
    system_.PulseExternalReset();
    EXPECT_EQ(Dev(kCore).SystemResets(), resets + 1);
    EXPECT_EQ(status(), kStatusResetSeen);
    command(0x09);  // a window reset's follow-up acknowledges nothing
    EXPECT_EQ(status(), kStatusResetSeen);
    command(0x08);
    EXPECT_EQ(status(), 0x00);

    system_.HoldExternalReset(true);
    EXPECT_EQ(status(), kStatusResetSeen | kStatusResetAsserted);
    command(0x08);
    EXPECT_EQ(status(), kStatusResetSeen | kStatusResetAsserted);
    system_.HoldExternalReset(false);
    EXPECT_EQ(status(), kStatusResetSeen);
    command(0x08);

    // The unit's own nSRST resets the cores' registers and latches as well.
    SetRegValue(kPart, "w40", 1);
    command(0x02);
    EXPECT_EQ(status(), kStatusResetSeen | kStatusResetAsserted);
    EXPECT_EQ(RegValue(kPart, "w40"), 0x123456789Au);
    command(0x00);
    command(0x08);
    EXPECT_EQ(status(), 0x00);

    system_.SetInputBits(true, false);
    EXPECT_EQ(status(), kStatusInput1);
    system_.SetInputBits(false, true);
    EXPECT_EQ(status(), kStatusInput2);
    system_.SetInputBits(false, false);
    system_.SetOutputLoopback(true);
    command(0x0F);
    EXPECT_EQ(status(), kStatusInput2);
    command(0x0D);
    EXPECT_EQ(status(), kStatusInput1 | kStatusInput2);
}

TEST_F(UnitTest, ReturnClockShowsAfterATck) {
    Load(kTwoTapBoard);
    system_.SetReturnClock(true);
    EXPECT_EQ(Read(0x24) & kStatusReturnClock, 0u);
    EXPECT_EQ(Read(0x2E) & 0x80, 0x80u);  // the read-back clock's second line
    EXPECT_EQ(Read(0x24) & kStatusReturnClock, kStatusReturnClock);
    system_.SetReturnClock(false);
    ring_.Start();
    ring_.Cmd(0x2A);
    Run(ring_);
    EXPECT_EQ(Read(0x24) & kStatusReturnClock, 0u);
    // A board can say the target answers from the start.
    Load("unit return_clock=yes\ntap irlen=4\n");
    EXPECT_EQ(Read(0x2E) & 0x80, 0x80u);
}

TEST_F(UnitTest, TestResetHoldsEveryTapInTestLogicResetWithIdcodeSelected) {
    Load(kTwoTapBoard);
    Park();
    LoadIR(5, 3);
    ring_.Start();
    ring_.Cmd(0x01);
    ring_.Clocks(3, 0, 0);  // TMS 0 would leave Test-Logic-Reset, but nTRST holds it
    Run(ring_);
    for (uint8_t t : {kCore, kPart}) EXPECT_EQ(system_.StateOfTap(t), TapState::TestLogicReset);
    EXPECT_EQ(system_.InstructionOfTap(kCore), 14u);
    EXPECT_EQ(system_.InstructionOfTap(kPart), 30u);  // IDCODE defaults to all ones but bit 0
    ring_.Start();
    ring_.Cmd(0x00);
    ring_.Clocks(1, 0, 0);
    Run(ring_);
    EXPECT_EQ(system_.StateOfTap(kCore), TapState::RunTestIdle);
}

TEST_F(UnitTest, UnpoweredTargetIgnoresClocksAndComesUpReset) {
    Load(kTwoTapBoard);
    Park();
    LoadIR(5, 3);
    system_.SetTargetPower(false);
    const uint64_t tcks = system_.TckCount(kCore);
    EXPECT_EQ(Read(0x2D) & 1, 0u);  // TDO reads 0 from a dead chain
    EXPECT_EQ(system_.TckCount(kCore), tcks);
    EXPECT_EQ(system_.StateOfTap(kCore), TapState::SelectDRScan);
    system_.SetTargetPower(true);
    EXPECT_EQ(system_.StateOfTap(kCore), TapState::TestLogicReset);
    EXPECT_EQ(system_.InstructionOfTap(kCore), 14u);
    EXPECT_EQ(RegValue(kPart, "w40"), 0x123456789Au);
}

TEST_F(UnitTest, UserOutputBits) {
    Load(kTwoTapBoard);
    struct Case {
        uint8_t command;
        bool bit1, bit2;
    };
    for (const Case& c :
         {Case{0x0D, true, false}, Case{0x0F, true, true}, Case{0x0C, false, true}, Case{0x0E, false, false}}) {
        ring_.Start();
        ring_.Cmd(c.command);
        Run(ring_);
        EXPECT_EQ(system_.OutputBit(1), c.bit1) << int(c.command);
        EXPECT_EQ(system_.OutputBit(2), c.bit2) << int(c.command);
    }
}

TEST_F(UnitTest, ScanChainSelectThroughTheUnit) {
    Load(kTwoTapBoard);
    Park();
    LoadIR(2, 0x1F);  // core: SCAN_N
    ring_.Start();
    ring_.Write16(0x70 + 4, static_cast<uint16_t>(2 << 1));  // 5-bit path: part's bypass, then chain 2
    Run(ring_);
    EXPECT_EQ(system_.ScanChainOfTap(kCore), 2u);
    LoadIR(12, 0x1F);  // INTEST now reaches chain 2 (38 bits)
    SetScan(39, 1, 0x09, 0);
    SetRegValue(kCore, "c2", 0x2ABCDEF012);
    EXPECT_EQ(Read(0xC7, true), 0x2ABCDEF012u);
}

}  // namespace
}  // namespace vtarget::testing
