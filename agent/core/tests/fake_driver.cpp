/*
 * Models a debug driver and its core in memory, so tests can script what a driver call answers and
 * inspect what it was given. The table's functions act on the core that `g_core` points at, not on
 * the handle they receive, so the right core has to be attached before a call. Memory calls are
 * logged, checked against limits and the abort address, and only then move data in the core's byte
 * order. Stop tests and halts take their report from a test's script or from the built-in run
 * model. NewStoppedState ties these together by resetting the process's own core, attaching it and
 * wiring a new agent state to the table.
 */
#include "agent/core/tests/fake_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/ppd/ppd_format.h"

namespace fakedriver {

// Each byte's address is masked separately, so a word read at 0xFFFE takes its last two bytes from
// 0 and 1. With bytes 12 34 in memory, a width of 2 gives 0x1234 big-endian and 0x3412
// little-endian.
uint32_t Core::Get(uint32_t address, int width) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const uint32_t byte = memory[(address + i) & 0xFFFF];
        v |= bigEndian ? byte << (8 * (width - 1 - i)) : byte << (8 * i);
    }
    return v;
}

// The mirror of Get. Bits above `width` bytes are dropped, and read-only words are overwritten
// too, so callers that honour them check first.
void Core::Put(uint32_t address, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
        const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        memory[(address + i) & 0xFFFF] = static_cast<uint8_t>(value >> shift);
    }
}

// The address is rounded down to its word before the search: 0x1002 matches an entry of 0x1000.
// Entries must therefore be word-aligned to match at all.
bool Core::ReadOnly(uint32_t address) const {
    return std::find(readOnly.begin(), readOnly.end(), address & ~3u) != readOnly.end();
}

// The range is half-open: with `abortAt` 0x102, four bytes from 0x100 abort but two do not. The
// sign test comes first because -1, cast to unsigned, would become the address 0xFFFFFFFF.
bool Core::Aborts(uint32_t address, uint32_t bytes) const {
    return abortAt >= 0 && static_cast<uint32_t>(abortAt) >= address &&
           static_cast<uint32_t>(abortAt) < address + bytes;
}

void Core::SetWord(uint32_t address, uint32_t value) {
    if (!ReadOnly(address)) Put(address, 4, value);
}

void Core::SetBytes(uint32_t address, const void* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) memory[(address + i) & 0xFFFF] = static_cast<const uint8_t*>(bytes)[i];
}

std::string Core::String(uint32_t address) const {
    std::string s;
    // The length bound ends the loop after one full turn of memory when it holds no zero byte.
    for (uint32_t a = address; memory[a & 0xFFFF] != 0 && a - address < memory.size(); ++a)
        s.push_back(static_cast<char>(memory[a & 0xFFFF]));
    return s;
}

namespace {

// The fake's state lives for the process: the table's slots are plain functions.
Core g_target;              // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
// Starts at the process's own core, so the table works before any Attach.
Core* g_core = &g_target;   // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
// One connection state serves both Initialise and Handle(), so either handle leads to the same
// data. NewStoppedState replaces the core but does not reset this.
DADCommonState g_common{};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Dereferences without a check: after Attach(nullptr), attach a core again before the next table
// call.
Core& Cur() { return *g_core; }

// ---- memory ----

template <typename T>
DriverStatus ReadN(uint32_t address, T* buffer, uint32_t count, uint32_t limit) {
    Core& c = Cur();
    const int width = sizeof(T);
    // Logged before the checks, so refused and aborted calls show up in `calls` as well.
    c.calls.push_back({'r', width, address, count});
    if (count == 0 || count > limit) return DriverStatus::kUnsupported;
    // The whole span is tested before the first unit is copied, so an abort leaves the caller's
    // buffer untouched.
    if (c.Aborts(address, count * width)) return DriverStatus::kDataAbort;
    for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<T>(c.Get(address + i * width, width));
    return DriverStatus::kOk;
}

// Each byte of a read-only word keeps its value.
void Store(Core& c, uint32_t address, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        const int shift = c.bigEndian ? 8 * (width - 1 - i) : 8 * i;
        // Checked per byte because an unaligned store can straddle two words: with 0x100
        // read-only, a word stored at 0xFE changes 0xFE and 0xFF and leaves 0x100 and 0x101 alone.
        if (!c.ReadOnly(a)) c.memory[a & 0xFFFF] = static_cast<uint8_t>(value >> shift);
    }
}

// Takes the same steps as ReadN, so an abort changes no memory. Bytes lost to read-only words
// still give kOk; a caller finds out only by reading back.
template <typename T>
DriverStatus WriteN(uint32_t address, const T* data, uint32_t count, uint32_t limit) {
    Core& c = Cur();
    const int width = sizeof(T);
    c.calls.push_back({'w', width, address, count});
    if (count == 0 || count > limit) return DriverStatus::kUnsupported;
    if (c.Aborts(address, count * width)) return DriverStatus::kDataAbort;
    for (uint32_t i = 0; i < count; ++i) Store(c, address + i * width, width, data[i]);
    return DriverStatus::kOk;
}

// The limit is looked up at each call and counts units, not bytes, so a test may change it between
// calls.
DriverStatus RW(DADDriverHandle, uint32_t a, uint32_t* b, uint32_t n, uint32_t) {
    return ReadN(a, b, n, Cur().limits.wordsRead);
}
DriverStatus WW(DADDriverHandle, uint32_t a, const uint32_t* b, uint32_t n, uint32_t) {
    return WriteN(a, b, n, Cur().limits.wordsWritten);
}
DriverStatus RB(DADDriverHandle, uint32_t a, uint8_t* b, uint32_t n, uint32_t) {
    return ReadN(a, b, n, Cur().limits.bytesRead);
}
DriverStatus WB(DADDriverHandle, uint32_t a, const uint8_t* b, uint32_t n, uint32_t) {
    return WriteN(a, b, n, Cur().limits.bytesWritten);
}
DriverStatus RH(DADDriverHandle, uint32_t a, uint16_t* b, uint32_t n, uint32_t) {
    return ReadN(a, b, n, Cur().limits.halfwordsRead);
}
DriverStatus WH(DADDriverHandle, uint32_t a, const uint16_t* b, uint32_t n, uint32_t) {
    return WriteN(a, b, n, Cur().limits.halfwordsWritten);
}
DriverStatus Limits(DADDriverHandle, MaxTransferSizes* s) {
    *s = Cur().limits;
    return DriverStatus::kOk;
}
DriverStatus Download(DADDriverHandle, uint32_t on) {
    Cur().downloadFlags.push_back(on);
    return DriverStatus::kOk;
}

// ---- registers ----

DriverStatus ReadReg(DADDriverHandle, uint32_t i, uint32_t* v) {
    Core& c = Cur();
    // A refused index is not logged. `registerCount` must stay within the 64 entries of `regs`,
    // since this is the only bound.
    if (i >= c.registerCount) return DriverStatus::kUnsupported;
    c.regReads.push_back(i);
    *v = c.regs[i];
    return DriverStatus::kOk;
}
DriverStatus WriteReg(DADDriverHandle, uint32_t i, uint32_t v) {
    Core& c = Cur();
    if (i >= c.registerCount) return DriverStatus::kUnsupported;
    c.regWrites.push_back(i);
    c.regs[i] = v;
    return DriverStatus::kOk;
}
// Registers 0 to 15 of the current mode, by mask.
DriverStatus ReadRegs(DADDriverHandle, uint32_t mask, uint32_t* v) {
    // Values are packed in ascending register order: mask 0x8001 puts register 0 in v[0] and
    // register 15 in v[1]. Mask bits above 15 are ignored, and these block transfers leave
    // `regReads` and `regWrites` alone.
    for (uint32_t n = 0; n < 16; ++n)
        if (mask & (1u << n)) *v++ = Cur().regs[n];
    return DriverStatus::kOk;
}
DriverStatus WriteRegs(DADDriverHandle, uint32_t mask, const uint32_t* v) {
    for (uint32_t n = 0; n < 16; ++n)
        if (mask & (1u << n)) Cur().regs[n] = *v++;
    return DriverStatus::kOk;
}

// ---- private flags ----

DriverStatus ReadFlags(DADDriverHandle, uint32_t* f) {
    // The hook runs before the value is fetched, so flags it changes are seen by this very read.
    if (Cur().onReadFlags) Cur().onReadFlags();
    *f = Cur().flags;
    return DriverStatus::kOk;
}
DriverStatus WriteFlags(DADDriverHandle, uint32_t f) {
    Cur().flags = f;
    Cur().flagWrites.push_back(f);
    return DriverStatus::kOk;
}

// ---- breakpoint units ----

DriverStatus BreakDetails(DADDriverHandle, uint8_t, uint32_t, uint32_t* b, uint32_t* a, uint32_t* c) {
    *b = Cur().B;
    *a = Cur().A;
    *c = Cur().C;
    return DriverStatus::kOk;
}
// `values` holds 32 records of 15 words: 7 register values, 7 written-flags, the dirty flag.
DriverStatus SetBreaks(DADDriverHandle, uint32_t, uint32_t, uint32_t, const uint32_t* values) {
    Core& c = Cur();
    ++c.setBreaksCalls;
    // A scripted error is counted as a call but changes no unit and adds no entry to `dirtyUnits`.
    if (c.setBreaksError) return AsDriverStatus(c.setBreaksError);
    std::vector<uint32_t> dirty;
    for (uint32_t u = 0; u < 32; ++u) {
        // Unit 2, for example, has its values at words 30 to 36, its written-flags at 37 to 43 and
        // its dirty flag at 44.
        const uint32_t* rec = values + 15 * u;
        if (!rec[14]) continue;
        dirty.push_back(u);
        // Values without their written-flag keep what an earlier call stored.
        for (int r = 0; r < 7; ++r)
            if (rec[7 + r]) c.units[u][r] = rec[r];
    }
    // Added even when no unit was dirty, so successful calls and entries match one to one.
    c.dirtyUnits.push_back(dirty);
    return DriverStatus::kOk;
}
DriverStatus VectorCatch(DADDriverHandle, uint32_t bits) {
    Cur().vectorCatch.push_back(bits);
    return DriverStatus::kOk;
}
DriverStatus SetBor(DADDriverHandle) {
    Cur().breakOnReset = true;
    return DriverStatus::kOk;
}
DriverStatus ClearBor(DADDriverHandle) {
    Cur().breakOnReset = false;
    return DriverStatus::kOk;
}

// ---- running ----

// The unscripted core: a break on reset stops it at 0 once reset is released; else it stops
// after its polls. In debug state the PC is where it stopped.
StopReport Poll(Core& c) {
    // Tested before the poll count, so a break on reset wins and overrides a scripted `stopPc`.
    if (!c.inDebug && c.breakOnReset && !c.resetAsserted) c.inDebug = true, c.stopPc = 0;
    // With `pollsUntilStop` 2, the first poll after a start reports running and the second stops;
    // 0 and 1 both stop at the first. A core already stopped does not advance the count.
    if (!c.inDebug && c.pollsUntilStop >= 0 && ++c.polls >= c.pollsUntilStop) c.inDebug = true;
    if (!c.inDebug) return {0, 3, 0, 0};
    // Keeps register reads in step with the reported PC. Every poll of a stopped core does this
    // again, replacing a value written to register 15 in between.
    c.regs[15] = c.stopPc;
    return {1, c.stopCause, 0, c.stopPc};
}

// A halt stops the core when it obeys halts; the stop test says the rest.
StopReport Halted(Core& c) {
    // When halts are ignored the call still counts as a poll, so it can be the one that reaches
    // `pollsUntilStop`.
    if (c.haltWorks) c.inDebug = true;
    return Poll(c);
}

// A running core gives no PC.
void Report(const StopReport& r, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    *entered = r.entered, *cause = r.cause, *hit = r.watchpoint, *cpsr = Cur().regs[16];
    if (r.entered) *pc = r.pc;
}

// A script replaces the run model entirely: `inDebug`, `polls` and register 15 stay as they are
// unless the script sets them. `pass` counts from 0 and is not restarted by a new start.
int Test(DADDriverHandle, uint32_t, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    Core& c = Cur();
    const int pass = c.tests++;
    Report(c.onTest ? c.onTest(pass) : Poll(c), entered, cause, hit, pc, cpsr);
    return 0;
}
DriverStatus Halt(DADDriverHandle, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc, uint32_t* cpsr) {
    Core& c = Cur();
    ++c.halts;
    Report(c.onHalt ? c.onHalt() : Halted(c), entered, cause, hit, pc, cpsr);
    return DriverStatus::kOk;
}
// Clearing `polls` makes `pollsUntilStop` count from the latest start. The single-step request is
// only recorded; the run model does not act on it.
DriverStatus Start(DADDriverHandle, uint8_t, uint32_t singleStep) {
    Core& c = Cur();
    ++c.starts;
    c.lastStartSingleStep = singleStep;
    c.polls = 0;
    c.inDebug = false;
    return DriverStatus::kOk;
}
// No code is executed and no register changes. The first word is saved now because the code area
// may be overwritten before a test looks at it.
DriverStatus StartCode(DADDriverHandle, uint32_t address, uint32_t, uint32_t cpsr) {
    Core& c = Cur();
    ++c.starts;
    c.startAddress = address;
    c.startCpsr = cpsr;
    c.lastCodeWord = c.Get(address, 4);
    c.polls = 0;
    c.inDebug = false;
    return DriverStatus::kOk;
}
// Asserting reset takes the core out of debug state. Releasing it only clears the flag; the next
// Poll then applies a break on reset.
DriverStatus SysReset(DADDriverHandle, uint32_t on) {
    Cur().resetAsserted = on != 0;
    if (on) Cur().inDebug = false;
    return DriverStatus::kOk;
}
DriverStatus TapReset(DADDriverHandle, uint32_t) { return DriverStatus::kOk; }

DriverStatus Initialise(uint8_t, DAD_AgentState*, const ppd::ProcDesc*, char, SCRMan** scr, uint32_t, uint32_t,
                        DADDriverHandle* h, WPBP_State**, const RDI_HostIF*, uint32_t, const DriverServices*) {
    ++Cur().initialises;
    *scr = nullptr;
    h->state = &g_common;
    return DriverStatus::kOk;
}
DriverStatus Finalise(DADDriverHandle) {
    ++Cur().finalises;
    Cur().inDebug = false;  // the core runs on
    return DriverStatus::kOk;
}

// ---- comms channel ----

DriverStatus ReadDCC(DADDriverHandle, uint32_t* b, uint32_t max, uint32_t* count) {
    // Words leave from the front: with six queued and `max` 4, four are given and two wait for the
    // next call. An empty queue gives a count of 0 and still kOk.
    std::vector<uint32_t>& words = Cur().toHostWords;
    const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(words.size()));
    std::copy_n(words.begin(), n, b);
    words.erase(words.begin(), words.begin() + n);
    *count = n;
    return DriverStatus::kOk;
}
DriverStatus WriteDCC(DADDriverHandle, const uint32_t* w, uint32_t n, uint32_t* sent) {
    Cur().fromHostWords.insert(Cur().fromHostWords.end(), w, w + n);
    *sent = n;
    return DriverStatus::kOk;
}

// ---- coprocessor and stopgate registers, identity ----

DriverStatus ReadStopgate(DADDriverHandle, uint32_t reg, uint32_t* v) {
    // The value carries the register number, so register 3 reads as 0x5703 and a test can tell
    // which one was asked for.
    Cur().stopgateReads.push_back(reg);
    *v = 0x5700 + reg;
    return DriverStatus::kOk;
}
DriverStatus ReadCP(DADDriverHandle, uint32_t, uint32_t reg, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t* v) {
    Core& c = Cur();
    c.cpCalls.push_back(reg);
    // On a scripted error `*v` is left alone. With two entries in `cpRegisterValues`, registers 0
    // and 1 read those and register 2 falls back to `cpValue`.
    if (c.cpResult == 0) *v = reg < c.cpRegisterValues.size() ? c.cpRegisterValues[reg] : c.cpValue;
    return AsDriverStatus(c.cpResult);
}
DriverStatus WriteCP(DADDriverHandle, uint32_t, uint32_t reg, uint32_t, uint8_t, uint8_t, uint8_t, const uint32_t* v) {
    Core& c = Cur();
    c.cpCalls.push_back(reg);
    // One value is kept whatever the register, so a register listed in `cpRegisterValues` still
    // reads its listed value after a write.
    if (c.cpResult == 0) c.cpValue = *v;
    return AsDriverStatus(c.cpResult);
}
// Null outputs are skipped. A name buffer must hold kChipTypeNameBytes, and a longer chip name is
// cut to fit with its terminating zero.
DriverStatus ChipType(DADDriverHandle, char* name, uint32_t* revision, uint32_t* version) {
    if (name) std::snprintf(name, kChipTypeNameBytes, "%s", Cur().chip.c_str());
    if (revision) *revision = Cur().revision;
    if (version) *version = Cur().debugcellVersion;
    return DriverStatus::kOk;
}

// Slots not assigned here keep their value-initialised state, so agent code that starts using
// another operation needs a function added here.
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
    t.StartExecution = Start;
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
    t.WriteCPRegister = WriteCP;
    t.GetChipType = ChipType;
    t.GetBreakDetails = BreakDetails;
    t.SetBreaks = SetBreaks;
    t.ReadDCCData = ReadDCC;
    t.WriteDCCData = WriteDCC;
    t.SetVectorCatch = VectorCatch;
    return t;
}

const DADGenOp g_table = MakeTable();

}  // namespace

const DADGenOp& Table() { return g_table; }
DADCommonState& Common() { return g_common; }
DADDriverHandle Handle() { return DADDriverHandle{&g_common}; }
// Only the pointer is kept: the caller owns the core and must keep it alive while the table may be
// called.
void Attach(Core* core) { g_core = core; }
Core* Attached() { return g_core; }
Core& TheTarget() { return g_target; }

FakeDesc::FakeDesc(bool halfwords) : bytes(8 + ppd::pd::kSize, 0) {
    const uint32_t value = halfwords ? 1 : 0;
    // The flag lands at byte 76, after the 8 leading bytes that the descriptor's offset also
    // skips, in the host's byte order.
    std::memcpy(bytes.data() + 8 + 68, &value, 4);
    desc = ppd::ProcDesc(bytes.data(), static_cast<uint32_t>(bytes.size()), 8);
}

// Resets the core first, so settings made on TheTarget() before this call are lost; adjust it
// afterwards.
DAD_AgentState* NewStoppedState(const FakeDesc& desc, bool targetLittleEndian) {
    g_target = Core{};
    g_target.bigEndian = !targetLittleEndian;
    Attach(&g_target);
    DAD_AgentState* st = Edge_NewAgent(nullptr);
    st->genop = &g_table;
    st->driverHandle = Handle();
    st->exec.coreRunning = 0;
    // The byte order is set both here and in the core's `bigEndian`. The two must agree, or words
    // would be read with their bytes reversed.
    st->ident.targetLittleEndian = targetLittleEndian ? 1 : 0;
    st->ident.familyCharacter = '7';
    st->ident.procDesc = desc.desc;
    return st;
}

}  // namespace fakedriver
