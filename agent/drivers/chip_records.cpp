// Matching a configured driver name and revision against a chip record.
#include "agent/drivers/chip_records.h"

#include <strings.h>

#include <cstring>

bool ChipRecordCovers(const ChipRecord& record, const char* name, uint32_t revision) {
    if (name == nullptr || revision < record.firstRevision || revision > record.lastRevision) return false;
    if (record.namePrefix) return std::strncmp(name, record.name, std::strlen(record.name)) == 0;
    return strcasecmp(name, record.name) == 0;
}
