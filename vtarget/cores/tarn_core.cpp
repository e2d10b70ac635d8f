/*
 * Simulates a debuggable core as a debugger sees it through a TAP. While the core runs, driver
 * calls, scans or a clock thread give it instruction budgets, and hooks compare its fetches and
 * data accesses with two match units. A stop goes through EnterDebug; from then on each
 * Run-Test/Idle clock on the data-bus chain moves a small software pipeline whose instructions and
 * data come from that chain, until Restart lets the core go. The Debugcell chain reads and writes
 * the control, match and comms registers. Entry points from the TAP take the lock before they
 * touch this shared state.
 */
#include "vtarget/cores/tarn_core.h"

#include <algorithm>
#include <bit>

#include "vtarget/cores/cp15_variants.h"
#include "vtarget/cores/peripherals.h"

namespace vcores {

using vtarget::DataRegister;
using vtarget::TarnCore;
using vtarget::TarnException;

namespace {

// The value bits a field reads and writes (the first 32) as runs: a field of a chain is mostly one
// or two runs, read and written a word at a time.
std::vector<FieldBits::Run> RunsOf(const std::vector<uint32_t>& bits) {
    std::vector<FieldBits::Run> runs;
    for (uint32_t b = 0; b < bits.size() && b < 32; ++b) {
        // A run grows while the chain bits go up by one: bits {5, 6, 7, 2} give the runs {5, 0, 3}
        // and {2, 3, 1}. A field stored in descending order becomes one run for each bit.
        if (!runs.empty() && runs.back().chainBit + runs.back().count == bits[b])
            ++runs.back().count;
        else
            runs.push_back({bits[b], b, 1});
    }
    return runs;
}

// Turns a profile field into one chain position per value bit. A range with first 0, last 31,
// start 32 and step -1 puts value bit 0 at chain bit 32 and value bit 31 at chain bit 1. Where
// ranges overlap, the later one wins.
FieldBits BitsOf(const coreprofiles::Field& f) {
    FieldBits out;
    out.width = f.width;
    if (f.width == 1) {
        out.bits.push_back(f.bit);
    } else {
        for (const coreprofiles::BitRange& r : f.ranges) {
            // Reversed ranges and ranges that reach past value bit 63 are skipped, which also
            // bounds the resize below.
            if (r.last >= 64 || r.first > r.last) continue;
            if (out.bits.size() <= r.last) out.bits.resize(r.last + 1, 0);
            // The sum is signed so that a negative step works. A result below zero wraps to a very
            // large position, which FieldFits then rejects.
            for (uint32_t b = r.first; b <= r.last; ++b)
                out.bits[b] = static_cast<uint32_t>(static_cast<int64_t>(r.start) + int64_t(b - r.first) * r.step);
        }
    }
    out.runs = RunsOf(out.bits);
    return out;
}

// Bit b of the value is chain bit f.bits[b] (0 past the register's end), for b below 32.
uint32_t Get(const DataRegister& reg, const FieldBits& f) {
    uint32_t v = 0;
    // A run {10, 8, 4} reads chain bits 10 to 13 and places them at value bits 8 to 11.
    for (const FieldBits::Run& r : f.runs) v |= static_cast<uint32_t>(reg.Read(r.chainBit, r.count) << r.first);
    return v;
}

void Put(DataRegister& reg, const FieldBits& f, uint32_t v) {
    for (const FieldBits::Run& r : f.runs) reg.Write(v >> r.first, r.chainBit, r.count);
}

// A field that is not present fails as well, so FromProfile asks about the optional high address
// part before it calls this.
bool FieldFits(const FieldBits& f, uint32_t chainBits) {
    if (!f.present()) return false;
    for (uint32_t b : f.bits)
        if (b >= chainBits) return false;
    return true;
}

// Memory transfers of an instruction: how many words it moves and whether it loads.
struct Transfers {
    unsigned count = 0;
    bool load = false;
};

// Tells Execute whether the instruction has to wait for words from the debugger. A count of 0
// means no data transfer, so it can run at once.
Transfers ClassifyTarn(uint32_t op) {
    Transfers t;
    if ((op >> 28) == 0xF) return t;
    if ((op & 0x0E000000) == 0x08000000) {  // block transfer
        t.count = static_cast<unsigned>(std::popcount(op & 0xFFFF));
        // An empty register list counts as sixteen words; a count of 0 would make Execute treat
        // the load as an instruction that needs no data.
        if (t.count == 0) t.count = 16;
        t.load = (op >> 20) & 1;
    } else if ((op & 0x0C000000) == 0x04000000) {       // word or byte transfer
        if ((op & 0x02000010) == 0x02000010) return t;  // undefined space
        t.count = 1;
        t.load = (op >> 20) & 1;
    } else if ((op & 0x0FB00FF0) == 0x01000090) {  // swap: a load and a store
        t.count = 1;
        t.load = true;
    } else if ((op & 0x0E000090) == 0x00000090 && (op & 0x60) != 0) {  // halfword, signed, double
        const bool l = (op >> 20) & 1;
        if (!l && (op & 0x40)) {  // doubleword: bit 5 set stores, clear loads
            t.count = 2;
            t.load = (op & 0x20) == 0;
        } else {
            t.count = 1;
            t.load = l;
        }
    }
    return t;
}

Transfers ClassifyWren(uint32_t op) {
    Transfers t;
    const uint32_t top5 = op >> 11;
    if (top5 == 0x09) {  // PC-relative load
        t.count = 1;
        t.load = true;
    } else if ((op >> 12) == 0x5) {  // register offset
        t.count = 1;
        // Of the eight operations, 0 to 2 store and 3 to 7 load; 0x5600 gives 3, the signed byte
        // load.
        t.load = ((op >> 9) & 7) >= 3;
    } else if ((op >> 13) == 0x3 || (op >> 12) == 0x8 || (op >> 12) == 0x9) {  // immediate offsets, SP-relative
        t.count = 1;
        t.load = (op >> 11) & 1;
    } else if ((op & 0xF600) == 0xB400) {  // push / pop
        // Bit 8 adds the link register or the PC to the eight low registers: 0xB501 pushes two
        // words, and its clear bit 11 makes it a store.
        t.count = static_cast<unsigned>(std::popcount(op & 0x1FF));
        t.load = (op >> 11) & 1;
    } else if ((op >> 12) == 0xC) {  // multiple load / store
        t.count = static_cast<unsigned>(std::popcount(op & 0xFF));
        t.load = (op >> 11) & 1;
    }
    return t;
}

bool IsMsrToCpsr(uint32_t op) { return (op & 0x0FB0F000) == 0x0120F000 || (op & 0x0FB0F000) == 0x0320F000; }

constexpr uint32_t kCtrlDebugAck = 0x01;
constexpr uint32_t kCtrlRequest = 0x02;
constexpr uint32_t kCtrlIntDisable = 0x04;
constexpr uint32_t kCtrlStep = 0x08;
constexpr uint32_t kCtrlUnitsOff = 0x20;

}  // namespace

// Builds the layout in a local and moves it to *out after the last check, so a failure leaves *out
// as it was. The returned string is the error; an empty one means success.
std::string CoreLayout::FromProfile(const coreprofiles::CoreProfile& p, CoreLayout* out) {
    CoreLayout l;
    l.family = p.header.family;
    if (l.family != '7' && l.family != '9') return "the profile is not of the Tarn3 or Tarn5 family";
    if (!p.scanChains || !p.coreMap || !p.coreMap->decoder)
        return "the profile has no core map with a Debugcell decoder";
    const auto& set = *p.scanChains;
    const auto& map = *p.coreMap;
    l.irLength = set.irLength;
    struct Named {
        const char* name;
        uint64_t* value;
    } named[] = {{"INTEST", &l.intest},
                 {"EXTEST", &l.extest},
                 {"SCAN_N", &l.scanN},
                 {"RESTART", &l.restart},
                 {"IDCODE", &l.idcode}};
    for (const Named& n : named) {
        const coreprofiles::Instruction* ins = p.FindInstruction(n.name);
        if (!ins) return std::string("the profile has no ") + n.name + " instruction";
        *n.value = ins->value;
    }
    const coreprofiles::Chain* bus = p.ChainAt(map.dataBusChain);
    const coreprofiles::Chain* cell = p.ChainAt(map.decoder->chain);
    if (!bus || !cell) return "the core map names no data-bus or Debugcell chain";
    l.busChain = bus->number;
    l.busBits = bus->bits;
    l.cellChain = cell->number;
    l.cellBits = cell->bits;
    const coreprofiles::Field* data = p.FieldAt(map.fields[0]);
    const coreprofiles::Field* flag = p.FieldAt(map.fields[1]);
    const coreprofiles::Field* instr = p.FieldAt(map.fields[2]);
    // The breakpoint signal is kept as a single chain position, so a wider field cannot be used.
    if (!data || !flag || flag->width != 1) return "the data-bus chain needs a data field and a breakpoint signal";
    l.busData = BitsOf(*data);
    // Without an instruction field of its own, the chain carries instructions and data in the same
    // bits, and UpdateBus reads one word as both.
    l.busInstruction = BitsOf(instr ? *instr : *data);
    l.busBreakpointBit = flag->bit;
    const auto& dec = *map.decoder;
    const coreprofiles::Field* t = p.FieldAt(dec.t);
    const coreprofiles::Field* s = p.FieldAt(dec.s);
    const coreprofiles::Field* q = p.FieldAt(dec.q);
    const coreprofiles::Field* w = p.FieldAt(dec.p);
    if (!t || !s || !w || w->width != 1) return "the Debugcell decoder needs data, address and write fields";
    l.cellData = BitsOf(*t);
    l.cellAddressLow = BitsOf(*s);
    if (q) l.cellAddressHigh = BitsOf(*q);
    l.cellWriteBit = w->bit;
    // Checked once here, so the capture and update code can use these positions without testing
    // them again.
    if (!FieldFits(l.busData, l.busBits) || !FieldFits(l.busInstruction, l.busBits) ||
        l.busBreakpointBit >= l.busBits || !FieldFits(l.cellData, l.cellBits) ||
        !FieldFits(l.cellAddressLow, l.cellBits) || l.cellWriteBit >= l.cellBits ||
        (l.cellAddressHigh.present() && !FieldFits(l.cellAddressHigh, l.cellBits)))
        return "a field lies outside its chain";
    // A missing mask counts as 0. That is refused for the debug-state value alone, since without
    // it the status word could not show that the core has stopped.
    auto maskWord = [&](int k) { return map.chainMasks[k].empty() ? 0u : map.chainMasks[k][0]; };
    l.debugStateBits = maskWord(2);
    l.wrenStatusBit = maskWord(6);
    l.readReadyBit = maskWord(8);
    l.writeReadyBit = maskWord(10);
    if (l.debugStateBits == 0) return "the profile gives no debug-state value";
    if (p.extension && p.extension->vectorCatchRecord && p.extension->vectorCatchRecord->size() >= 2)
        l.vectorCatchRegister = (*p.extension->vectorCatchRecord)[1];
    // Decides whether the step bit of the control register can be written at all, and so whether
    // Resume can arm a step.
    l.hasSingleStep = l.family == '9' && (p.desc.flags2 & 1) != 0;
    if (!p.entryPipeline) return "the profile gives no entry pipeline";
    l.pipeline = *p.entryPipeline;
    *out = std::move(l);
    return {};
}

// ---- The core's bus: system memory while it runs, the scan chain in debug state ----------

class TarnCoreDevice::Bus : public vtarget::BusDevice {
public:
    explicit Bus(TarnCoreDevice& d) : d_(d) {}
    // Switched by SetBusDebug. While it is set, data accesses take their words from the chain and
    // leave memory alone.
    bool debug = false;
    std::vector<uint32_t> reads;
    size_t next = 0;

    bool Read(uint32_t a, unsigned size, uint32_t& v) override {
        if (!debug) return d_.cp15_ ? d_.cp15_->Read(a, size, v) : d_.memory_->Read(a, size, v);
        // Words are handed out in the order they were clocked in, whatever the address. Once they
        // are used up, the data word last shifted in serves.
        const uint32_t word = next < reads.size() ? reads[next++] : d_.busInData_;
        uint32_t lane = a & 3;
        // In big-endian order the first byte sits in the top lane. For the word 0x11223344, a byte
        // read at offset 1 gives 0x33 in little-endian and 0x22 in big-endian order.
        if (d_.options_.bigEndian) lane ^= size == 2 ? 2 : size == 1 ? 3 : 0;
        v = size == 4 ? word : size == 2 ? (word >> (8 * (lane & 2))) & 0xFFFF : (word >> (8 * lane)) & 0xFF;
        return true;
    }
    bool Write(uint32_t a, unsigned size, uint32_t v) override {
        if (!debug) return d_.cp15_ ? d_.cp15_->Write(a, size, v) : d_.memory_->Write(a, size, v);
        (void)a;
        // A narrow store fills all lanes, so the debugger finds the value wherever it looks: the
        // byte 0x5A appears as 0x5A5A5A5A.
        d_.storeWords_.push_back(size == 4 ? v : size == 2 ? (v & 0xFFFF) * 0x10001u : (v & 0xFF) * 0x01010101u);
        return true;
    }

private:
    TarnCoreDevice& d_;
};

// ---- Coprocessor 14: the comms channel seen from target code -------------------------------

class TarnCoreDevice::Cp14 : public vtarget::TarnCoprocessor {
public:
    explicit Cp14(TarnCoreDevice& d) : d_(d) {}
    bool Mrc(TarnCore& core, uint32_t instr, uint32_t& value) override {
        using F = vtarget::CoprocFields;
        if (F::Opc1(instr) != 0 || F::CRm(instr) != 0 || F::Opc2(instr) != 0) return false;
        if (F::CRn(instr) == 0) {
            value = d_.CommsControlForCore();
            // The poll is reported with the status word the program is about to see, so that a
            // loop waiting on the channel can end the run.
            d_.StatusRead(core, value);
            return true;
        }
        if (F::CRn(instr) == 1) {
            // The result is ignored: a read of an empty channel still succeeds and gives the last
            // word again.
            d_.CoreReadsComms(&value);
            return true;
        }
        return false;
    }
    bool Mcr(TarnCore&, uint32_t instr, uint32_t value) override {
        using F = vtarget::CoprocFields;
        // Register 1, the data word, is the one the program can write; its status register is
        // read-only from this side.
        if (F::Opc1(instr) != 0 || F::CRm(instr) != 0 || F::Opc2(instr) != 0 || F::CRn(instr) != 1) return false;
        d_.CoreWritesComms(value);
        return true;
    }

private:
    TarnCoreDevice& d_;
};

// ---- Construction ----------------------------------------------------------------------------

TarnCoreDevice::TarnCoreDevice(const coreprofiles::CoreProfile& profile, const CoreLayout& layout,
                               std::unique_ptr<vtarget::MemoryMap> memory, const CoreOptions& options)
    : profile_(profile),
      layout_(layout),
      options_(options),
      memory_(std::move(memory)),
      busChain_(layout.busBits, "data bus"),
      cellChain_(layout.cellBits, "Debugcell") {
    // The order matters: the bus must exist before the view maps it, the view before the core runs
    // on it, and the core before the CP15 model, which takes a reference to it.
    bus_ = std::make_unique<Bus>(*this);
    coreView_ = std::make_unique<vtarget::MemoryMap>(options.bigEndian);
    // The whole address space goes to the bus as two halves, since 4 GiB does not fit a 32-bit
    // size.
    coreView_->AddDevice(0, 0x80000000u, bus_.get());
    coreView_->AddDevice(0x80000000u, 0x80000000u, bus_.get());
    cpu_ = std::make_unique<TarnCore>(*coreView_,
                                      layout.family == '9' ? vtarget::TarnArch::Extended : vtarget::TarnArch::Base);
    cp14_ = std::make_unique<Cp14>(*this);
    cpu_->AttachCoprocessor(14, cp14_.get());
    if (options.hasCp15) {
        // With this model present, Bus sends the running core's accesses through it instead of
        // straight to memory.
        cp15_ = MakeCp15Model(options.cp15Layout, options.cp15Id, options.cp15Delay, *memory_, *cpu_);
        cpu_->AttachCoprocessor(15, cp15_.get());
    }
    SetBusDebug(false);
    cpu_->Reset();
    AttachHooks();
}

TarnCoreDevice::~TarnCoreDevice() = default;

const char* TarnCoreDevice::Kind() const { return layout_.family == '9' ? "tarn5" : "tarn3"; }

// ---- TAP side ----------------------------------------------------------------------------------

DataRegister* TarnCoreDevice::SelectDataRegister(const vtarget::Tap&, uint64_t instruction, uint32_t chain) {
    // The chains answer under these two instructions alone; for others, null says that none of
    // this core's chains is selected.
    if (instruction != layout_.intest && instruction != layout_.extest) return nullptr;
    if (chain == layout_.busChain) return &busChain_;
    if (chain == layout_.cellChain) return &cellChain_;
    if (cp15_ && cp15_->HasChain() && chain == Cp15Model::kChainNumber) return &cp15_->Chain();
    return nullptr;
}

bool TarnCoreDevice::UsesScanChain(uint64_t instruction) const {
    return instruction == layout_.intest || instruction == layout_.extest;
}

// A register of the core's own scan chains (others on its TAP need no wait for a running core).
bool TarnCoreDevice::OwnsChain(const DataRegister& reg) const {
    return &reg == &busChain_ || &reg == &cellChain_ || (cp15_ && &reg == &cp15_->Chain());
}

void TarnCoreDevice::OnCaptureDR(const vtarget::Tap& tap, DataRegister& reg) {
    if (!OwnsChain(reg)) return;
    DriverLock lock(*this);
    // The core first runs the time due, so the capture shows its state at the scan and not at the
    // previous call.
    RunUpToScan(tap);
    if (&reg == &busChain_)
        CaptureBus(reg);
    else if (&reg == &cellChain_)
        CaptureCell(reg);
    else if (cp15_ && &reg == &cp15_->Chain())
        cp15_->Capture();
}

void TarnCoreDevice::OnUpdateDR(const vtarget::Tap& tap, DataRegister& reg) {
    if (!OwnsChain(reg)) return;
    DriverLock lock(*this);
    // The time before this update belongs to the old register values, so it is run before they
    // change.
    RunUpToScan(tap);
    cpu_->ForgetFetch();  // the update may change what the core fetches
    if (&reg == &busChain_)
        UpdateBus(reg);
    else if (&reg == &cellChain_)
        UpdateCell(reg);
    else if (cp15_ && &reg == &cp15_->Chain())
        cp15_->Update();
}

// The latched address goes back to register 0 as a read, so the next Debugcell capture gives the
// control register. The core itself and its debug state are not touched.
void TarnCoreDevice::OnTapReset(const vtarget::Tap&) {
    DriverLock lock(*this);
    latchedAddress_ = 0;
    latchedWrite_ = false;
}

void TarnCoreDevice::OnRunTestIdleClock(const vtarget::Tap& tap) {
    // Clocks with consecutive counts belong to one stay in Run-Test/Idle: after 100, a count of
    // 101 is the same visit and 105 is a new one. A restart acts once for each visit, while the
    // chains below act on every clock.
    const bool newVisit = tap.TckCount() != lastRtiTck_ + 1;
    lastRtiTck_ = tap.TckCount();
    const uint64_t ir = tap.Instruction();
    if (ir == layout_.restart) {
        if (!newVisit) return;
        DriverLock lock(*this);
        Restart();
        return;
    }
    if (ir != layout_.intest) return;
    if (cp15_ && cp15_->HasChain() && tap.ScanChain() == Cp15Model::kChainNumber) {
        DriverLock lock(*this);
        cp15_->Clock();
        return;
    }
    if (tap.ScanChain() != layout_.busChain) return;
    DriverLock lock(*this);
    // A running core does not take its instructions from the chain, so these clocks mean nothing
    // to it.
    if (inDebug_) DebugClock();
}

void TarnCoreDevice::OnSystemReset(const vtarget::Tap&, bool asserted) {
    DriverLock lock(*this);
    if (asserted) {
        // While reset is held the core neither runs nor enters debug state. Control, vector catch
        // and match units keep their values, so what the debugger sets before or during reset
        // applies on release.
        inReset_ = true;
        inDebug_ = false;
        running_ = false;
        stepPending_ = false;
        pipe_.clear();
        return;
    }
    if (!inReset_) return;
    inReset_ = false;
    commsWait_.Forget();
    // The hooks are off while the core resets, so the reset itself cannot reach them; AttachHooks
    // puts them back for the settings in force.
    cpu_->SetDebugHooks(nullptr);
    cpu_->Reset();
    if (cp15_) cp15_->Reset();
    AttachHooks();
    running_ = true;
    lastRun_ = std::chrono::steady_clock::now();
    // Bit n of vectorCatch_ stands for the vector at offset 4n, so bit 0 is reset. The core stops
    // here before its first instruction, and a catch is reported ahead of a pending request.
    if (vectorCatch_ & 1)
        EnterDebug(EntryCause::VectorCatch);
    else if (control_ & kCtrlRequest)
        EnterDebug(EntryCause::Request);
}

void TarnCoreDevice::OnPowerChange(const vtarget::Tap&, bool on) {
    DriverLock lock(*this);
    if (!on) {
        running_ = false;
        inDebug_ = false;
        return;
    }
    // Power-up also clears the control register, the match units and the channel flags, which a
    // system reset leaves alone.
    ResetDebugLogic();
    cpu_->SetDebugHooks(nullptr);
    cpu_->Reset();
    AttachHooks();
    inReset_ = false;
    inDebug_ = false;
    running_ = true;
    lastRun_ = std::chrono::steady_clock::now();
}

void TarnCoreDevice::ResetDebugLogic() {
    commsWait_.Forget();
    control_ = 0;
    pendingCause_ = EntryCause::None;
    vectorCatch_ = 0;
    for (Unit& u : units_) u = Unit{};
    latchedAddress_ = 0;
    latchedWrite_ = false;
    // Emptying the channel means clearing the two flags; the words themselves stay, but no longer
    // count as new.
    toDebuggerFull_ = fromDebuggerFull_ = false;
    pipe_.clear();
    loading_ = false;
    storeWords_.clear();
    storeNext_ = 0;
}

void TarnCoreDevice::OnDriverCall(const vtarget::Tap& tap) {
    // A real-time core with no external unit is the clock thread's: a batch never waits for it.
    if (clockKept_.load(std::memory_order_acquire)) return;
    DriverLock lock(*this);
    LookForExternalUnit(tap);
    // The external unit may have been set or cleared since the last call without this core hearing
    // of it, so the hooks are chosen afresh.
    if (running_) AttachHooks();
    switch (options_.pace) {
        case CorePace::RealTime:
            // A core that reads an external unit's state catches up here, under the chain's lock.
            if (external_) CatchUp(std::chrono::steady_clock::now(), UINT64_MAX);
            return;
        case CorePace::PerTck:
            DueSince(tap);
            return;
        case CorePace::Budget:
            RunBudget(options_.budget);
            return;
    }
}

bool TarnCoreDevice::OnTimePasses(const vtarget::Tap& tap, std::chrono::steady_clock::time_point now) {
    // A batch waiting for the core goes first; the time stays due for a later slice.
    if (driverWaiting_.load(std::memory_order_relaxed) != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    LookForExternalUnit(tap);
    // The external unit's state belongs to the chain: with one on the TAP, driver calls only.
    if (external_) return false;
    // One slice at a time limits how long the lock is held; true tells the caller that more time
    // is still due.
    return CatchUp(now, CoreOptions::kSliceInstructions);
}

// Halted, in reset or parked; a core with an external unit on its TAP is never the clock thread's.
bool TarnCoreDevice::AtRest(const vtarget::Tap& tap) {
    if (driverWaiting_.load(std::memory_order_relaxed) != 0) return false;  // a batch is about to change it
    std::lock_guard<std::mutex> lock(mu_);
    LookForExternalUnit(tap);
    return external_ || !running_ || inReset_ || inDebug_ || Parked() || WaitingOnComms();
}

// The TAP is searched once and the answer kept, so the external unit must be in place before the
// first call. The release store pairs with the acquire in OnDriverCall, which can then return
// without the lock.
void TarnCoreDevice::LookForExternalUnit(const vtarget::Tap& tap) {
    if (externalLooked_) return;
    external_ = FindExternalUnit(tap);
    clockKept_.store(options_.pace == CorePace::RealTime && !external_, std::memory_order_release);
}

// Turns elapsed real time into instructions and runs at most the given number of them. Returns
// true if the core still runs and has time left over.
bool TarnCoreDevice::CatchUp(std::chrono::steady_clock::time_point now, uint64_t most) {
    using std::chrono::nanoseconds;
    if (!running_ || inReset_ || inDebug_) {
        // Time spent halted or in reset is not owed later; the maximum keeps the mark from moving
        // backwards.
        lastRun_ = std::max(lastRun_, now);
        return false;
    }
    if (now <= lastRun_) return false;
    if (Parked() || WaitingOnComms()) {
        lastRun_ = now;
        return false;
    }
    if (now - lastRun_ > CoreOptions::kMaxLag) lastRun_ = now - CoreOptions::kMaxLag;  // dropped, not owed
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<nanoseconds>(now - lastRun_).count());
    // At 50 MHz, 1000 ns make 50 instructions. The limit on the lag above also bounds this
    // product.
    const uint64_t due = ns * options_.clockHz / 1'000'000'000u;
    if (due == 0) return false;  // not yet a whole instruction: the time stays due
    const uint64_t run = std::min(due, most);
    // The mark moves by the time of the instructions actually run, so fractions carry over: at 3
    // MHz, 500 ns give one instruction, the mark moves 333 ns and 167 ns stay due.
    lastRun_ += nanoseconds(run * 1'000'000'000u / options_.clockHz);
    RunBudget(run);
    return run < due && running_ && !inDebug_;
}

// A core on a branch to itself, in Tarn state, with nothing that watches its fetches or could
// stop it, stays as it is however long it runs: its time passes without running it. A core with a
// cache must have fetched the branch through it already (so a further fetch changes nothing), and
// memory must hold it as well (the cache may be off).
bool TarnCoreDevice::Parked() const {
    constexpr uint32_t kBranchSelf = 0xEAFFFFFE;  // B .
    uint32_t fetchedAt = 0, fetchedWord = 0;
    if (cp15_ && (!cpu_->LastFetch(&fetchedAt, &fetchedWord) || fetchedAt != cpu_->Pc() || fetchedWord != kBranchSelf))
        return false;
    if (cpu_->Wren() || stepPending_ || (control_ & kCtrlRequest)) return false;
    // Bit 8 of a unit's cv is its enable. An enabled unit could match the fetch of the branch
    // itself, so the core has to run for real.
    const bool units = !(control_ & kCtrlUnitsOff) && ((units_[0].cv | units_[1].cv) & 0x100);
    if (units || (external_ && external_->AnyEnabled())) return false;
    uint8_t b[4];
    if (!memory_->PeekBytes(cpu_->Pc(), b, 4)) return false;
    // The bytes are joined in the core's own order, so the same constant serves both:
    // little-endian memory holds the branch as FE FF FF EA.
    const uint32_t word = options_.bigEndian
                              ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                              : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
    return word == kBranchSelf;
}

void TarnCoreDevice::RunUpToScan(const vtarget::Tap& tap) {
    switch (options_.pace) {
        case CorePace::RealTime:
            // A scan runs one slice at most, so a core far behind cannot hold it up for long; the
            // remainder stays due.
            CatchUp(std::chrono::steady_clock::now(), CoreOptions::kSliceInstructions);
            return;
        case CorePace::PerTck:
            DueSince(tap);
            return;
        case CorePace::Budget:  // its budget comes with each driver call
            return;
    }
}

void TarnCoreDevice::DueSince(const vtarget::Tap& tap) {
    const uint64_t tcks = tap.TckCount() - lastTck_;
    // The count moves on even if the core is halted, so clocks spent in debug state are not made
    // up after a restart. With perTck at 4, ten clocks give 40 instructions.
    lastTck_ = tap.TckCount();
    if (tcks != 0) RunBudget(tcks * options_.perTck);
}

ExternalBreakUnit* TarnCoreDevice::FindExternalUnit(const vtarget::Tap& tap) {
    externalLooked_ = true;
    for (size_t i = 0; i < tap.DeviceCount(); ++i)
        if (auto* u = dynamic_cast<ExternalBreakUnit*>(tap.DeviceAt(i))) return u;
    return nullptr;
}

// ---- Data-bus chain ----------------------------------------------------------------------------

void TarnCoreDevice::CaptureBus(DataRegister& reg) {
    // The word shown is the one the last DebugClock left on the bus. The signal bit has two uses:
    // on capture it reports a watchpoint stop, on update it marks the instruction being shifted
    // in.
    Put(reg, layout_.busData, busOut_);
    reg.SetBit(layout_.busBreakpointBit, watchpointSignal_);
}

void TarnCoreDevice::UpdateBus(const DataRegister& reg) {
    // The update just holds the word. Nothing runs until a Run-Test/Idle clock calls DebugClock,
    // so a scan without such a clock has no effect on the pipeline.
    busInInstruction_ = Get(reg, layout_.busInstruction);
    busInData_ = Get(reg, layout_.busData);
    busInFlag_ = reg.Bit(layout_.busBreakpointBit);
}

// One clock does one job, in this order: show a waiting store word, take a load word, or execute
// the oldest instruction and fetch the next. With A, B and C clocked in, A executes on the clock
// that fetches C.
void TarnCoreDevice::DebugClock() {
    watchpointSignal_ = false;
    // Execute has already shown the first stored word, so a store of three registers uses two more
    // clocks here, during which nothing is fetched.
    if (storeNext_ < storeWords_.size()) {
        busOut_ = storeWords_[storeNext_++];
        return;
    }
    // The clock that executes a load still fetches; the data words come on the clocks after it.
    // The instruction really runs when the last one is in.
    if (loading_) {
        loadWords_.push_back(busInData_);
        busOut_ = busInData_;
        if (loadWords_.size() >= loadNeeded_) FinishLoad();
        return;
    }
    if (pipe_.size() >= 2) {
        const Slot s = pipe_.front();
        pipe_.pop_front();
        if (Execute(s)) return;  // the PC changed: this cycle's fetch is lost
    }
    Slot s;
    s.addr = fetchPc_;
    s.wren = cpu_->Wren();
    const uint32_t word = busInInstruction_;
    if (s.wren) {
        // A Wren fetch takes the half of the word that its address selects, with the halves
        // swapped in big-endian order: at an address ending in 2, little-endian takes the upper
        // half.
        bool high = (fetchPc_ & 2) != 0;
        if (options_.bigEndian) high = !high;
        s.op = high ? word >> 16 : word & 0xFFFF;
    } else {
        s.op = word;
    }
    s.flagged = busInFlag_;
    pipe_.push_back(s);
    fetchPc_ += s.wren ? 2 : 4;
}

// Runs one instruction in debug state and returns true if it changed the flow, in which case the
// pipeline is already empty and refetches from the new PC.
bool TarnCoreDevice::Execute(const Slot& s) {
    const Transfers t = s.wren ? ClassifyWren(s.op) : ClassifyTarn(s.op);
    // A load is only noted here, since its data has not been shifted in yet; DebugClock collects
    // the words and FinishLoad runs it.
    if (t.count != 0 && t.load) {
        loading_ = true;
        loadSlot_ = s;
        loadNeeded_ = t.count;
        loadWords_.clear();
        return false;
    }
    // Debug-state accesses must not trip the match units, so the hooks stay off until the
    // instruction is done.
    cpu_->SetDebugHooks(nullptr);
    SetBusDebug(true);
    bus_->reads.clear();
    bus_->next = 0;
    storeWords_.clear();
    storeNext_ = 0;
    // The slot's own address is used, so that PC-relative operands come out as the debugger
    // expects and FlowChanged can compare against it.
    cpu_->SetPc(s.addr);
    const bool wrenBefore = cpu_->Wren();
    // In debug state a status-register write may leave User mode: run it from System mode,
    // which has the same registers.
    const bool userMsr = !s.wren && IsMsrToCpsr(s.op) && cpu_->Mode() == vtarget::TarnMode::User;
    if (userMsr) cpu_->SetCpsr((cpu_->Cpsr() & ~0x1Fu) | 0x1F);
    cpu_->ExecuteOpcode(s.op);
    // Bit 16 selects the control byte of the status register. If the instruction did not write it,
    // the borrowed System mode is undone; if it did, the mode just written stands.
    if (userMsr && (s.op & (1u << 16)) == 0) cpu_->SetCpsr((cpu_->Cpsr() & ~0x1Fu) | 0x10);
    SetBusDebug(false);
    AttachHooks();
    if (!storeWords_.empty()) {
        busOut_ = storeWords_[0];
        storeNext_ = 1;
    }
    if (!FlowChanged(s, wrenBefore)) return false;
    pipe_.clear();
    fetchPc_ = cpu_->Pc();
    return true;
}

// Runs the noted load with the collected words as its bus reads, in the order they were clocked
// in.
void TarnCoreDevice::FinishLoad() {
    loading_ = false;
    const Slot s = loadSlot_;
    cpu_->SetDebugHooks(nullptr);
    SetBusDebug(true);
    bus_->reads = loadWords_;
    bus_->next = 0;
    cpu_->SetPc(s.addr);
    const bool wrenBefore = cpu_->Wren();
    cpu_->ExecuteOpcode(s.op);
    SetBusDebug(false);
    AttachHooks();
    if (FlowChanged(s, wrenBefore)) {
        pipe_.clear();
        fetchPc_ = cpu_->Pc();
        // A Tarn3 core keeps bit 1 of a PC loaded in Tarn state: the restart into Wren state
        // relies on it.
        const bool loadsPc = !s.wren && (s.op & 0x0E108000) == 0x08108000;
        if (layout_.family == '7' && loadsPc && !cpu_->Wren() && !loadWords_.empty())
            fetchPc_ = loadWords_.back() & ~1u;
    }
}

// Without a cache the running core's fetches and data accesses reach memory straight; in debug
// state its data accesses are the data bus chain's (and it fetches nothing).
void TarnCoreDevice::SetBusDebug(bool debug) {
    bus_->debug = debug;
    // With a CP15 model nothing is borrowed, because accesses have to go through it. Taking the
    // region away in debug state forces data accesses back to Bus.
    if (!cp15_) coreView_->BorrowFastRegion(debug ? nullptr : memory_.get());
}

// The core calls the fetch and data hooks only while a unit (or the external unit) can match.
void TarnCoreDevice::AttachHooks() {
    // Has to follow each change to control_ or to a unit. The hook object stays attached even when
    // nothing can match, since OnException is needed for the vector catch; the data hook serves
    // the core's own units alone.
    const bool units = !(control_ & kCtrlUnitsOff) && ((units_[0].cv | units_[1].cv) & 0x100);
    const bool external = external_ && external_->AnyEnabled();
    cpu_->SetDebugHooks(this, units || external, units);
}

bool TarnCoreDevice::FlowChanged(const Slot& s, bool wrenBefore) const {
    // A switch of instruction set counts even if the address simply moves on, since the slots
    // already fetched were cut for the old state.
    return cpu_->Pc() != s.addr + (s.wren ? 2 : 4) || cpu_->Wren() != wrenBefore;
}

// ---- Run control -------------------------------------------------------------------------------

void TarnCoreDevice::Restart() {
    // Leaves debug state by what is still in the pipeline. Without a marked instruction the core
    // runs on from the next fetch address; with one, the slots run against memory first and the
    // core normally comes back to debug state.
    if (!inDebug_) return;
    inDebug_ = false;
    loading_ = false;
    storeWords_.clear();
    storeNext_ = 0;
    bool flagged = false;
    // One mark is enough: the unmarked slots in the pipeline run along with it, in order.
    for (const Slot& s : pipe_) flagged = flagged || s.flagged;
    if (!flagged) {
        pipe_.clear();
        Resume(fetchPc_);
        return;
    }
    // The marked instructions run at system speed, against memory, without the debug units.
    const std::deque<Slot> run = pipe_;
    pipe_.clear();
    cpu_->SetDebugHooks(nullptr);
    for (const Slot& s : run) {
        cpu_->SetPc(s.addr);
        const bool wrenBefore = cpu_->Wren();
        const TarnException e = cpu_->ExecuteOpcode(s.op);
        if (e != TarnException::None) {
            AttachHooks();
            // An exception drops the remaining slots and stops the core at the PC the exception
            // left.
            EnterDebug(EntryCause::SystemSpeed);
            return;
        }
        // A marked branch is how the debugger sets the program going: the core resumes at its
        // target, and the slots behind it are dropped.
        if (FlowChanged(s, wrenBefore)) {
            AttachHooks();
            Resume(cpu_->Pc());
            return;
        }
    }
    AttachHooks();
    EnterDebug(EntryCause::SystemSpeed);
}

void TarnCoreDevice::Resume(uint32_t pc) {
    cpu_->ForgetFetch();
    cpu_->SetPc(pc);
    running_ = true;
    // The time spent in debug state is not owed, so the clock starts from now.
    lastRun_ = std::chrono::steady_clock::now();
    // A request still set stops the core again before it runs a single instruction.
    if (control_ & kCtrlRequest) {
        EnterDebug(EntryCause::Request);
        return;
    }
    // The step is only armed here; RunBudget carries it out when the core next gets time.
    stepPending_ = layout_.hasSingleStep && (control_ & kCtrlStep) != 0;
}

// How far the prefetch has gone past the instruction the core resumes at, as its profile's
// entry pipeline says for the way it stopped.
uint32_t TarnCoreDevice::PrefetchedWords(EntryCause cause) const {
    const coreprofiles::EntryPipeline& p = layout_.pipeline;
    switch (cause) {
        case EntryCause::Request:
            return p.onRequest;
        case EntryCause::Breakpoint:
        case EntryCause::VectorCatch:
        case EntryCause::SingleStep:
            return cpu_->Wren() ? 0 : p.onFetch;
        case EntryCause::Watchpoint:
            if (watchAborted_) return p.onFetch + p.onAbortedWatch;  // at the abort vector, in Tarn state
            return cpu_->Wren() ? 0 : p.onFetch;
        case EntryCause::None:
        case EntryCause::SystemSpeed:
            break;
    }
    return 0;
}

void TarnCoreDevice::EnterDebug(EntryCause cause) {
    // During reset the entry is put off: the request stays in control_, and OnSystemReset looks at
    // it on release.
    if (inReset_) return;
    commsWait_.Forget();
    inDebug_ = true;
    running_ = false;
    stepPending_ = false;
    pipe_.clear();
    loading_ = false;
    storeWords_.clear();
    storeNext_ = 0;
    lastCause_ = cause;
    entryAddress_ = cpu_->Pc();
    // A core stopped at 0x8000 with two words prefetched fetches next at 0x8008. This must come
    // before watchAborted_ is cleared below, since the count depends on it.
    fetchPc_ = entryAddress_ + 4 * PrefetchedWords(cause);
    watchpointSignal_ = cause == EntryCause::Watchpoint;
    watchAborted_ = false;
    pendingCause_ = EntryCause::None;
}

// Runs up to the given number of instructions and turns whatever ended the run into the cause of a
// debug entry.
void TarnCoreDevice::RunBudget(uint64_t budget) {
    if (!running_ || inReset_ || inDebug_) return;
    if (control_ & kCtrlRequest) {
        EnterDebug(EntryCause::Request);
        return;
    }
    if (WaitingOnComms()) return;  // its time passes
    // With a step armed, the budget shrinks to one instruction however much time is due.
    const bool step = stepPending_;
    if (step) budget = 1;
    watchAborted_ = false;
    // Tells StatusRead that the program is running freely; a status read by an instruction
    // executed in debug state or at system speed must not count as a waiting loop.
    inRun_ = true;
    const vtarget::TarnRunResult r = cpu_->Run(budget);
    inRun_ = false;
    switch (r.stop) {
        case vtarget::TarnStop::Ended:  // the program waits on the comms channel from here
            return;
        case vtarget::TarnStop::HaltRequest:
            // A vector catch halts through the same request as any other, so the cause OnException
            // noted tells them apart.
            EnterDebug(pendingCause_ == EntryCause::None ? EntryCause::Request : pendingCause_);
            return;
        case vtarget::TarnStop::FetchHook:
        case vtarget::TarnStop::BreakpointInstruction:
            EnterDebug(EntryCause::Breakpoint);
            return;
        case vtarget::TarnStop::Watchpoint:
            EnterDebug(EntryCause::Watchpoint);
            return;
        case vtarget::TarnStop::None:
            break;
    }
    // If nothing was executed, the step stays armed for the next budget. Other stops have returned
    // above and keep their own cause.
    if (step && r.executed > 0) EnterDebug(EntryCause::SingleStep);
}

// ---- Debug hooks (while running) ----------------------------------------------------------------

bool TarnCoreDevice::UnitsMatch(uint32_t address, const uint32_t* data, uint32_t signals) const {
    // True if at least one enabled unit agrees in address, data and signals. A set mask bit means
    // that the bit is ignored.
    if (control_ & kCtrlUnitsOff) return false;
    for (const Unit& u : units_) {
        if (!(u.cv & 0x100)) continue;
        // With av 0x8000 and am 0x3, the addresses 0x8000 to 0x8003 match.
        if (((address ^ u.av) & ~u.am) != 0) continue;
        // With the data unknown, a unit matches only if its data mask ignores all 32 bits.
        if (data != nullptr ? ((*data ^ u.dv) & ~u.dm) != 0 : u.dm != ~0u) continue;
        if (((signals ^ u.cv) & ~u.cm & 0xFF) != 0) continue;
        return true;
    }
    return false;
}

bool TarnCoreDevice::BeforeFetch(TarnCore& core, uint32_t address, bool wren) {
    const bool unitOn = !(control_ & kCtrlUnitsOff) && ((units_[0].cv | units_[1].cv) & 0x100);
    const bool externalOn = external_ && external_->AnyEnabled();
    if (!unitOn && !externalOn) return false;
    const uint32_t privileged = core.Mode() != vtarget::TarnMode::User ? 0x10 : 0;
    // Bit 0 is write, bits 1 and 2 the size, bit 3 a data access and bit 4 a privileged mode. A
    // privileged Tarn fetch is 0x14, a privileged Wren fetch 0x12.
    const uint32_t signals = (wren ? 1u : 2u) << 1 | privileged;
    if (unitOn) {
        uint32_t data = 0;
        if (wren) {
            memory_->Read(address, 2, data);
            // The halfword is doubled, so a unit can compare it in either half: 0xBE00 becomes
            // 0xBE00BE00.
            data = (data & 0xFFFF) * 0x10001u;
        } else {
            memory_->Read(address, 4, data);
        }
        if (UnitsMatch(address, &data, signals)) return true;
    }
    return externalOn && external_->MatchFetch(address, signals);
}

bool TarnCoreDevice::OnDataAccess(TarnCore& core, uint32_t address, uint32_t value, unsigned size, bool write) {
    const uint32_t privileged = core.Mode() != vtarget::TarnMode::User ? 0x10 : 0;
    const uint32_t sizeCode = size == 4 ? 2 : size == 2 ? 1 : 0;
    // Same layout as for a fetch, with bit 3 set: a privileged word store is 0x1D, a byte load in
    // User mode 0x08.
    const uint32_t signals = (write ? 1u : 0u) | sizeCode << 1 | 0x8 | privileged;
    const uint32_t data = size == 4 ? value : size == 2 ? (value & 0xFFFF) * 0x10001u : (value & 0xFF) * 0x01010101u;
    return UnitsMatch(address, &data, signals);
}

// A watchpoint on an access that aborts matches as on any other (the data is not known: only a
// unit that ignores it matches); the core takes the abort before it stops.
bool TarnCoreDevice::OnAbortedDataAccess(TarnCore& core, uint32_t address, unsigned size, bool write) {
    const uint32_t privileged = core.Mode() != vtarget::TarnMode::User ? 0x10 : 0;
    const uint32_t sizeCode = size == 4 ? 2 : size == 2 ? 1 : 0;
    const uint32_t signals = (write ? 1u : 0u) | sizeCode << 1 | 0x8 | privileged;
    if (!UnitsMatch(address, nullptr, signals)) return false;
    // PrefetchedWords needs this, because the core stops at the abort vector and its prefetch is
    // counted differently there.
    watchAborted_ = true;
    return true;
}

bool TarnCoreDevice::OnBreakpointInstruction(TarnCore&, uint32_t, uint32_t) { return false; }

void TarnCoreDevice::OnException(TarnCore& core, TarnException e) {
    // An exception whose vector is at offset 0x18 is caught by bit 6. The cause is noted before
    // the halt is requested, and RunBudget picks it up when the run ends.
    const uint32_t bit = vtarget::VectorOffset(e) / 4;
    if (e != TarnException::None && (vectorCatch_ >> bit) & 1) {
        pendingCause_ = EntryCause::VectorCatch;
        core.RequestHalt();
    }
}

// ---- Debugcell chain and registers --------------------------------------------------------------

void TarnCoreDevice::CaptureCell(DataRegister& reg) {
    bool valid = false;
    // The capture answers the address latched by the update before it, so a read takes two scans.
    // After a write the channel word is shown but not consumed.
    const uint32_t v = ReadCellRegister(latchedAddress_, !latchedWrite_, &valid);
    Put(reg, layout_.cellData, v);
    // From version 4 on, a read of the comms data also replaces the lowest address bit, telling
    // the debugger whether the word was new.
    if (options_.debugcellVersion >= 4 && latchedAddress_ == 5 && !latchedWrite_)
        reg.SetBit(layout_.cellAddressLow.bits[0], valid);
}

void TarnCoreDevice::UpdateCell(const DataRegister& reg) {
    unsigned address = Get(reg, layout_.cellAddressLow);
    // The high part goes above however many low bits there are: with five low bits, high 1 and low
    // 4 give register 36.
    if (layout_.cellAddressHigh.present())
        address |= Get(reg, layout_.cellAddressHigh) << layout_.cellAddressLow.bits.size();
    latchedAddress_ = address;
    latchedWrite_ = reg.Bit(layout_.cellWriteBit);
    // A write takes effect on this update; a read just leaves its address for the next capture.
    if (latchedWrite_) WriteCellRegister(address, Get(reg, layout_.cellData));
}

uint32_t TarnCoreDevice::StatusWord() const {
    uint32_t s = 0;
    if (inDebug_) s |= layout_.debugStateBits;
    if (control_ & kCtrlDebugAck) s |= 0x1;
    if (control_ & kCtrlRequest) s |= 0x2;
    // Interrupts show as enabled only while the core is outside debug state and the debugger has
    // not disabled them.
    if (!inDebug_ && !(control_ & kCtrlIntDisable)) s |= 0x4;
    if (cpu_->Wren()) s |= layout_.wrenStatusBit;
    return s;
}

uint32_t TarnCoreDevice::ReadCellRegister(unsigned n, bool consume, bool* valid) {
    *valid = false;
    switch (n) {
        case 0:
            return control_;
        case 1:
            return StatusWord();
        case 4:
            // Both full flags use the positions from the profile, and the version fills the top
            // four bits: version 2 gives 0x20000000.
            return (toDebuggerFull_ ? layout_.readReadyBit : 0) | (fromDebuggerFull_ ? layout_.writeReadyBit : 0) |
                   (options_.debugcellVersion & 0xF) << 28;
        case 5:
            *valid = toDebuggerFull_;
            // Taking the word makes room for the program's next one; *valid keeps the state from
            // before.
            if (consume) toDebuggerFull_ = false;
            return toDebugger_;
        default:
            break;
    }
    if (n == layout_.vectorCatchRegister) return vectorCatch_;
    // Registers 8 to 13 belong to the first unit and 16 to 21 to the second: 20 is cv of the
    // second. The gaps read as 0.
    if (n >= 8 && n < 24 && (n & 7) < 6) {
        const Unit& u = units_[(n >> 3) - 1];
        const uint32_t regs[6] = {u.av, u.am, u.dv, u.dm, u.cv, u.cm};
        return regs[n & 7];
    }
    return 0;
}

void TarnCoreDevice::WriteCellRegister(unsigned n, uint32_t v) {
    commsWait_.Forget();  // whatever the debugger writes may change what the waiting program sees
    switch (n) {
        case 0: {
            // Without single step, the mask 0x37 drops bit 3, so the step bit reads back as 0 and
            // Resume never arms a step.
            const uint32_t control = v & (layout_.hasSingleStep ? 0x3Fu : 0x37u);
            // A core in real time stops where the request finds it: it first runs, as it was, the
            // time due up to now, as far as any core it runs together with has run.
            if ((control & kCtrlRequest) && options_.pace == CorePace::RealTime)
                CatchUp(std::chrono::steady_clock::now(), UINT64_MAX);
            control_ = control;
            if (!bus_->debug) AttachHooks();
            // Catching up may already have stopped the core for another reason; running_ is then
            // false and that cause is kept.
            if ((control_ & kCtrlRequest) && running_ && !inReset_) EnterDebug(EntryCause::Request);
            return;
        }
        case 4:
            // A 0 written to a ready bit empties that direction of the channel; a 1 leaves it as
            // it is.
            if (!(v & layout_.readReadyBit)) toDebuggerFull_ = false;
            if (!(v & layout_.writeReadyBit)) fromDebuggerFull_ = false;
            return;
        case 5:
            // The word replaces one the program has not read yet; there is no queue behind it.
            fromDebugger_ = v;
            fromDebuggerFull_ = true;
            return;
        default:
            break;
    }
    if (n == layout_.vectorCatchRegister) {
        vectorCatch_ = v & 0xFF;
        return;
    }
    if (n >= 8 && n < 24 && (n & 7) < 6) {
        Unit& u = units_[(n >> 3) - 1];
        // cv keeps nine bits, the ninth being the enable, and cm keeps eight, one for each signal
        // compared.
        uint32_t* regs[6] = {&u.av, &u.am, &u.dv, &u.dm, &u.cv, &u.cm};
        *regs[n & 7] = (n & 7) == 4 ? v & 0x1FF : (n & 7) == 5 ? v & 0xFF : v;
        if (!bus_->debug) AttachHooks();
    }
}

bool TarnCoreDevice::ReadBusWord(uint32_t address, uint32_t* word) {
    DriverLock lock(*this);
    // Reads memory directly, past the CP15 model and the debug-state bus.
    return memory_->Read(address, 4, *word);
}

// ---- Comms channel, core side -------------------------------------------------------------------

uint32_t TarnCoreDevice::CommsControlForCore() const {
    // The program sees the flags at fixed positions, whatever the profile says for the debugger's
    // side: bit 0 while its own word waits to be taken, bit 1 when a word from the debugger is
    // there.
    return (toDebuggerFull_ ? 1u : 0u) | (fromDebuggerFull_ ? 2u : 0u) | (options_.debugcellVersion & 0xF) << 28;
}

// Only while the program alone decides what a turn round the loop does: no cache (whose lines a
// turn may change), no external breakpoint unit that could match a fetch (this core does not hear
// when one is set) and no single step.
bool TarnCoreDevice::MayParkOnComms() const {
    return !cp15_ && !(external_ && external_->AnyEnabled()) && !stepPending_;
}

void TarnCoreDevice::StatusRead(TarnCore& core, uint32_t status) {
    if (!inRun_ || !MayParkOnComms()) return;
    // Ending the run here hands control back to RunBudget, and from then on the core's time passes
    // without polling.
    if (commsWait_.Read(core, status)) core.EndRun();
}

bool TarnCoreDevice::WaitingOnComms() const {
    // Asked with the status as it stands now, so a wait is judged by the current flags and not by
    // those the program last read.
    return running_ && !inDebug_ && !(control_ & kCtrlRequest) && MayParkOnComms() &&
           commsWait_.Waiting(CommsControlForCore());
}

bool TarnCoreDevice::CoreReadsComms(uint32_t* word) {
    *word = fromDebugger_;
    const bool had = fromDebuggerFull_;
    // Reading empties the channel; the return value says whether the word was new.
    fromDebuggerFull_ = false;
    return had;
}

bool TarnCoreDevice::CoreWritesComms(uint32_t word) {
    const bool free = !toDebuggerFull_;
    toDebugger_ = word;
    // The new word replaces an unread one, and the return value says whether the channel was free
    // before.
    toDebuggerFull_ = true;
    return free;
}

}  // namespace vcores
