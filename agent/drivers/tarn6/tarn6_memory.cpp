// Tarn6 memory, coprocessor registers and the comms channel, all through instructions the
// halted core executes with r0 as the address register.
#include <cstring>

#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/macro.h"
#include "protocol/tapop.h"

namespace tarn6 {

namespace {

// Upper bound on the elements of one transfer. It also sizes the word arrays on the stack in the
// narrow accessors, so a count has to be checked against it before those arrays are filled.
constexpr uint32_t kMaxElements = kMaxTransferElements;
// Mode 0x13 with bits 6 and 7 set, the same form SetAccessMode gives the modes it writes (0x13 |
// 0xC0).
constexpr uint32_t kModeSupervisor = 0xD3;
constexpr uint32_t kDscrStickyAbort = 1u << 5;

// Returns the raw transport error instead of turning it into a driver status, so that a memory
// access can first ask the core whether it aborted. On entry *size is the room in `result`, on
// return the size the last attempt reported.
TAPOp_Error RunRaw(Tarn6State* s, uint8_t macro, const uint8_t* params, uint32_t len, uint8_t* result, uint32_t* size,
                   uint32_t count) {
    uint32_t line = 0, loop = 0;
    const uint32_t room = *size;
    // The call changes *size, so each retry starts again from the full room.
    const TAPOp_Error e = tapclient::RetryBusy([&] {
        *size = room;
        return TAPOp_RunMacro(*s->common.client, s->common.connectId, macro, params, len, &line, &loop, result, size,
                              count, 1);
    });
    // Done on failure too: a macro that stopped part way may already have moved the selection.
    SelectionUnknown(s);
    return e;
}

// The access mode of a memory transfer; *used the mode written (0 when none).
DriverStatus SetAccessMode(Tarn6State* s, uint32_t flags, uint32_t* used) {
    *used = 0;
    // The abort bit stays set once raised, so it is cleared before the transfer; what
    // CheckAccessAbort finds afterwards then belongs to this access.
    if (s->revision >= 1) {
        uint32_t dscr = 0;
        DriverStatus e = ReadDebugStatus(s, &dscr);
        if (!Failed(e)) e = WriteDebugControl(s, dscr & ~kDscrStickyAbort);
        if (Failed(e)) return e;
    }
    if (flags == kAccessModeUnchanged) return DriverStatus::kOk;
    // A revision-0 core does not get user mode (0x10) here: the access runs in supervisor mode
    // instead. Flags of 0x10 become 0x13 and, with bits 6 and 7 added, 0xD3 is written. A saved
    // CPSR in user mode is replaced as a whole, so its condition flags are not carried over.
    uint32_t mode = flags == kAccessModeSavedCpsr ? s->regs[kIndexCpsr] : flags;
    if (s->revision == 0 && (mode & 0x1F) == 0x10)
        mode = flags == kAccessModeSavedCpsr ? kModeSupervisor : (mode & ~0x1Fu) | 0x13;
    mode |= 0xC0;
    *used = mode;
    return WriteCpsr(s, mode);
}

// Finds out whether the transfer aborted and leaves the core in supervisor mode. From revision 1
// on the sticky status bit tells; on revision 0 the only trace is the mode the core ended in. For
// example, an access started with 0xD3 that leaves 0xD7 in the CPSR has mode bits 0x17 and gives
// kDataAbort.
DriverStatus CheckAccessAbort(Tarn6State* s, uint32_t used) {
    if (s->revision >= 1) {
        uint32_t dscr = 0;
        DriverStatus e = ReadDebugStatus(s, &dscr);
        if (!Failed(e) && (dscr & kDscrStickyAbort)) e = WriteDebugControl(s, dscr & ~kDscrStickyAbort);
        if (!Failed(e)) e = WriteCpsr(s, kModeSupervisor);
        if (Failed(e)) return e;
        return (dscr & kDscrStickyAbort) ? DriverStatus::kDataAbort : DriverStatus::kOk;
    }
    uint32_t cpsr = 0;
    DriverStatus e = ReadCpsr(s, &cpsr);
    if (!Failed(e) && (cpsr & 0x1F) != 0x13) e = WriteCpsr(s, kModeSupervisor);
    if (Failed(e)) return e;
    // Without a recorded mode the access ran in the mode the core was in: abort mode counts.
    return ((cpsr & 0x1F) == 0x17 && (used & 0x1F) != 0x17) ? DriverStatus::kDataAbort : DriverStatus::kOk;
}

// Sets the mode, runs the macro, checks for an abort, then unpacks. Elements travel as five bytes
// each in transferBlock, so three of them take 15 bytes and the third starts at offset 10. `out`
// is written only after every check has passed, so a failed read leaves it as it was.
DriverStatus ReadMemory(Tarn6State* s, uint32_t address, uint32_t* out, uint32_t count, uint32_t flags, unsigned size) {
    s->common.lastError = DriverStatus::kOk;
    if (count == 0 || count > kMaxElements) return DriverStatus::kUnsupported;
    if (s->running) return DriverStatus::kNotInDebugState;
    uint32_t used = 0;
    DriverStatus e = SetAccessMode(s, flags, &used);
    if (Failed(e)) return e;
    uint8_t* const result = s->transferBlock;
    uint32_t got = count * 5;
    TAPOp_Error te = pp::tapop::kOk;
    // From revision 1 on, words use a pair of macros: one takes the address, the other runs once
    // per word. Every other case puts the address in the live r0 (register mask 1) and runs a
    // macro chosen by element size.
    if (size == 4 && s->revision >= 1) {
        uint8_t a[5];
        TransferBytes(address, a);
        uint32_t none = 0;
        te = RunRaw(s, kMacroStartBlockRead, a, 5, nullptr, &none, 1);
        if (te == pp::tapop::kOk) te = RunRaw(s, kMacroReadBlockWord, nullptr, 0, result, &got, count);
    } else {
        e = WriteLiveRegs(s, 1, &address);
        if (Failed(e)) return e;
        const uint8_t macro = size == 1 ? kMacroReadByte : size == 2 ? kMacroReadHalfword : kMacroReadWord;
        te = RunRaw(s, macro, nullptr, 0, result, &got, count);
    }
    // The abort check comes before `te` is looked at: it brings the core back to supervisor mode
    // even when the macro failed, and an abort is reported in preference to the transport error.
    e = CheckAccessAbort(s, used);
    if (Failed(e)) return e;
    if (te != pp::tapop::kOk) return Failure(s, te, true);
    if (got < count * 5) return Failure(s, pp::tapop::kErrResultSpace);
    // Narrow reads keep only the low bits of the transferred word: 0x12345678 gives 0x5678 for a
    // halfword and 0x78 for a byte.
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    for (uint32_t i = 0; i < count; ++i) out[i] = WordOfTransfer(result + 5 * i) & mask;
    return DriverStatus::kOk;
}

// The core's byte order differs from the configured one: bit 7 of the control register is
// flipped for the write and flipped back on every way out.
class ByteOrderSwitch {
public:
    explicit ByteOrderSwitch(Tarn6State* s) : s_(s) {}
    // Only the values 0 and 1 are compared, so any other configured value leaves the core's order
    // alone. The data cache is handled before the flip, and a failure there means no flip.
    // `switched_` is set only after a successful flip, so End() never undoes one that did not
    // happen.
    DriverStatus Begin() {
        const bool differ = (s_->configuredBigEndian == 0 && s_->currentBigEndian == 1) ||
                            (s_->configuredBigEndian == 1 && s_->currentBigEndian == 0);
        if (!differ) return DriverStatus::kOk;
        DriverStatus e = InvalidateDCache(s_);
        if (!Failed(e)) e = Flip();
        switched_ = !Failed(e);
        return e;
    }
    // The flag is cleared before flipping back, so the destructor does nothing after an explicit
    // End(), even one that failed.
    DriverStatus End() {
        if (!switched_) return DriverStatus::kOk;
        switched_ = false;
        return Flip();
    }
    // Covers the early returns of WriteMemory. The status is lost here, which is why the
    // successful path calls End() itself and returns its result.
    ~ByteOrderSwitch() { End(); }

private:
    // Goes through WriteCPRegister, which also updates currentBigEndian, so the recorded order
    // follows the core. Both accesses go through r0 and put the core in supervisor mode.
    DriverStatus Flip() {
        uint32_t control = 0;
        DriverStatus e = ReadCPRegister(s_, 15, 1, 1, 0, 0, 0, &control);
        control ^= 0x80;
        return Failed(e) ? e : WriteCPRegister(s_, 15, 1, 1, 0, 0, 0, &control);
    }
    Tarn6State* s_;
    bool switched_ = false;
};

DriverStatus WriteMemory(Tarn6State* s, uint32_t address, const uint32_t* in, uint32_t count, uint32_t flags,
                         unsigned size) {
    s->common.lastError = DriverStatus::kOk;
    if (count == 0 || count > kMaxElements) return DriverStatus::kUnsupported;
    if (s->running) return DriverStatus::kNotInDebugState;
    // Begin() has to run before SetAccessMode and before the address is loaded, because its
    // coprocessor accesses change both the mode and r0.
    ByteOrderSwitch order(s);
    DriverStatus e = order.Begin();
    uint32_t used = 0;
    if (!Failed(e)) e = SetAccessMode(s, flags, &used);
    if (Failed(e)) return e;
    uint8_t* const block = s->transferBlock;
    for (uint32_t i = 0; i < count; ++i) TransferBytes(in[i], block + 5 * i);
    uint32_t none = 0;
    TAPOp_Error te = pp::tapop::kOk;
    if (size == 4 && s->revision >= 1) {
        uint8_t a[5];
        TransferBytes(address, a);
        te = RunRaw(s, kMacroStartBlockWrite, a, 5, nullptr, &none, 1);
        if (te == pp::tapop::kOk) te = RunRaw(s, kMacroWriteBlockWord, block, count * 5, nullptr, &none, count);
    } else {
        e = WriteLiveRegs(s, 1, &address);
        if (Failed(e)) return e;
        const uint8_t macro = size == 1 ? kMacroWriteByte : size == 2 ? kMacroWriteHalfword : kMacroWriteWord;
        te = RunRaw(s, macro, block, count * 5, nullptr, &none, count);
    }
    // Set before the result is known, since a transfer that aborted or failed may have stored some
    // elements. InvalidateAfterWrites relies on it before a restart.
    s->memoryWritten = 1;
    e = CheckAccessAbort(s, used);
    if (Failed(e)) return e;
    if (te != pp::tapop::kOk) return Failure(s, te, true);
    return order.End();
}

}  // namespace

DriverStatus ReadMemoryWords(Tarn6State* s, uint32_t address, uint32_t* buffer, uint32_t count, uint32_t flags) {
    return ReadMemory(s, address, buffer, count, flags, 4);
}
DriverStatus WriteMemoryWords(Tarn6State* s, uint32_t address, const uint32_t* data, uint32_t count, uint32_t flags) {
    return WriteMemory(s, address, data, count, flags, 4);
}
// A `size` of 1 fills `buffer` with bytes; any other value is stored as halfwords.
DriverStatus ReadMemoryNarrow(Tarn6State* s, uint32_t address, void* buffer, uint32_t count, uint32_t flags,
                              unsigned size) {
    if (count == 0 || count > kMaxElements) return DriverStatus::kUnsupported;
    uint32_t words[kMaxElements];
    const DriverStatus e = ReadMemory(s, address, words, count, flags, size);
    if (Failed(e)) return e;
    for (uint32_t i = 0; i < count; ++i) {
        if (size == 1)
            static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(words[i]);
        else
            static_cast<uint16_t*>(buffer)[i] = static_cast<uint16_t>(words[i]);
    }
    return DriverStatus::kOk;
}
DriverStatus WriteMemoryNarrow(Tarn6State* s, uint32_t address, const void* data, uint32_t count, uint32_t flags,
                               unsigned size) {
    // This check cannot be left to WriteMemory: the loop below fills the fixed array before
    // WriteMemory sees the count.
    if (count == 0 || count > kMaxElements) return DriverStatus::kUnsupported;
    uint32_t words[kMaxElements];
    for (uint32_t i = 0; i < count; ++i)
        words[i] = size == 1 ? static_cast<const uint8_t*>(data)[i] : static_cast<const uint16_t*>(data)[i];
    return WriteMemory(s, address, words, count, flags, size);
}

namespace {

constexpr uint32_t kReadR6Op1 = 0xEE160F30;   // MRC p15, 0, r0, c6, c0, 1
constexpr uint32_t kWriteR6Op1 = 0xEE060F30;  // MCR p15, 0, r0, c6, c0, 1
// The numeric coprocessor's enable register: coprocessor 10, opcode-1 7, register 8, bit 30.
constexpr uint32_t kNumericCp = 10, kNumericEnableReg = 8;
constexpr uint8_t kNumericEnableHigh = 7u << 5;
constexpr uint32_t kNumericEnable = 1u << 30;

// Builds a coprocessor transfer on r0, whose register field stays 0. The top three bits of `high`
// land in bits 21-23, `reg` in 16-19, `cp` in 8-11 and `low` in 0-7. Reading the numeric enable
// register (cp 10, reg 8, high 0xE0, low 0) from base 0xEE100010 gives 0xEEF80A10.
uint32_t Transfer(uint32_t base, uint32_t cp, uint32_t reg, uint8_t low, uint8_t high) {
    return base | (high & 0xE0u) << 16 | (reg & 15) << 16 | (cp & 15) << 8 | low;
}

// A nonzero `flag` selects the value saved at entry; with 0 the same register is accessed in the
// core.
bool IsSavedFaultRegister(uint32_t cp, uint32_t reg, uint32_t variant, uint8_t flag) {
    return flag && cp == 15 && (reg == 5 || reg == 6) && variant < 2;
}

// The entry value a debugger read of register 5 or 6 returns.
uint32_t& SavedFaultRegister(Tarn6State* s, uint32_t reg, uint32_t variant) {
    // Entry processing on revision 0 saves a single value for register 5, so both variants share
    // it. The reference lets WriteCPRegister update the saved value in place.
    return s->savedCp15[reg == 5 ? (variant == 0 || s->revision == 0 ? kSavedR5Op0 : kSavedR5Op1)
                                 : (variant == 0 ? kSavedR6Op0 : kSavedR6Op1)];
}

// Coprocessors 10 and 11 refuse every access while their enable bit is clear: a debugger access
// sets it for the one transfer and puts the register back after it.
struct NumericEnable {
    // True only when EnableNumeric turned the bit on itself; otherwise RestoreNumeric has nothing
    // to put back.
    bool set = false;
    uint32_t saved = 0;
};

// The enable register itself is exempt, so the debugger reads and writes its real content. A zero
// `flag` also answers no, which ends the recursion when EnableNumeric and RestoreNumeric call the
// register functions.
bool NeedsNumericEnable(uint32_t cp, uint32_t reg, uint8_t high, uint8_t flag) {
    if (!flag || (cp != 10 && cp != 11)) return false;
    return !(cp == kNumericCp && reg == kNumericEnableReg && (high & 0xE0u) == kNumericEnableHigh);
}

DriverStatus EnableNumeric(Tarn6State* s, NumericEnable* ne) {
    DriverStatus e = ReadCPRegister(s, kNumericCp, kNumericEnableReg, 0, 0, kNumericEnableHigh, 0, &ne->saved);
    if (Failed(e) || (ne->saved & kNumericEnable)) return e;
    const uint32_t on = ne->saved | kNumericEnable;
    e = WriteCPRegister(s, kNumericCp, kNumericEnableReg, 0, 0, kNumericEnableHigh, 0, &on);
    ne->set = !Failed(e);
    return e;
}

DriverStatus RestoreNumeric(Tarn6State* s, const NumericEnable& ne) {
    return ne.set ? WriteCPRegister(s, kNumericCp, kNumericEnableReg, 0, 0, kNumericEnableHigh, 0, &ne.saved)
                  : DriverStatus::kOk;
}

// After a transfer: a core that took an exception on it has left supervisor mode.
DriverStatus CheckAccepted(Tarn6State* s) {
    uint32_t cpsr = 0;
    const DriverStatus e = ReadCpsr(s, &cpsr);
    if (Failed(e)) return e;
    // Only the low byte is compared, so condition flags do not matter. A core left in undefined
    // mode, for instance, shows 0xDB instead of 0xD3.
    return (cpsr & 0xFF) != kModeSupervisor ? DriverStatus::kUnsupported : DriverStatus::kOk;
}

}  // namespace

DriverStatus ReadCPRegister(Tarn6State* s, uint32_t cp, uint32_t reg, uint32_t variant, uint8_t low, uint8_t high,
                            uint8_t flag, uint32_t* value) {
    if (s->running) return DriverStatus::kNotInDebugState;
    s->common.lastError = DriverStatus::kOk;
    // Answered from the saved values without touching the core; RestoreDebugState writes the same
    // values back at exit.
    if (IsSavedFaultRegister(cp, reg, variant, flag)) {
        *value = SavedFaultRegister(s, reg, variant);
        return DriverStatus::kOk;
    }
    if (cp == 15 && reg == 6 && variant == 1) {
        // Revision 0 shows the register only after a write to it has copied the live value in.
        DriverStatus e = s->revision == 0 ? ExecuteInstruction(s, kWriteR6Op1) : DriverStatus::kOk;
        if (!Failed(e)) e = ExecuteInstruction(s, kReadR6Op1);
        return Failed(e) ? e : ExecuteInstructionAndRead(s, insn::kR0ToDtr, value);
    }
    DriverStatus e = WriteCpsr(s, kModeSupervisor);
    NumericEnable ne;
    if (!Failed(e) && NeedsNumericEnable(cp, reg, high, flag)) e = EnableNumeric(s, &ne);
    if (!Failed(e)) e = ExecuteInstruction(s, Transfer(0xEE100010u, cp, reg, low, high));
    if (!Failed(e)) e = ExecuteInstructionAndRead(s, insn::kR0ToDtr, value);
    // Runs even when the transfer failed, so the enable bit does not stay on. The value has
    // already been taken out of r0, which this write reuses. The first error is the one returned.
    const DriverStatus restored = RestoreNumeric(s, ne);
    if (!Failed(e)) e = restored;
    return Failed(e) ? e : CheckAccepted(s);
}

DriverStatus WriteCPRegister(Tarn6State* s, uint32_t cp, uint32_t reg, uint32_t variant, uint8_t low, uint8_t high,
                             uint8_t flag, const uint32_t* value) {
    if (s->running) return DriverStatus::kNotInDebugState;
    s->common.lastError = DriverStatus::kOk;
    DriverStatus e = WriteCpsr(s, kModeSupervisor);
    if (Failed(e)) return e;
    // On revision 0 a write to this register copies the live value in, so it cannot carry the
    // debugger's value.
    if (s->revision == 0 && cp == 15 && reg == 6 && variant == 1) return DriverStatus::kRegisterReadOnly;
    // Bit 7 is the byte order that ByteOrderSwitch compares with the configured one.
    if (cp == 15 && reg == 1) s->currentBigEndian = (*value >> 7) & 1;
    NumericEnable ne;
    if (NeedsNumericEnable(cp, reg, high, flag)) e = EnableNumeric(s, &ne);
    if (!Failed(e)) e = ExecuteInstructionWithData(s, insn::kDtrToR0, *value);
    if (!Failed(e)) e = ExecuteInstruction(s, Transfer(0xEE000010u, cp, reg, low, high));
    const DriverStatus restored = RestoreNumeric(s, ne);
    if (!Failed(e)) e = restored;
    if (!Failed(e)) e = CheckAccepted(s);
    if (Failed(e)) return e;
    // The saved copy is refreshed from the core, so that the restore at exit keeps the debugger's
    // write instead of undoing it. The 0 passed for `flag` forces a real read; otherwise the copy
    // would be read into itself.
    if (IsSavedFaultRegister(cp, reg, variant, flag))
        return ReadCPRegister(s, cp, reg, variant, low, high, 0, &SavedFaultRegister(s, reg, variant));
    return DriverStatus::kOk;
}

// A full channel is not an error: the result is kOk with *busy set to 1. Revision 0 learns this
// from status bit 7 and then sends nothing; later revisions learn it from bit 0 of the scan that
// carries the word.
DriverStatus DCCSendWord(Tarn6State* s, uint32_t word, uint32_t* busy) {
    *busy = 0;
    if (s->revision == 0) {
        uint32_t dscr = 0;
        const DriverStatus e = ReadDebugStatus(s, &dscr);
        if (Failed(e)) return e;
        if (dscr & 0x80) return *busy = 1, DriverStatus::kOk;
    }
    DriverStatus e = SelectChain(s, kChainDtr, true);
    if (Failed(e)) return e;
    // The scan is 33 bits long with the word above bit 0, so its top bit moves to the second
    // field: 0x80000001 becomes low 0x00000002 and high 1.
    const ScanData40 tdi{word << 1, static_cast<uint8_t>(word >> 31)};
    ScanData40 tdo{};
    const TAPOp_Error te = tapclient::RetryBusy([&] {
        return TarnTAP_AccessDR_RW(*s->common.client, s->common.connectId, &tdi, 0, &tdo, 0, 33, 0, nullptr, 0, 0, 1);
    });
    if (te != pp::tapop::kOk) return Failure(s, te);
    if (s->revision >= 1) *busy = (tdo.low & 1) == 0;
    return DriverStatus::kOk;
}

DriverStatus DCCReceiveWord(Tarn6State* s, uint32_t* word, uint32_t* valid) {
    *valid = 0;
    if (s->revision == 0) {
        uint32_t dscr = 0;
        const DriverStatus e = ReadDebugStatus(s, &dscr);
        // Status bit 6 set means there is no word: the return is then kOk with *valid still 0 and
        // *word untouched.
        if (Failed(e) || (dscr & 0x40)) return e;
    }
    DriverStatus e = SelectChain(s, kChainDtr, false);
    if (Failed(e)) return e;
    // One read: its bit 0 tells whether the core had a word for the debugger (revision 0 said so
    // in the status register). A channel with nothing in it costs the poll this one scan.
    const ScanData40 zero{0, 0};
    ScanData40 tdo{};
    const TAPOp_Error te = tapclient::RetryBusy([&] {
        return TarnTAP_AccessDR_RW(*s->common.client, s->common.connectId, &zero, 0, &tdo, 0, 33, 0, nullptr, 0, 0, 1);
    });
    if (te != pp::tapop::kOk) return Failure(s, te);
    // Undoes the shift by one: low 0x00000003 with high 1 has the valid bit set and yields
    // 0x80000001.
    if (s->revision == 0 || (tdo.low & 1)) {
        *word = tdo.low >> 1 | uint32_t{tdo.high} << 31;
        *valid = 1;
    }
    return DriverStatus::kOk;
}

}  // namespace tarn6
