// The clock thread at rest: with every time-keeping device at rest it sleeps, whatever the time,
// until a call under the time lock or a driver batch leaves a device that is not; the device then
// sees all the time that went by, from the moment that call began.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vtarget/board.h"
#include "vtarget/tests/ring_helper.h"

namespace vtarget::clockrest {
namespace {

using Clock = std::chrono::steady_clock;

// A device that keeps time like a timer: it adds up the time its passes hand it. It is at rest
// until told otherwise, and a Run-Test/Idle clock of its TAP wakes it (a chain update that starts
// it). With `locked=1` it keeps time under the system's lock.
class Hourglass final : public Device {
public:
    explicit Hourglass(bool underLock) : underLock_(underLock) {}

    const char* Kind() const override { return "hourglass"; }
    uint32_t Wants() const override {
        return kWantsRunTestIdleClocks | (underLock_ ? kWantsTimeUnderLock : kWantsTime);
    }
    DataRegister* SelectDataRegister(const Tap&, uint64_t, uint32_t) override { return nullptr; }
    void OnRunTestIdleClock(const Tap&) override { resting_ = false; }
    bool OnTimePasses(const Tap&, Clock::time_point now) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (seen_ != Clock::time_point{} && now > seen_) elapsed_ += now - seen_;
        seen_ = std::max(seen_, now);
        ++passes_;
        return false;
    }
    bool AtRest(const Tap&) override { return resting_; }

    void SetResting(bool resting) { resting_ = resting; }
    // The moment up to which its time has passed, and how much it has added up.
    Clock::time_point Seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    Clock::duration Elapsed() {
        std::lock_guard<std::mutex> lock(mu_);
        return elapsed_;
    }
    uint64_t Passes() const { return passes_; }

private:
    const bool underLock_;
    std::atomic<bool> resting_{true};
    std::atomic<uint64_t> passes_{0};
    std::mutex mu_;
    Clock::time_point seen_{};
    Clock::duration elapsed_{};
};

// Boards of this folder's kinds and the hourglass.
BoardKit HourglassKit() {
    BoardKit kit;
    kit.kinds.Add("hourglass", [](const DeviceDescription& desc, BoardError* error) -> std::unique_ptr<Device> {
        uint64_t locked = 0;
        std::string e;
        if (!desc.params.GetNumber("locked", 1, &locked, false, &e) || !desc.params.CheckAllUsed("an hourglass", &e)) {
            *error = {desc.line, e};
            return nullptr;
        }
        return std::make_unique<Hourglass>(locked != 0);
    });
    return kit;
}

// Waits (generously) for `done`; false when it never came.
template <class F>
bool AwaitTrue(F done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ClockRest : public testing::BoardFixture, public ::testing::WithParamInterface<const char*> {
protected:
    ClockRest() : BoardFixture(HourglassKit()) {}
    void SetUp() override {
        Load(std::string("tap irlen=4\ndevice kind=hourglass ") + GetParam() + "\n");
        glass_ = system_.WithBoard(
            [](Board& b, InterfaceUnit&) { return static_cast<Hourglass*>(b.chain.TapAt(0).DeviceAt(0)); });
    }
    // Looked at without a call into the system, which would pass time itself.
    Hourglass& Glass() { return *glass_; }
    // The clock thread sleeps and stays asleep while nothing happens.
    void ExpectSleeping() {
        ASSERT_TRUE(AwaitTrue([&] { return system_.ClockAtRest(); })) << "the clock thread never came to rest";
        const uint64_t wakeUps = system_.ClockWakeUps();
        const uint64_t passes = Glass().Passes();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(system_.ClockWakeUps(), wakeUps) << "the clock thread woke with the board at rest";
        EXPECT_EQ(Glass().Passes(), passes);
        EXPECT_TRUE(system_.ClockAtRest());
    }

    Hourglass* glass_ = nullptr;
};

TEST_P(ClockRest, SleepsUntilACallLeavesADeviceNotAtRestWhichThenSeesAllTheTime) {
    ExpectSleeping();
    Hourglass& glass = Glass();
    const Clock::time_point asleepSince = glass.Seen();
    const Clock::duration before = glass.Elapsed();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point callStart = Clock::now();
    system_.WithBoard([&](Board&, InterfaceUnit&) {
        // The call holds the board still: the time up to its start has passed already.
        EXPECT_GE(glass.Seen(), callStart);
        EXPECT_GE(glass.Elapsed() - before, callStart - asleepSince);
        glass.SetResting(false);
    });
    const uint64_t wakeUps = system_.ClockWakeUps();
    const uint64_t passes = glass.Passes();
    EXPECT_TRUE(AwaitTrue([&] { return glass.Passes() >= passes + 5 && system_.ClockWakeUps() >= wakeUps + 5; }))
        << "a device no longer at rest gets no time";
    EXPECT_FALSE(system_.ClockAtRest());

    // At rest again: the thread goes back to sleep; a call that leaves it at rest does not wake it.
    system_.WithBoard([&](Board&, InterfaceUnit&) { glass.SetResting(true); });
    ExpectSleeping();
    const uint64_t restingWakeUps = system_.ClockWakeUps();
    system_.SetInputBits(true, false);
    (void)system_.PeekStatus();
    EXPECT_EQ(system_.ClockWakeUps(), restingWakeUps);
    EXPECT_TRUE(system_.ClockAtRest());
}

TEST_P(ClockRest, ADriverBatchThatChangesADeviceEndsTheRest) {
    ExpectSleeping();
    Hourglass& glass = Glass();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A batch that only reads the unit leaves the device at rest.
    (void)Read(0x98);
    EXPECT_TRUE(system_.ClockAtRest());
    const uint64_t passes = glass.Passes();
    // Test-Logic-Reset, then Run-Test/Idle and two clocks there: the device starts.
    const Clock::time_point batchStart = Clock::now();
    ring_.Start();
    ring_.Clocks(8, 0b00011111, 0);
    Run(ring_);
    EXPECT_GE(glass.Seen(), batchStart) << "the batch's time did not pass first";
    EXPECT_TRUE(AwaitTrue([&] { return glass.Passes() >= passes + 5; })) << "the batch left the clock thread asleep";
}

INSTANTIATE_TEST_SUITE_P(OwnLockAndSystemLock, ClockRest, ::testing::Values("locked=0", "locked=1"));

// A board whose devices keep no time has no clock thread to wake; a power cut stops time for every
// device, so a board without power is at rest.
TEST(ClockRestBoards, PowerOffRestsAndPowerOnWakes) {
    System system(HourglassKit());
    std::string error;
    ASSERT_TRUE(system.LoadBoardText("tap irlen=4\ndevice kind=hourglass\n", "x", &error)) << error;
    auto* glass = system.WithBoard([](Board& b, InterfaceUnit&) {
        auto* g = static_cast<Hourglass*>(b.chain.TapAt(0).DeviceAt(0));
        g->SetResting(false);
        return g;
    });
    const uint64_t passes = glass->Passes();
    ASSERT_TRUE(AwaitTrue([&] { return glass->Passes() >= passes + 3; }));
    EXPECT_FALSE(system.ClockAtRest());
    system.SetTargetPower(false);
    ASSERT_TRUE(AwaitTrue([&] { return system.ClockAtRest(); })) << "a board without power keeps the thread going";
    const uint64_t wakeUps = system.ClockWakeUps();
    system.SetTargetPower(true);
    EXPECT_TRUE(AwaitTrue([&] { return system.ClockWakeUps() > wakeUps + 3; }))
        << "power came back to a sleeping thread";
}

}  // namespace
}  // namespace vtarget::clockrest
