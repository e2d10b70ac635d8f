/*
 * Carries out the scans, status handling and control-register care that the cache and MMU tables
 * build on. A table fills its context once through SetUp, then selects a chain and scans it; each
 * scan's result passes through Check and Store, so a failure ends in the connection's last-error
 * word. The two byte-order calls bracket a write and share the ByteOrder state, so the after call
 * relies on what the before call recorded. EmptyCachesTurnedOn runs ahead of a control-register
 * write and works only through the table's own functions.
 */
#include "agent/drivers/cache/cp15_common.h"

#include <cstring>

#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"
#include "agent/tapclient/tapop_client.h"

namespace cp15 {

namespace {

// Bits 0 to 31 go to the low word and bits 32 to 39 to the high byte; anything above is dropped.
// 0x8000000001 becomes low 1, high 0x80.
ScanData40 To40(uint64_t v) { return ScanData40{static_cast<uint32_t>(v), static_cast<uint8_t>(v >> 32)}; }

// The exclusive-or makes a second call restore the bit: 0x78 becomes 0xF8, then 0x78 again. After
// a failed read nothing is written.
DriverStatus FlipBit7(const ByteOrderAccess& a) {
    uint32_t v = 0;
    DriverStatus r = a.table->ReadRegister(a.ctx, 1, a.selection, &v, 0, 1, cp15origin::kAgent);
    if (!Failed(r)) r = a.table->WriteRegister(a.ctx, 1, a.selection, v ^ 0x80u, 0, 1, cp15origin::kAgent);
    return r;
}

}  // namespace

// A success leaves the word alone, so an earlier failure is not hidden by a later scan that works.
DriverStatus Store(const Chain& c, DriverStatus status) {
    if (Failed(status) && c.handle.state) c.handle.state->lastError = status;
    return status;
}

DriverStatus Check(const Chain& c, TAPOp_Error e) {
    if (e == pp::tapop::kOk) return DriverStatus::kOk;
    if (c.sel) SCSelect_UpdateSelectedState(c.sel, 0, 0, 0);
    return Store(c, SCRMan_FailedCallStatus(c.scr, e));
}

DriverStatus SelectChain(const Chain& c, uint8_t chain) {
    // The select layer answers with the connection's last-error word: a table access starts
    // afresh, as a driver slot does.
    if (c.handle.state) c.handle.state->lastError = DriverStatus::kOk;
    return Store(c, SCSelect_SelectNumberedScanChain(c.sel, chain, 1));
}

DriverStatus ScanW(const Chain& c, uint64_t tdi, uint8_t len, bool rev, uint8_t nclks, bool deselect) {
    const ScanData40 in = To40(tdi);
    return Check(c, RetryBusy([&] {
                     return TarnTAP_AccessDR_W(*c.client, c.conn, &in, rev ? 1 : 0, len, 0, nullptr, nclks,
                                               deselect ? 1 : 0);
                 }));
}

DriverStatus ScanWAt(const Chain& c, uint64_t tdi, uint8_t len, uint8_t offset, bool deselect) {
    const ScanData40 in = To40(tdi);
    return Check(c, RetryBusy([&] {
                     return TarnTAP_AccessDR_W(*c.client, c.conn, &in, 0, len, offset, nullptr, 0, deselect ? 1 : 0);
                 }));
}

DriverStatus ScanRW(const Chain& c, uint64_t tdi, uint64_t* tdo, uint8_t len, bool rev, uint8_t nclks, bool deselect) {
    const ScanData40 in = To40(tdi);
    ScanData40 out{};
    const DriverStatus r = Check(c, RetryBusy([&] {
                                     return TarnTAP_AccessDR_RW(*c.client, c.conn, &in, rev ? 1 : 0, &out, rev ? 1 : 0,
                                                                len, 0, nullptr, 0, nclks, deselect ? 1 : 0);
                                 }));
    // On failure the caller's value stays untouched; a null tdo discards the bits read.
    if (!Failed(r) && tdo) *tdo = uint64_t{out.low} | (uint64_t{out.high} << 32);
    return r;
}

uint8_t ConfiguredByteOrder(DADDriverHandle handle) {
    const DriverServices* services = handle.state ? handle.state->services : nullptr;
    if (!services || !services->agent.targetByteOrder) return ByteOrder::kUnknown;
    return services->agent.targetByteOrder();
}

void ByteOrder::Configure(uint8_t configured) {
    // DLL_GetTargetEndianess answers 0 big, 1 little; the expected bit is 1 for big-endian.
    expected = configured == 0 ? 1 : configured == 1 ? 0 : kUnknown;
    // Starting equal keeps NeedsSwitch false until TakeCore has recorded a differing bit.
    core = expected;
    switched = false;
}

// The tests against 1 rule out the unknown value 255: expected 1 with core 0 switches, expected
// 255 with core 0 does not.
bool ByteOrder::NeedsSwitch() const { return expected <= 1 && core <= 1 && expected != core; }

DriverStatus ByteOrderBeforeWrite(ByteOrder& order, const ByteOrderAccess& access, uint32_t write) {
    if (write != 1 || !order.NeedsSwitch()) return DriverStatus::kOk;
    DriverStatus r = access.prepare ? access.prepare(access.ctx) : DriverStatus::kOk;
    if (!Failed(r)) r = FlipBit7(access);
    // Set only once the flip has succeeded, so a failed prepare or flip does not itself arm
    // ByteOrderAfterWrite.
    if (!Failed(r)) order.switched = true;
    return r;
}

DriverStatus ByteOrderAfterWrite(ByteOrder& order, const ByteOrderAccess& access, uint32_t write) {
    if (write != 1 || !order.switched) return DriverStatus::kOk;
    // Cleared before the flip, so a repeated call does not turn the bit over again.
    order.switched = false;
    return FlipBit7(access);
}

DriverStatus EmptyCachesTurnedOn(const CachesTurnedOn& caches, void* ctx, uint32_t reg, uint32_t selection,
                                 uint32_t value, uint8_t selectorA, uint8_t selectorB, uint8_t origin) {
    // Register 1 itself: opcode 1, CRm and opcode 2 all zero.
    const bool control = reg == 1 && (selectorA & 0xEFu) == 0 && (selectorB & 0xE0u) == 0;
    // Gathers the listed bits that are on in the new value; when there are none, the register need
    // not be read at all.
    uint32_t turnsOn = 0;
    for (size_t i = 0; i < caches.count; ++i) turnsOn |= value & caches.caches[i].bit;
    if (origin != cp15origin::kDebugger || !control || turnsOn == 0) return DriverStatus::kOk;
    uint32_t before = 0;
    const cp15FunctionTable& t = *caches.table;
    if (const DriverStatus r = t.ReadRegister(ctx, 1, selection, &before, selectorA, selectorB, cp15origin::kDebugger);
        Failed(r))
        return r;
    for (size_t i = 0; i < caches.count; ++i) {
        const CacheSwitch& cache = caches.caches[i];
        // With before 0x0004 and value 0x1004, a cache on bit 0x1000 is invalidated, while one on
        // bit 0x0004 was already on and keeps its lines.
        if ((before & cache.bit) || !(value & cache.bit)) continue;
        // The first failure ends the loop, and WriteRegisterEmptyingCaches then returns it without
        // writing the register.
        if (const DriverStatus r = t.FlushCache(ctx, cache.selection); Failed(r)) return r;
    }
    return DriverStatus::kOk;
}

void SetUp(TableContext& c, void* familyContext, SCRMan* scrman, DAD_AgentState* agent, DADDriverHandle handle,
           const DADGenOp* generic, uint8_t connectId, SCSelect* scselect, const ppd::ProcDesc* procDesc,
           uint32_t chipRevision, const RDI_HostIF* hostif) {
    c.familyContext = familyContext;
    c.chain = Chain{handle.state ? handle.state->client : nullptr, connectId, scselect, scrman, handle};
    c.agent = agent;
    // The description is copied, so procDesc must not be null; the other pointers are kept as
    // given and must stay valid while the context uses them.
    c.procDesc = *procDesc;
    c.generic = generic;
    c.chipRevision = chipRevision;
    c.hostif = hostif;
    c.order.Configure(ConfiguredByteOrder(handle));
}

DriverStatus RequireDebugState(const TableContext* c) {
    // Starts as running, so a driver without IsProcessorRunning gets kNotInDebugState.
    uint32_t running = 1;
    if (c->generic && c->generic->IsProcessorRunning) c->generic->IsProcessorRunning(c->chain.handle, &running);
    return running ? Fail(c, DriverStatus::kNotInDebugState) : DriverStatus::kOk;
}

DriverStatus ChipNameIs(const TableContext& c, const char* name, bool* equal) {
    // Zeroed so that without GetChipType the comparison still has a terminated string; if
    // GetChipType fails, *equal is left unwritten.
    char chip[kChipTypeNameBytes] = {};
    uint32_t revision = 0, extra = 0;
    if (c.generic && c.generic->GetChipType)
        if (const DriverStatus r = c.generic->GetChipType(c.chain.handle, chip, &revision, &extra); Failed(r)) return r;
    *equal = std::strcmp(chip, name) == 0;
    return DriverStatus::kOk;
}

}  // namespace cp15
