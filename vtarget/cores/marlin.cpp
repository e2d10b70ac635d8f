// The virtual Marlin coprocessor.
#include "vtarget/cores/marlin.h"

#include <string>

namespace vcores {

namespace {

constexpr unsigned kBankWords[MarlinDevice::kBanks] = {3, 16, 4, 8, 8, 8, 12};
constexpr uint32_t kBusChain = 5, kDebugChain = 7, kCacheChain = 9;
constexpr uint32_t kDebugState = 0x40;  // status bit of a bank-0 load: enter debug state
constexpr uint32_t kSecondBank4Load = 0xECB15901;
constexpr int kRestartControlTarget = 7, kFlushTarget = 8, kDiscard = -1;

bool IsMarlinInstruction(uint32_t w) {
    const uint32_t kind = (w >> 24) & 0xF, cp = (w >> 8) & 0xF;
    return (kind == 0xC || kind == 0xD || kind == 0xE) && (cp == 8 || cp == 9);
}

}  // namespace

MarlinDevice::MarlinDevice(uint64_t intest, uint32_t mode) : intest_(intest), mode_(mode) {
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
    if (n == 1) return running_ ? 0 : kStopped;
    return n < 32 ? debugRegs_[n] : 0;
}

void MarlinDevice::OnCaptureDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg == &busChain_ || &reg == &debugChain_ || &reg == &cacheChain_) ++scans_;
    if (&reg == &busChain_) {
        const uint32_t word = (!out_.empty() && outDelay_ == 0) ? out_.front() : 0;
        reg.Write(uint64_t{word} << 8, 0, 40);
    } else if (&reg == &debugChain_) {
        reg.Write(DebugRegister(latched_) & 0x3FFFFFFF, 0, 30);
    } else if (&reg == &cacheChain_) {
        reg.Clear();
    }
}

void MarlinDevice::OnUpdateDR(const vtarget::Tap&, vtarget::DataRegister& reg) {
    if (&reg == &busChain_ || &reg == &debugChain_ || &reg == &cacheChain_) ++scans_;
    if (&reg == &busChain_) {
        latchedCycle_ = reg.Read(0, 40);
        cyclePending_ = true;
    } else if (&reg == &debugChain_) {
        const uint64_t v = reg.Read(0, 36);
        latched_ = static_cast<unsigned>((v >> 30) & 0x1F);
        if ((v >> 35) & 1) WriteDebug(latched_, static_cast<uint32_t>(v & 0x3FFFFFFF));
    }
}

void MarlinDevice::OnRunTestIdleClock(const vtarget::Tap& tap) {
    if (!cyclePending_ || tap.Instruction() != intest_ || tap.ScanChain() != kBusChain) return;
    cyclePending_ = false;
    const bool nOPC = (latchedCycle_ >> 3) & 1, nCPI = (latchedCycle_ >> 4) & 1;
    const Cycle kind = nCPI ? (nOPC ? Cycle::D : Cycle::F) : (nOPC ? Cycle::E : Cycle::X);
    Play(kind, static_cast<uint32_t>(latchedCycle_ >> 8));
}

void MarlinDevice::Play(Cycle kind, uint32_t word) {
    ++cycles_;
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
    if (!in_.empty()) {
        TakeData(word);
    } else if (!out_.empty() && outDelay_ == 0) {
        out_.pop_front();
    }
}

void MarlinDevice::Execute(uint32_t i) {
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
            if (bank == 0) {
                out_ = {pc_, status_, mode_};
            } else {
                for (unsigned k = 0; k < n && k < kBankWords[bank]; ++k)
                    out_.push_back(bank == 2 && mode_ != 0 ? banks_[2][k] >> 8 : banks_[bank][k]);
            }
            outDelay_ = (mode_ == 0 && bank >= 1 && bank <= 3) ? 1 : 0;
            return;
        }
        in_.clear();
        for (unsigned k = 0; k < n; ++k) {
            int index = static_cast<int>(k);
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
        ++flushes_;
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
        banks_[t.bank][t.index] = (t.bank == 2 && mode_ != 0) ? word << 8 : word;
    }
}

void MarlinDevice::WriteDebug(unsigned reg, uint32_t value) {
    if (reg == 1) return;
    debugRegs_[reg] = value;
    if (reg != 0 || (value & 2) == 0 || !armed_) return;
    armed_ = false;
    debug_ = false;
    running_ = true;
    if (value == 2) StepInstruction();
}

uint32_t MarlinDevice::ProgramWord(uint32_t address) const {
    const auto it = program_.find(address & ~3u);
    return it == program_.end() ? 0 : it->second;
}

void MarlinDevice::LoadProgram(uint32_t address, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
        program_[address & ~3u] = w;
        address += 4;
    }
}

// One instruction at the PC; the Marlin then stops where the instruction leads.
void MarlinDevice::StepInstruction() {
    const uint32_t i = ProgramWord(pc_);
    uint32_t next = pc_ + 4;
    switch (i >> 28) {
        case 0x1:
            Reg((i >> 8) & 15) = Reg((i >> 4) & 15) + Reg(i & 15);
            break;
        case 0x2:
            Reg(i & 15) = ProgramWord(pc_ + 4);
            next = pc_ + 8;
            break;
        case 0x3:
            next = (i & 0xFFFFFF) << 2;
            break;
        case 0xF:
            next = pc_;
            break;
        default:
            break;
    }
    Stop(next);
}

void MarlinDevice::Stop(uint32_t address) {
    if (!running_) return;
    running_ = false;
    debug_ = true;
    pc_ = address;
}

std::unique_ptr<vtarget::Device> MakeMarlin(const vtarget::DeviceDescription& desc, vtarget::BoardError* error) {
    std::string e;
    uint64_t mode = 0, intest = 12;
    const uint64_t maxIr = (uint64_t{1} << desc.tap->irLength) - 1;
    if (!desc.params.GetNumber("mode", 15, &mode, false, &e) ||
        !desc.params.GetNumber("intest", maxIr, &intest, false, &e) || !desc.params.CheckAllUsed("a Marlin line", &e)) {
        error->line = desc.line;
        error->message = e;
        return nullptr;
    }
    if (!desc.tap->hasScanN) {
        error->line = desc.line;
        error->message = "the Marlin's tap needs scan_n";
        return nullptr;
    }
    return std::make_unique<MarlinDevice>(intest, static_cast<uint32_t>(mode));
}

}  // namespace vcores
