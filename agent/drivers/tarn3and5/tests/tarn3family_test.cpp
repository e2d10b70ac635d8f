// The Tarn3 family: data-bus images, its macros, the PC corrections at debug entry and the
// restart through synchronised start or directly.
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/fixture.h"

namespace drvtest {
namespace {

using Tarn3Test = DriverTest;
using namespace tarn3;

// Drives the Tarn3 operations against a fake server that records each call and hands back prepared
// replies. Open fills the instruction images and defines the macros needed at once; others are
// defined at their first use, so several tests count definitions and runs separately. A test
// queues scan values or macro results first, sets the driver's flags and recorded scan chain by
// hand, then calls through Tarn3Family_TarnDadOp and compares outputs, state and recorded calls.
// The order matters, because a reply has to be waiting before the call that reads it.
TEST_F(Tarn3Test, DataBusImagesHoldTheirInstructions) {
    ASSERT_EQ(Open(), 0);
    // Wren instructions are 16 bits wide and stand in both halves of the word, as in 0x60006000,
    // while Tarn instructions fill all 32 bits. The two break rows reuse the plain no-op's word,
    // so the breakpoint bit is their sole difference.
    struct {
        Image image;
        uint32_t insn;
        bool breakpoint;
    } const cases[] = {
        {kWrenStore, 0x60006000, false},      {kWrenLoad, 0x68006800, false},    {kWrenReadPC, 0x46784678, false},
        {kWrenAddress, 0xA000A000, false},    {kWrenToTarn, 0x47784778, false},  {kWrenBranchBack, 0xE005E005, false},
        {kWrenNop, 0x46C046C0, false},        {kWrenNopBreak, 0x46C046C0, true}, {kTarnNop, 0xE1A00000, false},
        {kTarnNopBreak, 0xE1A00000, true},    {kTarnToWren1, 0xE28F0001, false}, {kTarnToWren2, 0xE12FFF10, false},
        {kTarnBranchBack, 0xEA000004, false},
    };
    for (const auto& c : cases) {
        ScanData40 want = Tarn3DataBits(c.insn);
        if (c.breakpoint) want.low |= 1;  // the breakpoint signal is chain bit 0
        ScanData40 got = F()->images[c.image].First40();
        EXPECT_EQ(got.low, want.low) << c.image;
        EXPECT_EQ(got.high, want.high) << c.image;
        EXPECT_EQ(F()->images[c.image].bitReversed, 0u) << c.image;
    }
    EXPECT_EQ(F()->images[kReadTemplate].bitReversed, 1u);
}

TEST_F(Tarn3Test, Macros7And35AtOpen) {
    ASSERT_EQ(Open(), 0);
    auto m7 = fake.Steps(tapmacro::kTarn3ToWrenWithR0);
    ASSERT_EQ(m7.size(), 9u);
    const uint32_t insns[] = {0xE28F0001, 0xE12FFF10, 0xE1A00000, 0x46C046C0, 0xA000A000, 0x68006800, 0x46C046C0};
    // The three no-op steps, at indices 2, 3 and 6, take two clocks and the other instructions
    // one.
    const uint8_t clocks[] = {1, 1, 2, 2, 1, 1, 2};
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(m7[i]->desc, "TarnTAP_AccessDR_W:12345678");
        ScanData40 d = Tarn3DataBits(insns[i]);
        // Fixed parameters of a write step, 14 bytes in all: the scan value (four low bytes, then
        // the high byte), the bit-reversal flag, the length of 33 bits, the write offset, a
        // five-byte mask and the clock count. The 33 bits are a 32-bit instruction and the
        // breakpoint signal.
        std::vector<uint8_t> want = {uint8_t(d.low),
                                     uint8_t(d.low >> 8),
                                     uint8_t(d.low >> 16),
                                     uint8_t(d.low >> 24),
                                     d.high,
                                     0,
                                     33,
                                     0,
                                     0xff,
                                     0xff,
                                     0xff,
                                     0xff,
                                     0xff,
                                     clocks[i]};
        EXPECT_EQ(Hex(m7[i]->bytes), Hex(want)) << i;
    }
    // The descriptor's digits name the parameters fixed at definition. Here 1 to 3 are missing, so
    // value, high byte and reversal flag (six bytes) come with each run, and eight of the 14 bytes
    // remain. This is how r0 gets its value at restart.
    EXPECT_EQ(m7[7]->desc, "TarnTAP_AccessDR_W:45678");
    EXPECT_EQ(Hex(m7[7]->bytes), "21 00 ff ff ff ff ff 01");
    auto m35 = fake.Steps(tapmacro::kTarn3PreExecuteWren);
    ASSERT_GE(m35.size(), 3u);
    EXPECT_EQ(m35[0]->bytes[0], uint8_t(Tarn3DataBits(0x46C046C0).low | 1));  // with the breakpoint signal
    EXPECT_EQ(m35.back()->desc, "TarnTAP_AccessIR_nClks:123");                // list 3: RESTART and a clock
    EXPECT_EQ(Hex(m35.back()->bytes), "04 00 00 01");
    // Neither macro exists after Open: the first restart in Tarn state defines one and the first
    // entry from Wren state the other.
    EXPECT_TRUE(fake.Steps(tapmacro::kTarn3PreExecuteTarn).empty());
    EXPECT_TRUE(fake.Steps(tapmacro::kTarn3WrenEntry).empty());
}

struct EntryCase {
    const char* name;
    uint32_t pcRead;
    uint32_t watchpoint;
    uint32_t syncCancelled;
    uint32_t expected;
};

TEST_F(Tarn3Test, EntryPcCorrections) {
    // Corrections of the test image: breakpoint -16, watchpoint on an aborted access -12; the PC
    // read is 24 ahead. A watchpoint stop takes the aborted-access correction only in abort mode at
    // the abort vector (the CPSR read here is the captured value, not abort mode), wherever it is.
    const EntryCase cases[] = {
        {"breakpoint", 0x8000, 0, 0, 0x8000 + 24 - 16},
        {"watchpoint near zero", 0, 1, 0, 24 - 16},
        {"watchpoint at the abort vector outside abort mode", 4, 1, 0, 4 + 24 - 16},
        {"watchpoint away from the vectors", 0x100, 1, 0, 0x100 + 24 - 16},
        {"cancelled synchronised start", 0x100, 0, 1, 0x4444},
    };
    ASSERT_EQ(Open(), 0);
    for (const auto& c : cases) {
        // Entry changes the driver's state, so each case puts it back: no restart since the last
        // entry, and chain 1 recorded as selected, which the entry code requires.
        F()->restartedSinceEntry = 0;
        F()->restartPC = 0x4444;
        SCSelect_UpdateSelectedState(F()->sel, 1, 0, 0);
        // Every captured register holds the same value, which is why r0 is compared with pcRead
        // below.
        CapturesOf(fake, c.pcRead);
        fake.tdoQueue = {ScanData40{c.watchpoint, 0}};  // the breakpoint signal of the data bus
        ASSERT_EQ(Tarn3Family_TarnDadOp.ProcessDebugStateEntry(F(), 0, c.syncCancelled), DriverStatus::kOk) << c.name;
        // hit starts at 9, a value no case expects, so an output left unwritten fails the
        // comparison.
        uint32_t pc = 0, hit = 9, r0 = 0;
        Tarn3Family_TarnDadOp.GetEntryPC(F(), &pc);
        Tarn3Family_TarnDadOp.GetWatchpointHit(F(), &hit);
        Tarn3Family_TarnDadOp.GetEntryR0(F(), &r0);
        EXPECT_EQ(pc, c.expected) << c.name;
        EXPECT_EQ(hit, c.watchpoint) << c.name;
        EXPECT_EQ(r0, c.pcRead) << c.name;
        EXPECT_EQ(F()->inDebugState, 1u);
    }
}

// Debug entry relies on the recorded selection being chain 1. With chain 2 recorded it refuses,
// and the same error must be both returned and kept as the connection's last error.
TEST_F(Tarn3Test, EntryWithAnotherChainSelectedFails) {
    ASSERT_EQ(Open(), 0);
    F()->restartedSinceEntry = 0;
    SCSelect_UpdateSelectedState(F()->sel, 2, 0, 0);
    EXPECT_EQ(Tarn3Family_TarnDadOp.ProcessDebugStateEntry(F(), 0, 0), DriverStatus::kInvalidScanChain);
    EXPECT_EQ(DAD_LastError(h), DriverStatus::kInvalidScanChain);
}

TEST_F(Tarn3Test, WrenEntryDefinesMacro9OnceAndUsesItsResult) {
    ASSERT_EQ(Open(), 0);
    for (int round = 0; round < 2; ++round) {
        // Unlike the cases above, a restart is recorded here, and the queue holds a status word
        // ahead of the breakpoint signal.
        F()->restartedSinceEntry = 1;
        SCSelect_UpdateSelectedState(F()->sel, 1, 0, 0);
        // Status read: Wren bit (0x10) set; then the breakpoint signal read.
        fake.tdoQueue = {ScanData40{0x19, 0}, ScanData40{0, 0}};
        MacroReply m9;
        // The macro's result carries r0 first and the PC second; swapping the two would exchange
        // the values checked below.
        m9.useResult = true;
        PutChain(m9.result, 0x1234);  // r0
        PutChain(m9.result, 0x2000);  // PC
        fake.macroReplies[tapmacro::kTarn3WrenEntry] = {m9};
        ASSERT_EQ(Tarn3Family_TarnDadOp.ProcessDebugStateEntry(F(), 0, 0), DriverStatus::kOk);
        uint32_t pc = 0, r0 = 0, wren = 0;
        Tarn3Family_TarnDadOp.GetEntryPC(F(), &pc);
        Tarn3Family_TarnDadOp.GetEntryR0(F(), &r0);
        Tarn3Family_TarnDadOp.GetWrenState(F(), &wren);
        EXPECT_EQ(wren, 1u);
        EXPECT_EQ(r0, 0x1234u);
        // 0x2000 less 22 is 0x1FEA.
        EXPECT_EQ(pc, 0x2000u - 6 - 16);  // Wren entry correction, then the breakpoint correction
    }
    // Nine steps after two rounds show a single definition, since a second one would add its own
    // steps, while the two runs show that both entries used it.
    EXPECT_EQ(fake.Steps(tapmacro::kTarn3WrenEntry).size(), 9u);
    EXPECT_EQ(fake.Runs(tapmacro::kTarn3WrenEntry).size(), 2u);
}

TEST_F(Tarn3Test, SynchronisedRestartsArmTheServerOncePerState) {
    ASSERT_EQ(Open(), 0);
    fake.Clear();
    // A restart clears inDebugState, so the helper sets it again before each call; wren picks the
    // state to resume in and sync chooses between the server's start and a direct one.
    auto restart = [&](uint32_t wren, uint8_t sync) {
        F()->inDebugState = 1;
        F()->wren = wren;
        return Tarn3Family_TarnDadOp.RestartExecution(F(), 0x55, 0x8000, 0, 1, sync);
    };
    ASSERT_EQ(restart(0, 1), DriverStatus::kOk);
    ASSERT_EQ(restart(0, 1), DriverStatus::kOk);
    auto ctl = fake.OfProc(pp::tapop::kProcSetControlMacros);
    // Two restarts in the same state send the control macros once. Compared with those sent at
    // open, the second slot now holds macro 8 instead of 0 and the flags are 14 instead of 10.
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0]->flags, 14u);
    EXPECT_EQ(ctl[0]->bytes, (std::vector<uint8_t>{16, 8, 17, 18, 19}));
    EXPECT_EQ(fake.Steps(tapmacro::kTarn3PreExecuteTarn).size(), 7u);  // defined at the first Tarn-state restart
    ASSERT_EQ(restart(1, 1), DriverStatus::kOk);
    ctl = fake.OfProc(pp::tapop::kProcSetControlMacros);
    ASSERT_EQ(ctl.size(), 2u);
    // A change to Wren state needs the server armed again, with macro 35 in the slot where the
    // Tarn state had 8.
    EXPECT_EQ(ctl[1]->bytes[1], 35);
    ASSERT_EQ(fake.Runs(tapmacro::kTarn3ToWrenWithR0).size(), 1u);
    // Macro 7's run block: the r0 value's image, its high byte and reversal flag.
    ScanData40 v = Tarn3DataBits(0x55);
    // Six bytes print as 17 characters: twelve digits and five spaces.
    EXPECT_EQ(Hex(fake.Runs(tapmacro::kTarn3ToWrenWithR0)[0]->bytes).substr(0, 17),
              Hex({uint8_t(v.low), uint8_t(v.low >> 8), uint8_t(v.low >> 16), uint8_t(v.low >> 24), v.high, 0}));
    EXPECT_EQ(F()->inDebugState, 0u);

    fake.Clear();
    ASSERT_EQ(restart(0, 0), DriverStatus::kOk);
    std::vector<uint8_t> ran;
    for (const Rec& r : fake.calls)
        if (r.proc == pp::tapop::kProcRunMacro) ran.push_back(r.macro);
    // Without synchronisation the driver itself runs the pre-execute macro 8, then 17 and 18,
    // after selecting the data bus; a synchronised start leaves these to the server.
    EXPECT_EQ(ran, (std::vector<uint8_t>{tapmacro::kSelectDataBus, 8, 17, 18}));
    EXPECT_TRUE(fake.Steps(tapmacro::kTarn3PreExecuteTarn).empty());  // not defined again
}

TEST_F(Tarn3Test, NoSingleStepAndNoJState) {
    ASSERT_EQ(Open(), 0);
    uint32_t previous = 77;
    EXPECT_EQ(Tarn3Family_TarnDadOp.SetSingleStepMode(F(), 1, &previous), DriverStatus::kUnsupported);
    // A refused call must leave the caller's output alone, hence the arbitrary 77.
    EXPECT_EQ(previous, 77u);
    // The missing J state is shown by null entries and not by functions that return an error, so a
    // caller has to check the pointer before calling.
    EXPECT_EQ(Tarn3Family_TarnDadOp.SetJState, nullptr);
    EXPECT_EQ(Tarn3Family_TarnDadOp.GetJState, nullptr);
    EXPECT_EQ(Tarn3and5_DADGenOp.CheckSingleStepSupport(h), DriverStatus::kUnsupported);
}

}  // namespace
}  // namespace drvtest
