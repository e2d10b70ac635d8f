#include "server/engine/hw_interface.h"
#include "server/engine/engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/ring.h"

namespace engine {
namespace {

struct UnitState {
    uint32_t resetLines = 0;
    uint32_t outputBit1 = 0;
    uint32_t outputBit2 = 0;
    uint8_t model = 0;
    uint8_t fpgaRevision = 0;
    uint8_t driverVersion = 0;
    uint16_t interfaceKind = 0;
    uint8_t portCaps = 0;
    uint8_t* deferredDest = nullptr;
    bool ecpPlatform = true;
};

UnitState g_unit;
std::mutex g_nameMutex;
std::string g_unitName = "Polyprobe";

uint32_t Status() { return Ring_DriverFailed() ? kHwDriverFailed : kHwOk; }
// The status a queueing call answered (see Ring_QueueCommand): the same as Status() right after it.
uint32_t StatusOf(bool driverOk) { return driverOk ? kHwOk : kHwDriverFailed; }

bool RegisterBase(uint32_t kind, bool write, uint8_t* base) {
    static const uint8_t kRead[3] = {0x80, 0xC0, 0xD0};
    static const uint8_t kWrite[3] = {0xA0, 0xE0, 0xF0};
    if (kind > 2) return false;
    *base = write ? kWrite[kind] : kRead[kind];
    return true;
}

uint8_t RegisterCommand(uint8_t base, uint32_t reg, uint32_t bank) {
    return static_cast<uint8_t>(base | ((bank << 3) & 0xFF) | (reg & 7));
}

// The 0x55/0xAA loop-back test on the two timing registers; clears them when it passes.
bool LoopbackTest() {
    Ring_QueueWrite8(0xB8, 0x55);
    Ring_QueueWrite8(0xB9, 0xAA);
    uint8_t r0 = 0, r1 = 0;
    if (!Ring_Read8(0x98, &r0) || !Ring_Read8(0x99, &r1)) return false;
    if (r0 != 0x55 || r1 != 0xAA) return false;
    Ring_QueueWrite8(0xB8, 0);
    Ring_QueueWrite8(0xB9, 0);
    return Ring_Flush() && !Ring_DriverFailed();
}

bool TestRegisterCheck() {
    const uint8_t pattern[5] = {0x78, 0x56, 0x34, 0x12, 0x00};
    Ring_QueueWrite40(0xBF, pattern);
    uint8_t back[5] = {};
    if (!Ring_Read40(0x9F, back)) return false;
    if (std::memcmp(back, pattern, 4) != 0) return false;
    const uint8_t zero[5] = {};
    Ring_QueueWrite40(0xBF, zero);
    return Ring_Flush();
}

}  // namespace

void HW_SetECPPlatform(bool allowed) { g_unit.ecpPlatform = allowed; }

uint32_t HW_OpenPort(uint32_t port, uint32_t mode) {
    int openError = Driver_Open();
    // ENODEV: the driver is there but no unit answers behind it, which the user sees as
    // "hardware not found"; any other failure is the driver's own.
    if (openError == ENODEV) return kHwNoPort;
    if (openError != 0) return kHwNoDriver;
    if (port == 0) {
        uint8_t table[kPortTableBytes] = {};
        if (Driver_GetPortTable(table) != 0) {
            Driver_Close();
            return kHwDriverCall;
        }
        auto entry = [&](int i) {
            return static_cast<uint32_t>(table[4 * i]) | static_cast<uint32_t>(table[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(table[4 * i + 2]) << 16 | static_cast<uint32_t>(table[4 * i + 3]) << 24;
        };
        if (entry(0) != 0) {
            port = 1;
        } else if (entry(1) != 0) {
            port = 2;
        } else {
            Driver_Close();
            return kHwNoPort;
        }
    }
    if (Driver_SelectPort(port - 1, mode) != 0) {
        Driver_Close();
        return kHwDriverCall;
    }
    uint8_t model = 0, fpga = 0;
    if (!Ring_Read8(0x98, &model) || !Ring_Read8(0x99, &fpga)) {
        Driver_Close();
        return kHwDriverCall;
    }
    g_unit.model = model;
    g_unit.fpgaRevision = fpga;
    Ring_QueueWrite8(0xB8, 0);
    Ring_QueueWrite8(0xB9, 0);
    Ring_Flush();
    uint8_t info[kUnitInfoBytes] = {};
    if (Driver_GetUnitInfo(info) != 0) {
        Driver_Close();
        return kHwDriverCall;
    }
    g_unit.interfaceKind = static_cast<uint16_t>(info[0] | info[1] << 8);
    g_unit.driverVersion = info[11];
    g_unit.portCaps = info[12];
    if (g_unit.driverVersion < kMinDriverVersion) {
        Driver_Close();
        return kHwDriverTooOld;
    }
    return kHwOk;
}

uint32_t HW_ClosePort() { return Driver_Close() == 0 ? kHwOk : kHwCloseFailed; }

uint32_t HW_DetectPortMode(uint32_t port, uint32_t force4Bit, uint32_t* mode) {
    g_unit.resetLines = 0;
    uint32_t err1 = 0, err2 = 0, err4 = 0;
    bool ok1 = false, ok2 = false, ok4 = false;

    err1 = HW_OpenPort(port, kModeNibble);
    if (err1 == 0) {
        ok1 = LoopbackTest();
        HW_ClosePort();
    }
    if (!force4Bit) {
        err2 = HW_OpenPort(port, kModeByte);
        if (err2 == 0) {
            ok2 = LoopbackTest();
            HW_ClosePort();
        }
    }
    bool eligible = g_unit.interfaceKind == 5 && g_unit.driverVersion >= 19 && g_unit.fpgaRevision >= 9 &&
                    (g_unit.portCaps & 0x70) == 0x10 && g_unit.ecpPlatform;
    if (!force4Bit && eligible) {
        err4 = HW_OpenPort(port, kModeECP);
        if (err4 == 0) {
            ok4 = LoopbackTest() && TestRegisterCheck();
            HW_ClosePort();
        }
    }
    uint32_t chosen = ok4 ? kModeECP : ok2 ? kModeByte : ok1 ? kModeNibble : 0;
    if (mode) *mode = chosen;
    if (chosen) return HW_OpenPort(port, chosen);
    if (err1) return err1;
    if (err2) return err2;
    if (err4) return err4;
    return kHwNoPort;
}

uint32_t HW_ReadRegister(uint32_t reg, uint32_t bank, uint32_t kind, uint64_t* value, uint8_t shift) {
    bool deferred = (kind & kKindDeferred) != 0;
    uint8_t base;
    if ((kind & ~kKindDeferred) > 2 || !RegisterBase(kind & ~kKindDeferred, false, &base)) return kHwBadKind;
    uint8_t cmd = RegisterCommand(base, reg, bank);
    if (deferred) {
        if ((reg & 7) == 7) return HW_QueueRead40(bank, kind & ~kKindDeferred, shift);
        return StatusOf(Ring_QueueRead8Deferred(cmd, shift, g_unit.deferredDest));
    }
    uint64_t v = 0;
    if ((reg & 7) == 7) {
        uint8_t b[5] = {};
        if (!Ring_Read40(cmd, b)) return kHwDriverFailed;
        for (int i = 4; i >= 0; --i) v = (v << 8) | b[i];
    } else {
        uint8_t b = 0;
        if (!Ring_Read8(cmd, &b)) return kHwDriverFailed;
        v = b;
    }
    if (value) *value = shift >= 64 ? 0 : v >> shift;
    return Status();
}

uint32_t HW_QueueRead40(uint32_t bank, uint32_t kind, uint8_t shift) {
    uint8_t base;
    if (!RegisterBase(kind, false, &base)) return kHwBadKind;
    return StatusOf(Ring_QueueRead40Deferred(RegisterCommand(base, 7, bank), shift, g_unit.deferredDest));
}

uint32_t HW_WriteRegister(uint32_t reg, uint32_t bank, uint32_t kind, const uint8_t* value) {
    uint8_t base;
    if (!RegisterBase(kind, true, &base)) return kHwBadKind;
    uint8_t cmd = RegisterCommand(base, reg, bank);
    return StatusOf((reg & 7) == 7 ? Ring_QueueWrite40(cmd, value) : Ring_QueueWrite8(cmd, value[0]));
}

uint32_t HW_WriteRegisterValue(uint32_t reg, uint32_t bank, uint32_t kind, uint64_t value) {
    uint8_t b[5];
    for (int i = 0; i < 5; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    return HW_WriteRegister(reg, bank, kind, b);
}

uint32_t HW_Command(uint8_t command) { return StatusOf(Ring_QueueCommand(command)); }

uint32_t HW_QueueScan(uint32_t reg, uint32_t bank, uint8_t data1, uint8_t data2, uint32_t sideA, uint32_t sideB,
                      uint32_t sideC, uint16_t word) {
    return StatusOf(Ring_QueueScan(RegisterCommand(0xC0, reg, bank), data1, data2, sideA, sideB, sideC, word));
}

namespace {
uint32_t ShortShift(uint8_t base, uint32_t n, uint32_t endInSelectDR, uint16_t data) {
    if (n < 1 || n > 16) return kHwBadKind;
    uint8_t cmd = static_cast<uint8_t>(base + (endInSelectDR ? 0x10 : 0) + (n - 1));
    return StatusOf(n > 8 ? Ring_QueueWrite16(cmd, data) : Ring_QueueWrite8(cmd, static_cast<uint8_t>(data)));
}
}  // namespace

uint32_t HW_ShiftIRShort(uint32_t n, uint32_t endInSelectDR, uint16_t data) {
    return ShortShift(0x40, n, endInSelectDR, data);
}

uint32_t HW_ShiftDRShort(uint32_t n, uint32_t endInSelectDR, uint16_t data) {
    return ShortShift(0x60, n, endInSelectDR, data);
}

uint32_t HW_ClockSequence64(uint32_t n, uint64_t tms, uint64_t tdi) {
    if (n > 64) n = 64;
    if (n == 0) return Status();
    bool ok = true;
    for (uint32_t j = 0; j < n; ++j) {
        ok = Ring_QueueCommand(static_cast<uint8_t>(0x28 + 2 * ((tms >> j) & 1) + ((tdi >> j) & 1)));
    }
    return StatusOf(ok);
}

uint32_t HW_ClockSequence(uint32_t n, uint32_t tms, uint32_t tdi) {
    return HW_ClockSequence64(n > 32 ? 32 : n, tms, tdi);
}

uint32_t HW_ClockSequenceRead64(uint32_t n, uint64_t tms, uint64_t tdi, uint64_t* tdo, uint64_t* line2) {
    if (n > 64) n = 64;
    if (!Ring_WorkerRunning()) return kHwDriverFailed;  // nothing could be read
    uint8_t bytes[64] = {};
    for (uint32_t j = 0; j < n; ++j) {
        Ring_QueueRead8Deferred(static_cast<uint8_t>(0x2C + 2 * ((tms >> j) & 1) + ((tdi >> j) & 1)), 0, &bytes[j]);
    }
    if (!Ring_Flush()) return kHwDriverFailed;
    uint64_t o = 0, l2 = 0;
    for (uint32_t j = 0; j < n; ++j) {
        o |= static_cast<uint64_t>(bytes[j] & 1) << j;
        l2 |= static_cast<uint64_t>((bytes[j] >> 7) & 1) << j;
    }
    if (tdo) *tdo = o;
    if (line2) *line2 = l2;
    return Status();
}

uint32_t HW_ClockSequenceRead(uint32_t n, uint32_t tms, uint32_t tdi, uint32_t* tdo, uint32_t* line2) {
    uint64_t o = 0, l2 = 0;
    uint32_t rc = HW_ClockSequenceRead64(n > 32 ? 32 : n, tms, tdi, &o, &l2);
    if (tdo) *tdo = static_cast<uint32_t>(o);
    if (line2) *line2 = static_cast<uint32_t>(l2);
    return rc;
}

uint32_t HW_ReadStatus(uint8_t* status) {
    uint8_t s = 0;
    if (!Ring_Read8(kCmdReadStatus, &s)) return kHwDriverFailed;
    if (status) *status = s;
    return Status();
}

uint32_t HW_SetOutputBit1(uint32_t value) {
    g_unit.outputBit1 = value & 1;
    return StatusOf(Ring_QueueCommand(static_cast<uint8_t>(0x0C | (value & 1))));
}

uint32_t HW_SetOutputBit2(uint32_t value) {
    g_unit.outputBit2 = value & 1;
    return StatusOf(Ring_QueueCommand(static_cast<uint8_t>(0x0E | (value & 1))));
}

uint32_t HW_GetOutputBits(uint32_t* bit1, uint32_t* bit2) {
    if (bit1) *bit1 = g_unit.outputBit1;
    if (bit2) *bit2 = g_unit.outputBit2;
    return kHwOk;
}

uint32_t HW_SetResetLines(uint32_t lines) {
    g_unit.resetLines = lines & 3;
    return StatusOf(Ring_QueueCommand(static_cast<uint8_t>(lines & 3)));
}

uint32_t HW_GetResetLines(uint32_t* lines) {
    if (lines) *lines = g_unit.resetLines;
    return kHwOk;
}

uint32_t HW_ResetLinesCommand8(uint32_t lines) {
    HW_SetResetLines(lines);
    Ring_QueueCommand(kCmdCommand8);
    return HW_Flush();
}

uint32_t HW_ResetLinesCommand9(uint32_t lines) {
    HW_SetResetLines(lines);
    Ring_QueueCommand(kCmdCommand9);
    return HW_Flush();
}

uint32_t HW_Command8() {
    Ring_QueueCommand(kCmdCommand8);
    return HW_Flush();
}

uint32_t HW_GetUnitDetails(uint8_t* model, uint8_t* fpgaRevision, uint8_t* driverVersion) {
    if (model) *model = g_unit.model;
    if (fpgaRevision) *fpgaRevision = g_unit.fpgaRevision;
    if (driverVersion) *driverVersion = g_unit.driverVersion;
    return kHwOk;
}

uint32_t HW_Flush() {
    if (!Ring_Flush()) return kHwDriverFailed;
    return Status();
}

void HW_SetScanOption(uint8_t* destination) { g_unit.deferredDest = destination; }

uint32_t HW_QueueMarker() {
    Ring_QueueMarker();
    return kHwOk;
}

void HW_GetScanError(uint32_t* flag, uint32_t* a, uint32_t* b, uint32_t* c) {
    bool f = Ring_GetScanError(a, b, c);
    if (flag) *flag = f ? 1 : 0;
}

void HW_ClearScanError() { Ring_ClearScanError(); }

std::string UnitName() {
    std::lock_guard<std::mutex> l(g_nameMutex);
    return g_unitName;
}

uint32_t IdentifyUnitVariant() {
    uint8_t model = 0;
    HW_GetUnitDetails(&model, nullptr, nullptr);
    if ((model & 0x80) == 0) return kErrUnknownUnit;
    {
        std::lock_guard<std::mutex> l(g_nameMutex);
        g_unitName = "Polyprobe";
    }
    Notify_UpdateTitle();
    return kOk;
}

uint32_t ResetPolyprobe(Engine& eng, uint32_t* setting1, uint32_t* setting2) {
    uint32_t s1 = 0, s2 = 0, tap1 = 0, tap2 = 0;
    Notify_GetUserOutputBits(&s1, &tap1, &s2, &tap2);
    uint32_t timing1 = 0, timing2 = 0, adaptive = 0;
    Notify_GetJTAGTiming(&timing1, &timing2, &adaptive);
    if (setting1) *setting1 = s1;
    if (setting2) *setting2 = s2;

    char line[128];
    std::snprintf(line, sizeof line, "Resetting %s hardware\n", UnitName().c_str());
    Notify_LogText(line, 1);

    EngineState& st = eng.state();
    EnterLeaveHWSection(1, "ResetPolyprobe");
    st.interfaceReady = 0;
    uint32_t rc = HW_ClosePort();
    if (rc == 0) {
        uint32_t mode = 0;
        rc = HW_DetectPortMode(st.configuredPort, st.force4Bit, &mode);
    }
    if (rc != 0) {
        st.chainSelected = 0;
        ReleaseHWSectionCompletely();
        return kInterfaceErrorBase + rc;
    }
    EnterLeaveHWSection(0, "ResetPolyprobe");
    st.interfaceReady = 1;
    WriteSettingsForJTAG(timing1, timing2, adaptive);
    if (s1 == 0 || s1 == 1) WriteOutputBits(static_cast<int32_t>(s1), -1);
    if (s2 == 0 || s2 == 1) WriteOutputBits(-1, static_cast<int32_t>(s2));
    return IdentifyUnitVariant();
}

void WriteOutputBits(int32_t bit1, int32_t bit2) {
    HWSectionGuard hw("WriteOutputBits");
    if (bit1 != -1) HW_SetOutputBit1(static_cast<uint32_t>(bit1));
    if (bit2 != -1) HW_SetOutputBit2(static_cast<uint32_t>(bit2));
    HW_Flush();
}

void ReadInputBits(uint32_t* in1, uint32_t* in2) {
    uint8_t s = 0;
    {
        HWSectionGuard hw("ReadInputBits");
        HW_ReadStatus(&s);
    }
    if (in1) *in1 = (s >> 3) & 1;
    if (in2) *in2 = (s >> 4) & 1;
}

bool TryReadInputBits(uint32_t* in1, uint32_t* in2) {
    if (!TryEnterHWSection("TryReadInputBits")) return false;
    uint8_t s = 0;
    HW_ReadStatus(&s);
    EnterLeaveHWSection(0, "TryReadInputBits");
    if (in1) *in1 = (s >> 3) & 1;
    if (in2) *in2 = (s >> 4) & 1;
    return true;
}

void WriteSettingsForJTAG(uint32_t timing1, uint32_t timing2, uint32_t adaptive) {
    HWSectionGuard hw("WriteSettingsForJTAG");
    uint8_t discard = 0;
    HW_ReadStatus(&discard);
    HW_WriteRegisterValue(1, 3, kKindPlain, timing1 & 0xFF);
    HW_WriteRegisterValue(0, 3, kKindPlain, timing2 & 0xFF);
    HW_Command(adaptive ? kCmdAdaptiveOn : kCmdAdaptiveOff);
    HW_Flush();
}

}  // namespace engine
