// The scan-chain select layer against a recording fake of the TAPOp transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tapclient/agent_services.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tests/fake_transport.h"

using namespace pp::tapop;

namespace {

// One DefineMacro call as recorded by the fake. The defaulted equality compares macro number,
// descriptor and block bytes, so comparing two vectors also checks the order of the steps.
struct StepDef {
    uint8_t macro;
    std::string descriptor;
    std::vector<uint8_t> block;
    bool operator==(const StepDef&) const = default;
};

struct RunCall {
    uint8_t macro;
    std::vector<uint8_t> block;  // the run block as the server sees the stream
    uint32_t resultSize, nTimes;
    uint8_t deselect;
};

// Picks the DefineMacro calls out of everything recorded, in sending order. The block bytes are
// copied into the StepDef before FreeRecord releases the decoded record.
std::vector<StepDef> Definitions(const FakeTransport& t) {
    std::vector<StepDef> out;
    for (size_t i = 0; i < t.calls.size(); ++i) {
        if (t.calls[i].procedure != kProcDefineMacro) continue;
        auto in = t.Decoded<TAPOp_DefineMacroIn>(i);
        out.push_back({in.macroNo, in.callDetails,
                       std::vector<uint8_t>(in.ParamBlock.val, in.ParamBlock.val + in.ParamBlock.len)});
        EXPECT_EQ(in.nTimes, 1);
        FreeRecord(in);
    }
    return out;
}

// Collects the RunMacro calls over the whole recording, so a second call to it in one test returns
// the earlier runs again as well.
std::vector<RunCall> Runs(const FakeTransport& t) {
    std::vector<RunCall> out;
    for (size_t i = 0; i < t.calls.size(); ++i) {
        if (t.calls[i].procedure != kProcRunMacro) continue;
        auto in = t.Decoded<TAPOp_RunMacroIn>(i);
        // The length of a run block counts 32-bit words, unlike the byte length in a definition,
        // so a 7-byte parameter list shows up here as 8 bytes.
        std::vector<uint8_t> bytes(in.ParamBlock.len * 4);
        WordsToBytes(in.ParamBlock.val, bytes.size(), bytes.data());
        out.push_back({in.macroNo, bytes, in.resultSize, in.nTimes, in.deselect});
        FreeRecord(in);
    }
    return out;
}

constexpr uint16_t kScanN = 2, kIntest = 12, kExtest = 0;

// Builds both selection arrays from the same three commands. The braced lists copy the commands,
// so changing dr.value between them gives the stopgate array chain 2 and the data bus array chain
// 1.
SCSelectImage TestImage() {
    SCSelectImage img;
    TAPCommand ir;
    ir.kind = 0;
    ir.instruction = kScanN;
    TAPCommand dr;
    dr.kind = 2;
    dr.lengthBits = 4;
    dr.value = {2, 0};
    TAPCommand intest;
    intest.kind = 1;
    intest.instruction = kIntest;
    img.selectStopgate = {ir, dr, intest};
    dr.value = {1, 0};
    img.selectDataBus = {ir, dr, intest};
    img.scanSelectInstruction = kScanN;
    img.selectRegisterLength = 4;
    // The entries do not follow the mode number: the tests below expect kIntest for mode 1 and
    // kExtest for mode 0.
    img.accessInstruction[0] = kIntest;
    img.accessInstruction[1] = kExtest;
    img.clockInstruction = kIntest;
    return img;
}

class SCSelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Version 37 gets the step forms that carry a clock count; tests that want the older forms
        // set 36 themselves.
        client.SetServerVersionForTesting(37);
        lastError = DriverStatus::kOk;
    }
    void TearDown() override {
        // The select record goes first because it may hold a pointer to the SCRMan, as in the busy
        // test.
        SCSelect_Finalise(sel);
        SCRMan_Finalise(scr);
        client.SetServerVersionForTesting(0);
    }
    // Opens the record on the fixture's last-error word, then drops the nine definitions sent
    // while opening, so that a test sees just the calls it causes itself.
    void Open() {
        SCSelectImage img = TestImage();
        ASSERT_EQ(SCSelect_Initialise(&sel, client, 7, nullptr, nullptr, scr, &img, nullptr, &lastError),
                  DriverStatus::kOk);
        t.calls.clear();
    }
    pp::tapclient::TAPOpClient client;
    // Must stay declared after client, which it is constructed from.
    FakeTransport t{client};
    SCSelect* sel = nullptr;
    SCRMan* scr = nullptr;
    DriverStatus lastError = DriverStatus::kOk;  // the owner's last-error word
};

TEST_F(SCSelectTest, OpenDefinesMacros4And5FromTheArraysAnd15InThreeSteps) {
    SCSelectImage img = TestImage();
    ASSERT_EQ(SCSelect_Initialise(&sel, client, 7, nullptr, nullptr, nullptr, &img, nullptr), DriverStatus::kOk);
    // Five value bytes, low byte first, come first and the scan length of 4 sits at index 6. Macro
    // 15 leaves digits 1 and 2 out of this step's descriptor and drops exactly those five bytes;
    // its last step likewise drops digit 1, the two instruction bytes. A run has to supply these 5
    // + 2 = 7 bytes.
    std::vector<uint8_t> dr = {2, 0, 0, 0, 0, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::vector<uint8_t> drBus = dr;
    drBus[0] = 1;
    std::vector<StepDef> expected = {
        {4, "TarnTAP_AccessIR_nClks:123", {kScanN, 0, 0, 0}},
        {4, "TarnTAP_AccessDR_W:12345678", drBus},
        {4, "TarnTAP_AccessIR_nClks:123", {kIntest, 0, 0, 1}},
        {5, "TarnTAP_AccessIR_nClks:123", {kScanN, 0, 0, 0}},
        {5, "TarnTAP_AccessDR_W:12345678", dr},
        {5, "TarnTAP_AccessIR_nClks:123", {kIntest, 0, 0, 1}},
        {15, "TarnTAP_AccessIR_nClks:123", {kScanN, 0, 0, 0}},
        {15, "TarnTAP_AccessDR_W:345678", {0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {15, "TarnTAP_AccessIR_nClks:23", {0, 0}},
    };
    EXPECT_EQ(Definitions(t), expected);
    // Defining the macros selects nothing, so the record must not claim a chain yet.
    EXPECT_EQ(sel->state, kSCSelectUnknown);
    EXPECT_EQ(sel->mode, 100u);
}

// Below version 37 the IR step has no clock-count byte: {kScanN, 0, 0, 0} shrinks to {kScanN, 0,
// 0}, and the single clock after kIntest is expressed by a different call name. The number of
// steps stays at nine.
TEST_F(SCSelectTest, OlderServerGetsTheOlderStepForms) {
    client.SetServerVersionForTesting(36);
    SCSelectImage img = TestImage();
    ASSERT_EQ(SCSelect_Initialise(&sel, client, 7, nullptr, nullptr, nullptr, &img, nullptr), DriverStatus::kOk);
    auto defs = Definitions(t);
    ASSERT_EQ(defs.size(), 9u);
    EXPECT_EQ(defs[0], (StepDef{4, "TarnTAP_AccessIR:12", {kScanN, 0, 0}}));
    EXPECT_EQ(defs[2], (StepDef{4, "TarnTAP_AccessIR_1Clk:12", {kIntest, 0, 0}}));
    EXPECT_EQ(defs[6], (StepDef{15, "TarnTAP_AccessIR:12", {kScanN, 0, 0}}));
    EXPECT_EQ(defs[8], (StepDef{15, "TarnTAP_AccessIR:2", {0}}));
}

TEST_F(SCSelectTest, MacroiseCommandKinds) {
    struct Case {
        uint32_t version;
        TAPCommand cmd;
        int result;
        std::vector<StepDef> steps;
    };
    auto cmd = [](uint32_t kind, uint16_t instr, uint32_t len, ScanData40 v, uint32_t word) {
        TAPCommand c;
        c.kind = kind;
        c.instruction = instr;
        c.lengthBits = len;
        c.value = v;
        c.word = word;
        return c;
    };
    const std::vector<uint8_t> mask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Kind 5 puts the low byte of word into the clock count and takes kIntest from outside the
    // command, whose own instruction is 0. Kind 6 omits digit 1, the four low value bytes, leaving
    // them to the run; 32 bits are accepted and 33 give status 10. Kinds 3 and 4 are refused with
    // 10, while kind 9 succeeds without defining a step.
    std::vector<Case> cases = {
        {37, cmd(5, 0, 0, {}, 3), 0, {{30, "TarnTAP_AccessIR_nClks:123", {kIntest, 0, 0, 3}}}},
        {37, cmd(5, 0, 0, {}, 0x100), 0, {}},  // a count of 0 (low byte) adds nothing
        {36, cmd(5, 0, 0, {}, 3), 0, {{30, "TarnTAP_ClockTarn:1", {3}}}},
        {37,
         cmd(6, 0, 32, {}, 0),
         0,
         {{30, "TarnTAP_AccessDR_W:2345678", {0, 0, 32, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}}}},
        {37, cmd(6, 0, 33, {}, 0), 10, {}},
        {37,
         cmd(2, 0, 40, {0x12345678, 0x9A}, 0),
         0,
         {{30,
           "TarnTAP_AccessDR_W:12345678",
           {0x78, 0x56, 0x34, 0x12, 0x9A, 0, 40, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}}}},
        {37, cmd(3, 0, 0, {}, 0), 10, {}},
        {37, cmd(4, 0, 0, {}, 0), 10, {}},
        {37, cmd(9, 0, 0, {}, 0xCAFE), 0, {}},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.cmd.kind << " version " << c.version);
        // The version is changed after opening, so the step form has to be chosen when the command
        // is macroised, not when the record is opened.
        client.SetServerVersionForTesting(c.version);
        t.calls.clear();
        // Cleared for each row so that the 10 left by a refused command cannot carry over into the
        // next one.
        lastError = DriverStatus::kOk;
        EXPECT_EQ(StatusCode(SCSelect_MacroiseTAPCommandArray(sel, &c.cmd, 1, kIntest, 30)), c.result);
        EXPECT_EQ(Definitions(t), c.steps);
    }
}

TEST_F(SCSelectTest, UnsupportedCommandStopsTheArray) {
    Open();
    TAPCommand cmds[3];
    cmds[0].kind = 0;
    cmds[1].kind = 3;
    cmds[2].kind = 0;
    EXPECT_EQ(SCSelect_MacroiseTAPCommandArray(sel, cmds, 3, kIntest, 30), DriverStatus::kBadTapCommand);
    // The step before the refused command stays defined, and the valid command after it is never
    // sent.
    EXPECT_EQ(Definitions(t).size(), 1u);
    EXPECT_EQ(lastError, DriverStatus::kBadTapCommand);
}

// The record remembers the selected chain, so the repeated request sends nothing. Macro 5 has all
// its values fixed at definition, which is why its run block is empty.
TEST_F(SCSelectTest, SelectingStopgateTwiceRunsOneMacro) {
    Open();
    EXPECT_EQ(SCSelect_SelectStopgateScanChain(sel), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_SelectStopgateScanChain(sel), DriverStatus::kOk);
    auto runs = Runs(t);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].macro, 5);
    EXPECT_TRUE(runs[0].block.empty());
    EXPECT_EQ(runs[0].resultSize, 0u);
    EXPECT_EQ(runs[0].nTimes, 1u);
    EXPECT_EQ(runs[0].deselect, 1);
    EXPECT_EQ(SCSelect_CheckScanChainSelection(sel, kSCSelectStopgate, 0, 0), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_SelectDataBusScanChain(sel), DriverStatus::kOk);
    runs = Runs(t);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].macro, 4);
}

// The select call takes chain, then mode. The first request runs macro 15; the second keeps chain
// 2 and changes just the mode, so a direct IR scan of the other access instruction is enough; the
// third matches the record and sends nothing.
TEST_F(SCSelectTest, NumberedChainModeChangeIsOneIRScan) {
    Open();
    EXPECT_EQ(SCSelect_SelectNumberedScanChain(sel, 2, 1), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_SelectNumberedScanChain(sel, 2, 0), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_SelectNumberedScanChain(sel, 2, 0), DriverStatus::kOk);
    auto runs = Runs(t);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].macro, 15);
    // Five value bytes for chain 2, then the two bytes of kIntest: the values macro 15 left open.
    // The eighth byte is padding.
    EXPECT_EQ(runs[0].block, (std::vector<uint8_t>{2, 0, 0, 0, 0, kIntest, 0, 0}));  // 7 bytes, padded word
    // Asserted before decoding, because the index 1 below counts all recorded calls and must point
    // at the IR scan.
    ASSERT_EQ(t.procedures(), (std::vector<uint32_t>{kProcRunMacro, kProcTarnAccessIR_nClks}));
    auto ir = t.Decoded<TarnTAP_AccessIR_nClksIn>(1);
    EXPECT_EQ(ir.TDI, kExtest);
    EXPECT_EQ(ir.nclks, 0);
    EXPECT_EQ(ir.deselect, 0);
    // Here the order is state, mode, chain, the reverse of the select call's chain and mode.
    EXPECT_EQ(SCSelect_CheckScanChainSelection(sel, kSCSelectNumbered, 0, 2), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_CheckScanChainSelection(sel, kSCSelectNumbered, 1, 2), DriverStatus::kInvalidScanChain);
}

// A change of chain needs the full macro again even when the mode stays the same, since the chain
// number itself has to be scanned in.
TEST_F(SCSelectTest, OtherChainRunsMacro15WithItsNumber) {
    Open();
    ASSERT_EQ(SCSelect_SelectNumberedScanChain(sel, 15, 1), DriverStatus::kOk);
    ASSERT_EQ(SCSelect_SelectNumberedScanChain(sel, 2, 1), DriverStatus::kOk);
    auto runs = Runs(t);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].block, (std::vector<uint8_t>{2, 0, 0, 0, 0, kIntest, 0, 0}));
    EXPECT_EQ(runs[0].block[0], 15);
    // Mode 2 is refused although chain 2 is already selected, and a null record is answered with a
    // status.
    EXPECT_EQ(SCSelect_SelectNumberedScanChain(sel, 2, 2), DriverStatus::kInvalidScanChain);
    EXPECT_EQ(SCSelect_SelectNumberedScanChain(nullptr, 2, 0), DriverStatus::kNotInitialised);
}

// The layer shares its owner's last-error word: a selection that needs no scan answers with the
// error the owner's earlier step left there, and a record opened without a word keeps its own.
TEST_F(SCSelectTest, SelectionAnswersWithTheOwnersLastError) {
    Open();
    ASSERT_EQ(SCSelect_SelectStopgateScanChain(sel), DriverStatus::kOk);
    // Plants an error of the owner's while stopgate is already selected. The next selection
    // returns it without running a macro, so an error here does not prove that a scan failed.
    lastError = DriverStatusFromTapOp(kErrUndefinedMacro);
    EXPECT_EQ(SCSelect_SelectStopgateScanChain(sel), DriverStatusFromTapOp(kErrUndefinedMacro));
    EXPECT_EQ(Runs(t).size(), 1u);
    EXPECT_EQ(SCSelect_UpdateSelectedState(sel, kSCSelectInProgress, 0, 0), DriverStatus::kInvalidScanChain);
    EXPECT_EQ(lastError, DriverStatus::kInvalidScanChain);

    SCSelect* own = nullptr;
    SCSelectImage img = TestImage();
    ASSERT_EQ(SCSelect_Initialise(&own, client, 7, nullptr, nullptr, nullptr, &img, nullptr), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_UpdateSelectedState(own, kSCSelectInProgress, 0, 0), DriverStatus::kInvalidScanChain);
    EXPECT_EQ(own->ownLastError, DriverStatus::kInvalidScanChain);
    EXPECT_EQ(lastError, DriverStatus::kInvalidScanChain);
    // Needed because the selection below requires no scan and would otherwise return the error
    // still held in the record's own word.
    own->ownLastError = DriverStatus::kOk;
    EXPECT_EQ(SCSelect_UpdateSelectedState(own, kSCSelectStopgate, 0, 0), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_SelectStopgateScanChain(own), DriverStatus::kOk);
    // TearDown finalises just the fixture's record, so this one is released here.
    SCSelect_Finalise(own);
}

TEST_F(SCSelectTest, BusyIsRepeatedAndFailuresLeaveTheSelectionUnknown) {
    Open();
    ASSERT_EQ(SCRMan_Initialise(&scr, client, nullptr, nullptr, nullptr), 0);
    uint8_t id = 7;
    SCRMan_SetConnectId(scr, &id, sel);
    // Open ran while scr was still null, so the manager is attached to the record by hand.
    sel->scrman = scr;

    struct Case {
        TAPOp_Error runError;
        uint8_t status;  // interface status byte for the target check
        int expected;
        bool statusRead;
    };
    // The first row is 160 + 20 = 180. Undefined macro is TAPOp error 20, giving 20 + 96 = 116. In
    // the last row the status byte 0x02 turns the answer into 6, power off.
    const Case cases[] = {
        {kErrInterfaceTimeout, 0x00, 180, false},  // interface time-out: no target check
        {kErrUndefinedMacro, 0x00, 116, true},     // E + 96 when the target is fine
        {kErrUndefinedMacro, 0x02, 6, true},       // the target status wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Code(c.runError));
        int busy = 2;
        t.calls.clear();
        t.handler = [&](uint32_t proc, const void*, void* out) {
            if (proc == kProcRunMacro) {
                auto* o = static_cast<TAPOp_RunMacroOut*>(out);
                // With busy starting at 2, the first two runs answer busy and the third gives
                // runError, hence the three runs expected below.
                o->err = busy-- > 0 ? kErrBusy : c.runError;
            } else if (proc == kProcReadPPBFlags) {
                static_cast<TAPOp_ReadPPBFlagsOut*>(out)->flags = c.status;
            }
            return true;
        };
        lastError = DriverStatus::kOk;
        // Records another chain first, so that stopgate needs a scan and the unknown state
        // afterwards can only come from the failed run.
        SCSelect_UpdateSelectedState(sel, kSCSelectDataBus, 0, 0);
        EXPECT_EQ(StatusCode(SCSelect_SelectStopgateScanChain(sel)), c.expected);
        EXPECT_EQ(lastError, AsDriverStatus(c.expected));
        EXPECT_EQ(sel->state, kSCSelectUnknown);
        auto runs = Runs(t);
        EXPECT_EQ(runs.size(), 3u);  // two busy answers repeated
        bool read = false;
        for (uint32_t p : t.procedures()) read |= p == kProcReadPPBFlags;
        EXPECT_EQ(read, c.statusRead);
    }
}

TEST_F(SCSelectTest, UpdateAndCheckSelectedState) {
    Open();
    struct Case {
        uint32_t state, mode, chain;
        int result;
    };
    // Results of 11 are kInvalidScanChain. States 4 and 5 cannot be recorded, and a numbered chain
    // takes no mode 2.
    const Case updates[] = {{4, 0, 0, 11}, {5, 0, 0, 11}, {3, 2, 1, 11}, {3, 1, 6, 0}, {1, 1, 9, 0}};
    for (const Case& c : updates) {
        lastError = DriverStatus::kOk;
        EXPECT_EQ(StatusCode(SCSelect_UpdateSelectedState(sel, c.state, c.mode, c.chain)), c.result)
            << c.state << "/" << c.mode;
        if (c.result) {
            EXPECT_EQ(lastError, DriverStatus::kInvalidScanChain);
        }
    }
    EXPECT_EQ(sel->state, kSCSelectStopgate);
    // The last accepted update passed mode 1, yet the record holds 2: for stopgate the caller's
    // mode is not kept.
    EXPECT_EQ(sel->mode, 2u);
    // States 0 and 4 cannot be asked for and give 27, unsupported; a valid state that differs from
    // the record gives 11. Stopgate matches with mode 0 and chain 0 although 1 and 9 were passed
    // to the update.
    const Case checks[] = {{0, 0, 0, 27}, {4, 0, 0, 27}, {1, 0, 0, 0}, {2, 0, 0, 11}, {3, 1, 9, 11}};
    for (const Case& c : checks)
        EXPECT_EQ(StatusCode(SCSelect_CheckScanChainSelection(sel, c.state, c.mode, c.chain)), c.result);
    SCSelect_UpdateSelectedState(sel, 3, 1, 6);
    EXPECT_EQ(SCSelect_CheckScanChainSelection(sel, 3, 1, 6), DriverStatus::kOk);
    EXPECT_EQ(SCSelect_CheckScanChainSelection(sel, 3, 1, 7), DriverStatus::kInvalidScanChain);
}

TEST_F(SCSelectTest, FailedDefinitionAtOpenGivesNoHandle) {
    t.handler = [](uint32_t proc, const void*, void* out) {
        // The result of a definition is a bare error word, not a structure with an err field as
        // for a run.
        if (proc == kProcDefineMacro) *static_cast<TAPOp_Error*>(out) = kErrInterfaceTimeout;
        return true;
    };
    SCSelectImage img = TestImage();
    // A non-null start value shows that a failed open writes null to the handle. TearDown relies
    // on this, as it finalises whatever sel holds.
    sel = reinterpret_cast<SCSelect*>(1);
    EXPECT_EQ(StatusCode(SCSelect_Initialise(&sel, client, 7, nullptr, nullptr, nullptr, &img, nullptr)), 180);
    EXPECT_EQ(sel, nullptr);
}

// Arguments are macro, chain, mode. Unlike macro 15, the chain number and the access instruction
// are part of the definition, so both descriptors list all their digits.
TEST_F(SCSelectTest, MacroiseNumberedSelectionFixesEveryValue) {
    Open();
    EXPECT_EQ(SCSelect_MacroiseSelectNumberedScanChain(sel, 40, 2, 0), DriverStatus::kOk);
    std::vector<StepDef> expected = {
        {40, "TarnTAP_AccessIR_nClks:123", {kScanN, 0, 0, 0}},
        {40, "TarnTAP_AccessDR_W:12345678", {2, 0, 0, 0, 0, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {40, "TarnTAP_AccessIR_nClks:123", {kExtest, 0, 0, 0}},
    };
    EXPECT_EQ(Definitions(t), expected);
}

}  // namespace
