// The chip facade: the configured driver name and revision, and the record that covers them.
#include "agent/core/base/chip_facts.h"

#include "agent/drivers/registry.h"

// Only the record pointer is kept, so the name may sit in a local buffer, as it does in ReadChip.
ChipFacts::ChipFacts(const char* name, uint32_t revision) : record_(DAD_ChipRecord(name, revision)) {}

std::string ChipFacts::Revisions() const {
    if (record_ == nullptr) return {};
    return std::string(record_->name) + " rev " + std::to_string(record_->firstRevision) + "-" +
           std::to_string(record_->lastRevision);
}

const SettingProperties* ChipFacts::OfferedProperties() const {
    // Offers is false without a record, so the family lookup below gets a record that is not null.
    if (!Offers(ChipPropertySet::kFamilySettings)) return nullptr;
    const FamilyLine* family = DAD_FamilyOfChip(record_);
    return family != nullptr ? family->properties : nullptr;
}

bool HardwarePointsWhileRunning(uint32_t debugcellVersion, bool codeSequencesThroughProxy) {
    // Must come before the signed comparison, where all ones is -1 and would always answer false.
    // Otherwise version 2 gives false and 3 gives true.
    if (debugcellVersion == 0xFFFFFFFFu) return codeSequencesThroughProxy;
    return static_cast<int32_t>(debugcellVersion) >= 3;
}

DriverCall ReadChip(const DriverOps& driver, ChipFacts* chip, uint32_t* debugcellVersion) {
    char name[kChipTypeNameBytes] = {};
    uint32_t revision = 0, version = 0;
    const DriverCall call = driver.GetChipType(name, &revision, &version);
    *chip = call.Ok() ? ChipFacts(name, revision) : ChipFacts();
    // Stored even when the call failed, and 0 if the driver wrote nothing, so check the returned
    // call before using it.
    if (debugcellVersion != nullptr) *debugcellVersion = version;
    return call;
}
