// Two Tarn3/Tarn5 connections in one process, a Tarn3 core and a Tarn5 core of one board, each
// driven from a thread of its own at the same time (as two agents of one debugger do): every
// transfer of each connection builds its macro values and reads its macro results while the other
// connection does the same, and each sees only its own core's memory and registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tests/two_connections.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

// Both connections call through this one operation table, so only the handle passed to a call, and
// the services given at opening, tell them apart.
const DADGenOp& G = Tarn3and5_DADGenOp;

// A round moves 64 words, 256 bytes from 0x10000, well inside each core's 1 MB of RAM. The count
// must stay at 7 or more, because the register values are taken from the first seven words.
constexpr uint32_t kWords = 64;
constexpr int kRounds = 300;

// The order of the tap lines fixes the indexes used below: Tarn316 is TAP 0 and Tarn512 is TAP 1.
// Both cores have RAM at the same addresses, so a transfer that reached the wrong core would land
// on valid memory and show up as wrong data, not as an abort. The word at address 0 is a branch to
// itself.
const char* const kTwoCoreBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=2000\n"
    "ram base=0 size=0x100000\n"
    "word address=0 value=0xEAFFFFFE\n"
    "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn5 profile=Tarn512 budget=2000\n"
    "ram base=0 size=0x100000\n"
    "word address=0 value=0xEAFFFFFE\n";

using twoconnections::Pattern;
using twoconnections::Tally;

int DriverOf(char* name, size_t size, char* type, const char* driver, char letter) {
    std::snprintf(name, size, "%s", driver);
    *type = letter;
    return 0;
}

class Tarn35Connections : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(board.Start(kTwoCoreBoard, "tarn35x2.board", {4, 4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        // Each connection has its own services entry, so the driver name and family letter come
        // from constants in its lambda and not from a global that both threads would share.
        services[0].agent.getConfiguredDriver = [](char* n, size_t size, char* type) {
            return DriverOf(n, size, type, "Tarn316", '7');
        };
        services[1].agent.getConfiguredDriver = [](char* n, size_t size, char* type) {
            return DriverOf(n, size, type, "Tarn512", '9');
        };
        const coreprofiles::CoreProfile profiles[2] = {vcores::Tarn316Profile(), vcores::Tarn512Profile()};
        const char families[2] = {'7', '9'};
        // One index selects the TAP, profile, family letter, services and handle, so these arrays
        // must keep the same order as the board text.
        for (uint8_t tap = 0; tap < 2; ++tap) {
            auto built = ppdbuild::BuildPpdImage(profiles[tap], ppdbuild::ByteOrder::kLittle);
            ASSERT_TRUE(built.ok()) << built.error;
            image[tap] = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
            ASSERT_EQ(ReverseAndRelocate(*image[tap]), 0);
            desc[tap] = image[tap]->Desc();
            // A fatal assertion inside the helper returns only from the helper; this wrapper makes
            // SetUp stop as well.
            ASSERT_NO_FATAL_FAILURE(
                twoconnections::OpenHalted(G, tap, &desc[tap], families[tap], &services[tap], &h[tap]));
        }
    }
    // This also runs after a SetUp that failed part way, hence the test for handles still null.
    // Connections are finalised while the board is still running.
    void TearDown() override {
        for (DADDriverHandle& handle : h)
            if (handle.state) G.Finalise(handle);
        client.SetServerVersionForTesting(0);
        board.Stop();
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    // Both connections share the one client, so their requests meet there.
    DriverServices services[2]{{.tapop = &client}, {.tapop = &client}};
    std::unique_ptr<ppd::PpdImage> image[2];
    ppd::ProcDesc desc[2];
    DADDriverHandle h[2] = {{nullptr}, {nullptr}};
};

TEST_F(Tarn35Connections, EachConnectionSeesOnlyItsOwnCoreWhileBothTransfer) {
    Tally tally[2];
    auto session = [&](int core) {
        Tally& t = tally[core];
        std::vector<uint32_t> words(kWords), back(kWords);
        for (int round = 0; round < kRounds; ++round) {
            for (uint32_t i = 0; i < kWords; ++i) words[i] = Pattern(core, round, i);
            // Words and bytes of memory, and the general registers r1..r7.
            DriverStatus r = G.WriteMemoryWords(h[core], 0x10000, words.data(), kWords, kAccessModeUnchanged);
            // Each step runs only if the one before succeeded, so r keeps the first failure.
            if (!Failed(r)) r = G.ReadMemoryWords(h[core], 0x10000, back.data(), kWords, kAccessModeUnchanged);
            uint8_t bytes[16] = {};
            if (!Failed(r)) r = G.ReadMemoryBytes(h[core], 0x10000, bytes, 16, kAccessModeUnchanged);
            uint32_t regs[7] = {}, regsBack[7] = {};
            for (uint32_t k = 0; k < 7; ++k) regs[k] = words[k];
            // Mask 0xFE has bits 1 to 7 set, matching the seven array elements; r0 and the pc are
            // left alone.
            if (!Failed(r)) r = G.WriteTarnRegs(h[core], 0xFE, regs);
            if (!Failed(r)) r = G.ReadTarnRegs(h[core], 0xFE, regsBack);
            // A failed round is tallied but not compared, since back may still hold the previous
            // round's words.
            if (Failed(r)) {
                t.Failure(r);
                continue;
            }
            t.Compare(words, back, bytes);
            for (uint32_t k = 0; k < 7; ++k) t.wrongWords += regsBack[k] != regs[k];
        }
    };
    twoconnections::RunBoth(session);
    twoconnections::ExpectEachSawOnlyItsOwn(tally);
}

}  // namespace
