// The agent's Marlin table over this Marlin code.
#include "agent/drivers/marlin/agent_table.h"

#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_regcache.h"
#include "agent/tapclient/dad_status.h"

namespace {

// Adapts the Marlin operations to the function-pointer table the agent calls through. Most slots
// receive the register cache as an untyped context and look up its connection record on each call,
// so a null cache or a cache without a record is caught before the operation runs. Register access
// goes through the cache, execution control straight to the record.
MrlRegCache* CacheOf(void* ctx) { return static_cast<MrlRegCache*>(ctx); }

MrlConnection* RecordOf(void* ctx) {
    MrlRegCache* cache = CacheOf(ctx);
    return cache != nullptr ? cache->connection : nullptr;
}

// The operation is a template argument, so each instantiation is a plain function whose address
// fits a table slot.
template <DriverStatus (*Op)(MrlConnection*)>
DriverStatus OnRecord(void* ctx) {
    MrlConnection* r = RecordOf(ctx);
    return r != nullptr ? Op(r) : DriverStatus::kNotInitialised;
}

// Banks above the cache's are passed on as a byte the cache refuses.
uint8_t BankByte(uint32_t bank) { return bank < kMrlCacheBanks ? static_cast<uint8_t>(bank) : 0xFF; }

DriverStatus ReadRegs(void* ctx, uint32_t bank, uint32_t mask, uint32_t* values) {
    if (RecordOf(ctx) == nullptr) return DriverStatus::kNotInitialised;
    // The slot takes the mask before the values, the cache the reverse. BankByte keeps a bank such
    // as 256 from being cut to 0 and reaching a real bank.
    return MrlRegC_ReadRegsMasked(CacheOf(ctx), BankByte(bank), values, mask);
}

DriverStatus WriteRegs(void* ctx, uint32_t bank, uint32_t mask, const uint32_t* values) {
    if (RecordOf(ctx) == nullptr) return DriverStatus::kNotInitialised;
    return MrlRegC_WriteRegsMasked(CacheOf(ctx), BankByte(bank), values, mask);
}

DriverStatus FlushCache(void* ctx) {
    if (RecordOf(ctx) == nullptr) return DriverStatus::kNotInitialised;
    return MrlRegC_Flush(CacheOf(ctx));
}

DriverStatus Resume(void* ctx, uint8_t stepping) {
    MrlConnection* r = RecordOf(ctx);
    return r != nullptr ? MRL_ResumeExecution(r, stepping) : DriverStatus::kNotInitialised;
}

// The result has no room for a status, so 0 stands both for "not cancelled" and for no record.
uint8_t SyncStartCancelled(void* ctx) {
    const MrlConnection* r = RecordOf(ctx);
    return r != nullptr ? MRL_WasSyncStartWasCancelled(r) : 0;
}

DriverStatus DownloadFlag(void* ctx, uint8_t on) {
    MrlConnection* r = RecordOf(ctx);
    return r != nullptr ? MRL_ChangeDownloadFlag(r, on) : DriverStatus::kNotInitialised;
}

// Takes the record itself, not the context, so no lookup happens here.
DriverStatus CheckIfStopped(MrlConnection* record, uint8_t* stopped) {
    return MRL_CheckIfMarlinStopped(record, stopped);
}

DriverStatus EnableTarnAck(MrlConnection* record) { return MRL_EnableTarnDBGACK(record); }

}  // namespace

// The table borrows the cache, which must outlive it.
MarlinConnection Marlin_TableFor(MrlRegCache* cache) {
    MarlinConnection t{};
    t.ctx = cache;
    // Read once, here: a later change of the cache's connection reaches the context slots but not
    // this pointer.
    t.record = RecordOf(cache);
    t.partialRestart = OnRecord<MRL_PartialRestart>;
    t.flushICache = OnRecord<MRL_FlushICache>;
    t.enterDebugState = OnRecord<MRL_EnterDebugState>;
    t.readRegsMasked = ReadRegs;
    t.writeRegsMasked = WriteRegs;
    t.flushCache = FlushCache;
    t.resumeExecution = Resume;
    t.postExecution = OnRecord<MRL_PostExecutionHandler>;
    t.syncStartCancelled = SyncStartCancelled;
    t.changeDownloadFlag = DownloadFlag;
    t.checkIfStopped = CheckIfStopped;
    t.enableTarnDBGACK = EnableTarnAck;
    return t;
}
