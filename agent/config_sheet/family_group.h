// The group of a core family's own settings on the Processor Settings page, made from the
// family's record (agent/config/family_settings.h): its title, and one row a control of the
// record, top to bottom. The group shows and reads the family's values; the page keeps them and
// writes them with its own. Nothing here knows a family.
#pragma once

#include <QGroupBox>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "agent/config/family_settings.h"

class QGridLayout;
class QLineEdit;

namespace configsheet {

class FamilyGroup : public QGroupBox {
public:
    // openDialog runs the dialog a button of the group names over the family's values from the
    // given setting on (the page's values, which it changes only on OK).
    using DialogRunner = std::function<void(SettingDialog dialog, size_t setting)>;
    FamilyGroup(QWidget* parent, const FamilySettings* family, const DialogRunner& openDialog);

    const FamilySettings* Family() const { return family_; }
    // The controls show the values (one word a setting of the family).
    void Show(const std::vector<uint32_t>& values);
    // The values the controls give, into `values` (a setting that check boxes and lists show is
    // made of their bits alone; the others keep what they hold): false, with the edit of the
    // first address the family refuses (or that is no hexadecimal number) and the field's name,
    // when one is invalid.
    bool Read(std::vector<uint32_t>* values, QLineEdit** bad, QString* field) const;
    // The default of the first address the group shows (the text below the group names it); 0
    // without one.
    uint32_t FirstAddressDefault() const;

private:
    struct Row {
        const SettingControl* control;
        QWidget* widget;  // the edit, check box or list
    };
    void AddRow(QGridLayout* grid, int row, const SettingControl& control, const DialogRunner& openDialog);

    const FamilySettings* family_;
    std::vector<Row> rows_;
};

// "0x%08X" with the digits in capitals, as the page shows addresses.
QString HexAddress(uint32_t value);
// An edit's hexadecimal number (a "0x" prefix allowed; at most 15 characters are read).
bool ParseHexEdit(const QLineEdit* edit, uint32_t* value);

}  // namespace configsheet
