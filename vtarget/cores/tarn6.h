// The virtual Tarn6 core: a Tarn instruction-set core debugged through its debug coprocessor
// (coprocessor 14), attached to the virtual JTAG chain behind the core's TAP.
//
// TAP (IR 4 bits): LOAD 0 and CHECK 12 reach the scan chain chosen with SCAN_N 2 (a 5-bit chain
// number); LOAD writes a chain at Update-DR, CHECK only reads it. RESTART 4 and HALT 8 act on
// the first Run-Test/Idle clock of a visit. IDCODE 14, BYPASS 15.
//
// Scan chains:
//   0 (32 bits, read only): identification. Bits 3-0 the revision, 11-8 the watchpoint units,
//     15-12 the breakpoint units.
//   1 (32 bits): debug status and control (DSCR). Bit 0 halted, bit 1 restarted (set by
//     RESTART, cleared at debug entry), bits 4-2 the entry reason (Tarn6Entry), bit 5 the sticky
//     abort of a debugger access (revision 1 and later; writing 0 clears it), on revision 0
//     bit 6 "no word for the debugger" and bit 7 "the debugger's word not yet taken", bits 23-16
//     vector catch (one bit per vector, bit 16 + offset / 4), bits 31-27 kept as written; bit 30
//     enables halting: without it breakpoints, watchpoints, vector catch and the breakpoint
//     instruction do not stop the core (only HALT does).
//   2 (32 bits): a plain register.
//   4 (33 bits): instruction transfer register (ITR). Bits 32-1 the instruction, bit 0 reads 1
//     once the core has executed it. Writing it (LOAD) marks it not executed.
//   5 (33 bits): data transfer register (DTR), bits 32-1 a word. Capture under CHECK gives the
//     core's last word to the debugger with bit 0 set when that word is new or the core has
//     taken the debugger's word in debug state since the last capture; the capture consumes
//     what it reports. Capture under LOAD gives bit 0 set while the debugger's slot is free;
//     the Update-DR that follows puts the word in the slot when it was free or the core is
//     halted (a running core refuses a word while its slot is full).
//
// Debug state: the first Run-Test/Idle clock of a visit under LOAD or CHECK makes a halted core
// execute the ITR's instruction, always as a Tarn instruction. Reading the PC gives the halted
// PC + 8 (Tarn state) or + 4 (Wren state); an instruction that writes the PC moves the halted
// PC, and a CPSR write with the control field sets the state bit. Coprocessor 14 in debug
// state: c0,c5,0 the DTR (MRC takes the debugger's word, MCR gives one), c0,c1,0 the DSCR,
// c0,CRm,4..7 the watchpoint value/control and breakpoint value/control registers of unit CRm
// (c0,c0,6 and c0,c1,6 double as scratch registers A and B), LDC/STC p14,c5 move a memory word
// into / out of the DTR. Target code reaches the comms channel as c0,c0,0 (bit 0: its word to
// the debugger not yet taken, bit 1: a word from the debugger waits) and c1,c0,0 (data).
// A debugger access that aborts sets the sticky abort bit on revision 1 and later (the
// instruction completes with 0 read) and enters Abort mode on revision 0; an instruction no
// coprocessor accepts enters Undefined mode, and the breakpoint instruction takes the prefetch
// abort (Abort mode). Revision 0 cannot write an SPSR in debug state: an MSR to one completes
// and changes nothing.
//
// Coprocessor 10, the floating-point unit: its identification register (opcode-1 7, c0, c0, 0)
// names the cores' own maker (implementer 0x54 in bits 31-24, bit 23 clear: the unit is
// hardware); the unit's other registers and arithmetic are not modelled.
//
// Coprocessor 15: c0 opcode-2 0 main ID, opcode-2 1 cache type; c1 control (bit 2 data cache,
// bit 7 big-endian: the memory's byte order follows it, bit 12 instruction cache); c5 and c6
// opcode-2 0 and 1 fault status and address registers (a data abort sets opcode-2 0, a prefetch
// abort opcode-2 1). On revision 0 c6 opcode-2 1 is read only: a write to it changes nothing but
// copies the live instruction fault address into what reads of it return. c7 cache operations
// (all counted); c15 CRm 11 a 32-bit register.
//
// The caches (64 ways each; geometry from the cache type register's fields). The data cache,
// while control bit 2 is set, is write-back: a store of the running core to RAM allocates its
// line (filled from memory) and leaves the value there, out of memory, until the line is
// cleaned; loads of the running core read a line that holds the address. Debug-state loads and
// stores look in the data cache too: a hit reads or writes the line (a write marks it dirty), a
// miss goes to memory and allocates nothing. The instruction cache, while control bit 12 is set,
// serves the running core's fetches (its reads at the PC) from lines filled from memory, never
// from the data cache: code written since its line was fetched, or still dirty in the data
// cache, is not what the core runs until the lines are cleaned and invalidated. On revision 0 a
// debugger's store in debug state also drops the instruction line of its address (that revision
// keeps the instruction cache coherent with the debugger's writes). c7,c5,0 drops
// every instruction line, c7,c5,1 the line of an address, c7,c7,0 both caches; c7,c6,0 drops
// every data line (dirty ones unwritten), c7,c10,1 / c7,c14,1 clean / clean and invalidate the
// data line of an address, c7,c10,2 / c7,c14,2 the data line of a set and way (set in the bits
// above the line offset, way in bits 31-26).
//
// Coprocessors 10 and 11: a numeric coprocessor. Opcode-1 7 register 8 of coprocessor 10 is its
// enable register (bit 30); while that bit is clear every other access to coprocessors 10 and 11
// is undefined. Opcode-1 7 registers 0 (identification, read only) and 1 (control).
//
// Running: in real time (a board line without budget=) the system's clock thread runs the core at
// its board clock, in slices, beside the driver batches and under the core's own lock (which every
// chain callback takes); a scan of one of the core's chains reaches it between instructions: the
// core first runs the time due up to the scan (at most one slice of it), and a halt request all of
// it. With budget= the core executes its budget at the start of every driver call instead. A
// program waiting in a loop for the comms channel (CommsWaitWatch) is not run while the status
// stays as it read it; an update of one of the core's chains or a debug entry ends the wait (with
// the caches on it is never held).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "vtarget/board.h"
#include "vtarget/cores/comms_wait.h"
#include "vtarget/cores/core_clock.h"
#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/jtag.h"

namespace vcores {

// Why the core entered debug state (DSCR bits 4-2).
enum class Tarn6Entry : uint32_t {
    Halt = 0,
    Breakpoint = 1,
    Watchpoint = 2,
    BreakpointInstruction = 3,
    VectorCatch = 5,
};

struct Tarn6Options {
    uint32_t revision = 1;
    // Real time (the default of a board line without budget=): the core runs at the board clock
    // on the system's clock thread. Otherwise it runs `budget` instructions per driver call.
    bool realTime = false;
    uint64_t budget = 20000;  // instructions per driver call while running
    bool bigEndian = false;
    uint32_t breakpointUnits = 6;  // 2 to 16
    uint32_t watchpointUnits = 2;  // 0 to 15
    // 16 KB instruction and data caches with 32-byte lines.
    uint32_t cacheType = 0x0F152152;
    bool cachesOn = false;  // control bits 2 and 12 set at reset
};

class Tarn6Device : public vtarget::Device, private vtarget::TarnDebugHooks {
public:
    static constexpr uint64_t kLoad = 0, kScanN = 2, kRestart = 4, kHalt = 8, kCheck = 12, kIdcode = 14;
    static constexpr uint32_t kSelectLength = 5;
    // DSCR bits.
    static constexpr uint32_t kHalted = 1u << 0;
    static constexpr uint32_t kRestarted = 1u << 1;
    static constexpr uint32_t kStickyAbort = 1u << 5;
    static constexpr uint32_t kNoWordForDebugger = 1u << 6;
    static constexpr uint32_t kDebuggerWordPending = 1u << 7;
    static constexpr uint32_t kHaltingEnabled = 1u << 30;
    // Control register bits.
    static constexpr uint32_t kControlDataCache = 1u << 2;
    static constexpr uint32_t kControlInstructionCache = 1u << 12;

    Tarn6Device(std::unique_ptr<vtarget::MemoryMap> memory, const Tarn6Options& options);
    ~Tarn6Device() override;

    const char* Kind() const override { return "tarn6"; }
    uint32_t Wants() const override { return kWantsRunTestIdleClocks | (options_.realTime ? kWantsTime : 0); }
    vtarget::DataRegister* SelectDataRegister(const vtarget::Tap& tap, uint64_t instruction,
                                              uint32_t scanChain) override;
    bool UsesScanChain(uint64_t instruction) const override { return instruction == kLoad || instruction == kCheck; }
    void OnCaptureDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnUpdateDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnRunTestIdleClock(const vtarget::Tap& tap) override;
    void OnSystemReset(const vtarget::Tap& tap, bool asserted) override;
    void OnPowerChange(const vtarget::Tap& tap, bool on) override;
    void OnDriverCall(const vtarget::Tap& tap) override;
    bool OnTimePasses(const vtarget::Tap& tap, std::chrono::steady_clock::time_point now) override;
    bool AtRest(const vtarget::Tap& tap) override;
    // Running a branch to itself that nothing watches: time passes without running it.
    bool Parked() const;
    // The running program waits in a loop for the comms channel (see CommsWaitWatch): its time
    // passes without running it until the status changes or the debugger changes anything else.
    bool WaitingOnComms() const;

    // Views and controls for tests.
    const Tarn6Options& Options() const { return options_; }
    vtarget::TarnCore& Cpu() { return *cpu_; }
    vtarget::MemoryMap& Memory() { return *memory_; }
    bool InDebugState() const { return inDebug_; }
    Tarn6Entry LastEntry() const { return entry_; }
    uint32_t IdWord() const;
    uint32_t Dscr() const;
    uint32_t Cp15Control() const { return control_; }
    unsigned CacheOperations() const { return cacheOps_; }
    // Data-cache lines holding a value not yet in memory.
    unsigned DirtyLines() const;
    // The numeric coprocessor's enable register (coprocessor 10, opcode-1 7, register 8).
    uint32_t NumericEnable() const;
    uint32_t BreakpointValue(unsigned unit) const { return bvr_[unit & 15]; }
    uint32_t BreakpointControl(unsigned unit) const { return bcr_[unit & 15]; }
    uint32_t WatchpointValue(unsigned unit) const { return wvr_[unit & 15]; }
    uint32_t WatchpointControl(unsigned unit) const { return wcr_[unit & 15]; }
    // The comms channel as target code sees it.
    bool CoreReadsComms(uint32_t* word);
    bool CoreWritesComms(uint32_t word);

private:
    class Bus;
    class Cp14;
    class Cp15;
    class DataCache;
    class Numeric;

    // TarnDebugHooks
    bool BeforeFetch(vtarget::TarnCore& core, uint32_t address, bool wren) override;
    bool OnDataAccess(vtarget::TarnCore& core, uint32_t address, uint32_t value, unsigned size, bool write) override;
    bool OnBreakpointInstruction(vtarget::TarnCore& core, uint32_t address, uint32_t comment) override;
    void OnException(vtarget::TarnCore& core, vtarget::TarnException e) override;

    bool Halting() const { return (dscrKept_ & kHaltingEnabled) != 0; }
    void WriteDscr(uint32_t value);
    void ExecuteInDebug(uint32_t op);
    void Restart();
    void EnterDebug(Tarn6Entry reason);
    void RunBudget() { RunFor(options_.budget); }
    void RunFor(uint64_t instructions);
    void CatchUp();
    // A scan reaches the running core: in real time it first runs the time due up to the scan, at
    // most kSliceInstructions of it.
    void RunUpToScan();
    bool OwnsChain(const vtarget::DataRegister& reg) const {
        return &reg == &idChain_ || &reg == &dscrChain_ || &reg == &chain2_ || &reg == &itrChain_ || &reg == &dtrChain_;
    }
    bool Resting() const { return !running_ || inReset_ || inDebug_ || Parked() || WaitingOnComms(); }
    uint32_t CommsStatusForCore() const { return (coreFull_ ? 1u : 0u) | (hostFull_ ? 2u : 0u); }
    // The running program read the comms status: the watch learns it (a core that may park only).
    void StatusRead(vtarget::TarnCore& core, uint32_t status);
    bool MayParkOnComms() const;
    void AttachHooks();
    void SetByteOrder(bool big);
    void UpdateFetchWindow();
    void ResetCore();

    Tarn6Options options_;
    std::unique_ptr<vtarget::MemoryMap> memory_;  // the system bus
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<vtarget::MemoryMap> coreView_;
    std::unique_ptr<vtarget::TarnCore> cpu_;
    std::unique_ptr<Cp14> cp14_;
    std::unique_ptr<Cp15> cp15_;
    std::unique_ptr<DataCache> dcache_;
    std::unique_ptr<DataCache> icache_;
    std::unique_ptr<Numeric> numeric_;

    vtarget::DataRegister idChain_{32, "Tarn6 identification"};
    vtarget::DataRegister dscrChain_{32, "Tarn6 DSCR"};
    vtarget::DataRegister chain2_{32, "Tarn6 chain 2"};
    vtarget::DataRegister itrChain_{33, "Tarn6 ITR"};
    vtarget::DataRegister dtrChain_{33, "Tarn6 DTR"};

    CoreLock lock_;  // everything below that the clock thread reaches

    // Run state.
    bool inDebug_ = false;
    bool running_ = true;
    bool inReset_ = false;
    bool restarted_ = false;
    Tarn6Entry entry_ = Tarn6Entry::Halt;
    Tarn6Entry pendingEntry_ = Tarn6Entry::Halt;
    uint64_t lastRtiTck_ = 0;
    CoreClock clock_;
    // The program's waits for the comms channel; inRun_ while RunFor runs the core.
    CommsWaitWatch commsWait_;
    bool inRun_ = false;

    // Debug logic.
    uint32_t dscrKept_ = 0;  // vector catch and bits 31-27
    bool stickyAbort_ = false;
    uint32_t itr_ = 0;
    bool itrDone_ = true;
    uint32_t hostWord_ = 0, coreWord_ = 0;
    bool hostFull_ = false, coreFull_ = false, tookInDebug_ = false;
    bool slotFreeAtCapture_ = true;
    std::array<uint32_t, 16> bvr_{}, bcr_{}, wvr_{}, wcr_{};

    // Coprocessor 15.
    uint32_t control_ = 0;
    uint32_t fsr_[2] = {}, far_[2] = {};
    uint32_t farShown_ = 0;  // revision 0: register 6 opcode-2 1 as its last write copied it
    uint32_t c15_ = 0;
    unsigned cacheOps_ = 0;
};

// Board line: device kind=tarn6 profile=<a Tarn6 profile> [revision=<0..15>] [budget=<n>] (a
// fixed number of instructions per driver call; without it the core runs in real time)
// [big_endian=yes|no] [breakpoints=<2..16>] [watchpoints=<0..15>] [cache_type=<word>]
// [caches=yes|no] (both caches on out of reset), then the
// memory lines of a core (ram, rom, abort, word). The tap needs irlen=4 scan_n=2 scsr=5
// idcode_ir=14.
std::unique_ptr<vtarget::Device> MakeTarn6(const vtarget::DeviceDescription& desc, vtarget::BoardError* error);

}  // namespace vcores
