// The macro store: numbered macros of TAP operations per connection, their definition one step at
// a time, deletion, display and the registration of a connection's run-control macros.
//
// Locks: the store is read and changed only under MacroLock. The protocol operations here take it
// themselves (so a macro that the synchronised-start thread is running is never changed under
// it); the runner holds it for a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"
#include "protocol/macro.h"
#include "protocol/tapop_records.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

inline constexpr uint16_t MacroKey(uint32_t connectId, uint32_t macroNo) {
    return static_cast<uint16_t>(((connectId & 0xFF) << 8) | (macroNo & 0xFF));
}

// ---- Store access (callers hold MacroLock) ----
// The first macro in store order with the key, or null.
MacroRecord* FindMacro(Engine& eng, uint32_t connectId, uint32_t macroNo);
uint32_t MacroCount(Engine& eng);
// Keys in store order (diagnostics and tests).
std::vector<uint16_t> MacroKeys(Engine& eng);

// Appends one step, creating the macro when needed. 0; 21 when the connection holds its share of
// macros (kMacrosPerConnection); 22 when the macro holds kMaxMacroSteps steps, or the connection's
// macros hold their share of steps (kMacroStepsPerConnection). A refusal at the share is logged
// once per connection.
TAPOp_Error AddMacroStep(Engine& eng, uint32_t connectId, uint32_t macroNo, uint32_t operation, uint32_t repeat,
                         uint32_t fixedMask, uint32_t fixedCount, const uint32_t params[pp::tapop::kMaxMacroParams]);
// Copies `count` parameters selected by `mask` from block[*pos..blockLen) into params; *pos
// advances past them. 0; 36 when values are needed and the block is missing or ends too early
// (nothing is read past blockLen); 23 when the mask names a parameter the operation lacks.
TAPOp_Error DecodeMacroParameter(uint32_t connectId, uint32_t operation, uint32_t params[pp::tapop::kMaxMacroParams],
                                 const uint8_t* block, size_t blockLen, size_t* pos, uint32_t count, uint32_t mask);

// ---- Protocol operations (procedures 18, 20, 22, 23, 24) ----
// blockLen is the number of bytes of the fixed-parameter block (the request's counted array).
TAPOp_Error TAPOp_DefineMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, const char* descriptor,
                              uint32_t nTimes, const uint8_t* block, uint32_t blockLen,
                              std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_DeleteMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_DeleteAllMacros(Engine& eng, uint32_t connectId, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_DisplayMacro(Engine& eng, uint32_t connectId, uint32_t macroNo,
                               std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_SetControlMacros(Engine& eng, uint32_t connectId, uint32_t flags, uint32_t eventMacro,
                                   uint32_t preExecuteMacro, uint32_t executeMacro, uint32_t postExecuteMacro,
                                   uint32_t stopMacro, const ScanData40* eventMask, const ScanData40* eventXOR,
                                   std::string_view peer = kEngineCaller);

// Takes SyncStartLock and then MacroLock in the engine's lock order, also when the calling thread
// already holds the hardware section (its levels are given up while the locks are taken and then
// restored). Released in reverse order on destruction.
class MacroRunLocks {
public:
    MacroRunLocks(Engine& eng, bool syncStartToo);
    ~MacroRunLocks();
    MacroRunLocks(const MacroRunLocks&) = delete;
    MacroRunLocks& operator=(const MacroRunLocks&) = delete;

private:
    Engine& eng_;
    bool syncStart_;
    pp::CriticalSection& sync_;
    pp::CriticalSection& macro_;
};

}  // namespace engine
