#include "server/engine/autodetect.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/engine/device_identity.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/probes.h"
#include "server/engine/resets.h"

namespace engine {
namespace {

constexpr int kMinIRLength = 3;
constexpr uint32_t kNormalTiming = 9;
constexpr uint32_t kSlowTiming = 158;
constexpr const char* kOwner = "Autodetect_config";

// String-table texts of the two titles.
constexpr const char* kTitleNormal = "[TITLE]\nAuto-detected TAP Configuration\n\n";        // string 508
constexpr const char* kTitleSlow = "[TITLE]\nAuto-detected TAP Configuration (20kHz)\n\n";  // string 513

std::array<int, kAutodetectMaxTAPs> g_irLength{};
std::array<DeviceIdentity, kAutodetectMaxTAPs> g_identity{};
std::FILE* g_file = nullptr;  // the open output file while a run writes it
std::atomic<bool> g_fileWritten{false};

void Out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* fmt, ...) {
    if (!g_file) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g_file, fmt, ap);
    va_end(ap);
}

void WriteTiming(uint32_t t) {
    HW_WriteRegisterValue(0, 3, kKindPlain, t & 0xFF);
    HW_WriteRegisterValue(1, 3, kKindPlain, t & 0xFF);
}

bool ReadBit() {
    uint32_t tdo = 0;
    HW_ClockSequenceRead(1, 0, 0, &tdo, nullptr);
    return (tdo & 1) != 0;
}

// A TAP with a short IR is accepted when its IDCODE says so.
bool ShortIRAccepted(uint32_t idcode, int irLength) {
    uint32_t top = (idcode >> 24) & 0xF;
    uint32_t second = (idcode >> 20) & 0xF;
    if ((idcode & 1) && irLength >= 2 && top == 0xF && second == static_cast<uint32_t>(irLength)) return true;
    uint32_t masked = idcode & 0x0FFFFFFEu;
    return masked == 0x0313FF0Eu || masked == 0x09EE106Cu;
}

// Closes the file and leaves the hardware section after a failed run; returns `result`.
int EndRun(Engine& eng, int result) {
    if (g_file) {
        std::fclose(g_file);
        g_file = nullptr;
    }
    InvalidateScanCachesAfterProbe(eng);
    EnterLeaveHWSection(0, kOwner);
    return result;
}

void SelectChainForRead(int tap, int total, int count, uint32_t chain) {
    int s = MeasureScanChainSelectLength(tap, total, count);
    SetScanLength(s - 1 + count);
    SetScanOffset(tap);
    SetNoClock(1);
    SelectTAPInstruction(tap, 2, total, 0);
    LoadThenScan(chain);
    SelectTAPInstruction(tap, 12, total, 0);
    SetScanLength(count + 39);
}

}  // namespace

bool Autodetect_TakeFileWritten() { return g_fileWritten.exchange(false); }

int Autodetect_TotalIRLength() {
    ShiftBitPattern(0);
    int z = LastIndexOf(CaptureZ(), 1);
    int o = LastIndexOf(CaptureO(), 0);
    return (z > o ? z : o) + 1;
}

uint32_t Autodetect_ReadIDCODE(int i) {
    if (i < 0 || i >= kAutodetectMaxTAPs) return 0;
    PulseNTRST(0);
    HW_ClockSequence(1, 0, 0);  // Select-DR-Scan to Capture-DR
    for (int k = 0; k < kAutodetectMaxTAPs; ++k) {
        uint32_t value = 0;
        if (ReadBit()) {
            uint32_t rest = 0;
            HW_ClockSequenceRead(31, 0, 0, &rest, nullptr);
            value = (rest << 1) | 1;
        }
        if (k == i) {
            HW_ClockSequence(3, 0b111, 0);  // back to Select-DR-Scan
            return value;
        }
    }
    HW_ClockSequence(3, 0b111, 0);
    return 0;
}

int Autodetect_IRLengths(int total, int* count) {
    ShiftBitPattern(0);
    const CaptureArray& o = CaptureO();
    int n = 0, p = 0;
    auto take = [&](int offset, int length) {
        SetTAPIROffset(n, offset);
        g_irLength[static_cast<size_t>(n)] = length;
        ++n;
    };
    while (p <= total && p < kCaptureBits && n < kAutodetectMaxTAPs) {
        uint32_t idcode = Autodetect_ReadIDCODE(n);
        uint32_t part = (idcode >> 12) & 0xFFFF;
        uint32_t family = (idcode >> 20) & 0xFF;
        int special = 0;
        if ((idcode & 0xFFE) == 0x092 && (family == 0x06 || family == 0x0A)) {
            special = 5;
        } else if ((idcode & 0xFFE) == 0x092 && family == 0x10) {
            special = 6;
        } else if ((idcode & 0xFFE) == 0x0DC && (part == 0x0200 || part == 0x7032 || part == 0x7064 || part == 0x7256 ||
                                                 part == 0x7512 || part == 0x8400 || part == 0x8600 || part == 0x9000 ||
                                                 part == 0x9001 || part == 0xD000 || part == 0xE000)) {
            special = 10;
        } else if (part == 0x35F3 || part == 0x35F7) {
            special = 38;
        }
        if (special) {
            take(p, special);
            p += special;
        } else if (o[static_cast<size_t>(p)] == 1) {
            int start = p, length = 1;
            ++p;
            while (p < total && p < kCaptureBits && o[static_cast<size_t>(p)] == 0) {
                ++length;
                ++p;
            }
            take(start, length);
        } else {
            ++p;
        }
    }
    // The position just after the chain reads 1 and was counted as one more TAP.
    int c = n > 0 ? n - 1 : 0;
    if (count) *count = c;
    for (int j = 0; j < c; ++j) {
        int len = g_irLength[static_cast<size_t>(j)];
        if (len >= kMinIRLength) continue;
        if (ShortIRAccepted(Autodetect_ReadIDCODE(j), len)) continue;
        Out(";ERROR: The detected IR length of TAP controller %d is less than the minimum allowed.\n", c - j - 1);
        Out(";       Detected IR length=%d, Minimum allowed=%d\n", len, kMinIRLength);
        return kAutodetectFailed;
    }
    return 0;
}

int Autodetect_ProbeMarlin(int i, int total, int count) {
    return MeasureScanChainLength(i, 5, total, count) == 40 && MeasureScanChainLength(i, 7, total, count) == 36 &&
                   MeasureScanChainLength(i, 9, total, count) == 29
               ? 1
               : 0;
}

int Autodetect_ProbeIEU(int i, int total, int count, int* out) {
    if (i >= count) return 0;
    for (uint32_t c : {10u, 11u}) {
        ResetTAPController();
        if (MeasureScanChainLength(i, c, total, count) != 40) continue;
        SelectChainForRead(i, total, count, c);
        LoadThenScan(0x01'00000000ull);  // read request of register 1
        uint64_t v = ScanThenRead40();
        if ((v & 0x1E0) == 0x140) {
            if (out) *out = static_cast<int>(v & 0x1F);
            ResetTAPController();
            return 1;
        }
    }
    ResetTAPController();
    return 0;
}

int Autodetect_ProbeKRX(int i, int total, int count, std::string* size) {
    if (size) size->clear();
    if (i >= count) return 0;
    ResetTAPController();
    if (MeasureScanChainLength(i, 6, total, count) == 40) {
        SelectChainForRead(i, total, count, 6);
        LoadThenScan(0);  // read request of register 0
        uint64_t v = ScanThenRead40();
        if ((v & 0xC7D) == 0x401) {
            LoadThenScan(0x01'00000000ull);  // read request of register 1
            uint64_t c = ScanThenRead40() & 0xF;
            if (size) *size = c < 2 ? "Small" : c < 5 ? "Med" : "Large";
            ResetTAPController();
            return 1;
        }
    }
    ResetTAPController();
    return 0;
}

namespace {

// The KRX cores found so far and how many KRXBUF sections have been paired with one.
struct KrxPairing {
    std::vector<int> cores;
    size_t paired = 0;
};

// Optional units of a known core, each on its own line of the TAP's section.
void WriteCoreUnits(int i, int n, int total, int count, KrxPairing* krx) {
    if (Autodetect_ProbeMarlin(i, total, count)) Out("Marlin\n");
    int units = 0;
    if (Autodetect_ProbeIEU(i, total, count, &units)) Out("IEU *%d\n", units);
    std::string size;
    if (Autodetect_ProbeKRX(i, total, count, &size)) {
        Out("KRX *%s\n", size.c_str());
        krx->cores.push_back(n);
    }
}

// The section of TAP i (numbered n from TDI); true when its device limits the clock.
bool WriteTAPSection(Engine& eng, int i, int total, int count, KrxPairing* krx) {
    const int n = count - 1 - i;
    const int irLength = g_irLength[static_cast<size_t>(i)];
    const uint32_t idcode = Autodetect_ReadIDCODE(i);
    DeviceIdentity& rec = g_identity[static_cast<size_t>(i)];
    int known = 0, clockLimit = 0;
    IdentifyDevice(eng, idcode, &rec, i, total, count, &known, &clockLimit);
    std::string name = rec.deviceName;
    if (name == "UNKNOWN") name += static_cast<char>('0' + irLength);
    if (name.rfind("Vireo", 0) == 0) {
        Out("[TAP %d]  ;IR_len=%d, ID_code=%08X\n%s\n", n, irLength, idcode, name.c_str());
    } else if (name == "KRXBUF") {
        if (krx->paired < krx->cores.size()) {
            Out("[TAP %d]  ;IR_len=%d, ID_code=%08X\nKRXBUF *%d\n", n, irLength, idcode, krx->cores[krx->paired]);
            ++krx->paired;
        } else {
            Out("[TAP %d]  ;IR_len=%d, ID_code=%08X\nKRXBUF\n", n, irLength, idcode);
        }
    } else {
        Out("[TAP %d]  ;IR_len=%d, ID_code=%08X\n%s\n", n, irLength, idcode, name.c_str());
        if (known) WriteCoreUnits(i, n, total, count, krx);
    }
    Out("\n");
    return clockLimit != 0;
}

// The [Timing] section; returns the timing the run leaves the unit with (0: its default).
uint32_t WriteTimingSection(int normal, bool adaptive, bool clockLimitSeen, int count) {
    Out("[Timing]\n");
    uint32_t timing = 0;
    if (!normal) {
        timing = kSlowTiming;
    } else if (!adaptive && (clockLimitSeen || count >= 2)) {
        timing = kNormalTiming;
    }
    if (timing) {
        Out("Low=%d\n", static_cast<int>(timing));
        Out("High=%d\n", static_cast<int>(timing));
    }
    Out("Adaptive=%s\n", adaptive ? "ON" : "OFF");
    return timing;
}

}  // namespace

int Autodetect_config(Engine& eng, const char* path, int normal) {
    const uint32_t T = normal ? kNormalTiming : kSlowTiming;

    // 1. The interface.
    uint32_t s1 = 0, s2 = 0;
    uint32_t rc = ResetPolyprobe(eng, &s1, &s2);
    if (rc == kErrUnknownUnit) return kAutodetectUnknownUnit;
    if (rc != 0) return kAutodetectResetFailed;

    // 2-3. The section; an unpowered target leaves any old file as it is.
    EnterLeaveHWSection(1, kOwner);
    uint8_t status = 0;
    HW_ReadStatus(&status);
    if (status & kStatusPowerOff) {
        EnterLeaveHWSection(0, kOwner);
        return kAutodetectPowerOff;
    }

    // 4-6. Slow clock and a reset target; the adaptive-clock test.
    WriteTiming(T);
    HW_Command(kCmdAdaptiveOff);
    Reset_target(0);
    WriteTiming(255);
    WriteMaskAllOnes();
    HW_ClockSequence(1, 1, 0);
    HW_ReadStatus(&status);
    const bool adaptive = (status & 0x80) != 0;
    HW_Command(adaptive ? kCmdAdaptiveOn : kCmdAdaptiveOff);
    WriteTiming(T);
    PulseNTRST(0);
    WriteMaskAllOnes();
    HW_Flush();

    // 7. The file.
    g_file = path ? std::fopen(path, "w") : nullptr;
    if (!g_file) return EndRun(eng, kAutodetectCannotCreate);

    // 8-11. The chain.
    const int total = Autodetect_TotalIRLength();
    if (total < kMinIRLength) {
        Out(";ERROR: The detected total IR length is less than the minimum allowed.\n");
        Out(";       Detected total IR length=%d, Minimum allowed=%d\n", total, kMinIRLength);
        return EndRun(eng, kAutodetectFailed);
    }
    Out(";Total IR length = %d\n\n", total);
    int count = 0;
    int r = Autodetect_IRLengths(total, &count);
    if (r != 0) return EndRun(eng, r);
    if (count == 0) {
        Out(";ERROR: The detected number of TAP controllers is zero.\n");
        return EndRun(eng, kAutodetectFailed);
    }

    // 12. A pause in which protocol threads may run.
    PulseNTRST(0);
    HW_Flush();
    EnterLeaveHWSection(0, kOwner);
    ProbeWait(1000);
    EnterLeaveHWSection(1, kOwner);

    // 13-14. Title and TAP sections.
    Out("%s", normal ? kTitleNormal : kTitleSlow);
    bool clockLimitSeen = false;
    KrxPairing krx;
    for (int i = count - 1; i >= 0; --i) {
        if (WriteTAPSection(eng, i, total, count, &krx)) clockLimitSeen = true;
    }

    // 15. Timing.
    const uint32_t timing = WriteTimingSection(normal, adaptive, clockLimitSeen, count);

    // 16. Done: a file that did not reach the disk whole is not reported as written.
    bool ok = std::ferror(g_file) == 0;
    ok = (std::fclose(g_file) == 0) && ok;
    g_file = nullptr;
    if (ok) g_fileWritten = true;
    WriteTiming(timing);
    HW_Flush();
    Reset_target(0);
    InvalidateScanCachesAfterProbe(eng);
    EnterLeaveHWSection(0, kOwner);
    return ok ? kAutodetectOk : kAutodetectCannotCreate;
}

}  // namespace engine
