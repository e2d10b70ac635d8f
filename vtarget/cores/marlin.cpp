// The virtual Marlin coprocessor.
#include "vtarget/cores/marlin.h"

#include <string>

#include "vtarget/cores/tarn_core.h"

namespace vcores {

namespace {

constexpr unsigned kBankWords[MarlinDevice::kBanks] = {3, 16, 4, 8, 8, 8, 12};
constexpr uint32_t kBusChain = 5, kDebugChain = 7, kCacheChain = 9;
constexpr uint32_t kDebugState = 0x40;  // status bit of a bank-0 load: enter debug state
constexpr uint32_t kSecondBank4Load = 0xECB15901;
// Pseudo banks 7 and 8 follow the real banks 0 to 6, so one queue of targets can route every
// incoming word. kDiscard is a word index, not a bank.
constexpr int kRestartControlTarget = 7, kFlushTarget = 8, kDiscard = -1;
constexpr unsigned kControlRun = 0x2;
// Breakpoint units: the debug registers of the address, the mask and the control of each.
struct UnitRegisters {
    unsigned address, mask, control;
};
constexpr UnitRegisters kUnits[] = {{8, 9, 12}, {16, 17, 20}};
constexpr uint32_t kUnitEnabled = 0x8, kUnitAfterFirst = 0x2;
constexpr uint32_t kWordAddressBits = 0x3FFFFFFF;
constexpr size_t kICacheWords = 4096;

constexpr uint64_t kMaxClockHz = 10'000'000'000;

bool IsMarlinInstruction(uint32_t w) {
    const uint32_t kind = (w >> 24) & 0xF, cp = (w >> 8) & 0xF;
    return (kind == 0xC || kind == 0xD || kind == 0xE) && (cp == 8 || cp == 9);
}

}  // namespace

MarlinDevice::MarlinDevice(uint64_t intest, uint32_t mode, uint64_t clockHz)
    : intest_(intest), mode_(mode), clock_(clockHz) {
    for (int b = 0; b < kBanks; ++b) banks_[b].assign(kBankWords[b], 0);
}

vtarget::DataRegister* MarlinDevice::SelectDataRegister(const vtarget::Tap&, uint64_t instruction, uint32_t chain) {
    if (instruction != intest_) return nullptr;
    if (chain == kBusChain) return &busChain_;
    if (chain == kDebugChain) return &debugChain_;
    if (chain == kCacheChain) return &cacheChain_;
    return nullptr;
}

uint32_t MarlinDevice::DebugRegister(unsigned n) const {
    // Status is computed from running_ at each read. Nothing stored in debugRegs_[1] shows here,
    // which is why WriteDebug drops writes to register 1.
    if (n == 1) return running_ ? 0 : kStopped;
    return n < 32 ? debugRegs_[n] : 0;
}

void MarlinDevice::OnCaptureDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg == &busChain_ || &reg == &debugChain_ || &reg == &cacheChain_) ++scans_;
    if (&reg == &busChain_) {
        // The capture only looks at the word; the D cycle in Play removes it, so repeated captures
        // without a D cycle return the same word. A store still in its delay reads as 0.
        const uint32_t word = (!out_.empty() && outDelay_ == 0) ? out_.front() : 0;
        reg.Write(uint64_t{word} << 8, 0, 40);
    } else if (&reg == &debugChain_) {
        reg.Write(DebugRegister(latched_) & 0x3FFFFFFF, 0, 30);
    } else if (&reg == &cacheChain_) {
        reg.Clear();
    }
}

void MarlinDevice::OnUpdateDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg == &busChain_ || &reg == &debugChain_ || &reg == &cacheChain_) {
        ++scans_;
        parked_ = false;  // the update may change what the Marlin runs
    }
    if (&reg == &busChain_) {
        latchedCycle_ = reg.Read(0, 40);
        cyclePending_ = true;
    } else if (&reg == &debugChain_) {
        const uint64_t v = reg.Read(0, 36);
        // The number is latched for reads and writes alike, so a register read takes two scans:
        // one update names the register and the next capture returns it.
        latched_ = static_cast<unsigned>((v >> 30) & 0x1F);
        if ((v >> 35) & 1) WriteDebug(latched_, static_cast<uint32_t>(v & 0x3FFFFFFF));
    }
}

void MarlinDevice::OnRunTestIdleClock(const vtarget::Tap& tap) {
    // The pending flag makes one update play one cycle, however many idle clocks follow. A clock
    // under another instruction or chain leaves the cycle pending.
    if (!cyclePending_ || tap.Instruction() != intest_ || tap.ScanChain() != kBusChain) return;
    cyclePending_ = false;
    const bool nOPC = (latchedCycle_ >> 3) & 1, nCPI = (latchedCycle_ >> 4) & 1;
    const Cycle kind = nCPI ? (nOPC ? Cycle::D : Cycle::F) : (nOPC ? Cycle::E : Cycle::X);
    Play(kind, static_cast<uint32_t>(latchedCycle_ >> 8));
}

void MarlinDevice::Play(Cycle kind, uint32_t word) {
    ++cycles_;
    // The debugger's cycles take the coprocessor interface: a Marlin that still runs stops first.
    if (running_) Stop(pc_);
    // Execution comes before the fetch below, so an X cycle runs an older word and not the one it
    // brings in. While a store's delay lasts, the cycle only uses up the delay and the queued
    // instruction stays where it is.
    if (kind == Cycle::X || kind == Cycle::E) {
        if (outDelay_ > 0) {
            --outDelay_;
        } else if (!fetched_.empty()) {
            const uint32_t instruction = fetched_.front();
            fetched_.pop_front();
            Execute(instruction);
        }
    }
    if ((kind == Cycle::F || kind == Cycle::X) && IsMarlinInstruction(word)) fetched_.push_back(word);
    if (kind != Cycle::D) return;
    // A pending load takes the word first; output advances only when no load target is left. With
    // neither, or while a store is delayed, a D cycle moves nothing.
    if (!in_.empty()) {
        TakeData(word);
    } else if (!out_.empty() && outDelay_ == 0) {
        out_.pop_front();
    }
}

void MarlinDevice::Execute(uint32_t i) {
    // This must be tested before the general decoding: 0xECB15901 also has the load/store pattern
    // and would pass there as a one-word load of bank 5.
    if (i == kSecondBank4Load) {
        in_.assign(1, Target{4, 4});
        return;
    }
    if ((i & 0x0E000000) == 0x0C000000) {
        const int bank = static_cast<int>((i >> 12) & 0xF);
        const unsigned n = i & 0xFF;
        if (bank >= kBanks) return;
        if ((i & (1u << 20)) == 0) {
            out_.clear();
            // Bank 0 lives in separate fields and gives all three words whatever the count n; the
            // other banks give at most their own size.
            if (bank == 0) {
                out_ = {pc_, status_, mode_};
            } else {
                for (unsigned k = 0; k < n && k < kBankWords[bank]; ++k)
                    out_.push_back(bank == 2 && mode_ != 0 ? banks_[2][k] >> 8 : banks_[bank][k]);
            }
            // Play does not call Execute while a delay is left, so the delay is 0 on entry, and
            // the register reads below need not reset it.
            outDelay_ = (mode_ == 0 && bank >= 1 && bank <= 3) ? 1 : 0;
            return;
        }
        in_.clear();
        // Each of the n words gets a target, even one that is ignored. Without the discards the
        // words after an ignored one would land one place too early.
        for (unsigned k = 0; k < n; ++k) {
            int index = static_cast<int>(k);
            // The words are aligned to the end of the bank: n = 3 fills 5, 6 and 7, and n = 5
            // covers 3 to 7 with word 4 discarded. With n = 10 the first two indices are -2 and
            // -1, which the test below discards.
            if (bank == 4 && mode_ == 0) index = static_cast<int>(8 - n + k);
            const bool ignored = (bank == 2 && mode_ == 0) || (bank == 4 && mode_ == 0 && index == 4) || index < 0 ||
                                 index >= static_cast<int>(kBankWords[bank]);
            in_.push_back(Target{bank, ignored ? kDiscard : index});
        }
        return;
    }
    switch (i) {
        case 0xEE1F0810:
            out_.assign(1, status_);
            break;
        case 0xEE100810:
            out_.assign(1, mode_);
            break;
        case 0xEE510810:
            out_.assign(1, restartControl_);
            break;
        case 0xEE410810:
            in_.assign(1, Target{kRestartControlTarget, 0});
            break;
        case 0xEE470815:
            in_.assign(1, Target{kFlushTarget, 0});
            break;
        case 0xEE000820:
        case 0xEE000840:
            // Arming starts nothing by itself. The arm lasts until a control write starts the run,
            // a status load forces debug state or the power goes off.
            armed_ = true;
            lastRestart_ = i;
            break;
        default:
            break;
    }
}

void MarlinDevice::TakeData(uint32_t word) {
    const Target t = in_.front();
    in_.pop_front();
    if (t.index == kDiscard) return;
    if (t.bank == kRestartControlTarget) {
        restartControl_ = word;
    } else if (t.bank == kFlushTarget) {
        // The flush happens when its data word arrives, not when the instruction executes; the
        // word's value is not used.
        ++flushes_;
        icache_.clear();
    } else if (t.bank == 0) {
        if (t.index == 0) pc_ = word;
        if (t.index == 1) {
            status_ = word;
            if (word & kDebugState) {  // forced into debug state: it no longer runs
                debug_ = true;
                running_ = false;
                armed_ = false;
            }
        }
    } else {
        // Undoes the shift of a bank-2 store: 0x123456 from the bus is kept as 0x12345600 and goes
        // out as 0x123456 again. The top byte of the bus word is lost.
        banks_[t.bank][t.index] = (t.bank == 2 && mode_ != 0) ? word << 8 : word;
    }
}

void MarlinDevice::WriteDebug(unsigned reg, uint32_t value) {
    if (reg == 1) return;
    debugRegs_[reg] = value;
    parked_ = false;
    // The value is stored in any case, but a start needs the arm first and the run bit second; a
    // run bit written before the arm has no effect until control is written again. Clearing the
    // run bit does not stop a running Marlin.
    if (reg != 0 || (value & kControlRun) == 0 || !armed_) return;
    armed_ = false;
    debug_ = false;
    running_ = true;
    firstOfRun_ = true;
    clock_.Skip(std::chrono::steady_clock::now());  // it runs from now
}

// ---- Running -----------------------------------------------------------------------------------

void MarlinDevice::FindCore(const vtarget::Tap& tap) {
    // The search runs once and its result is kept, even when no core was found. Without a core, a
    // fetch that misses the cache fails and stops the Marlin.
    if (coreLooked_) return;
    coreLooked_ = true;
    for (size_t i = 0; i < tap.DeviceCount() && core_ == nullptr; ++i)
        core_ = dynamic_cast<TarnCoreDevice*>(tap.DeviceAt(i));
}

// A word of the program: from the instruction cache, else from the core's system bus (and then
// kept until the next flush).
bool MarlinDevice::Fetch(uint32_t address, uint32_t* word) {
    // Dropping the low two bits gives the four byte addresses of a word one cache entry.
    address &= ~3u;
    if (const auto it = icache_.find(address); it != icache_.end()) {
        *word = it->second;
        return true;
    }
    if (core_ == nullptr || !core_->ReadBusWord(address, word)) return false;
    if (icache_.size() >= kICacheWords) icache_.clear();  // full: it fills again from memory
    icache_.emplace(address, *word);
    return true;
}

bool MarlinDevice::AnyUnitEnabled() const {
    for (const UnitRegisters& u : kUnits)
        if (debugRegs_[u.control] & kUnitEnabled) return true;
    return false;
}

bool MarlinDevice::UnitStops(uint32_t address) const {
    for (const UnitRegisters& u : kUnits) {
        const uint32_t control = debugRegs_[u.control];
        if (!(control & kUnitEnabled) || ((control & kUnitAfterFirst) && firstOfRun_)) continue;
        // Bits that differ count only where the mask is 0. With address register 0x2000 and mask
        // 3, the unit matches byte addresses 0x8000 to 0x800F.
        if ((((address >> 2) ^ debugRegs_[u.address]) & ~debugRegs_[u.mask] & kWordAddressBits) == 0) return true;
    }
    return false;
}

// The instruction at the PC, unless something stops the Marlin before it.
bool MarlinDevice::Step() {
    uint32_t i = 0;
    // The units are asked before the fetch, so a match stops the Marlin without filling the cache.
    // The PC stays on the instruction that was not run; on a halt word, a restart stops at once
    // again unless the PC or the word seen there changes.
    if (UnitStops(pc_) || !Fetch(pc_, &i) || (i >> 28) == 0xF) {
        Stop(pc_);
        return false;
    }
    firstOfRun_ = false;
    ++executed_;
    uint32_t next = pc_ + 4;
    switch (i >> 28) {
        case 0x1:
            Reg((i >> 8) & 15) = Reg((i >> 4) & 15) + Reg(i & 15);
            break;
        case 0x2: {
            uint32_t value = 0;
            // The stop address is that of the missing second word, not of the MOVL. The register
            // keeps its old value, though the instruction already counts as executed.
            if (!Fetch(pc_ + 4, &value)) {
                Stop(pc_ + 4);
                return false;
            }
            Reg(i & 15) = value;
            next = pc_ + 8;
            break;
        }
        case 0x3:
            // The operand is a word address: 0x30000040 jumps to 0x100.
            next = (i & 0xFFFFFF) << 2;
            // A cached branch to itself with nothing that could stop it goes on as it is.
            parked_ = next == pc_ && !AnyUnitEnabled();
            break;
        default:
            break;
    }
    pc_ = next;
    return true;
}

void MarlinDevice::Run(uint64_t instructions) {
    for (uint64_t n = 0; n < instructions && running_ && !parked_; ++n)
        if (!Step()) return;
}

void MarlinDevice::Stop(uint32_t address) {
    // Registers, cache and an existing arm survive a stop, so a later start goes on at `address`
    // unless the PC is loaded first.
    running_ = false;
    parked_ = false;
    debug_ = true;
    pc_ = address;
}

// A batch first runs the Marlin's time due up to its start, so a poll sees it run.
void MarlinDevice::CatchUp() {
    const auto now = std::chrono::steady_clock::now();
    if (!running_ || parked_) {
        // Time that passes while stopped or parked is dropped; otherwise the next run would begin
        // with a burst of instructions for it.
        clock_.Skip(now);
        return;
    }
    bool more = false;
    // No slice limit here, unlike in OnTimePasses: the batch must see the state the Marlin has
    // reached by now.
    Run(clock_.Take(now, UINT64_MAX, &more));
}

void MarlinDevice::OnDriverCall(const vtarget::Tap& tap) {
    FindCore(tap);
    CatchUp();
}

bool MarlinDevice::OnTimePasses(const vtarget::Tap& tap, std::chrono::steady_clock::time_point now) {
    FindCore(tap);
    if (!running_ || parked_) {
        clock_.Skip(now);
        return false;
    }
    bool more = false;
    Run(clock_.Take(now, CoreOptions::kSliceInstructions, &more));
    // Asks for another slice only if time is left over and the Marlin neither stopped nor parked
    // during this one.
    return more && running_ && !parked_;
}

bool MarlinDevice::AtRest(const vtarget::Tap&) { return !running_ || parked_; }

void MarlinDevice::OnPowerChange(const vtarget::Tap&, bool on) {
    // Only power-off acts. It clears the run, the arm and the instruction cache; banks, debug
    // registers and queued bus words keep their contents.
    if (on) return;
    Stop(pc_);
    armed_ = false;
    icache_.clear();
}

std::unique_ptr<vtarget::Device> MakeMarlin(const vtarget::DeviceDescription& desc, vtarget::BoardError* error) {
    std::string e;
    uint64_t mode = 0, intest = 12, clock = CoreOptions::kDefaultClockHz;
    // The largest instruction the TAP can hold: a 4-bit register gives 15, so the default INTEST
    // of 12 fits.
    const uint64_t maxIr = (uint64_t{1} << desc.tap->irLength) - 1;
    if (!desc.params.GetNumber("mode", 15, &mode, false, &e) ||
        !desc.params.GetNumber("intest", maxIr, &intest, false, &e) ||
        !desc.params.GetNumber("clock", kMaxClockHz, &clock, false, &e) ||
        !desc.params.CheckAllUsed("a Marlin line", &e)) {
        error->line = desc.line;
        error->message = e;
        return nullptr;
    }
    // The Marlin is reached only through scan chains 5, 7 and 9, so a TAP that cannot select a
    // chain could not address it.
    if (!desc.tap->hasScanN) {
        error->line = desc.line;
        error->message = "the Marlin's tap needs scan_n";
        return nullptr;
    }
    if (clock == 0) {
        error->line = desc.line;
        error->message = "'clock' must be at least 1 (Hz)";
        return nullptr;
    }
    return std::make_unique<MarlinDevice>(intest, static_cast<uint32_t>(mode), clock);
}

}  // namespace vcores
