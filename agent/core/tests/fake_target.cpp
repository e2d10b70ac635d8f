/*
 * Provides a driver table whose functions act on one process-wide Target instead of hardware:
 * memory, register, run-control, reset and coprocessor calls read or change its fields, and many
 * are logged there. A test sets fields to choose answers and failures, drives the agent through
 * the table, then inspects the same fields. NewStoppedState has to come before those settings,
 * because it assigns a fresh Target and so drops earlier settings and logs.
 */
#include "agent/core/tests/fake_target.h"

#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/ppd/ppd_format.h"

namespace faketarget {
namespace {

Target g_target;
// No function here reads it; its address gives a driver handle a non-null state.
DADCommonState g_driverState{};

template <typename T>
DriverStatus ReadN(uint32_t address, T* buffer, uint32_t count, uint32_t limit) {
    Target& t = g_target;
    const int width = sizeof(T);
    // Logged before the checks, so refused and aborted calls appear in the log too.
    t.calls.push_back({'r', width, address, count});
    // The limit counts units of T, not bytes: with a limit of 64, 64 words pass and 65 are
    // refused.
    if (count == 0 || count > limit) return DriverStatus::kUnsupported;
    // The whole range is tested before anything is copied, so an abort leaves the buffer
    // untouched. With abortAt 0x1008, four words at 0x1000 cover 0x1000 to 0x100F and abort, while
    // two words end at 0x1007 and succeed.
    if (t.Aborts(address, count * width)) return DriverStatus::kDataAbort;
    for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<T>(t.Get(address + i * width, width));
    return DriverStatus::kOk;
}

template <typename T>
DriverStatus WriteN(uint32_t address, const T* data, uint32_t count, uint32_t limit) {
    Target& t = g_target;
    const int width = sizeof(T);
    t.calls.push_back({'w', width, address, count});
    if (count == 0 || count > limit) return DriverStatus::kUnsupported;
    if (t.Aborts(address, count * width)) return DriverStatus::kDataAbort;
    // Put lays the bytes out in the target's order and wraps addresses at 64 KiB. An aborted call
    // never gets here, so a write is stored whole or not at all.
    for (uint32_t i = 0; i < count; ++i) t.Put(address + i * width, width, data[i]);
    return DriverStatus::kOk;
}

DriverStatus Initialise(uint8_t, DAD_AgentState*, const ppd::ProcDesc*, char, SCRMan** scr, uint32_t, uint32_t,
                        DADDriverHandle* h, WPBP_State**, const RDI_HostIF*, uint32_t, const DriverServices*) {
    ++g_target.initialises;
    *scr = nullptr;
    h->state = &g_driverState;
    return DriverStatus::kOk;
}
DriverStatus Finalise(DADDriverHandle) {
    ++g_target.finalises;
    // A later poll has to find a reason to stop the core again.
    g_target.inDebug = false;  // the core runs on
    return DriverStatus::kOk;
}
DriverStatus RW(DADDriverHandle, uint32_t a, uint32_t* b, uint32_t n, uint32_t) {
    // The limit is looked up on each call, so a test may change it between transfers.
    return ReadN(a, b, n, g_target.limits.wordsRead);
}
DriverStatus WW(DADDriverHandle, uint32_t a, const uint32_t* b, uint32_t n, uint32_t) {
    return WriteN(a, b, n, g_target.limits.wordsWritten);
}
DriverStatus RB(DADDriverHandle, uint32_t a, uint8_t* b, uint32_t n, uint32_t) {
    return ReadN(a, b, n, g_target.limits.bytesRead);
}
DriverStatus WB(DADDriverHandle, uint32_t a, const uint8_t* b, uint32_t n, uint32_t) {
    return WriteN(a, b, n, g_target.limits.bytesWritten);
}
DriverStatus RH(DADDriverHandle, uint32_t a, uint16_t* b, uint32_t n, uint32_t) {
    return ReadN(a, b, n, g_target.limits.halfwordsRead);
}
DriverStatus WH(DADDriverHandle, uint32_t a, const uint16_t* b, uint32_t n, uint32_t) {
    return WriteN(a, b, n, g_target.limits.halfwordsWritten);
}
// Reports the same numbers that ReadN and WriteN enforce, so a caller that splits by them is not
// refused for size.
DriverStatus Limits(DADDriverHandle, MaxTransferSizes* s) {
    *s = g_target.limits;
    return DriverStatus::kOk;
}
DriverStatus Download(DADDriverHandle, uint32_t on) {
    g_target.downloadFlags.push_back(on);
    return DriverStatus::kOk;
}
DriverStatus ReadReg(DADDriverHandle, uint32_t i, uint32_t* v) {
    // regs has 42 entries, 0 to 41. A larger index is refused before it is logged, so regReads
    // holds valid indices only.
    if (i > 41) return DriverStatus::kUnsupported;
    g_target.regReads.push_back(i);
    *v = g_target.regs[i];
    return DriverStatus::kOk;
}
DriverStatus WriteReg(DADDriverHandle, uint32_t i, uint32_t v) {
    if (i > 41) return DriverStatus::kUnsupported;
    g_target.regWrites.push_back(i);
    g_target.regs[i] = v;
    return DriverStatus::kOk;
}
// Values are packed, lowest register first, one for each set bit: mask 0x8005 puts registers 0, 2
// and 15 in v[0], v[1] and v[2]. Bits above 15 are ignored, and regReads is not touched.
DriverStatus ReadRegs(DADDriverHandle, uint32_t mask, uint32_t* v) {
    for (uint32_t n = 0; n < 16; ++n)
        if (mask & (1u << n)) *v++ = g_target.regs[n];
    return DriverStatus::kOk;
}
DriverStatus WriteRegs(DADDriverHandle, uint32_t mask, const uint32_t* v) {
    for (uint32_t n = 0; n < 16; ++n)
        if (mask & (1u << n)) g_target.regs[n] = *v++;
    return DriverStatus::kOk;
}
DriverStatus StartCode(DADDriverHandle, uint32_t address, uint32_t, uint32_t cpsr) {
    ++g_target.starts;
    g_target.startAddress = address;
    g_target.startCpsr = cpsr;
    // Kept now because the code area may be overwritten before the test looks at it.
    g_target.lastCodeWord = g_target.Get(address, 4);
    // pollsUntilStop counts from this start, not from polls made during an earlier run.
    g_target.polls = 0;
    g_target.inDebug = false;
    return DriverStatus::kOk;
}
// Decides on each poll whether the core has stopped. While it runs, cause is 3 and *pc is left
// unwritten, so callers must look at *entered first.
int Test(DADDriverHandle, uint32_t, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    Target& t = g_target;
    *hit = 0;
    *cause = 3;
    *entered = 0;
    // Break on reset takes effect at the first poll after reset is released, and replaces the
    // stopPc the test chose with 0.
    if (!t.inDebug && t.breakOnReset && !t.resetAsserted) t.inDebug = true, t.stopPc = 0;
    // Polls count only while the core runs. With pollsUntilStop 2, the first poll reports running
    // and the second stops; 0 also stops at the first poll, and a negative value switches this way
    // of stopping off.
    if (!t.inDebug && t.pollsUntilStop >= 0 && ++t.polls >= t.pollsUntilStop) t.inDebug = true;
    if (t.inDebug) {
        *entered = 1;
        *cause = t.stopCause;
        *pc = t.stopPc;
        // Keeps register 15 in step with the reported PC; each poll of a stopped core overwrites a
        // value written there.
        t.regs[15] = t.stopPc;
    }
    *cpsr = t.regs[16];
    return 0;
}
DriverStatus Halt(DADDriverHandle h, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    // With haltWorks false the call still goes through Test and counts as a poll. The default
    // pollsUntilStop of 1 would therefore stop the core anyway, so a test of a failing halt also
    // needs a negative count.
    if (g_target.haltWorks) g_target.inDebug = true;
    return AsDriverStatus(Test(h, 0, entered, cause, hit, pc, cpsr));
}
DriverStatus ReadFlags(DADDriverHandle, uint32_t* f) {
    *f = g_target.privateFlags;
    return DriverStatus::kOk;
}
DriverStatus WriteFlags(DADDriverHandle, uint32_t f) {
    g_target.privateFlags = f;
    return DriverStatus::kOk;
}
DriverStatus SysReset(DADDriverHandle, uint32_t on) {
    g_target.resetAsserted = on != 0;
    // Asserting reset takes the core out of debug state; releasing it leaves the core running
    // until Test sees breakOnReset.
    if (on) g_target.inDebug = false;
    return DriverStatus::kOk;
}
DriverStatus TapReset(DADDriverHandle, uint32_t) { return DriverStatus::kOk; }
DriverStatus SetBor(DADDriverHandle) {
    g_target.breakOnReset = true;
    return DriverStatus::kOk;
}
DriverStatus ClearBor(DADDriverHandle) {
    g_target.breakOnReset = false;
    return DriverStatus::kOk;
}
DriverStatus ReadStopgate(DADDriverHandle, uint32_t reg, uint32_t* v) {
    // The answer depends on the register number, so a mixed-up register shows: register 4 reads
    // 0x5704.
    g_target.stopgateReads.push_back(reg);
    *v = 0x5700 + reg;
    return DriverStatus::kOk;
}
DriverStatus ReadCP(DADDriverHandle, uint32_t, uint32_t reg, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t* v) {
    g_target.cpCalls.push_back(reg);
    // On failure *v stays unwritten. With cpRegisterValues {5, 6}, register 1 reads 6 and register
    // 2 falls back to cpValue.
    if (g_target.cpResult == 0)
        *v = reg < g_target.cpRegisterValues.size() ? g_target.cpRegisterValues[reg] : g_target.cpValue;
    return AsDriverStatus(g_target.cpResult);
}
DriverStatus WriteCP(DADDriverHandle, uint32_t, uint32_t reg, uint32_t, uint8_t, uint8_t, uint8_t, const uint32_t* v) {
    g_target.cpCalls.push_back(reg);
    // One value serves whichever register is written; registers covered by cpRegisterValues do not
    // read it back.
    if (g_target.cpResult == 0) g_target.cpValue = *v;
    return AsDriverStatus(g_target.cpResult);
}

DriverStatus ChipType(DADDriverHandle, char* name, uint32_t* revision, uint32_t* version) {
    // The caller's buffer needs at least 8 bytes, counting the terminator.
    std::strcpy(name, "Tarn316");
    *revision = 1;
    *version = g_target.debugcellVersion;
    return DriverStatus::kOk;
}

DADGenOp MakeTable() {
    DADGenOp t{};
    t.Initialise = Initialise;
    t.Finalise = Finalise;
    t.ReadStopgateRegister = ReadStopgate;
    t.ReadTarnRegs = ReadRegs;
    t.WriteTarnRegs = WriteRegs;
    t.ReadMemoryWords = RW;
    t.WriteMemoryWords = WW;
    t.ReadMemoryBytes = RB;
    t.WriteMemoryBytes = WB;
    t.ReadMemoryHalfwords = RH;
    t.WriteMemoryHalfwords = WH;
    t.StartCodeExecution = StartCode;
    t.IndicateDownloadInProgress = Download;
    t.WriteSystemResetBit = SysReset;
    t.AssertTestLogicResetBit = TapReset;
    t.HaltExecution = Halt;
    t.GetMaxTransferSizes = Limits;
    t.ReadTarnReg = ReadReg;
    t.WriteTarnReg = WriteReg;
    t.TestForDebugStateEntry = Test;
    t.ReadPrivateFlags = ReadFlags;
    t.WritePrivateFlags = WriteFlags;
    t.SetBreakOnReset = SetBor;
    t.ClearBreakOnReset = ClearBor;
    t.ReadCPRegister = ReadCP;
    t.GetChipType = ChipType;
    t.WriteCPRegister = WriteCP;
    return t;
}

// Agent states keep a pointer to this table, so it has static lifetime.
const DADGenOp g_table = MakeTable();

}  // namespace

Target& TheTarget() { return g_target; }
const DADGenOp& FakeTable() { return g_table; }

// The record starts 8 bytes into the buffer, hence 8 + 68 for the halfword flag. The flag is
// stored before desc is made from the bytes.
FakeDesc::FakeDesc(bool halfwords) : bytes(8 + ppd::pd::kSize, 0) {
    const uint32_t value = halfwords ? 1 : 0;
    std::memcpy(bytes.data() + 8 + 68, &value, 4);
    desc = ppd::ProcDesc(bytes.data(), static_cast<uint32_t>(bytes.size()), 8);
}

DAD_AgentState* NewStoppedState(const FakeDesc& desc, bool targetLittleEndian) {
    // Assigns into the same object, so references from TheTarget() remain valid but show the fresh
    // values.
    g_target = Target{};
    // Memory layout and the agent's byte-order flag come from the same argument, so they agree.
    g_target.bigEndian = !targetLittleEndian;
    DAD_AgentState* st = Edge_NewAgent(nullptr);
    st->genop = &g_table;
    st->driverHandle.state = &g_driverState;
    // Matches the fresh Target, whose inDebug starts true.
    st->exec.coreRunning = 0;
    st->ident.targetLittleEndian = targetLittleEndian ? 1 : 0;
    st->ident.familyCharacter = '7';
    st->ident.procDesc = desc.desc;
    return st;
}

}  // namespace faketarget
