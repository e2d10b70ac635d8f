// The TMS/TDI sequence player on the virtual two-TAP board: the agent's one-TAP view of DR and IR
// shifts with the other TAP's bits inserted, read-back positions, Test-Logic-Reset, sequences
// continued over calls, and the sequence errors.
#include "server/engine/engine.h"
#include "server/engine/tests/engine_board_fixture.h"
#include "vtarget/jtag.h"

namespace enginetest {
namespace {

using namespace engine;

// A sequence in the agent's view: bit i of TMS/TDI is clock i.
struct Seq {
    // Eight words hold 256 clocks, but the engine takes the count as a uint8_t, so a sequence has
    // to stay within 255.
    uint32_t tms[8] = {};
    uint32_t tdi[8] = {};
    uint32_t n = 0;
    Seq& Clock(bool m, bool d = false) {
        // Bits are only ever set, so a zero clock relies on the arrays starting out cleared.
        if (m) tms[n / 32] |= 1u << (n % 32);
        if (d) tdi[n / 32] |= 1u << (n % 32);
        ++n;
        return *this;
    }
    // TMS bits written first-clock-first, e.g. "1100".
    Seq& Moves(const char* bits) {
        for (const char* p = bits; *p; ++p) Clock(*p == '1');
        return *this;
    }
    // count data bits of value, TMS 1 on the last when exit.
    Seq& Shift(uint64_t value, uint32_t count, bool exit = true) {
        // Data goes out lowest bit first, and the last bit travels on the clock that leaves the
        // shift state, as JTAG requires. Shift(0b01, 2) gives TDI 1 with TMS 0, then TDI 0 with
        // TMS 1. Without exit the TAP stays in the shift state, so a following Shift extends the
        // same register value.
        for (uint32_t k = 0; k < count; ++k) Clock(exit && k + 1 == count, ((value >> k) & 1) != 0);
        return *this;
    }
};

// Collects count bits, at most 64, with the bit at position becoming bit 0 of the result. Position
// 30 with count 4 takes bits 30 and 31 of the first word and then bits 0 and 1 of the second.
uint64_t BitsAt(const uint32_t* words, uint32_t position, uint32_t count) {
    uint64_t v = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t bit = position + k;
        if ((words[bit / 32] >> (bit % 32)) & 1) v |= uint64_t{1} << k;
    }
    return v;
}

class Sequences : public EngineBoard {
protected:
    void SetUp() override {
        EngineBoard::SetUp();
        Start(kTwoTapBoard, {4, 5});
        ASSERT_EQ(Open(0, 4, &a, {1, 2}, 1, 0, 4, 2), kOk);
        ASSERT_EQ(Open(1, 5, &b), kOk);
    }
    // Always hands the engine a real buffer, because the read-write call refuses a null one; a
    // test that doesn't care about TDO can pass null here. Passing deselect as 0 keeps the chain
    // with this connection so that a later call can continue the sequence.
    TAPOp_Error Run(uint8_t id, const Seq& s, uint32_t* tdo, uint8_t deselect = 1) {
        uint32_t out[8] = {};
        TAPOp_Error rc = TAPOp_AnySequence_RW(eng, id, static_cast<uint8_t>(s.n), s.tdi, s.tms, out, deselect);
        if (tdo) {
            for (int w = 0; w < 8; ++w) tdo[w] = out[w];
        }
        return rc;
    }
    uint8_t a = 0, b = 0;
};

TEST(SequenceHelpers, NextStateAgreesWithTheVirtualTap) {
    // The virtual TAP's state order, as IEEE 1149.1 codes.
    const uint32_t code[16] = {15, 12, 7, 6, 2, 1, 3, 0, 5, 4, 14, 10, 9, 11, 8, 13};
    // The virtual TAP numbers its states in its own order, so code[] translates both the start
    // state and the expected result. All 32 transitions are compared; for example, Run-Test/Idle
    // (12) with TMS 1 must give Select-DR-Scan (7).
    for (int s = 0; s < 16; ++s) {
        for (int tms = 0; tms < 2; ++tms) {
            uint32_t st = code[s];
            NextTAPState(&st, static_cast<uint8_t>(tms));
            const int expected = static_cast<int>(vtarget::Tap::kNext[s][tms]);
            EXPECT_EQ(st, code[expected]) << "state " << code[s] << " tms " << tms;
        }
    }
    // A value beyond the sixteen codes has to stay as it is, without being used as a state.
    uint32_t beyond = 16;
    NextTAPState(&beyond, 1);
    EXPECT_EQ(beyond, 16u);
}

TEST(SequenceHelpers, PutBitFieldCrossesWordsAndStopsAtTheLimit) {
    uint32_t w[8] = {};
    // The field's lowest bit goes to position 30: the bits 1, 1, 0, 1 fill bits 30 and 31 of word
    // 0 and bits 0 and 1 of word 1, giving 0xC0000000 and 0x2.
    PutBitField(w, 30, 4, 0b1011);
    EXPECT_EQ(w[0], 0xC0000000u);
    EXPECT_EQ(w[1], 0x2u);
    // Writing zeros must clear bit 31, which shows that the field replaces the old bits and is not
    // merely ORed in.
    PutBitField(w, 31, 2, 0b00);
    EXPECT_EQ(w[0], 0x40000000u);
    EXPECT_EQ(w[1], 0x2u);
    uint32_t guard[9] = {};
    // Of positions 254 to 261 only the first two exist, so just the top two bits of word 7 are
    // set; the ninth word would catch a write beyond them.
    PutBitField(guard, 254, 8, 0xFF);
    EXPECT_EQ(guard[7], 0xC0000000u);
    EXPECT_EQ(guard[8], 0u) << "nothing past 256 bits";
}

TEST_F(Sequences, DRAndIRShiftsSeeOnlyTheAgentsTap) {
    struct Case {
        const char* what;
        bool onA;
        uint32_t instruction, irLength, drLength;
        uint64_t oldValue, newValue;
        const char* reg;
    };
    const Case cases[] = {
        {"TAP nearer TDI: one preceding BYPASS bit", true, 5, 4, 32, 0x13572468, 0xFEDCBA98, "a_data"},
        {"TAP nearest TDO: one trailing BYPASS bit", false, 6, 5, 16, 0x1234, 0xC3A5, "b_data"},
    };
    for (const Case& c : cases) {
        const uint8_t id = c.onA ? a : b;
        const size_t index = c.onA ? 1 : 0;
        ASSERT_EQ(IR(id, c.instruction), kOk);
        ASSERT_EQ(WriteDR(id, static_cast<uint32_t>(c.oldValue), static_cast<uint8_t>(c.drLength)), kOk);

        // From Run-Test/Idle: the instruction, then the data register, back to Run-Test/Idle.
        Seq s;
        // The first moves go through Select-DR, Select-IR and Capture-IR into Shift-IR. After the
        // instruction's exit clock, the second set passes Update-IR, Select-DR and Capture-DR into
        // Shift-DR, so the data starts at clock 4 + irLength + 4: 12 for a and 13 for b.
        s.Moves("1100").Shift(c.instruction, c.irLength).Moves("1100");
        const uint32_t dataStart = s.n;
        s.Shift(c.newValue, c.drLength).Moves("10");
        uint32_t tdo[8] = {};
        ASSERT_EQ(Run(id, s, tdo), kOk) << c.what;
        ASSERT_TRUE(Ring_Flush(eng));
        EXPECT_EQ(Reg(index, c.reg), c.newValue) << c.what;
        EXPECT_EQ(vboard.InstructionOfTap(index), c.instruction) << c.what;
        // The other TAP must hold BYPASS, which is all ones at its own length: five bits when a is
        // driven, four when b is.
        EXPECT_EQ(vboard.InstructionOfTap(1 - index), c.onA ? 0x1Fu : 0xFu) << c.what;
        EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::RunTestIdle) << c.what;
        EXPECT_EQ(eng.state().ownership.chainState.load(), kChainRunTestIdle) << c.what;
        // TDO after each clock: the register's bit 0 shows after the clock that enters Shift-DR.
        EXPECT_EQ(BitsAt(tdo, dataStart - 1, c.drLength), c.oldValue) << c.what;
        // The IR captured 0...01 (bit 0 shows after the clock entering Shift-IR).
        EXPECT_EQ(BitsAt(tdo, 3, c.irLength), 1u) << c.what;
    }
}

TEST_F(Sequences, AnIRShiftOfTheWrongLengthAnswers33AndParksInSelectDR) {
    Seq s;
    s.Moves("1100").Shift(0b10101, 5).Moves("10");
    EXPECT_EQ(Run(a, s, nullptr), kErrSequenceIRLength);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.StateOfTap(1), vtarget::TapState::SelectDRScan);
    EXPECT_EQ(vboard.InstructionOfTap(1), 0xFu) << "BYPASS in place of the refused bits";

    // Too short: the exit goes on the TAP's last instruction bit, so the chain still ends parked.
    Seq shortIR;
    // One leading 1 fewer than above, because the refused sequence left the chain in
    // Select-DR-Scan: from there 1, 0, 0 leads through Select-IR and Capture-IR into Shift-IR.
    // Starting from Run-Test/Idle, the same moves would enter Shift-DR.
    shortIR.Moves("100").Shift(0b01, 2);
    EXPECT_EQ(Run(a, shortIR, nullptr), kErrSequenceIRLength);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.StateOfTap(1), vtarget::TapState::SelectDRScan);
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);
}

TEST_F(Sequences, ReadBackNeverWritesPastTheTDOBuffer) {
    // 251 idle clocks, then into Shift-IR on the very last clock: the IR handling reads back bits
    // for positions up to 259.
    Seq s;
    for (int k = 0; k < 251; ++k) s.Clock(false);
    s.Moves("1100");
    ASSERT_EQ(s.n, 255u);
    // Holds positions 0 to 255, so read-back bits for 256 and up have to be dropped. The sequence
    // stops before shifting any of the four instruction bits, hence the length error.
    uint32_t tdo[8] = {};
    EXPECT_EQ(TAPOp_AnySequence_RW(eng, a, 255, s.tdi, s.tms, tdo, 1), kErrSequenceIRLength);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
}

TEST_F(Sequences, TestLogicResetRestoresTheScanChainAndStandingInstruction) {
    // a selects scan chain 2 and its register.
    ASSERT_EQ(IR(a, 2), kOk);
    ASSERT_EQ(WriteDR(a, 2, 4), kOk);
    ASSERT_EQ(IR(a, 12), kOk);
    ASSERT_EQ(eng.state().connections[a].currentScanChain, 2u);
    window.Sync();
    window.ClearLog();

    Seq s;
    s.Moves("111110");  // Run-Test/Idle ... Test-Logic-Reset, Run-Test/Idle
    ASSERT_EQ(Run(a, s, nullptr), kOk);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.ScanChainOfTap(1), 2u);
    EXPECT_EQ(vboard.InstructionOfTap(1), 0xFu) << "the standing instruction";
    EXPECT_EQ(vboard.StateOfTap(1), vtarget::TapState::RunTestIdle);
    // The instruction recorded for a must follow what the TAP now holds: 0xF, and not the 12 that
    // was loaded before the reset.
    EXPECT_EQ(eng.state().connections[a].lastIR, 0xFu);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainRunTestIdle);
    EXPECT_EQ(eng.state().ownership.tapResetSeen.load(), 0u);
    // The reset went through b's TAP as well, so b is marked as disturbed, while a, which asked
    // for it, is not.
    EXPECT_EQ(eng.state().connections[b].privateFlags & kPrivDisturbed, kPrivDisturbed);
    EXPECT_EQ(eng.state().connections[a].privateFlags & kPrivDisturbed, 0u);
}

TEST_F(Sequences, DeselectingInTestLogicResetDisturbsTheOthers) {
    Seq s;
    // Without a final 0 the TAPs are still in Test-Logic-Reset when Run deselects. The chain is
    // not handed over in that state: the call fails and the chain is parked in Select-DR-Scan.
    s.Moves("11111");
    EXPECT_EQ(Run(a, s, nullptr), kErrChainState);
    EXPECT_EQ(eng.state().connections[b].privateFlags & kPrivDisturbed, kPrivDisturbed);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

TEST_F(Sequences, APauseDRSequenceContinuesInTheNextCall) {
    ASSERT_EQ(IR(b, 6), kOk);
    Seq first;
    // The first Shift has no exit clock, so both bytes form one 16-bit value, low byte first: 0xA5
    // then 0x5A gives 0x5AA5. It reaches the register only in Update-DR, which the second call
    // clocks.
    first.Moves("100").Shift(0x00A5, 8, false).Shift(0x5A, 8).Moves("0");  // ends in Pause-DR
    ASSERT_EQ(Run(b, first, nullptr, 0), kOk);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainUnknown);
    EXPECT_EQ(eng.state().ownership.trackedTAPState, static_cast<uint32_t>(kTapPauseDR));
    EXPECT_EQ(IR(a, 5), kErrBusy) << "b still holds the chain";

    Seq second;
    second.Moves("110");  // Exit2-DR, Update-DR, Run-Test/Idle
    ASSERT_EQ(Run(b, second, nullptr), kOk);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainRunTestIdle);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(Reg(0, "b_data"), 0x5AA5u);
    EXPECT_EQ(IR(a, 5), kOk);

    // Meanwhile-scans of the holder itself answer 8.
    ASSERT_EQ(Run(b, first, nullptr, 0), kOk);
    // Another connection gets the busy error, but the holder is refused because of the chain's
    // state: an ordinary scan cannot start from Pause-DR.
    EXPECT_EQ(IR(b, 6), kErrChainState);
}

TEST_F(Sequences, ClosingAConnectionLeftInPauseDRFreesTheChainForTheOthers) {
    ASSERT_EQ(IR(b, 6), kOk);
    Seq pause;
    pause.Moves("100").Shift(0x3, 4).Moves("0");
    ASSERT_EQ(Run(b, pause, nullptr, 0), kOk);
    ASSERT_EQ(eng.state().ownership.chainState.load(), kChainUnknown);
    ASSERT_EQ(TAPOp_CloseConnection(eng, b), kOk);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    ASSERT_TRUE(Ring_Flush(eng));
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::SelectDRScan);
    EXPECT_EQ(IR(a, 5), kErrChainState) << "the reset disturbed a";
    // Until its private flags are written, a stays refused; afterwards the same instruction scan
    // goes through.
    ASSERT_EQ(TAPOp_WritePrivateFlags(eng, a, 0x1000), kOk);
    EXPECT_EQ(IR(a, 5), kOk);
}

TEST_F(Sequences, ReenteringShiftFromPauseAnswers32ButRuns) {
    ASSERT_EQ(IR(b, 6), kOk);
    Seq s;
    // After the first exit, 0, 1, 0 passes Pause-DR and Exit2-DR back into Shift-DR, and the
    // fourth move already shifts a zero bit. The register therefore sees 4 + 1 + 4 = 9 data clocks
    // before Update-DR.
    s.Moves("100").Shift(0xF, 4).Moves("0100").Shift(0x3, 4).Moves("10");
    EXPECT_EQ(Run(b, s, nullptr), kErrShiftReentered);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainRunTestIdle) << "clocked to its end";
    EXPECT_EQ(vboard.StateOfTap(0), vtarget::TapState::RunTestIdle);
}

TEST_F(Sequences, ArgumentErrorsSkipTheSequenceButDeselect) {
    uint8_t parked = 0;
    ASSERT_EQ(Open(1, 5, &parked, {7}, 1, 1), kOk);  // leaves the TAPs in Select-DR-Scan
    uint32_t tdi[8] = {}, tms[8] = {};
    // The call asks to keep the chain, with deselect 0, yet the refusal must still release it,
    // leaving no connection selected.
    EXPECT_EQ(TAPOp_AnySequence_W(eng, parked, 0, tdi, tms, 0), kErrBadParameter);
    EXPECT_EQ(eng.state().ownership.chainState.load(), kChainSelectDR);
    EXPECT_EQ(eng.state().ownership.chainSelected.load(), 0u);
    EXPECT_EQ(TAPOp_AnySequence_RW(eng, parked, 4, tdi, tms, nullptr, 1), kErrBadParameter);
    EXPECT_EQ(TAPOp_AnySequence_W(eng, parked, 4, nullptr, tms, 1), kErrBadParameter);
    EXPECT_FALSE(HWSectionHeldByMe(eng));
}

}  // namespace
}  // namespace enginetest
