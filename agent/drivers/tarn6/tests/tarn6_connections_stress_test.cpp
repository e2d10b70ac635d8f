// Two Tarn6 connections in one process, each on a core of its own, transferring memory at the
// same time from two threads (as two agents of one debugger do): each sees only its own core's
// memory and every transfer succeeds. And the same two connections polling their cores while the
// clock thread runs them in real time.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/drivers/tests/two_connections.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

const DADGenOp& G = Tarn6_DADGenOp;

constexpr uint32_t kWords = 256;
constexpr int kRounds = 150;

// `pace`: "budget=2000" (instructions per driver call), or "" for real time.
std::string TwoCoreBoard(uint32_t revision, const std::string& pace) {
    std::string text = "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n";
    for (int core = 0; core < 2; ++core)
        text +=
            "tap name=Tarn611 irlen=4 idcode=0x16100F0F idcode_ir=14 scan_n=2 scsr=5\n"
            "device kind=tarn6 profile=Tarn611 " +
            pace + " revision=" + std::to_string(revision) +
            "\n"
            "ram base=0 size=0x100000\n"
            "word address=0 value=0xEAFFFFFE\n";
    return text;
}

using twoconnections::Pattern;
using twoconnections::Tally;

class Tarn6Connections : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        std::string error;
        const std::string text = TwoCoreBoard(GetParam(), Pace());
        ASSERT_TRUE(board.Start(text.c_str(), "tarn6x2.board", {4, 4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        services.agent.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "Tarn611");
            *type = 'A';
            return 0;
        };
        auto built = ppdbuild::BuildPpdImage(coreprofiles::Tarn611Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
        for (uint8_t tap = 0; tap < 2; ++tap) {
            ASSERT_NO_FATAL_FAILURE(twoconnections::OpenHalted(G, tap, &desc, 'A', &services, &h[tap]));
        }
    }
    virtual std::string Pace() const { return "budget=2000"; }
    void TearDown() override {
        for (DADDriverHandle& handle : h)
            if (handle.state) G.Finalise(handle);
        client.SetServerVersionForTesting(0);
        board.Stop();
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    DriverServices services{.tapop = &client};
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h[2] = {{nullptr}, {nullptr}};
};

TEST_P(Tarn6Connections, EachConnectionSeesOnlyItsOwnCoreWhileBothTransfer) {
    Tally tally[2];
    auto session = [&](int core) {
        Tally& t = tally[core];
        std::vector<uint32_t> words(kWords), back(kWords);
        for (int round = 0; round < kRounds; ++round) {
            for (uint32_t i = 0; i < kWords; ++i) words[i] = Pattern(core, round, i);
            // Words, then bytes of the same area (the two kinds of block transfer).
            DriverStatus r = G.WriteMemoryWords(h[core], 0x10000, words.data(), kWords, kAccessModeUnchanged);
            if (!Failed(r)) r = G.ReadMemoryWords(h[core], 0x10000, back.data(), kWords, kAccessModeUnchanged);
            uint8_t bytes[16] = {};
            if (!Failed(r)) r = G.ReadMemoryBytes(h[core], 0x10000, bytes, 16, kAccessModeUnchanged);
            if (Failed(r)) {
                t.Failure(r);
                continue;
            }
            t.Compare(words, back, bytes);
        }
    };
    twoconnections::RunBoth(session);
    twoconnections::ExpectEachSawOnlyItsOwn(tally);
}

// Each connection starts its core on a counting loop and polls it (its status, its comms channel)
// while the clock thread runs both cores; then halts it and finds it counted.
class Tarn6RealTimeConnections : public Tarn6Connections {
protected:
    std::string Pace() const override { return ""; }
};

TEST_P(Tarn6RealTimeConnections, PollsOfRunningCoresGoOnWhileTheClockThreadRunsThem) {
    int failures[2] = {};
    uint32_t counted[2] = {};
    auto session = [&](int core) {
        // 8000: MOV r3, #0x9000; 8004: ADD r2, r2, #1; 8008: STR r2, [r3]; 800C: B 8004
        const uint32_t loop[4] = {0xE3A03A09, 0xE2822001, 0xE5832000, 0xEAFFFFFC};
        const uint32_t zero = 0;
        if (Failed(G.WriteMemoryWords(h[core], 0x8000, loop, 4, kAccessModeUnchanged)) ||
            Failed(G.WriteMemoryWords(h[core], 0x9000, &zero, 1, kAccessModeUnchanged)) ||
            Failed(G.WriteTarnReg(h[core], 15, 0x8000)) || Failed(G.StartExecution(h[core], 0, 0))) {
            ++failures[core];
            return;
        }
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        for (int poll = 0; poll < 200; ++poll) {
            uint32_t words[8] = {}, count = 0;
            failures[core] += Failed(G.ReadDCCData(h[core], words, 8, &count)) ? 1 : 0;
            failures[core] += G.TestForDebugStateEntry(h[core], 0, &entered, &cause, &hit, &pc, &cpsr) != 0 ? 1 : 0;
        }
        if (Failed(G.HaltExecution(h[core], &entered, &cause, &hit, &pc, &cpsr)) || entered != 1 ||
            Failed(G.ReadMemoryWords(h[core], 0x9000, &counted[core], 1, kAccessModeUnchanged)))
            ++failures[core];
    };
    twoconnections::RunBoth(session);
    for (int core = 0; core < 2; ++core) {
        SCOPED_TRACE("core " + std::to_string(core));
        EXPECT_EQ(failures[core], 0);
        EXPECT_GT(counted[core], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6RealTimeConnections, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6Connections, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

}  // namespace
