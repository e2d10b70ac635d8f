// Unit tests of the Tarn5 family, the Debugcell registers, the breakpoint units and the trace
// macrocell access against the recording fake of the TAPOp client.
#include <gtest/gtest.h>

#include "agent/drivers/common/krxcom.h"
#include "agent/drivers/tarn3and5/breakunits.h"
#include "agent/drivers/tarn3and5/debugcell_regs.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn5family.h"
#include "agent/drivers/tarn3and5/tests/fixture.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "vtarget/cores/core_profiles.h"

namespace drvtest {
namespace {

constexpr uint32_t kDrW = pp::tapop::kProcTarnAccessDR_W;

// The fake breakpoint block and breakpoint manager: calls are logged as text.
std::vector<std::string> g_log;
// The log entry names unit and register as "unit.register", and the fixed 0x1234 lets a test see
// that the value read here is the one handed back to its caller.
int FakeRead(BPHAL_Block*, uint32_t unit, uint32_t reg, uint32_t* v) {
    g_log.push_back("read " + std::to_string(unit) + "." + std::to_string(reg));
    *v = 0x1234;
    return 0;
}
// The value is logged in decimal, while FakeWpbpWrite logs its value in hexadecimal, so expected
// strings differ between the two: 77 appears here as "=77".
int FakeWrite(BPHAL_Block*, uint32_t unit, uint32_t reg, uint32_t v) {
    g_log.push_back("write " + std::to_string(unit) + "." + std::to_string(reg) + "=" + std::to_string(v));
    return 0;
}
int FakeApply(BPHAL_Block*, uint32_t all) {
    g_log.push_back("apply " + std::to_string(all));
    return 0;
}
// The last argument is not logged, so a test that compares these entries says nothing about it.
int FakeWpbpWrite(WPBP_State*, uint32_t reg, uint32_t v, uint32_t) {
    char t[40];
    std::snprintf(t, sizeof t, "wpbp %u=%X", reg, v);
    g_log.push_back(t);
    return 0;
}
int FakeReapply(WPBP_State*) {
    g_log.push_back("reapply");
    return 0;
}
int FakeLocked(WPBP_State*, uint32_t m) {
    g_log.push_back("locked " + std::to_string(m));
    return 270;  // an agent-level failure comes back less 256
}

// Replaces the breakpoint block and the breakpoint manager with the logging functions above. What
// the driver scans itself is recorded in the fake client, and what it delegates lands in g_log, so
// a test can tell which of the two paths a request took.
class DebugUnitsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The log is a global and outlives each fixture object, so entries of an earlier test
        // would otherwise be compared here.
        g_log.clear();
        Tarn35BreakServices b{};
        b.bphalReadRegister = FakeRead;
        b.bphalWriteRegister = FakeWrite;
        b.bphalApplyBreakpoints = FakeApply;
        b.wpbpWriteStopgateRegister = FakeWpbpWrite;
        b.wpbpReapply = FakeReapply;
        b.wpbpSetLockedPoints = FakeLocked;
        SetTestBreakServices(&b);
    }
    void TearDown() override {
        DriverTest::TearDown();
        SetTestBreakServices(nullptr);
    }
    // The data words and top bytes of a macro run block of 5-byte entries.
    static std::vector<std::pair<uint32_t, uint8_t>> Entries(const Rec* run) {
        // The block arrives as whole 32-bit words, so it can end in padding. Three entries take 15
        // bytes but come as 16, and the repetition count keeps the odd byte from being read as
        // data. The second bound stops the loop when the block is shorter than the count promises.
        std::vector<std::pair<uint32_t, uint8_t>> e;
        for (size_t i = 0; i + 5 <= run->nTimes * 5u && i + 5 <= run->bytes.size(); i += 5)
            e.push_back({LE(&run->bytes[i]), run->bytes[i + 4]});
        return e;
    }
    // The top byte is widened to unsigned before the shift, because a promoted int would have bit
    // 7 of it moved into the sign bit.
    static uint32_t LE(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
};

// Stopgate registers from 8 on belong to the units, eight numbers to a unit. Register 14 is (14 -
// 8) = 6, so unit 0 register 6, and register 20 is 12 = 8 + 4, so unit 1 register 4. Each access
// is followed by an apply.
TEST_F(DebugUnitsTest, StopgateRegistersOfTheUnitsGoThroughTheBreakpointBlock) {
    ASSERT_EQ(Open(), 0);
    // The fakes never look at the block they are given, so a made-up non-null pointer is enough to
    // make the driver take this path.
    S()->common.bphal = reinterpret_cast<BPHAL_Block*>(0x1);
    uint32_t v = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadStopgateRegister(h, 14, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0x1234u);
    const uint32_t w = 77;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteStopgateRegister(h, 20, &w), DriverStatus::kOk);
    EXPECT_EQ(g_log, (std::vector<std::string>{"read 0.6", "apply 0", "write 1.4=77", "apply 0"}));
    g_log.clear();
    fake.Clear();
    // 15 and 23 are the eighth slot of units 0 and 1, which holds no register, and 24 lies past
    // unit 1. The refusal has to come before either path is used, which is why both the log and
    // the scan record must stay empty, and it also has to be kept as the last error.
    for (uint32_t reg : {15u, 23u, 24u}) {
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadStopgateRegister(h, reg, &v), DriverStatus::kUnsupported);
        EXPECT_EQ(Tarn3and5_DADGenOp.WriteStopgateRegister(h, reg, &w), DriverStatus::kUnsupported);
        EXPECT_EQ(DAD_LastError(h), DriverStatus::kUnsupported);
    }
    EXPECT_TRUE(g_log.empty());
    EXPECT_TRUE(fake.calls.empty());
    // Registers 0 to 7 are scanned with the write bit (bit 37) when written.
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteStopgateRegister(h, 2, &w), DriverStatus::kOk);
    auto scans = fake.OfProc(kDrW);
    ASSERT_FALSE(scans.empty());
    EXPECT_EQ(scans.back()->tdi.low, 77u);
    // The high byte carries bits 32 to 39 of the scan, so bit 37 is 0x20 there, and the register
    // number 2 makes it 0x22.
    EXPECT_EQ(scans.back()->tdi.high, 0x22);
}

// The manager is given plain Stopgate numbers: 16, 17 and 19 are registers 0, 1 and 3 of unit 1,
// and 20 is its register 4, the control value. The reapply must come last, after the unit is
// filled in. Entries 3 and 4 are counted but their text is left open.
TEST_F(DebugUnitsTest, BreakOnResetProgramsUnitOneAndClearReleasesTheLocks) {
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.SetBreakOnReset(h), DriverStatus::kOk);
    ASSERT_EQ(g_log.size(), 6u);
    EXPECT_EQ(g_log[0], "wpbp 16=0");
    EXPECT_EQ(g_log[1], "wpbp 17=FFFF0003");
    EXPECT_EQ(g_log[2], "wpbp 19=FFFFFFFF");
    EXPECT_EQ(g_log[5], "reapply");
    g_log.clear();
    EXPECT_EQ(Tarn3and5_DADGenOp.ClearBreakOnReset(h), AsDriverStatus(14));  // the manager's 270, less 256
    ASSERT_EQ(g_log.size(), 2u);
    // rfind with position 0 is a "starts with" test: the register must be 20, while the value
    // written to it is not pinned down.
    EXPECT_EQ(g_log[0].rfind("wpbp 20=", 0), 0u);
    EXPECT_EQ(g_log[1], "locked 0");
}

// Unit records as the breakpoint block hands them over.
struct Records {
    uint32_t w[kUnitRecords * kUnitRecordWords] = {};
    // Sets the value together with both flags the driver looks at, the register's and the unit's.
    // A value stored without its flag counts as unchanged, and a unit flag without a register flag
    // leads to no write.
    void Dirty(uint32_t unit, uint32_t reg, uint32_t value) {
        uint32_t* r = w + unit * kUnitRecordWords;
        r[kUnitValue + reg] = value;
        r[kUnitRegDirty + reg] = 1;
        r[kUnitDirty] = 1;
    }
};

TEST_F(DebugUnitsTest, SetBreaksWrapsTheUnitsInUnitsOffForVersionFour) {
    ASSERT_EQ(Open(4), 0);
    Records rec;
    rec.Dirty(0, 0, 0x8000);
    rec.Dirty(0, 4, 0x100);
    fake.tdoQueue = {ScanData40{0x11, 0}};  // debug control
    ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, 2, 2, 0, rec.w), DriverStatus::kOk);
    auto runs = fake.Runs(tapmacro::kWatchUnitWriteA);
    ASSERT_EQ(runs.size(), 1u);
    auto e = Entries(runs[0]);
    // Each top byte is the write bit 0x20 plus the register number. Register 0 is debug control,
    // first written as 0x11 | 0x20 = 0x31 to switch the units off. Unit 0 then gets its registers
    // 8 (0x28) and 12 (0x2C), and the last entry puts back the 0x11 that was read. Without that
    // read the final write could not restore the other control bits.
    EXPECT_EQ(e,
              (std::vector<std::pair<uint32_t, uint8_t>>{{0x31, 0x20}, {0x8000, 0x28}, {0x100, 0x2C}, {0x11, 0x20}}));
    EXPECT_EQ(runs[0]->deselect, 1);
    // Macro 42 is one window-less write step with data and top byte from each repetition.
    fake.Clear();
    // The record was just emptied, so the single step found below was defined during this call.
    // The two queued answers serve the read-back of unit 0 and of unit 1.
    uint32_t b = 0, a = 0, c = 0;
    fake.tdoQueue = {ScanData40{0xC0, 0}, ScanData40{0xC0, 0}};
    ASSERT_EQ(Tarn3and5_DADGenOp.GetBreakDetails(h, 0, 0, &b, &a, &c), DriverStatus::kOk);
    auto steps = fake.Steps(tapmacro::kWatchUnitWriteA);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]->desc, "TarnTAP_AccessDR_W:345678");
}

TEST_F(DebugUnitsTest, SetBreaksWithNothingDirtyRunsNoMacro) {
    for (uint32_t version : {3u, 4u, 5u}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(Open(version), 0);
        Records rec;
        rec.w[kUnitDirty] = 1;  // a dirty unit without a dirty register
        fake.Clear();
        ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, 2, 2, 0, rec.w), DriverStatus::kOk);
        EXPECT_TRUE(fake.Runs(tapmacro::kWatchUnitWriteA).empty());
        EXPECT_TRUE(fake.OfProc(pp::tapop::kProcTarnAccessDR_RW).empty());  // nor reads debug control
        // The same handle is opened again for the next version, so this version's driver state is
        // finalised and dropped from the handle first.
        Tarn3and5_DADGenOp.Finalise(h);
        h.state = nullptr;
    }
}

// Unit 1 starts at register 16, so 0x30 is its register 0 and 0x34 its control value, register 20.
// Version 3 has no units-off wrapping by debug control. Instead, in both orders, the unit's own
// control value is sent as 0 before register 0 changes, so the unit cannot match on a half-written
// setting.
TEST_F(DebugUnitsTest, SetBreaksVersionThreeOrdersTheControlValue) {
    ASSERT_EQ(Open(3), 0);
    struct Case {
        const char* what;
        uint32_t newControl;
        std::vector<std::pair<uint32_t, uint8_t>> expected;
    } const cases[] = {
        // Disabled by this change: the new control value first, then the others.
        {"disable", 0x000, {{0x000, 0x34}, {0x9000, 0x30}}},
        // Enabled: off first, the others, then the new control value.
        {"enable", 0x100, {{0, 0x34}, {0x9000, 0x30}, {0x100, 0x34}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh set of records for each case keeps the dirty flags of the case before from
        // adding writes.
        Records rec;
        rec.Dirty(1, 0, 0x9000);
        rec.Dirty(1, 4, k.newControl);
        fake.Clear();
        ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, 2, 2, 0, rec.w), DriverStatus::kOk);
        auto runs = fake.Runs(tapmacro::kWatchUnitWriteA);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(Entries(runs[0]), k.expected);
    }
    // Only the control value dirty: no "off" entry.
    Records rec;
    // Nothing else changes between off and on here, so a single write of the new value is enough.
    // Unit 0's control value is register 8 + 4 = 12, hence 0x2C.
    rec.Dirty(0, 4, 0x100);
    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, 2, 2, 0, rec.w), DriverStatus::kOk);
    EXPECT_EQ(Entries(fake.Runs(tapmacro::kWatchUnitWriteA)[0]),
              (std::vector<std::pair<uint32_t, uint8_t>>{{0x100, 0x2C}}));
}

// On this core the address sent to a unit depends on the process ID, so the driver has to know the
// configured core name as well as the register values.
TEST_F(DebugUnitsTest, ProcessIdRelocatesLowAddressesOnTarn318) {
    DriverAgentServices svc{};
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "tarn318");
        *type = '7';
        return 0;
    };
    SetTestAgentServices(&svc);
    ASSERT_EQ(Open(5), 0);
    uint32_t b = 0, a = 0, c = 0;
    fake.tdoQueue = {ScanData40{0xC0, 0}, ScanData40{0xC0, 0}};
    ASSERT_EQ(Tarn3and5_DADGenOp.GetBreakDetails(h, 0, 0, &b, &a, &c), DriverStatus::kOk);
    Records rec;
    rec.Dirty(0, 6, 0x02000000);  // only the process ID changed
    // The address is stored without its dirty flag on purpose. A new process ID alone must make
    // the driver send the address again, because the relocated value 0x1000 + 0x02000000 =
    // 0x02001000 has changed although the stored address has not.
    rec.w[kUnitValue + 0] = 0x1000;
    fake.Clear();
    fake.tdoQueue = {ScanData40{0, 0}};
    ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, 2, 2, 0, rec.w), DriverStatus::kOk);
    auto e = Entries(fake.Runs(tapmacro::kWatchUnitWriteA)[0]);
    // Three entries are expected, and the relocated address is the middle one, written to register
    // 8 of the scan (0x28).
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1], (std::pair<uint32_t, uint8_t>{0x02001000, 0x28}));
}

TEST_F(DebugUnitsTest, CoreWithOneUnitReportsOne) {
    ASSERT_EQ(Open(), 0);
    fake.Clear();
    // Starting at 9 shows that all three results are really written, including the zero.
    uint32_t b = 9, a = 9, c = 9;
    // Unit 0 reads back its 0xC0, unit 1 does not.
    fake.tdoQueue = {ScanData40{0xFFFFFEC0u, 0}, ScanData40{0x00, 0}};
    ASSERT_EQ(Tarn3and5_DADGenOp.GetBreakDetails(h, 0, 0, &b, &a, &c), DriverStatus::kOk);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(c, 0u);
    std::vector<const Rec*> scans;
    // The same call also carries scans of other lengths, so the length picks out the Stopgate
    // accesses.
    for (const Rec* r : fake.OfProc(kDrW))
        if (r->len == S()->stopgateLength) scans.push_back(r);
    ASSERT_GE(scans.size(), 2u);
    EXPECT_EQ(scans[0]->tdi.low, 0xC0u);
    EXPECT_EQ(scans[0]->tdi.high, 0x2C);  // unit 0 control value, write bit
}

// With one unit in the core, record 0 is the core's and the records from 1 on go to the second
// connection through macro B, with a different top byte layout from the core's own scan.
TEST_F(DebugUnitsTest, ExternalUnitsFollowASingleCoreUnit) {
    ASSERT_EQ(Open(5), 0);
    S()->breakUnits = new Tarn35BreakUnitState{};
    // The second connection is only marked as open in the state, with a made-up id. No server call
    // opened it.
    S()->breakUnits->secondOpen = 1;
    S()->breakUnits->secondConnectId = 9;
    Records rec;
    rec.Dirty(1, 0, 0xA000);  // the external unit's first unit (B = 1)
    rec.Dirty(1, 4, 0x1FF);
    rec.Dirty(2, 5, 0x0F);  // its second
    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.SetBreaks(h, 1, 3, 0, rec.w), DriverStatus::kOk);
    // Record 0 is clean, so the core's own units must not be touched, even though other units
    // change in the same call.
    EXPECT_TRUE(fake.Runs(tapmacro::kWatchUnitWriteA).empty());
    auto runs = fake.Runs(tapmacro::kWatchUnitWriteB);
    ASSERT_EQ(runs.size(), 1u);
    // The top byte is write bit 0x80, plus four times the record index, plus a slot. Register 0
    // uses slot 0, register 4 slot 2 and register 5 slot 3, giving 0x84, 0x86 and 0x8B. The record
    // index is used as it stands, without taking off the core's unit.
    EXPECT_EQ(Entries(runs[0]), (std::vector<std::pair<uint32_t, uint8_t>>{
                                    {0xA000, 0x80 | 4 * 1 | 0}, {0x1FF, 0x80 | 4 * 1 | 2}, {0x0F, 0x80 | 4 * 2 | 3}}));
    S()->breakUnits->secondOpen = 0;  // nothing to close on the fake
}

// The trace macrocell has a connection of its own on scan chain 6, and the fake shows its names
// joined as debugger and driver. The second argument of KRXAccessReg is 1 for a read and 0 for a
// write.
TEST_F(DebugUnitsTest, TraceMacrocellRegisters) {
    KRXHandle k{};
    ASSERT_EQ(Tarn3and5_DADGenOp.KRXInitialise(2, nullptr, &img.desc, 0, &k, &TestServices()), DriverStatus::kOk);
    auto open = fake.OfProc(pp::tapop::kProcOpenConnection);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->desc, "Polyprobe_Trace/KRX");
    EXPECT_EQ(open[0]->bytes, std::vector<uint8_t>{6});
    auto ir = fake.OfProc(pp::tapop::kProcTarnAccessIR_nClks);
    ASSERT_EQ(ir.size(), 2u);
    EXPECT_EQ(ir[1]->deselect, 1);
    fake.Clear();
    uint32_t v = 0;
    // Register numbers are seven bits of the scan: 0x85 would reach register 5.
    EXPECT_EQ(Tarn3and5_DADGenOp.KRXAccessReg(k, 1, 0x85, &v), DriverStatus::kIllegalBank);
    EXPECT_TRUE(fake.OfProc(kDrW).empty());
    fake.tdoQueue = {ScanData40{0xCAFE, 0}};
    ASSERT_EQ(Tarn3and5_DADGenOp.KRXAccessReg(k, 1, 0x05, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0xCAFEu);
    auto w = fake.OfProc(kDrW);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->tdi.high, 0x05);  // bit 7 clear for a read
    EXPECT_EQ(w[0]->len, 40);
    fake.Clear();
    v = 0x12345678;
    ASSERT_EQ(Tarn3and5_DADGenOp.KRXAccessReg(k, 0, 3, &v), DriverStatus::kOk);
    w = fake.OfProc(kDrW);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->tdi.low, 0x12345678u);
    // A write sets bit 7 above the register number: 0x80 + 3 = 0x83.
    EXPECT_EQ(w[0]->tdi.high, 0x83);
    EXPECT_EQ(w[0]->deselect, 1);
    // Failures are explained by the interface status.
    struct {
        TAPOp_Error e;
        uint8_t flags;
        int status;
    } const cases[] = {{pp::tapop::kErrInterfaceTimeout, 0x02, 180}, {pp::tapop::kErrNoFreeConnection, 0x02, 6},
                       {pp::tapop::kErrNoFreeConnection, 0x40, 7},   {pp::tapop::kErrNoFreeConnection, 0x01, 31},
                       {pp::tapop::kErrNoFreeConnection, 0x20, 32},  {pp::tapop::kErrNoFreeConnection, 0x00, 101}};
    // Each pass queues one error, which the next data scan uses up. The error code is looked at
    // before the flags: with flags 0x02 a timeout gives 180, but a missing connection gives 6. For
    // the latter the flags pick the status, and 101 is left when none is set.
    for (const auto& c : cases) {
        fake.errors[kDrW] = {c.e};
        fake.ppbFlags = c.flags;
        EXPECT_EQ(Tarn3and5_DADGenOp.KRXAccessReg(k, 0, 3, &v), AsDriverStatus(c.status))
            << pp::tapop::Code(c.e) << " " << int(c.flags);
    }
    // The flags stay in the fake until changed, so they are cleared before the calls that follow.
    fake.ppbFlags = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.KRXFinalise(k), DriverStatus::kOk);
    EXPECT_EQ(Tarn3and5_DADGenOp.KRXAccessReg(KRXHandle{}, 1, 0, &v), DriverStatus::kNotInitialised);
    EXPECT_EQ(Tarn3and5_DADGenOp.KRXFinalise(KRXHandle{}), DriverStatus::kNotInitialised);
}

// The Tarn5 family on the fake.
class Tarn5Test : public DebugUnitsTest {
protected:
    void SetUp() override {
        DebugUnitsTest::SetUp();
        t5 = LoadProfileImage(profile5);
        ASSERT_TRUE(t5.image);
    }
    // Opening reads two scans, answered in this order: the ID code, whose top four bits are the
    // core revision (0x25120F2F gives 2), and a word with 5 in its top four bits. Tests pass
    // another ID code to get another revision.
    int Open5(uint32_t idcode = 0x25120F2F, uint32_t monitor = 0) {
        fake.tdoQueue = {ScanData40{idcode, 0}, ScanData40{5u << 28, 0}};
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        return StatusCode(Tarn3and5_DADGenOp.Initialise(1, nullptr, &t5.desc, '9', &scr, 0, 0, &h, &wpbp, nullptr,
                                                        monitor, &TestServices()));
    }
    // The family context is untyped in the common state, so the cast holds only after Open5, which
    // opens the core with a Tarn5 image.
    Tarn5FamilyContext* F5() { return static_cast<Tarn5FamilyContext*>(S()->common.familyContext); }
    // The debug control writes of the restarts: Stopgate scans with address 0 and the write bit.
    std::vector<uint32_t> ControlWrites() {
        // The full write mask is part of the test, so scans that change just some of the bits are
        // left out. Values come back in the order in which they were written.
        std::vector<uint32_t> v;
        for (const Rec* r : fake.OfProc(kDrW))
            if (r->len == S()->stopgateLength && r->tdi.high == 0x20 && r->mask.low == 0xFFFFFFFFu)
                v.push_back(r->tdi.low);
        return v;
    }
    coreprofiles::CoreProfile profile5 = vcores::Tarn512Profile();
    TestImage t5;
};

// Monitor mode is bit 4, so each control value must keep 0x10. Single step adds bit 3 (0x18), and
// agent code adds bits 0 and 2 (0x15). Losing bit 4 on a restart would silently turn monitor mode
// off.
TEST_F(Tarn5Test, RestartWritesDebugControlKeepingMonitorMode) {
    ASSERT_EQ(Open5(0x25120F2F, 1), 0);
    EXPECT_EQ(F5()->coreRevision, 2u);
    S()->saved[tarn35::kIdxCPSR] = 0xD3;  // Tarn state
    struct {
        uint32_t step;
        uint32_t control;
        uint8_t macro;
    } const cases[] = {{0, 0x10, 41}, {1, 0x18, 40}};
    for (const auto& c : cases) {
        // The pass before has started the core, so it is marked as stopped again before the next
        // start.
        F5()->inDebugState = 1;
        fake.Clear();
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, c.step), DriverStatus::kOk);
        EXPECT_EQ(ControlWrites(), std::vector<uint32_t>{c.control});
        auto runs = fake.OfProc(pp::tapop::kProcRunMacro);
        ASSERT_GE(runs.size(), 3u);
        // The branch back is the third macro run from the end, followed by two more. Counting from
        // the end keeps the check independent of how many register restores came first.
        EXPECT_EQ(runs[runs.size() - 3]->macro, c.macro);
    }
    // Agent code also disables interrupts and acknowledges debug (bits 0 and 2).
    F5()->inDebugState = 1;
    // The last case above left single step on, which would add 0x08 to the control value expected
    // below.
    F5()->singleStep = 0;
    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.StartCodeExecution(h, 0x4000, 0, 0xD3), DriverStatus::kOk);
    EXPECT_EQ(ControlWrites(), std::vector<uint32_t>{0x15});
}

TEST_F(Tarn5Test, RestartStatesAndSynchronisedModes) {
    ASSERT_EQ(Open5(), 0);
    void* f = S()->common.familyContext;
    const TarnDadOp& t = Tarn5Family_TarnDadOp;
    // Both J and Wren: refused before anything is scanned.
    t.SetWrenState(f, 1);
    t.SetJState(f, 1);
    fake.Clear();
    EXPECT_EQ(t.RestartExecution(f, 0, 0x8000, 0, 1, 0), DriverStatus::kWrenAndJBothSet);
    EXPECT_TRUE(fake.calls.empty());
    t.SetJState(f, 0);
    DAD_SetLastError(h, DriverStatus::kOk);  // as the generic restart does before it calls the family
    // Wren restarts pick the branch back by PC bit 1: 36/37 for bit 1 clear, 38/39 for set.
    struct {
        uint32_t pc;
        uint32_t step;
        uint8_t macro;
    } const wren[] = {{0x8000, 0, 37}, {0x8002, 0, 39}, {0x8000, 1, 36}, {0x8002, 1, 38}};
    // The stepping macro is always one below the running one, and PC bit 1 moves the pair up by
    // two. The restart is called on the family directly, so the PC reaches it exactly as given.
    for (const auto& c : wren) {
        t.SetSingleStepMode(f, c.step, nullptr);
        fake.Clear();
        ASSERT_EQ(t.RestartExecution(f, 0, c.pc, 0x30, 1, 0), DriverStatus::kOk);
        auto runs = fake.OfProc(pp::tapop::kProcRunMacro);
        ASSERT_GE(runs.size(), 3u);
        EXPECT_EQ(runs[runs.size() - 3]->macro, c.macro) << std::hex << c.pc;
    }
    t.SetSingleStepMode(f, 0, nullptr);
    // Two synchronised restarts in one mode arm the server once; a cancelled start then reports
    // the armed state and the restart PC.
    t.SetWrenState(f, 0);
    t.SetJState(f, 1);
    fake.Clear();
    // The last argument asks for a synchronised restart. Arming sets the server's control macros,
    // which stay valid while the mode is the same, so the second call must not send them again.
    ASSERT_EQ(t.RestartExecution(f, 0, 0x9000, 0, 1, 1), DriverStatus::kOk);
    ASSERT_EQ(t.RestartExecution(f, 0, 0x9000, 0, 1, 1), DriverStatus::kOk);
    auto armed = fake.OfProc(pp::tapop::kProcSetControlMacros);
    ASSERT_EQ(armed.size(), 1u);
    // Index 1 of the recorded bytes is the macro that runs before execution, and it is the one
    // that depends on the J state.
    EXPECT_EQ(armed[0]->bytes[1], tapmacro::kTarn5Extra2);
    // J is cleared after arming, so the 1 read back below can only come from the armed state that
    // the driver remembered. The result variables start with the opposite values for the same
    // reason.
    t.SetJState(f, 0);
    ASSERT_EQ(t.ProcessDebugStateEntry(f, 0, 1), DriverStatus::kOk);
    uint32_t j = 0, w = 1, pc = 0;
    t.GetJState(f, &j);
    t.GetWrenState(f, &w);
    t.GetEntryPC(f, &pc);
    EXPECT_EQ(j, 1u);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(pc, 0x9000u);
}

TEST_F(Tarn5Test, RevisionZeroCoreWithCacheCleanRestartHasNoSingleStep) {
    profile5 = vcores::Tarn512Profile();
    // SetUp has already built an image from the unchanged profile, so the flag takes effect only
    // once the image is built again.
    profile5.desc.flags2 |= ppd::kFlags2Rev0CacheClean;
    t5 = LoadProfileImage(profile5);
    ASSERT_TRUE(t5.image);
    ASSERT_EQ(Open5(0x05120F2F), 0);
    EXPECT_EQ(Tarn3and5_DADGenOp.CheckSingleStepSupport(h), DriverStatus::kUnsupported);
    uint32_t prev = 9;
    EXPECT_EQ(Tarn5Family_TarnDadOp.SetSingleStepMode(S()->common.familyContext, 1, &prev), DriverStatus::kUnsupported);
    // A refused change leaves the caller's previous-mode variable untouched.
    EXPECT_EQ(prev, 9u);
}

}  // namespace
}  // namespace drvtest
