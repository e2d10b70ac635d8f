// A virtual system: the board (chain, devices, unit properties), the interface unit that runs the
// kernel-driver calls, and the test hooks that change the target's conditions. Whoever builds one
// (the server's start-up, a test fixture) keeps it alive while a driver handle on it is open.
//
// Every public call takes the system's lock, so the engine's hardware worker (RunBatch) and a test
// thread poking hooks never see each other half-way. Device callbacks run under that lock.
//
// Time: when the board has devices that keep time on their own (cores that run in real time), a
// clock thread lets them catch up about every millisecond, between and during driver batches,
// under the time lock but not the system's lock, so a core running free costs a batch no more than
// the time due up to the scans that reach it (a core's own business: see the cores).
// It runs the time due in short slices, one device after the other, so devices that run
// together stay together whatever the thread's pace. Every call other than a batch (loads, test
// hooks, views, WithBoard) also holds the time lock, so it sees the devices still; the clock
// thread gives the lock up between slices to such a call. Lock order: the system's lock, the
// time lock, a device's own.
//
// A board at rest costs nothing: when a pass leaves every time-keeping device at rest
// (Device::AtRest: halted, in reset, parked) the clock thread sleeps until a call that may change
// the board (a driver batch, a port selection or close, any call under the time lock) ends with a
// device no longer at rest. Such a call first lets the time up to its start pass for every device,
// as the thread would have, so a device sees all the time that went by while the thread slept, and
// the call's change takes effect from its start.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vtarget/board.h"
#include "vtarget/jtag.h"
#include "vtarget/kernel_driver.h"
#include "vtarget/unit.h"

namespace vtarget {

// Environment variable naming a board file that a system loads instead of the default board.
inline constexpr const char* kBoardEnvironmentVariable = "POLYPROBE_VTARGET_BOARD";

class System {
public:
    // The system builds every board it loads from `kit`: its device kinds, and its default board.
    // Without one, from this folder's kinds and their register board.
    System();
    explicit System(BoardKit kit);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Boards. A load replaces the board and the unit (a port must be selected again); on failure
    // the old board stays and *error says why. Without any load the system builds its board at
    // the first use: the file named by POLYPROBE_VTARGET_BOARD when set (falling back to the
    // default board, with the reason in LastLoadError()), else the default board (the kit's).
    bool LoadBoardFile(const std::string& path, std::string* error);
    bool LoadBoardText(std::string_view text, const std::string& sourceName, std::string* error);
    bool LoadDefaultBoard(std::string* error);
    std::string BoardSource();
    std::string LastLoadError();

    // A driver handle on this system's unit (see kernel_driver.h). The device is not shared: a
    // second open while a handle is open (not yet closed or destroyed) answers EBUSY.
    int OpenDriver(std::unique_ptr<KernelDriver>& out);

    // ---- Test hooks ----
    void SetTargetPower(bool on);
    bool TargetPowered();
    // Latches "power was off" without taking the power away (a brown-out the chain survived).
    void SetPowerWasOff();
    void PulseExternalReset();
    void HoldExternalReset(bool held);
    void SetInputBits(bool in1, bool in2);
    // Input bit n reads user output bit n.
    void SetOutputLoopback(bool on);
    // The next RunBatch fails with `error` (EIO by default) and runs nothing.
    void FailNextBatch(int error = EIO);
    // The next OpenDriver fails with `error`.
    void FailNextOpen(int error);
    // A detached unit: OpenDriver answers ENODEV.
    void SetUnitAttached(bool attached);
    void SetReturnClock(bool present);

    // ---- Views ----
    uint64_t TckCount(size_t tapIndex);
    size_t TapCount();
    TapState StateOfTap(size_t tapIndex);
    uint64_t InstructionOfTap(size_t tapIndex);
    uint32_t ScanChainOfTap(size_t tapIndex);
    uint8_t PeekStatus();
    bool OutputBit(int bit);
    uint8_t ResetLines();
    bool AdaptiveClocking();
    // How often the clock thread has woken to pass time (it passes once per wake), and whether it
    // sleeps with the board at rest.
    uint64_t ClockWakeUps() const { return clockWakeUps_.load(std::memory_order_relaxed); }
    bool ClockAtRest() const { return resting_.load(std::memory_order_relaxed); }

    // Runs fn(Board&, InterfaceUnit&) under the lock: inspection of devices and registers.
    template <class F>
    decltype(auto) WithBoard(F&& fn) {
        std::lock_guard<std::mutex> lock(mu_);
        EnsureBoardLocked();
        StillTime still(*this);
        return fn(*board_, *unit_);
    }

private:
    class Handle;
    // Holds the time lock, telling the clock thread that a caller waits for it. The holder holds
    // the system's lock as well and may change the board: it ends a rest (see above).
    class StillTime {
    public:
        explicit StillTime(System& system) : system_(system) {
            system_.LockTime();
            system_.TimeUpToCallLocked();
        }
        ~StillTime() {
            const bool wake = system_.EndOfCallLocked();
            system_.timeMu_.unlock();
            if (wake) system_.timeCv_.notify_all();
        }
        StillTime(const StillTime&) = delete;
        StillTime& operator=(const StillTime&) = delete;

    private:
        System& system_;
    };

    void EnsureBoardLocked();
    void InstallLocked(std::unique_ptr<Board> board);
    void ClockLoop();
    bool PassSlice(std::chrono::steady_clock::time_point now);
    bool BoardAtRest();
    void Rest(std::unique_lock<std::mutex>& lock, uint64_t callsSeen);
    // Takes the time lock, telling the clock thread that a caller waits for it.
    void LockTime();
    // Around a call that may change the board, with the system's lock (and the time lock) held:
    // before it, the time a rest let by passes for every device; after it, the call is counted and
    // a rest it ended is ended (true: the clock thread must be woken once the time lock is free).
    void TimeUpToCallLocked();
    bool EndOfCallLocked();
    bool EndRestLocked();
    // The same for a driver call, which does not hold the time lock meanwhile.
    void BeforeDriverCallLocked();
    void AfterDriverCallLocked();

    const BoardKit kit_{};
    std::mutex mu_;
    // The clock thread: runs while the board has time-keeping devices, stops with the system.
    std::mutex timeMu_;
    std::atomic<int> timeWaiters_{0};   // callers waiting for timeMu_ (the clock thread yields to them)
    std::atomic<int> batchWaiters_{0};  // driver batches waiting for mu_ (the clock thread yields to them)
    // The rest: set by the clock thread before it sleeps with the board at rest, cleared under
    // timeMu_. The calls that may change the board are counted at their end: the thread looks at
    // the count before its pass and again after setting resting_, and a call looks at resting_
    // after counting itself (all sequentially consistent), so a call that ends during the look is
    // seen by the thread or sees the rest.
    std::atomic<bool> resting_{false};
    std::atomic<uint64_t> calls_{0};
    std::atomic<uint64_t> clockWakeUps_{0};
    std::condition_variable timeCv_;
    std::thread clock_;
    bool clockRunning_ = false;  // under timeMu_
    bool stopClock_ = false;     // under timeMu_
    std::unique_ptr<Board> board_;
    std::unique_ptr<InterfaceUnit> unit_;
    std::string lastLoadError_;
    bool handleOpen_ = false;
    int failNextBatch_ = 0;
    int failNextOpen_ = 0;
    bool attached_ = true;
};

}  // namespace vtarget
