// The virtual interface unit: executes ring entries and unit command bytes on a board's chain.
//
// Registers (bank, register):
//   (0, 0..4) bytes 7-0 .. 39-32 of the data register; (0, 7) the 40-bit data register. Writes go
//             to the TDI latch, reads come from the TDO latch (what the last windowed scan saw).
//   (1, r)    the same, bit-reversed over 40 bits (bit i of the value is bit 39 - i of the latch).
//   (2, 0..4), (2, 7) the write mask of the active parameter set (bytes / 40 bits).
//   (3, 0), (3, 1) timing registers; after a port select they read the model byte and the FPGA
//             revision until written. (3, 2) length, (3, 3) offset, (3, 4) mode of the active
//             parameter set (mode bit 0: end in Select-DR-Scan without a Run-Test/Idle clock, bit 3:
//             no write, every bit shifts back its captured value; reading, bit 7 = adaptive clocking).
//   (3, 7)    a 40-bit test register that reads back what was written. Registers 5 and 6 read 0.
// Kind 1 and kind 2 command bytes carry only one bank bit (0xC0 | bank << 3 | r folds banks 2 and 3
// onto the next kind), so scanning accesses reach banks 0 and 1.
//
// Windowed DR scan (kinds 1 and 2), from Select-DR-Scan: Capture-DR, Shift-DR, `length` shift
// clocks (TMS 1 on the last), Update-DR, then Run-Test/Idle (mode bit 0 clear) or Select-DR-Scan
// (set). Path bit k (k = 0 leaves TDO first) belongs to the window when offset <= k < offset + 40;
// TDI of a window bit is the TDI latch bit k - offset when its write-mask bit is set and mode bit 3
// is clear; every other bit is fed back from TDO, so it shifts back its captured value. The TDO
// latch takes the window bits; window bits past the end of the path read 0.
// Kind 2 adds one Run-Test/Idle clock and always ends in Select-DR-Scan: Update-DR, Run-Test/Idle,
// Select-DR-Scan. With mode bit 0 set, kind 2 still gives its clock: the command asks for it
// explicitly, and the mode bit only chooses where a kind 1 scan stops.
//
// Status byte (command 0x24): bit 0 target power has been off (latched), 1 power off now, 3 input
// bit 1, 4 input bit 2, 5 a target reset was seen (latched), 6 nSRST asserted (by the unit or from
// outside), 7 the target answered the return clock on the last TCK. Command 8 acknowledges: it
// clears both latches, except while their cause lasts. Command 9 (a reset started from the window)
// changes nothing, so such a reset stays visible to the agents. Commands 0x04-0x07, 0x12-0x23,
// 0x25-0x27 and 0x30-0x3F do nothing.
//
// The second sampled line of the read-back TCKs (bit 7) is the return clock, as in status bit 7.
// With the target unpowered TCKs reach no TAP and TDO reads 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vtarget/board.h"
#include "vtarget/kernel_driver.h"

namespace vtarget {

// Ring entry opcodes.
inline constexpr uint8_t kOpCommand = 0x01;
inline constexpr uint8_t kOpWrite8 = 0x02;
inline constexpr uint8_t kOpWrite16 = 0x03;
inline constexpr uint8_t kOpWrite40 = 0x04;
inline constexpr uint8_t kOpRead8 = 0x11;
inline constexpr uint8_t kOpRead40 = 0x13;
inline constexpr uint8_t kOpPollScan = 0x20;
inline constexpr uint8_t kOpMarker = 0x30;
inline constexpr uint8_t kOpRead8Deferred = 0x91;
inline constexpr uint8_t kOpRead40Deferred = 0x93;

// Status byte bits.
inline constexpr uint8_t kStatusPowerWasOff = 0x01;
inline constexpr uint8_t kStatusPowerOff = 0x02;
inline constexpr uint8_t kStatusInput1 = 0x08;
inline constexpr uint8_t kStatusInput2 = 0x10;
inline constexpr uint8_t kStatusResetSeen = 0x20;
inline constexpr uint8_t kStatusResetAsserted = 0x40;
inline constexpr uint8_t kStatusReturnClock = 0x80;

uint64_t Reverse40(uint64_t v);

class InterfaceUnit {
public:
    explicit InterfaceUnit(Board& board);

    // Driver calls (see kernel_driver.h); results are 0 or an errno value.
    void GetPortTable(uint8_t out[kPortTableBytes]) const;
    int SelectPort(uint32_t portIndex, uint32_t mode);
    void GetUnitInfo(uint8_t out[kUnitInfoBytes]) const;
    // Runs ring entries first .. first + count - 1 (modulo 256) in place. After a polling scan whose
    // test failed, the entries up to and including the next marker of this batch are skipped.
    // An unknown opcode stops the batch with EINVAL (the entries before it have run).
    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[kRingBytes]);
    void ClosePort();
    bool PortSelected() const { return portSelected_; }
    uint32_t PortMode() const { return portMode_; }

    // One unit command with its data bytes (little-endian); returns the bytes it answers (0 when none).
    uint64_t Execute(uint8_t command, uint64_t data);

    // Conditions of the target and the cable, driven by test hooks.
    void SetTargetPower(bool on);
    bool TargetPowered() const { return board_.chain.Powered(); }
    void LatchPowerWasOff() { powerWasOff_ = true; }
    void PulseExternalReset();
    void HoldExternalReset(bool held);
    void SetInputBits(bool in1, bool in2);
    void SetOutputLoopback(bool on) { loopback_ = on; }
    void SetReturnClock(bool present) { returnClock_ = present; }

    // Read-only views for tests.
    uint8_t PeekStatus() const;
    bool OutputBit(int bit) const { return bit == 1 ? out1_ : out2_; }
    uint8_t ResetLines() const { return lines_; }
    bool AdaptiveClocking() const { return adaptive_; }
    int ActiveParameterSet() const { return active_; }
    uint64_t TdiLatch() const { return tdiLatch_; }
    uint64_t TdoLatch() const { return tdoLatch_; }

private:
    struct ParameterSet {
        uint8_t length = 0;
        uint8_t offset = 0;
        uint8_t mode = 0;
        uint64_t mask = 0;
    };

    void ResetUnitState();
    bool Tck(bool tms, bool tdi);
    // `count` TCKs (1..64) with TMS and TDI bit k on the k-th, as one chain walk (Chain::Walk).
    bool Walk(uint64_t tms, uint64_t tdi, unsigned count);
    // The same with TDI low along a walk planned for the state the scans expect.
    void Walk(const WalkPlan& plan);
    unsigned RunTckCommands(const uint8_t* ring, uint8_t first, unsigned k, unsigned count);
    void ShortShift(bool ir, bool endInSelectDR, unsigned n, uint64_t data);
    void WindowedScan(bool oneClock);
    uint64_t ShiftWindow(unsigned length, unsigned offset, uint64_t writeMask, uint32_t wordPath, const WalkPlan& exit);
    uint64_t ReadRegister(unsigned bank, unsigned reg) const;
    void WriteRegister(unsigned bank, unsigned reg, uint64_t value);
    void SetLines(uint8_t lines);
    void ApplySystemReset();
    void Acknowledge();

    Board& board_;
    bool portSelected_ = false;
    uint32_t portMode_ = 0;

    // Unit registers.
    uint8_t timing_[2] = {0, 0};
    bool timingWritten_[2] = {false, false};
    uint64_t tdiLatch_ = 0;
    uint64_t tdoLatch_ = 0;
    uint64_t testRegister_ = 0;
    ParameterSet sets_[2];
    int active_ = 0;
    bool adaptive_ = false;
    bool out1_ = false;
    bool out2_ = false;
    uint8_t lines_ = 0;

    // The walks of the scans, planned for the states they start from: to Shift-DR, to Shift-IR,
    // to Exit1-DR (a scan of length 0) from Select-DR-Scan; from Exit1-xR through Update-xR to
    // Run-Test/Idle, to Select-DR-Scan, and to Select-DR-Scan after one Run-Test/Idle clock.
    const WalkPlan toShiftDr_ = PlanWalk(TapState::SelectDRScan, 0b00, 2);
    const WalkPlan toShiftIr_ = PlanWalk(TapState::SelectDRScan, 0b001, 3);
    const WalkPlan toExit1Dr_ = PlanWalk(TapState::SelectDRScan, 0b10, 2);
    const WalkPlan updateDrToIdle_ = PlanWalk(TapState::Exit1DR, 0b01, 2);
    const WalkPlan updateDrToSelect_ = PlanWalk(TapState::Exit1DR, 0b11, 2);
    const WalkPlan updateDrIdleClock_ = PlanWalk(TapState::Exit1DR, 0b101, 3);
    const WalkPlan updateIrToIdle_ = PlanWalk(TapState::Exit1IR, 0b01, 2);
    const WalkPlan updateIrToSelect_ = PlanWalk(TapState::Exit1IR, 0b11, 2);

    // Target side.
    bool powerWasOff_ = false;
    bool resetSeen_ = false;
    bool externalHold_ = false;
    bool systemResetOnChain_ = false;
    bool in1_ = false;
    bool in2_ = false;
    bool loopback_ = false;
    bool returnClock_ = false;
    bool returnClockSample_ = false;
};

}  // namespace vtarget
