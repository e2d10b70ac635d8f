/*
 * Describes the Vireo settings as constant tables and turns configured values into what the driver
 * uses. The tables are tied together by position: an entry's place in kSettings is its index in
 * the Setting enumeration, and the page controls and the debugger properties refer to settings by
 * that index. ReadSettings fills an array in the same order, defaults first and configured values
 * over them. The handler address control also checks an entered base against the vector words
 * currently on the page. ResetDelays works apart from the tables and derives the reset timing from
 * the long-reset choice and an optional text.
 */
#include "agent/drivers/vireo/vireo_settings.h"

#include <cstdio>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/vireo/vireo_vectors.h"

namespace vireo {
namespace {

constexpr uint32_t kVectorWord = kDefaultVectorWord;
constexpr uint32_t kModeLimit = 5;  // a mode of 5 or more reads as Shadow

// The vector settings' words: per table the mode, a word without a key (the reset vector's, not
// used) and the seven vectors' instruction words.
constexpr FamilySetting kSettings[kSettingCount] = {
    {"Polyprobe_HandlerBaseAddr", SettingKind::kAddress, kDefaultHandlerBase},
    {"Polyprobe_VRHotPluggingEnabled", SettingKind::kFlag, 1},
    {"Polyprobe_VRLongResetEnabled", SettingKind::kFlag, 0},
    {"Polyprobe_VROnExitSetting", SettingKind::kNumber, kDefaultOnExit},
    {"Polyprobe_VRCacheVectors[LO]", SettingKind::kNumber, 0, kModeLimit},
    {nullptr},
    {"Polyprobe_VRCacheVectors[LO][Undef]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[LO][SWI]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[LO][PAbort]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[LO][DAbort]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[LO][Resrved]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[LO][IRQ]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[LO][FIQ]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI]", SettingKind::kNumber, 0, kModeLimit},
    {nullptr},
    {"Polyprobe_VRCacheVectors[HI][Undef]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI][SWI]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI][PAbort]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI][DAbort]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI][Resrved]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI][IRQ]", SettingKind::kNumber, kVectorWord},
    {"Polyprobe_VRCacheVectors[HI][FIQ]", SettingKind::kNumber, kVectorWord},
};

// A handler base the page accepts: a 2 KB boundary whose entry the vector lines can reach with
// the vector settings as the page holds them.
bool AcceptsHandlerBase(uint32_t base, std::span<const uint32_t> settings) {
    // The size is tested before the loop below reads up to the last vector word. With a 2 KB
    // alignment 0xFF000800 passes this line and 0xFF000400 does not.
    if (base % kHandlerAlignment != 0 || settings.size() < kSettingCount) return false;
    VectorSettings vectors;
    // Copies the block that starts at kVectors in its stored order: the low table's mode, its
    // keyless word and seven vectors, then the same nine words for the high table.
    for (size_t i = 0; i < vectors.words.size(); ++i) vectors.words[i] = settings[kVectors + i];
    // The check is given the handler's entry point, not its base, since the entry is what the
    // vector lines have to reach.
    return !Failed(CheckBaseAddress(base + kHandlerEntry, vectors));
}

// In the order of the masked bit's value: 0 is HALT, 1 is MONITOR.
constexpr const char* kExitModes[] = {"HALT", "MONITOR"};
// Two independent bits of the one kOnExit setting, so each control that edits it needs its own
// mask to leave the other bit alone.
constexpr uint32_t kOnExitMonitorBit = 1, kOnExitKeepBit = 2;

// The flush check box and the exit mode choice both edit kOnExit. The stored bit means keep the
// cache while the box offers to flush it, hence checkedWhenClear. The default of 2 therefore shows
// the box unchecked and the mode as HALT.
constexpr SettingControl kControls[] = {
    {.kind = SettingControlKind::kAddress,
     .setting = kHandlerBase,
     .text = "&Debug handler address:",
     .name = "handlerBase",
     .field = "Debug handler address",
     .accepts = AcceptsHandlerBase},
    {.kind = SettingControlKind::kCheckBox, .setting = kHotDebug, .text = "Ho&t-debug enabled", .mask = 1},
    {.kind = SettingControlKind::kCheckBox,
     .setting = kLongReset,
     .text = "Hold &reset longer when connecting",
     .mask = 1},
    {.kind = SettingControlKind::kCheckBox,
     .setting = kOnExit,
     .text = "&Flush debug handler cache if running on exit",
     .mask = kOnExitKeepBit,
     .checkedWhenClear = true},
    {.kind = SettingControlKind::kChoice,
     .setting = kOnExit,
     .text = "Leave processor in",
     .mask = kOnExitMonitorBit,
     .choices = kExitModes,
     .after = "mode on exit"},
    {.kind = SettingControlKind::kDialog,
     .setting = kVectors,
     .text = "Configure &vectors...",
     .name = "configureVectors",
     .dialog = SettingDialog::kVectorTables},
};

// The vector settings as properties of the core: the two modes (also as text), then the seven
// words of each table, in two groups.
constexpr const char* kModeTexts[] = {"shadow", "ignore", "preload", "overwrite", "ignore"};
// Each entry gives a property number, a name, a description and the index of its setting. The high
// table's words lie 9 after the low table's: low IRQ is kVectors + 7, high IRQ kVectors + 16.
// Offsets 1 and 10, the words without a key, have no property. A change to the order of kSettings
// has to be followed here.
constexpr SettingProperty kProperties[] = {
    {9, "cache_lovecs", "Control caching of low (0x0) vectors on Vireo", kVectors, kModeTexts},
    {18, "cache_hivecs", "Control caching of high (0xFFFF0000) vectors on Vireo", kVectors + 9, kModeTexts},
    {11, "cache_lovecs_preload_undef", "Value loaded into low Undefined vector on Vireo", kVectors + 2},
    {12, "cache_lovecs_preload_swi", "Value loaded into low SWI vector on Vireo", kVectors + 3},
    {13, "cache_lovecs_preload_pabort", "Value loaded into low Prefetch Abort vector on Vireo", kVectors + 4},
    {14, "cache_lovecs_preload_dabort", "Value loaded into low Data Abort vector on Vireo", kVectors + 5},
    {15, "cache_lovecs_preload_reserved", "Value loaded into low Reserved vector on Vireo", kVectors + 6},
    {16, "cache_lovecs_preload_irq", "Value loaded into low IRQ vector on Vireo", kVectors + 7},
    {17, "cache_lovecs_preload_fiq", "Value loaded into low FIQ vector on Vireo", kVectors + 8},
    {20, "cache_hivecs_preload_undef", "Value loaded into high Undefined vector on Vireo", kVectors + 11},
    {21, "cache_hivecs_preload_swi", "Value loaded into high SWI vector on Vireo", kVectors + 12},
    {22, "cache_hivecs_preload_pabort", "Value loaded into high Prefetch Abort vector on Vireo", kVectors + 13},
    {23, "cache_hivecs_preload_dabort", "Value loaded into high Data Abort vector on Vireo", kVectors + 14},
    {24, "cache_hivecs_preload_reserved", "Value loaded into high Reserved vector on Vireo", kVectors + 15},
    {25, "cache_hivecs_preload_irq", "Value loaded into high IRQ vector on Vireo", kVectors + 16},
    {26, "cache_hivecs_preload_fiq", "Value loaded into high FIQ vector on Vireo", kVectors + 17},
};
// These are property numbers, the first field in kProperties, and not setting indices.
constexpr uint32_t kLowWords[] = {11, 12, 13, 14, 15, 16, 17};
constexpr uint32_t kHighWords[] = {20, 21, 22, 23, 24, 25, 26};
// The groups use 10 and 19, the two numbers between 9 and 26 that kProperties leaves free.
constexpr SettingPropertyGroup kGroups[] = {
    {10, "cache_lovecs_preload", "Values preloaded into low (0x0) vectors on Vireo", kLowWords},
    {19, "cache_hivecs_preload", "Values preloaded into high (0xFFFF0000) vectors on Vireo", kHighWords},
};

}  // namespace

Settings ReadSettings(const DriverAgentServices& services) {
    Settings values{};
    // Has to come before the services' call, which would otherwise have its configured values
    // overwritten. It also leaves a usable array when the services offer no such function.
    FamilySettings_Defaults(Vireo_Settings, values.data());
    if (services.familySettings != nullptr) services.familySettings(&Vireo_Settings, values.data());
    return values;
}

void ResetDelays(bool longReset, const char* overrides, uint32_t delays[5]) {
    constexpr uint32_t kShort[5] = {10, 200, 10, 10, 20};
    constexpr uint32_t kLong[5] = {800, 800, 200, 200, 20};
    for (int i = 0; i < 5; ++i) delays[i] = longReset ? kLong[i] : kShort[i];
    // The overrides count only with the longer reset; the short delays cannot be changed by them.
    if (!longReset || overrides == nullptr) return;
    int n[5];
    // Gives the number of values converted, or a negative result for a text that ends before the
    // first. The loop below then stores nothing, and entries of `n` that were not filled are not
    // read.
    const int read = std::sscanf(overrides, "%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4]);
    // Position in the text to index in `delays`. With "900,100,50" delay 0 becomes 900, delay 2
    // becomes 100 and delay 3 becomes 50, while delay 1 stays 800 and delay 4 stays 20.
    constexpr int kOrder[5] = {0, 2, 3, 1, 4};
    for (int i = 0; i < read && i < 5; ++i) delays[kOrder[i]] = static_cast<uint32_t>(n[i]);
}

}  // namespace vireo

// A const object at namespace scope is local to its source file by default; the extern declaration
// in the header is what lets the registry link to this one and to the properties below.
const FamilySettings Vireo_Settings{
    .settings = vireo::kSettings,
    .title = "Vireo debug handler options",
    .description =
        "Options for configuring the behavior of the Vireo debug handler. The base address must be aligned "
        "on a 2KB boundary.",
    .controls = vireo::kControls,
};

// Properties and groups are handed over together because the groups name their members by property
// number.
const SettingProperties Vireo_SettingProperties{vireo::kProperties, vireo::kGroups};
