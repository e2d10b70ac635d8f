#include "vtarget/system.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vtarget {

// ---- Driver handle -------------------------------------------------------------------------

class System::Handle final : public KernelDriver {
public:
    explicit Handle(System& system) : system_(system) {}
    ~Handle() override {
        std::lock_guard<std::mutex> lock(system_.mu_);
        if (!closed_) system_.handleOpen_ = false;
    }

    int GetPortTable(uint8_t out[kPortTableBytes]) override {
        std::lock_guard<std::mutex> lock(system_.mu_);
        if (closed_) return EBADF;
        if (!out) return EFAULT;
        system_.EnsureBoardLocked();
        system_.unit_->GetPortTable(out);
        return 0;
    }

    int SelectPort(uint32_t portIndex, uint32_t mode) override {
        std::lock_guard<std::mutex> lock(system_.mu_);
        if (closed_) return EBADF;
        system_.EnsureBoardLocked();
        system_.BeforeDriverCallLocked();  // a port selection releases the reset lines
        const int rc = system_.unit_->SelectPort(portIndex, mode);
        system_.AfterDriverCallLocked();
        return rc;
    }

    int Close() override {
        std::lock_guard<std::mutex> lock(system_.mu_);
        if (closed_) return EBADF;
        closed_ = true;
        // A closed handle is only waiting for its destruction: the device is free again.
        system_.handleOpen_ = false;
        system_.EnsureBoardLocked();
        system_.BeforeDriverCallLocked();
        system_.unit_->ClosePort();
        system_.AfterDriverCallLocked();
        return 0;
    }

    int GetUnitInfo(uint8_t out[kUnitInfoBytes]) override {
        std::lock_guard<std::mutex> lock(system_.mu_);
        if (closed_) return EBADF;
        if (!out) return EFAULT;
        system_.EnsureBoardLocked();
        system_.unit_->GetUnitInfo(out);
        return 0;
    }

    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[kRingBytes]) override {
        system_.batchWaiters_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(system_.mu_);
        system_.batchWaiters_.fetch_sub(1, std::memory_order_relaxed);
        if (closed_) return EBADF;
        if (!ring) return EFAULT;
        if (system_.failNextBatch_ != 0) {
            const int e = system_.failNextBatch_;
            system_.failNextBatch_ = 0;
            return e;
        }
        system_.EnsureBoardLocked();
        system_.BeforeDriverCallLocked();
        const int rc = system_.unit_->RunBatch(first, count, ring);
        system_.AfterDriverCallLocked();
        return rc;
    }

private:
    System& system_;
    bool closed_ = false;
};

// ---- System --------------------------------------------------------------------------------

namespace {
constexpr auto kClockPeriod = std::chrono::milliseconds(1);
}

System::System() : kit_{} {}

System::System(BoardKit kit) : kit_(std::move(kit)) {}

System::~System() {
    {
        std::lock_guard<std::mutex> lock(timeMu_);
        stopClock_ = true;
    }
    timeCv_.notify_all();
    if (clock_.joinable()) clock_.join();
}

void System::InstallLocked(std::unique_ptr<Board> board) {
    bool start = false;
    {
        StillTime still(*this);
        // The unit refers to the board, so it goes first.
        unit_.reset();
        board_ = std::move(board);
        unit_ = std::make_unique<InterfaceUnit>(*board_);
        resting_.store(false, std::memory_order_relaxed);  // a resting thread looks at the new board
        start = !clockRunning_ && board_->chain.KeepsTime();
        if (start) clockRunning_ = true;
    }
    timeCv_.notify_all();
    if (!start) return;
    if (clock_.joinable()) clock_.join();  // a thread that found its board without time-keepers
    clock_ = std::thread([this] { ClockLoop(); });
}

void System::ClockLoop() {
    pthread_setname_np(pthread_self(), "pp-vt-clock");
    std::unique_lock<std::mutex> lock(timeMu_);
    while (!stopClock_) {
        if (!board_ || !board_->chain.KeepsTime()) break;
        clockWakeUps_.fetch_add(1, std::memory_order_relaxed);
        const uint64_t calls = calls_.load(std::memory_order_seq_cst);
        // One pass: slices up to the same moment for every device, until none has time due or a
        // caller waits for the time lock (what is left stays due for the next pass).
        const auto now = std::chrono::steady_clock::now();
        while (timeWaiters_.load(std::memory_order_relaxed) == 0 && PassSlice(now)) {
        }
        if (timeWaiters_.load(std::memory_order_relaxed) != 0) {
            // A caller waits for the time lock: it has it before the next pass.
            timeCv_.wait_for(lock, kClockPeriod,
                             [this] { return stopClock_ || timeWaiters_.load(std::memory_order_relaxed) == 0; });
            continue;
        }
        if (BoardAtRest()) {
            Rest(lock, calls);
            continue;
        }
        // The next pass a period after this one started: a pass that took longer follows at once.
        timeCv_.wait_until(lock, now + kClockPeriod, [this] { return stopClock_; });
    }
    clockRunning_ = false;
}

// Every time-keeping device at rest. Those that keep time under the system's lock are asked only
// when the lock is free at once (a batch that holds it settles the rest when it ends).
bool System::BoardAtRest() {
    if (!board_->chain.TimeAtRest()) return false;
    if (!board_->chain.KeepsTimeUnderLock()) return true;
    if (batchWaiters_.load(std::memory_order_relaxed) != 0) return false;
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    return lock.owns_lock() && board_->chain.TimeAtRestUnderLock();
}

// Sleeps until a call ends the rest, unless a call ended since `callsSeen` was read before the pass
// (its change may have come too late for the look at the devices).
void System::Rest(std::unique_lock<std::mutex>& lock, uint64_t callsSeen) {
    resting_.store(true, std::memory_order_seq_cst);
    if (calls_.load(std::memory_order_seq_cst) == callsSeen)
        timeCv_.wait(lock, [this] { return stopClock_ || !resting_.load(std::memory_order_relaxed); });
    resting_.store(false, std::memory_order_relaxed);
}

void System::LockTime() {
    timeWaiters_.fetch_add(1, std::memory_order_relaxed);
    timeMu_.lock();
    timeWaiters_.fetch_sub(1, std::memory_order_relaxed);
}

// While the thread rests every device is at rest: one pass moves their time on to now and runs
// nothing.
void System::TimeUpToCallLocked() {
    if (!resting_.load(std::memory_order_relaxed) || !board_) return;
    const auto now = std::chrono::steady_clock::now();
    board_->chain.TimePasses(now);
    board_->chain.TimePassesUnderLock(now);
}

bool System::EndOfCallLocked() {
    calls_.fetch_add(1, std::memory_order_seq_cst);
    return EndRestLocked();
}

bool System::EndRestLocked() {
    if (!resting_.load(std::memory_order_seq_cst)) return false;
    if (board_ && board_->chain.TimeAtRest() && board_->chain.TimeAtRestUnderLock()) return false;
    resting_.store(false, std::memory_order_relaxed);
    return true;
}

void System::BeforeDriverCallLocked() {
    if (!resting_.load(std::memory_order_relaxed)) return;
    LockTime();
    TimeUpToCallLocked();
    timeMu_.unlock();
}

void System::AfterDriverCallLocked() {
    calls_.fetch_add(1, std::memory_order_seq_cst);
    if (!resting_.load(std::memory_order_seq_cst)) return;
    LockTime();
    const bool wake = EndRestLocked();
    timeMu_.unlock();
    if (wake) timeCv_.notify_all();
}

// One slice for every device with time due. The devices that keep time under the system's lock
// get theirs only when no batch holds or waits for it: their time stays due meanwhile. The lock is
// only tried: callers that hold it may be waiting for the time lock this thread holds.
bool System::PassSlice(std::chrono::steady_clock::time_point now) {
    bool due = board_->chain.TimePasses(now);
    if (!board_->chain.KeepsTimeUnderLock() || batchWaiters_.load(std::memory_order_relaxed) != 0) return due;
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return due;
    return board_->chain.TimePassesUnderLock(now) || due;
}

void System::EnsureBoardLocked() {
    if (board_) return;
    std::string error;
    std::unique_ptr<Board> board;
    if (const char* path = std::getenv(kBoardEnvironmentVariable); path && *path) {
        board = vtarget::LoadBoardFile(path, kit_.kinds, &error);
        if (!board) {
            lastLoadError_ = error;
            std::fprintf(stderr, "vtarget: %s; using the default board\n", error.c_str());
        }
    }
    if (!board) board = ParseBoard(kit_.defaultBoard, "built-in default board", kit_.kinds, &error);
    if (!board) {
        // A broken default text in the kit: fall back to an empty chain rather than none.
        lastLoadError_ = error;
        std::fprintf(stderr, "vtarget: %s\n", error.c_str());
        board = std::make_unique<Board>();
        board->source = "empty board";
    }
    InstallLocked(std::move(board));
}

bool System::LoadBoardFile(const std::string& path, std::string* error) {
    std::string e;
    std::unique_ptr<Board> board = vtarget::LoadBoardFile(path, kit_.kinds, &e);
    std::lock_guard<std::mutex> lock(mu_);
    if (!board) {
        lastLoadError_ = e;
        if (error) *error = e;
        return false;
    }
    lastLoadError_.clear();
    InstallLocked(std::move(board));
    return true;
}

bool System::LoadBoardText(std::string_view text, const std::string& sourceName, std::string* error) {
    std::string e;
    std::unique_ptr<Board> board = ParseBoard(text, sourceName, kit_.kinds, &e);
    std::lock_guard<std::mutex> lock(mu_);
    if (!board) {
        lastLoadError_ = e;
        if (error) *error = e;
        return false;
    }
    lastLoadError_.clear();
    InstallLocked(std::move(board));
    return true;
}

bool System::LoadDefaultBoard(std::string* error) {
    return LoadBoardText(kit_.defaultBoard, "built-in default board", error);
}

std::string System::BoardSource() {
    std::lock_guard<std::mutex> lock(mu_);
    EnsureBoardLocked();
    return board_->source;
}

std::string System::LastLoadError() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastLoadError_;
}

int System::OpenDriver(std::unique_ptr<KernelDriver>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failNextOpen_ != 0) {
        const int e = failNextOpen_;
        failNextOpen_ = 0;
        return e;
    }
    if (!attached_) return ENODEV;
    if (handleOpen_) return EBUSY;
    EnsureBoardLocked();
    handleOpen_ = true;
    out = std::make_unique<Handle>(*this);
    return 0;
}

#define VT_LOCKED(expr)                    \
    std::lock_guard<std::mutex> lock(mu_); \
    EnsureBoardLocked();                   \
    StillTime still(*this);                \
    expr

void System::SetTargetPower(bool on) { VT_LOCKED(unit_->SetTargetPower(on)); }
bool System::TargetPowered() { VT_LOCKED(return unit_->TargetPowered()); }
void System::SetPowerWasOff() { VT_LOCKED(unit_->LatchPowerWasOff()); }
void System::PulseExternalReset() { VT_LOCKED(unit_->PulseExternalReset()); }
void System::HoldExternalReset(bool held) { VT_LOCKED(unit_->HoldExternalReset(held)); }
void System::SetInputBits(bool in1, bool in2) { VT_LOCKED(unit_->SetInputBits(in1, in2)); }
void System::SetOutputLoopback(bool on) { VT_LOCKED(unit_->SetOutputLoopback(on)); }
void System::SetReturnClock(bool present) { VT_LOCKED(unit_->SetReturnClock(present)); }

void System::FailNextBatch(int error) {
    std::lock_guard<std::mutex> lock(mu_);
    failNextBatch_ = error == 0 ? EIO : error;
}

void System::FailNextOpen(int error) {
    std::lock_guard<std::mutex> lock(mu_);
    failNextOpen_ = error;
}

void System::SetUnitAttached(bool attached) {
    std::lock_guard<std::mutex> lock(mu_);
    attached_ = attached;
}

uint64_t System::TckCount(size_t tapIndex) {
    VT_LOCKED(return tapIndex < board_->chain.TapCount() ? board_->chain.TapAt(tapIndex).TckCount() : 0);
}

size_t System::TapCount() { VT_LOCKED(return board_->chain.TapCount()); }

TapState System::StateOfTap(size_t tapIndex) {
    VT_LOCKED(return tapIndex < board_->chain.TapCount() ? board_->chain.TapAt(tapIndex).State()
                                                         : TapState::TestLogicReset);
}

uint64_t System::InstructionOfTap(size_t tapIndex) {
    VT_LOCKED(return tapIndex < board_->chain.TapCount() ? board_->chain.TapAt(tapIndex).Instruction() : 0);
}

uint32_t System::ScanChainOfTap(size_t tapIndex) {
    VT_LOCKED(return tapIndex < board_->chain.TapCount() ? board_->chain.TapAt(tapIndex).ScanChain() : 0);
}

uint8_t System::PeekStatus() { VT_LOCKED(return unit_->PeekStatus()); }
bool System::OutputBit(int bit) { VT_LOCKED(return unit_->OutputBit(bit)); }
uint8_t System::ResetLines() { VT_LOCKED(return unit_->ResetLines()); }
bool System::AdaptiveClocking() { VT_LOCKED(return unit_->AdaptiveClocking()); }

#undef VT_LOCKED

}  // namespace vtarget
