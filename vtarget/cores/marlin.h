// The virtual Marlin DSP coprocessor: a device behind a Tarn5 core's TAP that owns the Marlin's
// scan chains (reached with the core's SCAN_N and INTEST).
//
//   chain 7 (36 bits): debug registers. Bit 35 write, bits 30-34 register, bits 0-29 data.
//     Update-DR writes the register when the write bit is set and latches the register number
//     in any case; Capture-DR loads the data bits with the latched register. Register 0 is
//     control, register 1 status (bit 0x20 while the Marlin is stopped); the others hold what
//     was written (30 bits).
//   chain 5 (40 bits): the coprocessor interface. Bits 0-7 the signals (TBIT, nWAIT, nTRANS,
//     nOPC, nCPI, CPBIN, CPAIN, BENDIAN), bits 8-39 the data-bus word. Update-DR latches one bus
//     cycle; the first Run-Test/Idle clock after it plays the cycle. Capture-DR loads the data
//     bits with the word the Marlin drives (the next word of a store or register read, else 0).
//   chain 9 (29 bits): the cache chain; captures zeros.
//
// Bus cycles (nCPI, nOPC): F (1, 0) fetches the word; X (0, 0) executes the oldest fetched
// coprocessor instruction and fetches the word; E (0, 1) executes without fetch; D (1, 1) moves
// one data word (into a pending load, or out of a pending store). Only coprocessor instructions
// for coprocessors 8 and 9 are kept when fetched; other words (the core's NOP) pass by.
//
// Instructions:
//   STC 0xECE0b8nn / LDC 0xECF0b8nn: store / load the nn words of bank b (0 to 6). Bank 0 is
//     {PC, status, mode}; a load sets PC and status (mode is read only) and, with status bit
//     0x40, puts the Marlin in debug state. With mode 0 a store of banks 1 to 3 drives its first
//     word one E cycle late, bank 2 takes no loads, and a bank-4 load of n words fills words
//     8 - n to 7 except word 4, which only the second load 0xECB15901 writes. With a non-zero
//     mode bank 2 crosses the bus shifted right by 8 (its low byte reads 0).
//   0xEE1F0810 reads status, 0xEE100810 the mode word, 0xEE510810 the restart-control register;
//   0xEE410810 writes the restart-control register, 0xEE470815 (with one data word) flushes the
//   instruction cache; 0xEE000820 and 0xEE000840 arm a restart.
// Registers and program: bank 1 is the sixteen general registers R0 to R15, crossing the bus
// from R15 down to R0 (bus word k is R(15 - k)). The Marlin runs code that lies in the memory of
// the Tarn core on its TAP (the core's system bus), through an instruction cache of its own that
// keeps the words it fetched (up to 4096, then it starts again) until the flush (0xEE470815): a
// word changed in memory since is seen only after one. Its instructions, one word unless said:
//   0x0.......  no operation
//   0x1...dst   ADD: Rd (bits 11-8) := Rs (bits 7-4) + Rt (bits 3-0)
//   0x2......d  MOVL: Rd (bits 3-0) := the next word of the program (two words)
//   0x3nnnnnn   B: PC := bits 23-0 times 4
//   0xFEC00000  the breakpoint word, and any other 0xF.......  HALT: the Marlin stops at it
//   anything else: no operation.
// A fetch that memory does not answer stops the Marlin at that address.
// Breakpoint units: unit 0 is debug registers 8 (address / 4), 9 (mask: address bits that do
// not count), 12 (control) and 13; unit 1 registers 16, 17, 20 and 21. A unit whose control has
// bit 3 (8) set stops the Marlin before the instruction at an address it matches; with control
// bit 1 (2) as well it lets the first instruction of a run go (a unit that matches every
// address then steps one instruction).
// Running: writing control bit 1 (2 or 3) with a restart armed starts the Marlin at its PC. It
// runs at its board clock (`clock=`, as a core's) until a breakpoint unit, the breakpoint word
// or a halt stops it, or the debugger plays a bus cycle (it stops where it is first); every
// driver batch first runs its time due. A Marlin that runs a branch to itself
// with no unit enabled is not simulated; its time just passes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/cores/core_clock.h"
#include "vtarget/jtag.h"

namespace vcores {

class TarnCoreDevice;

class MarlinDevice : public vtarget::Device {
public:
    static constexpr int kBanks = 7;
    static constexpr uint32_t kStopped = 0x20;  // debug status bit
    static constexpr uint32_t kBreakWord = 0xFEC00000;

    MarlinDevice(uint64_t intest, uint32_t mode, uint64_t clockHz = CoreOptions::kDefaultClockHz);

    const char* Kind() const override { return "tarn_marlin"; }
    // Its time comes under the system's lock: the Marlin reads its program through the core.
    uint32_t Wants() const override { return kWantsRunTestIdleClocks | kWantsTimeUnderLock; }
    vtarget::DataRegister* SelectDataRegister(const vtarget::Tap& tap, uint64_t instruction,
                                              uint32_t scanChain) override;
    bool UsesScanChain(uint64_t instruction) const override { return instruction == intest_; }
    void OnCaptureDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnUpdateDR(const vtarget::Tap& tap, vtarget::DataRegister& reg) override;
    void OnRunTestIdleClock(const vtarget::Tap& tap) override;
    void OnPowerChange(const vtarget::Tap& tap, bool on) override;
    void OnDriverCall(const vtarget::Tap& tap) override;
    bool OnTimePasses(const vtarget::Tap& tap, std::chrono::steady_clock::time_point now) override;
    bool AtRest(const vtarget::Tap& tap) override;

    // Views and controls for tests.
    std::vector<uint32_t>& Bank(int bank) { return banks_[bank]; }
    uint32_t DebugRegister(unsigned n) const;
    void SetDebugRegister(unsigned n, uint32_t value) { debugRegs_[n & 31] = value; }
    uint32_t Pc() const { return pc_; }
    uint32_t Status() const { return status_; }
    void SetStatus(uint32_t status) { status_ = status; }
    uint32_t ModeWord() const { return mode_; }
    uint32_t RestartControl() const { return restartControl_; }
    void SetRestartControl(uint32_t value) { restartControl_ = value; }
    unsigned ICacheFlushes() const { return flushes_; }
    bool Running() const { return running_; }
    bool InDebugState() const { return debug_; }
    uint32_t LastRestart() const { return lastRestart_; }  // the armed restart instruction
    unsigned Cycles() const { return cycles_; }
    // Capture-DR and Update-DR visits of the Marlin's chains.
    unsigned Scans() const { return scans_; }
    // General register Rn (bank 1 word 15 - n).
    uint32_t Register(unsigned n) const { return banks_[1][15 - (n & 15)]; }
    // Instructions run since the board started.
    uint64_t Executed() const { return executed_; }

private:
    enum class Cycle : uint8_t { F, X, D, E };
    void Play(Cycle kind, uint32_t word);
    void Execute(uint32_t instruction);
    void TakeData(uint32_t word);
    void WriteDebug(unsigned reg, uint32_t value);
    bool Fetch(uint32_t address, uint32_t* word);
    uint32_t& Reg(unsigned n) { return banks_[1][15 - (n & 15)]; }
    bool UnitStops(uint32_t address) const;
    bool AnyUnitEnabled() const;
    void Run(uint64_t instructions);
    bool Step();  // false when the Marlin stopped instead
    void Stop(uint32_t address);
    void CatchUp();
    void FindCore(const vtarget::Tap& tap);

    uint64_t intest_;
    vtarget::DataRegister busChain_{40, "Marlin coprocessor data"};
    vtarget::DataRegister debugChain_{36, "Marlin debug"};
    vtarget::DataRegister cacheChain_{29, "Marlin cache"};

    std::vector<uint32_t> banks_[kBanks];
    uint32_t pc_ = 0, status_ = 0, mode_ = 0, restartControl_ = 0;
    uint32_t debugRegs_[32] = {};
    unsigned latched_ = 0;
    bool running_ = false, debug_ = true, armed_ = false;
    bool firstOfRun_ = false;  // the next instruction is the first of a run
    bool parked_ = false;      // running a cached branch to itself with no unit enabled
    uint32_t lastRestart_ = 0;
    unsigned flushes_ = 0, cycles_ = 0, scans_ = 0;
    uint64_t executed_ = 0;

    // Program: the core beside it on the TAP (looked for once) and the instruction cache.
    TarnCoreDevice* core_ = nullptr;
    bool coreLooked_ = false;
    std::unordered_map<uint32_t, uint32_t> icache_;
    CoreClock clock_;

    // Bus state.
    bool cyclePending_ = false;
    uint64_t latchedCycle_ = 0;
    std::deque<uint32_t> fetched_;
    std::deque<uint32_t> out_;
    unsigned outDelay_ = 0;
    // A pending load: where its words go (-1 discards one word), in order.
    struct Target {
        int bank;  // 0..6, 7 restart control, 8 cache flush
        int index;
    };
    std::deque<Target> in_;
};

// Board line: device kind=tarn_marlin [mode=<0..15>] [intest=<ir>] [clock=<Hz>], after the Tarn3 or
// Tarn5 core of its TAP.
std::unique_ptr<vtarget::Device> MakeMarlin(const vtarget::DeviceDescription& desc, vtarget::BoardError* error);

}  // namespace vcores
