// The macro runner: performs a stored macro for its connection, nTimes passes over its steps,
// taking the variable parameters from a parameter block and gathering the read results into one
// result block of at most 8192 bytes. Data reads of TarnTAP_AccessDR_RW steps and single-byte
// polls of TarnTAP_AccessDR_RW_And_Test steps are queued on the command ring and delivered by the
// hardware worker, so a whole run waits for the port once.
//
// Locks: every run takes SyncStartLock, then MacroLock, then the hardware section, so steps that
// write private flags (which take SyncStartLock) keep the engine's lock order. A long run gives
// them up between its passes (below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/macro.h"
#include "server/engine/engine_state.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

inline constexpr uint32_t kMaxResultBytes = 8192;

// What a step operation sees besides its parameters.
struct MacroStepContext {
    uint32_t connectId = 0;
    uint32_t tapIndex = 0;
    uint32_t lineNo = 0;        // 1-based step number
    uint32_t loopNo = 0;        // 1-based pass number
    uint32_t resultOffset = 0;  // bytes of the result block filled before this performance
};

// The operation a step of `procedure` runs, or null (a stored step without one answers
// kErrUnknownProcedureName).
MacroStepHandler GetMacroStepHandler(Engine& eng, uint32_t procedure);
// Plugs an operation into the engine's step table (or replaces one); null removes it.
void SetMacroStepHandler(Engine& eng, uint32_t procedure, MacroStepHandler handler);

// A run takes as many passes as its caller asks for. Only a run still going after its budget
// (kMacroRunBudgetMs, engine_state.h: minutes, far above any legal use) stops, with kErrWaitTooLong
// (line and loop name the step it did not perform), before its next step that can wait, and at the
// latest kQueuedScansPerClockRead performances of Tarn-TAP scans later (those only queue scans on
// the command ring). Time in gaps spent on other clients' calls does not count; a wait's does.
inline constexpr uint32_t kQueuedScansPerClockRead = 16;
// The budget of this engine's runs (tests shorten it); 0 restores kMacroRunBudgetMs.
void SetMacroRunBudget(Engine& eng, uint32_t ms);

// A run that a client asked for (its thread holds the protocol lock) gives way between its passes
// once it has run kMacroSliceMs since it began or last gave way, when another thread waits for one
// of the engine's locks or calls wait for the run's own thread (PassGapCalls). It also gives way for
// the length of each of its waits of kGiveWayWaitUs or more (TAPOp_Wait steps), and before a
// shorter one once its slice has run out and someone waits: a wait is the only place where a pass
// is split. In the gap the queued scans of the run are sent and their read-backs delivered (a poll
// that failed ends the run there, as at its end), every lock the run holds is given up, the calls
// waiting for the thread run, and the threads waiting for a lock take their turn. The chain stays
// selected for the run's connection meanwhile, so other connections' scans answer kErrBusy in the
// gap. Then the run takes its locks again and goes on as a call would begin: kErrClosedConnection
// when its connection was closed, kErrUndefinedMacro when its macro was deleted or replaced (steps
// added meanwhile are left for a later run), and the chain selected again for it (kErrBusy when
// another connection holds it, kErrChainState when the chain's state became unknown).
inline constexpr uint32_t kMacroSliceMs = 10;

// Calls that wait for the thread running a macro, which a run lets through in its gaps:
// `waiting` tells whether any waits for the calling thread, `serve` runs them on it. Plugged in by
// each service whose calls run on the threads that run macros (the RPC service, the shared-memory
// server); each answers only for its own threads.
struct PassGapCalls {
    std::function<bool()> waiting;
    std::function<void()> serve;
};
void AddPassGapCalls(Engine& eng, PassGapCalls calls);

// resultSize: in the capacity of `result` in bytes (at most 8192), out the bytes filled. nTimes
// is compared as a signed number (0 or less: no pass). `deselect` applies to the run's last
// performance. blockLen bounds every read of the parameter block: a run whose steps need more
// values than the block holds answers kErrIncompleteParameters before the step that would need
// them.
TAPOp_Error TAPOp_RunMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, const uint8_t* block, uint32_t blockLen,
                           uint32_t* lineNo, uint32_t* loopNo, uint8_t* result, uint32_t* resultSize, int32_t nTimes,
                           uint8_t deselect, std::string_view peer = kEngineCaller);

// Stores `len` bytes at the start of the connection's buffer 0 or 1 (at most 32768 bytes).
TAPOp_Error TAPOp_FillMacroBuffer(Engine& eng, uint32_t connectId, uint32_t bufferNo, const uint8_t* bytes,
                                  uint32_t len, std::string_view peer = kEngineCaller);

// TAPOp_RunMacro with the connection's parameter buffer as the block; the block ends at the
// buffer's filled length. A buffer number above 1 answers kErrBadParameter with zero line, loop
// and size.
TAPOp_Error TAPOp_RunBufferedMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, uint32_t bufferNo, int32_t nTimes,
                                   uint8_t deselect, uint32_t* lineNo, uint32_t* loopNo, uint8_t* result,
                                   uint32_t* resultSize, std::string_view peer = kEngineCaller);

// TAP operations the runner has performed since start-up (step performances; for benchmarks).
uint64_t MacroStepPerformances(Engine& eng);

}  // namespace engine
