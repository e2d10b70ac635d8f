// The scan-chain register layer: bundles, fields, conversions and the target supervision
// against a scripted status source.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/tapclient/agent_services.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"
#include "agent/tapclient/tests/fake_transport.h"

using namespace pp::tapop;

namespace {

SCRManField Range(uint32_t first, uint32_t last, uint32_t start, int32_t step) {
    SCRManField f;
    f.width = last - first + 1;
    f.ranges.push_back({first, last, start, step});
    return f;
}

SCRManField Signal(uint32_t bit) {
    SCRManField f;
    f.kind = 1;
    f.width = 1;
    f.ranges.push_back({bit, bit, bit, 1});
    return f;
}

TEST(SCRManBundle, FillsNaturalReversedAndWholeWord) {
    const uint32_t L = 33;
    uint32_t bits[2] = {};
    SCRManDataBundle b{0, 0, bits};
    // Whole-word shape into a fresh bundle whose whole-word flag is set: becomes reversed, one word.
    b.wholeWord = 1;
    uint32_t v = 0xCAFEF00D;
    SCRManField whole = Range(0, 31, L - 1, -1);
    SCRMan_SetUpDataBundle(nullptr, &b, &whole, &v, L);
    EXPECT_EQ(b.bitReversed, 1u);
    EXPECT_EQ(b.wholeWord, 0u);
    EXPECT_EQ(bits[0], 0xCAFEF00Du);
    EXPECT_EQ(bits[1], 0u);

    // The same shape without the flag in a natural bundle goes bit by bit: value bit b at chain bit 32 - b.
    uint32_t nat[2] = {};
    SCRManDataBundle n{0, 0, nat};
    SCRMan_SetUpDataBundle_W(nullptr, &n, &whole, 0x80000001u, L);
    EXPECT_EQ(n.bitReversed, 0u);
    EXPECT_EQ(nat[0], 0x2u);  // value bit 31 -> chain bit 1
    EXPECT_EQ(nat[1], 0x1u);  // value bit 0 -> chain bit 32

    // Reversed orientation: chain bit q is stored at L - 1 - q.
    uint32_t rev[2] = {};
    SCRManDataBundle r{0, 1, rev};
    SCRManField f = Range(0, 3, 4, 1);
    SCRMan_SetUpDataBundle_W(nullptr, &r, &f, 0xF, L);
    EXPECT_EQ(rev[0], 0xFu << (L - 1 - 7));

    // Signals, natural and reversed.
    SCRManField sig = Signal(0);
    uint32_t s1[2] = {}, s2[2] = {};
    SCRManDataBundle sb1{0, 0, s1}, sb2{0, 1, s2};
    SCRMan_SetUpDataSignal(nullptr, &sb1, &sig, 1, L);
    SCRMan_SetUpDataSignal(nullptr, &sb2, &sig, 1, L);
    EXPECT_EQ(s1[0], 1u);
    EXPECT_EQ(s2[1], 1u);                               // position 32
    SCRMan_SetUpDataSignal(nullptr, &sb1, &sig, 2, L);  // bit 0 of the value is 0
    EXPECT_EQ(s1[0], 0u);
}

TEST(SCRManBundle, RangesOutsideTheChainAreNotWritten) {
    uint32_t bits[3] = {0, 0, 0xA5A5A5A5};  // the third word lies outside a 33-bit chain
    SCRManDataBundle b{0, 0, bits};
    SCRManField f = Range(0, 31, 40, 1);
    SCRMan_SetUpDataBundle_W(nullptr, &b, &f, 0xFFFFFFFF, 33);
    EXPECT_EQ(bits[2], 0xA5A5A5A5u);
    SCRManField sig = Signal(70);
    SCRMan_SetUpDataSignal(nullptr, &b, &sig, 1, 33);
    EXPECT_EQ(bits[2], 0xA5A5A5A5u);
}

// Every shape of range against the plain rule: value bit b goes to chain bit start + (b - first) *
// step when that lies inside the chain (stored at L - 1 - q in a reversed bundle), value bits from
// 32 up are zeros, and every other bit of the bundle keeps what it held.
TEST(SCRManBundle, RangesLandBitForBitWhateverTheirShape) {
    struct Case {
        uint32_t first, last, start;
        int32_t step;
    };
    const Case cases[] = {
        {0, 31, 0, 1},   {0, 31, 5, 1},    {3, 9, 60, 1},   {0, 31, 90, 1},    // up, across words, past the end
        {0, 31, 31, -1}, {0, 31, 93, -1},  {0, 31, 10, -1}, {0, 31, 100, -1},  // down, clipped at 0 and at L
        {0, 63, 20, 1},  {28, 40, 70, -1}, {0, 0, 94, 1},   {31, 31, 0, -1},   // value bits from 32 up, single bits
        {0, 94, 0, 1},   {5, 4, 0, 1},     {0, 31, 200, 1}, {0, 31, 200, -1},  // the whole chain, empty, outside
        {0, 15, 3, 2},   {0, 15, 40, -3},                                      // strided
    };
    const uint32_t L = 95;
    const uint32_t value = 0x9E3779B9u;
    for (const Case& c : cases) {
        for (uint32_t reversed : {0u, 1u}) {
            uint32_t bits[3], expect[3];
            for (uint32_t w = 0; w < 3; ++w) bits[w] = expect[w] = 0xA5C3F00Fu ^ (w * 0x01010101u);
            for (uint32_t b = c.first; b <= c.last; ++b) {
                const int64_t q = int64_t{c.start} + (int64_t{b} - c.first) * c.step;
                if (q < 0 || q >= L) continue;
                const uint32_t at = reversed ? L - 1 - static_cast<uint32_t>(q) : static_cast<uint32_t>(q);
                const bool one = b < 32 && ((value >> b) & 1u);
                expect[at / 32] = (expect[at / 32] & ~(1u << (at % 32))) | (uint32_t{one} << (at % 32));
            }
            SCRManDataBundle bundle{0, reversed, bits};
            SCRManField f = Range(c.first, c.last, c.start, c.step);
            SCRMan_SetUpDataBundle_W(nullptr, &bundle, &f, value, L);
            for (uint32_t w = 0; w < 3; ++w)
                EXPECT_EQ(bits[w], expect[w]) << "range " << c.first << ".." << c.last << " from " << c.start
                                              << " step " << c.step << (reversed ? " reversed" : "") << ", word " << w;
        }
    }
}

TEST(SCRManExtract, SignalsWholeWordsAndStridedRanges) {
    uint32_t chain[2] = {0x80000010u, 0x1u};
    uint32_t v[2] = {};
    SCRManField sig4 = Signal(4), sig5 = Signal(5);
    SCRMan_ExtractDataField(nullptr, chain, &sig4, 38, v, 2);
    EXPECT_EQ(v[0], 1u);
    SCRMan_ExtractDataField(nullptr, chain, &sig5, 38, v, 2);
    EXPECT_EQ(v[0], 0u);
    SCRManField word = Range(0, 31, 0, 1);
    SCRMan_ExtractDataField(nullptr, chain, &word, 38, v, 2);
    EXPECT_EQ(v[0], 0x80000010u);
    SCRManField down = Range(0, 3, 32, -1);  // chain bits 32, 31, 30, 29
    v[0] = 0;
    SCRMan_ExtractDataField(nullptr, chain, &down, 38, v, 2);
    EXPECT_EQ(v[0], 0x3u);
}

// Field positions come from a driver file: the extraction reads no chain bit at or beyond the
// chain length and writes no value word beyond the buffer it is given.
TEST(SCRManExtract, StaysInsideTheChainAndTheValueBuffer) {
    uint32_t chain[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    struct Case {
        const char* what;
        SCRManField field;
        uint32_t expected;
    } cases[] = {
        {"value bits past the buffer", Range(60, 70, 0, 1), 0u},
        {"value bits far past the buffer", Range(0, 4000, 0, 1), 0xFFFFFFFFu},
        {"chain bits past a 38-bit chain", Range(0, 7, 34, 1), 0x0Fu},
        {"chain bits below 0", Range(0, 7, 3, -1), 0x0Fu},
        {"signal past the chain", Signal(38), 0u},
        {"signal far past the chain", Signal(0x7FFFFFFF), 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t v[3] = {0, 0, 0xA5A5A5A5u};  // the third word is not the value's
        SCRMan_ExtractDataField(nullptr, chain, &c.field, 38, v, 2);
        EXPECT_EQ(v[0], c.expected);
        EXPECT_EQ(v[2], 0xA5A5A5A5u);
    }
}

// Every start position and chain length of a table, in both orientations, against the plain rule:
// value bit k is storage bit P + k, and 0 past the chain's words.
TEST(SCRManConvert, FortyBitsLandBitForBitFromAnyPosition) {
    pp::tapclient::TAPOpClient client;  // makes no request
    uint32_t x = 0x13579BDFu;
    for (uint32_t L : {33u, 40u, 64u, 67u, 72u, 96u, 130u}) {
        const uint32_t words = (L + 31) / 32;
        std::vector<uint32_t> bits(words);
        for (uint32_t& w : bits) w = x = x * 1664525u + 1013904223u;
        for (uint32_t reversed : {0u, 1u}) {
            for (uint32_t F = 0; F < L; ++F) {
                const uint32_t N = std::min<uint32_t>(40, L - F);
                SCRManImage img;
                img.dataBusLength = L;
                img.dataFirst = F;
                img.dataWidth = N;
                SCRMan* r = nullptr;
                ASSERT_EQ(SCRMan_Initialise(&r, client, &img, nullptr, nullptr), 0);
                SCRManDataBundle b{0, reversed, bits.data()};
                ScanData40 value{}, mask{};
                SCRMan_ConvertDataBusJTAGDataToScanData40(r, &b, &value, &mask, nullptr);
                SCRMan_Finalise(r);
                const uint32_t P = reversed ? ((L - F - N) & 0xFFu) : F;
                uint64_t want = 0;
                for (uint32_t k = 0; k < 40; ++k) {
                    const uint32_t i = P + k;
                    if (i / 32 < words && ((bits[i / 32] >> (i % 32)) & 1u)) want |= uint64_t{1} << k;
                }
                const uint64_t got = value.low | (uint64_t{value.high} << 32);
                ASSERT_EQ(got, want) << "L " << L << ", F " << F << (reversed ? ", reversed" : "");
            }
        }
    }
}

TEST(SCRManConvert, FieldAcrossAWordBoundaryAndReversedPosition) {
    pp::tapclient::TAPOpClient client;  // makes no request
    SCRManImage img;
    img.dataBusLength = 72;
    img.dataFirst = 30;
    img.dataWidth = 40;
    img.instructionFirst = 1;
    img.instructionWidth = 32;
    SCRMan* r = nullptr;
    ASSERT_EQ(SCRMan_Initialise(&r, client, &img, nullptr, nullptr), 0);
    // Exactly ceil(72 / 32) = 3 words: the conversion never reads past them.
    std::unique_ptr<uint32_t[]> bits(new uint32_t[3]{0xC0000000u, 0x12345678u, 0x000000ABu});
    SCRManDataBundle b{0, 0, bits.get()};
    ScanData40 value{}, mask{};
    uint32_t offset = 0;
    SCRMan_ConvertDataBusJTAGDataToScanData40(r, &b, &value, &mask, &offset);
    EXPECT_EQ(offset, 30u);
    EXPECT_EQ(value.low, 0x48D159E3u);  // bits 30..61
    EXPECT_EQ(value.high, 0xACu);       // bits 62..69
    EXPECT_EQ(mask.low, 0xFFFFFFFFu);
    EXPECT_EQ(mask.high, 0xFFu);

    // Reversed: the instruction field of a 33-bit chain at storage bit L - F - N = 0.
    img.dataBusLength = 33;
    SCRMan_Finalise(r);
    ASSERT_EQ(SCRMan_Initialise(&r, client, &img, nullptr, nullptr), 0);
    std::unique_ptr<uint32_t[]> two(new uint32_t[2]{0xE1A00000u, 0x1u});
    SCRManDataBundle rb{0, 1, two.get()};
    SCRMan_ConvertInstructionBusJTAGDataToScanData40(r, &rb, &value, &mask, &offset);
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(value.low, 0xE1A00000u);
    EXPECT_EQ(value.high, 0x1u);
    EXPECT_EQ(mask.low, 0xFFFFFFFFu);
    EXPECT_EQ(mask.high, 0u);

    // A field claimed beyond the chain reads zeros, not memory past the bundle.
    img.dataFirst = 60;
    img.dataBusLength = 64;
    SCRMan_Finalise(r);
    ASSERT_EQ(SCRMan_Initialise(&r, client, &img, nullptr, nullptr), 0);
    SCRMan_ConvertDataBusJTAGDataToScanData40(r, &rb, &value, &mask, &offset);
    EXPECT_EQ(value.low, 0u);
    SCRMan_Finalise(r);
}

// ---- target supervision ----

uint32_t g_now = 0;
uint32_t FakeNow() { return g_now; }
int g_messages = 0;
std::vector<int> g_reinstated;
int g_reinstateResult = 0;

class TargetStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        g_messages = 0;
        g_reinstated.clear();
        g_reinstateResult = 0;
        lastError = DriverStatus::kOk;
        TAPClientAgentServices svc{};
        svc.yieldControl = [](int, int) {
            g_now += 50;
            return 0;
        };  // time passes while yielding
        svc.displayMessage = [](void*, const char* text, const char* caption) {
            ++g_messages;
            EXPECT_STREQ(caption, "Warning");
            EXPECT_EQ(std::string(text).rfind("The target board has been reset - attempting to recover.", 0), 0u);
            return 0;
        };
        svc.reinstateDebugStateAfterReset = [](void*, int executing) {
            g_reinstated.push_back(executing);
            return g_reinstateResult;
        };
        ASSERT_EQ(SCRMan_Initialise(&r, client, nullptr, nullptr, nullptr, &lastError, &svc), 0);
        SCRMan_SetBackOffClockForTesting(r, &FakeNow);
        SCRMan_SetConnectId(r, &id, nullptr);
        t.handler = [this](uint32_t proc, const void* in, void* out) {
            if (proc == kProcReadPPBFlags) {
                auto* o = static_cast<TAPOp_ReadPPBFlagsOut*>(out);
                if (busyReads > 0) {
                    --busyReads;
                    o->err = kErrBusy;
                    return true;
                }
                o->flags = statuses.size() > 1 ? statuses.front() : statuses.front();
                if (statuses.size() > 1) statuses.pop_front();
                o->err = statusError;
            } else if (proc == kProcReadPrivateFlags) {
                static_cast<TAPOp_ReadPrivateFlagsOut*>(out)->flags = privateFlags;
            } else if (proc == kProcWritePrivateFlags) {
                written.push_back(static_cast<const TAPOp_WritePrivateFlagsIn*>(in)->flags);
            }
            return true;
        };
    }
    void TearDown() override { SCRMan_Finalise(r); }
    pp::tapclient::TAPOpClient client;
    FakeTransport t{client};
    SCRMan* r = nullptr;
    DriverStatus lastError = DriverStatus::kOk;  // the owner's last-error word
    uint8_t id = 4;
    std::deque<uint8_t> statuses{0};
    int busyReads = 0;
    TAPOp_Error statusError = kOk;
    uint32_t privateFlags = 0;
    std::vector<uint32_t> written;
};

TEST_F(TargetStatusTest, PowerEvents) {
    struct Case {
        uint8_t status;
        DriverStatus result;
    };
    using enum DriverStatus;
    for (Case c : {Case{0x00, kOk}, Case{0x02, kPowerOff}, Case{0x22, kPowerOff}, Case{0x01, kPowerWasOff},
                   Case{0x03, kPowerOff}}) {
        statuses = {c.status};
        EXPECT_EQ(SCRMan_CheckTargetStatus(r), c.result) << int(c.status);
    }
    EXPECT_TRUE(written.empty());
}

TEST_F(TargetStatusTest, NewResetIsAcknowledgedAndRecoveredOnce) {
    privateFlags = 0x11;
    statuses = {0x20, 0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kOk);
    EXPECT_EQ(written, (std::vector<uint32_t>{0x111, 0x11}));
    EXPECT_EQ(g_reinstated, (std::vector<int>{1}));
    EXPECT_EQ(g_messages, 1);
    EXPECT_EQ(t.procedures(), (std::vector<uint32_t>{kProcReadPPBFlags, kProcReadPrivateFlags, kProcWritePrivateFlags,
                                                     kProcWritePrivateFlags, kProcReadPPBFlags}));
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kOk);  // latch cleared: nothing more
    EXPECT_EQ(g_messages, 1);
}

TEST_F(TargetStatusTest, RecoveryOutcomes) {
    // Nothing to reinstate: no message.
    g_reinstateResult = 25;
    statuses = {0x20, 0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kOk);
    EXPECT_EQ(g_messages, 0);
    // Failed reinstatement: 52, and the latch keeps giving 52.
    g_reinstateResult = 3;
    statuses = {0x20, 0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kResetUnrecovered);
    statuses = {0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kResetUnrecovered);
    statuses = {0x20};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kResetUnrecovered);
}

TEST_F(TargetStatusTest, ResetSeenStillSetAfterAcknowledgeGives52) {
    statuses = {0x20, 0x20};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kResetUnrecovered);
    EXPECT_TRUE(g_reinstated.empty());
}

TEST_F(TargetStatusTest, ResetHeldForThreeSecondsGives7ThenLatched) {
    statuses = {0x40};
    g_now = 1000;
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kResetHeld);
    EXPECT_GE(g_now - 1000, 3000u);
    EXPECT_LT(g_now - 1000, 3200u);
    statuses = {0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kResetUnrecovered);
}

TEST_F(TargetStatusTest, ResetReleasedInTimeGoesOnToRecovery) {
    statuses = {0x40, 0x40, 0x40, 0x20, 0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kOk);
    EXPECT_EQ(g_messages, 1);
}

TEST_F(TargetStatusTest, ResetMarksTheSelectionUnknown) {
    SCSelect sel{};
    sel.state = kSCSelectStopgate;
    SCRMan_SetConnectId(r, &id, &sel);
    statuses = {0x20, 0x00};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kOk);
    EXPECT_EQ(sel.state, kSCSelectUnknown);
}

TEST_F(TargetStatusTest, BusyStatusReadsAreRepeatedAndErrorsBecomeDriverErrors) {
    busyReads = 3;
    statuses = {0x02};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kPowerOff);
    EXPECT_EQ(t.calls.size(), 4u);
    statusError = pp::tapop::kErrInterfaceTimeout;
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kInterfaceTimeout);
    EXPECT_EQ(lastError, DriverStatus::kInterfaceTimeout);
}

// A call answered 8 on a connection that another connection's reset of the TAP controllers
// disturbed: the layer acknowledges the disturbance, keeping the agent's own flags, and the call's
// status stays its own. Without the flag, or after another failure, nothing is written.
TEST_F(TargetStatusTest, AFailedCallOfADisturbedConnectionAcknowledgesTheDisturbance) {
    const DriverStatus chainState = DriverStatusFromTapOp(kErrChainState);
    privateFlags = kPrivDisturbed | kPrivSyncMember | kPrivReadyForSyncStart | kPrivExecuting;
    EXPECT_EQ(SCRMan_FailedCallStatus(r, kErrChainState), chainState);
    EXPECT_EQ(written, (std::vector<uint32_t>{kPrivDisturbanceAcknowledged | kPrivReadyForSyncStart | kPrivExecuting}));
    written.clear();
    privateFlags = kPrivExecuting;
    EXPECT_EQ(SCRMan_FailedCallStatus(r, kErrChainState), chainState);
    privateFlags = kPrivDisturbed;
    EXPECT_EQ(SCRMan_FailedCallStatus(r, kErrBadParameter), DriverStatusFromTapOp(kErrBadParameter));
    EXPECT_TRUE(written.empty());
}

TEST_F(TargetStatusTest, NoConnectionSupervisesNothing) {
    SCRMan_SetConnectId(r, nullptr, nullptr);
    statuses = {0x02};
    EXPECT_EQ(SCRMan_CheckTargetStatus(r), DriverStatus::kOk);
    EXPECT_EQ(SCRMan_CheckTargetStatus(nullptr), DriverStatus::kOk);
    EXPECT_TRUE(t.calls.empty());
}

}  // namespace
