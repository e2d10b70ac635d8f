/*
 * Rebuilds the engine's table of the TAP chain and brings the unit and the TAP controllers to a
 * known state that matches it. TAPOp_ConfigTAPs drives the sequence: table and IR layout first,
 * then old per-connection state dropped, unit reset, power check, slow clock, optional
 * identification, and the timing put back. Callers count positions from TDI while the table counts
 * from TDO, so the index is mirrored as numTAPs - 1 - position wherever the two meet. The hardware
 * section is held from the IR layout to the end, and interface errors are turned into TAPOp codes
 * on the way out.
 */
#include "server/engine/chain_config.h"

#include <new>
#include <vector>

#include "server/engine/chain_hold.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/identify.h"
#include "server/engine/locks.h"
#include "server/engine/resets.h"

namespace engine {
namespace {

// A failure after the interface reset; the caller's guard leaves the section.
TAPOp_Error Fail(Engine& eng, TAPOp_Error code) {
    // After a reset no connection may still count as holder; this also wakes parked calls so that
    // they try again.
    MarkChainReleasedByReset(eng);
    return code;
}

}  // namespace

// Always returns kOk; a position outside the chain or a TAP without a connection shows only as -1
// in *id. With 3 TAPs, position 0 looks for tapIndex 2. A closed connection has tapIndex -1 and so
// cannot match.
TAPOp_Error FindFirstConnectionOnTAP(Engine& eng, uint32_t position, int32_t* id) {
    const EngineState& s = eng.state();
    int32_t found = -1;
    if (position < s.chain.numTAPs) {
        int32_t index = static_cast<int32_t>(s.chain.numTAPs - 1 - position);
        for (int i = 0; i < kMaxConnections; ++i) {
            if (s.connections[i].tapIndex == index) {
                found = i;
                break;
            }
        }
    }
    if (id) *id = found;
    return kOk;
}

namespace {

constexpr const char* kConfigOwner = "TAPOp_ConfigTAPs";

// The chain table for numTAPs TAPs with their IR lengths, given nearest TDO last.
TAPOp_Error AllocateChainTable(Engine& eng, uint32_t numTAPs, const uint8_t* irLengths) {
    TAPChainTable& c = eng.state().chain;
    FreeTAPChainTable(eng);
    c.numTAPs = numTAPs;
    try {
        c.irLength.assign(numTAPs, 0);
        c.scsrLength.assign(numTAPs, 0);
        c.intest.assign(numTAPs, 0);
        c.scanN.assign(numTAPs, 0);
    } catch (const std::bad_alloc&) {
        FreeTAPChainTable(eng);
        return kErrOutOfStore;
    }
    for (uint32_t i = 0; i < numTAPs; ++i) {
        // Reverses the caller's order: lengths {4, 5, 8} from TDI become irLength {8, 5, 4}, so
        // index 0 is the TAP nearest TDO.
        uint8_t len = irLengths[numTAPs - 1 - i];
        if (len == 0 || len > kMaxIRLength) {
            FreeTAPChainTable(eng);
            return kErrIRLength;
        }
        c.irLength[i] = len;
    }
    return kOk;
}

// Each TAP's offset in the whole-chain IR image and the image's length; the caller frees the
// table on an error.
TAPOp_Error LayOutChainIR(Engine& eng, uint32_t numTAPs) {
    TAPChainTable& c = eng.state().chain;
    try {
        c.irOffset.assign(numTAPs, 0);
    } catch (const std::bad_alloc&) {
        return kErrOutOfStore;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < numTAPs; ++i) {
        // A running sum: irLength {8, 5, 4} gives offsets 0, 8, 13 and a total of 17 bits.
        c.irOffset[i] = total;
        total += c.irLength[i];
    }
    c.totalIRBits = total;
    if (total > kMaxTotalIRBits) return kErrIRLength;
    for (uint32_t i = 0; i < numTAPs; ++i) {
        // A select register is shifted together with one bypass bit for each other TAP, in one DR
        // scan of at most 64 bits. The lengths are still 0 here, so 65 TAPs just fit (0 + 65 - 1 =
        // 64); TAPOp_OpenConnection repeats the test with the real length.
        if (c.scsrLength[i] + numTAPs - 1 > 64) return kErrTooManyTAPs;
    }
    return kOk;
}

// Drops what was remembered about the previous chain, since cached IR values and scan chains no
// longer describe the hardware. Parked calls are woken by the last step and queue afresh.
void ForgetChainState(Engine& eng) {
    EngineState& s = eng.state();
    for (Connection& conn : s.connections) {
        conn.lastIR = ~uint64_t{0};
        conn.currentScanChain = 0;
        conn.startState = 2;
        conn.privateFlags = 0;
        conn.scanChainMask = 0;
    }
    s.userBits.commonData.fill(0);
    s.caches.tdiCache.valid = false;
    // All ones is the JTAG BYPASS instruction, whatever the IR length of a TAP.
    s.chain.chainIRImage.fill(0xFFFFFFFFu);
    ClearChainWaiters(eng);
}

// The unit's timing registers and adaptive clocking as they were before the configuration.
struct SavedTiming {
    uint64_t low = 0, high = 0;
    bool adaptive = false;
};

// Saves the timing and runs the identification with a slow fixed clock; an interface error.
uint32_t SlowClockForIdentify(Engine& eng, SavedTiming* saved) {
    uint64_t mode = 0;
    // All three reads come before the first write, so a failed read returns with the timing
    // unchanged.
    uint32_t rc = HW_ReadRegister(eng, 0, 3, kKindPlain, &saved->low, 0);
    if (!rc) rc = HW_ReadRegister(eng, 1, 3, kKindPlain, &saved->high, 0);
    if (!rc) rc = HW_ReadRegister(eng, 4, 3, kKindPlain, &mode, 0);
    if (rc) return rc;
    saved->adaptive = (mode & 0x80) != 0;

    rc = HW_WriteRegisterValue(eng, 0, 3, kKindPlain, 0x9E);
    if (!rc) rc = HW_WriteRegisterValue(eng, 1, 3, kKindPlain, 0x9E);
    if (!rc) rc = HW_ReadRegister(eng, 4, 3, kKindPlain, &mode, 0);
    if (!rc) rc = HW_Command(eng, kCmdAdaptiveOff);
    return rc;
}

uint32_t RestoreTiming(Engine& eng, const SavedTiming& saved) {
    uint32_t rc = HW_WriteRegisterValue(eng, 0, 3, kKindPlain, saved.low);
    if (!rc) rc = HW_WriteRegisterValue(eng, 1, 3, kKindPlain, saved.high);
    // The command is sent in both cases, because SlowClockForIdentify switched adaptive clocking
    // off regardless of its earlier state.
    if (!rc) rc = HW_Command(eng, saved.adaptive ? kCmdAdaptiveOn : kCmdAdaptiveOff);
    if (!rc) rc = HW_Flush(eng);
    return rc;
}

// Reads every TAP's IDCODE and identifies the devices behind them; an interface error.
uint32_t IdentifyChain(Engine& eng, uint32_t numTAPs, DeviceIdentity* descriptions) {
    EngineState& s = eng.state();
    const TAPChainTable& c = s.chain;
    std::vector<uint32_t> idcodes(numTAPs, 0);
    uint32_t rc = HW_ClockSequence(eng, 1, 0, 0);  // Select-DR-Scan to Capture-DR
    for (uint32_t k = 0; !rc && k < numTAPs; ++k) {
        uint32_t word = 0;
        rc = HW_ClockSequenceRead(eng, 32, 0, 0, &word, nullptr);
        // With 3 TAPs the first word goes to idcodes[2] and the last to idcodes[0], which leaves
        // the array in position order like descriptions.
        idcodes[numTAPs - 1 - k] = word;  // the TAP nearest TDO arrives first
    }
    if (rc) return rc;
    PulseNTRST(eng, 0);
    s.ownership.chainState = kChainSelectDR;
    for (uint32_t i = 0; i < numTAPs; ++i) SetTAPIROffset(eng, static_cast<int>(i), static_cast<int>(c.irOffset[i]));
    for (uint32_t p = 0; p < numTAPs; ++p) {
        int known = 0, clockLimit = 0;
        // Records and IDCODEs are indexed by position, but the TAP argument is a table index: p =
        // 0 of 3 TAPs passes 2.
        IdentifyDevice(eng, idcodes[p], descriptions ? &descriptions[p] : nullptr, static_cast<int>(numTAPs - 1 - p),
                       static_cast<int>(c.totalIRBits), static_cast<int>(numTAPs), &known, &clockLimit);
    }
    PulseNTRST(eng, 0);
    s.ownership.chainState = kChainSelectDR;
    return HwCode(HwError::kOk);
}

}  // namespace

TAPOp_Error TAPOp_ConfigTAPs(Engine& eng, uint32_t numTAPs, const uint8_t* irLengths, uint8_t identify,
                             DeviceIdentity* descriptions, [[maybe_unused]] uint8_t driverCount,
                             [[maybe_unused]] const char* const* driverNames) {
    EngineState& s = eng.state();

    // Open connections keep a tapIndex into the table that is about to be replaced, so this test
    // comes before anything is changed.
    for (const Connection& conn : s.connections) {
        if (conn.InUse()) return kErrConnectionOpen;
    }
    // Excluding 0 here also keeps the unsigned numTAPs - 1 in the helpers from wrapping.
    if (numTAPs == 0 || numTAPs > kMaxTAPs) return kErrTooManyTAPs;
    if (!irLengths) return kErrIRLength;

    TAPOp_Error rc = AllocateChainTable(eng, numTAPs, irLengths);
    if (rc != kOk) return rc;

    HWSectionGuard section(eng, kConfigOwner);
    rc = LayOutChainIR(eng, numTAPs);
    if (rc != kOk) {
        FreeTAPChainTable(eng);
        return rc;
    }
    ForgetChainState(eng);

    uint32_t setting1 = 0, setting2 = 0;
    rc = ResetPolyprobe(eng, &setting1, &setting2);
    if (rc != kOk) return Fail(eng, rc);

    uint8_t status = 0;
    if (const uint32_t hw = HW_ReadStatus(eng, &status)) return Fail(eng, TapOpFromHw(hw));
    if (status & kStatusPowerOff) return kErrTargetPowerOff;

    SavedTiming saved;
    if (const uint32_t hw = SlowClockForIdentify(eng, &saved)) return Fail(eng, TapOpFromHw(hw));

    PulseNTRST(eng, 0);
    s.ownership.chainState = kChainSelectDR;
    s.caches.tdiCache.valid = false;

    // Without identification each record is still written, as undetected, so the caller finds no
    // leftovers in it.
    if (!identify) {
        for (uint32_t p = 0; descriptions && p < numTAPs; ++p) MarkUndetected(&descriptions[p]);
    } else {
        if (const uint32_t hw = IdentifyChain(eng, numTAPs, descriptions)) return Fail(eng, TapOpFromHw(hw));
    }

    if (const uint32_t hw = RestoreTiming(eng, saved)) return Fail(eng, TapOpFromHw(hw));

    // Set last, once every step has succeeded: TAPOp_OpenConnection answers kErrNotConfigured
    // while this is 0.
    s.readiness.configAccepted = 1;
    return kOk;
}

}  // namespace engine
