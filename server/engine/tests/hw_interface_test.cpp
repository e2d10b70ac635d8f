// Interface-unit command layer: the bytes it sends, port and mode detection, identification.
#include <gtest/gtest.h>

#include <cerrno>

#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/ring.h"
#include "server/engine/tests/fake_driver.h"

namespace {

using namespace engine;
using enginetest::FakeUnit;
using enginetest::SentCommand;

// Fixture for tests that run against a FakeUnit instead of real hardware. The member order
// matters: `reset` is built from `eng`, so it must be declared after it and is destroyed before
// it.
class HwTest : public ::testing::Test {
protected:
    void SetUp() override {
        unit = std::make_shared<FakeUnit>();
        // The fake goes in before any test opens a port, so the open calls in the tests reach it
        // and not a real driver.
        unit->Install(eng);
        // Each test body runs inside the hardware section. TearDown releases every level, not just
        // this one, so a test that stops at a failed ASSERT leaves nothing held.
        EnterLeaveHWSection(eng, 1, "test");
        // The detection cases that expect kModeECP depend on this flag being on.
        HW_SetECPPlatform(eng, true);
    }
    void TearDown() override { ReleaseHWSectionCompletely(eng); }
    // Opens port 1 in byte mode, then flushes and forgets whatever the opening sent, so that
    // Sent() starts with the test's own first command. A failed ASSERT here returns only from this
    // helper; the calling test goes on.
    void Open() {
        ASSERT_EQ(HW_OpenPort(eng, 1, kModeByte), HwError::kOk);
        ASSERT_TRUE(Ring_Flush(eng));
        unit->ClearSent();
    }
    Engine eng;
    enginetest::DriverOpenerReset reset{eng};
    std::shared_ptr<FakeUnit> unit;
};

// One table row: `call` issues the operation and returns its interface code, `expected` lists the
// commands in sending order as opcode, command byte and data.
struct Encoding {
    const char* what;
    std::function<uint32_t()> call;
    std::vector<SentCommand> expected;
};

// The command bytes can be worked out from the arguments. Shifts: 0x40, plus 0x20 for DR, plus
// 0x10 for Select-DR, plus length minus 1, so 9 DR bits give 0x60 + 0x10 + 8 = 0x78. Clocks: 0x28
// plus twice the first pattern's bit plus the second's, lowest bit first, giving 0x2A, 0x29, 0x29.
// Register writes: bank times 8 plus register on top of 0xE0 for kind 1 or 0xF0 for kind 2, so
// 0xF0 + 8 + 2 = 0xFA. The byte register keeps only the low 8 bits of 0x1FF.
TEST_F(HwTest, EncodesCommandBytes) {
    const std::vector<Encoding> cases = {
        {"9-bit DR shift to Select-DR", [&] { return HW_ShiftDRShort(eng, 9, 1, 0x1FF); }, {{0x03, 0x78, 0x1FF}}},
        {"8-bit IR shift to Run-Test/Idle", [&] { return HW_ShiftIRShort(eng, 8, 0, 0xA5); }, {{0x02, 0x47, 0xA5}}},
        {"1-bit IR shift to Select-DR", [&] { return HW_ShiftIRShort(eng, 1, 1, 1); }, {{0x02, 0x50, 1}}},
        {"clock sequence",
         [&] { return HW_ClockSequence(eng, 3, 0b001, 0b110); },
         {{0x01, 0x2A, 0}, {0x01, 0x29, 0}, {0x01, 0x29, 0}}},
        {"write register 7 bank 0 kind 1",
         [&] { return HW_WriteRegisterValue(eng, 7, 0, kKindScan, 0xAB12345678ull); },
         {{0x04, 0xE7, 0xAB12345678ull}}},
        {"write byte register kind 2",
         [&] { return HW_WriteRegisterValue(eng, 2, 1, kKindClock, 0x1FF); },
         {{0x02, 0xFA, 0xFF}}},
        {"output bits",
         [&] {
             // Two statements fix the order: the operands of | may be evaluated in either order,
             // and the table expects 0x0D before 0x0E.
             uint32_t rc = HW_SetOutputBit1(eng, 1);
             return rc | HW_SetOutputBit2(eng, 0);
         },
         {{0x01, 0x0D, 0}, {0x01, 0x0E, 0}}},
        {"reset lines with command 9",
         [&] { return HW_ResetLinesCommand9(eng, 3); },
         {{0x01, 0x03, 0}, {0x01, 0x09, 0}}},
        {"polling scan",
         [&] { return HW_QueueScan(eng, 7, 1, 0x11, 0x22, 1, 2, 3, 0xBEEF); },
         {{0x20, 0xCF, 0xBEEF002211ull}}},
    };
    for (const Encoding& c : cases) {
        Open();
        EXPECT_EQ(c.call(), HwCode(HwError::kOk)) << c.what;
        // Commands can still be waiting in the ring after the call returns, so they are flushed
        // before the fake's record is read.
        ASSERT_TRUE(Ring_Flush(eng));
        auto sent = unit->Sent();
        // The size must stop the test on a mismatch, because the loop below indexes `expected` by
        // the position in `sent`.
        ASSERT_EQ(sent.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].opcode, c.expected[i].opcode) << c.what << " #" << i;
            EXPECT_EQ(sent[i].command, c.expected[i].command) << c.what << " #" << i;
            EXPECT_EQ(sent[i].data, c.expected[i].data) << c.what << " #" << i;
        }
    }
}

TEST_F(HwTest, ReadRegisterKindsAndShift) {
    Open();
    ASSERT_EQ(HW_WriteRegisterValue(eng, 7, 3, kKindPlain, 0x1122334455ull), HwCode(HwError::kOk));
    uint64_t v = 0;
    // The last argument shifts the 40-bit value right: 0x1122334455 shifted by 8 loses its low
    // byte and leaves 0x11223344.
    ASSERT_EQ(HW_ReadRegister(eng, 7, 3, kKindPlain, &v, 8), HwCode(HwError::kOk));
    EXPECT_EQ(v, 0x11223344ull);
    unit->ClearSent();
    ASSERT_EQ(HW_ReadRegister(eng, 7, 1, kKindScan, &v, 8), HwCode(HwError::kOk));
    // A scan read uses 0xC0 plus bank times 8 plus register: 0xC0 + 8 + 7 = 0xCF.
    EXPECT_EQ(unit->Sent().back().command, 0xCF);
    EXPECT_EQ(unit->Sent().back().opcode, 0x13);

    unit->ClearSent();
    EXPECT_EQ(HW_ReadRegister(eng, 0, 3, 3, &v, 0), HwCode(HwError::kBadKind));
    EXPECT_EQ(HW_WriteRegisterValue(eng, 0, 3, 7, 0), HwCode(HwError::kBadKind));
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_TRUE(unit->Sent().empty()) << "a bad kind queues nothing";

    // Deferred kinds land in the scan-option destination.
    uint8_t dest[5] = {};
    HW_SetScanOption(eng, dest);
    // A deferred read takes no value pointer. Its five bytes are checked only after HW_Flush,
    // lowest byte first, so 0x1122334455 puts 0x55 in dest[0] and 0x11 in dest[4].
    ASSERT_EQ(HW_ReadRegister(eng, 7, 3, kKindDeferred | kKindPlain, nullptr, 0), HwCode(HwError::kOk));
    ASSERT_EQ(HW_Flush(eng), HwCode(HwError::kOk));
    EXPECT_EQ(dest[0], 0x55);
    EXPECT_EQ(dest[4], 0x11);
    // `dest` is a local array, so the engine must drop the pointer before the test returns.
    HW_SetScanOption(eng, nullptr);
}

TEST_F(HwTest, ClockSequenceReadCollectsTdoAndSecondLine) {
    Open();
    unit->PushTdoBits(0b1011, 4);
    // `line2` starts nonzero so that the 0 expected below proves the call wrote it.
    uint32_t tdo = 0, line2 = 0xFFFF;
    ASSERT_EQ(HW_ClockSequenceRead(eng, 4, 0b1000, 0b0001, &tdo, &line2), HwCode(HwError::kOk));
    EXPECT_EQ(tdo, 0b1011u);
    EXPECT_EQ(line2, 0u);
    auto sent = unit->Sent();
    ASSERT_EQ(sent.size(), 4u);
    // The reading form adds 4 to the plain clock command. Clock 0 has bits 0 and 1, giving 0x2C +
    // 1 = 0x2D; clock 3 has bits 1 and 0, giving 0x2C + 2 = 0x2E.
    EXPECT_EQ(sent[0].command, 0x2D);
    EXPECT_EQ(sent[3].command, 0x2E);
    EXPECT_EQ(sent[0].opcode, 0x91);
}

TEST_F(HwTest, AutomaticPortTakesFirstPresentEntry) {
    unit->ports[0] = 0;
    unit->ports[1] = 0x278;
    // Port 0 asks for automatic choice, while SelectedPort() reports a zero-based table index:
    // entry 0 is absent, so index 1 is taken.
    ASSERT_EQ(HW_OpenPort(eng, 0, kModeNibble), HwError::kOk);
    EXPECT_EQ(unit->SelectedPort(), 1u);

    unit->ports[1] = 0;
    EXPECT_EQ(HW_OpenPort(eng, 0, kModeNibble), HwError::kNoPort);
    // The earlier successful open does not survive a failed one.
    EXPECT_FALSE(Driver_IsOpen(eng));
}

// Sets one fault at a time and clears it before the next, so each result belongs to a single
// cause. Versions 23 and 24 sit on either side of the oldest accepted driver.
TEST_F(HwTest, OpenPortFailures) {
    unit->driverVersion = 23;
    EXPECT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kDriverTooOld);
    EXPECT_FALSE(Driver_IsOpen(eng));
    unit->driverVersion = 24;
    unit->selectError = EIO;
    EXPECT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kDriverCall);
    EXPECT_FALSE(Driver_IsOpen(eng));
    unit->selectError = 0;
    unit->unitInfoError = EIO;
    EXPECT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kDriverCall);
    unit->unitInfoError = 0;
    unit->openError = EACCES;
    EXPECT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kNoDriver);
    unit->openError = ENODEV;  // no unit behind the driver
    EXPECT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kNoPort);
}

struct ModeCase {
    const char* what;
    // One bit per mode whose loopback succeeds: 0x7 is all three, 0x1 nibble only.
    uint32_t loopbackModes;
    // 0x10 makes the port eligible for ECP; 0x30, with bit 5 set as well, does not.
    uint8_t portCaps;
    uint32_t force4Bit;
    uint32_t expectedMode;
    HwError expectedResult;
};

TEST_F(HwTest, DetectPortModePicksBestWorkingMode) {
    const ModeCase cases[] = {
        {"all work, ECP eligible", 0x7, 0x10, 0, kModeECP, HwError::kOk},
        {"ECP not eligible", 0x7, 0x30, 0, kModeByte, HwError::kOk},
        {"only nibble works", 0x1, 0x10, 0, kModeNibble, HwError::kOk},
        {"forced four-bit", 0x7, 0x10, 1, kModeNibble, HwError::kOk},
        {"no mode works", 0x0, 0x10, 0, 0, HwError::kNoPort},
    };
    for (const ModeCase& c : cases) {
        unit->loopbackModes = c.loopbackModes;
        unit->portCaps = c.portCaps;
        // Starts at a value that is no expected mode, so the failing case shows that detection
        // writes 0 itself.
        uint32_t mode = 99;
        EXPECT_EQ(HW_DetectPortMode(eng, 1, c.force4Bit, &mode), c.expectedResult) << c.what;
        EXPECT_EQ(mode, c.expectedMode) << c.what;
        EXPECT_EQ(Driver_IsOpen(eng), c.expectedResult == HwError::kOk) << c.what;
        if (c.expectedResult == HwError::kOk) {
            EXPECT_EQ(unit->SelectedMode(), c.expectedMode) << c.what;
        }
        // Closes what a successful detection leaves open, so the next case's Driver_IsOpen check
        // reflects its own detection.
        Driver_Close(eng);
    }
}

// An interface reset (the first open of a connection makes one) opens the port once, in the mode
// detected when the interface was opened, and the session it replaces is freed with its driver
// handle: a server whose debuggers open and close keeps one handle, however often they do.
TEST_F(HwTest, AnInterfaceResetReopensInTheDetectedModeAndFreesWhatItReplaces) {
    unit->loopbackModes = 0x7;
    uint32_t mode = 0;
    ASSERT_EQ(HW_DetectPortMode(eng, 1, 0, &mode), HwError::kOk);
    ASSERT_EQ(mode, kModeECP);
    // Taken after detection, whose own opens must not count towards the resets.
    const int opens = unit->Opens();
    constexpr int kResets = 20;
    for (int i = 0; i < kResets; ++i) ASSERT_EQ(ResetPolyprobe(eng, nullptr, nullptr), kOk) << i;
    EXPECT_EQ(unit->Opens() - opens, kResets) << "one open per reset";
    EXPECT_EQ(unit->SelectedMode(), kModeECP);
    EXPECT_EQ(unit->LiveDrivers(), 1) << "the replaced sessions are kept";

    // A mode that no longer works is detected afresh.
    unit->loopbackModes = 0x1;
    // Selecting ECP now fails, so the remembered mode cannot be reopened, and the loopback mask
    // leaves nibble as the only mode to find.
    unit->selectErrorModes = 1u << kModeECP;
    ASSERT_EQ(ResetPolyprobe(eng, nullptr, nullptr), kOk);
    EXPECT_EQ(unit->SelectedMode(), kModeNibble);
}

TEST_F(HwTest, IdentifyUnitVariantNeedsModelBit7) {
    unit->model = 0x3F;
    ASSERT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kOk);
    EXPECT_EQ(IdentifyUnitVariant(eng), kErrUnknownUnit);
    // 0x85 has bit 7 set, 0x3F does not. The port is opened again so that identification works
    // from the new model value.
    unit->model = 0x85;
    ASSERT_EQ(HW_OpenPort(eng, 1, kModeNibble), HwError::kOk);
    EXPECT_EQ(IdentifyUnitVariant(eng), kOk);
    EXPECT_EQ(UnitName(eng), "Polyprobe");
}

// The numbers a TAPOp caller sees for interface results: these travel on the wire unchanged.
TEST(HwErrorTest, TapOpFromHwOffsetsErrorsAndKeepsOk) {
    struct Case {
        HwError hw;
        TAPOp_Error tapop;
    };
    const Case cases[] = {
        {HwError::kOk, kOk},
        {HwError::kDriverCall, pp::tapop::FromInterfaceError(1)},
        {HwError::kNoPort, kErrTargetPowerOff},
        {HwError::kDriverFailed, kErrInterfaceTimeout},
        {HwError::kDriverTooOld, pp::tapop::FromInterfaceError(21)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TapOpFromHw(c.hw), c.tapop) << HwCode(c.hw);
        // The overload taking a plain code must agree with the one taking the enum.
        EXPECT_EQ(TapOpFromHw(HwCode(c.hw)), c.tapop) << "as a carried code: " << HwCode(c.hw);
    }
    static_assert(kErrTargetPowerOff == kErrTargetPowerOff && kErrInterfaceTimeout == kErrInterfaceTimeout);
}

}  // namespace
