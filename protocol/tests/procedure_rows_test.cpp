// Every row of the procedure table, walked from the table itself: its records travel and come back
// unchanged over both transports, and what the table says of it agrees everywhere it is read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/record_fields.h"
#include "protocol/tapop.h"

using namespace pp::tapop;

namespace {

// Fills every field of a plain record with a value of its own (texts terminated, counted arrays
// of a few elements kept in the filler).
class Filler {
public:
    void U32(uint32_t, uint32_t& v) { v = Next() * 0x01010101u; }
    void U8(uint32_t, uint8_t& v) { v = static_cast<uint8_t>(Next()); }
    void Err(uint32_t, TAPOp_Error& v) { v = FromCode(static_cast<int32_t>(Next())); }
    void U8Vec(uint32_t, uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(Next());
    }
    void U32Vec(uint32_t, uint32_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) p[i] = Next() * 0x00010001u;
    }
    void Text(uint32_t, char* p, uint32_t n) {
        for (uint32_t i = 0; i + 1 < n; ++i) p[i] = static_cast<char>('a' + Next() % 26);
        p[n - 1] = '\0';
    }
    void Bytes(uint32_t, CountedArray<uint8_t>& a, uint32_t) {
        bytes_.assign(5, static_cast<uint8_t>(Next()));
        a = {static_cast<uint32_t>(bytes_.size()), bytes_.data()};
    }
    void Words(uint32_t, CountedArray<uint32_t>& a, uint32_t) {
        words_.assign(3, Next() * 0x01000001u);
        a = {static_cast<uint32_t>(words_.size()), words_.data()};
    }

private:
    uint32_t Next() { return ++n_ * 7 + 3; }
    uint32_t n_ = 0;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> words_;
};

template <class T>
constexpr bool kPlain = requires(Filler& f, T& r) {
    fields::Visit(f, r);
};

// A record of type T with no field left at zero. The packed records and the bare values are
// all numbers: a byte pattern serves.
template <class T>
struct Sample {
    T rec{};
    Filler filler;
    Sample() {
        if constexpr (kPlain<T>) {
            fields::Visit(filler, rec);
        } else {
            auto* p = reinterpret_cast<unsigned char*>(&rec);
            for (size_t i = 0; i < sizeof rec; ++i) p[i] = static_cast<unsigned char>(i * 37 + 11);
        }
    }
};

// XDR and the shared-memory image both give the record back unchanged (compared by its XDR bytes).
template <class T>
void RoundTrips(const RecordCodec& c, const char* what) {
    SCOPED_TRACE(what);
    Sample<T> s;
    std::vector<uint8_t> wire;
    ASSERT_TRUE(XdrEncode(c, &s.rec, wire));
    ASSERT_FALSE(wire.empty());

    T back{};
    size_t used = 0;
    ASSERT_TRUE(XdrDecode(c, wire.data(), wire.size(), &back, &used));
    EXPECT_EQ(used, wire.size());
    std::vector<uint8_t> again;
    ASSERT_TRUE(XdrEncode(c, &back, again));
    EXPECT_EQ(again, wire);
    FreeRecord(c, &back);

    std::vector<uint8_t> block(kShmBlockSize, 0);
    ASSERT_TRUE(ShmWrite(c, block.data(), block.size(), &s.rec));
    T image{};
    ASSERT_TRUE(ShmRead(c, block.data(), block.size(), &image));
    ASSERT_TRUE(XdrEncode(c, &image, again));
    EXPECT_EQ(again, wire);
    FreeRecord(c, &image);
}

template <uint32_t N>
void CheckRow() {
    using P = Proc<N>;
    SCOPED_TRACE(P::kName);
    // The codecs are the records' own, and each record travels both ways.
    EXPECT_EQ(P::kIn->size, sizeof(typename P::In));
    EXPECT_EQ(P::kOut->size, sizeof(typename P::Out));
    RoundTrips<typename P::In>(*P::kIn, "argument");
    RoundTrips<typename P::Out>(*P::kOut, "result");

    // The procedure info, the macro step table and the number agree with the row.
    const ProcedureInfo* info = FindProcedure(N);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, P::kName);
    EXPECT_EQ(FindProcedureByName(P::kName), info);
    EXPECT_EQ(info->in, P::kIn);
    EXPECT_EQ(info->out, P::kOut);
    EXPECT_EQ(info->minVersion, P::kGate);
    EXPECT_EQ(info->macroStep, P::kUse == MacroUse::Step);
    EXPECT_EQ(FindMacroStep(N) != nullptr, P::kUse == MacroUse::Step);
    // The reply image covers the result record.
    EXPECT_GE(info->shmReplyWords * 4, P::kOut->imageSize);
    EXPECT_LT(info->shmReplyWords * 4, P::kOut->imageSize + 4);
}

TEST(ProcedureRows, EveryRowsRecordsRoundTripAndItsInfoAgrees) {
    size_t rows = 0;
#define PP_CHECK_ROW(n, ...) \
    CheckRow<n>();           \
    ++rows;
    PP_TAPOP_PROCEDURES(PP_CHECK_ROW)
#undef PP_CHECK_ROW
    size_t count = 0;
    Procedures(&count);
    EXPECT_EQ(rows, count);
}

TEST(ProcedureRows, NumbersFollowTheTable) {
    EXPECT_EQ(kProcLast, 42u);
    static_assert(kProcRunMacro == 21 && kProcPingServer == 36 && kProcTarnAccessIR_nClks == 42);
    static_assert(Proc<kProcTestResetSignal>::kIn == &codec::TAPOp_TestResetSignalIn);
    EXPECT_EQ(FindProcedure(kProcLast + 1), nullptr);
}

// The byte images of the records, as the shared-memory block carries them (measured from the
// field lists; a counted array's image is its count and its bulk offset).
TEST(ProcedureRows, RecordImageSizes) {
    struct Row {
        const RecordCodec* codec;
        uint32_t bytes;
    };
    const Row rows[] = {
        {&codec::TAPOp_OpenConnectionIn, 164},
        {&codec::TAPOp_OpenConnectionOut, 8},
        {&codec::TAPOp_GetDriverDetailsOut, 20},
        {&codec::DrvDetails, 513},
        {&codec::TAPOp_SetLoggingIn, 8},
        {&codec::TAPOp_WaitIn, 8},
        {&codec::TAPOp_SetAutoBypassInstructionIn, 8},
        {&codec::TAPOp_LogStringIn, 257},
        {&codec::TarnTAP_ClockTarnIn, 3},
        {&codec::TAPOp_AccessDR_RWIn, 20},
        {&codec::TAPOp_AccessDR_RWOut, 12},
        {&codec::TAPOp_AccessDR_WIn, 16},
        {&codec::TAPOp_AccessIRIn, 8},
        {&codec::TarnTAP_AccessIR_nClksIn, 8},
        {&codec::TarnTAP_AccessDR_RW_And_TestIn, 32},
        {&codec::TAPOp_AnySequence_RWIn, 68},
        {&codec::TAPOp_AnySequence_RWOut, 36},
        {&codec::TAPOp_SetControlMacrosIn, 20},
        {&codec::TAPOp_SystemResetSignalIn, 3},
        {&codec::TAPOp_ReadPPBFlagsOut, 8},
        {&codec::TAPOp_ReadPrivateFlagsOut, 8},
        {&codec::TAPOp_WritePrivateFlagsIn, 8},
        {&codec::TAPOp_ReadCommonDataIn, 2},
        {&codec::TAPOp_ReadCommonDataOut, 20},
        {&codec::TAPOp_WriteCommonDataIn, 20},
        {&codec::TAPOp_GetModelDetailsOut, 20},
        {&codec::TAPOp_WritePPBUser1In, 2},
        {&codec::TAPOp_WritePPBUser2In, 2},
        {&codec::TAPOp_DisplayMacroIn, 2},
        {&codec::TAPOp_DefineMacroIn, 64},
        {&codec::TAPOp_RunMacroIn, 20},
        {&codec::TAPOp_RunMacroOut, 24},
        {&codec::TAPOp_RunBufferedMacroIn, 12},
        {&codec::TAPOp_FillMacroBufferIn, 12},
        {&codec::TarnTAP_AccessDR_RWIn, 16},
        {&codec::TarnTAP_AccessDR_RWOut, 8},
        {&codec::TarnTAP_AccessDR_WIn, 16},
        {&codec::TarnTAP_AccessDR_NoClk_WIn, 16},
        {&codec::TarnTAP_AccessIRIn, 4},
    };
    for (const Row& r : rows) EXPECT_EQ(r.codec->imageSize, r.bytes) << r.codec->name;
}

}  // namespace
