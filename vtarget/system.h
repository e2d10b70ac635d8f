// The process-wide virtual system: the board (chain, devices, unit properties), the interface unit
// that runs the kernel-driver calls, and the test hooks that change the target's conditions.
//
// Every public call takes the system's lock, so the engine's hardware worker (RunBatch) and a test
// thread poking hooks never see each other half-way. Device callbacks run under that lock.
//
// Time: when the board has devices that keep time on their own (cores that run in real time), a
// clock thread lets them catch up about every millisecond, between and during driver batches,
// under the time lock but not the system's lock, so a core running free costs a batch nothing.
// It runs the time due in short slices, one device after the other, so devices that run
// together stay together whatever the thread's pace. Every call other than a batch (loads, test
// hooks, views, WithBoard) also holds the time lock, so it sees the devices still; the clock
// thread gives the lock up between slices to such a call. Lock order: the system's lock, the
// time lock, a device's own.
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

// Environment variable naming a board file that TheSystem() loads instead of the default board.
inline constexpr const char* kBoardEnvironmentVariable = "POLYPROBE_VTARGET_BOARD";

class System {
public:
    System();
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Boards. A load replaces the board and the unit (a port must be selected again); on failure
    // the old board stays and *error says why. Without any load the system builds its board at
    // the first use: the file named by POLYPROBE_VTARGET_BOARD when set (falling back to the
    // default board, with the reason in LastLoadError()), else the default board.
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
    // Holds the time lock, telling the clock thread that a caller waits for it.
    class StillTime {
    public:
        explicit StillTime(System& system) : system_(system) {
            system_.timeWaiters_.fetch_add(1, std::memory_order_relaxed);
            system_.timeMu_.lock();
            system_.timeWaiters_.fetch_sub(1, std::memory_order_relaxed);
        }
        ~StillTime() { system_.timeMu_.unlock(); }
        StillTime(const StillTime&) = delete;
        StillTime& operator=(const StillTime&) = delete;

    private:
        System& system_;
    };

    void EnsureBoardLocked();
    void InstallLocked(std::unique_ptr<Board> board);
    void ClockLoop();
    bool PassSlice(std::chrono::steady_clock::time_point now);

    std::mutex mu_;
    // The clock thread: runs while the board has time-keeping devices, stops with the system.
    std::mutex timeMu_;
    std::atomic<int> timeWaiters_{0};   // callers waiting for timeMu_ (the clock thread yields to them)
    std::atomic<int> batchWaiters_{0};  // driver batches waiting for mu_ (the clock thread yields to them)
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

// The process's virtual system (created at first use, never destroyed).
System& TheSystem();

}  // namespace vtarget
