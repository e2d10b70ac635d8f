/*
 * Moves a family's settings between toolconf keys and an array of words, where values[i] belongs
 * to family.settings[i].
 */
#include "agent/config/family_settings.h"

#include "agent/config/winrdi_config.h"

namespace {

uint32_t ReadSetting(toolconf block, const FamilySetting& s) {
    switch (s.kind) {
        case SettingKind::kFlag:
            return ToolConf_DLookupBool(block, s.key, s.fallback != 0 ? 1 : 0) != 0 ? 1u : 0u;
        case SettingKind::kAddress:
            return TabProcsettings_ReadAddress(block, s.key, s.fallback);
        case SettingKind::kNumber:
            break;
    }
    const auto value = static_cast<uint32_t>(ToolConf_DLookupUInt(block, s.key, s.fallback));
    // With a limit of 4 and a fallback of 1, a stored 3 is kept and a stored 4 reads as 1. The
    // fallback itself is not checked against the limit.
    return s.limit != 0 && value >= s.limit ? s.fallback : value;
}

}  // namespace

void FamilySettings_Read(toolconf block, const FamilySettings& family, uint32_t* values) {
    for (size_t i = 0; i < family.settings.size(); ++i) {
        const FamilySetting& s = family.settings[i];
        // An entry without a key is skipped but still occupies its place in values, so the later
        // indexes stay aligned.
        if (s.key != nullptr) values[i] = block != nullptr ? ReadSetting(block, s) : s.fallback;
    }
}

void FamilySettings_Write(toolconf block, const FamilySettings& family, const uint32_t* values) {
    if (block == nullptr) return;
    for (size_t i = 0; i < family.settings.size(); ++i) {
        const FamilySetting& s = family.settings[i];
        if (s.key == nullptr) continue;
        // Any non-zero word is stored as TRUE, so a 2 is not kept as 2.
        if (s.kind == SettingKind::kFlag)
            ToolConf_UpdateTagged(block, s.key, values[i] != 0 ? "TRUE" : "FALSE");
        else
            ToolConf_UpdateTyped(block, s.key, tc_unsigned | tc_replace, values[i]);
    }
}
