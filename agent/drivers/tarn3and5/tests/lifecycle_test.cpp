// Open failures, close in and out of debug state, the family halt with its waits, and the
// family-independent services (interface bits, log lines, coprocessor access).
#include <cstring>
#include <string>

#include "agent/drivers/cache/cp15_tables.h"
#include "agent/drivers/cp15_table.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/fixture.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/tapclient/backoff.h"

namespace drvtest {
namespace {

using LifecycleTest = DriverTest;

TEST_F(LifecycleTest, RefusedConnectionLeavesNoState) {
    fake.errors[pp::tapop::kProcOpenConnection] = {pp::tapop::kErrInUse};
    EXPECT_EQ(Open(), StatusCodeFromTapOp(pp::tapop::kErrInUse));
    EXPECT_EQ(h.state, nullptr);
    EXPECT_EQ(DAD_LastError(h), DriverStatus::kOk);  // no connection: no last error either
    // The refusal ends the open before macros are defined, so none may have been sent to the
    // server.
    EXPECT_TRUE(fake.OfProc(pp::tapop::kProcDefineMacro).empty());
}

TEST_F(LifecycleTest, FailureAfterConnectingClosesTheConnection) {
    // The comms-control read at open fails: TarnCom cannot start.
    fake.errors[pp::tapop::kProcTarnAccessDR_RW] = {pp::tapop::kErrBadParameter};
    EXPECT_EQ(Open(), StatusCodeFromTapOp(pp::tapop::kErrBadParameter));
    EXPECT_EQ(h.state, nullptr);
    // The server had already granted the connection, so the failing open has to give it back
    // itself, exactly once. The caller gets a null state and could not close it later.
    EXPECT_EQ(fake.OfProc(pp::tapop::kProcCloseConnection).size(), 1u);
}

TEST_F(LifecycleTest, ClosingARunningCoreOnlyReleasesIt) {
    ASSERT_EQ(Open(), 0);
    // Drop the calls recorded during the open, so that the checks below see only what Finalise
    // sends.
    fake.Clear();
    EXPECT_EQ(Tarn3and5_DADGenOp.Finalise(h), DriverStatus::kOk);
    // Finalise has ended this state. Clearing the pointer keeps the handle from being closed a
    // second time.
    h.state = nullptr;
    EXPECT_TRUE(fake.Runs(tapmacro::kWriteBackCoreState).empty());
    for (const Rec* r : fake.OfProc(pp::tapop::kProcTarnAccessIR_nClks))
        EXPECT_FALSE(r->ir == 4u && r->nclks == 1);  // no RESTART with its clock
    EXPECT_EQ(fake.OfProc(pp::tapop::kProcCloseConnection).size(), 1u);
}

TEST_F(LifecycleTest, ClosingAStoppedCoreWritesItsStateBackAndRestartsIt) {
    ASSERT_EQ(Open(), 0);
    Stopped();
    F()->restartedSinceEntry = 0;
    // Each slot gets its own value, so a wrong slot in the write-back shows. Slot 15, the PC,
    // holds 0x300F; slot 16 is replaced below because its state bit decides which PC correction
    // the close applies.
    for (uint32_t i = 0; i < 42; ++i) S()->saved[i] = 0x3000 + i;
    S()->saved[16] = 0x13;  // Supervisor, Tarn state
    fake.Clear();
    EXPECT_EQ(Tarn3and5_DADGenOp.Finalise(h), DriverStatus::kOk);
    h.state = nullptr;
    auto wb = fake.Runs(tapmacro::kWriteBackCoreState);
    ASSERT_EQ(wb.size(), 1u);
    // The last value is the PC with the Tarn close correction (+4), bit 0 cleared.
    const auto& b = wb[0]->bytes;
    ASSERT_GE(b.size(), 37u * 7);
    // Each value takes 7 bytes, so the 37th starts at offset 252. Its first five bytes carry the
    // 33-bit scan: the low 32 bits with the lowest byte first, then the top bit. The expected PC
    // is 0x300F + 4 = 0x3013, and 0x3012 once bit 0 is cleared.
    const uint8_t* p = b.data() + 36 * 7;
    EXPECT_EQ(Tarn3DataValue(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24, p[4]), (0x3000u + 15 + 4) & ~1u);
    bool restart = false;
    for (const Rec* r : fake.OfProc(pp::tapop::kProcTarnAccessIR_nClks))
        if (r->ir == 4 && r->nclks == 1) restart = true;
    EXPECT_TRUE(restart);
    // The debug control register is cleared with the write bit only.
    bool cleared = false;
    // The scan is 38 bits long, so 0x20 in the high word is bit 37, its topmost bit. The data and
    // address bits below it are all zero.
    for (const Rec* r : fake.OfProc(pp::tapop::kProcTarnAccessDR_W))
        if (r->len == 38 && r->tdi.low == 0 && r->tdi.high == 0x20 && r->deselect == 1) cleared = true;
    EXPECT_TRUE(cleared);
}

uint32_t g_now = 0;
// Time moves on by 100 with each reading, so a timed wait runs out after a fixed number of
// readings, whatever the speed of the machine. The value is not reset, so only differences between
// readings mean anything.
uint32_t FakeClock() { return g_now += 100; }

TEST_F(LifecycleTest, HaltWaitsTwiceThreeSecondsWithOneNopBetween) {
    ASSERT_EQ(Open(), 0);
    // The back-off belongs to the family state, which exists only after Open. The clock is put
    // back with nullptr as soon as the halt returns, so that closing the driver does not run on
    // the fake one.
    BackOff_SetClockForTesting(F()->backoff, FakeClock);
    MacroReply notStopped;
    notStopped.err = pp::tapop::kErrPollFailed;
    notStopped.line = 3;
    // As the default reply it answers every run of the test macro, so the core never seems to
    // reach debug state and both waits run to their end.
    fake.macroDefault[tapmacro::kDebugStateTest] = notStopped;
    fake.Clear();
    // The 9s are values the driver would not report here, which proves that it writes both results
    // itself. The other three are not checked after a halt that did not succeed.
    uint32_t entered = 9, cause = 9, hit, pc, cpsr;
    // A core that does not stop is not a failed call: the status is kOk, and the caller learns of
    // it from entered = 0 and cause 3.
    EXPECT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    BackOff_SetClockForTesting(F()->backoff, nullptr);
    EXPECT_EQ(entered, 0u);
    EXPECT_EQ(cause, 3u);
    EXPECT_EQ(F()->inDebugState, 0u);
    int nops = 0;
    // Counts 33-bit data scans that carry the no-op 0xE1A00000 with one clock. Only the low word
    // is compared, so the scan's top bit does not matter.
    for (const Rec* r : fake.OfProc(pp::tapop::kProcTarnAccessDR_W))
        if (r->len == 33 && r->tdi.low == Tarn3DataBits(0xE1A00000).low && r->nclks == 1) ++nops;
    EXPECT_EQ(nops, 1);
    EXPECT_GT(fake.Runs(tapmacro::kDebugStateTest).size(), 10u);
    // The second wait follows the no-op alone; the halt request is not repeated.
    EXPECT_EQ(fake.Runs(tapmacro::kHalt).size(), 1u);
}

TEST_F(LifecycleTest, InterfaceBitsAndLogLines) {
    ASSERT_EQ(Open(), 0);
    // Bits 1 to 4 map to the flags 0x04, 0x80, 0x08 and 0x10. The rows with value 0 set every flag
    // except the one asked for (0xFB is all but 0x04), so reading a neighbouring flag would fail.
    const struct {
        uint32_t bit;
        uint8_t flags;
        uint32_t value;
    } reads[] = {{1, 0x04, 1}, {1, 0xFB, 0}, {2, 0x80, 1}, {2, 0x7F, 0}, {3, 0x08, 1}, {4, 0x10, 1}, {4, 0xEF, 0}};
    for (const auto& c : reads) {
        fake.ppbFlags = c.flags;
        uint32_t v = 9;
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadIOBit(h, c.bit, &v), DriverStatus::kOk);
        EXPECT_EQ(v, c.value) << c.bit << " " << int(c.flags);
    }
    uint32_t v;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadIOBit(h, 5, &v), DriverStatus::kUnsupported);
    fake.errors[pp::tapop::kProcReadPPBFlags] = {pp::tapop::kErrClosedConnection};
    // Start from a known last error, to show that a failed flag read returns its status without
    // recording it.
    DAD_SetLastError(h, DriverStatus::kOk);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadIOBit(h, 1, &v), DriverStatusFromTapOp(pp::tapop::kErrClosedConnection));
    EXPECT_EQ(DAD_LastError(h), DriverStatus::kOk);

    fake.Clear();
    // Bit 3 can be read but not driven: the write answers kOk and nothing goes to the server.
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteIOBit(h, 3, 1), DriverStatus::kOk);
    EXPECT_TRUE(fake.calls.empty());
    // Bit 8 of the value is not passed on, so 0x101 reaches the server as 1.
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteIOBit(h, 2, 0x101), DriverStatus::kOk);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].proc, pp::tapop::kProcWritePPBUser2);
    EXPECT_EQ(fake.calls[0].flags, 1u);

    fake.Clear();
    std::string text(400, 'x');
    ASSERT_EQ(Tarn3and5_DADGenOp.LogString(h, text.c_str()), DriverStatus::kOk);
    ASSERT_EQ(fake.calls.size(), 1u);
    // The limit of 255 characters includes the prefix. "ConId 3: " takes 9, which leaves room for
    // 246 of the 400 characters.
    EXPECT_EQ(fake.calls[0].desc, "ConId 3: " + std::string(255 - 9, 'x'));

    // The server's logging switch; a failed call answers as every failed TAPOp call does.
    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.SetLogging(h, 0x20), DriverStatus::kOk);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].proc, pp::tapop::kProcSetLogging);
    fake.errors[pp::tapop::kProcSetLogging] = {pp::tapop::kErrCommsFailure};
    EXPECT_EQ(Tarn3and5_DADGenOp.SetLogging(h, 0x20), DriverStatusFromTapOp(pp::tapop::kErrCommsFailure));
}

TEST_F(LifecycleTest, CoprocessorAccessWithoutCacheCode) {
    ASSERT_EQ(Open(), 0);
    // The test image has a coprocessor-15 bank: its table was chosen. A table whose slots are
    // still empty stands in for it here.
    EXPECT_EQ(S()->common.cp15, &cp15_Tarn3FunctionTable);
    static const cp15FunctionTable kEmpty{};
    // The context belongs to the table that was chosen at open, so that table has to end it before
    // the pointer is replaced. kEmpty has a null Finalise slot and could not do it afterwards.
    S()->common.cp15->Finalise(S()->common.cp15Context);
    S()->common.cp15Context = nullptr;
    S()->common.cp15 = &kEmpty;
    uint32_t v = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 14, 0, 0, 0, 0, 0, &v), DriverStatus::kCoprocessorUnreachable);
    // A table without the register slots answers as no table does, so that the agent runs the
    // transfer instruction itself.
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 0, 0, 0, 0, 0, &v), DriverStatus::kCoprocessorUnreachable);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 0, 0, 0, 0, 0, &v), DriverStatus::kCoprocessorUnreachable);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 14, 0, 0, 0, 0, 0, &v), DriverStatus::kCoprocessorUnreachable);
    EXPECT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, 1, &v), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &v), DriverStatus::kUnsupported);
    S()->common.cp15 = nullptr;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadCPRegister(h, 15, 0, 0, 0, 0, 0, &v), DriverStatus::kCoprocessorUnreachable);
    // Here a missing table differs from an empty one: the write answers kUnsupported, while the
    // read still answers kCoprocessorUnreachable.
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, 0, 0, 0, 0, 0, &v), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.IsCacheTypeValid(h, 1, &v), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.GetMemoryControllerType(h, &v), DriverStatus::kUnsupported);
}

TEST_F(LifecycleTest, ChipTypeOfANonTarnDriverHasNoDebugcellVersion) {
    DriverAgentServices svc{};
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "Other");
        *type = 'A';
        return 0;
    };
    // svc lives on this function's stack, so the override must not outlast the test. It has to be
    // in place before Open and is removed at the end.
    SetTestAgentServices(&svc);
    ASSERT_EQ(Open(), 0);
    uint32_t rev = 0, dc = 0;
    // The name and the other outputs may be null when the caller does not want them; here only the
    // revision and the version are asked for.
    EXPECT_EQ(Tarn3and5_DADGenOp.GetChipType(h, nullptr, &rev, &dc), DriverStatus::kOk);
    EXPECT_EQ(dc, 0xFFFFFFFFu);
    SetTestAgentServices(nullptr);
}

// A configured name longer than the caller's room is cut to it and terminated; nothing past the
// room is written.
TEST_F(LifecycleTest, ChipTypeNameIsCutToTheCallersRoom) {
    DriverAgentServices svc{};
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "%s", std::string(200, 'N').c_str());
        *type = '7';
        return 0;
    };
    SetTestAgentServices(&svc);
    ASSERT_EQ(Open(), 0);
    // The 16 extra bytes are a guard area behind the room the driver may use. They are filled with
    // 'x', and a changed one reveals a write past the end.
    char name[kChipTypeNameBytes + 16];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(Tarn3and5_DADGenOp.GetChipType(h, name, nullptr, nullptr), DriverStatus::kOk);
    // One byte of the room goes to the terminator. The cut is exercised only while
    // kChipTypeNameBytes is no more than the 200 letters the service supplies.
    EXPECT_EQ(std::string(name), std::string(kChipTypeNameBytes - 1, 'N'));
    for (size_t i = kChipTypeNameBytes; i < sizeof name; ++i) EXPECT_EQ(name[i], 'x') << i;
    SetTestAgentServices(nullptr);
}

}  // namespace
}  // namespace drvtest

namespace drvtest {
namespace {

// NamedDriver receives no context argument, so the test passes the name through this variable and
// must set it before each Open.
const char* g_driverName = "";
int NamedDriver(char* n, size_t size, char* type) {
    std::snprintf(n, size, "%s", g_driverName);
    *type = '7';
    return 0;
}

// One choice of table: the configured driver name, the IDCODE and the presence of bank 15 go in,
// and the expected table comes out, null where none is to be chosen.
struct Cp15Case {
    const char* name;
    const char* driver;
    uint32_t idcode;
    bool bank15;
    const cp15FunctionTable* table;
};

TEST_F(LifecycleTest, CacheTableChoice) {
    // The top four bits of the IDCODE are the revision: 0x4A5E0F1F is revision 4. Tarn318 at
    // revision 4 gets its own table even without bank 15, and the lower-case name is still
    // recognised. At revision 3 the ordinary rule applies and bank 15 decides.
    const Cp15Case cases[] = {
        {"Tarn3 with a coprocessor-15 bank", "TestTarn3", 0x3A5E0F1F, true, &cp15_Tarn3FunctionTable},
        {"no coprocessor-15 bank", "TestTarn3", 0x3A5E0F1F, false, nullptr},
        {"Tarn318 revision 4", "tarn318", 0x4A5E0F1F, false, &cp15_Tarn318r4FunctionTable},
        {"Tarn318 revision 3", "TARN318", 0x3A5E0F1F, true, &cp15_Tarn3FunctionTable},
    };
    DriverAgentServices svc{};
    svc.getConfiguredDriver = NamedDriver;
    SetTestAgentServices(&svc);
    for (const auto& c : cases) {
        // Start again from a full profile, since earlier cases remove bank 15 and the last one
        // needs it. The image has to be rebuilt after the change and before Open, which reads it.
        profile = UsableTarn3();
        if (!c.bank15) (*profile.banks)[15].reset();
        img = LoadProfileImage(profile);
        g_driverName = c.driver;
        ASSERT_EQ(Open(5, c.idcode), 0) << c.name;
        EXPECT_EQ(S()->common.cp15, c.table) << c.name;
        Tarn3and5_DADGenOp.Finalise(h);
        h.state = nullptr;
    }
    SetTestAgentServices(nullptr);
}

TEST_F(LifecycleTest, AccessModeOfMemoryCalls) {
    ASSERT_EQ(Open(), 0);
    Stopped();
    // The low five bits, 0x12, are the mode. The saved-CPSR case expects just these, so the flags
    // (0x60000000) and the interrupt bits (0xC0) must not reach the core.
    S()->saved[16] = 0x600000D2;  // IRQ mode with flags and interrupt bits
    // Answers each run with as many whole 5-byte captures as fit the caller's room, so reads made
    // during the call get complete data.
    fake.runResult = [](const Rec& r) {
        std::vector<uint8_t> out;
        while (out.size() + 5 <= r.room) PutCapture(out, 0x10000);
        return out;
    };
    uint32_t w = 0;
    // kAccessModeUnchanged writes no CPSR, kAccessModeSavedCpsr takes the mode from the saved
    // register, and another value such as 0x1F is used as the mode itself.
    struct {
        uint32_t mode;
        bool writesCpsr;
        uint32_t value;
    } const cases[] = {{kAccessModeUnchanged, false, 0}, {kAccessModeSavedCpsr, true, 0x12}, {0x1F, true, 0x1F}};
    for (const auto& c : cases) {
        fake.Clear();
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x10000, &w, 1, c.mode), DriverStatus::kOk);
        // The first register write of the call is r1 = the CPSR value, when the mode changes.
        auto writes = fake.Runs(tapmacro::kRegisterWriteData);
        ASSERT_FALSE(writes.empty());
        const auto& b = writes[0]->bytes;
        uint32_t first = Tarn3DataValue(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24, b[4]);
        if (c.writesCpsr) {
            EXPECT_EQ(first, c.value) << std::hex << c.mode;
        } else {
            // With no mode change there is no CPSR value to load, so the first value written is
            // already the memory address.
            EXPECT_EQ(first, 0x10000u) << std::hex << c.mode;  // straight to r0
        }
    }
}

}  // namespace
}  // namespace drvtest
