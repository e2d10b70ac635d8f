// The virtual JTAG chain: IEEE 1149.1 TAP controllers, their shift registers and the Device
// interface through which the logic behind a TAP (cores, trace, plain boundary-scan parts) attaches
// its data registers and watches the controller.
//
// Clocking model: one call of Tap::Clock is one full TCK period. On the rising edge the TAP acts on
// the state it is in (Capture-xR captures, Shift-xR shifts TDI in, a clock in Run-Test/Idle is a
// Run-Test/Idle clock) and moves on with TMS; on the falling edge it acts on the state it entered
// (Update-xR latches, Test-Logic-Reset resets) and drives TDO. TDO is the least significant bit of
// the register being shifted while in Shift-IR or Shift-DR, and reads 1 (released line) elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtarget {

enum class TapState : uint8_t {
    TestLogicReset,
    RunTestIdle,
    SelectDRScan,
    CaptureDR,
    ShiftDR,
    Exit1DR,
    PauseDR,
    Exit2DR,
    UpdateDR,
    SelectIRScan,
    CaptureIR,
    ShiftIR,
    Exit1IR,
    PauseIR,
    Exit2IR,
    UpdateIR,
};
inline constexpr int kTapStateCount = 16;

// The state the controller enters from `s` on a TCK with the given TMS.
TapState NextTapState(TapState s, bool tms);
const char* TapStateName(TapState s);

// A data register: a real shift register of `length` bits that keeps its contents between scans.
// Bit 0 is nearest TDO (shifted out first); TDI enters at bit length - 1.
class DataRegister {
public:
    explicit DataRegister(uint32_t length = 1, std::string name = {});

    uint32_t Length() const { return length_; }
    const std::string& Name() const { return name_; }

    bool Bit(uint32_t i) const;
    void SetBit(uint32_t i, bool value);
    // Up to 64 bits starting at `first`; bits past the end read 0 / are ignored.
    uint64_t Read(uint32_t first = 0, uint32_t count = 64) const;
    void Write(uint64_t value, uint32_t first = 0, uint32_t count = 64);
    void Clear();

    bool Lsb() const { return (words_[0] & 1) != 0; }
    // Bits 0 .. count - 1 (count 1..64, at most Length()): Read(0, count) without its checks.
    uint64_t Head(uint32_t count) const { return Low1(words_[0], count); }
    // One shift towards TDO; returns the bit that left at bit 0.
    bool Shift(bool tdi) { return ShiftWord(static_cast<uint64_t>(tdi), 1) != 0; }
    // `count` shifts (1..64) at once: bit k of `tdi` enters on the k-th, and bit k of the result is
    // the bit that left at bit 0 on it. The same as `count` calls of Shift.
    uint64_t ShiftWord(uint64_t tdi, uint32_t count) {
        if (words_.size() == 1) return ShiftShort(words_[0], length_, tdi, count);
        return ShiftLong(tdi, count);
    }

    // The same for a register of `length` bits (1..64) held in the word `w` (bit 0 nearest TDO).
    static uint64_t ShiftBits(uint64_t& w, uint32_t length, uint64_t tdi, uint32_t count) {
        return ShiftShort(w, length, tdi, count);
    }

private:
    // Shift helpers that take 64 as a whole-word shift (giving 0) instead of undefined behaviour.
    static uint64_t Low(uint64_t v, uint32_t n) { return n >= 64 ? v : v & ((uint64_t{1} << n) - 1); }
    // The same without a branch, for n in 1..64 (the shifts of every clock).
    static uint64_t Low1(uint64_t v, uint32_t n) { return v & (~uint64_t{0} >> (64 - n)); }
    static uint64_t Up1(uint64_t v, uint32_t n) { return (v << (n - 1)) << 1; }
    static uint64_t Down1(uint64_t v, uint32_t n) { return (v >> (n - 1)) >> 1; }
    // A register of at most 64 bits held in `w`: the path `w` then `tdi` moves `count` bits on.
    static uint64_t ShiftShort(uint64_t& w, uint32_t length, uint64_t tdi, uint32_t count) {
        tdi = Low1(tdi, count);
        const uint64_t out = Low1(w | Up1(tdi, length), count);
        const uint64_t rest = count <= length ? tdi << (length - count) : tdi >> (count - length);
        w = Low1(Down1(w, count) | rest, length);
        return out;
    }
    // A register of more than 64 bits (length_ > 64 >= count: every bit that leaves comes from the
    // register itself); inline so that the bit path's single shifts fold their constant count.
    uint64_t ShiftLong(uint64_t tdi, uint32_t count) {
        tdi = Low1(tdi, count);
        const uint64_t out = Low1(words_[0], count);
        const size_t n = words_.size();
        for (size_t i = 0; i + 1 < n; ++i) words_[i] = Down1(words_[i], count) | (words_[i + 1] << (64 - count));
        words_[n - 1] = Down1(words_[n - 1], count);
        // The new bits land at length - count .. length - 1, across at most two words.
        const uint32_t at = length_ - count;
        words_[at / 64] |= tdi << (at % 64);
        if (at % 64 != 0 && at / 64 + 1 < n) words_[at / 64 + 1] |= tdi >> (64 - at % 64);
        return out;
    }

    uint32_t length_;
    std::string name_;
    std::vector<uint64_t> words_;
};

class Tap;

// The logic behind a TAP. A TAP asks its devices, in the order they were attached, for the data
// register of an instruction the TAP does not handle itself (BYPASS, IDCODE and SCAN_N are the
// TAP's own). Every callback runs on the thread that clocks the chain, under the virtual system's
// lock: a device must not call back into vtarget::System.
class Device {
public:
    // Bits of Wants(): per-clock notifications, asked once when the device is attached.
    static constexpr uint32_t kWantsRunTestIdleClocks = 1;  // OnRunTestIdleClock
    static constexpr uint32_t kWantsEveryTck = 2;           // OnTck
    static constexpr uint32_t kWantsTime = 4;               // OnTimePasses
    static constexpr uint32_t kWantsTimeUnderLock = 8;      // OnTimePasses, under the system's lock

    virtual ~Device() = default;

    virtual const char* Kind() const = 0;
    virtual uint32_t Wants() const { return 0; }

    // The register that `instruction` selects (with SCAN_N's current chain number), or nullptr
    // when the instruction is not this device's.
    virtual DataRegister* SelectDataRegister(const Tap& tap, uint64_t instruction, uint32_t scanChain) = 0;
    // True when `instruction` picks its register by scan chain number; when no device claims the
    // current chain for such an instruction the TAP presents a 1-bit register.
    virtual bool UsesScanChain(uint64_t /*instruction*/) const { return false; }

    // Capture-DR / Update-DR of the selected data register (whoever owns it); called for every
    // device of the TAP, so a device compares `reg` with its own registers.
    virtual void OnCaptureDR(const Tap& /*tap*/, DataRegister& /*reg*/) {}
    virtual void OnUpdateDR(const Tap& /*tap*/, DataRegister& /*reg*/) {}
    // A new instruction was latched (tap.Instruction(), tap.ScanChain()).
    virtual void OnUpdateIR(const Tap& /*tap*/) {}
    // The controller entered Test-Logic-Reset (TMS, nTRST or power-on).
    virtual void OnTapReset(const Tap& /*tap*/) {}
    // One TCK while the controller was in Run-Test/Idle (kWantsRunTestIdleClocks).
    virtual void OnRunTestIdleClock(const Tap& /*tap*/) {}
    // Every TCK, before the controller acts; tap.State() is the state being clocked (kWantsEveryTck).
    virtual void OnTck(const Tap& /*tap*/, bool /*tms*/, bool /*tdi*/) {}
    // nSRST changed (from the interface unit or from outside).
    virtual void OnSystemReset(const Tap& /*tap*/, bool /*asserted*/) {}
    // Target power went off or came back (the TAP was reset just before a power-on call).
    virtual void OnPowerChange(const Tap& /*tap*/, bool /*on*/) {}
    // Once at the start of every driver batch: the place for a running core's instruction budget.
    virtual void OnDriverCall(const Tap& /*tap*/) {}
    // Wall-clock time has passed up to `now` (kWantsTime): a running core catches up between
    // driver batches, one short slice per call. Returns true when the device ran and still has
    // time due before `now`: the clock thread then gives it another slice after the other
    // devices' slices, so devices running together stay together. The only callback that runs on
    // the system's clock thread WITHOUT the system's lock (the chain's structure is stable
    // meanwhile, but a batch may be clocking it): a device that asks for it guards its own state
    // with its own lock, in every callback, lets a batch waiting for that lock have it before
    // its next slice, and touches nothing of its TAP or of other devices here.
    // A device that asks for kWantsTimeUnderLock instead gets the same calls from the clock thread
    // under the system's lock, like every other callback, one slice per call; the clock thread
    // gives up its turn while a driver batch holds or waits for the lock, so a slice is all a batch
    // ever waits for.
    virtual bool OnTimePasses(const Tap& /*tap*/, std::chrono::steady_clock::time_point /*now*/) { return false; }
    // True when time alone changes nothing about the device until a driver batch or another call
    // into the system changes it (a core halted, held in reset, or parked on a branch to itself):
    // the clock thread then sleeps until such a call ends, and each of those calls first lets the
    // time up to its start pass (OnTimePasses), so what it changes takes effect from then. Asked
    // with the locking of OnTimePasses, of the devices that keep time, after a pass that left them
    // none due; a device that is not sure answers false (the clock thread then keeps its pace).
    virtual bool AtRest(const Tap& /*tap*/) { return false; }
};

// One step of a walk (Chain::Walk) that makes the controller act: the clock it happens on (1-based
// within the walk), the state the controller is in for it, and what it does there.
enum class WalkAction : uint8_t { None, RunTestIdleClock, CaptureDR, CaptureIR, UpdateDR, UpdateIR, Reset };
struct WalkEvent {
    uint8_t clock;
    TapState state;
    WalkAction action;
};

// A walk worked out from its start state (PlanWalk): the clocks on which a TAP walked from there
// acts, in order, and where it ends.
struct WalkPlan {
    TapState start;
    TapState end;
    uint64_t tms;  // bit k: TMS on the k-th clock
    uint32_t count;
    bool shifts;  // some clock falls in Shift-DR or Shift-IR: no walk by events
    uint32_t eventCount;
    WalkEvent events[64];
};

struct TapConfig {
    std::string name;
    uint32_t irLength = 4;  // 1..63 (a TAP clamps out-of-range values)
    bool hasIdcode = false;
    uint32_t idcode = 0;             // bit 0 set
    uint64_t idcodeInstruction = 0;  // meaningful when hasIdcode
    bool hasScanN = false;
    uint64_t scanNInstruction = 0;
    uint32_t scanChainSelectLength = 4;  // SCAN_N's register, 1..32
};

class Tap {
public:
    Tap(TapConfig config, size_t index, size_t position);

    void AddDevice(std::unique_ptr<Device> device);

    const TapConfig& Config() const { return config_; }
    // Index counts from TDO (0 = bits come out first); position counts from TDI.
    size_t Index() const { return index_; }
    size_t Position() const { return position_; }
    TapState State() const { return state_; }
    uint64_t Instruction() const { return instruction_; }
    uint64_t BypassInstruction() const { return bypassInstruction_; }
    uint32_t ScanChain() const { return scanChain_; }
    uint64_t TckCount() const { return tcks_; }
    bool SystemResetAsserted() const { return systemReset_; }
    bool Tdo() const { return tdo_; }
    const DataRegister* SelectedRegister() const { return dr_; }
    DataRegister& UnknownChainRegister() { return unknownChain_; }
    size_t DeviceCount() const { return devices_.size(); }
    Device* DeviceAt(size_t i) const { return i < devices_.size() ? devices_[i].get() : nullptr; }

    // One TCK (see the clocking model at the top of this file).
    void Clock(bool tms, bool tdi) {
        ++tcks_;
        if (everyTckDevices_) NotifyTck(tms, tdi);
        switch (state_) {
            case TapState::RunTestIdle:
                if (rtiDevices_) NotifyRunTestIdle();
                break;
            case TapState::CaptureDR:
                CaptureDr();
                break;
            case TapState::ShiftDR:
                dr_->Shift(tdi);
                break;
            case TapState::CaptureIR:
                irShift_ = 1;
                break;
            case TapState::ShiftIR:
                irShift_ = (irShift_ >> 1) | (static_cast<uint64_t>(tdi) << (config_.irLength - 1));
                break;
            default:
                break;
        }
        Move(tms);
    }

    // True when a run of Shift-DR clocks may be done by ShiftRun: the controller is in Shift-DR
    // with TDO showing the register's bit 0, and no device watches every TCK.
    bool ShiftsDrByWords() const { return state_ == TapState::ShiftDR && everyTckDevices_ == 0 && tdo_ == dr_->Lsb(); }
    // The same for Shift-IR and the instruction shift register.
    bool ShiftsIrByWords() const {
        return state_ == TapState::ShiftIR && everyTckDevices_ == 0 && tdo_ == ((irShift_ & 1) != 0);
    }
    // `count` TCKs (1..64) in Shift-DR or Shift-IR at once, TMS low but on the last when
    // `exitOnLast`: bit k of `tdi` is TDI on the k-th, and bit k of the result is TDO before it. The
    // same TCK count, state, register contents and TDO as `count` calls of Clock (only when
    // ShiftsDrByWords() or ShiftsIrByWords()).
    uint64_t ShiftRun(uint64_t tdi, uint32_t count, bool exitOnLast) {
        tcks_ += count;
        const uint64_t out = state_ == TapState::ShiftDR
                                 ? dr_->ShiftWord(tdi, count)
                                 : DataRegister::ShiftBits(irShift_, config_.irLength, tdi, count);
        Move(exitOnLast);
        return out;
    }

    // True when a walk may be done by Walk: no device watches every TCK.
    bool WalksByEvents() const { return everyTckDevices_ == 0; }
    // `count` TCKs in which the controller never shifts, by the steps that make it act (`events`,
    // in clock order, from Chain::Walk), ending in `end`: the same TCK counts (also as each callback
    // sees them), states, callbacks, registers and TDO as `count` calls of Clock (only when
    // WalksByEvents()).
    void Walk(const WalkEvent* events, size_t eventCount, uint32_t count, TapState end) {
        const uint64_t base = tcks_;
        for (size_t i = 0; i < eventCount; ++i) {
            const WalkEvent& e = events[i];
            tcks_ = base + e.clock;
            state_ = e.state;
            // The scans' own steps first; branches, not a jump table, for a few well-predicted steps.
            if (e.action == WalkAction::CaptureDR)
                CaptureDr();
            else if (e.action == WalkAction::UpdateDR)
                UpdateDr();
            else if (e.action == WalkAction::RunTestIdleClock)
                NotifyRunTestIdle();
            else if (e.action == WalkAction::CaptureIR)
                irShift_ = 1;
            else if (e.action == WalkAction::UpdateIR)
                UpdateIr();
            else
                EnterReset();
        }
        tcks_ = base + count;
        state_ = end;
        DriveTdo();
    }

    // Asynchronous reset to Test-Logic-Reset (nTRST or power-on).
    void ForceReset();
    // Power: off leaves the TAP dead; on resets the TAP and its own registers.
    void PowerChange(bool on);
    void SystemReset(bool asserted);
    void DriverCall();
    // One slice for the devices that keep time without (underLock false) or under the system's lock.
    bool TimePasses(std::chrono::steady_clock::time_point now, bool underLock = false);
    // Every device that keeps time without (underLock false) or under the system's lock is at rest.
    bool TimeAtRest(bool underLock = false);
    bool WantsTime() const { return timeDevices_ != 0; }
    bool WantsTimeUnderLock() const { return lockedTimeDevices_ != 0; }
    // A TCK while nTRST holds the controller in Test-Logic-Reset.
    void CountHeldClock() { ++tcks_; }

    // The controller's transition table, [state][tms].
    static const std::array<std::array<TapState, 2>, kTapStateCount> kNext;
    // The same with what the controller does on that clock, for walks: the step it takes in the
    // state it is clocked in, else the one on entering the next state (no clock has both), and
    // whether the clock shifts (Shift-DR, Shift-IR).
    struct WalkStep {
        TapState next;
        WalkAction action;
        TapState actionState;
        bool shifts;
    };
    static const std::array<std::array<WalkStep, 2>, kTapStateCount> kWalkStep;

private:
    // The falling edge: the controller moves on with TMS, acts on the state it entered and drives TDO.
    void Move(bool tms) {
        const TapState next = kNext[static_cast<int>(state_)][tms ? 1 : 0];
        if (next != state_) {
            state_ = next;
            if (next == TapState::UpdateDR)
                UpdateDr();
            else if (next == TapState::UpdateIR)
                UpdateIr();
            else if (next == TapState::TestLogicReset)
                EnterReset();
        }
        DriveTdo();
    }
    void DriveTdo() {
        tdo_ = state_ == TapState::ShiftDR ? dr_->Lsb() : state_ == TapState::ShiftIR ? (irShift_ & 1) != 0 : true;
    }
    void NotifyTck(bool tms, bool tdi);
    void NotifyRunTestIdle();
    void CaptureDr();
    void UpdateDr();
    void UpdateIr();
    void EnterReset();
    void Resolve();

    enum class Selected : uint8_t { Bypass, Idcode, ScanN, Device, UnknownChain };

    TapConfig config_;
    size_t index_;
    size_t position_;
    uint64_t bypassInstruction_;
    TapState state_ = TapState::TestLogicReset;
    uint64_t irShift_ = 1;
    uint64_t instruction_ = 0;
    uint32_t scanChain_ = 0;
    uint64_t tcks_ = 0;
    bool tdo_ = true;
    bool systemReset_ = false;
    DataRegister bypass_{1, "BYPASS"};
    DataRegister idcode_{32, "IDCODE"};
    DataRegister scanSelect_;
    DataRegister unknownChain_{1, "unknown chain"};
    DataRegister* dr_ = &bypass_;
    Selected selected_ = Selected::Bypass;
    std::vector<std::unique_ptr<Device>> devices_;
    int everyTckDevices_ = 0;
    int rtiDevices_ = 0;
    int timeDevices_ = 0;
    int lockedTimeDevices_ = 0;
};

// Plans a walk of `count` TCKs (1..64) with TMS bit k on the k-th clock, from `start`; with
// `stopBeforeShift` it ends before the first clock that would fall in Shift-DR or Shift-IR (and
// holds fewer clocks).
WalkPlan PlanWalk(TapState start, uint64_t tms, uint32_t count, bool stopBeforeShift = false);

// The chain of TAPs between the unit's TDI and TDO; index 0 is nearest TDO.
class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Installs the TAPs, ordered by index (0 nearest TDO).
    void SetTaps(std::vector<std::unique_ptr<Tap>> byIndex);
    size_t TapCount() const { return taps_.size(); }
    Tap& TapAt(size_t index) { return *taps_[index]; }
    const Tap& TapAt(size_t index) const { return *taps_[index]; }

    bool Powered() const { return powered_; }
    bool TestResetAsserted() const { return trst_; }
    bool Tdo() const { return tdo_; }

    // One TCK on every TAP; returns TDO after the clock.
    bool Clock(bool tms, bool tdi) {
        if (!powered_) {
            tdo_ = false;
            return tdo_;
        }
        const size_t n = raw_.size();
        if (trst_) {
            for (size_t i = 0; i < n; ++i) raw_[i]->CountHeldClock();
            tdo_ = n == 0 ? tdi : true;
            return tdo_;
        }
        for (size_t i = 0; i + 1 < n; ++i) raw_[i]->Clock(tms, raw_[i + 1]->Tdo());
        if (n != 0) {
            raw_[n - 1]->Clock(tms, tdi);
            tdo_ = raw_[0]->Tdo();
        } else {
            tdo_ = tdi;
        }
        return tdo_;
    }

    // A run of `count` TCKs (1..64), TMS low but on the last when `exitOnLast`; bit k of `tdi` is
    // TDI on the k-th clock and bit k of the result the TDO before it. By whole words through each
    // TAP's data or instruction register when ShiftsDrByWords() or ShiftsIrByWords(), else clock by
    // clock. Either way every TAP counts each TCK of the run.
    uint64_t ShiftRun(uint64_t tdi, uint32_t count, bool exitOnLast);
    // ShiftRun by whole words without looking first (only when ShiftsDrByWords() or
    // ShiftsIrByWords(); a run that does not exit leaves it so).
    uint64_t ShiftRunByWords(uint64_t tdi, uint32_t count, bool exitOnLast) {
        // From the TDI end: each TAP's bits out are the next TAP's bits in.
        uint64_t bits = tdi;
        for (size_t i = raw_.size(); i-- > 0;) bits = raw_[i]->ShiftRun(bits, count, exitOnLast);
        tdo_ = raw_[0]->Tdo();
        return bits;
    }
    // A walk of `count` TCKs (1..64): TMS and TDI bit k on the k-th clock, the same as `count` calls
    // of Clock. Clocks in Shift-DR or Shift-IR go as shift runs (ShiftRun). For the clocks between,
    // when the chain is powered with nTRST released, its TAPs share one state and no TAP watches
    // every TCK (Tap::WalksByEvents), each TAP is walked through only the clocks that make it act
    // (TDI then reaches no register): every TAP still counts each TCK and sees its callbacks in
    // its own order, at its own TCK count; the TAPs take their turns one after the other. Else
    // clock by clock. Returns TDO after the last clock.
    bool Walk(uint64_t tms, uint64_t tdi, uint32_t count);
    // A walk planned in advance for the state the chain is expected in, without shift runs: a plan
    // with a clock in Shift-DR or Shift-IR goes clock by clock; from any other state the walk goes
    // as Walk above.
    bool Walk(const WalkPlan& plan, uint64_t tdi);
    // A walk planned to end in Shift-DR (Walk); returns DrWordPathLength() after it.
    uint32_t WalkIntoShiftDr(const WalkPlan& plan);
    // The last run of a Shift-DR scan by words (ShiftRunByWords to Exit1-DR), then the walk `exit`
    // planned from Exit1-DR, each TAP walking right after its run.
    uint64_t ShiftRunByWordsThenWalk(uint64_t tdi, uint32_t count, const WalkPlan& exit);
    // True when every TAP can take a Shift-DR run by words (Tap::ShiftsDrByWords), with the chain
    // powered and nTRST released.
    bool ShiftsDrByWords() const;
    // The same for a Shift-IR run (Tap::ShiftsIrByWords).
    bool ShiftsIrByWords() const;
    // The bits between TDI and TDO in Shift-DR: the selected data registers together.
    uint32_t DrPathLength() const;
    // DrPathLength() when ShiftsDrByWords(), else 0, in one look.
    uint32_t DrWordPathLength() const;
    // The next `count` bits (1..64, at most DrPathLength()) TDO will give in Shift-DR, the first in
    // bit 0 (only when ShiftsDrByWords()).
    uint64_t PeekDr(uint32_t count) const;

    void SetTestReset(bool asserted);
    void SetSystemReset(bool asserted);
    void SetPower(bool on);
    void DriverCall();
    // True when some device keeps time on its own (see Device::OnTimePasses), without or under the
    // system's lock.
    bool KeepsTime() const;
    bool KeepsTimeUnderLock() const;
    // One slice of the time due up to `now` for every device that keeps time without the system's
    // lock (under it: TimePassesUnderLock); true while some device still has time due (call again
    // for the next slice).
    bool TimePasses(std::chrono::steady_clock::time_point now);
    bool TimePassesUnderLock(std::chrono::steady_clock::time_point now);
    // True when every device that keeps time without the system's lock (under it:
    // TimeAtRestUnderLock) is at rest (Device::AtRest); a chain without power always is.
    bool TimeAtRest();
    bool TimeAtRestUnderLock();

private:
    friend class Tap;
    // True when every TAP is in `start` and walks by events, with the chain powered and nTRST
    // released.
    bool WalksFrom(TapState start) const;

    std::vector<std::unique_ptr<Tap>> taps_;  // by index
    std::vector<Tap*> raw_;
    bool powered_ = true;
    bool trst_ = false;
    bool tdo_ = true;
};

}  // namespace vtarget
