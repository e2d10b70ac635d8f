/*
 * Drives the JTAG chain in two ways: raw TMS/TDI clocking moves the TAP controllers, loads
 * instructions and captures bit patterns, while writes to the unit's scan registers shift data
 * through the selected register. Measuring and debug operations are built from both. The scan
 * length, offset and no-clock flag stay in the unit between calls, so each operation programs them
 * before the scan that depends on them. Raw clocking starts and ends in Select-DR-Scan, which lets
 * the steps be chained. Instruction execution needs a core that WaitDebugReady has seen halt.
 */
#include "server/engine/probes.h"
#include "server/engine/engine.h"

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "server/engine/chain_hold.h"
#include "server/engine/device_identity.h"
#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"
#include "server/engine/resets.h"

namespace engine {
namespace {

// Tarn debug conventions.
constexpr uint32_t kInstrExtest = 0;
constexpr uint32_t kInstrScanN = 2;
constexpr uint32_t kInstrRestart = 4;
constexpr uint32_t kInstrHaltRequest = 8;
constexpr uint32_t kInstrIntest = 12;

// With the 10 ms wait before each poll, this bounds a wait for debug entry at about 2 seconds.
constexpr int kDebugEntryPolls = 200;
// These polls have no wait between them, so the limit is a number of scans, not a time.
constexpr int kExecutePolls = 100;

// One block of up to 32 TCKs with TMS held 0, reading TDO.
void ReadBlock(Engine& eng, uint8_t* dst, uint32_t tdi) {
    uint32_t tdo = 0;
    HW_ClockSequenceRead(eng, 32, 0, tdi, &tdo, nullptr);
    for (int j = 0; j < 32; ++j) dst[j] = static_cast<uint8_t>((tdo >> j) & 1);
}

// Clocks a bit array (entry 0 first) with TMS 0, and TMS 1 on the last entry.
void ClockBits(Engine& eng, const std::vector<uint8_t>& bits) {
    size_t n = bits.size();
    for (size_t start = 0; start < n; start += 32) {
        uint32_t chunk = static_cast<uint32_t>(n - start < 32 ? n - start : 32);
        uint32_t tdi = 0;
        for (uint32_t j = 0; j < chunk; ++j) tdi |= static_cast<uint32_t>(bits[start + j] & 1) << j;
        // TMS rises only with the very last bit, which leaves the shift state. For 40 bits the
        // blocks are 32 and 8 clocks, with TMS 0 and then 0x80. An empty array clocks nothing, so
        // the caller must leave the shift state itself.
        uint32_t tms = (start + chunk == n) ? (1u << (chunk - 1)) : 0;
        HW_ClockSequence(eng, chunk, tms, tdi);
    }
}

// Clocks a TMS pattern given as a bit array (entry 0 first), TDI 0.
void ClockTMS(Engine& eng, const std::vector<uint8_t>& tms) {
    for (size_t start = 0; start < tms.size(); start += 32) {
        uint32_t chunk = static_cast<uint32_t>(tms.size() - start < 32 ? tms.size() - start : 32);
        uint32_t t = 0;
        for (uint32_t j = 0; j < chunk; ++j) t |= static_cast<uint32_t>(tms[start + j] & 1) << j;
        HW_ClockSequence(eng, chunk, t, 0);
    }
}

// Bits 0 and 3 must both be set: 0x0D counts as debug state, 0x01 does not.
bool DebugState(uint8_t status) { return (status & 0x09) == 0x09; }

}  // namespace

const CaptureArray& CaptureZ(Engine& eng) { return eng.probes().z; }
const CaptureArray& CaptureO(Engine& eng) { return eng.probes().o; }

int LastIndexOf(const CaptureArray& bits, uint8_t value) {
    // A match at the top means the line never changed to the shifted-in value, so no length can be
    // read from it. The result 0 is the same as for a match at index 0.
    if (bits[kCaptureBits - 1] == value) return 0;
    for (int i = kCaptureBits - 2; i >= 0; --i) {
        if (bits[i] == value) return i;
    }
    return -1;
}

void SetProbeSleeper(Engine& eng, ProbeSleeper sleeper) { eng.probes().sleeper = sleeper; }

void ProbeWait(Engine& eng, uint32_t ms) {
    // Loaded once into a local, so that a change to null between the test and the call cannot
    // matter.
    ProbeSleeper s = eng.probes().sleeper.load();
    if (s) {
        s(ms);
    } else {
        pp::SleepMs(ms);
    }
}

void SetScanLength(Engine& eng, int length) {
    HW_WriteRegisterValue(eng, 2, 3, kKindPlain, static_cast<uint64_t>(length) & 0xFF);
}
void SetScanOffset(Engine& eng, int offset) {
    HW_WriteRegisterValue(eng, 3, 3, kKindPlain, static_cast<uint64_t>(offset) & 0xFF);
}
void SetNoClock(Engine& eng, uint32_t flag) { HW_WriteRegisterValue(eng, 4, 3, kKindPlain, flag & 1); }
void WriteMaskAllOnes(Engine& eng) { HW_WriteRegisterValue(eng, 7, 2, kKindPlain, 0xFFFFFFFFFFull); }

// Writing the data register also starts the scan, so length, offset and no-clock flag must be set
// beforehand. Bits above 39 are dropped.
void LoadThenScan(Engine& eng, uint64_t value40, bool oneClock, bool reversed) {
    HW_WriteRegisterValue(eng, 7, reversed ? 1 : 0, oneClock ? kKindClock : kKindScan, value40 & 0xFFFFFFFFFFull);
}

uint8_t ScanThenReadByte0(Engine& eng) {
    uint64_t v = 0;
    HW_ReadRegister(eng, 0, 0, kKindScan, &v, 0);
    return static_cast<uint8_t>(v);
}

uint64_t ScanThenRead40(Engine& eng, bool oneClock, bool reversed, uint8_t shift) {
    uint64_t v = 0;
    HW_ReadRegister(eng, 7, reversed ? 1 : 0, oneClock ? kKindClock : kKindScan, &v, shift);
    return v;
}

// Needed after probing and before connections scan again, since cached values would otherwise pass
// for what the hardware holds. The chain state is recorded as Select-DR-Scan because that is where
// the probes leave the controllers.
void InvalidateScanCachesAfterProbe(Engine& eng) {
    EngineState& s = eng.state();
    s.caches.scanParams.Invalidate();
    s.caches.tdiCache.valid = false;
    for (Connection& c : s.connections) {
        c.lastIR = ~uint64_t{0};
    }
    ClearSelectedConnection(eng);
    s.ownership.chainState = kChainSelectDR;
}

void SelectTAPInstruction(Engine& eng, int tap, uint32_t instruction, int totalIRBits, int k) {
    if (totalIRBits < 0) totalIRBits = 0;
    // All ones is the bypass instruction, so every TAP except the addressed one stays in bypass.
    // With 8 IR bits in total, offset 4 and instruction 2, the entries become 1,1,1,1,0,1,0,0.
    std::vector<uint8_t> bits(static_cast<size_t>(totalIRBits), 1);
    int offset = GetTAPIROffset(eng, tap);
    for (int b = 0; b < 4; ++b) {
        int at = offset + b;
        // Instruction bits that fall outside the chain are dropped, which keeps a wrong offset or
        // total from writing past the array.
        if (at >= 0 && at < totalIRBits) bits[static_cast<size_t>(at)] = static_cast<uint8_t>((instruction >> b) & 1);
    }
    HW_ClockSequence(eng, 3, 0b001, 0);  // Select-DR-Scan, Select-IR-Scan, Capture-IR, Shift-IR
    if (!bits.empty()) {
        ClockBits(eng, bits);  // the last bit leaves Shift-IR for Exit1-IR
    } else {
        // With no bits to shift, one clock with TMS 1 is still needed to reach Exit1-IR, where the
        // steps below begin.
        HW_ClockSequence(eng, 1, 1, 0);
    }
    if (k <= 0) {
        HW_ClockSequence(eng, 2, 0b11, 0);  // Update-IR, Select-DR-Scan
    } else {
        // For k = 1 the pattern is 1,0,1: the zero enters Run-Test/Idle, and the final one is the
        // clock spent there while leaving it.
        std::vector<uint8_t> tms(static_cast<size_t>(k) + 2, 0);
        tms.front() = 1;
        tms.back() = 1;
        ClockTMS(eng, tms);  // Update-IR, k clocks in Run-Test/Idle, Select-DR-Scan
    }
}

void ShiftBitPattern(Engine& eng, int path) {
    const bool dr = path != 0;
    if (dr) {
        HW_ClockSequence(eng, 1, 0, 0);  // Capture-DR
    } else {
        HW_ClockSequence(eng, 2, 0b01, 0);  // Select-IR-Scan, Capture-IR
    }
    // The 32 blocks fill 1024 entries. What the register captured comes out first, followed by the
    // zeros shifted in.
    for (int b = 0; b < 32; ++b) ReadBlock(eng, &eng.probes().z[static_cast<size_t>(b) * 32], 0);
    if (!dr) {
        // Replaces the zeros in the instruction registers with ones before Update-IR, so that the
        // TAPs take bypass and not an all-zero instruction.
        for (int b = 0; b < 32; ++b) HW_ClockSequence(eng, 32, 0, 0xFFFFFFFFu);
        // Exit1-IR, Update-IR, Select-DR, Select-IR, Test-Logic-Reset, Run-Test/Idle, Select-DR,
        // Select-IR, Capture-IR.
        HW_ClockSequence(eng, 9, 0b011011111, 0);
    } else {
        HW_ClockSequence(eng, 4, 0b0111, 0);  // Exit1-DR, Update-DR, Select-DR-Scan, Capture-DR
    }
    for (int b = 0; b < 32; ++b) ReadBlock(eng, &eng.probes().o[static_cast<size_t>(b) * 32], 0xFFFFFFFFu);
    HW_ClockSequence(eng, 3, 0b111, 0);  // Exit1, Update, Select-DR-Scan
}

// The last captured bit is either 1, which stands out against the zeros, or 0, which stands out
// against the ones, so the larger index marks the end of the chain. This relies on both passes
// capturing the same value.
int MeasureDRLength(Engine& eng, int numTAPs) {
    ShiftBitPattern(eng, 1);
    int z = LastIndexOf(eng.probes().z, 1);
    int o = LastIndexOf(eng.probes().o, 0);
    // The chain holds index + 1 bits, of which numTAPs - 1 are bypass bits. With index 5 and 3
    // TAPs that is 6 - 2 = 4. A line stuck at either level gives 2 - numTAPs, which can be zero or
    // negative.
    return (z > o ? z : o) + 2 - numTAPs;
}

int MeasureScanChainSelectLength(Engine& eng, int tap, int totalIRBits, int numTAPs) {
    ResetTAPController(eng);
    SelectTAPInstruction(eng, tap, kInstrScanN, totalIRBits, 0);
    return MeasureDRLength(eng, numTAPs);
}

int MeasureScanChainLength(Engine& eng, int tap, uint32_t chain, int totalIRBits, int numTAPs) {
    int s = MeasureScanChainSelectLength(eng, tap, totalIRBits, numTAPs);
    // One bypass bit for each other TAP plus the select register: 3 TAPs and a 4-bit register give
    // 6.
    SetScanLength(eng, numTAPs - 1 + s);
    // Each TAP nearer TDO adds one bypass bit, so the TAP's index is also its bit offset.
    SetScanOffset(eng, tap);
    SetNoClock(eng, 1);
    // Measuring left ones in the select register, so the chain number is loaded only now, after
    // the measurement.
    SelectTAPInstruction(eng, tap, kInstrScanN, totalIRBits, 0);
    LoadThenScan(eng, chain);
    SelectTAPInstruction(eng, tap, kInstrIntest, totalIRBits, 0);
    return MeasureDRLength(eng, numTAPs);
}

// Two scans with different lengths share one length register: the select register's length must
// stand while the chain number is shifted, and the chain's length is set last for the caller's
// scans. With n = 3, selectLength 4 and chainLength 33 these are 6 and 35. The no-clock flag is 1
// on return, so a caller that needs the clock clears it afterwards.
void SelectAndProgramDRScan(Engine& eng, int totalIRBits, int n, int tap, uint32_t chain, int chainLength,
                            int selectLength, uint32_t instruction) {
    SetScanLength(eng, n + selectLength - 1);
    SetScanOffset(eng, tap);
    SetNoClock(eng, 1);
    SelectTAPInstruction(eng, tap, kInstrScanN, totalIRBits, 0);
    LoadThenScan(eng, chain);
    SelectTAPInstruction(eng, tap, instruction, totalIRBits, 0);
    SetScanLength(eng, n + chainLength - 1);
}

// Leaves the TAP's instruction as it is, so the scan goes to whichever register is already
// selected.
void ProgramDRScanRegisters(Engine& eng, int /*totalIRBits*/, int n, int tap) {
    SetScanLength(eng, n + 3);
    SetScanOffset(eng, tap);
    SetNoClock(eng, 1);
    LoadThenScan(eng, 0x20'00000000ull, true);
}

int EnterDebugStateDebugcell(Engine& eng, int totalIRBits, int n, int tap) {
    WriteMaskAllOnes(eng);
    SetScanLength(eng, n + 3);
    SetScanOffset(eng, tap);
    SetNoClock(eng, 1);
    SelectTAPInstruction(eng, tap, kInstrScanN, totalIRBits, 0);
    LoadThenScan(eng, 2);
    SelectTAPInstruction(eng, tap, kInstrIntest, totalIRBits, 0);
    // Chain 2 is 38 bits long, plus n - 1 bypass bits. Its words hold data in bits 0-31, the
    // register number from bit 32 and the write flag in bit 37.
    SetScanLength(eng, n + 37);
    SetNoClock(eng, 0);
    LoadThenScan(eng, 0x20'00000002ull, true);  // debug control := 2: debug request
    SetNoClock(eng, 1);
    bool entered = false;
    for (int i = 0; i < kDebugEntryPolls && !entered; ++i) {
        ProbeWait(eng, 10);
        // The status comes back on the scan after the request, so each poll takes two scans.
        LoadThenScan(eng, 0x01'00000000ull);  // read request of the debug status
        entered = DebugState(ScanThenReadByte0(eng));
    }
    // Runs on timeout too: 5 has bit 1 clear, which withdraws the debug request made with 2.
    SetNoClock(eng, 0);
    LoadThenScan(eng, 0x20'00000005ull, true);  // debug control := 5
    return entered ? 1 : 0;
}

// Expects a core already in debug state, because the load is fed to it through chain 1. The
// failure value 0xDEADBEEF could also be a genuine memory word, so a caller cannot tell the two
// apart.
uint32_t ReadTargetWord(Engine& eng, int totalIRBits, int n, int tap, uint32_t address) {
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 1, 33, 4, kInstrIntest);
    SetNoClock(eng, 0);
    // The 33 chain bits occupy the top of the 40-bit register, which is why the address moves up
    // by 40 - 33 = 7 bits; the read below passes the same 7 as its shift.
    const uint64_t load[] = {
        0x74'48C00280ull, 0x70'D0000000ull, 0x70'D0000000ull, 0x00'00006980ull, static_cast<uint64_t>(address) << 7,
        0x00'00800000ull, 0x70'D0000000ull, 0x70'D0000000ull, 0x70'D0000000ull, 0x70'D0000000ull,
        0x70'94F80000ull, 0x70'D0000000ull, 0x70'D0000000ull, 0x70'D0000000ull, 0x70'D0000000ull,
        0xF0'D0000000ull, 0x74'49000080ull};
    for (uint64_t w : load) LoadThenScan(eng, w, true, true);
    SelectTAPInstruction(eng, tap, kInstrRestart, totalIRBits, 1);  // the core runs the load at system speed
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 2, 38, 4, kInstrIntest);
    SetNoClock(eng, 1);
    // The status is checked once after this wait, not polled; a load that takes longer counts as
    // failed.
    ProbeWait(eng, 20);
    LoadThenScan(eng, 0x01'00000000ull);
    if (!DebugState(ScanThenReadByte0(eng))) return 0xDEADBEEFu;
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 1, 33, 4, kInstrIntest);
    SetNoClock(eng, 0);
    LoadThenScan(eng, 0x74'40C00080ull, true, true);
    LoadThenScan(eng, 0x70'D0000000ull, true, true);
    LoadThenScan(eng, 0x70'D0000000ull, true, true);
    uint32_t word = static_cast<uint32_t>(ScanThenRead40(eng, true, true, 7));
    ScanThenRead40(eng, true, true, 7);
    LoadThenScan(eng, 0x70'D0000000ull, true);
    return word;
}

// Returns 0 once halted and 1 on timeout, the reverse of EnterDebugStateDebugcell. The halt
// request is still in force after a timeout.
int WaitDebugReady(Engine& eng, int totalIRBits, int n, int tap) {
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 1, 32, 5, kInstrExtest);
    LoadThenScan(eng, 0x60000000ull);
    SelectTAPInstruction(eng, tap, kInstrHaltRequest, totalIRBits, 1);
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 1, 32, 5, kInstrIntest);
    for (int i = 0; i < kDebugEntryPolls; ++i) {
        ProbeWait(eng, 10);
        if (ScanThenRead40(eng) & 1) return 0;
    }
    return 1;
}

namespace {

bool PollReadyByte(Engine& eng) {
    for (int i = 0; i < kExecutePolls; ++i) {
        if (ScanThenReadByte0(eng) & 1) return true;
    }
    return false;
}

}  // namespace

int DebugExecute(Engine& eng, int totalIRBits, int n, int tap, uint32_t instruction) {
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 4, 33, 5, kInstrExtest);
    SetNoClock(eng, 0);
    // Bit 0 of the chain is the ready flag, so the instruction sits one bit higher: 0xE10F1000 is
    // sent as 0x1C21E2000.
    LoadThenScan(eng, static_cast<uint64_t>(instruction) << 1, true);  // executed in Run-Test/Idle
    SetNoClock(eng, 1);
    return PollReadyByte(eng) ? 0 : 1;
}

int DebugExecuteWithValue(Engine& eng, int totalIRBits, int n, int tap, uint32_t instruction, uint32_t value) {
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 4, 33, 5, kInstrExtest);
    // The no-clock flag is still 1 here, so the instruction is only loaded; it executes with the
    // clocked scan below, once its value is in place.
    LoadThenScan(eng, static_cast<uint64_t>(instruction) << 1);
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 5, 33, 5, kInstrExtest);
    SetNoClock(eng, 0);
    LoadThenScan(eng, static_cast<uint64_t>(value) << 1, true);
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 5, 33, 5, kInstrIntest);
    return PollReadyByte(eng) ? 0 : 1;
}

int DebugExecuteAndRead(Engine& eng, int totalIRBits, int n, int tap, uint32_t instruction, uint32_t* out) {
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 4, 33, 5, kInstrExtest);
    SetNoClock(eng, 0);
    LoadThenScan(eng, static_cast<uint64_t>(instruction) << 1, true);
    SelectAndProgramDRScan(eng, totalIRBits, n, tap, 5, 33, 5, kInstrIntest);
    for (int i = 0; i < kExecutePolls; ++i) {
        uint64_t v = ScanThenRead40(eng);
        if (v & 1) {
            // Bit 0 is ready and the data follows: 0x1A7 yields 0xD3. On timeout the output is
            // left untouched.
            if (out) *out = static_cast<uint32_t>(v >> 1);
            return 0;
        }
    }
    return 1;
}

// Sets the low status byte to 0xD3, performs the identification read, then reads the status back
// before trusting the result. A step that times out counts as another maker; only a failed halt
// gives kNotHalted.
ImplementerCheck CheckCoreImplementerEx(Engine& eng, int totalIRBits, int n, int tap) {
    if (WaitDebugReady(eng, totalIRBits, n, tap) != 0) return ImplementerCheck::kNotHalted;
    auto restoreStatus = [&] {
        DebugExecuteWithValue(eng, totalIRBits, n, tap, 0xEE101E15u, 0xD3);
        DebugExecute(eng, totalIRBits, n, tap, 0xE12FF001u);
    };
    if (DebugExecuteWithValue(eng, totalIRBits, n, tap, 0xEE101E15u, 0xD3) != 0) return ImplementerCheck::kOtherMaker;
    if (DebugExecute(eng, totalIRBits, n, tap, 0xE12FF001u) != 0) return ImplementerCheck::kOtherMaker;
    if (DebugExecute(eng, totalIRBits, n, tap, 0xEEF00A10u) != 0) return ImplementerCheck::kOtherMaker;
    if (DebugExecute(eng, totalIRBits, n, tap, 0xE10F1000u) != 0) return ImplementerCheck::kOtherMaker;
    uint32_t v = 0;
    if (DebugExecuteAndRead(eng, totalIRBits, n, tap, 0xEE001E15u, &v) != 0) return ImplementerCheck::kOtherMaker;
    if ((v & 0xFF) != 0xD3) {
        // The identification read raised an exception: put the status register back.
        restoreStatus();
        return ImplementerCheck::kOtherMaker;
    }
    uint32_t w = 0;
    if (DebugExecuteAndRead(eng, totalIRBits, n, tap, 0xEE000E15u, &w) != 0) return ImplementerCheck::kOtherMaker;
    // Both the maker code and a clear bit 23 are required: 0x54010000 passes, 0x54800000 does not.
    if ((w >> 24) == kOwnImplementerCode && (w & (1u << 23)) == 0) return ImplementerCheck::kOwnMaker;
    return ImplementerCheck::kOtherMaker;
}

// Folds kNotHalted into 0, so a caller that must withdraw the halt request needs the Ex form.
int CheckCoreImplementer(Engine& eng, int totalIRBits, int n, int tap) {
    return CheckCoreImplementerEx(eng, totalIRBits, n, tap) == ImplementerCheck::kOwnMaker ? 1 : 0;
}

}  // namespace engine
