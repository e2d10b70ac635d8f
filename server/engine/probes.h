// JTAG probe primitives for device identification and chain auto-detection. They work on a chain
// that no connection owns (and that may not be configured): one TAP's instruction with every other
// TAP in bypass, register lengths measured by shifting patterns, numbered scan chains, debug-state
// entry and instruction execution on a halted core, and reads of target memory.
//
// Every primitive runs for the window's command (on the thread it runs its engine work on) inside
// the hardware section, starts and ends with the TAP controllers in Select-DR-Scan and ignores
// interface errors (what was read counts as data).
// TAP indices count from TDO (0 = the TAP whose bits come out first); the IR offset of a TAP comes
// from the table that SetTAPIROffset fills.
#pragma once

#include <array>
#include <cstdint>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

// The capture arrays of the last ShiftBitPattern: Z while zeros were shifted in, O while ones were.
const CaptureArray& CaptureZ(Engine& eng);
const CaptureArray& CaptureO(Engine& eng);

// Index of the last entry equal to `value` scanning down from the top: 0 when the top entry itself
// holds `value` (a stuck line), -1 when no entry does.
int LastIndexOf(const CaptureArray& bits, uint8_t value);

// The waits of the probes (10 and 20 ms polls, the auto-detection pause). Tests count them
// instead of sleeping; null restores real sleeps.

void SetProbeSleeper(Engine& eng, ProbeSleeper sleeper);
void ProbeWait(Engine& eng, uint32_t ms);

// The implementer code that the core's own maker puts in bits 31-24 of its vector floating-point
// unit's identification register.
inline constexpr uint32_t kOwnImplementerCode = 0x54;

void SelectTAPInstruction(Engine& eng, int tap, uint32_t instruction, int totalIRBits, int runTestIdleClocks);
void ShiftBitPattern(Engine& eng, int path);  // 0 = IR, non-zero = DR
int MeasureDRLength(Engine& eng, int numTAPs);
int MeasureScanChainSelectLength(Engine& eng, int tap, int totalIRBits, int numTAPs);
int MeasureScanChainLength(Engine& eng, int tap, uint32_t chain, int totalIRBits, int numTAPs);
void SelectAndProgramDRScan(Engine& eng, int totalIRBits, int numTAPs, int tap, uint32_t chain, int chainLength,
                            int selectLength, uint32_t instruction);
void ProgramDRScanRegisters(Engine& eng, int totalIRBits, int numTAPs, int tap);
int EnterDebugStateDebugcell(Engine& eng, int totalIRBits, int numTAPs, int tap);
uint32_t ReadTargetWord(Engine& eng, int totalIRBits, int numTAPs, int tap, uint32_t address);
int WaitDebugReady(Engine& eng, int totalIRBits, int numTAPs, int tap);
int DebugExecute(Engine& eng, int totalIRBits, int numTAPs, int tap, uint32_t instruction);
int DebugExecuteWithValue(Engine& eng, int totalIRBits, int numTAPs, int tap, uint32_t instruction, uint32_t value);
int DebugExecuteAndRead(Engine& eng, int totalIRBits, int numTAPs, int tap, uint32_t instruction, uint32_t* out);

// Results of CheckCoreImplementerEx. A core that never halts is told apart from one that halted
// and reported another maker, so that the caller can withdraw its halt request.
enum class ImplementerCheck { kOwnMaker, kOtherMaker, kNotHalted };
ImplementerCheck CheckCoreImplementerEx(Engine& eng, int totalIRBits, int numTAPs, int tap);
// 1 when the core's vector floating-point unit identifies the core's own maker, else 0.
int CheckCoreImplementer(Engine& eng, int totalIRBits, int numTAPs, int tap);

// Scan-parameter helpers of the probes (registers 2, 3 and 4 of bank 3; the 40-bit data register).
void SetScanLength(Engine& eng, int length);
void SetScanOffset(Engine& eng, int offset);
void SetNoClock(Engine& eng, uint32_t flag);
void WriteMaskAllOnes(Engine& eng);
void LoadThenScan(Engine& eng, uint64_t value40, bool oneClock = false, bool reversed = false);
uint8_t ScanThenReadByte0(Engine& eng);
uint64_t ScanThenRead40(Engine& eng, bool oneClock = false, bool reversed = false, uint8_t shift = 0);

// The probes rewrite the unit's scan parameters and the TAPs' instructions behind the engine's
// back: forget the scan-parameter and TDI register caches and every connection's last IR.
void InvalidateScanCachesAfterProbe(Engine& eng);

}  // namespace engine
