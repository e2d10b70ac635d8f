/*
 * Turns the engine's register, shift, clock and line operations into command bytes on the ring,
 * and opens, probes and resets the port behind it. Writes, shifts and clocks are only queued;
 * HW_Flush or a direct read sends them on and shows whether the driver has failed. What was last
 * set or learned (outputs, reset lines, model, port mode, destination of deferred reads) is
 * remembered in eng.unit(). The HW_ calls do not enter the hardware section, so their callers hold
 * it, as the functions near the end do.
 */
#include "server/engine/hw_interface.h"
#include "server/engine/engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/ring.h"

namespace engine {
namespace {

uint32_t Status(Engine& eng) { return HwCode(Ring_DriverFailed(eng) ? HwError::kDriverFailed : HwError::kOk); }
// The status a queueing call answered (see Ring_QueueCommand): the same as Status() right after it.
uint32_t StatusOf(bool driverOk) { return HwCode(driverOk ? HwError::kOk : HwError::kDriverFailed); }

// Each write base is its read base plus 0x20. A kind above 2 is refused and leaves *base unset, so
// callers must test the result before using it.
bool RegisterBase(uint32_t kind, bool write, uint8_t* base) {
    static const uint8_t kRead[3] = {0x80, 0xC0, 0xD0};
    static const uint8_t kWrite[3] = {0xA0, 0xE0, 0xF0};
    if (kind > 2) return false;
    *base = write ? kWrite[kind] : kRead[kind];
    return true;
}

// Base 0x80, bank 3, register 0 gives 0x98; base 0xA0 with register 1 gives 0xB9. The bank is not
// limited here, so the caller keeps it in range: bank 2 on base 0xC0 would give 0xD0, the base of
// another kind.
uint8_t RegisterCommand(uint8_t base, uint32_t reg, uint32_t bank) {
    return static_cast<uint8_t>(base | ((bank << 3) & 0xFF) | (reg & 7));
}

// The 0x55/0xAA loop-back test on the two timing registers; clears them when it passes.
bool LoopbackTest(Engine& eng) {
    // The two patterns are complements, so each data bit is seen both high and low, and mixing up
    // the two registers shows as well.
    Ring_QueueWrite8(eng, 0xB8, 0x55);
    Ring_QueueWrite8(eng, 0xB9, 0xAA);
    uint8_t r0 = 0, r1 = 0;
    if (!Ring_Read8(eng, 0x98, &r0) || !Ring_Read8(eng, 0x99, &r1)) return false;
    // A failed test leaves the patterns in place; the next HW_OpenPort writes 0 to both registers.
    if (r0 != 0x55 || r1 != 0xAA) return false;
    Ring_QueueWrite8(eng, 0xB8, 0);
    Ring_QueueWrite8(eng, 0xB9, 0);
    return Ring_Flush(eng) && !Ring_DriverFailed(eng);
}

bool TestRegisterCheck(Engine& eng) {
    // Low byte first, this is 0x12345678 with a fifth byte of 0. Only the first four bytes are
    // compared on the way back.
    const uint8_t pattern[5] = {0x78, 0x56, 0x34, 0x12, 0x00};
    Ring_QueueWrite40(eng, 0xBF, pattern);
    uint8_t back[5] = {};
    if (!Ring_Read40(eng, 0x9F, back)) return false;
    if (std::memcmp(back, pattern, 4) != 0) return false;
    const uint8_t zero[5] = {};
    Ring_QueueWrite40(eng, 0xBF, zero);
    return Ring_Flush(eng);
}

}  // namespace

// Must be set before HW_DetectPortMode runs, since ECP is tried only when this is true.
void HW_SetECPPlatform(Engine& eng, bool allowed) { eng.unit().ecpPlatform = allowed; }

// Ports count from 1, and 0 picks the first port present. On success the driver stays open for the
// caller to close; each failure after the driver was opened closes it again, so an error leaves
// nothing to clean up.
HwError HW_OpenPort(Engine& eng, uint32_t port, uint32_t mode) {
    int openError = Driver_Open(eng);
    // ENODEV: the driver is there but no unit answers behind it, which the user sees as
    // "hardware not found"; any other failure is the driver's own.
    if (openError == ENODEV) return HwError::kNoPort;
    if (openError != 0) return HwError::kNoDriver;
    if (port == 0) {
        uint8_t table[kPortTableBytes] = {};
        if (Driver_GetPortTable(eng, table) != 0) {
            Driver_Close(eng);
            return HwError::kDriverCall;
        }
        // Entries are four bytes, lowest first: 0x78, 0x03, 0, 0 reads as 0x378. A zero entry
        // means no port there.
        auto entry = [&](int i) {
            return static_cast<uint32_t>(table[4 * i]) | static_cast<uint32_t>(table[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(table[4 * i + 2]) << 16 | static_cast<uint32_t>(table[4 * i + 3]) << 24;
        };
        if (entry(0) != 0) {
            port = 1;
        } else if (entry(1) != 0) {
            port = 2;
        } else {
            Driver_Close(eng);
            return HwError::kNoPort;
        }
    }
    // The driver counts ports from 0, hence the minus 1.
    if (Driver_SelectPort(eng, port - 1, mode) != 0) {
        Driver_Close(eng);
        return HwError::kDriverCall;
    }
    // The model and revision are read before the zeros are queued below, because these addresses
    // give back what was last written to them, as LoopbackTest relies on.
    uint8_t model = 0, fpga = 0;
    if (!Ring_Read8(eng, 0x98, &model) || !Ring_Read8(eng, 0x99, &fpga)) {
        Driver_Close(eng);
        return HwError::kDriverCall;
    }
    eng.unit().model = model;
    eng.unit().fpgaRevision = fpga;
    Ring_QueueWrite8(eng, 0xB8, 0);
    Ring_QueueWrite8(eng, 0xB9, 0);
    Ring_Flush(eng);
    uint8_t info[kUnitInfoBytes] = {};
    if (Driver_GetUnitInfo(eng, info) != 0) {
        Driver_Close(eng);
        return HwError::kDriverCall;
    }
    // These fields outlive the port: HW_DetectPortMode judges ECP by them after closing it, and
    // they are filled in even when the version is then refused.
    eng.unit().interfaceKind = static_cast<uint16_t>(info[0] | info[1] << 8);
    eng.unit().driverVersion = info[11];
    eng.unit().portCaps = info[12];
    if (eng.unit().driverVersion < kMinDriverVersion) {
        Driver_Close(eng);
        return HwError::kDriverTooOld;
    }
    return HwError::kOk;
}

HwError HW_ClosePort(Engine& eng) { return Driver_Close(eng) == 0 ? HwError::kOk : HwError::kCloseFailed; }

// Tries each mode by opening the port, testing it and closing it again, then reopens in the best
// one that passed: ECP before byte before nibble. With force4Bit only nibble is tried. On success
// the port is left open.
HwError HW_DetectPortMode(Engine& eng, uint32_t port, uint32_t force4Bit, uint32_t* mode) {
    eng.unit().resetLines = 0;
    HwError err1 = HwError::kOk, err2 = HwError::kOk, err4 = HwError::kOk;
    bool ok1 = false, ok2 = false, ok4 = false;

    err1 = HW_OpenPort(eng, port, kModeNibble);
    if (err1 == HwError::kOk) {
        ok1 = LoopbackTest(eng);
        HW_ClosePort(eng);
    }
    if (!force4Bit) {
        err2 = HW_OpenPort(eng, port, kModeByte);
        if (err2 == HwError::kOk) {
            ok2 = LoopbackTest(eng);
            HW_ClosePort(eng);
        }
    }
    // Relies on the unit fields the earlier attempts left behind, so ECP has to be tried last. Of
    // capability bits 4 to 6 only bit 4 may be set: 0x1F passes, 0x30 does not.
    bool eligible = eng.unit().interfaceKind == 5 && eng.unit().driverVersion >= 19 && eng.unit().fpgaRevision >= 9 &&
                    (eng.unit().portCaps & 0x70) == 0x10 && eng.unit().ecpPlatform;
    if (!force4Bit && eligible) {
        err4 = HW_OpenPort(eng, port, kModeECP);
        if (err4 == HwError::kOk) {
            // ECP must also carry a 40-bit register correctly, which is checked only once the
            // byte-wide test has passed.
            ok4 = LoopbackTest(eng) && TestRegisterCheck(eng);
            HW_ClosePort(eng);
        }
    }
    uint32_t chosen = ok4 ? kModeECP : ok2 ? kModeByte : ok1 ? kModeNibble : 0;
    // ResetPolyprobe reopens the port in this mode; 0 makes it detect again.
    eng.unit().portMode = chosen;
    if (mode) *mode = chosen;
    if (chosen) return HW_OpenPort(eng, port, chosen);
    // No mode passed. The first open error is reported, in the order tried; if each attempt opened
    // but failed its test, the answer is kNoPort.
    if (err1 != HwError::kOk) return err1;
    if (err2 != HwError::kOk) return err2;
    if (err4 != HwError::kOk) return err4;
    return HwError::kNoPort;
}

// The kind may carry kKindDeferred. The read is then only queued, its data goes to the destination
// set by HW_SetScanOption, and *value is not touched. Otherwise the call waits for the data and
// shifts it right before storing it.
uint32_t HW_ReadRegister(Engine& eng, uint32_t reg, uint32_t bank, uint32_t kind, uint64_t* value, uint8_t shift) {
    bool deferred = (kind & kKindDeferred) != 0;
    uint8_t base;
    if ((kind & ~kKindDeferred) > 2 || !RegisterBase(kind & ~kKindDeferred, false, &base))
        return HwCode(HwError::kBadKind);
    uint8_t cmd = RegisterCommand(base, reg, bank);
    if (deferred) {
        if ((reg & 7) == 7) return HW_QueueRead40(eng, bank, kind & ~kKindDeferred, shift);
        return StatusOf(Ring_QueueRead8Deferred(eng, cmd, shift, eng.unit().deferredDest));
    }
    uint64_t v = 0;
    if ((reg & 7) == 7) {
        uint8_t b[5] = {};
        if (!Ring_Read40(eng, cmd, b)) return HwCode(HwError::kDriverFailed);
        // Byte 0 is the lowest, so the loop starts from the top: 78 56 34 12 00 becomes
        // 0x12345678, and a shift of 8 then gives 0x123456.
        for (int i = 4; i >= 0; --i) v = (v << 8) | b[i];
    } else {
        uint8_t b = 0;
        if (!Ring_Read8(eng, cmd, &b)) return HwCode(HwError::kDriverFailed);
        v = b;
    }
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such a shift is answered with
    // 0.
    if (value) *value = shift >= 64 ? 0 : v >> shift;
    return Status(eng);
}

uint32_t HW_QueueRead40(Engine& eng, uint32_t bank, uint32_t kind, uint8_t shift) {
    uint8_t base;
    if (!RegisterBase(kind, false, &base)) return HwCode(HwError::kBadKind);
    return StatusOf(Ring_QueueRead40Deferred(eng, RegisterCommand(base, 7, bank), shift, eng.unit().deferredDest));
}

// Register 7 is 40 bits wide, so value must then point to five bytes, lowest first; for the other
// registers one byte is enough.
uint32_t HW_WriteRegister(Engine& eng, uint32_t reg, uint32_t bank, uint32_t kind, const uint8_t* value) {
    uint8_t base;
    if (!RegisterBase(kind, true, &base)) return HwCode(HwError::kBadKind);
    uint8_t cmd = RegisterCommand(base, reg, bank);
    return StatusOf((reg & 7) == 7 ? Ring_QueueWrite40(eng, cmd, value) : Ring_QueueWrite8(eng, cmd, value[0]));
}

// Bits above the fortieth are dropped, and for an 8-bit register only the lowest byte is sent.
uint32_t HW_WriteRegisterValue(Engine& eng, uint32_t reg, uint32_t bank, uint32_t kind, uint64_t value) {
    uint8_t b[5];
    for (int i = 0; i < 5; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    return HW_WriteRegister(eng, reg, bank, kind, b);
}

uint32_t HW_Command(Engine& eng, uint8_t command) { return StatusOf(Ring_QueueCommand(eng, command)); }

uint32_t HW_QueueScan(Engine& eng, uint32_t reg, uint32_t bank, uint8_t data1, uint8_t data2, uint32_t sideA,
                      uint32_t sideB, uint32_t sideC, uint16_t word) {
    return StatusOf(Ring_QueueScan(eng, RegisterCommand(0xC0, reg, bank), data1, data2, sideA, sideB, sideC, word));
}

namespace {
// The command holds the length minus 1 in its low four bits and the end state in 0x10: 4 IR bits
// ending in Select-DR give 0x40 + 0x10 + 3 = 0x53. A length outside 1 to 16 would spill into other
// commands, so it is refused. Above 8 bits the data takes two bytes.
uint32_t ShortShift(Engine& eng, uint8_t base, uint32_t n, uint32_t endInSelectDR, uint16_t data) {
    if (n < 1 || n > 16) return HwCode(HwError::kBadKind);
    uint8_t cmd = static_cast<uint8_t>(base + (endInSelectDR ? 0x10 : 0) + (n - 1));
    return StatusOf(n > 8 ? Ring_QueueWrite16(eng, cmd, data) : Ring_QueueWrite8(eng, cmd, static_cast<uint8_t>(data)));
}
}  // namespace

uint32_t HW_ShiftIRShort(Engine& eng, uint32_t n, uint32_t endInSelectDR, uint16_t data) {
    return ShortShift(eng, 0x40, n, endInSelectDR, data);
}

uint32_t HW_ShiftDRShort(Engine& eng, uint32_t n, uint32_t endInSelectDR, uint16_t data) {
    return ShortShift(eng, 0x60, n, endInSelectDR, data);
}

// Queues one command per clock, lowest bit first, with TMS in bit 1 and TDI in bit 0. Three clocks
// with tms 0b011 and tdi 0 queue 0x2A, 0x2A, 0x28. Counts above 64 are cut to 64.
uint32_t HW_ClockSequence64(Engine& eng, uint32_t n, uint64_t tms, uint64_t tdi) {
    if (n > 64) n = 64;
    if (n == 0) return Status(eng);
    bool ok = true;
    for (uint32_t j = 0; j < n; ++j) {
        // Keeping only the last answer is enough, because it equals Status() at that point and so
        // covers failures of the earlier clocks.
        ok = Ring_QueueCommand(eng, static_cast<uint8_t>(0x28 + 2 * ((tms >> j) & 1) + ((tdi >> j) & 1)));
    }
    return StatusOf(ok);
}

uint32_t HW_ClockSequence(Engine& eng, uint32_t n, uint32_t tms, uint32_t tdi) {
    return HW_ClockSequence64(eng, n > 32 ? 32 : n, tms, tdi);
}

uint32_t HW_ClockSequenceRead64(Engine& eng, uint32_t n, uint64_t tms, uint64_t tdi, uint64_t* tdo, uint64_t* line2) {
    if (n > 64) n = 64;
    if (!Ring_WorkerRunning(eng)) return HwCode(HwError::kDriverFailed);  // nothing could be read
    uint8_t bytes[64] = {};
    for (uint32_t j = 0; j < n; ++j) {
        // The ring fills the local array later, so the bytes mean nothing until the flush below
        // has succeeded.
        Ring_QueueRead8Deferred(eng, static_cast<uint8_t>(0x2C + 2 * ((tms >> j) & 1) + ((tdi >> j) & 1)), 0,
                                &bytes[j]);
    }
    if (!Ring_Flush(eng)) return HwCode(HwError::kDriverFailed);
    uint64_t o = 0, l2 = 0;
    for (uint32_t j = 0; j < n; ++j) {
        // Each answer carries TDO in bit 0 and the second line in bit 7. Two clocks answering 0x81
        // and 0x01 give tdo 0b11 and line2 0b01.
        o |= static_cast<uint64_t>(bytes[j] & 1) << j;
        l2 |= static_cast<uint64_t>((bytes[j] >> 7) & 1) << j;
    }
    if (tdo) *tdo = o;
    if (line2) *line2 = l2;
    return Status(eng);
}

uint32_t HW_ClockSequenceRead(Engine& eng, uint32_t n, uint32_t tms, uint32_t tdi, uint32_t* tdo, uint32_t* line2) {
    uint64_t o = 0, l2 = 0;
    uint32_t rc = HW_ClockSequenceRead64(eng, n > 32 ? 32 : n, tms, tdi, &o, &l2);
    // Unlike the 64-bit call, this one writes its outputs on failure too, as 0.
    if (tdo) *tdo = static_cast<uint32_t>(o);
    if (line2) *line2 = static_cast<uint32_t>(l2);
    return rc;
}

uint32_t HW_ReadStatus(Engine& eng, uint8_t* status) {
    uint8_t s = 0;
    if (!Ring_Read8(eng, kCmdReadStatus, &s)) return HwCode(HwError::kDriverFailed);
    if (status) *status = s;
    return Status(eng);
}

uint32_t HW_SetOutputBit1(Engine& eng, uint32_t value) {
    // The remembered level is what HW_GetOutputBits, and through it TAPOp_ReadPPBFlags, reports;
    // the unit is not read back. The command itself waits in the queue until a flush.
    eng.unit().outputBit1 = value & 1;
    return StatusOf(Ring_QueueCommand(eng, static_cast<uint8_t>(0x0C | (value & 1))));
}

uint32_t HW_SetOutputBit2(Engine& eng, uint32_t value) {
    eng.unit().outputBit2 = value & 1;
    return StatusOf(Ring_QueueCommand(eng, static_cast<uint8_t>(0x0E | (value & 1))));
}

HwError HW_GetOutputBits(Engine& eng, uint32_t* bit1, uint32_t* bit2) {
    if (bit1) *bit1 = eng.unit().outputBit1;
    if (bit2) *bit2 = eng.unit().outputBit2;
    return HwError::kOk;
}

// The two line bits are themselves the command byte, 0 to 3.
uint32_t HW_SetResetLines(Engine& eng, uint32_t lines) {
    eng.unit().resetLines = lines & 3;
    return StatusOf(Ring_QueueCommand(eng, static_cast<uint8_t>(lines & 3)));
}

HwError HW_GetResetLines(Engine& eng, uint32_t* lines) {
    if (lines) *lines = eng.unit().resetLines;
    return HwError::kOk;
}

// The results of the two queueing calls can be ignored, because the flush reports a driver failure
// from either of them.
uint32_t HW_ResetLinesCommand8(Engine& eng, uint32_t lines) {
    HW_SetResetLines(eng, lines);
    Ring_QueueCommand(eng, kCmdCommand8);
    return HW_Flush(eng);
}

uint32_t HW_ResetLinesCommand9(Engine& eng, uint32_t lines) {
    HW_SetResetLines(eng, lines);
    Ring_QueueCommand(eng, kCmdCommand9);
    return HW_Flush(eng);
}

uint32_t HW_Command8(Engine& eng) {
    Ring_QueueCommand(eng, kCmdCommand8);
    return HW_Flush(eng);
}

HwError HW_GetUnitDetails(Engine& eng, uint8_t* model, uint8_t* fpgaRevision, uint8_t* driverVersion) {
    if (model) *model = eng.unit().model;
    if (fpgaRevision) *fpgaRevision = eng.unit().fpgaRevision;
    if (driverVersion) *driverVersion = eng.unit().driverVersion;
    return HwError::kOk;
}

uint32_t HW_Flush(Engine& eng) {
    if (!Ring_Flush(eng)) return HwCode(HwError::kDriverFailed);
    return Status(eng);
}

// The pointer is taken up when a deferred read is queued, so set it beforehand and keep the memory
// valid until that read has been carried out.
void HW_SetScanOption(Engine& eng, uint8_t* destination) { eng.unit().deferredDest = destination; }

HwError HW_QueueMarker(Engine& eng) {
    Ring_QueueMarker(eng);
    return HwError::kOk;
}

void HW_GetScanError(Engine& eng, uint32_t* flag, uint32_t* a, uint32_t* b, uint32_t* c) {
    bool f = Ring_GetScanError(eng, a, b, c);
    if (flag) *flag = f ? 1 : 0;
}

void HW_ClearScanError(Engine& eng) { Ring_ClearScanError(eng); }

std::string UnitName(Engine& eng) {
    // Returns a copy made under the lock, since IdentifyUnitVariant may replace the string on
    // another thread.
    std::lock_guard<std::mutex> l(eng.unit().nameMutex);
    return eng.unit().unitName;
}

TAPOp_Error IdentifyUnitVariant(Engine& eng) {
    uint8_t model = 0;
    HW_GetUnitDetails(eng, &model, nullptr, nullptr);
    // Bit 7 of the remembered model byte marks a known unit: 0x82 passes, 0x02 does not.
    if ((model & 0x80) == 0) return kErrUnknownUnit;
    {
        // The lock ends before the title update. A std::mutex is not recursive, so a UnitName call
        // made on this thread during the update would otherwise deadlock.
        std::lock_guard<std::mutex> l(eng.unit().nameMutex);
        eng.unit().unitName = "Polyprobe";
    }
    Notify_UpdateTitle(eng);
    return kOk;
}

// Closes and reopens the port, then restores what reopening lost. The window's settings are
// fetched before the section is entered, and setting1 and setting2 are filled in even when the
// reset fails.
TAPOp_Error ResetPolyprobe(Engine& eng, uint32_t* setting1, uint32_t* setting2) {
    uint32_t s1 = 0, s2 = 0, tap1 = 0, tap2 = 0;
    Notify_GetUserOutputBits(eng, &s1, &tap1, &s2, &tap2);
    uint32_t timing1 = 0, timing2 = 0, adaptive = 0;
    Notify_GetJTAGTiming(eng, &timing1, &timing2, &adaptive);
    if (setting1) *setting1 = s1;
    if (setting2) *setting2 = s2;

    char line[128];
    std::snprintf(line, sizeof line, "Resetting %s hardware\n", UnitName(eng).c_str());
    Notify_LogText(eng, line, 1);

    EngineState& st = eng.state();
    {
        HWSectionGuard section(eng, "ResetPolyprobe");
        // Cleared first and set again only after a successful reopen, so a failed reset leaves the
        // interface marked not ready.
        st.readiness.interfaceReady = 0;
        HwError rc = HW_ClosePort(eng);
        // The port mode was detected when the interface was opened: the reset opens the port in it
        // again, and detects it afresh only when that fails.
        const uint32_t known = eng.unit().portMode;
        if (rc == HwError::kOk &&
            (known == 0 || HW_OpenPort(eng, st.readiness.configuredPort, known) != HwError::kOk)) {
            uint32_t mode = 0;
            rc = HW_DetectPortMode(eng, st.readiness.configuredPort, st.readiness.force4Bit, &mode);
        }
        if (rc != HwError::kOk) {
            MarkChainReleasedByReset(eng);
            return TapOpFromHw(rc);
        }
    }
    st.readiness.interfaceReady = 1;
    // HW_OpenPort wrote 0 to both timing registers, so the window's timing has to be written
    // again.
    WriteSettingsForJTAG(eng, timing1, timing2, adaptive);
    // Only 0 and 1 are fixed levels that can be restored here. The higher settings belong to a
    // flag or the debugger, and -1 leaves the other output alone.
    if (s1 == 0 || s1 == 1) WriteOutputBits(eng, static_cast<int32_t>(s1), -1);
    if (s2 == 0 || s2 == 1) WriteOutputBits(eng, -1, static_cast<int32_t>(s2));
    return IdentifyUnitVariant(eng);
}

void WriteOutputBits(Engine& eng, int32_t bit1, int32_t bit2) {
    HWSectionGuard hw(eng, "WriteOutputBits");
    if (bit1 != -1) HW_SetOutputBit1(eng, static_cast<uint32_t>(bit1));
    if (bit2 != -1) HW_SetOutputBit2(eng, static_cast<uint32_t>(bit2));
    HW_Flush(eng);
}

void ReadInputBits(Engine& eng, uint32_t* in1, uint32_t* in2) {
    uint8_t s = 0;
    {
        HWSectionGuard hw(eng, "ReadInputBits");
        HW_ReadStatus(eng, &s);
    }
    // Input 1 is status bit 3 and input 2 is bit 4: status 0x10 gives 0 and 1. If the read fails,
    // both come out as 0.
    if (in1) *in1 = (s >> 3) & 1;
    if (in2) *in2 = (s >> 4) & 1;
}

bool TryReadInputBits(Engine& eng, uint32_t* in1, uint32_t* in2) {
    uint8_t s = 0;
    {
        // Does not wait for the section: when it cannot be entered, the call returns false and
        // leaves in1 and in2 as they were.
        const std::optional<HWSectionGuard> section = HWSectionGuard::TryEnter(eng, "TryReadInputBits");
        if (!section) return false;
        HW_ReadStatus(eng, &s);
    }
    if (in1) *in1 = (s >> 3) & 1;
    if (in2) *in2 = (s >> 4) & 1;
    return true;
}

HwError ReadUnitDetails(Engine& eng, uint8_t* model, uint8_t* fpgaRevision, uint8_t* driverVersion) {
    // The section keeps this read from falling into the middle of a reset, which rewrites these
    // fields while reopening the port.
    HWSectionGuard hw(eng, "ReadUnitDetails");
    return HW_GetUnitDetails(eng, model, fpgaRevision, driverVersion);
}

void WriteSettingsForJTAG(Engine& eng, uint32_t timing1, uint32_t timing2, uint32_t adaptive) {
    HWSectionGuard hw(eng, "WriteSettingsForJTAG");
    uint8_t discard = 0;
    HW_ReadStatus(eng, &discard);
    // The first timing value goes to register 1 and the second to register 0. Only the low byte
    // counts: 0x105 is written as 0x05.
    HW_WriteRegisterValue(eng, 1, 3, kKindPlain, timing1 & 0xFF);
    HW_WriteRegisterValue(eng, 0, 3, kKindPlain, timing2 & 0xFF);
    HW_Command(eng, adaptive ? kCmdAdaptiveOn : kCmdAdaptiveOff);
    HW_Flush(eng);
}

}  // namespace engine
