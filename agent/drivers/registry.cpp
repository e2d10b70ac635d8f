// The family registry: family character -> generic-operations table and capability record,
// and what every driver type character is.
#include "agent/drivers/registry.h"

#include "agent/drivers/tarn3and5/tarn35_caps.h"
#include "agent/drivers/tarn3and5/tarn35_chips.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn6/tarn6_caps.h"
#include "agent/drivers/tarn6/tarn6_genop.h"
#include "agent/drivers/vireo/vireo_caps.h"
#include "agent/drivers/vireo/vireo_chips.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "agent/drivers/vireo/vireo_trace.h"

namespace {

// Answers lookups by linear search over constant tables, so calls need no set-up or order and
// share no changing state. The functions ending in In search lines the caller passes; their plain
// counterparts pass kFamilies to the same code. Misses come back as null or as default facts.
constexpr FamilyLine kFamilies[] = {
    {'7', &Tarn3and5_DADGenOp, &Tarn3_FamilyCaps, Tarn35_ChipRecords},  // Tarn3
    {'9', &Tarn3and5_DADGenOp, &Tarn5_FamilyCaps, Tarn35_ChipRecords},  // Tarn5
    {'A', &Tarn6_DADGenOp, &Tarn6_FamilyCaps},
    {'S', &Vireo_DADGenOp, &Vireo_FamilyCaps, Vireo_ChipRecords, &Vireo_Settings, &Vireo_SettingProperties},
};

// Driver types of the drivers' files that no family table serves.
constexpr OtherDriverTypeLine kOtherDriverTypes[] = {
    {'P', DriverKind::kCoprocessor, "Marlin"},
    {'F', DriverKind::kForeign, "Foreign"},
};

// Trace-buffer operations are not part of FamilyLine, so a family that has them needs an entry
// here besides its line in kFamilies.
struct TraceBufferEntry {
    char family;
    const TraceBufferOps* ops;
};

constexpr TraceBufferEntry kTraceBuffers[] = {
    {'S', &Vireo_TraceBufferOps},
};

// The result points into the caller's span and lives no longer than those lines. With a repeated
// character the first line wins.
const FamilyLine* FindFamily(std::span<const FamilyLine> families, char family) {
    for (const FamilyLine& entry : families) {
        if (entry.family == family) return &entry;
    }
    return nullptr;
}

const FamilyLine* FindFamily(char family) { return FindFamily(kFamilies, family); }

DriverTypeFacts FamilyType(const FamilyLine& line) {
    constexpr FamilyCaps kDefaults{};
    const FamilyCaps& caps = line.caps != nullptr ? *line.caps : kDefaults;
    return {DriverKind::kProcessor, caps.typeName, caps.resetAndStopAtStartup, caps.cleanDataAddress, line.settings};
}

}  // namespace

DriverTypeFacts DAD_DriverTypeIn(std::span<const FamilyLine> families, std::span<const OtherDriverTypeLine> others,
                                 uint8_t type) {
    // Compared as char because the lines store char: where char is signed, a type above 127 would
    // otherwise never equal its negative counterpart.
    const char character = static_cast<char>(type);
    // A family line with a null table counts as no match, and the search goes on to the other
    // types. 'P' is in no family line, for example, and ends as the coprocessor "Marlin".
    if (const FamilyLine* line = FindFamily(families, character); line != nullptr && line->table != nullptr)
        return FamilyType(*line);
    for (const OtherDriverTypeLine& line : others) {
        if (line.type == character) return {line.kind, line.name};
    }
    return {};
}

DriverTypeFacts DAD_DriverType(uint8_t type) { return DAD_DriverTypeIn(kFamilies, kOtherDriverTypes, type); }

const DADGenOp* DAD_GenOpForFamily(char family) {
    const FamilyLine* entry = FindFamily(family);
    return entry != nullptr ? entry->table : nullptr;
}

const FamilyCaps* DAD_CapsForFamily(char family) {
    const FamilyLine* entry = FindFamily(family);
    return entry != nullptr ? entry->caps : nullptr;
}

const ChipRecord* DAD_ChipRecordIn(std::span<const FamilyLine> families, const char* name, uint32_t revision) {
    // The family is not part of the question, so line order decides between records of different
    // families that cover the same chip.
    for (const FamilyLine& line : families) {
        for (const ChipRecord& record : line.chips) {
            if (ChipRecordCovers(record, name, revision)) return &record;
        }
    }
    return nullptr;
}

const ChipRecord* DAD_ChipRecord(const char* name, uint32_t revision) {
    return DAD_ChipRecordIn(kFamilies, name, revision);
}

const TraceBufferOps* DAD_TraceBufferForFamily(char family) {
    for (const TraceBufferEntry& entry : kTraceBuffers) {
        if (entry.family == family) return entry.ops;
    }
    return nullptr;
}

std::span<const FamilyLine> DAD_FamilyLines() { return kFamilies; }

const FamilySettings* DAD_FamilySettingsIn(std::span<const FamilyLine> families, size_t index) {
    const FamilySettings* last = nullptr;
    for (const FamilyLine& line : families) {
        // Neighbouring lines that share one settings record count once; sharing lines must stay
        // adjacent for this, as only the previous record is remembered. In kFamilies only 'S' has
        // settings, so index 0 gives Vireo_Settings and index 1 null.
        if (line.settings == nullptr || line.settings == last) continue;
        last = line.settings;
        if (index-- == 0) return line.settings;
    }
    return nullptr;
}

const FamilySettings* DAD_FamilySettings(size_t index) { return DAD_FamilySettingsIn(kFamilies, index); }

const FamilyLine* DAD_FamilyOfChip(const ChipRecord* record) {
    for (const FamilyLine& line : kFamilies) {
        // Matches by address, not content, so a copy of a record finds nothing. '7' and '9' share
        // their chip records, so either one's chip gives the '7' line.
        if (record != nullptr && record >= line.chips.data() && record < line.chips.data() + line.chips.size())
            return &line;
    }
    return nullptr;
}
