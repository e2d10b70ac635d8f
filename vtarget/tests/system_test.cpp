// A system's unit behind OpenDriver, random ring batches, and hooks poked from another thread
// while batches run.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "vtarget/tests/ring_helper.h"

namespace vtarget::testing {
namespace {

// Both RandomBatches tests load this chain. The TAP listed last is nearest TDO and has index 0.
// The middle TAP has no IDCODE, so after a reset it adds a single bypass bit to the data path.
constexpr const char* kThreeTapChainBoard = R"(
tap irlen=4 idcode=0x10000001 idcode_ir=14 scan_n=2 scsr=4
device kind=register
reg ir=12 chain=1 length=33
reg ir=12 chain=2 length=38
reg ir=5 length=8 capture=0x5A
tap irlen=3
tap irlen=7 idcode=0x30000003
device kind=register
reg ir=9 length=100
)";

TEST(SystemTest, OpenDriverReachesTheDefaultUnit) {
    System system;
    std::unique_ptr<KernelDriver> d;
    ASSERT_EQ(system.OpenDriver(d), 0);
    std::unique_ptr<KernelDriver> again;
    EXPECT_EQ(system.OpenDriver(again), EBUSY);
    uint8_t table[kPortTableBytes];
    ASSERT_EQ(d->GetPortTable(table), 0);
    EXPECT_NE(table[0] | table[1], 0);  // LPT1 present
    ASSERT_EQ(d->SelectPort(0, 2), 0);
    Ring r;
    r.Start();
    // The reads must follow a port select directly: 0x98 and 0x99 give the model byte and FPGA
    // revision only until 0xB8 and 0xB9 are written.
    const uint8_t model = r.Read8(0x98);
    const uint8_t fpga = r.Read8(0x99);
    ASSERT_EQ(r.Run(*d), 0);
    EXPECT_EQ(r.Data(model, 1) & 0x80, 0x80u);
    EXPECT_EQ(r.Data(fpga, 1), 9u);
    EXPECT_EQ(d->Close(), 0);
    d.reset();
    EXPECT_EQ(system.OpenDriver(again), 0);
}

class RandomBatches : public BoardFixture {};

TEST_F(RandomBatches, NeverCrashAndKeepEveryTapInOneLegalState) {
    Load(kThreeTapChainBoard);
    std::mt19937 rng(20261214);
    const uint8_t opcodes[] = {kOpCommand, kOpWrite8,   kOpWrite16, kOpWrite40,       kOpRead8,
                               kOpRead40,  kOpPollScan, kOpMarker,  kOpRead8Deferred, kOpRead40Deferred};
    Ring r;
    for (int batch = 0; batch < 400; ++batch) {
        // Keep scans short most of the time so the test stays fast under the sanitizers.
        r.Start(static_cast<uint8_t>(rng()));
        const unsigned n = rng() % 48;
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t op = opcodes[rng() % std::size(opcodes)];
            uint8_t cmd = static_cast<uint8_t>(rng());
            uint64_t data = (uint64_t{rng()} << 32 | rng()) & 0xFFFFFFFFFF;
            if (op == kOpPollScan) data &= 0x0300FFFFFF;                                 // at most 3 tries
            // Only 0xBA, the scan length, passes both tests. Three times in four it is cut to
            // 0-31; otherwise the full byte stays, so long scans still occur.
            if ((cmd & 0xF8) == 0xB8 && (cmd & 7) == 2 && rng() % 4 != 0) data &= 0x1F;  // short scan lengths
            r.Add(op, cmd, data);
        }
        ASSERT_EQ(r.Run(*driver_), 0) << batch;
        // Power and a held reset stay as set until a later draw changes them, so whole runs of
        // batches execute unpowered or in reset.
        switch (rng() % 16) {
            case 0:
                system_.SetTargetPower(rng() % 2 == 0);
                break;
            case 1:
                system_.PulseExternalReset();
                break;
            case 2:
                system_.HoldExternalReset(rng() % 2 == 0);
                break;
            default:
                break;
        }
        const TapState s = system_.StateOfTap(0);
        ASSERT_LT(static_cast<int>(s), kTapStateCount);
        // The TAPs share TCK and TMS, so they must move in step whatever the batch did.
        for (size_t t = 1; t < system_.TapCount(); ++t) ASSERT_EQ(system_.StateOfTap(t), s) << batch;
    }
}

TEST_F(RandomBatches, HooksFromAnotherThreadWhileBatchesRun) {
    Load(kThreeTapChainBoard);
    std::atomic<bool> stop{false};
    std::thread poker([&] {
        int i = 0;
        while (!stop.load()) {
            system_.SetInputBits(i & 1, i & 2);
            system_.SetTargetPower(i % 7 != 0);
            if (i % 5 == 0) system_.PulseExternalReset();
            system_.SetReturnClock(i & 4);
            (void)system_.PeekStatus();
            (void)system_.TckCount(1);
            ++i;
        }
    });
    Ring r;
    for (int batch = 0; batch < 300; ++batch) {
        r.Start(static_cast<uint8_t>(batch));
        r.Cmd(0x01);
        r.Cmd(0x00);
        // TMS goes out lowest bit first: 0,1,1,1,1,1,0,1. The five ones reach Test-Logic-Reset
        // from any state, then 0 and 1 lead through Run-Test/Idle to Select-DR-Scan, where the
        // short shift below starts.
        r.Clocks(8, 0b10111110, 0);
        r.Read8(0x24);
        // 0x50 + n shifts n + 1 instruction bits, here 14 = 4 + 3 + 7 for the whole chain. All
        // ones selects BYPASS in each TAP.
        r.Write16(0x50 + 13, 0x3FFF);
        ASSERT_EQ(r.Run(*driver_), 0);
    }
    // Set the flag before joining, or the loop never ends. The join must come before `stop` and
    // the fixture go away, since the thread uses both by reference.
    stop = true;
    poker.join();
}

}  // namespace
}  // namespace vtarget::testing
