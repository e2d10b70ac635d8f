/*
 * Examines the JTAG chain behind the probe and writes a configuration file describing it. A run
 * resets the probe, tests for adaptive clocking, measures the chain's total IR length, splits that
 * into one length per TAP, then identifies each TAP and writes its section, ending with the
 * timing. The open file, the IR lengths and the device identities live in the engine's autodetect
 * state, so the helpers depend on earlier steps: the IR split must come before the TAP sections,
 * which read the stored lengths. Index 0 is the TAP nearest TDO, while the file numbers TAPs from
 * TDI.
 */
#include "server/engine/autodetect.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/engine/device_identity.h"
#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/identify.h"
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

void Out(Engine& eng, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Out(Engine& eng, const char* fmt, ...) {
    // With no file open the text is dropped, so helpers that report errors need no check of their
    // own.
    if (!eng.autodetect().file) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(eng.autodetect().file, fmt, ap);
    va_end(ap);
}

void WriteTiming(Engine& eng, uint32_t t) {
    HW_WriteRegisterValue(eng, 0, 3, kKindPlain, t & 0xFF);
    HW_WriteRegisterValue(eng, 1, 3, kKindPlain, t & 0xFF);
}

bool ReadBit(Engine& eng) {
    uint32_t tdo = 0;
    HW_ClockSequenceRead(eng, 1, 0, 0, &tdo, nullptr);
    return (tdo & 1) != 0;
}

// A TAP with a short IR is accepted when its IDCODE says so.
bool ShortIRAccepted(uint32_t idcode, int irLength) {
    // Bits 27..24 must be F and bits 23..20 must equal the measured length: 0x0F200001 with length
    // 2 gives top F and second 2, so it is accepted.
    uint32_t top = (idcode >> 24) & 0xF;
    uint32_t second = (idcode >> 20) & 0xF;
    if ((idcode & 1) && irLength >= 2 && top == 0xF && second == static_cast<uint32_t>(irLength)) return true;
    // The mask drops the version nibble and bit 0, so every revision of these two parts matches,
    // whatever length was measured.
    uint32_t masked = idcode & 0x0FFFFFFEu;
    return masked == 0x0313FF0Eu || masked == 0x09EE106Cu;
}

// Closes the file after a failed run; returns `result`.
int EndRun(Engine& eng, int result) {
    // Also reached when the file could not be opened, hence the null test.
    if (eng.autodetect().file) {
        std::fclose(eng.autodetect().file);
        eng.autodetect().file = nullptr;
    }
    InvalidateScanCachesAfterProbe(eng);
    return result;
}

void SelectChainForRead(Engine& eng, int tap, int total, int count, uint32_t chain) {
    int s = MeasureScanChainSelectLength(eng, tap, total, count);
    // Every TAP other than the selected one adds a single bypass bit to the scan, which is where
    // count - 1 comes from.
    SetScanLength(eng, s - 1 + count);
    SetScanOffset(eng, tap);
    SetNoClock(eng, 1);
    SelectTAPInstruction(eng, tap, 2, total, 0);
    LoadThenScan(eng, chain);
    SelectTAPInstruction(eng, tap, 12, total, 0);
    // 40 bits for the selected chain plus one for each of the other TAPs: with count 3 the scan is
    // 42 bits long. Callers must first have measured the chain as 40 bits.
    SetScanLength(eng, count + 39);
}

}  // namespace

// Reads and clears the flag in one atomic step, so a finished run is reported to one caller only.
bool Autodetect_TakeFileWritten(Engine& eng) { return eng.autodetect().fileWritten.exchange(false); }

int Autodetect_TotalIRLength(Engine& eng) {
    ShiftBitPattern(eng, 0);
    // Past the end of the chain one capture holds a steady 0 and the other a steady 1. The last
    // bit differing from its fill is therefore the chain's last bit, whichever value it has. If
    // the chain captures 1,0,0,0, the last 1 is at index 0 and the last 0 at index 3, giving a
    // length of 4.
    int z = LastIndexOf(CaptureZ(eng), 1);
    int o = LastIndexOf(CaptureO(eng), 0);
    return (z > o ? z : o) + 1;
}

uint32_t Autodetect_ReadIDCODE(Engine& eng, int i) {
    if (i < 0 || i >= kAutodetectMaxTAPs) return 0;
    // After a TAP reset, a device with an IDCODE register selects it and any other selects BYPASS,
    // so no instruction has to be loaded before reading.
    PulseNTRST(eng, 0);
    HW_ClockSequence(eng, 1, 0, 0);  // Select-DR-Scan to Capture-DR
    for (int k = 0; k < kAutodetectMaxTAPs; ++k) {
        uint32_t value = 0;
        // An IDCODE starts with a 1 and a bypass register captures 0, so this bit tells whether 31
        // more bits belong to the same TAP. A TAP without an IDCODE uses up one bit and yields 0.
        if (ReadBit(eng)) {
            uint32_t rest = 0;
            HW_ClockSequenceRead(eng, 31, 0, 0, &rest, nullptr);
            value = (rest << 1) | 1;
        }
        if (k == i) {
            HW_ClockSequence(eng, 3, 0b111, 0);  // back to Select-DR-Scan
            return value;
        }
    }
    HW_ClockSequence(eng, 3, 0b111, 0);
    return 0;
}

// Splits the captured IR bits into TAPs, storing each offset and length. An IR captures 1 in its
// lowest bit and 0 in the next, so a 1 opens a TAP and the zeros after it extend it. With total 9
// and 1,0,0,0,1,0,0,0,0 the lengths are 4 and 5; the 1 at index 9 opens an extra entry, which is
// taken off the count.
int Autodetect_IRLengths(Engine& eng, int total, int* count) {
    ShiftBitPattern(eng, 0);
    const CaptureArray& o = CaptureO(eng);
    int n = 0, p = 0;
    auto take = [&](int offset, int length) {
        SetTAPIROffset(eng, n, offset);
        eng.autodetect().irLength[static_cast<size_t>(n)] = length;
        ++n;
    };
    while (p <= total && p < kCaptureBits && n < kAutodetectMaxTAPs) {
        uint32_t idcode = Autodetect_ReadIDCODE(eng, n);
        uint32_t part = (idcode >> 12) & 0xFFFF;
        uint32_t family = (idcode >> 20) & 0xFF;
        int special = 0;
        // These devices get a fixed length from their IDCODE instead of from counting zeros, which
        // would stop early at a further 1 in the capture. For example, 0x00600093 gives 0x092 and
        // family 0x06, hence 5.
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
    // Stored before the length check, so the caller has the count even when that check fails.
    if (count) *count = c;
    for (int j = 0; j < c; ++j) {
        int len = eng.autodetect().irLength[static_cast<size_t>(j)];
        if (len >= kMinIRLength) continue;
        if (ShortIRAccepted(Autodetect_ReadIDCODE(eng, j), len)) continue;
        // c - j - 1 turns the index from TDO into the file's numbering: index 0 of three TAPs is
        // reported as TAP 2.
        Out(eng, ";ERROR: The detected IR length of TAP controller %d is less than the minimum allowed.\n", c - j - 1);
        Out(eng, ";       Detected IR length=%d, Minimum allowed=%d\n", len, kMinIRLength);
        return kAutodetectFailed;
    }
    return 0;
}

// Recognises the unit purely by the lengths of three scan chains; the first mismatch ends the
// test.
int Autodetect_ProbeMarlin(Engine& eng, int i, int total, int count) {
    return MeasureScanChainLength(eng, i, 5, total, count) == 40 &&
                   MeasureScanChainLength(eng, i, 7, total, count) == 36 &&
                   MeasureScanChainLength(eng, i, 9, total, count) == 29
               ? 1
               : 0;
}

int Autodetect_ProbeIEU(Engine& eng, int i, int total, int count, int* out) {
    if (i >= count) return 0;
    for (uint32_t c : {10u, 11u}) {
        ResetTAPController(eng);
        if (MeasureScanChainLength(eng, i, c, total, count) != 40) continue;
        SelectChainForRead(eng, i, total, count, c);
        // The register number sits above the 32 data bits, so bit 32 set means register 1. The
        // reply comes from the scan that follows.
        LoadThenScan(eng, 0x01'00000000ull);  // read request of register 1
        uint64_t v = ScanThenRead40(eng);
        // Bits 8..5 must read 1010; the low five bits are then the count. A value of 0x142 passes
        // and yields 2. On failure the output is left untouched, so callers initialise it.
        if ((v & 0x1E0) == 0x140) {
            if (out) *out = static_cast<int>(v & 0x1F);
            ResetTAPController(eng);
            return 1;
        }
    }
    ResetTAPController(eng);
    return 0;
}

int Autodetect_ProbeKRX(Engine& eng, int i, int total, int count, std::string* size) {
    if (size) size->clear();
    if (i >= count) return 0;
    ResetTAPController(eng);
    if (MeasureScanChainLength(eng, i, 6, total, count) == 40) {
        SelectChainForRead(eng, i, total, count, 6);
        LoadThenScan(eng, 0);  // read request of register 0
        uint64_t v = ScanThenRead40(eng);
        // Only the bits in the mask count: bits 10 and 0 must be set and bits 11 and 6..2 clear,
        // while bits 1 and 9..7 may hold anything.
        if ((v & 0xC7D) == 0x401) {
            LoadThenScan(eng, 0x01'00000000ull);  // read request of register 1
            uint64_t c = ScanThenRead40(eng) & 0xF;
            // 0 and 1 give Small, 2 to 4 Med, 5 to 15 Large.
            if (size) *size = c < 2 ? "Small" : c < 5 ? "Med" : "Large";
            ResetTAPController(eng);
            return 1;
        }
    }
    ResetTAPController(eng);
    return 0;
}

namespace {

// The KRX cores found so far and how many KRXBUF sections have been paired with one.
struct KrxPairing {
    // Holds file section numbers, not chain indexes, in the order the sections were written.
    std::vector<int> cores;
    size_t paired = 0;
};

// Optional units of a known core, each on its own line of the TAP's section.
void WriteCoreUnits(Engine& eng, int i, int n, int total, int count, KrxPairing* krx) {
    if (Autodetect_ProbeMarlin(eng, i, total, count)) Out(eng, "Marlin\n");
    int units = 0;
    if (Autodetect_ProbeIEU(eng, i, total, count, &units)) Out(eng, "IEU *%d\n", units);
    std::string size;
    if (Autodetect_ProbeKRX(eng, i, total, count, &size)) {
        Out(eng, "KRX *%s\n", size.c_str());
        krx->cores.push_back(n);
    }
}

// The section of TAP i (numbered n from TDI); true when its device limits the clock.
bool WriteTAPSection(Engine& eng, int i, int total, int count, KrxPairing* krx) {
    const int n = count - 1 - i;
    const int irLength = eng.autodetect().irLength[static_cast<size_t>(i)];
    const uint32_t idcode = Autodetect_ReadIDCODE(eng, i);
    DeviceIdentity& rec = eng.autodetect().identity[static_cast<size_t>(i)];
    int known = 0, clockLimit = 0;
    IdentifyDevice(eng, idcode, &rec, i, total, count, &known, &clockLimit);
    std::string name = rec.deviceName;
    if (name == "UNKNOWN") name += static_cast<char>('0' + irLength);
    // Names with this prefix get a plain section; the extra core units are not probed for them,
    // even when the device is known.
    if (name.rfind("Vireo", 0) == 0) {
        Out(eng, "[TAP %d]  ;IR_len=%d, ID_code=%08X\n%s\n", n, irLength, idcode, name.c_str());
    } else if (name == "KRXBUF") {
        // Buffers take cores first come, first served, and only cores from earlier sections. With
        // cores 0 and 1 found, the first buffer gets *0, the second *1 and a third is written
        // without a number.
        if (krx->paired < krx->cores.size()) {
            Out(eng, "[TAP %d]  ;IR_len=%d, ID_code=%08X\nKRXBUF *%d\n", n, irLength, idcode, krx->cores[krx->paired]);
            ++krx->paired;
        } else {
            Out(eng, "[TAP %d]  ;IR_len=%d, ID_code=%08X\nKRXBUF\n", n, irLength, idcode);
        }
    } else {
        Out(eng, "[TAP %d]  ;IR_len=%d, ID_code=%08X\n%s\n", n, irLength, idcode, name.c_str());
        if (known) WriteCoreUnits(eng, i, n, total, count, krx);
    }
    Out(eng, "\n");
    return clockLimit != 0;
}

// The [Timing] section; returns the timing the run leaves the unit with (0: its default).
uint32_t WriteTimingSection(Engine& eng, int normal, bool adaptive, bool clockLimitSeen, int count) {
    Out(eng, "[Timing]\n");
    uint32_t timing = 0;
    // A slow run always states its timing. A normal run does so only without adaptive clocking,
    // and then only for a clock-limited device or at least two TAPs; otherwise Low and High are
    // left out and 0 is returned.
    if (!normal) {
        timing = kSlowTiming;
    } else if (!adaptive && (clockLimitSeen || count >= 2)) {
        timing = kNormalTiming;
    }
    if (timing) {
        Out(eng, "Low=%d\n", static_cast<int>(timing));
        Out(eng, "High=%d\n", static_cast<int>(timing));
    }
    Out(eng, "Adaptive=%s\n", adaptive ? "ON" : "OFF");
    return timing;
}

}  // namespace

int Autodetect_config(Engine& eng, const char* path, int normal) {
    const uint32_t T = normal ? kNormalTiming : kSlowTiming;

    // 1. The interface.
    uint32_t s1 = 0, s2 = 0;
    TAPOp_Error rc = ResetPolyprobe(eng, &s1, &s2);
    if (rc == kErrUnknownUnit) return kAutodetectUnknownUnit;
    if (rc != kOk) return kAutodetectResetFailed;

    // 2-3. The section; an unpowered target leaves any old file as it is.
    HWSectionGuard section(eng, kOwner);
    uint8_t status = 0;
    HW_ReadStatus(eng, &status);
    if (status & kStatusPowerOff) return kAutodetectPowerOff;

    // 4-6. Slow clock and a reset target; the adaptive-clock test.
    WriteTiming(eng, T);
    HW_Command(eng, kCmdAdaptiveOff);
    Reset_target(eng, 0);
    // The adaptive test uses the largest timing the byte allows, one clock and a fresh status
    // read. T is restored afterwards, since the rest of the run depends on it.
    WriteTiming(eng, 255);
    WriteMaskAllOnes(eng);
    HW_ClockSequence(eng, 1, 1, 0);
    HW_ReadStatus(eng, &status);
    const bool adaptive = (status & 0x80) != 0;
    HW_Command(eng, adaptive ? kCmdAdaptiveOn : kCmdAdaptiveOff);
    WriteTiming(eng, T);
    PulseNTRST(eng, 0);
    WriteMaskAllOnes(eng);
    HW_Flush(eng);

    // 7. The file.
    eng.autodetect().file = path ? std::fopen(path, "w") : nullptr;
    if (!eng.autodetect().file) return EndRun(eng, kAutodetectCannotCreate);

    // 8-11. The chain.
    const int total = Autodetect_TotalIRLength(eng);
    if (total < kMinIRLength) {
        Out(eng, ";ERROR: The detected total IR length is less than the minimum allowed.\n");
        Out(eng, ";       Detected total IR length=%d, Minimum allowed=%d\n", total, kMinIRLength);
        return EndRun(eng, kAutodetectFailed);
    }
    Out(eng, ";Total IR length = %d\n\n", total);
    int count = 0;
    int r = Autodetect_IRLengths(eng, total, &count);
    if (r != 0) return EndRun(eng, r);
    if (count == 0) {
        Out(eng, ";ERROR: The detected number of TAP controllers is zero.\n");
        return EndRun(eng, kAutodetectFailed);
    }

    // 12. A pause in which protocol threads may run.
    PulseNTRST(eng, 0);
    HW_Flush(eng);
    {
        // The inner block bounds the pause: the section is held again before the TAPs are probed.
        HWSectionPause pause(section);
        ProbeWait(eng, 1000);
    }

    // 13-14. Title and TAP sections.
    Out(eng, "%s", normal ? kTitleNormal : kTitleSlow);
    bool clockLimitSeen = false;
    KrxPairing krx;
    // Runs from the TDI end so that sections appear as TAP 0, 1, 2 and so on, which also fixes the
    // order in which cores and buffers are paired.
    for (int i = count - 1; i >= 0; --i) {
        if (WriteTAPSection(eng, i, total, count, &krx)) clockLimitSeen = true;
    }

    // 15. Timing.
    const uint32_t timing = WriteTimingSection(eng, normal, adaptive, clockLimitSeen, count);

    // 16. Done: a file that did not reach the disk whole is not reported as written.
    bool ok = std::ferror(eng.autodetect().file) == 0;
    ok = (std::fclose(eng.autodetect().file) == 0) && ok;
    eng.autodetect().file = nullptr;
    // Set only after the close, so whoever takes the flag finds a complete file.
    if (ok) eng.autodetect().fileWritten = true;
    // Leaves the probe running with the timing just written to the file, before the final target
    // reset.
    WriteTiming(eng, timing);
    HW_Flush(eng);
    Reset_target(eng, 0);
    InvalidateScanCachesAfterProbe(eng);
    return ok ? kAutodetectOk : kAutodetectCannotCreate;
}

}  // namespace engine
