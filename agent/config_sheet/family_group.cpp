/*
 * Turns each control of a family's record into a row of widgets and moves setting values between
 * those widgets and a vector with one word per setting. The constructor builds the rows and keeps
 * each as a control pointer with its widget; Show and Read walk these pairs and cast the widget by
 * the control's kind, so kind and widget must match. Several controls can share a setting through
 * different masks. The record must outlive the group, which keeps pointers into it.
 */
#include "agent/config_sheet/family_group.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <bit>

#include "agent/config/winrdi_config.h"

namespace configsheet {
namespace {

// Label, list and trailing text take one column each; an address edit spans the last two, a check
// box or button all three.
constexpr int kColumns = 3;

// The value of a control's bits, and the value with them replaced (no mask: the whole value).
uint32_t Bits(uint32_t value, uint32_t mask) { return mask == 0 ? value : (value & mask) >> std::countr_zero(mask); }
// Shifts the bits up to the lowest bit of the mask and cuts what does not fit: value 0x0F, mask
// 0x30 and bits 2 give 0x0F | 0x20 = 0x2F.
uint32_t WithBits(uint32_t value, uint32_t mask, uint32_t bits) {
    return mask == 0 ? bits : (value & ~mask) | ((bits << std::countr_zero(mask)) & mask);
}

}  // namespace

// toUpper also raises the x of the prefix, so it is put back: 0x0000beef becomes 0X0000BEEF, then
// 0x0000BEEF.
QString HexAddress(uint32_t value) {
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0')).toUpper().replace("0X", "0x");
}

bool ParseHexEdit(const QLineEdit* edit, uint32_t* value) {
    QByteArray text = edit->text().trimmed().left(15).toUtf8();
    return TabProcsettings_ParseHex(text.constData(), value) != 0;
}

FamilyGroup::FamilyGroup(QWidget* parent, const FamilySettings* family, const DialogRunner& openDialog)
    : QGroupBox(QString::fromUtf8(family->title != nullptr ? family->title : ""), parent), family_(family) {
    auto* grid = new QGridLayout(this);
    int row = 0;
    for (const SettingControl& control : family->controls) AddRow(grid, row++, control, openDialog);
}

void FamilyGroup::AddRow(QGridLayout* grid, int row, const SettingControl& control, const DialogRunner& openDialog) {
    const QString text = QString::fromUtf8(control.text != nullptr ? control.text : "");
    QWidget* widget = nullptr;
    switch (control.kind) {
        case SettingControlKind::kAddress: {
            auto* edit = new QLineEdit(this);
            auto* label = new QLabel(text, this);
            label->setBuddy(edit);
            grid->addWidget(label, row, 0);
            grid->addWidget(edit, row, 1, 1, kColumns - 1);
            widget = edit;
            break;
        }
        case SettingControlKind::kCheckBox:
            widget = new QCheckBox(text, this);
            grid->addWidget(widget, row, 0, 1, kColumns);
            break;
        case SettingControlKind::kChoice:
            widget = new QComboBox(this);
            grid->addWidget(new QLabel(text, this), row, 0);
            grid->addWidget(widget, row, 1);
            grid->addWidget(new QLabel(QString::fromUtf8(control.after != nullptr ? control.after : ""), this), row, 2);
            break;
        case SettingControlKind::kDialog: {
            auto* button = new QPushButton(text, this);
            // The dialog runner is copied because the button outlives the constructor's argument;
            // the control is held by reference into the family's record.
            connect(button, &QPushButton::clicked, this,
                    [openDialog, &control] { openDialog(control.dialog, control.setting); });
            grid->addWidget(button, row, 0, 1, kColumns);
            widget = button;
            break;
        }
    }
    if (control.name != nullptr) widget->setObjectName(QString::fromUtf8(control.name));
    rows_.push_back({&control, widget});
}

void FamilyGroup::Show(const std::vector<uint32_t>& values) {
    for (const Row& r : rows_) {
        const SettingControl& c = *r.control;
        // A setting the vector does not reach shows as 0.
        const uint32_t value = c.setting < values.size() ? values[c.setting] : 0;
        if (c.kind == SettingControlKind::kAddress) {
            static_cast<QLineEdit*>(r.widget)->setText(HexAddress(value));
        } else if (c.kind == SettingControlKind::kCheckBox) {
            // checkedWhenClear turns the sense round: mask 0x4 with value 0x4 then gives an
            // unchecked box, value 0 a checked one.
            static_cast<QCheckBox*>(r.widget)->setChecked((Bits(value, c.mask) != 0) != c.checkedWhenClear);
        } else if (c.kind == SettingControlKind::kChoice) {
            auto* list = static_cast<QComboBox*>(r.widget);
            // Show can run again on the same list, so the old choices go first.
            list->clear();
            for (const char* item : c.choices) list->addItem(QString::fromUtf8(item));
            list->setCurrentIndex(static_cast<int>(Bits(value, c.mask)));
        }
    }
}

// Works in three passes: clear the settings made of bits, gather the bits, then check the
// addresses. After false, values already holds the new bits and the addresses accepted before the
// bad one.
bool FamilyGroup::Read(std::vector<uint32_t>* values, QLineEdit** bad, QString* field) const {
    // A setting that check boxes and lists show is made of their bits alone.
    for (const Row& r : rows_) {
        const SettingControl& c = *r.control;
        const bool bits = c.kind == SettingControlKind::kCheckBox || c.kind == SettingControlKind::kChoice;
        if (bits && c.setting < values->size()) (*values)[c.setting] = 0;
    }
    for (const Row& r : rows_) {
        const SettingControl& c = *r.control;
        if (c.setting >= values->size()) continue;
        uint32_t& value = (*values)[c.setting];
        if (c.kind == SettingControlKind::kCheckBox) {
            const bool set = static_cast<QCheckBox*>(r.widget)->isChecked() != c.checkedWhenClear;
            // All ones fill a mask of any width, as WithBits cuts the rest; without a mask the
            // setting becomes 1 or 0.
            value = WithBits(value, c.mask, set ? (c.mask == 0 ? 1u : ~0u) : 0u);
        } else if (c.kind == SettingControlKind::kChoice) {
            value = WithBits(value, c.mask, static_cast<uint32_t>(static_cast<QComboBox*>(r.widget)->currentIndex()));
        }
    }
    for (const Row& r : rows_) {
        const SettingControl& c = *r.control;
        if (c.kind != SettingControlKind::kAddress || c.setting >= values->size()) continue;
        auto* edit = static_cast<QLineEdit*>(r.widget);
        uint32_t address = 0;
        // The family's check runs only on a parsed number and sees the new bits, as well as the
        // addresses from rows above.
        if (!ParseHexEdit(edit, &address) || (c.accepts != nullptr && !c.accepts(address, *values))) {
            *bad = edit;
            *field = QString::fromUtf8(c.field != nullptr ? c.field : "");
            return false;
        }
        (*values)[c.setting] = address;
    }
    return true;
}

uint32_t FamilyGroup::FirstAddressDefault() const {
    for (const SettingControl& c : family_->controls) {
        if (c.kind == SettingControlKind::kAddress && c.setting < family_->settings.size())
            return family_->settings[c.setting].fallback;
    }
    return 0;
}

}  // namespace configsheet
