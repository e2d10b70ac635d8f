// TarnCom: the macros it defines at open (exact descriptors and fixed-parameter bytes), the
// comms channel in both Debugcell generations, halt requests and the debug-state test.
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/fixture.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"

namespace drvtest {
namespace {

// Checks the comms and run-control layer by comparing the macros recorded at open, byte for byte,
// and then feeding prepared macro results to the calls that use them. Definition and decoding
// depend on each other: a failing step's line number, counted from 1, is turned into a word count
// or a state, so a step added to a macro also shifts the lines its reader expects. The Debugcell
// version given to Open picks the comms layout, and haltPending carries a stop request over to the
// later debug-state test. The last test follows a stop made by the server through the whole entry
// path.
std::vector<std::string> Descs(const std::vector<const Rec*>& v) {
    std::vector<std::string> d;
    for (const Rec* r : v) d.push_back(r->desc);
    return d;
}

// The digits after the colon name the parameters fixed at definition, with A to E for 10 to 14. A
// parameter that is left out has to come with each run.
const std::string kW = "TarnTAP_AccessDR_W:12345678";
const std::string kRW = "TarnTAP_AccessDR_RW:123456789A";
const std::string kTest = "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE";
// status select {0x00000000, 0x01} on the 38-bit Stopgate chain, WRoffset 0, WRmask all ones.
const std::string kStatusW = "00 00 00 00 01 00 26 00 ff ff ff ff ff 00";
// The fifth byte is the high part of the scan value and selects the register: 0x01 is status, 0x04
// comms control and 0x05 comms data. Setting 0x20 in it makes the access a write. The 0x26 further
// on is the chain length, 38 bits.
const std::string kStatusRW = "00 00 00 00 01 00 00 26 00 ff ff ff ff ff 00 00";

using TarnComTest = DriverTest;

TEST_F(TarnComTest, RunControlHaltAndTestMacrosAtOpen) {
    ASSERT_EQ(Open(), 0);
    auto m16 = fake.Steps(tapmacro::kRunControlEvent);
    ASSERT_EQ(Descs(m16), (std::vector<std::string>{kW, kRW}));
    EXPECT_EQ(Hex(m16[0]->bytes), kStatusW);
    EXPECT_EQ(Hex(m16[1]->bytes), kStatusRW);
    auto m19 = fake.Steps(tapmacro::kRunControlStop);
    ASSERT_EQ(m19.size(), 1u);
    EXPECT_EQ(Hex(m19[0]->bytes), "02 00 00 00 20 00 26 00 ff ff ff ff ff 01");  // stop request, 1 clock
    // Lists 4 and 5 of the core map become macros 17 and 18.
    ASSERT_EQ(Descs(fake.Steps(tapmacro::kRunControlExecute)), (std::vector<std::string>{kW}));
    EXPECT_EQ(Hex(fake.Steps(tapmacro::kRunControlExecute)[0]->bytes), "00 00 00 00 21 00 26 00 ff ff ff ff ff 00");
    ASSERT_EQ(fake.Steps(tapmacro::kRunControlAfterExecute).size(), 1u);

    auto ctl = fake.OfProc(pp::tapop::kProcSetControlMacros);
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0]->flags, 10u);  // the image's byte 84 is set, byte 85 is not
    // The slots are event, pre-execute, execute, after-execute and stop. The second is 0 because
    // no pre-execute macro is set yet; a synchronised restart fills it in.
    EXPECT_EQ(ctl[0]->bytes, (std::vector<uint8_t>{16, 0, 17, 18, 19}));
    // Value and mask 9 are the same pair that the debug-state test macro uses: both status bits,
    // 0x1 and 0x8, must be set.
    EXPECT_EQ(ctl[0]->tdi.low, 9u);
    EXPECT_EQ(ctl[0]->mask.low, 9u);
    // The private flags are cleared before the first definition.
    auto wpf = fake.OfProc(pp::tapop::kProcWritePrivateFlags);
    ASSERT_FALSE(wpf.empty());
    // This compares the addresses of the two records, which stands for call order as long as the
    // fake keeps its records in one array.
    EXPECT_LT(wpf[0], m16[0]);
    EXPECT_EQ(wpf[0]->flags, 0u);

    auto m34 = fake.Steps(tapmacro::kHalt);
    // The status is read before the stop request is written, so the result tells whether the core
    // had already stopped by itself.
    ASSERT_EQ(Descs(m34), (std::vector<std::string>{"TAPOp_ReadPrivateFlags", kW, kRW, kW, kW}));
    EXPECT_EQ(Hex(m34[3]->bytes), "02 00 00 00 20 00 26 00 ff ff ff ff ff 00");  // stop request, 0 clocks
    EXPECT_TRUE(m34[0]->bytes.empty());
    auto m23 = fake.Steps(tapmacro::kDebugStateTest);
    ASSERT_EQ(Descs(m23), (std::vector<std::string>{"TAPOp_ReadPrivateFlags:", kW, kTest}));
    EXPECT_EQ(Hex(m23[2]->bytes),
              "00 00 00 00 01 00 00 26 09 00 00 00 00 09 00 00 00 00 00 ff ff ff ff ff 00 01 00 00 00");
    for (uint8_t m : {16, 17, 18, 19, 21, 22, 23, 34})
        for (const Rec* r : fake.Steps(m)) EXPECT_EQ(r->nTimes, 1u) << r->desc;
}

TEST_F(TarnComTest, CommsMacrosFollowTheDebugcellVersion) {
    ASSERT_EQ(Open(5), 0);
    EXPECT_EQ(S()->common.debugcellVersion, 5u);
    auto m21 = fake.Steps(tapmacro::kCommsRead);
    // The newer layout has no test step: it reads six entries unconditionally, and the reader
    // sorts out the valid ones afterwards.
    ASSERT_EQ(Descs(m21), (std::vector<std::string>{kW, kRW, kRW, kRW, kRW, kRW, kRW}));
    EXPECT_EQ(Hex(m21[1]->bytes), "00 00 00 00 05 00 00 26 00 ff ff ff ff ff 00 00");  // comms-data select
    EXPECT_EQ(Hex(m21[6]->bytes), "00 00 00 00 04 00 00 26 00 ff ff ff ff ff 00 00");  // comms-control read
    auto m22 = fake.Steps(tapmacro::kCommsWrite);
    ASSERT_EQ(Descs(m22), (std::vector<std::string>{kW, kTest, "TarnTAP_AccessDR_W:2345678"}));
    // Mask 2 with value 0 lets the write go on when bit 1 of comms control is clear, meaning that
    // the channel has room.
    EXPECT_EQ(Hex(m22[1]->bytes),
              "00 00 00 00 04 00 00 26 02 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff 00 01 00 00 00");
    // Parameter 1, the low 32 bits, is left open for the data word, so each pass takes four bytes.
    // 0x25 is the comms data register with the write bit set.
    EXPECT_EQ(Hex(m22[2]->bytes), "25 00 26 00 ff ff ff ff ff 00");
}

TEST_F(TarnComTest, OldDebugcellReadMacroPollsFiftyWords) {
    ASSERT_EQ(Open(3), 0);
    auto m21 = fake.Steps(tapmacro::kCommsRead);
    // One select step and 50 groups of three: 1 + 3 * 50 = 151.
    ASSERT_EQ(m21.size(), 151u);
    EXPECT_EQ(m21[0]->desc, kW);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(m21[1 + 3 * i]->desc, kTest);
        EXPECT_EQ(m21[2 + 3 * i]->desc, kW);
        EXPECT_EQ(m21[3 + 3 * i]->desc, kRW);
    }
    // read-ready mask and value both 0x1
    EXPECT_EQ(Hex(m21[1]->bytes),
              "00 00 00 00 04 00 00 26 01 00 00 00 00 01 00 00 00 00 00 ff ff ff ff ff 00 01 00 00 00");
}

TEST_F(TarnComTest, CoreWithoutStopRequestOrCommsDefinesNeither) {
    // The image is built from the profile, so both chain masks have to be emptied before
    // LoadProfileImage runs.
    profile.coreMap->chainMasks[3].clear();
    profile.coreMap->chainMasks[7].clear();
    img = LoadProfileImage(profile);
    fake.tdoQueue = {ScanData40{0x3A5E0F1F, 0}};  // only the IDCODE is read
    SCRMan* scr = nullptr;
    WPBP_State* wpbp = nullptr;
    ASSERT_EQ(
        Tarn3and5_DADGenOp.Initialise(0, nullptr, &img.desc, '7', &scr, 0, 0, &h, &wpbp, nullptr, 0, &TestServices()),
        DriverStatus::kOk);
    for (uint8_t m : {16, 17, 18, 19, 21, 22, 23, 34}) EXPECT_TRUE(fake.Steps(m).empty()) << int(m);
    EXPECT_TRUE(fake.OfProc(pp::tapop::kProcSetControlMacros).empty());
    EXPECT_EQ(S()->common.debugcellVersion, 0u);
    // The revision is the top four bits of the IDCODE, 3 in 0x3A5E0F1F.
    EXPECT_EQ(S()->common.chipRevision, 3u);
    uint32_t words[64], count = 9;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadDCCData(h, words, 64, &count), DriverStatus::kNoCommsChannel);
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteDCCData(h, words, 1, &count), DriverStatus::kNoCommsChannel);
    fake.Clear();
    // Reset succeeds without any call to the server when there is no comms channel, whereas
    // reading and writing report its absence.
    EXPECT_EQ(Tarn3and5_DADGenOp.ResetDCC(h), DriverStatus::kOk);
    EXPECT_TRUE(fake.calls.empty());
}

struct OldReadCase {
    const char* name;
    TAPOp_Error err;
    uint32_t line;
    uint32_t resultBytes;
    int status;
    uint32_t count;
};

TEST_F(TarnComTest, OldDebugcellReadCountsTheWordsBeforeTheFailingTest) {
    const OldReadCase cases[] = {
        {"all fifty", pp::tapop::kOk, 0, 250, 0, 50},
        {"nothing waiting", pp::tapop::kErrPollFailed, 2, 0, 0, 0},
        {"three words", pp::tapop::kErrPollFailed, 11, 15, 0, 3},
        {"result shorter than the line says", pp::tapop::kErrPollFailed, 11, 5, 0, 1},
        {"line between iterations", pp::tapop::kErrPollFailed, 12, 20, StatusCodeFromTapOp(pp::tapop::kErrPollFailed),
         0},
        {"other error", pp::tapop::kErrClosedConnection, 4, 0, StatusCodeFromTapOp(pp::tapop::kErrClosedConnection), 0},
    };
    // Version 3 selects the polling layout that these line numbers belong to.
    ASSERT_EQ(Open(3), 0);
    for (const auto& c : cases) {
        MacroReply rep;
        rep.err = c.err;
        rep.line = c.line;
        rep.useResult = true;
        // Bytes count up from 0, so the second word starts at byte 5 and reads 0x08070605; byte 4
        // belongs to the first entry and is skipped.
        for (uint32_t i = 0; i < c.resultBytes; ++i) rep.result.push_back(static_cast<uint8_t>(i));
        fake.macroReplies[tapmacro::kCommsRead] = {rep};
        uint32_t words[64] = {}, count = 99;
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadDCCData(h, words, 64, &count), AsDriverStatus(c.status)) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        if (c.count >= 2) {
            EXPECT_EQ(words[1], 0x08070605u) << c.name;
        }
    }
    uint32_t words[64], count = 7;
    // The macro may deliver 50 words, so a buffer for 49 is refused, and count is set to 0 instead
    // of keeping its old 7.
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadDCCData(h, words, 49, &count), DriverStatus::kOutOfMemory);
    EXPECT_EQ(count, 0u);
}

TEST_F(TarnComTest, NewDebugcellReadKeepsTheValidEntries) {
    ASSERT_EQ(Open(5), 0);
    MacroReply rep;
    rep.useResult = true;
    for (uint32_t i = 0; i < 6; ++i) {
        uint32_t w = 0x11110000u + i;
        for (int b = 0; b < 4; ++b) rep.result.push_back(static_cast<uint8_t>(w >> (8 * b)));
        // The fifth byte of an entry has bit 0 set when its word is valid: 0x3 counts and 0x2 does
        // not. Entries 0, 2 and 5 are kept and close up in order.
        rep.result.push_back((i == 0 || i == 2 || i == 5) ? 0x3 : 0x2);
    }
    fake.macroReplies[tapmacro::kCommsRead] = {rep};
    uint32_t words[64], count = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadDCCData(h, words, 64, &count), DriverStatus::kOk);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(words[0], 0x11110000u);
    EXPECT_EQ(words[1], 0x11110002u);
    EXPECT_EQ(words[2], 0x11110005u);
    auto runs = fake.Runs(tapmacro::kCommsRead);
    EXPECT_EQ(runs.back()->room, 400u);
    EXPECT_EQ(runs.back()->deselect, 1);
}

TEST_F(TarnComTest, CommsWriteSendsAtMost1024WordsAndCountsAFullChannel) {
    ASSERT_EQ(Open(5), 0);
    std::vector<uint32_t> data(1500);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = 0xA0000000u + i;
    uint32_t sent = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteDCCData(h, data.data(), 1500, &sent), DriverStatus::kOk);
    // One call sends at most 1024 words and still returns kOk, so the caller has to look at sent
    // and call again for the remaining 476.
    EXPECT_EQ(sent, 1024u);
    auto run = fake.Runs(tapmacro::kCommsWrite).back();
    EXPECT_EQ(run->nTimes, 1024u);
    ASSERT_EQ(run->bytes.size(), 4096u);
    // Words go out low byte first; bytes 4 to 7 are the second word, 0xA0000001.
    EXPECT_EQ(Hex({run->bytes.begin() + 4, run->bytes.begin() + 8}), "01 00 00 a0");

    MacroReply full;
    full.err = pp::tapop::kErrPollFailed, full.line = 2, full.loop = 5;
    fake.macroReplies[tapmacro::kCommsWrite] = {full};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteDCCData(h, data.data(), 10, &sent), DriverStatus::kOk);
    EXPECT_EQ(sent, 4u);
    MacroReply other;
    other.err = pp::tapop::kErrPollFailed, other.line = 3, other.loop = 5;
    fake.macroReplies[tapmacro::kCommsWrite] = {other};
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteDCCData(h, data.data(), 10, &sent),
              DriverStatusFromTapOp(pp::tapop::kErrPollFailed));
    EXPECT_EQ(Tarn3and5_DADGenOp.WriteDCCData(h, data.data(), 0, &sent), DriverStatus::kOk);
    EXPECT_EQ(sent, 0u);
}

// The result of macro 34: private flags, then the status read before the stop request.
MacroReply HaltResult(uint32_t status) {
    MacroReply r;
    r.useResult = true;
    // Nine bytes: four of private flags, then a five-byte scan whose low four bytes are the
    // status.
    r.result = {0, 0, 0, 0, uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16), uint8_t(status >> 24), 0};
    return r;
}

TEST_F(TarnComTest, HaltOfAStoppedCoreReleasesTheRequestAtOnce) {
    ASSERT_EQ(Open(), 0);
    TarnComContext* com = F()->com;
    fake.Clear();
    // Status 0x9 means the core had stopped before the request was made. The request is withdrawn
    // at once by writing 0 to the control register, and the entry counts as the core's own.
    fake.macroReplies[tapmacro::kHalt] = {HaltResult(0x9)};
    ASSERT_EQ(TarnCom_RequestHaltExecution(com), DriverStatus::kOk);
    EXPECT_EQ(com->haltPending, 0u);
    auto w = fake.OfProc(pp::tapop::kProcTarnAccessDR_W);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->tdi.high, 0x20);  // request release
    EXPECT_EQ(w[0]->tdi.low, 0u);
    EXPECT_EQ(TarnCom_TestDebugState(com), entrycode::kEnteredByItself);

    // Status 0 means the core was still running, so the request stays pending and the next entry
    // is put down to it.
    fake.macroReplies[tapmacro::kHalt] = {HaltResult(0x0)};
    ASSERT_EQ(TarnCom_RequestHaltExecution(com), DriverStatus::kOk);
    EXPECT_EQ(com->haltPending, 1u);
    EXPECT_EQ(TarnCom_TestDebugState(com), entrycode::kEnteredOnRequest);

    MacroReply notYet;
    // The debug-state test polls in its third step. A poll failure there is the answer "not yet",
    // while a closed connection comes back as an error code.
    notYet.err = pp::tapop::kErrPollFailed, notYet.line = 3;
    fake.macroReplies[tapmacro::kDebugStateTest] = {notYet};
    EXPECT_EQ(TarnCom_TestDebugState(com), entrycode::kNotInDebugState);
    MacroReply broken;
    broken.err = pp::tapop::kErrClosedConnection;
    fake.macroReplies[tapmacro::kDebugStateTest] = {broken};
    EXPECT_EQ(TarnCom_TestDebugState(com), StatusCodeFromTapOp(pp::tapop::kErrClosedConnection));
}

TEST_F(TarnComTest, HaltResultTooShortIsAnError) {
    ASSERT_EQ(Open(), 0);
    MacroReply shortRes;
    shortRes.useResult = true;
    // Four bytes cover the private flags but not the status, so the state before the request is
    // unknown and the call has to fail.
    shortRes.result = {0, 0, 0, 0};
    fake.macroReplies[tapmacro::kHalt] = {shortRes};
    EXPECT_EQ(TarnCom_RequestHaltExecution(F()->com), DriverStatusFromTapOp(pp::tapop::kErrResultSpace));
    EXPECT_EQ(DAD_LastError(h), DriverStatusFromTapOp(pp::tapop::kErrResultSpace));
}

}  // namespace
}  // namespace drvtest

namespace drvtest {
namespace {

TEST_F(DriverTest, ServerStoppedCoreIsReportedAs36) {
    ASSERT_EQ(Open(), 0);
    fake.privateFlags = 0x4;  // the server's stop macro stopped the core
    fake.runResult = [](const Rec& r) {
        std::vector<uint8_t> out;
        while (out.size() + 5 <= r.room) PutCapture(out, 0x8000);
        return out;
    };
    // Status reads: no Wren indication, then in debug state after the request release.
    fake.tdoQueue = {ScanData40{0x0, 0}, ScanData40{0x9, 0}};
    uint32_t entered = 0, cause = 0, hit = 9, pc = 0, cpsr = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.TestForDebugStateEntry(h, 0, &entered, &cause, &hit, &pc, &cpsr), 0);
    EXPECT_EQ(entered, 1u);
    // Cause 36 comes from private flag 0x4. With the flag cleared, the second entry below reports
    // cause 0.
    EXPECT_EQ(cause, 36u);
    EXPECT_EQ(hit, 0u);
    EXPECT_EQ(pc, 0x8000u + 24 - 24);  // the requested-stop correction
    EXPECT_EQ(F()->com->haltPending, 0u);
    EXPECT_EQ(S()->saved[15], pc);
    // Asking again while the core is stopped is refused.
    EXPECT_EQ(Tarn3and5_DADGenOp.TestForDebugStateEntry(h, 0, &entered, &cause, &hit, &pc, &cpsr), 27);
    // ... unless a target reset was just recovered from.
    ASSERT_EQ(Tarn3and5_DADGenOp.ReinstateAfterReset(h), DriverStatus::kOk);
    fake.privateFlags = 0;
    // State is put back by hand for a second entry: no restart recorded, chain 1 selected, and one
    // queued scan of 0.
    F()->restartedSinceEntry = 0;
    SCSelect_UpdateSelectedState(F()->sel, 1, 0, 0);
    fake.tdoQueue = {ScanData40{0x0, 0}};
    ASSERT_EQ(Tarn3and5_DADGenOp.TestForDebugStateEntry(h, 0, &entered, &cause, &hit, &pc, &cpsr), 0);
    EXPECT_EQ(cause, 0u);
}

}  // namespace
}  // namespace drvtest
