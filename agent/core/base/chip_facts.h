// What the agent core may ask about the chip a driver connection is configured for: the facade
// over the chip records the families register (agent/drivers/chip_records.h). Modules ask "does
// this chip have erratum X" here and never compare chip names; a chip without a record has no
// errata, traits or property sets.
#pragma once

#include <cstdint>
#include <string>

#include "agent/core/base/driver.h"
#include "agent/drivers/chip_records.h"

struct SettingProperties;

class ChipFacts {
public:
    // No chip: no record.
    ChipFacts() = default;
    // The chip of a configured driver name and revision.
    ChipFacts(const char* name, uint32_t revision);

    bool Has(ChipErratum erratum) const { return record_ != nullptr && (record_->errata & ChipBits(erratum)) != 0; }
    bool Has(ChipTrait trait) const { return record_ != nullptr && (record_->traits & ChipBits(trait)) != 0; }
    bool Offers(ChipPropertySet set) const { return record_ != nullptr && (record_->properties & ChipBits(set)) != 0; }
    // The chips the record covers, for the texts that name them: "<name> rev <first>-<last>".
    std::string Revisions() const;
    // The family's own settings the debugger reaches as properties, of the family that registers
    // the chip's record, when the record offers them (ChipPropertySet::kFamilySettings); null
    // otherwise.
    const SettingProperties* OfferedProperties() const;

private:
    const ChipRecord* record_ = nullptr;
};

// Hardware points can be changed while the core runs from Debugcell version 3 on; a cell that
// reports no version (all ones) follows the debugger's code-sequences-through-the-proxy choice.
bool HardwarePointsWhileRunning(uint32_t debugcellVersion, bool codeSequencesThroughProxy);

// Reads the chip's name and revision through the driver (GetChipType; the Debugcell version
// into *debugcellVersion when it is not null) and gives its facts. The call's answer stays the
// caller's to read: a missing slot or a failure leaves *chip without a record.
DriverCall ReadChip(const DriverOps& driver, ChipFacts* chip, uint32_t* debugcellVersion = nullptr);
