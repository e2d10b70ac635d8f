/*
 * Keeps each connection's macros in two parallel arrays, records and keys, with a slot table that
 * finds a macro by its key without a search, and per-connection counts of macros and steps that
 * enforce the shares. Append and DeleteAt change arrays, slots and macro counts together, so code
 * that adds or removes a macro goes through them under MacroLock. A definition is parsed first,
 * then decoded and stored under the lock by AddMacroStep. The protocol operations check the
 * connection before they take MacroRunLocks, and most of their later failures leave through
 * ReturnErrorAndDeselect.
 */
#include "server/engine/macro_store.h"
#include "server/engine/engine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "protocol/tapop_defs.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/frame.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/peers.h"
#include "server/engine/scans.h"
#include "server/engine/sync_table.h"
#include "server/engine/tarn_tap.h"

namespace engine {
namespace {

using pp::tapop::kMaxMacroParams;

const std::vector<std::unique_ptr<MacroRecord>>& Store(Engine& eng) { return eng.macros().records; }

bool ConnectionOpen(Engine& eng, uint32_t connectId, std::string_view peer) {
    return ConnectionIdValid(eng, connectId, peer);
}

// Either both arrays take the record or neither does: the key's room is made first, so the
// last step cannot fail.
void Append(Engine& eng, std::unique_ptr<MacroRecord> record) {
    MacroStore& m = eng.macros();
    // Read before the move below empties `record`. The high byte is the connection and the low
    // byte the macro: connection 3, macro 5 gives 0x0305, and key >> 8 gives back 3 for the
    // counters.
    const uint16_t key = record->key;
    // Room grows by doubling plus 8 (0, 8, 24, 56), so reallocation stays rare.
    if (m.keys.size() == m.keys.capacity()) m.keys.reserve(2 * m.keys.size() + 8);
    m.records.push_back(std::move(record));
    m.keys.push_back(key);
    // Slots hold the index plus one, because 0 means that no macro has the key: the first record
    // gets slot 1.
    m.slotOfKey[key] = static_cast<uint16_t>(m.keys.size());
    ++m.macrosOf[key >> 8];
}

// Where the macro with the key stands in the store; the store's size when none has it.
size_t IndexOf(Engine& eng, uint16_t key) {
    const MacroStore& m = eng.macros();
    const uint16_t slot = m.slotOfKey[key];
    return slot != 0 ? size_t{slot} - 1 : m.keys.size();
}

// The records after `index` move down by one, and their slots with them.
void DeleteAt(Engine& eng, size_t index) {
    MacroStore& m = eng.macros();
    const uint16_t key = m.keys[index];
    m.slotOfKey[key] = 0;
    --m.macrosOf[key >> 8];
    // The step count is read from the record, so this has to come before the erase that destroys
    // it.
    m.stepsOf[key >> 8] -= m.records[index]->StepCount();
    m.records.erase(m.records.begin() + static_cast<std::ptrdiff_t>(index));
    m.keys.erase(m.keys.begin() + static_cast<std::ptrdiff_t>(index));
    // Starts at the freed index, since earlier entries keep their place. With keys A, B, C and A
    // deleted, B goes from slot 2 to 1 and C from 3 to 2.
    for (size_t i = index; i < m.keys.size(); ++i) m.slotOfKey[m.keys[i]] = static_cast<uint16_t>(i + 1);
}

// The two limits of a connection's share of the store.
enum ShareLimit : uint32_t { kShareOfMacros = 1, kShareOfSteps = 2 };

// A definition refused at the connection's share: the limit is named in the log, once per
// connection and limit.
TAPOp_Error RefuseBeyondShare(Engine& eng, uint32_t connectId, ShareLimit limit, TAPOp_Error code) {
    // `shareWarned` holds one bit per ShareLimit value, so a connection that has met both limits
    // stands at 3 and logs neither again. Callers pass an index already checked against
    // kMaxConnections.
    uint32_t& warned = eng.state().connections[connectId].shareWarned;
    if ((warned & limit) == 0) {
        warned |= limit;
        char line[160];
        if (limit == kShareOfMacros) {
            std::snprintf(line, sizeof line,
                          "WARNING: Connection %u holds %u macros, the most one connection may define\n", connectId,
                          kMacrosPerConnection);
        } else {
            std::snprintf(line, sizeof line,
                          "WARNING: Connection %u holds %u macro steps, the most one connection's macros may hold\n",
                          connectId, kMacroStepsPerConnection);
        }
        Notify_LogText(eng, line, 1);
    }
    return code;
}

}  // namespace

MacroRunLocks::MacroRunLocks(Engine& eng, bool syncStartToo)
    : eng_(eng), syncStart_(syncStartToo), sync_(SyncStartLock(eng)), macro_(MacroLock(eng)) {
    // The hardware section is the innermost lock: a caller inside it gives every level up (its
    // guards' too) while the outer locks are taken, so no thread ever waits for an outer lock while
    // holding an inner one.
    bool needSync = syncStart_ && !sync_.OwnedByCurrentThread();
    // Asked before anything is entered: a lock this thread already owns can be entered again
    // without waiting, so the hardware section is given up only when at least one outer lock is
    // really missing.
    bool needMacro = !macro_.OwnedByCurrentThread();
    // Lives to the end of the constructor, so the hardware section comes back only after both
    // outer locks are held.
    std::optional<HWSectionStepAside> aside;
    if ((needSync || needMacro) && HWSectionHeldByMe(eng_)) aside.emplace(eng_);
    if (needSync && macro_.OwnedByCurrentThread()) {
        // Taking SyncStartLock inside MacroLock would invert the order; give MacroLock up too.
        int macroLevels = macro_.ReleaseCompletely();
        // For this moment the thread holds neither lock, and another thread may change the store.
        // A caller that already held MacroLock must look its macros up again after constructing
        // this object with syncStartToo.
        sync_.Enter();
        macro_.Reacquire(macroLevels);
    } else if (syncStart_) {
        // Reached when SyncStartLock is already owned, which only nests one level deeper, or when
        // MacroLock is not held, so the order is kept.
        sync_.Enter();
    }
    // This object's own level, on top of those Reacquire restored for the caller.
    macro_.Enter();
}

MacroRunLocks::~MacroRunLocks() {
    // Each Leave undoes the single Enter of the constructor, so a caller that held the lock before
    // still holds it afterwards.
    macro_.Leave();
    if (syncStart_) sync_.Leave();
}

// The pointer stays good while other macros come and go, because the array moves only the owning
// pointers and not the records. It ends with the deletion of this macro, so it must not be kept
// once MacroLock is given up.
MacroRecord* FindMacro(Engine& eng, uint32_t connectId, uint32_t macroNo) {
    const size_t at = IndexOf(eng, MacroKey(connectId, macroNo));
    return at < Store(eng).size() ? Store(eng)[at].get() : nullptr;
}

uint32_t MacroCount(Engine& eng) { return static_cast<uint32_t>(Store(eng).size()); }

std::vector<uint16_t> MacroKeys(Engine& eng) {
    // Takes MacroLock itself, and the copy returned is made before the lock is released.
    MacroRunLocks locks(eng, false);
    return eng.macros().keys;
}

TAPOp_Error AddMacroStep(Engine& eng, uint32_t connectId, uint32_t macroNo, uint32_t operation, uint32_t repeat,
                         uint32_t fixedMask, uint32_t fixedCount, const uint32_t params[kMaxMacroParams]) {
    MacroStore& m = eng.macros();
    const uint32_t owner = connectId & 0xFF;
    // Must precede the counters below, which are indexed by `owner`.
    if (owner >= static_cast<uint32_t>(kMaxConnections)) return kErrClosedConnection;
    if (m.stepsOf[owner] >= kMacroStepsPerConnection)
        return RefuseBeyondShare(eng, owner, kShareOfSteps, kErrTooManySteps);
    MacroRecord* macro = FindMacro(eng, connectId, macroNo);
    if (!macro) {
        // Two limits guard a new macro: the connection's share, whose refusal is logged, and the
        // size of the whole store, whose refusal is not. A step for an existing macro passes
        // neither.
        if (m.macrosOf[owner] >= kMacrosPerConnection)
            return RefuseBeyondShare(eng, owner, kShareOfMacros, kErrTooManyMacros);
        if (Store(eng).size() >= kMaxMacros) return kErrTooManyMacros;
        auto created = std::unique_ptr<MacroRecord>(new (std::nothrow) MacroRecord);
        if (!created) return kErrOutOfStore;
        created->key = MacroKey(connectId, macroNo);
        // Taken before ownership moves into the store; the record itself stays at this address.
        macro = created.get();
        Append(eng, std::move(created));
    }
    if (macro->steps.size() >= kMaxMacroSteps) return kErrTooManySteps;
    auto step = std::unique_ptr<MacroStep>(new (std::nothrow) MacroStep);
    if (!step) return kErrOutOfStore;
    step->operation = static_cast<uint8_t>(operation);
    step->fixedMask = fixedMask;
    step->fixedCount = static_cast<uint8_t>(fixedCount);
    step->repeat = static_cast<uint8_t>(repeat);
    std::memcpy(step->params, params, sizeof step->params);
    // The complement marks the parameters a run must supply: with fixedMask 0x3, bits 2 and up are
    // the variable ones. This and the lookup below are done once here and kept with the step.
    step->variable = pp::tapop::PlanMacroValues(operation, ~fixedMask);
    step->info = pp::tapop::FindMacroStep(operation);
    macro->steps.push_back(std::move(step));
    // Counted only once the step is stored, so a refused step leaves the share unchanged. DeleteAt
    // takes the same number off again through StepCount.
    ++m.stepsOf[owner];
    return kOk;
}

TAPOp_Error DecodeMacroParameter(uint32_t /*connectId*/, uint32_t operation, uint32_t params[kMaxMacroParams],
                                 const uint8_t* block, size_t blockLen, size_t* pos, uint32_t count, uint32_t mask) {
    return pp::tapop::ReadMacroParams(operation, mask, count, block, blockLen, pos, params);
}

TAPOp_Error TAPOp_DefineMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, const char* descriptor,
                              uint32_t nTimes, const uint8_t* block, uint32_t blockLen, std::string_view peer) {
    if (!ConnectionOpen(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    // The descriptor is parsed before any lock is taken, so a malformed one never waits for a
    // running macro.
    pp::tapop::MacroStepDescriptor d{};
    TAPOp_Error e = pp::tapop::ParseMacroStepDescriptor(descriptor, &d);
    if (e != kOk) return ReturnErrorAndDeselect(eng, connectId, e);
    if (DeprecatedSlot(d.procedure) >= 0) WarnDeprecatedOnce(eng, connectId, d.procedure, true);

    MacroRunLocks locks(eng, false);
    // Zeroed because decoding fills just the positions the mask names; the variable ones are
    // stored as 0.
    uint32_t params[kMaxMacroParams] = {};
    size_t pos = 0;
    // The block's own length bounds the copy: a block shorter than the fixed values answers
    // kErrIncompleteParameters.
    TAPOp_Error rc = DecodeMacroParameter(connectId, d.procedure, params, block, block ? blockLen : 0, &pos,
                                          d.fixedCount, d.fixedMask);
    if (rc == kOk)
        rc = AddMacroStep(eng, connectId, macroNo, d.procedure, nTimes & 0xFF, d.fixedMask, d.fixedCount, params);
    if (rc != kOk) return ReturnErrorAndDeselect(eng, connectId, rc);
    return kOk;
}

TAPOp_Error TAPOp_DeleteMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, std::string_view peer) {
    if (!ConnectionOpen(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    // A run holds MacroLock, so the deletion waits for its end or for a gap between its passes. In
    // the latter case the run finds its macro gone and answers kErrUndefinedMacro.
    MacroRunLocks locks(eng, false);
    const size_t at = IndexOf(eng, MacroKey(connectId, macroNo));
    if (at == Store(eng).size()) return ReturnErrorAndDeselect(eng, connectId, kErrUndefinedMacro);
    DeleteAt(eng, at);
    return kOk;
}

TAPOp_Error TAPOp_DeleteAllMacros(Engine& eng, uint32_t connectId, std::string_view peer) {
    if (!ConnectionOpen(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    MacroRunLocks locks(eng, false);
    // A reference, so the loop sees the array shrink. For connection 3 and keys 0x0301, 0x0401,
    // 0x0302, it deletes at 0, steps over 0x0401, then deletes at 1. Finding nothing to delete is
    // still kOk.
    const std::vector<uint16_t>& keys = eng.macros().keys;
    for (size_t i = 0; i < keys.size();) {
        if ((keys[i] >> 8) == (connectId & 0xFF)) {
            DeleteAt(eng, i);  // later entries moved down: stay at i
        } else {
            ++i;
        }
    }
    return kOk;
}

TAPOp_Error TAPOp_DisplayMacro(Engine& eng, uint32_t connectId, uint32_t macroNo, std::string_view peer) {
    if (!ConnectionOpen(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    // Held for the whole listing, so the steps cannot change halfway. Text notices do not wait for
    // the window's thread, so logging under the lock does not block on it.
    MacroRunLocks locks(eng, false);
    char line[160];
    std::snprintf(line, sizeof line, "\n-------------- Macro no. %d --------------\n\n", static_cast<int>(macroNo));
    Notify_LogText(eng, line, 1);
    MacroRecord* macro = FindMacro(eng, connectId, macroNo);
    if (macro) {
        int n = 1;
        // Each step's log line is sent in three pieces, and only the last ends it with a newline.
        for (const auto& step : macro->steps) {
            std::snprintf(line, sizeof line, "%3d: ", n++);
            Notify_LogText(eng, line, 1);
            const pp::tapop::ProcedureInfo* proc = pp::tapop::FindProcedure(step->operation);
            if (proc && proc->macroStep) {
                std::snprintf(line, sizeof line, "%s, plist=0x%X", proc->name, step->fixedMask);
            } else {
                std::snprintf(line, sizeof line, "Number: %d", static_cast<int>(step->operation));
            }
            Notify_LogText(eng, line, 1);
            std::snprintf(line, sizeof line, ", nTimes=%i\n", static_cast<int>(step->repeat));
            Notify_LogText(eng, line, 1);
        }
    } else {
        Notify_LogText(eng, "Specified macro not found\n", 1);
    }
    Notify_LogText(eng, "-----------------------------------------\n\n", 1);
    return kOk;
}

TAPOp_Error TAPOp_SetControlMacros(Engine& eng, uint32_t connectId, uint32_t flags, uint32_t eventMacro,
                                   uint32_t preExecuteMacro, uint32_t executeMacro, uint32_t postExecuteMacro,
                                   uint32_t stopMacro, const ScanData40* eventMask, const ScanData40* eventXOR,
                                   std::string_view peer) {
    if (!ConnectionOpen(eng, connectId, peer)) {
        ReleaseHWSectionCompletely(eng);
        return kErrClosedConnection;
    }
    MacroRunLocks locks(eng, false);
    // The event, stop and execute macros must exist in every case; the pre- and post-execute
    // macros only when their flag is set. Nothing is registered unless the whole set passes.
    if (!FindMacro(eng, connectId, eventMacro) || !FindMacro(eng, connectId, stopMacro) ||
        !FindMacro(eng, connectId, executeMacro) ||
        ((flags & kRcRunPreExecute) && !FindMacro(eng, connectId, preExecuteMacro)) ||
        ((flags & kRcRunPostExecute) && !FindMacro(eng, connectId, postExecuteMacro))) {
        return ReturnErrorAndDeselect(eng, connectId, kErrUndefinedMacro);
    }

    // The single-instruction test of the execute macro.
    uint32_t oneIR = 0;
    uint16_t ir = 0;
    // Cannot be null: the check above found this macro and MacroLock has been held since.
    const MacroRecord* exec = FindMacro(eng, connectId, executeMacro);
    if (exec->StepCount() == 1) {
        const MacroStep& s = *exec->steps[0];
        bool single = s.operation == pp::tapop::kProcTarnAccessIR_1Clk || s.operation == pp::tapop::kProcAccessIR ||
                      (s.operation == pp::tapop::kProcTarnAccessIR_nClks && (s.params[2] & 0xFF) == 1);
        if (single) {
            ir = static_cast<uint16_t>(s.params[0] & 0xFFFF);
            if (s.params[1] & 0xFF) {
                const TAPChainTable& chain = eng.state().chain;
                int32_t t = eng.state().connections[connectId].tapIndex;
                // The instruction length comes from the connection's own TAP. Without a valid
                // index it is taken as 16, and a longer one is capped at 16, the width of `ir`.
                uint32_t irLen = (t >= 0 && static_cast<size_t>(t) < chain.irLength.size()) ? chain.irLength[t] : 16;
                ir = static_cast<uint16_t>(ReverseBits(ir, irLen > 16 ? 16 : irLen));
            }
            oneIR = 1;
        }
    }

    uint32_t mask[2] = {eventMask ? eventMask->low : 0, eventMask ? eventMask->high : 0u};
    uint32_t xorv[2] = {eventXOR ? eventXOR->low : 0, eventXOR ? eventXOR->high : 0u};
    // The device keeps macro numbers, not record pointers, so deleting a macro later leaves
    // nothing dangling here. One byte per number is enough, as MacroKey uses only the low byte
    // too.
    WithDeviceOfConnection(eng, static_cast<int32_t>(connectId), [&](RunControlDevice& d) {
        d.pollPending = 0;
        d.flags = static_cast<uint8_t>(flags);
        d.eventMacro = static_cast<uint8_t>(eventMacro);
        d.stopMacro = static_cast<uint8_t>(stopMacro);
        d.preExecuteMacro = static_cast<uint8_t>(preExecuteMacro);
        d.executeMacro = static_cast<uint8_t>(executeMacro);
        d.postExecuteMacro = static_cast<uint8_t>(postExecuteMacro);
        d.eventMask[0] = mask[0];
        // Mask and XOR value are 40 bits wide: 32 in the first word and the low 8 of the second. A
        // null pointer has become 0 above.
        d.eventMask[1] = mask[1] & 0xFF;
        d.eventXOR[0] = xorv[0];
        d.eventXOR[1] = xorv[1] & 0xFF;
        d.executeIsOneIR = oneIR;
        d.executeIR = ir;
    });
    return kOk;
}

}  // namespace engine
