/*
 * Moves bits and controller states through a chain of TAPs and tells the devices behind them what
 * happened. Tap::Clock acts on the current state and steps through the transition table; Resolve
 * keeps dr_ pointing at the register that the latched instruction selects. Chain also has faster
 * routes: shift runs move whole words from TAP to TAP, and planned walks visit only the clocks on
 * which a controller acts. Both must leave the same registers, states, TCK counts and TDO as
 * single clocks, so their preconditions are checked before they are chosen.
 */
#include "vtarget/jtag.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace vtarget {

namespace {
using S = TapState;

// Rows are indexed by the TapState value and must keep the enum's order; column 0 is TMS low,
// column 1 TMS high. From Shift-DR, five clocks with TMS high pass Exit1-DR, Update-DR,
// Select-DR-Scan and Select-IR-Scan to reach Test-Logic-Reset.
constexpr std::array<std::array<TapState, 2>, kTapStateCount> kTransitions = {{
    /* TestLogicReset */ {S::RunTestIdle, S::TestLogicReset},
    /* RunTestIdle    */ {S::RunTestIdle, S::SelectDRScan},
    /* SelectDRScan   */ {S::CaptureDR, S::SelectIRScan},
    /* CaptureDR      */ {S::ShiftDR, S::Exit1DR},
    /* ShiftDR        */ {S::ShiftDR, S::Exit1DR},
    /* Exit1DR        */ {S::PauseDR, S::UpdateDR},
    /* PauseDR        */ {S::PauseDR, S::Exit2DR},
    /* Exit2DR        */ {S::ShiftDR, S::UpdateDR},
    /* UpdateDR       */ {S::RunTestIdle, S::SelectDRScan},
    /* SelectIRScan   */ {S::CaptureIR, S::TestLogicReset},
    /* CaptureIR      */ {S::ShiftIR, S::Exit1IR},
    /* ShiftIR        */ {S::ShiftIR, S::Exit1IR},
    /* Exit1IR        */ {S::PauseIR, S::UpdateIR},
    /* PauseIR        */ {S::PauseIR, S::Exit2IR},
    /* Exit2IR        */ {S::ShiftIR, S::UpdateIR},
    /* UpdateIR       */ {S::RunTestIdle, S::SelectDRScan},
}};

// What the controller does when clocked in `s` (nothing: None).
constexpr WalkAction ClockAction(TapState s) {
    switch (s) {
        case TapState::RunTestIdle:
            return WalkAction::RunTestIdleClock;
        case TapState::CaptureDR:
            return WalkAction::CaptureDR;
        case TapState::CaptureIR:
            return WalkAction::CaptureIR;
        // The shift states end up here as well; MakeWalkStep marks them through its shifts flag
        // instead.
        default:
            return WalkAction::None;
    }
}

// What the controller does on entering `s` from another state (nothing: None).
constexpr WalkAction EntryAction(TapState s) {
    switch (s) {
        case TapState::UpdateDR:
            return WalkAction::UpdateDR;
        case TapState::UpdateIR:
            return WalkAction::UpdateIR;
        case TapState::TestLogicReset:
            return WalkAction::Reset;
        default:
            return WalkAction::None;
    }
}

// Putting the clock action first loses nothing, because Run-Test/Idle and the capture states never
// lead straight into an update state or Test-Logic-Reset. Staying in a state is no entry, so
// further TMS-high clocks in Test-Logic-Reset don't repeat the reset.
constexpr Tap::WalkStep MakeWalkStep(TapState s, TapState next) {
    const bool shifts = s == TapState::ShiftDR || s == TapState::ShiftIR;
    if (ClockAction(s) != WalkAction::None) return {next, ClockAction(s), s, shifts};
    if (next != s) return {next, EntryAction(next), next, shifts};
    return {next, WalkAction::None, s, shifts};
}

constexpr std::array<std::array<Tap::WalkStep, 2>, kTapStateCount> BuildWalkSteps() {
    std::array<std::array<Tap::WalkStep, 2>, kTapStateCount> t{};
    for (int s = 0; s < kTapStateCount; ++s)
        for (int tms = 0; tms < 2; ++tms) t[s][tms] = MakeWalkStep(static_cast<TapState>(s), kTransitions[s][tms]);
    return t;
}

}  // namespace

// Both tables come from kTransitions, so single clocks and planned walks follow the same state
// paths.
const std::array<std::array<TapState, 2>, kTapStateCount> Tap::kNext = kTransitions;
const std::array<std::array<Tap::WalkStep, 2>, kTapStateCount> Tap::kWalkStep = BuildWalkSteps();

TapState NextTapState(TapState s, bool tms) {
    const int i = static_cast<int>(s);
    if (i < 0 || i >= kTapStateCount) return TapState::TestLogicReset;
    return Tap::kNext[i][tms ? 1 : 0];
}

const char* TapStateName(TapState s) {
    static const char* const names[kTapStateCount] = {
        "Test-Logic-Reset", "Run-Test/Idle", "Select-DR-Scan", "Capture-DR",     "Shift-DR",   "Exit1-DR",
        "Pause-DR",         "Exit2-DR",      "Update-DR",      "Select-IR-Scan", "Capture-IR", "Shift-IR",
        "Exit1-IR",         "Pause-IR",      "Exit2-IR",       "Update-IR"};
    const int i = static_cast<int>(s);
    return i >= 0 && i < kTapStateCount ? names[i] : "invalid";
}

// ---- DataRegister --------------------------------------------------------------------------

DataRegister::DataRegister(uint32_t length, std::string name)
    : length_(length == 0 ? 1 : length), name_(std::move(name)), words_((length_ + 63) / 64, 0) {}

bool DataRegister::Bit(uint32_t i) const {
    if (i >= length_) return false;
    return ((words_[i / 64] >> (i % 64)) & 1) != 0;
}

void DataRegister::SetBit(uint32_t i, bool value) {
    if (i >= length_) return;
    const uint64_t m = uint64_t{1} << (i % 64);
    if (value)
        words_[i / 64] |= m;
    else
        words_[i / 64] &= ~m;
}

// Joins two neighbouring words when the range crosses a boundary. Read(60, 8) takes 4 bits from
// the top of word 0 and 4 from the bottom of word 1.
uint64_t DataRegister::Read(uint32_t first, uint32_t count) const {
    if (count > 64) count = 64;
    if (first >= length_) return 0;
    if (count > length_ - first) count = length_ - first;
    const uint32_t word = first / 64;
    const uint32_t bit = first % 64;
    uint64_t v = words_[word] >> bit;
    // With bit 0 the left shift would be by 64, which is undefined, and the first word already
    // holds the whole result.
    if (bit != 0 && word + 1 < words_.size()) v |= words_[word + 1] << (64 - bit);
    return Low(v, count);
}

void DataRegister::Write(uint64_t value, uint32_t first, uint32_t count) {
    if (count > 64) count = 64;
    if (first >= length_) return;
    if (count > length_ - first) count = length_ - first;
    const uint64_t mask = Low(~uint64_t{0}, count);
    // Bits above count must go, or the OR below would set neighbouring register bits.
    value &= mask;
    const uint32_t word = first / 64;
    const uint32_t bit = first % 64;
    words_[word] = (words_[word] & ~(mask << bit)) | (value << bit);
    // For first 60 and count 8, spill is 4: the low 4 value bits went into word 0 and the other 4
    // go to bits 0 to 3 of word 1. That word exists because count was cut to the register's end.
    if (bit != 0 && bit + count > 64) {
        const uint32_t spill = 64 - bit;
        words_[word + 1] = (words_[word + 1] & ~(mask >> spill)) | (value >> spill);
    }
}

void DataRegister::Clear() {
    for (auto& w : words_) w = 0;
}

// ---- Tap -----------------------------------------------------------------------------------

namespace {
// The limits keep the shifts by irLength and irLength - 1 defined and let a chain number fit in 32
// bits. The constructor applies them first, since the BYPASS instruction and the select register
// are derived from the result.
TapConfig Bounded(TapConfig c) {
    if (c.irLength < 1) c.irLength = 1;
    if (c.irLength > 63) c.irLength = 63;
    if (c.scanChainSelectLength < 1) c.scanChainSelectLength = 1;
    if (c.scanChainSelectLength > 32) c.scanChainSelectLength = 32;
    return c;
}
}  // namespace

Tap::Tap(TapConfig config, size_t index, size_t position)
    : config_(Bounded(std::move(config))),
      index_(index),
      position_(position),
      bypassInstruction_((uint64_t{1} << config_.irLength) - 1),
      scanSelect_(config_.scanChainSelectLength, "SCAN_N select") {
    EnterReset();
}

// Wants() is counted here but asked again in the notify loops, so a device's answer must not
// change once attached. Resolve runs again because the current instruction may belong to the new
// device.
void Tap::AddDevice(std::unique_ptr<Device> device) {
    const uint32_t wants = device->Wants();
    if (wants & Device::kWantsEveryTck) ++everyTckDevices_;
    if (wants & Device::kWantsRunTestIdleClocks) ++rtiDevices_;
    if (wants & Device::kWantsTime) ++timeDevices_;
    if (wants & Device::kWantsTimeUnderLock) ++lockedTimeDevices_;
    devices_.push_back(std::move(device));
    Resolve();
}

void Tap::NotifyTck(bool tms, bool tdi) {
    for (auto& d : devices_)
        if (d->Wants() & Device::kWantsEveryTck) d->OnTck(*this, tms, tdi);
}

void Tap::NotifyRunTestIdle() {
    // Tap::Walk calls this without looking at the counter, unlike Clock.
    if (rtiDevices_ == 0) return;
    for (auto& d : devices_)
        if (d->Wants() & Device::kWantsRunTestIdleClocks) d->OnRunTestIdleClock(*this);
}

// The TAP's own registers are loaded before the devices are told, so a callback sees the captured
// value. BYPASS captures 0, which lets a host tell it from an IDCODE, whose first bit is 1.
void Tap::CaptureDr() {
    switch (selected_) {
        case Selected::Bypass:
            bypass_.Clear();
            break;
        case Selected::Idcode:
            idcode_.Write(config_.idcode, 0, 32);
            break;
        default:
            break;  // SCAN_N, unknown chains and device registers keep their contents
    }
    for (auto& d : devices_) d->OnCaptureDR(*this, *dr_);
}

void Tap::UpdateDr() {
    // Only the number is stored. The current instruction is still SCAN_N, so dr_ stays put, and
    // the new chain takes effect when the next Update-IR calls Resolve.
    if (selected_ == Selected::ScanN) scanChain_ = static_cast<uint32_t>(scanSelect_.Read(0, 32));
    for (auto& d : devices_) d->OnUpdateDR(*this, *dr_);
}

void Tap::UpdateIr() {
    instruction_ = irShift_ & bypassInstruction_;
    // Must come before the callbacks, so that devices see the register chosen by the new
    // instruction.
    Resolve();
    for (auto& d : devices_) d->OnUpdateIR(*this);
}

void Tap::EnterReset() {
    state_ = TapState::TestLogicReset;
    instruction_ = config_.hasIdcode ? config_.idcodeInstruction : bypassInstruction_;
    // Cleared before Resolve, which passes the chain number to the devices. The contents of data
    // registers survive this reset.
    scanChain_ = 0;
    Resolve();
    for (auto& d : devices_) d->OnTapReset(*this);
}

// Sets selected_ and dr_ together; CaptureDr and UpdateDr rely on the two agreeing. The TAP's own
// instructions are tried first, then the devices in the order they were attached.
void Tap::Resolve() {
    const uint64_t ir = instruction_;
    if (ir == bypassInstruction_) {
        selected_ = Selected::Bypass;
        dr_ = &bypass_;
        return;
    }
    if (config_.hasIdcode && ir == config_.idcodeInstruction) {
        selected_ = Selected::Idcode;
        dr_ = &idcode_;
        return;
    }
    if (config_.hasScanN && ir == config_.scanNInstruction) {
        selected_ = Selected::ScanN;
        dr_ = &scanSelect_;
        return;
    }
    // Remembers whether a device knows the instruction but not the current chain. That case gets
    // the unknown-chain bit, which keeps its contents on capture, while a wholly unknown
    // instruction falls back to BYPASS, which captures 0.
    bool chainInstruction = false;
    for (auto& d : devices_) {
        if (DataRegister* r = d->SelectDataRegister(*this, ir, scanChain_)) {
            selected_ = Selected::Device;
            dr_ = r;
            return;
        }
        chainInstruction = chainInstruction || d->UsesScanChain(ir);
    }
    if (chainInstruction) {
        selected_ = Selected::UnknownChain;
        dr_ = &unknownChain_;
        return;
    }
    selected_ = Selected::Bypass;
    dr_ = &bypass_;
}

void Tap::ForceReset() {
    irShift_ = 1;
    EnterReset();
    // No Move follows an asynchronous reset, so TDO is released here.
    tdo_ = true;
}

// At power-on the devices get OnTapReset from EnterReset first and OnPowerChange after it. idcode_
// needs no clearing, as each capture rewrites it in full.
void Tap::PowerChange(bool on) {
    if (on) {
        irShift_ = 1;
        bypass_.Clear();
        scanSelect_.Clear();
        unknownChain_.Clear();
        EnterReset();
        tdo_ = true;
        for (auto& d : devices_) d->OnPowerChange(*this, true);
    } else {
        for (auto& d : devices_) d->OnPowerChange(*this, false);
        tdo_ = false;
    }
}

void Tap::SystemReset(bool asserted) {
    // Set before the callbacks, so that SystemResetAsserted() already gives the new level inside
    // them.
    systemReset_ = asserted;
    for (auto& d : devices_) d->OnSystemReset(*this, asserted);
}

void Tap::DriverCall() {
    for (auto& d : devices_) d->OnDriverCall(*this);
}

bool Tap::TimePasses(std::chrono::steady_clock::time_point now, bool underLock) {
    const uint32_t want = underLock ? Device::kWantsTimeUnderLock : Device::kWantsTime;
    bool due = false;
    for (auto& d : devices_)
        if (d->Wants() & want) due = d->OnTimePasses(*this, now) || due;
    return due;
}

bool Tap::TimeAtRest(bool underLock) {
    const uint32_t want = underLock ? Device::kWantsTimeUnderLock : Device::kWantsTime;
    for (auto& d : devices_)
        if ((d->Wants() & want) && !d->AtRest(*this)) return false;
    return true;
}

// ---- Chain ---------------------------------------------------------------------------------

void Chain::SetTaps(std::vector<std::unique_ptr<Tap>> byIndex) {
    taps_ = std::move(byIndex);
    raw_.clear();
    for (auto& t : taps_) raw_.push_back(t.get());
    tdo_ = true;
}

// The chain's TDO must match the first TAP's, because a word run returns that TAP's register bit 0
// as the first TDO bit.
bool Chain::ShiftsDrByWords() const {
    if (!powered_ || trst_ || raw_.empty() || tdo_ != raw_[0]->Tdo()) return false;
    for (const Tap* t : raw_)
        if (!t->ShiftsDrByWords()) return false;
    return true;
}

bool Chain::ShiftsIrByWords() const {
    if (!powered_ || trst_ || raw_.empty() || tdo_ != raw_[0]->Tdo()) return false;
    for (const Tap* t : raw_)
        if (!t->ShiftsIrByWords()) return false;
    return true;
}

uint32_t Chain::DrPathLength() const {
    uint32_t bits = 0;
    for (const Tap* t : raw_) bits += t->SelectedRegister()->Length();
    return bits;
}

// A result of 0 can only mean that words can't be used, since a DataRegister has at least one bit.
uint32_t Chain::DrWordPathLength() const {
    if (!powered_ || trst_ || raw_.empty() || tdo_ != raw_[0]->Tdo()) return 0;
    uint32_t bits = 0;
    for (const Tap* t : raw_) {
        if (!t->ShiftsDrByWords()) return 0;
        bits += t->SelectedRegister()->Length();
    }
    return bits;
}

// Collects bits from the TDO end. With a 32-bit IDCODE at index 0 and BYPASS at index 1, a count
// of 33 puts the BYPASS bit at bit 32.
uint64_t Chain::PeekDr(uint32_t count) const {
    uint64_t v = 0;
    uint32_t got = 0;
    for (size_t i = 0; i < raw_.size() && got < count; ++i) {
        const DataRegister& r = *raw_[i]->SelectedRegister();
        const uint32_t take = std::min(r.Length(), count - got);
        v |= r.Head(take) << got;
        got += take;
    }
    return v;
}

uint64_t Chain::ShiftRun(uint64_t tdi, uint32_t count, bool exitOnLast) {
    if (ShiftsDrByWords() || ShiftsIrByWords()) return ShiftRunByWords(tdi, count, exitOnLast);
    uint64_t out = 0;
    for (uint32_t k = 0; k < count; ++k) {
        // TDO is sampled before the clock, so bit 0 is the level already on the line when the run
        // starts.
        if (tdo_) out |= uint64_t{1} << k;
        Clock(exitOnLast && k + 1 == count, ((tdi >> k) & 1) != 0);
    }
    return out;
}

// Follows TMS through kWalkStep without touching a TAP. From Run-Test/Idle with tms 1 and count 3,
// it records a Run-Test/Idle clock at 1 and Capture-DR at 3, and ends in Shift-DR. A clock adds at
// most one event, so the limit of 64 also bounds the events array.
WalkPlan PlanWalk(TapState start, uint64_t tms, uint32_t count, bool stopBeforeShift) {
    if (count > 64) count = 64;
    WalkPlan plan;  // the events past eventCount stay unset
    plan.start = start;
    plan.tms = tms;
    plan.count = count;
    plan.shifts = false;
    plan.eventCount = 0;
    TapState s = start;
    for (uint32_t k = 0; k < count; ++k) {
        const Tap::WalkStep& step = Tap::kWalkStep[static_cast<int>(s)][(tms >> k) & 1];
        // A start state that shifts would give a plan of 0 clocks, so the Walk loop handles those
        // states itself and always advances.
        if (step.shifts && stopBeforeShift) {
            plan.count = k;
            break;
        }
        plan.shifts = plan.shifts || step.shifts;
        if (step.action != WalkAction::None)
            plan.events[plan.eventCount++] = WalkEvent{static_cast<uint8_t>(k + 1), step.actionState, step.action};
        s = step.next;
    }
    plan.end = s;
    return plan;
}

bool Chain::WalksFrom(TapState start) const {
    if (!powered_ || trst_ || raw_.empty()) return false;
    for (const Tap* t : raw_)
        if (t->State() != start || !t->WalksByEvents()) return false;
    return true;
}

// Uses the plan's events when the TAPs are all in its start state and can walk by events.
// Otherwise the clocks run singly, unless the first TAP is in another state.
bool Chain::Walk(const WalkPlan& plan, uint64_t tdi) {
    if (!plan.shifts && WalksFrom(plan.start)) {
        for (Tap* t : raw_) t->Walk(plan.events, plan.eventCount, plan.count, plan.end);
        tdo_ = raw_[0]->Tdo();
        return tdo_;
    }
    // The plan is worthless from another state, so its TMS bits are planned afresh. That can't
    // recurse endlessly, as the new plans start from the first TAP's actual state.
    if (!raw_.empty() && raw_[0]->State() != plan.start) return Walk(plan.tms, tdi, plan.count);
    for (uint32_t k = 0; k < plan.count; ++k) Clock(((plan.tms >> k) & 1) != 0, ((tdi >> k) & 1) != 0);
    return tdo_;
}

uint32_t Chain::WalkIntoShiftDr(const WalkPlan& plan) {
    if (plan.shifts || plan.end != TapState::ShiftDR || !WalksFrom(plan.start)) {
        Walk(plan, 0);
        return DrWordPathLength();
    }
    // Each TAP ends in Shift-DR with TDO showing its register's bit 0, nobody watching every TCK:
    // the chain shifts by words.
    uint32_t bits = 0;
    for (Tap* t : raw_) {
        t->Walk(plan.events, plan.eventCount, plan.count, plan.end);
        // Read after the TAP's walk, because an Update-IR or reset on the way may have selected
        // another register.
        bits += t->SelectedRegister()->Length();
    }
    tdo_ = raw_[0]->Tdo();
    return bits;
}

// Needs ShiftsDrByWords() to hold on entry. An exit plan that shifts again or doesn't start in
// Exit1-DR takes the general Walk once the run is done.
uint64_t Chain::ShiftRunByWordsThenWalk(uint64_t tdi, uint32_t count, const WalkPlan& exit) {
    if (exit.shifts || exit.start != TapState::Exit1DR) {
        const uint64_t out = ShiftRunByWords(tdi, count, true);
        Walk(exit, 0);
        return out;
    }
    // A TAP's walk changes nothing the next TAP's run takes: that run's bits in are this one's out.
    uint64_t bits = tdi;
    // Goes from the TDI end to index 0, so what remains in bits is the chain's TDO.
    for (size_t i = raw_.size(); i-- > 0;) {
        bits = raw_[i]->ShiftRun(bits, count, true);
        raw_[i]->Walk(exit.events, exit.eventCount, exit.count, exit.end);
    }
    tdo_ = raw_[0]->Tdo();
    return bits;
}

bool Chain::Walk(uint64_t tms, uint64_t tdi, uint32_t count) {
    if (count > 64) count = 64;
    // Stretches in Shift-DR or Shift-IR (up to the clock with TMS high that leaves) go as shift
    // runs, the clocks between them as walks planned from the state the first TAP is in.
    for (uint32_t k = 0; k < count;) {
        const TapState s = raw_.empty() ? TapState::TestLogicReset : raw_[0]->State();
        const uint32_t left = count - k;
        // Drops TMS bits past the walk. left is 1 to 64, so the mask shift stays within 0 to 63.
        const uint64_t tmsLeft = (tms >> k) & (~uint64_t{0} >> (64 - left));
        if (s == TapState::ShiftDR || s == TapState::ShiftIR) {
            // The run includes the clock that leaves the shift state. With tmsLeft binary 1000 and
            // 6 clocks left, it takes 4 clocks and exits on the last; with no TMS bit set it takes
            // all 6 and stays.
            const uint32_t run = tmsLeft != 0 ? static_cast<uint32_t>(std::countr_zero(tmsLeft)) + 1 : left;
            ShiftRun(tdi >> k, run, tmsLeft != 0);
            k += run;
        } else {
            const WalkPlan plan = PlanWalk(s, tmsLeft, left, true);
            Walk(plan, tdi >> k);
            k += plan.count;
        }
    }
    return tdo_;
}

// Acts on the change to asserted only. While the line is held, Clock just counts TCKs; without
// power only the level is recorded.
void Chain::SetTestReset(bool asserted) {
    if (asserted && !trst_ && powered_)
        for (Tap* t : raw_) t->ForceReset();
    trst_ = asserted;
}

void Chain::SetSystemReset(bool asserted) {
    for (Tap* t : raw_) t->SystemReset(asserted);
}

void Chain::SetPower(bool on) {
    // A repeated call must not reset the TAPs again.
    if (on == powered_) return;
    powered_ = on;
    for (Tap* t : raw_) t->PowerChange(on);
    // Matches the TDO level that PowerChange left in each TAP.
    tdo_ = on;
}

void Chain::DriverCall() {
    // Without power, running cores get no instruction budget.
    if (!powered_) return;
    for (Tap* t : raw_) t->DriverCall();
}

bool Chain::KeepsTime() const {
    for (const Tap* t : raw_)
        if (t->WantsTime() || t->WantsTimeUnderLock()) return true;
    return false;
}

bool Chain::KeepsTimeUnderLock() const {
    for (const Tap* t : raw_)
        if (t->WantsTimeUnderLock()) return true;
    return false;
}

// Gives one slice to each TAP with such devices, and reports nothing due while power is off, so
// the caller doesn't keep asking.
bool Chain::TimePassesUnderLock(std::chrono::steady_clock::time_point now) {
    if (!powered_) return false;
    bool due = false;
    for (Tap* t : raw_)
        if (t->WantsTimeUnderLock()) due = t->TimePasses(now, true) || due;
    return due;
}

bool Chain::TimePasses(std::chrono::steady_clock::time_point now) {
    if (!powered_) return false;
    bool due = false;
    for (Tap* t : raw_)
        if (t->WantsTime()) due = t->TimePasses(now) || due;
    return due;
}

// One device that isn't at rest settles the answer; TAPs without time-keeping devices don't count.
bool Chain::TimeAtRest() {
    if (!powered_) return true;
    for (Tap* t : raw_)
        if (t->WantsTime() && !t->TimeAtRest()) return false;
    return true;
}

bool Chain::TimeAtRestUnderLock() {
    if (!powered_) return true;
    // The explicit true matters: by default TimeAtRest asks the devices that keep time without the
    // lock.
    for (Tap* t : raw_)
        if (t->WantsTimeUnderLock() && !t->TimeAtRest(true)) return false;
    return true;
}

}  // namespace vtarget
