// The Tarn6 driver's macros against the server's engine and a virtual Tarn6 core in one process:
// the connection with its 5-bit chain select, the 17 macros in both server forms, and the
// instruction runs and live-register transfers built on them, on both core revisions.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"

namespace {

using tarn6::Tarn6State;

std::string MacroBoard(uint32_t revision) {
    return "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=Tarn611 irlen=4 idcode=0x16100F0F idcode_ir=14 scan_n=2 scsr=5\n"
           "device kind=tarn6 profile=Tarn611 revision=" +
           std::to_string(revision) +
           "\n"
           "ram base=0 size=0x100000\n"
           "word address=0 value=0xEAFFFFFE\n";
}

// (server version, core revision)
class Tarn6Macros : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {
protected:
    void SetUp() override {
        std::string error;
        const std::string text = MacroBoard(std::get<1>(GetParam()));
        ASSERT_TRUE(board.Start(text.c_str(), "tarn6.board", {4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(std::get<0>(GetParam()));
        s.common.client = &client;
        ASSERT_EQ(tarn6::OpenConnection(&s, "Tarn611", "test"), DriverStatus::kOk);
        open = true;
        uint32_t id = 0;
        ASSERT_EQ(tarn6::ReadChain32(&s, tarn6::kChainId, &id), DriverStatus::kOk);
        s.revision = id & 15;
        ASSERT_EQ(s.revision, std::get<1>(GetParam()));
        ASSERT_EQ(tarn6::DefineMacros(&s), DriverStatus::kOk);
    }
    void TearDown() override {
        if (open) TAPOp_CloseConnection(client, s.common.connectId);
        client.SetServerVersionForTesting(0);
        board.Stop();
    }
    void Halt() {
        ASSERT_EQ(tarn6::RequestHalt(&s), DriverStatus::kOk);
        uint32_t dscr = 0;
        ASSERT_EQ(tarn6::ReadDebugStatus(&s, &dscr), DriverStatus::kOk);
        ASSERT_EQ(dscr & 1, 1u);
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    Tarn6State s{};
    bool open = false;
};

TEST_P(Tarn6Macros, LiveRegistersAndThePcRoundTrip) {
    Halt();
    const uint32_t v[15] = {0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_EQ(tarn6::WriteLiveRegs(&s, 0x7FFF, v), DriverStatus::kOk);
    uint32_t got[16] = {};
    ASSERT_EQ(tarn6::ReadLiveRegs(&s, 0xFFFF, got), DriverStatus::kOk);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], v[i]) << i;
    EXPECT_EQ(got[15], 0u);  // held at the reset vector
    // Writing only the PC leaves r0 alone.
    const uint32_t pc = 0x8000;
    ASSERT_EQ(tarn6::WriteLiveRegs(&s, 0x8000, &pc), DriverStatus::kOk);
    uint32_t r0pc[2] = {};
    ASSERT_EQ(tarn6::ReadLiveRegs(&s, 0x8001, r0pc), DriverStatus::kOk);
    EXPECT_EQ(r0pc[0], 0x10u);
    EXPECT_EQ(r0pc[1], 0x8000u);
    // The CPSR through r1; the PC reads 4 less in Wren state.
    ASSERT_EQ(tarn6::WriteCpsr(&s, 0xF3), DriverStatus::kOk);
    uint32_t cpsr = 0;
    ASSERT_EQ(tarn6::ReadCpsr(&s, &cpsr), DriverStatus::kOk);
    EXPECT_EQ(cpsr & 0xFF, 0xF3u);
    uint32_t wrenPc = 0;
    ASSERT_EQ(tarn6::ReadLiveRegs(&s, 0x8000, &wrenPc), DriverStatus::kOk);
    EXPECT_EQ(wrenPc, 0x8000u);
}

TEST_P(Tarn6Macros, BankedRegisterMacrosRoundTripEveryMode) {
    Halt();
    // Macro 48 takes 33 values: undefined, abort, IRQ, supervisor r13, r14, SPSR; FIQ r8-r14 and
    // SPSR; user r2-r14.
    uint8_t block[33 * 5];
    uint32_t in[33];
    for (uint32_t i = 0; i < 33; ++i) {
        in[i] = 0x1000 + i;
        tarn6::TransferBytes(in[i], block + 5 * i);
    }
    uint32_t line = 0, loop = 0, size = 0;
    ASSERT_EQ(TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroWriteBanked, block, sizeof block, &line, &loop,
                             nullptr, &size, 1, 1),
              pp::tapop::kOk);
    ASSERT_EQ(tarn6::WriteCpsr(&s, 0xD3), DriverStatus::kOk);
    uint8_t out[17 * 5] = {};
    size = sizeof out;
    ASSERT_EQ(
        TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroReadBanked, nullptr, 0, &line, &loop, out, &size, 1, 1),
        pp::tapop::kOk);
    ASSERT_EQ(size, sizeof out);
    auto r = [&](int i) { return tarn6::WordOfTransfer(out + 5 * i); };
    const bool spsr = s.revision >= 1;
    // Current mode (supervisor) r13, r14, then undefined, abort, IRQ, FIQ, supervisor.
    EXPECT_EQ(r(0), in[9]);
    EXPECT_EQ(r(1), in[10]);
    EXPECT_EQ(r(2), in[0]);
    EXPECT_EQ(r(3), in[1]);
    if (spsr) {
        EXPECT_EQ(r(4), in[2]);
    }
    EXPECT_EQ(r(5), in[3]);
    EXPECT_EQ(r(8), in[6]);
    EXPECT_EQ(r(11), in[17]);  // FIQ r13
    EXPECT_EQ(r(12), in[18]);  // FIQ r14
    if (spsr) {
        EXPECT_EQ(r(13), in[19]);
    }
    EXPECT_EQ(r(14), in[9]);
    // User r2-r14 were written last, in system mode.
    uint32_t user[13] = {};
    ASSERT_EQ(tarn6::WriteCpsr(&s, 0xDF), DriverStatus::kOk);
    ASSERT_EQ(tarn6::ReadLiveRegs(&s, 0x7FFC, user), DriverStatus::kOk);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(user[i], in[20 + i]) << i;
}

TEST_P(Tarn6Macros, BlockAndSingleMemoryMacros) {
    Halt();
    ASSERT_EQ(tarn6::WriteCpsr(&s, 0xD3), DriverStatus::kOk);
    // Block write (53 once, 54 per word) and block read (51 once, 52 per word).
    uint8_t addr[5];
    tarn6::TransferBytes(0x2000, addr);
    uint32_t line = 0, loop = 0, size = 0;
    ASSERT_EQ(TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroStartBlockWrite, addr, 5, &line, &loop, nullptr,
                             &size, 1, 1),
              pp::tapop::kOk);
    constexpr uint32_t kWords = 64;
    uint8_t words[kWords * 5];
    for (uint32_t i = 0; i < kWords; ++i) tarn6::TransferBytes(0xA5000000u + i * 0x01010101u, words + 5 * i);
    size = 0;
    ASSERT_EQ(TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroWriteBlockWord, words, sizeof words, &line, &loop,
                             nullptr, &size, kWords, 1),
              pp::tapop::kOk);
    ASSERT_EQ(TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroStartBlockRead, addr, 5, &line, &loop, nullptr,
                             &size, 1, 1),
              pp::tapop::kOk);
    uint8_t back[kWords * 5] = {};
    size = sizeof back;
    ASSERT_EQ(TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroReadBlockWord, nullptr, 0, &line, &loop, back,
                             &size, kWords, 1),
              pp::tapop::kOk);
    ASSERT_EQ(size, sizeof back);
    for (uint32_t i = 0; i < kWords; ++i)
        EXPECT_EQ(tarn6::WordOfTransfer(back + 5 * i), 0xA5000000u + i * 0x01010101u) << i;
    // Bytes through macros 58 and 55 at r0 with post-increment.
    const uint32_t at = 0x3001;
    ASSERT_EQ(tarn6::WriteLiveRegs(&s, 1, &at), DriverStatus::kOk);
    uint8_t bytes[3 * 5];
    for (uint32_t i = 0; i < 3; ++i) tarn6::TransferBytes(0x41 + i, bytes + 5 * i);
    size = 0;
    ASSERT_EQ(TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroWriteByte, bytes, sizeof bytes, &line, &loop,
                             nullptr, &size, 3, 1),
              pp::tapop::kOk);
    ASSERT_EQ(tarn6::WriteLiveRegs(&s, 1, &at), DriverStatus::kOk);
    uint8_t bback[3 * 5] = {};
    size = sizeof bback;
    ASSERT_EQ(
        TAPOp_RunMacro(client, s.common.connectId, tarn6::kMacroReadByte, nullptr, 0, &line, &loop, bback, &size, 3, 1),
        pp::tapop::kOk);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tarn6::WordOfTransfer(bback + 5 * i) & 0xFF, 0x41 + i) << i;
}

TEST_P(Tarn6Macros, AWaitThatNeverSeesItsBitIsAnIncompleteInstruction) {
    // The core runs: the instruction is never executed and macro 44's wait step fails.
    EXPECT_EQ(tarn6::ExecuteInstruction(&s, 0xE1A00000), DriverStatus::kInstructionIncomplete);
    EXPECT_EQ(s.common.lastError, DriverStatus::kInstructionIncomplete);
}

INSTANTIATE_TEST_SUITE_P(ServerAndRevision, Tarn6Macros,
                         ::testing::Combine(::testing::Values(37u, 36u), ::testing::Values(0u, 1u)),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, uint32_t>>& i) {
                             return "Server" + std::to_string(std::get<0>(i.param)) + "Rev" +
                                    std::to_string(std::get<1>(i.param));
                         });

}  // namespace
