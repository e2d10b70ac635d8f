// A core family's own settings: the values a family keeps in the debugger's configuration beside
// those every processor has. The family declares them in a record of its own (beside its table,
// registered with it in the family registry, which the agent hands the configuration and the
// sheet); this is the record's contract on the configuration's side, and nothing here names a
// family. The configuration reads and writes the settings by their description (the keys, kinds
// and defaults below), the sheet shows them on the Processor Settings page as the controls say,
// and the agent hands the configured values to the family's driver (DriverAgentServices).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "clx/toolconf.h"

// How a setting's value is kept under its key.
enum class SettingKind : uint8_t {
    kNumber,   // an unsigned number (0x hexadecimal, a leading 0 octal), written as a number
    kFlag,     // a flag (TRUE/FALSE, on/off, 1/0), written as TRUE or FALSE; the value is 1 or 0
    kAddress,  // an address: a number as kNumber; when that gives 0, the text as plain hexadecimal;
               // written as a number
};

struct FamilySetting {
    // The toolconf key; null for a word the family keeps among its settings without a key of its
    // own, which is neither read nor written (it keeps the value it is given).
    const char* key = nullptr;
    SettingKind kind = SettingKind::kNumber;
    uint32_t fallback = 0;  // the value when the key is absent or cannot be read
    // kNumber: a value at or above it reads as `fallback`; 0: every value is taken.
    uint32_t limit = 0;
};

// What a control of the family's group on the Processor Settings page is.
enum class SettingControlKind : uint8_t {
    kAddress,   // a label and an edit of the value in hexadecimal ("0x%08X")
    kCheckBox,  // a check box: the `mask` bits of the value set (with `checkedWhenClear`: clear)
    kChoice,    // a text, a drop-down list of `choices` and a text after it: the item is the value
                // of the `mask` bits (shifted down)
    kDialog,    // a button that opens the dialog `dialog` over the words from `setting` on
};

// The dialogs of the sheet a family's button may open over its settings.
enum class SettingDialog : uint8_t {
    kNone,
    // The two exception-vector tables (low at 0, high at 0xFFFF0000): 18 words, per table the
    // handling mode, a word not used and the instruction words of the vectors 1 to 7.
    kVectorTables,
};

struct SettingControl {
    SettingControlKind kind = SettingControlKind::kAddress;
    size_t setting = 0;             // the setting it shows: its index in the family's settings
    const char* text = nullptr;     // the label, the check box's text, the text before a list, the button's text
    const char* name = nullptr;     // the control's object name (what tests and the hand find it by); may be null
    uint32_t mask = 0;              // kCheckBox, kChoice: the bits of the value the control shows
    bool checkedWhenClear = false;  // kCheckBox
    std::span<const char* const> choices{};       // kChoice: the items, by the bits' value
    const char* after = nullptr;                  // kChoice: the text after the list
    SettingDialog dialog = SettingDialog::kNone;  // kDialog
    // kAddress: the field's name in the message that refuses a value, and the family's check of a
    // value typed there with every setting of the family as the page holds them (true accepts;
    // null accepts any number).
    const char* field = nullptr;
    bool (*accepts)(uint32_t value, std::span<const uint32_t> settings) = nullptr;
};

struct FamilySettings {
    std::span<const FamilySetting> settings;
    // How the sheet shows them: a group on the Processor Settings page with this title and these
    // controls, top to bottom, and the text below the group (a "%s" in it is the product name),
    // followed by " The default is 0x%08X." of the first address control's setting.
    const char* title = nullptr;
    const char* description = nullptr;
    std::span<const SettingControl> controls{};
};

// The values of every setting when nothing is configured: `values` holds one word a setting.
inline void FamilySettings_Defaults(const FamilySettings& family, uint32_t* values) {
    for (size_t i = 0; i < family.settings.size(); ++i) values[i] = family.settings[i].fallback;
}
// Reads every setting that has a key from block (null: every default); a word without a key is
// left as it is.
void FamilySettings_Read(toolconf block, const FamilySettings& family, uint32_t* values);
// Writes every setting that has a key into block (nothing without a block).
void FamilySettings_Write(toolconf block, const FamilySettings& family, const uint32_t* values);
