/*
 * Turns one-byte unit commands into clocks, scans and reset levels on the board's chain. RunBatch
 * steps through ring entries and hands them to Execute, except that runs of plain single clocks go
 * out as one walk; Execute picks the action from the command's range and bits. Scans take TDI from
 * tdiLatch_ and leave TDO in tdoLatch_, as the active parameter set directs, so latch and set must
 * be loaded before the scan. RunBatch needs a port chosen by SelectPort, while Execute does not
 * check for one.
 */
#include "vtarget/unit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtarget {

namespace {

constexpr uint64_t kMask40 = (uint64_t{1} << 40) - 1;

// Lowest byte first: the bytes 34 12 (hex) load as 0x1234. n may be at most 8, since a shift by 64
// or more is undefined.
uint64_t LoadLE(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void StoreLE(uint8_t* p, size_t n, uint64_t v) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Masking b keeps a wide value from spilling into the bytes above: SetByte(0x112233, 1, 0xFAB)
// gives 0x11AB33.
uint64_t SetByte(uint64_t v, unsigned byte, uint64_t b) {
    const unsigned shift = 8 * byte;
    return (v & ~(uint64_t{0xFF} << shift)) | ((b & 0xFF) << shift);
}

}  // namespace

// Bit i moves to bit 39 - i, so 1 becomes 0x8000000000, and bits from 40 up are dropped. On 40-bit
// values it is its own inverse, which the bank 1 writes rely on.
uint64_t Reverse40(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 40; ++i)
        if ((v >> i) & 1) r |= uint64_t{1} << (39 - i);
    return r;
}

InterfaceUnit::InterfaceUnit(Board& board) : board_(board), returnClock_(board.unit.returnClock) {}

// Three 4-byte little-endian entries; an entry of 0 is a port that SelectPort refuses.
void InterfaceUnit::GetPortTable(uint8_t out[kPortTableBytes]) const {
    for (size_t i = 0; i < 3; ++i) StoreLE(out + 4 * i, 4, board_.unit.ports[i]);
}

void InterfaceUnit::GetUnitInfo(uint8_t out[kUnitInfoBytes]) const {
    std::memset(out, 0, kUnitInfoBytes);
    StoreLE(out, 2, board_.unit.interfaceKind);
    out[11] = board_.unit.driverVersion;
    out[12] = board_.unit.portCapabilities;
}

// The checks come before any change, so a refused call leaves the current selection and unit state
// alone. Mode 4 needs capability bits 4 to 6 to be exactly 001: 0x10 passes, 0x30 does not.
int InterfaceUnit::SelectPort(uint32_t portIndex, uint32_t mode) {
    if (portIndex >= 3 || board_.unit.ports[portIndex] == 0) return ENXIO;
    if (mode != 1 && mode != 2 && mode != 4) return EINVAL;
    if (mode == 4 && (board_.unit.portCapabilities & 0x70) != 0x10) return EINVAL;
    ResetUnitState();
    portSelected_ = true;
    portMode_ = mode;
    return 0;
}

// Lines, latches and parameter sets stay as they are; it is the next successful SelectPort that
// resets them.
void InterfaceUnit::ClosePort() {
    portSelected_ = false;
    portMode_ = 0;
}

// Target conditions outlive this: the external hold, the input levels and the sticky reset and
// power flags are not touched. While externalHold_ is set, SetLines(0) therefore does not release
// the system reset.
void InterfaceUnit::ResetUnitState() {
    SetLines(0);
    timing_[0] = timing_[1] = 0;
    timingWritten_[0] = timingWritten_[1] = false;
    tdiLatch_ = tdoLatch_ = testRegister_ = 0;
    sets_[0] = sets_[1] = ParameterSet{};
    active_ = 0;
    adaptive_ = false;
    out1_ = out2_ = false;
}

// ---- Target conditions ---------------------------------------------------------------------

void InterfaceUnit::SetTargetPower(bool on) {
    if (on == board_.chain.Powered()) return;
    // Sticky: the flag survives the return of power until Acknowledge runs with the target
    // powered.
    if (!on) powerWasOff_ = true;
    board_.chain.SetPower(on);
    // The TAPs came up in Test-Logic-Reset (a held nTRST keeps them there); a held nSRST
    // reaches the fresh cores again.
    if (on && systemResetOnChain_) board_.chain.SetSystemReset(true);
}

// If the reset is already held, a pulse would end by releasing it on the chain while its holder
// still asserts it, so then only the sticky flag is set.
void InterfaceUnit::PulseExternalReset() {
    if (!systemResetOnChain_) {
        board_.chain.SetSystemReset(true);
        board_.chain.SetSystemReset(false);
    }
    resetSeen_ = true;
}

void InterfaceUnit::HoldExternalReset(bool held) {
    externalHold_ = held;
    ApplySystemReset();
}

void InterfaceUnit::SetInputBits(bool in1, bool in2) {
    in1_ = in1;
    in2_ = in2;
}

void InterfaceUnit::SetLines(uint8_t lines) {
    lines_ = lines & 3;
    board_.chain.SetTestReset((lines_ & 1) != 0);
    ApplySystemReset();
}

// The system reset is the OR of line bit 1 and the external hold. The chain hears of changes only,
// so releasing one source while the other still holds does nothing.
void InterfaceUnit::ApplySystemReset() {
    const bool asserted = (lines_ & 2) != 0 || externalHold_;
    if (asserted == systemResetOnChain_) return;
    systemResetOnChain_ = asserted;
    if (asserted) resetSeen_ = true;
    board_.chain.SetSystemReset(asserted);
}

// The flags are reloaded from the present condition rather than cleared, so a reset still held or
// a power loss still present remains reported.
void InterfaceUnit::Acknowledge() {
    resetSeen_ = systemResetOnChain_;
    powerWasOff_ = !board_.chain.Powered();
}

// Reading clears nothing; Acknowledge does that. The return clock bit is the sample taken at the
// last clocking, not the level now.
uint8_t InterfaceUnit::PeekStatus() const {
    uint8_t s = 0;
    const bool powered = board_.chain.Powered();
    if (powerWasOff_ || !powered) s |= kStatusPowerWasOff;
    if (!powered) s |= kStatusPowerOff;
    if (loopback_ ? out1_ : in1_) s |= kStatusInput1;
    if (loopback_ ? out2_ : in2_) s |= kStatusInput2;
    if (resetSeen_) s |= kStatusResetSeen;
    if (systemResetOnChain_) s |= kStatusResetAsserted;
    if (returnClockSample_) s |= kStatusReturnClock;
    return s;
}

// ---- Clocking ------------------------------------------------------------------------------

bool InterfaceUnit::Tck(bool tms, bool tdi) {
    returnClockSample_ = returnClock_ && board_.chain.Powered();
    return board_.chain.Clock(tms, tdi);
}

bool InterfaceUnit::Walk(uint64_t tms, uint64_t tdi, unsigned count) {
    returnClockSample_ = returnClock_ && board_.chain.Powered();
    return board_.chain.Walk(tms, tdi, count);
}

void InterfaceUnit::Walk(const WalkPlan& plan) {
    returnClockSample_ = returnClock_ && board_.chain.Powered();
    board_.chain.Walk(plan, 0);
}

// Expects the TAPs in Select-DR-Scan. Data goes out from bit 0 up, the TDO bits are discarded and
// both latches keep their values.
void InterfaceUnit::ShortShift(bool ir, bool endInSelectDR, unsigned n, uint64_t data) {
    Walk(ir ? toShiftIr_ : toShiftDr_);  // (Select-IR-Scan,) Capture, Shift
    // The last bit is clocked with TMS high, which leaves the TAPs in Exit1, where the update
    // walks start.
    board_.chain.ShiftRun(data, n, true);
    // Update, then Select-DR-Scan or Run-Test/Idle.
    if (ir)
        Walk(endInSelectDR ? updateIrToSelect_ : updateIrToIdle_);
    else
        Walk(endInSelectDR ? updateDrToSelect_ : updateDrToIdle_);
}

namespace {

// Shifting a 64-bit value by 64 or more is undefined, and window and run can lie further apart
// than that; such a distance means no overlap, hence 0.
uint64_t Up(uint64_t v, unsigned n) { return n >= 64 ? 0 : v << n; }
uint64_t Down(uint64_t v, unsigned n) { return n >= 64 ? 0 : v >> n; }

// A windowed scan's 40-bit values (bit j belongs to path bit offset + j) against a run of path bits
// starting at `first` (bit b is path bit first + b), and back.
uint64_t WindowToRun(uint64_t window, unsigned offset, unsigned first) {
    // With offset 60, the run from path bit 64 takes window >> 4, as window bit 4 is path bit 64.
    // With offset 170, the run from 128 takes window << 42.
    return first >= offset ? Down(window, first - offset) : Up(window, offset - first);
}
uint64_t RunToWindow(uint64_t run, unsigned offset, unsigned first) {
    // With offset 60, run bits 60 to 63 of the first run become window bits 0 to 3, and the next
    // run is shifted up by 4 to continue at window bit 4. The mask cuts what lies past window bit
    // 39.
    return (first >= offset ? Up(run, first - offset) : Down(run, offset - first)) & kMask40;
}

}  // namespace

// The shift clocks of a windowed scan from Shift-DR, by runs of up to 64 bits (whole words through
// the TAPs' registers when the chain allows it, `wordPath` bits long, else one bit per run), then
// the walk `exit` from Exit1-DR. Returns the TDO latch's bits.
uint64_t InterfaceUnit::ShiftWindow(unsigned length, unsigned offset, uint64_t writeMask, uint32_t wordPath,
                                    const WalkPlan& exit) {
    Chain& chain = board_.chain;
    const bool byWords = wordPath != 0;
    // TDI of a fed-back bit is its own TDO, so a run may not be longer than the path.
    const unsigned runMax = byWords ? std::min(64u, wordPath) : 1u;
    // Window positions at or past the scan length stay 0: with length 200 and offset 170 only bits
    // 0 to 29 are filled.
    uint64_t tdo = 0;
    for (unsigned k = 0; k < length;) {
        // A length of 139 on a path of 139 bits runs as 64, 64 and 11; a length of 200 on a path
        // of 40 runs as five times 40.
        const unsigned count = std::min(runMax, length - k);
        const bool last = k + count == length;
        // Must be read before the shift, both because the shift moves these bits out and because
        // they are needed to form its TDI.
        const uint64_t out = byWords ? chain.PeekDr(count) : static_cast<uint64_t>(chain.Tdo());
        const uint64_t fromLatch = WindowToRun(writeMask, offset, k);
        // Masked bits come from the latch, the others go back in as they came out. With out 1100,
        // mask 0110 and latch 1010 the run shifts in 1000 | 0010 = 1010. Outside the window the
        // mask is 0, so those bits recirculate.
        const uint64_t in = (out & ~fromLatch) | (WindowToRun(tdiLatch_, offset, k) & fromLatch);
        // The final bit must leave Shift-DR before `exit` can start, so the last run is treated
        // apart on both paths.
        if (byWords && last) {
            chain.ShiftRunByWordsThenWalk(in, count, exit);
        } else if (byWords) {
            chain.ShiftRunByWords(in, count, false);
        } else {
            chain.ShiftRun(in, count, last);
            if (last) chain.Walk(exit, 0);
        }
        tdo |= RunToWindow(out, offset, k);
        k += count;
    }
    return tdo;
}

// Expects the TAPs in Select-DR-Scan. oneClock takes precedence over mode bit 0 in choosing the
// exit. tdiLatch_ is left unchanged, so a scan can be repeated without loading it again.
void InterfaceUnit::WindowedScan(bool oneClock) {
    const ParameterSet& set = sets_[active_];
    const bool noWrite = (set.mode & 0x08) != 0;
    // Update-DR, then Run-Test/Idle, Select-DR-Scan, or one Run-Test/Idle clock and Select-DR-Scan.
    const WalkPlan& exit = oneClock ? updateDrIdleClock_ : (set.mode & 0x01) != 0 ? updateDrToSelect_ : updateDrToIdle_;

    returnClockSample_ = returnClock_ && board_.chain.Powered();
    // ShiftWindow leaves Shift-DR only in its last run, and a length of 0 has none, so this case
    // bypasses the shift state. Capture and update still take place.
    if (set.length == 0) {
        tdoLatch_ = 0;
        board_.chain.Walk(toExit1Dr_, 0);  // Capture-DR, straight to Exit1-DR
        board_.chain.Walk(exit, 0);
        return;
    }
    // Capture-DR, Shift-DR (the capture happens on the second clock).
    const uint32_t wordPath = board_.chain.WalkIntoShiftDr(toShiftDr_);
    // With mode bit 3 set, all bits recirculate. The registers get their old contents back only if
    // the length is a whole multiple of the path; 41 bits on a 40-bit path leave them rotated by
    // one.
    tdoLatch_ = ShiftWindow(set.length, set.offset, noWrite ? 0 : set.mask, wordPath, exit);
}

// ---- Registers -----------------------------------------------------------------------------

uint64_t InterfaceUnit::ReadRegister(unsigned bank, unsigned reg) const {
    // In banks 0 to 2, registers 0 to 4 are the bytes of a 40-bit value, lowest first, and 7 is
    // the whole; 5 and 6 read 0. Bank 3 returns directly from its own cases.
    uint64_t whole;
    switch (bank) {
        case 0:
            whole = tdoLatch_;
            break;
        case 1:
            whole = Reverse40(tdoLatch_);
            break;
        case 2:
            whole = sets_[active_].mask;
            break;
        default:
            switch (reg) {
                case 0:
                    // Until a timing register is written, even with 0, its address reads the
                    // unit's identification instead.
                    return timingWritten_[0] ? timing_[0] : board_.unit.model;
                case 1:
                    return timingWritten_[1] ? timing_[1] : board_.unit.fpgaRevision;
                case 2:
                    return sets_[active_].length;
                case 3:
                    return sets_[active_].offset;
                case 4:
                    // Bit 7 shows the adaptive flag, which is set by commands 0x0A and 0x0B and
                    // not by writing this register.
                    return (sets_[active_].mode & 0x7F) | (adaptive_ ? 0x80 : 0);
                case 7:
                    return testRegister_;
                default:
                    return 0;
            }
    }
    if (reg == 7) return whole;
    if (reg <= 4) return (whole >> (8 * reg)) & 0xFF;
    return 0;
}

// Banks 0 and 1 write the TDI latch but read the TDO latch, so a value written there does not read
// back.
void InterfaceUnit::WriteRegister(unsigned bank, unsigned reg, uint64_t value) {
    const uint64_t v40 = value & kMask40;
    switch (bank) {
        case 0:
            if (reg == 7)
                tdiLatch_ = v40;
            else if (reg <= 4)
                tdiLatch_ = SetByte(tdiLatch_, reg, value);
            return;
        case 1:
            // A byte write is made in the reversed view and turned back: writing 0x01 to register
            // 0 sets latch bit 39 and clears bits 32 to 38.
            if (reg == 7)
                tdiLatch_ = Reverse40(v40);
            else if (reg <= 4)
                tdiLatch_ = Reverse40(SetByte(Reverse40(tdiLatch_), reg, value));
            return;
        case 2: {
            uint64_t& mask = sets_[active_].mask;
            if (reg == 7)
                mask = v40;
            else if (reg <= 4)
                mask = SetByte(mask, reg, value);
            return;
        }
        default:
            switch (reg) {
                case 0:
                case 1:
                    timing_[reg] = static_cast<uint8_t>(value);
                    timingWritten_[reg] = true;
                    return;
                case 2:
                    // Cut to 8 bits, so scans are at most 255 bits long and 256 is stored as 0, a
                    // scan without a shift.
                    sets_[active_].length = static_cast<uint8_t>(value);
                    return;
                case 3:
                    sets_[active_].offset = static_cast<uint8_t>(value);
                    return;
                case 4:
                    sets_[active_].mode = static_cast<uint8_t>(value & 0x7F);
                    return;
                case 7:
                    testRegister_ = v40;
                    return;
                default:
                    return;
            }
    }
}

// ---- Commands ------------------------------------------------------------------------------

uint64_t InterfaceUnit::Execute(uint8_t c, uint64_t data) {
    // The ranges are tested in an order that matters: each later test counts on the earlier ones
    // having returned.
    if (c <= 0x03) {
        SetLines(c);
        return 0;
    }
    // Bits 0 to 2 give the register. Below 0xC0, bits 3 and 4 give the bank: 0xBA writes bank 3,
    // register 2, the length. From 0xC0 up, bit 3 is the bank and bit 4 asks for the idle clock:
    // 0xF7 loads the whole latch and scans with that clock, 0xCF scans and reads the whole
    // reversed TDO.
    if (c >= 0x80) {
        const unsigned reg = c & 7;
        if (c < 0xA0) return ReadRegister((c >> 3) & 3, reg);
        if (c < 0xC0) {
            WriteRegister((c >> 3) & 3, reg, data);
            return 0;
        }
        const unsigned bank = (c >> 3) & 1;
        const bool oneClock = (c & 0x10) != 0;
        if (c < 0xE0) {  // scan, then read
            WindowedScan(oneClock);
            return ReadRegister(bank, reg);
        }
        // The load has to come first because the scan shifts from the latch. A byte register
        // replaces just its byte; the rest of the latch is shifted as it was.
        WriteRegister(bank, reg, data);  // load, then scan
        WindowedScan(oneClock);
        return 0;
    }
    if (c >= 0x40) {
        // 0x4C shifts 13 IR bits and ends in Run-Test/Idle; 0x7F shifts 16 DR bits and ends in
        // Select-DR-Scan.
        ShortShift(c < 0x60, (c & 0x10) != 0, (c & 0x0F) + 1u, data);
        return 0;
    }
    switch (c) {
        case 0x08:
            Acknowledge();
            return 0;
        case 0x09:
            return 0;
        case 0x0A:
            adaptive_ = false;
            return 0;
        case 0x0B:
            adaptive_ = true;
            return 0;
        case 0x0C:
            out1_ = false;
            return 0;
        case 0x0D:
            out1_ = true;
            return 0;
        case 0x0E:
            out2_ = false;
            return 0;
        case 0x0F:
            out2_ = true;
            return 0;
        case 0x10:
            active_ = 0;
            return 0;
        case 0x11:
            active_ = 1;
            return 0;
        case 0x24:
            return PeekStatus();
        case 0x28:
        case 0x29:
        case 0x2A:
        case 0x2B:
            Tck((c & 2) != 0, (c & 1) != 0);
            return 0;
        case 0x2C:
        case 0x2D:
        case 0x2E:
        case 0x2F: {
            const bool tdo = Tck((c & 2) != 0, (c & 1) != 0);
            return (tdo ? 1u : 0u) | (returnClockSample_ ? 0x80u : 0u);
        }
        default:
            return 0;
    }
}

// The single-TCK commands without read-back (0x28-0x2B: bit 1 TMS, bit 0 TDI) from entry k of the
// batch on, at most 64, clocked as one walk; returns how many (at least the one at k).
unsigned InterfaceUnit::RunTckCommands(const uint8_t* ring, uint8_t first, unsigned k, unsigned count) {
    // The caller has already matched entry k, so n is at least 1. The limit of 64 is the width of
    // the two masks: 70 such entries in a row become walks of 64 and 6.
    uint64_t tms = 0, tdi = 0;
    unsigned n = 0;
    for (; n < 64 && k + n < count; ++n) {
        const uint8_t* e = ring + ((first + k + n) & 0xFF) * kRingEntrySize;
        if (e[5] != kOpCommand || e[6] < 0x28 || e[6] > 0x2B) break;
        tms |= static_cast<uint64_t>((e[6] >> 1) & 1) << n;
        tdi |= static_cast<uint64_t>(e[6] & 1) << n;
    }
    Walk(tms, tdi, n);
    return n;
}

int InterfaceUnit::RunBatch(uint8_t first, uint8_t count, uint8_t ring[kRingBytes]) {
    if (!portSelected_) return ENXIO;
    if (count != 0) board_.chain.DriverCall();
    bool skipping = false;
    for (unsigned k = 0; k < count; ++k) {
        // The index wraps at 256 entries: with first = 250, entry k = 6 is in slot 0.
        uint8_t* e = ring + ((first + k) & 0xFF) * kRingEntrySize;
        const uint8_t op = e[5];
        const uint8_t cmd = e[6];
        // After a failed poll, entries are passed over unread and unchanged up to the next marker.
        // Without a marker the rest of the batch is skipped and the result is still 0.
        if (skipping) {
            if (op == kOpMarker) skipping = false;
            continue;
        }
        switch (op) {
            case kOpCommand:
                // The loop's own ++k counts one of the clocked entries, hence the - 1.
                if (cmd >= 0x28 && cmd <= 0x2B)
                    k += RunTckCommands(ring, first, k, count) - 1;
                else
                    Execute(cmd, 0);
                break;
            case kOpWrite8:
                Execute(cmd, LoadLE(e, 1));
                break;
            case kOpWrite16:
                Execute(cmd, LoadLE(e, 2));
                break;
            case kOpWrite40:
                Execute(cmd, LoadLE(e, 5));
                break;
            case kOpRead8:
            case kOpRead8Deferred:
                e[0] = static_cast<uint8_t>(Execute(cmd, 0));
                break;
            case kOpRead40:
            case kOpRead40Deferred:
                // The answer fills bytes 0 to 4 and leaves the op and command in bytes 5 and 6
                // intact.
                StoreLE(e, 5, Execute(cmd, 0) & kMask40);
                break;
            case kOpPollScan: {
                // Bytes 0 and 1: mask and expected value of the byte read; bytes 3-4: the tries.
                const uint8_t mask = e[0];
                const uint8_t expect = e[1];
                const unsigned tries = static_cast<unsigned>(LoadLE(e + 3, 2));
                bool matched = false;
                // Each try executes the whole command, so a scan command clocks the chain again
                // every time. With 0 tries nothing runs and the poll counts as failed.
                for (unsigned t = 0; t < tries && !matched; ++t)
                    matched = (static_cast<uint8_t>(Execute(cmd, 0)) & mask) == expect;
                // Byte 2 is not among the inputs, so the entry keeps its mask, expected value and
                // tries.
                e[2] = matched ? 0 : 1;
                skipping = !matched;
                break;
            }
            case kOpMarker:
                break;
            default:
                // Stops the batch here; entries before this one have already taken effect.
                return EINVAL;
        }
    }
    return 0;
}

}  // namespace vtarget
