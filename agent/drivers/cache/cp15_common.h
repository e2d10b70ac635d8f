// What every cache and MMU table shares: the chain scans of a table with the drivers' error
// rule, the agent-core services the tables read, and the write byte-order correction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/cp15_table.h"
#include "agent/tapclient/busy_retry.h"
#include "platform/clock.h"
#include "protocol/tapop.h"

namespace cp15 {

// The connection a table scans on: its TAP connection, the two client layers the error rule
// needs, and the driver handle whose last-error word (DAD_QError) a failure is left in.
struct Chain {
    pp::tapclient::TAPOpClient* client = nullptr;  // the driver connection's
    uint8_t conn = 0;
    SCSelect* sel = nullptr;
    SCRMan* scr = nullptr;
    DADDriverHandle handle{};
};

// A call the server answers busy (2) is repeated within the busy rule's bound, and then gives
// up with the busy error.
using tapclient::RetryBusy;

// Leaves a non-zero status in the connection's last-error word and returns it.
DriverStatus Store(const Chain& c, DriverStatus status);
// The rule for a failed TAPOp call E (not 0; busy is retried before): the selection becomes
// unknown; the status is the drivers' rule (SCRMan_FailedCallStatus).
DriverStatus Check(const Chain& c, TAPOp_Error e);
// Selects chain `chain` (mode 1) through the scan-chain select layer.
DriverStatus SelectChain(const Chain& c, uint8_t chain);
// One DR write and one DR read-and-write of `len` bits (no mask, offsets 0), busy retried.
// `rev` reverses TDI (and TDO for the read).
DriverStatus ScanW(const Chain& c, uint64_t tdi, uint8_t len, bool rev, uint8_t nclks, bool deselect);
DriverStatus ScanRW(const Chain& c, uint64_t tdi, uint64_t* tdo, uint8_t len, bool rev, uint8_t nclks, bool deselect);
// A DR write of the 40-bit window at chain bit `offset` (not reversed, no mask, no extra clocks);
// the chain's bits outside the window keep what they captured.
DriverStatus ScanWAt(const Chain& c, uint64_t tdi, uint8_t len, uint8_t offset, bool deselect);

// How long a table polls a core for the end of an operation before it gives up with
// DriverStatus::kWaitTimedOut: at least kReadyPolls polls, and then until kReadyLimitMs have passed.
inline constexpr int kReadyPolls = 16;
inline constexpr uint32_t kReadyLimitMs = 1000;

// Calls `poll(&done)` until it sets done (kOk), fails (its status) or the bound runs out.
template <class F>
DriverStatus PollUntilDone(const Chain& c, F&& poll) {
    const uint64_t start = pp::MonotonicUs();
    for (int n = 0;; ++n) {
        bool done = false;
        if (const DriverStatus r = poll(&done); Failed(r)) return r;
        if (done) return DriverStatus::kOk;
        if (n >= kReadyPolls && pp::MonotonicUs() - start >= uint64_t{kReadyLimitMs} * 1000) break;
    }
    return Store(c, DriverStatus::kWaitTimedOut);
}

// The configured target byte order, from the services the agent handed the connection
// (DADCommonState::services): 0 big-endian, 1 little-endian, 255 not configured.
uint8_t ConfiguredByteOrder(DADDriverHandle handle);

// The write byte-order correction: before a write, a core whose big-endian bit (control
// register 1 bit 7) differs from the configured byte order has the bit turned over for the
// write, and turned back after it.
struct ByteOrder {
    static constexpr uint8_t kUnknown = 255;
    uint8_t expected = kUnknown;  // 1 big-endian configured, 0 little-endian, 255 none
    uint8_t core = kUnknown;      // the core's bit 7 (255 until the core has been read)
    bool switched = false;        // the next after-write turns the bit back

    // Expected bit from DLL_GetTargetEndianess's answer; the core's bit starts equal to it.
    void Configure(uint8_t configured);
    // Both known and different: only then is the core's bit turned over.
    bool NeedsSwitch() const;
    void TakeCore(uint32_t register1) { core = static_cast<uint8_t>((register1 >> 7) & 1); }
};

// How a table reaches its control register for the correction.
struct ByteOrderAccess {
    const cp15FunctionTable* table = nullptr;  // ReadRegister and WriteRegister of register 1
    void* ctx = nullptr;
    uint32_t selection = cp15sel::kUnified;        // the cache selection register 1 is read and written with
    DriverStatus (*prepare)(void* ctx) = nullptr;  // makes the caches ready (null: nothing to do)
};

// InformAboutNextAction's and InformAboutLastAction's correction (direction 1 only).
DriverStatus ByteOrderBeforeWrite(ByteOrder& order, const ByteOrderAccess& access, uint32_t write);
DriverStatus ByteOrderAfterWrite(ByteOrder& order, const ByteOrderAccess& access, uint32_t write);

// A cache that a bit of the control register (register 1) turns on, and the selection its
// table's FlushCache invalidates it with.
struct CacheSwitch {
    uint32_t bit;
    uint32_t selection;
};

// The caches a table empties as the debugger turns them on: its own table (ReadRegister and
// FlushCache) and the caches that hold nothing memory lacks, which may be invalidated at any
// time: instruction caches and write-through caches. A write-back data cache is not listed: it
// may hold dirty lines, which an invalidation would lose.
struct CachesTurnedOn {
    const cp15FunctionTable* table = nullptr;
    const CacheSwitch* caches = nullptr;
    size_t count = 0;
};

// Before the debugger's write of the control register (register 1, selectors 0) `value`: each
// listed cache that the write turns on (off in the register as the debugger reads it, which is
// what the user's program would find, on in `value`) is invalidated, so it goes on empty. Lines it
// kept from before it was turned off may be stale: memory changes behind a cache that is off (the
// debugger's writes, the program's own). Any other write passes. kOk, or the read's or
// invalidation's failure.
DriverStatus EmptyCachesTurnedOn(const CachesTurnedOn& caches, void* ctx, uint32_t reg, uint32_t selection,
                                 uint32_t value, uint8_t selectorA, uint8_t selectorB, uint8_t origin);

// Slot 3 of a table with caches: `Write` after EmptyCachesTurnedOn.
template <DriverStatus (*Write)(void*, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t),
          const CachesTurnedOn& Caches>
DriverStatus WriteRegisterEmptyingCaches(void* ctx, uint32_t reg, uint32_t selection, uint32_t value, uint8_t selectorA,
                                         uint8_t selectorB, uint8_t origin) {
    if (const DriverStatus r = EmptyCachesTurnedOn(Caches, ctx, reg, selection, value, selectorA, selectorB, origin);
        Failed(r))
        return r;
    return Write(ctx, reg, selection, value, selectorA, selectorB, origin);
}

// What every table's context keeps of the values Initialise receives, and the byte orders of the
// write correction. Each table's context derives from it and adds only what is its own.
struct TableContext {
    void* familyContext = nullptr;
    Chain chain;
    DAD_AgentState* agent = nullptr;
    ppd::ProcDesc procDesc;
    const DADGenOp* generic = nullptr;
    uint32_t chipRevision = 0;
    const RDI_HostIF* hostif = nullptr;  // of the open: the tables' warnings go to it
    ByteOrder order;
};

// Fills the shared part from Initialise's arguments; the configured byte order is read here, once.
void SetUp(TableContext& c, void* familyContext, SCRMan* scrman, DAD_AgentState* agent, DADDriverHandle handle,
           const DADGenOp* generic, uint8_t connectId, SCSelect* scselect, const ppd::ProcDesc* procDesc,
           uint32_t chipRevision, const RDI_HostIF* hostif);

// Leaves a non-zero status in the connection's last-error word and returns it.
inline DriverStatus Fail(const TableContext* c, DriverStatus status) { return Store(c->chain, status); }

// kNotInDebugState unless the driver's IsProcessorRunning reports the core stopped.
DriverStatus RequireDebugState(const TableContext* c);

// Asks the driver for the configured chip name (GetChipType): *equal tells whether it is `name`
// exactly. kOk, or the driver's failure.
DriverStatus ChipNameIs(const TableContext& c, const char* name, bool* equal);

template <class C>
DriverStatus OpenNothing(C&) {
    return DriverStatus::kOk;
}

// Slot 0 of a table whose context C derives from TableContext: makes the context, sets up the
// shared part, then `Open` sets up the table's own (kOk, or a failure that frees the context and
// is the result).
template <class C, DriverStatus (*Open)(C&) = OpenNothing<C>>
DriverStatus Initialise(void** out, void* familyContext, SCRMan* scrman, DAD_AgentState* agent, DADDriverHandle handle,
                        const DADGenOp* generic, uint8_t connectId, SCSelect* scselect, const ppd::ProcDesc* procDesc,
                        uint32_t chipRevision, const RDI_HostIF* hostif) {
    *out = nullptr;
    auto* c = new (std::nothrow) C{};
    if (!c) return DriverStatus::kOutOfMemory;
    SetUp(*c, familyContext, scrman, agent, handle, generic, connectId, scselect, procDesc, chipRevision, hostif);
    if (const DriverStatus r = Open(*c); Failed(r)) {
        delete c;
        return r;
    }
    *out = c;
    return DriverStatus::kOk;
}

// Slot 1: frees the context (kNotInitialised for none).
template <class C>
DriverStatus Finalise(void* ctx) {
    if (!ctx) return DriverStatus::kNotInitialised;
    delete static_cast<C*>(ctx);
    return DriverStatus::kOk;
}

}  // namespace cp15
