// The Marlin register cache.
#include "agent/drivers/marlin/marlin_regcache.h"

#include <new>

#include "agent/tapclient/dad_status.h"

// Keeps register values in memory between runs so that repeated accesses cost no scans. An access
// first loads the whole bank if its valid bit is clear and then works on that copy; a write also
// sets the modified bit. A flush sends the modified banks back whole and empties the cache, so it
// must come before the Marlin resumes.
const uint32_t kMrlBankLength[kMrlCacheBanks] = {3, 16, 4, 8, 8, 8, 12, 12};
const uint32_t kMrlDebugRegisterMap[12] = {0, 1, 2, 3, 8, 9, 12, 13, 16, 17, 20, 21};

namespace {

constexpr uint32_t kDebugBank = 7;

// Bank 0 register 2 gives 3 - 1 - 2 = 0, the word MRL_ReadMrlBank fills from savedC. reg must be
// below the bank's length, or the subtraction wraps.
uint32_t StoredIndex(uint32_t bank, uint32_t reg) {
    return (bank == 3 || bank == 5) ? reg : kMrlBankLength[bank] - 1 - reg;
}

DriverStatus Load(MrlRegCache* c, uint32_t bank) {
    // The early return keeps a second load from overwriting modified values. The bit is set only
    // after a full load, so a failed one is repeated.
    if ((c->valid & (1u << bank)) != 0) return DriverStatus::kOk;
    if (bank == kDebugBank) {
        for (uint32_t i = 0; i < 12; ++i)
            if (DriverStatus st = MRL_ReadDADMrlReg(c->connection, kMrlDebugRegisterMap[11 - i], &c->bank[bank][i], 1);
                Failed(st))
                return st;
    } else if (DriverStatus st = MRL_ReadMrlBank(c->connection, bank, c->bank[bank]); Failed(st)) {
        return st;
    }
    c->valid = static_cast<uint8_t>(c->valid | (1u << bank));
    return DriverStatus::kOk;
}

// Loads the bank as a read does. A read of bank 5 marks banks 4 and 5 modified, so the next
// flush writes both back: bank 4 is loaded with it, so that what goes back is what the Marlin
// held, never storage no load filled.
DriverStatus Touch(MrlRegCache* c, uint32_t bank) {
    if (bank == 5)
        if (DriverStatus st = Load(c, 4); Failed(st)) return st;
    if (DriverStatus st = Load(c, bank); Failed(st)) return st;
    // 0x30 is bits 4 and 5. Writes pass through here too, so writing bank 5 also sends bank 4
    // back.
    if (bank == 5) c->modified |= 0x30;
    return DriverStatus::kOk;
}

DriverStatus Flush(MrlRegCache* c, uint32_t bank) {
    if ((c->modified & (1u << bank)) == 0) return DriverStatus::kOk;
    if (bank != kDebugBank) return MRL_WriteMrlBank(c->connection, bank, c->bank[bank]);
    for (uint32_t i = 0; i < 12; ++i)
        if (DriverStatus st = MRL_WriteDADMrlReg(c->connection, kMrlDebugRegisterMap[11 - i], c->bank[bank][i], 1);
            Failed(st))
            return st;
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus MrlRegC_Initialise(MrlConnection* connection, MrlRegCache** out) {
    *out = nullptr;
    auto* c = new (std::nothrow) MrlRegCache;
    if (c == nullptr) return DriverStatus::kOutOfMemory;
    uint32_t* next = c->storage;
    // Banks 0 to 6 lie end to end in storage, at words 0, 3, 19, 23, 31, 39 and 47. The pointers
    // aim into this same object, so a copied cache would still use the original's words.
    for (uint32_t b = 0; b < kDebugBank; ++b) {
        c->bank[b] = next;
        next += kMrlBankLength[b];
    }
    c->bank[kDebugBank] = c->debugStorage;
    c->modified = 0;
    c->valid = 0;
    c->connection = connection;
    *out = c;
    return DriverStatus::kOk;
}

DriverStatus MrlRegC_Finalise(MrlRegCache* cache) {
    // Modified values are dropped without being written, and the connection is left open.
    delete cache;
    return DriverStatus::kOk;
}

DriverStatus MrlRegC_ReadRegsMasked(MrlRegCache* c, uint8_t bank, uint32_t* out, uint32_t mask) {
    if (c == nullptr || c->connection == nullptr) return DriverStatus::kNotInitialised;
    if (bank >= kMrlCacheBanks) return DriverStatus::kIllegalBank;
    if (DriverStatus st = Touch(c, bank); Failed(st)) return st;
    for (uint32_t j = 0; j < kMrlBankLength[bank]; ++j)
        if ((mask & (1u << j)) != 0) *out++ = c->bank[bank][StoredIndex(bank, j)];
    return DriverStatus::kOk;
}

DriverStatus MrlRegC_WriteRegsMasked(MrlRegCache* c, uint8_t bank, const uint32_t* values, uint32_t mask) {
    if (c == nullptr || c->connection == nullptr) return DriverStatus::kNotInitialised;
    if (bank >= kMrlCacheBanks) return DriverStatus::kIllegalBank;
    if (bank == 2 && MRL_Mode(c->connection) == 0) return DriverStatus::kBank2ReadOnly;
    // Even a one-register write loads the bank first, because the flush sends back all its words.
    if (DriverStatus st = Touch(c, bank); Failed(st)) return st;
    for (uint32_t j = 0; j < kMrlBankLength[bank]; ++j)
        if ((mask & (1u << j)) != 0) c->bank[bank][StoredIndex(bank, j)] = *values++;
    c->modified = static_cast<uint8_t>(c->modified | (1u << bank));
    return DriverStatus::kOk;
}

DriverStatus MrlRegC_Flush(MrlRegCache* c) {
    if (c == nullptr || c->connection == nullptr) return DriverStatus::kNotInitialised;
    for (uint32_t b = 0; b < kMrlCacheBanks; ++b)
        if (DriverStatus st = Flush(c, b); Failed(st)) return st;
    // Reached only when no bank failed, so banks written before a failure go out again next time.
    c->modified = 0;
    c->valid = 0;
    return DriverStatus::kOk;
}
