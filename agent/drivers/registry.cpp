// The family registry: family character -> generic-operations table and capability record.
#include "agent/drivers/registry.h"

#include "agent/drivers/tarn3and5/tarn35_caps.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn6/tarn6_caps.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/drivers/vireo/vireo_caps.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_trace.h"
#include "agent/drivers/vireo/vireo_vectors.h"

namespace {

struct FamilyEntry {
    char family;
    const DADGenOp* table;
    const FamilyCaps* caps;  // null: the defaults of every capability
};

constexpr FamilyEntry kFamilies[] = {
    {'7', &Tarn3and5_DADGenOp, &Tarn3_FamilyCaps},  // Tarn3
    {'9', &Tarn3and5_DADGenOp, &Tarn5_FamilyCaps},  // Tarn5
    {'A', &Tarn6_DADGenOp, &Tarn6_FamilyCaps},
    {'S', &Vireo_DADGenOp, &Vireo_FamilyCaps},
};

struct TraceBufferEntry {
    char family;
    const TraceBufferOps* ops;
};

constexpr TraceBufferEntry kTraceBuffers[] = {
    {'S', &Vireo_TraceBufferOps},
};

const FamilyEntry* FindFamily(char family) {
    for (const FamilyEntry& entry : kFamilies) {
        if (entry.family == family) return &entry;
    }
    return nullptr;
}

}  // namespace

const DADGenOp* DAD_GenOpForFamily(char family) {
    const FamilyEntry* entry = FindFamily(family);
    return entry != nullptr ? entry->table : nullptr;
}

const FamilyCaps* DAD_CapsForFamily(char family) {
    const FamilyEntry* entry = FindFamily(family);
    return entry != nullptr ? entry->caps : nullptr;
}

const TraceBufferOps* DAD_TraceBufferForFamily(char family) {
    for (const TraceBufferEntry& entry : kTraceBuffers) {
        if (entry.family == family) return entry.ops;
    }
    return nullptr;
}

int DAD_CheckVireoHandlerEntry(uint32_t entry, const uint32_t vectorWords[18]) {
    vireo::VectorSettings settings;
    for (size_t i = 0; i < settings.words.size(); ++i) settings.words[i] = vectorWords[i];
    return vireo::CheckBaseAddress(entry, settings);
}
