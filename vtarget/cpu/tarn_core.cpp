/*
 * Runs the Tarn core: it fetches instructions, passes them to the Tarn or Wren executor, and
 * provides the register banking, exception entry, memory transfers and coprocessor accesses they
 * need. Run sets r_[15] to the value instructions see as the PC and advances pc_ before executing,
 * so a branch only has to overwrite pc_. SwitchMode keeps r_ as the current mode's view and parks
 * the other copies in bank arrays. Interrupt lines, halt requests and the fetch hook are folded
 * into attention_, tested before each instruction, while stopAfter_ ends a run once the current
 * instruction is over.
 */
#include "vtarget/cpu/tarn_core.h"

#include <algorithm>
#include <bit>

#include "vtarget/cpu/alu.h"

namespace vtarget {

using alu::AddWithCarry;
using alu::Ror;

// ---------------------------------------------------------------------------------------------
// Default attachment behaviour: refuse everything / observe nothing.

bool TarnCoprocessor::Cdp(TarnCore&, uint32_t) { return false; }
bool TarnCoprocessor::Mcr(TarnCore&, uint32_t, uint32_t) { return false; }
bool TarnCoprocessor::Mrc(TarnCore&, uint32_t, uint32_t&) { return false; }
bool TarnCoprocessor::Mcrr(TarnCore&, uint32_t, uint32_t, uint32_t) { return false; }
bool TarnCoprocessor::Mrrc(TarnCore&, uint32_t, uint32_t&, uint32_t&) { return false; }
// A count of zero makes CoprocMemory raise an undefined instruction, so the default word transfers
// are not reached unless the count method is overridden.
unsigned TarnCoprocessor::LoadCount(TarnCore&, uint32_t) { return 0; }
void TarnCoprocessor::LoadWord(TarnCore&, uint32_t, unsigned, uint32_t) {}
unsigned TarnCoprocessor::StoreCount(TarnCore&, uint32_t) { return 0; }
uint32_t TarnCoprocessor::StoreWord(TarnCore&, uint32_t, unsigned) { return 0; }

bool TarnDebugHooks::BeforeFetch(TarnCore&, uint32_t, bool) { return false; }
bool TarnDebugHooks::OnDataAccess(TarnCore&, uint32_t, uint32_t, unsigned, bool) { return false; }
bool TarnDebugHooks::OnAbortedDataAccess(TarnCore&, uint32_t, unsigned, bool) { return false; }
bool TarnDebugHooks::OnBreakpointInstruction(TarnCore&, uint32_t, uint32_t) { return false; }
void TarnDebugHooks::OnException(TarnCore&, TarnException) {}

// ---------------------------------------------------------------------------------------------
// Modes and registers

bool IsValidMode(uint32_t m) {
    // Only the low five bits are looked at, so a whole status word may be passed.
    switch (m & 0x1F) {
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x17:
        case 0x1B:
        case 0x1F:
            return true;
        default:
            return false;
    }
}

const char* ModeName(TarnMode m) {
    switch (m) {
        case TarnMode::User:
            return "User";
        case TarnMode::Fiq:
            return "FIQ";
        case TarnMode::Irq:
            return "IRQ";
        case TarnMode::Supervisor:
            return "Supervisor";
        case TarnMode::Abort:
            return "Abort";
        case TarnMode::Undefined:
            return "Undefined";
        case TarnMode::System:
            return "System";
    }
    return "?";
}

// User and System share one bank, so moving between them swaps no registers. An unlisted mode
// number gives -1, which callers must check before indexing a bank array.
int TarnCore::BankOf(uint32_t mode) {
    switch (mode & 0x1F) {
        case 0x10:
        case 0x1F:
            return kUsr;
        case 0x11:
            return kFiq;
        case 0x12:
            return kIrq;
        case 0x13:
            return kSvc;
        case 0x17:
            return kAbt;
        case 0x1B:
            return kUnd;
        default:
            return -1;
    }
}

TarnCore::TarnCore(MemoryMap& memory, TarnArch arch) : mem_(memory), arch_(arch) { Reset(); }

void TarnCore::Reset() {
    // The old status has to be read before SwitchMode replaces the mode bits it contains.
    uint32_t old = Cpsr();
    SwitchMode(0x13);
    spsr_[kSvc] = old;
    iMask_ = fMask_ = true;
    wren_ = false;
    if (AtLeast(TarnArch::Tarn6)) {
        aMask_ = true;
        bigData_ = exceptionBigEndian_;
    }
    exclusiveOpen_ = false;
    pc_ = vectorBase_;
    stopAfter_ = TarnStop::None;
    lastException_ = TarnException::Reset;
    if (hooks_) hooks_->OnException(*this, TarnException::Reset);
}

void TarnCore::SwitchMode(uint32_t newMode) {
    int nb = BankOf(newMode);
    // An unlisted mode changes nothing, which keeps bank_ a valid index.
    if (nb < 0) return;
    if (nb != bank_) {
        bankR13_[bank_] = r_[13];
        bankR14_[bank_] = r_[14];
        // r8 to r12 exist in two copies only, FIQ's and the one the other modes share, so they
        // move just when FIQ is entered or left. Supervisor to IRQ swaps r13 and r14 alone.
        if (bank_ == kFiq) {
            for (int i = 0; i < 5; ++i) {
                fiqHi_[i] = r_[8 + i];
                r_[8 + i] = usrHi_[i];
            }
        } else if (nb == kFiq) {
            for (int i = 0; i < 5; ++i) {
                usrHi_[i] = r_[8 + i];
                r_[8 + i] = fiqHi_[i];
            }
        }
        r_[13] = bankR13_[nb];
        r_[14] = bankR14_[nb];
        bank_ = nb;
    }
    mode_ = newMode & 0x1F;
}

// The fields are shifted into place without masking, so n_, z_, c_, v_ and q_ must hold 0 or 1 and
// ge_ at most 15, or they would spill into neighbouring bits.
uint32_t TarnCore::Cpsr() const {
    return (n_ << 31) | (z_ << 30) | (c_ << 29) | (v_ << 28) | (q_ << 27) | (ge_ << 16) | (bigData_ ? cpsr::E : 0) |
           (aMask_ ? cpsr::A : 0) | (iMask_ ? cpsr::I : 0) | (fMask_ ? cpsr::F : 0) | (wren_ ? cpsr::T : 0) | mode_;
}

void TarnCore::SetCpsr(uint32_t v) {
    n_ = (v >> 31) & 1;
    z_ = (v >> 30) & 1;
    c_ = (v >> 29) & 1;
    v_ = (v >> 28) & 1;
    q_ = (v >> 27) & 1;
    if (AtLeast(TarnArch::Tarn6)) {  // the earlier levels have no such bits: they read as zero
        ge_ = (v >> 16) & 0xF;
        bigData_ = v & cpsr::E;
        aMask_ = v & cpsr::A;
    }
    iMask_ = v & cpsr::I;
    fMask_ = v & cpsr::F;
    wren_ = v & cpsr::T;
    // With an unlisted mode field the flags and masks above still take effect, but the current
    // mode and its registers stay.
    SwitchMode(v & cpsr::ModeMask);
    UpdateAttention();
}

// The bank entries for the active mode are stale, since they are saved only when the mode is left.
// A reader must take those registers from r; the same goes for usrHi or fiqHi, whichever is
// currently live.
TarnCore::RegisterState TarnCore::Registers() const {
    static_assert(std::tuple_size_v<decltype(RegisterState::spsr)> == kBanks);
    RegisterState s;
    s.r = r_;
    s.pc = pc_;
    s.cpsr = Cpsr();
    s.bankR13 = bankR13_;
    s.bankR14 = bankR14_;
    s.spsr = spsr_;
    s.usrHi = usrHi_;
    s.fiqHi = fiqHi_;
    s.exclusiveOpen = exclusiveOpen_;
    s.exclusiveAddr = exclusiveAddr_;
    return s;
}

// User and System have no SPSR: a read gives 0 and a write is dropped.
uint32_t TarnCore::Spsr() const { return bank_ == kUsr ? 0 : spsr_[bank_]; }
void TarnCore::SetSpsr(uint32_t v) {
    if (bank_ != kUsr) spsr_[bank_] = v;
}
uint32_t TarnCore::SpsrInMode(TarnMode m) const {
    int b = BankOf(static_cast<uint32_t>(m));
    // One comparison rejects both the user bank and the -1 of an unlisted mode.
    return b > kUsr ? spsr_[b] : 0;
}
void TarnCore::SetSpsrInMode(TarnMode m, uint32_t v) {
    int b = BankOf(static_cast<uint32_t>(m));
    if (b > kUsr) spsr_[b] = v;
}

// Register 15 here is pc_, the next instruction to run, not the r_[15] that executing instructions
// read ahead of themselves.
uint32_t TarnCore::Reg(unsigned n) const { return n >= 15 ? pc_ : r_[n]; }
void TarnCore::SetReg(unsigned n, uint32_t v) {
    if (n >= 15)
        pc_ = v;
    else
        r_[n] = v;
}

uint32_t TarnCore::RegInMode(TarnMode mode, unsigned n) const {
    int b = BankOf(static_cast<uint32_t>(mode));
    if (n >= 15) return pc_;
    if (n < 8 || b < 0) return r_[n];
    if (n <= 12) {
        // The live copy is right when both modes are on the same side of the FIQ split. In IRQ
        // mode, User r9 is r_[9], while FIQ r9 is fiqHi_[1].
        bool wantFiq = b == kFiq, curFiq = bank_ == kFiq;
        if (wantFiq == curFiq) return r_[n];
        return wantFiq ? fiqHi_[n - 8] : usrHi_[n - 8];
    }
    // The active bank's r13 and r14 live in r_; their array entries are out of date until the next
    // mode switch.
    if (b == bank_) return r_[n];
    return n == 13 ? bankR13_[b] : bankR14_[b];
}

void TarnCore::SetRegInMode(TarnMode mode, unsigned n, uint32_t v) {
    int b = BankOf(static_cast<uint32_t>(mode));
    if (n >= 15) {
        pc_ = v;
        return;
    }
    if (n < 8 || b < 0) {
        r_[n] = v;
        return;
    }
    if (n <= 12) {
        bool wantFiq = b == kFiq, curFiq = bank_ == kFiq;
        if (wantFiq == curFiq)
            r_[n] = v;
        else if (wantFiq)
            fiqHi_[n - 8] = v;
        else
            usrHi_[n - 8] = v;
        return;
    }
    if (b == bank_)
        r_[n] = v;
    else if (n == 13)
        bankR13_[b] = v;
    else
        bankR14_[b] = v;
}

uint32_t TarnCore::UserReg(unsigned n) const {
    // A PC stored from the user view reads one word beyond r_[15]: for a Tarn instruction at
    // 0x1000, r_[15] is 0x1008 and this gives 0x100C.
    if (n == 15) return r_[15] + 4;
    return RegInMode(TarnMode::User, n);
}
void TarnCore::SetUserReg(unsigned n, uint32_t v) { SetRegInMode(TarnMode::User, n, v); }

// ---------------------------------------------------------------------------------------------
// Attachments, interrupts, exceptions

void TarnCore::AttachCoprocessor(unsigned number, TarnCoprocessor* cp) {
    if (number < 16) cp_[number] = cp;
}

void TarnCore::SetDebugHooks(TarnDebugHooks* hooks, bool observeFetch, bool observeData) {
    hooks_ = hooks;
    SetHookObservation(observeFetch, observeData);
}

// Both flags stay false without hooks, which is why code that tests fetchHook_ or dataHook_ calls
// through hooks_ with no null check. The hooks have to be set before this runs.
void TarnCore::SetHookObservation(bool observeFetch, bool observeData) {
    fetchHook_ = hooks_ && observeFetch;
    dataHook_ = hooks_ && observeData;
    UpdateAttention();
}

// Null returns to the core's data memory. An explicit window stays in force, but fetches outside
// it use the new map.
void TarnCore::SetFetchMemory(MemoryMap* fetch) {
    fetch_ = fetch ? fetch : &mem_;
    if (!windowSet_) UseFetchMemorySpan();
}

// A null storage or a zero size removes the window and goes back to the fetch map's fast region.
void TarnCore::SetFetchWindow(MemoryMap* storage, uint32_t base, uint32_t size) {
    windowSet_ = storage != nullptr && size != 0;
    if (windowSet_)
        UseSpan(storage, base, uint64_t{base} + size);
    else
        UseFetchMemorySpan();
}

void TarnCore::UseFetchMemorySpan() { UseSpan(fetch_, 0, uint64_t{1} << 32); }

// The whole words of [lo, hi) inside the storage's fast region.
void TarnCore::UseSpan(MemoryMap* storage, uint64_t lo, uint64_t hi) {
    const uint64_t fastBase = storage->FastBase(), fastEnd = fastBase + storage->FastSize();
    // The start is rounded up and the end down, so no partial word is served: a window from 0x1002
    // to 0x100F shrinks to 0x1004 to 0x100C.
    lo = (std::max(lo, fastBase) + 3) & ~uint64_t{3};
    hi = std::min(hi, fastEnd) & ~uint64_t{3};
    spanMap_ = storage;
    // Cleared before the early return so that an empty intersection leaves size 0, which sends
    // each fetch through the fetch map.
    spanBase_ = spanSize_ = 0;
    spanWords_ = nullptr;
    if (lo >= hi) return;
    spanBase_ = static_cast<uint32_t>(lo);
    spanSize_ = static_cast<uint32_t>(hi - lo);
    // The fast region's base is word aligned, so the byte distance divides evenly into a word
    // index.
    spanWords_ = storage->FastWords() + (spanBase_ - storage->FastBase()) / 4;
}

void TarnCore::RequestHalt() {
    // The request stays pending until Attention consumes it, so one made between runs stops the
    // next run before it executes anything.
    haltRequested_ = true;
    UpdateAttention();
}

void TarnCore::SetIrqLine(bool a) {
    irqLine_ = a;
    UpdateAttention();
}
void TarnCore::SetFiqLine(bool a) {
    fiqLine_ = a;
    UpdateAttention();
}

// An interrupt line counts even while masked; Attention then finds nothing to take and the loop
// carries on more slowly. Whatever changes one of these four inputs must call this, or the loop
// will not notice.
void TarnCore::UpdateAttention() { attention_ = fetchHook_ || haltRequested_ || irqLine_ || fiqLine_; }

void TarnCore::Enter(TarnException e, uint32_t lr) {
    ++sideEffects_;
    // The order matters: the status is captured before SwitchMode changes it, and the SPSR and r14
    // are written afterwards so that they land in the new mode's bank.
    uint32_t old = Cpsr();
    uint32_t mode = 0x13;
    switch (e) {
        case TarnException::Fiq:
            mode = 0x11;
            break;
        case TarnException::Irq:
            mode = 0x12;
            break;
        case TarnException::PrefetchAbort:
        case TarnException::DataAbort:
            mode = 0x17;
            break;
        case TarnException::Undefined:
            mode = 0x1B;
            break;
        // Reset and software interrupts keep the Supervisor mode set above.
        default:
            break;
    }
    SwitchMode(mode);
    spsr_[bank_] = old;
    r_[14] = lr;
    iMask_ = true;
    // Each entry masks IRQ, but only FIQ and Reset mask FIQ, so a fast interrupt can still break
    // into the other handlers.
    if (e == TarnException::Fiq || e == TarnException::Reset) fMask_ = true;
    wren_ = false;
    if (AtLeast(TarnArch::Tarn6)) {
        // Undefined instructions and software interrupts leave the abort mask alone.
        if (e != TarnException::Undefined && e != TarnException::SoftwareInterrupt) aMask_ = true;
        bigData_ = exceptionBigEndian_;
    }
    exclusiveOpen_ = false;
    pc_ = vectorBase_ + VectorOffset(e);
    lastException_ = e;
    if (hooks_) hooks_->OnException(*this, e);
}

void TarnCore::EnterException(TarnException e) {
    switch (e) {
        case TarnException::None:
            return;
        case TarnException::Reset:
            Reset();
            return;
        case TarnException::Undefined:
        case TarnException::SoftwareInterrupt:
            // pc_ is taken as the address of the instruction that raises the exception, so the
            // link is the one after it: 2 bytes on in Wren state, 4 in Tarn state.
            Enter(e, pc_ + (wren_ ? 2 : 4));
            return;
        case TarnException::PrefetchAbort:
        case TarnException::Irq:
        case TarnException::Fiq:
            Enter(e, pc_ + 4);
            return;
        case TarnException::DataAbort:
            // A data abort links 8 bytes past the instruction in both states, against 4 for a
            // prefetch abort: at 0x1000 the links are 0x1008 and 0x1004.
            Enter(e, pc_ + 8);
            return;
    }
}

bool TarnCore::TakeInterrupts() {
    // FIQ is tested first and at most one interrupt is taken per call. Its entry also masks IRQ,
    // so a simultaneous IRQ waits until the handler unmasks it or returns.
    if (fiqLine_ && !fMask_) {
        // pc_ is the next instruction, not yet executed. The link lies 4 past it in both states,
        // so a handler resumes there by subtracting 4.
        Enter(TarnException::Fiq, pc_ + 4);
        return true;
    }
    if (irqLine_ && !iMask_) {
        Enter(TarnException::Irq, pc_ + 4);
        return true;
    }
    return false;
}

TarnStop TarnCore::Attention() {
    // A halt is served before interrupts, so the core stops at the program's next instruction and
    // not inside a handler. A raised line remains pending for the next run.
    if (haltRequested_) {
        haltRequested_ = false;
        UpdateAttention();
        return TarnStop::HaltRequest;
    }
    TakeInterrupts();
    // Asked after the interrupt check, so the hook sees the vector address when an interrupt was
    // just taken.
    if (fetchHook_ && hooks_->BeforeFetch(*this, pc_, wren_)) return TarnStop::FetchHook;
    return TarnStop::None;
}

void TarnCore::Breakpoint(uint32_t comment) {
    if (hooks_ && hooks_->OnBreakpointInstruction(*this, curPc_, comment)) {
        // pc_ had already moved on; putting it back leaves the breakpoint as the next instruction
        // when the run stops.
        pc_ = curPc_;
        stopAfter_ = TarnStop::BreakpointInstruction;
        return;
    }
    // A breakpoint that no hook claims is delivered to the program as a prefetch abort.
    Enter(TarnException::PrefetchAbort, curPc_ + 4);
}

// ---------------------------------------------------------------------------------------------
// Run loop

TarnRunResult TarnCore::Run(uint64_t budget) {
    TarnRunResult res;
    if (!windowSet_) UseFetchMemorySpan();  // the fetch map may have gained its RAM since
    // The last Tarn fetch is tracked in locals and written back after the loop, so the member
    // copies are out of date while instructions and hooks run.
    uint64_t lastFetchAt = lastFetchAt_;
    uint32_t lastFetchWord = lastFetchWord_;
    while (res.executed < budget) {
        if (attention_) [[unlikely]] {
            TarnStop s = Attention();
            if (s != TarnStop::None) {
                res.stop = s;
                break;
            }
        }
        uint32_t pc = pc_;
        curPc_ = pc;
        uint32_t op;
        // A pc below the span wraps to a huge offset and an empty span has size 0, so one
        // comparison covers both cases.
        const uint32_t spanOffset = pc - spanBase_;
        const bool inSpan = spanOffset < spanSize_;
        if (!wren_) {
            if (inSpan) [[likely]]
                op = spanWords_[spanOffset >> 2];
            if (inSpan || fetch_->Read32(pc, op)) [[likely]] {
                lastFetchAt = pc;
                lastFetchWord = op;
                // Instructions see the PC two instructions ahead: 8 bytes in Tarn state and, in
                // the branch below, 4 in Wren state.
                r_[15] = pc + 8;
                pc_ = pc + 4;
                ExecTarn(op);
            } else {
                Enter(TarnException::PrefetchAbort, pc + 4);
            }
        } else {
            // Halfwords are read through the map even inside the span, because the map applies the
            // byte lane for the target's byte order, which a plain index into the words would
            // miss.
            if ((inSpan ? spanMap_ : fetch_)->Read16(pc, op)) [[likely]] {
                r_[15] = pc + 4;
                pc_ = pc + 2;
                ExecWren(op);
            } else {
                Enter(TarnException::PrefetchAbort, pc + 4);
            }
        }
        if (stopAfter_ != TarnStop::None) [[unlikely]] {
            res.stop = stopAfter_;
            stopAfter_ = TarnStop::None;
            // An intercepted breakpoint has not executed and is not counted; an instruction that
            // hit a watchpoint has run and is.
            if (res.stop != TarnStop::BreakpointInstruction) ++res.executed;
            break;
        }
        // A failed fetch counts too, so an exception vector that itself cannot be fetched uses up
        // the budget instead of looping forever.
        ++res.executed;
    }
    lastFetchAt_ = lastFetchAt;
    lastFetchWord_ = lastFetchWord;
    instructions_ += res.executed;
    return res;
}

TarnException TarnCore::ExecuteOpcode(uint32_t opcode) {
    // Cleared first so that the return value reports only an exception raised by this opcode.
    lastException_ = TarnException::None;
    curPc_ = pc_;
    if (!wren_) {
        r_[15] = pc_ + 8;
        pc_ += 4;
        ExecTarn(opcode);
    } else {
        r_[15] = pc_ + 4;
        pc_ += 2;
        ExecWren(opcode & 0xFFFF);
    }
    // A breakpoint claimed by a hook is left out of the count, as in Run. The stop is then cleared
    // so that it does not end the next run early.
    bool intercepted = stopAfter_ == TarnStop::BreakpointInstruction;
    stopAfter_ = TarnStop::None;
    if (!intercepted) ++instructions_;
    return lastException_;
}

// ---------------------------------------------------------------------------------------------
// Helpers shared by both instruction sets

static constexpr uint16_t MakeCondMask(unsigned cond) {
    // Bit f of the mask holds the verdict for one flag combination, with f made of N, Z, C and V
    // from bit 3 down. Condition 0 needs Z, which is set in f = 4 to 7 and 12 to 15, so its mask
    // is 0xF0F0.
    uint16_t mask = 0;
    for (unsigned f = 0; f < 16; ++f) {
        bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, ok = false;
        switch (cond) {
            case 0:
                ok = z;
                break;
            case 1:
                ok = !z;
                break;
            case 2:
                ok = c;
                break;
            case 3:
                ok = !c;
                break;
            case 4:
                ok = n;
                break;
            case 5:
                ok = !n;
                break;
            case 6:
                ok = v;
                break;
            case 7:
                ok = !v;
                break;
            case 8:
                ok = c && !z;
                break;
            case 9:
                ok = !c || z;
                break;
            case 10:
                ok = n == v;
                break;
            case 11:
                ok = n != v;
                break;
            case 12:
                ok = !z && n == v;
                break;
            case 13:
                ok = z || n != v;
                break;
            case 14:
                ok = true;
                break;
            // Condition 15 passes for no flags, so its encodings must be decoded before the
            // condition is tested.
            default:
                ok = false;
                break;
        }
        if (ok) mask = static_cast<uint16_t>(mask | (1u << f));
    }
    return mask;
}

static constexpr uint16_t kCondMask[16] = {
    MakeCondMask(0),  MakeCondMask(1),  MakeCondMask(2),  MakeCondMask(3),  MakeCondMask(4),  MakeCondMask(5),
    MakeCondMask(6),  MakeCondMask(7),  MakeCondMask(8),  MakeCondMask(9),  MakeCondMask(10), MakeCondMask(11),
    MakeCondMask(12), MakeCondMask(13), MakeCondMask(14), MakeCondMask(15),
};

bool TarnCore::CondPassed(uint32_t cond) const {
    // With Z and C set f is 6; condition 8 wants C set and Z clear, so bit 6 of its mask is 0 and
    // the test fails. cond must be below 16, as it indexes the table directly.
    unsigned f = (n_ << 3) | (z_ << 2) | (c_ << 1) | v_;
    return (kCondMask[cond] >> f) & 1;
}

void TarnCore::WritePcInterworking(uint32_t v) {
    // From Extended on, bit 0 of the target selects the instruction set: 0x2001 continues in Wren
    // state at 0x2000. On earlier levels the state stays and the low bits are merely dropped.
    if (AtLeast(TarnArch::Extended)) {
        wren_ = v & 1;
        pc_ = wren_ ? (v & ~1u) : (v & ~3u);
    } else {
        pc_ = wren_ ? (v & ~1u) : (v & ~3u);
    }
}

// An exception return: the CPSR comes back from the SPSR and the exclusive monitor is cleared.
void TarnCore::RestoreCpsrFromSpsr() {
    exclusiveOpen_ = false;
    // The user bank has no SPSR, so there the CPSR is kept and only the monitor is cleared.
    if (bank_ != kUsr) SetCpsr(spsr_[bank_]);
}

// The result is false in each case so that Load and Store can return it directly. An earlier stop
// reason is kept and not replaced by the watchpoint.
bool TarnCore::Aborted(uint32_t addr, unsigned size, bool write) {
    if (dataHook_ && hooks_->OnAbortedDataAccess(*this, addr, size, write) && stopAfter_ == TarnStop::None)
        stopAfter_ = TarnStop::Watchpoint;
    return false;
}

bool TarnCore::Load(uint32_t addr, unsigned size, uint32_t& v) {
    bool ok;
    switch (size) {
        case 4:
            ok = mem_.Read32(addr, v);
            break;
        case 2:
            ok = mem_.Read16(addr, v);
            break;
        default:
            ok = mem_.Read8(addr, v);
            break;
    }
    if (!ok) return Aborted(addr, size, false);
    // The value is reversed within its own size: 0x11223344 becomes 0x44332211, and halfword
    // 0x1122 becomes 0x22110000 and, shifted down, 0x2211. The hook below sees the result after
    // this swap.
    if (bigData_) [[unlikely]]
        v = size == 4 ? __builtin_bswap32(v) : size == 2 ? (__builtin_bswap32(v) >> 16) : v;
    if (dataHook_) [[unlikely]] {
        if (hooks_->OnDataAccess(*this, addr, v, size, false) && stopAfter_ == TarnStop::None)
            stopAfter_ = TarnStop::Watchpoint;
    }
    return true;
}

bool TarnCore::Store(uint32_t addr, unsigned size, uint32_t v) {
    ++sideEffects_;
    uint32_t out = v;
    if (bigData_) [[unlikely]]
        out = size == 4 ? __builtin_bswap32(v) : size == 2 ? (__builtin_bswap32(v) >> 16) : v;
    bool ok;
    switch (size) {
        case 4:
            ok = mem_.Write32(addr, out);
            break;
        case 2:
            ok = mem_.Write16(addr, out);
            break;
        default:
            ok = mem_.Write8(addr, out);
            break;
    }
    // An aborted store returns here, before the monitor is looked at, so it does not end an
    // exclusive access.
    if (!ok) return Aborted(addr, size, true);
    // The monitor tags a word: any store that touches it ends the exclusive access.
    if (exclusiveOpen_ && ((addr ^ exclusiveAddr_) & ~3u) == 0) [[unlikely]]
        exclusiveOpen_ = false;
    if (dataHook_) [[unlikely]] {
        // The hook gets the value before any byte swap, cut to the access width, matching what a
        // load reports.
        uint32_t shown = size == 4 ? v : size == 2 ? (v & 0xFFFF) : (v & 0xFF);
        if (hooks_->OnDataAccess(*this, addr, shown, size, true) && stopAfter_ == TarnStop::None)
            stopAfter_ = TarnStop::Watchpoint;
    }
    return true;
}

// A misaligned single transfer with unaligned access on: the bytes one by one, in the data byte
// order (the legacy big-endian bus and the data-endianness bit each reverse it).
bool TarnCore::LoadBytes(uint32_t addr, unsigned size, uint32_t& v) {
    // Two reversals cancel out, so the order is big-endian only when exactly one is on. Bytes 11
    // 22 33 44 at rising addresses then give 0x11223344, otherwise 0x44332211.
    const bool big = mem_.BigEndian() != bigData_;
    const bool saved = bigData_;
    bigData_ = false;
    uint32_t r = 0;
    bool ok = true;
    for (unsigned i = 0; i < size && ok; ++i) {
        uint32_t b = 0;
        ok = Load(addr + i, 1, b);
        r |= b << (8 * (big ? size - 1 - i : i));
    }
    bigData_ = saved;
    v = r;
    return ok;
}

bool TarnCore::StoreBytes(uint32_t addr, unsigned size, uint32_t v) {
    const bool big = mem_.BigEndian() != bigData_;
    const bool saved = bigData_;
    bigData_ = false;
    bool ok = true;
    // Bytes stored before an aborting one stay in memory.
    for (unsigned i = 0; i < size && ok; ++i) ok = Store(addr + i, 1, v >> (8 * (big ? size - 1 - i : i)));
    bigData_ = saved;
    return ok;
}

bool TarnCore::LoadSingle(uint32_t addr, unsigned size, uint32_t& v) {
    // Sizes are powers of two, so size - 1 masks the misaligned address bits; a byte access always
    // passes as aligned.
    if (unaligned_ && (addr & (size - 1)) != 0) [[unlikely]]
        return LoadBytes(addr, size, v);
    if (!Load(addr, size, v)) return false;
    // The memory map rounds the address down, so the word is rotated to bring the addressed byte
    // lowest in little-endian order: 0x44332211 loaded from an address ending in 1 gives
    // 0x11443322.
    if (size == 4) v = Ror(v, (addr & 3) * 8);
    return true;
}

bool TarnCore::StoreSingle(uint32_t addr, unsigned size, uint32_t v) {
    if (unaligned_ && (addr & (size - 1)) != 0) [[unlikely]]
        return StoreBytes(addr, size, v);
    // A store has no matching rotation: with unaligned access off, a misaligned word goes
    // unchanged to the rounded-down address.
    return Store(addr, size, v);
}

void TarnCore::BlockTransfer(unsigned rn, uint32_t list, bool up, bool pre, bool writeback, bool load, bool sbit) {
    uint32_t base = r_[rn];
    unsigned count = static_cast<unsigned>(std::popcount(list));
    if (count == 0) {  // an empty list moves the PC and steps the base by sixteen words
        list = 0x8000;
        count = 16;
    }
    uint32_t span = count * 4;
    uint32_t start, newBase;
    if (up) {
        start = base + (pre ? 4 : 0);
        newBase = base + span;
    } else {
        // Registers always go to rising addresses, so a descending transfer starts at the bottom
        // of its block. Two registers from base 0x1010 start at 0x1008 with pre and at 0x100C
        // without; the new base is 0x1008 either way.
        start = base - span + (pre ? 0 : 4);
        newBase = base - span;
    }
    BlockSpan b{rn, list, start, base, newBase, writeback, sbit};
    if (load)
        BlockLoad(b);
    else
        BlockStore(b);
}

void TarnCore::BlockLoad(const BlockSpan& b) {
    // Every word is read into this buffer before a register is written, so an abort halfway leaves
    // the instruction free to be run again.
    uint32_t vals[16];
    uint32_t addr = b.start;
    for (uint32_t l = b.list; l; l &= l - 1) {
        unsigned i = static_cast<unsigned>(std::countr_zero(l));
        if (!Load(addr, 4, vals[i])) {
            DataAbort();  // base restored, no register changed
            return;
        }
        addr += 4;
    }
    // The S bit has two meanings: without r15 in the list the user bank is loaded, with r15 the
    // load is an exception return.
    bool userBank = b.sbit && !(b.list & 0x8000);
    // Written before the loaded registers, so a base that is also in the list ends up with the
    // value from memory when both name the same copy.
    if (b.writeback) r_[b.rn] = b.newBase;
    for (uint32_t l = b.list & 0x7FFF; l; l &= l - 1) {
        unsigned i = static_cast<unsigned>(std::countr_zero(l));
        if (userBank)
            SetUserReg(i, vals[i]);
        else
            r_[i] = vals[i];
    }
    if (!(b.list & 0x8000)) return;
    if (b.sbit) {
        // This follows the register writes because the mode switch may rebank r_. It precedes the
        // PC write because the restored Wren bit decides the alignment.
        RestoreCpsrFromSpsr();
        pc_ = vals[15] & (wren_ ? ~1u : ~3u);
    } else {
        WritePcInterworking(vals[15]);
    }
}

// The value a block store writes for register i: the PC one word further on, the base as it was
// when it is the first register stored (or there is no write-back), else the written-back base.
uint32_t TarnCore::BlockStoreValue(const BlockSpan& b, unsigned i, bool first) const {
    if (i == 15) return r_[15] + 4;
    if (i == b.rn && !b.sbit) return (first || !b.writeback) ? b.base : b.newBase;
    return b.sbit ? UserReg(i) : r_[i];
}

void TarnCore::BlockStore(const BlockSpan& b) {
    bool first = true;
    uint32_t addr = b.start;
    for (uint32_t l = b.list; l; l &= l - 1) {
        unsigned i = static_cast<unsigned>(std::countr_zero(l));
        if (!Store(addr, 4, BlockStoreValue(b, i, first))) {
            DataAbort();
            return;
        }
        first = false;
        addr += 4;
    }
    // Write-back waits for the last store, so an abort leaves the base unchanged even though
    // earlier words are already in memory.
    if (b.writeback) r_[b.rn] = b.newBase;
}

void TarnCore::Coproc(uint32_t op) {
    ++sideEffects_;
    TarnCoprocessor* cp = cp_[(op >> 8) & 15];
    if (!cp) {
        UndefinedInstr();
        return;
    }
    if (((op >> 24) & 15) == 0xE) {
        CoprocRegister(*cp, op);
        return;
    }
    // This encoding lies inside the load and store space, so it is tested first. Below Extended it
    // falls through to CoprocMemory, which refuses it because P, U and W are all clear.
    if ((op & 0x0FE00000) == 0x0C400000 && AtLeast(TarnArch::Extended)) {
        CoprocPair(*cp, op);
        return;
    }
    CoprocMemory(*cp, op);
}

// CDP, MCR and MRC (an MRC into r15 sets the flags).
void TarnCore::CoprocRegister(TarnCoprocessor& cp, uint32_t op) {
    if (!(op & 0x10)) {
        if (!cp.Cdp(*this, op)) UndefinedInstr();
        return;
    }
    unsigned rd = (op >> 12) & 15;
    if (!(op & (1u << 20))) {
        if (!cp.Mcr(*this, op, r_[rd])) UndefinedInstr();
        return;
    }
    uint32_t v = 0;
    if (!cp.Mrc(*this, op, v)) {
        UndefinedInstr();
        return;
    }
    if (rd == 15) {
        n_ = (v >> 31) & 1;
        z_ = (v >> 30) & 1;
        c_ = (v >> 29) & 1;
        v_ = (v >> 28) & 1;
    } else {
        r_[rd] = v;
    }
}

// MCRR and MRRC.
void TarnCore::CoprocPair(TarnCoprocessor& cp, uint32_t op) {
    unsigned rd = (op >> 12) & 15, rn = (op >> 16) & 15;
    if (op & (1u << 20)) {
        // The results go through locals so that a refused transfer leaves both registers as they
        // were.
        uint32_t lo = 0, hi = 0;
        if (!cp.Mrrc(*this, op, lo, hi)) {
            UndefinedInstr();
            return;
        }
        r_[rd] = lo;
        r_[rn] = hi;
    } else if (!cp.Mcrr(*this, op, r_[rd], r_[rn])) {
        UndefinedInstr();
    }
}

// LDC and STC.
void TarnCore::CoprocMemory(TarnCoprocessor& cp, uint32_t op) {
    bool p = op & (1u << 24), u = op & (1u << 23), w = op & (1u << 21), l = op & (1u << 20);
    unsigned rn = (op >> 16) & 15;
    uint32_t off = (op & 0xFF) << 2;
    uint32_t base = r_[rn];
    uint32_t offAddr = u ? base + off : base - off;
    // Pre-indexing transfers at the offset address, post-indexing at the base. With base 0x1000
    // and offset 8 upwards these are 0x1008 and 0x1000, and write-back leaves 0x1008 in both
    // cases.
    uint32_t addr = p ? offAddr : base;
    if (!p && !w && !u) {
        UndefinedInstr();
        return;
    }
    // The coprocessor decides how many words move; the offset in the instruction only affects
    // addresses.
    unsigned count = l ? cp.LoadCount(*this, op) : cp.StoreCount(*this, op);
    if (count == 0) {
        UndefinedInstr();
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        // An abort skips the write-back, but words already passed on stay with the coprocessor or
        // in memory.
        if (!CoprocWord(cp, op, i, addr + 4 * i, l)) {
            DataAbort();
            return;
        }
    }
    if (w) r_[rn] = offAddr;
}

bool TarnCore::CoprocWord(TarnCoprocessor& cp, uint32_t op, unsigned i, uint32_t a, bool load) {
    if (!load) return Store(a, 4, cp.StoreWord(*this, op, i));
    uint32_t v;
    // The coprocessor receives a word only after its read has succeeded.
    if (!Load(a, 4, v)) return false;
    cp.LoadWord(*this, op, i, v);
    return true;
}

}  // namespace vtarget
