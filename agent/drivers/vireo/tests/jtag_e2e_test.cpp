// The Vireo JTAG layer against the server's engine and a virtual Vireo core in one process: the
// direct scans of the debug registers, and the handler loaded with them answering at its entry.
#include <gtest/gtest.h>

#include <string>

#include "agent/drivers/vireo/vireo_handler.h"
#include "agent/drivers/vireo/vireo_jtag.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"

namespace vireo {
namespace {

const char* const kBoard =
    "tap name=Vireo irlen=5 idcode=0x1A0E1013 idcode_ir=30\n"
    "device kind=vireo\n"
    "ram base=0 size=0x400000\n"
    "word address=0 value=0xEAFFFFFE\n";

constexpr uint32_t kBase = 0xFF000000;

TEST(VireoJtagTest, InstructionsWithoutAnImageAreTheDefaults) {
    const JtagInstructions ir = ReadJtagInstructions(nullptr);
    EXPECT_EQ(ir.irLength, 5);
    EXPECT_EQ(ir.dcsr, 9);
    EXPECT_EQ(ir.dbgrx, 2);
    EXPECT_EQ(ir.dbgtx, 16);
    EXPECT_EQ(ir.ldic, 7);
    EXPECT_EQ(ir.idcode, 30);
    EXPECT_EQ(ir.krx, kNoInstruction);
    // The DCSR scan of 0x40010000 with the break request.
    EXPECT_EQ(FromScan(ToScan((uint64_t{0x40010000} << kScanWordShift) | kScanBreakRequest)), 0x200080004u);
}

class VireoJtagEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(board.Start(kBoard, "vireo.board", {5}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        const uint8_t chains[1] = {0};
        ASSERT_EQ(TAPOp_OpenConnection(client, 0, &conn, 1, chains, 1, 5, 0x1F, 0, 0, 1, "Vireo JTAG test", "Vireo"),
                  pp::tapop::kOk);
        link = std::make_unique<JtagLink>(client, conn, ReadJtagInstructions(nullptr), nullptr, &lastError);
    }
    void TearDown() override {
        TAPOp_CloseConnection(client, conn);
        client.SetServerVersionForTesting(0);
        board.Stop();
    }
    // A line into the mini instruction cache with plain scans (LDIC selected).
    void LoadLine(uint32_t address, const uint32_t* words) {
        ASSERT_EQ(link->InvalidateICacheLine(address), DriverStatus::kOk);
        const ScanData40 command = ToScan((uint64_t{address >> 5} << 6) | 3);
        ASSERT_EQ(TarnTAP_AccessDR_W(client, conn, &command, 0, 33, 0, nullptr, 15, 0), pp::tapop::kOk);
        for (int i = 0; i < 8; ++i) {
            const ScanData40 data = ToScan(words[i] | (uint64_t(__builtin_popcount(words[i]) & 1) << 32));
            ASSERT_EQ(TarnTAP_AccessDR_W(client, conn, &data, 0, 33, 0, nullptr, 15, 0), pp::tapop::kOk);
        }
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    uint8_t conn = 0;
    DriverStatus lastError = DriverStatus::kOk;
    std::unique_ptr<JtagLink> link;
};

TEST_F(VireoJtagEndToEnd, IdcodeAndDcsrThroughTheEngine) {
    uint32_t id = 0;
    ASSERT_EQ(link->ReadIdcode(&id), DriverStatus::kOk);
    EXPECT_EQ(id, 0x1A0E1013u);
    EXPECT_EQ(link->CurrentInstruction(), 30);

    uint32_t dcsr = 1;
    ASSERT_EQ(link->ReadDcsr(&dcsr), DriverStatus::kOk);
    EXPECT_EQ(dcsr, 0u);
    ASSERT_EQ(link->WriteDcsr(0x40010000, true, false), DriverStatus::kOk);
    EXPECT_EQ(link->DcsrCopy(), 0x40010000u);
    ASSERT_EQ(link->ReadDcsr(&dcsr), DriverStatus::kOk);
    EXPECT_EQ(dcsr, 0x40010000u | (4u << 2));             // stopped by the break request
    ASSERT_EQ(link->ReadDcsr(&dcsr), DriverStatus::kOk);  // the read wrote the value back unchanged
    EXPECT_EQ(dcsr, 0x40010010u);
}

TEST_F(VireoJtagEndToEnd, HandlerLoadedUnderHeldResetAnswersAtItsEntry) {
    ASSERT_EQ(TAPOp_SystemResetSignal(client, conn, 1, 1), pp::tapop::kOk);
    ASSERT_EQ(link->WriteDcsr(0x40000000, false, true), DriverStatus::kOk);
    ASSERT_EQ(TAPOp_SystemResetSignal(client, conn, 0, 1), pp::tapop::kOk);
    ASSERT_EQ(link->WriteDcsr(0x40000000, false, true), DriverStatus::kOk);

    ASSERT_EQ(link->SelectInstruction(link->Instructions().ldic), DriverStatus::kOk);
    ASSERT_EQ(link->InvalidateMiniICache(), DriverStatus::kOk);
    const uint32_t* words = DebugHandlerWords();
    for (uint32_t line = 0; line < kHandlerWords / kHandlerLineWords; ++line)
        if (line % 32 != 0) LoadLine(kBase + 32 * line, words + kHandlerLineWords * line);
    uint32_t vectors[8] = {0xEAC00006};  // word 0: into the handler's entry
    for (uint32_t i = 1; i < 8; ++i) vectors[i] = 0xEA000000 | ((uint32_t(-8 - 4 * int(i)) >> 2) & 0xFFFFFF);
    LoadLine(0, vectors);

    uint32_t word = 0;
    bool got = true;
    ASSERT_EQ(link->PollHandler(&word, &got), DriverStatus::kOk);
    EXPECT_FALSE(got);  // still held in reset
    ASSERT_EQ(link->WriteDcsr(0x40010000, false, true), DriverStatus::kOk);
    ASSERT_EQ(link->WriteDcsr(0x40010000, false, false), DriverStatus::kOk);
    for (int i = 0; i < 50 && !got; ++i) ASSERT_EQ(link->PollHandler(&word, &got), DriverStatus::kOk);
    ASSERT_TRUE(got);
    EXPECT_EQ(word, 0x00B1009Cu);
    ASSERT_EQ(link->PollHandler(&word, &got), DriverStatus::kOk);
    ASSERT_TRUE(got);
    EXPECT_EQ(word, 4u);  // the block: the stop at the reset vector, plus 4
    ASSERT_EQ(link->ClearReceiveRegister(), DriverStatus::kOk);
    EXPECT_EQ(lastError, DriverStatus::kOk);
}

}  // namespace
}  // namespace vireo
