// The Marlin's built-in description, the connection record's set-up and close, scan-chain
// selection, coprocessor bus cycles, debug registers and the TAP macros 24 to 33.
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_common.h"
#include "agent/tapclient/tapop_client.h"

using namespace mrl;

// ---- The built-in description ----

namespace {

// Builds and sends the scans the rest of the driver rests on. A cycle kind and a word become a
// 40-bit image for chain 5, a register number and value a 36-bit image for chain 7, and both go
// out through TAP calls that are retried while busy. Set-up has a fixed order: open the
// connection, define the macros, then bring the Marlin to debug state, which already runs those
// macros. The record remembers the selected chain to save repeated selections, so bus cycles must
// follow a selection of chain 5, which a debug register access replaces with chain 7.
constexpr uint8_t kChainNumbers[4] = {7, 9, 5, 6};

// The number after the name is the width and the last one the first bit: data takes bits 0 to 29,
// the register number 30 to 34 and WNR bit 35, which makes 36 bits.
constexpr MrlField kChain7Fields[] = {
    {0, "MARLIN WNR", 1, 0, 35},
    {0, "MARLIN Reg", 5, 2, 30},
    {0, "MARLIN Data", 30, 2, 0},
};
constexpr MrlField kChain9Fields[] = {
    {0, "MARLIN Index", 5, 0, 24},
    {0, "MARLIN Valid", 1, 1, 28},
    {0, "MARLIN Data", 28, 1, 0},
};
constexpr MrlField kChain5Fields[] = {
    {0, "MARLIN BENDIAN", 1, 2, 7}, {0, "MARLIN CPAIN", 1, 2, 6}, {0, "MARLIN CPBIN", 1, 2, 5},
    {0, "MARLIN nCPI", 1, 2, 4},    {0, "MARLIN nOPC", 1, 2, 3},  {0, "MARLIN nTRANS", 1, 2, 2},
    {0, "MARLIN nWAIT", 1, 2, 1},   {0, "MARLIN TBIT", 1, 2, 0},  {0, "MARLIN Data", 32, 2, 8},
};
// Field positions in the records above.
enum Chain7Field { kWnr = 0, kReg = 1, kDebugData = 2 };
// These are positions in kChain5Fields, not bit numbers: kBendian is entry 0 but bit 7. If the
// table is reordered without this list, BusImage drives the wrong signals.
enum Chain5Field { kBendian = 0, kCpain, kCpbin, kNcpi, kNopc, kNtrans, kNwait, kTbit, kBusData };
// Indexes MRLTap_chains, not chain numbers: chain 5 is entry 2. kChainNumbers lists the chains in
// the same order, 7, 9, 5, 6.
enum ChainIndex { kChain7 = 0, kChain9 = 1, kChain5 = 2, kChain6 = 3 };

constexpr uint32_t kDebugChain = 7, kBusChain = 5;
// These repeat the lengths that MRLTap_chains gives for chains 7 and 5, and must change together
// with them.
constexpr uint8_t kDebugChainBits = 36, kBusChainBits = 40;

}  // namespace

const MrlChain MRLTap_chains[4] = {
    {0, "MARLIN MRLDad Scan Chain (7)", 36, 3, kChain7Fields},
    {0, "MARLIN Cache Scan Chain (9)", 29, 3, kChain9Fields},
    {0, "MARLIN CoProcessor Data Scan Chain (5)", 40, 9, kChain5Fields},
    {0, "MARLIN Scan Chain 6", 0, 0, nullptr},
};

const MrlScanDescription MARLIN_scanDescription = {0, 4, 0, 0, 4, 0, kChainNumbers, MRLTap_chains};
const MrlProcDesc MARLIN_procdesc = {&MARLIN_scanDescription, 1, 0xE1A00000};
const MrlDriverImage DAD_Builtin_MARLIN_Config = {
    0x01234567, 0, 0, "MARLIN", 16, 2, 0, 'P', 0, &MARLIN_procdesc,
};

// MRL_AccessIR and the set-up index this table with kMrlScanN and kMrlIntest, so the order matters
// as much as the codes.
const MrlInstruction MRL_IRInstructions[5] = {
    {2, "SCAN_N"}, {0xC, "INTEST"}, {0xE, "IDCODE"}, {0xF, "BYPASS"}, {4, "RESTART"},
};

// ---- Services ----

namespace {
const char* ConnectionName(const DriverServices* services) {
    // Null services, an unset callback and a null name all end in the default name.
    const DriverAgentServices* svc = services != nullptr ? &services->agent : nullptr;
    const char* n = svc != nullptr && svc->getConfiguredConnectionName ? svc->getConfiguredConnectionName() : nullptr;
    return n != nullptr ? n : "Polyprobe";
}

void SetField(const MrlField& f, uint32_t value, uint64_t* image) {
    // Bits are cleared as well as set, so a field can be rewritten in place, and value bits beyond
    // the width are dropped. Register 21, binary 10101, sets bits 30, 32 and 34 of a chain 7
    // image.
    for (uint32_t b = 0; b < f.width; ++b) {
        const uint64_t bit = uint64_t{1} << (f.firstBit + b);
        *image = ((value >> b) & 1) != 0 ? (*image | bit) : (*image & ~bit);
    }
}

uint32_t GetField(const MrlField& f, uint64_t image) {
    // The mask is built in 64 bits because the bus data field is 32 wide, and shifting a 32-bit
    // one by 32 is undefined.
    return static_cast<uint32_t>((image >> f.firstBit) & ((uint64_t{1} << f.width) - 1));
}

// Bits 32 to 39 go to high. The register field of chain 7 is therefore split, with two bits in low
// and three in high.
ScanData40 ToScan(uint64_t v) { return ScanData40{static_cast<uint32_t>(v), static_cast<uint8_t>(v >> 32)}; }
uint64_t FromScan(const ScanData40& s) { return s.low | (uint64_t{s.high} << 32); }

const MrlChain& ChainOf(const MrlConnection* r, int index) {
    // A record without a description falls back to the built-in one. index is a ChainIndex.
    return (r->scan != nullptr ? r->scan->chains : MRLTap_chains)[index];
}

uint64_t BusImage(const MrlChain& chain, uint8_t bendian, uint8_t nCPI, uint8_t nOPC, uint32_t word) {
    uint64_t image = 0;
    const MrlField* f = chain.fields;
    // The fixed levels give 0x66 in the low byte; nCPI adds 0x10 and nOPC 0x08. An F cycle of
    // 0xEE000800 is thus 0xEE00080076, and a D cycle of 0x44 is 0x447E.
    SetField(f[kCpain], 1, &image);
    SetField(f[kCpbin], 1, &image);
    SetField(f[kNtrans], 1, &image);
    SetField(f[kNwait], 1, &image);
    SetField(f[kTbit], 0, &image);
    SetField(f[kBendian], bendian, &image);
    SetField(f[kNopc], nOPC, &image);
    SetField(f[kNcpi], nCPI, &image);
    SetField(f[kBusData], word, &image);
    return image;
}

}  // namespace

namespace mrl {

void Abandon(pp::tapclient::TAPOpClient& client, uint8_t connectId) {
    // Serves the error paths: the call is made once, without a retry, and its result is dropped so
    // that the caller still reports the first failure.
    uint32_t block[4] = {};
    TAPOp_ReadCommonData(client, connectId, block, 1);
}

DriverStatus RunMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macro,
                      const std::vector<uint8_t>& block) {
    // No chain is selected here, so cycle macros need chain 5 current beforehand. A macro without
    // run-block steps gets a null pointer and length 0.
    const void* bytes = block.empty() ? nullptr : block.data();
    const auto length = static_cast<uint32_t>(block.size());
    uint32_t line = 0, loop = 0, size = 0;
    return DriverStatusFromTapOp(RetryBusy(
        [&] { return TAPOp_RunMacro(client, connectId, macro, bytes, length, &line, &loop, nullptr, &size, 1, 1); }));
}

void AppendImage(std::vector<uint8_t>& block, const ScanData40& image) {
    // The low byte goes first whatever the host's byte order: 0xEE00080076 becomes 76 00 08 00 EE.
    // The run-block steps of the cycle macros expect exactly these five bytes per image.
    for (int b = 0; b < 4; ++b) block.push_back(static_cast<uint8_t>(image.low >> (8 * b)));
    block.push_back(image.high);
}

DriverStatus Cycle(MrlConnection* r, MrlCycle kind, uint32_t word, uint8_t deselect) {
    const ScanData40 image = MRL_CycleImage(kind, word);
    // Chain 5 must already be selected; this is not checked. A bus cycle takes one clock after the
    // scan, whereas debug register scans pass 0.
    const DriverStatus st = MRL_ScanWrite(*r->client, r->connectId, kBusChainBits, image, 1, deselect);
    if (Failed(st)) Abandon(*r->client, r->connectId);
    return st;
}

DriverStatus Capture(MrlConnection* r, uint32_t* out, uint8_t deselect) {
    uint32_t discard = 0;
    // Drives a zero word with the levels of a D cycle and reads the bus back. With a null out the
    // scan still takes place, which is how callers step over words they do not keep.
    const DriverStatus st = MRL_CaptureCoprocessorCycle(r, 0, 1, 1, 0, out != nullptr ? out : &discard, 1, deselect);
    if (Failed(st)) Abandon(*r->client, r->connectId);
    return st;
}

DriverStatus Select5(MrlConnection* r) { return MRL_SelectScanChain(r, kBusChain, 1); }

}  // namespace mrl

// ---- Scan access ----

ScanData40 MRL_CycleImage(MrlCycle kind, uint32_t word) {
    // F has nCPI high and nOPC low, X has both low, D both high, and E nCPI low with nOPC high.
    // There is no record here, so the layout is that of the built-in chain 5, even if the
    // connection carries another description.
    const uint8_t nCPI = (kind == MrlCycle::F || kind == MrlCycle::D) ? 1 : 0;
    const uint8_t nOPC = (kind == MrlCycle::D || kind == MrlCycle::E) ? 1 : 0;
    return ToScan(BusImage(MRLTap_chains[kChain5], 0, nCPI, nOPC, word));
}

DriverStatus MRL_CheckScanChainSelection(const MrlConnection* r, int32_t chain) {
    return r->selectedChain == chain ? DriverStatus::kOk : DriverStatus::kInvalidScanChain;
}

DriverStatus MRL_AccessIR(pp::tapclient::TAPOpClient& client, uint8_t connectId, int instruction, uint8_t deselect) {
    const uint16_t code = MRL_IRInstructions[instruction].code;
    return DriverStatusFromTapOp(
        RetryBusy([&] { return TarnTAP_AccessIR_nClks(client, connectId, code, 0, 0, deselect); }));
}

DriverStatus MRL_ScanWrite(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t length,
                           const ScanData40& value, uint8_t clocks, uint8_t deselect) {
    return DriverStatusFromTapOp(RetryBusy(
        [&] { return TarnTAP_AccessDR_W(client, connectId, &value, 0, length, 0, nullptr, clocks, deselect); }));
}

DriverStatus MRL_ScanReadWrite(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t length,
                               const ScanData40& value, ScanData40* captured, uint8_t clocks, uint8_t deselect) {
    return DriverStatusFromTapOp(RetryBusy([&] {
        return TarnTAP_AccessDR_RW(client, connectId, &value, 0, captured, 0, length, 0, nullptr, 0, clocks, deselect);
    }));
}

DriverStatus MRL_SelectScanChain(MrlConnection* r, int32_t chain, uint8_t deselect) {
    // When the chain is already current nothing is sent, and deselect has no effect.
    if (r->selectedChain == chain) return DriverStatus::kOk;
    DriverStatus st = DriverStatus::kOk;
    // Both branches do the same work: SCAN_N, a 4-bit write of the chain number, then INTEST. The
    // direct one needs no macros and so also works on a connection where none have been defined.
    if (r->directSelection != 0) {
        st = MRL_AccessIR(*r->client, r->connectId, kMrlScanN, 0);
        if (!Failed(st))
            st = MRL_ScanWrite(*r->client, r->connectId, 4, ScanData40{static_cast<uint32_t>(chain), 0}, 0, 0);
        if (!Failed(st)) st = MRL_AccessIR(*r->client, r->connectId, kMrlIntest, deselect);
        if (Failed(st)) {
            Abandon(*r->client, r->connectId);
            return st;
        }
    } else {
        const auto number = static_cast<uint32_t>(chain);
        // The number travels as one 32-bit parameter, low byte first, of which the macro scans 4
        // bits.
        const uint8_t block[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
        uint32_t line = 0, loop = 0, size = 0;
        st = DriverStatusFromTapOp(RetryBusy([&] {
            return TAPOp_RunMacro(*r->client, r->connectId, tapmacro::kMarlinSelectChain, block, sizeof block, &line,
                                  &loop, nullptr, &size, 1, deselect);
        }));
        if (Failed(st)) return st;
    }
    // Recorded only after success, so a failed selection is tried again by the next call for that
    // chain.
    r->selectedChain = chain;
    return DriverStatus::kOk;
}

DriverStatus MRL_PackCoprocessorCycle(const MrlConnection* r, uint8_t bendian, uint8_t nCPI, uint8_t nOPC,
                                      uint32_t word, ScanData40* out) {
    *out = ToScan(BusImage(ChainOf(r, kChain5), bendian, nCPI, nOPC, word));
    return DriverStatus::kOk;
}

// Unlike Cycle, this leaves the levels and clocks to the caller, uses the record's own layout and
// does not call Abandon on failure.
DriverStatus MRL_DriveCoprocessorCycle(MrlConnection* r, uint8_t bendian, uint8_t nCPI, uint8_t nOPC, uint32_t word,
                                       uint8_t clocks, uint8_t deselect) {
    ScanData40 image{};
    MRL_PackCoprocessorCycle(r, bendian, nCPI, nOPC, word, &image);
    return MRL_ScanWrite(*r->client, r->connectId, kBusChainBits, image, clocks, deselect);
}

DriverStatus MRL_CaptureCoprocessorCycle(MrlConnection* r, uint8_t bendian, uint8_t nCPI, uint8_t nOPC, uint32_t word,
                                         uint32_t* out, uint8_t clocks, uint8_t deselect) {
    ScanData40 image{}, captured{};
    MRL_PackCoprocessorCycle(r, bendian, nCPI, nOPC, word, &image);
    // The output is filled before the status is looked at, so callers must check the status before
    // using the value.
    const DriverStatus st =
        MRL_ScanReadWrite(*r->client, r->connectId, kBusChainBits, image, &captured, clocks, deselect);
    *out = GetField(ChainOf(r, kChain5).fields[kBusData], FromScan(captured));
    return st;
}

DriverStatus MRL_ReadDADMrlReg(MrlConnection* r, uint32_t reg, uint32_t* out, uint8_t deselect) {
    *out = 0;
    DriverStatus st = MRL_SelectScanChain(r, kDebugChain, deselect);
    if (Failed(st)) return st;
    const MrlField* f = ChainOf(r, kChain7).fields;
    uint64_t image = 0;
    SetField(f[kReg], reg, &image);
    SetField(f[kWnr], 0, &image);
    ScanData40 captured{};
    // The same read request is scanned three times. The first pass only sends the register number,
    // the second's capture is overwritten, and the third's is the result. The caller's deselect
    // goes to the last pass alone, so the three stay together.
    st = MRL_ScanWrite(*r->client, r->connectId, kDebugChainBits, ToScan(image), 0, 0);
    if (!Failed(st)) st = MRL_ScanReadWrite(*r->client, r->connectId, kDebugChainBits, ToScan(image), &captured, 0, 0);
    if (!Failed(st))
        st = MRL_ScanReadWrite(*r->client, r->connectId, kDebugChainBits, ToScan(image), &captured, 0, deselect);
    if (Failed(st)) {
        Abandon(*r->client, r->connectId);
        return st;
    }
    *out = GetField(f[kDebugData], FromScan(captured));
    return DriverStatus::kOk;
}

DriverStatus MRL_WriteDADMrlReg(MrlConnection* r, uint32_t reg, uint32_t value, uint8_t deselect) {
    // Leaves chain 7 selected, so chain 5 must be selected again before the next bus cycle.
    DriverStatus st = MRL_SelectScanChain(r, kDebugChain, deselect);
    if (Failed(st)) return st;
    const MrlField* f = ChainOf(r, kChain7).fields;
    uint64_t image = 0;
    SetField(f[kReg], reg, &image);
    SetField(f[kWnr], 1, &image);
    // The field is 30 bits wide, so bits 30 and 31 of value are lost. Writing 3 to register 0
    // gives low 3 and high 8, the 8 being WNR at bit 35.
    SetField(f[kDebugData], value, &image);
    st = MRL_ScanWrite(*r->client, r->connectId, kDebugChainBits, ToScan(image), 0, deselect);
    if (Failed(st)) Abandon(*r->client, r->connectId);
    return st;
}

DriverStatus MRL_Release(pp::tapclient::TAPOpClient& client, uint8_t connectId) {
    // Servers before version 37 get a clock call with 0 clocks instead. The block that is read is
    // dropped; what counts is the status.
    if (ServerVersion(client) >= 37) {
        uint32_t block[4] = {};
        return DriverStatusFromTapOp(RetryBusy([&] { return TAPOp_ReadCommonData(client, connectId, block, 1); }));
    }
    return DriverStatusFromTapOp(RetryBusy([&] { return TarnTAP_ClockTarn(client, connectId, 0, 1); }));
}

// ---- Macros ----

namespace {

using pp::tapop::kProcTarnAccessDR_W;

// Bit n of these masks fixes parameter n + 1 when the macro is defined, and a clear bit leaves it
// to the run block. 0xFC leaves both image words open, 5 bytes per run; 0xFE leaves just the low
// word, 4 bytes.
constexpr uint32_t kAllEight = 0xFF;       // ":12345678"
constexpr uint32_t kTdiFromRun = 0xFC;     // ":345678"
constexpr uint32_t kTdiLowFromRun = 0xFE;  // ":2345678"

// Adds one step to the macro, so the order of these calls is the order in which the steps run.
DriverStatus Define(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macro, uint32_t procedure,
                    uint32_t fixedMask, const uint32_t* values, uint8_t nTimes) {
    char descriptor[50];
    if (!pp::tapop::FormatMacroStepDescriptor(procedure, fixedMask, descriptor)) return DriverStatus::kUnsupported;
    pp::tapop::MacroParamBlock block;
    if (pp::tapop::MakeParamBlock(procedure, fixedMask, values, &block) != pp::tapop::kOk)
        return DriverStatus::kMacroSpaceFull;
    return DriverStatusFromTapOp(RetryBusy(
        [&] { return TAPOp_DefineMacro(client, connectId, macro, descriptor, nTimes, block.bytes, block.size); }));
}

// One step of a cycle macro: a fixed cycle, or (run) one whose image comes from the run block.
struct Step {
    bool run;
    MrlCycle kind;
    uint32_t word;  // N: the NOP word
    uint8_t times;
};
// Since DefineCycle replaces this value, no step can use it as its literal word.
constexpr uint32_t N = 0xFFFFFFFF;  // stands for the record's NOP word in the tables below

Step F(uint32_t w, uint8_t t = 1) { return {false, MrlCycle::F, w, t}; }
Step X(uint32_t w, uint8_t t = 1) { return {false, MrlCycle::X, w, t}; }
Step D(uint32_t w, uint8_t t = 1) { return {false, MrlCycle::D, w, t}; }
// The kind and word are placeholders. The image from the run block takes their place, so the same
// step can carry an F cycle or a D cycle.
Step R(uint8_t t = 1) { return {true, MrlCycle::D, 0, t}; }

DriverStatus DefineCycle(const MrlConnection* r, uint8_t macro, const Step& s) {
    uint32_t values[pp::tapop::kMaxMacroParams] = {};
    const ScanData40 image = MRL_CycleImage(s.kind, s.word == N ? r->nop : s.word);
    // The order follows the arguments of the direct call in MRL_ScanWrite: image, 0, length, 0,
    // all ones where that call passes null, then 1 clock.
    values[0] = image.low, values[1] = image.high, values[2] = 0, values[3] = kBusChainBits, values[4] = 0;
    values[5] = 0xFFFFFFFF, values[6] = 0xFF, values[7] = 1;
    return Define(*r->client, r->connectId, macro, kProcTarnAccessDR_W, s.run ? kTdiFromRun : kAllEight, values,
                  s.times);
}

DriverStatus DefineIr(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macro, uint16_t code) {
    uint32_t values[pp::tapop::kMaxMacroParams] = {code, 0, 0};
    // The procedure used from version 37 on takes a third parameter, 0 here; older servers get the
    // one with two, hence the smaller mask.
    if (ServerVersion(client) >= 37)
        return Define(client, connectId, macro, pp::tapop::kProcTarnAccessIR_nClks, 0x7, values, 1);
    return Define(client, connectId, macro, pp::tapop::kProcTarnAccessIR, 0x3, values, 1);
}

DriverStatus DefineSelectChain(pp::tapclient::TAPOpClient& client, uint8_t connectId) {
    const uint8_t m = tapmacro::kMarlinSelectChain;
    DriverStatus st = DefineIr(client, connectId, m, MRL_IRInstructions[kMrlScanN].code);
    if (Failed(st)) return st;
    // A 4-bit scan with 0 clocks, as in the direct branch of MRL_SelectScanChain, with the chain
    // number left to the run block. It has to sit between the SCAN_N and INTEST steps.
    uint32_t values[pp::tapop::kMaxMacroParams] = {0, 0, 0, 4, 0, 0xFFFFFFFF, 0xFF, 0};
    st = Define(client, connectId, m, kProcTarnAccessDR_W, kTdiLowFromRun, values, 1);
    if (Failed(st)) return st;
    return DefineIr(client, connectId, m, MRL_IRInstructions[kMrlIntest].code);
}

struct CycleMacro {
    uint8_t macro;
    // An initializer_list does not own its elements, so such a record is usable only while the
    // table that built it exists.
    std::initializer_list<Step> steps;
};

}  // namespace

DriverStatus MRL_RegisterMacros(MrlConnection* r) {
    using namespace tapmacro;
    // The first two macros both issue the bank 0 load 0xECF00803 and feed it fixed words: 0, 4, 0
    // for the partial restart and 0, 0x44, 0 for debug entry. That destroys the Marlin's bank 0,
    // which is why the record keeps savedA, savedB and savedC.
    const CycleMacro before[] = {
        {kMarlinPartialRestart, {F(0xEE000800), F(0xECF00803), X(0xEE000820), X(N), D(0), D(4), D(0), X(N)}},
        {kMarlinEnterDebugState, {F(0xEE000800), F(0xECF00803), X(N, 2), D(0), D(0x44), D(0)}},
        {kMarlinFlushICache, {F(0xEE470815), F(N), X(N), D(0x1000)}},
    };
    // The R steps set how many images a caller must pass: 3 for restore and restart, 1 for a bank
    // transfer, 20 for the bank 4 load and 1 for its second load. A count changed here must be
    // changed in the matching RunWithImages call.
    const CycleMacro after[] = {
        {kMarlinRestoreAndRestart, {F(0xECF00803), F(N), X(N), R(2), D(0), F(N), R(), F(N), X(N)}},
        {kMarlinBankTransfer, {R(), F(N), X(N)}},
        {kMarlinRestartControlClear, {F(0xEE410810), F(N), X(N), D(0)}},
        {kMarlinBank4Load, {R(20)}},
        {kMarlinBank4SecondLoad, {F(0xECB15901), F(N), X(N), R()}},
        {kMarlinRestartControlSet, {F(0xEE410810), F(N), X(N), D(0x1000)}},
    };
    for (const CycleMacro& m : before)
        for (const Step& s : m.steps)
            if (DriverStatus st = DefineCycle(r, m.macro, s); Failed(st)) return st;
    // Chain selection needs instruction register steps and a 4-bit scan, which Step cannot
    // describe, so it is defined apart from the tables.
    if (DriverStatus st = DefineSelectChain(*r->client, r->connectId); Failed(st)) return st;
    for (const CycleMacro& m : after)
        for (const Step& s : m.steps)
            if (DriverStatus st = DefineCycle(r, m.macro, s); Failed(st)) return st;
    return DriverStatus::kOk;
}

// ---- Set-up and close ----

namespace {

DriverStatus Open(MrlConnection* r, uint8_t tapPos, const MrlDriverImage* marlin, const ppd::ProcDesc& core,
                  const char* debuggerName) {
    r->scan = marlin->procDesc->scanChains;
    // Must be set before MRL_RegisterMacros, which builds this word into the macro steps for good.
    r->nop = core.Nop();
    uint8_t chains[8] = {};
    // The array holds 8 numbers, so a longer list is cut. The built-in description fills the first
    // 4 places and leaves zeros in the rest.
    const uint32_t count = r->scan->chainCount < 8 ? r->scan->chainCount : 8;
    std::memcpy(chains, r->scan->chainNumbers, count);
    const ppd::ScanChainSet coreChains = core.ScanChains();
    const auto irLength = static_cast<uint8_t>(coreChains.IrLength());
    const auto selectLength = static_cast<uint8_t>(coreChains.SelectRegisterLength());
    return DriverStatusFromTapOp(RetryBusy([&] {
        return TAPOp_OpenConnection(*r->client, tapPos, &r->connectId, static_cast<uint8_t>(count), chains, 1, irLength,
                                    MRL_IRInstructions[kMrlIntest].code, selectLength,
                                    MRL_IRInstructions[kMrlScanN].code, 1, debuggerName, "MARLIN");
    }));
}

// Steps 5.1 to 5.10 of the set-up: the Marlin to debug state with its words saved.
DriverStatus BringToDebugState(MrlConnection* r) {
    const uint32_t nop = r->nop;
    DriverStatus st = Select5(r);
    if (!Failed(st)) st = Cycle(r, MrlCycle::F, nop, 0);
    if (!Failed(st)) st = Cycle(r, MrlCycle::F, nop, 0);
    // Clears the registers of kMrlDebugRegisterMap other than 0, 1 and 3. After a first failure
    // the remaining writes are skipped.
    for (uint32_t reg : {8u, 9u, 12u, 13u, 16u, 17u, 20u, 21u, 2u})
        if (!Failed(st)) st = MRL_WriteDADMrlReg(r, reg, 0, 1);
    // Set ahead of the status check, so both flags have defined values even when set-up fails
    // here.
    r->stopped = 1;
    r->syncStartCancelled = 0;
    if (Failed(st)) return st;
    // The debug register writes moved the selection to chain 7, and the cycles below need chain 5.
    if (Failed(st = Select5(r))) return st;
    const std::pair<MrlCycle, uint32_t> entry[] = {
        {MrlCycle::F, nop},        {MrlCycle::F, nop}, {MrlCycle::F, 0xEE000820},
        {MrlCycle::F, 0xEE1F0810}, {MrlCycle::X, nop}, {MrlCycle::X, nop},
    };
    for (const auto& [kind, word] : entry)
        if (Failed(st = Cycle(r, kind, word, 0))) return st;
    // savedA has to be captured before the partial restart, which loads a status word of its own.
    // The second captured word is dropped.
    if (Failed(st = Capture(r, &r->savedA, 0)) || Failed(st = Capture(r, nullptr, 0))) return st;
    if (Failed(st = MRL_PartialRestart(r))) return st;
    if (Failed(st = Cycle(r, MrlCycle::F, 0xEE100810, 0)) || Failed(st = Cycle(r, MrlCycle::F, nop, 0)) ||
        Failed(st = Cycle(r, MrlCycle::X, nop, 0)))
        return st;
    if (Failed(st = Capture(r, &r->savedB, 0)) || Failed(st = Capture(r, nullptr, 0))) return st;
    if (Failed(st = SaveStopAddress(r))) return st;
    return MRL_EnterDebugState(r);
}

}  // namespace

namespace mrl {

DriverStatus SaveStopAddress(MrlConnection* r) {
    const uint32_t nop = r->nop;
    DriverStatus st = DriverStatus::kOk;
    // The store puts out three words of bank 0. The first becomes savedC; the other two are
    // captured and dropped so that the instruction's data cycles are used up. Chain 5 must be
    // selected on entry.
    if (Failed(st = Cycle(r, MrlCycle::F, 0xEE000800, 0)) || Failed(st = Cycle(r, MrlCycle::F, MRL_STC[0], 0)) ||
        Failed(st = Cycle(r, MrlCycle::X, nop, 0)) || Failed(st = Cycle(r, MrlCycle::X, nop, 0)))
        return st;
    if (Failed(st = Capture(r, &r->savedC, 0)) || Failed(st = Capture(r, nullptr, 0))) return st;
    return Capture(r, nullptr, 1);
}

}  // namespace mrl

DriverStatus MRL_Initialise(MrlConnection** out, pp::tapclient::TAPOpClient& client, uint8_t tapPos,
                            const MrlDriverImage* marlin, const ppd::ProcDesc& core, const DriverServices* services) {
    *out = nullptr;
    const char* name = ConnectionName(services);
    auto* r = new (std::nothrow) MrlConnection;
    if (r == nullptr) return DriverStatus::kOutOfMemory;
    r->client = &client;
    DriverStatus st = Open(r, tapPos, marlin, core, name);
    // There is no connection to close yet, so the record is simply deleted. Later failures go
    // through MRL_Finalise, which closes the connection as well.
    if (Failed(st)) {
        delete r;
        return st;
    }
    st = MRL_RegisterMacros(r);
    // From here on chains are selected by macro, which is why registration has to come first.
    r->directSelection = 0;
    if (!Failed(st)) st = BringToDebugState(r);
    if (Failed(st)) {
        MRL_Finalise(r);  // the record is gone: *out stays null
        return st;
    }
    *out = r;
    return DriverStatus::kOk;
}

DriverStatus MRL_PreInitialiseConnection(MrlConnection* r, pp::tapclient::TAPOpClient& client, uint8_t tapPos,
                                         uint8_t enable, const MrlDriverImage* marlin, const ppd::ProcDesc& core) {
    r->client = &client;
    DriverStatus st = Open(r, tapPos, marlin, core, "Debugger initializing Marlin - ");
    if (Failed(st)) return st;
    // No macros are defined on this short-lived connection, so the chain must be selected by
    // direct scans.
    r->directSelection = 1;
    st = MRL_WriteDADMrlReg(r, 0, enable != 0 ? 3 : 2, 1);
    // Closed whether or not the write worked. The close result is dropped and the write's status
    // returned; the record still belongs to the caller.
    TAPOp_CloseConnection(*r->client, r->connectId);
    return st;
}

DriverStatus MRL_PreInitialise(pp::tapclient::TAPOpClient& client, uint8_t tapPos, uint8_t enable,
                               const MrlDriverImage* marlin, const ppd::ProcDesc& core) {
    auto* r = new (std::nothrow) MrlConnection;
    if (r == nullptr) return DriverStatus::kOutOfMemory;
    const DriverStatus st = MRL_PreInitialiseConnection(r, client, tapPos, enable, marlin, core);
    delete r;
    return st;
}

DriverStatus MRL_Finalise(MrlConnection* r) {
    if (r == nullptr) return DriverStatus::kOk;
    // The result is ignored so that a Marlin that no longer answers cannot stop the close or the
    // delete. The record is gone afterwards whatever status is returned, and that status reports
    // the close alone.
    MRL_WriteDADMrlReg(r, 0, 0, 1);
    const TAPOp_Error e = RetryBusy([&] { return TAPOp_CloseConnection(*r->client, r->connectId); });
    delete r;
    return DriverStatusFromTapOp(e);
}
