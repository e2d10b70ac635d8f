// Target identification against the fake driver with a real driver file (built from the
// Tarn316 core profile): the image checks, stopping the core, reset-and-stop and the
// derived debug register ranges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/identify/identify.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_driver.h"
#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_format.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

using fakedriver::TheTarget;

// Message is a plain callback that ignores its context, so its reply and counter are globals.
// SetUp clears the counter but not the reply; a test that expects the question sets g_answer
// itself.
int g_answer = RDIAnswer_No;
int g_questions = 0;
int Message(void*, const char* text, int style) {
    // The low byte of the style carries the kind of message. Only the yes/no question about a core
    // that will not halt is counted and answered; other messages get RDIAnswer_None.
    if ((style & 0xFF) == RDIMsg_YesNo && std::strstr(text, "would not enter debug state")) {
        ++g_questions;
        return g_answer;
    }
    return RDIAnswer_None;
}

// Gives each test its own directory with a driver file, and an agent state with a running core and
// no open driver connection, so that IdentifyTarget has to do the opening and stopping itself.
class IdentifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/pp-identify-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(driverFiles_.SetPpdFilePath(dir_.c_str()));
        // Version 16 with no added feature bits is the image that identification accepts; tests
        // that need another one overwrite the file.
        WriteImage(16, 0);
        desc_ = std::make_unique<fakedriver::FakeDesc>(true);
        Edge_Agent() = fakedriver::NewStoppedState(*desc_, true);
        Edge_Agent()->driverFiles = &driverFiles_;
        // Starts from running, so a later coreRunning of 0 shows that identification changed it.
        Edge_Agent()->exec.coreRunning = 1;
        Edge_Agent()->driverHandle.state = nullptr;
        ASSERT_EQ(Driver_Add(&list_, "Tarn316", 0, '7', 0, 16), 0);
        Edge_Agent()->driverList = list_;
        hostif_.message = Message;
        Edge_Agent()->processorHostIF = &hostif_;
        g_questions = 0;
        // A sleeper that returns at once keeps the reset and polling waits from slowing the tests.
        Identify_SetSleeperForTesting(Edge_Agent(), [](uint32_t) {});
    }
    // The order matters: the sleeper is put back while the agent state still exists, the driver
    // list goes after the state that points to it, and the file is removed before rmdir, which
    // takes only an empty directory.
    void TearDown() override {
        Identify_SetSleeperForTesting(Edge_Agent(), nullptr);
        DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
        Driver_Free(list_);
        unlink((dir_ + "/Tarn316.ppd").c_str());
        rmdir(dir_.c_str());
    }
    // Builds a valid image, then patches the header, so that a refusal comes from the patched
    // field and not from a malformed file. A features value of 0 leaves the built bits as they
    // are.
    void WriteImage(uint16_t version, uint32_t features) {
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::memcpy(built.image.data() + ppd::hdr::kFormatVersion, &version, 2);
        if (features != 0) std::memcpy(built.image.data() + ppd::hdr::kFeatureBits, &features, 4);
        // The checksum has to be stored after the patches, or it would not match the changed
        // header.
        ppdbuild::StoreCrc(built.image, ppdbuild::ByteOrder::kLittle);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // identification opens it.
        std::ofstream(dir_ + "/Tarn316.ppd", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    }
    std::string dir_;
    ppd::DriverFileStore driverFiles_;
    std::unique_ptr<fakedriver::FakeDesc> desc_;
    DriverListEntry* list_ = nullptr;
    RDI_HostIF hostif_{};
};

TEST_F(IdentifyTest, DriverFileVersionsAndFeatures) {
    struct Case {
        uint16_t version;
        uint32_t features;
        // Below version 16 the result is 285 and above it 284. Feature value 8 is bit 3, the first
        // outside the allowed mask 7, and also gives 284. The accepted image comes last because
        // the checks after the loop look at the state it leaves.
        int result;
    } cases[] = {{15, 0, 285}, {17, 0, 284}, {16, 8, 284}, {16, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.features));
        WriteImage(c.version, c.features);
        // The target is shared by the cases, so the count must start again for each one.
        TheTarget().initialises = 0;
        EXPECT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_TARN_CORE), c.result);
        EXPECT_EQ(TheTarget().initialises, c.result == 0 ? 1 : 0);  // a refused image reaches no driver
    }
    EXPECT_EQ(Edge_Agent()->exec.coreRunning, 0u);
    EXPECT_EQ(Edge_Agent()->driverInitialised, 1u);
    EXPECT_EQ(Edge_Agent()->ident.allowedFeatureBits, 7u);
    // A successful core identification does not make other handles valid: MH_MARLIN is still
    // refused.
    EXPECT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_MARLIN), RDIError_NoSuchHandle);
}

TEST_F(IdentifyTest, DebugRegisterRangesDescribeCoprocessorZero) {
    ASSERT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_TARN_CORE), 0);
    const CoProDescription& d = Edge_Agent()->ident.coproDesc[0];
    ASSERT_TRUE(d.present);
    ASSERT_FALSE(d.ranges.empty());
    ASSERT_LE(d.ranges.size(), kMaxDebugRegisterRanges);
    // Ranges follow each other and neighbours differ in size or access (else they would be one).
    for (size_t i = 0; i < d.ranges.size(); ++i) {
        // Both ends are inclusive, so a range of one register has first equal to last.
        EXPECT_LE(d.ranges[i].first, d.ranges[i].last);
        EXPECT_GT(d.ranges[i].size, 0u);
        if (i > 0) {
            EXPECT_GT(d.ranges[i].first, d.ranges[i - 1].last);
            // Only touching ranges must differ. Registers 0-3 and 4-7 with equal size and access
            // should have been one range, while 0-3 and 5-7 may be alike because of the gap.
            if (d.ranges[i].first == d.ranges[i - 1].last + 1) {
                EXPECT_TRUE(d.ranges[i].size != d.ranges[i - 1].size ||
                            d.ranges[i].access() != d.ranges[i - 1].access());
            }
        }
    }
}

TEST_F(IdentifyTest, ACoreThatWillNotHaltIsResetOnlyWithConsent) {
    // A failing halt is not enough by itself: the core must also start outside debug state and
    // never stop through polling, or identification would succeed without asking.
    TheTarget().haltWorks = false;
    TheTarget().inDebug = false;
    TheTarget().pollsUntilStop = -1;
    g_answer = RDIAnswer_No;
    // Refusing the reset ends identification with 259, leaving no break on reset set and the
    // driver marked uninitialised.
    EXPECT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_TARN_CORE), 259);
    EXPECT_EQ(g_questions, 1);
    EXPECT_FALSE(TheTarget().breakOnReset);
    EXPECT_EQ(Edge_Agent()->driverInitialised, 0u);
}

TEST_F(IdentifyTest, ResetAndStopEndsStoppedAtTheResetAddress) {
    TheTarget().haltWorks = false;
    TheTarget().inDebug = false;
    TheTarget().pollsUntilStop = -1;  // the core never stops by itself
    // A nonzero start value makes the final check of 0 prove that the core stopped again at the
    // reset address.
    TheTarget().stopPc = 0x1234;
    g_answer = RDIAnswer_Yes;
    ASSERT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_TARN_CORE), 0);
    EXPECT_EQ(g_questions, 1);
    // The first connection was closed and a new one made, and the core is stopped on the
    // reset vector although closing the first connection let it run on.
    EXPECT_EQ(TheTarget().finalises, 1);
    // One initialise for the connection that could not halt the core and one for the connection
    // made after the reset.
    EXPECT_EQ(TheTarget().initialises, 2);
    EXPECT_TRUE(TheTarget().inDebug);
    EXPECT_EQ(TheTarget().stopPc, 0u);
    // Break on reset must be taken off again, or the next reset would also stop the core.
    EXPECT_FALSE(TheTarget().breakOnReset);
    EXPECT_EQ(Edge_Agent()->exec.coreRunning, 0u);
    EXPECT_EQ(Edge_Agent()->ident.resetAndStopOffered, 0u);
    // Bit 0 is clear once the core is stopped; the test that leaves the core running expects it
    // set.
    EXPECT_EQ(TheTarget().flags & 1u, 0u);
}

TEST_F(IdentifyTest, OpenTypeBit4LeavesARunningCoreRunning) {
    TheTarget().inDebug = false;
    // Polling cannot stop the core, so a stop here could come only from a halt or reset that
    // identification asked for.
    TheTarget().pollsUntilStop = -1;
    Edge_Agent()->openTypeBit4 = 1;
    ASSERT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_TARN_CORE), 0);
    EXPECT_EQ(Edge_Agent()->exec.coreRunning, 1u);
    EXPECT_EQ(TheTarget().flags & 1u, 1u);
    EXPECT_EQ(g_questions, 0);
}

TEST_F(IdentifyTest, HardwarePointsWhileRunningFollowTheDebugcellVersion) {
    ASSERT_EQ(IdentifyTarget(Edge_Agent(), 1, MH_TARN_CORE), 0);
    struct Case {
        uint32_t version, proxyFlag;
        // Version 2 is refused, 3 and 7 are accepted. The two values with the top bit set are
        // refused although they exceed 3 as unsigned numbers, so a plain unsigned comparison would
        // fail here. The last case shows that the proxy flag gives 1 even for such a version.
        int answer;
    } cases[] = {{2, 0, 0}, {3, 0, 1}, {7, 0, 1}, {0x80000000u, 0, 0}, {0xFFFFFFFFu, 0, 0}, {0xFFFFFFFFu, 1, 1}};
    for (const Case& c : cases) {
        TheTarget().debugcellVersion = c.version;
        Edge_Agent()->codeSequencesThroughProxy = c.proxyFlag;
        EXPECT_EQ(DLL_SupportsSetHWPointsWhileRunning(Edge_Agent()), c.answer) << std::hex << c.version;
    }
}

TEST(ConnectionBanner, TextAsTheDebuggerShowsIt) {
    char text[300];
    // The final false selects the Big-Endian wording. strstr allows other text around the match,
    // but the newline before it and the two after it are part of what is expected.
    FormatConnectionBanner(text, sizeof text, "Polyprobe", 3, "Tarn512", "lab-pc", false);
    EXPECT_NE(std::strstr(text, "\nConnected to TAP 3, Tarn512 on Server \"lab-pc\", Big-Endian target.\n\n"), nullptr)
        << text;
}

}  // namespace
