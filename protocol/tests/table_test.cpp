// The procedure table and the error table.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "protocol/tapop.h"

using namespace pp::tapop;

namespace {

// Pins the procedure table and the error table to literal expected values, so a changed number,
// name, codec, flag or text fails here. The procedure tests walk the array that Procedures returns
// and check the lookups by number, by name and by macro step against the same entries. The error
// tests go from a typed code to its text, to its plain number and through XDR and back. The tests
// share no state and can run in any order.
TEST(ProcedureTable, NumbersNamesAndGaps) {
    size_t n = 0;
    const ProcedureInfo* p = Procedures(&n);
    // The numbers run from 1 to 42 with 35 left out, which gives 41. With the range check and the
    // strictly rising order below, this count proves that no other number is absent or repeated.
    ASSERT_EQ(n, 41u);
    std::set<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_NE(p[i].number, 35u);
        EXPECT_TRUE(p[i].number >= 1 && p[i].number <= 42);
        // The first entry has no predecessor, and i - 1 would wrap around at zero.
        if (i) {
            EXPECT_LT(p[i - 1].number, p[i].number);
        }
        // Addresses are compared, so both lookups must return the table's own entry and not an
        // equal copy.
        EXPECT_EQ(FindProcedure(p[i].number), &p[i]);
        EXPECT_EQ(FindProcedureByName(p[i].name), &p[i]);
        names.insert(p[i].name);
    }
    EXPECT_EQ(names.size(), 41u);
    // Below the first number, the gap, just past the last number, and far outside.
    for (uint32_t missing : {0u, 35u, 43u, 255u}) EXPECT_EQ(FindProcedure(missing), nullptr) << missing;
    EXPECT_EQ(FindProcedureByName("tapop_wait"), nullptr) << "names are compared exactly";

    struct Row {
        uint32_t number;
        const char* name;
        const RecordCodec* in;
        const RecordCodec* out;
    };
    // A sample of entries whose record codecs are checked by address: another codec with the same
    // layout would fail. Procedure 8 takes the NoClk_W argument record although its own name says
    // 1Clk_W.
    const Row rows[] = {
        {1, "TAPOp_OpenConnection", &codec::TAPOp_OpenConnectionIn, &codec::TAPOp_OpenConnectionOut},
        {3, "TAPOp_GetDriverDetails", &codec::Int, &codec::TAPOp_GetDriverDetailsOut},
        {5, "TarnTAP_AccessDR_RW", &codec::TarnTAP_AccessDR_RWIn, &codec::TarnTAP_AccessDR_RWOut},
        {8, "TarnTAP_AccessDR_1Clk_W", &codec::TarnTAP_AccessDR_NoClk_WIn, &codec::Error},
        {10, "TarnTAP_AccessIR_1Clk", &codec::TarnTAP_AccessIRIn, &codec::Error},
        {19, "TAPOp_ReadPPBFlags", &codec::ConnectionId, &codec::TAPOp_ReadPPBFlagsOut},
        {32, "TAPOp_RunBufferedMacro", &codec::TAPOp_RunBufferedMacroIn, &codec::TAPOp_RunBufferedMacroOut},
        {36, "TAPOp_PingServer", &codec::ConnectionId, &codec::Error},
        {37, "TAPOp_TestResetSignal", &codec::TAPOp_TestResetSignalIn, &codec::Error},
        {42, "TarnTAP_AccessIR_nClks", &codec::TarnTAP_AccessIR_nClksIn, &codec::Error},
    };
    for (const Row& r : rows) {
        const ProcedureInfo* info = FindProcedure(r.number);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->name, r.name);
        EXPECT_EQ(info->in, r.in) << r.name;
        EXPECT_EQ(info->out, r.out) << r.name;
    }
}

TEST(ProcedureTable, MacroStepsRefusalsGatesAndDeprecation) {
    // Steps and refusals do not overlap. Together they cover 1 to 34 and 39 to 42, so 36, 37 and
    // 38 are in neither set and must have both flags false. The deprecated procedures 7 to 11 are
    // still macro steps.
    const std::set<uint32_t> steps = {5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17,
                                      19, 25, 26, 27, 28, 29, 30, 31, 39, 40, 41, 42};
    const std::set<uint32_t> refused = {1, 2, 3, 4, 13, 18, 20, 21, 22, 23, 24, 32, 33, 34};
    const std::set<uint32_t> deprecated = {7, 8, 9, 10, 11};
    size_t n = 0;
    const ProcedureInfo* p = Procedures(&n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(p[i].name);
        EXPECT_EQ(p[i].macroStep, steps.count(p[i].number) == 1);
        EXPECT_EQ(p[i].refusedInMacro, refused.count(p[i].number) == 1);
        EXPECT_EQ(p[i].deprecated, deprecated.count(p[i].number) == 1);
        // 42 has to be tested first because it also satisfies >= 39. So 39, 40 and 41 expect 34,
        // 42 expects 37, and the rest expect 0, meaning no gate.
        uint32_t gate = p[i].number == 42 ? 37 : (p[i].number >= 39 ? 34 : 0);
        EXPECT_EQ(p[i].minVersion, gate);
        // The flag and the macro step lookup must agree in both directions: a flagged procedure
        // without a step fails, and so does a step without the flag.
        EXPECT_EQ(p[i].macroStep, FindMacroStep(p[i].number) != nullptr);
        // Outputs are not copied on busy only for the procedures with bulk results.
        bool noCopy = p[i].number == 3 || p[i].number == 16 || p[i].number == 21 || p[i].number == 32;
        EXPECT_EQ(p[i].outputsOnBusy, !noCopy);
    }
}

TEST(ProcedureTable, ShmReplyWordsMatchTheResultImages) {
    size_t n = 0;
    const ProcedureInfo* p = Procedures(&n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(p[i].name);
        // A reply word is four bytes, so the 6 words of procedure 21 stand for a 24-byte result
        // image.
        EXPECT_EQ(p[i].shmReplyWords * 4, p[i].out->imageSize);
        EXPECT_LE(p[i].in->imageSize, 257u);  // the largest argument image is TAPOp_LogStringIn
    }
    // Literal counts catch a codec and its table entry changing together, which the comparison in
    // the loop would let pass.
    EXPECT_EQ(FindProcedure(21)->shmReplyWords, 6u);
    EXPECT_EQ(FindProcedure(3)->shmReplyWords, 5u);
    EXPECT_EQ(FindProcedure(16)->shmReplyWords, 9u);
    EXPECT_EQ(FindProcedure(14)->shmReplyWords, 3u);
    EXPECT_EQ(FindProcedure(2)->shmReplyWords, 1u);
}

TEST(ErrorTable, TextsOfServerInterfaceAndClientCodes) {
    struct Row {
        TAPOp_Error code;
        const char* text;
    };
    // The texts are expected exactly as stored, with %s still unfilled and line breaks included.
    const Row rows[] = {
        {kErrBusy, "TAPOp_Error: Could not select TAPOp connection"},
        {kErrNoChain, "Server was not initialized.\nMost likely cause is an unconfigured server."},
        {kErrCommsFailure, "Fatal Error: Communications failure between client and server - please restart debugger"},
        {kErrBadFixedParameter, "Error: Bad Fixed Parameter number in DefineMacro"},
        {kErrNotConfigured, "Error: %s is not compatible with the target system"},
        {kErrServerTooOld, "Error: Server is too old to support this TAPOp call"},
        {kErrWaitTooLong, "Error: TAPOp_Wait called with too long a delay (max 1 second)"},
        {FromInterfaceError(1), "Error: Parallel port could not be opened"},
        {kErrTargetPowerOff,
         "The server could not connect to the %s H/W.\nPlease check that it is powered up and connected correctly."},
        {FromInterfaceError(19), "PPB_Err: Access outside Target Model's Memory spotted"},
        {kErrInterfaceTimeout, "Hardware interface timeout.\nPlease reconnect to server."},
        {FromInterfaceError(21),
         "This version of the server requires parallel port driver V1.8 or greater.\nPlease reinstall the server "
         "software."},
    };
    for (const Row& r : rows) EXPECT_STREQ(ErrorText(r.code), r.text) << Code(r.code);
    // Codes the table does not list get the agent's generic text.
    for (int32_t unlisted : {0, 28, 30, 31, 40, 63, 64, 67, 86, -1})
        EXPECT_EQ(ErrorText(FromCode(unlisted)), nullptr) << unlisted;
    int listed = 0;
    // Of the 39 codes, 28, 30 and 31 have no text, which leaves 36.
    for (int32_t c = 1; c <= 39; ++c) listed += ErrorText(FromCode(c)) != nullptr;
    EXPECT_EQ(listed, 36);
    // Interface error 3 is code 64 + 3 = 67, the one in this range without a text.
    for (uint32_t n = 1; n <= 21; ++n) EXPECT_EQ(ErrorText(FromInterfaceError(n)) != nullptr, n != 3) << n;
}

// The typed results keep their wire numbers: the conversions to and from the plain number, the
// interface errors above kInterfaceErrorBase, and a bare result through XDR (big-endian, signed).
TEST(ErrorTable, ResultsKeepTheirWireNumbers) {
    EXPECT_EQ(Code(kOk), 0);
    EXPECT_EQ(Code(kErrBusy), 2);
    EXPECT_EQ(Code(kErrWaitTooLong), 39);
    EXPECT_EQ(Code(kInterfaceErrorBase), 64);
    EXPECT_EQ(FromInterfaceError(2), kErrTargetPowerOff);
    EXPECT_EQ(FromInterfaceError(20), kErrInterfaceTimeout);
    EXPECT_EQ(Code(FromInterfaceError(21)), 85);
    // The conversion neither clamps nor rejects: numbers without a text, such as 28 and -1,
    // survive the round trip.
    for (int32_t n : {0, 7, 28, 64, 1009, -1}) EXPECT_EQ(Code(FromCode(n)), n);

    const struct {
        TAPOp_Error e;
        std::vector<uint8_t> wire;
    } rows[] = {
        {kOk, {0, 0, 0, 0}},
        {kErrClosedConnection, {0, 0, 0, 7}},
        {kErrInterfaceTimeout, {0, 0, 0, 84}},
        {FromCode(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& r : rows) {
        // A fresh buffer for each row, compared whole, so the encoding must be exactly four bytes
        // long.
        std::vector<uint8_t> wire;
        ASSERT_TRUE(XdrEncode(codec::Error, &r.e, wire));
        EXPECT_EQ(wire, r.wire) << Code(r.e);
        // Starts as a value that no row uses, so a decoder that reports success without storing a
        // result fails the comparison.
        TAPOp_Error back = kErrBusy;
        ASSERT_TRUE(XdrDecode(codec::Error, wire.data(), wire.size(), &back));
        EXPECT_EQ(back, r.e) << Code(r.e);
    }
}

}  // namespace
