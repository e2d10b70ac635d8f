// The virtual Tarn3 and Tarn5 cores: a Tarn instruction-set core with its debug logic (the
// Debugcell), attached to the virtual JTAG chain as a device behind the core's TAP.
//
// Everything the debug drivers depend on comes from the core's profile: the TAP instruction
// values, the data-bus and Debugcell chain layouts, and (through the pipeline below) the clock
// counts and PC corrections the profile records.
//
// Scan chains (selected with SCAN_N, reached with INTEST or EXTEST):
//   data-bus chain: the core's data bus, instruction bus and breakpoint (system-speed) flag;
//   Debugcell chain: 32 data bits, a 5-bit register address and a write bit. Update-DR writes
//   the addressed register when the write bit is set and latches the address in any case;
//   Capture-DR loads the data bits with the latched register. Registers: 0 debug control,
//   1 debug status, 2 vector catch, 4 comms control, 5 comms data, 8 + 8u + r watchpoint unit u
//   (r: address value and mask, data value and mask, control value and mask).
//
// Debug pipeline (core in debug state, INTEST, data-bus chain selected): every Run-Test/Idle
// TCK is one core clock.
//   - A fetch cycle takes the instruction field latched at the last Update-DR as the
//     instruction at the fetch address (which then advances by 4, or 2 in Wren state). The
//     instruction fetched at clock t executes at clock t + 2.
//   - A block or single store drives its first word in its execute cycle and each further
//     word in one more clock; a load takes its words from the data field in the clocks after
//     its execute cycle. No fetch happens in those extra clocks.
//   - An instruction that changes the PC empties the pipeline; the fetch of its own execute
//     cycle is discarded and fetching continues at the new PC.
//   - An instruction scanned with the breakpoint flag marks the pipeline for system speed. On
//     RESTART (the first Run-Test/Idle TCK of a visit with RESTART in the IR) the core leaves
//     debug state; with the mark it runs the pipeline's instructions against memory: one that
//     changes the PC resumes normal execution there, otherwise the core re-enters debug state
//     after them (an abort enters Abort mode first). Without the mark it resumes at the fetch
//     address.
//   - At debug entry the pipeline is empty and the fetch address stands as many words past the
//     next instruction as the profile's entry pipeline gives for the way the core stopped (a
//     fetch stop in Tarn state, a request, a watchpoint on an access that aborted, which enters
//     the abort vector first).
//
// Running: how a running core's time passes is its pace.
//   - Real time (the default): the core runs at its clock rate, one instruction per clock, like a
//     real one, whether the debugger polls or not. The system's clock thread lets it catch up the
//     instructions due since it last ran, about every millisecond and in parallel with the
//     batches, in slices of kSliceInstructions taken in turn with the other cores, so cores
//     running together stay together and a batch waits at most one slice for the core's lock (a
//     batch waiting for it goes before the next slice); a core parked on a branch to itself
//     with nothing watching it is not run, its time just passes. A core that falls more than kMaxLag
//     behind drops what it could not run rather than owing it. A scan of one of the core's chains
//     reaches it between instructions, as on a real chain: the core first runs the time due up to
//     the scan (at most one slice of it; the clock thread keeps the core's lag below a pass), so
//     a program answering the debugger through the comms channel does so between two scans of
//     one macro. A debug request stops the core where it finds it: the core first runs all the
//     time due up to that moment. With an external breakpoint unit on its TAP the core reads that
//     unit's state while it runs, so it catches up at driver calls and scans instead, under the
//     chain's lock.
//   - Per TCK: the core runs a fixed number of instructions for each TCK its TAP clocked, at every
//     driver call and before every scan of its chains (deterministic).
//   - Budget: a fixed number of instructions at the start of every driver call (deterministic).
//   A program waiting in a loop for the comms channel (CommsWaitWatch: the same status read at the
//   same instruction with nothing else changed) is not run at any pace while the status stays as
//   it read it, like a branch to itself; any write of the debugger to the Debugcell, a debug
//   request or a reset ends the wait (a core with a cache, an enabled external unit or a pending
//   single step is never held).
// Every callback and the clock thread take the core's own lock (see Device::OnTimePasses).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vtarget/cores/comms_wait.h"
#include "vtarget/cores/cp15_model.h"
#include "vtarget/cpu/memory.h"
#include "vtarget/cpu/tarn_core.h"
#include "vtarget/jtag.h"
#include "vtarget/profiles/core_profile.h"

namespace vcores {

class ExternalBreakUnit;

// Where a field of a chain lies, as bit positions in value order.
struct FieldBits {
    // Value bits first .. first + count - 1 at chain bits chainBit .. chainBit + count - 1.
    struct Run {
        uint32_t chainBit = 0;
        uint32_t first = 0;
        uint32_t count = 0;
    };
    std::vector<uint32_t> bits;  // bits[b] = chain bit of value bit b
    std::vector<Run> runs;       // value bits 0..31 of `bits`, in order, as runs of rising chain bits
    uint32_t width = 0;
    bool present() const { return !bits.empty(); }
};

// What the virtual core takes from its profile.
struct CoreLayout {
    char family = '7';
    uint32_t irLength = 4;
    uint64_t intest = 0, extest = 0, scanN = 0, restart = 0, idcode = 0;
    uint32_t busChain = 1, busBits = 0;
    FieldBits busData, busInstruction;
    uint32_t busBreakpointBit = 0;
    uint32_t cellChain = 2, cellBits = 0;
    FieldBits cellData, cellAddressLow, cellAddressHigh;
    uint32_t cellWriteBit = 0;
    uint32_t debugStateBits = 0;  // status bits set in debug state (debug-state value)
    uint32_t wrenStatusBit = 0;
    uint32_t readReadyBit = 0;   // comms control: a word waits for the debugger
    uint32_t writeReadyBit = 0;  // comms control: the debugger's word waits for the core
    uint32_t vectorCatchRegister = 2;
    bool hasSingleStep = false;
    coreprofiles::EntryPipeline pipeline;  // where the prefetch stands at debug entry

    // Derives the layout; "" on success, else why the profile cannot drive a virtual core.
    static std::string FromProfile(const coreprofiles::CoreProfile& profile, CoreLayout* out);
};

enum class CorePace : uint8_t { RealTime, PerTck, Budget };

struct CoreOptions {
    // A compute loop reaches this rate on the instruction-set simulator of a current host.
    static constexpr uint64_t kDefaultClockHz = 150'000'000;
    // How far, in core time, a running core may fall behind; what it could not run beyond this
    // is dropped rather than owed.
    static constexpr std::chrono::microseconds kMaxLag{2000};
    // What the clock thread runs of one core before it turns to the next (and before a waiting
    // batch gets the core).
    static constexpr uint64_t kSliceInstructions = 4096;

    uint32_t debugcellVersion = 4;
    CorePace pace = CorePace::RealTime;
    uint64_t clockHz = kDefaultClockHz;  // RealTime: instructions per second
    uint64_t perTck = 1;                 // PerTck: instructions per TCK of the core's TAP
    uint64_t budget = 20000;             // Budget: instructions per driver call while running
    bool bigEndian = false;
    bool hasCp15 = false;  // a system control coprocessor with scan chain 15 and a cache
    Cp15ChainLayout cp15Layout = Cp15ChainLayout::Interpreted;
    uint32_t cp15Id = 0x54007100;
    uint32_t cp15Delay = 0;  // chain captures a slow coprocessor operation takes (0xFFFFFFFF: never ends)
};

// Why the core entered debug state.
enum class EntryCause : uint8_t {
    None,
    Request,     // debug control bit 1
    Breakpoint,  // a unit (or the external unit) matched an instruction fetch
    Watchpoint,  // a unit matched a data access
    VectorCatch,
    SingleStep,
    SystemSpeed,  // back after a system-speed access
};

class TarnCoreDevice : public vtarget::Device, private vtarget::TarnDebugHooks {
public:
    TarnCoreDevice(const coreprofiles::CoreProfile& profile, const CoreLayout& layout,
                   std::unique_ptr<vtarget::MemoryMap> memory, const CoreOptions& options);
    ~TarnCoreDevice() override;

    const char* Kind() const override;
    uint32_t Wants() const override {
        return kWantsRunTestIdleClocks | (options_.pace == CorePace::RealTime ? kWantsTime : 0);
    }
    vtarget::DataRegister* SelectDataRegister(const vtarget::Tap& tap, uint64_t instruction,
                                              uint32_t scanChain) override;
    bool UsesScanChain(uint64_t instruction) const override;
    void OnCaptureDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnUpdateDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnTapReset(const vtarget::Tap& tap) override;
    void OnRunTestIdleClock(const vtarget::Tap& tap) override;
    void OnSystemReset(const vtarget::Tap& tap, bool asserted) override;
    void OnPowerChange(const vtarget::Tap& tap, bool on) override;
    void OnDriverCall(const vtarget::Tap& tap) override;
    bool OnTimePasses(const vtarget::Tap& tap, std::chrono::steady_clock::time_point now) override;
    bool AtRest(const vtarget::Tap& tap) override;

    // Views and controls for tests and for the board.
    const coreprofiles::CoreProfile& Profile() const { return profile_; }
    const CoreLayout& Layout() const { return layout_; }
    vtarget::TarnCore& Cpu() { return *cpu_; }
    vtarget::MemoryMap& Memory() { return *memory_; }
    bool InDebugState() const { return inDebug_; }
    bool Running() const { return running_; }
    EntryCause LastEntryCause() const { return lastCause_; }
    uint32_t EntryAddress() const { return entryAddress_; }
    // Core-side comms channel, as target code sees it through coprocessor 14.
    uint32_t CommsControlForCore() const;
    // The running program waits in a loop for the comms channel (see CommsWaitWatch): its time
    // passes without running it until the status changes or the debugger changes anything else.
    bool WaitingOnComms() const;
    bool CoreReadsComms(uint32_t* word);
    bool CoreWritesComms(uint32_t word);
    // The system control coprocessor (null without one).
    Cp15Model* Cp15() { return cp15_.get(); }
    // A word of the system bus (the core's memory, without its caches) for a coprocessor beside
    // the core on its TAP; false where nothing answers. Takes the core's lock as a chain callback.
    bool ReadBusWord(uint32_t address, uint32_t* word);

private:
    struct Slot {
        uint32_t op = 0;
        uint32_t addr = 0;
        bool wren = false;
        bool flagged = false;
    };
    class Cp14;
    class Bus;

    // TarnDebugHooks
    bool BeforeFetch(vtarget::TarnCore& core, uint32_t address, bool wren) override;
    bool OnDataAccess(vtarget::TarnCore& core, uint32_t address, uint32_t value, unsigned size, bool write) override;
    bool OnAbortedDataAccess(vtarget::TarnCore& core, uint32_t address, unsigned size, bool write) override;
    bool OnBreakpointInstruction(vtarget::TarnCore& core, uint32_t address, uint32_t comment) override;
    void OnException(vtarget::TarnCore& core, vtarget::TarnException e) override;

    void DebugClock();
    bool Execute(const Slot& s);  // true when the PC changed
    void FinishLoad();
    bool FlowChanged(const Slot& s, bool wrenBefore) const;
    void AttachHooks();
    void SetBusDebug(bool debug);
    void Restart();
    void Resume(uint32_t pc);
    void EnterDebug(EntryCause cause);
    uint32_t PrefetchedWords(EntryCause cause) const;
    void RunBudget(uint64_t budget);
    // A scan reaches the running core: first it runs what is due up to the scan (real time: the
    // time up to now, at most kSliceInstructions of it; per TCK: the TCKs clocked so far).
    void RunUpToScan(const vtarget::Tap& tap);
    // The running program read the comms status: the watch learns it (a core that may park only).
    void StatusRead(vtarget::TarnCore& core, uint32_t status);
    bool MayParkOnComms() const;
    // Runs at most `most` instructions of the time due up to `now`; true when more is due.
    bool CatchUp(std::chrono::steady_clock::time_point now, uint64_t most);
    void LookForExternalUnit(const vtarget::Tap& tap);
    bool Parked() const;
    void DueSince(const vtarget::Tap& tap);
    bool OwnsChain(const vtarget::DataRegister& reg) const;
    void CaptureBus(vtarget::DataRegister& reg);
    void CaptureCell(vtarget::DataRegister& reg);
    void UpdateBus(const vtarget::DataRegister& reg);
    void UpdateCell(const vtarget::DataRegister& reg);
    uint32_t ReadCellRegister(unsigned number, bool consume, bool* valid);
    void WriteCellRegister(unsigned number, uint32_t value);
    uint32_t StatusWord() const;
    // A unit matches; with no data (an access that aborted) only a unit that ignores the data.
    bool UnitsMatch(uint32_t address, const uint32_t* data, uint32_t signals) const;
    ExternalBreakUnit* FindExternalUnit(const vtarget::Tap& tap);
    void ResetDebugLogic();

    // The core's lock as a chain callback takes it: the clock thread sees a batch waiting and
    // leaves the core to it before its next slice.
    class DriverLock {
    public:
        explicit DriverLock(TarnCoreDevice& core) : core_(core) {
            if (core_.mu_.try_lock()) return;  // free, as it mostly is: nobody to tell
            core_.driverWaiting_.fetch_add(1, std::memory_order_relaxed);
            core_.mu_.lock();
            core_.driverWaiting_.fetch_sub(1, std::memory_order_relaxed);
        }
        ~DriverLock() { core_.mu_.unlock(); }
        DriverLock(const DriverLock&) = delete;
        DriverLock& operator=(const DriverLock&) = delete;

    private:
        TarnCoreDevice& core_;
    };

    // Guards everything below that the clock thread reaches (run state, CPU, memory, Debugcell).
    std::mutex mu_;
    std::atomic<int> driverWaiting_{0};  // chain callbacks waiting for mu_
    // Real time with no external unit on the TAP: driver calls leave the core to the clock thread.
    std::atomic<bool> clockKept_{false};
    const coreprofiles::CoreProfile& profile_;
    CoreLayout layout_;
    CoreOptions options_;
    std::unique_ptr<vtarget::MemoryMap> memory_;  // the system bus: RAM, ROM, aborting regions
    std::unique_ptr<Bus> bus_;                    // what the core sees: memory, or the scan chain
    std::unique_ptr<vtarget::MemoryMap> coreView_;
    std::unique_ptr<vtarget::TarnCore> cpu_;
    std::unique_ptr<Cp14> cp14_;
    std::unique_ptr<Cp15Model> cp15_;
    vtarget::DataRegister busChain_;
    vtarget::DataRegister cellChain_;
    ExternalBreakUnit* external_ = nullptr;
    bool externalLooked_ = false;

    // Run state.
    bool inDebug_ = false;
    bool running_ = true;
    bool inReset_ = false;
    bool stepPending_ = false;
    // Why the instruction-set core has a halt pending (a caught vector). The core takes it before
    // its next instruction, which may be in the next run when the exception ended this one: the
    // cause waits for the entry.
    EntryCause pendingCause_ = EntryCause::None;
    EntryCause lastCause_ = EntryCause::None;
    bool watchAborted_ = false;  // the watchpointed access of this run aborted
    // The program's waits for the comms channel; inRun_ while RunBudget runs the core.
    CommsWaitWatch commsWait_;
    bool inRun_ = false;
    uint32_t entryAddress_ = 0;

    // Debug pipeline.
    std::deque<Slot> pipe_;
    uint32_t fetchPc_ = 0;
    uint32_t busInInstruction_ = 0;  // latched at Update-DR
    uint32_t busInData_ = 0;
    bool busInFlag_ = false;
    uint32_t busOut_ = 0;            // what the core last put on / took from its data bus
    bool watchpointSignal_ = false;  // the breakpoint cell captures it until the first clock
    Slot loadSlot_;
    bool loading_ = false;
    std::vector<uint32_t> loadWords_;
    unsigned loadNeeded_ = 0;
    std::vector<uint32_t> storeWords_;
    size_t storeNext_ = 0;

    // Debugcell.
    uint32_t control_ = 0;
    uint32_t vectorCatch_ = 0;
    struct Unit {
        uint32_t av = 0, am = 0, dv = 0, dm = 0, cv = 0, cm = 0;
    } units_[2];
    unsigned latchedAddress_ = 0;
    bool latchedWrite_ = false;
    uint32_t toDebugger_ = 0, fromDebugger_ = 0;
    bool toDebuggerFull_ = false, fromDebuggerFull_ = false;

    // TAP (touched by chain callbacks only).
    uint64_t lastRtiTck_ = 0;

    // Pace.
    std::chrono::steady_clock::time_point lastRun_ =
        std::chrono::steady_clock::now();  // RealTime: the core's time is due from here
    uint64_t lastTck_ = 0;                 // PerTck: TCKs counted up to here
};

}  // namespace vcores
