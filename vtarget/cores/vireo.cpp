#include "vtarget/cores/vireo.h"

#include <algorithm>
#include <bit>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vtarget/cores/core_memory.h"

namespace vcores {

using vtarget::DataRegister;
using vtarget::TarnCore;
using vtarget::TarnException;

namespace {

constexpr uint32_t kDebugCpsr = 0xD3;  // Supervisor, IRQ and FIQ masked, Tarn state
constexpr uint32_t kProcessIdLimit = 0x02000000;
constexpr uint32_t kFaultExternal = 0x8;
constexpr uint32_t kCommsRxFull = 1u << 31;
constexpr uint32_t kCommsInDebug = 1u << 30;
constexpr uint32_t kCommsTxFull = 1u << 28;

// Where a register of coprocessor 15 is kept: CRn, CRm and opcode 2 (4, 4 and 3 bits) side by side.
constexpr uint32_t Key(unsigned crn, unsigned crm, unsigned opc2) { return (crn << 7) | (crm << 3) | opc2; }
constexpr uint32_t kCp15Keys = 1u << 11;

// The DCSR vector-trap bit of an exception (0: not trappable).
uint32_t TrapBit(TarnException e) {
    switch (e) {
        case TarnException::Undefined:
            return 1u << 17;
        case TarnException::SoftwareInterrupt:
            return 1u << 18;
        case TarnException::PrefetchAbort:
            return 1u << 19;
        case TarnException::DataAbort:
            return 1u << 20;
        case TarnException::Irq:
            return 1u << 22;
        case TarnException::Fiq:
            return 1u << 23;
        default:
            return 0;
    }
}

}  // namespace

// ---- Coprocessor 15 ------------------------------------------------------------------------------

class VireoCoreDevice::Cp15 : public vtarget::TarnCoprocessor {
public:
    static constexpr uint32_t kCacheType = 0x0A152152;
    static constexpr uint32_t kHighVectors = 1u << 13;

    Cp15(VireoCoreDevice& d, uint32_t id) : d_(d), id_(id) {}

    uint32_t Get(unsigned crn, unsigned crm, unsigned opc2) const { return regs_[Key(crn, crm, opc2)]; }
    void Set(unsigned crn, unsigned crm, unsigned opc2, uint32_t v) { regs_[Key(crn, crm, opc2)] = v; }
    uint32_t ProcessId() const { return Get(13, 0, 0); }
    uint32_t Remap(uint32_t a) const { return a < kProcessIdLimit ? a | ProcessId() : a; }
    void Reset() {
        regs_.fill(0);
        d_.cpu_->SetHighVectors(false);
    }

    bool Read(unsigned crn, unsigned crm, unsigned opc2, uint32_t& v) const {
        if (crn == 0 && crm == 0 && opc2 <= 1) {
            v = opc2 == 0 ? id_ : kCacheType;
            return true;
        }
        if (!Readable(crn, crm, opc2)) return false;
        v = Get(crn, crm, opc2);
        return true;
    }

    bool Write(unsigned crn, unsigned crm, unsigned opc2, uint32_t v) {
        if (crn == 7 && crm == 5 && opc2 == 0) ++d_.instructionCacheFlushes_;
        if (crn == 7 || crn == 8) return true;  // cache and TLB operations: nothing kept
        if (!Readable(crn, crm, opc2)) return false;
        if (crn == 13) v &= 0xFE000000;
        if (crn == 15) v &= 0x3FFF;
        Set(crn, crm, opc2, v);
        if (crn == 1 && opc2 == 0) d_.cpu_->SetHighVectors((v & kHighVectors) != 0);
        if (crn == 13) d_.UpdateFetchWindow();  // the process ID moves the fetches below its limit
        if (crn == 14) d_.UpdateObservation();
        return true;
    }

    bool Mrc(TarnCore&, uint32_t instr, uint32_t& value) override {
        using F = vtarget::CoprocFields;
        return F::Opc1(instr) == 0 && Read(F::CRn(instr), F::CRm(instr), F::Opc2(instr), value);
    }
    bool Mcr(TarnCore&, uint32_t instr, uint32_t value) override {
        using F = vtarget::CoprocFields;
        return F::Opc1(instr) == 0 && Write(F::CRn(instr), F::CRm(instr), F::Opc2(instr), value);
    }

private:
    static bool Readable(unsigned crn, unsigned crm, unsigned opc2) {
        switch (crn) {
            case 1:
                return crm == 0 && opc2 <= 1;
            case 2:
            case 3:
            case 5:
            case 6:
            case 13:
                return crm == 0 && opc2 == 0;
            case 9:
            case 10:
                return true;
            case 14:
                return opc2 == 0 && (crm == 0 || crm == 3 || crm == 4 || crm == 8 || crm == 9);
            case 15:
                return crm == 1 && opc2 == 0;
            default:
                return false;
        }
    }

    VireoCoreDevice& d_;
    uint32_t id_;
    std::array<uint32_t, kCp15Keys> regs_{};  // what is not kept reads 0
};

// ---- The core's buses: instruction fetches see the mini cache; aborts in debug state stick ----

// The instruction fetches: the held word of a stalled instruction, else the mini cache, else
// memory (a fetch that finds neither is a prefetch abort).
class VireoCoreDevice::FetchBus : public vtarget::BusDevice {
public:
    explicit FetchBus(VireoCoreDevice& d) : d_(d) {}

    bool Read(uint32_t a, unsigned size, uint32_t& v) override {
        const Stalled held = std::exchange(d_.stalled_, Stalled{});
        if (held.valid && held.address == a && size == 4) {
            v = held.instruction;
            return true;
        }
        return d_.FetchOverlay(a, size, v) || d_.memory_->Read(d_.cp15_->Remap(a), size, v);
    }
    bool Write(uint32_t, unsigned, uint32_t) override { return false; }  // fetches only read

private:
    VireoCoreDevice& d_;
};

// The data accesses.
class VireoCoreDevice::Bus : public vtarget::BusDevice {
public:
    explicit Bus(VireoCoreDevice& d) : d_(d) {}

    bool Read(uint32_t a, unsigned size, uint32_t& v) override {
        if (d_.memory_->Read(d_.cp15_->Remap(a), size, v)) return true;
        v = 0;
        return Aborted(a);
    }
    bool Write(uint32_t a, unsigned size, uint32_t v) override {
        if (d_.memory_->Write(d_.cp15_->Remap(a), size, v)) return true;
        return Aborted(a);
    }

private:
    // The fault is recorded in CP15 (status and address) in and outside debug state. In debug
    // state the access then completes and the sticky abort bit records it; outside it the core
    // takes the data abort.
    bool Aborted(uint32_t a) {
        d_.cp15_->Set(5, 0, 0, kFaultExternal);
        d_.cp15_->Set(6, 0, 0, a);
        if (!d_.inDebug_) return false;
        d_.dcsr_ |= kDcsrStickyAbort;
        return true;
    }

    VireoCoreDevice& d_;
};

// ---- Coprocessor 14: the handler's view of the debug logic ---------------------------------------

class VireoCoreDevice::Cp14 : public vtarget::TarnCoprocessor {
public:
    explicit Cp14(VireoCoreDevice& d) : d_(d) {}

    bool Mrc(TarnCore& core, uint32_t instr, uint32_t& value) override {
        if (!Plain(instr)) return false;
        switch (vtarget::CoprocFields::CRn(instr)) {
            case 0:
                value = d_.counterControl_;
                return true;
            case 9:
                if (!d_.rxFull_) return Wait(core, instr);
                value = d_.rx_;
                d_.rxFull_ = false;
                return true;
            case 10:
                value = d_.dcsr_;
                return true;
            case 11:
                value = d_.link_;
                return true;
            case 4:
                value = d_.debugSpsr_;
                return true;
            case 5:
                value = d_.scratch_;
                return true;
            case 6:
                value = d_.ReadTraceByte();
                return true;
            case 12:
            case 13:
                value = d_.checkpoint_[vtarget::CoprocFields::CRn(instr) - 12];
                return true;
            case 14:
                value = Status(core);
                return true;
            default:
                return false;
        }
    }

    bool Mcr(TarnCore& core, uint32_t instr, uint32_t value) override {
        if (!Plain(instr)) return false;
        switch (vtarget::CoprocFields::CRn(instr)) {
            case 0:
                d_.counterControl_ = value;
                return true;
            case 8:
                if (d_.txFull_) return Wait(core, instr);
                d_.tx_ = value;
                d_.txFull_ = true;
                return true;
            case 10:
                d_.dcsr_ = value;
                d_.UpdateObservation();
                return true;
            case 11:
                d_.link_ = value;
                return true;
            case 4:
                d_.debugSpsr_ = value;
                return true;
            case 5:
                d_.scratch_ = value;
                return true;
            case 6:
                d_.ClearTrace();
                return true;
            case 12:
            case 13:
                d_.checkpoint_[vtarget::CoprocFields::CRn(instr) - 12] = value;
                return true;
            case 15:
                d_.LeaveDebug();
                return true;
            default:
                return false;
        }
    }

private:
    static bool Plain(uint32_t instr) {
        using F = vtarget::CoprocFields;
        return F::Opc1(instr) == 0 && F::CRm(instr) == 0 && F::Opc2(instr) == 0;
    }
    // A transfer the comms register cannot take yet does not complete: the core stays at the
    // instruction (it runs again with the next budget) and its budget ends. The stalled
    // instruction is held, not fetched again: the cache it came from may change meanwhile.
    bool Wait(TarnCore& core, uint32_t instr) {
        d_.refetch_ = true;  // the same instruction again: no branch of the program
        d_.stalled_ = VireoCoreDevice::Stalled{true, core.InstructionAddress(), instr};
        core.SetPc(core.InstructionAddress());
        core.RequestHalt();
        return true;
    }
    // The comms status; reading the same status twice with no debugger access in between ends
    // the core's budget (the code is waiting for the debugger).
    uint32_t Status(TarnCore& core) {
        const uint32_t s = d_.CommsStatus();
        if (d_.statusReadAt_ == d_.debuggerAccesses_ && s == d_.lastStatus_) core.RequestHalt();
        d_.statusReadAt_ = d_.debuggerAccesses_;
        d_.lastStatus_ = s;
        return s;
    }

    VireoCoreDevice& d_;
};

// ---- Construction ----------------------------------------------------------------------------

VireoCoreDevice::VireoCoreDevice(std::unique_ptr<vtarget::MemoryMap> memory, const VireoOptions& options)
    : options_(options), memory_(std::move(memory)) {
    bus_ = std::make_unique<Bus>(*this);
    coreView_ = std::make_unique<vtarget::MemoryMap>(false);
    coreView_->AddDevice(0, 0x80000000u, bus_.get());
    coreView_->AddDevice(0x80000000u, 0x80000000u, bus_.get());
    fetchBus_ = std::make_unique<FetchBus>(*this);
    fetchView_ = std::make_unique<vtarget::MemoryMap>(false);
    fetchView_->AddDevice(0, 0x80000000u, fetchBus_.get());
    fetchView_->AddDevice(0x80000000u, 0x80000000u, fetchBus_.get());
    cpu_ = std::make_unique<TarnCore>(*coreView_, vtarget::TarnArch::Extended);
    cpu_->SetFetchMemory(fetchView_.get());
    cp14_ = std::make_unique<Cp14>(*this);
    cp15_ = std::make_unique<Cp15>(*this, options.cp15Id);
    cpu_->AttachCoprocessor(14, cp14_.get());
    cpu_->AttachCoprocessor(15, cp15_.get());
    cpu_->Reset();
    cpu_->SetDebugHooks(this, true, false);
    UpdateObservation();
}

VireoCoreDevice::~VireoCoreDevice() = default;

namespace {
constexpr uint32_t MiniSetOf(uint32_t address) {
    return (address / VireoCoreDevice::kLineBytes) % VireoCoreDevice::kMiniSets;
}
}  // namespace

const VireoCoreDevice::Line* VireoCoreDevice::MiniCacheLine(uint32_t address) const {
    const uint32_t line = address & ~(kLineBytes - 1);
    for (const MiniWay& w : miniCache_[MiniSetOf(line)].ways)
        if (w.valid && w.address == line) return &w.words;
    return nullptr;
}

size_t VireoCoreDevice::MiniCacheLines() const {
    size_t n = 0;
    for (const MiniSet& set : miniCache_)
        for (const MiniWay& w : set.ways) n += w.valid ? 1 : 0;
    return n;
}

void VireoCoreDevice::LoadMiniLine(uint32_t address, const Line& words) {
    MiniSet& set = miniCache_[MiniSetOf(address)];
    for (MiniWay& w : set.ways) {
        if (w.valid && w.address == address) {
            w.words = words;
            return;
        }
    }
    unsigned way = set.victim;
    for (unsigned i = 0; i < kMiniWays; ++i) {
        if (!set.ways[i].valid) {
            way = i;
            break;
        }
    }
    set.ways[way] = MiniWay{true, address, words};
    set.victim = (way + 1) % kMiniWays;
}

uint32_t VireoCoreDevice::Cp15Register(unsigned crn, unsigned crm, unsigned opc2) const {
    uint32_t v = 0;
    cp15_->Read(crn, crm, opc2, v);
    return v;
}

uint32_t VireoCoreDevice::CommsStatus() const {
    return (rxFull_ ? kCommsRxFull : 0) | (inDebug_ ? kCommsInDebug : 0) | (txFull_ ? kCommsTxFull : 0);
}

bool VireoCoreDevice::FetchOverlay(uint32_t address, unsigned size, uint32_t& value) {
    const Line* line = MiniCacheLine(address);
    if (!line) return false;
    const uint32_t word = (*line)[(address >> 2) & 7];
    value = size == 4 ? word : (address & 2) ? word >> 16 : word & 0xFFFF;
    return true;
}

// The fetch hook is wanted while a fetch may do more than fetch: a debug entry waits for it, the
// trace buffer follows the flow (or has yet to see a fetch after tracing stopped), or an
// instruction breakpoint unit is on. The data hook while a data breakpoint unit is on.
void VireoCoreDevice::UpdateObservation() {
    const bool events = DebugEventsOn();
    const bool instructionUnits = ((cp15_->Get(14, 8, 0) | cp15_->Get(14, 9, 0)) & 1) != 0;
    const bool dataUnits = (cp15_->Get(14, 4, 0) & 0xF) != 0;
    const bool fetch = pendingEntry_ || TraceActive() || haveLastFetch_ || (events && instructionUnits);
    cpu_->SetHookObservation(fetch, dataUnits && events);
}

// Without a process ID the core's data accesses reach memory straight (an access that aborts is
// outside it). Its fetches do over the span around the PC that no mini-cache line overlays, while
// no stalled instruction waits to be fetched from the pipeline.
void VireoCoreDevice::UpdateFetchWindow() {
    const bool moved = cp15_->ProcessId() != 0;
    coreView_->BorrowFastRegion(moved ? nullptr : memory_.get());
    if (stalled_.valid || moved) {
        cpu_->SetFetchWindow(nullptr, 0, 0);
        return;
    }
    const uint64_t pc = cpu_->Pc();
    uint64_t lo = 0, hi = uint64_t{1} << 32;
    for (const MiniSet& set : miniCache_) {
        for (const MiniWay& w : set.ways) {
            if (!w.valid) continue;
            const uint64_t end = uint64_t{w.address} + kLineBytes;
            if (end <= pc) {
                lo = std::max(lo, end);
            } else if (w.address > pc) {
                hi = std::min<uint64_t>(hi, w.address);
            } else {  // the PC is in a cached line
                cpu_->SetFetchWindow(nullptr, 0, 0);
                return;
            }
        }
    }
    cpu_->SetFetchWindow(memory_.get(), static_cast<uint32_t>(lo),
                         static_cast<uint32_t>(std::min<uint64_t>(hi - lo, UINT32_MAX)));
}

// ---- TAP side ----------------------------------------------------------------------------------

DataRegister* VireoCoreDevice::SelectDataRegister(const vtarget::Tap&, uint64_t instruction, uint32_t) {
    if (instruction == options_.ir.dcsr) return &dcsrReg_;
    if (instruction == options_.ir.dbgrx) return &rxReg_;
    if (instruction == options_.ir.dbgtx) return &txReg_;
    if (instruction == options_.ir.ldic) return &ldicReg_;
    return nullptr;
}

void VireoCoreDevice::OnCaptureDR(const vtarget::Tap&, DataRegister& reg) {
    CoreLock::Hold hold(lock_);
    if (&reg == &ldicReg_) {
        reg.Clear();
        return;
    }
    if (&reg != &dcsrReg_ && &reg != &rxReg_ && &reg != &txReg_) return;
    DebuggerTouched();
    RunSlice(options_.scanBudget);
    reg.Clear();
    if (&reg == &dcsrReg_) {
        reg.Write(uint64_t{dcsr_} << 3, 0, 36);
    } else if (&reg == &rxReg_) {
        reg.SetBit(0, rxFull_);
    } else {
        reg.Write((uint64_t{tx_} << 3) | (txFull_ ? 1 : 0), 0, 36);
        txCaptured_ = txFull_;
    }
}

void VireoCoreDevice::OnUpdateDR(const vtarget::Tap&, DataRegister& reg) {
    CoreLock::Hold hold(lock_);
    if (&reg == &dcsrReg_) {
        UpdateDcsr(reg);
    } else if (&reg == &rxReg_) {
        const uint64_t v = reg.Read(0, 36);
        if ((v >> 35) & 1) {
            if (rxFull_) {
                ++droppedRx_;
            } else {
                rx_ = static_cast<uint32_t>(v >> 3);
                rxFull_ = true;
            }
        } else if (v & 2) {
            rxFull_ = false;
        }
    } else if (&reg == &txReg_) {
        if (txCaptured_) txFull_ = false;
        txCaptured_ = false;
    } else if (&reg == &ldicReg_) {
        UpdateLdic(reg);
        return;
    } else {
        return;
    }
    DebuggerTouched();
}

void VireoCoreDevice::UpdateDcsr(const DataRegister& reg) {
    const uint64_t v = reg.Read(0, 36);
    const bool breakRequest = (v & 4) != 0;
    // A core in real time stops where the request finds it: it first runs, as it was, the time due
    // up to now.
    if (breakRequest && options_.realTime) RunTimeDue(std::chrono::steady_clock::now(), UINT64_MAX);
    hold_ = (v & 2) != 0;
    const uint32_t value = static_cast<uint32_t>(v >> 3);
    dcsr_ = (dcsr_ & ~kDcsrDebuggerWritable) | (value & kDcsrDebuggerWritable);
    if (inReset_ && !srst_ && !hold_) LeaveReset();
    if (breakRequest && !inReset_ && DebugEventsOn()) pendingEntry_ = Entry::BreakRequest;
    UpdateObservation();
}

void VireoCoreDevice::UpdateLdic(const DataRegister& reg) {
    const uint64_t v = reg.Read(0, 33);
    if (loadCount_ > 0) {
        const auto word = static_cast<uint32_t>(v);
        const bool parity = ((v >> 32) & 1) != 0;
        if ((std::popcount(word) & 1) != static_cast<int>(parity)) {
            loadParityOk_ = false;
            ++parityErrors_;
        }
        loadLine_[8 - loadCount_] = word;
        if (--loadCount_ == 0 && loadParityOk_) LoadMiniLine(loadAddress_, loadLine_);
        return;
    }
    const auto address = static_cast<uint32_t>((v >> 6) << 5);
    switch (v & 7) {
        case 0:
            ++mainInvalidations_;
            break;
        case 1:
            ClearMiniCache();
            break;
        case 3:
            loadAddress_ = address;
            loadCount_ = 8;
            loadParityOk_ = true;
            break;
        default:
            break;
    }
}

void VireoCoreDevice::OnTapReset(const vtarget::Tap&) {
    CoreLock::Hold hold(lock_);
    hold_ = false;
    loadCount_ = 0;
    if (inReset_ && !srst_) LeaveReset();
}

void VireoCoreDevice::OnSystemReset(const vtarget::Tap&, bool asserted) {
    CoreLock::Hold hold(lock_);
    srst_ = asserted;
    if (asserted) {
        stalled_ = {};
        rxFull_ = txFull_ = txCaptured_ = false;  // the reset empties both comms registers
        inReset_ = true;
        inDebug_ = false;
        pendingEntry_.reset();
        return;
    }
    if (inReset_ && !hold_) LeaveReset();
}

void VireoCoreDevice::OnPowerChange(const vtarget::Tap&, bool on) {
    CoreLock::Hold hold(lock_);
    if (!on) {
        inReset_ = true;
        inDebug_ = false;
        return;
    }
    dcsr_ = 0;
    hold_ = false;
    ClearMiniCache();
    loadCount_ = 0;
    rxFull_ = txFull_ = txCaptured_ = false;
    counterControl_ = link_ = debugSpsr_ = scratch_ = 0;
    checkpoint_ = {};
    ClearTrace();
    inReset_ = true;
    if (!srst_) LeaveReset();
}

// A real-time core is the clock thread's: the batch leaves its time to it.
void VireoCoreDevice::OnDriverCall(const vtarget::Tap&) {
    CoreLock::Hold hold(lock_);
    if (!options_.realTime) RunSlice(options_.budget);
    cpu_->ForgetFetch();  // the batch may change what the core fetches
}

bool VireoCoreDevice::OnTimePasses(const vtarget::Tap&, std::chrono::steady_clock::time_point now) {
    const std::unique_lock<std::mutex> turn = lock_.ForClock();
    return turn.owns_lock() && RunTimeDue(now, CoreOptions::kSliceInstructions);
}

bool VireoCoreDevice::AtRest(const vtarget::Tap&) {
    const std::unique_lock<std::mutex> turn = lock_.ForClock();
    return turn.owns_lock() && (inReset_ || Parked());  // without the lock a batch is about to change it
}

// Runs at most `most` instructions of the time due up to `now`; true when more is due.
bool VireoCoreDevice::RunTimeDue(std::chrono::steady_clock::time_point now, uint64_t most) {
    if (inReset_ || Parked()) {
        clock_.Skip(now);
        return false;
    }
    bool more = false;
    const uint64_t run = clock_.Take(now, most, &more);
    // A core that waits for the debugger ends its slice early; its time passes all the same.
    if (run != 0) RunSlice(run);
    return more && !inReset_;
}

// The core fetched a branch to itself at its PC (the held word of a stalled instruction is no
// fetch), with no batch since, no debug entry pending and no trace: each further turn fetches the
// same word and changes nothing anyone can see.
bool VireoCoreDevice::Parked() const {
    uint32_t fetchedAt = 0, fetchedWord = 0;
    if (!cpu_->LastFetch(&fetchedAt, &fetchedWord) || fetchedAt != cpu_->Pc() || cpu_->Wren() ||
        !IsBranchToItself(fetchedWord))
        return false;
    // Memory as well as the fetch: a fetch outside the caches reads what memory holds now.
    if (!MemoryHoldsBranchToItself(*memory_, cp15_->Remap(cpu_->Pc()), false)) return false;
    return !pendingEntry_ && !stalled_.valid && (inDebug_ || (dcsr_ & kDcsrTraceEnable) == 0);
}

// ---- Reset, debug state and running ------------------------------------------------------------

void VireoCoreDevice::LeaveReset() {
    inReset_ = false;
    inDebug_ = false;
    pendingEntry_.reset();
    cpu_->SetDebugHooks(nullptr);
    cp15_->Reset();
    cpu_->Reset();
    cpu_->SetDebugHooks(this, true, false);
    if ((dcsr_ & kDcsrHaltMode) && (dcsr_ & kDcsrTrapReset)) EnterDebug(Entry::Reset);
    UpdateObservation();
}

void VireoCoreDevice::EnterDebug(Entry how) {
    pendingEntry_.reset();
    link_ = cpu_->Pc() + 4;
    debugSpsr_ = cpu_->Cpsr();
    dcsr_ = (dcsr_ & ~kDcsrEntryMask) | (static_cast<uint32_t>(how) << 2);
    inDebug_ = true;
    traceReads_ = 0;  // the handler reads from the newest byte
    cpu_->SetCpsr(kDebugCpsr);
    cpu_->SetPc(cpu_->VectorBase());
    UpdateObservation();
}

void VireoCoreDevice::LeaveDebug() {
    inDebug_ = false;
    haveLastFetch_ = false;  // the jump back to the program is no branch of it
    cpu_->SetCpsr(debugSpsr_);
    cpu_->SetPc(link_);
    UpdateObservation();
    UpdateFetchWindow();
}

void VireoCoreDevice::RunSlice(uint64_t budget) {
    uint64_t left = budget;
    while (left > 0 && !inReset_) {
        UpdateFetchWindow();
        const vtarget::TarnRunResult r = cpu_->Run(left);
        left -= std::min(left, std::max<uint64_t>(r.executed, 1));
        switch (r.stop) {
            case vtarget::TarnStop::None:
            case vtarget::TarnStop::Ended:
            case vtarget::TarnStop::HaltRequest:  // waiting for the debugger
                return;
            case vtarget::TarnStop::FetchHook:
                if (pendingEntry_) EnterDebug(*pendingEntry_);
                break;
            case vtarget::TarnStop::BreakpointInstruction:
                EnterDebug(Entry::BreakInstruction);
                break;
            case vtarget::TarnStop::Watchpoint:
                EnterDebug(Entry::DataBreakpoint);
                break;
        }
    }
}

bool VireoCoreDevice::BeforeFetch(TarnCore&, uint32_t address, bool wren) {
    if (pendingEntry_) return true;
    TraceFetch(address, wren);
    if (DebugEventsOn()) {
        const uint32_t a = cp15_->Remap(address);
        for (unsigned crm : {8u, 9u}) {
            const uint32_t unit = cp15_->Get(14, crm, 0);
            if ((unit & 1) && ((unit ^ a) & ~1u) == 0) {
                pendingEntry_ = Entry::InstructionBreakpoint;
                return true;
            }
        }
    }
    return false;
}

bool VireoCoreDevice::OnDataAccess(TarnCore&, uint32_t address, uint32_t, unsigned, bool write) {
    if (!DebugEventsOn()) return false;
    const uint32_t control = cp15_->Get(14, 4, 0);
    const uint32_t a = cp15_->Remap(address);
    for (unsigned u = 0; u < 2; ++u) {
        const uint32_t kind = (control >> (2 * u)) & 3;
        const uint32_t unit = cp15_->Get(14, u == 0 ? 0 : 3, 0);
        if (kind == 0 || ((unit ^ a) & ~3u) != 0) continue;
        if (kind == 2 || (kind == 1) == write) return true;
    }
    return false;
}

bool VireoCoreDevice::OnBreakpointInstruction(TarnCore&, uint32_t, uint32_t) { return DebugEventsOn(); }

void VireoCoreDevice::OnException(TarnCore& core, TarnException e) {
    if (DebugEventsOn() && (dcsr_ & TrapBit(e))) {
        pendingEntry_ = Entry::VectorTrap;
        UpdateObservation();  // the next fetch enters debug state
    }
    if (!TraceActive()) return;
    TraceByte(static_cast<uint8_t>(kTraceException + ((core.Pc() & 0x1C) >> 2)));
    lastFetch_ = core.Pc() - 4;  // the fetch at the vector (Tarn state) follows on from here
    haveLastFetch_ = true;
}

// ---- Trace buffer ------------------------------------------------------------------------------

void VireoCoreDevice::TraceByte(uint8_t byte) {
    if ((dcsr_ & kDcsrTraceFillOnce) && traceWritten_ >= kTraceBytes) return;
    trace_[traceNext_] = byte;
    traceNext_ = (traceNext_ + 1) % kTraceBytes;
    traceWritten_ = std::min(traceWritten_ + 1, kTraceBytes);
}

// A fetch that does not follow the previous instruction is a taken branch (a branch to itself
// too); an instruction that waited at the comms registers and runs again is none.
void VireoCoreDevice::TraceFetch(uint32_t address, bool wren) {
    const bool again = std::exchange(refetch_, false);
    if (!TraceActive()) {
        if (std::exchange(haveLastFetch_, false)) UpdateObservation();
        return;
    }
    const bool branch = haveLastFetch_ && !again && address != lastFetch_ + (wren ? 2u : 4u);
    lastFetch_ = address;
    haveLastFetch_ = true;
    if (!branch) return;
    TraceByte(kTraceBranch);
    for (int shift = 24; shift >= 0; shift -= 8) TraceByte(static_cast<uint8_t>(address >> shift));
}

uint8_t VireoCoreDevice::ReadTraceByte() {
    const uint32_t back = traceReads_ % kTraceBytes;
    traceReads_ = back + 1;
    return trace_[(traceNext_ + kTraceBytes - 1 - back) % kTraceBytes];
}

void VireoCoreDevice::ClearTrace() {
    trace_.fill(0);
    traceNext_ = traceWritten_ = traceReads_ = 0;
}

std::vector<uint8_t> VireoCoreDevice::TraceBytes() const {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < traceWritten_; ++i)
        bytes.push_back(trace_[(traceNext_ + kTraceBytes - traceWritten_ + i) % kTraceBytes]);
    return bytes;
}

// ---- Board ---------------------------------------------------------------------------------------

std::unique_ptr<vtarget::Device> MakeVireo(const vtarget::DeviceDescription& desc, vtarget::BoardError* error) {
    const vtarget::TapConfig& tap = *desc.tap;
    if (tap.irLength != VireoCoreDevice::kIrLength)
        return DeviceFailure(error, desc.line, "the tap's IR length must be 5 for a Vireo core");
    if (!tap.hasIdcode) return DeviceFailure(error, desc.line, "the tap needs an idcode for a Vireo core");
    VireoOptions o;
    std::string e;
    uint64_t cp15Id = o.cp15Id;
    const uint64_t maxIr = 30;
    o.realTime = !desc.params.Has("budget");
    if (!desc.params.GetNumber("budget", 100000000, &o.budget, false, &e) ||
        !desc.params.GetNumber("scan_budget", 1000000, &o.scanBudget, false, &e) ||
        !desc.params.GetNumber("dcsr", maxIr, &o.ir.dcsr, false, &e) ||
        !desc.params.GetNumber("dbgrx", maxIr, &o.ir.dbgrx, false, &e) ||
        !desc.params.GetNumber("dbgtx", maxIr, &o.ir.dbgtx, false, &e) ||
        !desc.params.GetNumber("ldic", maxIr, &o.ir.ldic, false, &e) ||
        !desc.params.GetNumber("trace", maxIr, &o.ir.trace, false, &e) ||
        !desc.params.GetNumber("cp15_id", 0xFFFFFFFF, &cp15Id, false, &e) ||
        !desc.params.CheckAllUsed("a Vireo device line", &e))
        return DeviceFailure(error, desc.line, e);
    o.cp15Id = static_cast<uint32_t>(cp15Id);
    const std::set<uint64_t> distinct = {o.ir.dcsr, o.ir.dbgrx, o.ir.dbgtx,
                                         o.ir.ldic, o.ir.trace, tap.idcodeInstruction};
    if (distinct.size() != 6)
        return DeviceFailure(error, desc.line, "the Vireo instructions and the tap's idcode_ir must all differ");
    auto memory = ReadCoreMemory(desc, false, error);
    if (!memory) return nullptr;
    return std::make_unique<VireoCoreDevice>(std::move(memory), o);
}

}  // namespace vcores
