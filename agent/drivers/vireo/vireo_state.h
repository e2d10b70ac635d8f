// The Vireo driver's connection state and the operations its modules share. A Vireo core is
// debugged through a handler program the driver places in the core's mini instruction cache:
// every register, memory and coprocessor operation is a message to the handler, sent word by
// word through the receive register (DBGRX) and answered through the transmit register (DBGTX).
// The word transfers run as TAP macros 63 (a cache line), 65 (DBGTX reads) and 66 (one word
// sent once the core took the previous one).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/drivers/cp15_table.h"
#include "agent/drivers/dadgenop.h"
#include "agent/drivers/handler_code.h"
#include "agent/drivers/trace_buffer.h"
#include "agent/drivers/vireo/vireo_jtag.h"
#include "agent/drivers/vireo/vireo_vectors.h"

struct DriverAgentServices;

namespace vireo {

// Handler commands (bits 23-16 of a command word; bits 15-0 the parameter bytes that follow).
enum Command : uint32_t {
    kCmdRestart = 0x03,
    kCmdReadBytes = 0x08,
    kCmdWriteBytes = 0x09,
    kCmdReadHalfwords = 0x0A,
    kCmdWriteHalfwords = 0x0B,
    kCmdReadWords = 0x0C,
    kCmdWriteWords = 0x0D,
    kCmdWriteBack = 0x14,
    kCmdClearTrace = 0x17,
    kCmdReadTrace = 0x18,
    kCmdExecute = 0x1C,
    kCmdSetProcessId = 0x1E,
};
inline constexpr uint32_t CommandWord(uint32_t command, uint32_t bytes) { return command << 16 | bytes; }
inline constexpr uint32_t kAckHigh = 0x0080;  // bits 31-16 of an acknowledgement
inline constexpr uint32_t kEntryHeader = 0x00B1009C;
inline constexpr uint32_t kIdleMarker = 0x00B00000;
inline constexpr uint32_t kEntryBlockWords = 39;
inline constexpr uint32_t kExitBlockWords = 40;
inline constexpr uint32_t kWriteBackBlockWords = 39;

// The DCSR value bits the driver sets, tests or clears.
inline constexpr uint32_t kDcsrEnable = 1u << 31;
inline constexpr uint32_t kDcsrHaltMode = 1u << 30;
inline constexpr uint32_t kDcsrTrapReset = 1u << 16;
inline constexpr uint32_t kDcsrVectorTraps = 0x00FF0000;
inline constexpr uint32_t kDcsrEntryShift = 2;
inline constexpr uint32_t kDcsrLowBits = 3;
inline constexpr uint32_t kEntryNoEvent = 7;

// Limits of the memory operations (elements per call).
inline constexpr uint32_t kMaxReadWords = 1024, kMaxWriteWords = 16384;
inline constexpr uint32_t kMaxHalfwords = 2048, kMaxBytes = 4096;

// The driver's breakpoint units: 0 and 1 data breakpoints, 2 and 3 instruction breakpoints.
inline constexpr uint32_t kWatchUnits = 2, kBreakUnits = 2, kFirstBreakUnit = 2;

inline constexpr uint32_t kNoLine = 1;  // no line address (lines are 32-byte aligned)

struct StopRecord {
    uint32_t cause = entrycode::kNotInDebugState, watchHit = 0, pc = 0, cpsr = 0xD3;
};

struct VireoState {
    DADCommonState common;  // first: the common services read it through the handle
    uint8_t tapPos = 0;
    bool connected = false;
    DAD_AgentState* agent = nullptr;
    WPBP_State** wpbp = nullptr;
    const RDI_HostIF* hostif = nullptr;
    uint32_t monitorMode = 0;
    uint32_t idcode = 0;

    std::unique_ptr<JtagLink> link;
    uint32_t running = 1;
    int32_t entryMethod = -1;
    uint32_t dcsrLowBits = 0;
    uint32_t cp14Reg0 = 0;
    uint32_t cp15Reg15 = 0;
    RegisterCopy regs{};
    bool regsValid = false;
    uint32_t nextAddress = 0;
    bool continuationValid = false;
    StopRecord stop;
    uint32_t handlerEntry = 0;
    bool cpGuard = false;      // a coprocessor-15 access of the cache table goes to the core
    HandlerCodeRunner runner;  // the cache table's way to run code through the handler
    bool pidSwapped = false;
    uint32_t keptDomainAccess = 0;
    uint32_t startProcessId = 0;
    uint32_t dataBreakControl = 0;
    // The vector state of the last start, for the Ignore warnings (all ones: none yet).
    uint32_t lastHighVectors = ~0u;
    std::array<uint32_t, 2> lastModes{~0u, ~0u};
    VectorSettings vectors;
    // The two lines of the mini cache's first set (the vector lines: the table addresses, the
    // handler base and base + 0x400 all fall in it); unknown until the driver emptied the cache.
    bool vectorSetKnown = false;
    std::array<uint32_t, 2> vectorSet{kNoLine, kNoLine};
    std::vector<uint8_t> params;   // macro parameter blocks
    std::vector<uint8_t> results;  // macro result blocks
};

inline VireoState* State(DADDriverHandle h) { return reinterpret_cast<VireoState*>(h.state); }
// The connection's cache table, or null (monitor mode, or none for the core).
inline const cp15FunctionTable* CacheTable(const VireoState* s) {
    return s->common.cp15Context != nullptr ? s->common.cp15 : nullptr;
}
const DriverAgentServices& AgentServices(const VireoState* s);
uint32_t HandlerBase(const VireoState* s);

// Keeps a failing status in the last-error word; returns the status.
DriverStatus Keep(VireoState* s, DriverStatus status);

// ---- the handler protocol (vireo_protocol.cpp) ----
DriverStatus DefineMacros(VireoState* s);
// Sends `n` words through DBGRX, each once the core took the previous one (at most 50 reads).
// With `sent`: the words the core took, result 0; without: a word not taken is kHandlerNoAnswer.
DriverStatus SendWords(VireoState* s, const uint32_t* words, uint32_t n, uint32_t* sent);
DriverStatus SendWord(VireoState* s, uint32_t word);
// Receives `n` words from DBGTX; gives up after 49 runs in a row without a word. With `got`:
// the words received, result 0; without: a short count is kHandlerNoAnswer.
DriverStatus ReceiveWords(VireoState* s, uint32_t* words, uint32_t n, uint32_t* got);
DriverStatus ReceiveWord(VireoState* s, uint32_t* word);
DriverStatus ReceiveAck(VireoState* s);
bool IsAck(uint32_t word);
struct LineEntry {
    uint32_t address;
    VectorLine words;
};
// LDIC selected: invalidates each line's main-cache line and loads the line into the mini
// instruction cache (one run of macro 63 for all).
DriverStatus LoadICacheLines(VireoState* s, const LineEntry* lines, uint32_t n);

// ---- debug state, execution and memory (vireo_exec.cpp, vireo_memory.cpp) ----
DriverStatus RequestHalt(VireoState* s);
DriverStatus ProcessDebugEntry(VireoState* s, bool opening);
DriverStatus TestForEntry(VireoState* s, bool* entered);
DriverStatus WaitForDebugEntry(VireoState* s, bool* entered);
// The cache table's RestoreCacheBeforeLeavingDebugState (0 without a table).
DriverStatus RestoreCache(VireoState* s);
// With `cache`, the cache state is restored first.
DriverStatus SendRegisters(VireoState* s, uint32_t command, bool cache);
DriverStatus LoadInstructionSequence(VireoState* s, uint32_t n, const uint32_t* instructions, bool addReturn);
DriverStatus ExecuteInstruction(VireoState* s, uint32_t k, const uint32_t* in, uint32_t* out);
DriverStatus ExecuteInstructionSequence(VireoState* s, uint32_t k, const uint32_t* in, uint32_t* out, uint32_t n,
                                        const uint32_t* instructions);
DriverStatus ReadCP(VireoState* s, uint32_t cp, uint32_t reg, uint32_t cacheSel, uint8_t selA, uint8_t selB,
                    uint8_t origin, uint32_t* value);
DriverStatus WriteCP(VireoState* s, uint32_t cp, uint32_t reg, uint32_t cacheSel, uint8_t selA, uint8_t selB,
                     uint8_t origin, const uint32_t* value);
DriverStatus SetVectorCatch(VireoState* s, uint32_t bits);

// Memory through the handler; `size` 1, 2 or 4 bytes an element.
DriverStatus ReadMemory(VireoState* s, uint32_t address, void* buffer, uint32_t count, unsigned size);
DriverStatus WriteMemory(VireoState* s, uint32_t address, const void* data, uint32_t count, unsigned size);

// ---- the trace buffer (vireo_trace.cpp) ----
// VR_ReadTraceBuffer: the 256 bytes into `buffer`, or with none, the buffer cleared.
DriverStatus ReadTraceBuffer(VireoState* s, uint8_t* buffer);

// ---- vector lines on the connection (vireo_lines.cpp) ----
void RefreshVectorSettings(VireoState* s);
DriverStatus BuildVectorLines(VireoState* s, VectorLines* out);
DriverStatus LoadVectorLines(VireoState* s, uint32_t a, uint32_t b, const VectorLine& lineA, const VectorLine& lineB,
                             bool recompute);
DriverStatus LoadDefaultVectorLines(VireoState* s);
// The mini cache was emptied (its first set holds nothing) or may hold anything.
void ForgetVectorSet(VireoState* s, bool emptied);
DriverStatus SwapProcessId(VireoState* s, bool set);

// ---- open and close (vireo_open.cpp) ----
DriverStatus Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                        SCRMan** scrmanOut, DADDriverHandle* handleOut, WPBP_State** wpbpLocation,
                        const RDI_HostIF* hostif, uint32_t monitorMode, const DriverServices* services);
DriverStatus Finalise(DADDriverHandle h);
// Chooses the handler address (configuring: the configured base; otherwise the base of a handler
// found running, which the user may refuse: kReloadHandler or kResetDeclined).
DriverStatus SetHandlerBase(VireoState* s, uint32_t address, bool configuring);
DriverStatus DownloadHandler(VireoState* s, bool withReset);

// ---- user questions ----
// The answer (RDIAnswer_) to a question, or RDIAnswer_None without a way to ask.
int Ask(VireoState* s, const char* text, const char* caption, int style);

}  // namespace vireo
