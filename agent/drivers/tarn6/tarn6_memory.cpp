// Tarn6 memory, coprocessor registers and the comms channel, all through instructions the
// halted core executes with r0 as the address register.
#include <cstring>

#include "agent/drivers/tarn6/tarn6_state.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/macro.h"
#include "protocol/tapop.h"

namespace tarn6 {

namespace {

constexpr uint32_t kMaxElements = 1024;
constexpr uint32_t kModeSupervisor = 0xD3;
constexpr uint32_t kDscrStickyAbort = 1u << 5;

TAPOp_Error RunRaw(Tarn6State* s, uint8_t macro, const uint8_t* params, uint32_t len, uint8_t* result, uint32_t* size,
                   uint32_t count) {
    uint32_t line = 0, loop = 0;
    TAPOp_Error e;
    const uint32_t room = *size;
    while ((e = [&] {
               *size = room;
               return TAPOp_RunMacro(s->common.connectId, macro, params, len, &line, &loop, result, size, count, 1);
           }()) == pp::tapop::kErrBusy)
        pp::SleepMs(0);
    SelectionUnknown(s);
    return e;
}

// The access mode of a memory transfer; *used the mode written (0 when none).
int SetAccessMode(Tarn6State* s, uint32_t flags, uint32_t* used) {
    *used = 0;
    if (s->revision >= 1) {
        uint32_t dscr = 0;
        int e = ReadDebugStatus(s, &dscr);
        if (!e) e = WriteDebugControl(s, dscr & ~kDscrStickyAbort);
        if (e) return e;
    }
    if (flags == kAccessModeUnchanged) return 0;
    uint32_t mode = flags == kAccessModeSavedCpsr ? s->regs[kIndexCpsr] : flags;
    if (s->revision == 0 && (mode & 0x1F) == 0x10)
        mode = flags == kAccessModeSavedCpsr ? kModeSupervisor : (mode & ~0x1Fu) | 0x13;
    mode |= 0xC0;
    *used = mode;
    return WriteCpsr(s, mode);
}

int CheckAccessAbort(Tarn6State* s, uint32_t used) {
    if (s->revision >= 1) {
        uint32_t dscr = 0;
        int e = ReadDebugStatus(s, &dscr);
        if (!e && (dscr & kDscrStickyAbort)) e = WriteDebugControl(s, dscr & ~kDscrStickyAbort);
        if (!e) e = WriteCpsr(s, kModeSupervisor);
        if (e) return e;
        return (dscr & kDscrStickyAbort) ? StatusCode(DriverStatus::kDataAbort) : 0;
    }
    uint32_t cpsr = 0;
    int e = ReadCpsr(s, &cpsr);
    if (!e && (cpsr & 0x1F) != 0x13) e = WriteCpsr(s, kModeSupervisor);
    if (e) return e;
    // Without a recorded mode the access ran in the mode the core was in: abort mode counts.
    return ((cpsr & 0x1F) == 0x17 && (used & 0x1F) != 0x17) ? StatusCode(DriverStatus::kDataAbort) : 0;
}

int ReadMemory(Tarn6State* s, uint32_t address, uint32_t* out, uint32_t count, uint32_t flags, unsigned size) {
    s->common.lastError = DriverStatus::kOk;
    if (count == 0 || count > kMaxElements) return StatusCode(DriverStatus::kUnsupported);
    if (s->running) return StatusCode(DriverStatus::kNotInDebugState);
    uint32_t used = 0;
    int e = SetAccessMode(s, flags, &used);
    if (e) return e;
    static uint8_t result[kMaxElements * 5];
    uint32_t got = count * 5;
    TAPOp_Error te = pp::tapop::kOk;
    if (size == 4 && s->revision >= 1) {
        uint8_t a[5];
        TransferBytes(address, a);
        uint32_t none = 0;
        te = RunRaw(s, kMacroStartBlockRead, a, 5, nullptr, &none, 1);
        if (te == pp::tapop::kOk) te = RunRaw(s, kMacroReadBlockWord, nullptr, 0, result, &got, count);
    } else {
        e = WriteLiveRegs(s, 1, &address);
        if (e) return e;
        const uint8_t macro = size == 1 ? kMacroReadByte : size == 2 ? kMacroReadHalfword : kMacroReadWord;
        te = RunRaw(s, macro, nullptr, 0, result, &got, count);
    }
    e = CheckAccessAbort(s, used);
    if (e) return e;
    if (te != pp::tapop::kOk) return Failure(s, te, true);
    if (got < count * 5) return Failure(s, pp::tapop::kErrResultSpace);
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    for (uint32_t i = 0; i < count; ++i) out[i] = WordOfTransfer(result + 5 * i) & mask;
    return 0;
}

// The core's byte order differs from the configured one: bit 7 of the control register is
// flipped for the write and flipped back on every way out.
class ByteOrderSwitch {
public:
    explicit ByteOrderSwitch(Tarn6State* s) : s_(s) {}
    int Begin() {
        const bool differ = (s_->configuredBigEndian == 0 && s_->currentBigEndian == 1) ||
                            (s_->configuredBigEndian == 1 && s_->currentBigEndian == 0);
        if (!differ) return 0;
        int e = InvalidateDCache(s_);
        if (!e) e = Flip();
        switched_ = e == 0;
        return e;
    }
    int End() {
        if (!switched_) return 0;
        switched_ = false;
        return Flip();
    }
    ~ByteOrderSwitch() { End(); }

private:
    int Flip() {
        uint32_t control = 0;
        int e = ReadCPRegister(s_, 15, 1, 1, 0, 0, 0, &control);
        control ^= 0x80;
        return e ? e : WriteCPRegister(s_, 15, 1, 1, 0, 0, 0, &control);
    }
    Tarn6State* s_;
    bool switched_ = false;
};

int WriteMemory(Tarn6State* s, uint32_t address, const uint32_t* in, uint32_t count, uint32_t flags, unsigned size) {
    s->common.lastError = DriverStatus::kOk;
    if (count == 0 || count > kMaxElements) return StatusCode(DriverStatus::kUnsupported);
    if (s->running) return StatusCode(DriverStatus::kNotInDebugState);
    ByteOrderSwitch order(s);
    int e = order.Begin();
    uint32_t used = 0;
    if (!e) e = SetAccessMode(s, flags, &used);
    if (e) return e;
    static uint8_t block[kMaxElements * 5];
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
        if (e) return e;
        const uint8_t macro = size == 1 ? kMacroWriteByte : size == 2 ? kMacroWriteHalfword : kMacroWriteWord;
        te = RunRaw(s, macro, block, count * 5, nullptr, &none, count);
    }
    s->memoryWritten = 1;
    e = CheckAccessAbort(s, used);
    if (e) return e;
    if (te != pp::tapop::kOk) return Failure(s, te, true);
    return order.End();
}

}  // namespace

int ReadMemoryWords(Tarn6State* s, uint32_t address, uint32_t* buffer, uint32_t count, uint32_t flags) {
    return ReadMemory(s, address, buffer, count, flags, 4);
}
int WriteMemoryWords(Tarn6State* s, uint32_t address, const uint32_t* data, uint32_t count, uint32_t flags) {
    return WriteMemory(s, address, data, count, flags, 4);
}
int ReadMemoryNarrow(Tarn6State* s, uint32_t address, void* buffer, uint32_t count, uint32_t flags, unsigned size) {
    if (count == 0 || count > kMaxElements) return StatusCode(DriverStatus::kUnsupported);
    uint32_t words[kMaxElements];
    const int e = ReadMemory(s, address, words, count, flags, size);
    if (e) return e;
    for (uint32_t i = 0; i < count; ++i) {
        if (size == 1)
            static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(words[i]);
        else
            static_cast<uint16_t*>(buffer)[i] = static_cast<uint16_t>(words[i]);
    }
    return 0;
}
int WriteMemoryNarrow(Tarn6State* s, uint32_t address, const void* data, uint32_t count, uint32_t flags,
                      unsigned size) {
    if (count == 0 || count > kMaxElements) return StatusCode(DriverStatus::kUnsupported);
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

uint32_t Transfer(uint32_t base, uint32_t cp, uint32_t reg, uint8_t low, uint8_t high) {
    return base | (high & 0xE0u) << 16 | (reg & 15) << 16 | (cp & 15) << 8 | low;
}

bool IsSavedFaultRegister(uint32_t cp, uint32_t reg, uint32_t variant, uint8_t flag) {
    return flag && cp == 15 && (reg == 5 || reg == 6) && variant < 2;
}

// The entry value a debugger read of register 5 or 6 returns.
uint32_t& SavedFaultRegister(Tarn6State* s, uint32_t reg, uint32_t variant) {
    return s->savedCp15[reg == 5 ? (variant == 0 || s->revision == 0 ? kSavedR5Op0 : kSavedR5Op1)
                                 : (variant == 0 ? kSavedR6Op0 : kSavedR6Op1)];
}

// Coprocessors 10 and 11 refuse every access while their enable bit is clear: a debugger access
// sets it for the one transfer and puts the register back after it.
struct NumericEnable {
    bool set = false;
    uint32_t saved = 0;
};

bool NeedsNumericEnable(uint32_t cp, uint32_t reg, uint8_t high, uint8_t flag) {
    if (!flag || (cp != 10 && cp != 11)) return false;
    return !(cp == kNumericCp && reg == kNumericEnableReg && (high & 0xE0u) == kNumericEnableHigh);
}

int EnableNumeric(Tarn6State* s, NumericEnable* ne) {
    int e = ReadCPRegister(s, kNumericCp, kNumericEnableReg, 0, 0, kNumericEnableHigh, 0, &ne->saved);
    if (e || (ne->saved & kNumericEnable)) return e;
    const uint32_t on = ne->saved | kNumericEnable;
    e = WriteCPRegister(s, kNumericCp, kNumericEnableReg, 0, 0, kNumericEnableHigh, 0, &on);
    ne->set = e == 0;
    return e;
}

int RestoreNumeric(Tarn6State* s, const NumericEnable& ne) {
    return ne.set ? WriteCPRegister(s, kNumericCp, kNumericEnableReg, 0, 0, kNumericEnableHigh, 0, &ne.saved) : 0;
}

// After a transfer: a core that took an exception on it has left supervisor mode.
int CheckAccepted(Tarn6State* s) {
    uint32_t cpsr = 0;
    const int e = ReadCpsr(s, &cpsr);
    if (e) return e;
    return (cpsr & 0xFF) != kModeSupervisor ? StatusCode(DriverStatus::kUnsupported) : 0;
}

}  // namespace

int ReadCPRegister(Tarn6State* s, uint32_t cp, uint32_t reg, uint32_t variant, uint8_t low, uint8_t high, uint8_t flag,
                   uint32_t* value) {
    if (s->running) return StatusCode(DriverStatus::kNotInDebugState);
    s->common.lastError = DriverStatus::kOk;
    if (IsSavedFaultRegister(cp, reg, variant, flag)) {
        *value = SavedFaultRegister(s, reg, variant);
        return 0;
    }
    if (cp == 15 && reg == 6 && variant == 1) {
        // Revision 0 shows the register only after a write to it has copied the live value in.
        int e = s->revision == 0 ? ExecuteInstruction(s, kWriteR6Op1) : 0;
        if (!e) e = ExecuteInstruction(s, kReadR6Op1);
        return e ? e : ExecuteInstructionAndRead(s, insn::kR0ToDtr, value);
    }
    int e = WriteCpsr(s, kModeSupervisor);
    NumericEnable ne;
    if (!e && NeedsNumericEnable(cp, reg, high, flag)) e = EnableNumeric(s, &ne);
    if (!e) e = ExecuteInstruction(s, Transfer(0xEE100010u, cp, reg, low, high));
    if (!e) e = ExecuteInstructionAndRead(s, insn::kR0ToDtr, value);
    const int restored = RestoreNumeric(s, ne);
    if (!e) e = restored;
    return e ? e : CheckAccepted(s);
}

int WriteCPRegister(Tarn6State* s, uint32_t cp, uint32_t reg, uint32_t variant, uint8_t low, uint8_t high, uint8_t flag,
                    const uint32_t* value) {
    if (s->running) return StatusCode(DriverStatus::kNotInDebugState);
    s->common.lastError = DriverStatus::kOk;
    int e = WriteCpsr(s, kModeSupervisor);
    if (e) return e;
    if (s->revision == 0 && cp == 15 && reg == 6 && variant == 1) return StatusCode(DriverStatus::kRegisterReadOnly);
    if (cp == 15 && reg == 1) s->currentBigEndian = (*value >> 7) & 1;
    NumericEnable ne;
    if (NeedsNumericEnable(cp, reg, high, flag)) e = EnableNumeric(s, &ne);
    if (!e) e = ExecuteInstructionWithData(s, insn::kDtrToR0, *value);
    if (!e) e = ExecuteInstruction(s, Transfer(0xEE000010u, cp, reg, low, high));
    const int restored = RestoreNumeric(s, ne);
    if (!e) e = restored;
    if (!e) e = CheckAccepted(s);
    if (e) return e;
    if (IsSavedFaultRegister(cp, reg, variant, flag))
        return ReadCPRegister(s, cp, reg, variant, low, high, 0, &SavedFaultRegister(s, reg, variant));
    return 0;
}

int DCCSendWord(Tarn6State* s, uint32_t word, uint32_t* busy) {
    *busy = 0;
    if (s->revision == 0) {
        uint32_t dscr = 0;
        const int e = ReadDebugStatus(s, &dscr);
        if (e) return e;
        if (dscr & 0x80) return *busy = 1, 0;
    }
    int e = SelectChain(s, kChainDtr, true);
    if (e) return e;
    const ScanData40 tdi{word << 1, static_cast<uint8_t>(word >> 31)};
    ScanData40 tdo{};
    TAPOp_Error te;
    while ((te = TarnTAP_AccessDR_RW(s->common.connectId, &tdi, 0, &tdo, 0, 33, 0, nullptr, 0, 0, 1)) ==
           pp::tapop::kErrBusy)
        pp::SleepMs(0);
    if (te != pp::tapop::kOk) return Failure(s, te);
    if (s->revision >= 1) *busy = (tdo.low & 1) == 0;
    return 0;
}

int DCCReceiveWord(Tarn6State* s, uint32_t* word, uint32_t* valid) {
    *valid = 0;
    if (s->revision == 0) {
        uint32_t dscr = 0;
        const int e = ReadDebugStatus(s, &dscr);
        if (e || (dscr & 0x40)) return e;
    }
    int e = SelectChain(s, kChainDtr, false);
    if (e) return e;
    const ScanData40 zero{0, 0};
    for (int tries = 0; tries < (s->revision == 0 ? 1 : 20);) {
        ScanData40 tdo{};
        const TAPOp_Error te = TarnTAP_AccessDR_RW(s->common.connectId, &zero, 0, &tdo, 0, 33, 0, nullptr, 0, 0, 1);
        if (te == pp::tapop::kErrBusy) {
            pp::SleepMs(0);
            continue;
        }
        if (te != pp::tapop::kOk) return Failure(s, te);
        ++tries;
        if (s->revision == 0 || (tdo.low & 1)) {
            *word = tdo.low >> 1 | uint32_t{tdo.high} << 31;
            *valid = 1;
            return 0;
        }
    }
    return 0;
}

}  // namespace tarn6
