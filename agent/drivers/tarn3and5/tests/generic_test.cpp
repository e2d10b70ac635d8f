// The generic operations: open and close, register access with the saved core state, and
// memory access split into system-speed transfers within the transfer limits.
#include <cstdio>
#include <cstring>

#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/fixture.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"

namespace drvtest {
namespace {

using GenericTest = DriverTest;
using namespace tarn35;

// The values carried by consecutive 7-byte data-scan parameter sets (TDI, high, rev, nclks).
std::vector<uint32_t> DataValues(const std::vector<uint8_t>& b) {
    // A set is four little-endian TDI bytes, the high byte, rev and nclks; the last two are
    // skipped. Bit 0 of a value sits on chain bit 32, so the value 1 has the bytes 00 00 00 00 01.
    // A partial set at the end is dropped: 15 bytes give two values.
    std::vector<uint32_t> v;
    for (size_t i = 0; i + 7 <= b.size(); i += 7) {
        // The fourth byte is widened before the shift, because as an int it could be shifted into
        // the sign bit.
        uint32_t low = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (uint32_t(b[i + 3]) << 24);
        v.push_back(Tarn3DataValue(low, b[i + 4]));
    }
    return v;
}

// A refused Initialise must leave no trace: no request is sent, and the handle it was given comes
// back null.
TEST_F(GenericTest, RefusesOtherFamilies) {
    EXPECT_EQ(Tarn3and5_DADGenOp.ReservedSlot43, nullptr);
    for (char family : {'A', 'S'}) {
        SCRMan* scr = nullptr;
        // A made-up non-null state shows that Initialise itself clears the handle. It must be
        // cleared, since TearDown passes any non-null state to Finalise.
        h.state = reinterpret_cast<DADCommonState*>(0x1);
        EXPECT_EQ(Tarn3and5_DADGenOp.Initialise(0, nullptr, &img.desc, family, &scr, 0, 0, &h, nullptr, nullptr, 0,
                                                &TestServices()),
                  DriverStatus::kUnsupportedFamily);
        EXPECT_EQ(h.state, nullptr);
        EXPECT_EQ(DAD_LastError(h), DriverStatus::kOk);  // no connection: no last error either
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(Tarn3and5_DADGenOp.Finalise(DADDriverHandle{nullptr}), DriverStatus::kOk);
}

// Checks the open request field by field, then the identification scans, then the steps of the
// macros defined while opening. Step positions in macro 6 are counted from k, so an added or
// removed step moves every later check.
TEST_F(GenericTest, OpenConnectsIdentifiesAndDefinesTheOpenMacros) {
    char name[32] = "TestTarn3";
    DriverAgentServices svc{};
    // A static can be used in the lambda without a capture.
    static char s_name[32];
    std::strcpy(s_name, name);
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "%s", s_name);
        *type = '7';
        return 0;
    };
    SetTestAgentServices(&svc);
    // The queued TDO replies are 0x50000000 and 0x3A5E0F1F. Their top four bits come back below as
    // Debugcell version 5 and chip revision 3.
    ASSERT_EQ(Open(5, 0x3A5E0F1F), 0);
    auto open = fake.OfProc(pp::tapop::kProcOpenConnection);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->bytes, (std::vector<uint8_t>{1, 2, 6}));
    EXPECT_EQ(open[0]->ir, 12u);    // INTEST
    EXPECT_EQ(open[0]->flags, 2u);  // SCAN_N
    EXPECT_EQ(open[0]->len, 4);     // IR length
    EXPECT_EQ(open[0]->offset, 4);  // select register length
    EXPECT_EQ(open[0]->desc, "Polyprobe/TestTarn3");
    EXPECT_EQ(S()->common.connectId, 3);
    EXPECT_EQ(S()->common.chipRevision, 3u);
    uint32_t rev = 0, dc = 0;
    char got[256];
    ASSERT_EQ(Tarn3and5_DADGenOp.GetChipType(h, got, &rev, &dc), DriverStatus::kOk);
    EXPECT_STREQ(got, "TestTarn3");
    EXPECT_EQ(rev, 3u);
    EXPECT_EQ(dc, 5u);
    // The IDCODE is read through IR 14, then 32 bits of DR.
    bool sawIdcode = false;
    // Stops one short of the end because each match also looks at the request after it.
    for (size_t i = 0; i + 1 < fake.calls.size(); ++i)
        if (fake.calls[i].proc == pp::tapop::kProcTarnAccessIR_nClks && fake.calls[i].ir == 14) {
            EXPECT_EQ(fake.calls[i + 1].proc, pp::tapop::kProcTarnAccessDR_RW);
            EXPECT_EQ(fake.calls[i + 1].len, 32);
            sawIdcode = true;
        }
    EXPECT_TRUE(sawIdcode);
    // The test image has system-speed variant 1: the flagged no-operation follows the store.
    auto m6 = fake.Steps(tapmacro::kDownload);
    std::vector<std::string> d;
    for (const Rec* r : m6) d.push_back(r->desc);
    ASSERT_GE(m6.size(), 9u);
    size_t k = 3;  // after the three data-bus selection steps
    EXPECT_EQ(m6[k]->bytes[0], uint8_t(Tarn3DataBits(insn::kLoadR1R14).low));
    EXPECT_EQ(m6[k + 1]->bytes.back(), 2);  // no-operation with (node array B word 0) - 1 clocks
    EXPECT_EQ(m6[k + 2]->desc, "TarnTAP_AccessDR_W:45678");
    // Thirteen repeats and the single step after them supply the 14 words that the load into r1 to
    // r14 takes.
    EXPECT_EQ(m6[k + 2]->nTimes, 13u);
    EXPECT_EQ(Hex(m6[k + 2]->bytes), "21 00 ff ff ff ff ff 01");
    EXPECT_EQ(Hex(m6[k + 3]->bytes), "21 00 ff ff ff ff ff 01");  // word 1 is 0: one clock
    EXPECT_EQ(m6[k + 4]->bytes[0], uint8_t(Tarn3DataBits(insn::kStoreR1R14WB).low));
    // Data occupies chain bits 1 to 32, which leaves chain bit 0 free for the flag set on this
    // no-operation.
    EXPECT_EQ(m6[k + 5]->bytes[0], uint8_t(Tarn3DataBits(0xE1A00000).low | 1));
    EXPECT_EQ(m6.back()->desc, "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE");
    EXPECT_EQ(Hex({m6.back()->bytes.end() - 4, m6.back()->bytes.end()}), "f4 01 00 00");  // 500 tries
    auto m20 = fake.Steps(tapmacro::kDebugStateWait);
    ASSERT_EQ(m20.size(), 5u);
    EXPECT_EQ(m20.back()->desc, "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE");
    // Nothing lazy is defined yet.
    for (uint8_t m : {1, 2, 10, 11, 12, 13, 14, 68, 69}) EXPECT_TRUE(fake.Steps(m).empty()) << int(m);
    // Opening reads no core registers into the saved state, so all 42 slots still hold the marker.
    for (int i = 0; i < 42; ++i) EXPECT_EQ(S()->saved[i], kNeverRead) << i;
}

// Open leaves the core running because Stopped is not called. Each operation that needs debug
// state has to refuse before it sends a request, hence the empty call list. IsProcessorRunning
// comes after that check, as it is allowed on a running core.
TEST_F(GenericTest, DebugStateOperationsRefuseARunningCore) {
    ASSERT_EQ(Open(), 0);
    fake.Clear();
    uint32_t v[16];
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 1, v), DriverStatus::kNotInDebugState);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteTarnRegs(h, 1, v), DriverStatus::kNotInDebugState);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 0, v), DriverStatus::kNotInDebugState);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x10000, v, 1, kAccessModeUnchanged),
              DriverStatus::kNotInDebugState);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteBackRegisters(h), DriverStatus::kNotInDebugState);
    EXPECT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kNotInDebugState);
    EXPECT_TRUE(fake.calls.empty());
    uint32_t running = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), DriverStatus::kOk);
    EXPECT_EQ(running, 1u);
}

// A read is two macro runs: one scans in the store instruction for the register mask, the other
// captures the values the core puts out. Every capture of the fake gives the same value, so this
// test proves counts and instructions, not which register gets which capture.
TEST_F(GenericTest, RegisterReadRunsTheStoreThenTheCaptures) {
    ASSERT_EQ(Open(), 0);
    Stopped();
    CapturesOf(fake, 0xCAFE0000);
    fake.Clear();
    uint32_t v[16] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 0x8000, v), DriverStatus::kOk);
    EXPECT_EQ(v[0], 0xCAFE0000u);
    auto r12 = fake.Runs(tapmacro::kRegisterReadStore);
    ASSERT_EQ(r12.size(), 1u);
    EXPECT_EQ(r12[0]->deselect, 0);
    // The first five bytes of the run block carry the instruction; mask 0x8000 is bit 15, the PC
    // alone.
    EXPECT_EQ(Tarn3DataValue(
                  r12[0]->bytes[0] | r12[0]->bytes[1] << 8 | r12[0]->bytes[2] << 16 | uint32_t(r12[0]->bytes[3]) << 24,
                  r12[0]->bytes[4]),
              insn::StoreRegs(0x8000));
    auto r11 = fake.Runs(tapmacro::kRegisterReadCapture);
    ASSERT_EQ(r11.size(), 1u);
    EXPECT_EQ(r11[0]->nTimes, 1u);  // the PC alone: one capture
    EXPECT_EQ(r11[0]->room, 8192u);
    // Eight registers, two per capture scan: four captures; a second read defines nothing new.
    size_t defs = fake.OfProc(pp::tapop::kProcDefineMacro).size();
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 0x00FF, v), DriverStatus::kOk);
    EXPECT_EQ(fake.Runs(tapmacro::kRegisterReadCapture).back()->nTimes, 4u);
    EXPECT_EQ(fake.OfProc(pp::tapop::kProcDefineMacro).size(), defs);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v[i], 0xCAFE0000u);
    // A result shorter than the captures asked for is an error, not stale data.
    fake.runResult = [](const Rec&) { return std::vector<uint8_t>(5, 0); };
    // Five bytes are one capture entry, while mask 0xFF needs four entries, 20 bytes.
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 0x00FF, v), DriverStatusFromTapOp(pp::tapop::kErrResultSpace));
}

// Values are taken in ascending register order, so mask 0x8001 sends v[0] to r0 and v[1] to the
// PC. A write that includes the PC adds a no-operation scan after the data run; one without it
// ends with the data run.
TEST_F(GenericTest, RegisterWriteWithThePcEndsWithANoOperation) {
    ASSERT_EQ(Open(), 0);
    Stopped();
    fake.Clear();
    const uint32_t v[2] = {0x11223344, 0x8000};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnRegs(h, 0x8001, v), DriverStatus::kOk);
    auto r13 = fake.Runs(tapmacro::kRegisterWriteLoad);
    ASSERT_EQ(r13.size(), 1u);
    auto r10 = fake.Runs(tapmacro::kRegisterWriteData);
    ASSERT_EQ(r10.size(), 1u);
    EXPECT_EQ(r10[0]->nTimes, 2u);
    // The deselect mark belongs to the request that ends the operation. Here that is the
    // no-operation scan, so the data run carries 0; in the write of r0 alone below, the data run
    // carries 1.
    EXPECT_EQ(r10[0]->deselect, 0);
    EXPECT_EQ(DataValues(r10[0]->bytes), (std::vector<uint32_t>{0x11223344, 0x8000}));
    const Rec& last = fake.calls.back();
    EXPECT_EQ(last.proc, pp::tapop::kProcTarnAccessDR_W);
    EXPECT_EQ(last.tdi.low, Tarn3DataBits(0xE1A00000).low);
    EXPECT_EQ(last.nclks, 0);  // clocks after an instruction (1) - 1
    EXPECT_EQ(last.deselect, 1);
    fake.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnRegs(h, 0x0001, v), DriverStatus::kOk);
    EXPECT_EQ(fake.Runs(tapmacro::kRegisterWriteData)[0]->deselect, 1);
    EXPECT_EQ(fake.calls.back().proc, pp::tapop::kProcRunMacro);
}

// Gives every capture its own number on the way in and every slot its own number on the way out,
// so that the order of both macros can be read from the values. A change to the step order of
// either macro must keep these slot positions.
TEST_F(GenericTest, SaveAndRestoreFollowTheMacroOrder) {
    ASSERT_EQ(Open(), 0);
    Stopped();
    // Capture k of macro 68 holds 0x1000 + k; two registers per capture.
    fake.runResult = [](const Rec& r) {
        // Entries stay within the room the driver asked for and stop at 64, well above the 22
        // captures (0x1000 to 0x1015) the checks below use.
        std::vector<uint8_t> out;
        for (uint32_t k = 0; out.size() + 5 <= r.room && k < 64; ++k) PutCapture(out, 0x1000 + k);
        return out;
    };
    ASSERT_EQ(SaveRegisters(S(), 0xAAAA, 0xBBBB), DriverStatus::kOk);
    // Slots 0 and 15 come from the two arguments, not from captures. Registers pair up within a
    // group: r1 and r2 share capture 0, r3 and r4 capture 1, and r7 ends its group alone in
    // capture 3. The CPSR then takes capture 4, and User r8 starts a new pair at 5.
    const uint32_t* sv = S()->saved;
    EXPECT_EQ(sv[0], 0xAAAAu);
    EXPECT_EQ(sv[15], 0xBBBBu);
    EXPECT_EQ(sv[1], 0x1000u);
    EXPECT_EQ(sv[2], 0x1000u);
    EXPECT_EQ(sv[3], 0x1001u);
    EXPECT_EQ(sv[7], 0x1003u);
    EXPECT_EQ(sv[16], 0x1004u);  // CPSR
    EXPECT_EQ(sv[8], 0x1005u);   // User r8
    EXPECT_EQ(sv[14], 0x1008u);  // User r14
    EXPECT_EQ(sv[29], 0x1009u);  // FIQ r8
    EXPECT_EQ(sv[35], 0x100Cu);  // FIQ r14
    EXPECT_EQ(sv[36], 0x100Du);  // FIQ SPSR
    EXPECT_EQ(sv[26], 0x100Eu);  // IRQ r13
    EXPECT_EQ(sv[28], 0x100Fu);  // IRQ SPSR
    EXPECT_EQ(sv[23], 0x1010u);  // Undefined
    EXPECT_EQ(sv[25], 0x1011u);
    EXPECT_EQ(sv[20], 0x1012u);  // Abort
    EXPECT_EQ(sv[22], 0x1013u);
    EXPECT_EQ(sv[17], 0x1014u);  // Supervisor
    EXPECT_EQ(sv[19], 0x1015u);
    // Slots 37 to 41 have no capture in this macro and keep the marker.
    for (int i = 37; i < 42; ++i) EXPECT_EQ(sv[i], kNeverRead);
    EXPECT_EQ(fake.Runs(tapmacro::kSaveCoreState)[0]->room, 8192u);
    size_t steps68 = fake.Steps(tapmacro::kSaveCoreState).size();
    // The steps of macro 68 are defined once, so a second save must add none.
    ASSERT_EQ(SaveRegisters(S(), 0, 0), DriverStatus::kOk);
    EXPECT_EQ(fake.Steps(tapmacro::kSaveCoreState).size(), steps68);

    // The value names its slot: 0x2011 is slot 17, for example.
    for (uint32_t i = 0; i < 42; ++i) S()->saved[i] = 0x2000 + i;
    fake.Clear();
    ASSERT_EQ(RestoreRegisters(S(), 0x8001), DriverStatus::kOk);
    auto runs = fake.Runs(tapmacro::kWriteBackCoreState);
    ASSERT_EQ(runs.size(), 1u);
    // Write-back order is the banked slots 17 to 36, User r8 to r14, the CPSR in slot 16, r0 to r7
    // and finally the PC, 37 values in all. Slot 15 is left out, so its 0x200F must not appear:
    // the PC comes from the argument. Slots 37 to 41 are not written back.
    std::vector<uint32_t> want;
    for (uint32_t i : {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                       35, 36, 8,  9,  10, 11, 12, 13, 14, 16, 0,  1,  2,  3,  4,  5,  6,  7})
        want.push_back(0x2000 + i);
    want.push_back(0x8000);  // the PC with bit 0 cleared
    EXPECT_EQ(DataValues(runs[0]->bytes), want);
}

// The saved state has 42 slots, so 41 is the last valid index and 42 the first refused one, for
// reads and writes alike. Slot 5 was not filled by a save, and reading it succeeds with the marker
// instead of fetching the register from the core.
TEST_F(GenericTest, SavedStateIndexIsBounded) {
    ASSERT_EQ(Open(), 0);
    Stopped();
    uint32_t v = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 42, &v), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 42, 1), DriverStatus::kUnsupported);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 41, 7), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 41, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 5, &v), DriverStatus::kOk);
    EXPECT_EQ(v, kNeverRead);
}

// Memory tests run at the safe address: every register reads back 0x10000.
class MemoryTest : public GenericTest {
protected:
    // The order matters: the image must be loaded before Open, and the call list is cleared last
    // so that a test sees only its own requests.
    void SetUp() override {
        GenericTest::SetUp();
        ASSERT_EQ(Open(), 0);
        Stopped();
        CapturesOf(fake, kSafe);
        fake.Clear();
    }
    // Adds up repeats, not requests, over both ways a macro can be run. Buffered runs of 50, 50,
    // 50, 50, 50 and 6 count as 256, the same as one direct run of 256.
    uint32_t RunsTotal(uint8_t macro) {
        uint32_t n = 0;
        for (const Rec* r : fake.Runs(macro)) n += r->nTimes;
        for (const Rec* r : fake.OfProc(pp::tapop::kProcRunBufferedMacro))
            if (r->macro == macro) n += r->nTimes;
        return n;
    }
    // Serves both as the usual target address and as the value of every capture, so an address
    // register or PC read back by the driver has the value it expects. Tests that need a mismatch
    // change one of the two.
    static constexpr uint32_t kSafe = 0x10000;
};

// For word reads both ends of the range are tried, 0 and 4097; the other calls try 0 or one more
// than their limit. The refusal must come before any request, as a transfer cut off halfway would
// already have changed the target.
TEST_F(MemoryTest, CountsOutsideTheLimitsAreRefusedBeforeAnything) {
    MaxTransferSizes m{};
    ASSERT_EQ(Tarn3and5_DADGenOp.GetMaxTransferSizes(h, &m), DriverStatus::kOk);
    EXPECT_EQ(m.wordsRead, 4096u);
    EXPECT_EQ(m.wordsWritten, 3584u);
    EXPECT_EQ(m.halfwordsRead, 1024u);
    EXPECT_EQ(m.bytesWritten, 1024u);
    EXPECT_EQ(m.commsWords, 50u);
    // Each buffer is one element longer than the largest limit for its type, so a count accepted
    // by mistake still stays inside it.
    std::vector<uint32_t> w(4097);
    std::vector<uint16_t> hw(1025);
    std::vector<uint8_t> b(1025);
    const uint32_t U = kAccessModeUnchanged;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, kSafe, w.data(), 0, U), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, kSafe, w.data(), 4097, U), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, kSafe, w.data(), 3585, U), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryHalfwords(h, kSafe, hw.data(), 1025, U), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteMemoryHalfwords(h, kSafe, hw.data(), 0, U), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryBytes(h, kSafe, b.data(), 1025, U), DriverStatus::kUnsupported);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteMemoryBytes(h, kSafe, b.data(), 1025, U), DriverStatus::kUnsupported);
    EXPECT_TRUE(fake.calls.empty());
}

// How a word count divides: count is 14 * downloadBlocks plus a remainder, and a remainder takes
// one store run. The store mask starts at r1, so a remainder of n sets bits 1 to n: 13 words give
// 0x3FFE and 1 word gives 0x0002.
struct WriteSplit {
    uint32_t count;
    uint32_t downloadBlocks;
    uint32_t storeRuns;
    uint32_t lastStoreMask;
};

// The cases sit on both sides of the 14-word block: 13 words go out as a store alone, 14 as a
// block alone, 15 as a block and a one-word store. 3584 words are exactly 256 blocks, with no
// store.
TEST_F(MemoryTest, WordWritesSplitIntoDownloadBlocksAndOneBlockStore) {
    const WriteSplit cases[] = {
        {1, 0, 1, 0x0002}, {13, 0, 1, 0x3FFE}, {14, 1, 0, 0}, {15, 1, 1, 0x0002}, {3584, 256, 0, 0}};
    std::vector<uint32_t> data(3584);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = 0x5000 + i;
    for (const auto& c : cases) {
        fake.Clear();
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, kSafe, data.data(), c.count, kAccessModeUnchanged),
                  DriverStatus::kOk)
            << c.count;
        EXPECT_EQ(RunsTotal(tapmacro::kDownload), c.downloadBlocks) << c.count;
        auto stores = fake.Runs(tapmacro::kStoreWordsSystemSpeed);
        EXPECT_EQ(stores.size(), c.storeRuns) << c.count;
        if (!stores.empty()) {
            const auto& b = stores.back()->bytes;
            uint32_t low = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
            EXPECT_EQ(Tarn3DataValue(low, b[4]), insn::StoreRegsWB(c.lastStoreMask)) << c.count;
        }
        if (c.downloadBlocks && !fake.Runs(tapmacro::kDownload).empty()) {
            auto first = fake.Runs(tapmacro::kDownload)[0];
            ASSERT_GE(first->bytes.size(), 84u);
            std::vector<uint32_t> got;
            // Download parameters take 6 bytes a word, without the clock byte that DataValues
            // expects, so the first 14 words fill 84 bytes.
            for (size_t i = 0; i < 84; i += 6) {
                const uint8_t* p = first->bytes.data() + i;
                got.push_back(Tarn3DataValue(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24, p[4]));
            }
            EXPECT_EQ(got, std::vector<uint32_t>(data.begin(), data.begin() + 14)) << c.count;
        }
    }
}

// The download's word map gives each word the scan that placing it in the field gives, for the
// core's own data field and for other layouts: shifted, split, overridden, reversed, and on an
// image that a whole-word write left bit-reversed.
TEST_F(MemoryTest, TheWordMapGivesTheScanOfEachWordPlacedInTheField) {
    // A range gives the first and last field bit, the chain bit of the first, and the step along
    // the chain. So {0, 31, 37, -1} puts field bit 0 on chain bit 37 and field bit 31 on chain bit
    // 6.
    auto field = [](std::vector<SCRManRange> ranges) {
        SCRManField f;
        f.width = 32;
        f.ranges = std::move(ranges);
        return f;
    };
    struct Layout {
        const char* name;
        SCRManField field;
        bool reversedImage;
    };
    const Layout layouts[] = {
        {"the core's data field", S()->fieldsB.empty() ? S()->dataField : S()->fieldsB[0], false},
        {"32 bits from chain bit 3", field({{0, 31, 3, 1}}), false},
        {"two runs", field({{0, 15, 0, 1}, {16, 31, 20, 1}}), false},
        {"a later range overrides", field({{0, 31, 0, 1}, {8, 15, 2, 1}}), false},
        {"reversed", field({{0, 31, 37, -1}}), false},
        {"every other chain bit", field({{0, 15, 0, 2}}), false},
        {"a whole word into a reversed image", field({{0, 31, 0, 1}}), true},
    };
    // The hand-picked words test no bits, each end bit, all bits and mixed patterns. The 500 that
    // follow come from a fixed seed, so a failure repeats on the next run.
    std::vector<uint32_t> words = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0xDEADBEEFu};
    uint32_t x = 0x2545F491u;
    for (int i = 0; i < 500; ++i) words.push_back(x = x * 1664525u + 1013904223u);
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // Build gets its own image, while placed is filled anew for each word. Both must have the
        // same length and bit order, or the two scans would differ for reasons other than the map.
        ChainImage work, placed;
        work.Reset(S()->dataBusLength);
        placed.Reset(S()->dataBusLength);
        work.bitReversed = placed.bitReversed = l.reversedImage ? 1 : 0;
        WordScanMap map;
        // The map is built once per layout and then asked for every word, so a result must not
        // depend on the word before it.
        ASSERT_TRUE(map.Build(S(), l.field, work));
        for (uint32_t w : words) {
            // Cleared for each word, so that no bit of the previous one can remain in the expected
            // scan.
            placed.Clear();
            SetField(S()->common.scrman, placed, l.field, w, S()->dataBusLength);
            const BusScan want = ScanOf(S(), placed, false), got = map.Of(w);
            ASSERT_EQ(got.tdi.low, want.tdi.low) << std::hex << w;
            ASSERT_EQ(got.tdi.high, want.tdi.high) << std::hex << w;
            ASSERT_EQ(got.rev, want.rev) << std::hex << w;
            ASSERT_EQ(got.offset, want.offset) << std::hex << w;
            ASSERT_EQ(got.mask.low, want.mask.low) << std::hex << w;
            ASSERT_EQ(got.mask.high, want.mask.high) << std::hex << w;
        }
    }
}

// 28 words are two blocks of 14. The first is run alone to be timed and the other follows in a run
// of its own; a download this short does not use the server's buffers.
TEST_F(MemoryTest, FirstDownloadIsMeasuredThenRunsInOneGo) {
    std::vector<uint32_t> data(28, 7);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, kSafe, data.data(), 28, kAccessModeUnchanged), DriverStatus::kOk);
    auto runs = fake.Runs(tapmacro::kDownload);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]->nTimes, 1u);  // the timed first block
    EXPECT_EQ(runs[1]->nTimes, 1u);
    EXPECT_TRUE(fake.OfProc(pp::tapop::kProcFillMacroBuffer).empty());
}

TEST_F(MemoryTest, LongDownloadAlternatesTheServerBuffers) {
    // Turns off the timed first block and fixes the limit at 50 blocks a run, so the split does
    // not depend on the speed of the machine: 256 blocks become five runs of 50 and one of 6.
    S()->lazy[kLazyMeasure] = 0;
    S()->downloadLimit = 50;
    std::vector<uint32_t> data(3584);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = 0x7000 + i;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, kSafe, data.data(), 3584, kAccessModeUnchanged),
              DriverStatus::kOk);
    // Positions in the call list stand for time, which lets the loop below compare the order of
    // fills and runs.
    std::vector<size_t> fills, runs;
    for (size_t i = 0; i < fake.calls.size(); ++i) {
        if (fake.calls[i].proc == pp::tapop::kProcFillMacroBuffer) fills.push_back(i);
        if (fake.calls[i].proc == pp::tapop::kProcRunBufferedMacro) runs.push_back(i);
    }
    ASSERT_EQ(runs.size(), 6u);
    ASSERT_EQ(fills.size(), 6u);
    const uint32_t sizes[6] = {50, 50, 50, 50, 50, 6};
    for (size_t k = 0; k < 6; ++k) {
        const Rec& run = fake.calls[runs[k]];
        EXPECT_EQ(run.flags, k % 2) << k;
        EXPECT_EQ(run.nTimes, sizes[k]) << k;
        EXPECT_EQ(fake.calls[fills[k]].flags, k % 2) << k;
        EXPECT_LT(fills[k], runs[k]) << k;  // filled before it runs
        // Run k uses buffer k % 2, last used by run k - 2. Filling it any earlier would overwrite
        // blocks still waiting to be run; the first two fills have no earlier run to wait for.
        if (k >= 2) {
            EXPECT_GT(fills[k], runs[k - 2]) << k;  // refilled only after its last run
        }
        // 50 blocks of 84 bytes are 4200 bytes; a fill may be longer but not shorter.
        EXPECT_GE(fake.calls[fills[k]].bytes.size(), sizes[k] * 84u) << k;
    }
    // The second fill must go on where the first stopped, at word 50 * 14 = 700, whose value is
    // 0x72BC.
    const uint8_t* p = fake.calls[fills[1]].bytes.data();
    EXPECT_EQ(Tarn3DataValue(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24, p[4]), 0x7000u + 50 * 14);
    EXPECT_EQ(RunsTotal(tapmacro::kDownload), 256u);
}

// Fifteen words need two loads, one of r1 to r14 (mask 0x7FFE) and one of r1 alone (0x0002).
// Unlike a write, a read uses the same macro for the remainder as for a full block.
TEST_F(MemoryTest, WordReadsLoadFourteenWordBlocks) {
    std::vector<uint32_t> buf(15, 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, kSafe, buf.data(), 15, kAccessModeUnchanged), DriverStatus::kOk);
    auto loads = fake.Runs(tapmacro::kLoadWordsSystemSpeed);
    ASSERT_EQ(loads.size(), 2u);
    auto insnOf = [](const Rec* r) {
        const auto& b = r->bytes;
        return Tarn3DataValue(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24, b[4]);
    };
    EXPECT_EQ(insnOf(loads[0]), insn::LoadRegsWB(0x7FFE));
    EXPECT_EQ(insnOf(loads[1]), insn::LoadRegsWB(0x0002));
    for (uint32_t w : buf) EXPECT_EQ(w, kSafe);
}

// Five bytes become a run of four repeats and a run of one.
TEST_F(MemoryTest, ByteReadsRunTheByteLoadInGroupsOfFour) {
    uint8_t buf[5];
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryBytes(h, kSafe, buf, 5, kAccessModeUnchanged), DriverStatus::kOk);
    auto runs = fake.Runs(tapmacro::kByteLoad);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]->nTimes, 4u);
    // Each repeat takes an equal share of the run block, so its size must divide by 4; at 6 bytes
    // an instruction it is at least 24 bytes.
    EXPECT_EQ(runs[0]->bytes.size() % 4, 0u);
    EXPECT_GE(runs[0]->bytes.size(), 24u);
    EXPECT_EQ(runs[1]->nTimes, 1u);
    const auto& b = runs[0]->bytes;
    for (uint32_t k = 0; k < 4; ++k) {
        // The instruction differs from repeat to repeat, LoadByte(1) to LoadByte(4), which is why
        // each one needs its own parameters.
        const uint8_t* p = b.data() + 6 * k;
        EXPECT_EQ(Tarn3DataValue(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24, p[4]), insn::LoadByte(k + 1));
    }
}

TEST_F(MemoryTest, DataAbortAndTheSafeWindow) {
    uint32_t w = 0;
    // A PC beyond 49152 bytes above the safe address (but inside 64 KB) is moved back.
    CapturesOf(fake, kSafe + 50000);
    // An offset of 50000 lies between 49152 and 65536, so the PC is moved back and the write still
    // counts as a success.
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, kSafe + 50000, &w, 1, kAccessModeUnchanged), DriverStatus::kOk);
    // A PC outside the window means the access aborted: the core is put in Abort mode.
    CapturesOf(fake, 0x10);
    fake.Clear();
    // The captured PC of 0x10 lies below kSafe, outside the window, so the same kind of write now
    // fails. The status is also kept as the connection's last error.
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x10, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    EXPECT_EQ(DAD_LastError(h), DriverStatus::kDataAbort);
    auto writes = fake.Runs(tapmacro::kRegisterWriteData);
    ASSERT_FALSE(writes.empty());
    // The last register write carries the single value 0x17, part of putting the core in Abort
    // mode.
    EXPECT_EQ(DataValues(writes.back()->bytes), (std::vector<uint32_t>{0x17}));
}

// The read asks for 0x20000 while every capture still gives 0x10000, so the address in r0 is not
// confirmed. The driver must time out before it runs a load, which would otherwise read from an
// unconfirmed address.
TEST_F(MemoryTest, WordReadGivesUpWhenR0NeverReadsBack) {
    uint32_t w[2];
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x20000, w, 2, kAccessModeUnchanged), DriverStatus::kWaitTimedOut);
    EXPECT_EQ(fake.Runs(tapmacro::kLoadWordsSystemSpeed).size(), 0u);
}

}  // namespace
}  // namespace drvtest
