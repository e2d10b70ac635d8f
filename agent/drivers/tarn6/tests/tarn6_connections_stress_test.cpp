// Two Tarn6 connections in one process, each on a core of its own, transferring memory at the
// same time from two threads (as two agents of one debugger do): each sees only its own core's
// memory and every transfer succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

const DADGenOp& G = Tarn6_DADGenOp;

constexpr uint32_t kWords = 256;
constexpr int kRounds = 150;

std::string TwoCoreBoard(uint32_t revision) {
    std::string text = "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n";
    for (int core = 0; core < 2; ++core)
        text +=
            "tap name=Tarn611 irlen=4 idcode=0x16100F0F idcode_ir=14 scan_n=2 scsr=5\n"
            "device kind=tarn6 profile=Tarn611 budget=2000 revision=" +
            std::to_string(revision) +
            "\n"
            "ram base=0 size=0x100000\n"
            "word address=0 value=0xEAFFFFFE\n";
    return text;
}

// What core `core` holds at `address` in round `round`: no word of one core's is ever one of the
// other's.
uint32_t Pattern(int core, int round, uint32_t i) {
    return (core == 0 ? 0xA0000000u : 0x50000000u) | static_cast<uint32_t>(round) << 16 | i;
}

class Tarn6Connections : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        std::string error;
        const std::string text = TwoCoreBoard(GetParam());
        ASSERT_TRUE(board.Start(text.c_str(), "tarn6x2.board", {4, 4}, &transport, &error)) << error;
        ServerVersion = 37;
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
            SCRMan* scr = nullptr;
            WPBP_State* wpbp = nullptr;
            ASSERT_EQ(G.Initialise(tap, nullptr, &desc, 'A', &scr, 0, 0, &h[tap], &wpbp, nullptr, 0, &services),
                      DriverStatus::kOk);
            uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
            ASSERT_EQ(G.HaltExecution(h[tap], &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
            ASSERT_EQ(entered, 1u);
        }
    }
    void TearDown() override {
        for (DADDriverHandle& handle : h)
            if (handle.state) G.Finalise(handle);
        ServerVersion = 0;
        board.Stop();
    }

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    DriverServices services{};
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h[2] = {{nullptr}, {nullptr}};
};

struct Tally {
    int failedCalls = 0;
    int wrongWords = 0;
    DriverStatus firstFailure = DriverStatus::kOk;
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
                if (t.failedCalls++ == 0) t.firstFailure = r;
                continue;
            }
            for (uint32_t i = 0; i < kWords; ++i) t.wrongWords += back[i] != words[i];
            for (uint32_t i = 0; i < 16; ++i)
                t.wrongWords += bytes[i] != static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
        }
    };
    std::thread other(session, 1);
    session(0);
    other.join();
    for (int core = 0; core < 2; ++core) {
        SCOPED_TRACE("core " + std::to_string(core));
        EXPECT_EQ(tally[core].failedCalls, 0) << "first failure " << static_cast<int>(tally[core].firstFailure);
        EXPECT_EQ(tally[core].wrongWords, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6Connections, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

}  // namespace
