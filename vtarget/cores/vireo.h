// The virtual Vireo core: a Tarn instruction-set core (the extended set) without scan chains to its buses,
// debugged through a handler program that runs on the core itself from its mini instruction
// cache, with the debug control and status register (DCSR) and two 32-bit comms registers.
//
// TAP (instruction register 5 bits; the TAP keeps IDCODE, default 30, and BYPASS, 31):
//   DCSR  (9, 36 bits)  scan bit 1 hold reset, 2 break request, 34-3 the DCSR value. Capture
//                       loads the value (bits 0-2 and 35 read 0); Update writes the bits the
//                       debugger may write (31, 30, 23-16, 5, 1-0) and takes hold reset and
//                       break request from bits 1 and 2.
//   DBGRX (2, 36 bits)  debugger to core. Capture: bit 0 the receive register is full. Update
//                       with bit 35 set: the word in bits 34-3 fills the register, unless it is
//                       still full (the word is then dropped); with bit 35 clear and bit 1 set:
//                       the register is emptied; otherwise nothing.
//   DBGTX (16, 36 bits) core to debugger. Capture: bit 0 the transmit register is full, bits
//                       34-3 its word. The Update that ends a scan which captured a full
//                       register takes the word (the register is empty again).
//   LDIC  (7, 33 bits)  instruction cache loading. A command scan: bits 2-0 command, bits 32-6
//                       address bits 31-5. Command 0 invalidates a main-cache line (the model
//                       has no main instruction cache: it only counts), 1 invalidates the whole
//                       mini instruction cache, 3 loads the next eight scans (data: the word in
//                       bits 31-0, bit 32 odd parity over it) as the line of the address. A line
//                       with a parity error is not loaded. Other commands are ignored.
//   The trace-buffer instruction (17 by default, `trace=`) is reserved: the trace buffer is
//   read by the handler through coprocessor 14 (below), never scanned.
//
// Mini instruction cache: 2 KB, two ways of 32 sets of 32-byte lines (the set is address bits
// 9-5), overlaying instruction fetches (never data accesses) at their addresses. A load whose
// address a way of its set already holds overwrites that way; any other load takes an empty way
// of the set, or else the way its set's round-robin pointer names, and the pointer then moves to
// the other way (fetches do not move it). A 2 KB block at a 2 KB boundary fills the cache
// exactly; a third line loaded into a set evicts one of the two there. The cache survives a
// system reset and is emptied only by LDIC command 1 or a power cycle.
//
// DCSR value: 31 global enable, 30 halt mode, 23-16 vector traps (16 reset, 17 undefined
// instruction, 18 SWI, 19 prefetch abort, 20 data abort, 22 IRQ, 23 FIQ), 5 sticky abort, 4-2
// method of entry, 1-0 trace-buffer controls (0 trace enable, 1 fill-once). Cleared at
// power-on only. The two comms registers are emptied by a system reset (nSRST) and at power-on.
//
// Trace buffer: 256 bytes the core writes while the trace enable (DCSR bit 0) is set and it is
// not in debug state, one record per change of flow, oldest first round the buffer: a taken
// branch (any fetch that does not follow the previous instruction) writes 0x80 and the four
// bytes of its target, most significant first; an exception writes 0x90 + the vector's offset / 4
// (its fetch at the vector is no branch record). With fill-once (DCSR bit 1) the buffer stops
// taking bytes once 256 were written since it was cleared; otherwise the newest bytes overwrite
// the oldest. It is read one byte at a time, newest first: after 256 reads the reading starts
// at the newest byte again, as it does after every debug entry and clear. Cleared at power-on.
//
// Debug events (only in halt mode, DCSR bit 30, and outside debug state): a break request, a
// trapped vector (when the core takes the exception; the reset trap when it leaves reset), an
// instruction breakpoint, a data breakpoint, a breakpoint instruction. The core then enters
// debug state: DCSR bits 4-2 record the method of entry (Entry below), the debug link (CP14
// c11) holds the address of the next instruction not executed plus 4, the debug SPSR (CP14
// c4) the CPSR; the CPSR becomes 0xD3 (Supervisor, IRQ and FIQ masked, Tarn state) and the
// core fetches from its reset vector (0, or 0xFFFF0000 with CP15 c1 bit 13), where a mini-cache
// line leads into the handler. A data access that aborts records its fault in CP15 (c5 status 8,
// c6 the address) in debug state as outside it; in debug state it also sets the sticky abort bit
// instead of taking the exception (a read gives 0, a write is lost) and no debug event is taken.
//
// Coprocessor 14 as the core's code reaches it (MRC/MCR p14, 0, Rd, CRn, c0, 0):
//   c0 counter control (kept as written), c4 debug SPSR, c5 a scratch word for the handler, c6
//   trace buffer (read: the next byte, newest first; write: clears the buffer), c8 transmit
//   register (write; while it is full the core waits at the MCR), c9 receive register (read,
//   which empties it; while it is empty the core waits at the MRC, whose register may change
//   meanwhile), c10 DCSR, c11 debug link, c12 and c13 the trace checkpoint registers 0 and 1
//   (kept as written), c14 comms status (bit 31 receive register full, bit 30 in debug state,
//   bit 28 transmit register full; an MRC into r15 puts them in N, Z and V), c15 write: leave
//   debug state (CPSR from c4, execution continues at the address in c11: at entry c11 holds
//   the stopped address plus 4, so a handler that resumes there writes the address back first).
// Coprocessor 15: c0 ID (and cache type with opcode 2 = 1), c1 control (bit 13 high vectors)
// and auxiliary control (opcode 2 = 1), c2, c3 domain access, c5 fault status, c6 fault address,
// c9 and c10 lockdown words (kept), c7 and c8 cache and TLB operations (writes accepted; the
// invalidations of the whole instruction cache are counted), c13
// process ID (bits 31-25; data and instruction addresses below 0x02000000 are or-ed with it),
// c14 breakpoints (CRm 0 and 3 data-breakpoint addresses, 4 their control: bits 1-0 unit 0,
// 3-2 unit 1, each 0 off, 1 stores, 2 any access, 3 loads; a unit matches the accessed word;
// CRm 8 and 9 instruction-breakpoint addresses with bit 0 as enable), c15 CRm 1 coprocessor
// access (14 bits).
//
// Running: the core runs in real time at the board clock on the system's clock thread, in slices,
// beside the driver batches and under the core's own lock, which every chain callback takes (or,
// with a budget on its board line, executes its budget at every driver call), and a smaller budget
// before every capture of DCSR, DBGRX or DBGTX, in debug state as outside it (the handler runs on
// the core).
// An MRC or MCR that waits at a comms register stays in the pipeline: it is not fetched again
// (a cache reloaded under it does not disturb it).
// A read of the comms status that repeats the last one with no debugger access in between ends
// the current budget early: the code is waiting for the debugger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/cores/core_clock.h"
#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/jtag.h"

namespace vcores {

// The TAP instructions of a Vireo core (board keys dcsr, dbgrx, dbgtx, ldic, trace).
struct VireoInstructions {
    uint64_t dcsr = 9, dbgrx = 2, dbgtx = 16, ldic = 7, trace = 17;
};

struct VireoOptions {
    // Real time (the default of a board line without budget=): the core runs at the board clock
    // on the system's clock thread. Otherwise it runs `budget` instructions per driver call.
    bool realTime = false;
    uint64_t budget = 20000;    // instructions per driver call
    uint64_t scanBudget = 256;  // instructions before each capture of DCSR, DBGRX or DBGTX
    VireoInstructions ir;
    uint32_t cp15Id = 0x53A10101;
};

class VireoCoreDevice : public vtarget::Device, private vtarget::TarnDebugHooks {
public:
    static constexpr uint32_t kIrLength = 5;
    static constexpr uint32_t kDcsrEnable = 1u << 31;
    static constexpr uint32_t kDcsrHaltMode = 1u << 30;
    static constexpr uint32_t kDcsrTrapReset = 1u << 16;
    static constexpr uint32_t kDcsrStickyAbort = 1u << 5;
    static constexpr uint32_t kDcsrEntryMask = 0x1C;
    static constexpr uint32_t kDcsrDebuggerWritable = 0xC0FF0023;
    static constexpr uint32_t kLineBytes = 32;
    static constexpr uint32_t kMiniSets = 32;
    static constexpr uint32_t kMiniWays = 2;
    static constexpr uint32_t kDcsrTraceEnable = 1u << 0;
    static constexpr uint32_t kDcsrTraceFillOnce = 1u << 1;
    static constexpr uint32_t kTraceBytes = 256;
    static constexpr uint8_t kTraceBranch = 0x80;     // followed by the target, most significant byte first
    static constexpr uint8_t kTraceException = 0x90;  // + the vector's offset / 4
    using Line = std::array<uint32_t, kLineBytes / 4>;

    // Method of entry (DCSR bits 4-2).
    enum class Entry : uint8_t {
        Reset = 0,
        InstructionBreakpoint = 1,
        DataBreakpoint = 2,
        BreakInstruction = 3,
        BreakRequest = 4,
        VectorTrap = 5,
        TraceBufferFull = 6,
        NoEvent = 7,  // never set by the core; the handler writes it when it restarts the core
    };

    VireoCoreDevice(std::unique_ptr<vtarget::MemoryMap> memory, const VireoOptions& options);
    ~VireoCoreDevice() override;

    const char* Kind() const override { return "vireo"; }
    uint32_t Wants() const override { return options_.realTime ? kWantsTime : 0; }
    vtarget::DataRegister* SelectDataRegister(const vtarget::Tap& tap, uint64_t instruction,
                                              uint32_t scanChain) override;
    void OnCaptureDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnUpdateDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnTapReset(const vtarget::Tap& tap) override;
    void OnSystemReset(const vtarget::Tap& tap, bool asserted) override;
    void OnPowerChange(const vtarget::Tap& tap, bool on) override;
    void OnDriverCall(const vtarget::Tap& tap) override;
    bool OnTimePasses(const vtarget::Tap& tap, std::chrono::steady_clock::time_point now) override;
    bool AtRest(const vtarget::Tap& tap) override;
    // Running a branch to itself that nothing watches or traces: time passes without running it.
    bool Parked() const;

    // Views and controls for tests and for the board.
    vtarget::TarnCore& Cpu() { return *cpu_; }
    vtarget::MemoryMap& Memory() { return *memory_; }
    const VireoOptions& Options() const { return options_; }
    uint32_t Dcsr() const { return dcsr_; }
    bool InDebugState() const { return inDebug_; }
    bool InReset() const { return inReset_; }    // nSRST asserted, or held after it
    bool HoldingReset() const { return hold_; }  // the hold-reset request of the last DCSR scan
    uint32_t DebugLink() const { return link_; }
    uint32_t DebugSpsr() const { return debugSpsr_; }
    const Line* MiniCacheLine(uint32_t address) const;
    size_t MiniCacheLines() const;
    uint64_t MainCacheInvalidations() const { return mainInvalidations_; }
    // Invalidations of the whole main instruction cache by the core's own code (CP15 c7, c5, 0).
    uint64_t InstructionCacheFlushes() const { return instructionCacheFlushes_; }
    uint64_t ParityErrors() const { return parityErrors_; }
    uint64_t DroppedReceiveWords() const { return droppedRx_; }
    uint32_t Cp15Register(unsigned crn, unsigned crm = 0, unsigned opc2 = 0) const;
    // The trace buffer's bytes, oldest first (at most 256: those written since the last clear).
    std::vector<uint8_t> TraceBytes() const;
    uint32_t TraceCheckpoint(unsigned n) const { return checkpoint_[n & 1]; }
    // Runs the core as a driver call would.
    void RunFor(uint64_t instructions) { RunSlice(instructions); }

private:
    class Bus;
    class FetchBus;
    class Cp14;
    class Cp15;

    // TarnDebugHooks
    bool BeforeFetch(vtarget::TarnCore& core, uint32_t address, bool wren) override;
    bool OnDataAccess(vtarget::TarnCore& core, uint32_t address, uint32_t value, unsigned size, bool write) override;
    bool OnBreakpointInstruction(vtarget::TarnCore& core, uint32_t address, uint32_t comment) override;
    void OnException(vtarget::TarnCore& core, vtarget::TarnException e) override;

    bool DebugEventsOn() const { return !inDebug_ && (dcsr_ & kDcsrHaltMode) != 0; }
    bool TraceActive() const { return !inDebug_ && (dcsr_ & kDcsrTraceEnable) != 0; }
    void RunSlice(uint64_t budget);
    bool RunTimeDue(std::chrono::steady_clock::time_point now, uint64_t most);
    void EnterDebug(Entry how);
    void LeaveDebug();
    void LeaveReset();
    void UpdateDcsr(const vtarget::DataRegister& reg);
    void UpdateLdic(const vtarget::DataRegister& reg);
    bool FetchOverlay(uint32_t address, unsigned size, uint32_t& value);
    void DebuggerTouched() { ++debuggerAccesses_; }
    uint32_t CommsStatus() const;
    void UpdateObservation();
    void UpdateFetchWindow();
    void TraceByte(uint8_t byte);
    void TraceFetch(uint32_t address, bool wren);
    uint8_t ReadTraceByte();
    void ClearTrace();

    VireoOptions options_;
    std::unique_ptr<vtarget::MemoryMap> memory_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<vtarget::MemoryMap> coreView_;
    std::unique_ptr<FetchBus> fetchBus_;
    std::unique_ptr<vtarget::MemoryMap> fetchView_;
    std::unique_ptr<vtarget::TarnCore> cpu_;
    std::unique_ptr<Cp14> cp14_;
    std::unique_ptr<Cp15> cp15_;

    vtarget::DataRegister dcsrReg_{36, "DCSR"};
    vtarget::DataRegister rxReg_{36, "DBGRX"};
    vtarget::DataRegister txReg_{36, "DBGTX"};
    vtarget::DataRegister ldicReg_{33, "LDIC"};

    CoreLock lock_;  // everything below that the clock thread reaches

    // Debug state.
    uint32_t dcsr_ = 0;
    bool hold_ = false, inReset_ = false, srst_ = false, inDebug_ = false;
    std::optional<Entry> pendingEntry_;
    uint32_t link_ = 0, debugSpsr_ = 0, scratch_ = 0, counterControl_ = 0;
    CoreClock clock_;
    // An instruction stalled at a comms register: its next fetch is the held word.
    struct Stalled {
        bool valid = false;
        uint32_t address = 0, instruction = 0;
    };
    Stalled stalled_;

    // Trace buffer: the slot the next byte goes to, the bytes written since the clear (at most
    // 256), the reads since the last rewind, the last fetch (for branch records).
    std::array<uint8_t, kTraceBytes> trace_{};
    uint32_t traceNext_ = 0, traceWritten_ = 0, traceReads_ = 0;
    uint32_t lastFetch_ = 0;
    bool haveLastFetch_ = false, refetch_ = false;
    std::array<uint32_t, 2> checkpoint_{};

    // Comms registers.
    uint32_t rx_ = 0, tx_ = 0;
    bool rxFull_ = false, txFull_ = false, txCaptured_ = false;
    uint64_t droppedRx_ = 0;
    uint64_t debuggerAccesses_ = 0, statusReadAt_ = ~uint64_t{0};
    uint32_t lastStatus_ = 0;

    // Instruction caches.
    struct MiniWay {
        bool valid = false;
        uint32_t address = 0;  // of the line
        Line words{};
    };
    struct MiniSet {
        std::array<MiniWay, kMiniWays> ways{};
        unsigned victim = 0;  // the way the next allocation replaces when neither is empty
    };
    std::array<MiniSet, kMiniSets> miniCache_{};
    void LoadMiniLine(uint32_t address, const Line& words);
    void ClearMiniCache() { miniCache_ = {}; }
    uint32_t loadAddress_ = 0;
    unsigned loadCount_ = 0;  // data words still expected by an LDIC load command
    bool loadParityOk_ = true;
    Line loadLine_{};
    uint64_t mainInvalidations_ = 0, parityErrors_ = 0, instructionCacheFlushes_ = 0;
};

// Board line: device kind=vireo [budget=<n>] [scan_budget=<n>] [dcsr=<ir>] [dbgrx=<ir>]
// [dbgtx=<ir>] [ldic=<ir>] [trace=<ir>] [cp15_id=<word>], followed by the core memory lines
// (ram, rom, abort, word) of the Tarn cores. The tap line needs irlen=5 and an IDCODE.
std::unique_ptr<vtarget::Device> MakeVireo(const vtarget::DeviceDescription& desc, vtarget::BoardError* error);

}  // namespace vcores
