// Marlin breakpoints.
#include "agent/core/marlin_bp.h"

#include <new>

#include "agent/core/agent_state.h"
#include "agent/core/memory.h"

namespace {

// Keeps breakpoints in a linked list inside one process-wide state and realises each either as a
// breakpoint word written over the program's code or, when that fails, in one of two hardware
// units programmed through the connection's callbacks. A connection must be set before breakpoints
// are, and setting one discards the earlier bookkeeping. Removing and inserting swap saved words
// and breakpoint words in target memory while the list stays as it is. Such changes mark a restart
// as needed, and the restart sequence works that off. Stepping borrows both units between its
// prepare and finish calls.
constexpr uint32_t kBreakBank = 7;
// One bit per register: 0xF0 selects registers 4 to 7 for unit 0, 0xF00 selects 8 to 11 for unit
// 1. Together they give the 0xFF0 used for stepping.
constexpr uint32_t kUnitMask[2] = {0xF0, 0xF00};

struct MarlinBreak {
  MarlinBreak* next = nullptr;
  uint32_t address = 0;
  // The program's own word, read before planting and needed for as long as the breakpoint lives.
  uint32_t saved = 0;
  uint32_t references = 1;
  uint32_t unit = 0;
  uint32_t kind = 0;  // 0 hardware unit, 2 breakpoint word in memory
};

struct MarlinState {
  bool connected = false;
  MarlinConnection connection{};
  MarlinBreak* list = nullptr;
  // Bit n is set while unit n is taken, so 3 means that both are.
  uint32_t unitsInUse = 0;
  uint32_t memoryBreaks = 0;
  uint32_t savedRegisters[8] = {};
  bool breakAtPc = false;
  bool restartNeeded = false;
  bool wordsInMemory = false;
  bool busy = false;  // the Marlin's own memory accesses do not come back here
};
MarlinState g_marlin;

// Frees the bookkeeping only: no saved word is written back and no unit is cleared in the target.
void FreeList() {
  while (g_marlin.list != nullptr) {
    MarlinBreak* next = g_marlin.list->next;
    delete g_marlin.list;
    g_marlin.list = next;
  }
  g_marlin.unitsInUse = 0;
  g_marlin.memoryBreaks = 0;
  g_marlin.breakAtPc = false;
}

// Clears the flag on every way out of a scope. Guards must not nest, because the inner one would
// clear the flag too early for the outer.
class Guard {
 public:
  Guard() { g_marlin.busy = true; }
  ~Guard() { g_marlin.busy = false; }
};

// Type 3 with image off moves the word as a host value, so it compares directly with
// kMarlinBreakWord whatever the target's byte order.
int ReadWord(DAD_AgentState* s, uint32_t address, uint32_t* value) {
  Guard guard;
  unsigned n = 4;
  return Read(s, address, value, &n, 3, false, kAccessModeAgent);
}
int WriteWord(DAD_AgentState* s, uint32_t address, uint32_t value) {
  Guard guard;
  unsigned n = 4;
  return Write(s, &value, address, &n, 3, false, kAccessModeAgent);
}

int ReadPc(uint32_t* pc) {
  if (g_marlin.connection.readRegsMasked == nullptr) return dadstatus::kUnsupported;
  return g_marlin.connection.readRegsMasked(g_marlin.connection.ctx, 0, 1u << 2, pc);
}

// Reading the word back catches memory that accepts a write without changing, such as ROM. Kind
// and count change only after that check, so a failure leaves the entry free for a hardware unit.
bool MarlinPlantBreak(DAD_AgentState* s, MarlinBreak* b) {
  if (ReadWord(s, b->address, &b->saved) != 0) return false;
  if (WriteWord(s, b->address, kMarlinBreakWord) != 0) return false;
  uint32_t back = 0;
  if (ReadWord(s, b->address, &back) != 0 || back != kMarlinBreakWord) return false;
  b->kind = 2;
  ++g_marlin.memoryBreaks;
  g_marlin.restartNeeded = true;
  return true;
}

int MarlinRestoreBreakWord(DAD_AgentState* s, MarlinBreak* b) {
  g_marlin.restartNeeded = true;
  if (g_marlin.memoryBreaks > 0) --g_marlin.memoryBreaks;
  return WriteWord(s, b->address, b->saved);
}

bool MarlinSetHWBreak(MarlinBreak* b) {
  if ((g_marlin.unitsInUse & 3) == 3 || g_marlin.connection.writeRegsMasked == nullptr) return false;
  const uint32_t unit = (g_marlin.unitsInUse & 1) == 0 ? 0 : 1;
  g_marlin.unitsInUse |= 1u << unit;
  b->unit = unit;
  b->kind = 0;
  // The first value is a word address: 0x8000 becomes 0x2000.
  const uint32_t values[4] = {b->address / 4, 0, 8, 7};
  return g_marlin.connection.writeRegsMasked(g_marlin.connection.ctx, kBreakBank, kUnitMask[unit], values) == 0;
}

int MarlinClearHWBreak(MarlinBreak* b) {
  const uint32_t values[4] = {0, 0, 0, 7};
  g_marlin.unitsInUse &= ~(1u << b->unit);
  if (g_marlin.connection.writeRegsMasked == nullptr) return 0;
  return g_marlin.connection.writeRegsMasked(g_marlin.connection.ctx, kBreakBank, kUnitMask[b->unit], values);
}

}  // namespace

void Marlin_SetConnection(const MarlinConnection* connection) {
  FreeList();
  g_marlin.connected = connection != nullptr;
  g_marlin.connection = connection != nullptr ? *connection : MarlinConnection{};
  g_marlin.restartNeeded = false;
  g_marlin.wordsInMemory = false;
}

bool Marlin_Connected() { return g_marlin.connected; }
bool Marlin_BreakWordsInMemory() { return g_marlin.wordsInMemory; }
bool Marlin_RestartNeeded() { return g_marlin.restartNeeded; }
void Marlin_MarkRestartNeeded() { g_marlin.restartNeeded = true; }
int Marlin_BreakpointCount() {
  int n = 0;
  for (MarlinBreak* b = g_marlin.list; b != nullptr; b = b->next) ++n;
  return n;
}

// The handle is the list node's address. It is preset to all ones so that a failure after this
// point cannot pass for a valid breakpoint.
int Marlin_SetBreak(DAD_AgentState* s, uint32_t address, RDI_PointHandle* handle) {
  if (!g_marlin.connected || s == nullptr) return RDIError_NoSuchHandle;
  if (handle != nullptr) *handle = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});
  for (MarlinBreak* b = g_marlin.list; b != nullptr; b = b->next)
    if (b->address == address) return RDIError_ConflictingPoint;
  auto* b = new (std::nothrow) MarlinBreak;
  if (b == nullptr) return RDIError_OutOfStore;
  b->address = address;
  // Memory is tried first, which saves the two units for places where a word cannot be planted.
  if (!MarlinPlantBreak(s, b) && !MarlinSetHWBreak(b)) {
    delete b;
    if (int target = DAD_TargetStatus(s)) return target;
    return RDIError_NoMorePoints;
  }
  uint32_t pc = 0;
  if (ReadPc(&pc) == 0 && pc == address) g_marlin.breakAtPc = true;
  b->next = g_marlin.list;
  g_marlin.list = b;
  if (handle != nullptr) *handle = b;
  return 0;
}

int MarlinClearBreak(DAD_AgentState* s, RDI_PointHandle handle) {
  if (handle == nullptr) return RDIError_NoSuchPoint;
  // Walking the links rather than the nodes lets the head be unlinked like any other entry. The
  // handle is only compared, not dereferenced, until it is found in the list.
  MarlinBreak** link = &g_marlin.list;
  while (*link != nullptr && *link != handle) link = &(*link)->next;
  if (*link == nullptr) return RDIError_NoSuchPoint;
  MarlinBreak* b = *link;
  if (--b->references > 0) return 0;
  *link = b->next;
  uint32_t pc = 0;
  if (ReadPc(&pc) == 0 && pc == b->address) g_marlin.breakAtPc = false;
  if (b->kind == 2) MarlinRestoreBreakWord(s, b);
  else MarlinClearHWBreak(b);
  delete b;
  return 0;
}

// A breakpoint in memory reports unit 0 as well, so the unit means something only when *hardware
// is 1.
bool Marlin_FindBreak(DAD_AgentState*, RDI_PointHandle handle, uint32_t* unit, uint32_t* hardware) {
  for (MarlinBreak* b = g_marlin.list; b != nullptr; b = b->next) {
    if (b != handle) continue;
    if (unit != nullptr) *unit = b->unit;
    if (hardware != nullptr) *hardware = b->kind == 0 ? 1 : 0;
    return true;
  }
  return false;
}

int MarlinRemoveBreaks(DAD_AgentState* s) {
  if (g_marlin.busy) return 0;
  g_marlin.restartNeeded = true;
  for (MarlinBreak* b = g_marlin.list; b != nullptr; b = b->next) {
    if (b->kind != 2) continue;
    WriteWord(s, b->address, b->saved);
    g_marlin.wordsInMemory = false;
  }
  return 0;
}

// Hands the caller's status through unchanged, and does nothing if the words are already in
// memory.
int MarlinInsertBreaks(DAD_AgentState* s, int status) {
  if (g_marlin.busy || g_marlin.wordsInMemory) return status;
  g_marlin.restartNeeded = true;
  for (MarlinBreak* b = g_marlin.list; b != nullptr; b = b->next) {
    if (b->kind == 2) WriteWord(s, b->address, kMarlinBreakWord);
    g_marlin.wordsInMemory = true;
  }
  return status;
}

int MarlinRestartSequence(DAD_AgentState* s) {
  if (!g_marlin.restartNeeded) return 0;
  const MarlinConnection& c = g_marlin.connection;
  if (!g_marlin.connected || c.partialRestart == nullptr || c.flushICache == nullptr || c.enterDebugState == nullptr)
    return RDIError_NoSuchHandle;
  int st = c.partialRestart(c.ctx);
  if (st == 0) st = c.flushICache(c.ctx);
  if (st == 0) st = c.enterDebugState(c.ctx);
  if (st != 0) return DAD_MapDriverFailure(s, st);
  // Cleared only when all three calls have succeeded, so after a failure the next call runs the
  // whole sequence again.
  g_marlin.restartNeeded = false;
  return 0;
}

int MarlinStepPrepare(DAD_AgentState* s) {
  const MarlinConnection& c = g_marlin.connection;
  if (!g_marlin.connected || c.readRegsMasked == nullptr || c.writeRegsMasked == nullptr) return RDIError_NoSuchHandle;
  // Both units are saved before being overwritten. A second prepare without a finish in between
  // would save the stepping values over the breakpoint settings.
  if (int st = c.readRegsMasked(c.ctx, kBreakBank, 0xFF0, g_marlin.savedRegisters)) return DAD_MapDriverFailure(s, st);
  const uint32_t step[8] = {0, 0x3FFFFFFF, 10, 5, 0, 0x3FFFFFFF, 0, 7};
  return DAD_MapDriverFailure(s, c.writeRegsMasked(c.ctx, kBreakBank, 0xFF0, step));
}

int MarlinStepFinish(DAD_AgentState* s) {
  const MarlinConnection& c = g_marlin.connection;
  if (!g_marlin.connected || c.writeRegsMasked == nullptr) return RDIError_NoSuchHandle;
  return DAD_MapDriverFailure(s, c.writeRegsMasked(c.ctx, kBreakBank, 0xFF0, g_marlin.savedRegisters));
}
