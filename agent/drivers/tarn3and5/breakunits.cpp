#include "agent/drivers/tarn3and5/breakunits.h"

#include <strings.h>
#include <cstring>
#include <new>
#include <vector>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;

namespace {

constexpr uint32_t kProcDR_W = pp::tapop::kProcTarnAccessDR_W;
constexpr uint8_t kWriteBit = 0x20;      // bit 37 of the Stopgate chain (bit 5 of its top byte)
constexpr uint32_t kUnitEnable = 0x100;  // control value bit 8
constexpr uint32_t kUnitsOff = 0x20;     // debug control bit 5
constexpr uint32_t kProbeControl = 0xC0;
constexpr uint32_t kRelocationLimit = 0x2000000;
constexpr uint32_t kDriverRecords = 100;
constexpr uint32_t kDriverRecordSize = 513;  // TAP position, version, connected flag, name, options
constexpr uint8_t kExternalChainBits = 40;

Tarn35BreakUnitState* Units(DADDriverState* s) {
    if (!s->breakUnits) s->breakUnits = new (std::nothrow) Tarn35BreakUnitState{};
    return s->breakUnits;
}

// A Stopgate scan of data and top byte (register address and write bit) now.
DriverStatus StopgateWrite(DADDriverState* s, uint32_t data, uint8_t top, uint8_t deselect) {
    return ScanW(s->Scan(), ScanData40{data, top}, 0, s->stopgateLength, 0, deselect);
}

DriverStatus StopgateRead(DADDriverState* s, uint8_t address, uint32_t* data) {
    DriverStatus r = StopgateWrite(s, 0, address, 0);
    if (Failed(r)) return r;
    ScanData40 tdo{};
    if (Failed(r = ScanRW(s->Scan(), ScanData40{0, address}, 0, &tdo, s->stopgateLength, 0, 0))) return r;
    *data = tdo.low;
    return DriverStatus::kOk;
}

// One sequence of TMS and TDI bits (at most 255 clocks), TDO read back when `tdo` is given.
DriverStatus Sequence(DADDriverState* s, uint32_t clocks, bool tdiOnes, bool tmsOnes, uint32_t* tdo, uint8_t deselect) {
    uint32_t tdi[8], tms[8];
    for (int i = 0; i < 8; ++i) {
        tdi[i] = tdiOnes ? 0xFFFFFFFFu : 0;
        tms[i] = tmsOnes ? 0xFFFFFFFFu : 0;
    }
    const uint8_t n = static_cast<uint8_t>(clocks);
    const uint8_t conn = s->common.connectId;
    return Check(s->Scan(), RetryBusy([&] {
                     return tdo ? TAPOp_AnySequence_RW(*s->common.client, conn, n, tdi, tms, tdo, deselect)
                                : TAPOp_AnySequence_W(*s->common.client, conn, n, tdi, tms, deselect);
                 }));
}

bool IsIEU(const uint8_t* rec, uint8_t tapPos) {
    char name[256];
    std::memcpy(name, rec + 3, 255);
    name[255] = '\0';
    return rec[0] == tapPos && rec[2] == 0 && strcasecmp(name, "IEU") == 0;
}

// Defines the one-step write macro (data and top byte from each repetition) on a connection.
DriverStatus DefineUnitWriteMacro(const ScanCtx& c, uint8_t macro, uint8_t bits) {
    return DefineStep(c, macro, kProcDR_W, kDrW_TdiLowHighFromRun, DrW(ScanData40{}, 0, bits, 0, kAllOnes, 0));
}

DriverStatus Entry(const ScanCtx& c, uint32_t value, uint8_t top) {
    DriverStatus r = AppendU32(c, value);
    return Failed(r) ? r : AppendU8(c, top);
}

// Reads the identification word of an external unit on chain 10 or 11 of the core's TAP:
// true with count and version when the unit answers.
DriverStatus IdentifyExternal(DADDriverState* s, uint8_t chain, bool* found, uint32_t* count, uint32_t* version) {
    *found = false;
    uint32_t length = 0;
    DriverStatus r = Tarn35_MeasureScanChainLength(s, chain, &length);
    if (Failed(r)) return r;
    if (length != kExternalChainBits) return DriverStatus::kOk;
    const ScanData40 ident{0, 1};
    if (Failed(r = ScanW(s->Scan(), ident, 0, kExternalChainBits, 0, 0))) return r;
    ScanData40 tdo{};
    if (Failed(r = ScanRW(s->Scan(), ident, 0, &tdo, kExternalChainBits, 0, 0))) return r;
    if (((tdo.low >> 5) & 0xF) != 0xA) return DriverStatus::kOk;
    *found = true;
    *count = tdo.low & 0x1F;
    *version = (tdo.low >> 9) & 0xF;
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus Tarn35_MeasureDRPathLength(DADDriverState* s, uint32_t* length) {
    uint32_t tdo[8] = {};
    DriverStatus r = Sequence(s, 2, false, false, nullptr, 0);
    if (!Failed(r)) r = Sequence(s, 255, true, false, nullptr, 0);
    if (!Failed(r)) r = Sequence(s, 255, false, false, tdo, 0);
    if (!Failed(r)) r = Sequence(s, 3, false, true, nullptr, 1);
    if (Failed(r)) return r;
    uint32_t full = 0;
    while (full < 8 && tdo[full] == 0xFFFFFFFFu) ++full;
    uint32_t ones = full < 8 ? static_cast<uint32_t>(__builtin_popcount(tdo[full])) : 0;
    *length = 32 * full + ones + 1;
    return DriverStatus::kOk;
}

DriverStatus Tarn35_GetTAPCount(DADDriverState* s, uint32_t* count) {
    uint32_t model[4] = {};
    const uint8_t conn = s->common.connectId;
    DriverStatus r =
        Check(s->Scan(), RetryBusy([&] { return TAPOp_GetModelDetails(*s->common.client, conn, model, 0); }));
    if (Failed(r)) return r;
    if (model[1] & 0xFF) {
        *count = model[1] & 0xFF;
        return DriverStatus::kOk;
    }
    if (Failed(r = Check(s->Scan(),
                         RetryBusy([&] { return TarnTAP_AccessIR_nClks(*s->common.client, conn, 0xFFFF, 0, 0, 0); }))))
        return r;
    if (Failed(r = Tarn35_MeasureDRPathLength(s, count))) return r;
    return Check(s->Scan(),
                 RetryBusy([&] { return TarnTAP_AccessIR_nClks(*s->common.client, conn, 0xFFFC, 0, 0, 1); }));
}

DriverStatus Tarn35_MeasureSelectedChainLength(DADDriverState* s, uint32_t* length) {
    uint32_t path = 0, taps = 0;
    DriverStatus r = Tarn35_MeasureDRPathLength(s, &path);
    if (!Failed(r)) r = Tarn35_GetTAPCount(s, &taps);
    if (Failed(r)) return r;
    *length = path + 1 - taps;
    return DriverStatus::kOk;
}

DriverStatus Tarn35_MeasureScanChainLength(DADDriverState* s, uint8_t chain, uint32_t* length) {
    DriverStatus r = SCSelect_SelectNumberedScanChain(s->common.scselect, chain, 0);
    if (Failed(r)) return r;
    return Tarn35_MeasureSelectedChainLength(s, length);
}

DriverStatus Tarn35_ProbeDebugExtension(DADDriverState* s, uint32_t* present) {
    *present = 0;
    DriverStatus r = SCSelect_SelectNumberedScanChain(s->common.scselect, 10, 0);
    if (Failed(r)) return r;
    const bool tarn3 = s->family == '7';
    const uint8_t conn = s->common.connectId;
    if (Failed(r = Check(s->Scan(), RetryBusy([&] {
                             return TarnTAP_AccessIR_nClks(*s->common.client, conn, tarn3 ? 11 : 10, 0, 0, 0);
                         }))))
        return r;
    uint32_t length = 0;
    if (Failed(r = Tarn35_MeasureSelectedChainLength(s, &length))) return r;
    if (tarn3 && length == 5) {
        if (Failed(r = ScanW(s->Scan(), ScanData40{0x10, 0}, 0, 5, 0, 0))) return r;
        *present = 1;
    } else if (s->family == '9' && length == 16) {
        if (Failed(r = ScanW(s->Scan(), ScanData40{0x200, 0}, 0, 16, 0, 0))) return r;
        *present = 1;
    }
    return SCSelect_SelectNumberedScanChain(s->common.scselect, 2, 0);
}

namespace {

// The scan values of the external unit's connection, from the driver image.
struct ExternalScan {
    uint8_t irLength = 0;
    uint8_t drLength = 0;  // of the scan-chain select register
    uint32_t selectIR = 0;
    uint32_t intest = 0;
};

ExternalScan ReadExternalScan(const ppd::ProcDesc& pd) {
    ExternalScan x;
    ppd::ScanChainSet scs = pd.ScanChains();
    ppd::CoreMap map = pd.Map();
    if (scs && map) {
        x.intest = map.Intest().MaskWord(0);
        x.irLength = static_cast<uint8_t>(scs.IrLength() & 0xFF);
        x.drLength = static_cast<uint8_t>(scs.SelectRegisterLength() & 0xFF);
        x.selectIR = map.ScanSelect().MaskWord(0);
    }
    return x;
}

// The core's own units (at most two) that answer a written control value, counted until the
// first that does not.
uint32_t CountCoreUnits(DADDriverHandle h, DADDriverState* s) {
    uint32_t b = 0;
    for (uint32_t unit = 0; unit < 2; ++unit) {
        const uint8_t address = static_cast<uint8_t>(12 + 8 * unit);
        uint32_t back = 0;
        if (Failed(StopgateWrite(s, kProbeControl, address | kWriteBit, 0)) ||
            Failed(StopgateRead(s, address, &back)) || (back & 0x1FF) != kProbeControl) {
            DAD_SetLastError(h, DriverStatus::kOk);
            break;
        }
        ++b;
    }
    return b;
}

// The configured chip is a Tarn318 (whose process ID relocates low addresses).
bool ConfiguredChipIsTarn318(const DriverServices& services) {
    char name[256] = "";
    char type = ' ';
    return Tarn35_GetConfiguredDriver(services, name, sizeof name, &type) == 0 && strcasecmp(name, "Tarn318") == 0;
}

// The server has a driver for the external unit at this TAP position.
bool IeuUsable(const DADDriverState* s) {
    std::vector<uint8_t> records(kDriverRecords * kDriverRecordSize);
    int count = static_cast<int>(kDriverRecords);
    uint32_t version = 0;
    if (RetryBusy([&] { return TAPOp_GetDriverDetails(*s->common.client, records.data(), &count, &version); }) !=
        pp::tapop::kOk)
        return false;
    bool usable = false;
    for (int i = 0; i < count && i < static_cast<int>(kDriverRecords); ++i)
        if (IsIEU(&records[i * kDriverRecordSize], s->tapPos)) usable = true;
    return usable;
}

// The external unit found on scan chain 10 or 11.
struct ExternalUnit {
    bool found = false;
    uint32_t count = 0;
    uint32_t version = 0;
    uint32_t chain = 0;
};

// The probe's scans end with the chain still selected for the core's connection: it is let go,
// or the unit's own connection, opened next, would find the chain taken for as long as the core's
// connection says nothing.
DriverStatus ReleaseChain(DADDriverState* s) {
    uint32_t common[4] = {};
    const uint8_t conn = s->common.connectId;
    return Check(s->Scan(), RetryBusy([&] { return TAPOp_ReadCommonData(*s->common.client, conn, common, 1); }));
}

DriverStatus FindExternalUnit(DADDriverState* s, ExternalUnit* x) {
    for (uint8_t chain : {uint8_t{10}, uint8_t{11}}) {
        if (const DriverStatus r = IdentifyExternal(s, chain, &x->found, &x->count, &x->version); Failed(r)) return r;
        if (x->found) {
            x->chain = chain;
            break;
        }
    }
    SelectionUnknown(s->Scan());
    return ReleaseChain(s);
}

// Opens the second connection, to the external unit's chain, and leaves INTEST in its
// instruction register with the unit's write macro defined.
DriverStatus OpenExternalConnection(DADDriverState* s, Tarn35BreakUnitState* u, const ExternalScan& x,
                                    uint32_t extChain, uint32_t scanCheck) {
    const uint8_t chains[1] = {static_cast<uint8_t>(extChain)};
    uint8_t second = 0;
    TAPOp_Error e = RetryBusy([&] {
        return TAPOp_OpenConnection(*s->common.client, s->tapPos, &second, 1, chains, 1, x.irLength, x.intest,
                                    x.drLength, x.selectIR, scanCheck ? 1 : 0, "IEU_driver", "IEU");
    });
    if (e != pp::tapop::kOk) return Failure(s->Scan(), e);
    u->secondConnectId = second;
    u->secondOpen = 1;
    if (scanCheck) TAPOp_RPC_AddPulseConnection(*s->common.client, second);
    // The second connection writes from this driver connection's macro blocks.
    ScanCtx c2{second, s->common.scselect, s->common.scrman, nullptr, nullptr, s->common.macro, s->common.client};
    const ScanData40 chainValue{extChain, 0};
    DriverStatus r =
        Check(c2, RetryBusy([&] {
                  return TarnTAP_AccessIR_nClks(*s->common.client, second, static_cast<uint16_t>(x.selectIR), 0, 0, 0);
              }));
    if (Failed(r)) return r;
    if (Failed(r = Check(c2, RetryBusy([&] {
                             return TarnTAP_AccessDR_W(*s->common.client, second, &chainValue, 0, x.drLength, 0,
                                                       nullptr, 0, 0);
                         }))))
        return r;
    // The unit's registers are reached with INTEST in the instruction register; left with the
    // select instruction there, every later write would go to the select register instead.
    if (Failed(r = Check(c2, RetryBusy([&] {
                             return TarnTAP_AccessIR_nClks(*s->common.client, second, static_cast<uint16_t>(x.intest),
                                                           0, 0, 1);
                         }))))
        return r;
    return DefineUnitWriteMacro(c2, tapmacro::kWatchUnitWriteB, kExternalChainBits);
}

}  // namespace

DriverStatus Tarn3and5_GetBreakDetails(DADDriverHandle h, uint8_t probe, uint32_t scanCheck, uint32_t* watchUnits,
                                       uint32_t* breakUnits, uint32_t* firstBreakUnit) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    Tarn35BreakUnitState* u = Units(s);
    if (!u) return Store(s->Scan(), DriverStatus::kOutOfMemory);
    const ExternalScan scan = ReadExternalScan(s->pd());

    // The core's own units answer a written control value.
    DriverStatus r = SCSelect_SelectStopgateScanChain(s->common.scselect);
    if (Failed(r)) return r;
    const uint32_t b = CountCoreUnits(h, s);
    *firstBreakUnit = 0;
    u->processIdRelocates = ConfiguredChipIsTarn318(Tarn35_Services(&s->common)) ? 1 : 0;
    const bool ieuUsable = IeuUsable(s);

    if (probe) {
        uint32_t present = 0;
        if (Failed(r = Tarn35_ProbeDebugExtension(s, &present))) return r;
    }
    ExternalUnit ext;
    if (scan.irLength != 0 && Failed(r = FindExternalUnit(s, &ext))) return r;

    if (Failed(r = DefineUnitWriteMacro(s->Scan(), tapmacro::kWatchUnitWriteA, s->stopgateLength))) return r;
    if (ext.found && ieuUsable && !u->secondOpen &&
        Failed(r = OpenExternalConnection(s, u, scan, ext.chain, scanCheck)))
        return r;
    // Without the second connection no external unit counts.
    if (!u->secondOpen) ext = ExternalUnit{};
    u->externalVersion = ext.version;
    u->externalChain = ext.chain;
    u->externalCount = ext.count;
    u->detailsKnown = 1;
    *watchUnits = b;
    *breakUnits = b + (ext.found ? ext.count : 0);
    return DriverStatus::kOk;
}

namespace {

// The entries of a SetBreaks call: each is one register write (value and top byte) queued in
// the macro value stream; `count` is how many went in.
struct BreakEntries {
    ScanCtx scan;
    uint32_t count = 0;
    DriverStatus Add(uint32_t value, uint8_t top) {
        DriverStatus st = Entry(scan, value, top);
        if (!Failed(st)) ++count;
        return st;
    }
};

// The register values of a core unit record and which of them changed; with a relocating
// process id, a changed id rewrites the address (which takes the id below the relocation limit).
struct CoreUnitWrite {
    uint32_t want[7];
    uint32_t dirty[7];
    CoreUnitWrite(const uint32_t* rec, bool processIdRelocates) {
        for (int k = 0; k < 7; ++k) {
            want[k] = rec[kUnitValue + k];
            dirty[k] = rec[kUnitRegDirty + k];
        }
        if (!processIdRelocates) return;
        if (dirty[6]) dirty[0] = 1;
        if (want[0] < kRelocationLimit) want[0] |= want[6];
    }
    bool OthersDirty() const { return dirty[0] || dirty[1] || dirty[2] || dirty[3] || dirty[5]; }
};

// Queues the writes of one core unit (registers 8 + 8 * unit on): on a version-3 Debugcell the
// unit is switched off (or given its new disabled control) before its other registers change;
// the control register always goes last.
DriverStatus QueueCoreUnit(BreakEntries& e, uint32_t unit, CoreUnitWrite w, uint32_t version) {
    const uint8_t base = static_cast<uint8_t>(8 + 8 * unit);
    auto top = [base](uint32_t k) { return static_cast<uint8_t>((base + k) | kWriteBit); };
    DriverStatus r;
    if (version == 3 && w.OthersDirty()) {
        const bool disabling = w.dirty[4] && !(w.want[4] & kUnitEnable);
        if (Failed(r = e.Add(disabling ? w.want[4] : 0, top(4)))) return r;
        w.dirty[4] = disabling ? 0 : 1;
    }
    for (uint32_t k : {0u, 1u, 2u, 3u, 5u})
        if (w.dirty[k] && Failed(r = e.Add(w.want[k], top(k)))) return r;
    return w.dirty[4] ? e.Add(w.want[4], top(4)) : DriverStatus::kOk;
}

// Runs the queued core-unit writes; from Debugcell version 4 the units are off around them
// (the reserved first entry and a closing one put the debug control back).
DriverStatus WriteCoreUnits(DADDriverState* s, uint32_t entries, uint32_t version) {
    DriverStatus r;
    if (Failed(r = SCSelect_SelectStopgateScanChain(s->common.scselect))) return r;
    uint32_t repetitions = entries;
    if (version >= 4) {
        uint32_t control = 0;
        if (Failed(r = StopgateRead(s, 0, &control))) return r;
        const uint32_t off = control | kUnitsOff;
        pp::tapop::MacroValueStream& values = s->macroBlocks.values;
        for (int i = 0; i < 4; ++i) values.Values[i] = static_cast<uint8_t>(off >> (8 * i));
        values.Values[4] = kWriteBit;
        if (Failed(r = Entry(s->Scan(), control, kWriteBit))) return r;
        repetitions += 2;
    }
    return RunMacro(s->Scan(), tapmacro::kWatchUnitWriteA, repetitions, 1);
}

// The external unit's units follow the core's: unit B is its first (number 1).
DriverStatus WriteExternalUnits(DADDriverState* s, const Tarn35BreakUnitState* u, uint32_t watchUnits,
                                uint32_t breakUnits, const uint32_t* records) {
    s->macroBlocks.values.Reset();
    BreakEntries e{s->Scan()};
    DriverStatus r;
    for (uint32_t unit = watchUnits; unit < breakUnits && unit < kUnitRecords; ++unit) {
        const uint32_t* rec = records + unit * kUnitRecordWords;
        if (!rec[kUnitDirty]) continue;
        const uint8_t number = static_cast<uint8_t>(unit - watchUnits + 1);
        const std::pair<uint32_t, uint8_t> regs[3] = {{0, 0}, {4, 2}, {5, 3}};
        for (auto [k, sel] : regs)
            if (rec[kUnitRegDirty + k] &&
                Failed(r = e.Add(rec[kUnitValue + k], static_cast<uint8_t>(0x80 | (number << 2) | sel))))
                return r;
    }
    if (!e.count) return DriverStatus::kOk;
    ScanCtx c2{u->secondConnectId, s->common.scselect, s->common.scrman, nullptr, nullptr,
               s->common.macro,    s->common.client};
    return RunMacro(c2, tapmacro::kWatchUnitWriteB, e.count, 1);
}

}  // namespace

DriverStatus Tarn3and5_SetBreaks(DADDriverHandle h, uint32_t watchUnits, uint32_t breakUnits, uint32_t,
                                 const uint32_t* records) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    Tarn35BreakUnitState* u = Units(s);
    if (!u) return Store(s->Scan(), DriverStatus::kOutOfMemory);
    const uint32_t version = s->common.debugcellVersion;
    s->macroBlocks.values.Reset();
    DriverStatus r;
    if (version >= 4 && Failed(r = Entry(s->Scan(), 0, 0))) return r;  // reserved for "units off"

    // The core's own units are the first B (at most two); the records after them belong to
    // the external unit.
    BreakEntries e{s->Scan()};
    const uint32_t coreUnits = watchUnits < 2 ? watchUnits : 2;
    for (uint32_t unit = 0; unit < coreUnits; ++unit) {
        const uint32_t* rec = records + unit * kUnitRecordWords;
        if (rec[kUnitDirty] &&
            Failed(r = QueueCoreUnit(e, unit, CoreUnitWrite(rec, u->processIdRelocates != 0), version)))
            return r;
    }
    if (e.count && Failed(r = WriteCoreUnits(s, e.count, version))) return r;
    if (u->secondOpen && breakUnits > watchUnits) return WriteExternalUnits(s, u, watchUnits, breakUnits, records);
    return DriverStatus::kOk;
}

DriverStatus Tarn3and5_BPHALFinalise(DADDriverHandle h) {
    DADDriverState* s = State(h);
    Tarn35BreakUnitState* u = s ? s->breakUnits : nullptr;
    if (!u || !u->secondOpen) return DriverStatus::kOk;
    const uint8_t second = u->secondConnectId;
    TAPOp_RPC_RemovePulseConnection(*s->common.client, second);
    TAPOp_Error e = RetryBusy([&] { return TAPOp_CloseConnection(*s->common.client, second); });
    u->secondOpen = 0;
    return DriverStatusFromTapOp(e);
}

DriverStatus Tarn3and5_DbgShowBreaks(DADDriverHandle) { return DriverStatus::kOk; }

void Tarn35_ReleaseBreakUnits(DADDriverState* s) {
    if (!s || !s->breakUnits) return;
    Tarn3and5_BPHALFinalise(DADDriverHandle{&s->common});
    delete s->breakUnits;
    s->breakUnits = nullptr;
}
