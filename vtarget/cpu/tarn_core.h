// Instruction-level model of a Tarn processor core: Tarn state (32-bit instructions) and Wren
// state (16-bit instructions), the seven processor modes with their banked registers, the
// exceptions, and the attachment points that the core's debug logic uses.
//
// The core is driven synchronously: Step() executes one instruction, Run(n) at most n. Nothing in
// here runs on its own thread and the object is not thread-safe; the owner serialises calls.
//
// Program counter convention: Pc() is the address of the next instruction to execute. While an
// instruction executes, reading r15 gives its address + 8 (Tarn) or + 4 (Wren).
#pragma once

#include <array>
#include <cstdint>

#include "vtarget/cpu/memory.h"

namespace vtarget {

enum class TarnMode : uint8_t {
    User = 0x10,
    Fiq = 0x11,
    Irq = 0x12,
    Supervisor = 0x13,
    Abort = 0x17,
    Undefined = 0x1B,
    System = 0x1F,
};

enum class TarnException : uint8_t {
    None,
    Reset,
    Undefined,
    SoftwareInterrupt,
    PrefetchAbort,
    DataAbort,
    Irq,
    Fiq,
};

// Instruction-set level. Base: the base set with Wren state. Extended adds exchange on loads of the PC,
// branch-link-exchange, count leading zeros, the breakpoint instruction, saturating arithmetic,
// 16-bit multiplies, doubleword transfers, preload hints and two-register coprocessor transfers.
// Tarn6 is the Tarn6 generation: everything of Extended plus byte reversal, sign and zero extension,
// exclusive load and store with a local monitor, the parallel (SIMD) arithmetic with the
// greater-or-equal flags, saturation to a bit width, dual and most-significant-word multiplies,
// change processor state, save return state / return from exception, the data-endianness bit,
// the Wren forms of reversal, extension, change state and set endianness, and unaligned word
// and halfword accesses when the system control selects them. Levels are ordered: each includes
// the ones before it.
enum class TarnArch : uint8_t { Base, Extended, Tarn6 };

namespace cpsr {
inline constexpr uint32_t N = 1u << 31;
inline constexpr uint32_t Z = 1u << 30;
inline constexpr uint32_t C = 1u << 29;
inline constexpr uint32_t V = 1u << 28;
inline constexpr uint32_t Q = 1u << 27;
inline constexpr uint32_t I = 1u << 7;
inline constexpr uint32_t F = 1u << 6;
inline constexpr uint32_t GeMask = 0xFu << 16;  // Tarn6: greater-or-equal flags, one per byte lane
inline constexpr uint32_t E = 1u << 9;          // Tarn6: data accesses big-endian
inline constexpr uint32_t A = 1u << 8;          // Tarn6: imprecise aborts masked
inline constexpr uint32_t T = 1u << 5;          // Wren state
inline constexpr uint32_t ModeMask = 0x1F;
}  // namespace cpsr

// Exception vector offsets from the vector base.
inline constexpr uint32_t VectorOffset(TarnException e) {
    switch (e) {
        case TarnException::Reset:
            return 0x00;
        case TarnException::Undefined:
            return 0x04;
        case TarnException::SoftwareInterrupt:
            return 0x08;
        case TarnException::PrefetchAbort:
            return 0x0C;
        case TarnException::DataAbort:
            return 0x10;
        case TarnException::Irq:
            return 0x18;
        case TarnException::Fiq:
            return 0x1C;
        case TarnException::None:
            break;
    }
    return 0;
}

bool IsValidMode(uint32_t modeBits);
const char* ModeName(TarnMode m);

class TarnCore;

// Field helpers for coprocessor instructions (the whole instruction word is passed around).
struct CoprocFields {
    static unsigned Cp(uint32_t i) { return (i >> 8) & 15; }
    static unsigned CRn(uint32_t i) { return (i >> 16) & 15; }
    static unsigned CRd(uint32_t i) { return (i >> 12) & 15; }  // also Rd of MCR/MRC
    static unsigned CRm(uint32_t i) { return i & 15; }
    static unsigned Opc1(uint32_t i) { return (i >> 21) & 7; }  // MCR/MRC form
    static unsigned Opc2(uint32_t i) { return (i >> 5) & 7; }
    static bool LongForm(uint32_t i) { return (i >> 22) & 1; }  // LDC/STC N bit
};

// A coprocessor attached to the core under its number (0 to 15). Each call returns false (or a
// count of 0) when the coprocessor does not accept the instruction; the core then takes the
// undefined instruction exception, as it does for a number with nothing attached.
class TarnCoprocessor {
public:
    virtual ~TarnCoprocessor() = default;
    virtual bool Cdp(TarnCore& core, uint32_t instr);
    virtual bool Mcr(TarnCore& core, uint32_t instr, uint32_t value);
    virtual bool Mrc(TarnCore& core, uint32_t instr, uint32_t& value);
    virtual bool Mcrr(TarnCore& core, uint32_t instr, uint32_t low, uint32_t high);
    virtual bool Mrrc(TarnCore& core, uint32_t instr, uint32_t& low, uint32_t& high);
    // LDC: how many words the coprocessor takes (0 = refuse), then each word in address order.
    virtual unsigned LoadCount(TarnCore& core, uint32_t instr);
    virtual void LoadWord(TarnCore& core, uint32_t instr, unsigned index, uint32_t value);
    // STC: how many words the coprocessor gives (0 = refuse), then each word in address order.
    virtual unsigned StoreCount(TarnCore& core, uint32_t instr);
    virtual uint32_t StoreWord(TarnCore& core, uint32_t instr, unsigned index);
};

// The debug logic's view into the core. All callbacks run on the thread that steps the core.
class TarnDebugHooks {
public:
    virtual ~TarnDebugHooks() = default;
    // Before each instruction fetch. True stops the core before the instruction (it is neither
    // fetched nor executed; Pc() stays at `address`): breakpoint comparators, vector catch.
    virtual bool BeforeFetch(TarnCore& core, uint32_t address, bool wren);
    // Every data access the core makes (not instruction fetches, not aborted accesses), with the
    // value read or written and the size in bytes. True stops the core once the instruction
    // has completed (watchpoint).
    virtual bool OnDataAccess(TarnCore& core, uint32_t address, uint32_t value, unsigned size, bool write);
    // A data access that aborted (the core then takes its data abort). True stops the core once
    // it has entered the abort (a watchpoint on the access).
    virtual bool OnAbortedDataAccess(TarnCore& core, uint32_t address, unsigned size, bool write);
    // A breakpoint instruction is about to execute. True intercepts it: the core stops with Pc()
    // at the instruction and nothing changed. False lets it take the prefetch abort exception.
    virtual bool OnBreakpointInstruction(TarnCore& core, uint32_t address, uint32_t comment);
    // The core has just entered an exception (registers already switched, Pc() at the vector).
    virtual void OnException(TarnCore& core, TarnException e);
};

enum class TarnStop : uint8_t {
    None,                   // budget used up (or a single step completed)
    HaltRequest,            // RequestHalt() was pending before an instruction
    FetchHook,              // TarnDebugHooks::BeforeFetch asked to stop
    BreakpointInstruction,  // intercepted by TarnDebugHooks::OnBreakpointInstruction
    Watchpoint,             // TarnDebugHooks::OnDataAccess asked to stop
    Ended,                  // EndRun() during the last instruction: the run ends, the core goes on later
};

struct TarnRunResult {
    uint64_t executed = 0;  // instructions completed (an exception entry on a fetch abort counts)
    TarnStop stop = TarnStop::None;
};

class TarnCore {
public:
    explicit TarnCore(MemoryMap& memory, TarnArch arch = TarnArch::Extended);
    TarnCore(const TarnCore&) = delete;
    TarnCore& operator=(const TarnCore&) = delete;

    MemoryMap& Memory() { return mem_; }
    TarnArch Arch() const { return arch_; }
    bool AtLeast(TarnArch level) const { return arch_ >= level; }

    // Tarn6 system-control inputs (the owner's control register drives them; both start off).
    // Unaligned access: single word and halfword loads and stores at a misaligned address reach
    // the bytes they name instead of the rounded-down word (with the legacy rotation).
    void SetUnalignedAccess(bool on) { unaligned_ = on; }
    bool UnalignedAccess() const { return unaligned_; }
    // The value the data-endianness bit (CPSR E) takes on exception entry.
    void SetExceptionBigEndian(bool big) { exceptionBigEndian_ = big; }
    // The local exclusive monitor: true while a tagged address awaits its exclusive store.
    bool ExclusiveOpen() const { return exclusiveOpen_; }
    void ClearExclusive() { exclusiveOpen_ = false; }

    // Reset: Supervisor mode, IRQ and FIQ disabled, Tarn state, Pc() = vector base.
    void Reset();

    TarnRunResult Step() { return Run(1); }
    TarnRunResult Run(uint64_t budget);

    // Executes `opcode` as if it had been fetched at Pc() in the current state (Wren opcodes use
    // the low 16 bits), without a fetch and without the fetch hook; the PC advances as for a
    // fetched instruction. Used to run instructions fed in debug state. Returns the exception the
    // instruction raised (already entered), or None.
    TarnException ExecuteOpcode(uint32_t opcode);

    // Registers. Reg(15) / Pc() is the address of the next instruction.
    uint32_t Reg(unsigned n) const;
    void SetReg(unsigned n, uint32_t value);
    uint32_t RegInMode(TarnMode mode, unsigned n) const;
    void SetRegInMode(TarnMode mode, unsigned n, uint32_t value);
    uint32_t Pc() const { return pc_; }
    // Address of the instruction executing now (valid inside hook callbacks), else the last one.
    uint32_t InstructionAddress() const { return curPc_; }
    void SetPc(uint32_t pc) { pc_ = pc; }
    uint32_t Cpsr() const;
    // Writes the whole CPSR: flags, interrupt masks, state bit and mode (banks switched). An
    // invalid mode value leaves the mode unchanged.
    void SetCpsr(uint32_t value);
    TarnMode Mode() const { return static_cast<TarnMode>(mode_); }
    bool Wren() const { return wren_; }
    void SetWren(bool wren) { wren_ = wren; }
    // SPSR of the current mode / a given mode; modes without one read 0 and ignore writes.
    uint32_t Spsr() const;
    void SetSpsr(uint32_t value);
    uint32_t SpsrInMode(TarnMode mode) const;
    void SetSpsrInMode(TarnMode mode, uint32_t value);

    // Exceptions and interrupt inputs (level-sensitive, sampled before each instruction).
    void SetIrqLine(bool asserted);
    void SetFiqLine(bool asserted);
    void EnterException(TarnException e);  // taken now, return address from the current Pc()
    TarnException LastException() const { return lastException_; }
    void SetHighVectors(bool high) { vectorBase_ = high ? 0xFFFF0000u : 0; }
    bool HighVectors() const { return vectorBase_ != 0; }
    uint32_t VectorBase() const { return vectorBase_; }

    // Attachments (not owned; null detaches).
    void AttachCoprocessor(unsigned number, TarnCoprocessor* cp);
    TarnCoprocessor* Coprocessor(unsigned number) const { return number < 16 ? cp_[number] : nullptr; }
    // The fetch and data-access callbacks cost a call per instruction / access; the debug logic
    // turns each on only while something (comparators, vector catch, watchpoints) needs it.
    // Breakpoint-instruction and exception callbacks always reach attached hooks.
    void SetDebugHooks(TarnDebugHooks* hooks, bool observeFetch = true, bool observeData = true);
    void SetHookObservation(bool observeFetch, bool observeData);
    // Stops the core before its next instruction (Run returns HaltRequest); cleared when reported.
    void RequestHalt();
    // Called while an instruction of Run executes (from a coprocessor or a hook): the run ends
    // after it (Run returns Ended, the instruction counted) and nothing is left pending.
    void EndRun() {
        if (stopAfter_ == TarnStop::None) stopAfter_ = TarnStop::Ended;
    }

    // Instruction fetches. The core fetches through its memory map like any other read, unless
    // its owner gives the fetches a map of their own (an owner whose fetches see what its data
    // reads do not, such as an instruction cache or an overlay; null: the memory map again).
    void SetFetchMemory(MemoryMap* fetch);
    // A span its owner fetches plainly: a fetch there reads what `storage` holds and nothing else
    // happens on the way. The core then reads the span directly instead of through its maps. The
    // span is cut to `storage`'s first RAM region (what it reads inline); size 0, or a null
    // `storage`, names none. The owner takes the span away (or narrows it) as soon as a fetch in it
    // would see anything else; data accesses never use it.
    void SetFetchWindow(MemoryMap* storage, uint32_t base, uint32_t size);
    // The address and word of the last Tarn-state instruction the core fetched running (Run, not
    // ExecuteOpcode); false when it has fetched none since ForgetFetch. Kept between runs (what a
    // callback reads while the core runs is the record as the run found it).
    bool LastFetch(uint32_t* address, uint32_t* word) const {
        if (lastFetchAt_ > UINT32_MAX) return false;
        *address = static_cast<uint32_t>(lastFetchAt_);
        *word = lastFetchWord_;
        return true;
    }
    void ForgetFetch() { lastFetchAt_ = kNoFetch; }

    uint64_t InstructionCount() const { return instructions_; }

    // What a program reaches of the core beyond its registers: a count raised at every store to
    // memory, every coprocessor instruction and every exception entry. Two moments with counts one
    // coprocessor instruction apart saw that instruction and nothing else of the kind in between.
    uint64_t SideEffects() const { return sideEffects_; }
    // The registers a program can see or change, of every mode, with the PC, the CPSR's fields and
    // the exclusive monitor: two equal records mean the core stands where it stood.
    struct RegisterState {
        std::array<uint32_t, 16> r{};
        uint32_t pc = 0, cpsr = 0;
        std::array<uint32_t, 6> bankR13{}, bankR14{}, spsr{};
        std::array<uint32_t, 5> usrHi{}, fiqHi{};
        bool exclusiveOpen = false;
        uint32_t exclusiveAddr = 0;
        bool operator==(const RegisterState&) const = default;
    };
    RegisterState Registers() const;

private:
    friend struct TarnExec;
    friend struct WrenExec;
    friend struct MediaExec;
    enum Bank : uint8_t { kUsr, kFiq, kIrq, kSvc, kAbt, kUnd, kBanks };
    static int BankOf(uint32_t mode);
    void SwitchMode(uint32_t newMode);
    void UpdateAttention();
    bool TakeInterrupts();
    void Enter(TarnException e, uint32_t lr);
    void ExecTarn(uint32_t op);
    void ExecWren(uint32_t op);
    TarnStop Attention();

    // Execution helpers shared by both states.
    bool CondPassed(uint32_t cond) const;
    uint32_t UserReg(unsigned n) const;
    void SetUserReg(unsigned n, uint32_t v);
    void WritePcInterworking(uint32_t v);  // loads into the PC (exchange on Extended)
    void RestoreCpsrFromSpsr();
    void DataAbort() { Enter(TarnException::DataAbort, curPc_ + 8); }
    void UndefinedInstr() { Enter(TarnException::Undefined, curPc_ + (wren_ ? 2 : 4)); }
    void Breakpoint(uint32_t comment);
    // Data accesses (the data-endianness bit applies; a store to the address the exclusive
    // monitor holds clears it).
    bool Load(uint32_t addr, unsigned size, uint32_t& v);
    bool Store(uint32_t addr, unsigned size, uint32_t v);
    // An access that aborted, shown to the debug hooks; false.
    bool Aborted(uint32_t addr, unsigned size, bool write);
    // Single word / halfword transfers: the unaligned-access rules, or the legacy rounding with
    // the word rotation when they are off.
    bool LoadSingle(uint32_t addr, unsigned size, uint32_t& v);
    bool StoreSingle(uint32_t addr, unsigned size, uint32_t v);
    bool LoadBytes(uint32_t addr, unsigned size, uint32_t& v);
    bool StoreBytes(uint32_t addr, unsigned size, uint32_t v);
    void BlockTransfer(unsigned rn, uint32_t list, bool up, bool pre, bool writeback, bool load, bool sbit);
    struct BlockSpan {  // a block transfer, decoded
        unsigned rn;
        uint32_t list, start, base, newBase;
        bool writeback, sbit;
    };
    void BlockLoad(const BlockSpan& b);
    void BlockStore(const BlockSpan& b);
    uint32_t BlockStoreValue(const BlockSpan& b, unsigned i, bool first) const;
    void Coproc(uint32_t op);
    void CoprocRegister(TarnCoprocessor& cp, uint32_t op);
    void CoprocPair(TarnCoprocessor& cp, uint32_t op);
    void CoprocMemory(TarnCoprocessor& cp, uint32_t op);
    bool CoprocWord(TarnCoprocessor& cp, uint32_t op, unsigned i, uint32_t a, bool load);

    void UseSpan(MemoryMap* storage, uint64_t lo, uint64_t hi);
    void UseFetchMemorySpan();

    MemoryMap& mem_;
    // Fetches read the span directly (spanWords_[0] is the word at spanBase_; Wren fetches go
    // through spanMap_'s inline path for its byte order), and fetch_ elsewhere. Without a window
    // the span is the fetch map's own fast region, looked up again at every run.
    MemoryMap* fetch_ = &mem_;
    MemoryMap* spanMap_ = nullptr;
    const uint32_t* spanWords_ = nullptr;
    uint32_t spanBase_ = 0, spanSize_ = 0;
    bool windowSet_ = false;
    static constexpr uint64_t kNoFetch = ~uint64_t{0};
    uint64_t lastFetchAt_ = kNoFetch;
    uint32_t lastFetchWord_ = 0;
    TarnArch arch_;
    std::array<uint32_t, 16> r_{};
    uint32_t pc_ = 0;     // next instruction
    uint32_t curPc_ = 0;  // instruction being executed
    uint32_t n_ = 0, z_ = 0, c_ = 0, v_ = 0, q_ = 0;
    uint32_t ge_ = 0;  // Tarn6 greater-or-equal flags (bits 19-16 of the CPSR)
    bool iMask_ = true, fMask_ = true, wren_ = false;
    bool aMask_ = false, bigData_ = false;  // Tarn6 CPSR A and E
    bool unaligned_ = false, exceptionBigEndian_ = false;
    bool exclusiveOpen_ = false;
    uint32_t exclusiveAddr_ = 0;
    uint32_t mode_ = 0x13;
    int bank_ = kSvc;
    std::array<uint32_t, kBanks> bankR13_{}, bankR14_{}, spsr_{};
    std::array<uint32_t, 5> usrHi_{}, fiqHi_{};  // r8-r12 of the non-FIQ modes / of FIQ mode

    uint32_t vectorBase_ = 0;
    bool irqLine_ = false, fiqLine_ = false, haltRequested_ = false;
    bool attention_ = false;
    bool fetchHook_ = false, dataHook_ = false;  // hooks_ attached and that callback wanted
    TarnStop stopAfter_ = TarnStop::None;
    TarnException lastException_ = TarnException::None;
    TarnDebugHooks* hooks_ = nullptr;
    std::array<TarnCoprocessor*, 16> cp_{};
    uint64_t instructions_ = 0;
    uint64_t sideEffects_ = 0;
};

}  // namespace vtarget
