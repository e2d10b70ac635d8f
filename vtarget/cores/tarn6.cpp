#include "vtarget/cores/tarn6.h"

#include <string>
#include <utility>
#include <vector>

#include "vtarget/cores/core_memory.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace vcores {

using vtarget::CoprocFields;
using vtarget::DataRegister;
using vtarget::TarnCore;
using vtarget::TarnException;
using vtarget::TarnMode;

namespace {

bool IsMsrToCpsr(uint32_t op) { return (op & 0x0FF0F000) == 0x0120F000 || (op & 0x0FF0F000) == 0x0320F000; }
bool IsMsrToSpsr(uint32_t op) { return (op & 0x0FF0F000) == 0x0160F000 || (op & 0x0FF0F000) == 0x0360F000; }
bool IsMovPc(uint32_t op) { return (op & 0x0FFFFFF0) == 0x01A0F000; }
bool IsMrsCpsr(uint32_t op) { return (op & 0x0FFF0FFF) == 0x010F0000; }

// Tarn instructions that write the PC other than by an exception.
bool WritesPc(uint32_t op) {
    if ((op & 0x0E000000) == 0x0A000000) return true;   // branch
    if ((op & 0x0FFFFFD0) == 0x012FFF10) return true;   // branch and exchange
    if ((op & 0x0E108000) == 0x08108000) return true;   // block load of the PC
    if ((op & 0x0C10F000) == 0x0410F000) return true;   // load of the PC
    if ((op & 0x0C00F000) != 0x0000F000) return false;  // not data processing into r15
    if ((op & 0x02000090) == 0x00000090) return false;  // multiplies, extra loads and stores
    const uint32_t opcode = (op >> 21) & 15;
    return opcode < 8 || opcode > 11;  // compares, MRS and MSR write no register
}

// The control register bits the instruction set follows: 22 unaligned access, 25 the data byte
// order taken on exception entry.
void ApplyControl(TarnCore& cpu, uint32_t control) {
    cpu.SetUnalignedAccess((control & (1u << 22)) != 0);
    cpu.SetExceptionBigEndian((control & (1u << 25)) != 0);
}

// Privilege: the unit's access field (bits 2-1) against the core's mode.
bool PrivilegeMatches(uint32_t control, bool user) { return ((control >> 1) & 3) & (user ? 2u : 1u); }

}  // namespace

// ---- The caches: lines of 64 ways; the data cache write-back, the instruction cache read only ---

class Tarn6Device::DataCache {
public:
    static constexpr uint32_t kWays = 64;

    // `field`: the cache's 12 bits of the cache type register.
    DataCache(vtarget::MemoryMap& memory, uint32_t field) : memory_(memory) {
        if (((field >> 2) & 15) == 1) return;  // no cache
        lineBytes_ = 1u << ((field & 3) + 3);
        const uint32_t size = ((field & 4) ? 3u : 2u) << (((field >> 6) & 7) + 8);
        sets_ = size / lineBytes_ / kWays;
        if (sets_ == 0) sets_ = 1;
        lines_.resize(sets_ * kWays);
        for (Line& l : lines_) l.words.resize(lineBytes_ / 4);
    }

    bool Present() const { return sets_ != 0; }

    // A load of the running core: from the line holding the address, when there is one.
    bool Read(uint32_t a, unsigned size, uint32_t& v) {
        Line* l = Find(a);
        if (!l) return false;
        const uint32_t off = a & (lineBytes_ - 1);
        const auto* bytes = reinterpret_cast<const uint8_t*>(l->words.data());
        const uint32_t lane = memory_.BigEndian() ? 3u : 0u;
        if (size == 4) {
            v = l->words[off / 4];
        } else if (size == 2) {
            uint16_t h = 0;
            __builtin_memcpy(&h, bytes + ((off & ~1u) ^ (lane & 2u)), 2);
            v = h;
        } else {
            v = bytes[off ^ lane];
        }
        return true;
    }

    // A fetch: from the line holding the address, allocated and filled from memory on a miss.
    // False for an address outside RAM, which goes to the bus.
    bool ReadAllocate(uint32_t a, unsigned size, uint32_t& v) {
        if (!Find(a) && !Allocate(a)) return false;
        return Read(a, size, v);
    }

    // A store to RAM: into its line; a store of the running core allocates (and fills) the line
    // first, one of the debugger writes only a line that is there. False for anything else,
    // which goes to the bus.
    bool Write(uint32_t a, unsigned size, uint32_t v, bool allocate = true) {
        Line* l = Find(a);
        if (!l && allocate) l = Allocate(a);
        if (!l) return false;
        const uint32_t off = a & (lineBytes_ - 1);
        auto* bytes = reinterpret_cast<uint8_t*>(l->words.data());
        const uint32_t lane = memory_.BigEndian() ? 3u : 0u;
        if (size == 4) {
            l->words[(off & ~3u) / 4] = v;
        } else if (size == 2) {
            const auto h = static_cast<uint16_t>(v);
            __builtin_memcpy(bytes + ((off & ~1u) ^ (lane & 2u)), &h, 2);
        } else {
            bytes[off ^ lane] = static_cast<uint8_t>(v);
        }
        l->dirty = true;
        return true;
    }

    // c7 operations of the data cache (CRm, opcode-2, the register's value); false for others.
    bool Operation(unsigned crm, unsigned opc2, uint32_t value) {
        if (!Present()) return false;
        if (crm == 6 && opc2 == 0) {
            for (Line& l : lines_) l.valid = l.dirty = false;
            return true;
        }
        if ((crm == 10 || crm == 14) && (opc2 == 1 || opc2 == 2)) {
            Line* l = opc2 == 1 ? Find(value) : &lines_[SetOf(value) * kWays + (value >> 26) % kWays];
            if (l) Clean(*l, crm == 14);
            return true;
        }
        return false;
    }

    void InvalidateAll() {
        for (Line& l : lines_) l.valid = l.dirty = false;
    }
    void InvalidateLine(uint32_t a) {
        if (Line* l = Find(a)) l->valid = l->dirty = false;
    }

    unsigned DirtyLines() const {
        unsigned n = 0;
        for (const Line& l : lines_) n += l.valid && l.dirty;
        return n;
    }

private:
    struct Line {
        bool valid = false, dirty = false;
        uint32_t base = 0;
        std::vector<uint32_t> words;
    };

    uint32_t SetOf(uint32_t a) const { return (a / lineBytes_) % sets_; }

    Line* Find(uint32_t a) {
        if (!Present()) return nullptr;
        const uint32_t base = a & ~(lineBytes_ - 1);
        Line* set = &lines_[SetOf(a) * kWays];
        for (uint32_t w = 0; w < kWays; ++w)
            if (set[w].valid && set[w].base == base) return &set[w];
        return nullptr;
    }

    Line* Allocate(uint32_t a) {
        const uint32_t base = a & ~(lineBytes_ - 1);
        if (!Present()) return nullptr;
        const vtarget::RegionDesc* r = memory_.FindRegion(base);
        if (!r || r->kind != vtarget::RegionKind::Ram || base + lineBytes_ - 1 > r->base + (r->size - 1))
            return nullptr;
        Line* set = &lines_[SetOf(a) * kWays];
        Line* victim = nullptr;
        for (uint32_t w = 0; w < kWays && !victim; ++w)
            if (!set[w].valid) victim = &set[w];
        if (!victim) {
            victim = &set[nextVictim_ % kWays];
            nextVictim_++;
            Clean(*victim, true);
        }
        victim->valid = true;
        victim->dirty = false;
        victim->base = base;
        for (uint32_t i = 0; i < lineBytes_ / 4; ++i) memory_.Read(base + 4 * i, 4, victim->words[i]);
        return victim;
    }

    void Clean(Line& l, bool invalidate) {
        if (l.valid && l.dirty)
            for (uint32_t i = 0; i < lineBytes_ / 4; ++i) memory_.Write(l.base + 4 * i, 4, l.words[i]);
        l.dirty = false;
        if (invalidate) l.valid = false;
    }

    vtarget::MemoryMap& memory_;
    uint32_t lineBytes_ = 32, sets_ = 0, nextVictim_ = 0;
    std::vector<Line> lines_;
};

// ---- The core's bus: system memory, with the abort rules of debugger accesses --------------

class Tarn6Device::Bus : public vtarget::BusDevice {
public:
    explicit Bus(Tarn6Device& d) : d_(d) {}
    bool debug = false;

    bool Read(uint32_t a, unsigned size, uint32_t& v) override {
        if (Fetch(a)) {
            if (d_.icache_->ReadAllocate(a, size, v)) return true;
        } else if (DataCacheOn() && d_.dcache_->Read(a, size, v)) {
            return true;
        }
        if (d_.memory_->Read(a, size, v)) return true;
        return Aborted(a, &v);
    }
    bool Write(uint32_t a, unsigned size, uint32_t v) override {
        // Revision 0 keeps its instruction cache coherent with the debugger's stores.
        if (debug && d_.options_.revision == 0) d_.icache_->InvalidateLine(a);
        if (DataCacheOn() && d_.dcache_->Write(a, size, v, !debug)) return true;
        if (d_.memory_->Write(a, size, v)) return true;
        uint32_t ignored = 0;
        return Aborted(a, &ignored);
    }

private:
    bool DataCacheOn() const { return (d_.control_ & kControlDataCache) != 0; }
    // The running core's instruction fetches are its reads at the PC.
    bool Fetch(uint32_t a) const {
        return !debug && (d_.control_ & kControlInstructionCache) != 0 && a == d_.cpu_->Pc();
    }
    bool Aborted(uint32_t a, uint32_t* v) {
        d_.fsr_[0] = 0x8;  // precise external abort
        d_.far_[0] = a;
        if (!debug || d_.options_.revision == 0) return false;
        d_.stickyAbort_ = true;
        *v = 0;
        return true;
    }
    Tarn6Device& d_;
};

// ---- Coprocessor 14: the debug coprocessor -----------------------------------------------------

class Tarn6Device::Cp14 : public vtarget::TarnCoprocessor {
public:
    explicit Cp14(Tarn6Device& d) : d_(d) {}
    using F = CoprocFields;

    bool Mrc(TarnCore& core, uint32_t instr, uint32_t& value) override {
        if (F::Opc1(instr) != 0) return false;
        const unsigned crn = F::CRn(instr), crm = F::CRm(instr), opc2 = F::Opc2(instr);
        if (crn == 1 && crm == 0 && opc2 == 0) return TakeHostWord(&value);
        if (crn != 0) return false;
        if (opc2 == 0 && crm == 0) {
            value = d_.CommsStatusForCore();
            d_.StatusRead(core, value);
            return true;
        }
        if (opc2 == 0 && crm == 5) return TakeHostWord(&value);
        if (opc2 == 0 && crm == 1) {
            value = d_.Dscr();
            return true;
        }
        uint32_t* reg = UnitRegister(crm, opc2);
        if (!reg) return false;
        value = *reg;
        return true;
    }
    bool Mcr(TarnCore&, uint32_t instr, uint32_t value) override {
        if (F::Opc1(instr) != 0) return false;
        const unsigned crn = F::CRn(instr), crm = F::CRm(instr), opc2 = F::Opc2(instr);
        if ((crn == 1 && crm == 0 && opc2 == 0) || (crn == 0 && crm == 5 && opc2 == 0)) {
            d_.CoreWritesComms(value);
            return true;
        }
        if (crn != 0) return false;
        if (opc2 == 0 && crm == 1) {
            d_.WriteDscr(value);
            return true;
        }
        uint32_t* reg = UnitRegister(crm, opc2);
        if (!reg) return false;
        *reg = value;
        d_.AttachHooks();
        return true;
    }
    // LDC p14, c5: a memory word into the DTR for the debugger.
    unsigned LoadCount(TarnCore&, uint32_t instr) override { return F::CRd(instr) == 5 && !F::LongForm(instr); }
    void LoadWord(TarnCore&, uint32_t, unsigned, uint32_t value) override { d_.CoreWritesComms(value); }
    // STC p14, c5: the debugger's word to memory.
    unsigned StoreCount(TarnCore&, uint32_t instr) override { return F::CRd(instr) == 5 && !F::LongForm(instr); }
    uint32_t StoreWord(TarnCore&, uint32_t, unsigned) override {
        uint32_t v = 0;
        TakeHostWord(&v);
        return v;
    }

private:
    bool TakeHostWord(uint32_t* value) {
        d_.CoreReadsComms(value);
        return true;
    }
    uint32_t* UnitRegister(unsigned crm, unsigned opc2) {
        switch (opc2) {
            case 4:
                return crm < d_.options_.watchpointUnits ? &d_.wvr_[crm] : nullptr;
            case 5:
                return crm < d_.options_.watchpointUnits ? &d_.wcr_[crm] : nullptr;
            case 6:
                return crm < d_.options_.breakpointUnits ? &d_.bvr_[crm] : nullptr;
            case 7:
                return crm < d_.options_.breakpointUnits ? &d_.bcr_[crm] : nullptr;
            default:
                return nullptr;
        }
    }
    Tarn6Device& d_;
};

// ---- Coprocessor 15: identification, control, fault registers, cache operations -------------

class Tarn6Device::Cp15 : public vtarget::TarnCoprocessor {
public:
    explicit Cp15(Tarn6Device& d) : d_(d) {}
    using F = CoprocFields;

    bool Mrc(TarnCore&, uint32_t instr, uint32_t& value) override {
        uint32_t* reg = Register(instr);
        if (reg == &d_.far_[1] && d_.options_.revision == 0) reg = &d_.farShown_;
        if (reg) {
            value = *reg;
            return true;
        }
        if (F::Opc1(instr) != 0 || F::CRn(instr) != 0 || F::CRm(instr) != 0) return false;
        if (F::Opc2(instr) == 0)
            value = 0x54006110 | (d_.options_.revision & 15);
        else if (F::Opc2(instr) == 1)
            value = d_.options_.cacheType;
        else
            return false;
        return true;
    }
    bool Mcr(TarnCore&, uint32_t instr, uint32_t value) override {
        if (F::Opc1(instr) == 0 && F::CRn(instr) == 7) {
            ++d_.cacheOps_;
            InstructionCacheOperation(F::CRm(instr), F::Opc2(instr), value);
            d_.dcache_->Operation(F::CRm(instr), F::Opc2(instr), value);
            return true;
        }
        if (F::Opc1(instr) == 0 && F::CRn(instr) == 1 && F::CRm(instr) == 0 && F::Opc2(instr) == 0) {
            d_.control_ = value;
            d_.SetByteOrder((value & 0x80) != 0);
            ApplyControl(*d_.cpu_, value);
            d_.UpdateFetchWindow();
            return true;
        }
        // Revision 0: register 6 opcode-2 1 is read only; a write copies the live instruction
        // fault address into what reads of it return.
        if (d_.options_.revision == 0 && F::Opc1(instr) == 0 && F::CRn(instr) == 6 && F::CRm(instr) == 0 &&
            F::Opc2(instr) == 1) {
            d_.farShown_ = d_.far_[1];
            return true;
        }
        uint32_t* reg = Register(instr);
        if (!reg || reg == &d_.control_) return false;
        *reg = value;
        return true;
    }

private:
    // c7,c5,0 the whole instruction cache, c7,c5,1 the line of an address, c7,c7,0 both caches.
    void InstructionCacheOperation(unsigned crm, unsigned opc2, uint32_t value) {
        if ((crm == 5 || crm == 7) && opc2 == 0) d_.icache_->InvalidateAll();
        if (crm == 7 && opc2 == 0) d_.dcache_->InvalidateAll();
        if (crm == 5 && opc2 == 1) d_.icache_->InvalidateLine(value);
    }
    uint32_t* Register(uint32_t instr) {
        if (F::Opc1(instr) != 0) return nullptr;
        const unsigned crn = F::CRn(instr), crm = F::CRm(instr), opc2 = F::Opc2(instr);
        if (crn == 1 && crm == 0 && opc2 == 0) return &d_.control_;
        if ((crn == 5 || crn == 6) && crm == 0 && opc2 < 2) return crn == 5 ? &d_.fsr_[opc2] : &d_.far_[opc2];
        if (crn == 15 && crm == 11 && opc2 == 0) return &d_.c15_;
        return nullptr;
    }
    Tarn6Device& d_;
};

// ---- Coprocessors 10 and 11: the numeric coprocessor ------------------------------------------

// Opcode-1 7 registers of coprocessor 10: 0 identification (read only), 1 control, 8 enable (bit 30
// switches the coprocessor on). While it is off, everything but the enable register is refused.
class Tarn6Device::Numeric : public vtarget::TarnCoprocessor {
public:
    // The identification register names the unit (implementer 0x54, part 0x611) and the core's
    // revision; it reads whether or not the unit is enabled, as identification needs.
    static constexpr uint32_t kIdentification = 0x54016110;
    static constexpr uint32_t kEnable = 1u << 30;
    using F = CoprocFields;

    explicit Numeric(uint32_t identification) : identification_(identification) {}

    bool Mrc(TarnCore&, uint32_t instr, uint32_t& value) override {
        uint32_t* reg = Register(instr);
        if (reg == &id_) {
            value = identification_;
            return true;
        }
        if (!reg) return false;
        value = *reg;
        return true;
    }
    bool Mcr(TarnCore&, uint32_t instr, uint32_t value) override {
        uint32_t* reg = Register(instr);
        if (!reg || reg == &id_) return false;
        *reg = reg == &enable_ ? value & kEnable : value;
        return true;
    }
    void Reset() { control_ = enable_ = 0; }
    uint32_t Enable() const { return enable_; }

private:
    uint32_t* Register(uint32_t instr) {
        if (F::Opc1(instr) != 7 || F::CRm(instr) != 0 || F::Opc2(instr) != 0) return nullptr;
        const bool on = (enable_ & kEnable) != 0;
        const bool cp10 = ((instr >> 8) & 15) == 10;
        switch (F::CRn(instr)) {
            case 8:
                return cp10 ? &enable_ : nullptr;
            case 0:
                return &id_;
            case 1:
                return on ? &control_ : nullptr;
            default:
                return nullptr;
        }
    }
    uint32_t identification_;
    uint32_t id_ = 0, control_ = 0, enable_ = 0;
};

// ---- Construction ----------------------------------------------------------------------------

Tarn6Device::Tarn6Device(std::unique_ptr<vtarget::MemoryMap> memory, const Tarn6Options& options)
    : options_(options), memory_(std::move(memory)) {
    bus_ = std::make_unique<Bus>(*this);
    coreView_ = std::make_unique<vtarget::MemoryMap>(options.bigEndian);
    coreView_->AddDevice(0, 0x80000000u, bus_.get());
    coreView_->AddDevice(0x80000000u, 0x80000000u, bus_.get());
    cpu_ = std::make_unique<TarnCore>(*coreView_, vtarget::TarnArch::Tarn6);
    cp14_ = std::make_unique<Cp14>(*this);
    cp15_ = std::make_unique<Cp15>(*this);
    dcache_ = std::make_unique<DataCache>(*memory_, (options.cacheType >> 12) & 0xFFF);
    icache_ = std::make_unique<DataCache>(*memory_, options.cacheType & 0xFFF);
    numeric_ = std::make_unique<Numeric>(Numeric::kIdentification | (options.revision & 15));
    cpu_->AttachCoprocessor(10, numeric_.get());
    cpu_->AttachCoprocessor(11, numeric_.get());
    cpu_->AttachCoprocessor(14, cp14_.get());
    cpu_->AttachCoprocessor(15, cp15_.get());
    ResetCore();
}

Tarn6Device::~Tarn6Device() = default;

void Tarn6Device::ResetCore() {
    commsWait_.Forget();
    cpu_->SetDebugHooks(nullptr);
    control_ = 0x00000078 | (options_.bigEndian ? 0x80u : 0u) | (options_.cachesOn ? 0x1004u : 0u);
    ApplyControl(*cpu_, control_);
    UpdateFetchWindow();
    cpu_->Reset();
    dcache_->InvalidateAll();
    icache_->InvalidateAll();
    numeric_->Reset();
    SetByteOrder(options_.bigEndian);
    fsr_[0] = fsr_[1] = far_[0] = far_[1] = farShown_ = 0;
    c15_ = 0;
    AttachHooks();
}

// With both caches off the running core's fetches and data accesses reach memory straight. In
// debug state its accesses keep the debugger's rules (and it fetches nothing: the debugger's
// instructions are fed to it).
void Tarn6Device::UpdateFetchWindow() {
    const bool plain = (control_ & (kControlDataCache | kControlInstructionCache)) == 0;
    coreView_->BorrowFastRegion(plain && !bus_->debug ? memory_.get() : nullptr);
    cpu_->SetFetchWindow(memory_.get(), 0, plain ? 0xFFFFFFFFu : 0);
}

void Tarn6Device::SetByteOrder(bool big) {
    memory_->SetBigEndian(big);
    coreView_->SetBigEndian(big);
}

unsigned Tarn6Device::DirtyLines() const { return dcache_->DirtyLines(); }
uint32_t Tarn6Device::NumericEnable() const { return numeric_->Enable(); }

uint32_t Tarn6Device::IdWord() const {
    return 0x54060000u | (options_.breakpointUnits & 15) << 12 | (options_.watchpointUnits & 15) << 8 |
           (options_.revision & 15);
}

uint32_t Tarn6Device::Dscr() const {
    uint32_t v = dscrKept_ | static_cast<uint32_t>(entry_) << 2;
    if (inDebug_) v |= kHalted;
    if (restarted_) v |= kRestarted;
    if (options_.revision >= 1 && stickyAbort_) v |= kStickyAbort;
    if (options_.revision == 0) {
        if (!coreFull_) v |= kNoWordForDebugger;
        if (hostFull_) v |= kDebuggerWordPending;
    }
    return v;
}

void Tarn6Device::WriteDscr(uint32_t value) {
    dscrKept_ = value & 0xF8FF0000u;
    if (!(value & kStickyAbort)) stickyAbort_ = false;
    if (!bus_->debug) AttachHooks();
}

// ---- TAP side ----------------------------------------------------------------------------------

DataRegister* Tarn6Device::SelectDataRegister(const vtarget::Tap&, uint64_t instruction, uint32_t chain) {
    if (instruction != kLoad && instruction != kCheck) return nullptr;
    switch (chain) {
        case 0:
            return &idChain_;
        case 1:
            return &dscrChain_;
        case 2:
            return &chain2_;
        case 4:
            return &itrChain_;
        case 5:
            return &dtrChain_;
        default:
            return nullptr;
    }
}

void Tarn6Device::OnCaptureDR(const vtarget::Tap& tap, DataRegister& reg) {
    CoreLock::Hold hold(lock_);
    if (OwnsChain(reg)) RunUpToScan();
    const bool check = tap.Instruction() == kCheck;
    if (&reg == &idChain_) {
        reg.Write(IdWord(), 0, 32);
    } else if (&reg == &dscrChain_) {
        reg.Write(Dscr(), 0, 32);
    } else if (&reg == &itrChain_) {
        reg.Write(uint64_t{itr_} << 1 | (itrDone_ ? 1u : 0u), 0, 33);
    } else if (&reg == &dtrChain_) {
        bool flag = false;
        if (!check) {
            flag = slotFreeAtCapture_ = !hostFull_;
        } else if (coreFull_) {
            flag = true;
            coreFull_ = false;
        } else if (tookInDebug_) {
            flag = true;
            tookInDebug_ = false;
        }
        reg.Write(uint64_t{coreWord_} << 1 | (flag ? 1u : 0u), 0, 33);
    }
}

void Tarn6Device::OnUpdateDR(const vtarget::Tap& tap, DataRegister& reg) {
    if (tap.Instruction() != kLoad) return;
    CoreLock::Hold hold(lock_);
    if (!OwnsChain(reg)) return;
    RunUpToScan();
    commsWait_.Forget();  // whatever the debugger writes may change what the waiting program sees
    if (&reg == &dscrChain_) {
        WriteDscr(static_cast<uint32_t>(reg.Read(0, 32)));
    } else if (&reg == &itrChain_) {
        itr_ = static_cast<uint32_t>(reg.Read(1, 32));
        itrDone_ = false;
    } else if (&reg == &dtrChain_) {
        if (!inDebug_ && !slotFreeAtCapture_) return;
        hostWord_ = static_cast<uint32_t>(reg.Read(1, 32));
        hostFull_ = true;
    }
}

void Tarn6Device::OnRunTestIdleClock(const vtarget::Tap& tap) {
    CoreLock::Hold hold(lock_);
    const bool newVisit = tap.TckCount() != lastRtiTck_ + 1;
    lastRtiTck_ = tap.TckCount();
    if (!newVisit || inReset_) return;
    switch (tap.Instruction()) {
        case kRestart:
            Restart();
            return;
        case kHalt:
            if (running_ && !inDebug_) {
                CatchUp();  // a real-time core stops where its clock has taken it
                if (running_ && !inDebug_) EnterDebug(Tarn6Entry::Halt);
            }
            return;
        case kLoad:
        case kCheck:
            if (inDebug_) {
                ExecuteInDebug(itr_);
                itrDone_ = true;
            }
            return;
        default:
            return;
    }
}

void Tarn6Device::OnSystemReset(const vtarget::Tap&, bool asserted) {
    CoreLock::Hold hold(lock_);
    if (asserted) {
        inReset_ = true;
        inDebug_ = false;
        running_ = false;
        return;
    }
    if (!inReset_) return;
    inReset_ = false;
    ResetCore();
    running_ = true;
    if (Halting() && (dscrKept_ & 0x10000)) EnterDebug(Tarn6Entry::VectorCatch);
}

void Tarn6Device::OnPowerChange(const vtarget::Tap&, bool on) {
    CoreLock::Hold hold(lock_);
    inDebug_ = false;
    running_ = on;
    if (!on) return;
    dscrKept_ = 0;
    stickyAbort_ = restarted_ = false;
    hostFull_ = coreFull_ = tookInDebug_ = false;
    bvr_.fill(0);
    bcr_.fill(0);
    wvr_.fill(0);
    wcr_.fill(0);
    inReset_ = false;
    ResetCore();
}

// A real-time core is the clock thread's: the batch leaves its time to it.
void Tarn6Device::OnDriverCall(const vtarget::Tap&) {
    CoreLock::Hold hold(lock_);
    if (!options_.realTime) RunBudget();
    cpu_->ForgetFetch();  // the batch may change what the core fetches
}

// ---- Real time -----------------------------------------------------------------------------------

bool Tarn6Device::OnTimePasses(const vtarget::Tap&, std::chrono::steady_clock::time_point now) {
    const std::unique_lock<std::mutex> turn = lock_.ForClock();
    if (!turn.owns_lock()) return false;
    if (Resting()) {
        clock_.Skip(now);
        return false;
    }
    bool more = false;
    const uint64_t run = clock_.Take(now, CoreOptions::kSliceInstructions, &more);
    if (run != 0) RunFor(run);
    return more && running_ && !inDebug_;
}

bool Tarn6Device::AtRest(const vtarget::Tap&) {
    const std::unique_lock<std::mutex> turn = lock_.ForClock();
    if (!turn.owns_lock()) return false;  // a batch is about to change it
    return Resting();
}

void Tarn6Device::CatchUp() {
    if (!options_.realTime) return;
    const auto now = std::chrono::steady_clock::now();
    if (Resting()) {
        clock_.Skip(now);
        return;
    }
    bool more = false;
    RunFor(clock_.Take(now, UINT64_MAX, &more));
}

void Tarn6Device::RunUpToScan() {
    if (!options_.realTime) return;  // its budget comes with each driver call
    const auto now = std::chrono::steady_clock::now();
    if (Resting()) {
        clock_.Skip(now);
        return;
    }
    bool more = false;
    RunFor(clock_.Take(now, CoreOptions::kSliceInstructions, &more));
}

// Only a core without caches (whose lines a turn round the loop may change).
bool Tarn6Device::MayParkOnComms() const { return (control_ & (kControlDataCache | kControlInstructionCache)) == 0; }

void Tarn6Device::StatusRead(TarnCore& core, uint32_t status) {
    if (!inRun_ || !MayParkOnComms()) return;
    if (commsWait_.Read(core, status)) core.EndRun();
}

bool Tarn6Device::WaitingOnComms() const {
    return running_ && !inDebug_ && MayParkOnComms() && commsWait_.Waiting(CommsStatusForCore());
}

// The core fetched a branch to itself at its PC, with no batch since and no breakpoint unit that
// could match the fetch: each further turn fetches the same word (through the cache as memory)
// and changes nothing anyone can see.
bool Tarn6Device::Parked() const {
    // Memory as well as the fetch: a core whose caches are off fetches what memory holds now.
    uint32_t fetchedAt = 0, fetchedWord = 0;
    if (!cpu_->LastFetch(&fetchedAt, &fetchedWord) || fetchedAt != cpu_->Pc() || cpu_->Wren() ||
        !IsBranchToItself(fetchedWord) || !MemoryHoldsBranchToItself(*memory_, cpu_->Pc(), options_.bigEndian))
        return false;
    if (Halting())
        for (uint32_t u = 0; u < options_.breakpointUnits; ++u)
            if (bcr_[u] & 1) return false;
    return true;
}

// ---- Debug state -------------------------------------------------------------------------------

void Tarn6Device::ExecuteInDebug(uint32_t op) {
    // Revision 0 cannot write an SPSR in debug state: the instruction completes and changes nothing.
    if (options_.revision == 0 && IsMsrToSpsr(op)) return;
    const bool wren = cpu_->Wren();
    const uint32_t pc = cpu_->Pc();
    cpu_->SetDebugHooks(nullptr);
    bus_->debug = true;
    UpdateFetchWindow();
    cpu_->SetWren(false);
    cpu_->SetPc(wren ? pc - 4 : pc);  // r15 reads the halted PC + 8, or + 4 in Wren state
    const bool msr = IsMsrToCpsr(op);
    const bool userMsr = msr && cpu_->Mode() == TarnMode::User;
    if (userMsr) cpu_->SetCpsr((cpu_->Cpsr() & ~0x1Fu) | 0x1F);  // debug state may leave User mode
    const TarnException e = cpu_->ExecuteOpcode(op);
    if (userMsr && (op & (1u << 16)) == 0) cpu_->SetCpsr((cpu_->Cpsr() & ~0x1Fu) | 0x10);
    bool newWren = wren;
    if (msr && (op & (1u << 16)) != 0) newWren = (cpu_->Cpsr() & vtarget::cpsr::T) != 0;
    // The instruction ran in Tarn state: a CPSR read shows the core's own state bit.
    if (e == TarnException::None && IsMrsCpsr(op) && wren) {
        const unsigned rd = (op >> 12) & 15;
        cpu_->SetReg(rd, cpu_->Reg(rd) | vtarget::cpsr::T);
    }
    uint32_t newPc = pc;
    if (e != TarnException::None) {
        // The exception saved the CPSR as the core holds it in debug state, its state bit with it
        // (the instruction itself ran in Tarn state).
        if (wren) cpu_->SetSpsr(cpu_->Spsr() | vtarget::cpsr::T);
        newPc = cpu_->Pc();
        newWren = false;
    } else if (IsMovPc(op)) {
        newPc = cpu_->Reg(op & 15) & (newWren ? ~1u : ~3u);
    } else if (WritesPc(op)) {
        newPc = cpu_->Pc();
    }
    cpu_->SetWren(newWren);
    cpu_->SetPc(newPc);
    bus_->debug = false;
    UpdateFetchWindow();
}

// The restarted flag is cleared by a restart request and set when the core leaves debug state; a
// core that stops again soon after keeps it set, so the debugger sees that the restart happened.
void Tarn6Device::Restart() {
    restarted_ = false;
    if (!inDebug_) return;
    clock_.Skip(std::chrono::steady_clock::now());  // the halted time is not owed
    inDebug_ = false;
    running_ = true;
    restarted_ = true;
    tookInDebug_ = false;
    AttachHooks();
}

void Tarn6Device::EnterDebug(Tarn6Entry reason) {
    if (inReset_) return;
    commsWait_.Forget();
    inDebug_ = true;
    running_ = false;
    entry_ = reason;
}

void Tarn6Device::RunFor(uint64_t instructions) {
    if (!running_ || inReset_ || inDebug_ || instructions == 0 || WaitingOnComms()) return;
    pendingEntry_ = Tarn6Entry::Halt;
    inRun_ = true;
    const vtarget::TarnRunResult r = cpu_->Run(instructions);
    inRun_ = false;
    switch (r.stop) {
        case vtarget::TarnStop::Ended:  // the program waits on the comms channel from here
            return;
        case vtarget::TarnStop::HaltRequest:
            EnterDebug(pendingEntry_);
            return;
        case vtarget::TarnStop::FetchHook:
            EnterDebug(Tarn6Entry::Breakpoint);
            return;
        case vtarget::TarnStop::BreakpointInstruction:
            EnterDebug(Tarn6Entry::BreakpointInstruction);
            return;
        case vtarget::TarnStop::Watchpoint:
            EnterDebug(Tarn6Entry::Watchpoint);
            return;
        case vtarget::TarnStop::None:
            return;
    }
}

// ---- Debug events while running -----------------------------------------------------------------

void Tarn6Device::AttachHooks() {
    bool fetch = false, data = false;
    if (Halting()) {
        for (uint32_t u = 0; u < options_.breakpointUnits; ++u) fetch = fetch || (bcr_[u] & 1);
        for (uint32_t u = 0; u < options_.watchpointUnits; ++u) data = data || (wcr_[u] & 1);
    }
    cpu_->SetDebugHooks(this, fetch, data);
}

bool Tarn6Device::BeforeFetch(TarnCore& core, uint32_t address, bool wren) {
    if (!Halting()) return false;
    const bool user = core.Mode() == TarnMode::User;
    const uint32_t ignore = wren ? 1u : 3u;
    for (uint32_t u = 0; u < options_.breakpointUnits; ++u) {
        if (!(bcr_[u] & 1) || !PrivilegeMatches(bcr_[u], user)) continue;
        if (((address ^ bvr_[u]) & ~ignore) == 0) return true;
    }
    return false;
}

// Watchpoint control: bit 0 enable, bits 2-1 privilege, bit 3 stores, bit 4 loads.
bool Tarn6Device::OnDataAccess(TarnCore& core, uint32_t address, uint32_t, unsigned, bool write) {
    if (!Halting()) return false;
    const bool user = core.Mode() == TarnMode::User;
    for (uint32_t u = 0; u < options_.watchpointUnits; ++u) {
        const uint32_t c = wcr_[u];
        if (!(c & 1) || !PrivilegeMatches(c, user) || !(c & (write ? 0x8u : 0x10u))) continue;
        if (((address ^ wvr_[u]) & ~3u) == 0) return true;
    }
    return false;
}

bool Tarn6Device::OnBreakpointInstruction(TarnCore&, uint32_t, uint32_t) { return Halting(); }

void Tarn6Device::OnException(TarnCore& core, TarnException e) {
    if (e == TarnException::PrefetchAbort) {
        fsr_[1] = 0x8;
        far_[1] = core.Reg(14) - 4;
    }
    if (e == TarnException::None || !Halting()) return;
    const uint32_t bit = vtarget::VectorOffset(e) / 4;
    if ((dscrKept_ >> (16 + bit)) & 1) {
        pendingEntry_ = Tarn6Entry::VectorCatch;
        core.RequestHalt();
    }
}

// ---- Comms channel, core side -------------------------------------------------------------------

bool Tarn6Device::CoreReadsComms(uint32_t* word) {
    *word = hostWord_;
    const bool had = hostFull_;
    hostFull_ = false;
    if (bus_->debug) tookInDebug_ = true;
    return had;
}

bool Tarn6Device::CoreWritesComms(uint32_t word) {
    const bool free = !coreFull_;
    coreWord_ = word;
    coreFull_ = true;
    return free;
}

// ---- Board line ----------------------------------------------------------------------------------

std::unique_ptr<vtarget::Device> MakeTarn6(const vtarget::DeviceDescription& desc, vtarget::BoardError* error) {
    std::string e, name;
    Tarn6Options o;
    uint64_t revision = o.revision, budget = o.budget, bps = o.breakpointUnits, wps = o.watchpointUnits,
             cache = o.cacheType;
    if (!desc.params.GetString("profile", &name, true, &e) ||
        !desc.params.GetNumber("revision", 15, &revision, false, &e) ||
        !desc.params.GetNumber("budget", 100000000, &budget, false, &e) ||
        !desc.params.GetBool("big_endian", &o.bigEndian, false, &e) ||
        !desc.params.GetNumber("breakpoints", 16, &bps, false, &e) ||
        !desc.params.GetNumber("watchpoints", 15, &wps, false, &e) ||
        !desc.params.GetNumber("cache_type", 0xFFFFFFFF, &cache, false, &e) ||
        !desc.params.GetBool("caches", &o.cachesOn, false, &e) || !desc.params.CheckAllUsed("a core device line", &e))
        return DeviceFailure(error, desc.line, e);
    const coreprofiles::CoreProfile* profile = coreprofiles::FindCoreProfile(name);
    if (!profile || profile->header.family != 'A')
        return DeviceFailure(error, desc.line, "'" + name + "' is not a Tarn6 core profile");
    if (bps < 2) return DeviceFailure(error, desc.line, "a Tarn6 core has at least 2 breakpoint units");
    const vtarget::TapConfig& tap = *desc.tap;
    if (tap.irLength != 4 || !tap.hasScanN || tap.scanNInstruction != Tarn6Device::kScanN ||
        tap.scanChainSelectLength != Tarn6Device::kSelectLength || !tap.hasIdcode ||
        tap.idcodeInstruction != Tarn6Device::kIdcode)
        return DeviceFailure(error, desc.line, "the tap of a Tarn6 core needs irlen=4 scan_n=2 scsr=5 idcode_ir=14");
    o.revision = static_cast<uint32_t>(revision);
    o.realTime = !desc.params.Has("budget");
    o.budget = budget;
    o.breakpointUnits = static_cast<uint32_t>(bps);
    o.watchpointUnits = static_cast<uint32_t>(wps);
    o.cacheType = static_cast<uint32_t>(cache);

    std::unique_ptr<vtarget::MemoryMap> memory = ReadCoreMemory(desc, o.bigEndian, error);
    if (!memory) return nullptr;
    return std::make_unique<Tarn6Device>(std::move(memory), o);
}

}  // namespace vcores
