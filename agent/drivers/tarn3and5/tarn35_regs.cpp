// Register access of the Tarn3 and Tarn5 generic operations: instructions scanned into the
// data-bus chain, block stores and loads through r0, CPSR and SPSR moves through r1, and the
// 42-word saved core state with its save at debug entry and write-back at restart.
#include <algorithm>
#include <bit>
#include <iterator>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

namespace tarn35 {

namespace {

constexpr uint32_t kProcDR_RW = pp::tapop::kProcTarnAccessDR_RW;

// An empty field list means one value per scan through the plain data field; returning 1 also
// keeps the division in Groups valid.
uint32_t PerScan(uint32_t n) { return n ? n : 1; }

// Rounds up, so a part-filled last scan counts. Seven registers (0x7F00) at three per scan give (7
// + 2) / 3 = 3 scans. Mask bits above 15 are ignored.
uint32_t Groups(uint32_t mask, uint32_t perScan) {
    uint32_t n = static_cast<uint32_t>(std::popcount(mask & 0xFFFF));
    return (n + perScan - 1) / perScan;
}

// Reads pack by array A and writes by array B. The two can differ, so a scan count for one
// direction must not be used for the other.
uint32_t PerCapture(DADDriverState* s) { return PerScan(static_cast<uint32_t>(s->fieldsA.size())); }
uint32_t PerData(DADDriverState* s) { return PerScan(static_cast<uint32_t>(s->fieldsB.size())); }

BusScan Nop(DADDriverState* s) { return BundleScan(s, kBNop); }

// A capture shifts a NOP in while the register values come out, so the core is given no further
// work.
StepParams CaptureParams(DADDriverState* s, uint8_t nclks) {
    BusScan n = Nop(s);
    return DrRW(n.tdi, n.rev, 0, s->dataBusLength, n.offset, n.mask, s->readOffset, nclks);
}

// Only the last capture of a transfer takes its clock count from the description; between captures
// a single clock moves on to the next group.
uint8_t CaptureClocks(DADDriverState* s, bool last) { return last ? ClampClocks(s->pd().NodeArrayA().Word1()) : 1; }

uint8_t DataClocks(DADDriverState* s, bool last) {
    // Widened to 64 bits before the sum, so a large word cannot wrap round before ClampClocks sees
    // it. The subtractions in the macro definitions are widened for the same reason: 0 - 1 stays
    // -1 instead of becoming 4294967295.
    return last ? ClampClocks(int64_t{s->pd().NodeArrayB().Word1()} + 1) : 1;
}

// The data scan carrying group g of the values (register fields of node array B).
BusScan DataGroupScan(DADDriverState* s, const uint32_t* values, uint32_t count, uint32_t g) {
    s->dataWork.Clear();
    const uint32_t per = PerData(s);
    // Stops at the end of the values as well as at the end of the scan. With three fields and
    // seven values, group 2 places only values[6] and leaves its other fields clear.
    for (uint32_t k = 0; k < per && g * per + k < count; ++k) {
        const SCRManField& f = s->fieldsB.empty() ? s->dataField : s->fieldsB[k];
        SetField(s->common.scrman, s->dataWork, f, values[g * per + k], s->dataBusLength);
    }
    return ScanOf(s, s->dataWork, false);
}

// One blank data scan whose bits and clocks are supplied at run time. A single definition
// therefore serves transfers of any length by being run once per group.
DriverStatus DefineMacro10(DADDriverState* s) {
    s->dataWork.Clear();
    return DefineBus(s, tapmacro::kRegisterWriteData, ScanOf(s, s->dataWork, false), 1, kDrW_TdiAndClocksFromRun);
}

// One capture whose clocks are supplied at run time, so the last capture of a transfer can wait
// longer than the others.
DriverStatus DefineMacro11(DADDriverState* s) {
    return DefineStep(s->Scan(), tapmacro::kRegisterReadCapture, kProcDR_RW, kDrRW_TdiAndClocksFromRun,
                      CaptureParams(s, 1));
}

DriverStatus DefineMacro12(DADDriverState* s) {
    // The store of r0 is only a pattern, since the run supplies the real instruction bits. The NOP
    // step after it is fixed and lasts until the first register can be captured.
    DriverStatus r =
        DefineBus(s, tapmacro::kRegisterReadStore, InstructionScan(s, insn::StoreRegs(1)), 1, kDrW_TdiFromRun);
    if (Failed(r)) return r;
    return DefineBus(s, tapmacro::kRegisterReadStore, Nop(s), ClampClocks(int64_t{s->pd().NodeArrayA().Word0()} - 1));
}

DriverStatus DefineMacro13(DADDriverState* s) {
    // Built like macro 12, but with a load as the pattern and with the wait taken from array B,
    // which describes writes.
    DriverStatus r =
        DefineBus(s, tapmacro::kRegisterWriteLoad, InstructionScan(s, insn::LoadRegs(1)), 1, kDrW_TdiFromRun);
    if (Failed(r)) return r;
    return DefineBus(s, tapmacro::kRegisterWriteLoad, Nop(s), ClampClocks(int64_t{s->pd().NodeArrayB().Word0()} - 1));
}

// Takes the state bits out of a CPSR value before it is written. The family driver is told each
// state directly and the bit is cleared from the word. The J state needs both the description flag
// and a family function; without either its bit stays in the value.
uint32_t ApplyFamilyBitsOut(DADDriverState* s, uint32_t v) {
    if (s->pd().HasWren()) {
        s->ftab()->SetWrenState(s->fctx(), (v >> 5) & 1);
        v &= ~kWrenBit;
    }
    if ((s->pd().Flags2() & ppd::kFlags2JState) && s->ftab()->SetJState) {
        s->ftab()->SetJState(s->fctx(), (v >> 24) & 1);
        v &= ~kJBit;
    }
    return v;
}

// The reverse for a value read from the core: each state bit is replaced by what the family driver
// reports, whatever the core returned in that position.
uint32_t ApplyFamilyBitsIn(DADDriverState* s, uint32_t v) {
    if (s->pd().HasWren()) {
        uint32_t w = 0;
        s->ftab()->GetWrenState(s->fctx(), &w);
        v = (v & ~kWrenBit) | (w ? kWrenBit : 0);
    }
    if ((s->pd().Flags2() & ppd::kFlags2JState) && s->ftab()->GetJState) {
        uint32_t j = 0;
        s->ftab()->GetJState(s->fctx(), &j);
        v = (v & ~kJBit) | (j ? kJBit : 0);
    }
    return v;
}

// The order fixes where each mode's registers lie in the result block. SaveRegisters extracts in
// this same order, so the two must be changed together.
const uint32_t kModesRead[] = {mode::kUser, mode::kFiq, mode::kIrq, mode::kUndefined, mode::kAbort, mode::kSupervisor};

}  // namespace

uint32_t CaptureScans(DADDriverState* s, uint32_t mask) { return Groups(mask, PerCapture(s)); }

// Scans the instruction with one clock, then a NOP with enough clocks for it to finish. The
// deselect choice applies only to the second scan, because the two belong together.
DriverStatus ExecuteInstruction(DADDriverState* s, int bundle, uint8_t deselect) {
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = SCSelect_SelectDataBusScanChain(s->common.scselect);
    if (!Failed(r)) r = SendBus(s, BundleScan(s, bundle), 1, 0);
    if (!Failed(r)) r = SendBus(s, Nop(s), ClampClocks(int64_t{s->clocksAfterInstruction} + 1), deselect);
    return r;
}

// Adds the same two scans to a macro. Unlike the direct form it neither checks for debug state nor
// selects the chain, so the macro must begin with its own chain selection.
DriverStatus MacroiseExecuteInstruction(DADDriverState* s, uint8_t macro, int bundle) {
    DriverStatus r = DefineBus(s, macro, BundleScan(s, bundle), 1);
    if (!Failed(r)) r = DefineBus(s, macro, Nop(s), ClampClocks(int64_t{s->clocksAfterInstruction} + 1));
    return r;
}

// Adds a store of the masked registers, the wait for the first one and all the captures. Each run
// leaves five result bytes per capture, which ExtractRegisters must take in the order the reads
// were added.
DriverStatus MacroiseReadRegisters(DADDriverState* s, uint8_t macro, uint32_t mask) {
    DriverStatus r = DefineBus(s, macro, InstructionScan(s, insn::StoreRegs(mask)), 1);
    if (!Failed(r)) r = DefineBus(s, macro, Nop(s), ClampClocks(int64_t{s->pd().NodeArrayA().Word0()} - 1));
    const uint32_t n = CaptureScans(s, mask);
    for (uint32_t i = 0; i < n && !Failed(r); ++i)
        r = DefineStep(s->Scan(), macro, kProcDR_RW, kAllOf10, CaptureParams(s, CaptureClocks(s, i + 1 == n)));
    return r;
}

// Works out once how each register is found in a capture. Afterwards there is one plan per field,
// or a single plan for the data field when array A is empty, which is the count ExtractRegisters
// expects. New fields or a new read offset would need new plans.
void PlanCaptures(DADDriverState* s) {
    s->capturesA.clear();
    if (s->fieldsA.empty()) {
        s->capturesA.push_back(PlanCaptureField(s->common.scrman, s->dataField, s->readOffset));
        return;
    }
    for (const SCRManField& f : s->fieldsA)
        s->capturesA.push_back(PlanCaptureField(s->common.scrman, f, s->readOffset));
}

namespace {

// The four low bytes are little-endian and the fifth supplies bits 32 to 39, so 01 00 00 00 02
// gives 0x200000001.
uint64_t Captured40(const uint8_t* e) { return uint64_t{LE32(e)} | (uint64_t{e[4]} << 32); }

// The fields of node array A as read from each capture, when every one is a shift and mask of it.
const CaptureField* DirectCaptures(DADDriverState* s, uint32_t per) {
    // A differing count means the plans do not match the fields, and the caller then uses the
    // general way.
    if (s->capturesA.size() != per) return nullptr;
    for (const CaptureField& f : s->capturesA)
        if (!f.direct) return nullptr;
    return s->capturesA.data();
}

}  // namespace

// Takes the next registers from the results of the last macro run and moves the cursor past them,
// so successive calls walk through one result block. Values come out in ascending register order,
// without gaps for registers outside the mask.
DriverStatus ExtractRegisters(DADDriverState* s, uint32_t mask, uint32_t* values, uint32_t* cursor) {
    const uint32_t per = PerCapture(s);
    const uint32_t count = static_cast<uint32_t>(std::popcount(mask & 0xFFFF));
    const uint8_t* res = s->macroBlocks.results.Results;
    // Each capture takes five bytes, even when part-filled. Seven registers at two per capture
    // need four captures, so 20 bytes.
    const uint32_t bytes = (count + per - 1) / per * 5;
    // With every capture in the result block and every field a shift and mask of its capture,
    // the values are read straight from the captures.
    const CaptureField* direct = DirectCaptures(s, per);
    // One test covers the complete transfer here, so the loop needs none of its own.
    if (direct && *cursor + bytes <= pp::tapop::kResultsSize) {
        const uint8_t* e = res + *cursor;
        for (uint32_t done = 0; done < count; e += 5) {
            const uint64_t v = Captured40(e);
            // The last capture may hold fewer registers than it has fields.
            const uint32_t take = std::min(per, count - done);
            for (uint32_t k = 0; k < take; ++k) values[done + k] = direct[k].Extract(v);
            done += take;
        }
        *cursor += bytes;
        return DriverStatus::kOk;
    }
    // Otherwise from the chain image the captured bits make at chain bit RDoffset, for the fields
    // that need it.
    const CaptureField* plans = s->capturesA.size() == per ? s->capturesA.data() : nullptr;
    uint32_t done = 0;
    while (done < count) {
        // Tested for each capture, so running out of results can leave the first values filled in
        // and the cursor moved. Callers must not use the values after an error.
        if (*cursor + 5 > pp::tapop::kResultsSize)
            return Store(s->Scan(), DriverStatusFromTapOp(pp::tapop::kErrResultSpace));
        const uint64_t v = Captured40(res + *cursor);
        uint32_t chain[kCaptureChainWords];
        bool placed = false;
        for (uint32_t k = 0; k < per && done < count; ++k, ++done) {
            if (plans && plans[k].direct) {
                values[done] = plans[k].Extract(v);
                continue;
            }
            // The chain image is built at most once per capture, and only when a field needs it.
            if (!placed) {
                std::fill(std::begin(chain), std::end(chain), 0u);
                PlaceBits40(chain, kCaptureChainWords, v, s->readOffset);
                placed = true;
            }
            const SCRManField& f = s->fieldsA.empty() ? s->dataField : s->fieldsA[k];
            values[done] = ExtractField(s->common.scrman, chain, kCaptureChainWords, f);
        }
        *cursor += 5;
    }
    return DriverStatus::kOk;
}

// Adds a load of the masked registers and its data scans. With fixed set, the values become part
// of the macro and must be supplied. Otherwise values is not read and may be null, and each run
// must supply the data through RunWriteRegisters with the same mask and in the same order.
DriverStatus MacroiseWriteRegisters(DADDriverState* s, uint8_t macro, bool fixed, uint32_t mask,
                                    const uint32_t* values) {
    DriverStatus r = DefineBus(s, macro, InstructionScan(s, insn::LoadRegs(mask)), 1);
    if (!Failed(r)) r = DefineBus(s, macro, Nop(s), ClampClocks(int64_t{s->pd().NodeArrayB().Word0()} - 1));
    const uint32_t count = static_cast<uint32_t>(std::popcount(mask & 0xFFFF));
    const uint32_t n = Groups(mask, PerData(s));
    for (uint32_t g = 0; g < n && !Failed(r); ++g) {
        if (fixed) {
            r = DefineBus(s, macro, DataGroupScan(s, values, count, g), DataClocks(s, g + 1 == n));
        } else {
            s->dataWork.Clear();
            r = DefineBus(s, macro, ScanOf(s, s->dataWork, false), 1, kDrW_TdiAndClocksFromRun);
        }
    }
    // Bit 15 is the PC, and loading it gets extra NOP clocks before the next instruction may
    // follow.
    if (!Failed(r) && (mask & 0x8000))
        r = DefineBus(s, macro, Nop(s), ClampClocks(int64_t{s->clocksAfterInstruction} - 1));
    return r;
}

// Only queues data for a macro; nothing reaches the core until RunMacro. Clocks are queued with
// the data, so the split into groups must equal the one used when the macro was defined.
DriverStatus RunWriteRegisters(DADDriverState* s, uint32_t mask, const uint32_t* values) {
    const uint32_t count = static_cast<uint32_t>(std::popcount(mask & 0xFFFF));
    const uint32_t n = Groups(mask, PerData(s));
    for (uint32_t g = 0; g < n; ++g) {
        DriverStatus r =
            AppendBusRun(s, DataGroupScan(s, values, count, g), DataClocks(s, g + 1 == n), kDrW_TdiAndClocksFromRun);
        if (Failed(r)) return r;
    }
    return DriverStatus::kOk;
}

// Loads the value into r1 and moves it from there to the CPSR, so r1 is lost. Callers that still
// need r1 must read it first.
DriverStatus WriteCPSR(DADDriverState* s, uint32_t value) {
    DriverStatus r = RequireDebugState(s);
    if (Failed(r)) return r;
    value = ApplyFamilyBitsOut(s, value);
    DADDriverHandle h{&s->common};
    if (Failed(r = Tarn3and5_WriteTarnRegs(h, 0x2, &value))) return r;
    return ExecuteInstruction(s, kBMsrCpsr, 1);
}

// Moves the CPSR into r1 and reads that, so r1 is lost here too. The state bits are merged in only
// after a successful read.
DriverStatus ReadCPSR(DADDriverState* s, uint32_t* value) {
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = ExecuteInstruction(s, kBMrsCpsr, 0);
    DADDriverHandle h{&s->common};
    if (!Failed(r)) r = Tarn3and5_ReadTarnRegs(h, 0x2, value);
    if (!Failed(r)) *value = ApplyFamilyBitsIn(s, *value);
    return r;
}

// A fixed value goes in as given, without the family's state bits being taken out; the callers
// here use it for plain mode values. Values supplied at run time pass through RunWriteCPSR, which
// does take them out.
DriverStatus MacroiseWriteCPSR(DADDriverState* s, uint8_t macro, bool fixed, uint32_t value) {
    DriverStatus r = MacroiseWriteRegisters(s, macro, fixed, 0x2, &value);
    return Failed(r) ? r : MacroiseExecuteInstruction(s, macro, kBMsrCpsr);
}

// The family driver learns the new states at once, while the word itself waits in the queue until
// the macro runs.
DriverStatus RunWriteCPSR(DADDriverState* s, uint32_t value) {
    value = ApplyFamilyBitsOut(s, value);
    return RunWriteRegisters(s, 0x2, &value);
}

// Each run leaves one register read in the results, to be collected by RunReadCPSR at the matching
// place.
DriverStatus MacroiseReadCPSR(DADDriverState* s, uint8_t macro) {
    DriverStatus r = MacroiseExecuteInstruction(s, macro, kBMrsCpsr);
    return Failed(r) ? r : MacroiseReadRegisters(s, macro, 0x2);
}

DriverStatus RunReadCPSR(DADDriverState* s, uint32_t* value, uint32_t* cursor) {
    DriverStatus r = ExtractRegisters(s, 0x2, value, cursor);
    if (!Failed(r)) *value = ApplyFamilyBitsIn(s, *value);
    return r;
}

// Goes through r1 like the CPSR, but the word is written unchanged: the family's state bits
// describe the running core, not a saved status.
DriverStatus WriteSPSR(DADDriverState* s, uint32_t value) {
    DriverStatus r = RequireDebugState(s);
    if (Failed(r)) return r;
    DADDriverHandle h{&s->common};
    if (Failed(r = Tarn3and5_WriteTarnRegs(h, 0x2, &value))) return r;
    return ExecuteInstruction(s, kBMsrSpsr, 1);
}

DriverStatus ReadSPSR(DADDriverState* s, uint32_t* value) {
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = ExecuteInstruction(s, kBMrsSpsr, 1);
    DADDriverHandle h{&s->common};
    if (!Failed(r)) r = Tarn3and5_ReadTarnRegs(h, 0x2, value);
    return r;
}

// The SPSR belongs to the current mode, so the macro must already have switched to the mode that
// is meant.
DriverStatus MacroiseWriteSPSR(DADDriverState* s, uint8_t macro, bool fixed, uint32_t value) {
    DriverStatus r = MacroiseWriteRegisters(s, macro, fixed, 0x2, &value);
    return Failed(r) ? r : MacroiseExecuteInstruction(s, macro, kBMsrSpsr);
}

DriverStatus RunWriteSPSR(DADDriverState* s, uint32_t value) { return RunWriteRegisters(s, 0x2, &value); }

DriverStatus MacroiseReadSPSR(DADDriverState* s, uint8_t macro) {
    DriverStatus r = MacroiseExecuteInstruction(s, macro, kBMrsSpsr);
    return Failed(r) ? r : MacroiseReadRegisters(s, macro, 0x2);
}

DriverStatus RunReadSPSR(DADDriverState* s, uint32_t* value, uint32_t* cursor) {
    return ExtractRegisters(s, 0x2, value, cursor);
}

// Defines the macro that reads the whole core state in one run. r1 to r7 come first, because every
// status move after them overwrites r1. r0 is left out, since the family's entry code has already
// delivered it.
DriverStatus DefineMacro68(DADDriverState* s) {
    const uint8_t m = tapmacro::kSaveCoreState;
    DriverStatus r = SCSelect_MacroiseSelectDataBusScanChain(s->common.scselect, m);
    if (!Failed(r)) r = MacroiseReadRegisters(s, m, 0xFE);
    if (!Failed(r)) r = MacroiseReadCPSR(s, m);
    for (uint32_t md : kModesRead) {
        if (Failed(r)) break;
        r = MacroiseWriteCPSR(s, m, true, md);
        // User and FIQ mode have their own r8 to r14 (0x7F00); the other modes have only their own
        // r13 and r14 (0x6000). User mode has no SPSR to read.
        if (!Failed(r)) r = MacroiseReadRegisters(s, m, (md == mode::kUser || md == mode::kFiq) ? 0x7F00 : 0x6000);
        if (!Failed(r) && md != mode::kUser) r = MacroiseReadSPSR(s, m);
    }
    return r;
}

// Defines the write-back in roughly the reverse order of the save. The banked registers and status
// words go first, because they need r1 as a carrier, and r0 to r7 with the PC go last, so nothing
// overwrites them afterwards. The modes are fixed in the macro and everything else comes from the
// run.
DriverStatus DefineMacro69(DADDriverState* s) {
    const uint8_t m = tapmacro::kWriteBackCoreState;
    DriverStatus r = SCSelect_MacroiseSelectDataBusScanChain(s->common.scselect, m);
    for (uint32_t md : {mode::kSupervisor, mode::kAbort, mode::kUndefined, mode::kIrq, mode::kFiq}) {
        if (Failed(r)) break;
        r = MacroiseWriteCPSR(s, m, true, md);
        if (!Failed(r)) r = MacroiseWriteRegisters(s, m, false, md == mode::kFiq ? 0x7F00 : 0x6000, nullptr);
        // The SPSR is written before the next mode change, while its own mode is current. The 0 is
        // not used, since the value comes from the run.
        if (!Failed(r)) r = MacroiseWriteSPSR(s, m, false, 0);
    }
    if (!Failed(r)) r = MacroiseWriteCPSR(s, m, true, mode::kUser);
    if (!Failed(r)) r = MacroiseWriteRegisters(s, m, false, 0x7F00, nullptr);
    // The real CPSR replaces user mode just before the last load, so r0 to r7 and the PC are
    // loaded under the state the core will continue in.
    if (!Failed(r)) r = MacroiseWriteCPSR(s, m, false, 0);
    if (!Failed(r)) r = MacroiseWriteRegisters(s, m, false, 0x80FF, nullptr);
    return r;
}

// Reads the complete core state into saved. r0 and the PC come from the caller, because the debug
// entry itself has already used them.
DriverStatus SaveRegisters(DADDriverState* s, uint32_t r0, uint32_t pc) {
    DriverStatus r = EnsureDefined(s, kLazy68, tapmacro::kSaveCoreState, DefineMacro68);
    if (Failed(r)) return r;
    // Must equal the number of captures made by macro 68. At two registers per capture the sum is
    // 4 + 1 + 4 + 4 + 1 + 4 * (1 + 1) = 22 captures, or 110 bytes.
    uint32_t captures = CaptureScans(s, 0xFE) + CaptureScans(s, 0x2) + CaptureScans(s, 0x7F00) +
                        CaptureScans(s, 0x7F00) + CaptureScans(s, 0x2) +
                        4 * (CaptureScans(s, 0x6000) + CaptureScans(s, 0x2));
    s->macroBlocks.values.Reset();
    r = RunMacro(s->Scan(), tapmacro::kSaveCoreState, 1, 1, pp::tapop::kResultsSize, captures * 5, nullptr, false);
    // The macro selects the chain on its own, so the remembered selection no longer holds. It is
    // dropped even after a failure, since part of the macro may have run.
    SelectionUnknown(s->Scan());
    if (Failed(r)) return r;
    // One cursor runs through all the results, so the extractions must stay in the order of macro
    // 68.
    uint32_t cur = 0;
    uint32_t* v = s->saved;
    if (Failed(r = ExtractRegisters(s, 0xFE, v + 1, &cur))) return r;
    if (Failed(r = RunReadCPSR(s, v + kIdxCPSR, &cur))) return r;
    // User r8 to r14 go to words 8 to 14, and the FIQ set goes to words 29 to 35 with its SPSR in
    // 36.
    if (Failed(r = ExtractRegisters(s, 0x7F00, v + 8, &cur))) return r;
    if (Failed(r = ExtractRegisters(s, 0x7F00, v + 29, &cur))) return r;
    if (Failed(r = RunReadSPSR(s, v + 36, &cur))) return r;
    // IRQ, undefined, abort and supervisor, in the order of kModesRead. Each takes three words:
    // for base 26, r13 and r14 go to 26 and 27 and the SPSR to 28.
    for (uint32_t base : {26u, 23u, 20u, 17u}) {
        if (Failed(r = ExtractRegisters(s, 0x6000, v + base, &cur))) return r;
        if (Failed(r = RunReadSPSR(s, v + base + 2, &cur))) return r;
    }
    v[0] = r0;
    v[kIdxPC] = pc;
    // The macro ends in supervisor mode, so the CPSR from the entry is put back. This overwrites
    // r1 in the core, whose value is by now in saved.
    return WriteCPSR(s, v[kIdxCPSR]);
}

// Queues the whole saved state and writes it with one run of macro 69. The PC is a parameter
// because callers add their own correction to it; the saved PC stays unchanged.
DriverStatus RestoreRegisters(DADDriverState* s, uint32_t pc) {
    DriverStatus r;
    if (s->lazy[kLazy69]) {
        if (Failed(r = EnsureDefined(s, kLazy69, tapmacro::kWriteBackCoreState, DefineMacro69))) return r;
        if (Failed(r = RequireDebugState(s))) return r;
    } else if (Failed(r = RequireDebugState(s))) {
        return r;
    }
    s->macroBlocks.values.Reset();
    const uint32_t* v = s->saved;
    // Supervisor, abort, undefined and IRQ, then FIQ below, as in macro 69. The macro takes values
    // purely by position, so a swapped line would put registers into the wrong mode.
    for (uint32_t base : {17u, 20u, 23u, 26u}) {
        if (Failed(r = RunWriteRegisters(s, 0x6000, v + base))) return r;
        if (Failed(r = RunWriteSPSR(s, v[base + 2]))) return r;
    }
    if (Failed(r = RunWriteRegisters(s, 0x7F00, v + 29))) return r;
    if (Failed(r = RunWriteSPSR(s, v[36]))) return r;
    if (Failed(r = RunWriteRegisters(s, 0x7F00, v + 8))) return r;
    if (Failed(r = RunWriteCPSR(s, v[kIdxCPSR]))) return r;
    // The mask 0x80FF names nine registers and values are taken in bit order, so the PC follows
    // directly after r7. Its bit 0 is cleared before loading.
    uint32_t low[9];
    std::copy(v, v + 8, low);
    low[8] = pc & ~1u;
    if (Failed(r = RunWriteRegisters(s, 0x80FF, low))) return r;
    r = RunMacro(s->Scan(), tapmacro::kWriteBackCoreState, 1, 1);
    if (!Failed(r)) SelectionUnknown(s->Scan());
    return r;
}

}  // namespace tarn35

using namespace tarn35;

// Reads registers from the core itself, not from the saved state, in two runs: macro 12 issues the
// store and macro 11 captures the values. The array must have room for one word per mask bit.
DriverStatus Tarn3and5_ReadTarnRegs(DADDriverHandle h, uint32_t mask, uint32_t* values) {
    DADDriverState* s = State(h);
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = SCSelect_SelectDataBusScanChain(s->common.scselect);
    if (!Failed(r)) r = EnsureDefined(s, kLazy12, tapmacro::kRegisterReadStore, DefineMacro12);
    if (Failed(r)) return r;
    s->macroBlocks.values.Reset();
    if (Failed(r = AppendBusRun(s, InstructionScan(s, insn::StoreRegs(mask)), 1, kDrW_TdiFromRun))) return r;
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kRegisterReadStore, 1, 0))) return r;
    if (Failed(r = EnsureDefined(s, kLazy11, tapmacro::kRegisterReadCapture, DefineMacro11))) return r;
    const uint32_t n = CaptureScans(s, mask);
    // The queue still holds the instruction for macro 12, so it is emptied before the capture
    // parameters are added.
    s->macroBlocks.values.Reset();
    // Every capture but the last has the same parameters: their bytes are made once and copied.
    const RunPlan& capture = s->runPlans.For(kProcDR_RW, kDrRW_TdiAndClocksFromRun);
    const RunBytes each = RunBytesOf(capture, CaptureParams(s, CaptureClocks(s, false)));
    const RunBytes last = RunBytesOf(capture, CaptureParams(s, CaptureClocks(s, true)));
    // The test for n keeps n - 1 from wrapping round when the mask is empty.
    if (n > 0 && (Failed(r = AppendRunBytes(s->Scan(), each, n - 1)) || Failed(r = AppendRunBytes(s->Scan(), last))))
        return r;
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kRegisterReadCapture, n, 1, pp::tapop::kResultsSize, n * 5))) return r;
    uint32_t cursor = 0;
    return ExtractRegisters(s, mask, values, &cursor);
}

// Writes registers in the core and leaves the saved state alone. Macro 13 issues the load, then
// macro 10 runs once for each group of values.
DriverStatus Tarn3and5_WriteTarnRegs(DADDriverHandle h, uint32_t mask, const uint32_t* values) {
    DADDriverState* s = State(h);
    DriverStatus r = RequireDebugState(s);
    if (!Failed(r)) r = SCSelect_SelectDataBusScanChain(s->common.scselect);
    if (!Failed(r)) r = EnsureDefined(s, kLazy13, tapmacro::kRegisterWriteLoad, DefineMacro13);
    if (Failed(r)) return r;
    s->macroBlocks.values.Reset();
    if (Failed(r = AppendBusRun(s, InstructionScan(s, insn::LoadRegs(mask)), 1, kDrW_TdiFromRun))) return r;
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kRegisterWriteLoad, 1, 0))) return r;
    if (Failed(r = EnsureDefined(s, kLazy10, tapmacro::kRegisterWriteData, DefineMacro10))) return r;
    s->macroBlocks.values.Reset();
    if (Failed(r = RunWriteRegisters(s, mask, values))) return r;
    const bool pc = (mask & 0x8000) != 0;
    // When the PC is among the registers, the NOP scan below still has to follow and closes the
    // sequence in place of this run.
    if (Failed(r = RunMacro(s->Scan(), tapmacro::kRegisterWriteData, Groups(mask, PerData(s)), pc ? 0 : 1))) return r;
    if (pc) r = SendBus(s, Nop(s), ClampClocks(int64_t{s->clocksAfterInstruction} - 1), 1);
    return r;
}

// Answers from the saved state without any scan. The index is a position in saved, so it reaches
// the banked registers and status words as well.
DriverStatus Tarn3and5_ReadTarnReg(DADDriverHandle h, uint32_t index, uint32_t* value) {
    DADDriverState* s = State(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    DriverStatus r = RequireDebugState(s);
    if (Failed(r)) return r;
    if (index >= kSavedWords) return Store(s->Scan(), DriverStatus::kUnsupported);
    *value = s->saved[index];
    return DriverStatus::kOk;
}

// Changes only the saved copy. The core gets the value at the next start of user code, on
// WriteBackRegisters, or when the connection is closed in debug state.
DriverStatus Tarn3and5_WriteTarnReg(DADDriverHandle h, uint32_t index, uint32_t value) {
    DADDriverState* s = State(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    DriverStatus r = RequireDebugState(s);
    if (Failed(r)) return r;
    if (index >= kSavedWords) return Store(s->Scan(), DriverStatus::kUnsupported);
    s->saved[index] = value;
    return DriverStatus::kOk;
}

// Uses the saved PC without the correction that Restart adds, because the core stays in debug
// state here.
DriverStatus Tarn3and5_WriteBackRegisters(DADDriverHandle h) {
    DADDriverState* s = State(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    DriverStatus r = RequireDebugState(s);
    return Failed(r) ? r : RestoreRegisters(s, s->saved[kIdxPC]);
}
