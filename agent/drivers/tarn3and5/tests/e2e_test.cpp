// The driver against the server's engine and a virtual Tarn3 core, in one process: the TAPOp
// client's transport hands every request, XDR-encoded as on the wire, to the server procedures,
// which run it on the virtual board. Memory and register round trips, and a data abort.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tests/support/recording_transport.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/tests/chain_driver.h"

namespace {

class Tarn3EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(board.Start(boardText, "e2e.board", {4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        TestServices().tapop = &client;
        DriverAgentServices svc{};
        svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "Tarn316");
            *type = '7';
            return 0;
        };
        SetTestAgentServices(&svc);

        auto built = ppdbuild::BuildPpdImage(vcores::Tarn316Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        client.SetServerVersionForTesting(0);
        TestServices().tapop = nullptr;
        SetTestAgentServices(nullptr);
        board.Stop();
    }

    // Opens the core and stops it.
    void OpenAndStop() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        ASSERT_EQ(
            Tarn3and5_DADGenOp.Initialise(0, nullptr, &desc, '7', &scr, 0, 0, &h, &wpbp, nullptr, 0, &TestServices()),
            DriverStatus::kOk);
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
    }

    const char* boardText = testsupport::kTarn316Board;
    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::RecordingTransport transport;
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
};

TEST_F(Tarn3EndToEnd, OpensIdentifiesAndStops) {
    OpenAndStop();
    uint32_t rev = 0, dc = 0;
    char name[256];
    ASSERT_EQ(Tarn3and5_DADGenOp.GetChipType(h, name, &rev, &dc), DriverStatus::kOk);
    EXPECT_STREQ(name, "Tarn316");
    EXPECT_EQ(rev, 0x1u);  // IDCODE 0x13160F2F
    uint32_t running = 9;
    ASSERT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), DriverStatus::kOk);
    EXPECT_EQ(running, 0u);
}

TEST_F(Tarn3EndToEnd, RegistersRoundTrip) {
    OpenAndStop();
    const uint32_t v[8] = {0x10, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnRegs(h, 0xFF, v), DriverStatus::kOk);
    uint32_t got[8] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnRegs(h, 0xFF, got), DriverStatus::kOk);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], v[i]) << i;
}

TEST_F(Tarn3EndToEnd, MemoryRoundTrips) {
    OpenAndStop();
    for (uint32_t count : {1u, 13u, 14u, 15u, 3584u}) {
        std::vector<uint32_t> out(count), in(count, 0);
        for (uint32_t i = 0; i < count; ++i) out[i] = 0x9E3779B9u * (i + count);
        const uint32_t address = 0x20000;
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, address, out.data(), count, kAccessModeUnchanged),
                  DriverStatus::kOk)
            << count;
        // Reads are limited to 4096 words per call as well.
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, address, in.data(), count, kAccessModeUnchanged),
                  DriverStatus::kOk)
            << count;
        EXPECT_EQ(in, out) << count;
    }
    // The reads are really addressed: one word further on gives the list shifted by one.
    std::vector<uint32_t> shifted(14, 0);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x20004, shifted.data(), 14, kAccessModeUnchanged),
              DriverStatus::kOk);
    EXPECT_EQ(shifted[0], 0x9E3779B9u * (1 + 3584));
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    uint8_t bback[5] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryBytes(h, 0x30001, bytes, 5, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryBytes(h, 0x30001, bback, 5, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(std::memcmp(bytes, bback, 5), 0);
    const uint16_t halves[3] = {0x1234, 0xBEEF, 0x0F0F};
    uint16_t hback[3] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryHalfwords(h, 0x30010, halves, 3, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryHalfwords(h, 0x30010, hback, 3, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(std::memcmp(halves, hback, sizeof halves), 0);
}

TEST_F(Tarn3EndToEnd, RunsAProgramAndStopsItAgain) {
    OpenAndStop();
    const uint32_t loop[2] = {0xE2800001, 0xEAFFFFFD};  // r0 += 1; branch back to it
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, loop, 2, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 0, 0), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
    uint32_t running = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.IsProcessorRunning(h, &running), DriverStatus::kOk);
    EXPECT_EQ(running, 1u);
    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    ASSERT_EQ(entered, 1u);
    EXPECT_EQ(cause, 2u);  // stopped on this agent's request
    EXPECT_TRUE(pc == 0x8000 || pc == 0x8004) << std::hex << pc;
    uint32_t r0 = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 0, &r0), DriverStatus::kOk);
    EXPECT_GT(r0, 0u);  // the loop ran
}

// A core whose time passes with the TCKs its TAP clocks (one instruction each), as a real core's
// does with the chain's: the scans of one macro reach it between instructions.
class Tarn3CommsEndToEnd : public Tarn3EndToEnd {
protected:
    Tarn3CommsEndToEnd() { boardText = kPerTckBoard; }
    static constexpr const char* kPerTckBoard =
        "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
        "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
        "device kind=tarn3 profile=Tarn316 per_tck=1\n"
        "ram base=0 size=0x400000\n";

    void Run(const std::vector<uint32_t>& program) {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, program.data(), static_cast<uint32_t>(program.size()),
                                                      kAccessModeUnchanged),
                  DriverStatus::kOk);
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
    }
};

// A poll takes every word the channel holds while the program keeps it filled: one read macro
// brings its six words, one write macro hands over every word while the program takes each.
TEST_F(Tarn3CommsEndToEnd, OneMacroMovesEveryWordTheProgramKeepsUpWith) {
    OpenAndStop();
    ASSERT_NO_FATAL_FAILURE(Run(
        std::vector<uint32_t>(std::begin(vcores::testing::kSendWhenRead), std::end(vcores::testing::kSendWhenRead))));
    uint32_t words[64] = {}, count = 0;
    transport.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadDCCData(h, words, 64, &count), DriverStatus::kOk);
    EXPECT_EQ(std::vector<uint32_t>(words, words + count), (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(transport.Requests().size(), 1u);

    uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    ASSERT_EQ(entered, 1u);
    ASSERT_NO_FATAL_FAILURE(Run({
        0xE3A03A09,  // 8000 MOV r3, #0x9000
        0xEE101E10,  // 8004 MRC p14, 0, r1, c0, c0
        0xE3110002,  // 8008 TST r1, #2                a word from the debugger?
        0x0AFFFFFC,  // 800C BEQ 8004
        0xEE112E10,  // 8010 MRC p14, 0, r2, c1, c0   take it
        0xE4832004,  // 8014 STR r2, [r3], #4
        0xEAFFFFF9,  // 8018 B 8004
    }));
    const uint32_t sent[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    transport.Clear();
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteDCCData(h, sent, 5, &count), DriverStatus::kOk);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(transport.Requests().size(), 1u);
    ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
    uint32_t stored[5] = {};
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x9000, stored, 5, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(std::vector<uint32_t>(stored, stored + 5), std::vector<uint32_t>(sent, sent + 5));
}

TEST_F(Tarn3EndToEnd, AbortingAccessReportsADataAbort) {
    OpenAndStop();
    uint32_t w = 0;
    EXPECT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x40000000, &w, 1, kAccessModeUnchanged), DriverStatus::kDataAbort);
    // The core is left stopped and usable.
    uint32_t out = 0xA5A5A5A5, in = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x1000, &out, 1, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadMemoryWords(h, 0x1000, &in, 1, kAccessModeUnchanged), DriverStatus::kOk);
    EXPECT_EQ(in, out);
}

}  // namespace
