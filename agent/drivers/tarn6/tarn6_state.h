// The Tarn6 driver's connection state and the operations its modules share. A Tarn6 core is
// debugged through its debug coprocessor: the driver places a Tarn instruction in the core's
// instruction transfer register (scan chain 4), moves words through the data transfer register
// (chain 5) and lets the halted core execute the instruction on one Run-Test/Idle clock. Those
// exchanges are recorded once per connection as TAP macros 44 to 60 and replayed with per-call
// values.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

namespace tarn6 {

// TAP instructions of the Tarn6 core (IR 4 bits) and its scan chains.
inline constexpr uint16_t kIrLoad = 0;
inline constexpr uint16_t kIrScanN = 2;
inline constexpr uint16_t kIrRestart = 4;
inline constexpr uint16_t kIrHalt = 8;
inline constexpr uint16_t kIrCheck = 12;
inline constexpr uint8_t kIrLength = 4;
// The chain number after SCAN_N is 5 bits wide: the connection is opened with that select
// register length, and every selection writes 5 bits.
inline constexpr uint8_t kSelectLength = 5;
inline constexpr uint8_t kChainId = 0, kChainDscr = 1, kChainItr = 4, kChainDtr = 5;

// Macro numbers of the driver.
enum Macro : uint8_t {
    kMacroExecute = 44,
    kMacroExecuteWithData = 45,
    kMacroExecuteAndRead = 46,
    kMacroReadBanked = 47,
    kMacroWriteBanked = 48,
    kMacroReadFault = 49,
    kMacroWriteFault = 50,
    kMacroStartBlockRead = 51,
    kMacroReadBlockWord = 52,
    kMacroStartBlockWrite = 53,
    kMacroWriteBlockWord = 54,
    kMacroReadByte = 55,
    kMacroReadHalfword = 56,
    kMacroReadWord = 57,
    kMacroWriteByte = 58,
    kMacroWriteHalfword = 59,
    kMacroWriteWord = 60,
};

// Instructions the driver has the core execute.
namespace insn {
inline constexpr uint32_t kDtrToR0 = 0xEE100E15;  // MRC p14, 0, Rd, c0, c5, 0 (Rd in bits 15-12)
inline constexpr uint32_t kR0ToDtr = 0xEE000E15;  // MCR p14, 0, Rd, c0, c5, 0
inline constexpr uint32_t kDtrToR1 = kDtrToR0 | 1u << 12;
inline constexpr uint32_t kR1ToDtr = kR0ToDtr | 1u << 12;
inline constexpr uint32_t kCpsrFromR1 = 0xE12FF001;
inline constexpr uint32_t kSpsrFromR1 = 0xE16FF001;
inline constexpr uint32_t kR1FromSpsr = 0xE14F1000;
inline constexpr uint32_t kR1FromCpsr = 0xE10F1000;
inline constexpr uint32_t kR0FromPc = 0xE1A0000F;
inline constexpr uint32_t kR0FromCpsr = 0xE10F0000;
inline constexpr uint32_t kPcFromR0 = 0xE1A0F000;
inline constexpr uint32_t kLoadByte = 0xE4D01001, kStoreByte = 0xE4C01001;
inline constexpr uint32_t kLoadHalf = 0xE0D010B2, kStoreHalf = 0xE0C010B2;
inline constexpr uint32_t kLoadWordToDtr = 0xECB05E01, kStoreWordFromDtr = 0xECA05E01;
inline constexpr uint32_t DtrToReg(unsigned r) { return kDtrToR0 | (r & 15) << 12; }
inline constexpr uint32_t RegToDtr(unsigned r) { return kR0ToDtr | (r & 15) << 12; }
}  // namespace insn

// The agent's breakpoint manager numbers the watchpoint units from 0 and the breakpoint units
// from this unit on.
inline constexpr uint32_t kFirstBreakpointUnit = 16;
// On a revision-0 core the scratch registers of debug-state entry and exit are the value
// registers of breakpoint units 0 and 1.
inline constexpr uint32_t kScratchBreakpointUnits = 2;

// The most elements one memory transfer moves, and the bytes of their 33-bit transfer values.
inline constexpr uint32_t kMaxTransferElements = 1024;
inline constexpr uint32_t kTransferBlockBytes = kMaxTransferElements * 5;

// Register cache indexes.
inline constexpr int kCachedRegisters = 37;
inline constexpr int kIndexCpsr = 16;
// The SPSRs of supervisor, abort, undefined, IRQ and FIQ mode.
inline constexpr int kIndexSpsrSupervisor = 19, kIndexSpsrAbort = 22, kIndexSpsrUndefined = 25, kIndexSpsrIrq = 28,
                     kIndexSpsrFiq = 36;
inline constexpr bool IsSpsrIndex(uint32_t index) {
    return index == kIndexSpsrSupervisor || index == kIndexSpsrAbort || index == kIndexSpsrUndefined ||
           index == kIndexSpsrIrq || index == kIndexSpsrFiq;
}

struct Tarn6State {
    DADCommonState common;  // first: the common services read it through the handle
    uint8_t tapPos = 0;
    bool connected = false;  // the TAPOp connection is open (its id may be 0)
    DAD_AgentState* agent = nullptr;
    WPBP_State** wpbp = nullptr;  // where the breakpoint manager of the connection is kept
    const RDI_HostIF* hostif = nullptr;
    uint32_t monitorMode = 0;
    uint32_t revision = 0;
    uint32_t running = 0;
    int32_t entryReason = -1;
    uint32_t regs[kCachedRegisters] = {};
    uint32_t regsValid = 0;
    // Coprocessor-15 values saved at entry: register 6 opcode-2 1, register 6 opcode-2 0,
    // register 5 opcode-2 0, register 5 opcode-2 1, register 15 (CRm 11); the control register.
    uint32_t savedCp15[5] = {};
    uint32_t controlAtEntry = 0;
    uint32_t memoryWritten = 0;
    // Cache geometry (bytes), read at the first entry with the data cache on; the line lengths
    // are -1 until then.
    uint32_t icacheSize = 0, dcacheSize = 0;
    int32_t icacheLine = -1, dcacheLine = -1;
    // The cache-clean code: the address last used, whether its area could not be read there, and
    // whether the warning about a clean that could not be done was shown.
    uint32_t cleanCodeAddress = 0;
    uint32_t cleanCodeFailed = 0;
    uint32_t cacheWarningShown = 0;
    // The values last written to the value registers of breakpoint units 0 and 1, written again
    // after a revision-0 exit used them as scratch registers.
    uint32_t scratchUnitValues[kScratchBreakpointUnits] = {};
    // Byte order: 1 big-endian, 0 little-endian, 255 none configured.
    uint32_t configuredBigEndian = 255;
    uint32_t currentBigEndian = 255;
    uint32_t dccResend = 0;
    uint32_t dccLastSent = 0;
    // The chain the connection last selected and whether it was for writing (LOAD); -1 unknown.
    int selectedChain = -1;
    bool selectedForWrite = false;
    // A memory transfer's run parameters or results: the connection's own, as every other
    // connection in the process transfers at the same time into its own.
    uint8_t transferBlock[kTransferBlockBytes] = {};
};

inline Tarn6State* State(DADDriverHandle h) { return reinterpret_cast<Tarn6State*>(h.state); }

// A 33-bit transfer value of a word: the word shifted left by one, as 5 bytes (least significant
// first) into `out`.
void TransferBytes(uint32_t word, uint8_t out[5]);
// The word of a 5-byte transfer value.
uint32_t WordOfTransfer(const uint8_t in[5]);

// The TAPOp failure rule: busy is retried by the callers; another error E marks the selection
// unknown and gives the drivers' rule (SCRMan_FailedCallStatus), but a macro run that failed its
// wait step (kErrPollFailed) is kInstructionIncomplete. The result is stored in the
// connection's last-error word.
DriverStatus Failure(Tarn6State* s, TAPOp_Error tapopError, bool macroRun = false);
// Marks the connection's chain selection unknown.
void SelectionUnknown(Tarn6State* s);

// Opens the TAPOp connection of the core (5 chains, IR 4, CHECK as intest, 5-bit select).
DriverStatus OpenConnection(Tarn6State* s, const char* driverName, const char* debuggerName);
// Selects `chain` and leaves LOAD (write) or CHECK (read) in the IR.
DriverStatus SelectChain(Tarn6State* s, uint8_t chain, bool forWrite);
DriverStatus ReadChain32(Tarn6State* s, uint8_t chain, uint32_t* value);
DriverStatus ReadDebugStatus(Tarn6State* s, uint32_t* value);
DriverStatus WriteDebugControl(Tarn6State* s, uint32_t value);

// Defines macros 44 to 60 on the server, in the forms of the connected server's version; the
// first failure, after every group has been tried.
DriverStatus DefineMacros(Tarn6State* s);
// Revision 1 and later, the data transfer register selected for reading: `times` captures of it in
// one macro run; each capture's 5 bytes into `results` (a word for the debugger where bit 0 is set).
DriverStatus CaptureCommsWords(Tarn6State* s, uint32_t times, uint8_t* results);

// One instruction through macros 44, 45 and 46.
DriverStatus ExecuteInstruction(Tarn6State* s, uint32_t instruction);
DriverStatus ExecuteInstructionWithData(Tarn6State* s, uint32_t instruction, uint32_t data);
DriverStatus ExecuteInstructionAndRead(Tarn6State* s, uint32_t instruction, uint32_t* value);

// Live registers of the halted core by mask (bit 15 the PC), in register order.
DriverStatus ReadLiveRegs(Tarn6State* s, uint32_t mask, uint32_t* values);
DriverStatus WriteLiveRegs(Tarn6State* s, uint32_t mask, const uint32_t* values);
DriverStatus ReadCpsr(Tarn6State* s, uint32_t* value);
DriverStatus WriteCpsr(Tarn6State* s, uint32_t value);

// The halt request (TAP instruction 8 with one clock).
DriverStatus RequestHalt(Tarn6State* s);

// Saved cp15 value slots.
enum SavedCp15 : int { kSavedR6Op1, kSavedR6Op0, kSavedR5Op0, kSavedR5Op1, kSavedR15 };

// Control register (coprocessor 15 register 1) bits.
inline constexpr uint32_t kControlDataCache = 1u << 2;

// Debug state (tarn6_exec.cpp).
DriverStatus ProcessDebugStateEntry(Tarn6State* s, uint32_t* pc, uint32_t* cpsr);
DriverStatus RestoreDebugState(Tarn6State* s);
DriverStatus RestartCore(Tarn6State* s);
// Invalidates the instruction cache when the debugger wrote memory since the last restart.
DriverStatus InvalidateAfterWrites(Tarn6State* s);
// Runs the core from `address` with `cpsr`, the register cache kept for the next entry.
DriverStatus StartCodeExecution(Tarn6State* s, uint32_t address, uint32_t cpsr);
// Whether the core is in debug state; on a new entry processes it (cause 2 halt request, 0 a debug
// event; cause 3 while running).
DriverStatus TestForDebugStateEntry(Tarn6State* s, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                                    uint32_t* cpsr);
// Asks a running core to halt and tests for the entry up to 10 times.
DriverStatus HaltExecution(Tarn6State* s, uint32_t* entered, uint32_t* cause, uint32_t* hit, uint32_t* pc,
                           uint32_t* cpsr);

// Caches (tarn6_cache.cpp); all do nothing on a revision-0 core but the clean.
DriverStatus InvalidateICache(Tarn6State* s);
DriverStatus InvalidateDCache(Tarn6State* s);
DriverStatus CleanInvalidateDCacheLine(Tarn6State* s, uint32_t address);
// The cache geometry from the cache type register, read once per connection.
DriverStatus ReadCacheType(Tarn6State* s);
// Cleans the data cache by running the 12-word clean code at the configured clean-code address;
// the words it borrows there are written back on every path once the code was written.
DriverStatus CleanDataCache(Tarn6State* s);
DriverStatus ReadCacheTypeAndClean(Tarn6State* s);

// Memory of the halted core (tarn6_memory.cpp): at most 1024 elements per call.
DriverStatus ReadMemoryWords(Tarn6State* s, uint32_t address, uint32_t* buffer, uint32_t count, uint32_t flags);
DriverStatus WriteMemoryWords(Tarn6State* s, uint32_t address, const uint32_t* data, uint32_t count, uint32_t flags);
DriverStatus ReadMemoryNarrow(Tarn6State* s, uint32_t address, void* buffer, uint32_t count, uint32_t flags,
                              unsigned size);
DriverStatus WriteMemoryNarrow(Tarn6State* s, uint32_t address, const void* data, uint32_t count, uint32_t flags,
                               unsigned size);

// Comms channel (tarn6_memory.cpp).
DriverStatus DCCSendWord(Tarn6State* s, uint32_t word, uint32_t* busy);
DriverStatus DCCReceiveWord(Tarn6State* s, uint32_t* word, uint32_t* valid);

// Coprocessor registers through r0 (tarn6_memory.cpp).
DriverStatus ReadCPRegister(Tarn6State* s, uint32_t cp, uint32_t reg, uint32_t variant, uint8_t low, uint8_t high,
                            uint8_t flag, uint32_t* value);
DriverStatus WriteCPRegister(Tarn6State* s, uint32_t cp, uint32_t reg, uint32_t variant, uint8_t low, uint8_t high,
                             uint8_t flag, const uint32_t* value);

}  // namespace tarn6
