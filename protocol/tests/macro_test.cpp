// Macro step descriptors, the parameter table and parameter/result blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/tapop.h"

using namespace pp::tapop;

namespace {

// Each row goes through the parser on its own. The error rows also fix the order of the checks:
// "NoSuchProcedure:!" answers with the bad position, not with the unknown name.
TEST(MacroDescriptor, ParsingTable) {
    // For a row with an error result, procedure and mask are placeholders that the loop does not
    // compare.
    struct Row {
        const char* text;
        TAPOp_Error result;
        uint32_t procedure;
        uint32_t mask;
    };
    // Position p sets bit p - 1, with the digits for 1 to 9 and letters from A = 10 on. "2345678"
    // gives 0xFE, and "1GH" sets bits 0, 15 and 16, which is 0x18001.
    const Row rows[] = {
        {"TarnTAP_AccessDR_W:12345678", kOk, 6, 0xFF},
        {"TarnTAP_AccessDR_W:2345678", kOk, 6, 0xFE},
        {"TarnTAP_AccessDR_W:345678", kOk, 6, 0xFC},
        {"TarnTAP_AccessDR_W", kOk, 6, 0},
        {"TAPOp_ReadPrivateFlags:", kOk, 26, 0},
        {"TarnTAP_AccessDR_RW:123456789A", kOk, 5, 0x3FF},
        {"TarnTAP_AccessDR_RW:a987654321", kOk, 5, 0x3FF},  // order and letter case do not matter
        {"TarnTAP_AccessDR_RW_And_Test:123456789ABCDE", kOk, 25, 0x3FFF},
        {"TAPOp_AnySequence_W:1GH", kOk, 17, 0x18001},  // G = 16, H = 17
        {"TarnTAP_AccessIR_nClks:123", kOk, 42, 0x7},
        {"TAPOp_FlushScanQueue", kOk, 41, 0},
        // Bad position characters (checked before the name).
        {"TarnTAP_AccessIR:1-", kErrBadFixedParameter, 0, 0},
        {"TarnTAP_AccessDR_W:0", kErrBadFixedParameter, 0, 0},
        {"TarnTAP_AccessDR_W:1 2", kErrBadFixedParameter, 0, 0},
        {"NoSuchProcedure:!", kErrBadFixedParameter, 0, 0},
        {"TarnTAP_AccessDR_W::", kErrBadFixedParameter, 0, 0},
        // Positions the procedure does not have, or named twice.
        {"TarnTAP_AccessDR_W:9", kErrBadFixedParameter, 0, 0},
        {"TAPOp_Wait:2", kErrBadFixedParameter, 0, 0},
        {"TAPOp_ReadPrivateFlags:1", kErrBadFixedParameter, 0, 0},
        {"TarnTAP_AccessDR_W:11", kErrBadFixedParameter, 0, 0},
        {"TAPOp_AnySequence_W:Z", kErrBadFixedParameter, 0, 0},
        {"TAPOp_AnySequence_W:I", kErrBadFixedParameter, 0, 0},  // I = 18, one past the last
        // Refused procedures.
        {"TAPOp_DefineMacro", kErrNotMacroProcedure, 0, 0},
        {"TAPOp_RunMacro:123", kErrNotMacroProcedure, 0, 0},
        {"TAPOp_SystemResetSignal", kErrNotMacroProcedure, 0, 0},
        {"TAPOp_LogString", kErrNotMacroProcedure, 0, 0},
        {"TAPOp_OpenConnection:1", kErrNotMacroProcedure, 0, 0},
        // Unknown names, and procedures that are neither steps nor refused.
        {"TAPOp_PingServer", kErrUnknownProcedureName, 0, 0},
        {"TAPOp_TestResetSignal", kErrUnknownProcedureName, 0, 0},
        {"TAPOp_GetModelDetails:1", kErrUnknownProcedureName, 0, 0},
        {"tarntap_accessdr_w:1", kErrUnknownProcedureName, 0, 0},
        {"", kErrUnknownProcedureName, 0, 0},
        {":1", kErrUnknownProcedureName, 0, 0},
    };
    for (const Row& r : rows) {
        MacroStepDescriptor d{};
        EXPECT_EQ(ParseMacroStepDescriptor(r.text, &d), r.result) << r.text;
        if (r.result == kOk) {
            EXPECT_EQ(d.procedure, r.procedure) << r.text;
            EXPECT_EQ(d.fixedMask, r.mask) << r.text;
            // Because a position named twice is refused, the number of characters after the colon
            // and the number of bits set are the same.
            EXPECT_EQ(d.fixedCount, uint32_t(__builtin_popcount(r.mask))) << r.text;
        }
    }
    // This text is 50 characters long, one more than a char[50] holds beside its terminator, and
    // it also names positions 1 to 7 twice.
    std::string tooLong = "TarnTAP_AccessDR_RW_And_Test:123456789ABCDE1234567";
    MacroStepDescriptor d{};
    EXPECT_EQ(ParseMacroStepDescriptor(tooLong.c_str(), &d), kErrBadFixedParameter);
}

// Formatting is the inverse of parsing, checked first on fixed texts and then as a round trip over
// every step in the procedure table.
TEST(MacroDescriptor, FormattingListsPositionsInOrderAndParsesBack) {
    char text[50];
    ASSERT_TRUE(FormatMacroStepDescriptor(6, 0xFE, text));
    EXPECT_STREQ(text, "TarnTAP_AccessDR_W:2345678");
    ASSERT_TRUE(FormatMacroStepDescriptor(5, 0x3FF, text));
    EXPECT_STREQ(text, "TarnTAP_AccessDR_RW:123456789A");
    // An empty mask produces the bare name without a colon, although the parser accepts both
    // forms.
    ASSERT_TRUE(FormatMacroStepDescriptor(26, 0, text));
    EXPECT_STREQ(text, "TAPOp_ReadPrivateFlags");
    // Bit 8 stands for position 9, which procedure 6 does not have; formatting fails instead of
    // dropping the bit.
    EXPECT_FALSE(FormatMacroStepDescriptor(6, 0x100, text)) << "parameter 9 of an 8-parameter step";
    EXPECT_FALSE(FormatMacroStepDescriptor(21, 0, text)) << "not a step";

    size_t n = 0;
    const ProcedureInfo* p = Procedures(&n);
    for (size_t i = 0; i < n; ++i) {
        const MacroStepInfo* s = FindMacroStep(p[i].number);
        if (!s) continue;
        // A count of 32 has its own case because shifting a 32-bit value by 32 is undefined. A
        // count of 8 gives 0xFF, and 0 gives an empty mask.
        uint32_t all = s->count ? (s->count == 32 ? ~0u : (1u << s->count) - 1) : 0;
        ASSERT_TRUE(FormatMacroStepDescriptor(p[i].number, all, text)) << p[i].name;
        MacroStepDescriptor d{};
        ASSERT_EQ(ParseMacroStepDescriptor(text, &d), kOk) << text;
        EXPECT_EQ(d.procedure, p[i].number);
        EXPECT_EQ(d.fixedMask, all);
    }
}

// These widths define how parameter and result blocks are laid out, so a change in the step table
// that moves any value must show up here.
TEST(MacroParams, TableWidths) {
    struct Row {
        uint32_t procedure;
        uint32_t count;
        uint32_t allBytes;
        uint32_t resultBytes;
    };
    // Row 6 as an example: TDI low and WRmask low take 4 bytes each and the six other parameters 1
    // byte each, 14 in all. The step returns no result bytes.
    const Row rows[] = {
        {5, 10, 16, 5}, {6, 8, 14, 0},   {7, 7, 13, 0},  {8, 7, 13, 0}, {9, 2, 3, 0},     {10, 2, 3, 0},
        {11, 1, 1, 0},  {12, 7, 13, 0},  {14, 9, 15, 5}, {15, 2, 3, 0}, {16, 17, 65, 32}, {17, 17, 65, 0},
        {19, 0, 0, 1},  {25, 14, 29, 0}, {26, 0, 0, 4},  {27, 1, 4, 0}, {28, 0, 0, 16},   {29, 4, 16, 0},
        {30, 1, 1, 0},  {31, 1, 1, 0},   {39, 1, 4, 0},  {40, 1, 4, 0}, {41, 0, 0, 0},    {42, 3, 4, 0},
    };
    for (const Row& r : rows) {
        const MacroStepInfo* s = FindMacroStep(r.procedure);
        ASSERT_NE(s, nullptr) << r.procedure;
        EXPECT_EQ(s->count, r.count) << r.procedure;
        // Bits beyond the procedure's last parameter add nothing, so a full mask stands for "all
        // parameters" whatever their number.
        EXPECT_EQ(MacroParamBytes(r.procedure, 0xFFFFFFFF), r.allBytes) << r.procedure;
        EXPECT_EQ(s->resultBytes, r.resultBytes) << r.procedure;
    }
    EXPECT_EQ(MacroParamBytes(6, 0xFC), 9u);  // "TarnTAP_AccessDR_W:345678": 9-byte definition block
    // The two masks split the eight parameters between definition and run, and 9 + 5 gives the 14
    // bytes of the full set.
    EXPECT_EQ(MacroParamBytes(6, 0x03), 5u);  // each run then supplies TDI low and high: 5 bytes
}

TEST(MacroParams, DefinitionBlockOfTheIRExample) {
    auto owned = std::make_unique<MacroValueStream>();
    MacroValueStream& values = *owned;
    values.Reset();
    uint32_t v[kMaxMacroParams] = {0x000C, 0, 0};
    // Mask 0x7 selects all three parameters of procedure 42, 4 bytes together. The value 0x000C
    // comes first with its low byte in front, so the stream reads 0C 00 00 00.
    ASSERT_EQ(values.AppendParams(42, 0x7, v), kOk);
    ASSERT_EQ(values.ValPtr, 4u);
    EXPECT_EQ(std::vector<uint8_t>(values.Values, values.Values + 4), (std::vector<uint8_t>{0x0C, 0, 0, 0}));

    uint32_t back[kMaxMacroParams] = {};
    size_t pos = 0;
    ASSERT_EQ(ReadMacroParams(42, 0x7, 3, values.Values, values.ValPtr, &pos, back), kOk);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(back[0], 0xCu);
}

TEST(MacroParams, ReadingFollowsParameterOrderNotCharacterOrder) {
    // Positions 3 and 1 of TarnTAP_AccessDR_W take TDI low (4 bytes) then TDIrev (1 byte).
    MacroStepDescriptor d{};
    // The characters come in the order 3, 1, but parsing turns them into the mask 0x5, which no
    // longer knows their order.
    ASSERT_EQ(ParseMacroStepDescriptor("TarnTAP_AccessDR_W:31", &d), kOk);
    // The sixth byte belongs to no parameter; a position of 5 afterwards shows that it was not
    // consumed.
    const uint8_t block[] = {0x78, 0x56, 0x34, 0x12, 0x01, 0xEE};
    uint32_t v[kMaxMacroParams] = {};
    size_t pos = 0;
    ASSERT_EQ(ReadMacroParams(d.procedure, d.fixedMask, d.fixedCount, block, sizeof block, &pos, v), kOk);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(v[0], 0x12345678u);
    EXPECT_EQ(v[2], 1u);

    // A run takes the variable parameters (bits clear in the fixed mask) in turn: TDI high,
    // len, WRoffset, WRmask low, WRmask high, nclks.
    const uint8_t run[] = {0xAA, 0x11, 0x22, 0x33, 0x44, 0x05, 0xBB, 0x66, 0x77, 0x88, 0x99};
    // Starting at 1 skips the 0xAA, so the reader has to honour the position it is given and not
    // begin at the start of the block.
    pos = 1;
    uint32_t count = 8 - d.fixedCount;
    // The inverted mask also has all bits above the eighth set. They select nothing, so the count
    // of 6 still matches.
    ASSERT_EQ(ReadMacroParams(d.procedure, ~d.fixedMask, count, run, sizeof run, &pos, v), kOk);
    // The six values take 1 + 1 + 1 + 4 + 1 + 1 = 9 bytes from position 1 on, which leaves the
    // last byte of the block unread.
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(v[1], 0x11u);
    EXPECT_EQ(v[3], 0x22u);
    EXPECT_EQ(v[4], 0x33u);
    // Bytes 44 05 BB 66 with the lowest first.
    EXPECT_EQ(v[5], 0x66BB0544u);
    EXPECT_EQ(v[6], 0x77u);
    EXPECT_EQ(v[7], 0x88u);
    EXPECT_EQ(v[0], 0x12345678u) << "fixed values stay";
}

TEST(MacroParams, ReadErrors) {
    uint32_t v[kMaxMacroParams] = {};
    const uint8_t block[4] = {1, 2, 3, 4};
    size_t pos = 0;
    // Values needed but no block: 36. No values needed: no block is fine.
    EXPECT_EQ(ReadMacroParams(6, 0x1, 1, nullptr, 0, &pos, v), kErrIncompleteParameters);
    // A step whose parameters are all fixed, or that has none, can thus run without any block.
    EXPECT_EQ(ReadMacroParams(6, 0x0, 0, nullptr, 0, &pos, v), kOk);
    // The block ends before every value is read: 36, and the position does not move.
    EXPECT_EQ(ReadMacroParams(6, 0x3, 2, block, sizeof block, &pos, v), kErrIncompleteParameters);
    // The first value alone would have fitted into the 4 bytes, but two values need 5; the
    // position moves for the whole read or not at all.
    EXPECT_EQ(pos, 0u);
    // A position the procedure does not have; a position named twice (fewer bits than count).
    EXPECT_EQ(ReadMacroParams(39, 0x2, 1, block, sizeof block, &pos, v), kErrBadFixedParameter);
    EXPECT_EQ(ReadMacroParams(26, 0x1, 1, block, sizeof block, &pos, v), kErrBadFixedParameter);
    // One bit is set but two values are announced, which is how a repeated position would look
    // once it has become a mask.
    EXPECT_EQ(ReadMacroParams(6, 0x1, 2, block, sizeof block, &pos, v), kErrBadFixedParameter);
}

// A step's value plan, worked out at definition, reads a run block exactly as the walk over the
// step table does, for every step procedure and a spread of fixed masks; a block that ends early
// answers 36 with nothing read.
TEST(MacroParams, PlannedReadMatchesTheTableWalk) {
    // The largest step takes 65 bytes and reading starts at 3, so 96 bytes are enough for every
    // step.
    uint8_t run[96];
    // Neighbouring bytes differ by 0x11 (0x14, 0x25, 0x36 and so on), so a value read one byte off
    // comes out wrong.
    for (size_t i = 0; i < sizeof run; ++i) run[i] = static_cast<uint8_t>(0x11 * (i + 1) + 3);
    for (uint32_t proc = 0; proc <= kProcLast; ++proc) {
        const MacroStepInfo* info = FindMacroStep(proc);
        if (!info) continue;
        const uint32_t all = info->count >= 32 ? 0xFFFFFFFFu : (1u << info->count) - 1;
        // The masks fix nothing, the first parameter, parameters 1 and 3, every second one, and
        // all of them.
        for (uint32_t fixed : {0u, 0x1u, 0x5u, 0xAAAAAAAAu, all}) {
            fixed &= all;
            SCOPED_TRACE(testing::Message() << "procedure " << proc << " fixed 0x" << std::hex << fixed);
            const uint32_t variable = all & ~fixed;
            // The plan gets the mask with its high bits still set, while its size is compared with
            // that of the trimmed mask; both must agree.
            const MacroValuePlan plan = PlanMacroValues(proc, ~fixed);
            EXPECT_EQ(plan.bytes, MacroParamBytes(proc, variable));

            // Both arrays start at zero, so comparing them whole also shows that neither reader
            // writes to the slot of a fixed parameter.
            uint32_t walked[kMaxMacroParams] = {}, planned[kMaxMacroParams] = {};
            size_t walkedPos = 3, plannedPos = 3;
            const uint32_t count = static_cast<uint32_t>(std::popcount(variable));
            ASSERT_EQ(ReadMacroParams(proc, variable, count, run, sizeof run, &walkedPos, walked), kOk);
            ASSERT_EQ(ReadPlannedValues(plan, run, sizeof run, &plannedPos, planned), kOk);
            EXPECT_EQ(plannedPos, walkedPos);
            EXPECT_EQ(std::vector<uint32_t>(planned, planned + kMaxMacroParams),
                      std::vector<uint32_t>(walked, walked + kMaxMacroParams));

            // With no variable parameters there is no value that a shorter block could cut off, so
            // the failure checks below do not apply.
            if (plan.count == 0) continue;
            uint32_t untouched[kMaxMacroParams] = {};
            size_t pos = 3;
            // The size given ends the block one byte before the last value is complete, the
            // tightest case that has to fail.
            EXPECT_EQ(ReadPlannedValues(plan, run, 3 + plan.bytes - 1u, &pos, untouched), kErrIncompleteParameters);
            EXPECT_EQ(ReadPlannedValues(plan, nullptr, 0, &pos, untouched), kErrIncompleteParameters);
            EXPECT_EQ(pos, 3u);
            EXPECT_EQ(std::vector<uint32_t>(untouched, untouched + kMaxMacroParams),
                      std::vector<uint32_t>(kMaxMacroParams, 0u));
        }
    }
}

// The agent's writing side: the table walk and a step's value plan both write each selected
// value least significant byte first at its width, in parameter order, for every step procedure
// and a spread of masks (high bits past a procedure's parameters included). A block that has no
// room for every value answers 9 with the position unmoved, at every short capacity.
TEST(MacroParams, PlannedWriteMatchesTheTableWalkByteForByte) {
    uint32_t values[kMaxMacroParams];
    // Gives every value four different bytes where it matters most, the first being 0xA1B2C3D4, so
    // a wrong byte order or width shows.
    for (uint32_t i = 0; i < kMaxMacroParams; ++i) values[i] = 0x01020304u * (i + 1) + 0xA0B0C0D0u;
    for (uint32_t proc = 0; proc <= kProcLast; ++proc) {
        const MacroStepInfo* info = FindMacroStep(proc);
        if (!info) continue;
        // The masks include bits that many steps lack: 0x207 reaches position 10, and 0x2AAAA goes
        // up to position 18, past the 17 parameters of the longest step.
        for (uint32_t mask : {0u, 0x1u, 0x7u, 0xF8u, 0x207u, 0x2AAAAu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "procedure " << proc << " mask 0x" << std::hex << mask);
            // The three leading 0xEE bytes match the fill of the output buffers: writing starts at
            // position 3 and must leave what lies before it alone.
            std::vector<uint8_t> expected(3, 0xEE);
            // Builds the expected bytes from the step table's widths alone, using neither of the
            // two writers under test.
            for (uint32_t i = 0; i < info->count; ++i)
                if (mask & (1u << i))
                    for (uint32_t b = 0; b < info->params[i].width; ++b)
                        expected.push_back(static_cast<uint8_t>(values[i] >> (8 * b)));

            uint8_t walked[80], planned[80];
            std::memset(walked, 0xEE, sizeof walked);
            std::memset(planned, 0xEE, sizeof planned);
            size_t walkedPos = 3, plannedPos = 3;
            const MacroValuePlan plan = PlanMacroValues(proc, mask);
            ASSERT_EQ(WriteMacroParams(proc, mask, values, walked, sizeof walked, &walkedPos), kOk);
            ASSERT_EQ(WritePlannedValues(plan, values, planned, sizeof planned, &plannedPos), kOk);
            // The vectors are cut at the position that each writer reported, so a wrong end
            // position fails here as well as a wrong byte.
            EXPECT_EQ(std::vector<uint8_t>(walked, walked + walkedPos), expected);
            EXPECT_EQ(std::vector<uint8_t>(planned, planned + plannedPos), expected);

            // Runs from no room at all to one byte short. A mask that selects nothing gives the
            // loop no turns.
            for (size_t capacity = 3; capacity < expected.size(); ++capacity) {
                size_t pos = 3;
                EXPECT_EQ(WritePlannedValues(plan, values, planned, capacity, &pos), kErrBadParameter) << capacity;
                EXPECT_EQ(pos, 3u);
            }
            // The position already lies beyond the capacity of 3, so an unsigned "capacity -
            // position" would wrap to a huge number. The refusal is expected even for a plan
            // without values.
            size_t past = 4;
            EXPECT_EQ(WritePlannedValues(plan, values, planned, 3, &past), kErrBadParameter)
                << "a position past the capacity";
        }
    }
}

TEST(MacroValues, StreamIsLittleEndianAndStopsAtItsEnd) {
    auto owned = std::make_unique<MacroValueStream>();
    MacroValueStream& s = *owned;
    s.Reset();
    ASSERT_EQ(s.AppendU32(0x11223344), kOk);
    ASSERT_EQ(s.AppendU16(0x5566), kOk);
    ASSERT_EQ(s.AppendU8(0x77), kOk);
    EXPECT_EQ(std::vector<uint8_t>(s.Values, s.Values + 7),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x77}));

    // Moves the write position directly to 3 bytes before the end, so the limits can be tested
    // without filling the stream.
    s.ValPtr = kValuesSize - 3;
    EXPECT_EQ(s.AppendU32(1), kErrBadParameter) << "four bytes do not fit in the last three";
    EXPECT_EQ(s.ValPtr, kValuesSize - 3);
    // After the refused four bytes, 2 + 1 still fit and end exactly at the limit.
    EXPECT_EQ(s.AppendU16(1), kOk);
    EXPECT_EQ(s.AppendU8(1), kOk);
    EXPECT_EQ(s.ValPtr, kValuesSize);
    EXPECT_EQ(s.AppendU8(1), kErrBadParameter);
    uint32_t v[kMaxMacroParams] = {};
    // A step's values go in together or not at all: after the refusal the position is unchanged,
    // although the first values would have fitted.
    s.ValPtr = kValuesSize - 13;
    EXPECT_EQ(s.AppendParams(6, 0xFF, v), kErrBadParameter) << "a 14-byte step does not fit in 13";
    EXPECT_EQ(s.ValPtr, kValuesSize - 13);
    EXPECT_EQ(s.AppendPlanned(PlanMacroValues(6, 0xFF), v), kErrBadParameter);
    EXPECT_EQ(s.ValPtr, kValuesSize - 13);
    // Mask 0x7F leaves out the last parameter, which is 1 byte wide, so 14 - 1 = 13 bytes fill the
    // rest exactly.
    EXPECT_EQ(s.AppendPlanned(PlanMacroValues(6, 0x7F), v), kOk) << "13 bytes fit in 13";
    EXPECT_EQ(s.ValPtr, kValuesSize);

    const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    s.ValPtr = kValuesSize - 13;
    EXPECT_EQ(s.AppendBytes(bytes, 7), kOk);
    EXPECT_EQ(std::vector<uint8_t>(s.Values + kValuesSize - 13, s.Values + kValuesSize - 6),
              std::vector<uint8_t>(bytes, bytes + 7));
    EXPECT_EQ(s.AppendBytes(bytes, 7), kErrBadParameter) << "7 bytes do not fit in the last 6";
    EXPECT_EQ(s.ValPtr, kValuesSize - 6);
    EXPECT_EQ(s.AppendBytes(bytes, 6), kOk);
    // Appending nothing succeeds even when the stream is full.
    EXPECT_EQ(s.AppendBytes(bytes, 0), kOk);
    EXPECT_EQ(s.ValPtr, kValuesSize);

    EXPECT_EQ(sizeof(MacroResultBuffer::Results), 8192u);
}

TEST(MacroBlocks, RunAndResultBlocksTravelAsLittleEndianWords) {
    // A 7-byte run block travels as 2 words; the eighth byte is not part of the stream.
    const uint8_t run[7] = {1, 2, 3, 4, 5, 6, 7};
    // The words start as all ones, so the zero in the top byte of the second word shows that the
    // padding is written and not left over.
    uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    ASSERT_EQ(WordsForBytes(7), 2u);
    BytesToWords(run, sizeof run, words);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0x00070605u);

    // Two DR read steps give a 10-byte result: 3 words, each step's 5 bytes in turn.
    const uint32_t result[3] = {0x44332211, 0xBBAA0055, 0x0000DDCC};
    uint8_t bytes[10];
    // Only 10 of the 12 bytes are copied: the last word supplies CC and DD, and its upper half is
    // left out. The second step's result starts at byte 5, in the middle of the second word.
    WordsToBytes(result, sizeof bytes, bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 10),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}));
}

}  // namespace
