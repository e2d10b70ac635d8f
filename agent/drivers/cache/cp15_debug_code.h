// Code that a cache table downloads to the target and runs on the core in debug state (the
// data-cache cleans), through the family driver's own generic operations.
#pragma once

#include <cstdint>

#include "agent/drivers/cp15_table.h"

namespace cp15 {

// How long the core may take to reach the stop address of code it runs.
inline constexpr uint32_t kDebugCodeLimitMs = 2000;

// Writes `count` words (at most kMaxCodeWords) at `address` with generic operation 7 and reads
// them back with generic operation 6 (mode kept). 0; kCleanCodeNotWritten when a transfer
// fails; kCleanCodeDiffers when a word reads back different; kOutOfMemory for too many words.
inline constexpr uint32_t kMaxCodeWords = 20;
DriverStatus DownloadCode(DADDriverHandle handle, const DADGenOp* generic, uint32_t address, const uint32_t* words,
                          uint32_t count);

// Runs the code at `start` in Supervisor mode with interrupts off until it reaches `stop`:
// watchpoint unit 0 (Stopgate registers 8, 9, 11, 12, 13) is saved, programmed as a breakpoint
// on `stop` and written back afterwards. A failing save or restore is the result; else
// kInstructionIncomplete when the core did not stop at `stop` within kDebugCodeLimitMs (the core is
// then halted), else 0.
DriverStatus RunCode(DADDriverHandle handle, const DADGenOp* generic, uint32_t start, uint32_t stop);

// Takes a core that code left running back into debug state for the agent (the driver's halt).
void HaltStillRunning(DADDriverHandle handle, const DADGenOp* generic);

// Writes `bytes` bytes of `data` at `address` again through the driver's memory slot of the
// access width (3 words, 2 halfwords, 1 bytes; mode kept): a table's own write of a range the
// debugger writes (the table's guard keeps its inform slots out of it).
DriverStatus WriteAgain(DADDriverHandle handle, const DADGenOp* generic, const void* data, uint32_t address,
                        uint32_t bytes, uint32_t width);

// The configured cache-clean code address (DLL_GetCacheCleanCodeAddress; 0 when not known).
uint32_t CleanCodeAddress(DADDriverHandle handle);

// Shows the host message the data-cache cleans give when their code could not be downloaded.
void WarnCleanFailed(DADDriverHandle handle, const RDI_HostIF* hostif);

// A data-cache clean that its caller goes on without: kCacheOperationFailed (it did not run) and
// kCleanCodeNotWritten (its code could not be downloaded: the warning is shown) give kOk, and the
// connection's last-error word is cleared again, as after any step that succeeds (the scan-chain
// layers answer a later select with what the word holds). Other statuses come back unchanged.
DriverStatus CleanTolerated(DADDriverHandle handle, const RDI_HostIF* hostif, DriverStatus clean);

}  // namespace cp15
