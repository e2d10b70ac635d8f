// Marlin breakpoints.
#include "agent/core/points/marlin_bp.h"

#include <new>

#include "agent/core/base/agent_state.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/placed_words.h"

namespace {

constexpr uint32_t kBreakBank = 7;
// Bit n of a mask selects register n of the bank, so unit 0 owns registers 4 to 7 and unit 1
// registers 8 to 11. Together they make the 0xFF0 that the step functions save and overwrite.
constexpr uint32_t kUnitMask[2] = {0xF0, 0xF00};

// Drops every record and the notes of planted words, but writes neither program words nor unit
// registers through the connection. restartNeeded is left to the caller.
void FreeList(DAD_AgentState* s, MarlinState& m) {
    while (m.list != nullptr) {
        MarlinBreak* next = m.list->next;
        if (m.list->kind == 2) Memory_ForgetPlacedWord(s, m.list->address, nullptr);
        delete m.list;
        m.list = next;
    }
    m.unitsInUse = 0;
    m.memoryBreaks = 0;
    m.breakAtPc = false;
}

int ReadWord(DAD_AgentState* s, uint32_t address, uint32_t* value) {
    unsigned n = 4;
    return Read(s, address, value, &n, 3, false, kAccessModeAgent);
}
int WriteWord(DAD_AgentState* s, uint32_t address, uint32_t value) {
    unsigned n = 4;
    return Write(s, &value, address, &n, 3, false, kAccessModeAgent);
}

// Mask 1u << 2 reads a single register, so pc needs room for one word. The result is a driver
// status, not an RDI error.
int ReadPc(const MarlinState& m, uint32_t* pc) {
    if (m.connection.readRegsMasked == nullptr) return StatusCode(DriverStatus::kUnsupported);
    return StatusCode(m.connection.readRegsMasked(m.connection.ctx, 0, 1u << 2, pc));
}

// Returns false when the word can't be read, written or read back as the break word, which makes
// Marlin_SetBreak try a hardware unit. The read-back catches memory that accepts a write without
// keeping it, such as ROM. The kind, the count and the note change only after that check.
bool MarlinPlantBreak(DAD_AgentState* s, MarlinBreak* b) {
    MarlinState& m = *s->points.marlin;
    if (ReadWord(s, b->address, &b->saved) != 0) return false;
    if (WriteWord(s, b->address, kMarlinBreakWord) != 0) return false;
    uint32_t back = 0;
    if (ReadWord(s, b->address, &back) != 0 || back != kMarlinBreakWord) return false;
    b->kind = 2;
    ++m.memoryBreaks;
    // The instruction cache may still hold the old word; the restart sequence flushes it before
    // the next run.
    m.restartNeeded = true;
    // Reads show the program's word; a write there becomes it.
    Memory_NotePlacedWord(s, b->address, 4, b->saved, kMarlinBreakWord);
    return true;
}

int MarlinRestoreBreakWord(DAD_AgentState* s, MarlinBreak* b) {
    MarlinState& m = *s->points.marlin;
    m.restartNeeded = true;
    if (m.memoryBreaks > 0) --m.memoryBreaks;
    // The note must go before the write: while it stands, a write at this address counts as a
    // change to the program's word and not to the break word.
    Memory_ForgetPlacedWord(s, b->address, &b->saved);
    return WriteWord(s, b->address, b->saved);
}

bool MarlinSetHWBreak(MarlinState& m, MarlinBreak* b) {
    // Bits 0 and 1 of unitsInUse stand for the two units, and the lower free one is taken: with
    // unitsInUse 1, unit 1 is chosen and unitsInUse becomes 3.
    if ((m.unitsInUse & 3) == 3 || m.connection.writeRegsMasked == nullptr) return false;
    const uint32_t unit = (m.unitsInUse & 1) == 0 ? 0 : 1;
    m.unitsInUse |= 1u << unit;
    b->unit = unit;
    b->kind = 0;
    // The unit takes a word address: byte address 0x8000 is written as 0x2000, and the low two
    // bits are lost.
    const uint32_t values[4] = {b->address / 4, 0, 8, 7};
    return !Failed(m.connection.writeRegsMasked(m.connection.ctx, kBreakBank, kUnitMask[unit], values));
}

int MarlinClearHWBreak(MarlinState& m, MarlinBreak* b) {
    const uint32_t values[4] = {0, 0, 0, 7};
    m.unitsInUse &= ~(1u << b->unit);
    if (m.connection.writeRegsMasked == nullptr) return 0;
    return StatusCode(m.connection.writeRegsMasked(m.connection.ctx, kBreakBank, kUnitMask[b->unit], values));
}

}  // namespace

void Marlin_SetConnection(DAD_AgentState* s, const MarlinConnection* connection) {
    MarlinState& m = *s->points.marlin;
    FreeList(s, m);
    m.connected = connection != nullptr;
    // Without a connection the block is empty, so the two services set below become null as well.
    m.connection = connection != nullptr ? *connection : MarlinConnection{};
    DriverAgentServices& services = s->driverServices.agent;
    services.marlinCheckIfStopped = m.connection.checkIfStopped;
    services.marlinEnableTarnDBGACK = m.connection.enableTarnDBGACK;
    m.restartNeeded = false;
}

bool Marlin_Connected(const DAD_AgentState* s) { return s->points.marlin->connected; }
bool Marlin_BreakWordsInMemory(const DAD_AgentState* s) { return s->points.marlin->memoryBreaks > 0; }
bool Marlin_RestartNeeded(const DAD_AgentState* s) { return s->points.marlin->restartNeeded; }
void Marlin_MarkRestartNeeded(DAD_AgentState* s) { s->points.marlin->restartNeeded = true; }
int Marlin_BreakpointCount(const DAD_AgentState* s) {
    const MarlinState& m = *s->points.marlin;
    int n = 0;
    for (MarlinBreak* b = m.list; b != nullptr; b = b->next) ++n;
    return n;
}

// Memory is tried first, which keeps the two hardware units for addresses where a break word
// doesn't hold. Once connected, the caller's handle is all ones until the breakpoint is in the
// list, so a failure never leaves an old handle there. A second breakpoint at the same address is
// refused.
int Marlin_SetBreak(DAD_AgentState* s, uint32_t address, RDI_PointHandle* handle) {
    if (s == nullptr || !s->points.marlin->connected) return RDIError_NoSuchHandle;
    MarlinState& m = *s->points.marlin;
    if (handle != nullptr) *handle = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});
    for (MarlinBreak* b = m.list; b != nullptr; b = b->next)
        if (b->address == address) return RDIError_ConflictingPoint;
    auto* b = new (std::nothrow) MarlinBreak;
    if (b == nullptr) return RDIError_OutOfStore;
    b->address = address;
    if (!MarlinPlantBreak(s, b) && !MarlinSetHWBreak(m, b)) {
        delete b;
        // A failing target is reported ahead of the lack of points, since it may be why both
        // attempts failed.
        if (int target = DAD_TargetStatus(s)) return target;
        return RDIError_NoMorePoints;
    }
    uint32_t pc = 0;
    if (ReadPc(m, &pc) == 0 && pc == address) m.breakAtPc = true;
    b->next = m.list;
    m.list = b;
    if (handle != nullptr) *handle = b;
    return 0;
}

// The handle is the record's own address. It is only compared with the list until it matches, so
// an unknown handle gives RDIError_NoSuchPoint without being dereferenced.
int MarlinClearBreak(DAD_AgentState* s, RDI_PointHandle handle) {
    if (handle == nullptr) return RDIError_NoSuchPoint;
    MarlinState& m = *s->points.marlin;
    MarlinBreak** link = &m.list;
    while (*link != nullptr && *link != handle) link = &(*link)->next;
    if (*link == nullptr) return RDIError_NoSuchPoint;
    MarlinBreak* b = *link;
    // The breakpoint stays in place until its last reference goes: a count of 2 drops to 1 and
    // returns here, a count of 1 goes on to the removal.
    if (--b->references > 0) return 0;
    *link = b->next;
    uint32_t pc = 0;
    if (ReadPc(m, &pc) == 0 && pc == b->address) m.breakAtPc = false;
    if (b->kind == 2)
        MarlinRestoreBreakWord(s, b);
    else
        MarlinClearHWBreak(m, b);
    delete b;
    return 0;
}

bool Marlin_FindBreak(DAD_AgentState* s, RDI_PointHandle handle, uint32_t* unit, uint32_t* hardware) {
    const MarlinState& m = *s->points.marlin;
    for (MarlinBreak* b = m.list; b != nullptr; b = b->next) {
        if (b != handle) continue;
        if (unit != nullptr) *unit = b->unit;
        if (hardware != nullptr) *hardware = b->kind == 0 ? 1 : 0;
        return true;
    }
    return false;
}

namespace {

// The restart sequence as a driver status; the flag stays set when a step fails, so that the next
// run repeats it.
DriverStatus RestartIfNeeded(MarlinState& m) {
    if (!m.restartNeeded) return DriverStatus::kOk;
    const MarlinConnection& c = m.connection;
    // All three steps must exist before the first one runs, so the sequence is never started
    // without a way to complete it.
    if (c.partialRestart == nullptr || c.flushICache == nullptr || c.enterDebugState == nullptr)
        return DriverStatus::kUnsupported;
    DriverStatus st = c.partialRestart(c.ctx);
    if (!Failed(st)) st = c.flushICache(c.ctx);
    if (!Failed(st)) st = c.enterDebugState(c.ctx);
    if (Failed(st)) return st;
    m.restartNeeded = false;
    return DriverStatus::kOk;
}

}  // namespace

int MarlinRestartSequence(DAD_AgentState* s) {
    MarlinState& m = *s->points.marlin;
    // With no restart pending this succeeds even without a connection.
    if (!m.restartNeeded) return 0;
    if (!m.connected) return RDIError_NoSuchHandle;
    if (const DriverStatus st = RestartIfNeeded(m); Failed(st)) return DAD_MapDriverFailure(s, StatusCode(st));
    return 0;
}

// The core resumes only after the flush and any pending restart have succeeded. A connection
// without flushCache or resumeExecution skips that step, but a pending restart whose functions are
// absent fails the run.
int Marlin_BeforeRun(DAD_AgentState* s) {
    MarlinState& m = *s->points.marlin;
    if (!m.connected) return 0;
    const MarlinConnection& c = m.connection;
    if (c.flushCache != nullptr)
        if (const DriverStatus st = c.flushCache(c.ctx); Failed(st)) return StatusCode(st);
    if (const DriverStatus st = RestartIfNeeded(m); Failed(st)) return StatusCode(st);
    return c.resumeExecution != nullptr ? StatusCode(c.resumeExecution(c.ctx, m.stepping ? 1 : 0)) : 0;
}

int Marlin_AfterRun(DAD_AgentState* s) {
    const MarlinState& m = *s->points.marlin;
    if (!m.connected || m.connection.postExecution == nullptr) return 0;
    return StatusCode(m.connection.postExecution(m.connection.ctx));
}

// The stop is cleared first, so without a connection the caller gets address 0 and no cancelled
// start.
int Marlin_DecodeStop(DAD_AgentState* s, MarlinStop* stop) {
    *stop = MarlinStop{};
    const MarlinState& m = *s->points.marlin;
    if (!m.connected) return 0;
    if (m.connection.syncStartCancelled != nullptr)
        stop->syncStartCancelled = m.connection.syncStartCancelled(m.connection.ctx) != 0;
    return ReadPc(m, &stop->address);
}

int Marlin_SetDownloadFlag(DAD_AgentState* s, int on) {
    const MarlinState& m = *s->points.marlin;
    if (!m.connected || m.connection.changeDownloadFlag == nullptr) return 0;
    return StatusCode(m.connection.changeDownloadFlag(m.connection.ctx, on != 0 ? 1 : 0));
}

MrlConnection* Marlin_ConnectionRecord(const DAD_AgentState* s) {
    const MarlinState& m = *s->points.marlin;
    return m.connected ? m.connection.record : nullptr;
}

bool Marlin_IsStepping(const DAD_AgentState* s) { return s->points.marlin->stepping; }

// Marlin_SetBreak refuses duplicates, so at most one record matches.
RDI_PointHandle Marlin_BreakAt(DAD_AgentState* s, uint32_t address) {
    for (MarlinBreak* b = s->points.marlin->list; b != nullptr; b = b->next)
        if (b->address == address) return b;
    return nullptr;
}

// Saves registers 4 to 11, which are both units, and then overwrites them, so hardware breakpoints
// are out of the units until MarlinStepFinish. If the save fails, nothing is overwritten.
int MarlinStepPrepare(DAD_AgentState* s) {
    MarlinState& m = *s->points.marlin;
    const MarlinConnection& c = m.connection;
    if (!m.connected || c.readRegsMasked == nullptr || c.writeRegsMasked == nullptr) return RDIError_NoSuchHandle;
    if (int st = StatusCode(c.readRegsMasked(c.ctx, kBreakBank, 0xFF0, m.savedRegisters)))
        return DAD_MapDriverFailure(s, st);
    const uint32_t step[8] = {0, 0x3FFFFFFF, 10, 5, 0, 0x3FFFFFFF, 0, 7};
    return DAD_MapDriverFailure(s, StatusCode(c.writeRegsMasked(c.ctx, kBreakBank, 0xFF0, step)));
}

// Needs a successful MarlinStepPrepare before it. It puts back both units as they were then, so a
// hardware breakpoint set or cleared in between would be overwritten.
int MarlinStepFinish(DAD_AgentState* s) {
    const MarlinState& m = *s->points.marlin;
    const MarlinConnection& c = m.connection;
    if (!m.connected || c.writeRegsMasked == nullptr) return RDIError_NoSuchHandle;
    return DAD_MapDriverFailure(s, StatusCode(c.writeRegsMasked(c.ctx, kBreakBank, 0xFF0, m.savedRegisters)));
}
